// Byte layout of the remote window records (little-endian):
// request: magic u32, version u16, kind u16, message u32, reserved u32,
//          hwnd u64, wparam u64, lparam i64;
// reply:   magic u32, error u32, result i64.
#include <cstring>

#include "remote_codec.h"
#include "winmsg_state.h"

namespace compat::winmsg {

namespace {

// Stores the low byte first and moves p on by sizeof(T): put<uint16_t>(p, 0x1234) writes 0x34 then
// 0x12.
template <class T>
void put(uint8_t *&p, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        *p++ = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

// The reverse of put: puts sizeof(T) bytes back together low byte first and moves p on.
template <class T>
T get(const uint8_t *&p) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<uint64_t>(*p++) << (8 * i);
    }
    return static_cast<T>(value);
}

}  // namespace

bool remote_message_allowed(UINT msg) {
    // Messages from WM_USER to 0xFFFF pass, including the 0xC000-based ids of
    // RegisterWindowMessageW. Below WM_USER, only the three listed messages pass.
    return msg == WM_NULL || msg == WM_CLOSE || msg == WM_SYSCOMMAND ||
           (msg >= WM_USER && msg <= 0xFFFF);
}

void encode_remote_request(const RemoteRequest &request, uint8_t out[kRemoteRequestSize]) {
    uint8_t *p = out;
    put<uint32_t>(p, kRemoteMagic);
    put<uint16_t>(p, kRemoteVersion);
    put<uint16_t>(p, request.kind);
    put<uint32_t>(p, request.message);
    // The reserved field is written as zero, and decode refuses any other value.
    put<uint32_t>(p, 0);
    put<uint64_t>(p, request.hwnd);
    put<uint64_t>(p, request.wparam);
    // lparam is carried as its two's-complement bits; decode casts it back to signed.
    put<uint64_t>(p, static_cast<uint64_t>(request.lparam));
}

bool decode_remote_request(const uint8_t *data, size_t size, RemoteRequest *out) {
    // Only the exact size is accepted. Callers receive into a buffer one byte larger, so a longer
    // packet fails here.
    if (data == nullptr || out == nullptr || size != kRemoteRequestSize) {
        return false;
    }
    const uint8_t *p = data;
    if (get<uint32_t>(p) != kRemoteMagic || get<uint16_t>(p) != kRemoteVersion) {
        return false;
    }
    RemoteRequest r;
    r.kind = get<uint16_t>(p);
    r.message = get<uint32_t>(p);
    if (get<uint32_t>(p) != 0) {
        return false;
    }
    r.hwnd = get<uint64_t>(p);
    r.wparam = get<uint64_t>(p);
    r.lparam = static_cast<int64_t>(get<uint64_t>(p));
    // The kind sets the message rule: post and send need an allowed message, the three window
    // calls need 0, and unknown kinds fail.
    switch (r.kind) {
        case kRemotePost:
        case kRemoteSend:
            if (!remote_message_allowed(r.message)) {
                return false;
            }
            break;
        case kRemoteIsWindow:
        case kRemoteShow:
        case kRemoteForeground:
            if (r.message != 0) {
                return false;
            }
            break;
        default:
            return false;
    }
    *out = r;
    return true;
}

void encode_remote_reply(const RemoteReply &reply, uint8_t out[kRemoteReplySize]) {
    uint8_t *p = out;
    put<uint32_t>(p, kRemoteMagic);
    put<uint32_t>(p, reply.error);
    put<uint64_t>(p, static_cast<uint64_t>(reply.result));
}

bool decode_remote_reply(const uint8_t *data, size_t size, RemoteReply *out) {
    if (data == nullptr || out == nullptr || size != kRemoteReplySize) {
        return false;
    }
    const uint8_t *p = data;
    // The reply has no version field; only the magic is checked.
    if (get<uint32_t>(p) != kRemoteMagic) {
        return false;
    }
    out->error = get<uint32_t>(p);
    out->result = static_cast<int64_t>(get<uint64_t>(p));
    return true;
}

}  // namespace compat::winmsg
