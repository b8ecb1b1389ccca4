// The scripted gateway driven from one side, a client speaking localnet's
// codec from the other, over loopback TCP.
#include "localnet/lib/mgr_gateway.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <malloc.h>
#endif

#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Declared here so that heap_in_use can ask the sanitizer's allocator for its count in builds that
// define either sanitize macro.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using namespace localnet::mgr;
namespace net = localnet::net;
using namespace std::chrono_literals;

// The key the gateway hands out in its id-2 reply in the first test; the refusal test also uses it
// to encrypt a frame.
constexpr uint64_t kKey = 0x1122334455667788ull;

// A plain id-1 frame that every connection must open with; field 6 holds the version string the
// tests read back through login().
Bytes login_frame() {
    return frame_plain(1, {bytes(1, Bytes(12, 0)), str(2, "5"), bytes(3, Bytes(10, 0)), u32(4, 7),
                           u32(5, 0), str(6, "0.7.2.43041")});
}

// Reads one frame with a 5 s deadline and gives nullopt on timeout or close; key 0 decodes the
// plain reply that comes before any key is known.
std::optional<Message> read_message(int fd, uint64_t key) {
    auto frame = net::read_frame(fd, net::Clock::now() + 5s);
    if (!frame) {
        return std::nullopt;
    }
    return decode_frame(*frame, key);
}

TEST(Gateway, ScriptedLoginPingAndUnsolicitedMessages) {
    Gateway gw;
    std::string error;
    ASSERT_TRUE(gw.start(&error)) << error;

    std::thread client([port = gw.port()] {
        net::Fd fd = net::connect_loopback(net::kStream, port);
        ASSERT_TRUE(fd);
        Bytes login = login_frame();
        ASSERT_TRUE(net::write_all(fd.get(), login.data(), login.size()));
        auto resp = read_message(fd.get(), 0);
        ASSERT_TRUE(resp);
        ASSERT_EQ(resp->id, 2u);
        // The client learns its key only from field 2 of the id-2 reply, so every later frame it
        // sends depends on the gateway's send below.
        uint64_t key = *as_uint(*resp->find(2));
        for (const Bytes &f : {frame_encrypted(29, {bytes(1, Bytes(12, 0))}, key),
                               frame_encrypted(3, {bytes(1, Bytes(12, 0)), str(2, "5")}, key),
                               frame_encrypted(36, {bytes(1, Bytes(12, 0))}, key),
                               frame_encrypted(19, {bytes(1, Bytes(12, 0)), u64(2, 77)}, key)}) {
            ASSERT_TRUE(net::write_all(fd.get(), f.data(), f.size()));
        }
        auto pong = read_message(fd.get(), key);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->id, 4u);
        EXPECT_TRUE(pong->encrypted);
    });

    auto conn = gw.accept(5s);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->login().id, 1u);
    EXPECT_EQ(as_str(*conn->login().find(6)), "0.7.2.43041");
    ASSERT_TRUE(conn->send(
        2,
        {bytes(1, Bytes(12, 0x59)), u64(2, kKey), u8(3, 1), u16(4, 0), bytes(5, Bytes(16, 0x53))},
        false));
    // Sending id 2 with field 2 is what sets the connection's key, as this check shows; the
    // encrypted frames from the client can only be read after it.
    EXPECT_EQ(conn->key(), kKey);
    // Waits for the first message with id 19, and the frames with ids 29, 3 and 36 that arrive
    // before it are kept in unsolicited() in arrival order.
    auto resp = conn->expect(19, 5s);
    ASSERT_TRUE(resp);
    EXPECT_TRUE(resp->encrypted);
    EXPECT_EQ(as_uint(*resp->find(2)), 77u);
    ASSERT_EQ(conn->unsolicited().size(), 3u);
    EXPECT_EQ(conn->unsolicited()[0].id, 29u);
    EXPECT_EQ(conn->unsolicited()[1].id, 3u);
    EXPECT_EQ(conn->unsolicited()[2].id, 36u);
    // Encrypted with the key set above; the client reads this as its pong.
    ASSERT_TRUE(conn->send(4, {bytes(1, Bytes(12, 0x59))}, true));
    client.join();
    // The client's fd was destroyed when its thread ended, so next() sees the close and open()
    // turns false.
    EXPECT_FALSE(conn->next(2s));  // the client closed
    EXPECT_FALSE(conn->open());
}

// The heap counts are the sanitizer's or glibc's: a Linux test.
#if !defined(_WIN32)
// Heap bytes in use: the sanitizer's count where one runs, malloc's otherwise.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // glibc's count of bytes in blocks handed out by malloc.
    return mallinfo2().uordblks;
#endif
}

// A node's connection lives for hours of reports: reading them one by one
// keeps the login and nothing of what was read after it.
TEST(Gateway, ALongConnectionKeepsOnlyItsLogin) {
    // The snapshot comes after 100 reads, so buffers that grow to a steady size early are not
    // counted as leaks.
    constexpr int kWarm = 100, kMessages = 2000;
    const Bytes report = frame_plain(26, {bytes(1, Bytes(12, 0)), bytes(2, Bytes(8192, 0x26))});
    Gateway gw;
    std::string error;
    ASSERT_TRUE(gw.start(&error)) << error;
    std::thread client([port = gw.port(), &report] {
        net::Fd fd = net::connect_loopback(net::kStream, port);
        ASSERT_TRUE(fd);
        Bytes login = login_frame();
        ASSERT_TRUE(net::write_all(fd.get(), login.data(), login.size()));
        for (int i = 0; i < kMessages; i++) {
            ASSERT_TRUE(net::write_all(fd.get(), report.data(), report.size()));
        }
    });
    auto conn = gw.accept(5s);
    ASSERT_TRUE(conn);
    size_t warm = 0;
    int read = 0;
    for (; read < kMessages; read++) {
        auto m = conn->next(5s);
        if (!m) {
            break;
        }
        ASSERT_EQ(m->id, 26u);
        // Records the heap once, at read kWarm, and keeps that value for the rest of the loop.
        warm = read == kWarm ? heap_in_use() : warm;
    }
    const size_t after = heap_in_use();
    client.join();
    ASSERT_EQ(read, kMessages);
    EXPECT_EQ(conn->login().id, 1u);
    EXPECT_EQ(as_str(*conn->login().find(6)), "0.7.2.43041");
    // Keeping them would take 8 KiB each, about 15 MiB here.
    EXPECT_LT(after, warm + (1u << 20)) << (after - warm) / 1024 << " KiB more";
}
#endif

// The client opens with an encrypted frame instead of the plain login, so the gateway drops it and
// accept() returns nullptr.
TEST(Gateway, RefusesAConnectionThatDoesNotOpenWithThePlainLogin) {
    Gateway gw;
    std::string error;
    ASSERT_TRUE(gw.start(&error)) << error;
    std::thread client([port = gw.port()] {
        net::Fd fd = net::connect_loopback(net::kStream, port);
        Bytes ping = frame_encrypted(3, {bytes(1, Bytes(12, 0))}, kKey);
        net::write_all(fd.get(), ping.data(), ping.size());
        uint8_t byte;
        net::wait_readable(fd.get(), net::Clock::now() + 5s);
        // recv_some returning 0 means end of stream: the gateway closed its side.
        EXPECT_EQ(net::recv_some(fd.get(), &byte, 1), 0);  // closed by the gateway
    });
    EXPECT_EQ(gw.accept(5s), nullptr);
    client.join();
    // With no one connecting, accept() still returns nullptr once its 100 ms wait runs out.
    EXPECT_EQ(gw.accept(100ms), nullptr);  // nobody else: bounded wait
}

TEST(Gateway, SendRawAndDecodedFieldsKeepTheirSize) {
    Gateway gw;
    std::string error;
    ASSERT_TRUE(gw.start(&error)) << error;
    std::thread client([port = gw.port()] {
        net::Fd fd = net::connect_loopback(net::kStream, port);
        // An empty string in field 2 and a null string in field 6; the checks below show the raw
        // sizes stay 1 and 0 after decoding.
        Bytes login = frame_plain(1, {bytes(1, Bytes(12, 0)), str(2, ""), null_str(6)});
        net::write_all(fd.get(), login.data(), login.size());
        uint8_t header[HEADER_SIZE];
        ASSERT_TRUE(net::read_exact(fd.get(), header, sizeof header, net::Clock::now() + 5s));
        EXPECT_EQ(header[4], 0x00);  // the bad magic went out as sent
    });
    auto conn = gw.accept(5s);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->login().find(2)->raw.size(), 1u);
    EXPECT_EQ(conn->login().find(6)->raw.size(), 0u);
    Bytes bad = frame_plain(4, {});
    bad[4] = 0x00;
    // send_raw writes the bytes unchanged, so the client sees 0x00 at header index 4.
    EXPECT_TRUE(conn->send_raw(bad));
    client.join();
    // Fails because no id-2 reply was sent on this connection, so it has no key to encrypt with.
    EXPECT_FALSE(conn->send(4, {}, true));  // no key yet
}

}  // namespace
