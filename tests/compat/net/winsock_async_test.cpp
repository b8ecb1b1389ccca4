// Socket notifications and look-ups delivered as window messages, against the
// loopback HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "kqwin32/resolver.h"
#include "kqwin32/testing.h"
#include "kqwin32/windows.h"
#include "kqwin32/winsock.h"

namespace {

using compat::testing::HttpReply;
using compat::testing::HttpServer;
using compat::testing::ScopedMachineRoot;
using Clock = std::chrono::steady_clock;

// Two distinct user message numbers let next() tell socket notifications from look-up completions
// and skip anything else posted to the window.
constexpr UINT kSocketMsg = WM_USER + 1;
constexpr UINT kLookupMsg = WM_USER + 2;

// One notification unpacked from a message: msg gives its kind, wparam holds the socket or the
// look-up task handle, and event and error are the low and high words of lParam.
struct Note {
    UINT msg;
    WPARAM wparam;
    WORD event;  // or the buffer length of a look-up
    WORD error;
};

class AsyncSocketTest : public ::testing::Test {
  protected:
    // Winsock is started for each test, but the window class is registered once per process,
    // because the static initializer runs only on first use.
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        static const ATOM atom = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = DefWindowProcW;
            wc.lpszClassName = u"AsyncSocketTestClass";
            return RegisterClassW(&wc);
        }();
        ASSERT_NE(atom, 0);
        // A message-only window, with HWND_MESSAGE as parent, is enough as a notification target
        // and is never shown.
        hwnd = CreateWindowExW(0, u"AsyncSocketTestClass", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE,
                               nullptr, nullptr, nullptr);
        ASSERT_NE(hwnd, nullptr);
    }
    void TearDown() override {
        DestroyWindow(hwnd);
        WSACleanup();
    }

    // The next socket or look-up message for the window within the time, or
    // nothing.
    std::optional<Note> next(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        // Each pass drains every queued message for the window, drops the ones that are not socket
        // or look-up messages, then sleeps 1 ms. The loop runs at least once, so even a zero wait
        // checks the queue.
        auto until = Clock::now() + within;
        MSG msg;
        do {
            // Peeking is what lets the queue's poll post due notifications, so waiting is done by
            // peeking and not by sleeping alone.
            while (PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE)) {
                if (msg.message == kSocketMsg || msg.message == kLookupMsg) {
                    return Note{msg.message, msg.wParam, WSAGETSELECTEVENT(msg.lParam),
                                WSAGETSELECTERROR(msg.lParam)};
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (Clock::now() < until);
        return std::nullopt;
    }
    // WSAAsyncSelect also makes the socket non-blocking, which is why callers see connect fail
    // with WSAEWOULDBLOCK. Registering before connect keeps FD_CONNECT among the requested events
    // when the connection completes.
    SOCKET registered_socket(long events = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT |
                                           FD_CLOSE) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(s, INVALID_SOCKET);
        EXPECT_EQ(WSAAsyncSelect(s, hwnd, kSocketMsg, events), 0);
        return s;
    }
    // Returns connect's raw result so tests can check for SOCKET_ERROR. inet_addr already yields
    // network order, and htons converts the port.
    static int connect_to(SOCKET s, uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        return connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    // Members are built in declaration order, so root exists before server and outlives it.
    ScopedMachineRoot root;
    HttpServer server;
    HWND hwnd = nullptr;
};

// A non-blocking connect reports completion as FD_CONNECT with error 0, followed by a single
// FD_WRITE. A refused one yields only FD_CONNECT carrying WSAECONNREFUSED.
TEST_F(AsyncSocketTest, ConnectThenWriteOrARefusal) {
    SOCKET s = registered_socket();
    EXPECT_EQ(connect_to(s, server.port()), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->wparam, s);
    EXPECT_EQ(first->event, FD_CONNECT);
    EXPECT_EQ(first->error, 0);
    auto second = next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->event, FD_WRITE);
    // 100 ms of silence shows that FD_WRITE is not repeated while nothing has been sent.
    EXPECT_FALSE(next(std::chrono::milliseconds(100)));
    closesocket(s);

    s = registered_socket();
    EXPECT_EQ(connect_to(s, compat::testing::closed_loopback_port()), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    auto refused = next();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->event, FD_CONNECT);
    EXPECT_EQ(refused->error, WSAECONNREFUSED);
    EXPECT_FALSE(next(std::chrono::milliseconds(100)));
    closesocket(s);
}

// A whole exchange driven by the messages only: 50,000 bytes arrive, then
// exactly one FD_CLOSE; FD_READ comes again only after a recv.
TEST_F(AsyncSocketTest, ReadsEverythingThenOneClose) {
    // 50,000 bytes sent in 7,000-byte pieces and read into a 4,096-byte buffer need at least 13
    // recv calls (50000/4096 ≈ 12.2, plus the head), so FD_READ must be posted again after each
    // recv.
    HttpReply reply;
    reply.body = HttpServer::generated(0, 50000);
    reply.piece_size = 7000;
    server.route("/data", reply);
    SOCKET s = registered_socket();
    connect_to(s, server.port());
    std::string received;
    int closes = 0, reads_without_recv = 0;
    bool sent = false;
    // The loop ends at the break on FD_CLOSE, or when no message arrives within 5 s.
    while (auto note = next()) {
        if (note->event == FD_WRITE && !sent) {
            const char request[] = "GET /data HTTP/1.1\r\nHost: a\r\n\r\n";
            ASSERT_EQ(send(s, request, sizeof request - 1, 0),
                      static_cast<int>(sizeof request - 1));
            sent = true;
        } else if (note->event == FD_READ) {
            // Leave the first one unanswered: nothing more may come meanwhile.
            if (reads_without_recv++ == 0) {
                // 150 ms is the window in which a repeated FD_READ would show; the recv that
                // follows must enable the notification again.
                EXPECT_FALSE(next(std::chrono::milliseconds(150)));
            }
            char buffer[4096];
            int n = recv(s, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            received.append(buffer, static_cast<size_t>(n));
        } else if (note->event == FD_CLOSE) {
            EXPECT_EQ(note->error, 0);
            ++closes;
            EXPECT_FALSE(next(std::chrono::milliseconds(150)));
            break;
        }
    }
    EXPECT_EQ(closes, 1);
    ASSERT_GT(received.size(), 50000u);
    // received also holds the status line and headers, so only its last 50,000 bytes are compared
    // with the body. The check above requires more than the body to have arrived.
    EXPECT_TRUE(received.substr(received.size() - 50000) == reply.body);
    closesocket(s);
}

// The server resets the connection instead of closing it, so FD_CLOSE must carry WSAECONNRESET.
TEST_F(AsyncSocketTest, AResetClosesWith10054) {
    HttpReply reply;
    reply.body = "bye";
    reply.reset = true;
    server.route("/", reply);
    SOCKET s = registered_socket();
    connect_to(s, server.port());
    std::optional<Note> note;
    // Arriving data is drained until the first FD_CLOSE or 5 s of silence; ASSERT_TRUE(note) tells
    // those two endings apart.
    while ((note = next()) && note->event != FD_CLOSE) {
        if (note->event == FD_WRITE) {
            send(s, "GET / HTTP/1.1\r\n\r\n", 18, 0);
        } else if (note->event == FD_READ) {
            char buffer[4096];
            recv(s, buffer, sizeof buffer, 0);
        }
    }
    ASSERT_TRUE(note);
    EXPECT_EQ(note->error, WSAECONNRESET);
    closesocket(s);
}

// FD_WRITE is posted again only after a send fails with WSAEWOULDBLOCK. The hook returning 0
// forces that failure without writing, and once the hook is cleared a fresh FD_WRITE must follow.
TEST_F(AsyncSocketTest, AForcedWouldBlockGivesALaterWrite) {
    HttpReply silent;
    silent.silent = true;
    server.route("/", silent);
    SOCKET s = registered_socket();
    connect_to(s, server.port());
    ASSERT_EQ(next()->event, FD_CONNECT);
    ASSERT_EQ(next()->event, FD_WRITE);
    EXPECT_FALSE(next(std::chrono::milliseconds(100)));  // writable, but not asked again
    compat::set_send_hook([](SOCKET, int) { return 0; });
    EXPECT_EQ(send(s, "GET", 3, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    compat::set_send_hook(nullptr);
    auto write = next();
    ASSERT_TRUE(write);
    EXPECT_EQ(write->event, FD_WRITE);
    closesocket(s);
}

// After closesocket, a notification already due for the old socket must not reach a new socket
// that receives the same number.
TEST_F(AsyncSocketTest, NothingStaleReachesANewSocketOfTheSameNumber) {
    HttpReply silent;
    silent.silent = true;
    server.route("/", silent);
    SOCKET a = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect_to(a, server.port()), 0);
    // Registered connected: FD_WRITE is due. Let the queue's poll post it
    // without retrieving it (the filter matches no message).
    ASSERT_EQ(WSAAsyncSelect(a, hwnd, kSocketMsg, FD_WRITE | FD_READ | FD_CLOSE), 0);
    MSG msg;
    // About 40 ms of peeking with a filter that matches no message gives the poll time to post a's
    // FD_WRITE while leaving it queued.
    for (int i = 0; i < 20; ++i) {
        PeekMessageW(&msg, hwnd, WM_USER + 100, WM_USER + 100, PM_REMOVE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    closesocket(a);
    SOCKET b = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(b, a);  // Linux reuses the number at once
    ASSERT_EQ(WSAAsyncSelect(b, hwnd, kSocketMsg, FD_WRITE | FD_READ | FD_CLOSE | FD_CONNECT), 0);
    // b is not connected, so any message here could only come from a; none may arrive.
    EXPECT_FALSE(next(std::chrono::milliseconds(200)));

    // Stopping notifications drops what was queued too.
    ASSERT_EQ(connect_to(b, server.port()), SOCKET_ERROR);
    for (int i = 0; i < 20; ++i) {
        PeekMessageW(&msg, hwnd, WM_USER + 100, WM_USER + 100, PM_REMOVE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Zero events and message 0 end notifications for b, and messages already posted for it must
    // vanish as well.
    ASSERT_EQ(WSAAsyncSelect(b, hwnd, 0, 0), 0);
    EXPECT_FALSE(next(std::chrono::milliseconds(200)));
    closesocket(b);
}

TEST_F(AsyncSocketTest, LookupsArriveAsMessages) {
    // The hook replaces the name look-up: peer.example gets one address, and every other name gets
    // WSAHOST_NOT_FOUND.
    compat::set_resolver_hook([](std::string_view name, std::vector<uint32_t> *out) {
        if (name == "peer.example") {
            out->push_back(0x0A00007Fu);
            return 0;
        }
        return WSAHOST_NOT_FOUND;
    });
    // The 8 extra bytes, filled with 0x5A, act as a guard past the MAXGETHOSTSTRUCT bytes handed
    // to the call.
    alignas(8) char buf[MAXGETHOSTSTRUCT + 8];
    std::memset(buf, 0x5A, sizeof buf);
    HANDLE task = WSAAsyncGetHostByName(hwnd, kLookupMsg, "peer.example", buf, MAXGETHOSTSTRUCT);
    ASSERT_NE(task, nullptr);
    auto done = next();
    ASSERT_TRUE(done);
    // The completion's wParam is the task handle that the call returned.
    EXPECT_EQ(done->wparam, reinterpret_cast<WPARAM>(task));
    EXPECT_EQ(done->error, 0);
    EXPECT_GT(done->event, 0);  // the bytes used
    auto *h = reinterpret_cast<hostent *>(buf);
    EXPECT_STREQ(h->h_name, "peer.example");
    EXPECT_STREQ(inet_ntoa(*reinterpret_cast<in_addr *>(h->h_addr)), "127.0.0.10");
    EXPECT_EQ(buf[MAXGETHOSTSTRUCT], 0x5A);
    // Once the completion has been posted, the task can no longer be cancelled.
    EXPECT_EQ(WSACancelAsyncRequest(task), SOCKET_ERROR);  // already delivered

    task = WSAAsyncGetHostByName(hwnd, kLookupMsg, "nowhere.example", buf, MAXGETHOSTSTRUCT);
    done = next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->error, WSAHOST_NOT_FOUND);

    // Too small a buffer: the size needed, 10055, and nothing written.
    std::memset(buf, 0x5A, sizeof buf);
    // 16 bytes cannot hold the hostent, so the low word carries the size actually needed, which
    // must exceed 16.
    task = WSAAsyncGetHostByName(hwnd, kLookupMsg, "peer.example", buf, 16);
    done = next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->error, WSAENOBUFS);
    EXPECT_GT(done->event, 16);
    for (char c : buf) {
        ASSERT_EQ(c, 0x5A);
    }

    // A 256-character name is refused at once with a null handle and WSAEINVAL, so no task is
    // started.
    EXPECT_EQ(WSAAsyncGetHostByName(hwnd, kLookupMsg, std::string(256, 'a').c_str(), buf, 64),
              nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(AsyncSocketTest, ACancelledLookupPostsAndWritesNothing) {
    // The 100 ms delay keeps the look-up in flight while it is cancelled.
    compat::set_resolver_hook([](std::string_view, std::vector<uint32_t> *out) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        out->push_back(0x0100007Fu);
        return 0;
    });
    alignas(8) char buf[MAXGETHOSTSTRUCT + 8];
    std::memset(buf, 0x5A, sizeof buf);
    HANDLE task = WSAAsyncGetHostByName(hwnd, kLookupMsg, "slow.example", buf, MAXGETHOSTSTRUCT);
    ASSERT_NE(task, nullptr);
    // The first cancel succeeds; the second fails because the task is already gone.
    EXPECT_EQ(WSACancelAsyncRequest(task), 0);
    EXPECT_EQ(WSACancelAsyncRequest(task), SOCKET_ERROR);
    // 300 ms is three times the hook's delay, so a completion that ignored the cancel would have
    // arrived by then.
    EXPECT_FALSE(next(std::chrono::milliseconds(300)));
    for (char c : buf) {
        ASSERT_EQ(c, 0x5A);
    }
    // A window destroyed before retrieval gets nothing written either.
    task = WSAAsyncGetHostByName(hwnd, kLookupMsg, "slow.example", buf, MAXGETHOSTSTRUCT);
    ASSERT_NE(task, nullptr);
    // 250 ms lets the 100 ms look-up finish before the window is destroyed, with its result not
    // yet retrieved.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    DestroyWindow(hwnd);
    MSG msg;
    // Draining the whole thread queue, with no window filter, gives any pending delivery its
    // chance; the buffer must still be untouched.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    for (char c : buf) {
        ASSERT_EQ(c, 0x5A);
    }
}

}  // namespace
