/*
 * Windows threads, locks and sleep. A thread handle is a vx_thread_rec holding the thread's
 * HANDLE, and its release function both identifies it and closes the handle without stopping the
 * thread. The thread's exit code is the entry's return value. A vx_lock's storage is used directly
 * as a CRITICAL_SECTION.
 */
#include "platform/vx_thread.h"

#include "platform/vx_win32.h"

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "platform/vx_os.h"

// These checks ensure the pointer array in vx_lock has room and alignment for a CRITICAL_SECTION.
static_assert(sizeof(vx_lock) >= sizeof(CRITICAL_SECTION), "vx_lock holds a critical section");
static_assert(alignof(vx_lock) >= alignof(CRITICAL_SECTION), "vx_lock holds a critical section");

typedef struct vx_thread_rec {
    vx_object base;
    HANDLE thread;
} vx_thread_rec;

static void thread_release(vx_object *obj) {
    vx_thread_rec *t = (vx_thread_rec *)obj;
    CloseHandle(t->thread);
    vx_free(t);
}

static DWORD WINAPI thread_main(void *p) {
    return vx_thread_run_start((vx_thread_start *)p);
}

int vx_thread_os_create(vx_handle *out, uint32_t stack_size, vx_thread_start *start) {
    vx_thread_rec *t = NULL;
    int rc = vx_malloc(sizeof *t, &t);
    if (rc != VX_OK) {
        return rc;
    }
    // The size is the stack's reserve; pages are committed as it grows.
    t->thread =
        CreateThread(NULL, stack_size, thread_main, start, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    // start stays with the caller, who frees it on failure.
    if (t->thread == NULL) {
        rc = (int)GetLastError();
        vx_free(t);
        return rc;
    }
    t->base.release = thread_release;
    *out = &t->base;
    return VX_OK;
}

int vx_thread_join(vx_handle *thread) {
    if (thread == NULL || *thread == NULL || (*thread)->release != thread_release) {
        return VX_ERR_BAD_ARGUMENT;
    }
    vx_thread_rec *t = (vx_thread_rec *)*thread;
    // Waits with no limit. If the wait fails, the handle stays open and the system error is
    // returned.
    if (WaitForSingleObject(t->thread, INFINITE) != WAIT_OBJECT_0) {
        return (int)GetLastError();
    }
    vx_handle_close(thread);
    return VX_OK;
}

// Treats the lock's storage as the critical section itself.
static CRITICAL_SECTION *section(vx_lock *lock) {
    return (CRITICAL_SECTION *)(void *)lock->critical_section;
}

int vx_lock_init(vx_lock *lock) {
    // These calls return nothing, so every lock function here reports VX_OK.
    InitializeCriticalSection(section(lock));
    return VX_OK;
}

int vx_lock_enter(vx_lock *lock) {
    EnterCriticalSection(section(lock));
    return VX_OK;
}

int vx_lock_leave(vx_lock *lock) {
    LeaveCriticalSection(section(lock));
    return VX_OK;
}

int vx_lock_destroy(vx_lock *lock) {
    DeleteCriticalSection(section(lock));
    return VX_OK;
}

int vx_sleep(uint32_t ms) {
    // Not cut short by signals, so no retry is needed.
    Sleep(ms);
    return VX_OK;
}
