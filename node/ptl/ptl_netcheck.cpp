// The NAT check: the netcheck server says from which address it saw the
// node and names a second address; an answer from a third one means the
// NAT lets in datagrams from anywhere once the node sent out.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "log/logger.h"
#include "ptl/ptl.h"
#include "ptl/ptl_sn.h"
#include "ptl/ptl_sn_state.h"
#include "ptl/ptl_state.h"
#include "ptl/ptl_udp_cmd.h"

namespace {

// Each phase sends up to CHECK_SENDS requests, 15 s apart; phases run ASKING, then ASKING_SECOND,
// then DONE.
enum {
    CHECK_MS = 15000,
    CHECK_SENDS = 10,
    KIND_FIRST = 4,
    KIND_SECOND = 3,
    ASKING = 0,
    ASKING_SECOND = 1,
    DONE = 2,
};

typedef struct netcheck_state {
    int running;
    uint32_t check_id;
    uint32_t phase;
    uint32_t sends;
    uint32_t timer;
    ptl_cmd_addr second;
} netcheck_state;

netcheck_state g_nc;

// The first phase asks the configured netcheck host, the second the address named in its answer.
// Sends are counted even when the copy fails, and the copy is freed here only when the send
// refuses it.
void send_check(void) {
    uint8_t cmd[PTL_CMD_MAX_SIZE];
    uint32_t len = 0;
    uint8_t kind = g_nc.phase == ASKING ? KIND_FIRST : KIND_SECOND;
    ptl_cmd_encode_netcheck(cmd, &len, g_nc.check_id, ptl_sn_own_peer_id(), kind);
    g_nc.sends++;
    uint8_t *b = ptl_sn_copy(cmd, len);
    if (b == nullptr) {
        return;
    }
    int rc = g_nc.phase == ASKING
                 ? ptl_udp_send_host(b, len, g_sn.netcheck_host, g_sn.netcheck_port)
                 : ptl_udp_send_addr(b, len, g_nc.second.ip, g_nc.second.port);
    if (rc != VX_OK) {
        vx_free(b);
    }
}

void on_timer(device_op *, int32_t err, int32_t, uint32_t, uint32_t msg_id);

void arm(void) {
    // A one-shot timer; on_timer re-arms it after each retry.
    asyn_frame_start_timer(on_timer, 1, CHECK_MS, nullptr, &g_nc.timer);
}

void on_timer(device_op *, int32_t err, int32_t, uint32_t, uint32_t msg_id) {
    // msg_id is compared with the stored timer so a superseded timer is ignored.
    if (err == -2 || !g_nc.running || msg_id != g_nc.timer || g_nc.phase == DONE) {
        return;
    }
    g_nc.timer = 0;
    if (g_nc.sends < CHECK_SENDS) {
        send_check();
        arm();
        return;
    }
    // No answer after ten sends in the second phase means filtering NAT. A silent first phase just
    // stops with no verdict.
    if (g_nc.phase == ASKING_SECOND) {
        g_nc.phase = DONE;
        ptl_sn_set_nat_type(PTL_NAT_FILTERING);
    }
}

void finish(int32_t nat_type) {
    g_nc.phase = DONE;
    if (g_nc.timer != 0) {
        asyn_frame_cancel_msg(g_nc.timer);
        g_nc.timer = 0;
    }
    // PTL_NAT_UNKNOWN ends the check but leaves the NAT type as it was.
    if (nat_type != PTL_NAT_UNKNOWN) {
        ptl_sn_set_nat_type(nat_type);
    }
}

int on_answer(uint8_t *buf, uint32_t len, const vx_sockaddr *) {
    ptl_cmd_netcheck_answer a;
    if (ptl_cmd_decode_netcheck_answer(buf, len, &a) != VX_OK) {
        g_sn.stats.bad++;
        return 0;
    }
    if (!g_nc.running || a.status != 0 || a.check_id != g_nc.check_id || g_nc.phase == DONE) {
        g_sn.stats.unsolicited++;
        return 0;
    }
    // Any answer reaching the second phase proves outside datagrams get in, so the NAT counts as
    // open.
    if (g_nc.phase == ASKING_SECOND) {
        finish(PTL_NAT_OPEN);
        return 0;
    }
    if ((a.flags & PTL_NETCHECK_EXTERNAL) && a.external.ip == env_get_local_ip()) {
        // Seen from outside as it sees itself: no NAT in between.
        env_clear_private_flag();
        finish(PTL_NAT_NONE);
        return 0;
    }
    // A usable second address starts the second phase with a fresh send count and timer.
    if ((a.flags & PTL_NETCHECK_SECOND) && a.second.ip != 0 && a.second.port != 0) {
        if (g_nc.timer != 0) {
            asyn_frame_cancel_msg(g_nc.timer);
            g_nc.timer = 0;
        }
        g_nc.second = a.second;
        g_nc.phase = ASKING_SECOND;
        g_nc.sends = 0;
        send_check();
        arm();
        return 0;
    }
    finish(PTL_NAT_UNKNOWN);
    return 0;
}

}  // namespace

int ptl_netcheck_start(void) {
    std::memset(&g_nc, 0, sizeof g_nc);
    // A fresh random id makes answers to an earlier check count as unsolicited.
    g_nc.check_id = ptl_next_random();
    g_nc.running = 1;
    ptl_udp_set_handler(PTL_CMD_NETCHECK_ANSWER, on_answer);
    send_check();
    arm();
    return VX_OK;
}

int ptl_netcheck_stop(void) {
    if (!g_nc.running) {
        return VX_OK;
    }
    // The handler is removed first, so no answer arrives after the timer is cancelled.
    ptl_udp_set_handler(PTL_CMD_NETCHECK_ANSWER, nullptr);
    if (g_nc.timer != 0) {
        asyn_frame_cancel_msg(g_nc.timer);
        g_nc.timer = 0;
    }
    g_nc.running = 0;
    return VX_OK;
}
