// Data command decoder: any bytes are refused or give a payload inside them.
#include "p2p_fuzz_check.h"

P2P_FUZZ_DECODER(p2p_cmd_decode_data, p2p_cmd_data, 0)
