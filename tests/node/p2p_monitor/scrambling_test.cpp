// Monitor text scrambling: the node's codec against the operator tool's bytes
// and libcrypto's RC4, for the default key, an empty key setting and a key of
// its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../../support/test_sys.h"
#include "env/global_setting.h"
#include "localnet/lib/monitor_client.h"
#include "p2p_common/p2p_cmd.h"
#include "p2p_common/p2p_monitor_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// libcrypto's RC4, then XOR 0xDA: the operator tool's side.
Bytes reference(const Bytes &text, const std::string &key) {
    // Delegates to the operator tool's own scramble, so the node's codec is always checked against
    // an implementation outside the node.
    return localnet::monitor::scramble(text, key);
}

// Takes the text by value so the node's codec can scramble the copy in place and return it; the
// node picks its key from the loaded settings, not from an argument.
Bytes node_scramble(Bytes text) {
    // EXPECT rather than ASSERT because the helper must still return a buffer; a nonzero result is
    // reported and the bytes are returned as they stand.
    EXPECT_EQ(0, p2p_monitor_text_encode(text.data(), (uint32_t)text.size()));
    return text;
}

// Settings of a node whose zeph.cfg holds the given [zeph_monitor] lines.
class KeySetting : public ::testing::Test {
  protected:
    // Writes the [zeph_monitor] section under dir/zeph_3/Profiles, matching the profile number 3
    // passed to global_setting_init; callers wrap it in ASSERT_NO_FATAL_FAILURE because a failed
    // ASSERT here only returns from load.
    void load(const std::string &lines) {
        dir = zeph_test::make_temp_dir("zeph_monitor_key.");
        ASSERT_FALSE(dir.empty());
        std::string profiles = dir + "/zeph_3/Profiles";
        ASSERT_TRUE(zeph_test::make_dirs(profiles));
        std::ofstream(profiles + "/zeph.cfg") << "[zeph_monitor]\n" << lines;
        ASSERT_EQ(global_setting_init(dir.c_str(), (int32_t)dir.size(), 3), 0);
        // Set only after init succeeds, so TearDown uninitialises only settings that were actually
        // loaded.
        loaded = true;
    }
    void TearDown() override {
        if (loaded) {
            global_setting_uninit();
        }
        // The folder is removed even when load stopped partway, as long as it was created.
        if (!dir.empty()) {
            EXPECT_TRUE(zeph_test::remove_tree(dir));
        }
    }
    std::string dir;
    bool loaded = false;
};

TEST(MonitorScrambling, GoldenQueryOfTheOperatorTool) {
    const Bytes golden = {0x3e, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x82, 0x11,
                          0x00, 0x00, 0x00, 0x16, 0x8c, 0x42, 0x8a, 0x11, 0x3c, 0xd1,
                          0xd6, 0x73, 0xf7, 0x67, 0xf3, 0x34, 0x0f, 0x01, 0x40, 0xc9};
    std::string text = "{\"client_info\":1}";
    p2p_cmd_monitor m = {};
    m.hdr.type = P2P_CMD_MONITOR_QUERY;
    m.text = text.data();
    m.text_len = (uint32_t)text.size();
    uint32_t size = 0;
    // Two passes: a null buffer of size 0 only reports the needed size, then the second call fills
    // a buffer of exactly that size.
    ASSERT_EQ(0, p2p_cmd_serialize(&m.hdr, nullptr, 0, &size));
    Bytes wire(size);
    ASSERT_EQ(0, p2p_cmd_serialize(&m.hdr, wire.data(), size, &size));
    EXPECT_EQ(golden, wire);
    // The tool given an empty key must yield the same bytes as the node with no key setting, so an
    // empty key means the default.
    EXPECT_EQ(golden, localnet::monitor::query_command(text, ""));

    p2p_cmd_monitor back = {};
    back.hdr.type = P2P_CMD_MONITOR_QUERY;
    // Decoding needs the type set in the header first; the text is compared before
    // p2p_cmd_release(&back.hdr).
    ASSERT_EQ(0, p2p_cmd_decode_monitor(golden.data(), (uint32_t)golden.size(), &back));
    EXPECT_EQ(text, std::string(back.text, back.text_len));
    p2p_cmd_release(&back.hdr);
}

TEST(MonitorScrambling, EveryLengthAgainstLibcrypto) {
    // A fixed seed gives the same inputs on every run; lengths 0 through 300 include the empty
    // text.
    std::mt19937 rng(133);
    for (size_t n = 0; n <= 300; n++) {
        Bytes text(n);
        for (uint8_t &b : text) {
            b = (uint8_t)rng();
        }
        Bytes want = reference(text, "5093718264150937");
        ASSERT_EQ(want, node_scramble(text)) << n;
        ASSERT_EQ(want, localnet::monitor::scramble(text, "")) << "empty: the default";
        // Scrambling the scrambled bytes again must give the text back, so one codec call serves
        // both directions.
        ASSERT_EQ(text, node_scramble(want)) << n;
    }
}

TEST_F(KeySetting, EmptyKeyActsAsTheDefault) {
    // An empty rc4_key line must fall back to the default key, both in p2p_monitor_key and in the
    // bytes produced.
    ASSERT_NO_FATAL_FAILURE(load("rc4_key=\n"));
    EXPECT_STREQ(p2p_monitor_key(), "5093718264150937");
    Bytes text(77, 'q');
    EXPECT_EQ(reference(text, "5093718264150937"), node_scramble(text));
}

TEST_F(KeySetting, KeyOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(load("rc4_key=4242\n"));
    Bytes text(300, 'q');
    EXPECT_EQ(reference(text, "4242"), node_scramble(text));
}

}  // namespace
