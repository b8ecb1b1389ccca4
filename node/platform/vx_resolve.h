// Host-name resolution to IPv4 addresses.
#pragma once

#include <cstdint>

// Resolves name through the resolver hook. *count holds the capacity of addrs
// on entry and the number of addresses (network order) stored on return.
// Errors: 1624; 11001 not found, 11002 try again, 11003 no recovery, 11004 no
// address; 1025; or the system error.
int vx_resolve(const char *name, uint32_t *addrs, uint32_t *count);
