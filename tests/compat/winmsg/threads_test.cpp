// Posts and sends between real threads: order, results, nested sends in both
// directions, and senders released when their target goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

constexpr UINT kQuitLoop = WM_USER + 100;
constexpr UINT kDouble = WM_USER + 1;
constexpr UINT kPingPong = WM_USER + 2;

// Set only by NestedSendsBothWaysFinish; proc uses them to choose the other thread's window.
HWND g_main_window;
HWND g_worker_window;
// Atomic because proc runs on worker threads while the test thread reads the count.
std::atomic<int> g_handled{0};

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case kDouble:
            ++g_handled;
            // Returns double the wparam, e.g. 21 gives 42, which the sender receives as
            // SendMessageW's result.
            return static_cast<LRESULT>(wparam * 2);
        case kPingPong:
            // Bounce to the other thread's window until the count runs out.
            if (wparam == 0) {
                return 0;
            }
            // Each bounce adds 1 to the result coming back, so a chain started at 1000 reaches 0
            // and unwinds to 1000. Every send blocks its thread while the other handles it, so a
            // waiting thread must still take sends made to it.
            return SendMessageW(hwnd == g_main_window ? g_worker_window : g_main_window, kPingPong,
                                wparam - 1, 0) +
                   1;
        case kQuitLoop:
            // Makes the pumping worker's GetMessageW return 0 and end its loop.
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

HWND make_window() {
    // The static's initialiser runs once even when several threads call make_window together, so
    // the class is registered once per process.
    static const ATOM atom = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.lpszClassName = u"ThreadsTestClass";
        return RegisterClassW(&wc);
    }();
    // EXPECT rather than ASSERT because ASSERT cannot return from a function that returns a value.
    EXPECT_NE(atom, 0);
    return CreateWindowExW(0, u"ThreadsTestClass", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           nullptr, nullptr);
}

// A thread that owns a window and pumps until kQuitLoop.
class Worker {
  public:
    // With pump false the thread makes its window and only waits on release_, never taking
    // messages; such a worker must be released before destruction, as the destructor's quit post
    // would never be handled.
    explicit Worker(bool pump = true) {
        std::promise<HWND> made;
        auto ready = made.get_future();
        // mutable lets the lambda call set_value on its own moved-in promise.
        thread_ = std::thread([this, pump, made = std::move(made)]() mutable {
            HWND hwnd = make_window();
            made.set_value(hwnd);
            if (!pump) {
                release_.get_future().wait();
                return;
            }
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                DispatchMessageW(&msg);
            }
        });
        // Blocks until the thread has made its window, so hwnd_ is valid once the constructor
        // returns.
        hwnd_ = ready.get();
    }
    ~Worker() {
        if (thread_.joinable()) {
            // The quit message goes through proc on the worker thread, which posts the quit to its
            // own queue.
            PostMessageW(hwnd_, kQuitLoop, 0, 0);
            thread_.join();
        }
    }
    HWND hwnd() const { return hwnd_; }
    void release() {
        release_.set_value();
        thread_.join();
    }

  private:
    std::thread thread_;
    HWND hwnd_;
    std::promise<void> release_;
};

TEST(CrossThreadTest, SendReturnsTheProcedureResult) {
    ScopedMachineRoot root;
    Worker worker;
    g_handled = 0;
    for (WPARAM i = 0; i < 100; ++i) {
        // Each send waits for the worker to handle it, so the results come back one by one in
        // order.
        ASSERT_EQ(SendMessageW(worker.hwnd(), kDouble, i, 0), static_cast<LRESULT>(2 * i));
    }
    EXPECT_EQ(g_handled.load(), 100);
    DWORD pid = 0;
    // GetWindowThreadProcessId returns the owning thread's id, which must be the worker's, not
    // this thread's.
    EXPECT_NE(GetWindowThreadProcessId(worker.hwnd(), &pid), compat::current_thread_id());
    EXPECT_EQ(DestroyWindow(worker.hwnd()), FALSE);  // only the owner may
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(CrossThreadTest, PostsArriveInOrder) {
    ScopedMachineRoot root;
    HWND hwnd = make_window();
    std::thread producer([hwnd] {
        for (WPARAM i = 0; i < 2000; ++i) {
            // Retrying when the post fails keeps all 2000 in sequence; a skipped one would break
            // the order check.
            while (!PostMessageW(hwnd, WM_USER, i, 0)) {
                std::this_thread::yield();  // the queue was full
            }
        }
    });
    MSG msg;
    for (WPARAM i = 0; i < 2000; ++i) {
        ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
        ASSERT_EQ(msg.wParam, i);
    }
    producer.join();
    DestroyWindow(hwnd);
}

// Several posters, retrying whenever the queue is full: each one's messages of
// a kind keep their order through filtered and unfiltered retrievals, none is
// lost or doubled, and a peek without removal sees the message the next
// retrieval takes.
TEST(CrossThreadTest, SeveralPostersKeepTheirOrderAndLoseNothing) {
    ScopedMachineRoot root;
    HWND hwnd = make_window();
    constexpr int kPosters = 4;
    // Even i goes as WM_USER and odd i as WM_USER + 1, both with wParam i / 2, so each poster
    // sends 0 to 1999 of each kind.
    constexpr WPARAM kEach = 4000;  // half of them WM_USER, half WM_USER + 1
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([hwnd, p, &stop] {
            for (WPARAM i = 0; i < kEach; ++i) {
                // lParam carries the poster's index.
                while (!PostMessageW(hwnd, WM_USER + static_cast<UINT>(i % 2), i / 2, p)) {
                    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
                    if (stop) {
                        return;  // the reader failed and went
                    }
                    std::this_thread::yield();
                }
            }
        });
    }
    // Lets the posters end however the reader leaves.
    struct Join {
        std::atomic<bool> &stop;
        std::vector<std::thread> &threads;
        ~Join() {
            stop = true;
            for (auto &t : threads) {
                t.join();
            }
        }
    } join{stop, posters};
    // next[p][k] is the wParam expected next from poster p for kind k.
    WPARAM next[kPosters][2] = {};
    // Counts WM_USER + 1 messages still to come, 8000 at the start; filtered retrievals are only
    // made while some remain, since otherwise GetMessageW would block.
    WPARAM odd_left = kPosters * kEach / 2;
    MSG msg;
    MSG peeked;
    for (WPARAM n = 0; n < kPosters * kEach; ++n) {
        // Every third round peeks first; a successful peek forces an unfiltered retrieval, which
        // must take the peeked message.
        bool peek = n % 3 == 0 && PeekMessageW(&peeked, nullptr, 0, 0, PM_NOREMOVE);
        if (!peek && n % 2 == 0 && odd_left > 0) {
            // Passes over the WM_USER ones, which stay queued in order.
            ASSERT_EQ(GetMessageW(&msg, nullptr, WM_USER + 1, WM_USER + 1), 1);
            ASSERT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
        } else {
            ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
        }
        ASSERT_GE(msg.message, static_cast<UINT>(WM_USER));
        ASSERT_LE(msg.message, static_cast<UINT>(WM_USER + 1));
        ASSERT_GE(msg.lParam, 0);
        ASSERT_LT(msg.lParam, kPosters);
        if (peek) {
            ASSERT_EQ(peeked.message, msg.message);
            ASSERT_EQ(peeked.wParam, msg.wParam);
            ASSERT_EQ(peeked.lParam, msg.lParam);
        }
        UINT kind = msg.message - WM_USER;
        // kind is 0 or 1, so only WM_USER + 1 messages lower odd_left.
        odd_left -= kind;
        // E.g. poster 2's third WM_USER + 1 must carry wParam 2.
        ASSERT_EQ(msg.wParam, next[msg.lParam][kind]++);
    }
    // All 16000 have been taken, so nothing is left to remove.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(hwnd);
}

TEST(CrossThreadTest, NestedSendsBothWaysFinish) {
    ScopedMachineRoot root;
    g_main_window = make_window();
    Worker worker;
    g_worker_window = worker.hwnd();
    // 1000 bounces between the two threads each add 1, giving 1000.
    EXPECT_EQ(SendMessageW(g_worker_window, kPingPong, 1000, 0), 1000);
    DestroyWindow(g_main_window);
}

TEST(CrossThreadTest, PostThreadMessageReachesTheQueue) {
    ScopedMachineRoot root;
    std::promise<DWORD> id;
    auto got = id.get_future();
    std::atomic<WPARAM> seen{0};
    std::thread t([&] {
        MSG msg;
        // Peeking makes the thread's queue before its id is published, so the posts below find a
        // queue.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
        id.set_value(compat::current_thread_id());
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            seen = msg.wParam;
        }
    });
    DWORD tid = got.get();
    EXPECT_TRUE(PostThreadMessageW(tid, WM_USER, 17, 0));
    // Posts keep their order, so the loop sees 17 before WM_QUIT ends it.
    EXPECT_TRUE(PostThreadMessageW(tid, WM_QUIT, 0, 0));
    t.join();
    EXPECT_EQ(seen.load(), 17u);
    EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));  // the thread and its queue are gone
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

// A sender waiting on a window gets 0 with 1400 when the window goes first,
// whether its owner destroys it or simply ends.
TEST(CrossThreadTest, SenderReleasedWhenTheTargetGoes) {
    for (bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroyed" : "thread ended");
        ScopedMachineRoot root;
        std::promise<HWND> made;
        auto ready = made.get_future();
        std::atomic<bool> sender_waiting{false};
        g_handled = 0;
        std::thread owner([&] {
            HWND hwnd = make_window();
            made.set_value(hwnd);
            // The owner never pumps, so the send can never be handled; the extra 30 ms lets
            // SendMessageW start waiting before the window goes.
            while (!sender_waiting) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // When destroy is false the window goes only because its owner thread ends.
            if (destroy) {
                DestroyWindow(hwnd);
            }
        });
        HWND hwnd = ready.get();
        sender_waiting = true;
        SetLastError(0);
        EXPECT_EQ(SendMessageW(hwnd, kDouble, 21, 0), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        // Still 0, since the procedure never ran for this send.
        EXPECT_EQ(g_handled.load(), 0);
        owner.join();
        EXPECT_FALSE(IsWindow(hwnd));
    }
}

}  // namespace
