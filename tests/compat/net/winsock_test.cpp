/*
 * Checks blocking Winsock calls against a loopback HTTP server, along with the address text,
 * byte-order, host-name and hostent helpers. WinsockTest starts Winsock 2.2 in SetUp and cleans it
 * up in TearDown, and its ScopedMachineRoot and HttpServer members live for each test. connect_to
 * gives a connected blocking socket, and send_all and recv_all loop send and recv until the data
 * is done or the peer closes. Tests route a reply on the server, exchange one request, and assert
 * both the data and the codes from WSAGetLastError. Send and resolver hooks let tests force
 * would-block results, short sends and look-up answers. The plain TESTs build their own root
 * because they have no fixture.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "http_server.h"
#include "kqwin32/testing.h"
#include "kqwin32/windows.h"
#include "kqwin32/winsock.h"

namespace {

using compat::testing::HttpReply;
using compat::testing::HttpServer;
using compat::testing::ScopedMachineRoot;

class WinsockTest : public ::testing::Test {
  protected:
    // Asking for 2.2 must succeed and be echoed back in wVersion.
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    }
    void TearDown() override { WSACleanup(); }

    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        return to;
    }
    // A connected socket to the server, or INVALID_SOCKET.
    SOCKET connect_to(uint16_t port) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in to = loopback(port);
        if (s == INVALID_SOCKET ||
            connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == SOCKET_ERROR) {
            return INVALID_SOCKET;
        }
        return s;
    }
    // Loops because send may take fewer bytes than asked. It returns false on the first zero or
    // error, leaving the rest unsent.
    static bool send_all(SOCKET s, const std::string &data) {
        for (size_t done = 0; done < data.size();) {
            int n = send(s, data.data() + done, static_cast<int>(data.size() - done), 0);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until recv returns 0 when the peer closes, or SOCKET_ERROR, so it depends on the
    // server closing after its reply. 511 bytes per call means a 3,000-byte body alone takes at
    // least 6 reads.
    static std::string recv_all(SOCKET s) {
        std::string out;
        char buffer[511];
        int n;
        while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    ScopedMachineRoot root;
    HttpServer server;
};

// Without a successful startup, every call fails with WSANOTINITIALISED, WSACleanup included.
TEST(WinsockStartup, VersionsBelowTwoAreRefused) {
    ScopedMachineRoot root;
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(WinsockTest, ExchangesARequestOverLoopback) {
    HttpReply reply;
    reply.body = std::string(3000, 'b');
    server.route("/x", reply);
    SOCKET s = connect_to(server.port());
    ASSERT_NE(s, INVALID_SOCKET);

    sockaddr_in peer{}, local{};
    int len = sizeof peer;
    ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), server.port());
    len = sizeof local;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&local), &len), 0);
    EXPECT_STREQ(inet_ntoa(local.sin_addr), "127.0.0.1");
    // 8 bytes is smaller than sockaddr_in, so getsockname must refuse with WSAEFAULT.
    len = 8;
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&local), &len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

    ASSERT_TRUE(send_all(s, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string response = recv_all(s);
    // The 15 characters cover exactly "HTTP/1.1 200 OK".
    EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(response.substr(response.size() - 3000), reply.body);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/x");

    // After closesocket the handle is no longer a socket, so both send and a second close report
    // WSAENOTSOCK.
    EXPECT_EQ(closesocket(s), 0);
    char byte = 'x';
    EXPECT_EQ(send(s, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, ErrorsAreWinsockCodes) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in to = loopback(compat::testing::closed_loopback_port());
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    char byte = 'x';
    // The refused connect leaves the socket unconnected, hence WSAENOTCONN.
    EXPECT_EQ(recv(s, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    closesocket(s);

    struct Refusal {
        int af, type, protocol, error;
    };
    // Each row holds one argument the layer does not accept, paired with the error it must report.
    const Refusal refusals[] = {
        {23, SOCK_STREAM, 0, WSAEAFNOSUPPORT},
        {AF_INET, 2, 0, WSAESOCKTNOSUPPORT},
        {AF_INET, SOCK_STREAM, 17, WSAEPROTONOSUPPORT},
    };
    for (const auto &r : refusals) {
        EXPECT_EQ(socket(r.af, r.type, r.protocol), INVALID_SOCKET);
        EXPECT_EQ(WSAGetLastError(), r.error);
    }
    // A descriptor that is no socket.
    EXPECT_EQ(send(static_cast<SOCKET>(STDERR_FILENO), &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, ReadinessAndBlockingModes) {
    HttpReply reply;
    reply.body = "hello";
    server.route("/", reply);
    SOCKET s = connect_to(server.port());
    ASSERT_NE(s, INVALID_SOCKET);
    // Starting at 1 proves that the call actually wrote 0.
    u_long pending = 1;
    ASSERT_EQ(ioctlsocket(s, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0u);

    // Non-blocking with nothing to read: would block.
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
    char buffer[512];
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    on = 0;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);

    ASSERT_TRUE(send_all(s, "GET / HTTP/1.1\r\n\r\n"));
    // MSG_PEEK leaves the byte queued, so both FIONREAD and recv_all still count it.
    int peeked = recv(s, buffer, 1, MSG_PEEK);  // blocks until the answer starts
    ASSERT_EQ(peeked, 1);
    // The whole answer arrives in one go on loopback; poll FIONREAD until it
    // covers the head and body, at most 5 s.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        ASSERT_EQ(ioctlsocket(s, FIONREAD, &pending), 0);
    } while (pending < 60 && std::chrono::steady_clock::now() < until);
    std::string all = recv_all(s);
    // recv_all reads until the server closes; its size matching pending shows that FIONREAD
    // counted the whole answer, including the peeked byte.
    EXPECT_EQ(all.size(), pending);
    EXPECT_EQ(all.substr(all.size() - 5), "hello");

    // An ioctl command the layer does not recognise fails with WSAEINVAL.
    EXPECT_EQ(ioctlsocket(s, 0x1234, &pending), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    closesocket(s);
}

TEST_F(WinsockTest, ReceiveTimeoutGives10060) {
    HttpReply reply;
    reply.silent = true;
    server.route("/", reply);
    SOCKET s = connect_to(server.port());
    ASSERT_NE(s, INVALID_SOCKET);
    // Winsock takes SO_RCVTIMEO as a DWORD of milliseconds, and it must read back unchanged.
    DWORD ms = 200;
    ASSERT_EQ(
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms), 0);
    DWORD read_back = 0;
    int len = sizeof read_back;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&read_back), &len),
              0);
    EXPECT_EQ(read_back, 200u);
    // Preset to 1 so that a getsockopt that wrote nothing would fail the check.
    DWORD error = 1;
    len = sizeof error;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &len), 0);
    EXPECT_EQ(error, 0u);
    // An option number that SOL_SOCKET does not accept here yields WSAENOPROTOOPT.
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, 0x0008, reinterpret_cast<const char *>(&ms), sizeof ms),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);

    ASSERT_TRUE(send_all(s, "GET / HTTP/1.1\r\n\r\n"));
    auto start = std::chrono::steady_clock::now();
    char buffer[16];
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    // The 150 ms lower bound leaves slack below the 200 ms timeout. The 2 s upper bound shows that
    // the timeout, not the silent server, ended the wait.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(2));
    closesocket(s);
}

TEST_F(WinsockTest, SendHookForcesWouldBlockAndShortSends) {
    server.route("/", HttpReply{});
    SOCKET s = connect_to(server.port());
    ASSERT_NE(s, INVALID_SOCKET);
    int calls = 0;
    // The hook's return value caps what send may take. 0 on the first call forces WSAEWOULDBLOCK,
    // 3 on the second makes a short send, and later calls pass the full length.
    compat::set_send_hook([&calls](SOCKET, int len) {
        ++calls;
        return calls == 1 ? 0 : calls == 2 ? 3 : len;
    });
    const std::string request = "GET / HTTP/1.1\r\nHost: hook\r\n\r\n";
    EXPECT_EQ(send(s, request.data(), static_cast<int>(request.size()), 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(send(s, request.data(), static_cast<int>(request.size()), 0), 3);
    // The first 3 bytes already went out in the short send, so only the rest is sent; the server
    // sees one whole request with Host set to hook.
    ASSERT_TRUE(send_all(s, request.substr(3)));
    EXPECT_EQ(recv_all(s).substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Host"), "hook");
    closesocket(s);
}

TEST_F(WinsockTest, DescriptorsAbove1023Work) {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Room is needed for about 1,030 duplicates plus the server's descriptors and the socket. The
    // soft limit is raised to at most 2048, capped by the hard limit, or the test is skipped.
    if (limit.rlim_cur < 1100) {
        rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
        if (raised.rlim_cur < 1100 || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            GTEST_SKIP() << "RLIMIT_NOFILE cannot reach 1100";
        }
    }
    std::vector<int> fillers;
    int fd;
    // dup returns the lowest free descriptor, so duplicating stderr up to 1030 pushes the next
    // socket above 1023. A final dup at or past 1030 is still kept so it gets closed.
    while ((fd = ::dup(STDERR_FILENO)) >= 0 && fd < 1030) {
        fillers.push_back(fd);
    }
    if (fd >= 0) {
        fillers.push_back(fd);
    }
    HttpReply reply;
    reply.body = "high";
    server.route("/", reply);
    SOCKET s = connect_to(server.port());
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_GT(s, 1023u);
    ASSERT_TRUE(send_all(s, "GET / HTTP/1.1\r\n\r\n"));
    std::string answer = recv_all(s);
    EXPECT_EQ(answer.substr(answer.size() - 4), "high");
    closesocket(s);
    for (int f : fillers) {
        ::close(f);
    }
    // Restores the limit read at the start.
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(WinsockText, AddressesAndByteOrder) {
    ScopedMachineRoot root;
    struct Case {
        const char *text;
        u_long address;  // network order, as the bytes read
    };
    // The rows cover dotted forms with fewer parts, a hexadecimal part, an out-of-range part, too
    // many parts and non-numeric names.
    const Case cases[] = {
        {"127.0.0.1", 0x0100007Fu}, {"10.1.2.3", 0x0302010Au},     {"1.2.3", 0x03000201u},
        {"0x7f.1", 0x0100007Fu},    {"256.1.1.1", INADDR_NONE},    {"1.2.3.4.5", INADDR_NONE},
        {"", INADDR_NONE},          {"host.example", INADDR_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(inet_addr(c.text), c.address);
    }
    in_addr a{};
    a.s_addr = 0x0302010Au;
    EXPECT_STREQ(inet_ntoa(a), "10.1.2.3");
    // s_b1 is the first byte in memory, which in network order is the leading part of the dotted
    // text.
    EXPECT_EQ(a.S_un.S_un_b.s_b1, 10);
    // These expectations hold on a little-endian host, where htons and htonl swap the bytes.
    EXPECT_EQ(htons(0x1234), 0x3412);
    EXPECT_EQ(ntohs(htons(8080)), 8080);
    EXPECT_EQ(htonl(0x01020304u), 0x04030201u);
    EXPECT_EQ(ntohl(htonl(0xA0B0C0D0u)), 0xA0B0C0D0u);
}

TEST_F(WinsockTest, HostLookupsGoThroughTheResolver) {
    std::vector<std::string> asked;
    // Records each name passed to the resolver. One name gets two addresses, one gets a temporary
    // failure, and the rest are not found.
    compat::set_resolver_hook([&asked](std::string_view name, std::vector<uint32_t> *out) {
        asked.emplace_back(name);
        if (name == "update.example") {
            out->push_back(0x0100007Fu);
            out->push_back(0x0200007Fu);
            return 0;
        }
        return name == "later.example" ? WSATRY_AGAIN : WSAHOST_NOT_FOUND;
    });
    hostent *h = gethostbyname("update.example");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "update.example");
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_EQ(h->h_length, 4);
    // hostent lists are null-terminated: no aliases and exactly two addresses.
    EXPECT_EQ(h->h_aliases[0], nullptr);
    ASSERT_NE(h->h_addr_list[1], nullptr);
    EXPECT_EQ(h->h_addr_list[2], nullptr);
    EXPECT_STREQ(inet_ntoa(*reinterpret_cast<in_addr *>(h->h_addr)), "127.0.0.1");
    EXPECT_STREQ(inet_ntoa(*reinterpret_cast<in_addr *>(h->h_addr_list[1])), "127.0.0.2");

    h = gethostbyname("10.9.8.7");  // dotted: no look-up
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(inet_ntoa(*reinterpret_cast<in_addr *>(h->h_addr)), "10.9.8.7");

    EXPECT_EQ(gethostbyname("nowhere.example"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(gethostbyname("later.example"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSATRY_AGAIN);
    // The over-long name is refused before the resolver is asked, which is why asked holds only
    // three names.
    EXPECT_EQ(gethostbyname(std::string(256, 'a').c_str()), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(asked,
              (std::vector<std::string>{"update.example", "nowhere.example", "later.example"}));

    // Without the seam: the system resolver, IPv4 only.
    compat::set_resolver_hook(nullptr);
    h = gethostbyname("localhost");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(h->h_addr)[0], 127);
}

TEST_F(WinsockTest, HostNameIsTheComputerName) {
    // Sets the machine fact that gethostname reports.
    root.set_fact("os", "computer_name", "DESK-7");
    char name[16];
    // An int length: this file also sees unistd.h, whose gethostname takes size_t.
    ASSERT_EQ(gethostname(name, 16), 0);
    EXPECT_STREQ(name, "DESK-7");
    // 6 bytes cannot hold "DESK-7" plus its terminator (7 bytes), so the call fails with
    // WSAEFAULT.
    EXPECT_EQ(gethostname(name, 6), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(HostentBuilder, FitsTheBufferOrWritesNothing) {
    ScopedMachineRoot root;
    const std::vector<uint32_t> addresses = {0x0100007Fu, 0x0302010Au};
    // Every offset of the buffer start, since callers pass plain char arrays.
    for (int shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE(shift);
        alignas(8) char storage[256 + 8];
        char *buf = storage + shift;
        // A call with the full 256 bytes measures the size the hostent needs; the return value is
        // that size whether or not it fits.
        int needed = compat::build_hostent("peer.example", addresses, buf, 256);
        ASSERT_LE(needed, 256);
        hostent *h = nullptr;
        std::memset(storage, 0x5A, sizeof storage);
        // One byte short: the call returns the same size, sets no hostent and writes nothing
        // anywhere in storage.
        ASSERT_EQ(compat::build_hostent("peer.example", addresses, buf, needed - 1, &h), needed);
        EXPECT_EQ(h, nullptr);
        for (char c : storage) {
            ASSERT_EQ(c, 0x5A);
        }
        ASSERT_EQ(compat::build_hostent("peer.example", addresses, buf, needed, &h), needed);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->h_name, "peer.example");
        EXPECT_EQ(std::memcmp(h->h_addr_list[1], &addresses[1], 4), 0);
        // The byte just after the needed span must still hold the guard value.
        EXPECT_EQ(storage[shift + needed], 0x5A);  // nothing past the end
    }
}

}  // namespace
