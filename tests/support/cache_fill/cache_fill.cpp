// cache_fill FOLDER SEED SIZE [BLOCK]: stores the content generated from
// SEED (SIZE bytes, in blocks of BLOCK bytes, 256 KiB by default) into the
// cache store in FOLDER for product 210 with localnet's storage key, then
// prints its gcid in hex. The node started on FOLDER serves it.
#include <cstdio>
#include <cstdlib>

#include "cache_fill.h"
#include "fs/fs_store.h"
#include "fs_driver.h"
#include "localnet/lib/fixture_bytes.h"
#include "platform/vx_fs.h"
#include "platform/vx_fs_fault.h"

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s FOLDER SEED SIZE [BLOCK]\n", argv[0]);
        return 2;
    }
    uint64_t seed = strtoull(argv[2], nullptr, 10);
    uint64_t size = strtoull(argv[3], nullptr, 10);
    uint32_t block = argc > 4 ? (uint32_t)strtoul(argv[4], nullptr, 10) : cache_fill::kBlock;
    if (size == 0 || block == 0) {
        fprintf(stderr, "size and block must be above 0\n");
        return 2;
    }
    vx_fs_make_dirs(argv[1]);
    vx_fs_set_sparse_enlarge(1);
    fs_set_product_id(cache_fill::kProduct);
    fs_set_storage_key(cache_fill::kStorageKey, sizeof cache_fill::kStorageKey);
    int rc = fs_store_open(argv[1], size + (1ull << 30));
    if (rc != 0) {
        fprintf(stderr, "open: %d\n", rc);
        return 1;
    }
    std::vector<uint8_t> gcid = cache_fill::gcid_of(seed);
    for (uint64_t at = 0; at < size; at += block) {
        uint64_t len = size - at < block ? size - at : block;
        rc = fs_driver::store(gcid, at, localnet::fixture_range(seed, at, (size_t)len));
        if (rc != 0) {
            fprintf(stderr, "store at %llu: %d\n", (unsigned long long)at, rc);
            fs_store_close();
            return 1;
        }
    }
    rc = fs_store_close();
    if (rc != 0) {
        fprintf(stderr, "close: %d\n", rc);
        return 1;
    }
    printf("%s\n", cache_fill::hex(gcid).c_str());
    return 0;
}
