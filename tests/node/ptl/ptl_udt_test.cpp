// Reliable-UDP connect requests reaching the transport from a plain socket:
// requests naming a receiver id go to the claim hook, and requests for new
// connections stop being answered at the half-open bound; the transport's
// stop frees the connections nobody took.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "ptl/udt/udt_interface.h"
#include "ptl/udt/udt_packet.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// The buffer is sized to UDT_CONTROL_SIZE for the encoder and then cut to the length it reports.
std::vector<uint8_t> request(uint16_t sender_id, uint16_t receiver_id, uint32_t isn) {
    udt_wire w = {};
    w.version = UDT_VERSION;
    w.type = UDT_TYPE_CONTROL;
    w.kind = UDT_CONTROL_REQUEST;
    w.sender_id = sender_id;
    w.receiver_id = receiver_id;
    w.sender_hash = 0x1234567;
    w.seq = isn;
    w.window = 0x50000;
    std::vector<uint8_t> out(UDT_CONTROL_SIZE);
    uint32_t len = 0;
    udt_wire_encode_control(&w, out.data(), (uint32_t)out.size(), &len);
    out.resize(len);
    return out;
}

// Kernel thread only.
ptl_connection *g_claimer;
uint16_t g_claimed_for;

// Records the receiver id it was asked about and hands over g_claimer, which is null until the
// test creates it.
ptl_connection *claim(uint16_t receiver_id, uint32_t, uint16_t) {
    g_claimed_for = receiver_id;
    return g_claimer;
}

class UdtRequests : public PtlTest {
  protected:
    void TearDown() override {
        on_kernel([] {
            // The hook is cleared before the connection is closed and destroyed, so a late request
            // cannot be handed a freed connection.
            ptl_udt_set_claim_hook(nullptr);
            if (g_claimer != nullptr) {
                ptl_close(g_claimer);
                ptl_connection_destroy(g_claimer);
                g_claimer = nullptr;
            }
        });
        PtlTest::TearDown();
    }
};

TEST_F(UdtRequests, ReceiverIdGoesToTheClaimHookOrIsRefused) {
    UdpPeer peer;
    uint16_t port = udp_port();
    // Receiver id 5 with no claim hook set: no answer may come within 300 ms.
    peer.send_to(port, request(7, 5, 1000));
    EXPECT_TRUE(peer.receive(300).empty()) << "no hook: refused";

    on_kernel([] {
        ptl_connection_create(&g_claimer);
        ptl_udt_set_claim_hook(claim);
    });
    peer.send_to(port, request(8, 5, 2000));
    std::vector<uint8_t> answer = peer.receive(5000);
    udt_wire w = {};
    ASSERT_EQ(0, udt_wire_decode(answer.data(), (uint32_t)answer.size(), &w));
    EXPECT_EQ(UDT_TYPE_CONTROL, w.type);
    EXPECT_EQ((uint32_t)UDT_CONTROL_ANSWER, w.kind);
    EXPECT_EQ(8, w.receiver_id);
    EXPECT_EQ(5, w.sender_id) << "answered from the id the request named";
    // The answer acknowledges the request's initial sequence plus one: 2000 + 1.
    EXPECT_EQ(2001u, w.ack);
    on_kernel([] {
        EXPECT_EQ(5, g_claimed_for);
        EXPECT_EQ((uint32_t)PTL_KIND_UDT, g_claimer->kind);
        EXPECT_EQ((uint32_t)PTL_METHOD_UDP_BROKER, g_claimer->method) << "the broker's own side";
        EXPECT_EQ(LOOPBACK, g_claimer->peer_ip);
    });
}

TEST_F(UdtRequests, HalfOpenConnectionsAreBounded) {
    UdpPeer peer;
    uint16_t port = udp_port();
    for (uint16_t id = 1; id <= 100; id++) {
        // Receiver id 0 asks for a new connection. Each of the 100 requests uses its own sender id
        // and initial sequence.
        peer.send_to(port, request(id, 0, id * 100000u));
    }
    std::set<uint16_t> answered;
    // The first answer gets up to 5 s to arrive. After that, a 1 s gap with nothing received ends
    // the drain.
    for (std::vector<uint8_t> d = peer.receive(5000); !d.empty(); d = peer.receive(1000)) {
        udt_wire w = {};
        if (udt_wire_decode(d.data(), (uint32_t)d.size(), &w) == 0 &&
            w.kind == UDT_CONTROL_ANSWER) {
            // A set of receiver ids counts each requester once, even if it was answered more than
            // once.
            answered.insert(w.receiver_id);
        }
    }
    EXPECT_EQ((size_t)UDT_HALF_OPEN_MAX, answered.size());
    ptl_stats s = {};
    on_kernel([&] { ptl_get_stats(&s); });
    EXPECT_EQ((uint32_t)UDT_HALF_OPEN_MAX, s.connects[PTL_METHOD_PASSIVE_UDT]);
}

}  // namespace
