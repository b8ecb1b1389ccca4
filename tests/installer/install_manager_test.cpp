// The install manager and its worker on real windows, timers, threads and
// child processes: what the listeners see, on which thread, and what the
// install leaves in the root.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "install_fixture.h"
#include "install_manager.h"
#include "kqwin32/registry_dump.h"
#include "kqwin32/sleep.h"
#include "paths/quillon_path.h"

namespace {

using namespace install_test;

// Records every callback with the id of the thread it ran on, so a test can compare both the
// values and the threads against what it expects.
struct Recorder : IInstallEvent {
    std::vector<int> states;
    std::vector<int> progress;
    std::vector<DWORD> threads;
    std::function<void(int)> on_progress;

    // A finished or failed state posts WM_QUIT with the state as its code, which ends the loop in
    // pump; pump then returns that same state.
    void OnStateChanged(int32_t state) override {
        states.push_back(state);
        threads.push_back(GetCurrentThreadId());
        if (state == INSTALL_FINISHED || state == INSTALL_FAILED) {
            PostQuitMessage(state);
        }
    }
    // on_progress lets a test act at a given progress value, for example making the ready event,
    // while the value is being reported.
    void OnProgressChanged(int32_t value) override {
        progress.push_back(value);
        threads.push_back(GetCurrentThreadId());
        if (on_progress) {
            on_progress(value);
        }
    }
};

// Runs the thread's loop until the install ends; the final state, or -1
// when the bound passed.
int pump(UINT limit_ms = 60'000) {
    // Static because the timer callback is a captureless lambda that must convert to a TIMERPROC,
    // so it cannot capture a local; it is cleared on each call so an earlier pump's timeout does
    // not leak into this one.
    static bool fired;
    fired = false;
    // The watchdog's quit code is also -1, but fired is what marks the timeout, so a state that
    // happens to equal -1 is not mistaken for it.
    UINT_PTR watchdog = SetTimer(nullptr, 0, limit_ms, [](HWND, UINT, UINT_PTR, DWORD) {
        fired = true;
        PostQuitMessage(-1);
    });
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    KillTimer(nullptr, watchdog);
    // On WM_QUIT, GetMessageW returns 0 and msg.wParam holds the code given to PostQuitMessage, so
    // this is the state Recorder posted.
    return fired ? -1 : static_cast<int>(msg.wParam);
}

// a is taken by value, so each call appends to a copy and returns it; a caller's vector is never
// changed.
std::vector<int> concat(std::vector<int> a, const std::vector<int> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class InstallManagerTest : public ::testing::Test {
  protected:
    // Members are built before this body runs, so root already exists here; resetting the
    // singleton makes its folders derive from this root and not from an earlier case's.
    InstallManagerTest() {
        // Each case derives the folders of its own root.
        CQuillonPath::GetInstance() = CQuillonPath();
        root.prepare_work();
        root.prepare_payload();
    }
    // This body runs before the members are destroyed, so the ready event is closed while manager
    // still exists.
    ~InstallManagerTest() override {
        if (event != nullptr) {
            CloseHandle(event);
        }
    }

    // Starts with the event made when progress reaches make_at (0: before
    // the start); the final state.
    int install(Recorder &recorder, int make_at) {
        // Init and AddListener come before Start and before the event, so the recorder sees every
        // value from the first one.
        manager.Init(kWork, kInstall);
        manager.AddListener(&recorder);
        if (make_at == 0) {
            event = root.make_ready_event();
        } else {
            // count is per-lambda state kept between calls (mutable); with the null check, the
            // event is made once, at the first report of make_at, even if that value repeats.
            recorder.on_progress = [this, make_at, count = 0](int value) mutable {
                if (event == nullptr && value == make_at && ++count == 1) {
                    event = root.make_ready_event();
                }
            };
        }
        // Start returns before the install ends; the callbacks only arrive while pump runs this
        // thread's message loop.
        manager.Start();
        return pump();
    }

    // Declared first so that it is built before waiter and manager and destroyed after them.
    InstallRoot root;
    compat::testing::RootWaiter waiter{root};
    InstallManager manager;
    HANDLE event = nullptr;
};

TEST_F(InstallManagerTest, WholeRunReportsEveryValueOnTheUiThread) {
    // An old client still running: the worker ends it.
    compat::testing::install_stub(u"C:\\Old\\KQVelmora.exe", "[stub]\nstay = 1\n");
    // ShellExecuteW reports success with a value above 32, so this checks that the old client was
    // launched.
    ASSERT_GT(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", u"C:\\Old\\KQVelmora.exe",
                                                      nullptr, nullptr, SW_SHOW)),
              32);
    ASSERT_TRUE(compat::testing::wait_until([] { return exists(u"C:\\Old\\KQVelmora.exe"); }));
    Recorder recorder;
    time_t before = time(nullptr);
    // With make_at 1000, the event appears at the third value; one more value, 1500, is still
    // reported before the worker values begin.
    ASSERT_EQ(install(recorder, 1000), INSTALL_FINISHED);
    time_t after = time(nullptr);

    EXPECT_EQ(recorder.states, (std::vector<int>{1, 3}));
    EXPECT_EQ(recorder.progress, concat({0, 500, 1000, 1500}, worker_progress()));
    // The worker runs on its own thread, yet every callback must arrive on the thread that runs
    // pump.
    for (DWORD thread : recorder.threads) {
        ASSERT_EQ(thread, GetCurrentThreadId());
    }

    // The tree: engine files copied, payload moved, pre-install gone.
    const std::u16string install = kInstall;
    for (const std::string &name : engine_files()) {
        EXPECT_TRUE(exists(install + u"\\Program\\" + u16(name))) << name;
    }
    EXPECT_TRUE(exists(install + u"\\Skp\\BasicControls.skp"));
    EXPECT_TRUE(exists(install + u"\\uninstall.exe"));
    EXPECT_TRUE(exists(install + u"\\Program\\KQVelmora.exe"));
    EXPECT_EQ(compat::testing::read_file(host(install + u"\\Program\\data\\readme.txt")),
              "payload data");
    EXPECT_FALSE(exists(kPreInstall));

    // The firewall helper once per row, in order, quoted.
    EXPECT_EQ(root.stub_calls("QuillonFW.exe"),
              (std::vector<std::string>{
                  "\"Velmora定制版\" \"C:\\Program Files\\VelmoraCustom\\Program\\KQVelmora.exe\"",
                  "\"VelmoraCustom升级服务\" \"C:\\Program "
                  "Files\\VelmoraCustom\\Program\\KQUpdate.exe\"",
                  "\"KQBugReport\" \"C:\\Program Files\\VelmoraCustom\\Program\\KQBugReport.exe\"",
                  "\"VelmoraCustomUninstall\" \"C:\\Program "
                  "Files\\VelmoraCustom\\Program\\Uninstall.exe\""}));

    // FinishTime between the two clock readings.
    int finish = GetPrivateProfileIntW(u"SetUp", u"FinishTime", -1,
                                       (install + u"\\Profiles\\config.ini").c_str());
    // time_t seconds read on either side of the whole install, so any FinishTime written during it
    // lies between them.
    EXPECT_GE(finish, static_cast<int>(before));
    EXPECT_LE(finish, static_cast<int>(after));

    // The desktop link and the start-menu links made again after rows 1-2.
    compat::ShellLinkData link;
    std::string text = compat::testing::read_file(
        host(standard_folder(CSIDL_DESKTOPDIRECTORY) + u"\\VelmoraCustom.lnk"));
    ASSERT_TRUE(compat::parse_shell_link(text, link)) << text;
    EXPECT_EQ(link.path, install + u"\\Program\\KQVelmora.exe");
    EXPECT_EQ(link.show_cmd, SW_SHOWNORMAL);
    const std::u16string menu = standard_folder(CSIDL_PROGRAMS) + u"\\VelmoraCustom\\";
    ASSERT_TRUE(compat::parse_shell_link(
        compat::testing::read_file(host(menu + u"卸载VelmoraCustom.lnk")), link));
    EXPECT_EQ(link.path, install + u"\\uninstall.exe");
    ASSERT_TRUE(compat::parse_shell_link(
        compat::testing::read_file(host(menu + u"启动VelmoraCustom.lnk")), link));
    EXPECT_EQ(link.path, install + u"\\Program\\KQVelmora.exe");

    // The old client is gone.
    EXPECT_TRUE(compat::testing::wait_until([] {
        // Walks every running process and compares names case-insensitively; wait_until retries
        // until no process named KQVelmora.exe is left.
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        bool found = false;
        for (BOOL more = Process32FirstW(snapshot, &entry); more;
             more = Process32NextW(snapshot, &entry)) {
            found = found || compat::u16icmp(entry.szExeFile, u"KQVelmora.exe") == 0;
        }
        CloseHandle(snapshot);
        return !found;
    }));
}

// The fifteen values, byte for byte.
TEST_F(InstallManagerTest, RegistryValuesAsWritten) {
    Recorder recorder;
    ASSERT_EQ(install(recorder, 0), INSTALL_FINISHED);
    // The REG_SZ bytes: each UTF-16 unit as two raw bytes plus a two-byte terminator, so sz(u"ab")
    // is six bytes.
    auto sz = [](std::u16string_view text) {
        std::string bytes(reinterpret_cast<const char *>(text.data()), text.size() * 2);
        return bytes + std::string(2, '\0');
    };
    // The four raw bytes of v in host order; type 4 is REG_DWORD and type 1 is REG_SZ.
    auto dword = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    const std::u16string install = kInstall;
    struct Expected {
        std::string key;
        std::u16string name;
        uint32_t type;
        std::string data;
    };
    const std::string u = compat::to_utf8(kUninstallKey);
    const std::vector<Expected> expected = {
        {u, u"DisplayName", 1, sz(u"VelmoraCustom")},
        {u, u"DisplayVersion", 1, sz(u"1.0.0.12")},
        {u, u"HelpLink", 1, sz(u"http://127.0.0.1/")},
        {u, u"Inno Setup: App Path", 1, sz(install)},
        {u, u"UserInstdir", 1, sz(install)},
        {u, u"Inno Setup: Setup Version", 1, sz(u"1.0.0.12")},
        {u, u"InstallPath", 1, sz(install)},
        {u, u"NoModify", 4, dword(1)},
        {u, u"NoRepair", 4, dword(1)},
        {u, u"Publisher", 1, sz(u"Marvane网络技术有限公司")},
        {u, u"UninstallString", 1, sz(install + u"\\uninstall.exe")},
        {u, u"QuietUninstallString", 1, sz(install + u"\\uninstall.exe /S")},
        {u, u"DisplayIcon", 1, sz(install + u"\\program\\KQVelmora.exe")},
        {"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
         "Assistant\\Persisted",
         install + u"\\uninstall.exe", 4, dword(1)},
        {"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power", u"AwayModeEnabled", 4,
         dword(1)},
    };
    auto rows = compat::testing::registry_dump(root.path());
    for (const Expected &e : expected) {
        bool found = false;
        // Rows without a name are skipped before the dereference; every row that matches on key
        // and name is checked, not only the first.
        for (const auto &row : rows) {
            if (row.name && row.key == e.key && *row.name == compat::to_utf8(e.name)) {
                found = true;
                EXPECT_EQ(row.type, e.type) << *row.name;
                EXPECT_EQ(row.data, e.data) << *row.name;
            }
        }
        // A value that is missing prints the whole dump, so the failure shows what was written in
        // its place.
        EXPECT_TRUE(found) << compat::to_utf8(e.name) << "\n"
                           << compat::testing::registry_dump_text(rows);
    }
}

TEST_F(InstallManagerTest, EventAlreadyThereStartsAtTheFirstTick) {
    Recorder recorder;
    ASSERT_EQ(install(recorder, 0), INSTALL_FINISHED);
    // With the event there before Start, progress goes from 0 and 500 straight to the worker
    // values, with none of the waiting ones.
    EXPECT_EQ(recorder.progress, concat({0, 500}, worker_progress()));
}

TEST_F(InstallManagerTest, SlowPayloadWaitsAt2500ThenDropsTo2100) {
    Recorder recorder;
    int seen_2500 = 0;
    recorder.on_progress = nullptr;
    manager.Init(kWork, kInstall);
    manager.AddListener(&recorder);
    // The event is made on the third report of 2500; as with make_at 1000 in the whole run, one
    // more value, the fourth 2500, comes before the worker values, which begin at 2100.
    recorder.on_progress = [&](int value) {
        if (value == 2500 && event == nullptr && ++seen_2500 == 3) {
            event = root.make_ready_event();
        }
    };
    manager.Start();
    ASSERT_EQ(pump(), INSTALL_FINISHED);
    EXPECT_EQ(recorder.progress,
              concat({0, 500, 1000, 1500, 2000, 2500, 2500, 2500, 2500}, worker_progress()));
}

TEST_F(InstallManagerTest, SecondStartAndLaterFolderChangeDoNothing) {
    Recorder recorder;
    manager.Init(kWork, kInstall);
    manager.AddListener(&recorder);
    // The same listener added twice still yields one copy of each state below, so a duplicate is
    // not called twice.
    manager.AddListener(&recorder);
    event = root.make_ready_event();
    manager.Start();
    // The second Start and the later SetInstallDir must change nothing: the folder stays kInstall
    // and C:\Elsewhere is never made.
    manager.Start();
    manager.SetInstallDir(u"C:\\Elsewhere");
    EXPECT_EQ(manager.GetInstallDir(), kInstall);
    ASSERT_EQ(pump(), INSTALL_FINISHED);
    EXPECT_EQ(recorder.states, (std::vector<int>{1, 3}));
    EXPECT_EQ(recorder.progress, concat({0, 500}, worker_progress()));
    // A Start after the install has finished adds no states.
    manager.Start();
    EXPECT_EQ(recorder.states, (std::vector<int>{1, 3}));
    EXPECT_FALSE(exists(u"C:\\Elsewhere"));
}

TEST_F(InstallManagerTest, MissingCopySourceFailsAfterThreeAttempts) {
    // Without one engine file the copy step fails, so the install ends in the failed state.
    ASSERT_TRUE(DeleteFileW((std::u16string(kWork) + u"Program\\zlib1.dll").c_str()));
    Recorder recorder;
    ASSERT_EQ(install(recorder, 0), INSTALL_FAILED);
    EXPECT_EQ(recorder.states, (std::vector<int>{1, 4}));
    // The kill step's pause, then one pause after each failed attempt.
    EXPECT_TRUE(compat::testing::wait_until([&] { return !exists(kPreInstall); }));
    // Four pauses of 1000: the kill step's one plus one after each of three failed attempts.
    EXPECT_EQ(compat::nominal_sleeps(), (std::vector<DWORD>{1000, 1000, 1000, 1000}));
    // The last value is the fourteenth step of the 17-step run: 4000 + 26000/17 = 4000 + 1529 =
    // 5529; no later value is reported.
    EXPECT_EQ(recorder.progress.back(), 4000 + 13 * 2000 / 17);
    EXPECT_FALSE(exists(standard_folder(CSIDL_DESKTOPDIRECTORY) + u"\\VelmoraCustom.lnk"));
    EXPECT_FALSE(exists(std::u16string(kInstall) + u"\\Profiles\\config.ini"));
    // After a failed install, no registry key names the product and the firewall helper was never
    // run.
    for (const auto &row : compat::testing::registry_dump(root.path())) {
        EXPECT_EQ(row.key.find("VelmoraCustom"), std::string::npos) << row.key;
    }
    EXPECT_TRUE(root.stub_calls("QuillonFW.exe").empty());
}

TEST_F(InstallManagerTest, TopLevelMoveClashFailsNestedClashKeepsTheOldFile) {
    struct Case {
        std::u16string clash;
        int state;
    };
    const std::u16string install = kInstall;
    const Case cases[] = {
        {u"\\extra.txt", INSTALL_FAILED},
        // Below Program the delete rows clear the old file first.
        {u"\\docs\\note.txt", INSTALL_FINISHED},
    };
    // Each pass builds its own root, waiter and manager, and resets the singleton after that root
    // exists, so the two passes share no files.
    for (const Case &c : cases) {
        InstallRoot local;
        compat::testing::RootWaiter local_waiter(local);
        CQuillonPath::GetInstance() = CQuillonPath();
        local.prepare_work();
        local.prepare_payload();
        InstallRoot::write(kPreInstall + c.clash, "new");
        InstallRoot::write(install + c.clash, "old");
        InstallManager local_manager;
        Recorder recorder;
        local_manager.Init(kWork, kInstall);
        local_manager.AddListener(&recorder);
        HANDLE ready = local.make_ready_event();
        local_manager.Start();
        EXPECT_EQ(pump(), c.state) << compat::to_utf8(c.clash);
        // In both cases the old file keeps its text: at the top level the clash fails the install,
        // and below it the old file stays while the install still finishes.
        EXPECT_EQ(compat::testing::read_file(host(install + c.clash)), "old");
        // The pre-install folder is removed whether the install finished or failed.
        EXPECT_TRUE(compat::testing::wait_until([] { return !exists(kPreInstall); }));
        // Closed at the end of each pass, before the next pass makes its own event.
        CloseHandle(ready);
    }
}

TEST_F(InstallManagerTest, InstallFolderInsideThePreInstallFolderFails) {
    Recorder recorder;
    manager.Init(kWork, kInstall);
    // Set after Init and before Start, so unlike a change made after Start it takes effect, and
    // the nested target makes the install fail.
    manager.SetInstallDir(std::u16string(kPreInstall) + u"\\Nested");
    manager.AddListener(&recorder);
    event = root.make_ready_event();
    manager.Start();
    ASSERT_EQ(pump(), INSTALL_FAILED);
    EXPECT_TRUE(compat::testing::wait_until([] { return !exists(kPreInstall); }));
}

TEST_F(InstallManagerTest, AnExistingFolderGetsEveryoneFullControlAFirstInstallNothing) {
    for (bool existing : {false, true}) {
        InstallRoot local;
        compat::testing::RootWaiter local_waiter(local);
        CQuillonPath::GetInstance() = CQuillonPath();
        local.prepare_work();
        local.prepare_payload();
        if (existing) {
            // One old file makes the install folder exist before the install; the first pass
            // leaves it absent.
            InstallRoot::write(std::u16string(kInstall) + u"\\Program\\old.dll", "old");
        }
        InstallManager local_manager;
        Recorder recorder;
        local_manager.Init(kWork, kInstall);
        local_manager.AddListener(&recorder);
        HANDLE ready = local.make_ready_event();
        local_manager.Start();
        ASSERT_EQ(pump(), INSTALL_FINISHED);
        std::vector<std::vector<std::string>> acl;
        for (const auto &line : local.calls()) {
            // The root's log records one line per call, with the call's name first; only the
            // security calls are kept.
            if (!line.empty() && line[0] == "SetNamedSecurityInfoW") {
                acl.push_back(line);
            }
        }
        if (existing) {
            // One call on the install folder for Everyone with 0x10000000 (GENERIC_ALL); a first
            // install makes no such call.
            EXPECT_EQ(acl, (std::vector<std::vector<std::string>>{
                               {"SetNamedSecurityInfoW", "C:\\Program Files\\VelmoraCustom",
                                "Everyone", "0x10000000", "2", "3"}}));
        } else {
            EXPECT_TRUE(acl.empty());
        }
        CloseHandle(ready);
    }
}

// The pinned links of an older client go unless the install is silent, in
// either shell language.
TEST_F(InstallManagerTest, PinnedLinksGoUnlessSilent) {
    struct Case {
        const char *language;
        bool silent;
    };
    for (const Case &c : {Case{"en", false}, Case{"zh", false}, Case{"en", true}}) {
        InstallRoot local;
        compat::testing::RootWaiter local_waiter(local);
        CQuillonPath::GetInstance() = CQuillonPath();
        // The shell's verb language is set per pass, so removing the pinned links is checked in
        // both languages.
        local.set_fact("shell", "verb_language", c.language);
        local.prepare_work();
        local.prepare_payload();
        const std::u16string pinned =
            standard_folder(CSIDL_APPDATA) +
            u"\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\";
        InstallRoot::write(pinned + u"TaskBar\\OrvantMines.lnk", "taskbar");
        InstallRoot::write(pinned + u"StartMenu\\OrvantMines.lnk", "start menu");
        InstallManager local_manager;
        Recorder recorder;
        local_manager.Init(kWork, kInstall);
        local_manager.SetSilent(c.silent);
        local_manager.AddListener(&recorder);
        HANDLE ready = local.make_ready_event();
        local_manager.Start();
        ASSERT_EQ(pump(), INSTALL_FINISHED);
        // Each link survives exactly when the install is silent.
        EXPECT_EQ(exists(pinned + u"TaskBar\\OrvantMines.lnk"), c.silent) << c.language;
        EXPECT_EQ(exists(pinned + u"StartMenu\\OrvantMines.lnk"), c.silent) << c.language;
        CloseHandle(ready);
    }
}

// Windows XP has no pinned folders: only the Quick Launch copy goes, and
// nothing is looked for relative to the current folder.
TEST_F(InstallManagerTest, OldWindowsLosesOnlyTheQuickLaunchCopy) {
    InstallRoot local;
    compat::testing::RootWaiter local_waiter(local);
    CQuillonPath::GetInstance() = CQuillonPath();
    // The reported Windows version is set to 5.1 for this root.
    local.set_fact("os", "version", "5.1");
    local.prepare_work();
    local.prepare_payload();
    const std::u16string quick_launch =
        standard_folder(CSIDL_APPDATA) +
        u"\\Microsoft\\Internet Explorer\\Quick Launch\\OrvantMines.lnk";
    InstallRoot::write(quick_launch, "old link");
    const std::u16string relative =
        u"C:\\Microsoft\\Internet Explorer\\Quick Launch\\User "
        u"Pinned\\TaskBar\\OrvantMines.lnk";
    InstallRoot::write(relative, "not a pin");
    SetCurrentDirectoryW(u"C:\\");
    InstallManager local_manager;
    Recorder recorder;
    local_manager.Init(kWork, kInstall);
    local_manager.AddListener(&recorder);
    HANDLE ready = local.make_ready_event();
    local_manager.Start();
    ASSERT_EQ(pump(), INSTALL_FINISHED);
    EXPECT_FALSE(exists(quick_launch));
    // The decoy must still be there, so no pinned path was looked up relative to the current
    // folder.
    EXPECT_TRUE(exists(relative));
    CloseHandle(ready);
}

// Links and read-only files in the payload: what lies outside the install
// folder is neither written nor deleted.
TEST_F(InstallManagerTest, PayloadLinksNeverReachOutside) {
    InstallRoot::write(u"C:\\Users\\test\\Documents\\mine.doc", "mine");
    const std::u16string pre = kPreInstall;
    // A folder link in the payload pointing at the user's documents, and a file link to one
    // document; both targets lie outside the install folder.
    ASSERT_EQ(symlink(host(u"C:\\Users\\test\\Documents").c_str(), host(pre + u"\\docs").c_str()),
              0);
    ASSERT_EQ(symlink(host(u"C:\\Users\\test\\Documents\\mine.doc").c_str(),
                      host(pre + u"\\Program\\data\\mine_link.doc").c_str()),
              0);
    InstallRoot::write(pre + u"\\Program\\data\\locked.txt", "read only");
    // A read-only payload file, made so with mode 0444.
    ASSERT_EQ(chmod(host(pre + u"\\Program\\data\\locked.txt").c_str(), 0444), 0);
    Recorder recorder;
    // The final state is not checked: the test only requires that nothing outside the install
    // folder changes.
    install(recorder, 0);
    EXPECT_TRUE(compat::testing::wait_until([] { return !exists(kPreInstall); }));
    // The linked document keeps its text, so neither the move nor the removal of the pre-install
    // folder followed the links.
    EXPECT_EQ(compat::testing::read_file(host(u"C:\\Users\\test\\Documents\\mine.doc")), "mine");
}

}  // namespace
