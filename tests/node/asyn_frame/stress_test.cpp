// Receives with short time-outs racing incoming data: every receive calls
// back once, and every byte it took is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "frame_fixture.h"
#include "platform/vx_socket.h"

using namespace frame_test;

namespace {

// 8 stream pairs, each taking 1250 chained receives.
enum { PAIRS = 8, RECEIVES_PER_PAIR = 1250 };

// Per-pair state. Only callbacks on the kernel thread touch it, except finished, which the test
// thread's loop also reads.
struct Stream {
    vx_socket a = VX_INVALID_SOCKET, b = VX_INVALID_SOCKET;
    uint8_t buf[16] = {};
    asyn_stream_params params = {};
    device_op op = {};
    std::string got;  // kernel thread
    // Ids already seen; a repeat counts as a duplicate callback.
    std::set<uint32_t> ids;
    int left = RECEIVES_PER_PAIR;
    int duplicates = 0;
    int lost = 0;  // bytes a dropped receive had taken
    int timed_out = 0;
    std::atomic<bool> finished{false};
};

// Posts one receive with a 10 ms time-out. Its callback files the result and posts the next, so
// each stream has one receive outstanding until left reaches 0.
void post_receive(Stream *s) {
    s->params = {s->buf, sizeof s->buf, 0, 1};
    s->op = {(uint32_t)s->a, 2, ASYN_DEVICE_TCP, ASYN_OP_RECV, 0, &s->params, s};
    uint32_t id = 0;
    ASSERT_EQ(asyn_frame_post_msg(
                  [](device_op *op, int32_t error, int32_t, uint32_t, uint32_t id) {
                      Stream *s = (Stream *)op->user_data;
                      const asyn_stream_params *p = (const asyn_stream_params *)op->params;
                      if (!s->ids.insert(id).second) {
                          s->duplicates++;
                      }
                      // Success appends the bytes taken. Any other outcome counts its taken bytes
                      // as lost, and error -1 also counts as a time-out.
                      if (error == 0) {
                          s->got.append((const char *)p->buf, p->done);
                      } else {
                          s->lost += (int)p->done;
                          s->timed_out += error == -1;
                      }
                      // One decrement per callback, so finished is set after exactly
                      // RECEIVES_PER_PAIR callbacks.
                      if (--s->left > 0) {
                          post_receive(s);
                      } else {
                          s->finished.store(true);
                      }
                  },
                  &s->op, 1, 10, &id),
              0);
}

class StressTest : public FrameTest {};

TEST_F(StressTest, ShortTimeoutReceivesLoseNoBytes) {
    std::vector<Stream> streams(PAIRS);
    vx_socket listener = VX_INVALID_SOCKET;
    vx_sockaddr addr = {VX_AF_INET, 0, htonl(0x7F000001)};
    vx_socket_create(VX_SOCK_STREAM, &listener);
    vx_socket_bind(&addr, listener);
    vx_socket_listen(listener, PAIRS);
    for (Stream &s : streams) {
        vx_socket_create(VX_SOCK_STREAM, &s.a);
        vx_socket_connect(s.a, &addr);
        // Accept is retried up to 2000 times, 1 ms apart, until the connection arrives.
        for (int i = 0; i < 2000 && s.b == VX_INVALID_SOCKET; i++) {
            if (vx_socket_accept(listener, &s.b, nullptr) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_NE(s.b, VX_INVALID_SOCKET);
    }
    on_kernel([&] {
        for (Stream &s : streams) {
            post_receive(&s);
        }
    });
    std::atomic<bool> stop{false};
    std::vector<std::string> sent(PAIRS);
    // Sends one byte per stream per round, a letter offset by the stream index. It records the
    // byte only when send reports 1 byte, so sent holds exactly what entered the socket.
    std::thread writer([&] {
        for (uint32_t k = 0; !stop.load(); k++) {
            for (int i = 0; i < PAIRS; i++) {
                char c = (char)('a' + (k + i) % 26);
                uint32_t n = 0;
                if (vx_socket_send(&n, streams[i].b, &c, 1) == 0 && n == 1) {
                    sent[i].push_back(c);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // The clock runs fast so that time-outs race the data.
    for (int round = 0; round < 200000; round++) {
        bool all = true;
        for (Stream &s : streams) {
            all = all && s.finished.load();
        }
        if (all) {
            break;
        }
        // 10 ms per round of about 200 µs, so a receive's 10 ms time-out can pass within a single
        // round.
        g_clock_ms += 10;
        // The empty call gives the kernel thread work each round while the clock moves.
        asyn_frame_post_call([](void *) {}, nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop.store(true);
    writer.join();
    int timeouts = 0, with_data = 0;
    on_kernel([&] {
        for (Stream &s : streams) {
            EXPECT_TRUE(s.finished.load());
            EXPECT_EQ(s.duplicates, 0);
            // A receive that ended without success had taken no bytes.
            EXPECT_EQ(s.lost, 0);
            EXPECT_EQ(s.ids.size(), (size_t)RECEIVES_PER_PAIR);
            timeouts += s.timed_out;
            // Every callback that was not a time-out, including successes.
            with_data += RECEIVES_PER_PAIR - s.timed_out;
        }
    });
    for (int i = 0; i < PAIRS; i++) {
        Stream &s = streams[i];
        // What the receives did not take is still in the socket, in order.
        std::string rest;
        char buf[4096];
        uint32_t n = 0;
        // Drains what is left until recv fails or returns nothing; the writer has already stopped.
        while (vx_socket_recv(&n, s.a, buf, sizeof buf) == 0 && n > 0) {
            rest.append(buf, n);
        }
        // Received bytes plus leftovers equal what was sent, so nothing was lost, duplicated or
        // reordered.
        EXPECT_EQ(s.got + rest, sent[i]) << "stream " << i;
        vx_socket_close(&s.a);
        vx_socket_close(&s.b);
    }
    vx_socket_close(&listener);
    // Both outcomes happened, so the race was run.
    EXPECT_GT(timeouts, 0);
    EXPECT_GT(with_data, 0);
}

}  // namespace
