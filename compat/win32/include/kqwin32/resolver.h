// The one name resolver of the stand-ins: gethostbyname, the asynchronous
// look-up and WinINet all ask it, so a test that replaces it controls every
// look-up of the programs. IPv4 only.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#ifndef _WIN32
namespace compat {

// Resolves name to IPv4 addresses in network byte order (dotted text included).
// 0, or a Winsock resolver code: 11001 unknown host, 11002 try again, 11003
// no recovery, 11004 no address. The default asks getaddrinfo (AF_INET).
int resolve_ipv4(std::string_view name, std::vector<uint32_t> *addresses);

// The seam: replaces the resolver (a table, failure codes, delays). It may be
// called from any thread. An empty function, and reset_machine_state(),
// restore the default.
using ResolverHook = std::function<int(std::string_view name, std::vector<uint32_t> *addresses)>;
void set_resolver_hook(ResolverHook hook);

}  // namespace compat
#endif  // _WIN32
