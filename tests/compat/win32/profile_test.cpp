/*
 * Exercises GetPrivateProfileString, GetPrivateProfileInt and WritePrivateProfileString against
 * INI files in a fresh root per test. Each file is written on the host with write_file and then
 * addressed by its C: path, so path mapping is exercised along with parsing. The get helper fills
 * its buffer with '#' before the call and keeps only the returned count, which makes truncation
 * and list NULs visible. Write tests compare the raw file bytes to pin down layout, encoding and
 * line ends. Later tests cover encodings, where files go, the size cap and two concurrent writers.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "kqwin32/children.h"
#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::read_file;
using compat::testing::ScopedMachineRoot;
using compat::testing::write_file;

// A sample covering the parsing rules: a comment line that contains an =, case-differing duplicate
// sections and keys, an empty value, padding, and balanced, unbalanced and inner quotes.
const char kConfig[] =
    "; kept = not a key\n"
    "[Setup]\n"
    "FinishTime = 1700000000\n"
    "Empty=\n"
    "  Spaced   =   a b c   \n"
    "Quoted=\"  padded  \"\n"
    "Single='x'\n"
    "Unbalanced=\"x\n"
    "Inner=a\"b\"\n"
    "[setup]\n"
    "Dup=second section\n"
    "[ Other ]\n"
    "key=1\n"
    "KEY=2\n";

// size is in characters. When returned is given, it receives the function's count, which for a
// list includes the NULs between names.
std::u16string get(const char16_t *section, const char16_t *key, const char16_t *fallback,
                   const char16_t *file, DWORD size = 256, DWORD *returned = nullptr) {
    std::u16string buffer(size, u'#');
    DWORD n = GetPrivateProfileStringW(section, key, fallback, buffer.data(), size, file);
    if (returned != nullptr) {
        *returned = n;
    }
    return buffer.substr(0, n);
}

TEST(ProfileTest, ReadingRules) {
    ScopedMachineRoot root;
    write_file(root.host("drives/c/config.ini"), kConfig);
    const char16_t *file = u"C:\\config.ini";
    struct Case {
        const char16_t *section;
        const char16_t *key;
        const char16_t *fallback;
        std::u16string expected;
    };
    // Sections and keys match without case. In a repeated section only the first counts, so Dup is
    // not found. Blanks around key, = and value are trimmed. A matching pair of double or single
    // quotes is stripped, but an unbalanced or inner quote stays. The fallback loses trailing
    // blanks, and a null fallback gives an empty string. A line starting with ; is never a key. Of
    // duplicate keys the first wins, so Other/Key is 1. Section names are trimmed inside the
    // brackets.
    const Case cases[] = {
        {u"Setup", u"FinishTime", u"-", u"1700000000"},
        {u"SETUP", u"finishtime", u"-", u"1700000000"},
        {u"Setup", u"Empty", u"default", u""},
        {u"Setup", u"Missing", u"default", u"default"},
        {u"Setup", u"Missing", u"default \t ", u"default"},
        {u"Setup", u"Missing", nullptr, u""},
        {u"Setup", u"Spaced", u"-", u"a b c"},
        {u"Setup", u"Quoted", u"-", u"  padded  "},
        {u"Setup", u"Single", u"-", u"x"},
        {u"Setup", u"Unbalanced", u"-", u"\"x"},
        {u"Setup", u"Inner", u"-", u"a\"b\""},
        {u"Setup", u"Dup", u"first section only", u"first section only"},
        {u"Setup", u"; kept", u"comment", u"comment"},
        {u"other", u"Key", u"-", u"1"},
        {u"Absent", u"key", u"d", u"d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(compat::to_utf8(c.section) + "/" + compat::to_utf8(c.key));
        EXPECT_EQ(get(c.section, c.key, c.fallback, file), c.expected);
    }
    // A missing file gives the default too.
    EXPECT_EQ(get(u"Setup", u"FinishTime", u"none", u"C:\\absent.ini"), u"none");
    // The default is returned, and the last error still says the file was missing.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(ProfileTest, ListsAndTruncation) {
    ScopedMachineRoot root;
    write_file(root.host("drives/c/config.ini"), kConfig);
    const char16_t *file = u"C:\\config.ini";
    using namespace std::string_literals;
    DWORD n = 0;
    // With a null section the result lists each section once. Setup\0Other\0 is 5+1+5+1 = 12
    // characters, the count returned, and the repeated [setup] adds no entry.
    EXPECT_EQ(get(nullptr, nullptr, u"-", file, 256, &n), u"Setup\0Other\0"s);
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(get(u"other", nullptr, u"-", file), u"key\0"s);  // each name once
    // Key names come in file order with their file spelling, taken from the first Setup section
    // only.
    EXPECT_EQ(get(u"setup", nullptr, u"-", file),
              u"FinishTime\0Empty\0Spaced\0Quoted\0Single\0Unbalanced\0Inner\0"s);
    // An absent section lists nothing and returns 0.
    EXPECT_EQ(get(u"Absent", nullptr, u"-", file, 256, &n), u"");
    EXPECT_EQ(n, 0u);

    // A cut string keeps nSize - 1 characters; a cut list nSize - 2 and two NULs.
    std::u16string buffer(16, u'#');
    // With nSize 5, 1700000000 is cut to 1700 plus a NUL, and 4 is returned; the '#' after it
    // shows nothing more was written.
    EXPECT_EQ(GetPrivateProfileStringW(u"Setup", u"FinishTime", u"", buffer.data(), 5, file), 4u);
    EXPECT_EQ(buffer.substr(0, 6), u"1700\0#"s);
    buffer.assign(16, u'#');
    // With nSize 9 the list keeps 7 characters, Setup\0O, then two NULs, and 7 is returned.
    EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, u"", buffer.data(), 9, file), 7u);
    EXPECT_EQ(buffer.substr(0, 10), u"Setup\0O\0\0#"s);
    buffer.assign(16, u'#');
    // A cut default follows the string rule: 3 characters and a NUL.
    EXPECT_EQ(GetPrivateProfileStringW(u"Setup", u"Missing", u"defaults", buffer.data(), 4, file),
              3u);
    EXPECT_EQ(buffer.substr(0, 5), u"def\0#"s);

    // The ANSI form counts bytes.
    char ansi[8];
    // Eight bytes hold 7 digits and a NUL.
    EXPECT_EQ(
        GetPrivateProfileStringA("Setup", "FinishTime", "", ansi, sizeof ansi, "C:\\config.ini"),
        7u);
    EXPECT_EQ(std::string(ansi), "1700000");
}

TEST(ProfileTest, Integers) {
    ScopedMachineRoot root;
    // Values cover a sign, hex prefixes, trailing junk, quotes and a number too large for 32 bits.
    write_file(root.host("drives/c/n.ini"),
               "[n]\n"
               "plain=42\nnegative=-5\nplus=+3\nhex=0x1F\nhex2= 0X10 \ntrailing=12abc\n"
               "word=abc\nempty=\nquoted=\"9\"\nbare_hex=0x\nbig=4294967297\n");
    struct Case {
        const char16_t *key;
        UINT expected;
    };
    // Only the leading number counts, so 12abc is 12 and abc is 0. A 0x or 0X prefix reads hex, so
    // 0x1F is 31, while a bare 0x is 0. Quotes are stripped, giving 9, and the key lookup ignores
    // case. -5 comes back as its unsigned wrap. 4294967297 is 2^32 + 1 and wraps to 1. A missing
    // key gives the default, 7.
    const Case cases[] = {
        {u"plain", 42},    {u"negative", static_cast<UINT>(-5)},
        {u"plus", 3},      {u"hex", 31},
        {u"hex2", 16},     {u"HEX", 31},
        {u"trailing", 12}, {u"word", 0},
        {u"empty", 0},     {u"quoted", 9},
        {u"bare_hex", 0},  {u"big", 1},
        {u"missing", 7},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GetPrivateProfileIntW(u"N", c.key, 7, u"C:\\n.ini"), c.expected)
            << compat::to_utf8(c.key);
    }
    EXPECT_EQ(GetPrivateProfileIntA("n", "plain", 7, "C:\\n.ini"), 42u);
    // A missing file gives the default as well, here -1 seen as a UINT.
    EXPECT_EQ(GetPrivateProfileIntW(u"n", u"plain", -1, u"C:\\absent.ini"), static_cast<UINT>(-1));
}

TEST(ProfileTest, WritesKeepCommentsOrderAndLineEnds) {
    ScopedMachineRoot root;
    std::string path = root.host("drives/c/Profiles/config.ini");
    compat::testing::make_dirs(root.host("drives/c/Profiles"));
    // A CRLF file with an inline comment, a note line, a blank line, and a final line that has no
    // line end.
    write_file(path,
               "; product settings\r\n"
               "[CacheDir]\r\n"
               "DirPath = D:\\cache  ; where\r\n"
               "; a note\r\n"
               "\r\n"
               "[SetUp]\r\n"
               "ImageCount=3\r\n"
               "[Gone]\r\n"
               "a=1\r\n"
               "[Last]\r\n"
               "x=1");
    const char16_t *file = u"C:\\Profiles\\config.ini";
    // A key matched without case keeps its file spelling. The rewritten line drops the spaces and
    // the inline comment.
    EXPECT_TRUE(WritePrivateProfileStringW(u"cachedir", u"DIRPATH", u"E:\\c", file));
    // A new key goes after the section's last non-blank line, so Added lands after "; a note" and
    // before the blank line.
    EXPECT_TRUE(WritePrivateProfileStringW(u"CacheDir", u"Added", u"1", file));
    // FinishTime is added while ImageCount is still present, and is left alone in SetUp once
    // ImageCount is deleted.
    EXPECT_TRUE(WritePrivateProfileStringW(u"SetUp", u"FinishTime", u"1700000000", file));
    // A null value deletes the key, and deleting a missing key still succeeds. A null key removes
    // the whole section, lines and all.
    EXPECT_TRUE(WritePrivateProfileStringW(u"SetUp", u"ImageCount", nullptr, file));
    EXPECT_TRUE(WritePrivateProfileStringW(u"SetUp", u"Absent", nullptr, file));
    EXPECT_TRUE(WritePrivateProfileStringW(u"GONE", nullptr, nullptr, file));
    // A new section is appended after a blank line, and the old last line, which had no line end,
    // gets CRLF like the rest.
    EXPECT_TRUE(WritePrivateProfileStringW(u"New", u"k", u"v", file));
    EXPECT_EQ(read_file(path),
              "; product settings\r\n"
              "[CacheDir]\r\n"
              "DirPath=E:\\c\r\n"
              "; a note\r\n"
              "Added=1\r\n"
              "\r\n"
              "[SetUp]\r\n"
              "FinishTime=1700000000\r\n"
              "[Last]\r\n"
              "x=1\r\n"
              "\r\n"
              "[New]\r\n"
              "k=v\r\n");
    EXPECT_EQ(get(u"new", u"K", u"-", file), u"v");
}

TEST(ProfileTest, Utf16FilesStayUtf16) {
    ScopedMachineRoot root;
    std::u16string text = u"[Install]\nName=\u4E2D\u6587\n";
    // The file is built as UTF-16LE: an FF FE byte order mark, then each code unit low byte first,
    // with LF line ends.
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    std::string path = root.host("drives/c/BindingConfig.ini");
    write_file(path, bytes);
    EXPECT_EQ(get(u"install", u"name", u"-", u"C:\\BindingConfig.ini"), u"\u4E2D\u6587");
    EXPECT_TRUE(
        WritePrivateProfileStringW(u"Install", u"Other", u"\u00E9", u"C:\\BindingConfig.ini"));
    std::u16string expected = u"[Install]\nName=\u4E2D\u6587\nOther=\u00E9\n";
    std::string written = read_file(path);
    // The rewritten file must still be the mark plus two bytes per code unit, with LF kept and the
    // new line appended in UTF-16.
    ASSERT_EQ(written.size(), 2 + 2 * expected.size());
    EXPECT_EQ(written.substr(0, 2), "\xFF\xFE");
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(written[2 + 2 * i]) |
                      static_cast<unsigned char>(written[3 + 2 * i]) << 8,
                  expected[i])
            << i;
    }
}

TEST(ProfileTest, AnsiFormsUseTheMachineCodePage) {
    ScopedMachineRoot root;
    // The A forms convert text through this code page, which is set as a machine fact.
    root.set_fact("os", "codepage", "936");
    // "中文" in GBK.
    const std::string gbk = "\xD6\xD0\xCE\xC4";
    EXPECT_TRUE(WritePrivateProfileStringA("peerid", "rand", gbk.c_str(), "C:\\pub_store.dat"));
    // A new file gets CRLF line ends, and the A value is stored as the same bytes that were
    // passed.
    EXPECT_EQ(read_file(root.host("drives/c/pub_store.dat")), "[peerid]\r\nrand=" + gbk + "\r\n");
    char buffer[2048];
    // The A form returns the 4 bytes of the value, not 2 characters.
    EXPECT_EQ(GetPrivateProfileStringA("PEERID", "RAND", "000", buffer, sizeof buffer,
                                       "C:\\pub_store.dat"),
              4u);
    EXPECT_EQ(std::string(buffer), gbk);
    // The W form decodes the same stored bytes through code page 936 into the two characters.
    EXPECT_EQ(get(u"peerid", u"rand", u"-", u"C:\\pub_store.dat"), u"\u4E2D\u6587");
}

TEST(ProfileTest, WhereFilesGo) {
    ScopedMachineRoot root;
    // The file is created; its folder is not.
    EXPECT_FALSE(WritePrivateProfileStringW(u"s", u"k", u"v", u"C:\\NoFolder\\x.ini"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(::access(root.host("drives/c/NoFolder").c_str(), F_OK) == 0);

    // A bare name lives in the Windows folder.
    compat::testing::make_dirs(root.host("drives/c/Windows"));
    // A name without a directory goes to C:\Windows, which must exist. The file name is matched
    // without case, so BARE.INI reads it back.
    EXPECT_TRUE(WritePrivateProfileStringW(u"s", u"k", u"v", u"bare.ini"));
    EXPECT_EQ(read_file(root.host("drives/c/Windows/bare.ini")), "[s]\r\nk=v\r\n");
    EXPECT_EQ(get(u"s", u"k", u"-", u"BARE.INI"), u"v");

    // Z: is read-only; so is a file without write bits.
    EXPECT_FALSE(WritePrivateProfileStringW(u"s", u"k", u"v", u"Z:\\tmp\\x.ini"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::string locked = root.host("drives/c/locked.ini");
    write_file(locked, "[s]\nk=old\n");
    ::chmod(locked.c_str(), 0444);
    // The host file has its write bits removed; the write is refused and the old content stays.
    EXPECT_FALSE(WritePrivateProfileStringW(u"s", u"k", u"new", u"C:\\locked.ini"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_file(locked), "[s]\nk=old\n");
}

TEST(ProfileTest, FilesOver16MiBAreRefused) {
    ScopedMachineRoot root;
    std::string big = "[s]\nk=v\n";
    // KQ_PROFILE_MAX_BYTES of filler plus the header puts the file just over the cap.
    big.append(compat::KQ_PROFILE_MAX_BYTES, ';');
    std::string path = root.host("drives/c/big.ini");
    write_file(path, big);
    EXPECT_EQ(get(u"s", u"k", u"default", u"C:\\big.ini"), u"default");
    EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
    EXPECT_FALSE(WritePrivateProfileStringW(u"s", u"k", u"w", u"C:\\big.ini"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The refused write did not touch the file: its size is unchanged.
    EXPECT_EQ(static_cast<size_t>(st.st_size), big.size());
}

TEST(ProfileTest, WritersInTwoProcessesLoseNothing) {
    ScopedMachineRoot root;
    constexpr int kWrites = 150;
    // Two child processes each write 150 distinct keys to one file. Any failed write makes that
    // child report false.
    EXPECT_TRUE(compat::testing::run_in_children(2, [&](int p) {
        int failures = 0;
        for (int i = 0; i < kWrites; ++i) {
            std::u16string key = u"p" + compat::u16_from_int(p) + u"-" + compat::u16_from_int(i);
            failures += !WritePrivateProfileStringW(u"shared", key.c_str(), u"1", u"C:\\s.ini");
        }
        return failures == 0;
    }));
    // A 65536-character buffer holds the whole key list, which is split at each NUL into a set.
    std::u16string list = get(u"shared", nullptr, u"", u"C:\\s.ini", 65536);
    std::set<std::u16string> keys;
    for (size_t start = 0; start < list.size();) {
        size_t nul = list.find(u'\0', start);
        keys.insert(list.substr(start, nul - start));
        start = nul + 1;
    }
    // All 300 keys must be present, so neither process's save overwrote the other's change.
    EXPECT_EQ(keys.size(), 2u * kWrites);
    EXPECT_EQ(get(nullptr, nullptr, u"", u"C:\\s.ini"), std::u16string(u"shared\0", 7));
    // The saves leave no temporary files behind.
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(root.host("drives/c").c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            // Skips . and .. but keeps every other name, dot files included, so a leftover hidden
            // temporary file would show up.
            if (entry->d_name[0] != '.' || entry->d_name[1] > '.') {
                names.push_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    EXPECT_EQ(names, std::vector<std::string>{"s.ini"});
}

}  // namespace
