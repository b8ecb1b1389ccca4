// Message-loop helpers for the network tests: pump this thread's queue until
// a condition holds or a deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "kqwin32/windows.h"

namespace kq::testing {

// Dispatches this thread's messages until done() or the time is up; gives
// done()'s last answer.
inline bool pump_until(const std::function<bool()> &done,
                       std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&msg);
            if (done()) {
                return true;
            }
        }
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Dispatches whatever arrives for the given time.
inline void pump_for(std::chrono::milliseconds span) {
    pump_until([] { return false; }, span);
}

}  // namespace kq::testing
