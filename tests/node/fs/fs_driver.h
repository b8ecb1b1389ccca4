// Drives the store's worker side directly, as the file-store worker would:
// used by the tests and by the crash host.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/mempool.h"
#include "fs/fs_store.h"

namespace fs_driver {

typedef std::vector<uint8_t> bytes;

inline bytes gcid_of(uint32_t n) {
    bytes gcid(FS_GCID_LEN);
    for (uint32_t i = 0; i < FS_GCID_LEN; i++) {
        gcid[i] = (uint8_t)(n * 131 + i * 17 + 3);
    }
    return gcid;
}

// Content bytes that depend only on the content and the offset.
inline bytes prng_block(uint32_t content, uint64_t offset, uint32_t length) {
    bytes out(length);
    uint64_t state = (offset * 0x9E3779B97F4A7C15ull) ^ ((uint64_t)content << 32) ^ 0x5851F42D;
    for (uint32_t i = 0; i < length; i++) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = (uint8_t)(state >> 56);
    }
    return out;
}

inline bytes sha1_of(const bytes &data) {
    bytes digest(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), digest.data());
    return digest;
}

// Runs req on the "worker" and completes it; the worker's result.
inline int32_t run(fs_request *req) {
    fs_worker_run(req);
    int32_t result = req->result;
    fs_request_complete(req, 0);
    return result;
}

inline int32_t store(const bytes &gcid, uint64_t offset, const bytes &data,
                     const bytes *bcid = nullptr) {
    fs_request req = {};
    req.op = FS_OP_STORE;
    memcpy(req.gcid, gcid.data(), FS_GCID_LEN);
    req.offset = offset;
    req.length = data.size();
    if (vx_malloc((uint32_t)data.size(), &req.data) != 0) {
        return -1;
    }
    memcpy(req.data, data.data(), data.size());
    bytes digest = bcid != nullptr ? *bcid : sha1_of(data);
    memcpy(req.bcid, digest.data(), FS_BCID_LEN);
    return run(&req);
}

// lookup 0 with a hint takes the hint's path.
inline int32_t read(const bytes &gcid, uint64_t offset, uint32_t length, bytes *out,
                    fs_read_hint *hint = nullptr, int lookup = 1) {
    out->assign(length, 0);
    fs_request req = {};
    req.op = FS_OP_READ;
    memcpy(req.gcid, gcid.data(), FS_GCID_LEN);
    req.offset = offset;
    req.length = length;
    req.data = out->data();
    req.lookup = (uint32_t)lookup;
    if (hint != nullptr) {
        req.hint = *hint;
        req.caller_hint = hint;
    }
    return run(&req);
}

inline int32_t remove(const bytes &gcid, uint64_t offset, uint64_t length) {
    fs_request req = {};
    req.op = FS_OP_DELETE_RANGE;
    memcpy(req.gcid, gcid.data(), FS_GCID_LEN);
    req.offset = offset;
    req.length = length;
    return run(&req);
}

inline int32_t periodic(uint32_t sub_op) {
    fs_request req = {};
    req.op = FS_OP_PERIODIC;
    req.sub_op = sub_op;
    return run(&req);
}

}  // namespace fs_driver
