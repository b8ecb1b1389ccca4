// The login message: the node's first message on every connection.
#pragma once

#include <cstdint>

#include "zeph_mgr/mgr_messages.h"

enum { MGR_VERSION_SIZE = 32 };

// Reads the cache store's 10-byte metakey; 0 on success. The cache store
// registers it when it starts.
typedef int (*mgr_metakey_reader_fn)(uint8_t out[MGR_METAKEY_SIZE]);

// NULL unregisters: the login then carries 10 zero bytes.
int mgr_set_metakey_reader(mgr_metakey_reader_fn fn);

// Fills a login for the given id, user text (never NULL: "" when none) and
// product. The record borrows user_id and version (MGR_VERSION_SIZE bytes,
// written here); it owns nothing and is not freed.
int mgr_login_fill(mgr_login *msg, const uint8_t zeph_id[MGR_ZEPH_ID_SIZE], const char *user_id,
                   uint32_t product_id, char *version);
