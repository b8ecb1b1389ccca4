// The monitor channel end to end: a node through its exports, logged into
// `localnet mgr`, its cache filled by cache_fill, asked over its peer port by
// localnet's monitor client (in process and as the `localnet monitor` child).
#include <cJSON.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "fs/fs_store.h"
#include "localnet/lib/downloader.h"
#include "localnet/lib/monitor_client.h"
#include "p2p_monitor/p2p_monitor.h"
#include "upload_node_fixture.h"

namespace upload_test {
namespace {

namespace mon = localnet::monitor;
using Bytes = std::vector<uint8_t>;

// Starts an upload node with a filled store and talks to its monitor channel over the peer port
// through localnet's monitor client. It checks query bytes, answer documents, which inputs get no
// answer, the one-pipe limit, the key setting and the index scan. StoreHook is shared by the test
// thread and the store's worker through g_hook and its mutex. The test sets failures or parking,
// store_hook reads them on each request, and release() lets parked range queries go.
constexpr int kWait = 10000;
// 1 << 20 = 1048576 bytes, so the fixture's content shows in the scan as the range "[0, 1048576]".
constexpr uint64_t kContent = 1 << 20;

Bytes hex_bytes(const std::string &hex) {
    Bytes b;
    // Reads two hex digits per byte and ignores a trailing odd digit; for example "0aff" gives
    // {0x0A, 0xFF}.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        b.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return b;
}

std::vector<std::string> names(const cJSON *o) {
    std::vector<std::string> out;
    for (const cJSON *c = o != nullptr ? o->child : nullptr; c != nullptr; c = c->next) {
        // Array elements have no key; they are listed as empty strings instead of being
        // dereferenced as null.
        out.push_back(c->string != nullptr ? c->string : "");
    }
    return out;
}

// Scan results are keyed by upper-case gcid hex, so expected keys are upper-cased before lookup.
std::string upper(std::string s) {
    for (char &c : s) {
        c = (char)toupper((unsigned char)c);
    }
    return s;
}

// A command: type, then the whole bytes.
Bytes command(uint8_t type, const Bytes &body) {
    Bytes b;
    // Version 62 is written first, then a length that counts the type byte. A 4-byte body gives
    // length 5 and a 13-byte command.
    uint32_t len = (uint32_t)body.size() + 1;
    for (uint32_t v : {62u, len}) {
        for (int i = 0; i < 4; i++) {
            b.push_back((uint8_t)(v >> (8 * i)));
        }
    }
    b.push_back(type);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The store's worker hook: fails or parks the chosen operations.
struct StoreHook {
    std::mutex lock;
    std::condition_variable cv;
    int32_t fail_list = 0;     // result of every gcid list
    Bytes fail_gcid;           // ranges of this gcid fail
    bool park_ranges = false;  // range queries wait for release()
    // Count of range queries that reached the wait; the test waits on cv until it is non-zero.
    int parked = 0;
    // Once set it stays set, so later range queries pass straight through.
    bool released = false;

    void release() {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        cv.notify_all();
    }
};
// store_hook is a plain function pointer, so it reaches the test's hook through this global. Null
// means every request is left alone with 0.
StoreHook *g_hook = nullptr;

int32_t store_hook(const fs_request *req) {
    StoreHook *h = g_hook;
    if (h == nullptr) {
        return 0;
    }
    // Held for every read of the hook. cv.wait_for drops it while parked, so the test thread can
    // take it.
    std::unique_lock<std::mutex> lk(h->lock);
    if (req->op == FS_OP_GCID_LIST) {
        return h->fail_list;
    }
    if (req->op != FS_OP_GCID_INFO) {
        return 0;
    }
    if (h->park_ranges) {
        h->parked++;
        h->cv.notify_all();
        // Parks for at most 20 seconds, so a missing release() cannot hold the worker
        // indefinitely.
        h->cv.wait_for(lk, std::chrono::seconds(20), [h] { return h->released; });
    }
    // Only a gcid of exactly FS_GCID_LEN bytes can match; a fail_gcid of any other size fails the
    // size check.
    if (h->fail_gcid.size() == FS_GCID_LEN &&
        memcmp(h->fail_gcid.data(), req->gcid, FS_GCID_LEN) == 0) {
        return 1625;
    }
    return 0;
}

class MonitorNode : public UploadNode {
  protected:
    // The hook is removed on the kernel thread only while the node runs. release() then wakes any
    // parked worker before the base teardown, and g_hook is cleared last, so a request still in
    // flight during teardown finds a live hook.
    void TearDown() override {
        if (node_running) {
            zeph_test::on_kernel([] { fs_set_request_hook(nullptr); });
        }
        hook.release();
        UploadNode::TearDown();
        g_hook = nullptr;
    }

    // Contents stored before the node starts (besides the fixture's own).
    std::vector<std::string> fill_more(const std::vector<uint64_t> &seeds, uint64_t size) {
        std::vector<std::string> gcids;
        for (uint64_t seed : seeds) {
            // cache_fill writes into data with the given seed and size and prints the gcid, which
            // is captured in one file per seed.
            std::string out = dir + "/gcid_" + std::to_string(seed) + ".txt";
            std::string cmd = std::string("'") + CACHE_FILL_PROGRAM + "' '" + data + "' " +
                              std::to_string(seed) + " " + std::to_string(size) + " > '" + out +
                              "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
            std::string g = read_text(out);
            // Trailing newlines from the program's output are stripped so the text can be
            // upper-cased and parsed as hex.
            while (!g.empty() && g.back() == '\n') {
                g.pop_back();
            }
            gcids.push_back(g);
        }
        return gcids;
    }

    void install_hook() {
        // g_hook is set before the hook is installed, so the first request the hook sees already
        // has the test state.
        g_hook = &hook;
        zeph_test::on_kernel([] { fs_set_request_hook(store_hook); });
    }

    std::unique_ptr<mon::Client> connect_monitor() {
        auto c = std::make_unique<mon::Client>();
        std::string error;
        EXPECT_TRUE(c->connect("127.0.0.1", node_port, &error)) << error;
        return c;
    }

    // Sends a query on c and parses its answer; nullptr when none came.
    cJSON *ask(mon::Client &c, const std::string &json, int timeout_ms = kWait,
               const std::string &key = "") {
        // The answer is read under the same key as the query. The caller owns the returned doc and
        // must cJSON_Delete it.
        EXPECT_TRUE(c.send_query(json, key));
        std::string text;
        if (!c.read_answer(key, &text, timeout_ms)) {
            return nullptr;
        }
        cJSON *doc = cJSON_Parse(text.c_str());
        EXPECT_NE(doc, nullptr) << text;
        return doc;
    }

    // A downloader's handshake for the fixture's content, unscrambled.
    Bytes peer_handshake() {
        localnet::peer::Handshake h;
        h.gcid = hex_bytes(gcid_hex);
        h.file_size = kContent;
        h.encryption = 0;
        return localnet::peer::handshake_command(h);
    }

    // A monitor connection the node closes without a byte.
    void expect_closed_unanswered() {
        mon::Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", node_port, nullptr));
        ASSERT_TRUE(c.send_query("{\"client_info\":1}", ""));
        // Preset to a non-zero value, so the check proves that wait_closed reported zero bytes.
        size_t got = 99;
        EXPECT_TRUE(c.wait_closed(kWait, &got));
        EXPECT_EQ(got, 0u);
    }

    StoreHook hook;

    // The reaper freed the last monitor pipe.
    bool pipe_reaped() {
        // Polls on the kernel thread until no monitor pipe remains; returns false if the wait
        // gives up first.
        return zeph_test::kernel_wait_for([] { return p2p_monitor_get_pipe() == nullptr; }, 500,
                                          20);
    }
};

// Full result member order, gateway_info included, as the monitor answers {"client_info":1}.
const std::vector<std::string> kResult = {
    "now_time",        "peerid",      "os_platform", "zeph_version",
    "nat_type",        "init_cnt",    "uninit_cnt",  "zeph_run_start_time",
    "online_time_sec", "zeph_id",     "user_id",     "zeph_product_id",
    "is_zeph_start",   "deploy_info", "upload_info", "fs_info",
    "gateway_info",    "ptl_info"};

TEST_F(MonitorNode, QueryOverThePeerPortAnswersTheDocument) {
    ASSERT_NO_FATAL_FAILURE(start_node("", kContent));
    auto c = connect_monitor();
    // The operator tool's bytes for {"client_info":1} with the default key.
    Bytes golden = hex_bytes(
        "3e000000"
        "16000000"
        "82"
        "11000000"
        "168c428a113cd1d673f767f3340f0140c9");
    ASSERT_EQ(golden.size(), 30u);
    // The client's own encoding must equal the operator tool's bytes before those bytes are sent
    // raw.
    ASSERT_EQ(mon::query_command("{\"client_info\":1}", ""), golden);
    ASSERT_TRUE(c->send(golden));
    auto unchoke = c->read_command(kWait);
    ASSERT_TRUE(unchoke.has_value());
    EXPECT_EQ(*unchoke, hex_bytes("3e0000000100000072"));
    std::string text;
    ASSERT_TRUE(c->read_answer("", &text, kWait));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    cJSON *doc = cJSON_Parse(text.c_str());
    ASSERT_NE(doc, nullptr) << text;
    EXPECT_EQ(names(doc), (std::vector<std::string>{"err_code", "result", "name"}));
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "name")->valuestring, "client_info");
    const cJSON *r = cJSON_GetObjectItem(doc, "result");
    EXPECT_EQ(names(r), kResult);
    const cJSON *fs = cJSON_GetObjectItem(r, "fs_info");
    std::vector<std::string> fs_names = names(fs);
    ASSERT_GE(fs_names.size(), 3u);
    EXPECT_EQ(fs_names[0], "is_fs_available");
    EXPECT_EQ(fs_names[1], "disk-srv-used");
    EXPECT_EQ(fs_names[2], "max_file_num");
    // With the fixture's store running, is_fs_available is 1 here, unlike the storeless node in
    // client_info_test.
    EXPECT_EQ(cJSON_GetObjectItem(fs, "is_fs_available")->valueint, 1);
    EXPECT_FALSE(names(cJSON_GetObjectItem(r, "ptl_info")).empty());
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "gateway_info"), "is_gateway_login_ok")
                  ->valueint,
              1);
    cJSON_Delete(doc);

    // One monitor pipe at a time: a second connection is closed unanswered.
    expect_closed_unanswered();

    // Commands for content are ignored on a monitor pipe; bodies that are no
    // JSON object get no answer; the pipe stays and answers the next query.
    ASSERT_TRUE(c->send(peer_handshake()));
    ASSERT_TRUE(c->send(localnet::peer::interested_command(8)));
    ASSERT_TRUE(c->send(localnet::peer::request_command(0, 16384, 16384)));
    // Each of these is sent as a well-formed query whose text is not a JSON object, or is an
    // object naming no known query; none of them is answered.
    for (const char *bad : {"not json", "[1,2]", "{}", "{\"client_info\"", "\"x\"", ""}) {
        ASSERT_TRUE(c->send_query(bad, ""));
    }
    ASSERT_TRUE(c->send(command(130, {0xFF, 0xFF, 0xFF, 0x7F})));  // text longer than the body
    ASSERT_TRUE(c->send_query("{\"client_info\":0,\"other\":[1]}", ""));
    std::vector<uint8_t> types;
    // Reads until an answer arrives, at most 20 commands. Byte 8 is the type, after the 4-byte
    // version and the 4-byte length.
    for (int i = 0; i < 20 && (types.empty() || types.back() != mon::kAnswer); i++) {
        auto cmd = c->read_command(kWait);
        ASSERT_TRUE(cmd.has_value());
        types.push_back((*cmd)[8]);
    }
    // Exactly one command came back, so nothing sent before the last query produced any output.
    EXPECT_EQ(types, std::vector<uint8_t>{mon::kAnswer}) << "one answer, nothing for content";

    // The monitor's own program prints the document once the slot is free.
    c.reset();
    // The reaper must free the closed pipe first; otherwise the child would be turned away as a
    // second monitor connection.
    ASSERT_TRUE(pipe_reaped());
    Child m;
    ASSERT_TRUE(m.start(LOCALNET_PROGRAM, {"monitor", "--port", std::to_string(node_port)}));
    // Takes the first output line that starts with '{' as the document.
    std::string line = m.line_starting("{", kWait);
    doc = cJSON_Parse(line.c_str());
    ASSERT_NE(doc, nullptr) << m.seen();
    EXPECT_EQ(names(cJSON_GetObjectItem(doc, "result")), kResult);
    cJSON_Delete(doc);
}

TEST_F(MonitorNode, SwitchedOffMonitorLeavesPeersToTheUploadServer) {
    // With monitor_switch=0 the same port still takes peer connections, but a monitor query is
    // closed unanswered.
    ASSERT_NO_FATAL_FAILURE(start_node("[zeph_monitor]\nmonitor_switch=0\n", kContent));
    expect_closed_unanswered();
    // A handshake still reaches the upload server: unchoke, then its answer.
    mon::Client peer;
    ASSERT_TRUE(peer.connect("127.0.0.1", node_port, nullptr));
    ASSERT_TRUE(peer.send(peer_handshake()));
    auto first = peer.read_command(kWait);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, hex_bytes("3e0000000100000072"));
    auto answer = peer.read_command(kWait);
    ASSERT_TRUE(answer.has_value());
    // Byte 8 is the command type, 101 as decoded by p2p_cmd_decode_handshake_resp, and byte 9 is
    // the first body byte.
    EXPECT_EQ((*answer)[8], 101);
    ASSERT_GT(answer->size(), 9u);
    EXPECT_EQ((*answer)[9], 0) << "held content";
}

TEST_F(MonitorNode, KeyFromTheSettingsAndRestart) {
    ASSERT_NO_FATAL_FAILURE(start_node("[zeph_monitor]\nrc4_key=4242\n", kContent));
    auto c = connect_monitor();
    // The default key's query is no JSON under this key: unanswered.
    ASSERT_TRUE(c->send_query("{\"client_info\":1}", ""));
    // Only a query under "4242" is answered, and the earlier unanswered query did not close the
    // pipe.
    cJSON *doc = ask(*c, "{\"client_info\":1}", kWait, "4242");
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "name")->valuestring, "client_info");
    cJSON_Delete(doc);

    // Uninit closes the pipe; a second init serves again.
    zeph_test::on_kernel([] { p2p_monitor_uninit(); });
    size_t got = 0;
    EXPECT_TRUE(c->wait_closed(kWait, &got));
    // The second init serves under the same "4242" key, as the next query shows.
    zeph_test::on_kernel([] { EXPECT_EQ(p2p_monitor_init(), 0); });
    c = connect_monitor();
    doc = ask(*c, "{\"client_info\":1}", kWait, "4242");
    ASSERT_NE(doc, nullptr);
    cJSON_Delete(doc);
}

TEST_F(MonitorNode, EmptyKeySettingActsAsTheDefault) {
    ASSERT_NO_FATAL_FAILURE(start_node("[zeph_monitor]\nrc4_key=\n", kContent));
    std::string text;
    ASSERT_EQ(mon::monitor_query("127.0.0.1", node_port, "{\"client_info\":1}", mon::kDefaultKey,
                                 &text, kWait),
              0);
    cJSON *doc = cJSON_Parse(text.c_str());
    ASSERT_NE(doc, nullptr) << text;
    cJSON_Delete(doc);
}

// The interface's document waits for the login; the operator's does not.
TEST_F(MonitorNode, MonitorAnswersWithoutTheGateway) {
    ASSERT_NO_FATAL_FAILURE(start_node("", kContent));
    mgr.stop();
    // Waits up to 30 s for the manager to leave DMGR_LOGGED_IN after the gateway stops.
    ASSERT_TRUE(wait_until(
        [] {
            int32_t s = -1, e = 0;
            dmgr_get_state(&s, &e);
            return s != DMGR_LOGGED_IN;
        },
        30000));
    char *json = nullptr;
    EXPECT_EQ(zeph_get_clientinfo(&json), 14338);
    std::string text;
    ASSERT_EQ(mon::monitor_query("127.0.0.1", node_port, "{\"client_info\":1}", "", &text, kWait),
              0);
    cJSON *doc = cJSON_Parse(text.c_str());
    ASSERT_NE(doc, nullptr) << text;
    const cJSON *gw = cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "result"), "gateway_info");
    // The monitor reports the gateway login as 0 instead of refusing.
    EXPECT_EQ(cJSON_GetObjectItem(gw, "is_gateway_login_ok")->valueint, 0);
    cJSON_Delete(doc);
}

TEST_F(MonitorNode, ScanListsEveryContentWithItsRanges) {
    // Two extra 300000-byte contents, so the scan should list three gcids, including the fixture's
    // 1 MiB one.
    std::vector<std::string> more = fill_more({11, 12}, 300000);
    ASSERT_NO_FATAL_FAILURE(start_node("", kContent));
    install_hook();
    auto c = connect_monitor();

    cJSON *doc = ask(*c, "{\"index_info\":1}");
    ASSERT_NE(doc, nullptr);
    // The scan's answer puts name first, unlike the client_info document.
    EXPECT_EQ(names(doc), (std::vector<std::string>{"name", "err_code", "result"}));
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "name")->valuestring, "gcid_info");
    const cJSON *r = cJSON_GetObjectItem(doc, "result");
    ASSERT_EQ(cJSON_GetArraySize(r), 3);
    struct Want {
        std::string gcid;
        std::vector<std::string> ranges;
    };
    // Each content was stored whole, so it has a single range, written as text from 0 to its size.
    const std::vector<Want> wants = {{upper(gcid_hex), {"[0, " + std::to_string(kContent) + "]"}},
                                     {upper(more[0]), {"[0, 300000]"}},
                                     {upper(more[1]), {"[0, 300000]"}}};
    for (const Want &w : wants) {
        const cJSON *arr = cJSON_GetObjectItemCaseSensitive(r, w.gcid.c_str());
        ASSERT_NE(arr, nullptr) << w.gcid;
        std::vector<std::string> got;
        for (const cJSON *e = arr->child; e != nullptr; e = e->next) {
            got.push_back(e->valuestring);
        }
        EXPECT_EQ(got, w.ranges) << w.gcid;
    }
    cJSON_Delete(doc);

    // A failed range query shows its content without ranges.
    {
        std::lock_guard<std::mutex> g(hook.lock);
        // From here on the range query for more[0] fails with 1625. Its key stays, with an empty
        // array, while the others keep their range.
        hook.fail_gcid = hex_bytes(more[0]);
    }
    doc = ask(*c, "{\"index_info\":1}");
    ASSERT_NE(doc, nullptr);
    r = cJSON_GetObjectItem(doc, "result");
    EXPECT_EQ(cJSON_GetArraySize(r), 3);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(r, upper(more[0]).c_str())), 0);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(r, upper(more[1]).c_str())), 1);
    cJSON_Delete(doc);

    // A list that cannot be read.
    {
        std::lock_guard<std::mutex> g(hook.lock);
        hook.fail_list = 1234;
    }
    doc = ask(*c, "{\"index_info\":1}");
    ASSERT_NE(doc, nullptr);
    char *printed = cJSON_PrintUnformatted(doc);
    // A failed list replaces the whole answer with name get_gcidlist, the hook's code as err_code,
    // and no result.
    EXPECT_STREQ(printed, "{\"name\":\"get_gcidlist\",\"err_code\":1234}");
    cJSON_free(printed);
    cJSON_Delete(doc);
    // Both members: the document, then the scan.
    {
        std::lock_guard<std::mutex> g(hook.lock);
        hook.fail_list = 0;
    }
    ASSERT_TRUE(c->send_query("{\"client_info\":1,\"index_info\":1}", ""));
    std::string a1, a2;
    ASSERT_TRUE(c->read_answer("", &a1, kWait));
    ASSERT_TRUE(c->read_answer("", &a2, kWait));
    // rfind at position 0 works as a starts-with test on each answer.
    EXPECT_EQ(a1.rfind("{\"err_code\":0,\"result\":{", 0), 0u) << a1;
    EXPECT_EQ(a2.rfind("{\"name\":\"gcid_info\"", 0), 0u) << a2;
}

TEST_F(MonitorNode, ScanWithNothingHeldAnswersAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_node("", 300000));
    Bytes gcid = hex_bytes(gcid_hex);
    std::atomic<int32_t> deleted{-1};
    zeph_test::on_kernel([&] {
        uint32_t id = 0;
        // Deletes the only content's whole range, 0 to UINT64_MAX. The callback stores rc, and the
        // test waits for it to read 0.
        ASSERT_EQ(fs_delete_range(
                      gcid.data(), 0, UINT64_MAX,
                      [](int32_t rc, void *user) { ((std::atomic<int32_t> *)user)->store(rc); },
                      &deleted, &id),
                  0);
    });
    ASSERT_TRUE(wait_until([&] { return deleted.load() == 0; }, kWait));
    auto c = connect_monitor();
    cJSON *doc = ask(*c, "{\"index_info\":1}");
    ASSERT_NE(doc, nullptr);
    char *printed = cJSON_PrintUnformatted(doc);
    // With nothing held, the scan answers with an empty result object.
    EXPECT_STREQ(printed, "{\"name\":\"gcid_info\",\"err_code\":0,\"result\":{}}");
    cJSON_free(printed);
    cJSON_Delete(doc);
    // index_info 0 asks for nothing.
    ASSERT_TRUE(c->send_query("{\"index_info\":0}", ""));
    std::string text;
    // No answer within 500 ms is taken to mean no answer at all.
    EXPECT_FALSE(c->read_answer("", &text, 500));
}

TEST_F(MonitorNode, ClientGoneMidScanFreesTheSlotForTheNextScan) {
    std::vector<std::string> more = fill_more({21}, 300000);
    ASSERT_NO_FATAL_FAILURE(start_node("", 300000));
    // Set before install_hook so the very first range query parks.
    hook.park_ranges = true;
    install_hook();
    auto c = connect_monitor();
    ASSERT_TRUE(c->send_query("{\"index_info\":1}", ""));
    {
        // Waits until the worker is parked, so the scan is known to be in progress before the
        // client leaves.
        std::unique_lock<std::mutex> lk(hook.lock);
        ASSERT_TRUE(
            hook.cv.wait_for(lk, std::chrono::seconds(10), [&] { return hook.parked > 0; }));
    }
    EXPECT_TRUE(zeph_test::kernel_wait_for([] { return p2p_monitor_scan_running() == 1; }));
    // Closes the client while its scan is still waiting on the store.
    c.reset();
    // The reaper frees the dead pipe and drops the scan; the parked range
    // answer comes back late and is dropped.
    ASSERT_TRUE(pipe_reaped());
    EXPECT_TRUE(zeph_test::kernel_wait_for([] { return p2p_monitor_scan_running() == 0; }));
    {
        std::lock_guard<std::mutex> g(hook.lock);
        hook.park_ranges = false;
    }
    hook.release();
    c = connect_monitor();
    cJSON *doc = ask(*c, "{\"index_info\":1}");
    ASSERT_NE(doc, nullptr);
    // Two contents: the fixture's and more[0]. The parked answer that came back late left no trace
    // in this scan.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(doc, "result")), 2);
    cJSON_Delete(doc);
}

}  // namespace
}  // namespace upload_test
