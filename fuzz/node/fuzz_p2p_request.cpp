// Request decoder: any bytes are refused or decoded within them.
#include "p2p_fuzz_check.h"

P2P_FUZZ_DECODER(p2p_cmd_decode_request, p2p_cmd_request, 0)
