// Interested response decoder: decoded ranges write and decode again alike.
#include "p2p_fuzz_check.h"

P2P_FUZZ_DECODER(p2p_cmd_decode_interested_resp, p2p_cmd_interested_resp, 0)
