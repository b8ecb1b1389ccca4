// Kernel objects inside one process: the waitable base every handle kind that
// Wait* accepts derives from, events and mutexes, threads, critical sections
// and the Interlocked* calls.
#pragma once

#ifdef _WIN32
#include <process.h>  // the CRT's _beginthreadex
#else
#include <pthread.h>
#endif

#include <condition_variable>
#include <memory>
#include <mutex>

#include "kqwin32/handles.h"
#include "kqwin32/types.h"

inline constexpr DWORD SYNCHRONIZE = 0x00100000u;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD ERROR_NOT_OWNER = 288;

using LPTHREAD_START_ROUTINE = DWORD(WINAPI *)(LPVOID lpThreadParameter);

#ifndef _WIN32
namespace compat {

// Every waitable object of the process shares one lock and one condition, so
// a wait on several objects sees their states at one instant.
std::unique_lock<std::mutex> kernel_lock();
// Wakes every waiter to look again; call after changing a state.
void kernel_notify();
std::condition_variable &kernel_condition();
// Waits under kernel_lock() until done() holds.
template <class Done>
void kernel_wait(std::unique_lock<std::mutex> &lock, Done done) {
    kernel_condition().wait(lock, done);
}

// What Wait* can wait on. signalled() and acquire() run under kernel_lock().
class Waitable : public KernelObject {
  public:
    virtual bool signalled(DWORD thread_id) const = 0;
    // Takes the signal a successful wait consumes (an auto-reset event's
    // state, a mutex's ownership).
    virtual void acquire(DWORD thread_id) { (void)thread_id; }
    // A descriptor that turns readable on signal, for states that change
    // outside the process (processes); -1 for the others.
    virtual int wait_fd() const { return -1; }
};

// The signal state of an event or a mutex, shared by every handle to it in
// this process (also by several handles opened by one name).
struct EventState {
    bool manual_reset = false;
    bool signalled = false;
};
struct MutexState {
    DWORD owner = 0;  // thread id, 0 when free
    DWORD count = 0;  // recursion depth of the owner
};

// A handle to an event or a mutex. hold is what keeps a named object alive
// while this handle is open (see objects.h); nothing for unnamed ones.
class EventObject final : public Waitable {
  public:
    EventObject(std::shared_ptr<EventState> state, std::shared_ptr<void> hold)
        : state_(std::move(state)), hold_(std::move(hold)) {}
    bool signalled(DWORD) const override { return state_->signalled; }
    void acquire(DWORD) override;
    void set();
    void reset();

  private:
    std::shared_ptr<EventState> state_;
    std::shared_ptr<void> hold_;
};

class MutexObject final : public Waitable {
  public:
    MutexObject(std::shared_ptr<MutexState> state, std::shared_ptr<void> hold)
        : state_(std::move(state)), hold_(std::move(hold)) {}
    bool signalled(DWORD thread_id) const override;
    void acquire(DWORD thread_id) override;
    // False when the calling thread does not own it.
    bool release(DWORD thread_id);

  private:
    std::shared_ptr<MutexState> state_;
    std::shared_ptr<void> hold_;
};

// A thread that TerminateThread ended keeps running detached (stopping it
// mid-call would leave its locks and heap in any state); it parks for good at
// its next critical section or wait instead, so it never touches what its
// stopper released afterwards.
void park_if_terminated();

}  // namespace compat
#endif  // _WIN32

// Time-outs other than 0 and INFINITE are scaled (compat::scaled_timeout).
// Results: WAIT_OBJECT_0 + index, WAIT_TIMEOUT (258), or WAIT_FAILED with 6
// (a handle that cannot be waited on) or 87 (no or more than 64 handles).
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);

// Threads: stacks of at least 1 MiB; the handle is signalled when the thread
// function returns. Creation flags other than 0 give 87.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
#ifndef _WIN32
// The C runtime's form: 0 and errno on failure, else the handle as an integer.
uintptr_t _beginthreadex(void *security, unsigned stack_size,
                         unsigned(WINAPI *start_address)(void *), void *arglist, unsigned initflag,
                         unsigned *thrdaddr);
#endif
DWORD GetCurrentThreadId();
// Records the request in calls.log, signals the handle with dwExitCode and
// lets the thread run on detached until it parks (compat::park_if_terminated).
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);

// Recursive, as on Windows.
#ifdef _WIN32
// The system's record, opaque here.
struct CRITICAL_SECTION {
    void *DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
};
#else
struct CRITICAL_SECTION {
    pthread_mutex_t native;
};
#endif
using LPCRITICAL_SECTION = CRITICAL_SECTION *;
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Full barriers, as on Windows. Each returns the value the Windows call does.
inline LONG InterlockedIncrement(LONG volatile *Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile *Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile *Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile *Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;  // the initial value, whether or not it was exchanged
}
