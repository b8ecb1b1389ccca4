// An index file image, given deciphered: the target enciphers it as the
// store would find it on disk and runs the open path (check, repair,
// migration, load) and a few look-ups over what came out, then the whole
// store's open path and reads of the blocks it lists over sparse data files.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>

#include "fs/fs_index.h"
#include "fs/fs_index_codec.h"
#include "fs/fs_store.h"
#include "platform/vx_fs_fault.h"
#include "platform/vx_platform_hooks.h"

// The temporary folder is created on the first call and cached in the static for the process; if
// mkdtemp fails, every run uses /tmp.
static const char *folder() {
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/fuzz_fs_index_XXXXXX";
        path = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    }
    return path.c_str();
}

// Reads bytes 16 and 17 as a big-endian page size. The value 1 maps to 65536; any other value is
// kept only if it is a power of two from 512 to 32768, and otherwise becomes 1024. For example,
// 0x10 0x00 gives 4096, while 0x03 0x00 (768) gives 1024. Images shorter than 18 bytes also get
// 1024.
static uint32_t image_page_size(const uint8_t *data, size_t size) {
    if (size < 18) {
        return 1024;
    }
    uint32_t p = (uint32_t)data[16] << 8 | data[17];
    if (p == 1) {
        return 65536;
    }
    return p >= 512 && p <= 32768 && (p & (p - 1)) == 0 ? p : 1024;
}

// Runs at the start and end of each run so the open sees only the image written now, with no
// leftover journal or temporary file. The data files are not in this list.
static void remove_files() {
    static const char *const names[] = {"zeph_kernel_orvant.db", "zeph_kernel_orvant.db-journal",
                                        "zeph_kernel_orvant.db.tmp"};
    for (const char *name : names) {
        unlink((std::string(folder()) + "/" + name).c_str());
    }
}

// Returns 0 so the listing goes on through every gcid.
static int count_gcid(void *user, const uint8_t *gcid) {
    (void)gcid;
    ++*(int *)user;
    return 0;
}

// READ_MAX caps each read at 64 KiB to fit the shared buffer. BLOCKS_MAX caps the reads in one run
// over all gcids together.
enum { DATA_FILES = 4, READ_MAX = 1 << 16, BLOCKS_MAX = 32 };

// Reports 1 TiB free, so the store open is not refused for lack of space.
static int plenty_of_space(const char *, uint64_t *out) {
    *out = 1ull << 40;
    return 0;
}

// Sparse data files the image may name.
static void make_data_files() {
    // Each file is set to 0x20000000 bytes (512 MiB). A file whose size cannot be set is removed.
    // Files left from earlier runs are reopened and sized again.
    for (int i = 0; i < DATA_FILES; i++) {
        std::string path = std::string(folder()) + "/zeph_kernel_fv1-" + std::to_string(i);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (ftruncate(fd, 0x20000000) != 0) {
                unlink(path.c_str());
            }
            close(fd);
        }
    }
}

// One instance is shared by all read_gcid calls: blocks counts reads so far, and buffer receives
// every read.
typedef struct block_reads {
    int blocks;
    uint8_t buffer[READ_MAX];
} block_reads;

// Reads the start of every block of a gcid through the worker's read.
static int read_gcid(void *user, const uint8_t *gcid) {
    block_reads *r = (block_reads *)user;
    fs_index_gcid_row rows[8];
    uint32_t key = 0, count = 0;
    if (fs_index_key_get(gcid, &key) != 0 ||
        fs_index_gcid_query(key, 0, UINT64_MAX, 8, rows, &count) != 0) {
        return 0;
    }
    for (uint32_t k = 0; k < count && r->blocks < BLOCKS_MAX; k++, r->blocks++) {
        fs_request req = {};
        req.op = FS_OP_READ;
        memcpy(req.gcid, gcid, FS_GCID_LEN);
        req.offset = rows[k].offset;
        // A zero datalen still reads 1 byte. Larger lengths are clamped to the buffer, so a
        // datalen of 100000 reads 65536.
        req.length = rows[k].datalen == 0         ? 1
                     : rows[k].datalen < READ_MAX ? rows[k].datalen
                                                  : READ_MAX;
        req.data = r->buffer;
        req.lookup = 1;
        fs_worker_run(&req);
        fs_request_complete(&req, 0);
    }
    // Returning 1 once 32 blocks are read ends the listing.
    return r->blocks < BLOCKS_MAX ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    remove_files();
    index_codec *codec = nullptr;
    uint32_t page_size = image_page_size(data, size);
    // Byte i of the input is XORed with keystream[i % page_size]. With 1024-byte pages, byte 1030
    // uses keystream[6]. This gives the on-disk form that the open path deciphers.
    if (index_codec_new(page_size, FS_INDEX_DB_KEY, 32, &codec) != 0) {
        return 0;
    }
    std::vector<uint8_t> stored(data, data + size);
    for (size_t i = 0; i < size; i++) {
        stored[i] ^= codec->read->keystream[i % page_size];
    }
    // Only the keystream was needed, so the codec is freed before the file is written.
    index_codec_free(codec);
    std::string path = std::string(folder()) + "/zeph_kernel_orvant.db";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    fwrite(stored.data(), 1, stored.size(), f);
    fclose(f);

    // The look-up results are ignored; the calls only drive those paths. Sync and close come last,
    // so the store open below finds the image as this pass left it.
    if (fs_index_open(folder(), 7) == 0) {
        fs_index_gcid_row rows[8];
        fs_index_file_row files[8];
        fs_index_inode_row inodes[8];
        uint32_t count = 0;
        uint8_t metakey[FS_INDEX_METAKEY_LEN];
        int gcids = 0;
        fs_index_gcid_query(1, 0, UINT64_MAX, 8, rows, &count);
        fs_index_file_page(0, 8, files, &count);
        fs_index_inode_page(0, 0, 8, inodes, &count);
        fs_index_gcid_list(count_gcid, &gcids);
        fs_index_read_metakey(metakey);
        fs_index_sync(1);
        fs_index_close();
    }
    // The saved image again, now under the whole store.
    vx_fs_set_sparse_enlarge(1);
    vx_hook_set_free_space(plenty_of_space);
    fs_set_product_id(7);
    make_data_files();
    // On success, read_gcid walks every listed gcid through the store's read path.
    if (fs_store_open(folder(), 4ull << 30) == 0) {
        // Static keeps the 64 KiB buffer off the stack; the count is reset every run.
        static block_reads reads;
        reads.blocks = 0;
        fs_index_gcid_list(read_gcid, &reads);
        fs_store_close();
    }
    remove_files();
    return 0;
}
