// kqwin32's declarations over the system's calls: char16_t text crosses both
// ways unchanged, records keep their fields, the system calls our procedures
// back, and its last error reaches the caller.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kqwin32/windows.h"

namespace {

std::u16string temp_folder() {
    WCHAR buffer[MAX_PATH] = {};
    DWORD n = GetTempPathW(MAX_PATH, buffer);
    return std::u16string(buffer, n);
}

// The name mixes ASCII, Latin, Chinese and an emoji, and comparing the name the system finds
// against it checks both directions of the crossing at once.
TEST(Forwarding, TextCrossesBothWaysUnchanged) {
    // Outside ASCII and outside the BMP: a cast of the wrong width or a
    // narrowing conversion would change it.
    const std::u16string name = u"kq \u4e2d\u6587 \u00e9 \U0001F600.txt";
    // GetTempPathW ends the folder with a separator, so the name is appended directly.
    const std::u16string path = temp_folder() + name;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    EXPECT_TRUE(CloseHandle(file));

    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(path.c_str(), &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // cFileName comes back from the system, so equality shows the name survived the trip in and
    // out.
    EXPECT_EQ(std::u16string(found.cFileName), name);
    EXPECT_EQ(found.nFileSizeLow, 3u);
    EXPECT_TRUE(FindClose(find));

    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 3u);
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    // The attribute query failing after deletion shows the file under this exact name is gone.
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Forwarding, LastErrorIsTheSystems) {
    const std::u16string missing = temp_folder() + u"kq-no-such-file.bin";
    // The error is read straight after each failing call, since any later call may overwrite the
    // thread's last error.
    EXPECT_EQ(CreateFileW(missing.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The parent folder is missing, so this failure gives a path error rather than a file error,
    // keeping the two codes apart.
    EXPECT_FALSE(DeleteFileW((temp_folder() + u"kq-no-such-folder\\x").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // A value set here must come back unchanged, showing set and get reach the same slot.
    SetLastError(12345);
    EXPECT_EQ(GetLastError(), 12345u);
}

TEST(Forwarding, CodePageConversionsRoundTrip) {
    const std::u16string text = u"a\u00e9\u4e2d\U0001F600";
    char utf8[32] = {};
    // A length of -1 converts the terminator too, so bytes includes it.
    int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8, sizeof utf8, nullptr, nullptr);
    ASSERT_GT(bytes, 0);
    EXPECT_EQ(std::string(utf8), compat::to_utf8(text));
    WCHAR back[16] = {};
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, back, 16);
    // Four code points give five UTF-16 units, since the emoji takes a surrogate pair; with the
    // terminator that is six, which is text.size() + 1.
    ASSERT_EQ(units, static_cast<int>(text.size()) + 1);
    EXPECT_EQ(std::u16string(back), text);
    // A buffer too small: nothing written, 122.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, back, 2), 0);
    // The failure is reported through last error, not only by the zero return.
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// What the window procedure and the timer procedure saw.
struct Seen {
    int posts = 0;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
    int timer_calls = 0;
    UINT_PTR timer_id = 0;
};
// Global because the procedures get no pointer from the test; the test clears it before use.
Seen seen;
constexpr UINT kPing = WM_APP + 7;

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kPing) {
        ++seen.posts;
        seen.wparam = wparam;
        seen.lparam = lparam;
        return 0;
    }
    // All other messages go to default handling so creation and destruction of the window proceed.
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

void CALLBACK timer_procedure(HWND, UINT, UINT_PTR id, DWORD) {
    ++seen.timer_calls;
    seen.timer_id = id;
}

// Window and timer procedures go to the system through casts of their
// pointers; the system calls them back with the arguments posted.
TEST(Forwarding, SystemCallsOurProceduresWithTheirArguments) {
    // Cleared so counts from an earlier run cannot satisfy the checks.
    seen = {};
    WNDCLASSW wc = {};
    wc.lpfnWndProc = window_procedure;
    wc.hInstance = compat::program_instance();
    wc.lpszClassName = u"KqForwardingTest";
    ASSERT_NE(RegisterClassW(&wc), 0);
    // HWND_MESSAGE makes a message-only window, which needs no size or visibility to get posts and
    // timers.
    HWND hwnd = CreateWindowExW(0, u"KqForwardingTest", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                compat::program_instance(), nullptr);
    ASSERT_NE(hwnd, nullptr);
    // A wparam with its top bit set and a negative lparam show that neither is truncated nor has
    // its sign changed on the way.
    ASSERT_TRUE(PostMessageW(hwnd, kPing, 0xA1B2C3D4u, -12345));
    const UINT_PTR timer = SetTimer(hwnd, 77, 10, timer_procedure);
    // With a window given, SetTimer returns the id passed in, 77 here.
    ASSERT_EQ(timer, 77u);

    MSG msg;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Pumps until both the post and at least one tick are dispatched, giving up after five seconds
    // so a lost callback fails the checks instead of hanging.
    while ((seen.posts == 0 || seen.timer_calls == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            // A WM_TIMER carrying a procedure is dispatched to timer_procedure, not to
            // window_procedure.
            DispatchMessageW(&msg);
        } else {
            // Sleeps when the queue is empty instead of spinning while the 10 ms timer runs.
            Sleep(1);
        }
    }
    EXPECT_TRUE(KillTimer(hwnd, timer));
    EXPECT_EQ(seen.posts, 1);
    EXPECT_EQ(seen.wparam, WPARAM{0xA1B2C3D4u});
    EXPECT_EQ(seen.lparam, LPARAM{-12345});
    // The timer may fire more than once before it is killed, hence at least one.
    EXPECT_GE(seen.timer_calls, 1);
    EXPECT_EQ(seen.timer_id, 77u);
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_FALSE(IsWindow(hwnd));
}

}  // namespace
