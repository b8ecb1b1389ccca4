// The queue of datagrams to send on the UDP socket, flushed from a
// zero-time loop message.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "log/logger.h"
#include "platform/vx_platform_errors.h"
#include "ptl/ptl.h"
#include "ptl/ptl_state.h"

// After two would-blocks in a row the next flush waits 10 ms instead of running on the loop's next
// drain.
enum { FLUSH_BACKOFF_MS = 10, WOULD_BLOCK_BACKOFF_AFTER = 2 };

static void on_flush(device_op *, int32_t err, int32_t, uint32_t, uint32_t);

// delay 0: a zero-time message, completing on the loop's next drain.
static int post_flush(uint32_t delay_ms) {
    // A single pending flush drains the whole queue, so a send made while one is posted adds
    // nothing and reports success.
    if (g_ptl.flush_posted) {
        return VX_OK;
    }
    device_op op;
    std::memset(&op, 0, sizeof op);
    op.kind = 2;
    uint32_t id = 0;
    // The message's id is kept so that ptl_send_queue_clear can cancel it.
    int rc = asyn_frame_post_msg(on_flush, &op, 1, delay_ms, &id);
    if (rc == VX_OK) {
        g_ptl.flush_posted = id;
    }
    return rc;
}

// With a completion, the sender gets its buffer back with the result and byte count. Without one,
// the queue owns the buffer and frees it. The item always goes back to the pool.
static void finish(ptl_udp_item *it, int32_t err, uint32_t bytes) {
    if (it->completion != nullptr) {
        it->completion(err, 0, it->buffer, bytes, it->user);
    } else {
        vx_free(it->buffer);
    }
    mempool_free(g_ptl.udp_items, it);
}

static void on_flush(device_op *, int32_t err, int32_t, uint32_t, uint32_t) {
    // Cleared first so that a would-block below can post the next flush.
    g_ptl.flush_posted = 0;
    // On -2 or after shutdown the queue is left untouched; ptl_send_queue_clear empties it.
    if (err == -2 || !g_ptl.initialised) {
        return;
    }
    while (g_ptl.send_queue.count > 0) {
        ptl_udp_item *it = (ptl_udp_item *)g_ptl.send_queue.head.next->data;
        // Both ip and port are already in network order, as stored by ptl_udp_send_ex.
        vx_sockaddr to = {VX_AF_INET, it->port, it->ip};
        uint32_t sent = 0;
        int rc = vx_socket_sendto(&sent, (vx_socket)it->socket, it->buffer, it->length, &to);
        if (rc == VX_WOULD_BLOCK) {
            // The datagram stays in front. Retrying at once would spin
            // while the socket's buffer is full.
            g_ptl.would_block_run++;
            g_ptl.stats.udp_would_block++;
            // For example, the first would-block sets the run to 1 and retries at delay 0; the
            // second reaches 2 and waits 10 ms.
            post_flush(g_ptl.would_block_run >= WOULD_BLOCK_BACKOFF_AFTER ? FLUSH_BACKOFF_MS : 0);
            return;
        }
        // Any other result ends the run and drops the datagram; a failed send is reported with 0
        // bytes.
        g_ptl.would_block_run = 0;
        list_erase(g_ptl.send_queue.head.next, &g_ptl.send_queue);
        if (rc == VX_OK) {
            g_ptl.stats.udp_sent_bytes += sent;
        }
        finish(it, rc, rc == VX_OK ? sent : 0);
    }
}

// On VX_OK the buffer belongs to the queue until it is finished. On any error the caller still
// owns it.
int ptl_udp_send_ex(uint8_t *buf, uint32_t len, uint32_t ip, uint16_t port, ptl_udp_send_cb cb,
                    void *user) {
    if (buf == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (!g_ptl.initialised || g_ptl.udp_socket == VX_INVALID_SOCKET) {
        return -1;
    }
    ptl_udp_item *it = nullptr;
    int rc = mempool_alloc(g_ptl.udp_items, (void **)&it);
    if (rc != VX_OK) {
        return rc;
    }
    *it = {(uint32_t)g_ptl.udp_socket, buf, len, ip, vx_htons(port), cb, user};
    // Inserting before the sentinel appends at the tail: on_flush takes the oldest item from
    // head.next, and the rollback's head.prev is this item.
    rc = list_insert(&g_ptl.send_queue.head, &g_ptl.send_queue, it);
    if (rc == VX_OK) {
        // Succeeds at once when a flush is already pending.
        rc = post_flush(0);
        if (rc != VX_OK) {
            list_erase(g_ptl.send_queue.head.prev, &g_ptl.send_queue);
        }
    }
    if (rc != VX_OK) {
        mempool_free(g_ptl.udp_items, it);
    }
    return rc;
}

// With no completion, the buffer is freed once it is sent or fails.
int ptl_udp_send_addr(uint8_t *buf, uint32_t len, uint32_t ip, uint16_t port) {
    return ptl_udp_send_ex(buf, len, ip, port, nullptr, nullptr);
}

typedef struct host_send {
    uint8_t *buf;
    uint32_t len;
    uint16_t port;
    uint32_t addr;
    uint32_t *resolved;
    char host[256];
} host_send;

// The buffer is freed on any failure, including a failed queueing; h is freed every time.
static void on_host_resolved(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    host_send *h = (host_send *)op->user_data;
    const asyn_resolve_params *p = (const asyn_resolve_params *)op->params;
    // Success needs no error and at least one address written into h->addr.
    int rc = err == 0 && p != nullptr && p->count > 0 ? VX_OK : -1;
    if (rc == VX_OK) {
        if (h->resolved != nullptr) {
            *h->resolved = h->addr;
        }
        rc = ptl_udp_send_addr(h->buf, h->len, h->addr, h->port);
    } else {
        LOG(VX_LOG_WARN, LOGID_PTL, "query dns fail:%s", h->host);
    }
    if (rc != VX_OK) {
        vx_free(h->buf);
    }
    vx_free(h);
}

int ptl_udp_send_host(uint8_t *buf, uint32_t len, const char *host, uint16_t port) {
    return ptl_udp_send_host_noting(buf, len, host, port, nullptr);
}

int ptl_udp_send_host_noting(uint8_t *buf, uint32_t len, const char *host, uint16_t port,
                             uint32_t *resolved) {
    if (buf == nullptr || host == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (!g_ptl.initialised || g_ptl.udp_socket == VX_INVALID_SOCKET) {
        return -1;
    }
    uint32_t ip = 0;
    // A literal address skips the look-up and is sent right away.
    if (vx_inet_addr(host, &ip) == VX_OK) {
        if (resolved != nullptr) {
            *resolved = ip;
        }
        return ptl_udp_send_addr(buf, len, ip, port);
    }
    size_t n = std::strlen(host);
    // 255 is the longest name that fits host[256] with its terminator.
    if (n == 0 || n > 255) {
        return VX_ERR_BAD_ARGUMENT;
    }
    host_send *h = nullptr;
    int rc = vx_malloc(sizeof *h, &h);
    if (rc != VX_OK) {
        return rc;
    }
    h->buf = buf;
    h->len = len;
    h->port = port;
    h->addr = 0;
    h->resolved = resolved;
    std::memcpy(h->host, host, n + 1);
    // The name and the result slot live in h, which lasts until on_host_resolved runs.
    asyn_resolve_params p = {h->host, (uint32_t)n, &h->addr, 1};
    device_op op;
    std::memset(&op, 0, sizeof op);
    op.kind = 2;
    op.op_code = ASYN_OP_RESOLVE;
    op.params = &p;
    op.user_data = h;
    // The look-up is bounded at 30000 ms. No id is kept, so ptl_send_queue_clear cannot cancel it.
    rc = asyn_frame_post_msg(on_host_resolved, &op, 1, 30000, nullptr);
    // The caller keeps buf on this failure.
    if (rc != VX_OK) {
        vx_free(h);
    }
    return rc;
}

int ptl_send_queue_clear(void) {
    // The pending flush is cancelled so that on_flush does not run after the queue is emptied.
    if (g_ptl.flush_posted != 0) {
        asyn_frame_cancel_msg(g_ptl.flush_posted);
        g_ptl.flush_posted = 0;
    }
    // Buffers with a completion belong to their sender: they go back to it.
    while (g_ptl.send_queue.count > 0) {
        ptl_udp_item *it = (ptl_udp_item *)g_ptl.send_queue.head.next->data;
        list_erase(g_ptl.send_queue.head.next, &g_ptl.send_queue);
        // Senders with a completion get -2 and zero bytes; other buffers are freed by finish.
        finish(it, -2, 0);
    }
    return VX_OK;
}
