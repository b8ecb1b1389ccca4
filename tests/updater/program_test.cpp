// The real KQUpdate, copied with its libraries into Temp\KQUpdate as the
// client does and started with "runas": silent and skinned updates from end
// to end against a stand-in client, and the program's own exits.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "auto_updater.h"
#include "http_server.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"
#include "updater_testing.h"

namespace {

using compat::testing::HttpServer;
using compat::testing::read_file;
using compat::testing::RootWaiter;
using compat::testing::ScopedMachineRoot;
using compat::testing::wait_until;
using compat::testing::write_file;
using namespace updater_test;

// Where the client copies the updater. Skinned runs also pass it as -skp, so LiveUpdate.skp is
// looked up there.
constexpr char16_t kUpdaterFolder[] = u"C:\\Users\\test\\AppData\\Local\\Temp\\KQUpdate";

// engine.log as "call arg... =result" lines.
std::vector<std::string> engine_lines(const ScopedMachineRoot &root) {
    // Joins each log record's fields with single spaces, so the fields {"DIDI_LoadSKP",
    // "LiveUpdate", "=0"} become "DIDI_LoadSKP LiveUpdate =0". Whole-line comparisons then check
    // both arguments and results.
    std::vector<std::string> out;
    for (const auto &fields : compat::testing::read_log(root.host("engine.log"))) {
        std::string line;
        for (const auto &f : fields) {
            line += line.empty() ? f : " " + f;
        }
        out.push_back(line);
    }
    return out;
}

// The engine up to the skin's load, as the updater replay has it.
std::vector<std::string> engine_start_lines() {
    // The global object is registered between creating and releasing the runtime, and the search
    // path is added before the host window and the skin load. A change in any step's order or
    // result breaks the skinned tests' exact comparisons.
    return {
        "KQ_PrepareGraphicParam ptr =0",
        "KQ_InitGraphicLib 1 =0",
        "KQ_SetFreeTypeEnabled 1 =0",
        "DIDI_InitLoader 0 =0",
        "KQLRT_ErrorHandle ptr",
        "KQLRT_GetEnv 0 =0",
        "KQLRT_CreateRunTime ptr =0",
        "KQLRT_RegisterGlobalObj ptr KQVM.AUTOUPDATE KQVM.AUTOUPDATE.Class 3 =0",
        "KQLRT_ReleaseRunTime ptr =0",
        "KQLRT_ReleaseEnv ptr =0",
        "DIDI_AddSKPSearchPath C:\\Users\\test\\AppData\\Local\\Temp\\KQUpdate =0",
        "kqlrt.create_host_window update VelmoraCustom Update KQHostWnd",
        "DIDI_LoadSKP LiveUpdate =0",
    };
}

// The shutdown sequence. Tests match it either as the whole remainder after quit or as the log's
// tail.
std::vector<std::string> engine_stop_lines() {
    return {
        "DIDI_Uninit 0 =0",          "DIDI_UninitLuaHost 0 =0", "KQ_UnInitGraphicLib =0",
        "DIDI_UninitHandleMap 0 =0", "KQLRT_GetEnv 0 =0",       "KQLRT_DestroyRunTime ptr 0 =0",
        "KQLRT_ReleaseEnv ptr =0",   "KQLRT_DestroyEnv 0 =0",
    };
}

class ProgramTest : public ::testing::Test {
  protected:
    // The program folder starts with two files that the package replaces and keep.txt, which it
    // must leave alone. TASKKILL is stubbed so the stop of the old client is recorded. The served
    // package adds a file in a subfolder, which checks that the apply creates folders.
    ProgramTest() {
        compat::testing::make_dirs(root.host(kProgramFolderHost));
        write_file(program_file("zeph.dll"), "old library");
        write_file(program_file("update.cfg"), "url:http://old\n");
        write_file(program_file("keep.txt"), "untouched");
        compat::testing::install_stub(u"C:\\Windows\\System32\\TASKKILL.exe");
        server.route("/up/KQVelmora_1.0.0.2.zip",
                     reply(make_zip({{"zeph.dll", "new library"},
                                     {"update.cfg", "url:http://new\n"},
                                     {"sub\\new.dat", "fresh data"}})));
    }

    std::string program_file(const std::string &rel) const {
        return root.host(std::string(kProgramFolderHost) + "/" + rel);
    }

    // What the client copies for the updater (the files of its list that
    // this build has), with the skin when skinned.
    void copy_updater(bool with_skin) const {
        // Installs the built updater and engine libraries under the names the program loads. The
        // crash reporter is copied under its own file name.
        std::u16string folder = std::u16string(kUpdaterFolder) + u"\\";
        compat::testing::install_program(KQUPDATE_PROGRAM, folder + u"KQUpdate.exe");
        for (const char *dll : {"DARAVI.dll", "ROZivodid.dll", "ZUVudUzavaru.dll", "DIDI.dll"}) {
            compat::testing::install_program(std::string(KQUPDATE_ENGINE_DIR) + "/" + dll,
                                             folder + compat::to_utf16(dll));
        }
        compat::testing::install_program(KQUPDATE_REPORTER_DLL, folder + u"ZEDudUdadaza.dll");
        // Without the skin, a skinned line gets as far as DIDI_LoadSKP and fails there, as the
        // missing-skin test expects.
        if (with_skin) {
            write_file(root.host(std::string(kTempHost) + "/KQUpdate/LiveUpdate.skp"),
                       read_file(std::string(KQUPDATE_SKINS) + "/LiveUpdate.skp"));
        }
    }

    // The client's line: silent "1" without a dash, the install folder two
    // levels above the program.
    std::u16string client_line(const std::string &url, std::u16string_view skin) const {
        // The parameters start with a space, as they follow the program name. "silent" has no
        // dash, so it does not set the silent field. Tests pick a silent or skinned run by passing
        // an empty or a real -skp.
        return u" -url \"" + compat::to_utf16(url) + u"\" -type \"1\" -exe \"" +
               std::u16string(kProgramPath) + u"\" -skp \"" + std::u16string(skin) +
               u"\" -path \"" + std::u16string(kProgramPath) + u"\\..\\..\" silent \"1\" ";
    }

    // Starts the copied updater elevated, as the client does; its exit code,
    // or -1 when it did not end.
    int run_updater(const std::u16string &parameters) const {
        // SEE_MASK_NOCLOSEPROCESS returns a process handle to wait on; without one the result is
        // -2. The ended check is needed because GetExitCodeProcess on a running process reports
        // STILL_ACTIVE, not an exit code.
        std::u16string file = std::u16string(kUpdaterFolder) + u"\\KQUpdate.exe";
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpVerb = u"runas";
        info.lpFile = file.c_str();
        info.lpParameters = parameters.c_str();
        info.nShow = SW_HIDE;
        if (!ShellExecuteExW(&info) || info.hProcess == nullptr) {
            return -2;
        }
        DWORD code = 12345;
        bool ended =
            WaitForSingleObject(info.hProcess, compat::testing::kMustFinishWaitMs) == WAIT_OBJECT_0;
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hProcess);
        return ended ? static_cast<int>(code) : -1;
    }

    // The update's effect on the program folder and the processes.
    void expect_updated(pid_t old) const {
        // The package's files replace the old ones and keep.txt is unchanged. The downloaded zip
        // must be gone from Temp.
        EXPECT_EQ(read_file(program_file("zeph.dll")), "new library");
        EXPECT_EQ(read_file(program_file("update.cfg")), "url:http://new\n");
        EXPECT_EQ(read_file(program_file("sub/new.dat")), "fresh data");
        EXPECT_EQ(read_file(program_file("keep.txt")), "untouched");
        EXPECT_FALSE(
            std::filesystem::exists(root.host(std::string(kTempHost) + "/KQVelmora_1.0.0.2.zip")));
        // The old client must end and a new one start. The new client leads its own process group.
        EXPECT_TRUE(wait_until([&] { return !client_alive(root, old); }));
        pid_t restarted = wait_for_new_client(root, old);
        ASSERT_GT(restarted, 0);
        EXPECT_EQ(process_group(restarted), restarted);
        bool killed = false;
        for (auto &l : calls_of(root, "stub")) {
            // The recorded parameters keep their leading space, hence " /F /PID " plus the old
            // client's pid.
            killed =
                killed || (l[1] == "TASKKILL.exe" && l[3] == " /F /PID " + std::to_string(old));
        }
        EXPECT_TRUE(killed);
    }

    ScopedMachineRoot root;
    RootWaiter waiter{root};
    HttpServer server;
};

TEST_F(ProgramTest, SilentUpdateFromEndToEnd) {
    pid_t old = start_client(root);
    ASSERT_GT(old, 0);
    ASSERT_TRUE(wait_until([&] { return client_alive(root, old); }));
    copy_updater(false);
    // The runas call counted below is this test's own start of the updater, so the updater itself
    // made none.
    EXPECT_EQ(run_updater(client_line(server.url("/up/KQVelmora_1.0.0.2.zip"), u"")), 0);
    expect_updated(old);
    EXPECT_TRUE(engine_lines(root).empty());  // silent: the engine never comes up
    auto runas = calls_of(root, "runas");
    ASSERT_EQ(runas.size(), 1u);
    EXPECT_EQ(runas[0][1], "C:\\Users\\test\\AppData\\Local\\Temp\\KQUpdate\\KQUpdate.exe");
    // The crash reporter, in its order, with the second peer id.
    std::vector<std::vector<std::string>> reporter;
    for (auto &l : root.calls()) {
        // Crash-reporter calls are the "KQ_"-prefixed records, taken in call order. Exactly five
        // must appear.
        if (l[0].rfind("KQ_", 0) == 0) {
            reporter.push_back(l);
        }
    }
    ASSERT_EQ(reporter.size(), 5u);
    EXPECT_EQ(reporter[0],
              (std::vector<std::string>{
                  "KQ_SetBugReportRootDir",
                  "C:\\Users\\test\\AppData\\Local\\Temp\\Quillon Network\\KQLoader\\"}));
    ASSERT_EQ(reporter[1].size(), 2u);
    EXPECT_EQ(reporter[1][0], "KQ_SetPeerID");
    // Only the length (16) and the last character ('2') of the peer id are fixed.
    EXPECT_EQ(reporter[1][1].size(), 16u);
    EXPECT_EQ(reporter[1][1].back(), '2');
    EXPECT_EQ(reporter[2], (std::vector<std::string>{"KQ_InitBugHandler", "KQUpdate", "", "0",
                                                     "KQUpdate", "1.0"}));  // 1.0.0.1: minor 0
    EXPECT_EQ(reporter[3], (std::vector<std::string>{"KQ_SetReportShowMode", "0"}));
    EXPECT_EQ(reporter[4], (std::vector<std::string>{"KQ_SetAlwaysSendReport", "1"}));
}

TEST_F(ProgramTest, SkinnedUpdateFromEndToEnd) {
    pid_t old = start_client(root);
    ASSERT_GT(old, 0);
    ASSERT_TRUE(wait_until([&] { return client_alive(root, old); }));
    copy_updater(true);
    EXPECT_EQ(run_updater(client_line(server.url("/up/KQVelmora_1.0.0.2.zip"), kUpdaterFolder)), 0);
    expect_updated(old);
    // FinishUpdate(1) ends the process: no shutdown lines follow.
    std::vector<std::string> expected = engine_start_lines();
    // A single progress line of 2 follows the skin load. FinishUpdate ends the process before any
    // engine shutdown.
    expected.push_back("kqlrt.log update progress 2");
    EXPECT_EQ(engine_lines(root), expected);
}

TEST_F(ProgramTest, AnUpdateLongerThanTheScriptBudgetStillFinishes) {
    pid_t old = start_client(root);
    ASSERT_GT(old, 0);
    ASSERT_TRUE(wait_until([&] { return client_alive(root, old); }));
    copy_updater(true);
    // The 5000 ms wait becomes 500 ms, well past a 200 ms budget per script
    // entry: an update started while the skin loads would end the load.
    ::setenv("KQ_SLEEP_SCALE", "0.1", 1);
    ::setenv("KQ_UI_TIME_LIMIT_MS", "200", 1);
    // The variables are set before the start so the child inherits them. Afterwards the time limit
    // is removed, while the sleep scale is set back to 0.01 rather than removed.
    int code = run_updater(client_line(server.url("/up/KQVelmora_1.0.0.2.zip"), kUpdaterFolder));
    ::unsetenv("KQ_UI_TIME_LIMIT_MS");
    ::setenv("KQ_SLEEP_SCALE", "0.01", 1);
    EXPECT_EQ(code, 0);
    expect_updated(old);
}

// No client_alive wait is needed here, since the client must still be running at the end anyway.
TEST_F(ProgramTest, AFailedDownloadInTheSkinQuitsAndShutsTheEngineDown) {
    pid_t old = start_client(root);
    ASSERT_GT(old, 0);
    copy_updater(true);
    EXPECT_EQ(run_updater(client_line(server.url("/up/none.zip"), kUpdaterFolder)), 0);
    std::vector<std::string> expected = engine_start_lines();
    // A failed download reports progress -1. The skin then quits with 0 and its host window is
    // destroyed before the full engine shutdown.
    expected.push_back("kqlrt.log update progress -1");
    expected.push_back("kqlrt.quit 0");
    expected.push_back("kqlrt.host_window.destroyed update");
    for (const std::string &l : engine_stop_lines()) {
        expected.push_back(l);
    }
    EXPECT_EQ(engine_lines(root), expected);
    EXPECT_TRUE(client_alive(root, old));  // a failed download leaves the client alone
    EXPECT_EQ(read_file(program_file("zeph.dll")), "old library");
}

TEST_F(ProgramTest, ASilentFailedApplyExitsWithZeroAndLeavesTheClientStopped) {
    // A package whose only entry is marked to break the apply.
    server.route("/up/broken.zip", reply(make_zip({{"zeph.dll", "new library", 7u}})));
    pid_t old = start_client(root);
    ASSERT_GT(old, 0);
    ASSERT_TRUE(wait_until([&] { return client_alive(root, old); }));
    copy_updater(false);
    // A silent failed apply still exits with 0. The old client has already been stopped and no new
    // one is started.
    EXPECT_EQ(run_updater(client_line(server.url("/up/broken.zip"), u"")), 0);
    EXPECT_TRUE(wait_until([&] { return !client_alive(root, old); }));
    EXPECT_TRUE(processes_named(root, u"KQVelmora.exe").empty());
}

TEST_F(ProgramTest, AScenarioReplacesTheSkinsOwnSteps) {
    pid_t old = start_client(root);
    ASSERT_GT(old, 0);
    copy_updater(true);
    write_file(root.host("scenario.lua"), R"(return {
    function(o) o.updater:StartUpdate() end,
    {delay = 20, run = function(o)
        kqlrt.log("scenario progress " .. o.updater:GetProgress())
        kqlrt.quit(5)
    end},
})");
    ::setenv("KQ_SKIN_SCENARIO", "scenario.lua", 1);
    // The scenario's first step starts the update, and the second, after its delay, logs progress
    // and quits with 5. That quit value becomes the process exit code.
    int code = run_updater(client_line(server.url("/up/KQVelmora_1.0.0.2.zip"), kUpdaterFolder));
    ::unsetenv("KQ_SKIN_SCENARIO");
    EXPECT_EQ(code, 5);
    auto lines = engine_lines(root);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "kqlrt.log scenario progress 2"), lines.end());
    EXPECT_EQ(read_file(program_file("zeph.dll")), "new library");
    // The scenario quit without FinishUpdate: the package stays, no restart.
    EXPECT_TRUE(
        std::filesystem::exists(root.host(std::string(kTempHost) + "/KQVelmora_1.0.0.2.zip")));
    EXPECT_TRUE(wait_until([&] { return !client_alive(root, old); }));
    EXPECT_TRUE(processes_named(root, u"KQVelmora.exe").empty());
}

TEST_F(ProgramTest, ClosingTheWindowEndsTheLoopAndShutsTheEngineDown) {
    copy_updater(true);
    // A single step with a very long delay keeps the skin idle, so only the window close can end
    // the run.
    write_file(root.host("scenario.lua"), "return {{delay = 600000, run = function() end}}\n");
    ::setenv("KQ_SKIN_SCENARIO", "scenario.lua", 1);
    std::u16string file = std::u16string(kUpdaterFolder) + u"\\KQUpdate.exe";
    std::u16string parameters =
        client_line(server.url("/up/KQVelmora_1.0.0.2.zip"), kUpdaterFolder);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    // Started without the runas verb. The variable is removed right after the start, since the
    // child has already inherited it.
    ASSERT_TRUE(ShellExecuteExW(&info));
    ::unsetenv("KQ_SKIN_SCENARIO");
    HWND window = nullptr;
    EXPECT_TRUE(wait_until([&] {
        window = FindWindowW(u"KQUPDATE", u"KQUpdate");
        return window != nullptr;
    }));
    // The skin is loaded once its scenario is counted; then the window closes.
    EXPECT_TRUE(wait_until([&] {
        auto lines = engine_lines(root);
        // Waits for the scenario count so the close arrives only after the skin has loaded.
        return std::find(lines.begin(), lines.end(), "kqlrt.log scenario 1 steps") != lines.end();
    }));
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, compat::testing::kMustFinishWaitMs),
              WAIT_OBJECT_0);
    DWORD code = 12345;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    EXPECT_EQ(code, 0u);
    auto lines = engine_lines(root);
    std::vector<std::string> stop = engine_stop_lines();
    // Checks the last lines of the log against the stop sequence, whatever came before.
    ASSERT_GE(lines.size(), stop.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(stop.size()), lines.end()),
              stop);
    EXPECT_TRUE(server.requests().empty());  // nothing was fetched
}

TEST_F(ProgramTest, AMissingSkinOrAnInvalidLineExitsWithoutTouchingTheClient) {
    pid_t old = start_client(root);
    ASSERT_GT(old, 0);
    copy_updater(false);
    std::string url = server.url("/up/KQVelmora_1.0.0.2.zip");
    EXPECT_EQ(run_updater(client_line(url, kUpdaterFolder)), 0);
    auto lines = engine_lines(root);
    ASSERT_FALSE(lines.empty());
    // A load result of 1 means the skin load failed and nothing ran after it.
    EXPECT_EQ(lines.back(), "DIDI_LoadSKP LiveUpdate =1");
    // A value longer than its field: nothing is fetched or stopped.
    std::string long_url = url + "?" + std::string(1024, 'x');
    EXPECT_EQ(run_updater(client_line(long_url, u"")), 0);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(client_alive(root, old));
    for (auto &l : calls_of(root, "stub")) {
        EXPECT_NE(l[1], "TASKKILL.exe");
    }
}

TEST_F(ProgramTest, WithoutAnEnvironmentTheUpdaterCreatesOne) {
    compat::testing::make_dirs(root.host(std::string(kTempHost) + "/KQUpdate"));
    write_file(root.host(std::string(kTempHost) + "/KQUpdate/LiveUpdate.skp"),
               read_file(std::string(KQUPDATE_SKINS) + "/LiveUpdate.skp"));
    std::string url = server.url("/up/none.zip");
    // Runs the probe's ui mode in its own process.
    int code = run_probe({"ui", url, compat::to_utf8(kUpdaterFolder)});
    EXPECT_EQ(code, 0);
    auto lines = engine_lines(root);
    ASSERT_GE(lines.size(), 8u);
    // The engine reports no environment (=1), so the next line must be the updater creating one.
    // The object registration must still follow somewhere in the log.
    EXPECT_EQ(lines[5], "KQLRT_GetEnv 0 =1");
    EXPECT_EQ(lines[6].rfind("KQLRT_CreateEnv 0", 0), 0u) << lines[6];
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "KQLRT_RegisterGlobalObj ptr KQVM.AUTOUPDATE KQVM.AUTOUPDATE.Class 3 =0"),
              lines.end());
}

}  // namespace
