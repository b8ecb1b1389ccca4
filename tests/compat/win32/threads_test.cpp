// In-process kernel objects: threads, waits, events, critical sections.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>

#include "kqwin32/testing.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;
using Clock = std::chrono::steady_clock;

// Gives each test its own ScopedMachineRoot, which lives for the whole test.
class ThreadsTest : public ::testing::Test {
  protected:
    ScopedMachineRoot root;
};

TEST_F(ThreadsTest, ThreadsGetLargeStacksIdsAndSignalTheirHandleAtTheEnd) {
    struct Seen {
        size_t stack = 0;
        DWORD id = 0;
        HANDLE gate = nullptr;
    } seen;
    // A manual-reset gate that starts unset. It keeps the thread alive, so the test can see its
    // handle still unsignaled.
    seen.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    // Asks for 64 KiB. The check below expects at least 1 MiB, so the thread gets a larger stack
    // than requested.
    HANDLE t = CreateThread(
        nullptr, 64 * 1024,
        [](LPVOID p) -> DWORD {
            auto *s = static_cast<Seen *>(p);
            pthread_attr_t attr;
            // pthread_getattr_np reads the running thread's real attributes, so the stack size is
            // what the thread actually got, not what was asked for.
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &s->stack);
            pthread_attr_destroy(&attr);
            s->id = GetCurrentThreadId();
            WaitForSingleObject(s->gate, INFINITE);
            return 17;
        },
        &seen, 0, &id);
    ASSERT_NE(t, nullptr);
    // A zero time-out only polls. The thread's handle stays unsignaled while its function runs.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);  // held at the gate
    SetEvent(seen.gate);
    ASSERT_EQ(WaitForSingleObject(t, compat::testing::kMustFinishWaitMs), WAIT_OBJECT_0);
    EXPECT_GE(seen.stack, size_t{1} << 20);
    EXPECT_EQ(seen.id, id);
    EXPECT_NE(id, GetCurrentThreadId());
    CloseHandle(t);
    CloseHandle(seen.gate);

    unsigned crt_id = 0;
    // _beginthreadex returns the handle as a uintptr_t, 0 on failure. It is cast back to HANDLE
    // for waiting and closing.
    uintptr_t crt = _beginthreadex(
        nullptr, 0, [](void *) -> unsigned { return 3; }, nullptr, 0, &crt_id);
    ASSERT_NE(crt, 0u);
    EXPECT_NE(crt_id, 0u);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(crt), compat::testing::kMustFinishWaitMs), WAIT_OBJECT_0);
    CloseHandle(reinterpret_cast<HANDLE>(crt));
    // An initflag of 4 is refused: the call returns 0 and no thread starts.
    EXPECT_EQ(_beginthreadex(
                  nullptr, 0, [](void *) -> unsigned { return 0; }, nullptr, 4, nullptr),
              0u);
}

TEST_F(ThreadsTest, WaitsOnSeveralObjects) {
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[] = {manual, automatic};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(automatic);
    // Wait-all needs both objects signaled. It took nothing from the automatic event, as the next
    // call still finds it set.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);  // not all
    // Wait-any returns WAIT_OBJECT_0 plus the index of the signaled handle, here 1, and resets the
    // auto-reset event.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);  // auto-reset took it
    SetEvent(manual);
    SetEvent(automatic);
    // With both set, wait-all succeeds and consumes only the auto-reset event.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // manual stays set
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    // A nominal 10 s time-out runs at the test scale (0.01).
    auto start = Clock::now();
    // 10000 ms times 0.01 is 100 ms. The 90 ms to 5 s bounds show the wait was scaled but neither
    // instant nor full length.
    EXPECT_EQ(WaitForSingleObject(manual, 10000), WAIT_TIMEOUT);
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(90));
    EXPECT_LT(elapsed, std::chrono::seconds(5));

    // One handle over MAXIMUM_WAIT_OBJECTS is rejected by count alone; the duplicate handles are
    // never looked at. A count of 0 fails too.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, manual);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, many.data(), FALSE, 0), WAIT_FAILED);
    // A value no create call returned fails with ERROR_INVALID_HANDLE.
    HANDLE forged = reinterpret_cast<HANDLE>(uintptr_t{0x4444});
    EXPECT_EQ(WaitForSingleObject(forged, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(manual);
    CloseHandle(automatic);
}

TEST_F(ThreadsTest, AnAutoResetEventReleasesOneWaiterPerSet) {
    struct Shared {
        HANDLE event;
        LONG woken = 0;
    } shared{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    auto waiter = [](LPVOID p) -> DWORD {
        auto *s = static_cast<Shared *>(p);
        // A waiter whose wait times out returns without counting.
        if (WaitForSingleObject(s->event, 30000) == WAIT_OBJECT_0) {
            InterlockedIncrement(&s->woken);
        }
        return 0;
    };
    HANDLE threads[3];
    for (auto &t : threads) {
        t = CreateThread(nullptr, 0, waiter, &shared, 0, nullptr);
    }
    // Each SetEvent must wake exactly one waiter: wait until the count reaches n, then check it
    // did not pass n.
    for (LONG n = 1; n <= 3; ++n) {
        SetEvent(shared.event);
        ASSERT_TRUE(compat::testing::wait_until(
            [&] { return InterlockedCompareExchange(&shared.woken, 0, 0) >= n; }));
        EXPECT_EQ(InterlockedCompareExchange(&shared.woken, 0, 0), n);
    }
    EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, compat::testing::kMustFinishWaitMs), WAIT_OBJECT_0);
    for (HANDLE t : threads) {
        CloseHandle(t);
    }
    CloseHandle(shared.event);
}

TEST_F(ThreadsTest, CriticalSectionsAndInterlockedCallsKeepCountsExact) {
    struct Shared {
        CRITICAL_SECTION cs;
        long plain = 0;
        LONG atomic = 0;
    } shared;
    InitializeCriticalSection(&shared.cs);
    auto worker = [](LPVOID p) -> DWORD {
        auto *s = static_cast<Shared *>(p);
        // 4 threads times 20000 rounds give 80000 locked increments. Each round adds 2 and takes 1
        // atomically, so atomic also ends at 80000.
        for (int i = 0; i < 20000; ++i) {
            EnterCriticalSection(&s->cs);
            // Entering again on the owning thread must not deadlock. Each Enter needs its own
            // Leave.
            EnterCriticalSection(&s->cs);  // recursive
            ++s->plain;
            LeaveCriticalSection(&s->cs);
            LeaveCriticalSection(&s->cs);
            InterlockedExchangeAdd(&s->atomic, 2);
            InterlockedDecrement(&s->atomic);
        }
        return 0;
    };
    HANDLE threads[4];
    for (auto &t : threads) {
        t = CreateThread(nullptr, 0, worker, &shared, 0, nullptr);
    }
    ASSERT_EQ(WaitForMultipleObjects(4, threads, TRUE, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(shared.plain, 80000);
    EXPECT_EQ(shared.atomic, 80000);
    EXPECT_EQ(InterlockedExchange(&shared.atomic, 5), 80000);
    // The comparand 4 does not match 5, so nothing is stored. The return is the prior value either
    // way.
    EXPECT_EQ(InterlockedCompareExchange(&shared.atomic, 9, 4), 5);  // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&shared.atomic, 9, 5), 5);
    EXPECT_EQ(shared.atomic, 9);
    for (HANDLE t : threads) {
        CloseHandle(t);
    }
    DeleteCriticalSection(&shared.cs);
}

TEST_F(ThreadsTest, TerminateThreadRecordsSignalsAndParksTheThreadAtItsNextLock) {
    struct Shared {
        HANDLE hang;          // never set: the thread's "request" hangs on it
        CRITICAL_SECTION cs;  // what its stopper releases afterwards
        std::atomic<bool> returned{false};
        std::atomic<bool> entered{false};
    } shared;
    shared.hang = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&shared.cs);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *s = static_cast<Shared *>(p);
            // The event is never set, so this returns only at the time-out.
            WaitForSingleObject(s->hang, 300000);  // 3 s at the test scale
            s->returned = true;
            EnterCriticalSection(&s->cs);
            s->entered = true;
            LeaveCriticalSection(&s->cs);
            return 0;
        },
        &shared, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_TIMEOUT);
    // TerminateThread signals the handle at once, while the thread is still inside its wait. The
    // exit code 4 goes to the root's call log.
    ASSERT_TRUE(TerminateThread(t, 4));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    auto calls = root.calls();
    ASSERT_FALSE(calls.empty());
    // The last logged call: name at index 0, exit code at index 2.
    EXPECT_EQ(calls.back()[0], "TerminateThread");
    EXPECT_EQ(calls.back()[2], "4");
    CloseHandle(t);
    // The hung call comes back later; the thread stops before the lock.
    ASSERT_TRUE(compat::testing::wait_until([&] { return shared.returned.load(); }));
    Sleep(2000);  // 20 ms at the test scale
    EXPECT_FALSE(shared.entered.load());
}

}  // namespace
