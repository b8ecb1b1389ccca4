#include "peerid/hash_draw.h"

#include <cstdint>
#include <mutex>

#include "base/wall_clock.h"
#include "peerid/id_text.h"

namespace kq {

namespace {

// The C runtime's linear congruential generator: 15-bit results.
struct draw_state {
    std::mutex lock;
    bool seeded = false;
    uint32_t state = 0;
};

draw_state &draws() {
    static draw_state state;
    return state;
}

uint32_t next(uint32_t &state) {
    state = state * 214013u + 2531011u;
    return (state >> 16) & 0x7FFF;
}

}  // namespace

std::string peerid_draw_hash() {
    draw_state &d = draws();
    std::lock_guard<std::mutex> hold(d.lock);
    // Seeding once: reseeding from a clock in seconds before every draw
    // repeats "000" until the second turns.
    if (!d.seeded) {
        d.state = static_cast<uint32_t>(wall_clock_seconds());
        d.seeded = true;
    }
    std::string text;
    do {
        uint32_t a = next(d.state);
        text = peerid_base36_text(a + next(d.state));
    } while (text == "000");
    return text;
}

void peerid_reset_draws() {
    draw_state &d = draws();
    std::lock_guard<std::mutex> hold(d.lock);
    d.seeded = false;
}

}  // namespace kq
