// Starting programs: command-line splitting, what a started program receives,
// what is recorded instead of started, and the process calls on the result.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "kqwin32/testing.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"

extern char **environ;

namespace {

using compat::testing::RootWaiter;
using compat::testing::ScopedMachineRoot;

// Copies CommandLineToArgvW's result into strings, then frees the array with std::free.
std::vector<std::u16string> split(const char16_t *line) {
    int n = 0;
    LPWSTR *argv = CommandLineToArgvW(line, &n);
    std::vector<std::u16string> out(argv, argv + n);
    std::free(argv);
    return out;
}

TEST(CommandLineToArgvW, FollowsTheWindowsRules) {
    struct Case {
        const char16_t *line;
        std::vector<std::u16string> args;
    } cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" -silent", {u"C:\\Program Files\\x.exe", u"-silent"}},
        // The first token takes backslashes literally and ends at its quote.
        {u"\"C:\\dir\\\"rest a", {u"C:\\dir\\", u"rest", u"a"}},
        {u"C:\\a\\\\b c", {u"C:\\a\\\\b", u"c"}},
        {u"p \"a b\"  \t c", {u"p", u"a b", u"c"}},
        {u"p a\\\\\\b", {u"p", u"a\\\\\\b"}},    // no quote: literal
        {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},  // 2n: n and a toggle
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},    // 2n+1: n and a quote
        {u"p \"a\"\"b\"", {u"p", u"a\"b"}},      // "" inside quotes
        {u"p \"C:\\x\\\\\"", {u"p", u"C:\\x\\"}},
        {u"p \"\"", {u"p", u""}},
        {u"p \"unclosed arg", {u"p", u"unclosed arg"}},
        {u" p", {u"", u"p"}},                              // a blank first: empty program
        {u"-url=\"a b\" -x=1", {u"-url=\"a", u"b -x=1"}},  // first token: literal
    };
    // On failure, the line is streamed as UTF-8 so the failing case is visible.
    for (const auto &c : cases) {
        EXPECT_EQ(split(c.line), c.args) << compat::to_utf8(c.line);
    }
    // An empty line yields the running program's path, read under a machine root, which must
    // contain compat_win32_tests.
    ScopedMachineRoot root;
    auto empty = split(u"");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_NE(empty[0].find(u"compat_win32_tests"), std::u16string::npos);
}

TEST(CommandLineToArgvW, QuotingRoundTrips) {
    const std::u16string args[] = {u"plain",  u"a b", u"C:\\x\\",   u"say \"hi\"",
                                   u"\\\\\"", u"",    u"tab\there", u"end\\"};
    std::u16string line = u"prog";
    for (const auto &a : args) {
        // Each argument is quoted by the Windows rules, then split back; the set covers an empty
        // argument, embedded quotes, a tab and trailing backslashes.
        line += u" " + compat::quote_windows_argument(a);
    }
    auto back = split(line.c_str());
    ASSERT_EQ(back.size(), std::size(args) + 1);
    for (size_t i = 0; i < std::size(args); ++i) {
        EXPECT_EQ(back[i + 1], args[i]);
    }
}

class StartTest : public ::testing::Test {
  protected:
    // Picks the calls log entries whose first field equals kind, in log order.
    std::vector<std::vector<std::string>> lines(const std::string &kind) const {
        std::vector<std::vector<std::string>> out;
        for (auto &line : root.calls()) {
            if (!line.empty() && line[0] == kind) {
                out.push_back(line);
            }
        }
        return out;
    }
    // Polls until at least n such entries exist, for children that log after the caller has
    // returned.
    bool wait_lines(const std::string &kind, size_t n) const {
        return compat::testing::wait_until([&] { return lines(kind).size() >= n; });
    }
    // Starts with a kept handle; NULL when refused.
    HANDLE start(const char16_t *verb, const char16_t *file, const char16_t *params,
                 const char16_t *dir = nullptr) {
        // SEE_MASK_NOCLOSEPROCESS makes ShellExecuteExW fill hProcess, which the caller must then
        // close; SEE_MASK_FLAG_NO_UI suppresses error UI.
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = verb;
        info.lpFile = file;
        info.lpParameters = params;
        info.lpDirectory = dir;
        return ShellExecuteExW(&info) ? info.hProcess : nullptr;
    }
    // Waits for a kept process, closes it and gives its exit code.
    DWORD exit_code_of(HANDLE h) {
        EXPECT_EQ(WaitForSingleObject(h, compat::testing::kMustFinishWaitMs), WAIT_OBJECT_0);
        // 12345 is a sentinel, so a failed GetExitCodeProcess cannot pass as a real code.
        DWORD code = 12345;
        EXPECT_TRUE(GetExitCodeProcess(h, &code));
        CloseHandle(h);
        return code;
    }

    // root is declared before waiter, so it is built first and destroyed last, and the waiter's
    // reference stays valid.
    ScopedMachineRoot root;
    RootWaiter waiter{root};
};

TEST_F(StartTest, TheRawParameterTextArrivesByteForByte) {
    compat::testing::install_stub(u"C:\\Program Files\\Q\\QuillonFW.exe");
    // The stub logs its name, its folder and its parameter text; the text must arrive exactly as
    // passed, doubled backslashes and quotes included, with no re-quoting.
    const char16_t *params = u"-url \"a b\" -path \"C:\\x\\\\\"";
    HANDLE h = start(nullptr, u"C:\\Program Files\\Q\\QuillonFW.exe", params);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(exit_code_of(h), 0u);
    auto stub = lines("stub");
    ASSERT_EQ(stub.size(), 1u);
    EXPECT_EQ(stub[0][1], "QuillonFW.exe");
    EXPECT_EQ(stub[0][2], "C:\\Program Files\\Q");
    EXPECT_EQ(stub[0][3], "-url \"a b\" -path \"C:\\x\\\\\"");
    // A null verb starts the program normally and leaves no runas entry.
    EXPECT_TRUE(lines("runas").empty());
}

TEST_F(StartTest, AChildSeesItsCommandLineAndArgvTheWindowsWay) {
    compat::testing::install_program(KQ_HELPER_cmdline_probe, u"C:\\Tools\\probe.exe");
    HANDLE h = start(u"open", u"C:\\Tools\\probe.exe", u"-a \"b c\" d\\\\\"");
    ASSERT_NE(h, nullptr);
    // probe logs the full command line, then the part after the program, then argv; the token d
    // followed by two backslashes and a quote splits to d plus one backslash under the 2n rule.
    EXPECT_EQ(exit_code_of(h), 5u);
    auto probe = lines("probe");
    ASSERT_EQ(probe.size(), 1u);
    // The program path is quoted in the command line even though it was passed without quotes.
    EXPECT_EQ(probe[0][1], "\"C:\\Tools\\probe.exe\" -a \"b c\" d\\\\\"");
    EXPECT_EQ(probe[0][2], "-a \"b c\" d\\\\\"");
    std::vector<std::string> argv(probe[0].begin() + 3, probe[0].end());
    EXPECT_EQ(argv, (std::vector<std::string>{"C:\\Tools\\probe.exe", "-a", "b c", "d\\"}));

    // Started without KQ_CMDLINE, the line is rebuilt from argv with quoting.
    std::string host = root.host("drives/c/Tools/probe.exe");
    std::vector<std::string> env;
    // Copies the environment without KQ_CMDLINE, matching its 11-character prefix, so the child
    // must rebuild its line from argv.
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).substr(0, 11) != "KQ_CMDLINE=") {
            env.emplace_back(*e);
        }
    }
    std::vector<char *> envp;
    for (auto &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string a1 = "x y", a2 = "q\"";
    char *args[] = {host.data(), a1.data(), a2.data(), nullptr};
    pid_t pid;
    // Spawned directly on the host, bypassing the layer's start path.
    ASSERT_EQ(posix_spawn(&pid, host.c_str(), nullptr, nullptr, args, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    probe = lines("probe");
    ASSERT_EQ(probe.size(), 2u);
    // x y is quoted because of its space, and q" is quoted with its quote escaped; fields 4 and 5
    // are argv[1] and argv[2].
    EXPECT_EQ(probe[1][1], "\"C:\\Tools\\probe.exe\" \"x y\" \"q\\\"\"");
    EXPECT_EQ(probe[1][4], "x y");
    EXPECT_EQ(probe[1][5], "q\"");
}

TEST_F(StartTest, BareNamesAreSearchedAndExecBitsGranted) {
    std::string host = compat::testing::install_stub(u"C:\\Windows\\System32\\extrac32.exe");
    ASSERT_EQ(::chmod(host.c_str(), 0644), 0);  // as a Windows copy leaves it
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // A bare name without .exe and two spaces before the arguments; the stub's record shows
    // extrac32.exe in System32 and the argument text without the extra space.
    std::u16string line = u"extrac32  /E /Y /L \"C:\\inst\" C:\\pkg.cab";
    // The start succeeds even though the file had no exec bits, because the layer grants them.
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                               CREATE_NEW_PROCESS_GROUP, nullptr, u"C:\\", &si, &pi));
    EXPECT_NE(pi.dwProcessId, 0u);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, compat::testing::kMustFinishWaitMs), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    auto stub = lines("stub");
    ASSERT_EQ(stub.size(), 1u);
    EXPECT_EQ(stub[0][1], "extrac32.exe");
    EXPECT_EQ(stub[0][2], "C:\\Windows\\System32");
    EXPECT_EQ(stub[0][3], "/E /Y /L \"C:\\inst\" C:\\pkg.cab");

    // WinExec reaches the same search; its child is reaped for it.
    EXPECT_GT(WinExec("extrac32.exe /list", SW_HIDE), 31u);
    EXPECT_TRUE(wait_lines("stub", 2));
}

TEST_F(StartTest, WhatIsNotStartedIsRecordedWithItsResult) {
    // stay = 1 keeps the runas stub running, so the check further down waits only for its log
    // line.
    compat::testing::install_stub(u"C:\\Updater\\KQUpdate.exe", "[stub]\nstay = 1\n");
    compat::testing::write_file(root.host("drives/c/readme.txt"), "text");
    struct Case {
        const char16_t *verb;
        const char16_t *file;
        INT_PTR result;
        const char *kind;  // the calls.log line it leaves, if any
    } cases[] = {
        {u"open", u"http://example.invalid/a b", 42, "url"},
        {nullptr, u"quillon://open", 42, "url"},
        {u"open", u"C:\\readme.txt", 42, "document"},
        {u"open", u"C:\\missing.exe", SE_ERR_FNF, nullptr},
        {u"open", u"C:\\nofolder\\x.exe", SE_ERR_PNF, nullptr},
        {u"open", u"nosuchprogram", SE_ERR_FNF, nullptr},
        {u"explore", u"C:\\", SE_ERR_NOASSOC, "verb"},
        {u"open", u"Z:\\bin\\true", SE_ERR_ACCESSDENIED, "denied"},
        {u"runas", u"C:\\Updater\\KQUpdate.exe", 42, "runas"},
    };
    // Each case's log count is taken before the call so that exactly one new entry can be checked;
    // any value above 32 counts as success, while a failure must match its SE_ERR code.
    for (const auto &c : cases) {
        size_t before = c.kind != nullptr ? lines(c.kind).size() : 0;
        INT_PTR r =
            reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, c.verb, c.file, u"-p 1", nullptr, 0));
        std::string what = compat::to_utf8(c.file);
        if (c.result > 32) {
            EXPECT_GT(r, 32) << what;
        } else {
            EXPECT_EQ(r, c.result) << what;
        }
        if (c.kind != nullptr) {
            EXPECT_EQ(lines(c.kind).size(), before + 1) << what;
        }
    }
    EXPECT_EQ(lines("url")[0][2], "http://example.invalid/a b");
    // runas is recorded with the target and the raw parameters, and the program is still started.
    EXPECT_EQ(lines("runas")[0][1], "C:\\Updater\\KQUpdate.exe");
    EXPECT_EQ(lines("runas")[0][2], "-p 1");
    EXPECT_TRUE(wait_lines("stub", 1));  // runas really started it

    // CreateProcessW starts programs only; WinExec's CMD /C runs the built-in
    // command interpreter.
    std::u16string doc = u"C:\\readme.txt";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // A document is not a program, so CreateProcessW fails with ERROR_BAD_EXE_FORMAT.
    EXPECT_FALSE(CreateProcessW(nullptr, doc.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    // With handle inheritance requested, the same call fails with ERROR_INVALID_PARAMETER instead,
    // so that check comes before the file is examined.
    EXPECT_FALSE(
        CreateProcessW(nullptr, doc.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The built-in interpreter runs it and removes the folder.
    compat::testing::make_dirs(root.host("drives/c/cache/sub"));
    // Once WinExec returns, the folder and its sub folder are gone, and the cmd entry keeps the
    // command text, double space included, with status 0.
    EXPECT_GT(WinExec("CMD /C RD /S /Q  C:\\cache", SW_HIDE), 31u);
    EXPECT_EQ(GetFileAttributesW(u"C:\\cache"), INVALID_FILE_ATTRIBUTES);
    auto command = lines("cmd");
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(command[0][1], "RD /S /Q  C:\\cache");
    EXPECT_EQ(command[0][2], "0");
}

TEST_F(StartTest, ProcessCallsOnAStartedStub) {
    // The stub exits with code 7 after 100 ms, leaving time for SetPriorityClass on a live
    // process.
    compat::testing::install_stub(u"C:\\bin\\waiter.exe",
                                  "[stub]\nexit_code = 7\ndelay_ms = 100\n");
    HANDLE h = start(nullptr, u"C:\\bin\\waiter.exe", u"");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(SetPriorityClass(h, REALTIME_PRIORITY_CLASS));
    // An unknown class is refused and not logged, so one entry remains, holding
    // REALTIME_PRIORITY_CLASS as 0x100.
    EXPECT_FALSE(SetPriorityClass(h, 0x12345));
    EXPECT_EQ(exit_code_of(h), 7u);
    auto priority = lines("SetPriorityClass");
    ASSERT_EQ(priority.size(), 1u);
    EXPECT_EQ(priority[0][2], "0x100");

    compat::testing::install_stub(u"C:\\bin\\stay.exe", "[stub]\nstay = 1\n");
    // A staying stub reports STILL_ACTIVE and makes a short wait time out, until TerminateProcess
    // ends it with code 3.
    h = start(nullptr, u"C:\\bin\\stay.exe", u"");
    ASSERT_NE(h, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(h, 50), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateProcess(h, 3));
    EXPECT_EQ(WaitForSingleObject(h, compat::testing::kMustFinishWaitMs), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_FALSE(TerminateProcess(h, 3));  // already gone
    CloseHandle(h);
}

TEST_F(StartTest, TerminatingItselfFlushesAndExitsWithTheCode) {
    compat::testing::install_program(KQ_HELPER_cmdline_probe, u"C:\\Tools\\probe.exe");
    // terminate 9 makes probe end itself with code 9; it runs in C:\Tools, where the content it
    // leaves in unflushed.txt shows its buffered output was written before exit.
    HANDLE h = start(nullptr, u"C:\\Tools\\probe.exe", u"terminate 9", u"C:\\Tools");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(exit_code_of(h), 9u);
    EXPECT_EQ(compat::testing::read_file(root.host("drives/c/Tools/unflushed.txt")),
              "kept by the flush");
}

}  // namespace
