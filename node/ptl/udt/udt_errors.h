// Result codes of the peer transport that the reliable UDP layer reports.
#pragma once

enum {
    UDT_DROPPED = -1,                // malformed or unexpected datagram, nothing changed
    UDT_ERR_CONNECT_FAILED = 10241,  // no answer to the connect requests
    UDT_ERR_CLOSED_BY_PEER = 10242,  // the peer closed before establishment
    UDT_ERR_PEER_SILENT = 10243,     // nothing heard from the peer for 60 s
    UDT_ERR_RESET = 10254,           // connection closed or reset under the operation
    UDT_ERR_CLOSE_PENDING = 11267,   // close completes later, through close_done
};
