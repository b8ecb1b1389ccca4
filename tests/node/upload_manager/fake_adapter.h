// A pipe adapter without a transport: what a pipe receives comes from bytes
// the test feeds, what it sends is kept for the test to read. Completions
// come only from deliver(), on the kernel thread, so a test sees every
// operation while it is pending.
#pragma once

#include "../../support/test_sys.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "ptl/ptl.h"
#include "ptl/ptl_adapter.h"

namespace upload_test {

// Calls only record state: each send, receive or close is left pending until the test calls
// deliver(), which runs the callbacks. The slot table in `a` reaches this object back through of()
// and through the allocator's connection pointer, both of which the constructor ties to this
// object.
struct FakeAdapter {
    ptl_adapter a;  // first: the slots get this address back
    std::deque<uint8_t> input;
    std::vector<uint8_t> output;  // every byte handed to send/send_data
    uint8_t *recv_buf = nullptr;
    uint32_t recv_len = 0;
    bool recv_pending = false;
    bool send_pending = false;
    uint32_t send_len = 0;
    uint32_t max_send = 0;  // the longest span handed over
    bool closing = false;
    bool closed = false;
    bool destroyed = false;
    bool peer_closed = false;  // the peer went: a pending receive fails
    bool hold_sends = false;   // a stopped reader: sends never complete
    // Up by one per alloc and down by one per non-null release, so it returns to its start value
    // once every buffer handed out has been freed.
    int live_buffers = 0;
    // One pointer shared by send, receive and close: each new operation overwrites it, and every
    // callback gets the latest value.
    void *user = nullptr;
    // Bytes reserved in front of each buffer. With room 33 and *len 100, alloc mallocs 133 bytes
    // and hands out p + 33; release subtracts 33 again before free.
    uint32_t room = 0;

    // Valid only because `a` sits at offset zero of this struct.
    static FakeAdapter *of(ptl_adapter *a) { return reinterpret_cast<FakeAdapter *>(a); }

    // The connection pointer is this object, set by the constructor. *len is left as asked, and a
    // failed malloc returns 1025 without counting a buffer.
    static int alloc(ptl_connection *c, uint8_t **out, uint32_t *len) {
        FakeAdapter *f = reinterpret_cast<FakeAdapter *>(c);
        uint8_t *p = (uint8_t *)malloc(*len + f->room);
        if (p == nullptr) {
            return 1025;
        }
        f->live_buffers++;
        *out = p + f->room;
        return 0;
    }
    // Takes the pointer alloc handed out, not the malloc'd one. A null buffer is ignored and
    // leaves the count alone.
    static int release(ptl_connection *c, uint8_t *buf) {
        FakeAdapter *f = reinterpret_cast<FakeAdapter *>(c);
        if (buf != nullptr) {
            f->live_buffers--;
            free(buf - f->room);
        }
        return 0;
    }
    // With nothing pending the adapter is closed at once, returns 0, and close_done is never
    // called for it. Otherwise deliver() fails the pending operations and only then calls
    // close_done.
    static int op_close(ptl_adapter *a, ptl_adapter_close_cb cb, void *user) {
        FakeAdapter *f = of(a);
        f->a.close_done = cb;
        f->user = user;
        f->closing = true;
        if (!f->recv_pending && !f->send_pending) {
            f->closed = true;
            return 0;
        }
        return PTL_ERR_CLOSE_PENDING;
    }
    static int op_destroy(ptl_adapter *a) {
        of(a)->destroyed = true;
        return 0;
    }
    static int op_is_passive(ptl_adapter *, uint32_t *out) {
        *out = 1;
        return 0;
    }
    // Serves both send and send_data. One send at a time: a second send, or any send after close,
    // gets 1624. The bytes go into output at call time, so they show up there even when hold_sends
    // keeps the send from ever completing.
    static int op_send(ptl_adapter *a, uint8_t *buf, uint32_t len, ptl_adapter_io_cb cb,
                       void *user) {
        FakeAdapter *f = of(a);
        if (f->send_pending || f->closing) {
            return 1624;
        }
        f->output.insert(f->output.end(), buf, buf + len);
        // The transport writes its header into the room in front.
        memset(buf - f->room, 0xEE, f->room);
        f->send_pending = true;
        f->send_len = len;
        f->max_send = len > f->max_send ? len : f->max_send;
        f->a.send_done = cb;
        f->user = user;
        return 0;
    }
    // One receive at a time, refused like send. Nothing is copied here: deliver() fills buf only
    // once input holds the whole len. The fourth argument is ignored.
    static int op_recv(ptl_adapter *a, uint8_t *buf, uint32_t len, uint32_t, ptl_adapter_io_cb cb,
                       void *user) {
        FakeAdapter *f = of(a);
        if (f->recv_pending || f->closing) {
            return 1624;
        }
        f->recv_buf = buf;
        f->recv_len = len;
        f->recv_pending = true;
        f->a.recv_done = cb;
        f->user = user;
        return 0;
    }
    static int op_port(ptl_adapter *, uint16_t *out) {
        *out = 0;
        return 0;
    }
    static int op_allocator(ptl_adapter *a, p2p_allocator **out) {
        *out = &of(a)->a.allocator;
        return 0;
    }
    static int op_ip(ptl_adapter *, uint32_t *out) {
        *out = htonl(0x7F000001);
        return 0;
    }
    static int op_connection(ptl_adapter *, ptl_connection **out) {
        *out = nullptr;
        return 0;
    }

    // Zeroing first leaves every slot not set below null, close_done included. header_room goes
    // both to room and to the allocator, so the node reserves exactly the room alloc adds.
    explicit FakeAdapter(uint32_t header_room = 0) {
        memset(&a, 0, sizeof a);
        room = header_room;
        a.close = op_close;
        a.destroy = op_destroy;
        a.is_passive = op_is_passive;
        a.send = op_send;
        a.send_data = op_send;
        a.recv = op_recv;
        a.get_local_tcp_port = op_port;
        a.get_allocator = op_allocator;
        a.get_peer_ip = op_ip;
        a.get_connection = op_connection;
        a.allocator.alloc = alloc;
        a.allocator.free = release;
        a.allocator.connection = reinterpret_cast<ptl_connection *>(this);
        a.allocator.header_room = header_room;
        a.passive = 1;
    }

    void feed(const std::vector<uint8_t> &b) { input.insert(input.end(), b.begin(), b.end()); }

    // Completes what can complete, repeatedly (kernel thread); bounded.
    void deliver() {
        // Each completion clears its pending flag before the callback runs, then restarts the
        // scan, since the callback may queue a new operation. The scan returns once a round
        // completes nothing, and the round bound stops a chain that never ends.
        for (int round = 0; round < 100000; round++) {
            // While closing, the pending receive fails first and then the send, both with -2 and
            // zero bytes; only then is the adapter marked closed and close_done called.
            if (closing && !closed) {
                if (recv_pending) {
                    recv_pending = false;
                    a.recv_done(&a, -2, 0, user);
                    continue;
                }
                if (send_pending) {
                    send_pending = false;
                    a.send_done(&a, -2, 0, user);
                    continue;
                }
                closed = true;
                if (a.close_done != nullptr) {
                    a.close_done(&a, user);
                }
                continue;
            }
            if (send_pending && !hold_sends && !closing) {
                send_pending = false;
                a.send_done(&a, 0, send_len, user);
                continue;
            }
            // Checked before input, so fed bytes do not rescue a receive once the peer is gone.
            if (recv_pending && !closing && peer_closed) {
                recv_pending = false;
                a.recv_done(&a, 10054, 0, user);
                continue;
            }
            // Only whole receives complete: with recv_len 9 and 5 bytes fed, the receive stays
            // pending until 4 more arrive.
            if (recv_pending && !closing && input.size() >= recv_len) {
                for (uint32_t i = 0; i < recv_len; i++) {
                    recv_buf[i] = input.front();
                    input.pop_front();
                }
                recv_pending = false;
                a.recv_done(&a, 0, recv_len, user);
                continue;
            }
            return;
        }
    }
};

// Commands the node sent, cut from an adapter's output.
struct Sent {
    uint32_t version;
    uint8_t type;
    std::vector<uint8_t> body;
};

// Each command is a 4-byte version, a 4-byte length and a type byte, all in host order. The length
// counts the type byte plus the body. With len 5, the body is bytes at+9 to at+12 and the next
// command starts at at+13.
inline std::vector<Sent> commands(const std::vector<uint8_t> &out) {
    std::vector<Sent> cmds;
    size_t at = 0;
    while (out.size() - at >= 9) {
        Sent s;
        uint32_t len = 0;
        memcpy(&s.version, out.data() + at, 4);
        memcpy(&len, out.data() + at + 4, 4);
        s.type = out[at + 8];
        // A zero length stops here, before len - 1 could wrap. A command whose body has not fully
        // arrived ends the parse, and it is dropped.
        if (len == 0 || out.size() - at - 9 < len - 1) {
            break;
        }
        s.body.assign(out.begin() + (long)at + 9, out.begin() + (long)(at + 8 + len));
        cmds.push_back(s);
        at += 8 + len;
    }
    return cmds;
}

}  // namespace upload_test
