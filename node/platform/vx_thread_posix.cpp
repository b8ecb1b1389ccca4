/*
 * POSIX threads, locks and sleep. A thread handle is a vx_thread_rec whose release function is
 * thread_release, and that pointer is also what marks it as a thread handle. thread_main passes
 * the start record to vx_thread_run_start, which frees it. Joining frees the record directly,
 * while releasing without a join detaches the thread. Locks are recursive mutexes.
 */
#include "platform/vx_thread.h"

#include <cerrno>
#include <ctime>

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "platform/vx_os.h"

typedef struct vx_thread_rec {
    vx_object base;
    pthread_t tid;
} vx_thread_rec;

static void thread_release(vx_object *obj) {
    vx_thread_rec *t = (vx_thread_rec *)obj;
    // Detaching lets the system reclaim the thread when it ends without anyone joining it.
    pthread_detach(t->tid);
    vx_free(t);
}

static void *thread_main(void *p) {
    // The entry's return value is dropped.
    vx_thread_run_start((vx_thread_start *)p);
    return NULL;
}

int vx_thread_os_create(vx_handle *out, uint32_t stack_size, vx_thread_start *start) {
    vx_thread_rec *t = NULL;
    int rc = vx_malloc(sizeof *t, &t);
    if (rc != VX_OK) {
        return rc;
    }
    pthread_attr_t attr;
    rc = pthread_attr_init(&attr);
    if (rc == 0) {
        // A stack size the system refuses fails creation with its error code.
        rc = pthread_attr_setstacksize(&attr, stack_size);
        if (rc == 0) {
            rc = pthread_create(&t->tid, &attr, thread_main, start);
        }
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        // start is left for the caller to free.
        vx_free(t);
        return rc;
    }
    // Set only after success, so a failed create never produces a handle.
    t->base.release = thread_release;
    *out = &t->base;
    return VX_OK;
}

int vx_thread_join(vx_handle *thread) {
    // Handles of other kinds are told apart by their release function and refused.
    if (thread == NULL || *thread == NULL || (*thread)->release != thread_release) {
        return VX_ERR_BAD_ARGUMENT;
    }
    vx_thread_rec *t = (vx_thread_rec *)*thread;
    int rc = pthread_join(t->tid, NULL);
    // A failed join leaves the handle untouched.
    if (rc != 0) {
        return rc;
    }
    *thread = NULL;
    // Freed directly rather than through release, so a joined thread is never detached.
    vx_free(t);
    return VX_OK;
}

int vx_lock_init(vx_lock *lock) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) {
        return rc;
    }
    // Recursive, so the owner may lock again, and it must unlock as many times.
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) {
        rc = pthread_mutex_init(&lock->mutex, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return rc;
}

int vx_lock_enter(vx_lock *lock) {
    return pthread_mutex_lock(&lock->mutex);
}

int vx_lock_leave(vx_lock *lock) {
    return pthread_mutex_unlock(&lock->mutex);
}

int vx_lock_destroy(vx_lock *lock) {
    return pthread_mutex_destroy(&lock->mutex);
}

int vx_sleep(uint32_t ms) {
    // For example, 1500 ms gives 1 s and 500000000 ns.
    struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into left, so each retry after EINTR sleeps only the
    // rest.
    while (nanosleep(&left, &left) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return VX_OK;
}
