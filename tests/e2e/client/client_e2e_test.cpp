// kqvelmora started as a user's machine starts it: the program folder with its
// libraries, the skins two levels up, a second start, the scripted scenario,
// the node against localnet, the exit code, the shutdown order and a crash.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "kqwin32/testing.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"
#include "client_program.h"
#include "localnet_child.h"

namespace {

using compat::testing::read_file;
using compat::testing::wait_until;

using client_e2e::kProgram;
// Upper bound for waits that depend on a full program start (a window or a log line); calls to
// wait_until that pass no time use its default instead.
constexpr auto kLong = std::chrono::seconds(60);
// Posted as WM_SYSCOMMAND's wParam to close a running instance, so its normal shutdown (DoStop,
// DoLogout, exit 0) runs as it would for a user.
constexpr WPARAM kScClose = 0xF060;  // the system menu's close

// Each test gets a fresh machine root with the client installed. waiter is built from root, so
// root must stay declared before it.
class ClientE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // Installs the program, its libraries and the project's skins before any start. The
        // computer-name fact is what the status checks later expect as hostname=TESTPC.
        client_e2e::install_client(root, KQVELMORA_PROGRAM, {CLIENT_LIBRARIES}, PROJECT_SKINS);
        root.set_fact("os", "computer_name", "TESTPC");
        // Cleared so that only tests which call scenario() drive the program with a script.
        unsetenv("KQ_SKIN_SCENARIO");
    }
    void TearDown() override {
        unsetenv("KQ_SKIN_SCENARIO");
        // Ends the localnet child after each test, so the next test starts without a gateway.
        net.stop();
    }

    void scenario(const std::string &lua) {
        compat::testing::write_file(root.host("scenario.lua"), lua);
        // The variable is set in this test process, so every program started afterwards inherits
        // it until TearDown or the next SetUp clears it.
        setenv("KQ_SKIN_SCENARIO", "scenario.lua", 1);
    }

    PROCESS_INFORMATION start(const std::u16string &parameters) {
        // The program path is quoted and the parameters follow it. The process starts in C:\work,
        // which is where the crash test later looks for the dump.
        std::u16string line = u"\"" + std::u16string(kProgram) + u"\" " + parameters;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // A failed start records a failure but does not stop the test, and the zeroed
        // PROCESS_INFORMATION is returned.
        EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   u"C:\\work", &si, &pi));
        return pi;
    }

    // The exit code, or -1 when the process did not end in time.
    static long finish(const PROCESS_INFORMATION &pi,
                       DWORD ms = compat::testing::kMustFinishWaitMs) {
        long code = -1;
        // A wait failure gives -1 just as a timeout does. The process is not terminated in that
        // case; it is left running.
        DWORD waited = WaitForSingleObject(pi.hProcess, ms);
        if (waited != WAIT_OBJECT_0) {
            ADD_FAILURE() << "wait gave " << waited << ", error " << GetLastError();
        } else {
            DWORD exit_code = 0;
            GetExitCodeProcess(pi.hProcess, &exit_code);
            code = static_cast<long>(exit_code);
        }
        // Both handles are closed on every path, so each PROCESS_INFORMATION may be passed to
        // finish at most once.
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return code;
    }

    std::vector<std::vector<std::string>> engine_log() const {
        // Each entry is one logged call split into fields, with the call name first. The order
        // check and the crash-test checks rely on that layout.
        return compat::testing::read_log(root.host("engine.log"));
    }
    // The skin's own lines (kqlrt.log).
    std::vector<std::string> skin_lines() const {
        std::vector<std::string> out;
        for (const auto &f : engine_log()) {
            // Only entries named kqlrt.log that also carry a second field count. That second field
            // is the skin's text.
            if (f[0] == "kqlrt.log" && f.size() > 1) {
                out.push_back(f[1]);
            }
        }
        return out;
    }
    bool skin_logged(const std::string &text) const {
        std::vector<std::string> lines = skin_lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // Returns the first matching line, or an empty string when none matches. Checks that need the
    // last DoGetStatus line scan skin_lines themselves instead.
    std::string skin_line_starting(const std::string &prefix) const {
        for (const std::string &line : skin_lines()) {
            if (line.rfind(prefix, 0) == 0) {
                return line;
            }
        }
        return {};
    }
    // Found by its title alone, so it cannot tell one instance's window from another's. The tests
    // wait for it to appear or vanish rather than keep a handle.
    HWND main_window() const { return FindWindowW(nullptr, u"VelmoraCustom"); }

    void start_localnet(const std::vector<std::string> &extra = {}) {
        // ASSERT inside a helper only returns from the helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. The gateway child writes its own record to gateway.log.
        ASSERT_TRUE(net.start(LOCALNET_PROGRAM, root.host("gateway.log"), extra));
        std::string profiles =
            root.host("drives/c/Users/Public/Quillon Network/ZEPH_KERNEL/zeph_210/Profiles");
        compat::testing::make_dirs(profiles);
        // The node settings from the localnet child go into the product's Profiles folder before
        // the program starts. The peerid check later reads the same file back.
        compat::testing::write_file(profiles + "/zeph.cfg", net.node_settings());
    }

    compat::testing::ScopedMachineRoot root;
    compat::testing::RootWaiter waiter{root};
    LocalnetChild net;
};

// Polls the node until the gateway's login shows in the client info (or the
// gateway's refusal in the status when WANT_LIMIT is 1; at most 15 s), logs
// what the scripts see, then quits with 7.
constexpr const char *kNodeScenario = R"(
return {
    function(o) o.call("DoGetClientInfo") end,
    function(o) o.call("DoStart", {data_path = "C:\\cache", space_limit_str = "1"}) end,
    function(o)
        local n = 0
        BasicControls.every(100, function()
            n = n + 1
            local _, code = o.zeph:Call("DoGetClientInfo")
            local status = o.zeph:Call("DoGetStatus")
            local done = WANT_LIMIT == 1 and status.OutLimitDevice == 1 or
                         WANT_LIMIT == 0 and code ~= 14338
            if done or n > 150 then
                o.call("DoGetClientInfo")
                o.call("DoGetStatus")
                o.call("DoGetRundata")
                kqlrt.quit(7)
                return false
            end
        end)
    end,
}
)";

// Replaces every WANT_LIMIT with the digit. Each search resumes at the replaced spot, and the
// digit cannot match again. For 0 the condition becomes 0 == 1 and ... or 0 == 0 and code ~=
// 14338.
std::string node_scenario(int want_limit) {
    std::string text = kNodeScenario;
    for (size_t at = text.find("WANT_LIMIT"); at != std::string::npos;
         at = text.find("WANT_LIMIT", at)) {
        // 10 is the length of WANT_LIMIT.
        text.replace(at, 10, std::to_string(want_limit));
    }
    return text;
}

// The scenario ends with kqlrt.quit(7), so an exit code of 7 means the scripted run reached its
// last step, not a timeout (-1) or some other exit.
TEST_F(ClientE2E, SilentInstallStartRunsTheNodeAndShutsDownInOrder) {
    ASSERT_NO_FATAL_FAILURE(start_localnet());
    scenario(node_scenario(0));
    EXPECT_EQ(finish(start(u"-startfrom:install -silent")), 7);

    EXPECT_TRUE(
        skin_logged("MarvaneOrvant silent settings "
                    "C:\\Users\\test\\AppData\\Roaming\\orvanCofig.ini"))
        << testing::PrintToString(skin_lines());
    // This is the scenario's first call, made before DoStart, so it carries 1011 and an all-empty
    // table. skin_line_starting returns exactly this earliest line.
    EXPECT_EQ(skin_line_starting("Call DoGetClientInfo"),
              "Call DoGetClientInfo -> {nat_type=0,online_time_sec=0,sn_ip=,sn_port=0,"
              "upload_upper_pipes=0,user_id=,zeph_id=,zeph_product_id=0,zeph_run_start_time=,"
              "zeph_version=,zeph_version_pr=" KQVELMORA_VERSION_TEXT "} 1011");
    // No member login: the node is initialised but not started.
    EXPECT_TRUE(skin_logged("Call DoStart -> 1001"));
    // The loop keeps the last DoGetClientInfo and DoGetStatus lines, which are the ones logged
    // just before kqlrt.quit(7).
    std::vector<std::string> lines = skin_lines();
    std::string info, status;
    for (const std::string &line : lines) {
        if (line.rfind("Call DoGetClientInfo", 0) == 0) {
            info = line;
        }
        if (line.rfind("Call DoGetStatus", 0) == 0) {
            status = line;
        }
    }
    // Logged in to the gateway. Without the node's monitor module the
    // document is not built (1035, the empty table); with it, the gateway's
    // node id and the product.
    const std::string empty =
        "{nat_type=0,online_time_sec=0,sn_ip=,sn_port=0,"
        "upload_upper_pipes=0,user_id=,zeph_id=,zeph_product_id=0,"
        "zeph_run_start_time=,zeph_version=,zeph_version_pr=" KQVELMORA_VERSION_TEXT "}";
    // The result code is the line's last word. A trailing " 1035" takes the empty-table branch;
    // anything else must end in " 0" and carry the gateway's node id and product.
    if (info.size() > 5 && info.substr(info.size() - 5) == " 1035") {
        EXPECT_EQ(info, "Call DoGetClientInfo -> " + empty + " 1035");
    } else {
        EXPECT_EQ(info.substr(info.size() - 2), " 0") << info;
        EXPECT_NE(info.find("zeph_id=590000000000000000000001"), std::string::npos) << info;
        EXPECT_NE(info.find("zeph_product_id=210"), std::string::npos) << info;
    }
    EXPECT_NE(status.find("product_id=210"), std::string::npos) << status;
    EXPECT_NE(status.find("version=" KQVELMORA_VERSION_TEXT), std::string::npos) << status;
    EXPECT_NE(status.find("hostname=TESTPC"), std::string::npos) << status;
    EXPECT_NE(status.find("OutLimitDevice=0"), std::string::npos) << status;
    // The gateway child's own record is checked apart from what the skin logged.
    EXPECT_NE(read_file(root.host("gateway.log")).find("gateway conn=1 id=1"), std::string::npos);

    // The crash reporter got the node's own peer id, saved beside the
    // gateway settings.
    std::string cfg = read_file(
        root.host("drives/c/Users/Public/Quillon Network/ZEPH_KERNEL/zeph_210/Profiles/zeph.cfg"));
    EXPECT_NE(cfg.find("zeph_gateway_server_port="), std::string::npos);
    size_t at = cfg.find("peerid=");
    ASSERT_NE(at, std::string::npos) << cfg;
    // 7 skips "peerid=", and the id is taken as the next 16 characters.
    std::string peer_id = cfg.substr(at + 7, 16);
    std::vector<std::vector<std::string>> reporter;
    // Only the KQ_-prefixed calls are kept, in call order, so the indexes below check the order as
    // well as the arguments.
    for (const auto &f : root.calls()) {
        if (f[0].rfind("KQ_", 0) == 0) {
            reporter.push_back(f);
        }
    }
    ASSERT_EQ(reporter.size(), 6u);
    EXPECT_EQ(reporter[0],
              (std::vector<std::string>{
                  "KQ_SetBugReportRootDir",
                  "C:\\Users\\test\\AppData\\Local\\Temp\\Quillon Network\\KQVelmora\\"}));
    EXPECT_EQ(reporter[1], (std::vector<std::string>{"KQ_SetPeerID", peer_id}));
    EXPECT_EQ(reporter[2], (std::vector<std::string>{"KQ_SetReportShowMode", "1"}));
    EXPECT_EQ(reporter[3], (std::vector<std::string>{"KQ_SetAlwaysSendReport", "1"}));
    EXPECT_EQ(reporter[4], (std::vector<std::string>{"KQ_EnableReportAutoRestartApp", "1", "3"}));
    EXPECT_EQ(reporter[5],
              (std::vector<std::string>{"KQ_InitBugHandler", "KQVelmora", compat::to_utf8(kProgram),
                                        "0", "KQVelmora", KQVELMORA_VERSION_TEXT}));

    // The engine up in order, and down in order after the loop.
    const std::vector<std::string> order = {"KQ_PrepareGraphicParam",
                                            "KQ_InitGraphicLib",
                                            "KQ_SetFreeTypeEnabled",
                                            "DIDI_InitLoader",
                                            "KQLRT_ErrorHandle",
                                            "KQLRT_GetEnv",
                                            "KQLRT_RegisterGlobalObj",
                                            "DIDI_AddSKPSearchPath",
                                            "DIDI_LoadSKP",
                                            "DIDI_LoadSKP",
                                            "kqlrt.quit",
                                            "DIDI_Uninit",
                                            "DIDI_UninitLuaHost",
                                            "KQ_UnInitGraphicLib",
                                            "DIDI_UninitHandleMap"};
    // This is a subsequence check: other entries may sit between the listed ones, but each name
    // must come after the previous match. The two DIDI_LoadSKP entries therefore need two separate
    // loads.
    size_t next = 0;
    for (const auto &f : engine_log()) {
        if (next < order.size() && f[0] == order[next]) {
            next++;
        }
    }
    // On failure the message names the first step that never appeared.
    EXPECT_EQ(next, order.size()) << "stopped before " << (next < order.size() ? order[next] : "");
    // A silent start shows no tray icon.
    for (const auto &f : root.ui()) {
        EXPECT_NE(f[0], "Shell_NotifyIconW");
    }
}

TEST_F(ClientE2E, AGatewayHoldingTheDeviceShowsOutLimitDevice) {
    // --login-result 4 makes the gateway refuse the node. node_scenario(1) then waits for
    // OutLimitDevice == 1, and nErrorCode must carry the 4.
    ASSERT_NO_FATAL_FAILURE(start_localnet({"--login-result", "4"}));
    scenario(node_scenario(1));
    EXPECT_EQ(finish(start(u"-startfrom:install -silent")), 7);
    std::string status;
    // Keeps the last status line, the one logged just before the quit.
    for (const std::string &line : skin_lines()) {
        if (line.rfind("Call DoGetStatus", 0) == 0) {
            status = line;
        }
    }
    EXPECT_NE(status.find("OutLimitDevice=1"), std::string::npos) << status;
    EXPECT_NE(status.find("nErrorCode=4"), std::string::npos) << status;
}

TEST_F(ClientE2E, ASecondStartRestoresTheFirstAndExits) {
    PROCESS_INFORMATION first = start(u"-startfrom:install -silent");
    // The second start is made only once the first instance's window exists.
    ASSERT_TRUE(wait_until([&] { return main_window() != nullptr; }, kLong));
    // No scenario is set, and the second instance must exit 0 by itself.
    EXPECT_EQ(finish(start(u"")), 0);
    // The first instance's skin logs the system command it received, which shows the second start
    // reached it.
    EXPECT_TRUE(wait_until([&] { return skin_logged("on_syscommand(61728)"); }, kLong));
    // The first closes through its system menu: node stopped, icon hidden, exit 0.
    PostMessageW(main_window(), WM_SYSCOMMAND, kScClose, 0);
    EXPECT_EQ(finish(first), 0);
    EXPECT_TRUE(skin_logged("Call DoStop -> 0"));
    EXPECT_TRUE(skin_logged("Call DoLogout -> 0"));
}

// Silent mode depends on whether the parameters contain the lowercase text "silent" anywhere:
// "xsilenty" counts, "-Silent" does not.
TEST_F(ClientE2E, SilentSwitchIsASubstringTest) {
    struct Case {
        const char16_t *parameters;
        bool silent;
    };
    const Case cases[] = {{u"-startfrom:install -silent", true},
                          {u"--autorun", false},
                          {u"xsilenty", true},
                          {u"-Silent", false}};
    // One scenario serves every case: it asks GetAutorunState once and quits with 3.
    scenario(R"(return { function(o) o.call("GetAutorunState") kqlrt.quit(3) end })");
    for (const Case &c : cases) {
        // Both logs are removed before each case, so the checks below see only this run's entries.
        std::remove(root.host("engine.log").c_str());
        std::remove(root.host("ui.log").c_str());
        EXPECT_EQ(finish(start(c.parameters)), 3);
        EXPECT_TRUE(skin_line_starting("MarvaneOrvant ")
                        .rfind(c.silent ? "MarvaneOrvant silent" : "MarvaneOrvant shown", 0) == 0)
            << compat::to_utf8(c.parameters);
        // Reported once: the scenario's own question gets 0.
        EXPECT_TRUE(skin_logged("Call GetAutorunState -> 0")) << compat::to_utf8(c.parameters);
        // A tray icon added with NIM_ADD marks the shown mode. A silent run must add none.
        bool icon = false;
        for (const auto &f : root.ui()) {
            icon = icon || (f[0] == "Shell_NotifyIconW" && f[1] == "NIM_ADD");
        }
        EXPECT_EQ(icon, !c.silent) << compat::to_utf8(c.parameters);
    }
}

TEST_F(ClientE2E, MissingSkinShowsOneBoxAndExitsWithoutShutdown) {
    // Removing the main skin makes its load fail, which must end in exit code 1 after one message
    // box.
    std::remove(root.host("drives/c/Program Files/KQVelmora/Skp/MarvaneOrvant.skp").c_str());
    EXPECT_EQ(finish(start(u"")), 1);
    std::vector<std::vector<std::string>> boxes;
    for (const auto &f : root.ui()) {
        if (f[0] == "MessageBoxW") {
            boxes.push_back(f);
        }
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0][1], "Load SKP失败!");
    EXPECT_EQ(boxes[0][2], "错误");
    // The engine teardown never runs on this path, so neither uninit call may appear anywhere in
    // the log.
    for (const auto &f : engine_log()) {
        EXPECT_NE(f[0], "DIDI_Uninit");
        EXPECT_NE(f[0], "DIDI_UninitLuaHost");
    }
}

TEST_F(ClientE2E, MissingBasicControlsStillStarts) {
    // Without BasicControls.skp the window still appears and the main skin logs that it runs
    // without it. Closing then still exits 0.
    std::remove(root.host("drives/c/Program Files/KQVelmora/Skp/BasicControls.skp").c_str());
    PROCESS_INFORMATION pi = start(u"");
    ASSERT_TRUE(wait_until([&] { return main_window() != nullptr; }, kLong));
    EXPECT_TRUE(wait_until([&] { return skin_logged("MarvaneOrvant without BasicControls"); }));
    PostMessageW(main_window(), WM_SYSCOMMAND, kScClose, 0);
    EXPECT_EQ(finish(pi), 0);
}

TEST_F(ClientE2E, NoMachineRootExitsTwoWithoutCrashing) {
    std::string cmd =
        std::string("env -u KQ_MACHINE_ROOT '") + KQVELMORA_PROGRAM + "' -silent >/dev/null 2>&1";
    // Runs through a shell with KQ_MACHINE_ROOT removed from the environment. WIFEXITED rules out
    // a death by signal, which is what "without crashing" checks.
    int status = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST_F(ClientE2E, ACrashLeavesADumpAndFreesTheInstance) {
    // handle_segv=0 leaves SIGSEGV to the program's own handler instead of the sanitizer's. The
    // variable is inherited only by the start that follows.
    setenv("ASAN_OPTIONS", "handle_segv=0:detect_leaks=0", 1);
    PROCESS_INFORMATION pi = start(u"-silent");
    ASSERT_TRUE(wait_until([&] { return main_window() != nullptr; }, kLong));
    // Once the skin has loaded the main thread only waits in its message
    // loop; the fault arrives there, as one in the program's own code would
    // (a signal that lands inside the allocator would stall the dump writer
    // until the handler's alarm).
    ASSERT_TRUE(wait_until([&] { return !skin_line_starting("MarvaneOrvant silent").empty(); }));
    // A short pause after the line appears lets the main thread settle back into its message loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto pid = static_cast<pid_t>(pi.dwProcessId);
    // tgkill with the thread id equal to the pid targets the main thread itself; kill() could
    // deliver the signal to any thread.
    ASSERT_EQ(syscall(SYS_tgkill, pid, pid, SIGSEGV), 0);
    // The exit code is not checked, only the files the crash leaves behind.
    finish(pi);
    unsetenv("ASAN_OPTIONS");
    struct stat st;
    // The dump lands in the working directory that start() gave the process.
    EXPECT_EQ(stat(root.host("drives/c/work/DumpFile.dmp").c_str(), &st), 0);
    EXPECT_EQ(stat(root.host("crash-" + std::to_string(pi.dwProcessId) + ".txt").c_str(), &st), 0);
    // The next start is the first instance again.
    ASSERT_TRUE(wait_until([&] { return main_window() == nullptr; }, kLong));
    PROCESS_INFORMATION next = start(u"-silent");
    ASSERT_TRUE(wait_until([&] { return main_window() != nullptr; }, kLong));
    PostMessageW(main_window(), WM_SYSCOMMAND, kScClose, 0);
    EXPECT_EQ(finish(next), 0);
}

TEST(ClientProgram, LinksTheNodeByItsImportTable) {
    compat::testing::ScopedMachineRoot root;
    std::string listing = root.host("dynamic.txt");
    // readelf -d lists the dynamic section. The node library must be a NEEDED entry, and RUNPATH
    // must start with $ORIGIN so the library resolves relative to the program's folder.
    std::string cmd = std::string("readelf -d '") + KQVELMORA_PROGRAM + "' > '" + listing + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string out = read_file(listing);
    EXPECT_NE(out.find("(NEEDED)             Shared library: [libzeph_client.so]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(RUNPATH)            Library runpath: [$ORIGIN"), std::string::npos) << out;
}

}  // namespace
