/*
 * Tests the machine.ini reader, the facts derived from it, and how a Windows program starts. Each
 * test writes machine.ini or single facts through its own ScopedMachineRoot and reads them back
 * through compat::machine_ini, os_version and related calls. The start-up tests run the winmain
 * probe in a forked child. They collect its standard error through a pipe and its exit status
 * through waitpid, then read what wWinMain recorded from the root's calls log.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

TEST(MachineIniTest, ParsesLeniently) {
    ScopedMachineRoot root;
    // The text opens with a UTF-8 byte order mark and mixes CRLF with LF endings; the key before
    // any header lands in the unnamed section.
    root.write_machine_ini(
        "\xEF\xBB\xBF"
        "top = level\n"
        "[OS]\r\n"
        "  Version =  5.1  \r\n"
        "; comment = no\n"
        "# also = no\n"
        "no equals sign\n"
        "= no key\n"
        "codepage=936\n"
        "codepage=0x3a8\n"
        "[broken\n"
        "still = os\n"
        "[Drives]\n"
        "c_free = 12x\n"
        "empty =\n");
    // Section and key look-ups ignore case, and values lose their surrounding spaces: "  Version =
    // 5.1  " gives "5.1".
    auto ini = compat::machine_ini();
    EXPECT_EQ(ini->text("", "top", "-"), "level");
    EXPECT_EQ(ini->text("os", "VERSION", "-"), "5.1");
    EXPECT_FALSE(ini->value("os", "comment").has_value());
    EXPECT_FALSE(ini->value("os", "no equals sign").has_value());
    EXPECT_EQ(ini->integer("os", "codepage", 0), 936);    // later duplicate wins
    EXPECT_EQ(ini->text("os", "still", "-"), "os");       // a broken header changes nothing
    EXPECT_EQ(ini->integer("drives", "c_free", -1), -1);  // malformed number: default
    EXPECT_EQ(ini->text("drives", "empty", "-"), "");
    EXPECT_TRUE(ini->has_section("DRIVES"));
    // Three sections are counted: the unnamed one, OS and Drives. The broken header opens none.
    EXPECT_EQ(ini->section_count(), 3u);
}

TEST(MachineIniTest, OversizedFileGivesDefaults) {
    ScopedMachineRoot root;
    std::string text = "[os]\nversion = 5.1\n";
    // The file is max_bytes plus its 19 characters of real content, so it is over the limit and
    // ignored whole, and even version 5.1 goes unread.
    text.append(compat::MachineIni::max_bytes, ';');
    root.write_machine_ini(text);
    EXPECT_EQ(compat::machine_ini()->section_count(), 0u);
    EXPECT_EQ(compat::os_version().major, 6u);
}

TEST(MachineIniTest, SharedFactsAndTheirDefaults) {
    ScopedMachineRoot root;
    compat::OsVersion v = compat::os_version();
    EXPECT_EQ(v.major, 6u);
    EXPECT_EQ(v.minor, 1u);
    EXPECT_EQ(v.build, 7601u);
    EXPECT_EQ(v.platform_id, 2u);
    EXPECT_EQ(compat::user_name(), u"test");
    EXPECT_EQ(GetACP(), CP_UTF8);

    root.set_fact("os", "version", "5.1");
    root.set_fact("os", "platform", "1");
    root.set_fact("os", "computer_name", "\xE5\xB7\xA5\xE4\xBD\x9C");
    v = compat::os_version();
    EXPECT_EQ(v.major, 5u);
    EXPECT_EQ(v.minor, 1u);
    // No build fact is set, so the build comes from the version: 5.1 gives 2600.
    EXPECT_EQ(v.build, 2600u);
    EXPECT_EQ(v.platform_id, 1u);
    EXPECT_EQ(compat::computer_name(), u"\u5de5\u4f5c");

    root.set_fact("os", "version", "six");
    // A version that does not parse falls back to the default major 6.
    EXPECT_EQ(compat::os_version().major, 6u);
    root.set_fact("os", "codepage", "1252");  // not a code page of this machine
    EXPECT_EQ(GetACP(), CP_UTF8);
}

struct ProbeRun {
    // status stays -1 when the pipe cannot be made or the child does not exit normally; err holds
    // everything the child wrote to standard error.
    int status = -1;
    std::string err;
};

// Starts the entry probe with the given environment additions.
ProbeRun run_probe(const std::vector<std::string> &env, const std::vector<std::string> &args) {
    int pipe_fds[2];
    // O_CLOEXEC keeps the read end out of the executed program; the dup2 copy on fd 2 does not
    // carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {};
    }
    std::vector<std::string> argv_text = {KQ_HELPER_winmain_probe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 2);
        ::unsetenv("KQ_MACHINE_ROOT");
        ::unsetenv("KQ_CMDLINE");
        // Both variables were cleared just above, so only these entries can set them; each entry
        // is split at its first '='.
        for (const std::string &e : env) {
            size_t eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char *> argv;
        for (std::string &a : argv_text) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's write end was closed first, so read reaches end of file once every holder of
    // the child's fd 2 has gone.
    ProbeRun run;
    char buffer[512];
    ssize_t n;
    // Everything is read before waitpid, so a child that fills the pipe cannot stall the wait.
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        run.err.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Three unusable roots are tried: none set, a relative path, and a folder that does not exist.
// Each must end the probe with status 2 and a single newline-ended line, before wWinMain records
// anything.
TEST(WinMainTest, RefusesToStartWithoutAUsableRoot) {
    ScopedMachineRoot root;
    for (const std::vector<std::string> &env : {std::vector<std::string>{},
                                                {"KQ_MACHINE_ROOT=relative/root"},
                                                {"KQ_MACHINE_ROOT=" + root.host("missing")}}) {
        ProbeRun run = run_probe(env, {});
        EXPECT_EQ(run.status, 2);
        ASSERT_FALSE(run.err.empty());
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line
    }
    EXPECT_TRUE(root.calls().empty());
}

TEST(WinMainTest, CallsWWinMainWithTheParameterText) {
    ScopedMachineRoot root;
    std::string root_env = "KQ_MACHINE_ROOT=" + root.path();
    ProbeRun plain = run_probe({root_env}, {"-url", "a b", "C:\\x\\"});
    EXPECT_EQ(plain.status, 7);
    // The raw text, when given, arrives byte for byte.
    ProbeRun raw = run_probe({root_env, "KQ_CMDLINE= -path \"C:\\x\\\\\" silent"}, {"ignored"});
    EXPECT_EQ(raw.status, 7);
    auto calls = root.calls();
    ASSERT_EQ(calls.size(), 2u);
    // After the text come show command 1, no previous instance, the program's own instance and a
    // UTF-8 locale.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"wWinMain", "-url \"a b\" C:\\x\\", "1",
                                                  "no-prev", "instance", "utf8"}));
    // The leading space and the doubled backslash survive, and the "ignored" argument appears
    // nowhere.
    EXPECT_EQ(calls[1][1], " -path \"C:\\x\\\\\" silent");
}

}  // namespace
