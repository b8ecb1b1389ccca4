// The receive side's dispatcher: counts each frame's id, lets the login
// response through in every state and everything else only while the
// service modules run.
#include <atomic>
#include <cstring>

#include "common/mempool.h"
#include "fs/fs_store.h"
#include "log/logger.h"
#include "zeph_mgr/dmgr_internal.h"
#include "zeph_mgr/mgr_errors.h"
#include "zeph_mgr/mgr_frame.h"

static std::atomic<dmgr_cmd_dispatch_fn> g_cmd_dispatch{nullptr};

int dmgr_set_server_cmd_dispatch(dmgr_cmd_dispatch_fn fn) {
    g_cmd_dispatch.store(fn);
    return 0;
}

int dmgr_decode(uint32_t id, const uint8_t *frame, uint32_t len, uint64_t key, void *rec) {
    int rc = mgr_frame_decode(frame, len, key, mgr_msg_desc_of(id), rec);
    if (rc != 0) {
        LOG(3, DMGR_LOGID, "message %u undecodable: %d", id, rc);
    }
    return rc;
}

int dmgr_server_cmd_dispatch(uint32_t id, const uint8_t *frame, uint32_t len) {
    dmgr_cmd_dispatch_fn fn = g_cmd_dispatch.load();
    // Until the server commands exist, their frames are dropped.
    return fn != nullptr ? fn(id, frame, len) : 0;
}

int dmgr_handle_login_resp(dmgr_conn *c, const uint8_t *frame, uint32_t len) {
    const mgr_msg_desc *desc = mgr_msg_desc_of(MGR_MSG_LOGIN_RESP);
    mgr_login_resp resp;
    int rc = dmgr_decode(MGR_MSG_LOGIN_RESP, frame, len, 0, &resp);
    if (rc != 0) {
        return rc;
    }
    if (resp.result != 0) {
        LOG(3, DMGR_LOGID, "login refused: %u", resp.result);
        dmgr_set_state(DMGR_REFUSED, resp.result);
        mgr_msg_free(desc, &resp);
        return 0;
    }
    dmgr_update_zeph_id(resp.zeph_id.data, resp.zeph_id.len);
    c->login_key = resp.login_key;
    g_dmgr->login_value = resp.login_key;
    if (resp.storage_key.len != 16) {
        dmgr_set_state(DMGR_REFUSED, DMGR_ERR_BAD_STORAGE_KEY);
        mgr_msg_free(desc, &resp);
        return 0;
    }
    // The cache store keeps the first key it is given.
    if (fs_get_state() == FS_STATE_RUNNING) {
        fs_set_storage_key(resp.storage_key.data, resp.storage_key.len);
    }
    c->logged_in = 1;
    c->start_flag = resp.start_flag;
    mgr_msg_free(desc, &resp);
    uint32_t gen = c->sock.gen;
    if (c->start_flag != 0 && dmgr_modules_start() == 0) {
        dmgr_send_report_client_info();
    }
    dmgr_sock *s = nullptr;
    if (dmgr_sock_find(gen, &s) == 0 && !s->closing) {
        dmgr_set_state(DMGR_LOGGED_IN, 0);
    }
    return 0;
}

// 1 when the connection of gen still lives.
static int alive(uint32_t gen) {
    dmgr_sock *s = nullptr;
    return dmgr_sock_find(gen, &s) == 0 && !s->closing;
}

int dmgr_dispatch_frames(dmgr_conn *c) {
    const uint32_t gen = c->sock.gen;
    while (c->current_frame == nullptr && c->frames_head != nullptr) {
        dmgr_frame *f = c->frames_head;
        c->frames_head = f->next;
        if (c->frames_head == nullptr) {
            c->frames_tail = nullptr;
        }
        f->next = nullptr;
        c->current_frame = f;
        uint32_t id = 0;
        if (mgr_frame_read_id(f->data, f->len, c->login_key, c->logged_in, &id) == 0) {
            if (id < MGR_COUNTER_COUNT) {
                c->msg_counters[id]++;
            }
            if (id == MGR_MSG_LOGIN_RESP) {
                dmgr_handle_login_resp(c, f->data, f->len);
                if (alive(gen)) {
                    c->login_resp_time = dmgr_now_sec();
                }
            } else if (g_dmgr_shared.is_zeph_start.load() == 1) {
                dmgr_server_cmd_dispatch(id, f->data, f->len);
            }
        }
        // A handler may have closed the connection: then its record is
        // gone, or closing and no longer ours to dispatch.
        dmgr_sock *s = nullptr;
        if (dmgr_sock_find(gen, &s) != 0) {
            return 0;
        }
        c->current_frame = nullptr;
        vx_free(f->data);
        vx_free(f);
        if (s->closing) {
            return 0;
        }
    }
    return 0;
}
