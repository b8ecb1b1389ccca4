/*
 * Fills command records from the node's facts or from a held range list, then hands each record to
 * p2p_cmd_build, which sizes it and writes it into a buffer from the pipe's allocator. Every
 * builder zeroes its record first and sets only the type in the header; version and length are
 * left to the serializer. The interested response is the one record with heap memory. Its range
 * array is allocated here, filled by p2p_interested_fill and freed by p2p_cmd_release, whether or
 * not the build succeeds.
 */
#include "p2p_common/p2p_builders.h"

#include <cstring>

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "p2p_common/p2p_node_facts.h"

int p2p_cmd_build_handshake(p2p_send_unit *unit, const p2p_allocator *alloc,
                            const uint8_t gcid[P2P_GCID_LEN], uint64_t file_size, uint32_t pipe_seq,
                            uint8_t come_from) {
    if (gcid == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    p2p_node_facts f;
    p2p_node_facts_get(&f);
    p2p_cmd_handshake r;
    std::memset(&r, 0, sizeof r);
    r.hdr.type = P2P_CMD_HANDSHAKE;
    r.pipe_seq = pipe_seq;
    std::memcpy(r.gcid, gcid, P2P_GCID_LEN);
    r.file_size = file_size;
    // Only peer_id's result can stop the build; the other facts are used as their getters leave
    // them.
    int rc = f.peer_id(r.peer_id);
    if (rc != VX_OK) {
        return rc;
    }
    // A peer learnt without an address must not learn ours either.
    if (come_from == P2P_COME_FROM_NO_ADDRESS) {
        std::strcpy(r.ip_text, "0.0.0.0");
    } else {
        f.local_ip_text(r.ip_text);
        // Puts a terminator in the last of ip_text's P2P_IP_TEXT_MAX + 1 bytes, whatever
        // local_ip_text wrote before it.
        r.ip_text[P2P_IP_TEXT_MAX] = '\0';
    }
    uint16_t port = 0;
    f.tcp_port(&port);
    r.tcp_port = port;
    // priv starts at 1, so unless is_private writes 0, the node is announced as not public.
    uint32_t priv = 1;
    f.is_private(&priv);
    r.public_address = priv ? 0 : 1;
    r.p2p_capability = P2P_CAPABILITY;
    return p2p_cmd_build(unit, alloc, &r.hdr);
}

int p2p_cmd_build_keepalive(p2p_send_unit *unit, const p2p_allocator *alloc) {
    p2p_cmd_header h = {0, 0, P2P_CMD_KEEPALIVE};
    return p2p_cmd_build(unit, alloc, &h);
}

int p2p_cmd_build_handshake_resp(p2p_send_unit *unit, const p2p_allocator *alloc, uint8_t result,
                                 uint8_t encryption) {
    p2p_node_facts f;
    p2p_node_facts_get(&f);
    p2p_cmd_handshake_resp r;
    std::memset(&r, 0, sizeof r);
    r.hdr.type = P2P_CMD_HANDSHAKE_RESP;
    r.result = result;
    int rc = f.peer_id(r.peer_id);
    if (rc != VX_OK) {
        return rc;
    }
    uint32_t priv = 1;
    f.is_private(&priv);
    r.public_address = priv ? 0 : 1;
    r.p2p_capability = P2P_CAPABILITY;
    f.user_id(r.user_id);
    // As with ip_text, the last of the P2P_USER_ID_MAX + 1 bytes always ends the text.
    r.user_id[P2P_USER_ID_MAX] = '\0';
    f.node_id(r.node_id);
    r.encryption = encryption;
    return p2p_cmd_build(unit, alloc, &r.hdr);
}

// part * 100 / whole without an intermediate that overflows 64 bits (exact
// while the remainder times 100 fits, that is below 2^64 / 100 bytes).
static uint64_t percent_of(uint64_t part, uint64_t whole) {
    uint64_t r = part % whole;
    // Example: part 250, whole 1000 gives r 250, tail 25000 / 1000 = 25, result 0 * 100 + 25 = 25.
    // The division branch is only taken when r is above 2^64 / 100, so whole is even larger and
    // whole / 100 is never 0.
    uint64_t tail = r <= UINT64_MAX / 100 ? r * 100 / whole : r / (whole / 100);
    return part / whole * 100 + tail;
}

int p2p_interested_fill(const range_list *held, uint64_t file_size, uint32_t max_ranges,
                        p2p_range *out, uint32_t *count, uint8_t *percent) {
    if (held == nullptr || count == nullptr || percent == nullptr ||
        (out == nullptr && max_ranges > 0)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t n = 0;
    uint64_t total = 0;
    // The walk stops after max_ranges copies, so the percentage counts only copied ranges. A range
    // starting at or past file_size is skipped without using a slot.
    for (const range_node *node = held->head; node != nullptr && n < max_ranges;
         node = node->next) {
        if (node->offset >= file_size) {
            continue;
        }
        uint64_t len = node->length;
        // Clips a range that runs past the end: offset 900, length 300, file_size 1000 gives
        // length 100.
        if (len > file_size - node->offset) {
            len = file_size - node->offset;
        }
        out[n].offset = node->offset;
        out[n].length = len;
        total += len;
        n++;
    }
    *count = n;
    // Nothing can be held of an empty file: 0 ranges and 0 %.
    uint64_t pct = file_size == 0 ? 0 : percent_of(total, file_size);
    // Rounding down would report 0 % for a peer holding a few bytes. For example, 3 of 1000 bytes
    // gives percent_of 0, and this raises it to 1.
    if (pct == 0 && total > 0) {
        pct = 1;
    }
    *percent = (uint8_t)(pct > 100 ? 100 : pct);
    return VX_OK;
}

int p2p_cmd_build_interested_resp(p2p_send_unit *unit, const p2p_allocator *alloc,
                                  const range_list *held, uint64_t file_size, uint32_t max_ranges) {
    if (held == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Slots are bounded by the number of held ranges and by the caller's limit. A cap of 0 leaves
    // ranges null and builds a response with a count of 0.
    uint32_t cap = held->count < max_ranges ? held->count : max_ranges;
    p2p_cmd_interested_resp r;
    std::memset(&r, 0, sizeof r);
    r.hdr.type = P2P_CMD_INTERESTED_RESP;
    if (cap > 0) {
        int rc = vx_malloc((uint32_t)((uint64_t)cap * sizeof(p2p_range)), &r.ranges);
        if (rc != VX_OK) {
            return rc;
        }
    }
    int rc = p2p_interested_fill(held, file_size, cap, r.ranges, &r.count, &r.percent);
    if (rc == VX_OK) {
        rc = p2p_cmd_build(unit, alloc, &r.hdr);
    }
    // Runs on every path after the allocation: hdr.type already marks the record as an interested
    // response, so the release frees ranges.
    p2p_cmd_release(&r.hdr);
    return rc;
}
