/*
 * Checks the compat C runtime layer against a fresh machine root per test, whose C: drive is a
 * host folder: the splitter that parses a command line as cmd does, crt_system's narrow support
 * for rd and del and its refusal of anything else, the lines logged to calls.log with their exit
 * codes, and the file calls fopen, mkdir, rmdir, remove and findfirst with their errno values.
 * Results are checked on the host side with plain POSIX calls, through the c() path mapping.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::make_dirs;
using compat::testing::read_file;
using compat::testing::ScopedMachineRoot;
using compat::testing::write_file;

class CrtTest : public ::testing::Test {
  protected:
    std::string c(const std::string &relative) { return root.host("drives/c/" + relative); }
    // lstat rather than stat, so a symbolic link counts as present even if its target is gone, and
    // its target is never followed.
    bool exists(const std::string &relative) {
        struct stat st;
        return ::lstat(c(relative).c_str(), &st) == 0;
    }
    // The "cmd" lines of calls.log as {line, exit code}.
    std::vector<std::pair<std::string, std::string>> cmd_lines() {
        // Only three-field entries whose first field is "cmd" are taken: the line as given and its
        // exit code as text.
        std::vector<std::pair<std::string, std::string>> lines;
        for (const auto &fields : root.calls()) {
            if (fields.size() == 3 && fields[0] == "cmd") {
                lines.emplace_back(fields[1], fields[2]);
            }
        }
        return lines;
    }
    ScopedMachineRoot root;
};

// --- the command line splitter ---

struct SplitCase {
    // The raw command line; name is the expected first word, exactly as written.
    const char16_t *line;
    const char16_t *name;
    std::vector<std::u16string> arguments;  // switches written as "/x"
};

// Turns parsed arguments back into text, putting a leading "/" on switches so they compare against
// the table's strings.
std::vector<std::u16string> flatten(const compat::ParsedCommand &command) {
    std::vector<std::u16string> out;
    for (const auto &argument : command.arguments) {
        out.push_back((argument.is_switch ? u"/" : u"") + argument.text);
    }
    return out;
}

// Besides blanks and tabs, the cases expect ',', ';' and '=' to separate; quotes to join and then
// vanish mid-word; an unclosed quote to run to the end; an unquoted '/' to start a switch even
// inside "C:/x"; metacharacters inside quotes to be kept; "" to give one empty argument; a quoted
// command name to keep its quotes and yield no arguments; and an all-blank line to give an empty
// name.
TEST(CommandSplit, SplitsAsCmdDoes) {
    const SplitCase cases[] = {
        {u"rd /S /Q \"C:\\a b\"", u"rd", {u"/S", u"/Q", u"C:\\a b"}},
        // Unquoted blanks separate: a folder with a blank becomes two names.
        {u"RD /S /Q  C:\\Program Files\\x", u"RD", {u"/S", u"/Q", u"C:\\Program", u"Files\\x"}},
        {u"rd/s/q x", u"rd", {u"/s", u"/q", u"x"}},
        {u"  rmdir\t/S /Q x", u"rmdir", {u"/S", u"/Q", u"x"}},
        // cmd knows only '/' switches: "-f" is a name.
        {u"del -f -q  C:\\cfg.ini", u"del", {u"-f", u"-q", u"C:\\cfg.ini"}},
        {u"del a,b;c=d", u"del", {u"a", u"b", u"c", u"d"}},
        {u"del \"a\"b\" c\"", u"del", {u"ab c"}},
        {u"del \"open quote", u"del", {u"open quote"}},
        {u"del C:/x", u"del", {u"C:", u"/x"}},
        {u"del \"C:/x\"", u"del", {u"C:/x"}},
        {u"del \"a&b|c<d>e^f%g%\"", u"del", {u"a&b|c<d>e^f%g%"}},
        {u"del \"\" x", u"del", {u"", u"x"}},
        {u"\"rd\" x", u"\"rd\"", {}},
        {u"   ", u"", {}},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(compat::to_utf8(test.line));
        auto parsed = compat::parse_command(test.line);
        // Every line here is accepted; refusal is only for the metacharacter lines below.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->name, test.name);
        EXPECT_EQ(flatten(*parsed), test.arguments);
    }
}

TEST(CommandSplit, RefusesMetacharactersOutsideQuotes) {
    // Any of & | > < ^ % outside quotes refuses the line, and a CR or LF is refused even inside
    // quotes.
    const char16_t *refused[] = {
        u"rd x & del y", u"del a|b",    u"del a>b",      u"del a<b",
        u"del a^b",      u"del %TEMP%", u"del \"a\"&b",  u"del \"a\" \"b\"|c",
        u"del a\nb",     u"del a\rb",   u"del \"a\nb\"",
    };
    for (const char16_t *line : refused) {
        SCOPED_TRACE(compat::to_utf8(line));
        EXPECT_FALSE(compat::parse_command(line).has_value());
    }
}

// --- rd /S /Q ---

TEST_F(CrtTest, RdRemovesATreeButNeverALinksTarget) {
    // The tree has a blank in its name, links leading to a folder and a file outside it, and
    // read-only and hidden files.
    make_dirs(c("a b/sub/deeper"));
    write_file(c("a b/sub/deeper/f.txt"), "x");
    make_dirs(c("target"));
    write_file(c("target/keep.txt"), "keep");
    ASSERT_EQ(::symlink(c("target").c_str(), c("a b/sub/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(c("target/keep.txt").c_str(), c("a b/filelink").c_str()), 0);
    // Read-only and hidden files go with the tree.
    write_file(c("a b/ro.txt"), "r");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\a b\\ro.txt", FILE_ATTRIBUTE_READONLY));
    write_file(c("a b/hidden.txt"), "h");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\a b\\hidden.txt", FILE_ATTRIBUTE_HIDDEN));

    // The quoted path keeps its blank as one name; removing the tree must delete the links
    // themselves and leave target/keep.txt untouched.
    EXPECT_EQ(crt_system("rd /S /Q \"C:\\a b\""), 0);
    EXPECT_FALSE(exists("a b"));
    EXPECT_EQ(read_file(c("target/keep.txt")), "keep");

    // A link named directly goes by itself.
    ASSERT_EQ(::symlink(c("target").c_str(), c("direct").c_str()), 0);
    // Switch case does not matter and rmdir is the same command as rd.
    EXPECT_EQ(crt_system("rmdir /s /q C:\\direct"), 0);
    EXPECT_FALSE(exists("direct"));
    EXPECT_EQ(read_file(c("target/keep.txt")), "keep");

    auto lines = cmd_lines();
    // Both rd calls are logged; the first as typed, with exit code "0".
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, "rd /S /Q \"C:\\a b\"");
    EXPECT_EQ(lines[0].second, "0");
}

TEST_F(CrtTest, RefusedLinesChangeNothing) {
    make_dirs(c("x"));
    write_file(c("x/f"), "1");
    write_file(c("y"), "2");
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
    // Besides chaining, piping, redirection, escapes and variables, lines are refused for rd
    // without /Q, an unknown switch, del with a switch, wildcards, and rd with no folder named.
    const char *lines[] = {
        "rd x & del y",
        "rd /S /Q x & del y",
        "del y | rd /S /Q x",
        "rd /S /Q x > out",
        "rd /S /Q %CD%\\x",
        "rd /S /Q x ^& del y",
        "rd /S x",        // without /Q rd would ask
        "rd /S /Q /F x",  // an unknown switch
        "del /F y",
        "del *",
        "del y?",
        "rd /S /Q",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        // Each refused line returns 1 and leaves both files as they were; "out" stays absent, so
        // the redirect was never carried out.
        EXPECT_EQ(crt_system(line), 1);
        EXPECT_EQ(read_file(c("x/f")), "1");
        EXPECT_EQ(read_file(c("y")), "2");
        EXPECT_FALSE(exists("out"));
    }
    auto logged = cmd_lines();
    // Refused lines are still logged, one per call, each with exit code "1".
    ASSERT_EQ(logged.size(), std::size(lines));
    EXPECT_EQ(logged[0].first, "rd x & del y");
    EXPECT_EQ(logged[0].second, "1");
}

TEST_F(CrtTest, RdReportsFailuresAndGoesOn) {
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
    make_dirs(c("one"));
    make_dirs(c("one two"));
    write_file(c("file.txt"), "f");
    // Unquoted, "C:\one two" is the two names "C:\one" and "two".
    EXPECT_EQ(crt_system("RD /S /Q  C:\\one two"), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(exists("one"));
    EXPECT_TRUE(exists("one two"));

    // Each check expects a distinct error for a distinct cause: a file where a folder is expected,
    // a missing parent, a blank quoted name, and a drive outside the root.
    EXPECT_EQ(crt_system("rd /S /Q C:\\file.txt"), static_cast<int>(ERROR_DIRECTORY));
    EXPECT_TRUE(exists("file.txt"));
    EXPECT_EQ(crt_system("rd /S /Q C:\\no\\where"), static_cast<int>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(crt_system("rd /S /Q \" \""), static_cast<int>(ERROR_INVALID_NAME));
    EXPECT_TRUE(exists("one two"));
    EXPECT_EQ(crt_system("rd /S /Q Z:\\tmp"), static_cast<int>(ERROR_ACCESS_DENIED));

    // A file in use stays with its folders; the rest goes.
    make_dirs(c("busy/inner"));
    write_file(c("busy/inner/held.txt"), "h");
    write_file(c("busy/free.txt"), "f");
    // A shared flock on the host file stands for a file in use; rd removes what it can (free.txt)
    // and keeps the held file with the folders above it.
    int fd = ::open(c("busy/inner/held.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    EXPECT_EQ(crt_system("rd /S /Q C:\\busy"), static_cast<int>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(exists("busy/inner/held.txt"));
    EXPECT_FALSE(exists("busy/free.txt"));
    ::close(fd);

    // The current folder loses its contents but stays.
    make_dirs(c("here/x"));
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\here"));
    // Removing the current folder empties it but the folder stays, reported as a sharing
    // violation.
    EXPECT_EQ(crt_system("rd /S /Q ."), static_cast<int>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(exists("here"));
    EXPECT_FALSE(exists("here/x"));
}

// --- del ---

TEST_F(CrtTest, DelDeletesFilesAndPassesOverTheRest) {
    write_file(c("cfg.ini"), "old");
    write_file(c("ro.txt"), "r");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    make_dirs(c("folder"));
    write_file(c("folder/in.txt"), "i");
    make_dirs(c("target"));
    write_file(c("target/keep.txt"), "keep");
    ASSERT_EQ(::symlink(c("target/keep.txt").c_str(), c("link.txt").c_str()), 0);

    // The client's "del -f -q  " + path: "-f" and "-q" are names that do not exist.
    EXPECT_EQ(crt_system("del -f -q  C:\\cfg.ini"), 0);
    EXPECT_FALSE(exists("cfg.ini"));
    // erase is del under another name; read-only files, folders (and their contents) and missing
    // names are skipped, while a link is deleted without touching its target, and the result is
    // still 0.
    EXPECT_EQ(crt_system("erase C:\\ro.txt C:\\folder C:\\missing.txt C:\\link.txt"), 0);
    EXPECT_TRUE(exists("ro.txt"));
    EXPECT_TRUE(exists("folder/in.txt"));
    EXPECT_FALSE(exists("link.txt"));
    EXPECT_EQ(read_file(c("target/keep.txt")), "keep");
}

TEST_F(CrtTest, OtherCommandsAndTheInterpreterProgram) {
    // A null command returns 1; an unknown command, or a quoted "rd", returns 9009; an empty
    // command returns 0.
    EXPECT_EQ(crt_system(nullptr), 1);
    EXPECT_EQ(crt_system("echo hi"), 9009);
    EXPECT_EQ(crt_system("\"rd\" /S /Q C:\\x"), 9009);
    EXPECT_EQ(crt_system(""), 0);

    // The starting calls hand "CMD /C" lines to the interpreter.
    make_dirs(c("cache/a"));
    make_dirs(c("q d/b"));
    // WinExec reports success with a value above 31, ShellExecuteW with one above 32.
    EXPECT_GT(WinExec("CMD /C RD /S /Q  C:\\cache", SW_HIDE), 31u);
    EXPECT_FALSE(exists("cache"));
    // A quoted command loses its first and last quote.
    EXPECT_GT(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, u"cmd.exe",
                                                      u"/c \"rd /s /q \"C:\\q d\"\"", nullptr, 0)),
              32);
    // After the outer quotes are stripped, the inner quotes keep "C:\q d" as one name.
    EXPECT_FALSE(exists("q d"));
    make_dirs(c("x"));
    write_file(c("y"), "y");
    // The chained line is refused as a whole, so neither x nor y is removed.
    EXPECT_GT(WinExec("cmd /C rd /S /Q C:\\x & del C:\\y", SW_HIDE), 31u);
    EXPECT_TRUE(exists("x"));
    EXPECT_TRUE(exists("y"));
    auto lines = cmd_lines();
    ASSERT_GE(lines.size(), 3u);
    // The interpreter calls are logged as the text after "/C" or "/c"; for the quoted form, that
    // text is without its outer quotes.
    EXPECT_EQ(lines[lines.size() - 3].first, "RD /S /Q  C:\\cache");
    EXPECT_EQ(lines[lines.size() - 2].first, "rd /s /q \"C:\\q d\"");
    EXPECT_EQ(lines.back(),
              (std::pair<std::string, std::string>{"rd /S /Q C:\\x & del C:\\y", "1"}));
}

// --- CRT file calls ---

TEST_F(CrtTest, FopenModesFollowTheRuntime) {
    // "a+" appends, and the narrow crt_fopen path matches the file without regard to case, so both
    // writes land in log.txt.
    FILE *f = _wfopen(u"C:\\log.txt", u"a+");
    ASSERT_NE(f, nullptr);
    fputs("one", f);
    fclose(f);
    f = crt_fopen("c:\\LOG.TXT", "a+");
    ASSERT_NE(f, nullptr);
    fputs("two", f);
    fclose(f);
    EXPECT_EQ(read_file(c("log.txt")), "onetwo");

    f = _wfopen(u"C:\\log.txt", u"w");
    ASSERT_NE(f, nullptr);
    fputs("new", f);
    fclose(f);
    EXPECT_EQ(read_file(c("log.txt")), "new");

    // "r+" writes from the start without truncating: "N" over "new" gives "New".
    f = _wfopen(u"C:\\log.txt", u"r+");
    ASSERT_NE(f, nullptr);
    fputs("N", f);
    fclose(f);
    EXPECT_EQ(read_file(c("log.txt")), "New");

    f = crt_fopen("C:\\log.txt", "rb");
    ASSERT_NE(f, nullptr);
    // The zeroed 8-byte buffer gets only 3 bytes, so it stays terminated for EXPECT_STREQ.
    char buffer[8] = {};
    EXPECT_EQ(fread(buffer, 1, sizeof buffer, f), 3u);
    EXPECT_STREQ(buffer, "New");
    // The stream holds the file open without delete sharing.
    EXPECT_FALSE(DeleteFileW(u"C:\\log.txt"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    fclose(f);

    // A UTF-8 (ANSI) name arrives as written.
    f = crt_fopen("C:\\\xE6\x97\xA5\xE5\xBF\x97.txt", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(exists("\xE6\x97\xA5\xE5\xBF\x97.txt"));

    write_file(c("ro.txt"), "r");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    make_dirs(c("dir"));
    struct Case {
        const char16_t *path;
        const char16_t *mode;
        int error;
    };
    // Opens of a missing file or a missing folder give ENOENT; writing a read-only file, opening a
    // folder, or using a drive outside the root gives EACCES; an unknown, mixed or empty mode
    // gives EINVAL.
    const Case failures[] = {
        {u"C:\\missing.txt", u"rb", ENOENT}, {u"C:\\missing.txt", u"r+", ENOENT},
        {u"C:\\no\\x.txt", u"w", ENOENT},    {u"C:\\ro.txt", u"w", EACCES},
        {u"C:\\ro.txt", u"a+", EACCES},      {u"C:\\dir", u"r", EACCES},
        {u"Z:\\tmp\\x.txt", u"w", EACCES},   {u"C:\\log.txt", u"x", EINVAL},
        {u"C:\\log.txt", u"rw", EINVAL},     {u"C:\\log.txt", u"", EINVAL},
    };
    for (const Case &test : failures) {
        SCOPED_TRACE(compat::to_utf8(test.path) + " " + compat::to_utf8(test.mode));
        // errno is cleared first so the value checked comes from this call.
        errno = 0;
        EXPECT_EQ(_wfopen(test.path, test.mode), nullptr);
        EXPECT_EQ(errno, test.error);
    }
    // None of the failed opens, including "r+", creates the missing file.
    EXPECT_FALSE(exists("missing.txt"));
}

TEST_F(CrtTest, FolderAndRemoveCalls) {
    // A second mkdir of the same folder gives EEXIST, and rmdir of a folder that still holds a
    // file gives ENOTEMPTY.
    EXPECT_EQ(_mkdir("C:\\d"), 0);
    errno = 0;
    EXPECT_EQ(_mkdir("C:\\d"), -1);
    EXPECT_EQ(errno, EEXIST);
    write_file(c("d/f.txt"), "x");
    EXPECT_EQ(_rmdir("C:\\d"), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    // remove deletes a file once; a second call gives ENOENT, and remove on a folder gives EACCES.
    EXPECT_EQ(crt_remove("C:\\d\\f.txt"), 0);
    EXPECT_EQ(crt_remove("C:\\d\\f.txt"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(crt_remove("C:\\d"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(_rmdir("C:\\d"), 0);
    write_file(c("w.txt"), "x");
    // _wremove matches the name without regard to case.
    EXPECT_EQ(_wremove(u"C:\\W.TXT"), 0);
    EXPECT_FALSE(exists("w.txt"));
}

TEST_F(CrtTest, FindListsDotsThenEntriesWithTheirAttributes) {
    make_dirs(c("t/sub"));
    write_file(c("t/file.bin"), "12345");
    make_dirs(c("target"));
    ASSERT_EQ(::symlink(c("target").c_str(), c("t/link").c_str()), 0);

    _finddata64i32_t data;
    // The pattern "*.*" also matches names without a dot, such as "link" and "sub".
    intptr_t find = _findfirst64i32("C:\\t\\*.*", &data);
    ASSERT_NE(find, -1);
    std::vector<std::pair<std::string, unsigned>> seen{{data.name, data.attrib}};
    unsigned file_size = 0;
    // The loop ends when _findnext64i32 fails; it is expected to set errno to ENOENT at the end of
    // the list.
    while (_findnext64i32(find, &data) == 0) {
        seen.emplace_back(data.name, data.attrib);
        if (std::string(data.name) == "file.bin") {
            file_size = data.size;
            // The write time is checked to be within 60 seconds of now.
            EXPECT_NEAR(static_cast<double>(data.time_write), static_cast<double>(_time64(nullptr)),
                        60);
        }
    }
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_findclose(find), 0);
    // Once closed, the handle is no longer valid, so a second close fails with -1.
    EXPECT_EQ(_findclose(find), -1);
    // A link to a folder is not exactly a folder (16), so a walker that
    // recurses on 16 removes it as a file and leaves its target alone.
    const std::vector<std::pair<std::string, unsigned>> expected = {
        {".", _A_SUBDIR},      {"..", _A_SUBDIR},
        {"file.bin", _A_ARCH}, {"link", _A_SUBDIR | FILE_ATTRIBUTE_REPARSE_POINT},
        {"sub", _A_SUBDIR},
    };
    // The entries are expected in this exact order: the dots first, then the names alphabetically.
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(file_size, 5u);

    // No match and a missing folder both fail with ENOENT.
    EXPECT_EQ(_findfirst64i32("C:\\t\\*.none", &data), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_findfirst64i32("C:\\missing\\*.*", &data), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
