// Facts about the system: local address, system version, hardware address,
// volume serial and the public folder.
#pragma once

#include <cstdint>

#include "platform/vx_platform_hooks.h"

// The local address (network order) the system routes public traffic from;
// 0 when there is no route.
uint32_t vx_get_local_ip(void);

// The kernel's release text (at most 63 characters), cached once found;
// empty when it cannot be read.
const char *vx_get_os_version(void);

// The computer's host name into buf (n bytes, NUL included, cut to fit);
// -1 with an empty text when it cannot be read.
int vx_get_host_name(char *buf, uint32_t n);

// The first adapter the pick accepts: its 6-byte address into bytes and 6
// into *len. -1 when the list cannot be read or no adapter qualifies.
int vx_get_mac_address(uint32_t *len, uint8_t *bytes);

// Index of the first of at most 11 adapters whose description names no
// dial-up or virtual adapter. 0, or -1 when none qualifies.
int vx_adapter_pick(const vx_adapter *list, uint32_t count, uint32_t *index);

// The process-wide peer id buffer: 12 characters and a NUL.
enum { VX_PEER_ID_TEXT_LEN = 12 };
char *vx_peer_id_buffer(void);

// Writes the current folder's volume serial into the peer id buffer as 12
// upper-case hex digits (its four bytes lowest first, then two zero bytes)
// and sets *len to 6. The buffer is all 'X' first, and stays so when the
// volume cannot be queried (the system error is returned).
int vx_get_volume_serial(uint32_t *len);

// The machine's public folder ($KQ_MACHINE_ROOT/drives/c/Users/Public).
// ENOENT without a machine root; 1424 when out (n bytes) is too small.
int vx_get_public_folder(char *out, uint32_t n);
