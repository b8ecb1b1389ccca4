// The deploy module: its settings, its answers while stopped, a task that
// receives nothing, re-queries without duplicate pipes, deletes and stops
// with pipes still closing.
#include "env/global_setting.h"
#include "tests/node/zeph_deploy/deploy_fixture.h"
#include "zeph_deploy/deploy/deploy_internal.h"

namespace deploy_test {
namespace {

using localnet::seed::Content;
using localnet::seed::Faults;
using localnet::seed::SeedServer;

TEST(DeploySettings, Clamps) {
    struct Case {
        const char *lines;
        uint32_t keepalive, pipes, no_data_ms, memory, query_ms;
    } cases[] = {
        {"", 90, 20, 720000, 0x400000, 300000},
        {"query_phub_interval_sec=250\np2p_keepalive_interval_sec=30\n"
         "task_current_working_pipe_cnt=3\ntask_max_memory_alloc=1048576\n"
         "task_no_data_recv_fail_interval_sec=100\n",
         60, 20, 120000, 0x400000, 180000},
        {"query_phub_interval_sec=600\np2p_keepalive_interval_sec=700\n"
         "task_current_working_pipe_cnt=5\ntask_max_memory_alloc=2097152\n"
         "task_no_data_recv_fail_interval_sec=120\n",
         60, 5, 120000, 0x200000, 600000},
        {"p2p_keepalive_interval_sec=600\n", 600, 20, 720000, 0x400000, 300000},
    };
    for (const Case &c : cases) {
        std::string dir = zeph_test::make_temp_dir("zeph_deploy_cfg.");
        ASSERT_FALSE(dir.empty());
        std::string profiles = dir + "/zeph_3/Profiles";
        ASSERT_TRUE(zeph_test::make_dirs(profiles));
        std::ofstream(profiles + "/zeph.cfg") << "[zeph_deploy]\n"
                                              << c.lines << "[deploy]\nphub_server_port=8081\n";
        ASSERT_EQ(global_setting_init(dir.c_str(), (int32_t)dir.size(), 3), 0);
        deploy_settings s;
        deploy_settings_load(&s);
        global_setting_uninit();
        EXPECT_EQ(s.keepalive_sec, c.keepalive) << c.lines;
        EXPECT_EQ(s.working_pipe_cnt, c.pipes) << c.lines;
        EXPECT_EQ(s.no_data_fail_ms, c.no_data_ms) << c.lines;
        EXPECT_EQ(s.max_memory, c.memory) << c.lines;
        EXPECT_EQ(s.query_interval_ms, c.query_ms) << c.lines;
        EXPECT_STREQ(s.phub_host, "127.0.0.1");
        EXPECT_EQ(s.phub_port, 8081);
        EXPECT_TRUE(zeph_test::remove_tree(dir));
    }
}

deploy_request request_for(const Bytes &gcid, uint64_t size, std::vector<deploy_block> *blocks,
                           uint64_t seed = 5) {
    blocks->clear();
    for (const Block &b : blocks_of(size, 0x40000)) {
        deploy_block d = {};
        d.offset = b.offset;
        d.length = b.length;
        d.bcid_len = 20;
        Bytes id = sha1_of(seed, b.offset, b.length);
        memcpy(d.bcid, id.data(), 20);
        blocks->push_back(d);
    }
    deploy_request r = {};
    memcpy(r.gcid, gcid.data(), 20);
    r.file_size = size;
    r.block_count = (uint32_t)blocks->size();
    r.blocks = blocks->data();
    return r;
}

// A member of the task's "pipe_info" dump; -1 for an unknown task.
int pipe_info(uint64_t task, const char *member) {
    int n = -1;
    on_kernel([&] {
        cJSON *o = cJSON_CreateObject();
        if (deploy_task_dump_info(o, task) == 0) {
            n = cJSON_GetObjectItem(cJSON_GetObjectItem(o, "pipe_info"), member)->valueint;
        }
        cJSON_Delete(o);
    });
    return n;
}

int pipes_of(uint64_t task) {
    return pipe_info(task, "total_pipe_cnt");
}

// Pipes not opened yet.
int waiting_of(uint64_t task) {
    return pipe_info(task, "waiting_pipe_cnt");
}

// The task's pipes in one state (the dump folds states 1 to 5 together).
int pipes_in_state(uint64_t task, int32_t state) {
    int n = -1;
    on_kernel([&] {
        deploy_task *t = deploy_find_task(task);
        if (t == nullptr) {
            return;
        }
        n = 0;
        for (list_node *e = t->pipes.head.next; e != &t->pipes.head; e = e->next) {
            n += ((p2p_pipe *)e->data)->state == state ? 1 : 0;
        }
    });
    return n;
}

std::string dump(uint64_t task) {
    std::string out;
    on_kernel([&] {
        cJSON *o = cJSON_CreateObject();
        deploy_task_dump_info(o, task);
        char *t = cJSON_PrintUnformatted(o);
        out = t;
        cJSON_free(t);
        cJSON_Delete(o);
    });
    return out;
}

int32_t status_of(uint64_t task) {
    deploy_task_info info = {};
    int rc = -1;
    on_kernel([&] { rc = deploy_get_task_info(&info, task); });
    return rc == 0 ? (int32_t)info.task_status : -rc;
}

class Module : public DeployTest {
  protected:
    // n hub peers of their own ids (prefix, then digits to 16 characters),
    // all at one seed.
    static std::vector<localnet::phub::Peer> aliases_of(const SeedServer &seed,
                                                        const std::string &prefix, int n) {
        std::vector<localnet::phub::Peer> out;
        for (int i = 0; i < n; i++) {
            localnet::phub::Peer p = hub_peer(seed);
            std::string digits = std::to_string(100 + i);
            p.peer_id = prefix + std::string(16 - prefix.size() - digits.size(), '0') + digits;
            out.push_back(p);
        }
        return out;
    }
    // The injected clock and the smallest working pipe count.
    static DeployOptions five_pipes() {
        DeployOptions o;
        o.fake_clock = true;
        o.deploy_cfg = "task_current_working_pipe_cnt=5\n";
        return o;
    }
    uint64_t create(const deploy_request &r) {
        uint64_t id = 0;
        int rc = -1;
        on_kernel([&] { rc = deploy_create_task(&id, &r); });
        EXPECT_EQ(rc, 0);
        return id;
    }
    // Moves the injected clock, keeping the gateway connection talking.
    void advance_talking(ln::GatewayConnection &c, uint64_t ms) {
        for (uint64_t moved = 0; moved < ms; moved += 1000) {
            if (moved % 60000 == 0) {
                c.send(4, {}, true);
            }
            advance(1000, 1000);
        }
    }
    // The same, a second at a time until done() holds, at most max_ms. A pipe
    // reacts to a peer's answer in real time, so the clock may already have
    // moved on when a state that waits for that answer starts.
    bool advance_talking_until(ln::GatewayConnection &c, uint64_t max_ms,
                               const std::function<bool()> &done) {
        for (uint64_t moved = 0; moved < max_ms; moved += 1000) {
            for (int i = 0; i < 5; i++) {
                if (done()) {
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (moved % 60000 == 0) {
                c.send(4, {}, true);
            }
            advance(1000, 1000);
        }
        return done();
    }
};

TEST_F(Module, StoppedUntilTheGatewayStartsIt) {
    start_node();
    std::vector<deploy_block> blocks;
    deploy_request r = request_for(gcid_of(1), 0x40000, &blocks);
    int create_rc = 0, info_rc = 0, delete_rc = 0, ranges_rc = 0;
    on_kernel([&] {
        uint64_t id = 0;
        deploy_task_info info;
        uint32_t n = 0;
        create_rc = deploy_create_task(&id, &r);
        info_rc = deploy_get_task_info(&info, 1);
        delete_rc = deploy_delete_task(1);
        ranges_rc = deploy_get_task_ranges(&n, 1, 0, nullptr);
    });
    EXPECT_EQ(create_rc, 9227);
    EXPECT_EQ(info_rc, 9227);
    EXPECT_EQ(delete_rc, 9227);
    EXPECT_EQ(ranges_rc, 9227);
}

TEST_F(Module, CreateRefusesBlocksTheStoreCannotTake) {
    auto c = started();
    ASSERT_NE(c, nullptr);
    std::vector<deploy_block> blocks;
    deploy_request good = request_for(gcid_of(2), 0x80000, &blocks);
    struct Case {
        const char *name;
        void (*spoil)(std::vector<deploy_block> &);
    } cases[] = {
        {"bcid of 16", [](std::vector<deploy_block> &b) { b[0].bcid_len = 16; }},
        {"length 0", [](std::vector<deploy_block> &b) { b[0].length = 0; }},
        {"past the size", [](std::vector<deploy_block> &b) { b[1].offset = 0x70000; }},
        {"overlapping", [](std::vector<deploy_block> &b) { b[1].offset = 0x20000; }},
        {"wrapping", [](std::vector<deploy_block> &b) { b[1].offset = ~0ull - 10; }},
    };
    for (const Case &k : cases) {
        std::vector<deploy_block> spoilt = blocks;
        k.spoil(spoilt);
        deploy_request r = good;
        r.blocks = spoilt.data();
        uint64_t id = 0;
        int rc = 0;
        on_kernel([&] { rc = deploy_create_task(&id, &r); });
        EXPECT_EQ(rc, 1624) << k.name;
    }
    uint64_t id = create(good);
    EXPECT_NE(id, 0u);
    uint32_t n = 0;
    int rc = 0;
    on_kernel([&] { rc = deploy_get_task_ranges(&n, id, DEPLOY_RANGES_WAITING, nullptr); });
    EXPECT_EQ(rc, 1025);
    EXPECT_EQ(n, 2u);
}

// The clock stands still after the tick that opens the pipe: blocks still
// go to the store as they complete, the next ones start as the store takes
// them, and the pipe is given their ranges, so the whole content arrives.
TEST_F(Module, BlocksFlowBetweenTicks) {
    const Bytes gcid = gcid_of(23);
    const uint64_t size = 4ull << 20;
    SeedServer seed("FLOWSEED00000001");
    ASSERT_NO_FATAL_FAILURE(serve(seed, gcid, Content{5, size, {}}));
    DeployOptions o;
    o.fake_clock = true;
    o.deploy_cfg = "task_max_memory_alloc=2097152\n";
    auto c = started(o);
    ASSERT_NE(c, nullptr);
    std::vector<deploy_block> blocks;
    uint64_t id = create(request_for(gcid, size, &blocks));
    ASSERT_TRUE(wait_for([&] { return pipes_of(id) == 1; }));
    advance(1000, 1000);  // the task's tick starts blocks and opens the pipe
    deploy_task_info info = {};
    EXPECT_TRUE(wait_for(
        [&] {
            on_kernel([&] { deploy_get_task_info(&info, id); });
            return info.succ_count == blocks.size();
        },
        20000ms))
        << dump(id);
    EXPECT_EQ(info.fail_count, 0u);
    EXPECT_EQ(seed.data_bytes_sent(), size);
}

// A peer that never unchokes: its pipe fails 60 s into the wait, is
// reopened 60 s after closing, and leaves the task after its second open.
TEST_F(Module, ChokedPipeOpensTwiceThenLeaves) {
    const Bytes gcid = gcid_of(3);
    Faults f;
    f.no_unchoke = true;
    SeedServer seed("CHOKER0000000001", f);
    ASSERT_NO_FATAL_FAILURE(serve(seed, gcid, Content{5, 0x40000, {}}));
    DeployOptions o;
    o.fake_clock = true;
    auto c = started(o);
    ASSERT_NE(c, nullptr);
    std::vector<deploy_block> blocks;
    uint64_t id = create(request_for(gcid, 0x40000, &blocks));
    ASSERT_TRUE(wait_for([&] { return pipes_of(id) == 1; }));
    advance(1000, 1000);  // the task's tick opens the pipe
    ASSERT_TRUE(wait_for([&] { return seed.handshakes().size() == 1; }));
    advance_talking(*c, 61000);
    EXPECT_EQ(seed.handshakes().size(), 1u);
    EXPECT_TRUE(advance_talking_until(*c, 125000, [&] { return seed.handshakes().size() == 2; }))
        << seed.connections() << " " << seed.handshakes().size() << " " << dump(id);
    EXPECT_EQ(pipes_of(id), 1);
    EXPECT_TRUE(advance_talking_until(*c, 125000, [&] { return pipes_of(id) == 0; })) << dump(id);
    advance_talking(*c, 60000);
    EXPECT_EQ(seed.handshakes().size(), 2u);
}

// A hub answer of many peers (all at one seed that never unchokes, so each
// opened pipe stays connecting or choked): the first tick opens the working
// count, the next opens as many again though no slot is free, and from then
// on the pipes in flight keep the rest waiting.
TEST_F(Module, HubAnswerOfManyPeersOpensInSteps) {
    const Bytes gcid = gcid_of(31);
    Faults f;
    f.no_unchoke = true;
    SeedServer seed("MANYSEED00000001", f);
    seed.add_content(gcid, Content{5, 0x40000, {}});
    std::string error;
    ASSERT_TRUE(seed.start(&error)) << error;
    hub.set_peers(gcid, aliases_of(seed, "MANYPEER", 12));
    auto c = started(five_pipes());
    ASSERT_NE(c, nullptr);
    std::vector<deploy_block> blocks;
    uint64_t id = create(request_for(gcid, 0x40000, &blocks));
    ASSERT_TRUE(wait_for([&] { return pipes_of(id) == 12; })) << dump(id);
    struct Step {
        int waiting;  // pipes still new after the tick
    } steps[] = {{7}, {2}, {2}, {2}};
    int tick = 0;
    for (const Step &s : steps) {
        tick++;
        advance(1000, 1000);
        EXPECT_TRUE(wait_for([&] { return waiting_of(id) == s.waiting; }, 2000ms))
            << "tick " << tick << ": " << dump(id);
    }
    EXPECT_TRUE(wait_for([&] { return seed.handshakes().size() == 10; })) << dump(id);
    EXPECT_EQ(seed.connections(), 10);
}

// Five pipes to a peer that never unchokes fail together and may reopen
// together while a sixth pipe (unchoked, holding nothing wanted) stays in
// flight: all five reopen in one tick, though only four slots are free.
TEST_F(Module, ClosedPipesReopenTogetherBesideAPipeInFlight) {
    const Bytes gcid = gcid_of(32);
    Faults f;
    f.no_unchoke = true;
    SeedServer choker("CHOKER0000000032", f);
    SeedServer idler("IDLER00000000032");
    choker.add_content(gcid, Content{5, 0x80000, {}});
    idler.add_content(gcid, Content{5, 0x80000, {{0x40000, 0x40000}}});
    std::string error;
    ASSERT_TRUE(choker.start(&error)) << error;
    ASSERT_TRUE(idler.start(&error)) << error;
    std::vector<localnet::phub::Peer> peers = aliases_of(choker, "CHOKEPEER", 5);
    peers.push_back(hub_peer(idler));
    hub.set_peers(gcid, peers);
    auto c = started(five_pipes());
    ASSERT_NE(c, nullptr);
    std::vector<deploy_block> blocks;
    deploy_request r = request_for(gcid, 0x80000, &blocks);
    r.block_count = 1;
    uint64_t id = create(r);
    ASSERT_TRUE(wait_for([&] { return pipes_of(id) == 6; })) << dump(id);
    advance(1000, 1000);  // the five to the choker
    // Choked at the same time, so they fail and may reopen at the same time.
    ASSERT_TRUE(wait_for([&] { return pipes_in_state(id, PIPE_CHOKED) == 5; })) << dump(id);
    advance(1000, 1000);  // no slot free, but a new pipe: the idler
    ASSERT_TRUE(wait_for([&] { return idler.handshakes().size() == 1; })) << dump(id);
    // 60 s choked, then 60 s closed: the tick that may reopen them.
    ASSERT_TRUE(advance_talking_until(*c, 130000, [&] { return choker.handshakes().size() > 5; }))
        << dump(id);
    EXPECT_TRUE(wait_for([&] { return choker.handshakes().size() == 10; }, 2000ms)) << dump(id);
    EXPECT_EQ(pipe_info(id, "closed_pipe_cnt"), 0) << dump(id);
    EXPECT_EQ(idler.handshakes().size(), 1u);
}

// Nothing received for task_no_data_recv_fail_interval_sec: failed, no pipes;
// meanwhile the hub is asked again, and its peer is not piped twice.
TEST_F(Module, NoDataFailsTheTaskAndRequeriesAddNoDuplicates) {
    const Bytes gcid = gcid_of(13);
    // Unchoked, but holding nothing the task wants: the pipe idles.
    SeedServer seed("IDLER00000000001");
    ASSERT_NO_FATAL_FAILURE(serve(seed, gcid, Content{5, 0x80000, {{0x40000, 0x40000}}}));
    DeployOptions o;
    o.fake_clock = true;
    auto c = started(o);
    ASSERT_NE(c, nullptr);
    std::vector<deploy_block> blocks;
    deploy_request r = request_for(gcid, 0x80000, &blocks);
    r.block_count = 1;
    uint64_t id = create(r);
    ASSERT_TRUE(hub.wait_requests(1, 5000ms));
    ASSERT_TRUE(wait_for([&] { return pipes_of(id) == 1; }));
    advance(1000, 1000);
    ASSERT_TRUE(wait_for([&] { return seed.handshakes().size() == 1; }));
    advance_talking(*c, 302000);
    EXPECT_TRUE(hub.wait_requests(2, 5000ms));
    advance_talking(*c, 2000);
    EXPECT_EQ(pipes_of(id), 1);
    EXPECT_EQ(seed.handshakes().size(), 1u);
    EXPECT_EQ(status_of(id), DEPLOY_TASK_RUNNING);
    advance_talking(*c, 420000);
    EXPECT_EQ(status_of(id), DEPLOY_TASK_FAILED);
    EXPECT_EQ(pipes_of(id), 0);
}

// Deleting a task whose pipe is mid-transfer, and stopping the module with
// an export task and its pipes, leave nothing behind; it starts again.
TEST_F(Module, DeleteAndStopWithLivePipesThenStartAgain) {
    const Bytes gcid = gcid_of(4);
    Faults f;
    f.silent_after = 0x8000;  // stays connected, sends little
    SeedServer seed("SILENT0000000001", f);
    ASSERT_NO_FATAL_FAILURE(serve(seed, gcid, Content{5, 0x80000, {}}));
    auto c = started();
    ASSERT_NE(c, nullptr);
    std::vector<deploy_block> blocks;
    uint64_t first = create(request_for(gcid, 0x80000, &blocks));
    ASSERT_TRUE(wait_for([&] { return seed.requests() > 0; }, 5000ms));
    int rc = -1;
    on_kernel([&] { rc = deploy_delete_task(first); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(status_of(first), -9226);
    uint64_t second = create(request_for(gcid, 0x80000, &blocks));
    ASSERT_TRUE(wait_for([&] { return seed.requests() > 1; }, 5000ms));
    on_kernel([] { deploy_uninit(); });
    uint32_t tasks = 99, pipes = 99;
    on_kernel([&] {
        tasks = deploy_task_count();
        pipes = deploy_pipe_count();
    });
    EXPECT_EQ(tasks, 0u);
    EXPECT_EQ(pipes, 0u);
    EXPECT_EQ(status_of(second), -9227);
    on_kernel([] { deploy_init(); });
    uint64_t third = create(request_for(gcid, 0x80000, &blocks));
    EXPECT_GT(third, second);
    EXPECT_EQ(status_of(third), DEPLOY_TASK_RUNNING);
}

}  // namespace
}  // namespace deploy_test
