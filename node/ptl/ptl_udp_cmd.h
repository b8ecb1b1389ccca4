// The transport's small fixed-layout commands: what the node sends to the
// super-node servers and to other nodes in UDP datagrams, what it reads from
// them, and the two TCP broker commands. Little-endian; an address is the
// IPv4 in network order followed by a little-endian u16 port.
#pragma once

#include <cstdint>

enum {
    PTL_CMD_VERSION = 59,
    PTL_CMD_PEER_ID_LEN = 16,
    PTL_CMD_MAX_SIZE = 90,
    PTL_CMD_BAD = -1,
    PTL_ERR_LOOKUP_TAIL = 10251,  // a version-51 lookup answer without its tail
};

enum {
    PTL_CMD_GET_PEERSN = 0,
    PTL_CMD_GET_MYSN = 1,
    PTL_CMD_PING_SN = 2,
    PTL_CMD_PUNCH_REQ = 3,
    PTL_CMD_PUNCH_RELAY = 4,
    PTL_CMD_PUNCH_ANSWER = 5,
    PTL_CMD_LOGOUT_SN = 10,
    PTL_CMD_SERVER_NOTE = 11,
    PTL_CMD_REPORT = 12,
    PTL_CMD_REPORT_STOP = 13,
    PTL_CMD_NETCHECK = 19,
    PTL_CMD_NETCHECK_ANSWER = 20,
    PTL_CMD_TCP_BROKER_REQ = 130,
    PTL_CMD_TCP_BROKER_RELAY = 131,
    PTL_CMD_TCP_BROKER_HELLO = 132,
    PTL_CMD_TCP_BROKER_ACK = 133,
    PTL_CMD_UDP_BROKER_REQ = 134,
    PTL_CMD_UDP_BROKER_RELAY = 135,
    PTL_CMD_PUNCH_INFO = 252,
    PTL_CMD_PING_ANSWER = 253,
    PTL_CMD_MYSN_ANSWER = 254,
    PTL_CMD_PEERSN_ANSWER = 255,
};

enum { PTL_TCP_HELLO_SIZE = 21, PTL_TCP_ACK_SIZE = 13 };

typedef struct ptl_cmd_addr {
    uint32_t ip;    // network order
    uint16_t port;  // host order
} ptl_cmd_addr;

typedef uint8_t ptl_peer_id[PTL_CMD_PEER_ID_LEN];

// The address helper pair (6 bytes).
int ptl_cmd_write_addr(uint8_t **cur, int32_t *remain, const ptl_cmd_addr *a);
int ptl_cmd_read_addr(const uint8_t **cur, int32_t *remain, ptl_cmd_addr *a);

// ---- encoders: write into out (at least PTL_CMD_MAX_SIZE bytes), *len the size ----
int ptl_cmd_encode_get_peersn(uint8_t *out, uint32_t *len, const uint8_t *target);
int ptl_cmd_encode_get_mysn(uint8_t *out, uint32_t *len, const uint8_t *own);
int ptl_cmd_encode_ping_sn(uint8_t *out, uint32_t *len, const uint8_t *own, uint32_t nat_type);
int ptl_cmd_encode_punch_req(uint8_t *out, uint32_t *len, const uint8_t *own, const uint8_t *target,
                             uint16_t udt_id, uint32_t nat_type);
int ptl_cmd_encode_punch_answer(uint8_t *out, uint32_t *len, const uint8_t *own,
                                uint16_t requester_udt_id);
int ptl_cmd_encode_logout_sn(uint8_t *out, uint32_t *len, const uint8_t *own);
typedef struct ptl_cmd_report {
    const uint8_t *own;
    uint32_t local_ip;  // network order
    uint16_t tcp_port;
    uint32_t nat_type;
} ptl_cmd_report;
int ptl_cmd_encode_report(uint8_t *out, uint32_t *len, const ptl_cmd_report *r);
int ptl_cmd_encode_report_stop(uint8_t *out, uint32_t *len, uint32_t local_ip, const uint8_t *own);
int ptl_cmd_encode_netcheck(uint8_t *out, uint32_t *len, uint32_t check_id, const uint8_t *own,
                            uint8_t kind);
int ptl_cmd_encode_tcp_broker_req(uint8_t *out, uint32_t *len, uint32_t seq, uint32_t local_ip,
                                  uint16_t tcp_port, const uint8_t *target);
int ptl_cmd_encode_udp_broker_req(uint8_t *out, uint32_t *len, uint32_t seq, uint32_t local_ip,
                                  uint16_t udp_port, const uint8_t *target, const uint8_t *own);
// TCP-framed: 21 and 13 bytes.
int ptl_cmd_encode_tcp_hello(uint8_t *out, uint32_t seq);
int ptl_cmd_encode_tcp_ack(uint8_t *out, uint32_t result);
// The check value over bytes [0, n).
uint64_t ptl_cmd_check_value(const uint8_t *bytes, uint32_t n);

// ---- decoders: the whole datagram (version and type included); 0 or -1 ----
typedef struct ptl_cmd_punch_relay {  // 4
    ptl_peer_id requester;
    ptl_cmd_addr addr;
    uint16_t requester_udt_id;
} ptl_cmd_punch_relay;
int ptl_cmd_decode_punch_relay(const uint8_t *buf, uint32_t len, ptl_cmd_punch_relay *out);

typedef struct ptl_cmd_punch_answer {  // 5
    ptl_peer_id sender;
    uint16_t remote_id;
    uint16_t own_udt_id;
} ptl_cmd_punch_answer;
int ptl_cmd_decode_punch_answer(const uint8_t *buf, uint32_t len, ptl_cmd_punch_answer *out);

// 11 and 253: one peer id.
int ptl_cmd_decode_peer_id_only(const uint8_t *buf, uint32_t len, uint8_t *peer_id);

enum { PTL_NETCHECK_EXTERNAL = 1, PTL_NETCHECK_SECOND = 2, PTL_NETCHECK_THIRD = 4 };
typedef struct ptl_cmd_netcheck_answer {  // 20
    uint8_t status;
    ptl_peer_id peer;
    uint32_t check_id;
    uint8_t flags;
    ptl_cmd_addr external;  // with flag 1
    ptl_cmd_addr second;    // with flag 2
    ptl_cmd_addr third;     // with flag 4 (read, not used)
} ptl_cmd_netcheck_answer;
int ptl_cmd_decode_netcheck_answer(const uint8_t *buf, uint32_t len, ptl_cmd_netcheck_answer *out);

typedef struct ptl_cmd_broker_relay {  // 131 and 135
    uint32_t seq;
    ptl_cmd_addr addr;
    ptl_peer_id requester;  // 135 only
} ptl_cmd_broker_relay;
int ptl_cmd_decode_tcp_broker_relay(const uint8_t *buf, uint32_t len, ptl_cmd_broker_relay *out);
int ptl_cmd_decode_udp_broker_relay(const uint8_t *buf, uint32_t len, ptl_cmd_broker_relay *out);

typedef struct ptl_cmd_punch_info {  // 252
    ptl_peer_id target;
    ptl_peer_id receiver;
    uint8_t flag;
    uint32_t ip;        // with the flag, network order
    uint16_t ports[3];  // with the flag; the third from version 59, else 0
} ptl_cmd_punch_info;
int ptl_cmd_decode_punch_info(const uint8_t *buf, uint32_t len, ptl_cmd_punch_info *out);

typedef struct ptl_cmd_sn_answer {  // 254 and 255
    uint8_t result;
    uint32_t count;
    ptl_peer_id sn;  // with count > 0
    ptl_cmd_addr sn_addr;
    uint32_t has_queried;  // 255 from version 51
    ptl_peer_id queried;
} ptl_cmd_sn_answer;
int ptl_cmd_decode_mysn_answer(const uint8_t *buf, uint32_t len, ptl_cmd_sn_answer *out);
// -1 malformed, 10251 a version-51 answer cut before its tail.
int ptl_cmd_decode_peersn_answer(const uint8_t *buf, uint32_t len, ptl_cmd_sn_answer *out);

// TCP 133 (13 bytes): 0 with the result, else -1.
int ptl_cmd_decode_tcp_ack(const uint8_t *buf, uint32_t len, uint32_t *result);
// TCP 132 (21 bytes): 0 with the sequence when the frame and its check
// value hold, else -1.
int ptl_cmd_decode_tcp_hello(const uint8_t *buf, uint32_t len, uint32_t *seq);
