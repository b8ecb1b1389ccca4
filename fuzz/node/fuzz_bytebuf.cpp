// Runs a sequence of cursor calls chosen by the input over the rest of the
// input, checking after each call that the cursor moved by exactly what the
// call took, or not at all when it refused.
//
// Input: byte 0 gives the number of operation bytes that follow; the bytes
// after those are the buffer. Then the same operations write into a buffer of
// the same size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bytebuf.h"
#include "common/vx_errors.h"

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

// One call's outcome: refused (want < 0) with the cursor unmoved, or done
// with the cursor moved by exactly want and still ending at end. Returns
// whether the call was done.
template <typename Byte>
bool check_step(int rc, int64_t want, const Byte *before, int32_t before_remain, const Byte *cur,
                int32_t remain, const Byte *end) {
    if (want < 0) {
        check(rc == VX_ERR_BUFFER_TOO_SMALL);
        check(cur == before && remain == before_remain);
        return false;
    }
    check(rc == VX_OK);
    check(cur == before + want && remain == before_remain - want);
    check(cur + remain == end);
    return true;
}

// Reads the u32 length at p when 4 bytes remain.
bool peek_len(const uint8_t *p, int32_t remain, uint32_t *len) {
    if (remain < 4) {
        return false;
    }
    memcpy(len, p, 4);
    return true;
}

// What a read with operation op would consume, or -1 when it must refuse.
int64_t expected_take(uint8_t op, const uint8_t *p, int32_t remain) {
    static const int widths[4] = {1, 2, 4, 8};
    uint32_t arg = op >> 3;
    uint32_t len = 0;
    switch (op & 7) {
        case 0:
        case 1:
        case 2:
        case 3:
            return remain >= widths[op & 7] ? widths[op & 7] : -1;
        case 4:
            return remain >= static_cast<int32_t>(arg) ? int64_t{arg} : -1;
        case 5:  // small capacity
            if (!peek_len(p, remain, &len) || len > arg * 4 || len > uint32_t(remain) - 4) {
                return -1;
            }
            return 4 + int64_t{len};
        case 6:  // peek
            return peek_len(p, remain, &len) ? 0 : -1;
        default:  // capacity without bound: only the remainder limits
            if (!peek_len(p, remain, &len) || len > uint32_t(remain) - 4) {
                return -1;
            }
            return 4 + int64_t{len};
    }
}

void run_reads(const uint8_t *ops, size_t n_ops, const uint8_t *buf, size_t size) {
    std::vector<uint8_t> scratch(size + 8);
    const uint8_t *cur = buf;
    int32_t remain = static_cast<int32_t>(size);
    for (size_t i = 0; i < n_ops; i++) {
        uint8_t op = ops[i];
        const uint8_t *before = cur;
        int32_t before_remain = remain;
        int64_t want = expected_take(op, cur, remain);
        uint64_t value = 0;
        uint32_t len = 0xA5A5A5A5u;
        int rc = 0;
        switch (op & 7) {
            case 0:
                rc = bytebuf_read_u8(&cur, &remain, reinterpret_cast<uint8_t *>(&value));
                break;
            case 1:
                rc = bytebuf_read_u16(&cur, &remain, reinterpret_cast<uint16_t *>(&value));
                break;
            case 2:
                rc = bytebuf_read_u32(&cur, &remain, reinterpret_cast<uint32_t *>(&value));
                break;
            case 3:
                rc = bytebuf_read_u64(&cur, &remain, &value);
                break;
            case 4:
                rc = bytebuf_read_bytes(&cur, &remain, scratch.data(), op >> 3);
                break;
            case 5:
                rc = bytebuf_read_lenbytes(&cur, &remain, &len, scratch.data(), (op >> 3) * 4u);
                break;
            case 6:
                rc = bytebuf_read_lenbytes(&cur, &remain, &len, nullptr, 0);
                break;
            default:
                rc = bytebuf_read_lenbytes(&cur, &remain, &len, scratch.data(), 0xFFFFFFFFu);
                break;
        }
        if (!check_step(rc, want, before, before_remain, cur, remain, buf + size)) {
            continue;
        }
        uint32_t type = op & 7;
        if (type < 4) {
            check(memcmp(&value, before, static_cast<size_t>(want)) == 0);
        } else if (type == 4) {
            check(memcmp(scratch.data(), before, static_cast<size_t>(want)) == 0);
        } else {
            uint32_t stored = 0;
            memcpy(&stored, before, 4);
            check(len == stored);
            if (type != 6) {
                check(memcmp(scratch.data(), before + 4, len) == 0);
            }
        }
    }
}

void run_writes(const uint8_t *ops, size_t n_ops, size_t size) {
    static const uint8_t src[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Exact size, so a write past the end is a heap overflow.
    uint8_t *out = static_cast<uint8_t *>(malloc(size));
    uint8_t *cur = out;
    int32_t remain = static_cast<int32_t>(size);
    for (size_t i = 0; i < n_ops; i++) {
        uint8_t op = ops[i];
        uint8_t *before = cur;
        int32_t before_remain = remain;
        uint32_t n = op >> 3;
        uint64_t value = 0x0807060504030201ull * op;
        int64_t want = 0;
        int rc = 0;
        switch (op & 3) {
            case 0:
                want = 1;
                rc = bytebuf_write_u8(&cur, &remain, uint8_t(value));
                break;
            case 1:
                want = 8;
                rc = bytebuf_write_u64(&cur, &remain, value);
                break;
            case 2:
                want = n;
                rc = bytebuf_write_bytes(&cur, &remain, src, n);
                break;
            default:
                want = 4 + int64_t{n};
                rc = bytebuf_write_lenbytes(&cur, &remain, src, n);
                break;
        }
        check_step(rc, want > before_remain ? -1 : want, before, before_remain, cur, remain,
                   out + size);
    }
    free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t n_ops = data[0];
    if (n_ops > size - 1) {
        n_ops = size - 1;
    }
    const uint8_t *ops = data + 1;
    const uint8_t *buf = ops + n_ops;
    size_t buf_size = size - 1 - n_ops;
    run_reads(ops, n_ops, buf, buf_size);
    run_writes(ops, n_ops, buf_size);
    return 0;
}
