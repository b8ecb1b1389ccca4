// What the transport's files share about punches and brokers.
#pragma once

#include "ptl/ptl.h"

// The passive halves: punch requests, UDP and TCP broker requests relayed
// by the own super node.
int ptl_passive_start(void);
int ptl_passive_stop(void);
// An accepted connection leaves the set of accepting ones (its socket is
// about to change hands).
void ptl_accept_release(ptl_connection *conn);
// A TCP connection (kind 1) of the transport's own: its first command is
// read into the pre-read buffer and it is handed over as accepted ones are.
void ptl_accept_first_command(ptl_connection *conn);
