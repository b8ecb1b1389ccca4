// The pipe adapter's allocator and trampolines, without a running loop.
#include <gtest/gtest.h>

#include <cstring>

#include "ptl/ptl_adapter.h"

namespace {

struct Seen {
    int32_t err = 99;
    uint32_t bytes = 0;
    int calls = 0;
};

void record_io(ptl_adapter *, int32_t err, uint32_t bytes, void *user) {
    Seen *s = (Seen *)user;
    s->err = err;
    s->bytes = bytes;
    s->calls++;
}

class Adapter : public ::testing::Test {
  protected:
    ptl_adapter *a = nullptr;
    void SetUp() override { ASSERT_EQ(0, ptl_adapter_create(&a, nullptr)); }
    void TearDown() override {
        a->connection->kind = PTL_KIND_NONE;  // nothing to close
        EXPECT_EQ(0, a->destroy(a));
    }
};

TEST_F(Adapter, RoomIsFixedByTheConnectionKind) {
    p2p_allocator *al = nullptr;
    ASSERT_EQ(0, a->get_allocator(a, &al));
    uint8_t *buf = nullptr;
    uint32_t len = 100;
    // Before the kind is known the room is not, and a buffer would be freed
    // at the wrong start later.
    EXPECT_EQ(1624, al->alloc(al->connection, &buf, &len));

    a->connection->kind = PTL_KIND_UDT;
    ASSERT_EQ(0, al->alloc(al->connection, &buf, &len));
    EXPECT_EQ(100u, len);
    EXPECT_EQ(33u, al->header_room);
    std::memset(buf - 33, 0xAB, 133);  // ASan: all 133 bytes are ours
    // The kind changing later does not move the room.
    a->connection->kind = PTL_KIND_TCP;
    uint8_t *second = nullptr;
    ASSERT_EQ(0, al->alloc(al->connection, &second, &len));
    EXPECT_EQ(33u, al->header_room);
    EXPECT_EQ(0, al->free(al->connection, buf));
    EXPECT_EQ(0, al->free(al->connection, second));
}

TEST_F(Adapter, TcpReservesNothingAndSentExcludesTheRoom) {
    a->connection->kind = PTL_KIND_TCP;
    p2p_allocator *al = nullptr;
    a->get_allocator(a, &al);
    uint8_t *buf = nullptr;
    uint32_t len = 100;
    ASSERT_EQ(0, al->alloc(al->connection, &buf, &len));
    EXPECT_EQ(0u, al->header_room);
    al->free(al->connection, buf);

    Seen seen;
    a->send_done = record_io;
    a->user = &seen;
    a->connection->slots.sent(a->connection, 0, 100);
    EXPECT_EQ(100u, seen.bytes);

    ptl_adapter *u = nullptr;
    ASSERT_EQ(0, ptl_adapter_create(&u, nullptr));
    u->connection->kind = PTL_KIND_UDT;
    p2p_allocator *ual = nullptr;
    u->get_allocator(u, &ual);
    ASSERT_EQ(0, ual->alloc(ual->connection, &buf, &len));
    u->send_done = record_io;
    u->user = &seen;
    u->connection->slots.sent(u->connection, 0, 133);
    EXPECT_EQ(100u, seen.bytes);
    ual->free(ual->connection, buf);
    u->connection->kind = PTL_KIND_NONE;
    EXPECT_EQ(0, u->destroy(u));
}

TEST_F(Adapter, OneOwnerForAllOperations) {
    Seen first, other;
    uint8_t b[4];
    // Kind 0 receives fail in the transport, but the owner is claimed.
    a->recv(a, b, 0, 4, record_io, &first);
    EXPECT_EQ(1624, a->recv(a, b, 4, 4, record_io, &other));
    EXPECT_EQ(1624, a->close(a, nullptr, &other));
    uint32_t passive = 9;
    a->is_passive(a, &passive);
    EXPECT_EQ(0u, passive);
    uint32_t ip = 1;
    a->get_peer_ip(a, &ip);
    EXPECT_EQ(0u, ip);
}

}  // namespace
