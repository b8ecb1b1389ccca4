// The resource hub query: one HTTP POST over a fresh TCP connection whose
// body is an enciphered little-endian packet; the answer lists the peers
// that hold a content. Kernel thread only.
#pragma once

#include <cstdint>

enum {
    PHUB_ERR_BAD_ANSWER = 8193,
    PHUB_ERR_TOO_LARGE = 8196,
    PHUB_VERSION = 65,
    PHUB_CMD_QUERY = 59,
    PHUB_CMD_ANSWER = 60,
    PHUB_MAX_ANSWER = 0x100000,
    PHUB_RECV_BUFFER = 4096,
    PHUB_CONNECT_ATTEMPTS = 3,
    PHUB_HOST_SIZE = 128,
    PHUB_PEER_ID_LEN = 16,
    PHUB_COME_FROM_QUERY = 2,
    PHUB_REQUEST_MAX = 12 + 126 + 16,  // the largest enciphered packet
};

// One peer of an answer (shared with the download pipes).
typedef struct p2p_peer_info {
    uint32_t peer_id_len;
    char peer_id[PHUB_PEER_ID_LEN + 1];
    uint32_t external_ip;  // network order
    uint16_t tcp_port;
    uint16_t udp_port;
    uint8_t info_a;
    uint8_t info_b;
    uint32_t capability;
    uint8_t come_from;
} p2p_peer_info;

// (task id, error 0 or -1, hub result byte, unused, peers, count). The
// peers are freed after the call.
typedef void (*phub_answer_fn)(uint64_t task_id, int32_t error, uint8_t result, uint32_t unused,
                               const p2p_peer_info *peers, uint32_t count);

// Where queries go; the deploy module sets them from its settings.
int phub_set_endpoint(const char *host, uint16_t port);
int phub_set_answer_fn(phub_answer_fn fn);

// Builds, enciphers and starts a query for the task; *query_id gets its id.
int phub_query_start(uint64_t task_id, const uint8_t cid[20], const uint8_t gcid[20], uint64_t size,
                     uint32_t *query_id);
// Abandons the query: no callback. The socket closes once nothing is pending.
int phub_query_free(uint32_t query_id);
// Every query (module stop).
int phub_query_free_all(void);
// Queries in the list, live or waiting for their socket to settle.
uint32_t phub_query_count(void);

// The plain request packet (before enciphering) into out (PHUB_REQUEST_MAX
// bytes); *len gets its length: 12 + 106, or 12 + 126 with a cid.
int phub_build_packet(uint32_t sequence, const uint8_t peer_id[16], const uint8_t cid[20],
                      uint64_t size, const uint8_t gcid[20], uint32_t capability, uint32_t local_ip,
                      uint8_t *out, uint32_t *len);
// The HTTP text in front of an enciphered packet of body_len bytes.
int phub_http_header(const char *host, uint16_t port, uint32_t body_len, char *out, uint32_t size);

// Framing of the answer over what has been received so far.
typedef struct phub_frame {
    uint32_t body_start;  // after "\r\n\r\n"
    uint64_t total;       // body_start + 12 + the body's length field
} phub_frame;
// 0: complete (frame filled; the body is [body_start, total)); 1: more
// bytes needed (*want: the total when known, else 0); 8193 header too long
// for the buffer; 8196 announced total above 1 MiB.
int phub_frame_scan(const uint8_t *buf, uint32_t received, uint32_t buffer_size, phub_frame *frame,
                    uint64_t *want);

// Deciphers body (in place) and reads the answer. *peers is a heap array
// (vx_free) of *count entries, NULL when none. 8193 for a malformed answer.
int phub_decode_answer(uint8_t *body, uint32_t len, uint32_t sequence, uint8_t *result,
                       p2p_peer_info **peers, uint32_t *count);
// The same on an already deciphered packet.
int phub_parse_plain(const uint8_t *plain, uint32_t len, uint32_t sequence, uint8_t *result,
                     p2p_peer_info **peers, uint32_t *count);
