/*
 * Checks the path helpers that split UTF-16 Windows paths into file name, main name, extension,
 * directory, root and upper directory. A table drives the cases, covering backslashes, slashes,
 * mixed separators, trailing separators, dots and empty input. A second test checks which helpers
 * set the last error when no separator is found.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "util/path.h"

namespace kq {
namespace {

// Cuts each code unit to one byte; used only for the trace labels of the ASCII paths below.
std::string narrow(const std::u16string &s) {
    return std::string(s.begin(), s.end());
}

TEST(PathPieces, Table) {
    struct row {
        std::u16string path, name, main, ext, dir, root, upper;
    };
    // Only the last dot splits: "b.tar.gz" gives "b.tar" and "gz". A trailing separator leaves the
    // name empty and drops one level in upper, and "\\" has the root "\\" but an empty upper
    // directory.
    const row rows[] = {
        {u"C:\\a\\b.tar.gz", u"b.tar.gz", u"b.tar", u"gz", u"C:\\a\\", u"C:\\", u"C:\\a\\"},
        {u"C:/a/b.tar.gz", u"b.tar.gz", u"b.tar", u"gz", u"C:/a/", u"C:/", u"C:/a/"},
        {u"C:\\a/b\\", u"", u"", u"", u"C:\\a/b\\", u"C:\\", u"C:\\a/"},
        {u"C:\\a\\b", u"b", u"b", u"", u"C:\\a\\", u"C:\\", u"C:\\a\\"},
        {u"a\\b", u"b", u"b", u"", u"a\\", u"a\\", u"a\\"},
        {u"C:\\a.d\\noext", u"noext", u"noext", u"", u"C:\\a.d\\", u"C:\\", u"C:\\a.d\\"},
        {u"C:\\.hidden", u".hidden", u"", u"hidden", u"C:\\", u"C:\\", u"C:\\"},
        {u"file.", u"file.", u"file", u"", u"", u"", u""},
        {u"abc", u"abc", u"abc", u"", u"", u"", u""},
        {u"\\", u"", u"", u"", u"\\", u"\\", u""},
        {u"", u"", u"", u"", u"", u"", u""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(narrow(r.path));
        EXPECT_EQ(get_file_name(r.path), r.name);
        EXPECT_EQ(get_file_main_name(r.path), r.main);
        EXPECT_EQ(get_file_ext(r.path), r.ext);
        EXPECT_EQ(get_path_dir(r.path), r.dir);
        EXPECT_EQ(get_path_root(r.path), r.root);
        EXPECT_EQ(get_upper_dir(r.path), r.upper);
    }
}

TEST(PathPieces, MissingSeparatorSetsTheLastError) {
    using piece = std::u16string (*)(std::u16string_view);
    // Each of the three directory helpers fails on separator-less or empty input by returning ""
    // with error_bad_argument; on success the last error stays 0.
    for (piece f : {piece(get_path_dir), piece(get_path_root), piece(get_upper_dir)}) {
        SetLastError(0);
        EXPECT_EQ(f(u"C:\\a"), u"C:\\");
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_EQ(f(u"abc"), u"");
        EXPECT_EQ(GetLastError(), error_bad_argument);
        // Reset, because the call before has already set the error.
        SetLastError(0);
        EXPECT_EQ(f(u""), u"");
        EXPECT_EQ(GetLastError(), error_bad_argument);
    }
    // The name and extension helpers return empty without touching the last error.
    SetLastError(0);
    EXPECT_EQ(get_file_name(u""), u"");
    EXPECT_EQ(get_file_ext(u"abc"), u"");
    EXPECT_EQ(GetLastError(), 0u);
}

}  // namespace
}  // namespace kq
