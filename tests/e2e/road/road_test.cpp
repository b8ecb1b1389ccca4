// The road of one deployment job as people see it in ./run.sh, here on the
// sanitizer build: zeph_road drives localnet all and the node host.
#include "road_fixture.h"

namespace road_test {
namespace {

TEST_F(Road, OneDeploymentJobAsRunShShowsIt) {
    bool in_namespace = false;
    int code = run_isolated({"--size-a", "24", "--size-b", "8", "--fetches", "5", "--show",
                             "--restart", "--user", "4242"},
                            150, &in_namespace);
    std::string out = read_text(dir + "/road.out");
    ASSERT_EQ(code, 0) << out;
    const char *lines[] = {
        "init with no quota, start, speeds 0",
        "-> 2 (logged in), node id 5900...0001",
        "node -> gateway: login, user 4242",
        "no quota: free disk in 512 MiB files), client info a document",
        "node -> gateway: assign_task_resp job 1: result 0",
        "node -> gateway: deploy_task_result job 1: finished",
        "deploy A (24 MiB) from seed peers: finished",
        "node -> gateway: deploy_task_result job 2: finished",
        "deploy B (8 MiB) from the HTTP origin: finished",
        // One expected line written in pieces: the parentheses keep it one item.
        ("store commands: get_rc_info A [0, 25165824], B [0, 8388608]; get_gcidlist {A, B}; "
         "get_disk_info 32 MiB used"),
        "encrypted (1), all pieces match (5/5)",
        "MiB to 1 peer (p2p id 7001, gcid A, 5 handshakes)",
        ("fs_info bcid_check_error_len 0 and the quota in disk-srv-used, gateway_info "
         "\"[s->c] assign_task\" 1, ptl_info super node 127.0.0.1:"),
        "monitor: index_info A \"[0, 25165824]\", B \"[0, 8388608]\"",
        "delete_rc A: get_rc_info A empty, a handshake for A gets 102",
        "control_client 0: switch 0, a new downloader closed unanswered",
        "control_client 1: switch 1, fetch works again",
        "B served whole, byte-exact, without a new deploy",
        "node: stop (switch 0), uninit 0",
        "node host: quit, exited 0",
        "each inside its data file with its CRC",
        "road: every step passed",
    };
    for (const char *l : lines) {
        EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    }
    EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
    if (in_namespace) {
        EXPECT_NE(out.find("log server (port 80)"), std::string::npos) << out;
    } else {
        std::cout << "no network namespace: ran on loopback, log server not checked\n";
    }
}

// The gateway drops the node in the middle of a deploy: the node logs in
// again and reports the finished job on the new connection.
TEST_F(Road, GatewayDropMidDeployReconnects) {
    bool in_namespace = false;
    int code = run_isolated({"--size-a", "24", "--size-b", "8", "--fetches", "5", "--drop"}, 150,
                            &in_namespace);
    std::string out = read_text(dir + "/road.out");
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("dropped mid-deploy"), std::string::npos) << out;
    EXPECT_NE(out.find("node: logged in again on connection 2, node id 5900...0001"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("deploy A (24 MiB) from seed peers: finished"), std::string::npos) << out;
    EXPECT_NE(out.find("road: every step passed"), std::string::npos) << out;
}

// Two holders of one fixed port's lock: the second waits, in vain while the
// first lives and with success once it is gone, even killed; another port's
// lock is free all along. Ports of the test's own, so that a road case
// running beside it on loopback is not disturbed.
TEST(FixedPortLock, ASecondHolderWaitsUntilTheFirstIsGone) {
    const int port = 20000 + (int)(getpid() % 20000), other = port + 1;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t first = fork();
    if (first == 0) {
        FixedPortLock held;
        char c = held.take(port, 5) ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        sleep(60);  // until killed
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(c, 'y');
    FixedPortLock second, elsewhere;
    EXPECT_FALSE(second.take(port, 0));
    EXPECT_FALSE(second.take(port, 1));
    EXPECT_TRUE(elsewhere.take(other, 0));
    kill(first, SIGKILL);
    EXPECT_EQ(waitpid(first, nullptr, 0), first);
    EXPECT_TRUE(second.take(port, 5));
    for (int p : {port, other}) {
        unlink(("/tmp/zeph-fixed-port-" + std::to_string(p) + ".lock").c_str());
    }
}

}  // namespace
}  // namespace road_test
