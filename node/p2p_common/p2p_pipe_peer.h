// The peer block a download pipe keeps for the peer it connects to.
#pragma once

#include <cstdint>

enum { P2P_PEER_ID_LEN = 16, P2P_COME_FROM_NO_ADDRESS = 3 };

typedef struct p2p_pipe_peer {
    uint8_t peer_id[P2P_PEER_ID_LEN];  // no NUL
    uint32_t zero;
    uint32_t external_ip;  // network order
    uint16_t tcp_port;
    uint16_t udp_port;
    uint32_t capability;  // the peer's capability byte
    uint8_t info_a;       // the two unnamed bytes of the peer list
    uint8_t info_b;
    uint8_t come_from;  // 3: the handshake hides the local address
} p2p_pipe_peer;
