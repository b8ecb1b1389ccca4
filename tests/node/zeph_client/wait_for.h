// Bounded polling for conditions another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls cond every 5 ms for at most ms milliseconds; its last answer.
inline bool wait_for(const std::function<bool()> &cond, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}
