/*
 * Maps a peer's capability bits and this node's private-address flag to one connection method.
 */
#include "common/vx_errors.h"
#include "ptl/ptl.h"

enum {
    CAP_NAT = 0x01,
    CAP_TCP = 0x04,
    CAP_TCP_ALT = 0x10,
    CAP_UDT = 0x40,
};

// Direct TCP bits win first. A peer without the NAT bit gets reliable UDP or fallback TCP. Behind
// NAT, a private node can only punch: c = 0x41 gives PUNCH, and 0x01 gives NONE.
int ptl_choose_method(uint8_t c, uint32_t own_private, int32_t *method) {
    if (method == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (c & CAP_TCP) {
        *method = PTL_METHOD_TCP;
    } else if (c & CAP_TCP_ALT) {
        *method = PTL_METHOD_TCP_FALLBACK;
    } else if (!(c & CAP_NAT)) {
        *method = (c & CAP_UDT) ? PTL_METHOD_UDT : PTL_METHOD_TCP_FALLBACK;
    } else if (own_private) {
        *method = (c & CAP_UDT) ? PTL_METHOD_PUNCH : PTL_METHOD_NONE;
    } else {
        *method = (c & CAP_UDT) ? PTL_METHOD_UDP_BROKER : PTL_METHOD_TCP_BROKER;
    }
    return VX_OK;
}
