// The client's byte rules on script text: DesRun, the path decoder and the
// backslash doubling. Plain code: runs on both platforms.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "client_text.h"

namespace {

// Two thousand random strings of 1 to 40 characters from bytes 33 to 122 must survive mode 1
// followed by mode 0 unchanged, and the mode 1 form must never contain a zero byte. The fixed seed
// makes every run identical.
TEST(ClientText, DesRunRoundTripsPrintableText) {
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; round++) {
        std::string text(1 + random() % 40, ' ');
        for (char &c : text) {
            c = static_cast<char>(33 + random() % 90);
        }
        std::string work = text;
        client::des_run(reinterpret_cast<unsigned char *>(work.data()), work.size(), 1);
        EXPECT_EQ(work.find('\0'), std::string::npos);
        client::des_run(reinterpret_cast<unsigned char *>(work.data()), work.size(), 0);
        ASSERT_EQ(work, text);
    }
    // Control and high bytes, 1 to 32 and 128 to 255, go through each mode on its own: length must
    // hold and no zero byte may appear.
    for (int mode : {0, 1}) {
        std::string all;
        for (int b = 1; b < 256; b++) {
            if (b <= 32 || b >= 128) {
                all.push_back(static_cast<char>(b));
            }
        }
        std::string work = all;
        client::des_run(reinterpret_cast<unsigned char *>(work.data()), work.size(), mode);
        EXPECT_EQ(work.size(), all.size());
        EXPECT_EQ(work.find('\0'), std::string::npos) << mode;
    }
    // A lone space does not round-trip: encoding then decoding gives "z".
    std::string blank = " ";
    client::des_run(reinterpret_cast<unsigned char *>(blank.data()), 1, 1);
    client::des_run(reinterpret_cast<unsigned char *>(blank.data()), 1, 0);
    EXPECT_EQ(blank, "z");
}

TEST(ClientText, PathDecoderRefusesWhatItCannotKeep) {
    struct PathCase {
        std::string text;
        bool ok;
        std::u16string want;
    };
    // Each case gives the input, whether decoding succeeds and the buffer it must leave. Refusals
    // must leave an empty string, so a terminator is written even on failure; 255 bytes fit and
    // 256 are refused.
    const PathCase cases[] = {
        {"D:\\cache", true, u"D:\\cache"},
        {"D:\\\xe7\xbc\x93\xe5\xad\x98", true, u"D:\\缓存"},
        {"D:\\\xc3\xa9", true, u"D:\\é"},
        {"D:\\\xe7\xbc", false, u""},          // a lead byte at the end
        {"D:\\\xf0\x9f\x98\x80", false, u""},  // four bytes
        {"D:\\\xc0\xaf", false, u""},          // overlong
        {"D:\\\xed\xa0\x80", false, u""},      // a surrogate
        {"D:\\\x80", false, u""},
        {std::string("D:\\\0x", 5), false, u""},
        {std::string(255, 'a'), true, std::u16string(255, u'a')},
        {std::string(256, 'a'), false, u""},
    };
    for (const PathCase &c : cases) {
        char16_t out[client::kPathBuffer];
        // The length is passed explicitly so that the embedded zero in the "D:\" + NUL case
        // reaches the decoder.
        EXPECT_EQ(client::decode_path_utf8(c.text.data(), c.text.size(), out, client::kPathBuffer),
                  c.ok)
            << c.text;
        EXPECT_EQ(std::u16string(out), c.want) << c.text;
    }
}

TEST(ClientText, BackslashDoublingNeverSplitsAnEscape) {
    char out[client::kRundataPath];
    client::double_backslashes("D:\\a\\b", 6, out, sizeof out);
    EXPECT_STREQ(out, "D:\\\\a\\\\b");
    std::string path(1022, 'a');
    path += "\\";  // the doubled pair would need bytes 1022 and 1023
    path += "bcd";
    // With 1022 'a's the doubled pair cannot fit, so output stops at 1022 characters instead of
    // keeping half an escape.
    size_t n = client::double_backslashes(path.c_str(), path.size(), out, sizeof out);
    EXPECT_EQ(n, 1022u);
    EXPECT_NE(out[n - 1], '\\');
    std::string exact(1021, 'a');
    exact += "\\";
    // With 1021 'a's the pair fits exactly, giving 1023 characters that end in two backslashes.
    n = client::double_backslashes(exact.c_str(), exact.size(), out, sizeof out);
    EXPECT_EQ(n, 1023u);
    EXPECT_EQ(std::string(out + 1021), "\\\\");
}

}  // namespace
