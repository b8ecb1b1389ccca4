// The configuration file in the machine's ANSI code page, set through the
// machine root: Linux only (Wine's code page follows the host's locale).
#include <gtest/gtest.h>

#include "config_testing.h"
namespace kq::config {
namespace {

TEST(ConfigLoad, Utf8TextInTheDefaultCodePage) {
    winlib_test::ScratchFolder folder;
    EXPECT_EQ(dump(load_bytes(folder, "[\xe4\xb8\xad]\nk=\xe6\x96\x87")), u"[\u4e2d]k=\u6587;");
}

TEST(ConfigLoad, GbkFileInCodePage936) {
    winlib_test::ScratchFolder folder;
    folder.root().set_fact("os", "codepage", "936");
    config cfg = load_bytes(folder, "[\xd6\xd0]\r\n\xce\xc4=\xd6\xd0\xce\xc4 # x\r\n");
    EXPECT_EQ(dump(cfg), u"[\u4e2d]\u6587=\u4e2d\u6587 ;");
    // Invalid sequences load as far as they parse.
    cfg = load_bytes(folder, "[a]\nk=\x81\nj=2\n");
    EXPECT_EQ(cfg.get_string(u"a", u"j", u""), u"2");
    EXPECT_EQ(cfg.get_item_count(0), 2u);
}

}  // namespace
}  // namespace kq::config
