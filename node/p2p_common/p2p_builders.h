// Builders: fill a command from the node's facts and build it into a send
// unit through the pipe's allocator.
#pragma once

#include <cstdint>

#include "common/range_list.h"
#include "p2p_common/p2p_cmd.h"

int p2p_cmd_build_handshake(p2p_send_unit *unit, const p2p_allocator *alloc,
                            const uint8_t gcid[P2P_GCID_LEN], uint64_t file_size, uint32_t pipe_seq,
                            uint8_t come_from);
int p2p_cmd_build_keepalive(p2p_send_unit *unit, const p2p_allocator *alloc);
int p2p_cmd_build_handshake_resp(p2p_send_unit *unit, const p2p_allocator *alloc, uint8_t result,
                                 uint8_t encryption);
// At most max_ranges held ranges below file_size, clipped to it.
int p2p_cmd_build_interested_resp(p2p_send_unit *unit, const p2p_allocator *alloc,
                                  const range_list *held, uint64_t file_size, uint32_t max_ranges);
// The interested response's fields alone: ranges into out (capacity
// max_ranges entries) and the percentage held.
int p2p_interested_fill(const range_list *held, uint64_t file_size, uint32_t max_ranges,
                        p2p_range *out, uint32_t *count, uint8_t *percent);
