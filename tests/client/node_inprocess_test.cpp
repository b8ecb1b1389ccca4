// The real libzeph_client.so, loaded by path, driven through ZEPH.OBJ against
// localnet's naming server and gateway (a child process).
#include "client_testing.h"
#include "localnet_child.h"
#include "node_control.h"
#include "wait_for.h"
#include "zeph_lib.h"

namespace {

// Counts matches of what in text, overlapping ones included, because each search restarts one
// character past the previous match: "aaa" holds "aa" twice. It returns 0 when there is no match.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// Fixture that loads the client library by path and points the client's node API at it. It starts
// localnet as a child process whose gateway writes to a log, then writes the node's config where
// the client reads it.
class NodeInProcess : public client_test::ClientTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ClientTest::SetUp());
        std::string error;
        // The load must succeed before node_api is filled, because every entry below is read from
        // lib.
        ASSERT_TRUE(zeph_lib_load(ZEPH_CLIENT_LIB, &lib, &error)) << error;
        // With these pointers in place, ZEPH.OBJ calls made from script reach the loaded library's
        // exports.
        client::node_api() = client::NodeApi{
            lib.zeph_client_init,
            lib.zeph_client_uninit,
            lib.zeph_client_start,
            lib.zeph_client_stop,
            lib.zeph_client_set_user_id,
            lib.zeph_client_set_upload_speed,
            lib.zeph_client_set_deploy_speed,
            lib.zeph_client_get_zephid,
            lib.zeph_client_get_state,
            lib.zeph_client_get_status,
            lib.zeph_client_get_speed,
            lib.zeph_client_get_current_space,
            lib.zeph_get_clientinfo,
            lib.zeph_free_clientinfo,
            lib.zeph_client_set_max_uploading_connection_num,
        };
        record = root.host("gateway.log");
        // The gateway writes its log to record, and gateway() reads it back.
        ASSERT_TRUE(net.start(LOCALNET_PROGRAM, record));
        std::string profiles =
            root.host("drives/c/Users/Public/Quillon Network/ZEPH_KERNEL/zeph_210/Profiles");
        compat::testing::make_dirs(profiles);
        // The config text comes from the running localnet, so it can only be written after
        // net.start succeeds.
        compat::testing::write_file(profiles + "/zeph.cfg", net.node_settings());
    }
    void TearDown() override {
        if (lib.handle != nullptr) {
            // The library is uninitialised only if it was loaded. The API is emptied before the
            // localnet child stops.
            lib.zeph_client_uninit();
        }
        client::node_api() = client::NodeApi{};
        net.stop();
    }
    // Rereads the whole log on each call, so each read includes lines written since the last one.
    std::string gateway() const { return compat::testing::read_file(record); }

    zeph_lib lib;
    LocalnetChild net;
    std::string record;
};

TEST_F(NodeInProcess, StartLogsInStopAndLogoutFollow) {
    // The user id must be set before DoStart, because the gateway login carries it.
    client::shared_record().user_id = 4242;
    ASSERT_EQ(lua1(R"(show(Z:Call("DoStart", {data_path = "C:\\cache", space_limit_str = "1"})))"),
              "1 0");
    EXPECT_EQ(client::shared_record().node_state, client::kNodeRunning);
    // The gateway login holds: the derived state moves on to 4.
    EXPECT_TRUE(wait_for(
        [] {
            client::StatusResult status;
            // Each poll fetches the status before it reads node_state.
            client::do_get_status(&status);
            return client::shared_record().node_state == client::kNodeLoggedIn;
        },
        20000));
    std::string text = gateway();
    // Takes the first login record on connection 1. The substring up to the next newline limits
    // the search below to that one line.
    size_t login = text.find("gateway conn=1 id=1 ");
    ASSERT_NE(login, std::string::npos) << text;
    // The login's user field is the member's id as text ("4242").
    EXPECT_NE(text.substr(login, text.find('\n', login) - login).find("34323432"),
              std::string::npos)
        << text;
    // DoStop switches the node off: running info (36) reports the upload
    // switch (inner field 4, one byte) at 0.
    size_t before = count_of(gateway(), "id=36");
    EXPECT_EQ(lua1(R"(show(Z:Call("DoStop")))"), "1 0");
    EXPECT_EQ(client::shared_record().node_state, client::kNodeStopped);
    ASSERT_TRUE(wait_for([&] { return count_of(gateway(), "id=36") > before; }, 20000))
        << gateway();
    text = gateway();
    // rfind picks the latest report, which is the one sent after DoStop.
    size_t report = text.rfind("id=36");
    EXPECT_NE(text.substr(report, text.find('\n', report) - report).find("040000000100"),
              std::string::npos)
        << text.substr(report);
    EXPECT_EQ(lua1(R"(show(Z:Call("DoLogout")))"), "1 0");
    // After DoLogout the library is no longer initialised, so a direct start returns 1035.
    EXPECT_EQ(lib.zeph_client_start(), 1035) << "uninitialised";
    EXPECT_EQ(client::shared_record().node_state, client::kNodeLoggedOut);
}

}  // namespace
