// Sleep and the scaled wait.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "kqwin32/machine.h"
#include "kqwin32/sleep.h"

namespace compat {

namespace {

// Sleep records each nominal duration in a shared list that keeps only the latest kKeptSleeps
// entries. It then either hands the duration to the test hook or waits for a scaled time. The
// scale is read from KQ_SLEEP_SCALE on every call, so a change takes effect at once. The reset
// hook empties the list but leaves the sleep hook set.
constexpr size_t kKeptSleeps = 4096;

struct SleepState {
    std::atomic<SleepHook> hook{nullptr};
    std::mutex mutex;
    std::deque<DWORD> nominal;
};

SleepState &sleep_state() {
    // The state is allocated once and never deleted, so it stays usable from reset hooks and late
    // calls.
    static SleepState *s = [] {
        auto *state = new SleepState;
        register_reset_hook([] {
            std::lock_guard<std::mutex> lock(sleep_state().mutex);
            sleep_state().nominal.clear();
        });
        return state;
    }();
    return *s;
}

void wait_scaled(DWORD nominal_ms) {
    DWORD ms = scaled_timeout(nominal_ms);
    if (ms == INFINITE) {
        // Only a nominal INFINITE reaches this point, since scaled_timeout caps every other value
        // below it. The thread then never returns.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

double sleep_scale() {
    const char *env = std::getenv("KQ_SLEEP_SCALE");
    if (env == nullptr || *env == '\0') {
        return 1.0;
    }
    char *end = nullptr;
    errno = 0;
    double scale = std::strtod(env, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(scale) || scale < 0) {
        return 1.0;
    }
    return scale;
}

DWORD scaled_timeout(DWORD nominal_ms) {
    if (nominal_ms == 0 || nominal_ms == INFINITE) {
        return nominal_ms;
    }
    // 100 ms at scale 0.25 gives 25. At scale 0 the result of 0 is raised to 1, so a nonzero wait
    // never becomes zero.
    double scaled = std::ceil(static_cast<double>(nominal_ms) * sleep_scale());
    if (scaled >= static_cast<double>(INFINITE - 1)) {
        return INFINITE - 1;
    }
    return scaled < 1 ? 1 : static_cast<DWORD>(scaled);
}

void set_sleep_hook(SleepHook hook) {
    sleep_state().hook.store(hook);
}

std::vector<DWORD> nominal_sleeps() {
    SleepState &s = sleep_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return std::vector<DWORD>(s.nominal.begin(), s.nominal.end());
}

}  // namespace compat

void Sleep(DWORD dwMilliseconds) {
    compat::SleepState &s = compat::sleep_state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.nominal.size() == compat::kKeptSleeps) {
            s.nominal.pop_front();
        }
        s.nominal.push_back(dwMilliseconds);
    }
    compat::SleepHook hook = s.hook.load();
    if (hook != nullptr) {
        hook(dwMilliseconds);
    } else {
        compat::wait_scaled(dwMilliseconds);
    }
}
