// Cross-thread messages against a mutex + condition-variable queue doing the
// same work: post -> dispatch throughput and SendMessageW round trips. The
// target is at most twice the reference's time.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "kqwin32/windows.h"

#include "../bench_ratio.h"

namespace {

// Per timed run: kPosts posted messages on the post path and kSends round trips on the send path;
// the reference uses the same counts.
constexpr int kPosts = 200000;
constexpr int kSends = 50000;
// kWork carries the loop index in wparam; kStop ends the worker's pump.
constexpr UINT kWork = WM_USER + 1;
constexpr UINT kStop = WM_USER + 2;

// Touched only by proc on the worker thread, so it needs no lock.
long g_sum = 0;

// kWork replies wparam + 1, which SendMessageW hands back to the sender; kStop posts the quit that
// makes GetMessageW return 0 and end the worker's loop.
LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == kWork) {
        g_sum += static_cast<long>(wparam);
        return static_cast<LRESULT>(wparam + 1);
    }
    if (msg == kStop) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

double seconds_of(const std::function<void()> &work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Our queue: a worker thread owns a window and pumps.
double ours(bool send) {
    // The window is made on the worker thread, whose loop pumps it; the promise passes its handle
    // back, and ready.get() holds the caller until the window exists.
    std::promise<HWND> made;
    auto ready = made.get_future();
    std::thread worker([&] {
        made.set_value(CreateWindowExW(0, u"BenchClass", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                       nullptr, nullptr, nullptr));
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
        }
    });
    HWND hwnd = ready.get();
    double t = seconds_of([&] {
        if (send) {
            for (int i = 0; i < kSends; ++i) {
                SendMessageW(hwnd, kWork, static_cast<WPARAM>(i), 0);
            }
        } else {
            for (int i = 0; i < kPosts; ++i) {
                // A failed post is retried after yielding, so all kPosts messages get in; any wait
                // for room counts in the time.
                while (!PostMessageW(hwnd, kWork, static_cast<WPARAM>(i), 0)) {
                    std::this_thread::yield();
                }
            }
            SendMessageW(hwnd, WM_NULL, 0, 0);  // everything before it was dispatched
        }
    });
    PostMessageW(hwnd, kStop, 0, 0);
    worker.join();
    return t;
}

// The reference: the same traffic through a deque under a mutex.
struct Item {
    long value;
    // Null for posts; for sends it points at a promise on the sender's stack, which stays alive
    // because the sender waits on its future.
    std::promise<long> *reply;
};

double reference(bool send) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    bool stop = false;
    long sum = 0;
    std::thread worker([&] {
        std::unique_lock lk(mu);
        for (;;) {
            cv.wait(lk, [&] { return stop || !items.empty(); });
            if (items.empty()) {
                // Returns only once stop is set and the deque is empty, so items queued before
                // stop are still handled.
                return;
            }
            Item item = items.front();
            items.pop_front();
            lk.unlock();
            sum += item.value;
            if (item.reply != nullptr) {
                item.reply->set_value(item.value + 1);
            }
            lk.lock();
        }
    });
    auto push = [&](Item item) {
        {
            std::lock_guard lk(mu);
            items.push_back(item);
        }
        cv.notify_one();
    };
    double t = seconds_of([&] {
        int count = send ? kSends : kPosts;
        for (int i = 0; i < count; ++i) {
            if (send) {
                std::promise<long> reply;
                push({i, &reply});
                reply.get_future().get();
            } else {
                push({i, nullptr});
            }
        }
        // The reply to this last item means every earlier one was handled, as the deque is first
        // in, first out with one worker; WM_NULL plays that part in ours.
        std::promise<long> last;
        push({0, &last});
        last.get_future().get();
    });
    {
        std::lock_guard lk(mu);
        stop = true;
    }
    cv.notify_one();
    worker.join();
    return t;
}

void report(const char *name, double our_s, double ref_s) {
    // E.g. 30 ms against 20 ms gives 1.50; 45 ms gives 2.25 and prints MISS.
    double ratio = our_s / ref_s;
    std::printf("%-22s ours %8.3f ms  reference %8.3f ms  ratio %5.2f  target <= 2.00%s\n", name,
                our_s * 1000, ref_s * 1000, ratio, ratio <= 2.0 ? "" : "  MISS");
    bench_ratio("compat", (bench_measure_name(name) + "_s").c_str(), our_s, ref_s, ratio, "<=2.00");
}

}  // namespace

int main() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = u"BenchClass";
    // The class must exist before ours() runs, since the worker makes its window from it.
    RegisterClassW(&wc);
    ours(false);  // warm-up
    report("post -> dispatch", ours(false), reference(false));
    report("SendMessageW round trip", ours(true), reference(true));
    return 0;
}
