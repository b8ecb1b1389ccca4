/*
 * Turns a host name into dotted IPv4 text for the HTTP task code. A literal address is answered
 * through the callback before http_lookup_start returns, with *msg_id left at 0. Any other name
 * gets a heap record holding the callback and owner, which is posted to the async frame as a
 * resolve operation. on_resolved then reports either the error or the one resolved address, and
 * frees the record.
 */
#include <cstdio>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "http_task/http_task.h"
#include "platform/vx_socket.h"
#include "socket_wrapper/socket_interface.h"

typedef struct lookup_record {
    http_lookup_cb cb;
    uint64_t owner;
    uint32_t addr;  // network order
} lookup_record;

// The address is in network order, so its bytes in memory order are the dotted octets from first
// to last.
static void ip_text(uint32_t addr, char out[16]) {
    const uint8_t *b = (const uint8_t *)&addr;
    snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

static void on_resolved(device_op *op, int32_t error, int32_t, uint32_t, uint32_t) {
    lookup_record *r = (lookup_record *)op->user_data;
    const asyn_resolve_params *p = (const asyn_resolve_params *)op->params;
    // A resolve that reports success but yields no address is turned into
    // SOCKET_WRAPPER_ERR_NO_ADDRESS.
    if (error == 0 && (p == nullptr || p->count == 0)) {
        error = SOCKET_WRAPPER_ERR_NO_ADDRESS;
    }
    if (error != 0) {
        r->cb(r->owner, error, nullptr);
    } else {
        char text[16];
        ip_text(r->addr, text);
        r->cb(r->owner, 0, text);
    }
    vx_free(r);
}

int http_lookup_start(const char *host, http_lookup_cb cb, uint64_t owner, uint32_t *msg_id) {
    *msg_id = 0;
    uint32_t ip = 0;
    if (vx_inet_addr(host, &ip) == VX_OK) {
        char text[16];
        ip_text(ip, text);
        cb(owner, 0, text);
        return VX_OK;
    }
    lookup_record *r = nullptr;
    if (vx_malloc(sizeof *r, &r) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    r->cb = cb;
    r->owner = owner;
    r->addr = 0;
    asyn_resolve_params p;
    p.name = (char *)host;
    p.name_len = (uint32_t)strlen(host);
    // The resolved address is written into the heap record, not into the stack parameters, so
    // on_resolved can read it later.
    p.addrs = &r->addr;
    p.count = 1;
    device_op op;
    memset(&op, 0, sizeof op);
    op.kind = 2;
    op.op_code = ASYN_OP_RESOLVE;
    op.params = &p;
    op.user_data = r;
    int rc = asyn_frame_post_msg(on_resolved, &op, 1, SOCKET_WRAPPER_LOOKUP_TIMEOUT_MS, msg_id);
    if (rc != 0) {
        vx_free(r);
    }
    return rc;
}
