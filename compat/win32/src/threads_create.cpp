// Threads: creation with Windows stack sizes, thread ids, termination by
// detaching, and critical sections.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "kqwin32/errors.h"
#include "kqwin32/record.h"
#include "kqwin32/threads.h"

namespace compat {

namespace {

// Windows reserves 1 MiB by default; programs rely on deep recursion there.
constexpr size_t kMinStack = size_t{1} << 20;

class ThreadObject final : public Waitable {
  public:
    bool signalled(DWORD) const override { return done; }
    // Under kernel_lock().
    bool done = false;
    DWORD exit_code = STILL_ACTIVE;
    DWORD thread_id = 0;
    std::atomic<bool> terminated{false};
};

struct Start {
    std::shared_ptr<ThreadObject> thread;
    LPTHREAD_START_ROUTINE win;     // CreateThread's routine, or
    unsigned(WINAPI *crt)(void *);  // _beginthreadex's
    void *parameter;
};

thread_local ThreadObject *t_self = nullptr;

void *thread_main(void *raw) {
    std::unique_ptr<Start> start(static_cast<Start *>(raw));
    std::shared_ptr<ThreadObject> self = start->thread;
    t_self = self.get();
    {
        auto lock = kernel_lock();
        self->thread_id = GetCurrentThreadId();
    }
    kernel_notify();
    DWORD code =
        start->win != nullptr ? start->win(start->parameter) : start->crt(start->parameter);
    {
        auto lock = kernel_lock();
        if (!self->terminated) {
            self->done = true;
            self->exit_code = code;
        }
    }
    kernel_notify();
    return nullptr;
}

// Gives the handle, or nothing with errno-style reason in err.
HANDLE start_thread(SIZE_T stack, Start start, DWORD flags, DWORD *thread_id, int *err) {
    if (flags != 0 || (start.win == nullptr && start.crt == nullptr)) {
        *err = EINVAL;
        return nullptr;
    }
    auto thread = std::make_shared<ThreadObject>();
    start.thread = thread;
    auto *owned = new Start(std::move(start));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack < kMinStack ? kMinStack : stack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t native;
    int rc = pthread_create(&native, &attr, thread_main, owned);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete owned;
        *err = rc;
        return nullptr;
    }
    // The id is the new thread's own; wait until it has published it.
    auto lock = kernel_lock();
    kernel_wait(lock, [&] { return thread->thread_id != 0; });
    if (thread_id != nullptr) {
        *thread_id = thread->thread_id;
    }
    lock.unlock();
    return insert_handle(std::move(thread));
}

}  // namespace

void park_if_terminated() {
    if (t_self != nullptr && t_self->terminated.load()) {
        for (;;) {
            ::pause();
        }
    }
}

}  // namespace compat

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    int err = 0;
    HANDLE h = compat::start_thread(dwStackSize, {nullptr, lpStartAddress, nullptr, lpParameter},
                                    dwCreationFlags, lpThreadId, &err);
    if (h == nullptr) {
        SetLastError(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    }
    return h;
}

uintptr_t _beginthreadex(void *, unsigned stack_size, unsigned(WINAPI *start_address)(void *),
                         void *arglist, unsigned initflag, unsigned *thrdaddr) {
    int err = 0;
    DWORD id = 0;
    HANDLE h = compat::start_thread(stack_size, {nullptr, nullptr, start_address, arglist},
                                    initflag, &id, &err);
    if (h == nullptr) {
        errno = err;
        return 0;
    }
    if (thrdaddr != nullptr) {
        *thrdaddr = id;
    }
    return reinterpret_cast<uintptr_t>(h);
}

DWORD GetCurrentThreadId() {
    static thread_local DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
    return id;
}

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    auto thread = compat::lookup_handle_as<compat::ThreadObject>(hThread);
    if (!thread) {
        return FALSE;
    }
    DWORD id;
    {
        auto lock = compat::kernel_lock();
        if (!thread->done) {
            thread->terminated = true;
            thread->done = true;
            thread->exit_code = dwExitCode;
        }
        id = thread->thread_id;
    }
    compat::kernel_notify();
    compat::record(compat::Log::calls, "TerminateThread",
                   {std::to_string(id), std::to_string(dwExitCode)});
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->native, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    compat::park_if_terminated();
    pthread_mutex_lock(&cs->native);
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_unlock(&cs->native);
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_destroy(&cs->native);
}
