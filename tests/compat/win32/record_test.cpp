/*
 * Checks compat::record, which appends one line per call to a log in the machine root, and the
 * readers root.ui() and root.calls() that parse those logs back. Fields are joined by tabs and
 * escaped so a field can carry tabs, newlines, backslashes and control bytes, and the readers must
 * undo this exactly. Further tests cover lines written by several processes at once and the case
 * with no root.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

TEST(RecordTest, FieldsSurviveEscaping) {
    ScopedMachineRoot root;
    const std::string awkward = "tab\there\nline\\back\rcr\x01\x7F end";
    EXPECT_TRUE(compat::record(compat::Log::ui, "MessageBoxW", {awkward, "", "\xE4\xB8\xAD"}));
    EXPECT_TRUE(compat::record(compat::Log::calls, "start", std::vector<std::string>{"a"}));
    std::string raw = compat::testing::read_file(root.host("ui.log"));
    // Control bytes become \x with two lower-case hex digits, UTF-8 bytes pass through unchanged,
    // and an empty field still leaves its tab.
    EXPECT_EQ(raw, "MessageBoxW\ttab\\there\\nline\\\\back\\rcr\\x01\\x7f end\t\t\xE4\xB8\xAD\n");
    auto ui = root.ui();
    ASSERT_EQ(ui.size(), 1u);
    EXPECT_EQ(ui[0], (std::vector<std::string>{"MessageBoxW", awkward, "", "\xE4\xB8\xAD"}));
    EXPECT_EQ(root.calls(), (std::vector<std::vector<std::string>>{{"start", "a"}}));
    EXPECT_EQ(compat::unescape_log_field("\\x4"), "\\x4");  // a cut escape stays as written
}

TEST(RecordTest, ConcurrentWritersNeverInterleave) {
    ScopedMachineRoot root;
    constexpr int kProcesses = 4;
    constexpr int kLines = 200;
    const std::string payload(700, 'p');
    for (int p = 0; p < kProcesses; ++p) {
        // Four forked writers each log 200 lines. _exit ends each child without running the
        // parent's atexit handlers.
        if (::fork() == 0) {
            for (int i = 0; i < kLines; ++i) {
                compat::record(compat::Log::calls, "w",
                               {std::to_string(p), std::to_string(i), payload});
            }
            ::_exit(0);
        }
    }
    for (int p = 0; p < kProcesses; ++p) {
        int status = 0;
        ::wait(&status);
        EXPECT_EQ(status, 0);
    }
    auto calls = root.calls();
    // Every line must parse into exactly 4 fields with the payload whole, and each process/index
    // pair must appear once.
    ASSERT_EQ(calls.size(), static_cast<size_t>(kProcesses * kLines));
    std::set<std::string> seen;
    for (const auto &line : calls) {
        ASSERT_EQ(line.size(), 4u);
        EXPECT_EQ(line[3], payload);
        seen.insert(line[1] + "/" + line[2]);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kLines));
}

TEST(RecordTest, NothingIsWrittenWithoutARoot) {
    ScopedMachineRoot root;
    ::unsetenv("KQ_MACHINE_ROOT");
    compat::reset_machine_state();
    // record returns false once the root is gone.
    EXPECT_FALSE(compat::record(compat::Log::calls, "x"));
}

}  // namespace
