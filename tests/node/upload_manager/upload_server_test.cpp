// The upload server's timers, reports and figures, inside a running frame
// on the injected clock, logged into localnet's gateway.
#include <cJSON.h>

#include "upload_pipe_fixture.h"
#include "zeph_mgr/dmgr.h"

namespace upload_test {
namespace {

namespace ln = localnet::mgr;

class ServerTest : public PipeTest {
  protected:
    // Moves the clock second by second, answering the manager's pings and
    // keeping the reports (26) that arrive.
    void run_for(uint64_t ms) {
        for (uint64_t moved = 0; moved < ms; moved += 1000) {
            advance(1000, 1000);
            drain();
        }
    }
    void drain() {
        for (int i = 0; i < 50; i++) {
            auto m = conn->next(std::chrono::milliseconds(i == 0 ? 30 : 5));
            if (!m) {
                return;
            }
            if (m->id == 3) {
                conn->send(4, {ln::bytes(1, dmgr_test::id_bytes(0xA0))}, true);
            } else if (m->id == 26) {
                reports.push_back(*m);
            } else {
                others.push_back(*m);
            }
        }
    }
    // A served pipe: handshake, then 64 KiB in four pieces.
    FakeAdapter *served() {
        FakeAdapter *f = handshaken(0, handshake(69, 0));
        feed(f, lp::request_command(0, 65536, 16384));
        EXPECT_TRUE(wait_sent(f, 107, 4));
        return f;
    }
    static uint64_t uint_of(const std::vector<ln::Field> &fields, uint32_t tag) {
        for (const ln::Field &f : fields) {
            if (f.tag == tag) {
                return ln::as_uint(f).value_or(UINT64_MAX);
            }
        }
        return UINT64_MAX;
    }
    static const ln::Field *field(const std::vector<ln::Field> &fields, uint32_t tag) {
        const ln::Field *found = nullptr;
        for (const ln::Field &f : fields) {
            found = f.tag == tag ? &f : found;
        }
        return found;
    }

    std::vector<ln::Message> reports, others;
};

TEST_F(ServerTest, ReportsEveryMinuteWithTheDecidedTags) {
    ASSERT_NO_FATAL_FAILURE(
        start_server("[p2p_upload]\nreport_upload_interval_sec=10\n"
                     "idle_close_time_ms=600\n"));
    served();
    run_for(58000);
    EXPECT_EQ(reports.size(), 0u);  // 10 s is raised to 60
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
    EXPECT_EQ(uint_of(reports[1].fields, 3), 0u);
    auto none = ln::as_array(*field(reports[1].fields, 2));
    EXPECT_TRUE(!none.has_value() || none->empty());
}

TEST_F(ServerTest, KeepAliveAfterTheIntervalIdleCloseAfterItsSeconds) {
    ASSERT_NO_FATAL_FAILURE(
        start_server("[p2p_upload]\nsend_keepalive_interval_sec=5\n"
                     "idle_close_time_ms=150\n"));
    FakeAdapter *f = handshaken(0);
    run_for(58000);
    EXPECT_EQ(sent(f, 105).size(), 0u);  // 5 s is raised to 60
    run_for(4000);
    EXPECT_EQ(sent(f, 105).size(), 1u);
    EXPECT_FALSE(closed(f));
    run_for(90000);
    EXPECT_TRUE(closed(f));
}

TEST_F(ServerTest, RefusedWhenSwitchedOffOrLoggedOut) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    int rc = 0;
    dmgr_test::on_kernel([] { dmgr_set_switch(0); });
    accept(0, &rc);
    EXPECT_EQ(rc, UPLOAD_ERR_REFUSED);
    dmgr_test::on_kernel([] { dmgr_set_switch(1); });
    accept(0, &rc);
    EXPECT_EQ(rc, 0);
    conn->close();
    ASSERT_TRUE(zeph_test::kernel_wait_for([] { return dmgr_is_login_ok() == 0; }));
    accept(0, &rc);
    EXPECT_EQ(rc, UPLOAD_ERR_REFUSED);
}

TEST_F(ServerTest, FiguresForTheMonitorTheGatewayAndTheHost) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    // Nothing sent yet: the ratio is 0, not a division by zero.
    std::string before;
    dmgr_test::on_kernel([&] {
        cJSON *o = cJSON_CreateObject();
        upload_manager_fill_info(o, 1);
        char *text = cJSON_PrintUnformatted(o);
        before = text != nullptr ? text : "";
        cJSON_free(text);
        cJSON_Delete(o);
    });
    EXPECT_NE(before.find("\"upload_valid_ratio\":0"), std::string::npos) << before;
    served();
    run_for(2000);
    cJSON *o = nullptr;
    dmgr_test::on_kernel([&] {
        o = cJSON_CreateObject();
        upload_manager_fill_info(o, 1);
    });
    EXPECT_EQ(cJSON_GetObjectItem(o, "upload_switch")->valueint, 1);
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
    EXPECT_EQ(uint_of(*running, 2), (uint64_t)g_zc_host.upload_max_speed.load());
    EXPECT_GT(uint_of(*running, 2), 0u);
}

// A report the manager cannot send (logged out) keeps the statistics for the
// next attempt after the login.
TEST_F(ServerTest, UnsentReportKeepsItsStatistics) {
    ASSERT_NO_FATAL_FAILURE(
        start_server("[p2p_upload]\nreport_upload_interval_sec=60\n"
                     "idle_close_time_ms=900\n"));
    served();
    conn->close();
    ASSERT_TRUE(zeph_test::kernel_wait_for([] { return dmgr_is_login_ok() == 0; }));
    run_for(65000);
    EXPECT_EQ(reports.size(), 0u);
    std::unique_ptr<ln::GatewayConnection> again;
    std::atomic<bool> done{false};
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
    ASSERT_TRUE(again->send(2, dmgr_test::login_resp(0, 1), false));
    conn = std::move(again);
    ASSERT_TRUE(zeph_test::kernel_wait_for([] { return dmgr_is_login_ok() == 1; }));
    // The first report after the login, at the latest one interval on.
    for (int i = 0; i < 130 && reports.empty(); i++) {
        run_for(1000);
    }
    ASSERT_GE(reports.size(), 1u) << "state " << dmgr_test::state() << ", report_seq "
                                  << counts().report_seq << ", other messages " << others.size();
    EXPECT_EQ(uint_of(reports[0].fields, 3), 65536u);
    EXPECT_EQ(uint_of(reports[0].fields, 8), 0u);
    auto items = ln::as_array(*field(reports[0].fields, 2));
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(items->size(), 1u);
}

}  // namespace
}  // namespace upload_test
