// Which naming answers the node uses, against frames from localnet's codec.
#include <gtest/gtest.h>

#include <optional>

#include "localnet/lib/mgr_wire.h"
#include "zeph_mgr/dmgr_naming_answer.h"

namespace {

namespace ln = localnet::mgr;

// One decode case: the frame, the return code wanted, and how many id bytes the decoder must keep
// when it succeeds.
struct Case {
    const char *name;
    ln::Bytes frame;
    int rc;
    uint32_t id_len;
};

// Builds a plain frame of message 28 with the host as field 1 and the port as field 2, adding the
// id as field 3 only when one is given.
ln::Bytes answer(const std::string &host, uint16_t port, std::optional<ln::Bytes> id = {}) {
    std::vector<ln::Field> f = {ln::str(1, host), ln::u16(2, port)};
    if (id) {
        f.push_back(ln::bytes(3, *id));
    }
    return ln::frame_plain(28, f);
}

TEST(DmgrNamingAnswer, Table) {
    // The rows fix the limits: a 127-byte host passes and 128 fails, a 20-byte id is cut to 12,
    // and an empty or null host, port 0, another message id, an encrypted frame or bytes that form
    // no frame all return -1.
    const Case table[] = {
        {"valid", answer("127.0.0.1", 30000), 0, 0},
        {"id_12", answer("127.0.0.1", 30000, ln::Bytes(12, 7)), 0, 12},
        {"id_5", answer("127.0.0.1", 30000, ln::Bytes(5, 7)), 0, 5},
        {"id_20_kept_12", answer("127.0.0.1", 30000, ln::Bytes(20, 7)), 0, 12},
        {"host_127", answer(std::string(127, 'h'), 1), 0, 0},
        {"host_128", answer(std::string(128, 'h'), 1), -1, 0},
        {"host_200", answer(std::string(200, 'h'), 1), -1, 0},
        {"empty_host", answer("", 1), -1, 0},
        {"null_host", ln::frame_plain(28, {ln::null_str(1), ln::u16(2, 1)}), -1, 0},
        {"port_0", answer("127.0.0.1", 0), -1, 0},
        {"other_id", ln::frame_plain(2, {ln::str(1, "127.0.0.1"), ln::u16(2, 1)}), -1, 0},
        {"encrypted", ln::frame_encrypted(28, {ln::str(1, "h"), ln::u16(2, 1)}, 1), -1, 0},
        {"garbage", {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}, -1, 0},
    };
    for (const Case &c : table) {
        dmgr_naming_answer a;
        EXPECT_EQ(dmgr_naming_answer_decode(c.frame.data(), (uint32_t)c.frame.size(), &a), c.rc)
            << c.name;
        // The answer is never initialised here, so its fields are read only after a 0 return.
        if (c.rc == 0) {
            EXPECT_EQ(a.zeph_id_len, c.id_len) << c.name;
            EXPECT_NE(a.port, 0) << c.name;
        }
    }
}

}  // namespace
