// Posts and sends between real threads: order, results, nested sends in both
// directions, and senders released when their target goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

constexpr UINT kQuitLoop = WM_USER + 100;
constexpr UINT kDouble = WM_USER + 1;
constexpr UINT kPingPong = WM_USER + 2;

HWND g_main_window;
HWND g_worker_window;
std::atomic<int> g_handled{0};

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case kDouble:
            ++g_handled;
            return static_cast<LRESULT>(wparam * 2);
        case kPingPong:
            // Bounce to the other thread's window until the count runs out.
            if (wparam == 0) {
                return 0;
            }
            return SendMessageW(hwnd == g_main_window ? g_worker_window : g_main_window, kPingPong,
                                wparam - 1, 0) +
                   1;
        case kQuitLoop:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

HWND make_window() {
    static const ATOM atom = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.lpszClassName = u"ThreadsTestClass";
        return RegisterClassW(&wc);
    }();
    EXPECT_NE(atom, 0);
    return CreateWindowExW(0, u"ThreadsTestClass", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           nullptr, nullptr);
}

// A thread that owns a window and pumps until kQuitLoop.
class Worker {
  public:
    explicit Worker(bool pump = true) {
        std::promise<HWND> made;
        auto ready = made.get_future();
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
        hwnd_ = ready.get();
    }
    ~Worker() {
        if (thread_.joinable()) {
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
        ASSERT_EQ(SendMessageW(worker.hwnd(), kDouble, i, 0), static_cast<LRESULT>(2 * i));
    }
    EXPECT_EQ(g_handled.load(), 100);
    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(worker.hwnd(), &pid), compat::current_thread_id());
    EXPECT_EQ(DestroyWindow(worker.hwnd()), FALSE);  // only the owner may
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(CrossThreadTest, PostsArriveInOrder) {
    ScopedMachineRoot root;
    HWND hwnd = make_window();
    std::thread producer([hwnd] {
        for (WPARAM i = 0; i < 2000; ++i) {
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

TEST(CrossThreadTest, NestedSendsBothWaysFinish) {
    ScopedMachineRoot root;
    g_main_window = make_window();
    Worker worker;
    g_worker_window = worker.hwnd();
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
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
        id.set_value(compat::current_thread_id());
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            seen = msg.wParam;
        }
    });
    DWORD tid = got.get();
    EXPECT_TRUE(PostThreadMessageW(tid, WM_USER, 17, 0));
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
            while (!sender_waiting) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (destroy) {
                DestroyWindow(hwnd);
            }
        });
        HWND hwnd = ready.get();
        sender_waiting = true;
        SetLastError(0);
        EXPECT_EQ(SendMessageW(hwnd, kDouble, 21, 0), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_EQ(g_handled.load(), 0);
        owner.join();
        EXPECT_FALSE(IsWindow(hwnd));
    }
}

}  // namespace
