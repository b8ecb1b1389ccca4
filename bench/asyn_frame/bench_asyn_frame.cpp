// The frame's loop against a plain libuv loop in the same run: posted calls,
// timers and loopback TCP round trips. Prints each measure and its ratio.
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "platform/vx_socket.h"
#include "platform/vx_time.h"

#include "../bench_ratio.h"
#include "../bench_sys.h"

namespace {

// Wall-clock seconds from the steady clock; only differences between two readings are used.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Timer lateness is measured with this one clock for both loops, so the two figures compare.
uint64_t ms64() {
    uint64_t ms = 0;
    vx_time_ms64(&ms);
    return ms;
}

// Runs fn on the kernel thread and waits for it.
void on_kernel(void (*fn)(void *), void *arg) {
    // call lives on the caller's stack; the wait loop below keeps it alive until the kernel thread
    // sets done.
    struct Call {
        void (*fn)(void *);
        void *arg;
        std::atomic<bool> done{false};
    } call{fn, arg};
    asyn_frame_post_call(
        [](void *p) {
            Call *c = (Call *)p;
            c->fn(c->arg);
            c->done.store(true);
        },
        &call);
    // Polls every 100 µs instead of blocking on a condition.
    while (!call.done.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// ---- posted calls ----

const int CALLS = 200000;

// Each producer posts CALLS / producers empty calls. The rate counts wall time until the kernel
// thread has run them all, not only until posting ends.
double frame_calls(int producers) {
    // Static, so the capture-less lambda passed as a plain function pointer can reach it.
    static std::atomic<int> ran;
    ran = 0;
    double t0 = now_s();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([producers] {
            for (int i = 0; i < CALLS / producers; i++) {
                asyn_frame_post_call([](void *) { ran.fetch_add(1, std::memory_order_relaxed); },
                                     nullptr);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // Joining proves only that posting finished. With 3 producers the target would be 66666 × 3 =
    // 199998, which is why it is not CALLS itself.
    while (ran.load() < CALLS / producers * producers) {
        std::this_thread::yield();
    }
    return CALLS / (now_s() - t0);
}

// uv_async_send with a mutex-guarded 16-slot queue whose producers block when full.
struct UvCalls {
    uv_loop_t loop;
    uv_async_t async;
    std::mutex m;
    // Producers wait on room while 16 items are queued; the async callback notifies once per pop.
    std::condition_variable room;
    std::deque<std::pair<void (*)(void *), void *>> q;
    std::atomic<int> ran{0};
    // The callback closes the async handle once ran reaches this count.
    int expected = 0;
};

double uv_calls(int producers) {
    UvCalls u;
    uv_loop_init(&u.loop);
    u.async.data = &u;
    u.expected = CALLS / producers * producers;
    // Several uv_async_send calls can merge into one callback, so each callback drains the whole
    // queue. The lock is held only for the pop, so the call runs unlocked and producers can refill
    // meanwhile.
    uv_async_init(&u.loop, &u.async, [](uv_async_t *a) {
        UvCalls *u = (UvCalls *)a->data;
        for (;;) {
            std::pair<void (*)(void *), void *> item;
            {
                std::lock_guard<std::mutex> g(u->m);
                if (u->q.empty()) {
                    break;
                }
                item = u->q.front();
                u->q.pop_front();
            }
            u->room.notify_one();
            item.first(item.second);
        }
        // Closing the only handle leaves the loop with nothing active, so uv_run returns and the
        // loop thread ends.
        if (u->ran.load() >= u->expected) {
            uv_close((uv_handle_t *)a, nullptr);
        }
    });
    double t0 = now_s();
    std::thread loop([&] { uv_run(&u.loop, UV_RUN_DEFAULT); });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&u, producers] {
            for (int i = 0; i < CALLS / producers; i++) {
                {
                    std::unique_lock<std::mutex> g(u.m);
                    // A bounded queue: a producer sleeps here until fewer than 16 items are
                    // waiting.
                    u.room.wait(g, [&] { return u.q.size() < 16; });
                    u.q.emplace_back([](void *p) { ((std::atomic<int> *)p)->fetch_add(1); },
                                     &u.ran);
                }
                uv_async_send(&u.async);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // This join returns only after the callback has closed the handle, that is, after every queued
    // call ran.
    loop.join();
    double rate = CALLS / (now_s() - t0);
    uv_loop_close(&u.loop);
    return rate;
}

// ---- timers ----

const int TIMERS = 100000;
// 100000 timers go out in 10 posted batches of 10000, each within the queue limit noted below.
const int TIMER_BATCH = 10000;

struct TimerResult {
    double cpu_per_timer_us;
    double p99_late_ms;
};

// Shared between the timer callbacks and the measuring code. In the frame run, callbacks change
// them on the kernel thread and the main thread reads g_timers_left only through on_kernel.
std::vector<int64_t> g_late;
uint64_t g_timer_base;
int g_timers_left;

// Sorts v in place and takes the nearest-rank element: for 100000 values, index 99000.
double p99(std::vector<int64_t> &v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (double)v[v.size() * 99 / 100];
}

// Starts TIMERS timers due 1 to 1000 ms after their start, waits on the kernel thread until all
// have fired, and returns process CPU per timer and the p99 lateness.
TimerResult frame_timers() {
    g_late.clear();
    g_late.reserve(TIMERS);
    g_timers_left = TIMERS;
    double c0 = bench_cpu_seconds();
    g_timer_base = ms64();
    // In batches: the message queue holds at most 65535 new messages.
    for (int batch = 0; batch < TIMERS; batch += TIMER_BATCH) {
        on_kernel(
            [](void *arg) {
                // batch is passed by address. on_kernel waits for the call to finish, so the loop
                // variable cannot change while it is read.
                int first = *(int *)arg;
                for (int i = first; i < first + TIMER_BATCH; i++) {
                    // due cycles through 1..1000 ms; for example, i = 1234 gives 235.
                    uint32_t due = (uint32_t)(i % 1000) + 1;
                    asyn_frame_start_timer(
                        [](device_op *op, int32_t, int32_t, uint32_t, uint32_t) {
                            uint64_t due = (uint64_t)(uintptr_t)op->user_data;
                            g_late.push_back((int64_t)(ms64() - g_timer_base) - (int64_t)due);
                            g_timers_left--;
                        },
                        1, due, (void *)(uintptr_t)(due + ms64() - g_timer_base), nullptr);
                }
            },
            &batch);
    }
    for (;;) {
        int left = 1;
        // The count is read on the kernel thread, where the callbacks decrement it.
        on_kernel([](void *p) { *(int *)p = g_timers_left; }, &left);
        if (left == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Process CPU time covers every thread, the kernel thread included.
    return {(bench_cpu_seconds() - c0) * 1e6 / TIMERS, p99(g_late)};
}

// The same 100000 timers on one libuv loop, run on this thread.
TimerResult uv_timers() {
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<uv_timer_t> timers(TIMERS);
    g_late.clear();
    g_late.reserve(TIMERS);
    double c0 = bench_cpu_seconds();
    uv_update_time(&loop);
    g_timer_base = uv_now(&loop);
    uint64_t base = ms64();
    for (int i = 0; i < TIMERS; i++) {
        uint64_t due = (uint64_t)(i % 1000) + 1;
        timers[i].data = (void *)(uintptr_t)due;
        uv_timer_init(&loop, &timers[i]);
        uv_timer_start(
            &timers[i],
            [](uv_timer_t *t) {
                uint64_t due = (uint64_t)(uintptr_t)t->data;
                g_late.push_back((int64_t)(ms64() - g_timer_base) - (int64_t)due);
                // Closing each timer as it fires leaves no active handles at the end, so uv_run
                // returns.
                uv_close((uv_handle_t *)t, nullptr);
            },
            due, 0);
    }
    // Callbacks run only inside uv_run, so they read this ms64 value, taken just after the loop
    // time was refreshed, as the zero for their due values.
    g_timer_base = base;
    uv_run(&loop, UV_RUN_DEFAULT);
    TimerResult r = {(bench_cpu_seconds() - c0) * 1e6 / TIMERS, p99(g_late)};
    uv_loop_close(&loop);
    return r;
}

// ---- round trips ----

const int ROUND_TRIPS = 20000;

// a is the connecting end and b the accepted end. The buffers and parameter blocks are handed to
// posted operations, so g_conns is never resized while any are pending.
struct Conn {
    vx_socket a, b;
    uint8_t abuf[64], bbuf[64];
    asyn_stream_params a_send, a_recv, b_send, b_recv;
    int left;
};

std::vector<Conn> g_conns;
int g_conns_running;

void post_io(Conn *c, vx_socket s, uint16_t code, asyn_stream_params *p, uint8_t *buf);

// Runs on the kernel thread. A finished server receive posts the echo and the next receive; a
// finished client receive starts the next round trip or ends the connection. Finished sends need
// nothing.
void io_done(device_op *op, int32_t error, int32_t, uint32_t, uint32_t) {
    Conn *c = (Conn *)op->user_data;
    if (error == -2) {
        return;  // the server's last receive, cancelled at the end
    }
    if (error != 0) {
        fprintf(stderr, "round trip error %d\n", error);
        g_conns_running--;
        return;
    }
    // Which end finished is found by comparing the operation's handle with the client socket.
    bool client = (vx_socket)op->handle == c->a;
    if (op->op_code == ASYN_OP_RECV && !client) {
        post_io(c, c->b, ASYN_OP_SEND, &c->b_send, c->bbuf);  // echo
        post_io(c, c->b, ASYN_OP_RECV, &c->b_recv, c->bbuf);
    } else if (op->op_code == ASYN_OP_RECV && client) {
        if (--c->left > 0) {
            post_io(c, c->a, ASYN_OP_SEND, &c->a_send, c->abuf);
            post_io(c, c->a, ASYN_OP_RECV, &c->a_recv, c->abuf);
        } else {
            g_conns_running--;
        }
    }
}

// Sets p up for a 64-byte transfer on buf and posts one operation on s with c as its user data. p
// points into the Conn, so it outlives this call.
void post_io(Conn *c, vx_socket s, uint16_t code, asyn_stream_params *p, uint8_t *buf) {
    *p = {buf, 64, 0, 0};
    device_op op = {(uint32_t)s, 2, ASYN_DEVICE_TCP, code, 0, p, c};
    asyn_frame_post_msg(io_done, &op, 1, ASYN_NO_TIMEOUT, nullptr);
}

// Makes n connected loopback pairs through one listener. a connects and b is the accepted end;
// accept is retried every millisecond until the connection arrives.
void make_pairs(int n, std::vector<std::pair<vx_socket, vx_socket>> *out) {
    vx_socket listener = VX_INVALID_SOCKET;
    vx_sockaddr addr = {VX_AF_INET, 0, bench_loopback_ip()};
    vx_socket_create(VX_SOCK_STREAM, &listener);
    vx_socket_bind(&addr, listener);
    vx_socket_listen(listener, 128);
    for (int i = 0; i < n; i++) {
        vx_socket a = VX_INVALID_SOCKET, b = VX_INVALID_SOCKET;
        vx_socket_create(VX_SOCK_STREAM, &a);
        vx_socket_connect(a, &addr);
        while (vx_socket_accept(listener, &b, nullptr) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        out->push_back({a, b});
    }
    vx_socket_close(&listener);
}

// Starts every connection's first round trip on the kernel thread, polls until all are done, then
// cancels the server receives still pending and closes both ends.
double frame_round_trips(int conns) {
    std::vector<std::pair<vx_socket, vx_socket>> pairs;
    make_pairs(conns, &pairs);
    g_conns.assign(conns, Conn{});
    g_conns_running = conns;
    for (int i = 0; i < conns; i++) {
        g_conns[i].a = pairs[i].first;
        g_conns[i].b = pairs[i].second;
        g_conns[i].left = ROUND_TRIPS / conns;
    }
    double t0 = now_s();
    on_kernel(
        [](void *) {
            for (Conn &c : g_conns) {
                // The server's receive is posted before the client's first send.
                post_io(&c, c.b, ASYN_OP_RECV, &c.b_recv, c.bbuf);
                post_io(&c, c.a, ASYN_OP_SEND, &c.a_send, c.abuf);
                post_io(&c, c.a, ASYN_OP_RECV, &c.a_recv, c.abuf);
            }
        },
        nullptr);
    for (;;) {
        int running = 1;
        on_kernel([](void *p) { *(int *)p = g_conns_running; }, &running);
        if (running == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Only whole shares count: with 64 connections, each does 312, so 19968 in total.
    double rate = (double)(ROUND_TRIPS / conns * conns) / (now_s() - t0);
    on_kernel(
        [](void *) {
            for (Conn &c : g_conns) {
                // Each server end still has the receive posted after its last echo; cancelling
                // ends it with -2, which io_done ignores.
                asyn_frame_cancel_socket_ops((uint32_t)c.b, ASYN_DEVICE_TCP);
            }
        },
        nullptr);
    // Gives the cancellations time to complete before the sockets close.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (Conn &c : g_conns) {
        vx_socket_close(&c.a);
        vx_socket_close(&c.b);
    }
    return rate;
}

// a_got and b_got count the bytes of the current 64-byte message received so far, since TCP may
// deliver it in pieces.
struct UvConn {
    uv_tcp_t a, b;
    char abuf[64], bbuf[64];
    size_t a_got, b_got;
    uv_write_t aw, bw;
    int left;
    int *running;
};

// Offers only what is left of the current message, so one read never passes 64 bytes. After 20
// bytes, 44 bytes are offered at abuf + 20.
void uv_alloc(uv_handle_t *h, size_t, uv_buf_t *buf) {
    UvConn *c = (UvConn *)h->data;
    bool client = h == (uv_handle_t *)&c->a;
    size_t got = client ? c->a_got : c->b_got;
    *buf = uv_buf_init((client ? c->abuf : c->bbuf) + got, (unsigned)(64 - got));
}

// The same request per side is reused with no callback; a side writes again only after a whole
// message has come back.
void uv_send(UvConn *c, bool client) {
    uv_buf_t buf = uv_buf_init(client ? c->abuf : c->bbuf, 64);
    uv_write(client ? &c->aw : &c->bw, (uv_stream_t *)(client ? &c->a : &c->b), &buf, 1, nullptr);
}

// Zero or negative counts (nothing read, or an error) are ignored.
void uv_on_read(uv_stream_t *s, ssize_t n, const uv_buf_t *) {
    UvConn *c = (UvConn *)s->data;
    if (n <= 0) {
        return;
    }
    bool client = s == (uv_stream_t *)&c->a;
    size_t &got = client ? c->a_got : c->b_got;
    got += (size_t)n;
    if (got < 64) {
        return;
    }
    got = 0;
    if (!client) {
        uv_send(c, false);
    } else if (--c->left > 0) {
        uv_send(c, true);
    } else {
        // Stopping and closing both ends of the last round trip removes the connection's handles,
        // so uv_run returns once every connection has done the same.
        uv_read_stop((uv_stream_t *)&c->a);
        uv_read_stop((uv_stream_t *)&c->b);
        uv_close((uv_handle_t *)&c->a, nullptr);
        uv_close((uv_handle_t *)&c->b, nullptr);
    }
}

// Adopts the make_pairs sockets with uv_tcp_open and starts reading on both ends before any client
// sends.
double uv_round_trips(int conns) {
    std::vector<std::pair<vx_socket, vx_socket>> pairs;
    make_pairs(conns, &pairs);
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<UvConn> cs(conns);
    int running = conns;
    for (int i = 0; i < conns; i++) {
        UvConn *c = &cs[i];
        c->left = ROUND_TRIPS / conns;
        c->running = &running;
        uv_tcp_init(&loop, &c->a);
        uv_tcp_init(&loop, &c->b);
        uv_tcp_open(&c->a, pairs[i].first);
        uv_tcp_open(&c->b, pairs[i].second);
        c->a.data = c;
        c->b.data = c;
        uv_read_start((uv_stream_t *)&c->a, uv_alloc, uv_on_read);
        uv_read_start((uv_stream_t *)&c->b, uv_alloc, uv_on_read);
    }
    double t0 = now_s();
    for (UvConn &c : cs) {
        uv_send(&c, true);
    }
    uv_run(&loop, UV_RUN_DEFAULT);
    double rate = (double)(ROUND_TRIPS / conns * conns) / (now_s() - t0);
    uv_loop_close(&loop);
    return rate;
}

}  // namespace

// Starts the frame once for all measures; each measure runs the frame, then libuv. The printed
// ratios are libuv over frame, while bench_ratio records frame over libuv against the inverse
// goal: printed target 2 matches >=0.50.
int main() {
    bench_stdout_lines();
    if (asyn_frame_start(0, 0) != 0) {
        fprintf(stderr, "frame start failed\n");
        return 1;
    }
    printf("%-44s %14s %14s %8s\n", "measure", "frame", "libuv", "ratio");
    for (int producers : {1, 4}) {
        double f = frame_calls(producers);
        double u = uv_calls(producers);
        char name[64];
        snprintf(name, sizeof name, "posted calls/s, %d producer(s)", producers);
        printf("%-44s %14.0f %14.0f %8.2f  (libuv/frame, target <= 2)\n", name, f, u, u / f);
        snprintf(name, sizeof name, "posted_calls_per_s_%d_producers", producers);
        bench_ratio("asyn_frame", name, f, u, f / u, ">=0.50");
    }
    TimerResult ft = frame_timers();
    TimerResult ut = uv_timers();
    printf("%-44s %14.2f %14.2f %8.2f  (frame/libuv, target <= 2)\n", "timers: CPU us per timer",
           ft.cpu_per_timer_us, ut.cpu_per_timer_us, ft.cpu_per_timer_us / ut.cpu_per_timer_us);
    bench_ratio("asyn_frame", "timer_cpu_us_per_timer", ft.cpu_per_timer_us, ut.cpu_per_timer_us,
                ft.cpu_per_timer_us / ut.cpu_per_timer_us, "<=2.00");
    printf("%-44s %14.1f %14.1f %8s  (frame target <= 20 ms)\n", "timers: p99 lateness ms",
           ft.p99_late_ms, ut.p99_late_ms, "-");
    // The printed targets 5 and 3 are the inverses of the recorded goals 0.20 and 0.33.
    for (int conns : {1, 64}) {
        double f = frame_round_trips(conns);
        double u = uv_round_trips(conns);
        char name[64];
        snprintf(name, sizeof name, "64-byte round trips/s, %d connection(s)", conns);
        printf("%-44s %14.0f %14.0f %8.2f  (libuv/frame, target <= %d)\n", name, f, u, u / f,
               conns == 1 ? 5 : 3);
        snprintf(name, sizeof name, "round_trips_per_s_%d_connections", conns);
        bench_ratio("asyn_frame", name, f, u, f / u, conns == 1 ? ">=0.20" : ">=0.33");
    }
    asyn_frame_stop();
    return 0;
}
