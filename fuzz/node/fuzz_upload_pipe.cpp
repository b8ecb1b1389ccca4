// An upload pipe without server fed arbitrary bytes through a fake adapter:
// every command is handled or closes the pipe; closing frees everything.
#include <cstdint>
#include <cstdlib>

#include "../../tests/node/upload_manager/fake_adapter.h"
#include "upload_manager/p2p_upload_pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    upload_test::FakeAdapter f(size > 0 && (data[0] & 1) ? PTL_ADAPTER_UDT_ROOM : 0);
    p2p_upload_pipe *p = nullptr;
    if (p2p_upload_pipe_create(&p, nullptr, &f.a) != 0) {
        return 0;
    }
    p2p_upload_pipe_recv_header(p);
    p2p_upload_pipe_send_unchoke(p);
    // In a few slices, so that commands meet partial input.
    size_t slice = size / 3 + 1;
    for (size_t at = 0; at < size; at += slice) {
        size_t n = size - at < slice ? size - at : slice;
        f.feed(std::vector<uint8_t>(data + at, data + at + n));
        f.deliver();
    }
    p2p_upload_pipe_close(p, 0);
    f.deliver();
    if (p->state != P2P_UPLOAD_DEAD || f.live_buffers != 0) {
        abort();
    }
    p2p_upload_pipe_free(p);
    return 0;
}
