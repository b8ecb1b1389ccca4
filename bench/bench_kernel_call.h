// Runs code on the node's kernel thread from a benchmark's own thread.
#pragma once

#include <functional>
#include <utility>

#include "asyn_frame/asyn_frame.h"
#include "tests/support/latch.h"

// Runs fn on the node's kernel thread and waits for it (30 s at most).
inline void on_kernel(std::function<void()> fn) {
    struct Call {
        std::function<void()> fn;
        zeph_test::Latch done;
    } call{std::move(fn), {}};
    if (asyn_frame_post_call(
            [](void *p) {
                Call *c = (Call *)p;
                c->fn();
                c->done.open();
            },
            &call) == 0) {
        call.done.wait(30000);
    }
}
