// The product installed by the installer file the setup target builds
// (dist/KQVelmoraSetup.exe) into a fresh machine root: the starting point of
// the uninstaller's and updater's end-to-end tests. Link kqwin32_testing and
// call kq_use_setup_package(target).
//
//   setup_test::SetupRoot root(setup_package::Variant::kInstallerFile);
//   compat::testing::RootWaiter waiter(root); // after the root
//   auto run = install_e2e::make_installed_root(root);
//   ASSERT_EQ(run.exit_code, 0);
//
// Afterwards the root holds the install folder (run.install_folder, by
// default "C:\Program Files\kqvelmora"), its uninstall entry and shortcuts,
// the work folder, and the real client started from the install folder with
// "-startfrom:install" (run.client; it runs until it is ended). The file
// stays at setup_test::kSetupPath; install_e2e::staged() names the folders
// its payloads were packed from.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

// The folder a payload of the installer file was packed from ("engine" or
// "product"), as a host path.
inline std::string staged(const std::string &payload) {
    const std::string archive = payload == "engine" ? KQ_SETUP_ENGINE_7Z : KQ_SETUP_PRODUCT_7Z;
    return archive.substr(0, archive.size() - 3);
}

// A client process of the root: its pid, parameters and current folder.
struct Client {
    pid_t pid = 0;
    std::string parameters;  // as the program was given them
    std::string folder;      // host path
};

inline std::vector<Client> clients(const compat::testing::ScopedMachineRoot &root) {
    std::vector<Client> out;
    for (const compat::RootProcess &p : compat::processes_in_root(root.path())) {
        if (!compat::equal_without_case(p.name, u"KQVelmora.exe")) {
            continue;
        }
        Client client;
        client.pid = p.pid;
        const std::string proc = "/proc/" + std::to_string(p.pid);
        const std::string env = compat::testing::read_file(proc + "/environ");
        for (size_t at = 0; at < env.size();) {
            size_t end = std::min(env.find('\0', at), env.size());
            if (env.compare(at, 11, "KQ_CMDLINE=") == 0) {
                client.parameters = env.substr(at + 11, end - at - 11);
            }
            at = end + 1;
        }
        std::error_code ec;
        client.folder = std::filesystem::read_symlink(proc + "/cwd", ec).string();
        out.push_back(client);
    }
    return out;
}

struct InstallRun {
    int exit_code = -1;
    std::u16string install_folder;
    // Wall-clock bounds of the run, for the times the install records.
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
    // The client the install started (pid 0 when none came).
    Client client;
};

// Runs the installer file (placed by SetupRoot) with parameters to its end,
// and waits (bounded) for the client it starts.
inline InstallRun make_installed_root(const setup_test::SetupRoot &root,
                                      const std::u16string &parameters = u"") {
    InstallRun run;
    char16_t path[512] = {};
    DWORD type = 0;
    DWORD size = sizeof path;
    std::vector<pid_t> before;
    for (const Client &c : clients(root)) {
        before.push_back(c.pid);
    }
    run.started = std::chrono::system_clock::now();
    run.exit_code = root.run(parameters);
    run.ended = std::chrono::system_clock::now();
    if (SHGetValueW(HKEY_LOCAL_MACHINE, install_test::kUninstallKey, u"InstallPath", &type, path,
                    &size) == ERROR_SUCCESS) {
        run.install_folder = path;
    }
    if (run.exit_code == 0) {
        compat::testing::wait_until(
            [&] {
                for (const Client &c : clients(root)) {
                    if (std::find(before.begin(), before.end(), c.pid) == before.end() &&
                        !c.parameters.empty()) {
                        run.client = c;
                        return true;
                    }
                }
                return false;
            },
            setup_test::kRunLimit);
    }
    return run;
}

}  // namespace install_e2e
