// The product installed by its packed installer program into a fresh machine
// root: the starting point of the uninstaller's and updater's end-to-end
// tests. Link kqwin32_testing and call kq_use_setup_package(target).
//
//   setup_test::SetupRoot root;               // a fresh root at OS 6.1
//   compat::testing::RootWaiter waiter(root); // after the root
//   auto run = install_e2e::make_installed_root(root);
//   ASSERT_EQ(run.exit_code, 0);
//
// Afterwards the root holds the install folder (run.install_folder, by
// default "C:\Program Files\kqvelmora"), its uninstall entry and shortcuts,
// the work folder, and the client stand-in started from the install folder
// with "-startfrom:install" (a kqstub: its calls.log line is written, it has
// ended). The packed program stays at setup_test::kSetupPath. The product
// payload holds stubs for uninstall.exe, Program\KQUpdate.exe and
// Program\KQVelmora.exe; setup_package::product_overrides() puts real
// programs in their place (set it before the first install of the process).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "setup_root.h"

namespace install_e2e {

// The default install and the rows it writes (besides the links and
// files): the uninstall entry, the compatibility values, the power value and
// the skin's autostart; the version shown is the installer program's.
inline const std::string kInstall = "C:\\Program Files\\kqvelmora";
inline const std::string kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCustom";
inline const std::string kPersistedKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
    "Assistant\\Persisted";

inline std::string sz(const std::string &utf8) {
    std::u16string text = compat::to_utf16(utf8);
    return std::string(reinterpret_cast<const char *>(text.data()), text.size() * 2) +
           std::string(2, '\0');
}

inline const std::string kDword1("\x01\0\0\0", 4);

using Values =
    std::map<std::tuple<std::string, std::string, std::string>, std::pair<uint32_t, std::string>>;

// Every value of the registry (the programs' own compatibility values
// included), by hive, key and name.
inline Values all_values(const compat::testing::ScopedMachineRoot &root) {
    Values out;
    for (const auto &row : compat::testing::registry_dump(root.path())) {
        if (row.name) {
            out[{row.hive, row.key, *row.name}] = {row.type, row.data};
        }
    }
    return out;
}

inline Values expected_values(const std::string &publisher) {
    const std::string version = setup_package::kProductVersion;
    const std::string hklm = "HKEY_LOCAL_MACHINE";
    const std::string hkcu = "HKEY_CURRENT_USER";
    return {
        {{hklm, kUninstallKey, "DisplayName"}, {REG_SZ, sz("VelmoraCustom")}},
        {{hklm, kUninstallKey, "DisplayVersion"}, {REG_SZ, sz(version)}},
        {{hklm, kUninstallKey, "HelpLink"}, {REG_SZ, sz("http://127.0.0.1/")}},
        {{hklm, kUninstallKey, "Inno Setup: App Path"}, {REG_SZ, sz(kInstall)}},
        {{hklm, kUninstallKey, "UserInstdir"}, {REG_SZ, sz(kInstall)}},
        {{hklm, kUninstallKey, "Inno Setup: Setup Version"}, {REG_SZ, sz(version)}},
        {{hklm, kUninstallKey, "InstallPath"}, {REG_SZ, sz(kInstall)}},
        {{hklm, kUninstallKey, "NoModify"}, {REG_DWORD, kDword1}},
        {{hklm, kUninstallKey, "NoRepair"}, {REG_DWORD, kDword1}},
        {{hklm, kUninstallKey, "Publisher"}, {REG_SZ, sz(publisher)}},
        {{hklm, kUninstallKey, "UninstallString"}, {REG_SZ, sz(kInstall + "\\uninstall.exe")}},
        {{hklm, kUninstallKey, "QuietUninstallString"},
         {REG_SZ, sz(kInstall + "\\uninstall.exe /S")}},
        {{hklm, kUninstallKey, "DisplayIcon"}, {REG_SZ, sz(kInstall + "\\program\\KQVelmora.exe")}},
        {{hkcu, kPersistedKey, kInstall + "\\uninstall.exe"}, {REG_DWORD, kDword1}},
        {{hklm, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power", "AwayModeEnabled"},
         {REG_DWORD, kDword1}},
        // The installer program's own, and the skin's autostart.
        {{hkcu, kPersistedKey, "C:\\Users\\test\\Downloads\\KQVelmoraSetup.exe"},
         {REG_DWORD, kDword1}},
        {{hkcu, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "KQVelmora"},
         {REG_SZ, sz(kInstall + "\\program\\kqvelmora.exe  -silent -StartType:AutoRun")}},
    };
}

inline std::string publisher_of(const Values &values) {
    auto found = values.find({"HKEY_LOCAL_MACHINE", kUninstallKey, "Publisher"});
    if (found == values.end() || found->second.second.size() < 2) {
        return "";
    }
    const std::string &data = found->second.second;
    std::u16string text(reinterpret_cast<const char16_t *>(data.data()), data.size() / 2 - 1);
    return compat::to_utf8(text);
}

// The shortcut at a Windows path, parsed; nullopt when missing or malformed.
inline std::optional<compat::ShellLinkData> link(const std::string &win_path) {
    compat::ShellLinkData data;
    std::string text = compat::testing::read_file(install_test::host(compat::to_utf16(win_path)));
    if (!compat::parse_shell_link(text, data)) {
        return std::nullopt;
    }
    return data;
}

struct InstallRun {
    int exit_code = -1;
    std::u16string install_folder;
    // Wall-clock bounds of the run, for the times the install records.
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
};

// The client's start lines in calls.log: (folder, parameters).
inline std::vector<std::pair<std::string, std::string>> client_starts(
    const compat::testing::ScopedMachineRoot &root) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &line : root.calls()) {
        if (line.size() >= 4 && line[0] == "stub" && line[1] == "KQVelmora.exe") {
            out.emplace_back(line[2], line[3]);
        }
    }
    return out;
}

// Runs the packed installer program (placed by SetupRoot) with parameters to
// its end, and waits (bounded) for the client stand-in's start line.
inline InstallRun make_installed_root(const setup_test::SetupRoot &root,
                                      const std::u16string &parameters = u"") {
    InstallRun run;
    char16_t path[512] = {};
    DWORD type = 0;
    DWORD size = sizeof path;
    const size_t starts_before = client_starts(root).size();
    run.started = std::chrono::system_clock::now();
    run.exit_code = root.run(parameters);
    run.ended = std::chrono::system_clock::now();
    if (SHGetValueW(HKEY_LOCAL_MACHINE, install_test::kUninstallKey, u"InstallPath", &type, path,
                    &size) == ERROR_SUCCESS) {
        run.install_folder = path;
    }
    if (run.exit_code == 0) {
        compat::testing::wait_until([&] { return client_starts(root).size() > starts_before; },
                                    setup_test::kRunLimit);
    }
    return run;
}

}  // namespace install_e2e
