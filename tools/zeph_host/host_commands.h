// The host's line-command form: one command a line on stdin, one JSON answer
// line each on stdout, so a driver can run the node step by step as the
// client does.
#pragma once

#include "zeph_lib.h"

// Reads commands until "quit" or the end of stdin; returns the exit code.
int host_run_commands(const zeph_lib &lib, const char *cfg_dir, const char *data_dir);
