// The network thread in-process: the real engine runs the scripts on this
// (main) thread, the network thread talks to localnet's operator web
// service, and results come back through the main window.
#include <cjson/cJSON.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "client_testing.h"
#include "http_server.h"
#include "localnet/lib/operator_web.h"
#include "member_login.h"
#include "network_thread.h"
#include "node_control.h"
#include "web_request.h"

namespace {

using client_test::ClientTest;
using localnet::web::OperatorWeb;

// One operator web server holds three accounts: alice, grey with is_white 0, and other with
// user_type 0. Web and member traffic both point at it, with a 2 s time limit. The network thread
// starts last, once everything it uses is set.
class NetworkThreadTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        localnet::web::Options options;
        localnet::web::Account alice;
        alice.name = "alice";
        alice.password = "secret";
        alice.user_id = 4242;
        alice.nick = "Alice";
        options.accounts.push_back(alice);
        localnet::web::Account grey = alice;
        grey.name = "grey";
        grey.user_id = 77;
        grey.is_white = 0;
        options.accounts.push_back(grey);
        localnet::web::Account other = alice;
        other.name = "other";
        other.user_id = 78;
        other.user_type = 0;
        options.accounts.push_back(other);
        server = std::make_unique<OperatorWeb>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        client::web::set_time_limit_ms(2000);
        client::web::set_service_port(server->port());
        client::web::reset_web_state();
        client::member::set_servers(
            client::member::Servers{"127.0.0.1", server->port(), "127.0.0.1", server->port()});
        client::net::install_network_side();
        ASSERT_EQ(client::net::start(&client::shared_record()), 0);
    }
    void TearDown() override {
        // The thread is stopped first, so it no longer touches the network side, servers or ports
        // that the next lines reset.
        client::net::stop_for_tests();
        client::network_side() = client::NetworkSide{};
        client::member::set_servers(client::member::default_servers());
        client::web::set_service_port(80);
        client::web::set_time_limit_ms(30000);
        server->stop();
        ClientTest::TearDown();
    }

    // Serves this thread's messages until a script line equals line.
    bool pump_until_line(const std::string &line) {
        // Every poll scans all script lines so far, so a matching line from earlier in the test
        // also counts.
        return pump_until([&] {
            for (const std::string &l : kqui_test::script_lines()) {
                if (l == line) {
                    return true;
                }
            }
            return false;
        });
    }
    template <class Done>
    bool pump_until(Done done) {
        return client_test::pump_until(done);
    }
    // Counts the member packets the server received with the given command.
    size_t count_packets(uint16_t command) {
        size_t n = 0;
        for (const auto &p : server->packets()) {
            n += p.command == command;
        }
        return n;
    }

    std::unique_ptr<OperatorWeb> server;
};

TEST_F(NetworkThreadTest, LoginResultsReachTheScript) {
    std::vector<std::string> lines = lua(R"(
        Z:Call("SetLoginCB", function(r) kqlrt.log("login " .. r) end)
        show(Z:Call("DoAnsyLogin", {userName = "alice", userPwd = "secret"}))
        show(Z:Call("DoAnsyLogin", {userName = "alice", userPwd = "secret"}))
    )");
    // The second call while the first login is pending returns 1018 at once. Exactly one login
    // packet and one command 3 reach the server, so the refused call sends nothing.
    ASSERT_EQ(lines, (std::vector<std::string>{"1 0", "1 1018"}));
    ASSERT_TRUE(pump_until_line("login 0"));
    EXPECT_EQ(count_packets(1), 1u);
    EXPECT_EQ(count_packets(3), 1u);
    bool white_asked = false;
    for (const auto &r : server->requests()) {
        white_asked = white_asked || r.target == "//query_white?USERID=4242&ACCOUNT_TYPE=0";
    }
    EXPECT_TRUE(white_asked);
    EXPECT_EQ(client::shared_record().user_id.load(), 4242u);
    // After a login the shared record holds the user id, the nick and node state 2. The white-list
    // query also carries that user id.
    EXPECT_EQ(client::shared_record().node_state.load(), 2);
    EXPECT_STREQ(client::shared_record().user_nick, "Alice");
    EXPECT_EQ(client::net::last_login_record().user_id, 4242u);

    struct Case {
        const char *name;
        const char *password;
        const char *line;
    } cases[] = {
        {"bob", "secret", "login 1006"},
        {"alice", "wrong", "login 1012"},
        {"grey", "secret", "login 1010"},
        {"other", "secret", "login 1016"},
    };
    for (const Case &c : cases) {
        // A new login must wait until login_pending clears, or it would be answered with 1018.
        ASSERT_TRUE(pump_until([] { return client::shared_record().login_pending == 0; }));
        EXPECT_EQ(lua1(std::string("show(Z:Call('DoAnsyLogin', {userName = '") + c.name +
                       "', userPwd = '" + c.password + "'}))"),
                  "1 0");
        // The script sees its own codes: unknown name 1006, wrong password 1012, non-white account
        // 1010, and user_type 0 giving 1016.
        EXPECT_TRUE(pump_until_line(c.line)) << c.line;
    }
}

TEST_F(NetworkThreadTest, ExchangeFailuresAndAnUnreachableWhiteListService) {
    lua(R"(Z:Call("SetLoginCB", function(r) kqlrt.log("login " .. r) end))");
    // The white-list service unreachable: the login is allowed.
    client::web::set_service_port(compat::testing::closed_loopback_port());
    // With the white-list service unreachable, grey, who is not on the white list, still logs in.
    ASSERT_EQ(lua1(R"(show(Z:Call("DoAnsyLogin", {userName = "grey", userPwd = "secret"})))"),
              "1 0");
    ASSERT_TRUE(pump_until_line("login 0"));
    ASSERT_TRUE(pump_until([] { return client::shared_record().login_pending == 0; }));
    // No member server reachable (-105), then a refusal everywhere (-103).
    uint16_t closed = compat::testing::closed_loopback_port();
    client::member::set_servers(client::member::Servers{"127.0.0.1", closed, "127.0.0.1", closed});
    ASSERT_EQ(lua1(R"(show(Z:Call("DoAnsyLogin", {userName = "alice", userPwd = "secret"})))"),
              "1 0");
    // Both member servers closed reaches the script as 1014.
    ASSERT_TRUE(pump_until_line("login 1014"));
    ASSERT_TRUE(pump_until([] { return client::shared_record().login_pending == 0; }));
    localnet::web::Options refusing;
    refusing.login_result = 6;
    OperatorWeb refuser(refusing);
    std::string error;
    ASSERT_TRUE(refuser.start(&error)) << error;
    client::member::set_servers(
        client::member::Servers{"127.0.0.1", refuser.port(), "127.0.0.1", closed});
    // A "login 1014" line already exists, so only lines after `before` count for the refusal case.
    size_t before = kqui_test::script_lines().size();
    ASSERT_EQ(lua1(R"(show(Z:Call("DoAnsyLogin", {userName = "alice", userPwd = "secret"})))"),
              "1 0");
    ASSERT_TRUE(pump_until([&] {
        std::vector<std::string> lines = kqui_test::script_lines();
        return std::find(lines.begin() + static_cast<long>(before), lines.end(), "login 1014") !=
               lines.end();
    }));
    EXPECT_EQ(refuser.packets().size(), 2u);  // the login and the list query
}

TEST_F(NetworkThreadTest, CallbacksRunOnTheMainThreadWhileTheNetworkThreadWaits) {
    ASSERT_EQ(lua1(R"(show(Z:Call("DoAnsyLogin", {userName = "bob", userPwd = "x"})))"), "1 0");
    // Statics, because the callback lambda captures nothing.
    static std::thread::id seen;
    static int pending_seen;
    seen = std::thread::id();
    pending_seen = -1;
    client::shared_record().login_callback = [](int32_t, void *) {
        seen = std::this_thread::get_id();
        pending_seen = client::shared_record().login_pending;
    };
    ASSERT_TRUE(pump_until([] { return pending_seen != -1; }));
    EXPECT_EQ(seen, std::this_thread::get_id());
    // The flag clears after the result was delivered: a login started in
    // the callback would get 1018.
    EXPECT_EQ(pending_seen, 1);
}

TEST_F(NetworkThreadTest, BalanceNeedsALoginAndFillsTheCallbackTable) {
    client::SharedRecord &shared = client::shared_record();
    // Node state 1 makes the balance request fail with -1, and no query_single_device request is
    // sent.
    shared.node_state = 1;
    static int32_t result;
    result = 12345;
    ASSERT_EQ(lua1(R"(show(Z:Call("DoAnsyGetOrvan")))"), "1 0");
    shared.balance_callback = [](int32_t r, const client::BalanceRecord *, void *) { result = r; };
    ASSERT_TRUE(pump_until([] { return result != 12345; }));
    EXPECT_EQ(result, -1);
    for (const auto &r : server->requests()) {
        EXPECT_EQ(r.target.find("query_single_device"), std::string::npos);
    }
    // The second balance query must wait until the first one's pending flag clears.
    ASSERT_TRUE(pump_until([&] { return shared.balance_pending == 0; }));

    shared.node_state = 3;
    shared.user_id = 4242;
    std::memcpy(shared.node_id, "\x59\0\0\0\0\0\0\0\0\0\0\x01", 12);
    lua(R"(
        Z:Call("SetGetOrvanCB", function(t)
            kqlrt.log("orvan " .. t.TODAY_ORVAN .. " " .. t.POWER .. " " .. t.USER_LEFT_ORVAN ..
                      " " .. t.CUR_ORVAN_PROCESS .. " " .. t.HISTORY_ORVAN)
        end)
        show(Z:Call("DoAnsyGetOrvan"))
    )");
    // The callback table fields arrive in the order the script prints them, and the query carries
    // user 4242 and the node id set above.
    ASSERT_TRUE(pump_until_line("orvan 12 7 300 42 9001"));
    bool asked = false;
    for (const auto &r : server->requests()) {
        asked =
            asked || r.target == "/query_single_device?USERID=4242&ZEPHID=590000000000000000000001";
    }
    EXPECT_TRUE(asked);
}

// The main thread reads the nick while the network thread stores it after a
// login, and renews the node id while the network thread reads it for a
// balance query (the ThreadSanitizer build reports an access without the
// lock). The first member server never answers, which holds the login for
// the 2 s receive limit, so that the nick lands while the main thread sits in the node's state
// query with nothing else between the two threads.
TEST_F(NetworkThreadTest, StatusAndStartDuringRequestsShareTheIdentitySafely) {
    client::SharedRecord &shared = client::shared_record();
    // A listener never accepted: the request goes out, no answer comes.
    int hold = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(hold, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(hold, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(hold, 4), 0);
    ASSERT_EQ(getsockname(hold, reinterpret_cast<sockaddr *>(&address), &length), 0);
    client::member::set_servers(
        client::member::Servers{"127.0.0.1", ntohs(address.sin_port), "127.0.0.1", server->port()});
    lua(R"(Z:Call("SetLoginCB", function(r) kqlrt.log("login " .. r) end))");
    ASSERT_EQ(lua1(R"(show(Z:Call("DoAnsyLogin", {userName = "alice", userPwd = "secret"})))"),
              "1 0");
    // The 3 s pause outlasts the held login, so the nick is stored while do_get_status is inside
    // the state query.
    client_test::rec().state_pause_ms = 3000;
    client::StatusResult status;
    client::do_get_status(&status);
    client_test::rec().state_pause_ms = 0;
    ASSERT_TRUE(pump_until_line("login 0"));
    ASSERT_TRUE(pump_until([&] { return shared.login_pending == 0; }));
    ::close(hold);
    client::do_get_status(&status);
    EXPECT_STREQ(status.user_nick, "Alice");

    static int32_t balance;
    balance = 12345;
    lua(R"(Z:Call("SetGetOrvanCB", function(t) end))");
    shared.node_state = 3;
    ASSERT_EQ(lua1(R"(show(Z:Call("DoAnsyGetOrvan")))"), "1 0");
    shared.balance_callback = [](int32_t r, const client::BalanceRecord *, void *) { balance = r; };
    // do_start renews the node id while the balance query is running; zephid_pause_ms widens that
    // overlap. Both memcpy calls include the terminator.
    client::StartArgs args{};
    args.has_table = true;
    args.path_valid = true;
    std::memcpy(args.data_path, u"D:\\cache", sizeof u"D:\\cache");
    std::memcpy(args.space_limit, "1", 2);
    client_test::rec().zephid_pause_ms = 500;
    EXPECT_EQ(client::do_start(args), 0);
    client_test::rec().zephid_pause_ms = 0;
    ASSERT_TRUE(pump_until([] { return balance != 12345; }));
    EXPECT_EQ(balance, 0);
    ASSERT_TRUE(pump_until([&] { return shared.balance_pending == 0; }));
    uint8_t id[12] = {};
    client::copy_node_id(&shared, id, sizeof id);
    // The node id set in the previous test's pattern must survive: first byte 0x59 and last byte
    // 0x01.
    EXPECT_EQ(id[0], 0x59);
    EXPECT_EQ(id[11], 0x01);
}

TEST_F(NetworkThreadTest, UploadInfoArrivesAsValidJson) {
    lua(R"(
        Z:Call("UpLoadInfo", {pr_version = "1.0", lib_version = "2.0", link_number = 1,
                              ZephId = "0"})
        Z:Call("UpLoadInfo", {pr_version = 'say "hi"\n', lib_version = "a\\b", link_number = 3,
                              ZephId = "ABC"})
    )");
    // Exactly one request arrives, and it carries the second call's values. The quotes, newline
    // and backslash survive JSON escaping, and link_number arrives as the string "3".
    ASSERT_TRUE(server->wait_requests(1, std::chrono::seconds(10)));
    std::vector<localnet::web::Request> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/big_account_report.php");
    cJSON *json = cJSON_Parse(requests[0].body.c_str());
    ASSERT_NE(json, nullptr) << requests[0].body;
    EXPECT_STREQ(cJSON_GetObjectItem(json, "pr_version")->valuestring, "say \"hi\"\n");
    EXPECT_STREQ(cJSON_GetObjectItem(json, "lib_version")->valuestring, "a\\b");
    EXPECT_STREQ(cJSON_GetObjectItem(json, "link_number")->valuestring, "3");
    EXPECT_STREQ(cJSON_GetObjectItem(json, "ZephId")->valuestring, "ABC");
    cJSON_Delete(json);
}

}  // namespace

namespace {

// The entry points filled but no thread running (as after a failed
// WSAStartup): the requests are refused and no pending flag stays set.
TEST_F(ClientTest, WithoutTheNetworkThreadNothingStaysPending) {
    // The entry points are installed but no thread was started. Logins answer 1008, balance
    // queries -1, CheckUpdate and UpLoadInfo return nothing, and neither pending flag stays set.
    client::net::install_network_side();
    std::vector<std::string> lines = lua(R"(
        show(Z:Call("DoAnsyLogin", {userName = "alice", userPwd = "secret"}))
        show(Z:Call("DoAnsyLogin", {userName = "alice", userPwd = "secret"}))
        show(Z:Call("DoAnsyGetOrvan"))
        show(Z:Call("DoAnsyGetOrvan"))
        Z:Call("CheckUpdate")
        Z:Call("UpLoadInfo", {pr_version = "1", lib_version = "2", link_number = 1, ZephId = "A"})
    )");
    // Cleared before the checks, so an empty network side is left for later tests.
    client::network_side() = client::NetworkSide{};
    EXPECT_EQ(lines, (std::vector<std::string>{"1 1008", "1 1008", "1 -1", "1 -1"}));
    EXPECT_EQ(client::shared_record().login_pending.load(), 0);
    EXPECT_EQ(client::shared_record().balance_pending.load(), 0);
}

}  // namespace
