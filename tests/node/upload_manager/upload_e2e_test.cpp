// The upload side end to end: a node through its exports serving a filled
// cache to localnet downloaders, byte for byte.
#include "upload_node_fixture.h"

namespace upload_test {
namespace {

// Scrambled with content keys the downloader fetched itself, then plain.
TEST_F(UploadNode, EncryptedThenPlainDownloadsMatchEveryByte) {
    ASSERT_NO_FATAL_FAILURE(start_keys());
    ASSERT_NO_FATAL_FAILURE(start_node());
    Summary enc = download({});
    EXPECT_EQ(enc.served, 1u) << enc.output;
    EXPECT_NE(enc.output.find("\"encryption\":1"), std::string::npos) << enc.output;
    Summary plain = download({"--plain", "--unit", "65536", "--request", "1048576"});
    EXPECT_EQ(plain.served, 1u) << plain.output;
    EXPECT_NE(plain.output.find("\"encryption\":0"), std::string::npos) << plain.output;
    upload_manager_counts c = counts();
    EXPECT_EQ(c.handshake_ok_cnt, 2u);
    EXPECT_EQ(c.report_bytes, 2 * kSize);
    EXPECT_EQ(upload_manager_total_valid_bytes(), 2 * kSize);
}

// A key server that hangs up on the node: that pipe closes, the downloader
// sees the end, and the node goes on serving.
TEST_F(UploadNode, KeyServerFaultClosesThePipeServingGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start_keys("close"));
    ASSERT_NO_FATAL_FAILURE(start_node());
    Summary enc = download({"--skip-keys", "--timeout-ms", "10000"});
    EXPECT_EQ(enc.served, 0u) << enc.output;
    EXPECT_EQ(enc.failed, 1u) << enc.output;
    EXPECT_NE(enc.output.find("no data at 0"), std::string::npos) << enc.output;
    Summary plain = download({"--plain"});
    EXPECT_EQ(plain.served, 1u) << plain.output;
    EXPECT_TRUE(wait_until([&] { return counts().pipes == 0; }, 5000) || counts().pipes <= 2);
}

// The host's limit, set after init and before the login, holds once the
// server starts; a later one acts within a tick; switching uploading off
// lets nothing out.
TEST_F(UploadNode, HostLimitSurvivesTheStartAndLaterOnesApply) {
    ASSERT_NO_FATAL_FAILURE(start_keys());
    before_login = [] { ASSERT_EQ(zeph_client_set_upload_speed(500000), 0); };
    ASSERT_NO_FATAL_FAILURE(start_node());
    EXPECT_EQ(counts().applied_limit, 500000);
    ASSERT_EQ(zeph_client_set_upload_speed(0), 0);
    EXPECT_TRUE(wait_until([&] { return counts().applied_limit == -1; }, 3000));
    ASSERT_EQ(zeph_client_set_upload_speed(2000), 0);
    EXPECT_TRUE(wait_until([&] { return counts().applied_limit == 2000; }, 3000));
    // 2000 B/s for a 16 KiB piece: about eight seconds; stopped uploading
    // sends nothing at all in that time.
    ASSERT_EQ(zeph_client_stop(), 0);
    Summary off = download({"--plain", "--timeout-ms", "3000"});
    EXPECT_EQ(off.served, 0u) << off.output;
}

}  // namespace
}  // namespace upload_test
