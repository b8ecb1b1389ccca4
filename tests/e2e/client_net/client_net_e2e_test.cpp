// kqvelmora's network side from end to end: the real program in a machine
// root, inside a network namespace of the test's own where localnet's
// operator web service holds port 80; the skin logs in, starts the node,
// reads the balance, reports, checks for an update and starts the updater
// (the recording stub).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kqwin32/testing.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"
#include "client_program.h"
#include "localnet_child.h"
#include "tests/support/netns_child.h"

namespace {

using compat::testing::read_file;
using compat::testing::write_file;

using client_e2e::kProgram;

// Logs in, waits for the node's gateway login, asks the balance, checks for
// an update with the user's consent, and quits with 7.
constexpr const char *kScenario = R"(
return {
    function(o) o.login("alice", "secret", "C:\\cache", "1") end,
    function(o)
        local n = 0
        BasicControls.every(100, function()
            n = n + 1
            local _, code = o.zeph:Call("DoGetClientInfo")
            if code ~= 14338 or n > 200 then
                o.call("DoGetClientInfo")
                o.report()
                -- Without the node's monitor module there is no client info
                -- to report from: the report as the skin would send it.
                o.call("UpLoadInfo", {pr_version = 'v"1', lib_version = "2.0", link_number = 3,
                                      ZephId = "590000000000000000000001"})
                o.call("DoGetStatus")
                o.call("DoAnsyGetOrvan")
                o.check_update(function(version, force)
                    BasicControls.after(200, function() kqlrt.quit(7) end)
                    return true
                end)
                -- Without an update the consent is never asked.
                BasicControls.after(6000, function() kqlrt.quit(8) end)
                return false
            end
        end)
    end,
}
)";

// Each test installs the client and an executable at the updater's path, creates C:\cache for the
// login's data path, and writes the scenario that every start uses.
class ClientNetE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        client_e2e::install_client(root, KQVELMORA_PROGRAM, {CLIENT_LIBRARIES}, PROJECT_SKINS);
        // The update step launches this path. Its launches show up as the runas entries in
        // root.calls().
        compat::testing::install_stub(u"C:\\Program Files\\KQVelmora\\Program\\KQUpdate.exe");
        // The scenario's login passes C:\cache as the data path, so the folder must exist first.
        compat::testing::make_dirs(root.host("drives/c/cache"));
        write_file(root.host("scenario.lua"), kScenario);
        setenv("KQ_SKIN_SCENARIO", "scenario.lua", 1);
    }
    void TearDown() override { unsetenv("KQ_SKIN_SCENARIO"); }

    // Lines are read through the shared client_e2e helper, with the same kqlrt.log filtering as
    // the other client tests.
    std::vector<std::string> skin_lines() const { return client_e2e::skin_lines(root); }
    bool skin_logged(const std::string &text) const {
        std::vector<std::string> lines = skin_lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    compat::testing::ScopedMachineRoot root;
    compat::testing::RootWaiter waiter{root};
};

// Everything in the child: the services, the program, its exit code.
int run_in_namespace(const compat::testing::ScopedMachineRoot &root, const std::string &description,
                     bool failover = false) {
    // The result is the program's exit code, or a setup code: 10 for the gateway, 15 for the
    // second web server, 11 for the web service (also when it did not get port 80), 12 for the
    // update service, 13 for a failed start, 14 for a timeout. kSkipNoNamespace means loopback
    // could not be brought up.
    if (!netns::loopback_up()) {
        return netns::kSkipNoNamespace;
    }
    LocalnetChild mgr;
    LocalnetService web, update;
    if (!mgr.start(LOCALNET_PROGRAM, root.host("gateway.log"))) {
        return 10;
    }
    std::string profiles =
        root.host("drives/c/Users/Public/Quillon Network/ZEPH_KERNEL/zeph_210/Profiles");
    compat::testing::make_dirs(profiles);
    // The node settings from the gateway child must be in zeph.cfg before the program starts.
    write_file(profiles + "/zeph.cfg", mgr.node_settings());
    // With failover the default server refuses (6) and names a second one.
    LocalnetService second;
    std::vector<std::string> web_args = {"web",
                                         "--port",
                                         "80",
                                         "--account",
                                         "alice:secret:4242:Alice",
                                         "--record",
                                         root.host("web.log")};
    // The second server is started first so its port can go into the default server's --list. The
    // default then answers the login with 6.
    if (failover) {
        if (!second.start(LOCALNET_PROGRAM,
                          {"web", "--account", "alice:secret:4242:Alice", "--record",
                           root.host("second.log")},
                          "web")) {
            return 15;
        }
        web_args.insert(web_args.end(), {"--login-result", "6", "--list",
                                         "127.0.0.1:" + std::to_string(second.port)});
    }
    // Only the operator service is tied to port 80. The update service's port reaches the program
    // through update.cfg instead.
    if (!web.start(LOCALNET_PROGRAM, web_args, "web") || web.port != 80) {
        return 11;
    }
    // The update service serves this description file, and update.cfg below points the program at
    // that service.
    write_file(root.host("description.txt"), description);
    if (!update.start(LOCALNET_PROGRAM, {"web", "--description", root.host("description.txt")},
                      "web")) {
        return 12;
    }
    write_file(root.host("drives/c/Program Files/KQVelmora/Program/update.cfg"),
               "url: http://127.0.0.1:" + std::to_string(update.port) + "/kq/update.txt\r\n");
    std::u16string line = u"\"" + std::u16string(kProgram) + u"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    int result = 13;
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, u"C:\\work", &si,
                       &pi)) {
        DWORD exit_code = 0;
        // The wait allows twice kMustFinishWaitMs. A timeout, or an exit code that cannot be read,
        // gives 14.
        result = WaitForSingleObject(pi.hProcess, 2 * compat::testing::kMustFinishWaitMs) ==
                             WAIT_OBJECT_0 &&
                         GetExitCodeProcess(pi.hProcess, &exit_code)
                     ? static_cast<int>(exit_code)
                     : 14;
        if (result == 14) {
            // A program that timed out is killed before the services stop.
            TerminateProcess(pi.hProcess, 1);
        }
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    // All services stop only after the program has ended or been killed.
    update.stop();
    second.stop();
    web.stop();
    mgr.stop();
    return result;
}

TEST_F(ClientNetE2E, LoginStartBalanceReportUpdate) {
    int code = netns::run(
        [&] {
            return run_in_namespace(root,
                                    "new_version: 9.0.0.1\r\nupdate_file_url: "
                                    "http://h/kq-type-a/p.zip\r\ntype: 1\r\nforce_update: 0\r\n");
        },
        90);
    // When namespaces are unavailable, code carries the skip value and the test is skipped.
    NETNS_SKIP_IF_UNAVAILABLE(code);
    // 7 comes only from the consent callback's delayed quit. 8 would mean no update was offered.
    ASSERT_EQ(code, 7);
    EXPECT_TRUE(skin_logged("Call DoAnsyLogin -> 0"));
    EXPECT_TRUE(skin_logged("login result 0"));
    EXPECT_TRUE(skin_logged("Call DoStart -> 0"));
    bool orvan = false;
    for (const std::string &l : skin_lines()) {
        // This is a prefix match, so fields after POWER=7 are not checked.
        orvan = orvan || l.rfind("orvan {CUR_ORVAN_PROCESS=42,HISTORY_ORVAN=9001,POWER=7", 0) == 0;
    }
    EXPECT_TRUE(orvan);
    // Asked once the gateway login holds: the member's nick and id, no
    // gateway error. The table has no field for the derived node state.
    std::string status;
    for (const std::string &l : skin_lines()) {
        // Keeps the last DoGetStatus line.
        status = l.rfind("Call DoGetStatus -> ", 0) == 0 ? l : status;
    }
    EXPECT_EQ(status.rfind("Call DoGetStatus -> {OutLimitDevice=0,hostname=", 0), 0u) << status;
    EXPECT_NE(status.find(",nErrorCode=0,product_id=210,userId=4242,user_nick=Alice,version="),
              std::string::npos)
        << status;
    // The line must end with the table's closing brace followed by result 0.
    EXPECT_EQ(status.size() > 3 ? status.substr(status.size() - 3) : "", "} 0") << status;
    EXPECT_TRUE(skin_logged("update 0 9.0.0.1 0 check"));
    std::string web = read_file(root.host("web.log"));
    EXPECT_NE(web.find("packet 1 alice"), std::string::npos) << web;
    EXPECT_NE(web.find("packet 3 S4242"), std::string::npos) << web;
    EXPECT_NE(web.find("GET //query_white?USERID=4242&ACCOUNT_TYPE=0"), std::string::npos);
    EXPECT_NE(web.find("GET /query_single_device?USERID=4242&ZEPHID=590000000000000000000001"),
              std::string::npos);
    // The JSON body keeps pr_version's quote escaped and sends link_number 3 as a string.
    EXPECT_NE(web.find("POST /big_account_report.php {\"pr_version\": \"v\\\"1\", "
                       "\"lib_version\":\"2.0\", \"link_number\":\"3\", "
                       "\"ZephId\":\"590000000000000000000001\" }"),
              std::string::npos)
        << web;
    std::string gateway = read_file(root.host("gateway.log"));
    // The gateway's login carries the user id ("4242" and its NUL).
    EXPECT_NE(gateway.find(" 2:5:3432343200"), std::string::npos) << gateway;
    // Skin lines are printed only when something failed, to show what the scripts saw.
    if (HasFailure()) {
        for (const std::string &l : skin_lines()) {
            std::printf("skin: %s\n", l.c_str());
        }
    }
    std::vector<std::vector<std::string>> runas;
    for (auto &l : root.calls()) {
        if (!l.empty() && l[0] == "runas") {
            runas.push_back(l);
        }
    }
    // The program must launch exactly once. The arguments carry the description's URL and type,
    // the program path, the update folder and the install path two levels up.
    ASSERT_EQ(runas.size(), 1u);
    EXPECT_EQ(runas[0][2],
              " -url \"http://h/kq-type-a/p.zip\" -type \"1\" -exe \"C:\\Program "
              "Files\\KQVelmora\\Program\\kqvelmora.exe\" -skp "
              "\"C:\\Users\\test\\AppData\\Local\\Temp\\KQUpdate\" -path \"C:\\Program "
              "Files\\KQVelmora\\Program\\kqvelmora.exe\\..\\..\" silent \"1\" ");
}

// The default member server refuses and names another in its list: the
// login goes on there with the same packet.
TEST_F(ClientNetE2E, TheLoginMovesToTheListedServer) {
    // This description has no update_file_url. The expected 8 means the consent callback never ran
    // and the fallback quit fired.
    int code = netns::run([&] { return run_in_namespace(root, "new_version: 1.0\r\n", true); }, 90);
    NETNS_SKIP_IF_UNAVAILABLE(code);
    ASSERT_EQ(code, 8);
    EXPECT_TRUE(skin_logged("login result 0"));
    EXPECT_TRUE(skin_logged("Call DoStart -> 0"));
    std::string first = read_file(root.host("web.log"));
    std::string second = read_file(root.host("second.log"));
    EXPECT_NE(first.find("packet 1 alice"), std::string::npos) << first;
    // The default server gets the login and answers with packet 23 but never sees packet 3. Only
    // the listed second server receives packet 3.
    EXPECT_NE(first.find("packet 23"), std::string::npos) << first;
    EXPECT_EQ(first.find("packet 3 "), std::string::npos) << first;
    EXPECT_NE(second.find("packet 1 alice"), std::string::npos) << second;
    EXPECT_NE(second.find("packet 3 S4242"), std::string::npos) << second;
}

// An update_file_url that would end its quoted value early: the
// description counts as malformed, nothing is started.
TEST_F(ClientNetE2E, AQuoteInTheDescriptionStartsNothing) {
    int code = netns::run(
        [&] {
            // The URL holds a quote followed by an extra -exe argument. The skin must log update 7
            // with empty fields, and no runas launch may appear.
            return run_in_namespace(root,
                                    "new_version: 9.0.0.1\r\nupdate_file_url: http://h/p.zip\" "
                                    "-exe \"C:\\evil.exe\r\ntype: 1\r\n");
        },
        90);
    NETNS_SKIP_IF_UNAVAILABLE(code);
    ASSERT_EQ(code, 8);
    EXPECT_TRUE(skin_logged("login result 0"));
    EXPECT_TRUE(skin_logged("update 7   check"));
    for (auto &l : root.calls()) {
        EXPECT_TRUE(l.empty() || l[0] != "runas");
    }
}

}  // namespace
