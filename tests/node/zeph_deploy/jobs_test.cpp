// First: it asks OpenSSL for its deprecated RC4 calls.
#include "tests/support/store_check.h"

#include <thread>

#include "tests/node/zeph_deploy/deploy_fixture.h"

namespace deploy_test {
namespace {

using localnet::seed::Content;
using localnet::seed::SeedServer;

// The generator seed for the content served in the first test.
constexpr uint64_t kSeed = 77;

class Jobs : public DeployTest {};

TEST_F(Jobs, AssignedJobCompletesAndEveryBlockReadsBack) {
    // 0x200000 + 1000 bytes gives eight blocks of 0x40000 plus a last block of 1000 bytes.
    const uint64_t size = (2u << 20) + 1000;  // a short last block
    const Bytes gcid = gcid_of(1);
    SeedServer seed("SEEDPEER00000001");
    ASSERT_NO_FATAL_FAILURE(serve(seed, gcid, Content{kSeed, size, {}}));

    auto c = started();
    ASSERT_NE(c, nullptr);
    const auto blocks = blocks_of(size, 0x40000);
    ASSERT_TRUE(c->send(18, assign_fields(555, gcid, size, task_blocks(kSeed, blocks)), true));
    auto resp = c->expect(19, 5000ms);
    ASSERT_TRUE(resp.has_value());
    // The type-19 reply echoes the job id in field 2 and carries 0 in field 3.
    EXPECT_EQ(field_uint(*resp, 2), 555u);
    EXPECT_EQ(field_uint(*resp, 3), 0u);

    auto result = c->expect(17, 60000ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(field_uint(*result, 2), 555u);
    // A completed job reports 2 in field 3 and lists no ranges.
    EXPECT_EQ(field_uint(*result, 3), 2u);
    EXPECT_TRUE(ranges_of(*result).empty());

    // The index file lists every block well before the periodic save (30 s):
    // a crash right after the result keeps what it reported.
    store_check::report saved;
    // Polls up to 100 times, 100 ms apart, which is about 10 s and far below the 30 s save.
    for (int i = 0; i < 100; i++) {
        saved = store_check::check_folder(g_store_dir);
        if (saved.blocks == blocks.size() && saved.faults.empty()) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(saved.blocks, blocks.size());
    EXPECT_TRUE(saved.faults.empty()) << (saved.faults.empty() ? "" : saved.faults[0]);

    for (const Block &b : blocks) {
        std::vector<uint8_t> data;
        ASSERT_EQ(read_back(gcid, b.offset, b.length, &data), 0) << b.offset;
        EXPECT_EQ(localnet::fixture_mismatch(kSeed, b.offset, data.data(), data.size()), b.length)
            << b.offset;
    }
    auto reqs = hub.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_TRUE(reqs[0].fields_ok) << reqs[0].error;
    EXPECT_EQ(reqs[0].gcid, gcid);
    // assign_fields sends a 20-byte all-zero cid, which reaches the hub as an empty cid.
    EXPECT_TRUE(reqs[0].cid.empty());
    EXPECT_EQ(reqs[0].file_size, size);
    ASSERT_FALSE(seed.handshakes().empty());
    // The seed records each handshake, and the first one must carry version 62 and the job's gcid.
    EXPECT_EQ(seed.handshakes()[0].version, 62u);
    EXPECT_EQ(seed.handshakes()[0].gcid, gcid);
}

}  // namespace
}  // namespace deploy_test

namespace deploy_test {
namespace {

using localnet::seed::Content;
using localnet::seed::SeedServer;

// Waits up to 5 s for the type-19 reply and checks that it echoes the job. It returns field 3, or
// ~0 if no reply came.
uint64_t result_of(ln::GatewayConnection &c, uint64_t job) {
    auto m = c.expect(19, 5000ms);
    if (!m.has_value()) {
        return ~0ull;
    }
    EXPECT_EQ(field_uint(*m, 2), job);
    return field_uint(*m, 3);
}

// These helpers read the manager's state on the kernel thread and hand the value back to the test.
uint32_t jobs_running() {
    uint32_t n = 0;
    on_kernel([&] { n = dmgr_cur_jobs_count(); });
    return n;
}

dmgr_job_counters counters() {
    dmgr_job_counters k;
    on_kernel([&] { dmgr_cur_jobs_counters(&k); });
    return k;
}

// Block counts of every running deploy job's task, from the status dump.
std::vector<int> task_totals() {
    std::vector<int> out;
    on_kernel([&] {
        cJSON *o = cJSON_CreateObject();
        dmgr_cur_jobs_fill_tasks(o);
        for (cJSON *i = o->child; i != nullptr; i = i->next) {
            if (strcmp(i->string, "task_info") == 0) {
                out.push_back(cJSON_GetObjectItem(i, "total_count")->valueint);
            }
        }
        cJSON_Delete(o);
    });
    return out;
}

class Refusals : public DeployTest {};

// Jobs on a gcid nobody serves stay running; refusals come in their order.
TEST_F(Refusals, LimitHeldBlocksAndSwitch) {
    auto c = started();
    ASSERT_NE(c, nullptr);
    // Eight blocks of 0x40000. first_half is blocks 0 to 3, covering [0, 0x100000).
    const uint64_t size = 8 * 0x40000;
    const auto blocks = blocks_of(size, 0x40000);
    const std::vector<Block> first_half(blocks.begin(), blocks.begin() + 4);
    const dmgr_job_counters before = counters();
    // Three jobs: the limit.
    ASSERT_TRUE(c->send(18, assign_fields(1, gcid_of(1), size, task_blocks(1, first_half)), true));
    EXPECT_EQ(result_of(*c, 1), 0u);
    // The same gcid: only the four uncovered blocks are taken.
    ASSERT_TRUE(c->send(18, assign_fields(2, gcid_of(1), size, task_blocks(1, blocks)), true));
    EXPECT_EQ(result_of(*c, 2), 0u);
    EXPECT_EQ(task_totals(), (std::vector<int>{4, 4}));
    // A block over the two jobs' touching ranges is covered too.
    ASSERT_TRUE(c->send(
        18, assign_fields(3, gcid_of(1), size, task_blocks(1, {{0x30000, 0x20000}})), true));
    EXPECT_EQ(result_of(*c, 3), 4u);
    // 16-byte block ids are no block ids.
    ASSERT_TRUE(c->send(18, assign_fields(4, gcid_of(2), size, task_blocks(1, blocks, 16)), true));
    EXPECT_EQ(result_of(*c, 4), 4u);
    ASSERT_TRUE(c->send(18, assign_fields(5, gcid_of(3), size, task_blocks(1, blocks)), true));
    // gcid_of(3) is the third accepted job. Job 6 on gcid_of(4) then gets 5.
    EXPECT_EQ(result_of(*c, 5), 0u);
    ASSERT_TRUE(c->send(18, assign_fields(6, gcid_of(4), size, task_blocks(1, blocks)), true));
    EXPECT_EQ(result_of(*c, 6), 5u);
    // Switched off by the host.
    g_zc_host.deploy_switch.store(0);
    ASSERT_TRUE(c->send(18, assign_fields(7, gcid_of(4), size, task_blocks(1, blocks)), true));
    EXPECT_EQ(result_of(*c, 7), 7u);
    g_zc_host.deploy_switch.store(1);
    const dmgr_job_counters after = counters();
    // The counters add up to 7 assigns: 3 accepted, 2 with no blocks (jobs 3 and 4), 1 over the
    // limit and 1 switched off. Jobs 1, 2 and 5 remain running.
    EXPECT_EQ(after.accept_deploy_cnt - before.accept_deploy_cnt, 3u);
    EXPECT_EQ(after.no_block_deploy_cnt - before.no_block_deploy_cnt, 2u);
    EXPECT_EQ(after.deploy_reach_max_cnt - before.deploy_reach_max_cnt, 1u);
    EXPECT_EQ(after.user_set_not_deploy_cnt - before.user_set_not_deploy_cnt, 1u);
    EXPECT_EQ(after.assign_cnt - before.assign_cnt, 7u);
    EXPECT_EQ(jobs_running(), 3u);
    std::string history;
    on_kernel([&] {
        cJSON *o = cJSON_CreateObject();
        dmgr_cur_jobs_fill_history(o);
        char *t = cJSON_PrintUnformatted(o);
        history = t;
        cJSON_free(t);
        cJSON_Delete(o);
    });
    // The history dump must carry the same deploy_reach_max_cnt value as the counters.
    EXPECT_NE(
        history.find("\"deploy_reach_max_cnt\":" + std::to_string(after.deploy_reach_max_cnt)),
        std::string::npos)
        << history;
}

// A task deleted under its job: the job goes at the next check, unreported.
TEST_F(Refusals, JobWhoseTaskVanishedIsFreed) {
    auto c = started();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(
        c->send(18, assign_fields(9, gcid_of(5), 0x40000, task_blocks(1, {{0, 0x40000}})), true));
    EXPECT_EQ(result_of(*c, 9), 0u);
    on_kernel([] {
        // The test does not know the task's id, so every id from 1 to 9999 is deleted on the
        // kernel thread.
        for (uint64_t id = 1; id < 10000; id++) {
            deploy_delete_task(id);
        }
    });
    EXPECT_TRUE(wait_for([] { return jobs_running() == 0; }, 8000ms));
    // The freed job must send no type-17 result.
    EXPECT_FALSE(c->expect(17, 500ms).has_value());
}

// Without a running cache store the gcid cannot even be asked about: 8.
TEST_F(Refusals, StoreNotRunningGivesEight) {
    auto c = started();
    ASSERT_NE(c, nullptr);
    // The store is stopped from the test thread while the node keeps running, and the counter is
    // read afterwards.
    fs_uninit();
    const uint32_t before = counters().fs_not_available_cnt;
    ASSERT_TRUE(
        c->send(18, assign_fields(10, gcid_of(6), 0x40000, task_blocks(1, {{0, 0x40000}})), true));
    EXPECT_EQ(result_of(*c, 10), 8u);
    EXPECT_EQ(counters().fs_not_available_cnt - before, 1u);
}

// Tasks that refuse their address: 44 gets 255, 45 nothing.
TEST_F(Refusals, UrlAndSpeedTestJobsWithUnfetchableAddresses) {
    auto c = started();
    ASSERT_NE(c, nullptr);
    std::vector<ln::Field> url =
        assign_fields(11, gcid_of(7), 0x40000, task_blocks(1, {{0, 0x40000}}));
    // Element [4] is the tag-5 array. Here it carries a single ftp address.
    url[4] = ln::array(5, {ln::str_value("ftp://127.0.0.1:1/x")});
    ASSERT_TRUE(c->send(44, url, true));
    EXPECT_EQ(result_of(*c, 11), 255u);
    // A type-45 speed test is sent with field 7 set to 5, and no type-46 reply may come within 500
    // ms.
    ASSERT_TRUE(c->send(45,
                        {ln::bytes(1, id_bytes(0xA0)), ln::u64(2, 12), ln::bytes(3, {}),
                         ln::str(4, "speed test"), ln::u32(5, 1), ln::u32(6, 0), ln::u8(7, 5)},
                        true));
    EXPECT_FALSE(c->expect(46, 500ms).has_value());
}

// ---- a recording speed-test entry ----

struct TestEntry {
    // Guards made and description. state and deleted are atomics because the entries are called on
    // the kernel thread while the test sets and reads them.
    std::mutex lock;
    std::vector<dmgr_test_task_request> made;
    std::string description;  // the speed test's text, as the task got it
    std::atomic<int32_t> state{0};
    std::atomic<int> deleted{0};
};
// A global, because the manager's entries are plain function pointers with no context argument.
TestEntry g_test_entry;

// Records the request and its text. Ids are 900 plus the count so far: 901, 902 and so on.
int test_create(uint64_t *id, const dmgr_test_task_request *r) {
    std::lock_guard<std::mutex> g(g_test_entry.lock);
    g_test_entry.made.push_back(*r);
    g_test_entry.description.assign(r->test_spec, r->spec_len);
    *id = 900 + g_test_entry.made.size();
    return 0;
}
// A negative state is reported as -1, which the UnreadableDestroyedOverlongRefused test expects to
// get the task deleted.
int test_state(int32_t *state, uint64_t) {
    *state = g_test_entry.state.load();
    return *state < 0 ? -1 : 0;
}
// sizeof text includes the terminating zero, so the report is a complete C string of 13 bytes.
int test_report(char **report, uint64_t) {
    static const char text[] = "speed report";
    vx_malloc(sizeof text, report);
    memcpy(*report, text, sizeof text);
    return 0;
}
int test_delete(uint64_t) {
    g_test_entry.deleted++;
    return 0;
}

class SpeedTests : public DeployTest {
  protected:
    // The recorder is reset and the entries are installed before any test starts the node.
    void SetUp() override {
        DeployTest::SetUp();
        {
            std::lock_guard<std::mutex> g(g_test_entry.lock);
            g_test_entry.made.clear();
        }
        g_test_entry.state = 0;
        g_test_entry.deleted = 0;
        dmgr_job_entries e = {};
        e.test_task_create = test_create;
        e.test_task_get_state = test_state;
        e.test_task_report = test_report;
        e.test_task_delete = test_delete;
        dmgr_cur_jobs_set_entries(&e);
    }
    // The entries are cleared only after DeployTest::TearDown has stopped the node.
    void TearDown() override {
        DeployTest::TearDown();
        dmgr_cur_jobs_set_entries(nullptr);
    }
    // Field 5 becomes test_times (3), field 6 becomes detail (1), and field 7 becomes timeout
    // (200), as the AnsweredAtOnceReportedWhenDone test checks.
    std::vector<ln::Field> start_test(uint64_t job, const std::string &description) {
        return {ln::bytes(1, id_bytes(0xA0)),
                ln::u64(2, job),
                ln::bytes(3, {}),
                ln::str(4, description),
                ln::u32(5, 3),
                ln::u32(6, 1),
                ln::u8(7, 200)};
    }
};

TEST_F(SpeedTests, AnsweredAtOnceReportedWhenDone) {
    auto c = started();
    ASSERT_NE(c, nullptr);
    // The reply comes right away with job 21 and 0. While the state stays 0, no type-47 report may
    // arrive within 3.5 s. After the state is set to 2, the report carries the entry's text and
    // the task is deleted once.
    ASSERT_TRUE(c->send(45, start_test(21, "a test text"), true));
    auto resp = c->expect(46, 3000ms);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(field_uint(*resp, 3), 21u);
    EXPECT_EQ(field_uint(*resp, 4), 0u);
    {
        std::lock_guard<std::mutex> g(g_test_entry.lock);
        ASSERT_EQ(g_test_entry.made.size(), 1u);
        EXPECT_EQ(g_test_entry.description, "a test text");
        EXPECT_EQ(g_test_entry.made[0].test_times, 3u);
        EXPECT_EQ(g_test_entry.made[0].timeout, 200u);
        EXPECT_EQ(g_test_entry.made[0].detail, 1u);
        EXPECT_EQ(g_test_entry.made[0].job_id, 21u);
    }
    EXPECT_FALSE(c->expect(47, 3500ms).has_value());
    g_test_entry.state = 2;
    auto result = c->expect(47, 8000ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(field_uint(*result, 3), 21u);
    ASSERT_NE(result->find(5), nullptr);
    EXPECT_EQ(ln::as_str(*result->find(5)).value_or(""), "speed report");
    EXPECT_TRUE(wait_for([] { return g_test_entry.deleted.load() == 1; }));
}

// An unreadable test is destroyed; a text above 1023 characters is refused.
TEST_F(SpeedTests, UnreadableDestroyedOverlongRefused) {
    auto c = started();
    ASSERT_NE(c, nullptr);
    // A 1024-character text gets no type-46 reply. The test then sets state to -1 for job 23,
    // whose task must be deleted without a type-47 report.
    ASSERT_TRUE(c->send(45, start_test(22, std::string(1024, 's')), true));
    EXPECT_FALSE(c->expect(46, 500ms).has_value());
    ASSERT_TRUE(c->send(45, start_test(23, "ok"), true));
    ASSERT_TRUE(c->expect(46, 3000ms).has_value());
    g_test_entry.state = -1;
    EXPECT_TRUE(wait_for([] { return g_test_entry.deleted.load() == 1; }, 8000ms));
    EXPECT_FALSE(c->expect(47, 500ms).has_value());
}

// A job whose task failed reports exactly the blocks it stored.
TEST_F(Refusals, FailedJobReportsItsGoodRanges) {
    // Four blocks, of which only the one at 0x40000 is corrupted, on every attempt.
    const uint64_t size = 4 * 0x40000;
    const Bytes gcid = gcid_of(12);
    localnet::seed::Faults f;
    f.bad_blocks = {0x40000};  // always corrupt
    SeedServer seed("ALWAYSBAD0000001", f);
    ASSERT_NO_FATAL_FAILURE(serve(seed, gcid, Content{99, size, {}}));
    auto c = started();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->send(
        18, assign_fields(31, gcid, size, task_blocks(99, blocks_of(size, 0x40000))), true));
    EXPECT_EQ(result_of(*c, 31), 0u);
    auto result = c->expect(17, 90000ms);
    ASSERT_TRUE(result.has_value());
    // Result 3 lists the stored ranges: [0, 0x40000), and blocks 2 and 3 joined into one range of
    // 0x80000 bytes.
    EXPECT_EQ(field_uint(*result, 3), 3u);
    auto got = ranges_of(*result);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].offset, 0u);
    EXPECT_EQ(got[0].length, 0x40000u);
    EXPECT_EQ(got[1].offset, 0x80000u);
    EXPECT_EQ(got[1].length, 0x80000u);
    std::vector<uint8_t> data;
    // The block never stored reads back as 12290, and the stored pair reads back as 0.
    EXPECT_EQ(read_back(gcid, 0x40000, 0x40000, &data), 12290);
    EXPECT_EQ(read_back(gcid, 0x80000, 0x80000, &data), 0);
}

}  // namespace
}  // namespace deploy_test

namespace deploy_test {
namespace {

// ---- a recording HTTP task entry ----

struct HttpEntry {
    // Guards urls and block_counts. info_rc and deleted are atomics, set by the test and read on
    // the kernel thread.
    std::mutex lock;
    std::vector<std::string> urls;
    std::vector<uint32_t> block_counts;
    std::atomic<int> info_rc{0};
    std::atomic<int> deleted{0};
};
HttpEntry g_http;

// Records the first address and the block count. Ids are 7000 plus the count: 7001, 7002 and so
// on.
int http_create(uint64_t *id, const dmgr_http_task_request *r) {
    std::lock_guard<std::mutex> g(g_http.lock);
    g_http.urls.push_back(r->url);
    g_http.block_counts.push_back(r->block_count);
    *id = 7000 + g_http.urls.size();
    return 0;
}
// Every task reports itself as running. The return code is info_rc, which the test switches to -1
// to make tasks count as gone.
int http_info(deploy_task_info *out, uint64_t) {
    memset(out, 0, sizeof *out);
    out->task_status = DEPLOY_TASK_RUNNING;
    return g_http.info_rc.load();
}
// It holds the first block as running (kind 1), nothing else.
int http_ranges(uint32_t *count, uint64_t, uint32_t kind, deploy_range *out) {
    const uint32_t n = kind == DEPLOY_RANGES_RUNNING ? 1 : 0;
    // A count that is too small, or a null output when there is something to write, returns 1025
    // along with the count needed.
    if (*count < n || (n > 0 && out == nullptr)) {
        *count = n;
        return 1025;
    }
    if (n > 0) {
        out[0] = {0, 0x40000};
    }
    *count = n;
    return 0;
}
int http_delete(uint64_t) {
    g_http.deleted++;
    return 0;
}

class UrlJobs : public DeployTest {
  protected:
    void SetUp() override {
        DeployTest::SetUp();
        {
            std::lock_guard<std::mutex> g(g_http.lock);
            g_http.urls.clear();
            g_http.block_counts.clear();
        }
        g_http.info_rc = 0;
        g_http.deleted = 0;
        dmgr_job_entries e = {};
        e.http_task_create = http_create;
        e.http_task_get_info = http_info;
        e.http_task_get_ranges = http_ranges;
        e.http_task_delete = http_delete;
        dmgr_cur_jobs_set_entries(&e);
    }
    void TearDown() override {
        DeployTest::TearDown();
        dmgr_cur_jobs_set_entries(nullptr);
    }
    // Builds a job for gcid_of(40), size 0x80000, with two addresses. Only the first address is
    // expected to reach the HTTP task.
    std::vector<ln::Field> url_job(uint64_t job, const std::string &url,
                                   const std::vector<Block> &blocks) {
        std::vector<ln::Field> f = assign_fields(job, gcid_of(40), 0x80000, task_blocks(1, blocks));
        f[4] = ln::array(5, {ln::str_value(url), ln::str_value("http://127.0.0.1:2/other")});
        return f;
    }
};

// The first address goes to the HTTP task; an address above 1023 characters
// is refused; a second job sees the first one's held ranges; a task that
// answers -1 counts as gone.
TEST_F(UrlJobs, AddressesHeldRangesAndVanishedTasks) {
    auto c = started();
    ASSERT_NE(c, nullptr);
    const auto blocks = blocks_of(0x80000, 0x40000);
    ASSERT_TRUE(c->send(44, url_job(51, "http://127.0.0.1:1/c", blocks), true));
    EXPECT_EQ(result_of(*c, 51), 0u);
    ASSERT_TRUE(c->send(44, url_job(52, "http://x/" + std::string(1015, 'a'), blocks), true));
    EXPECT_EQ(result_of(*c, 52), 255u);
    ASSERT_TRUE(c->send(44, url_job(53, "http://127.0.0.1:1/d", blocks), true));
    EXPECT_EQ(result_of(*c, 53), 0u);
    {
        std::lock_guard<std::mutex> g(g_http.lock);
        EXPECT_EQ(g_http.urls,
                  (std::vector<std::string>{"http://127.0.0.1:1/c", "http://127.0.0.1:1/d"}));
        // Job 51 takes both blocks. Job 53 takes only one, because every task reports [0, 0x40000)
        // as running.
        EXPECT_EQ(g_http.block_counts, (std::vector<uint32_t>{2, 1}));
    }
    // Once the tasks' info answers -1, both jobs must be freed without a type-17 result.
    g_http.info_rc = -1;
    EXPECT_TRUE(wait_for([] { return jobs_running() == 0; }, 8000ms));
    EXPECT_FALSE(c->expect(17, 300ms).has_value());
}

}  // namespace
}  // namespace deploy_test
