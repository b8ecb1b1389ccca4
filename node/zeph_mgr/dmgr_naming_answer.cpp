/*
 * Decodes a get_gateway_resp frame and copies its host, port and at most MGR_ZEPH_ID_SIZE bytes of
 * zeph id into an answer that starts zeroed. After a successful decode, the decoded record is
 * freed on every path, whether or not its fields were usable.
 */
#include "zeph_mgr/dmgr_naming_answer.h"

#include <cstring>

#include "zeph_mgr/mgr_frame.h"

int dmgr_naming_answer_decode(const uint8_t *frame, uint32_t n, dmgr_naming_answer *out) {
    const mgr_msg_desc *desc = nullptr;
    mgr_get_gateway_resp resp;
    memset(out, 0, sizeof *out);
    mgr_msg_find(MGR_MSG_GET_GATEWAY_RESP, &desc);
    if (mgr_frame_decode(frame, n, 0, desc, &resp) != 0) {
        return -1;
    }
    int rc = -1;
    size_t len = resp.gateway_host != nullptr ? strlen(resp.gateway_host) : 0;
    if (len >= 1 && len < DMGR_HOST_SIZE && resp.gateway_port != 0) {
        // The len + 1 copies the terminator, and len < DMGR_HOST_SIZE guarantees it fits.
        memcpy(out->host, resp.gateway_host, len + 1);
        out->port = resp.gateway_port;
        out->zeph_id_len = resp.zeph_id.len < (uint32_t)MGR_ZEPH_ID_SIZE
                               ? resp.zeph_id.len
                               : (uint32_t)MGR_ZEPH_ID_SIZE;
        if (out->zeph_id_len != 0) {
            memcpy(out->zeph_id, resp.zeph_id.data, out->zeph_id_len);
        }
        rc = 0;
    }
    mgr_msg_free(desc, &resp);
    return rc;
}
