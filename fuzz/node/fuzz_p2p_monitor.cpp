// Monitor query decoder: any bytes are refused or give a NUL-ended text.
#include "p2p_fuzz_check.h"

P2P_FUZZ_DECODER(p2p_cmd_decode_monitor, p2p_cmd_monitor, P2P_CMD_MONITOR_QUERY)
