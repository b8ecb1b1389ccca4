// The remote window request and reply decoders never crash, and every request
// they accept encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "remote_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace compat::winmsg;
    RemoteRequest request;
    if (decode_remote_request(data, size, &request)) {
        uint8_t again[kRemoteRequestSize];
        encode_remote_request(request, again);
        bool message_ok = request.message == 0 || remote_message_allowed(request.message);
        if (std::memcmp(again, data, kRemoteRequestSize) != 0 || !message_ok) {
            std::abort();
        }
    }
    RemoteReply reply;
    decode_remote_reply(data, size, &reply);
    return 0;
}
