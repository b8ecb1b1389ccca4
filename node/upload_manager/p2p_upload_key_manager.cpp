// One key context per scrambling upload pipe: a fetch is connect, send the
// request, read the 16-byte header, read the body, decode. An attempt ends
// only once every operation on its socket came back, so a context released
// meanwhile is freed last.
#include <cstring>

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "log/logger.h"
#include "socket_wrapper/socket_interface.h"
#include "upload_manager/p2p_upload_key_manager.h"
#include "zeph_hosts.h"

struct p2p_upload_key_ctx {
    p2p_upload_key_map map;
    uint8_t gcid[20];
    uint64_t file_size;
    uint64_t key_param;
    int32_t socket;
    uint8_t *request;
    uint32_t request_len;
    uint8_t header[P2P_KEY_HEADER_SIZE];
    uint8_t *answer;
    uint32_t answer_len;
    uint32_t seq;
    p2p_upload_key_cb callback;
    void *user;
    // Set once the owner gives the context up. Callbacks are no longer reported, and the context
    // is freed once nothing is pending.
    uint32_t released;
    uint32_t ops;     // socket operations not yet come back
    uint32_t ending;  // the attempt is over; waiting for ops
};

static char g_key_host[256] = ZEPH_KEY_SERVER_HOST;
static uint16_t g_key_port = P2P_KEY_DEFAULT_PORT;
// Counts contexts that were created and not yet freed by free_ctx.
static uint32_t g_live;

// A NULL host or a zero port restores the default. A name too long for the buffer changes neither
// the host nor the port.
int p2p_upload_key_set_endpoint(const char *host, uint16_t port) {
    const char *h = host != nullptr ? host : ZEPH_KEY_SERVER_HOST;
    if (strlen(h) >= sizeof g_key_host) {
        return VX_ERR_BAD_ARGUMENT;
    }
    strcpy(g_key_host, h);
    g_key_port = port != 0 ? port : (uint16_t)P2P_KEY_DEFAULT_PORT;
    return VX_OK;
}

uint32_t p2p_upload_key_live_contexts(void) {
    return g_live;
}

int p2p_upload_key_create(p2p_upload_key_ctx **out, const uint8_t gcid[20], uint64_t file_size,
                          uint64_t key_param) {
    if (out == nullptr || gcid == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    p2p_upload_key_ctx *k = nullptr;
    int rc = vx_malloc(sizeof *k, &k);
    if (rc != VX_OK) {
        return rc;
    }
    memset(k, 0, sizeof *k);
    memcpy(k->gcid, gcid, 20);
    k->file_size = file_size;
    k->key_param = key_param;
    k->socket = VX_INVALID_SOCKET;
    g_live++;
    *out = k;
    return VX_OK;
}

static void free_ctx(p2p_upload_key_ctx *k) {
    p2p_upload_key_map_clear(&k->map);
    vx_free(k);
    g_live--;
}

// Step 6: once nothing is pending, the socket and buffers go (and the
// context, when it was released meanwhile).
static void finish_attempt(p2p_upload_key_ctx *k) {
    // While operations are pending this only requests cancellation again. The op_back that brings
    // ops to 0 calls this function once more.
    if (k->ops > 0) {
        socket_wrapper_cancel_tcp((uint32_t)k->socket);
        return;  // the cancelled operations call back
    }
    vx_socket s = k->socket;
    vx_socket_close(&s);
    k->socket = VX_INVALID_SOCKET;
    vx_free(k->request);
    k->request = nullptr;
    vx_free(k->answer);
    k->answer = nullptr;
    k->ending = 0;
    // Freeing here can only happen when the owner released the context during the attempt; the
    // release path then left freeing to this step.
    if (k->released) {
        free_ctx(k);
    }
}

// Ends the attempt with err for the pipe (unless released, or cancelled).
static void end_attempt(p2p_upload_key_ctx *k, int32_t err) {
    // The callback is cleared and ending is set before cb runs. So a fetch made from inside cb is
    // refused unless keys were decoded.
    p2p_upload_key_cb cb = k->callback;
    void *user = k->user;
    k->callback = nullptr;
    k->ending = 1;
    if (cb != nullptr && !k->released && err != -2) {
        cb(err, user);
    }
    if (k->ops == 0) {
        finish_attempt(k);
    } else {
        socket_wrapper_cancel_tcp((uint32_t)k->socket);
    }
}

// Every completion: one operation fewer. True when the attempt goes on.
static bool op_back(p2p_upload_key_ctx *k, int32_t err) {
    // While ending, completions only count down, and the last one finishes the attempt. A release
    // seen here ends the attempt with -2, which is not reported. Any error, such as -1 for a
    // timeout, ends the attempt and is reported.
    k->ops--;
    if (k->ending) {
        if (k->ops == 0) {
            finish_attempt(k);
        }
        return false;
    }
    if (k->released) {
        end_attempt(k, -2);
        return false;
    }
    if (err != 0) {
        LOG(VX_LOG_INFO, LOGID_UPLOAD_PIPE, "key fetch failed: %d", err);
        end_attempt(k, err);
        return false;
    }
    return true;
}

static void on_body(int32_t err, uint32_t, uint8_t *, uint32_t bytes, void *user) {
    p2p_upload_key_ctx *k = (p2p_upload_key_ctx *)user;
    if (!op_back(k, err)) {
        return;
    }
    int rc = -1;
    // A short read fails the attempt with -1. Otherwise the body is unscrambled with the header's
    // first eight bytes and then decoded into the map.
    if (bytes == k->answer_len) {
        p2p_upload_key_xor_body(k->header, k->answer, k->answer_len);
        rc = p2p_upload_key_decode(k->answer, k->answer_len, &k->map);
    }
    end_attempt(k, rc == VX_OK ? 0 : -1);
}

static void on_header(int32_t err, uint32_t, uint8_t *, uint32_t bytes, void *user) {
    p2p_upload_key_ctx *k = (p2p_upload_key_ctx *)user;
    if (!op_back(k, err)) {
        return;
    }
    // The answer's sequence and CRC are not checked; the CRC field is cleared.
    memset(k->header + 12, 0, 4);
    uint32_t body_len = 0;
    // The header must have arrived whole, state a body length within limits, and get an answer
    // buffer; otherwise the attempt fails with -1.
    if (bytes != P2P_KEY_HEADER_SIZE || p2p_upload_key_answer_body_len(k->header, &body_len) != 0 ||
        vx_malloc(body_len, &k->answer) != VX_OK) {
        end_attempt(k, -1);
        return;
    }
    k->answer_len = body_len;
    int rc = socket_wrapper_recv_ex((uint32_t)k->socket, k->answer, body_len, on_body, k, 0,
                                    P2P_KEY_RECV_TIMEOUT_MS);
    if (rc != VX_OK) {
        end_attempt(k, rc);
        return;
    }
    // ops is raised only after a successful post. The callback runs later on the kernel thread, so
    // counting here comes in time for it.
    k->ops++;
}

static void on_sent(int32_t err, uint32_t, uint8_t *, uint32_t, void *user) {
    p2p_upload_key_ctx *k = (p2p_upload_key_ctx *)user;
    if (!op_back(k, err)) {
        return;
    }
    vx_free(k->request);
    // The request buffer is no longer needed once it is sent, so it is freed before the answer is
    // read.
    k->request = nullptr;
    int rc = socket_wrapper_recv_ex((uint32_t)k->socket, k->header, P2P_KEY_HEADER_SIZE, on_header,
                                    k, 0, P2P_KEY_RECV_TIMEOUT_MS);
    if (rc != VX_OK) {
        end_attempt(k, rc);
        return;
    }
    k->ops++;
}

static void on_connected(int32_t err, uint32_t, void *user) {
    p2p_upload_key_ctx *k = (p2p_upload_key_ctx *)user;
    if (!op_back(k, err)) {
        return;
    }
    int rc = socket_wrapper_send((uint32_t)k->socket, k->request, k->request_len, on_sent, k);
    if (rc != VX_OK) {
        end_attempt(k, rc);
        return;
    }
    k->ops++;
}

int p2p_upload_key_fetch(p2p_upload_key_ctx *k, const p2p_key_range *ranges, uint32_t n,
                         p2p_upload_key_cb cb, void *user) {
    if (k == nullptr || k->released) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Keys already decoded answer at once, calling cb before return, with no new connection.
    if (k->map.count > 0) {
        if (cb != nullptr) {
            cb(0, user);
        }
        return VX_OK;
    }
    // A second fetch is refused while an attempt runs or is still waiting for its operations.
    if (k->callback != nullptr || k->ending || k->ops > 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // seq advances with every attempt, even one that fails right after this.
    int rc = p2p_upload_key_build_request(k->gcid, k->file_size, k->key_param, k->seq++, ranges, n,
                                          &k->request, &k->request_len);
    if (rc != VX_OK) {
        return rc;
    }
    vx_socket s = VX_INVALID_SOCKET;
    rc = vx_socket_create(VX_SOCK_STREAM, &s);
    if (rc == VX_OK) {
        k->socket = s;
        rc = socket_wrapper_connect(g_key_host, (uint32_t)s, g_key_port, on_connected, k);
    }
    // Here no operation was posted, so the socket and request go at once and no callback will run.
    if (rc != VX_OK) {
        vx_socket_close(&s);
        k->socket = VX_INVALID_SOCKET;
        vx_free(k->request);
        k->request = nullptr;
        return rc;
    }
    k->ops++;
    k->callback = cb;
    k->user = user;
    return VX_OK;
}

int p2p_upload_key_scramble(p2p_upload_key_ctx *k, uint8_t *payload, uint64_t offset,
                            uint32_t length) {
    if (k == nullptr) {
        return -1;
    }
    return p2p_upload_key_map_scramble(&k->map, payload, offset, length);
}

int p2p_upload_key_has_keys(const p2p_upload_key_ctx *k) {
    return k != nullptr && k->map.count > 0 ? 1 : 0;
}

// There are four cases. An attempt that is ending frees the context itself. Pending operations get
// cancelled, and the last one frees it. An idle socket is closed along with the context. Otherwise
// the context is freed directly.
int p2p_upload_key_release(p2p_upload_key_ctx *k) {
    if (k == nullptr) {
        return VX_OK;
    }
    k->released = 1;
    k->callback = nullptr;
    if (k->ending) {
        return VX_OK;  // the ending attempt frees it
    }
    if (k->ops > 0) {
        k->ending = 1;
        socket_wrapper_cancel_tcp((uint32_t)k->socket);
        return VX_OK;  // freed when the cancellations come back
    }
    if (k->socket != VX_INVALID_SOCKET) {
        finish_attempt(k);  // frees it
        return VX_OK;
    }
    free_ctx(k);
    return VX_OK;
}
