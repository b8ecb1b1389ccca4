// The client-info document. The monitor reads records and texts that only
// the kernel thread may touch, so the build runs there and the host waits
// for it on a record that both sides hold a reference to.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/asyn_kernel.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "zeph_client/zc_calls.h"
#include "zeph_client/zc_iface.h"
#include "zeph_client/zc_modules.h"

enum {
    LOGGED_IN = 2,
    // A kernel thread that does not answer within this gives up the wait;
    // the build, when it comes, frees its own text.
    BUILD_WAIT_MS = 10000,
};

typedef struct build_job {
    std::atomic<int32_t> refs;
    std::mutex lock;
    std::condition_variable done_cv;
    int32_t done;
    int32_t result;
    char *text;
} build_job;

static int build(char **text) {
    const zc_module_entries *m = zc_modules();
    if (m->monitor_build_client_info == NULL) {
        return ZEPH_ERR_NOT_INITIALISED;  // no monitor module
    }
    return m->monitor_build_client_info(text, 0);
}

static void release(build_job *job) {
    if (job->refs.fetch_sub(1) == 1) {
        if (job->text != NULL) {
            vx_free(job->text);  // the host stopped waiting
        }
        job->~build_job();
        vx_free(job);
    }
}

static void run_build(void *arg) {
    build_job *job = (build_job *)arg;
    char *text = NULL;
    int rc = build(&text);
    {
        std::lock_guard<std::mutex> hold(job->lock);
        job->result = rc;
        job->text = rc == VX_OK ? text : NULL;
        job->done = 1;
    }
    job->done_cv.notify_one();
    release(job);
}

static int logged_in(void) {
    const zc_module_entries *m = zc_modules();
    int32_t state = -1;
    int32_t code = 0;
    if (m->mgr_get_state == NULL || m->mgr_get_state(&state, &code) != VX_OK) {
        return 0;
    }
    return state == LOGGED_IN;
}

int zc_get_clientinfo(char **json) {
    int rc = zc_require_init();
    if (rc != VX_OK) {
        return rc;
    }
    if (json == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (!logged_in()) {
        return ZEPH_ERR_NOT_LOGGED_IN;
    }
    if (asyn_on_kernel_thread()) {
        return build(json);  // inside a host callback: waiting would stall the thread
    }
    if (zc_modules()->monitor_build_client_info == NULL) {
        return ZEPH_ERR_NOT_INITIALISED;
    }
    build_job *job = NULL;
    rc = vx_malloc(sizeof(build_job), &job);
    if (rc != VX_OK) {
        return rc;
    }
    new (job) build_job();
    job->refs.store(2);
    rc = asyn_frame_post_call(run_build, job);
    if (rc != VX_OK) {
        job->refs.store(1);
        release(job);
        return rc;
    }
    {
        std::unique_lock<std::mutex> hold(job->lock);
        bool done = job->done_cv.wait_for(hold, std::chrono::milliseconds(BUILD_WAIT_MS),
                                          [job] { return job->done != 0; });
        if (!done) {
            rc = ZEPH_ERR_NOT_INITIALISED;
        } else {
            rc = job->result;
            if (rc == VX_OK) {
                *json = job->text;
                job->text = NULL;
            }
        }
    }
    release(job);
    return rc;
}
