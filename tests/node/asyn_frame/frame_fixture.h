// A started frame on the injected clock, with test code run on the kernel
// thread through a posted call and a latch.
#pragma once

#include "../../support/kernel_call.h"
#include "../../support/test_sys.h"

#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "platform/vx_socket.h"
#include "platform/vx_time.h"

namespace frame_test {

inline std::atomic<uint64_t> g_clock_ms{1000};

inline int fake_clock(uint64_t *ms) {
    *ms = g_clock_ms.load();
    return 0;
}

struct Completion {
    int32_t error;
    int32_t repeat_left;
    uint32_t elapsed;
    uint32_t id;
    device_op op;
    uint8_t params[64];  // the params copy as the callback saw it
};

inline size_t params_size(uint16_t op_code) {
    switch (op_code) {
        case ASYN_OP_ACCEPT:
            return sizeof(asyn_accept_params);
        case ASYN_OP_RECV:
        case ASYN_OP_SEND:
            return sizeof(asyn_stream_params);
        case ASYN_OP_RECVFROM:
        case ASYN_OP_SENDTO:
            return sizeof(asyn_dgram_params);
        case ASYN_OP_SHA1:
            return sizeof(asyn_sha1_params);
        case ASYN_OP_RESOLVE:
            return sizeof(asyn_resolve_params);
        default:
            return 0;
    }
}

// Completions seen by record_cb; touched on the kernel thread only.
inline std::vector<Completion> g_done;

inline void record_cb(device_op *op, int32_t error, int32_t repeat_left, uint32_t elapsed,
                      uint32_t id) {
    Completion c = {error, repeat_left, elapsed, id, *op, {}};
    if (op->params != nullptr) {
        memcpy(c.params, op->params, params_size(op->op_code));
    }
    g_done.push_back(c);
}

using zeph_test::kernel_trampoline;
using zeph_test::kernel_wait_for;
using zeph_test::KernelCall;
using zeph_test::Latch;
using zeph_test::on_kernel;

// Moves the injected clock, then wakes the loop with a no-op call.
inline void advance(uint32_t ms) {
    g_clock_ms.fetch_add(ms);
    on_kernel([] {});
}

inline size_t done_count() {
    size_t n = 0;
    on_kernel([&] { n = g_done.size(); });
    return n;
}

inline const uint32_t LOOPBACK = htonl(0x7F000001);

// A TCP connection pair on loopback (a listener alone when connect is false).
struct TcpPair {
    vx_socket listener = VX_INVALID_SOCKET, a = VX_INVALID_SOCKET, b = VX_INVALID_SOCKET;
    vx_sockaddr addr = {VX_AF_INET, 0, LOOPBACK};
    TcpPair(bool connect = true) {
        vx_socket_create(VX_SOCK_STREAM, &listener);
        vx_socket_bind(&addr, listener);
        vx_socket_listen(listener, 8);
        if (!connect) {
            return;
        }
        vx_socket_create(VX_SOCK_STREAM, &a);
        vx_socket_connect(a, &addr);
        for (int i = 0; i < 2000 && b == VX_INVALID_SOCKET; i++) {
            if (vx_socket_accept(listener, &b, nullptr) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    ~TcpPair() {
        vx_socket_close(&a);
        vx_socket_close(&b);
        vx_socket_close(&listener);
    }
};

class FrameTest : public ::testing::Test {
  protected:
    virtual bool fake_time() const { return true; }
    void SetUp() override {
        if (fake_time()) {
            g_clock_ms.store(1000);
            vx_time_set_ms_source(fake_clock);
        }
        asyn_frame_set_user_hooks(nullptr, nullptr);
        g_done.clear();
        ASSERT_EQ(asyn_frame_start(0, 0), 0);
    }
    void TearDown() override {
        EXPECT_EQ(asyn_frame_stop(), 0);
        vx_time_set_ms_source(nullptr);
        g_done.clear();
    }
};

}  // namespace frame_test
