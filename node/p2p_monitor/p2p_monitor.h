// The monitor: an operator's tool asks the node for its status over the peer
// port. This part builds the client-info document, which the node interface's
// zeph_get_clientinfo also returns. Kernel thread.
#pragma once

#include <cstdint>

enum { P2P_MONITOR_LOGID = 133 };

// The client-info document as unformatted JSON into *out (freed with
// vx_free). detail adds "gateway_info" and the deploy and upload servers'
// detailed objects. 14338 unless the manager is logged in (state 2).
int p2p_monitor_build_client_info(char **out, int32_t detail);
