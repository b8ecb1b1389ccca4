// The monitor: an operator's tool asks the node for its status over the peer
// port. A connection whose first command is a monitor query (130) is served
// by an upload pipe without server; each query is answered with a scrambled
// JSON text (131). The client-info document is also what the node
// interface's zeph_get_clientinfo returns. Kernel thread.
#pragma once

#include <cstdint>

#include "upload_manager/p2p_upload_pipe.h"

enum { P2P_MONITOR_LOGID = 133, P2P_MONITOR_REAPER_MS = 2000 };

// The client-info document as unformatted JSON into *out (freed with
// vx_free). detail adds "gateway_info" and the deploy and upload servers'
// detailed objects. 14338 unless the manager is logged in (state 2).
int p2p_monitor_build_client_info(char **out, int32_t detail);
// The same document without the login check: the monitor's own answer.
int p2p_monitor_build_document(char **out, int32_t detail);

// Reads [zeph_monitor] monitor_switch (1); when on, takes the transport's
// monitor connections. A second init does nothing.
int p2p_monitor_init(void);
// Stops taking connections, closes the monitor pipe, cancels the reaper and
// the gcid scan.
int p2p_monitor_uninit(void);
// Fills the module start table's monitor row.
int p2p_monitor_register_module(void);

// The transport's accept handler for monitor connections: -1 while a monitor
// pipe exists (until the reaper freed it).
int p2p_monitor_accept(ptl_adapter *a);
// The upload pipe's handler of 130: cmd is the whole command. A body that is
// no JSON object gets no answer and leaves the pipe open.
int p2p_monitor_handle_query_cmd(p2p_upload_pipe *pipe, const uint8_t *cmd, uint32_t len);
// Queues a 131 with text on the pipe's control queue; nothing when the pipe
// is not alive.
int p2p_monitor_send_answer(p2p_upload_pipe *pipe, const char *text, uint32_t len);

// Test seams: the monitor pipe (NULL when none) and whether a scan runs.
p2p_upload_pipe *p2p_monitor_get_pipe(void);
int32_t p2p_monitor_scan_running(void);
