// Server commands 4-47 into the manager's command table, as a logged-in
// connection receives them: each record is an id and a plain body, sent
// encrypted under the login value. The store's calls are fakes that hold
// their requests until the input completes them (success, cancel or error).
// Checked: a dispatch_config leaves zeph.cfg loading back to exactly the
// items a reload accepts; no more than 1024 requests per pending map; once
// every request has come back, nothing stays pending.
//
// Input: records of [selector][u16 length][body]; a selector of 0xF0 or more
// completes the oldest held request instead.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/mempool.h"
#include "env/global_setting.h"
#include "env/settings.h"
#include "platform/vx_platform_hooks.h"
#include "zeph_mgr/dmgr_cur_jobs.h"
#include "zeph_mgr/dmgr_internal.h"
#include "zeph_mgr/mgr_buffer.h"
#include "zeph_mgr/mgr_cipher.h"
#include "zeph_mgr/mgr_messages.h"

namespace {

// The login value both marks g_conn as logged in and keys the frames frame_of builds, so the
// manager can decipher every dispatched body.
constexpr uint64_t kKey = 0x1122334455667788ull;
constexpr int32_t kInstance = 7;

// ---- the store's fakes ----

struct Held {
    // Numbered from 1 by g_next_msg and handed back to the caller, so fake_cancel can find the
    // entry by it.
    uint32_t msg_id;
    uint8_t op;
    // Set by fake_cancel; the entry stays queued and comes back with -2 whatever complete_one is
    // told.
    bool cancelled;
    // Stored untyped and cast back by complete_one according to op; null for index-CRC requests.
    void *callback;
    void *user;
    uint8_t gcid[FS_GCID_LEN];
};
// First in, first out: complete_one always takes the front, so requests come back in the order
// they were made.
std::deque<Held> g_held;
uint32_t g_next_msg = 1;

// Every fake lands here and always returns 0, so no store call fails at submission; msg_id may be
// null.
int hold(uint8_t op, void *callback, void *user, const uint8_t *gcid, uint32_t *msg_id) {
    Held h = {g_next_msg++, op, false, callback, user, {}};
    if (gcid != nullptr) {
        memcpy(h.gcid, gcid, FS_GCID_LEN);
    }
    g_held.push_back(h);
    if (msg_id != nullptr) {
        *msg_id = h.msg_id;
    }
    return 0;
}

int fake_space(void *user, uint32_t *msg_id, fs_space_cb cb) {
    return hold(FS_OP_SPACE, (void *)cb, user, nullptr, msg_id);
}
int fake_gcid_list(uint32_t *msg_id, fs_gcid_list_cb cb, void *user) {
    return hold(FS_OP_GCID_LIST, (void *)cb, user, nullptr, msg_id);
}
int fake_gcid_info(const uint8_t gcid[FS_GCID_LEN], fs_gcid_info_cb cb, void *user,
                   uint32_t *msg_id) {
    return hold(FS_OP_GCID_INFO, (void *)cb, user, gcid, msg_id);
}
int fake_delete(const uint8_t gcid[FS_GCID_LEN], uint64_t, uint64_t, fs_result_cb cb, void *user,
                uint32_t *msg_id) {
    return hold(FS_OP_DELETE_RANGE, (void *)cb, user, gcid, msg_id);
}
int fake_index_crc(uint32_t *msg_id) {
    return hold(FS_OP_INDEX_CRC, nullptr, nullptr, nullptr, msg_id);
}
int fake_build_maps(fs_result_cb cb, void *user, uint32_t *msg_id) {
    return hold(FS_OP_BUILD_MAPS, (void *)cb, user, nullptr, msg_id);
}
// Marks every held entry with that id; an id not held is ignored and 0 is still returned.
int fake_cancel(uint32_t msg_id) {
    for (Held &h : g_held) {
        if (h.msg_id == msg_id) {
            h.cancelled = true;
        }
    }
    return 0;
}

// Completes the oldest held request: how = 0 success, 1 cancelled, else an
// error. A cancelled one always comes back with -2.
void complete_one(uint8_t how) {
    if (g_held.empty()) {
        return;
    }
    Held h = g_held.front();
    g_held.pop_front();
    // Cancelled, or how 1, gives -2; how 0 gives 0; how 2 or 3 gives 12290, so 0xF2 on an
    // uncancelled request yields 12290.
    const int32_t result = h.cancelled || how == 1 ? -2 : (how == 0 ? 0 : 12290);
    switch (h.op) {
        // A first size of 1 GiB and a second of how << 29: how 0 gives 0, how 2 gives 1 GiB.
        case FS_OP_SPACE:
            ((fs_space_cb)h.callback)(result, 1ull << 30, (uint64_t)how << 29, 5, h.user);
            break;
        case FS_OP_GCID_LIST: {
            list gcids;
            list_init(&gcids);
            // Three ids filled with bytes 0, 1 and 2; an allocation that fails just leaves the
            // list shorter.
            for (int i = 0; i < 3; i++) {
                uint8_t *g = nullptr;
                if (vx_malloc(FS_GCID_LEN, &g) == 0) {
                    memset(g, i, FS_GCID_LEN);
                    list_insert(&gcids.head, &gcids, g);
                }
            }
            ((fs_gcid_list_cb)h.callback)(result, &gcids, h.user);
            // The harness frees the ids after the callback returns, so the callback must not keep
            // them.
            void *item = nullptr;
            while (gcids.count > 0 && list_pop_front(&gcids, &item) == 0) {
                vx_free(item);
            }
            list_clear(&gcids);
            break;
        }
        case FS_OP_GCID_INFO: {
            range_list ranges;
            range_list_init(&ranges);
            // One range from the first two id bytes, its second field at least 1: an id starting
            // 05 02 gives {5, 3}.
            range r = {h.gcid[0], (uint64_t)h.gcid[1] + 1};
            range_node *at = nullptr;
            range_list_add(&r, &ranges, nullptr, &at);
            ((fs_gcid_info_cb)h.callback)(result, h.gcid, &ranges, h.user);
            // Cleared after the callback, so as with the id list nothing handed to it may be kept.
            range_list_clear(&ranges);
            break;
        }
        case FS_OP_INDEX_CRC:
            // No callback is stored for this op; the result goes straight to the manager with a
            // fixed value.
            dmgr_on_index_crc(result, 0xC0FFEE);
            break;
        default:
            ((fs_result_cb)h.callback)(result, h.user);
            break;
    }
}

// ---- the manager, logged in; its sends refused (the services never start) ----

dmgr_record g_record;
dmgr_conn g_conn;
std::string g_cfg;
std::string g_dir;

void remove_dir() {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

void record_exit(int32_t) {}

// Runs once per process: settings under a fresh directory before the config path is read, the fake
// store calls before the command init, then a connected, logged-in connection and loaded settings
// before the dispatcher is set.
bool setup() {
    char tmpl[] = "/tmp/fuzz_server_cmd.XXXXXX";
    if (mkdtemp(tmpl) == nullptr ||
        global_setting_init(tmpl, (int32_t)strlen(tmpl), kInstance) != 0) {
        return false;
    }
    g_dir = tmpl;
    atexit(remove_dir);
    char path[ENV_CFG_PATH_SIZE];
    env_get_cfg_path(path);
    g_cfg = path;
    vx_hook_set_process_exit(record_exit);
    // Static because the manager is handed the table's address and calls through it long after
    // setup returns.
    static const dmgr_store_calls calls = {fake_space,  fake_gcid_list, fake_gcid_info,
                                           fake_delete, fake_index_crc, fake_build_maps,
                                           fake_cancel};
    dmgr_set_store_calls(&calls);
    dmgr_store_cmd_init(&g_record);
    g_conn.conn_state = CONN_CONNECTED;
    g_conn.logged_in = 1;
    g_conn.login_key = kKey;
    g_record.connection = &g_conn;
    dmgr_settings_load(&g_record.cfg);
    g_dmgr = &g_record;
    dmgr_set_server_cmd_dispatch(dmgr_cur_jobs_dispatch);
    return true;
}

// ---- dispatch_config's oracle ----

using Items = std::map<std::pair<std::string, std::string>, std::string>;

// Flattens sections into (section, key) to value; emplace keeps the first value when a pair
// repeats.
Items items_of(const settings *s) {
    Items out;
    for (list_node *n = s->sections.head.next; n != &s->sections.head; n = n->next) {
        const settings_section *sec = (const settings_section *)n->data;
        for (list_node *i = sec->items.head.next; i != &sec->items.head; i = i->next) {
            const settings_item *it = (const settings_item *)i->data;
            out.emplace(std::make_pair(std::string(sec->name), std::string(it->key)), it->value);
        }
    }
    return out;
}

Items load_file() {
    settings s;
    settings_init(&s);
    settings_load(&s, g_cfg.c_str());
    Items out = items_of(&s);
    s.dirty = 0;
    settings_close(&s);
    return out;
}

// What the file must hold after a dispatch_config of body: the file as it
// was with each accepted item set, or unchanged when the message is dropped.
Items expected_after(const std::vector<uint8_t> &body) {
    settings s;
    settings_init(&s);
    settings_load(&s, g_cfg.c_str());
    const mgr_msg_desc *desc = nullptr;
    mgr_msg_find(MGR_MSG_DISPATCH_CONFIG, &desc);
    mgr_dispatch_config msg;
    memset(&msg, 0, sizeof msg);
    if (mgr_msg_decode_body(body.data(), (uint32_t)body.size(), desc, &msg) == 0) {
        const mgr_config_item *items = (const mgr_config_item *)msg.items.items;
        // A count above 1024 applies nothing, so the expected file is the loaded one unchanged; an
        // item whose value is refused is skipped too.
        for (uint32_t i = 0; msg.items.count <= 1024 && i < msg.items.count; i++) {
            char value[SETTINGS_VALUE_SIZE];
            if (dmgr_config_item_value(&items[i], value) == 0) {
                settings_set_string(&s, items[i].section, items[i].key, value);
            }
        }
        mgr_msg_free(desc, &msg);
    }
    Items out = items_of(&s);
    s.dirty = 0;
    settings_close(&s);
    return out;
}

// ---- frames ----

// The frame the gateway sends for body: header, then the body encrypted.
bool frame_of(const std::vector<uint8_t> &body, mgr_buffer *out) {
    uint8_t key[MGR_AES_BLOCK];
    mgr_login_key_bytes(kKey, key);
    // Rounds up to the next whole block, always adding one: a 5-byte body gets 16 bytes, a 16-byte
    // body 32.
    std::vector<uint8_t> cipher((body.size() / MGR_AES_BLOCK + 1) * MGR_AES_BLOCK);
    uint32_t n = 0;
    uint16_t sum = 0;
    if (mgr_aes128_encrypt(key, body.data(), (uint32_t)body.size(), cipher.data(),
                           (uint32_t)cipher.size(), &n) != 0 ||
        mgr_buffer_init(out, n + 16) != 0) {
        return false;
    }
    // The checksum covers only the ciphertext and is patched into the header reserved before it.
    mgr_checksum(cipher.data(), n, &sum);
    if (mgr_buffer_reserve_header(out) != 0 || mgr_buffer_append_raw(out, cipher.data(), n) != 0 ||
        mgr_buffer_patch_header(out, sum) != 0) {
        mgr_buffer_release(out);
        return false;
    }
    return true;
}

void dispatch(uint32_t id, const uint8_t *p, size_t n) {
    std::vector<uint8_t> body;
    mgr_buffer varint;
    if (mgr_buffer_init(&varint, 8) != 0) {
        return;
    }
    // The body starts with the message id as a varint, followed by the input's bytes.
    mgr_buffer_append_varint(&varint, id);
    body.assign(varint.buf, varint.buf + varint.len);
    mgr_buffer_release(&varint);
    body.insert(body.end(), p, p + n);
    mgr_buffer frame;
    if (!frame_of(body, &frame)) {
        return;
    }
    Items want;
    if (id == MGR_MSG_DISPATCH_CONFIG) {
        // Saving first makes the file match the live settings, so the prediction starts from what
        // the handler starts from.
        global_setting_save();  // the file holds what the settings hold now
        want = expected_after(body);
    }
    dmgr_server_cmd_dispatch(id, frame.buf, frame.len);
    mgr_buffer_release(&frame);
    // After the handler, the file must hold exactly the predicted items.
    if (id == MGR_MSG_DISPATCH_CONFIG && load_file() != want) {
        __builtin_trap();
    }
    // Each pending map is capped, whatever the order of commands and completions.
    if (g_record.rc_queries.count > DMGR_PENDING_MAX ||
        g_record.rc_deletions.count > DMGR_PENDING_MAX) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A static so setup runs on the first input only; if it failed every input is skipped.
    static const bool ready = setup();
    if (!ready || size > (1u << 16)) {
        return 0;
    }
    size_t at = 0;
    while (at < size) {
        const uint8_t sel = data[at++];
        // Completion selectors: the low two bits choose the outcome, 0xF0 success, 0xF1 cancelled,
        // 0xF2 and 0xF3 error.
        if (sel >= 0xF0) {
            complete_one(sel & 3);
            continue;
        }
        if (size - at < 2) {
            break;
        }
        // Big-endian length, cut to what remains: 500 with 10 bytes left gives 10.
        size_t n = (size_t)data[at] << 8 | data[at + 1];
        at += 2;
        n = n < size - at ? n : size - at;
        // Ids 4 to 47: selector 0 gives 4, 43 gives 47, 44 wraps to 4.
        dispatch(4 + sel % 44, data + at, n);
        at += n;
    }
    // Everything comes back: no mark may stay.
    while (!g_held.empty()) {
        complete_one(1);
    }
    // With every request returned, no pending counts or request handles may remain set.
    if (g_record.rc_queries.count != 0 || g_record.rc_deletions.count != 0 ||
        g_record.gcidlist_request.handle != 0 || g_record.index_hash_request.handle != 0 ||
        g_record.disk_info_request.handle != 0) {
        __builtin_trap();
    }
    return 0;
}
