// What the command builders need to know about this node, read through one
// getter record so that tests and later modules can supply it.
#pragma once

#include <cstdint>

#include "p2p_common/p2p_cmd.h"

typedef struct p2p_node_facts {
    int (*peer_id)(uint8_t out[P2P_PEER_ID_LEN]);
    // Dotted local address, NUL-terminated, at most 23 characters.
    int (*local_ip_text)(char out[P2P_IP_TEXT_MAX + 1]);
    int (*is_private)(uint32_t *out);
    int (*tcp_port)(uint16_t *out);  // the transport's bound port; 0 before
    // Decimal user id, NUL-terminated, empty when none.
    int (*user_id)(char out[P2P_USER_ID_MAX + 1]);
    int (*node_id)(uint8_t out[P2P_NODE_ID_LEN]);  // zeros until known
} p2p_node_facts;

// Copies the current record.
int p2p_node_facts_get(p2p_node_facts *out);
// Replaces the record; NULL restores the environment's facts. A NULL slot
// takes its default.
int p2p_node_facts_set(const p2p_node_facts *facts);
