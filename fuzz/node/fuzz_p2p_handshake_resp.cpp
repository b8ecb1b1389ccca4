// Handshake response decoder: any bytes are refused or decoded within them.
#include "p2p_fuzz_check.h"

P2P_FUZZ_DECODER(p2p_cmd_decode_handshake_resp, p2p_cmd_handshake_resp, 0)
