// The programs' script-error box: the label before the error text.
#include "script/script_error_box.h"

#include <gtest/gtest.h>

#include "kqwin32/testing.h"

namespace {

// Each call returns 0 and shows one box. A null label or null text counts as empty, and " @ " plus
// the text follows the label only when text is given, so (nullptr, "label") shows just "label".
TEST(ScriptErrorBoxTest, LabelThenTextInOneBoxEach) {
    compat::testing::ScopedMachineRoot root;
    EXPECT_EQ(kq::OnScriptError("boom", u"CLuaEvent::Call"), 0);
    EXPECT_EQ(kq::OnScriptError("bad", nullptr), 0);
    EXPECT_EQ(kq::OnScriptError(nullptr, u"label"), 0);
    EXPECT_EQ(kq::OnScriptError(nullptr, nullptr), 0);
    const std::string caption = "为了帮助我们改进质量,请反馈此脚本错误";
    auto ui = root.ui();
    // The machine root logs each box shown as its call name, text, caption and two more fields;
    // all four boxes must reach it.
    ASSERT_EQ(ui.size(), 4u);
    EXPECT_EQ(ui[0], (std::vector<std::string>{"MessageBoxW", "CLuaEvent::Call @ boom", caption,
                                               "0x10", "1"}));
    EXPECT_EQ(ui[1][1], " @ bad");
    EXPECT_EQ(ui[2][1], "label");
    EXPECT_EQ(ui[3][1], "");
}

}  // namespace
