// File cases only Windows gives.
#include "platform/vx_fs.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

// The index database's path goes to SQLite in UTF-8; é is 0xE9 in the
// Western code page.
TEST(FsWin32Test, PathToUtf8ConvertsFromTheAnsiCodePage) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "code page " << GetACP();
    }
    char buf[32] = "C:\\caf\xE9\\index.db";
    ASSERT_EQ(vx_fs_path_to_utf8(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "C:\\caf\xC3\xA9\\index.db");
    char tight[4] = "\xE9\xE9\xE9";  // six bytes in UTF-8 do not fit
    EXPECT_EQ(vx_fs_path_to_utf8(tight, sizeof tight), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
