/*
 * Runs a crash helper as a real child process for each way of dying and checks the two records
 * left under the machine root: the dump file written by the installed filter on the C: drive, and
 * the note named after the child's pid written by the signal handler. The child must still end by
 * the original signal, so both records are written before it is raised again. With no filter
 * installed only the note appears and no dump file is written.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "child_process.h"
#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::read_file;
using compat::testing::run_child;
using compat::testing::ScopedMachineRoot;

// Returns the text after "key" and a tab up to the next newline, or "" when the key is absent; for
// "code\t0x1\nthread\t7\n" and key "code" it starts at the tab plus one and takes three
// characters, "0x1". With no newline after the value, end is npos and substr stops at the end of
// the text.
std::string line_of(const std::string &text, const std::string &key) {
    size_t at = text.find(key + "\t");
    if (at == std::string::npos) {
        return "";
    }
    size_t end = text.find('\n', at);
    return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

TEST(CrashTest, FilterWritesTheDumpAndTheHandlerTheNote) {
    struct Case {
        const char *how;
        int signal;
        const char *code;
    };
    for (const Case &c :
         {Case{"segv", SIGSEGV, "0xC0000005"}, Case{"ill", SIGILL, "0xC000001D"},
          Case{"fpe", SIGFPE, "0xC0000094"}, Case{"abort", SIGABRT, "0x40000015"}}) {
        SCOPED_TRACE(c.how);
        ScopedMachineRoot root;
        auto run = run_child({KQ_HELPER_crash_child, c.how});
        // The process must not exit normally: run.signal is only set when waitpid reports death by
        // a signal.
        EXPECT_EQ(run.signal, c.signal);  // re-raised: the process still dies of it
        std::string dump = read_file(root.host("drives/c/work/DumpFile.dmp"));
        // rfind at position 0 is a starts-with check, so the header must open the file.
        EXPECT_EQ(dump.rfind("KQ minidump\n", 0), 0u) << dump;
        EXPECT_EQ(line_of(dump, "code"), std::string(c.code).replace(0, 2, "0x"));
        EXPECT_EQ(line_of(dump, "thread"), "7");
        // The note file's name carries the child's pid, so each run of the loop reads its own note
        // even within one root.
        std::string note = read_file(root.host("crash-" + std::to_string(run.pid) + ".txt"));
        EXPECT_EQ(line_of(note, "signal"), std::to_string(c.signal));
        EXPECT_EQ(line_of(note, "code"), c.code);
        EXPECT_EQ(line_of(note, "filter"), "0");
    }
}

// The "nofilter" mode still dies of SIGSEGV; read_file is expected to give "" for the dump because
// no file is written.
TEST(CrashTest, WithoutAFilterOnlyTheNote) {
    ScopedMachineRoot root;
    auto run = run_child({KQ_HELPER_crash_child, "nofilter"});
    EXPECT_EQ(run.signal, SIGSEGV);
    std::string note = read_file(root.host("crash-" + std::to_string(run.pid) + ".txt"));
    EXPECT_EQ(line_of(note, "filter"), "none");
    EXPECT_EQ(read_file(root.host("drives/c/work/DumpFile.dmp")), "");
}

}  // namespace
