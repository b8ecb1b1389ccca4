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

}  // namespace
}  // namespace upload_test
