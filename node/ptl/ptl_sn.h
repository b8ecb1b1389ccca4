// Super nodes: the node's own super node (found through the NAT server and
// pinged to keep the NAT mapping open), the report to the ping server, the
// look-up of another peer's super node, and the NAT type the NAT check
// finds. Kernel thread only.
#pragma once

#include <cstdint>

#include "ptl/ptl.h"

enum {
    PTL_ERR_CONNECT_FAILED = 10241,
    PTL_ERR_PEER_UNREACHABLE = 10246,
    PTL_ERR_PEERSN_NOT_FOUND = 10247,
    PTL_ERR_PUNCH_ROUNDS = 10248,
    PTL_ERR_PUNCH_UNANSWERED = 10249,
    PTL_ERR_BROKER_SEQUENCE = 10250,
    PTL_ERR_TCP_BROKER_UNANSWERED = 10252,
    PTL_ERR_UDP_BROKER_UNANSWERED = 10253,
};

enum {
    PTL_SN_DEFAULT_PORT = 8000,
    PTL_MYSN_RETRY_MS = 15000,
    PTL_SN_PING_MS = 45000,
    PTL_SN_PING_MAX = 20,
    PTL_PEERSN_REQ_MS = 10000,
    PTL_PEERSN_CACHE_MS = 120000,
    PTL_PEERSN_MIN_MS = 1000,
    PTL_PEERSN_SENDS = 5,
    PTL_PEERSN_SWEEP_AT = 200,
};

// NAT types: not behind a NAT, a NAT that answers from anywhere, and one
// that filters a third address.
enum {
    PTL_NAT_UNKNOWN = 0,
    PTL_NAT_NONE = -3,
    PTL_NAT_OPEN = 0x10100,
    PTL_NAT_FILTERING = 0x20200,
};

// (error, super node IPv4 in network order, port in host order, user):
// 0, -1 (unanswered), -2 (cancelled or stopped) or 10247.
typedef void (*ptl_peersn_cb)(int32_t err, uint32_t ip, uint16_t port, void *user);
// Asks for the super node of the peer with that 16-byte id; *request_id
// names the request for a cancel. The answer always comes later, from the
// loop, never inside this call.
int ptl_get_peersn(const uint8_t *peer_id, ptl_peersn_cb cb, void *user, uint32_t *request_id);
// Cancels that one request (-2 through a zero-time message).
int ptl_get_peersn_cancel(const uint8_t *peer_id, uint32_t request_id);

// The own super node's address (0, 0 while none is known).
int ptl_get_own_sn(uint32_t *ip, uint16_t *port);
int ptl_get_nat_type(int32_t *out);
// Told of every change of the NAT type; registrations survive a restart.
typedef void (*ptl_nat_type_fn)(int32_t nat_type);
int ptl_add_nat_type_listener(ptl_nat_type_fn fn);

// The module's own parts, started and stopped by the transport: the
// settings first, the first query once the UDP socket is there.
int ptl_sn_load_settings(void);
int ptl_sn_start(void);
// Sends the stop datagrams straight to the socket, cancels every timer,
// ends lookups with -2; before the UDP socket closes.
int ptl_sn_stop(void);
int ptl_peersn_start(void);
int ptl_peersn_stop(void);
int ptl_netcheck_start(void);
int ptl_netcheck_stop(void);
// The type-12 report; the default ping hook.
void ptl_sn_report(void);

// For the punch and broker code: the own super node's IPv4 (0 when none),
// the own peer id, and the NAT type as the commands carry it.
uint32_t ptl_sn_own_ip(void);
const uint8_t *ptl_sn_own_peer_id(void);
uint32_t ptl_sn_nat_type_wire(void);
void ptl_sn_set_nat_type(int32_t nat_type);
// A new datagram buffer holding bytes [0, len), or NULL.
uint8_t *ptl_sn_copy(const uint8_t *bytes, uint32_t len);
// Queues a copy of the command to (ip network order, port host order).
int ptl_sn_send(const uint8_t *bytes, uint32_t len, uint32_t ip, uint16_t port);

// Punches and brokers (the attempts of outgoing connections and the passive
// halves). Started after the lookups, stopped before them.
int ptl_attempts_start(void);
int ptl_attempts_stop(void);
// ptl_connect's methods 7, 9 and 11 on a connection of kind 0 (7: already
// made kind 2 in state 0); the outcome comes through the connected slot.
int ptl_attempt_start(ptl_connection *conn, uint32_t method, const uint8_t *peer_id);
// Ends the connection's attempt, if any, without a report.
int ptl_attempt_close(ptl_connection *conn);
// An accepted TCP connection whose first command is 132: answered and given
// to its attempt's connection, or dropped.
void ptl_tcp_broker_hello(ptl_connection *accepted);
uint32_t ptl_next_sequence(uint32_t which);
