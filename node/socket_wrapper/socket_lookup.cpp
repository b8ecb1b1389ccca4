// Name look-ups before a connect or a datagram send, and the two maps that
// list each socket's pending look-ups so that they can be counted and
// cancelled with the socket's other operations.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "platform/vx_platform_errors.h"
#include "socket_wrapper/socket_interface.h"
#include "socket_wrapper/socket_wrapper_internal.h"

// Every helper below goes through this choice, so a nonzero flag means the TCP map and zero the
// UDP map, and the two maps keep their own entries for the same socket number.
static map *map_of(int tcp) {
    return tcp ? &g_sw.tcp_map : &g_sw.udp_map;
}

// Only the socket field of the key is filled, because the maps order entries by socket alone. The
// result is null when the socket has no pending look-up in that map.
static sw_lookup_entry *find_entry(int tcp, uint32_t s) {
    sw_lookup_entry key;
    key.socket = s;
    void *found = nullptr;
    return map_find(map_of(tcp), &found, &key) == VX_OK ? (sw_lookup_entry *)found : nullptr;
}

// On a socket's first look-up a new entry is made and put in the map. If the record then cannot be
// linked, the fresh entry is erased and freed again, so the map never keeps an empty entry. An
// entry that already existed is left as it was on failure.
static int add_lookup(int tcp, sw_lookup_head *h) {
    uint32_t s = h->socket;
    sw_lookup_entry *e = find_entry(tcp, s);
    bool fresh = e == nullptr;
    if (fresh) {
        int rc = mempool_alloc(g_sw.entries, (void **)&e);
        if (rc != VX_OK) {
            return rc;
        }
        e->socket = s;
        list_init(&e->lookups);
        rc = map_insert(map_of(tcp), e);
        if (rc != VX_OK) {
            mempool_free(g_sw.entries, e);
            return rc;
        }
    }
    int rc = list_insert(&e->lookups.head, &e->lookups, h);
    if (rc != VX_OK && fresh) {
        map_erase(map_of(tcp), e);
        mempool_free(g_sw.entries, e);
    }
    return rc;
}

static void free_entry(int tcp, sw_lookup_entry *e) {
    map_erase(map_of(tcp), e);
    list_clear(&e->lookups);
    mempool_free(g_sw.entries, e);
}

// A record that is not listed is ignored. The entry is freed together with its last record, so any
// entry that find_entry returns still holds at least one pending look-up.
static void remove_lookup(int tcp, sw_lookup_head *h) {
    sw_lookup_entry *e = find_entry(tcp, h->socket);
    if (e == nullptr) {
        return;
    }
    for (list_node *n = e->lookups.head.next; n != &e->lookups.head; n = n->next) {
        if (n->data == h) {
            list_erase(n, &e->lookups);
            break;
        }
    }
    if (e->lookups.count == 0) {
        free_entry(tcp, e);
    }
}

// Any device type other than ASYN_DEVICE_TCP counts the UDP map.
uint32_t sw_lookup_count(uint32_t s, uint16_t device_type) {
    sw_lookup_entry *e = find_entry(device_type == ASYN_DEVICE_TCP, s);
    return e != nullptr ? e->lookups.count : 0;
}

// The cancelled flag set below makes lookup_result report -2 even when the worker still delivers
// an answer for that look-up.
int sw_cancel_lookups(uint32_t s) {
    sw_lookup_entry *e = find_entry(1, s);
    if (e == nullptr) {
        return VX_OK;
    }
    // The entry stays until each look-up has come back with -2.
    for (list_node *n = e->lookups.head.next; n != &e->lookups.head; n = n->next) {
        sw_lookup_head *h = (sw_lookup_head *)n->data;
        h->cancelled = 1;
        asyn_frame_cancel_msg(h->msg_id);
    }
    return VX_OK;
}

// Each pass frees the entry it took from the map's left end, so count drops by one and the loop
// ends. Records are freed without their callbacks running.
static void clear_map(int tcp, int close_sockets) {
    map *m = map_of(tcp);
    while (m->count > 0) {
        sw_lookup_entry *e = (sw_lookup_entry *)m->header.left->item;
        if (close_sockets) {
            vx_socket s = (vx_socket)e->socket;
            vx_socket_close(&s);
        }
        // Uninit comes last before the frame ends: these never complete.
        for (list_node *n = e->lookups.head.next; n != &e->lookups.head; n = n->next) {
            mempool_free(tcp ? g_sw.tcp_lookups : g_sw.udp_lookups, n->data);
        }
        free_entry(tcp, e);
    }
}

// Only the TCP map's sockets may be closed; the UDP map's sockets are never closed here.
int sw_clear_lookups(int close_sockets) {
    clear_map(1, close_sockets);
    clear_map(0, 0);
    return VX_OK;
}

// The first address of a finished look-up, or its error (2754 when it
// found none).
static int lookup_result(const device_op *op, int32_t error, const sw_lookup_head *h) {
    // The checks run in order, so a cancelled look-up gives -2 even if it found an address. A
    // look-up that succeeded but returned no addresses gives 2754, just like the no-data error.
    const asyn_resolve_params *p = (const asyn_resolve_params *)op->params;
    if (h->cancelled) {
        return -2;
    }
    if (error == VX_ERR_HOST_NO_DATA) {
        return SOCKET_WRAPPER_ERR_NO_ADDRESS;
    }
    if (error != 0) {
        return error;
    }
    return p != nullptr && p->count > 0 ? 0 : SOCKET_WRAPPER_ERR_NO_ADDRESS;
}

// The record is removed before anything else, so the pending count given to the callback no longer
// includes this look-up. On success the connect callback is handed on to
// socket_wrapper_connect_addr, which reports the outcome itself.
static void on_dns_connect(device_op *op, int32_t error, int32_t, uint32_t, uint32_t) {
    sw_tcp_lookup *r = (sw_tcp_lookup *)op->user_data;
    remove_lookup(1, &r->head);
    int rc = lookup_result(op, error, &r->head);
    if (rc == VX_OK) {
        vx_sockaddr a = {VX_AF_INET, r->port, r->addr};
        rc = socket_wrapper_connect_addr(r->head.socket, &a, r->cb, r->user);
    }
    // Also when the connect could not be posted: the caller hears of it.
    if (rc != VX_OK) {
        uint32_t pending = 0;
        socket_wrapper_pending_ops(r->head.socket, ASYN_DEVICE_TCP, &pending);
        r->cb(rc, pending, r->user);
    }
    mempool_free(g_sw.tcp_lookups, r);
}

// This mirrors on_dns_connect, except the callback may be NULL. On failure the caller's buffer
// comes back with 0 bytes.
static void on_dns_sendto(device_op *op, int32_t error, int32_t, uint32_t, uint32_t) {
    sw_udp_lookup *r = (sw_udp_lookup *)op->user_data;
    remove_lookup(0, &r->head);
    int rc = lookup_result(op, error, &r->head);
    if (rc == VX_OK) {
        vx_sockaddr a = {VX_AF_INET, r->port, r->addr};
        rc = socket_wrapper_sendto(r->head.socket, &a, r->buf, r->len, r->cb, r->user);
    }
    if (rc != VX_OK && r->cb != nullptr) {
        uint32_t pending = 0;
        socket_wrapper_pending_ops(r->head.socket, ASYN_DEVICE_UDP, &pending);
        r->cb(rc, pending, r->buf, 0, r->user);
    }
    mempool_free(g_sw.udp_lookups, r);
}

// Posts the look-up of host; its one answer lands in *addr.
static int post_lookup(const char *host, int tcp, sw_lookup_head *record, uint32_t *addr) {
    // count 1 asks for a single address, written to the record's addr field, whose port was
    // already converted to network order by the caller.
    asyn_resolve_params p;
    p.name = (char *)host;
    p.name_len = (uint32_t)std::strlen(host);
    p.addrs = addr;
    p.count = 1;
    device_op op;
    std::memset(&op, 0, sizeof op);
    op.kind = 2;
    op.op_code = ASYN_OP_RESOLVE;
    op.params = &p;
    op.user_data = record;
    uint32_t id = 0;
    int rc = asyn_frame_post_msg(tcp ? on_dns_connect : on_dns_sendto, &op, 1,
                                 SOCKET_WRAPPER_LOOKUP_TIMEOUT_MS, &id);
    // The message id is stored before tracking, so sw_cancel_lookups can cancel the look-up once
    // it is listed. If tracking fails, the look-up is cancelled but VX_OK is still returned; its
    // callback then runs and reports the outcome.
    if (rc == VX_OK) {
        record->msg_id = id;
        rc = add_lookup(tcp, record);
        if (rc != VX_OK) {
            // Untracked, it could not be cancelled with the socket.
            asyn_frame_cancel_msg(id);
            return VX_OK;
        }
    }
    return rc;
}

// Dotted text is connected at once and does not need socket_wrapper_init. Only a real name needs
// the pools and maps.
int socket_wrapper_connect(const char *host, uint32_t s, uint16_t port,
                           socket_wrapper_connect_cb cb, void *user) {
    if (host == nullptr || cb == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t ip = 0;
    if (vx_inet_addr(host, &ip) == VX_OK) {
        vx_sockaddr a = {VX_AF_INET, vx_htons(port), ip};
        return socket_wrapper_connect_addr(s, &a, cb, user);
    }
    if (!g_sw.initialised) {
        return VX_ERR_BAD_ARGUMENT;
    }
    sw_tcp_lookup *r = nullptr;
    if (mempool_alloc(g_sw.tcp_lookups, (void **)&r) != VX_OK) {
        return VX_ERR_NO_MEMORY;
    }
    *r = {{s, 0, 0}, cb, user, vx_htons(port), 0};
    int rc = post_lookup(host, 1, &r->head, &r->addr);
    // A failed post leaves the record untracked, so the record is freed here and no callback will
    // run.
    if (rc != VX_OK) {
        mempool_free(g_sw.tcp_lookups, r);
    }
    return rc;
}

int socket_wrapper_sendto_host(uint32_t s, const char *host, uint16_t port, uint8_t *buf,
                               uint32_t len, socket_wrapper_io_cb cb, void *user) {
    // cb is not checked because it is optional for datagram sends. buf and len are kept in the
    // record until the look-up ends.
    if (host == nullptr || buf == nullptr || len == 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t ip = 0;
    if (vx_inet_addr(host, &ip) == VX_OK) {
        vx_sockaddr a = {VX_AF_INET, vx_htons(port), ip};
        return socket_wrapper_sendto(s, &a, buf, len, cb, user);
    }
    if (!g_sw.initialised) {
        return VX_ERR_BAD_ARGUMENT;
    }
    sw_udp_lookup *r = nullptr;
    if (mempool_alloc(g_sw.udp_lookups, (void **)&r) != VX_OK) {
        return VX_ERR_NO_MEMORY;
    }
    *r = {{s, 0, 0}, buf, len, vx_htons(port), cb, user, 0};
    int rc = post_lookup(host, 0, &r->head, &r->addr);
    if (rc != VX_OK) {
        mempool_free(g_sw.udp_lookups, r);
    }
    return rc;
}
