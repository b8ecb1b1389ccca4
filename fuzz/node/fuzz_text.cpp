// The text parsers on arbitrary text: number parsers, IPv4 text, the path
// normaliser and the hex conversions, with the properties each must keep.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/str_util.h"
#include "common/vx_errors.h"

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

void numbers(const char *text) {
    str_to_int32(text);
    uint64_t u = str_to_uint64(text);
    int64_t i = str_to_int64(text);
    const char *p = text + strspn(text, " \t\n\v\f\r");
    if (*p != '-') {
        check(i == static_cast<int64_t>(u));
    }
}

// A strict dotted quad prints back to itself.
void inet(const char *text) {
    uint32_t addr = 0;
    int rc = vx_inet_addr(text, &addr);
    if (rc != VX_OK) {
        check(rc == VX_ERR_NOT_AN_ADDRESS);
        return;
    }
    check(addr != 0xFFFFFFFFu);
    char back[16];
    check(vx_inet_ntoa(addr, back, sizeof back) == VX_OK);
    check(strcmp(back, text) == 0);
}

void path(const char *text, size_t text_len) {
    char out[PATH_NORMALIZE_SIZE];
    uint32_t len = 0;
    int rc = path_normalize(out, text, &len);
    if (text_len == 0 || text_len >= PATH_NORMALIZE_SIZE) {
        check(rc == VX_ERR_BAD_ARGUMENT);
        return;
    }
    check(rc == VX_OK);
    check(len > 0 && len <= text_len && len == strlen(out));
    for (uint32_t i = 0; i < len; i++) {
        check(out[i] != '/');
        check(!(out[i] == '\\' && i > 0 && out[i - 1] == '\\'));
    }
    for (size_t i = len; i < sizeof out; i++) {
        check(out[i] == '\0');
    }
}

// Exact-size buffers everywhere, so any access past a given size is caught.
void hex(const uint8_t *data, size_t size) {
    uint32_t out_size = size > 0 ? data[0] % 48 : 0;
    uint8_t *bytes = static_cast<uint8_t *>(malloc(out_size));
    char *text = static_cast<char *>(malloc(size));
    memcpy(text, data, size);
    hex_to_bytes(static_cast<uint32_t>(size), text, bytes, out_size);
    uint32_t got = static_cast<uint32_t>(size / 2 < out_size ? size / 2 : out_size);

    // Back to hex into an odd or even buffer, then to bytes again.
    uint32_t hex_size = size > 1 ? data[1] % 100 : 0;
    char *hex_text = static_cast<char *>(malloc(hex_size));
    bytes_to_hex(hex_text, bytes, got, hex_size);
    uint32_t pairs = got < hex_size / 2 ? got : hex_size / 2;
    uint8_t *again = static_cast<uint8_t *>(malloc(pairs));
    hex_to_bytes(pairs * 2, hex_text, again, pairs);
    check(memcmp(again, bytes, pairs) == 0);
    free(again);
    free(hex_text);
    free(text);
    free(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *c = text.c_str();  // ends at the first NUL of the input
    numbers(c);
    inet(c);
    path(c, strnlen(c, PATH_NORMALIZE_SIZE));
    hex(data, size);
    uint32_t h = 0;
    int rc = str_hash(static_cast<uint32_t>(size), reinterpret_cast<const char *>(data), &h);
    check(size == 0 ? rc == -1 : (rc == 0 && h <= 0x7FFFFFFFu));
    return 0;
}
