/*
 * Fills the login record from caller data, a metakey got through a reader registered at run time,
 * and a version text written into caller storage; the reader pointer is atomic, so registering and
 * filling may run on separate threads.
 */
#include "zeph_mgr/mgr_login.h"

#include <atomic>
#include <cstdio>
#include <cstring>

static std::atomic<mgr_metakey_reader_fn> g_metakey_reader{nullptr};

int mgr_set_metakey_reader(mgr_metakey_reader_fn fn) {
    g_metakey_reader.store(fn);
    return 0;
}

// Any failure of the reader gives 10 zero bytes.
static void read_metakey(uint8_t out[MGR_METAKEY_SIZE]) {
    memset(out, 0, MGR_METAKEY_SIZE);
    mgr_metakey_reader_fn fn = g_metakey_reader.load();
    // The reader fills a local copy that is copied out only on success, so a reader that writes
    // part of the key and then fails leaves the login's metakey zeroed.
    uint8_t key[MGR_METAKEY_SIZE] = {0};
    if (fn != nullptr && fn(key) == 0) {
        memcpy(out, key, MGR_METAKEY_SIZE);
    }
}

int mgr_login_fill(mgr_login *msg, const uint8_t zeph_id[MGR_ZEPH_ID_SIZE], const char *user_id,
                   uint32_t product_id, char *version) {
    if (msg == nullptr || zeph_id == nullptr || user_id == nullptr || version == nullptr) {
        return -1;
    }
    memset(msg, 0, sizeof *msg);
    msg->id = MGR_MSG_LOGIN;
    memcpy(msg->zeph_id, zeph_id, MGR_ZEPH_ID_SIZE);
    msg->user_id = user_id;
    read_metakey(msg->metakey);
    msg->product_id = product_id;
    msg->reserved = 0;
    snprintf(version, MGR_VERSION_SIZE, "%d.%d.%d.%d", 0, (int)product_id, 2, 43041);
    msg->version = version;
    return 0;
}
