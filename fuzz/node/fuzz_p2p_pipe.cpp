// A download pipe fed arbitrary peer commands through a fake adapter: no
// crash, never more than 48 KiB requested and unanswered, only assigned
// bytes handed on, and everything freed at the close.
#include "common/range_list.h"
#include "fake_adapter.h"
#include "zeph_deploy/p2p_pipe/p2p_pipe.h"

namespace {

// A 1 MiB file, assigned whole to the pipe.
constexpr uint64_t kSize = 1 << 20;
// Sums the payload bytes handed to on_data in one run. Every handed byte has to come from the
// input, so the total may not pass its size.
uint64_t g_handed;

// Traps on an empty payload or one past the file. Reading the last byte lets the address checker
// catch a payload shorter than length.
void on_data(void *, p2p_pipe *p, uint64_t offset, uint32_t length, const uint8_t *payload) {
    if (offset + length > kSize || length == 0) {
        __builtin_trap();
    }
    volatile uint8_t last = payload[length - 1];
    (void)last;
    (void)p;
    g_handed += length;
}

// Each want-work event assigns the whole file again.
void on_event(void *, p2p_pipe *p, int32_t event) {
    if (event == PIPE_EVENT_WANT_WORK) {
        fake_adapter::assign(p, 0, kSize);
    }
}

// A 1 MiB allowance and a charge that does nothing keep rate limiting from stalling the pipe.
uint32_t allowance(void) {
    return 1 << 20;
}
void charge(uint32_t) {}

const p2p_pipe_task_ops OPS = {on_data, on_event, allowance, charge};

// Requested but unanswered bytes may pass PIPE_OUTSTANDING by at most one piece. This is checked
// only once lists_ready is set.
void check(p2p_pipe *p) {
    if (p->lists_ready) {
        uint64_t out = 0;
        range_list_total(&p->requested, &out);
        if (out > PIPE_OUTSTANDING + PIPE_PIECE) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fake_adapter;
    p2p_pipe_set_adapter_factory(factory);
    p2p_pipe_seed_ids(1);
    g_handed = 0;
    g_destroyed = 0;
    p2p_task_block tb = {};
    for (int i = 0; i < 20; i++) {
        tb.gcid[i] = (uint8_t)(i + 1);
    }
    tb.file_size = kSize;
    p2p_pipe_peer peer = {};
    memcpy(peer.peer_id, "FUZZPEER00000001", 16);
    peer.capability = 4;
    peer.come_from = 2;
    p2p_pipe *p = nullptr;
    int dummy_task = 0;
    if (p2p_pipe_create(&p, &tb, &peer, &dummy_task, &OPS) != 0) {
        return 0;
    }
    if (p2p_pipe_open(p) == 0) {
        complete_connect(0);
        const uint8_t *cur = data;
        size_t left = size;
        // Rounds go on until no send completes and no input is delivered, the fake adapter is
        // gone, or 100000 rounds pass.
        for (int i = 0; i < 100000 && g_fake != nullptr; i++) {
            bool moved = complete_sends(0);
            moved = deliver(&cur, &left) || moved;
            check(p);
            if (!moved) {
                break;
            }
        }
        p2p_pipe_close(p);
        finish_close();
    }
    if (g_handed > size) {
        __builtin_trap();
    }
    p2p_pipe_free(p);
    return 0;
}
