// Sleep and the scaled wait: every nominal wait goes through one hook, scaled
// by KQ_SLEEP_SCALE (tests run at 0.01), so retries run without waiting.
#pragma once

#include <vector>

#include "kqwin32/types.h"

void Sleep(DWORD dwMilliseconds);

#ifndef _WIN32
namespace compat {

// The factor from KQ_SLEEP_SCALE (a decimal number >= 0); 1 when unset or
// malformed.
double sleep_scale();

// nominal scaled by sleep_scale(), rounded up so a non-zero wait stays
// non-zero; 0 and INFINITE pass unchanged. For Wait* time-outs.
DWORD scaled_timeout(DWORD nominal_ms);

// The seam: receives each nominal Sleep duration and does the waiting.
// nullptr restores the default (sleep for scaled_timeout(ms)).
using SleepHook = void (*)(DWORD nominal_ms);
void set_sleep_hook(SleepHook hook);

// Nominal durations passed to Sleep since the last reset_machine_state(), in
// order (the most recent 4096), so tests can check the programs' waits.
std::vector<DWORD> nominal_sleeps();

}  // namespace compat
#endif  // _WIN32
