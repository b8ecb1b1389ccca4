#pragma once

#include <string>

namespace kq {

// A random hash text for a machine without any: three base-36 characters
// from the sum of two draws of the runtime generator's kind, never "000".
// The generator is this library's own, seeded once per process from the
// wall clock.
std::string peerid_draw_hash();

// Test seam: the next draw seeds again.
void peerid_reset_draws();

}  // namespace kq
