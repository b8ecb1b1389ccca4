// The fixed-size requests and replies that carry window calls between
// processes of one root over a thread's seqpacket channel. Both sides are on
// one machine, but the bytes are read as outside input: anything that is not
// exactly a well-formed record is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kqwin32/types.h"

namespace compat::winmsg {

inline constexpr uint32_t kRemoteMagic = 0x4D57514Bu;  // "KQWM"
inline constexpr uint16_t kRemoteVersion = 1;
inline constexpr size_t kRemoteRequestSize = 40;
inline constexpr size_t kRemoteReplySize = 16;

struct RemoteRequest {
    uint16_t kind = 0;  // RemoteKind
    uint32_t message = 0;
    uint64_t hwnd = 0;  // the handle value in the receiving process
    uint64_t wparam = 0;
    int64_t lparam = 0;
};

struct RemoteReply {
    uint32_t error = 0;
    int64_t result = 0;
};

// Only integer messages cross: WM_NULL, WM_CLOSE, WM_SYSCOMMAND, WM_USER and
// above (registered ids included). Pointers in other messages mean nothing in
// another process.
bool remote_message_allowed(UINT msg);

void encode_remote_request(const RemoteRequest &request, uint8_t out[kRemoteRequestSize]);
// False unless data is exactly one request with a known kind, a zero
// reserved field and, for posts and sends, an allowed message (0 otherwise).
bool decode_remote_request(const uint8_t *data, size_t size, RemoteRequest *out);

void encode_remote_reply(const RemoteReply &reply, uint8_t out[kRemoteReplySize]);
bool decode_remote_reply(const uint8_t *data, size_t size, RemoteReply *out);

}  // namespace compat::winmsg
