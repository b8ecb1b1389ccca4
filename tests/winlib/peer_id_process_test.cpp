/*
 * Tests acquire_peerid against a library installed into a fresh machine root and scripted through
 * the KQ_TEST_PIDVAULT variable, then against the library from KQ_PIDVAULT_DLL, which reads facts
 * of the root. Expected ids show the library's id with its sixteenth character replaced by a mark
 * picked from the kind, and "FFFFFFFFFFFFFFFF" whenever the library is missing or its answer is
 * refused. A last test starts a stub program in this root and a copy in another root, and checks
 * that is_process_exist sees only the first.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "fs/peer_id.h"
#include "fs/process_utility.h"
#include "kqwin32/testing.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"

extern char **environ;

namespace kq {
namespace {

using compat::testing::ScopedMachineRoot;

// Installed here by SetUp for each PeerId test.
constexpr char16_t test_library[] = u"C:\\peer\\pidvault.dll";

class PeerId : public ::testing::Test {
  protected:
    void SetUp() override { compat::testing::install_program(KQ_TEST_PIDVAULT_DLL, test_library); }
    // Unset so a scripted answer never leaks into a later test.
    void TearDown() override { unsetenv("KQ_TEST_PIDVAULT"); }
    ScopedMachineRoot root_;
};

TEST_F(PeerId, KindMarksTheSixteenthCharacter) {
    // The scripted id is 16 characters, so only its last one changes between rows.
    setenv("KQ_TEST_PIDVAULT", "0:16:0123456789ABCDEF", 1);
    struct row {
        uint32_t kind;
        char mark;
    };
    // Several kinds share a mark: 2 and 3 both give '3', 4 and 7 give '4', 0x80000000 and
    // 0xFFFFFFFF give 'Y'.
    const row rows[] = {{0, '1'},   {1, '2'},           {2, '3'},          {3, '3'},   {4, '4'},
                        {7, '4'},   {8, '5'},           {16, '6'},         {31, '6'},  {32, '8'},
                        {63, '8'},  {64, '9'},          {127, '9'},        {128, 'A'}, {255, 'A'},
                        {256, 'B'}, {0x80000000u, 'Y'}, {0xFFFFFFFFu, 'Y'}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.kind);
        EXPECT_EQ(acquire_peerid(r.kind, test_library), std::string("0123456789ABCDE") + r.mark);
    }
}

TEST_F(PeerId, LibraryOutcomes) {
    struct row {
        const char *answer;
        std::string id;
    };
    const std::string unknown = "FFFFFFFFFFFFFFFF";
    const std::string long_id = "0123456789abcdefghijklmnopqrstuv";
    // Ids of 16, 20 and 32 characters come back with the mark on character sixteen. A length over
    // 32, under 16, zero or negative, or a first field other than 0, gives the unknown id.
    const row rows[] = {
        {"0:16:AAAABBBBCCCCDDDD", "AAAABBBBCCCCDDD1"},
        {"0:20:AAAABBBBCCCCDDDDEEEE", "AAAABBBBCCCCDDD1EEEE"},
        {"0:32:0123456789abcdefghijklmnopqrstuv", "0123456789abcde1ghijklmnopqrstuv"},
        {"0:33:0123456789abcdefghijklmnopqrstuvw", unknown},  // past the buffer
        {"0:1000:0123456789abcdefghijklmnopqrstuvw", unknown},
        {"0:-1:AAAABBBBCCCCDDDD", unknown},
        {"0:15:AAAABBBBCCCCDDD", unknown},
        {"0:0:AAAABBBBCCCCDDDD", unknown},
        {"5:16:AAAABBBBCCCCDDDD", unknown},
        {"-1:16:AAAABBBBCCCCDDDD", unknown},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.answer);
        setenv("KQ_TEST_PIDVAULT", r.answer, 1);
        EXPECT_EQ(acquire_peerid(0, test_library), r.id);
    }
    EXPECT_EQ(acquire_peerid(0, u"C:\\peer\\missing.dll"), unknown);
    // A library without the export.
    compat::testing::write_file(root_.host("drives/c/peer/empty.dll"), "not a library");
    // A file that is not a library loads nothing, so the unknown id comes back.
    EXPECT_EQ(acquire_peerid(0, u"C:\\peer\\empty.dll"), unknown);
    // Nothing beside the test program: the default library is missing.
    EXPECT_EQ(acquire_peerid(0, u""), unknown);
}

TEST(PeerIdStandIn, MachineIdAndRefusedLengths) {
    ScopedMachineRoot root;
    compat::testing::install_program(KQ_PIDVAULT_DLL, u"C:\\kq\\pidvault.dll");
    root.set_fact("adapter0", "address", "00-1A-2B-3C-4D-5E");
    root.set_fact("os", "computer_name", "quill-pc");
    // The address without dashes, then "QUI" from the computer name upper-cased, then mark '4' for
    // kind 5, as kinds 4 to 7 give in the first test.
    EXPECT_EQ(acquire_peerid(5, u"C:\\kq\\pidvault.dll"), "001A2B3C4D5EQUI4");
    struct row {
        const char *key, *value;
    };
    for (const row &r : {row{"report_length", "33"}, row{"report_length", "15"},
                         row{"id_length", "15"}, row{"fail", "7"}}) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.value);
        root.set_fact("pidvault", r.key, r.value);
        // Each fact alone makes the answer refused; clearing it afterwards with "" restores the
        // working answer for the next row.
        EXPECT_EQ(acquire_peerid(5, u"C:\\kq\\pidvault.dll"), "FFFFFFFFFFFFFFFF");
        root.set_fact("pidvault", r.key, "");
    }
}

// Starts host program as a process of another machine root, returns its pid.
pid_t spawn_in_root(const std::string &program, const std::string &other_root) {
    // The copy drops any inherited KQ_MACHINE_ROOT, so the child sees only the one appended below.
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("KQ_MACHINE_ROOT=", 0) != 0) {
            env_text.emplace_back(*e);
        }
    }
    env_text.push_back("KQ_MACHINE_ROOT=" + other_root);
    // Points into env_text's strings, so env_text must not change while env is in use.
    std::vector<char *> env;
    for (std::string &s : env_text) {
        env.push_back(s.data());
    }
    env.push_back(nullptr);
    std::string arg0 = program;
    char *argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    // Returns -1 when posix_spawn fails and the child's pid otherwise.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()) != 0) {
        return -1;
    }
    return pid;
}

TEST(ProcessUtility, SeesOnlyProcessesOfItsRoot) {
    ScopedMachineRoot root;
    compat::testing::RootWaiter waiter(root);
    compat::testing::install_stub(u"C:\\tools\\Visible.exe", "[stub]\nstay = 1\n");
    // The lookup ignores case, so "visible.EXE" matches Visible.exe, and it is false before the
    // program starts.
    EXPECT_FALSE(is_process_exist(u"visible.EXE"));
    // A ShellExecuteW result above 32 means the start succeeded.
    ASSERT_GT(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, nullptr, u"C:\\tools\\Visible.exe",
                                                       nullptr, nullptr, SW_HIDE)),
              32);
    EXPECT_TRUE(compat::testing::wait_until([] { return is_process_exist(u"visible.EXE"); }));

    // The same program under another name in another root stays invisible.
    std::string other = root.host("other");
    compat::testing::make_dirs(other + "/drives/c/tools");
    std::string copy = other + "/drives/c/tools/Hidden.exe";
    compat::testing::write_file(copy, compat::testing::read_file(compat::testing::stub_program()));
    chmod(copy.c_str(), 0755);
    // Same stub settings as Visible.exe, so both programs run the same way.
    compat::testing::write_file(copy + ".stub.ini", "[stub]\nstay = 1\n");
    pid_t hidden = spawn_in_root(copy, other);
    ASSERT_GT(hidden, 0);
    // Give it time to be running under its name.
    EXPECT_TRUE(compat::testing::wait_until([&] {
        // Waiting for the name in /proc makes the later false come from the root check, not from a
        // process not yet running.
        return compat::testing::read_file("/proc/" + std::to_string(hidden) + "/comm") ==
               "Hidden.exe\n";
    }));
    EXPECT_FALSE(is_process_exist(u"Hidden.exe"));
    // The name must include the extension; "Visible" finds nothing.
    EXPECT_FALSE(is_process_exist(u"Visible"));
    EXPECT_FALSE(is_process_exist(nullptr));
    EXPECT_FALSE(is_process_exist(u""));
    // Kills and reaps the child so no process of the other root outlives the test.
    kill(hidden, SIGKILL);
    waitpid(hidden, nullptr, 0);
}

}  // namespace
}  // namespace kq
