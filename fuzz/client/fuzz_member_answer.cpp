// Member-login answer bodies: the header check and the three answer readers
// must never read outside what arrived, and every text they give ends
// inside its slot.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "member_login.h"

using namespace client::member;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy so that any overread is seen.
    std::vector<uint8_t> body(data, data + size);
    AnswerHead head;
    const uint8_t *cur = nullptr;
    int32_t remain = 0;
    if (!read_answer_head(body.data(), body.size(), &head, &cur, &remain)) {
        return 0;
    }
    if (head.length != size - 12 || remain < 0 || cur + remain != body.data() + size) {
        std::abort();
    }
    LoginAnswer login;
    if (read_login_answer(cur, remain, &login)) {
        if (strnlen(login.session_id, sizeof login.session_id) == sizeof login.session_id ||
            login.session_data_length > sizeof login.session_data ||
            strnlen(login.session_text, sizeof login.session_text) == sizeof login.session_text) {
            std::abort();
        }
    }
    SessionAnswer session;
    if (read_session_answer(cur, remain, &session) &&
        strnlen(session.nick, sizeof session.nick) == sizeof session.nick) {
        std::abort();
    }
    ServerList list;
    if (read_server_list(cur, remain, &list) && (list.count < 0 || list.count > kMaxServers)) {
        std::abort();
    }
    return 0;
}
