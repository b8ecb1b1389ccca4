// A one-shot latch: a test thread waits, with a bound, until another thread
// (usually the kernel thread) opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zeph_test {

struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    void open() {
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    }
    bool wait(int ms = 10000) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return done; });
    }
};

}  // namespace zeph_test
