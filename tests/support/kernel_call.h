// Test code run on the node's kernel thread through a posted call, with the
// test thread waiting on a latch.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "../../node/asyn_frame/asyn_frame.h"
#include "latch.h"

namespace zeph_test {

struct KernelCall {
    std::function<void()> fn;
    Latch latch;
};

inline void kernel_trampoline(void *arg) {
    KernelCall *call = (KernelCall *)arg;
    call->fn();
    // Starts what fn posted before the test thread moves on (the pending
    // query dispatches new messages first).
    uint32_t pending = 0;
    asyn_frame_get_socket_pending(0, ASYN_DEVICE_TCP, &pending);
    call->latch.open();
}

// Runs fn on the kernel thread and waits until it ran (at most wait_ms).
inline void on_kernel(std::function<void()> fn, int wait_ms = 10000) {
    KernelCall call{std::move(fn), {}};
    ASSERT_EQ(asyn_frame_post_call(kernel_trampoline, &call), 0);
    ASSERT_TRUE(call.latch.wait(wait_ms));
}

// Polls pred on the kernel thread until it holds (bounded: rounds x step_ms).
inline bool kernel_wait_for(std::function<bool()> pred, int rounds = 2500, int step_ms = 2) {
    for (int i = 0; i < rounds; i++) {
        bool ok = false;
        on_kernel([&] { ok = pred(); });
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return false;
}

}  // namespace zeph_test
