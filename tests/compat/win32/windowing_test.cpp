// Windows, queues and loops on one thread; cases across processes fork real
// children that own windows.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kqwin32/atl.h"
#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

// One call to recording_proc: window, message and wparam. lparam is not kept.
struct Seen {
    HWND hwnd;
    UINT message;
    WPARAM wparam;
};
// Shared by every test in the process. Tests that read it clear it first.
std::vector<Seen> g_seen;
// What recording_proc answers to WM_CREATE. -1 makes CreateWindowExW fail.
LRESULT g_create_result = 0;

LRESULT CALLBACK recording_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    g_seen.push_back({hwnd, msg, wparam});
    if (msg == WM_CREATE) {
        return g_create_result;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// One class for the whole program: classes live as long as the process.
HWND make_window(LPCWSTR title = nullptr, HWND parent = HWND_MESSAGE) {
    // Registering the same name a second time would fail with ERROR_CLASS_ALREADY_EXISTS, so the
    // atom is made once and kept.
    static const ATOM atom = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = recording_proc;
        wc.lpszClassName = u"WindowingTestClass";
        return RegisterClassW(&wc);
    }();
    EXPECT_NE(atom, 0);
    // The default parent HWND_MESSAGE makes a message-only window. Tests that need a top-level
    // window pass nullptr.
    return CreateWindowExW(0, u"WindowingTestClass", title, WS_POPUP, 0, 0, 0, 0, parent, nullptr,
                           nullptr, nullptr);
}

std::vector<UINT> messages_of(HWND hwnd) {
    std::vector<UINT> out;
    for (const Seen &s : g_seen) {
        if (s.hwnd == hwnd) {
            out.push_back(s.message);
        }
    }
    return out;
}

TEST(WindowTest, CreationAndDestructionSendTheirMessages) {
    ScopedMachineRoot root;
    g_seen.clear();
    HWND hwnd = make_window(u"first");
    ASSERT_NE(hwnd, nullptr);
    // Both creation messages are sent inside CreateWindowExW, before it returns the handle.
    EXPECT_EQ(messages_of(hwnd), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(DestroyWindow(hwnd));
    // The procedure still receives WM_DESTROY and then WM_NCDESTROY under the old handle.
    EXPECT_EQ(messages_of(hwnd),
              (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(DestroyWindow(hwnd));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // Handle values are never reused.
    HWND next = make_window();
    EXPECT_NE(next, hwnd);
    EXPECT_TRUE(DestroyWindow(next));

    // Answering WM_CREATE with -1 aborts creation. The handle the procedure saw is already invalid
    // afterwards. The value is reset before the ASSERT, so an early return cannot leak -1 into
    // later tests.
    g_create_result = -1;
    g_seen.clear();
    EXPECT_EQ(make_window(), nullptr);
    g_create_result = 0;
    ASSERT_GE(g_seen.size(), 2u);
    EXPECT_FALSE(IsWindow(g_seen[0].hwnd));
}

TEST(WindowTest, ClassesAndProperties) {
    ScopedMachineRoot root;
    make_window();  // makes sure the class exists
    WNDCLASSW again{};
    again.lpfnWndProc = recording_proc;
    // Class names compare without case, so this lowercase duplicate is refused.
    again.lpszClassName = u"windowingtestclass";
    EXPECT_EQ(RegisterClassW(&again), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                              nullptr),
              nullptr);

    HWND hwnd = make_window(u"title");
    // SetWindowLongPtrW returns the previous value, 0 on a new window.
    EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 1234);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, 12345), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    char16_t text[4];
    // A buffer of 4 takes 3 characters and a NUL. The return is the count copied, not the full
    // title length.
    EXPECT_EQ(GetWindowTextW(hwnd, text, 4), 3);
    EXPECT_EQ(std::u16string(text), u"tit");
    EXPECT_TRUE(SetWindowTextW(hwnd, u"other"));
    char16_t full[16];
    EXPECT_EQ(GetWindowTextW(hwnd, full, 16), 5);
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(hwnd, &pid), compat::current_thread_id());
    EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
    EXPECT_EQ(DefWindowProcW(nullptr, WM_NULL, 0, 0), 0);
    // DefWindowProcW handles WM_CLOSE by destroying the window.
    EXPECT_EQ(SendMessageW(hwnd, WM_CLOSE, 0, 0), 0);  // the default procedure destroys it
    EXPECT_FALSE(IsWindow(hwnd));
    // A dead handle reads 0 and sets ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(WindowTest, ShownStateAndDialogsAreRecorded) {
    ScopedMachineRoot root;
    HWND hwnd = make_window(u"Main", nullptr);
    // ShowWindow returns the previous visibility: false the first time, true once shown.
    EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));
    EXPECT_TRUE(ShowWindow(hwnd, SW_HIDE));
    EXPECT_TRUE(UpdateWindow(hwnd));
    EXPECT_TRUE(SetForegroundWindow(hwnd));
    EXPECT_EQ(GetActiveWindow(), hwnd);
    EXPECT_NE(LoadMenuW(nullptr, MAKEINTRESOURCEW(109)), nullptr);
    HACCEL accel = LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(109));
    MSG msg{hwnd, WM_USER, 0, 0, 0, {}};
    EXPECT_EQ(TranslateAcceleratorW(hwnd, accel, &msg), 0);

    // Static so the captureless lambda can reach it and still convert to a dialog procedure
    // pointer.
    static std::vector<UINT> dialog_seen;
    dialog_seen.clear();
    auto about = [](HWND dlg, UINT m, WPARAM w, LPARAM l) -> INT_PTR {
        dialog_seen.push_back(m);
        if (m == WM_INITDIALOG) {
            EXPECT_EQ(l, 77);
        }
        if (m == WM_COMMAND && LOWORD(w) == IDOK) {
            EndDialog(dlg, 42);
        }
        return TRUE;
    };
    // The dialog receives WM_INITDIALOG carrying 77, then an IDOK command. EndDialog's 42 becomes
    // the return value.
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(103), hwnd, about, 77), 42);
    ASSERT_GE(dialog_seen.size(), 2u);
    EXPECT_EQ(dialog_seen[0], WM_INITDIALOG);
    EXPECT_EQ(dialog_seen[1], WM_COMMAND);
    DestroyWindow(hwnd);

    // The UI log holds the call name, the class and the title, plus ShowWindow's command (SW_SHOW
    // is 5, SW_HIDE is 0) and the dialog's resource and result. GetActiveWindow logs only the
    // title. Menu and accelerator loads leave no line.
    auto ui = root.ui();
    std::vector<std::vector<std::string>> expected{
        {"ShowWindow", "WindowingTestClass", "Main", "5"},
        {"ShowWindow", "WindowingTestClass", "Main", "0"},
        {"UpdateWindow", "WindowingTestClass", "Main"},
        {"SetForegroundWindow", "WindowingTestClass", "Main"},
        {"GetActiveWindow", "Main"},
        {"DialogBoxParamW", "#103", "42"},
    };
    EXPECT_EQ(ui, expected);
}

// The program's own RT_MENU, RT_ACCELERATOR and RT_DIALOG resources (the
// updater's, attached to this test program): missing ones fail, and a key
// or character message that matches the table becomes WM_COMMAND.
TEST(WindowTest, AcceleratorsTranslateFromTheModulesTable) {
    ScopedMachineRoot root;
    HWND hwnd = make_window(u"Keys", nullptr);
    SetLastError(0);
    EXPECT_EQ(LoadMenuW(nullptr, MAKEINTRESOURCEW(999)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(999)), nullptr);
    // A missing dialog template gives -1.
    EXPECT_EQ(DialogBoxParamW(
                  nullptr, MAKEINTRESOURCEW(999), hwnd,
                  [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return TRUE; }, 0),
              -1);
    HACCEL accel = LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(109));
    ASSERT_NE(accel, nullptr);
    // Bit 29 of lParam is the context code, set when Alt is held.
    const LPARAM alt = LPARAM{1} << 29;
    // Each case gives a message, key and lParam, and the number of WM_COMMAND messages expected.
    // Only Alt with '?' or '/' matches the table.
    const struct {
        UINT message;
        WPARAM key;
        LPARAM lparam;
        int translated;
    } cases[] = {
        {WM_SYSCHAR, '?', alt, 1}, {WM_SYSCHAR, '/', alt, 1},    {WM_CHAR, '?', 0, 0},
        {WM_SYSCHAR, 'x', alt, 0}, {WM_SYSKEYDOWN, '?', alt, 0}, {WM_USER, '?', alt, 0},
    };
    for (const auto &c : cases) {
        g_seen.clear();
        MSG msg{hwnd, c.message, c.key, c.lparam, 0, {}};
        EXPECT_EQ(TranslateAcceleratorW(hwnd, accel, &msg), c.translated)
            << c.message << " " << c.key;
        std::vector<Seen> commands;
        for (const Seen &seen : g_seen) {
            if (seen.message == WM_COMMAND) {
                commands.push_back(seen);
            }
        }
        // A translation sends exactly one WM_COMMAND to the procedure before TranslateAcceleratorW
        // returns, so g_seen already holds it.
        ASSERT_EQ(commands.size(), static_cast<size_t>(c.translated));
        if (c.translated == 1) {
            // A high word of 1 marks an accelerator as the source. The low word is command 104.
            EXPECT_EQ(commands[0].wparam, (WPARAM{1} << 16) | 104);
        }
    }
    DestroyWindow(hwnd);
}

TEST(QueueTest, PostsComeInOrderThenQuit) {
    ScopedMachineRoot root;
    HWND hwnd = make_window();
    for (WPARAM i = 1; i <= 3; ++i) {
        ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, i, 0));
    }
    // WM_QUIT comes out only after the three posts already queued.
    PostQuitMessage(7);
    MSG msg;
    for (WPARAM i = 1; i <= 3; ++i) {
        ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
        EXPECT_EQ(msg.hwnd, hwnd);
        EXPECT_EQ(msg.wParam, i);
    }
    // GetMessageW returns 0 for WM_QUIT, and the exit code 7 arrives in wParam.
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(hwnd);
}

TEST(QueueTest, FiltersAndPeekWithoutRemoving) {
    ScopedMachineRoot root;
    HWND a = make_window();
    HWND b = make_window();
    PostMessageW(a, WM_USER + 1, 1, 0);
    PostMessageW(b, WM_USER + 2, 2, 0);
    PostMessageW(nullptr, WM_USER + 3, 3, 0);
    MSG msg;
    // Filtering on b finds b's message even though a's was posted first. PM_NOREMOVE leaves it
    // queued.
    ASSERT_TRUE(PeekMessageW(&msg, b, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.wParam, 2u);
    // A posted message with a null window is a thread message, and it keeps the null hwnd.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 3, WM_USER + 3, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_EQ(msg.wParam, 3u);
    ASSERT_EQ(GetMessageW(&msg, b, 0, 0), 1);
    EXPECT_EQ(msg.wParam, 2u);
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    HWND gone = make_window();
    DestroyWindow(gone);
    // Filtering on a destroyed window returns -1, not 0.
    EXPECT_EQ(GetMessageW(&msg, gone, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST(QueueTest, PostingLimitsAndErrors) {
    ScopedMachineRoot root;
    HWND hwnd = make_window();
    // The queue takes 10000 posts. The next one fails with ERROR_NOT_ENOUGH_QUOTA until a message
    // is removed.
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(PostMessageW(hwnd, WM_USER, static_cast<WPARAM>(i), 0));
    }
    EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 10000, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(PostMessageW(hwnd, WM_USER, 10000, 0));  // room again

    // A message posted before the destroy is dropped; later posts fail.
    DestroyWindow(hwnd);
    // Destroying the window drops every message still queued for it.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // No thread has this id.
    EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0u, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    EXPECT_EQ(SendMessageW(hwnd, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(QueueTest, SameThreadSendIsADirectNestedCall) {
    ScopedMachineRoot root;
    // Static so the captureless window procedure can use them.
    static HWND target;
    static int depth;
    static int deepest;
    WNDCLASSW wc{};
    wc.lpszClassName = u"NestingClass";
    wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) -> LRESULT {
        if (msg != WM_USER) {
            return DefWindowProcW(hwnd, msg, wparam, lparam);
        }
        ++depth;
        deepest = std::max(deepest, depth);
        // Each level sends to itself with wparam one lower. From 5 down to 0 that makes 6 levels,
        // and 100 + 5 = 105.
        LRESULT r = wparam == 0 ? 100 : SendMessageW(hwnd, WM_USER, wparam - 1, 0) + 1;
        --depth;
        return r;
    };
    ASSERT_NE(RegisterClassW(&wc), 0);
    target = CreateWindowExW(0, u"NestingClass", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             nullptr, nullptr);
    EXPECT_EQ(SendMessageW(target, WM_USER, 5, 0), 105);
    EXPECT_EQ(deepest, 6);
    MSG msg;
    // The nested sends called the procedure directly, so the queue stays empty.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // nothing went through the queue
    DestroyWindow(target);
}

UINT g_timer_hits = 0;
void CALLBACK count_timer(HWND, UINT, UINT_PTR, DWORD) {
    ++g_timer_hits;
}

// Pumps the queue for span, counting WM_TIMER for id. It dispatches every message, so timer
// procedures run, and sleeps 2 ms whenever the queue is empty.
int drain_timers_for(std::chrono::milliseconds span, UINT_PTR id) {
    int fired = 0;
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        MSG msg;
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_TIMER && msg.wParam == id) {
                ++fired;
            }
            DispatchMessageW(&msg);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return fired;
}

TEST(TimerTest, PeriodicOncePerStallAndKilled) {
    ScopedMachineRoot root;
    HWND hwnd = make_window();
    ASSERT_EQ(SetTimer(hwnd, 5, 50, nullptr), 5u);
    // A 50 ms period over 500 ms is about 10 firings. The 6 to 11 bounds leave room for start-up
    // and scheduling.
    int fired = drain_timers_for(std::chrono::milliseconds(500), 5);
    EXPECT_GE(fired, 6);
    EXPECT_LE(fired, 11);

    // Ten periods pass without pumping, yet only one WM_TIMER is pending: a due timer shows up
    // once, not once per missed period.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    MSG msg;
    int after_stall = 0;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        after_stall += msg.message == WM_TIMER ? 1 : 0;
    }
    EXPECT_EQ(after_stall, 1);

    EXPECT_TRUE(KillTimer(hwnd, 5));
    EXPECT_EQ(drain_timers_for(std::chrono::milliseconds(120), 5), 0);
    EXPECT_FALSE(KillTimer(hwnd, 5));

    // Thread timers get fresh ids and call their procedure through dispatch.
    g_timer_hits = 0;
    // With no window, the id argument is ignored and each call returns a fresh nonzero id.
    UINT_PTR a = SetTimer(nullptr, 0, 1, count_timer);
    UINT_PTR b = SetTimer(nullptr, 0, 1, count_timer);
    ASSERT_NE(a, 0u);
    EXPECT_NE(a, b);
    // Dispatch calls count_timer for both timers' messages, so at least 2 hits come from the 1 ms
    // period within 60 ms.
    drain_timers_for(std::chrono::milliseconds(60), a);
    EXPECT_GE(g_timer_hits, 2u);
    KillTimer(nullptr, a);
    KillTimer(nullptr, b);

    // A window's timers die with it.
    ASSERT_NE(SetTimer(hwnd, 9, 10, nullptr), 0u);
    DestroyWindow(hwnd);
    EXPECT_EQ(drain_timers_for(std::chrono::milliseconds(40), 9), 0);
}

TEST(TimerTest, DueTimersNeverStarvePosts) {
    ScopedMachineRoot root;
    HWND hwnd = make_window();
    // The timer is due after 30 ms, before the posts. Still, all 100 posts come out first and
    // WM_TIMER only after them.
    SetTimer(hwnd, 1, 10, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (int i = 0; i < 100; ++i) {
        PostMessageW(hwnd, WM_USER, static_cast<WPARAM>(i), 0);
    }
    MSG msg;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
        ASSERT_EQ(msg.message, WM_USER) << "at " << i;
    }
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_TIMER);
    DestroyWindow(hwnd);
}

TEST(RegisteredMessageTest, OneIdPerNameAndShellRestart) {
    ScopedMachineRoot root;
    UINT id = RegisterWindowMessageW(u"TaskbarCreated");
    // Registered ids lie in 0xC000 to 0xFFFF. Names compare without case, and an empty name gives
    // 0.
    EXPECT_GE(id, 0xC000u);
    EXPECT_LE(id, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessageW(u"taskbarcreated"), id);
    EXPECT_NE(RegisterWindowMessageW(u"SomethingElse"), id);
    EXPECT_EQ(RegisterWindowMessageW(u""), 0u);

    HWND tray = make_window(nullptr, nullptr);
    HWND hidden = make_window();
    // Only the top-level window gets the TaskbarCreated message. The message-only window does not.
    compat::testing::shell_restarted();
    MSG msg;
    std::vector<HWND> reached;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == id) {
            reached.push_back(msg.hwnd);
        }
    }
    EXPECT_EQ(reached, std::vector<HWND>{tray});
    DestroyWindow(tray);
    DestroyWindow(hidden);
}

// ATL layer: a window that destroys itself from its own handler and deletes
// its object in OnFinalMessage, which must come only after that handler ends.
class SelfDeleting : public CWindowImpl<SelfDeleting> {
  public:
    explicit SelfDeleting(std::vector<std::string> *log) : log_(log) {}

    // Handlers are tried in order. The range covers WM_USER + 10 through WM_USER + 20, both ends
    // included.
    BEGIN_MSG_MAP(SelfDeleting)
    MESSAGE_HANDLER(WM_USER, OnQuitNow)
    MESSAGE_RANGE_HANDLER(WM_USER + 10, WM_USER + 20, OnRange)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    END_MSG_MAP()

    LRESULT OnQuitNow(UINT, WPARAM, LPARAM, BOOL &) {
        // DestroyWindow runs OnDestroy before it returns. Reading marker_ afterwards works because
        // OnFinalMessage waits for this handler to end.
        log_->push_back("quit");
        DestroyWindow();
        log_->push_back("after destroy " + std::to_string(marker_));
        return 5;
    }
    LRESULT OnRange(UINT msg, WPARAM, LPARAM, BOOL &bHandled) {
        // Clearing bHandled for WM_USER + 20 passes it on to the default procedure, which answers
        // 0.
        bHandled = msg != WM_USER + 20;
        return static_cast<LRESULT>(msg - WM_USER);
    }
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL &) {
        log_->push_back("destroy");
        return 0;
    }
    // The last call the object gets. Deleting itself here requires the object to come from new.
    void OnFinalMessage(HWND) override {
        log_->push_back("final");
        delete this;
    }

  private:
    std::vector<std::string> *log_;
    int marker_ = 9;
};

TEST(AtlTest, SelfDestroyAndDeleteInFinalMessage) {
    ScopedMachineRoot root;
    std::vector<std::string> log;
    // Heap-allocated and never deleted by the test, because OnFinalMessage deletes it.
    auto *window = new SelfDeleting(&log);
    HWND hwnd = window->Create(HWND_MESSAGE);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(window->m_hWnd, hwnd);
    // OnRange returns msg minus WM_USER, so 12.
    EXPECT_EQ(window->SendMessage(WM_USER + 12), 12);
    EXPECT_EQ(window->SendMessage(WM_USER + 20), 0);  // not handled: the default procedure
    EXPECT_TRUE(window->PostMessage(WM_USER));
    MSG msg;
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
    // The handler's 5 is returned, and the log shows "final" only after the handler's last line.
    EXPECT_EQ(DispatchMessageW(&msg), 5);
    EXPECT_EQ(log, (std::vector<std::string>{"quit", "destroy", "after destroy 9", "final"}));
    EXPECT_FALSE(IsWindow(hwnd));
}

// Processes of one root.
bool wait_exit(pid_t pid, int *status, int ms) {
    // Polls waitpid without blocking every 5 ms, up to roughly ms. It returns true once the child
    // is reaped and status is filled.
    for (int waited = 0; waited < ms; waited += 5) {
        if (waitpid(pid, status, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool read_byte(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // True only if one byte arrives within ms. If the child exits without writing, read sees end
    // of file and the result is false.
    return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1;
}

// A child that owns a top-level "VelmoraCustom" window and pumps until closed.
pid_t start_window_owner(const std::string &root_path, int *ready_fd) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The child points KQ_MACHINE_ROOT at the given root before calling
        // compat::reset_machine_state.
        setenv("KQ_MACHINE_ROOT", root_path.c_str(), 1);
        compat::reset_machine_state();
        WNDCLASSW wc{};
        wc.lpszClassName = u"RemoteOwnerClass";
        wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) -> LRESULT {
            // Answers SC_RESTORE with a marker the parent checks, answers WM_USER + 5 with the sum
            // of its parameters, and ends the loop with exit code 3 on WM_DESTROY.
            if (msg == WM_SYSCOMMAND && wparam == SC_RESTORE) {
                return 0x5A5A;
            }
            if (msg == WM_USER + 5) {
                return static_cast<LRESULT>(wparam + lparam);
            }
            if (msg == WM_DESTROY) {
                PostQuitMessage(3);
            }
            return DefWindowProcW(hwnd, msg, wparam, lparam);
        };
        RegisterClassW(&wc);
        HWND hwnd = CreateWindowExW(0, u"RemoteOwnerClass", u"VelmoraCustom", WS_POPUP, 0, 0, 0, 0,
                                    nullptr, nullptr, nullptr, nullptr);
        // Written only after the window exists, so the parent's FindWindowW can succeed as soon as
        // the byte arrives.
        char c = hwnd != nullptr ? 1 : 0;
        (void)!write(fds[1], &c, 1);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
        }
        // _exit skips exit handlers in the forked copy of the test process. The status is
        // WM_QUIT's wParam.
        _exit(static_cast<int>(msg.wParam));
    }
    // The parent closes its write end, so the child's death shows up as end of file.
    close(fds[1]);
    *ready_fd = fds[0];
    return pid;
}

TEST(RemoteWindowTest, FoundSentToAndGoneAfterKill) {
    ScopedMachineRoot root;
    int ready;
    pid_t child = start_window_owner(root.path(), &ready);
    ASSERT_TRUE(read_byte(ready, 5000));
    close(ready);

    // Windows of another process in the same root are found, and titles compare without case.
    HWND hwnd = FindWindowW(nullptr, u"velmoracustom");
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(FindWindowW(u"RemoteOwnerClass", u"VelmoraCustom"), hwnd);
    EXPECT_EQ(FindWindowW(u"OtherClass", u"VelmoraCustom"), nullptr);
    EXPECT_TRUE(IsWindow(hwnd));
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    EXPECT_EQ(pid, static_cast<DWORD>(child));
    // A send to another process returns that process's procedure result.
    EXPECT_EQ(SendMessageW(hwnd, WM_SYSCOMMAND, SC_RESTORE, 0), 0x5A5A);
    EXPECT_EQ(SendMessageW(hwnd, WM_USER + 5, 40, 2), 42);
    EXPECT_TRUE(SetForegroundWindow(hwnd));
    // Neither call may cross to another process: both fail with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(SendMessageW(hwnd, WM_SETICON, ICON_BIG, 0), 0);  // carries a pointer-sized handle
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(PostMessageW(hwnd, WM_COMMAND, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    bool recorded = false;
    for (auto &line : root.ui()) {
        recorded |= line == std::vector<std::string>{"SetForegroundWindow", "RemoteOwnerClass",
                                                     "VelmoraCustom"};
    }
    EXPECT_TRUE(recorded);

    // SIGKILL gives the child no chance to destroy its window. The window is gone anyway once the
    // child is reaped.
    kill(child, SIGKILL);
    int status;
    ASSERT_TRUE(wait_exit(child, &status, 5000));
    EXPECT_EQ(FindWindowW(nullptr, u"VelmoraCustom"), nullptr);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(SendMessageW(hwnd, WM_USER + 5, 1, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(RemoteWindowTest, CloseEndsTheOwnerAndOtherRootsStayUnseen) {
    ScopedMachineRoot other;
    ScopedMachineRoot root;
    int ready_other;
    pid_t stranger = start_window_owner(other.path(), &ready_other);
    ASSERT_TRUE(read_byte(ready_other, 5000));
    // The stranger's window lives in other, so FindWindowW here does not see it.
    EXPECT_EQ(FindWindowW(nullptr, u"VelmoraCustom"), nullptr);

    int ready;
    pid_t child = start_window_owner(root.path(), &ready);
    ASSERT_TRUE(read_byte(ready, 5000));
    HWND hwnd = FindWindowW(nullptr, u"VelmoraCustom");
    ASSERT_NE(hwnd, nullptr);
    // The default procedure destroys the window, and WM_DESTROY posts quit code 3, which becomes
    // the child's exit status.
    EXPECT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
    int status = -1;
    ASSERT_TRUE(wait_exit(child, &status, 5000));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    kill(stranger, SIGKILL);
    wait_exit(stranger, &status, 5000);
    close(ready);
    close(ready_other);
}

TEST(ExitTest, SenderBlockedWhileMainReturnsDoesNotHoldTheProcess) {
    ScopedMachineRoot root;
    pid_t child = fork();
    // The child's main thread never pumps, so the detached sender stays blocked. std::exit must
    // still end the process with status 0, not hang, and not exit with 9, which the sender uses
    // when the send returns nonzero.
    if (child == 0) {
        HWND hwnd = make_window();
        std::thread([hwnd] {
            LRESULT r = SendMessageW(hwnd, WM_USER, 1, 0);
            if (r != 0) {
                _exit(9);
            }
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::exit(0);  // the window's thread never pumps
    }
    int status = -1;
    ASSERT_TRUE(wait_exit(child, &status, 5000));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
