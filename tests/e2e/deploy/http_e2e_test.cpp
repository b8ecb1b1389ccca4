// Fetching from an HTTP origin and speed tests end to end: the origin as a
// `localnet http` child.
#include <cJSON.h>

#include "deploy_e2e_fixture.h"

namespace {

// Adds a `localnet http` origin to the deploy fixture; TearDown stops it before the base fixture's
// own teardown runs.
class HttpE2E : public DeployE2E {
  protected:
    void TearDown() override {
        origin.stop();
        DeployE2E::TearDown();
    }

    void start_origin() {
        // Both served paths get the same ":kSeed:kSize" suffix; only /shifted carries the further
        // ":shifted" flag.
        const std::string file = ":" + std::to_string(kSeed) + ":" + std::to_string(kSize);
        ASSERT_TRUE(origin.start(
            LOCALNET_PROGRAM,
            {"http", "--file", "/c" + file, "--file", "/shifted" + file + ":shifted"}, "http"))
            << origin.text;
    }

    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(origin.port) + path;
    }

    // Starts from the fixture's default job and puts the URL into its element at index 4 as field
    // 5. It sends message 44 and needs reply 19 within 10 s with field 3 at 0. It then waits up to
    // 180 s for message 17, which it returns, or nullopt if none comes.
    std::optional<ln::Message> run_url_job(ln::GatewayConnection &c, uint64_t id,
                                           const std::string &path) {
        std::vector<ln::Field> f = job(id, {});
        f[4] = ln::array(5, {ln::str_value(url(path))});
        EXPECT_TRUE(c.send(44, f, true));
        auto resp = c.expect(19, 10000ms);
        EXPECT_TRUE(resp.has_value());
        if (resp) {
            EXPECT_EQ(field_uint(*resp, 3), 0u);
        }
        return c.expect(17, 180000ms);
    }

    // Stops the origin first and then parses the number after "connections " in its text, 0 if the
    // word is absent; since the origin is ended, this belongs at a test's end.
    uint64_t connections() {
        origin.stop();
        size_t at = origin.text.find("connections ");
        return at == std::string::npos ? 0 : strtoull(origin.text.c_str() + at + 12, nullptr, 10);
    }

    LocalnetService origin;
};

TEST_F(HttpE2E, UrlJobStoresEveryBlockOverTwoConnections) {
    ASSERT_NO_FATAL_FAILURE(start_origin());
    ASSERT_NO_FATAL_FAILURE(start_hub({}));
    auto c = start_node();
    ASSERT_NE(c, nullptr);
    auto end = run_url_job(*c, 2001, "/c");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(field_uint(*end, 2), 2001u);
    EXPECT_EQ(field_uint(*end, 3), 2u);
    int status = -1;
    std::string out = read_back(&status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(count_of(out, " ok "), kSize / kBlock);
    // The origin must have seen exactly two connections for the whole job.
    EXPECT_EQ(connections(), 2u) << origin.text;
}

// Content-Range naming another range: nothing of it is stored.
TEST_F(HttpE2E, ShiftedRangesFailTheJobWithNothingStored) {
    ASSERT_NO_FATAL_FAILURE(start_origin());
    ASSERT_NO_FATAL_FAILURE(start_hub({}));
    auto c = start_node();
    ASSERT_NE(c, nullptr);
    auto end = run_url_job(*c, 2002, "/shifted");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(field_uint(*end, 3), 3u);
    EXPECT_TRUE(ranges_of(*end).empty());
    int status = -1;
    std::string out = read_back(&status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(count_of(out, " ok "), 0u) << out;
}

// The request's field 5 is 3; the report's run count, done count and detail array must each come
// out as 3. Reply 46 must carry id 2003 with field 4 at 0, and then 47 must bring the JSON report
// in field 5 within 120 s.
TEST_F(HttpE2E, SpeedTestIsAnsweredThenReported) {
    ASSERT_NO_FATAL_FAILURE(start_origin());
    ASSERT_NO_FATAL_FAILURE(start_hub({}));
    auto c = start_node();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->send(45,
                        {ln::bytes(1, Bytes(12, 0x21)), ln::u64(2, 2003), ln::bytes(3, {}),
                         ln::str(4, url("/c")), ln::u32(5, 3), ln::u32(6, 1), ln::u8(7, 5)},
                        true));
    auto started = c->expect(46, 10000ms);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(field_uint(*started, 3), 2003u);
    EXPECT_EQ(field_uint(*started, 4), 0u);
    auto done = c->expect(47, 120000ms);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(field_uint(*done, 3), 2003u);
    const ln::Field *f = done->find(5);
    ASSERT_NE(f, nullptr);
    // A field that is not text becomes "", which cJSON_Parse rejects with a null result, so the
    // next assertion fails instead of reading through a null pointer.
    cJSON *j = cJSON_Parse(ln::as_str(*f).value_or("").c_str());
    ASSERT_NE(j, nullptr);
    const cJSON *runs = cJSON_GetObjectItemCaseSensitive(j, "real_test_times");
    ASSERT_TRUE(cJSON_IsNumber(runs));
    EXPECT_EQ(runs->valueint, 3);
    const cJSON *done_cnt = cJSON_GetObjectItemCaseSensitive(j, "done_cnt");
    ASSERT_TRUE(cJSON_IsNumber(done_cnt));
    EXPECT_EQ(done_cnt->valueint, 3);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(j, "detail")), 3);
    cJSON_Delete(j);
}

}  // namespace
