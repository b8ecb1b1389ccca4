// The upload server's timers, reports and figures, inside a running frame
// on the injected clock, logged into localnet's gateway.
#include <cJSON.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "upload_pipe_fixture.h"
#include "zeph_mgr/dmgr.h"

namespace upload_test {
namespace {

namespace ln = localnet::mgr;

// Fixture that drives the upload server on the injected clock, sorts what arrives on the gateway
// connection into reports and everything else, and offers small parsers for the tagged fields of
// those messages.
class ServerTest : public PipeTest {
  protected:
    // Moves the clock second by second, answering the manager's pings and
    // keeping the reports (26) that arrive.
    void run_for(uint64_t ms) {
        // Steps in whole seconds and rounds up, so a request of 58500 ms moves the clock 59 times
        // (moved = 0, 1000, …, 58000).
        for (uint64_t moved = 0; moved < ms; moved += 1000) {
            advance(1000, 1000);
            // Draining after every single step lets each second's timers be answered and their
            // messages collected before the clock moves again.
            drain();
        }
    }
    // Reads at most 50 messages per call, waiting 30 ms for the first and 5 ms for each later one;
    // the first timeout ends the call, and anything beyond 50 is left for the next drain.
    void drain() {
        for (int i = 0; i < 50; i++) {
            auto m = conn->next(std::chrono::milliseconds(i == 0 ? 30 : 5));
            if (!m) {
                return;
            }
            // Message 3 gets a message 4 back whose field 1 holds the id bytes built from 0xA0; it
            // is not stored anywhere.
            if (m->id == 3) {
                conn->send(4, {ln::bytes(1, dmgr_test::id_bytes(0xA0))}, true);
            } else if (m->id == 26) {
                reports.push_back(*m);
            } else {
                // Kept only so a failing assertion can report how many other messages came in.
                others.push_back(*m);
            }
        }
    }
    // A served pipe: handshake, then bytes (64 KiB unless told) in 16 KiB
    // pieces.
    FakeAdapter *served(lp::Handshake h = {}, uint64_t bytes = 65536) {
        // An empty gcid marks a default-constructed handshake, so a caller's own handshake is used
        // as given and only the default falls back to handshake(69, 0).
        if (h.gcid.empty()) {
            h = handshake(69, 0);
        }
        FakeAdapter *f = handshaken(0, h);
        feed(f, lp::request_command(0, bytes, 16384));
        // Expects one 107 per 16 KiB piece, rounded up: 65536 gives (65536 + 16383) / 16384 = 4,
        // and 98304 gives 6.
        EXPECT_TRUE(wait_sent(f, 107, (size_t)((bytes + 16383) / 16384)));
        return f;
    }
    // The records of a report's field 2, parsed.
    static std::vector<std::vector<ln::Field>> items_of(const ln::Message &r) {
        std::vector<std::vector<ln::Field>> out;
        // A missing field 2 or one that is not an array yields no records; a record that fails to
        // parse becomes an empty field list, so the count still matches and uint_of then reads
        // UINT64_MAX from it.
        const ln::Field *f = field(r.fields, 2);
        for (const auto &raw : f != nullptr ? ln::as_array(*f).value_or(std::vector<ln::Bytes>{})
                                            : std::vector<ln::Bytes>{}) {
            auto item = ln::parse_fields(raw.data(), raw.size());
            out.push_back(item.value_or(std::vector<ln::Field>{}));
        }
        return out;
    }
    // Takes the first field with the tag; UINT64_MAX stands for both an absent tag and a
    // non-integer value, so an expectation of a real number fails visibly.
    static uint64_t uint_of(const std::vector<ln::Field> &fields, uint32_t tag) {
        for (const ln::Field &f : fields) {
            if (f.tag == tag) {
                return ln::as_uint(f).value_or(UINT64_MAX);
            }
        }
        return UINT64_MAX;
    }
    // Unlike uint_of, keeps overwriting and so returns the last field with the tag; null when none
    // has it.
    static const ln::Field *field(const std::vector<ln::Field> &fields, uint32_t tag) {
        const ln::Field *found = nullptr;
        for (const ln::Field &f : fields) {
            found = f.tag == tag ? &f : found;
        }
        return found;
    }

    // Both lists grow across every run_for call and are never cleared, so tests index reports by
    // arrival order.
    std::vector<ln::Message> reports, others;
};

TEST_F(ServerTest, ReportsEveryMinuteWithTheDecidedTags) {
    ASSERT_NO_FATAL_FAILURE(
        start_server("[p2p_upload]\nreport_upload_interval_sec=10\n"
                     "idle_close_time_ms=600\n"));
    served();
    // Fifty-eight seconds with no report shows the configured 10 s interval was not used as given.
    run_for(58000);
    EXPECT_EQ(reports.size(), 0u);  // 10 s is raised to 60
    // The window from 58 s to 62 s brackets the 60 s interval, and exactly one report must land in
    // it.
    run_for(4000);
    ASSERT_EQ(reports.size(), 1u);
    const ln::Message &r = reports[0];
    EXPECT_EQ(uint_of(r.fields, 3), 65536u);
    EXPECT_EQ(uint_of(r.fields, 8), 0u);  // sequence
    EXPECT_EQ(uint_of(r.fields, 10), 1u);
    EXPECT_EQ(uint_of(r.fields, 11), 0u);
    EXPECT_EQ(uint_of(r.fields, 12), 0u);
    EXPECT_GE(uint_of(r.fields, 4), 58u);  // a speed sample a tick
    EXPECT_GE(uint_of(r.fields, 5), 1u);
    EXPECT_GT(uint_of(r.fields, 9), 0u);
    ASSERT_NE(field(r.fields, 2), nullptr);
    auto items = ln::as_array(*field(r.fields, 2));
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    auto item = ln::parse_fields((*items)[0].data(), (*items)[0].size());
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(uint_of(*item, 1), 1u);  // p2p_id
    ASSERT_NE(field(*item, 2), nullptr);
    EXPECT_EQ(ln::as_str(*field(*item, 2)).value_or(""), "LOCALNETDL000001");
    EXPECT_EQ(uint_of(*item, 3), 65536u);
    EXPECT_EQ(uint_of(*item, 4), 0u);
    // 127.0.0.1 written as the manager writes every address: its bytes in
    // memory read as a little-endian number.
    EXPECT_EQ(uint_of(*item, 5), 0x0100007Fu);
    EXPECT_EQ(uint_of(*item, 6), 0u);
    ASSERT_NE(field(*item, 8), nullptr);
    EXPECT_EQ(field(*item, 8)->raw, gcid);
    EXPECT_EQ(uint_of(*item, 9), 7u);  // the content-key parameter
    ASSERT_NE(field(*item, 10), nullptr);
    std::string text(field(*item, 10)->raw.begin(), field(*item, 10)->raw.end());
    EXPECT_EQ(text, "localnet downloader");
    // The next minute: cleared, sequence raised.
    run_for(60000);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(uint_of(reports[1].fields, 8), 1u);
    // After a sent report the byte total starts again from zero.
    EXPECT_EQ(uint_of(reports[1].fields, 3), 0u);
    auto none = ln::as_array(*field(reports[1].fields, 2));
    // An absent array and an empty one are both accepted as no entries.
    EXPECT_TRUE(!none.has_value() || none->empty());
}

TEST_F(ServerTest, KeepAliveAfterTheIntervalIdleCloseAfterItsSeconds) {
    ASSERT_NO_FATAL_FAILURE(
        start_server("[p2p_upload]\nsend_keepalive_interval_sec=5\n"
                     "idle_close_time_ms=150\n"));
    FakeAdapter *f = handshaken(0);
    // The pipe is handshaken but never served, so it stays idle; no 105 goes out in the first 58
    // s.
    run_for(58000);
    EXPECT_EQ(sent(f, 105).size(), 0u);  // 5 s is raised to 60
    run_for(4000);
    EXPECT_EQ(sent(f, 105).size(), 1u);
    EXPECT_FALSE(closed(f));
    // At 62 s the pipe was still open; after 90 more seconds it must have been closed.
    run_for(90000);
    EXPECT_TRUE(closed(f));
}

TEST_F(ServerTest, RefusedWhenSwitchedOffOrLoggedOut) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    int rc = 0;
    // Switching the upload off on the kernel thread makes the next accept fail with
    // UPLOAD_ERR_REFUSED; turning it back on makes accept succeed with 0.
    dmgr_test::on_kernel([] { dmgr_set_switch(0); });
    accept(0, &rc);
    EXPECT_EQ(rc, UPLOAD_ERR_REFUSED);
    dmgr_test::on_kernel([] { dmgr_set_switch(1); });
    accept(0, &rc);
    EXPECT_EQ(rc, 0);
    // Closing the gateway connection logs the manager out; waiting for dmgr_is_login_ok to read 0
    // keeps the next accept from racing the logout.
    conn->close();
    ASSERT_TRUE(zeph_test::kernel_wait_for([] { return dmgr_is_login_ok() == 0; }));
    accept(0, &rc);
    EXPECT_EQ(rc, UPLOAD_ERR_REFUSED);
}

TEST_F(ServerTest, FiguresForTheMonitorTheGatewayAndTheHost) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    // Nothing sent yet: the ratio is 0, not a division by zero.
    std::string before;
    // upload_manager_fill_info is called on the kernel thread, before any pipe has been served.
    dmgr_test::on_kernel([&] {
        cJSON *o = cJSON_CreateObject();
        upload_manager_fill_info(o, 1);
        char *text = cJSON_PrintUnformatted(o);
        // cJSON_PrintUnformatted can return null, which is mapped to an empty string so find
        // simply fails.
        before = text != nullptr ? text : "";
        cJSON_free(text);
        cJSON_Delete(o);
    });
    EXPECT_NE(before.find("\"upload_valid_ratio\":0"), std::string::npos) << before;
    served();
    run_for(2000);
    cJSON *o = nullptr;
    // The object is filled on the kernel thread but read here on the test thread, and it is freed
    // at the end of the block.
    dmgr_test::on_kernel([&] {
        o = cJSON_CreateObject();
        upload_manager_fill_info(o, 1);
    });
    EXPECT_EQ(cJSON_GetObjectItem(o, "upload_switch")->valueint, 1);
    // With no configuration given the upper pipe limit reads 200.
    EXPECT_EQ(cJSON_GetObjectItem(o, "upload_upper_pipes")->valueint, 200);
    EXPECT_EQ(cJSON_GetObjectItem(o, "upload_cur_pipes")->valueint, 1);
    EXPECT_EQ(cJSON_GetObjectItem(o, "total_accept_pipe_cnt")->valueint, 1);
    EXPECT_STREQ(cJSON_GetObjectItem(o, "total_upload_valid_bytes")->valuestring, "65536");
    EXPECT_GT(cJSON_GetObjectItem(o, "upload_valid_ratio")->valuedouble, 0.99);
    cJSON *run = cJSON_GetObjectItem(o, "upload_pipe_run_info");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(run, "handshake_ok_cnt")->valueint, 1);
    cJSON *peers = cJSON_GetObjectItem(o, "peer_detail_info");
    ASSERT_EQ(cJSON_GetArraySize(peers), 1);
    std::string line = cJSON_GetArrayItem(peers, 0)->valuestring;
    EXPECT_EQ(line.rfind("peerid : LOCALNETDL000001, external_ip = 127.0.0.1, ", 0), 0u) << line;
    // upload_data(KB) is 65536 / 1024 = 64; the fixed prefix is matched with rfind at 0, and the
    // rest of the line with find.
    EXPECT_NE(line.find("filesize(B) = 8388608, upload_data(KB) = 64, exist_time_sec = "),
              std::string::npos)
        << line;
    cJSON *gcids = cJSON_GetObjectItem(o, "upload_gcid_info");
    ASSERT_EQ(cJSON_GetArraySize(gcids), 1);
    EXPECT_EQ(cJSON_GetArrayItem(gcids, 0)->valueint, 1);
    cJSON_Delete(o);

    mgr_uploading_info_resp resp = {};
    int rc = -1;
    dmgr_test::on_kernel([&] { rc = upload_manager_get_uploading_info(&resp); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(resp.upload_pipe_count, 1u);
    ASSERT_EQ(resp.pipe_ids.count, 1u);
    // The first accepted pipe has id 1; the caller owns pipe_ids.items and releases it with
    // vx_free.
    EXPECT_EQ(((uint64_t *)resp.pipe_ids.items)[0], 1u);
    EXPECT_EQ(resp.total_upload_valid_bytes, 65536u);
    vx_free(resp.pipe_ids.items);

    // The host's getters and the gateway's 29 and 36.
    EXPECT_GT(g_zc_host.upload_max_speed.load(), 0);
    dmgr_test::on_kernel([] {
        dmgr_send_report_client_info();
        dmgr_send_running_info();
    });
    std::optional<ln::Message> m29, m36;
    // Waits up to 100 × 50 ms for both messages 29 and 36 and skips any other id in between.
    for (int i = 0; i < 100 && (!m29 || !m36); i++) {
        auto m = conn->next(std::chrono::milliseconds(50));
        if (m && m->id == 29) {
            m29 = m;
        } else if (m && m->id == 36) {
            m36 = m;
        }
    }
    ASSERT_TRUE(m29 && m36);
    auto info = ln::as_record(*m29->find(2));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(uint_of(*info, 22), 65536u);
    auto running = ln::as_record(*m36->find(2));
    ASSERT_TRUE(running.has_value());
    // Tag 2 of the running info must match the host's upload_max_speed as read at the same moment.
    EXPECT_EQ(uint_of(*running, 2), (uint64_t)g_zc_host.upload_max_speed.load());
    EXPECT_GT(uint_of(*running, 2), 0u);
}

// Entries go out ordered by p2p_id, then peer id, whatever order the peers
// came in; each keeps its own bytes.
TEST_F(ServerTest, ReportListsPeersByP2pIdThenPeerId) {
    ASSERT_NO_FATAL_FAILURE(
        start_server("[p2p_upload]\nreport_upload_interval_sec=60\n"
                     "idle_close_time_ms=600\n"));
    struct Peer {
        uint64_t p2p_id;
        const char *peer_id;
        uint64_t bytes;
    } arrivals[] = {
        {9, "ORDERPEER00000B9", 16384}, {2, "ORDERPEER00000Z2", 32768},
        {9, "ORDERPEER00000A9", 49152}, {0, "ORDERPEER00000Q0", 65536},
        {2, "ORDERPEER00000C2", 81920}, {0xFFFFFFFFFFull, "ORDERPEER00000M0", 98304},
    };
    for (const Peer &p : arrivals) {
        lp::Handshake h = handshake(69, 0);
        h.p2p_id = p.p2p_id;
        h.peer_id = p.peer_id;
        served(h, p.bytes);
    }
    // Sixty-two seconds passes the 60 s interval once, so all six peers fall into a single report.
    run_for(62000);
    ASSERT_EQ(reports.size(), 1u);
    std::vector<std::tuple<uint64_t, std::string, uint64_t>> got, want;
    for (const auto &item : items_of(reports[0])) {
        const ln::Field *peer = field(item, 2);
        got.emplace_back(uint_of(item, 1), peer ? ln::as_str(*peer).value_or("") : "",
                         uint_of(item, 3));
    }
    for (const Peer &p : arrivals) {
        want.emplace_back(p.p2p_id, p.peer_id, p.bytes);
    }
    // std::sort on the tuples orders by p2p_id, then peer id string, then bytes, so for example
    // (2, "…C2") comes before (2, "…Z2") and the 0xFFFFFFFFFF entry comes last.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// More peers in one period than entries kept: the first 4096 get one, in
// order; the report's total (tag 3) still counts every byte, so it exceeds
// the entries' sum by the bytes of the peers beyond. p2p_ids arrive
// scrambled, so entries are inserted everywhere in the kept order.
TEST_F(ServerTest, PeersBeyondTheEntryCapCountInTheTotalOnly) {
    ASSERT_NO_FATAL_FAILURE(
        start_server("[p2p_upload]\nreport_upload_interval_sec=60\n"
                     "idle_close_time_ms=600\nuploading_pipe_cnt_threshold=5000\n"));
    constexpr uint32_t kPeers = 4096 + 5;
    constexpr uint64_t kEach = 16384;
    std::vector<FakeAdapter *> fs;
    std::set<uint64_t> ids;
    for (uint32_t i = 0; i < kPeers; i++) {
        fs.push_back(accept());
    }
    // Bounded: until every pipe sent a command of the type.
    auto all_sent = [&](uint8_t type) {
        // done latches per pipe, so a pipe whose command was already seen is not parsed again on
        // later polls.
        std::vector<bool> done(fs.size(), false);
        return dmgr_test::wait_for(
            [&] {
                size_t n = 0;
                dmgr_test::on_kernel([&] {
                    for (size_t i = 0; i < fs.size(); i++) {
                        // Delivers pending input before reading the output, so a command the pipe
                        // has only just produced is counted.
                        fs[i]->deliver();
                        for (const Sent &c :
                             done[i] ? std::vector<Sent>{} : commands(fs[i]->output)) {
                            done[i] = done[i] || c.type == type;
                        }
                        n += done[i] ? 1 : 0;
                    }
                });
                return n == fs.size();
            },
            std::chrono::milliseconds(60000));
    };
    dmgr_test::on_kernel([&] {
        for (uint32_t i = 0; i < kPeers; i++) {
            lp::Handshake h = handshake(69, 0);
            // The product wraps mod 2^32, and an odd multiplier is invertible there, so the 4101
            // values are distinct; the +1 after widening keeps them nonzero. For example, i = 0
            // gives 1 and i = 1 gives 2654435762.
            h.p2p_id = (uint64_t)(i * 2654435761u) + 1;  // odd multiplier: distinct
            ids.insert(h.p2p_id);
            fs[i]->feed(lp::handshake_command(h));
            fs[i]->deliver();
        }
    });
    // 101 is awaited after the handshakes and 107 after the requests, so every pipe is served
    // before the clock runs.
    ASSERT_TRUE(all_sent(101));
    dmgr_test::on_kernel([&] {
        for (FakeAdapter *f : fs) {
            f->feed(lp::request_command(0, kEach, 16384));
            f->deliver();
        }
    });
    ASSERT_TRUE(all_sent(107));
    run_for(62000);
    ASSERT_EQ(reports.size(), 1u);
    auto items = items_of(reports[0]);
    ASSERT_EQ(items.size(), 4096u);
    // previous must strictly increase, which shows the kept entries are both sorted and free of
    // duplicates.
    uint64_t sum = 0, previous = 0;
    for (size_t i = 0; i < items.size(); i++) {
        const uint64_t id = uint_of(items[i], 1);
        EXPECT_EQ(ids.count(id), 1u) << id;
        if (i > 0) {
            EXPECT_LT(previous, id) << "entry " << i;
        }
        previous = id;
        sum += uint_of(items[i], 3);
    }
    // The entries cover 4096 × 16384 = 67108864 bytes, while the total is 4101 × 16384 = 67190784,
    // which is 81920 more.
    EXPECT_EQ(sum, 4096 * kEach);
    EXPECT_EQ(uint_of(reports[0].fields, 3), kPeers * kEach);
}

// get_uploading_info's run time is the node's time online, not the upload
// server's: the server starts with the login, 200 s after the node.
TEST_F(ServerTest, UploadingInfoRunTimeIsTheNodesOnlineTime) {
    // The node has been up 200 s when the server starts, so after the 30 s run the reported run
    // time must be 200 + 30 = 230.
    ASSERT_NO_FATAL_FAILURE(start_server("", 200000));
    served();
    run_for(30000);
    ASSERT_TRUE(dmgr_test::gw_send(*conn, MGR_MSG_GET_UPLOADING_INFO));
    auto m = conn->expect(MGR_MSG_GET_UPLOADING_INFO_RESP, std::chrono::milliseconds(5000));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(uint_of(m->fields, 5), 230u);
    EXPECT_EQ(uint_of(m->fields, 3), 1u);
    EXPECT_EQ(uint_of(m->fields, 4), 65536u);
}

// A report the manager cannot send (logged out) keeps the statistics for the
// next attempt after the login.
TEST_F(ServerTest, UnsentReportKeepsItsStatistics) {
    ASSERT_NO_FATAL_FAILURE(
        start_server("[p2p_upload]\nreport_upload_interval_sec=60\n"
                     "idle_close_time_ms=900\n"));
    served();
    // Logging out before the interval ends leaves the first report with no gateway to go to.
    conn->close();
    ASSERT_TRUE(zeph_test::kernel_wait_for([] { return dmgr_is_login_ok() == 0; }));
    run_for(65000);
    EXPECT_EQ(reports.size(), 0u);
    std::unique_ptr<ln::GatewayConnection> again;
    std::atomic<bool> done{false};
    // Accepts on another thread, because the reconnect only happens while this thread advances the
    // clock.
    std::thread t([&] {
        again = g.accept(std::chrono::milliseconds(20000));
        done = true;
    });
    // The manager reconnects on its back-off timer, which runs on the clock.
    for (int i = 0; i < 200 && !done.load(); i++) {
        advance(1000, 1000);
    }
    t.join();
    ASSERT_NE(again, nullptr);
    // Answers the new connection's login, then swaps it in as conn so drain reads from it.
    ASSERT_TRUE(again->send(2, dmgr_test::login_resp(0, 1), false));
    conn = std::move(again);
    ASSERT_TRUE(zeph_test::kernel_wait_for([] { return dmgr_is_login_ok() == 1; }));
    // The first report after the login, at the latest one interval on.
    for (int i = 0; i < 130 && reports.empty(); i++) {
        run_for(1000);
    }
    ASSERT_GE(reports.size(), 1u) << "state " << dmgr_test::state() << ", report_seq "
                                  << counts().report_seq << ", other messages " << others.size();
    // The unsent report's 64 KiB and its sequence number 0 are both still there on the first
    // report after the login.
    EXPECT_EQ(uint_of(reports[0].fields, 3), 65536u);
    EXPECT_EQ(uint_of(reports[0].fields, 8), 0u);
    auto items = ln::as_array(*field(reports[0].fields, 2));
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(items->size(), 1u);
}

}  // namespace
}  // namespace upload_test
