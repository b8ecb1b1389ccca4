// Monitor queries (130) into the query handler on a pipe without server over
// a fake adapter. Even first byte: the rest is the query text, scrambled as
// a tool would send it; odd: the rest is the whole command as received.
// Whatever comes in, each answer sent is a 131 whose text is a JSON object,
// and the pipe closes cleanly with every buffer returned.
#include <cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../../tests/node/upload_manager/fake_adapter.h"
#include "common/mempool.h"
#include "p2p_common/p2p_cmd.h"
#include "p2p_monitor/p2p_monitor.h"

static std::vector<uint8_t> query_command(const uint8_t *text, size_t n) {
    std::vector<char> copy(text, text + n);
    p2p_cmd_monitor m = {};
    m.hdr.type = P2P_CMD_MONITOR_QUERY;
    m.text = copy.data();
    m.text_len = (uint32_t)n;
    uint32_t size = 0;
    if (p2p_cmd_serialize(&m.hdr, nullptr, 0, &size) != 0) {
        return {};
    }
    std::vector<uint8_t> wire(size);
    if (p2p_cmd_serialize(&m.hdr, wire.data(), size, &size) != 0) {
        return {};
    }
    return wire;
}

static void check_answers(const std::vector<uint8_t> &out) {
    for (const upload_test::Sent &s : upload_test::commands(out)) {
        if (s.type != P2P_CMD_MONITOR_ANSWER) {
            continue;
        }
        std::vector<uint8_t> whole(9);
        uint32_t len = (uint32_t)s.body.size() + 1;
        for (int i = 0; i < 4; i++) {
            whole[i] = (uint8_t)(s.version >> (8 * i));
            whole[4 + i] = (uint8_t)(len >> (8 * i));
        }
        whole[8] = s.type;
        whole.insert(whole.end(), s.body.begin(), s.body.end());
        p2p_cmd_monitor a = {};
        a.hdr.type = P2P_CMD_MONITOR_ANSWER;
        if (p2p_cmd_decode_monitor(whole.data(), (uint32_t)whole.size(), &a) != 0) {
            abort();
        }
        cJSON *doc = cJSON_ParseWithLength(a.text, a.text_len);
        if (!cJSON_IsObject(doc)) {
            abort();
        }
        cJSON_Delete(doc);
        p2p_cmd_release(&a.hdr);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 70000) {
        return 0;
    }
    std::vector<uint8_t> cmd = (data[0] & 1) ? std::vector<uint8_t>(data + 1, data + size)
                                             : query_command(data + 1, size - 1);
    upload_test::FakeAdapter f;
    p2p_upload_pipe *p = nullptr;
    if (p2p_upload_pipe_create(&p, nullptr, &f.a) != 0) {
        return 0;
    }
    p2p_upload_pipe_send_unchoke(p);
    f.deliver();
    if (p2p_monitor_handle_query_cmd(p, cmd.data(), (uint32_t)cmd.size()) != 0 &&
        !p2p_upload_pipe_is_alive(p)) {
        abort();  // a query never ends the pipe
    }
    f.deliver();
    check_answers(f.output);
    p2p_upload_pipe_close(p, 0);
    f.deliver();
    if (p->state != P2P_UPLOAD_DEAD || f.live_buffers != 0) {
        abort();
    }
    p2p_upload_pipe_free(p);
    return 0;
}
