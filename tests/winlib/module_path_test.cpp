#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"
#include "util/module_path.h"
#include "util/utf.h"

namespace kq {
namespace {

// The library is linked statically, so the module that holds its code is
// this test program, named by its Windows path.
TEST(ModulePath, CurrentModuleIsTheLinkingProgram) {
    compat::testing::ScopedMachineRoot root;
    std::u16string module = get_current_module_path();
    ASSERT_FALSE(module.empty());
    EXPECT_EQ(module, get_current_exe_path());
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string host(exe, static_cast<size_t>(n));
    // Outside the root the program reads back as Z: with the host path.
    std::u16string expected = u"Z:" + utf8_to_utf16(host);
    for (char16_t &c : expected) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    EXPECT_EQ(module, expected);
    EXPECT_EQ(get_current_module_dir(), module.substr(0, module.rfind(u'\\') + 1));
    EXPECT_EQ(get_current_exe_dir(), get_current_module_dir());
}

}  // namespace
}  // namespace kq
