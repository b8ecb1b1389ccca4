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
#include <string>

#include "setup_root.h"

namespace install_e2e {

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
