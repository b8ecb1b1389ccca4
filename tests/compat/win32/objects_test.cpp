// Named mutexes and events: one name per root across processes, existence
// tied to live holders, per-process signal state.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>

#include "kqwin32/testing.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::RootWaiter;
using compat::testing::ScopedMachineRoot;

class ObjectsTest : public ::testing::Test {
  protected:
    // Keeps only the holder program's records: the tag, the name, "handle" or "null", the error as
    // decimal text, and the process id.
    std::vector<std::vector<std::string>> holders() const {
        std::vector<std::vector<std::string>> out;
        for (auto &line : root.calls()) {
            if (!line.empty() && line[0] == "holder") {
                out.push_back(line);
            }
        }
        return out;
    }
    // Starts a holder of name (kept handle) and waits for its record.
    HANDLE start_holder(const std::u16string &kind, const std::u16string &name) {
        // The count is taken before the launch, so the wait ends on this holder's record and not
        // on an older one.
        size_t before = holders().size();
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // Keeps hProcess open and returns it; the caller must close it.
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpFile = u"C:\\bin\\object_holder.exe";
        std::u16string params = kind + u" " + name;
        info.lpParameters = params.c_str();
        EXPECT_TRUE(ShellExecuteExW(&info));
        // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(compat::testing::wait_until([&] { return holders().size() > before; }));
        return info.hProcess;
    }
    void SetUp() override {
        compat::testing::install_program(KQ_HELPER_object_holder, u"C:\\bin\\object_holder.exe");
    }

    ScopedMachineRoot root;
    RootWaiter waiter{root};
};

TEST_F(ObjectsTest, CreateOpenAndTheirErrors) {
    // The first create makes the name and leaves error 0. The second gets a handle to the same
    // object and ERROR_ALREADY_EXISTS.
    HANDLE first = CreateMutexW(nullptr, FALSE, u"Single");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE second = CreateMutexW(nullptr, FALSE, u"Single");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    // Each refused call, with the error it leaves.
    struct Case {
        const char *what;
        std::function<HANDLE()> call;
        DWORD error;
    } cases[] = {
        {"missing name", [] { return OpenMutexW(SYNCHRONIZE, FALSE, u"Nobody"); },
         ERROR_FILE_NOT_FOUND},
        {"names keep case", [] { return OpenMutexW(SYNCHRONIZE, FALSE, u"single"); },
         ERROR_FILE_NOT_FOUND},
        {"event over a mutex", [] { return CreateEventW(nullptr, TRUE, FALSE, u"Single"); },
         ERROR_INVALID_HANDLE},
        {"open as event", [] { return OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Single"); },
         ERROR_INVALID_HANDLE},
        {"inheritable", [] { return OpenMutexW(SYNCHRONIZE, TRUE, u"Single"); },
         ERROR_INVALID_PARAMETER},
        {"name too long",
         [] { return CreateMutexW(nullptr, FALSE, std::u16string(MAX_PATH + 1, u'n').c_str()); },
         ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto &c : cases) {
        // Zeroing the error first makes each check see only the code its own call set.
        SetLastError(0);
        EXPECT_EQ(c.call(), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }

    HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, u"Single");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    // A second handle keeps the object alive after the first goes.
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(opened));
    HANDLE again = OpenMutexW(SYNCHRONIZE, FALSE, u"Single");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(second));
    // With second closed no handle is left, and the name is gone.
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Single"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Closed and forged handles are refused.
    EXPECT_FALSE(CloseHandle(second));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(reinterpret_cast<HANDLE>(uintptr_t{0x7777})));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ObjectsTest, TwentyProcessesCreateOneNameAndExactlyOneCreatesIt) {
    constexpr int kProcesses = 20;
    for (int i = 0; i < kProcesses; ++i) {
        // ShellExecuteW signals success with a value above 32.
        ASSERT_GT(
            reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", u"C:\\bin\\object_holder.exe",
                                                    u"mutex Race", nullptr, SW_HIDE)),
            32);
    }
    // Each holder records exactly once, so all twenty records must be in before counting.
    ASSERT_TRUE(compat::testing::wait_until([&] { return holders().size() == kProcesses; }));
    auto lines = holders();
    // Field 3 is the error text: "0" for the holder that made the name, the already-exists code
    // for every other one.
    auto created =
        std::count_if(lines.begin(), lines.end(), [](const auto &l) { return l[3] == "0"; });
    auto existed =
        std::count_if(lines.begin(), lines.end(), [](const auto &l) { return l[3] == "183"; });
    EXPECT_EQ(created, 1);
    EXPECT_EQ(existed, kProcesses - 1);
    for (const auto &l : lines) {
        EXPECT_EQ(l[2], "handle");
    }
    // This process joins the live name.
    HANDLE mine = CreateMutexW(nullptr, FALSE, u"Race");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(mine);
}

TEST_F(ObjectsTest, AKilledHolderLeavesNothingBehind) {
    HANDLE holder = start_holder(u"mutex", u"Held");
    HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, u"Held");
    ASSERT_NE(opened, nullptr);
    CloseHandle(opened);
    // The wait makes sure the process is gone before the name is checked.
    ASSERT_TRUE(TerminateProcess(holder, 9));
    ASSERT_EQ(WaitForSingleObject(holder, compat::testing::kMustFinishWaitMs), WAIT_OBJECT_0);
    CloseHandle(holder);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Held"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // And the name is free to be created anew (the stale file is no object).
    HANDLE fresh = CreateMutexW(nullptr, TRUE, u"Held");
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(ReleaseMutex(fresh));
    CloseHandle(fresh);
}

TEST_F(ObjectsTest, EventsAcrossProcessesShareTheNameNotTheState) {
    // object_holder creates events as manual-reset and not signalled.
    HANDLE holder = start_holder(u"event", u"Ready_203");
    HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Ready_203");
    ASSERT_NE(opened, nullptr);
    // The holder's process state is its own: here the event starts reset.
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
    HANDLE second = OpenEventW(SYNCHRONIZE, FALSE, u"Ready_203");
    EXPECT_TRUE(SetEvent(opened));
    // Handles of one process share it (an opened event is auto-reset).
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    CloseHandle(opened);
    CloseHandle(second);
    CloseHandle(holder);
}

TEST_F(ObjectsTest, MutexOwnershipIsPerThreadAndRecursive) {
    HANDLE m = CreateMutexW(nullptr, TRUE, u"Owned");
    ASSERT_NE(m, nullptr);
    // Created owned, the mutex is taken again by the same thread, which brings its count to two.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive
    struct Result {
        DWORD wait;
        DWORD release;
    } result{};
    // A captureless lambda converts to the thread start function. The checker runs on another
    // thread, which owns nothing.
    HANDLE checker = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *r = static_cast<Result *>(p);
            HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, u"Owned");
            r->wait = WaitForSingleObject(h, 0);
            r->release = ReleaseMutex(h) ? 0 : GetLastError();
            CloseHandle(h);
            return 0;
        },
        &result, 0, nullptr);
    // The checker is waited for before result is read.
    ASSERT_EQ(WaitForSingleObject(checker, compat::testing::kMustFinishWaitMs), WAIT_OBJECT_0);
    CloseHandle(checker);
    EXPECT_EQ(result.wait, WAIT_TIMEOUT);
    EXPECT_EQ(result.release, ERROR_NOT_OWNER);
    // Two releases match the two acquisitions; the third finds no ownership left.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(m);
}

}  // namespace
