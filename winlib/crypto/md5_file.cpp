/*
 * Hashes a file by its Windows path: it opens the file in binary mode and feeds it to md5_update
 * in 1024-byte reads until fread returns 0. The digest is written even after a read error; ferror
 * then picks between the read-error and done codes.
 */
#include "crypto/md5_file.h"

#include <cstdio>

#include "crypto/md5.h"
#include "kqwin32/crt.h"

namespace kq {

int md5_file(const char16_t *path, uint8_t output[16]) {
    if (path == nullptr || path[0] == u'\0') {
        return md5_file_no_path;
    }
    FILE *file = _wfopen(path, u"rb");
    if (file == nullptr) {
        return md5_file_cannot_open;
    }
    md5_context ctx;
    md5_init(&ctx);
    uint8_t block[1024];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        md5_update(&ctx, block, got);
    }
    md5_finish(&ctx, output);
    md5_wipe(&ctx);
    int result = std::ferror(file) != 0 ? md5_file_read_error : md5_file_done;
    std::fclose(file);
    return result;
}

}  // namespace kq
