// A pipe adapter without a transport, for driving a download pipe by hand:
// operations are recorded and complete only when the driver says so. Used
// by the pipe's fuzz target and its tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "ptl/ptl.h"
#include "ptl/ptl_adapter.h"
#include "zeph_deploy/p2p_pipe/p2p_pipe.h"

namespace fake_adapter {

struct Fake {
    ptl_adapter a;  // first: the pipe holds &a
    bool connect_pending = false;
    uint8_t *recv_buf = nullptr;
    uint32_t recv_len = 0;
    bool recv_pending = false;
    std::deque<std::pair<uint8_t *, uint32_t>> sends;
    std::vector<std::vector<uint8_t>> sent;  // every command handed to send
    bool close_pending = false;
};

inline Fake *g_fake = nullptr;  // the last one made, until destroyed
inline int g_destroyed = 0;

inline Fake *of(ptl_adapter *a) {
    return (Fake *)a;
}

inline int f_connect(ptl_adapter *a, uint8_t, const p2p_pipe_peer *, uint32_t, uint16_t, uint16_t,
                     ptl_adapter_connect_cb cb, void *user) {
    a->connect_done = cb;
    a->user = user;
    of(a)->connect_pending = true;
    return 0;
}
inline int f_close(ptl_adapter *a, ptl_adapter_close_cb cb, void *user) {
    a->close_done = cb;
    a->user = user;
    of(a)->close_pending = true;
    return PTL_ERR_CLOSE_PENDING;
}
inline int f_destroy(ptl_adapter *a) {
    if (g_fake == of(a)) {
        g_fake = nullptr;
    }
    g_destroyed++;
    delete of(a);
    return 0;
}
inline int f_is_passive(ptl_adapter *, uint32_t *out) {
    *out = 0;
    return 0;
}
inline int f_send(ptl_adapter *a, uint8_t *buf, uint32_t len, ptl_adapter_io_cb cb, void *user) {
    a->send_done = cb;
    a->user = user;
    of(a)->sends.push_back({buf, len});
    of(a)->sent.emplace_back(buf, buf + len);
    return 0;
}
inline int f_recv(ptl_adapter *a, uint8_t *buf, uint32_t len, uint32_t, ptl_adapter_io_cb cb,
                  void *user) {
    a->recv_done = cb;
    a->user = user;
    of(a)->recv_buf = buf;
    of(a)->recv_len = len;
    of(a)->recv_pending = true;
    return 0;
}
inline int f_port(ptl_adapter *, uint16_t *out) {
    *out = 0;
    return 0;
}
inline int f_allocator(ptl_adapter *a, p2p_allocator **out) {
    *out = &a->allocator;
    return 0;
}
inline int f_peer_ip(ptl_adapter *, uint32_t *out) {
    *out = 0;
    return 0;
}
inline int f_connection(ptl_adapter *, ptl_connection **out) {
    *out = nullptr;
    return 0;
}
inline int f_alloc(ptl_connection *, uint8_t **out, uint32_t *len) {
    *out = (uint8_t *)malloc(*len > 0 ? *len : 1);
    return *out != nullptr ? 0 : 1025;
}
inline int f_free(ptl_connection *, uint8_t *buf) {
    free(buf);
    return 0;
}

inline int factory(ptl_adapter **out) {
    Fake *f = new Fake();
    memset(&f->a, 0, sizeof f->a);
    f->a.connect = f_connect;
    f->a.close = f_close;
    f->a.destroy = f_destroy;
    f->a.is_passive = f_is_passive;
    f->a.send = f_send;
    f->a.send_data = f_send;
    f->a.recv = f_recv;
    f->a.get_local_tcp_port = f_port;
    f->a.get_allocator = f_allocator;
    f->a.get_peer_ip = f_peer_ip;
    f->a.get_connection = f_connection;
    f->a.allocator.alloc = f_alloc;
    f->a.allocator.free = f_free;
    g_fake = f;
    *out = &f->a;
    return 0;
}

// Driver steps; each returns false when there was nothing to complete.
inline bool complete_connect(int32_t err) {
    Fake *f = g_fake;
    if (f == nullptr || !f->connect_pending) {
        return false;
    }
    f->connect_pending = false;
    f->a.connect_done(&f->a, err, f->a.user);
    return true;
}

// Completes the sends pending now (not those they queue).
inline bool complete_sends(int32_t err) {
    Fake *f = g_fake;
    if (f == nullptr || f->sends.empty()) {
        return false;
    }
    size_t n = f->sends.size();
    for (size_t i = 0; i < n && g_fake == f && !f->sends.empty(); i++) {
        auto s = f->sends.front();
        f->sends.pop_front();
        f->a.send_done(&f->a, err, s.second, f->a.user);
    }
    return true;
}

// Fills the pending receive from *data; with too few bytes the receive
// fails as a closed connection would.
inline bool deliver(const uint8_t **data, size_t *left) {
    Fake *f = g_fake;
    if (f == nullptr || !f->recv_pending || f->close_pending) {
        return false;
    }
    f->recv_pending = false;
    if (*left < f->recv_len) {
        *left = 0;
        f->a.recv_done(&f->a, -1, 0, f->a.user);
        return true;
    }
    memcpy(f->recv_buf, *data, f->recv_len);
    *data += f->recv_len;
    *left -= f->recv_len;
    f->a.recv_done(&f->a, 0, f->recv_len, f->a.user);
    return true;
}

// A pending close: what is pending comes back cancelled, then the close.
inline bool finish_close() {
    Fake *f = g_fake;
    if (f == nullptr || !f->close_pending) {
        return false;
    }
    if (f->recv_pending) {
        f->recv_pending = false;
        f->a.recv_done(&f->a, -2, 0, f->a.user);
    }
    while (g_fake == f && !f->sends.empty()) {
        auto s = f->sends.front();
        f->sends.pop_front();
        f->a.send_done(&f->a, -2, s.second, f->a.user);
    }
    if (g_fake == f) {
        f->close_pending = false;
        f->a.close_done(&f->a, f->a.user);
    }
    return true;
}

// Assigns [offset, offset + length) to a pipe without work and lets it
// request, as the dispatcher would.
inline void assign(p2p_pipe *p, uint64_t offset, uint64_t length) {
    if (!p->lists_ready || p->assigned.count != 0) {
        return;
    }
    range_list r;
    range_list_init(&r);
    range_node *at = nullptr;
    range all = {offset, length};
    range_list_add(&all, &r, nullptr, &at);
    p2p_pipe_assign(p, &r);
    range_list_clear(&r);
    p2p_pipe_request_more(p, nullptr);
}

}  // namespace fake_adapter
