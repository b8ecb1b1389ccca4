/*
 * Holds the one process-wide p2p_node_facts record, which starts from getters that ask the
 * environment. p2p_node_facts_set swaps in a caller's getters slot by slot, and p2p_node_facts_get
 * copies out the current set.
 */
#include "p2p_common/p2p_node_facts.h"

#include <cstring>

#include "common/str_util.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"

static int env_peer_id(uint8_t out[P2P_PEER_ID_LEN]) {
    return env_get_peerid((char *)out, P2P_PEER_ID_LEN);
}

static int env_local_ip_text(char out[P2P_IP_TEXT_MAX + 1]) {
    std::memset(out, 0, P2P_IP_TEXT_MAX + 1);
    // The buffer is zeroed first and vx_inet_ntoa gets only P2P_IP_TEXT_MAX bytes, so the last
    // byte stays 0.
    return vx_inet_ntoa(env_get_local_ip(), out, P2P_IP_TEXT_MAX);
}

static int env_private(uint32_t *out) {
    *out = env_is_private_address() != 0;
    return VX_OK;
}

// The default reports port 0 until a caller installs a getter.
static int no_tcp_port(uint16_t *out) {
    *out = 0;
    return VX_OK;
}

static int env_user_id(char out[P2P_USER_ID_MAX + 1]) {
    int32_t n = env_get_user_id_str(out, P2P_USER_ID_MAX);
    // A negative count is treated as no user id and gives an empty text.
    out[n < 0 ? 0 : n] = '\0';
    return VX_OK;
}

static int env_node_id(uint8_t out[P2P_NODE_ID_LEN]) {
    env_ids ids;
    // Zeros stay when the ids cannot be read or carry no node id.
    std::memset(out, 0, P2P_NODE_ID_LEN);
    if (env_get_ids(&ids) == VX_OK && ids.has_node_id) {
        std::memcpy(out, ids.node_id, P2P_NODE_ID_LEN);
    }
    return VX_OK;
}

static const p2p_node_facts DEFAULTS = {env_peer_id, env_local_ip_text, env_private,
                                        no_tcp_port, env_user_id,       env_node_id};

// Kernel thread only, like every caller of the builders.
static p2p_node_facts g_facts = DEFAULTS;

int p2p_node_facts_get(p2p_node_facts *out) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = g_facts;
    return VX_OK;
}

// Each null slot falls back to its own default, so a partial record changes only the getters it
// sets.
int p2p_node_facts_set(const p2p_node_facts *facts) {
    if (facts == nullptr) {
        g_facts = DEFAULTS;
        return VX_OK;
    }
    g_facts.peer_id = facts->peer_id ? facts->peer_id : DEFAULTS.peer_id;
    g_facts.local_ip_text = facts->local_ip_text ? facts->local_ip_text : DEFAULTS.local_ip_text;
    g_facts.is_private = facts->is_private ? facts->is_private : DEFAULTS.is_private;
    g_facts.tcp_port = facts->tcp_port ? facts->tcp_port : DEFAULTS.tcp_port;
    g_facts.user_id = facts->user_id ? facts->user_id : DEFAULTS.user_id;
    g_facts.node_id = facts->node_id ? facts->node_id : DEFAULTS.node_id;
    return VX_OK;
}
