// The uninstall worker on an installed root: its reports, and what it
// removes and keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "installed_root.h"
#include "kqwin32/registry_dump.h"
#include "kqwin32/testing_programs.h"
#include "uninstall_app.h"
#include "worker_harness.h"

namespace {

using compat::testing::RootWaiter;
using compat::testing::ScopedMachineRoot;
using compat::testing::wait_until;
using namespace uninstall_test;

// The exact lines the worker_host listener writes for a UI run, compared whole. "start" is
// StartWorker's result in hex and "again" is the second StartWorkerThread call's, expected to be
// 0x80004005 (E_FAIL). Then come "begin", each progress value with extra 0, and "finish 0". The
// duplicates (70 twice, 85 twice) are expected reports, so dropping one breaks the match. The
// silent case expects every line but the last.
const std::vector<std::string> kUiLines = {
    "start 0x00000000", "again 0x80004005", "begin",         "progress 70 0", "progress 70 0",
    "progress 72 0",    "progress 75 0",    "progress 77 0", "progress 80 0", "progress 82 0",
    "progress 85 0",    "progress 85 0",    "progress 86 0", "progress 87 0", "progress 88 0",
    "progress 89 0",    "progress 99 0",    "finish 0",
};

std::u16string install() {
    return kInstallDir;
}

// Each dump row is rendered on its own and searched, so the needle matches any key path, value
// name or data within one row. Text spread over two rows never matches.
bool has_registry(const ScopedMachineRoot &root, std::string_view needle) {
    for (const auto &row : compat::testing::registry_dump(root.path())) {
        if (compat::testing::registry_dump_text({row}).find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// PendingFileRenameOperations: source, target pairs.
std::vector<std::u16string> pending_renames() {
    // The buffer holds 4096 UTF-16 units. A longer value makes SHGetValueW fail, and the result is
    // then empty, as if nothing were pending.
    std::u16string data(4096, u'\0');
    DWORD type = 0, size = static_cast<DWORD>(data.size() * sizeof(char16_t));
    if (SHGetValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                    u"PendingFileRenameOperations", &type, data.data(), &size) != ERROR_SUCCESS) {
        // A missing key or value reads as no pending operations.
        return {};
    }
    // The size comes back in bytes. Converting it to a count of char16_t keeps the value's
    // terminating NULs, which the trimming below relies on.
    data.resize(size / sizeof(char16_t));
    std::vector<std::u16string> items;
    size_t start = 0;
    // Splits at every NUL and drops any text after the last one. For example, "a\0\0" gives the
    // items "a" and "".
    for (size_t end; (end = data.find(u'\0', start)) != std::u16string::npos; start = end + 1) {
        items.push_back(data.substr(start, end - start));
    }
    while (!items.empty() && items.back().empty() && items.size() % 2 != 0) {
        items.pop_back();
    }
    return items;
}

// Keeps the whole calls.log line, with kind as its first field, for example "stub" or "runas".
std::vector<std::vector<std::string>> calls_of(const ScopedMachineRoot &root,
                                               const std::string &kind) {
    std::vector<std::vector<std::string>> out;
    for (const auto &line : root.calls()) {
        if (!line.empty() && line[0] == kind) {
            out.push_back(line);
        }
    }
    return out;
}

TEST(UninstallWorkerTest, UiRunReportsEachStepAndRemovesTheInstall) {
    ScopedMachineRoot root;
    RootWaiter waiter(root);
    make_installed_root(root, {});
    // All users' links, as an older all-users install left them.
    const std::u16string common_menu = standard_folder(CSIDL_COMMON_PROGRAMS) + u"\\VelmoraCustom";
    write_link(standard_folder(CSIDL_COMMON_DESKTOPDIRECTORY) + u"\\VelmoraCustom.lnk",
               u"C:\\x.exe");
    write_link(common_menu + u"\\启动VelmoraCustom.lnk", u"C:\\x.exe");
    write_link(common_menu + u"\\卸载VelmoraCustom.lnk", u"C:\\x.exe");
    // Exactly one client must be seen running before the worker starts, so the run has a client to
    // stop.
    ASSERT_TRUE(start_client());
    ASSERT_TRUE(wait_until([&] { return processes_named(root, u"KQVelmora.exe").size() == 1; }));
    WorkerSetup setup;
    setup.install_dir = install();
    WorkerResult r = run_worker(root, setup);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, kUiLines);
    EXPECT_FALSE(
        win_exists(standard_folder(CSIDL_COMMON_DESKTOPDIRECTORY) + u"\\VelmoraCustom.lnk"));
    EXPECT_FALSE(win_exists(common_menu));

    EXPECT_TRUE(processes_named(root, u"KQVelmora.exe").empty());
    EXPECT_FALSE(win_exists(install()));
    EXPECT_FALSE(win_exists(standard_folder(CSIDL_DESKTOPDIRECTORY) + u"\\VelmoraCustom.lnk"));
    EXPECT_FALSE(win_exists(standard_folder(CSIDL_PROGRAMS) + u"\\VelmoraCustom"));
    const std::u16string quick =
        standard_folder(CSIDL_APPDATA) + u"\\Microsoft\\Internet Explorer\\Quick Launch";
    EXPECT_FALSE(win_exists(quick + u"\\VelmoraCustom.lnk"));
    EXPECT_FALSE(win_exists(quick + u"\\User Pinned\\TaskBar\\VelmoraCustom.lnk"));
    EXPECT_FALSE(win_exists(quick + u"\\User Pinned\\StartMenu\\VelmoraCustom.lnk"));
    EXPECT_FALSE(has_registry(root, "Uninstall\\VelmoraCustom"));
    // Any row naming KQVelmora counts, including the Run value the install wrote.
    EXPECT_FALSE(has_registry(root, "KQVelmora"));
    // Kept: what the uninstaller does not own.
    EXPECT_TRUE(has_registry(root, "AwayModeEnabled"));
    // No firewall program beside the worker's own folder: no calls.
    for (const auto &line : calls_of(root, "stub")) {
        // Field 1 of a stub line is the program's file name.
        EXPECT_EQ(line[1].find("QuillonFW"), std::string::npos);
    }
}

// Both entries are deleted before the run, yet the lines still equal kUiLines. The worker reports
// the same progress steps whether or not there is anything to delete.
TEST(UninstallWorkerTest, MissingRunValueAndKeyStillReportTheirProgress) {
    ScopedMachineRoot root;
    make_installed_root(root, {});
    SHDeleteValueW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   u"KQVelmora");
    SHDeleteKeyW(HKEY_LOCAL_MACHINE,
                 u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCustom");
    WorkerSetup setup;
    setup.install_dir = install();
    WorkerResult r = run_worker(root, setup);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, kUiLines);
}

TEST(UninstallWorkerTest, OnlyTheFirstClientIsStoppedBeforeAnyFileGoes) {
    ScopedMachineRoot root;
    RootWaiter waiter(root);
    make_installed_root(root, {});
    ASSERT_TRUE(start_client());
    ASSERT_TRUE(start_client());
    ASSERT_TRUE(wait_until([&] { return processes_named(root, u"KQVelmora.exe").size() == 2; }));
    WorkerSetup setup;
    setup.install_dir = install();
    // The first report after the kill comes before the first file row.
    setup.count_clients_at = 70;
    WorkerResult r = run_worker(root, setup);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_GE(r.lines.size(), 5u);
    EXPECT_EQ(r.lines[4], "clients 1");
    // After the whole run, one of the two clients still runs.
    EXPECT_EQ(processes_named(root, u"KQVelmora.exe").size(), 1u);
}

TEST(UninstallWorkerTest, FirewallRulesGoOnlyWithTheProgramBesideTheCopy) {
    ScopedMachineRoot root;
    make_installed_root(root, {});
    const std::u16string own =
        u"C:\\Users\\test\\AppData\\Local\\Temp\\KQVelmoraUninstall\\2.6.0.18";
    // The stub is placed in the copy's own folder, which setup.own_dir passes to the worker. This
    // is what makes the firewall calls happen.
    compat::testing::install_stub(own + u"\\QuillonFW.exe");
    WorkerSetup setup;
    setup.install_dir = install();
    setup.own_dir = own;
    WorkerResult r = run_worker(root, setup);
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> parameters;
    for (const auto &line : calls_of(root, "stub")) {
        if (line.size() >= 4 && line[1] == "QuillonFW.exe") {
            parameters.push_back(line[3]);
        }
    }
    // base closes the rule name's quotes and opens the program's. The first call therefore reads:
    // "Velmora定制版" "C:\Program Files\kqvelmora\Program\KQVelmora.exe" /u.
    const std::string base = "\" \"C:\\Program Files\\kqvelmora\\Program\\";
    EXPECT_EQ(parameters, (std::vector<std::string>{
                              "\"Velmora定制版" + base + "KQVelmora.exe\" /u",
                              "\"VelmoraCustom升级服务" + base + "KQUpdate.exe\" /u",
                              "\"KQBugReport" + base + "KQBugReport.exe\" /u",
                              "\"VelmoraCustomUninstall" + base + "Uninstall.exe\" /u",
                          }));
}

// No worker thread is created for an empty folder, so WorkerThread stays null.
TEST(UninstallWorkerTest, EmptyFolderIsRefused) {
    ScopedMachineRoot root;
    CUninstallApplication app;
    EXPECT_EQ(app.StartWorkerThread(u""), UNINSTALL_E_EMPTY_FOLDER);
    EXPECT_EQ(app.WorkerThread(), nullptr);
}

TEST(UninstallWorkerTest, ProfileFileInUseIsScheduledAndItsFoldersStay) {
    ScopedMachineRoot root;
    make_installed_root(root, {});
    // A read-only program file stays (no restart deletion there); the worker
    // goes on.
    const std::u16string read_only = install() + u"\\Program\\locked.dll";
    write_win_file(read_only, "x");
    SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY);
    const std::u16string held = install() + u"\\Profiles\\orvan.db";
    write_win_file(held, "in use");
    // Opened with FILE_SHARE_READ only, so the worker cannot delete the file while this handle is
    // open.
    HANDLE file = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    WorkerSetup setup;
    setup.install_dir = install();
    WorkerResult r = run_worker(root, setup);
    // The handle is closed only after the worker process has ended, so the file stays held for the
    // whole run.
    CloseHandle(file);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, kUiLines);
    EXPECT_TRUE(win_exists(held));
    EXPECT_TRUE(win_exists(install() + u"\\Profiles"));
    EXPECT_TRUE(win_exists(install()));
    EXPECT_FALSE(win_exists(install() + u"\\Profiles\\config.ini"));
    EXPECT_TRUE(win_exists(read_only));
    EXPECT_FALSE(win_exists(install() + u"\\Program\\DIDI.dll"));
    EXPECT_EQ(pending_renames(),
              (std::vector<std::u16string>{
                  u"\\??\\C:\\Program Files\\kqvelmora\\Profiles\\orvan.db", u""}));
}

TEST(UninstallWorkerTest, LinksAreRemovedNeverFollowed) {
    ScopedMachineRoot root;
    make_installed_root(root, {});
    // Outside the product: a folder and a file that links inside point at.
    write_win_file(u"C:\\Keep\\folder\\precious.txt", "keep");
    write_win_file(u"C:\\Keep\\file.txt", "keep");
    // Symlinks inside the install point at folders and files outside it. The targets must survive
    // while the links go with the install.
    std::filesystem::create_directory_symlink(host_path(u"C:\\Keep\\folder"),
                                              host_path(install() + u"\\Program\\linked"));
    std::filesystem::create_symlink(host_path(u"C:\\Keep\\file.txt"),
                                    host_path(install() + u"\\Program\\file.lnkd"));
    std::filesystem::create_directory_symlink(host_path(u"C:\\Keep\\folder"),
                                              host_path(install() + u"\\Profiles\\linked"));
    WorkerSetup setup;
    setup.install_dir = install();
    WorkerResult r = run_worker(root, setup);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(win_exists(install()));
    EXPECT_TRUE(win_exists(u"C:\\Keep\\folder\\precious.txt"));
    EXPECT_TRUE(win_exists(u"C:\\Keep\\file.txt"));
}

TEST(UninstallWorkerTest, DataStaysExceptItsThumbnailsAndHistory) {
    ScopedMachineRoot root;
    make_installed_root(root, {});
    write_win_file(install() + u"\\Data\\thumb\\a\\1.jpg", "x");
    write_win_file(install() + u"\\Data\\history.jpg", "x");
    write_win_file(install() + u"\\Data\\cache.dat", "x");
    WorkerSetup setup;
    setup.install_dir = install();
    WorkerResult r = run_worker(root, setup);
    EXPECT_EQ(r.exit_code, 0);
    // Data keeps cache.dat, so the install folder itself is not asserted gone here, only Program.
    EXPECT_FALSE(win_exists(install() + u"\\Data\\thumb"));
    EXPECT_FALSE(win_exists(install() + u"\\Data\\history.jpg"));
    EXPECT_TRUE(win_exists(install() + u"\\Data\\cache.dat"));
    EXPECT_FALSE(win_exists(install() + u"\\Program"));
}

TEST(UninstallWorkerTest, BeforeWindows7TheQuickLaunchLinkGoesInsteadOfTheUnpinVerb) {
    ScopedMachineRoot root;
    // The root reports an OS version of 5.1 to the worker.
    root.set_fact("os", "version", "5.1");
    make_installed_root(root, {});
    const std::u16string quick =
        standard_folder(CSIDL_APPDATA) + u"\\Microsoft\\Internet Explorer\\Quick Launch";
    write_link(quick + u"\\OrvantMines.lnk", u"C:\\x.exe");
    WorkerSetup setup;
    setup.install_dir = install();
    WorkerResult r = run_worker(root, setup);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, kUiLines);
    EXPECT_FALSE(win_exists(quick + u"\\OrvantMines.lnk"));
    EXPECT_FALSE(win_exists(quick + u"\\User Pinned\\TaskBar\\VelmoraCustom.lnk"));
    EXPECT_FALSE(win_exists(install()));
    // No call field may contain the unpin verb at this version.
    for (const auto &line : root.calls()) {
        for (const auto &field : line) {
            EXPECT_EQ(field.find("taskbarunpin"), std::string::npos);
        }
    }
}

TEST(UninstallWorkerTest, SilentRunEndsTheProcessWithoutFinish) {
    ScopedMachineRoot root;
    make_installed_root(root, {});
    WorkerSetup setup;
    setup.silent = true;
    setup.install_dir = install();
    WorkerResult r = run_worker(root, setup);
    EXPECT_EQ(r.exit_code, 0);
    // A silent run writes every UI line except "finish". It still exits 0, not the watchdog's 3.
    std::vector<std::string> expected(kUiLines.begin(), kUiLines.end() - 1);
    EXPECT_EQ(r.lines, expected);
    EXPECT_FALSE(win_exists(install()));
}

}  // namespace
