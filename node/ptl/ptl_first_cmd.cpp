/*
 * Checks the fixed header of an accepted connection's first command, accepting only a known
 * version range and a length that fits the pre-read buffer.
 */
#include "ptl/ptl_first_cmd.h"

#include "common/bytebuf.h"
#include "common/vx_errors.h"

// remain is fixed at the header size rather than n, so the reads never pass 9 bytes. The two u32
// fields are read in order: version, then length. For example, a length of 1016 plus 8 gives
// exactly 1024.
int ptl_first_cmd_check(const uint8_t *hdr, uint32_t n, uint32_t *length) {
    if (hdr == nullptr || length == nullptr || n < P2P_FIRST_HEADER_SIZE) {
        return PTL_ERR_BAD_FIRST_CMD;
    }
    const uint8_t *cur = hdr;
    int32_t remain = P2P_FIRST_HEADER_SIZE;
    uint32_t version = 0;
    uint32_t len = 0;
    bytebuf_read_u32(&cur, &remain, &version);
    bytebuf_read_u32(&cur, &remain, &len);
    // The length is checked before any sum with it can wrap.
    if (version < PTL_FIRST_VERSION_MIN || version > PTL_FIRST_VERSION_MAX || len < 1 ||
        len > PTL_FIRST_LENGTH_MAX) {
        return PTL_ERR_BAD_FIRST_CMD;
    }
    *length = len;
    return VX_OK;
}
