// Window classes and windows: creation with its messages, destruction on the
// owner thread, properties, the default procedure and the recorded UI state.
// Handle values are never reused, so a stale handle is simply not found.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "kqwin32/errors.h"
#include "kqwin32/record.h"
#include "kqwin32/text.h"
#include "winmsg_state.h"

namespace compat {

// Declared here so that dialog_window_proc, below in the anonymous namespace, can read the dialog
// procedure stored as the window's object.
void *window_object(HWND hwnd);
void set_window_object(HWND hwnd, void *object);

}  // namespace compat

namespace compat::winmsg {

namespace {

// Fixed handle returned by GetDesktopWindow. CreateWindowExW treats it like a null parent, so a
// window parented to it is top level, and IsWindow reports it as a window although it never enters
// the window table.
HWND const kDesktop = reinterpret_cast<HWND>(uintptr_t{0x10004});

// Class names given as small integers are atoms, as with MAKEINTATOM, so any pointer value below
// 0x10000 is never dereferenced as text.
bool is_atom(LPCWSTR name) {
    return reinterpret_cast<uintptr_t>(name) < 0x10000;
}

// A class by name or by the atom RegisterClass gave.
const Class *find_class_locked(LPCWSTR name) {
    // The caller must hold state().mu; the returned pointer points into the class map and is only
    // used while that lock is held.
    auto &classes = state().classes;
    if (name == nullptr) {
        return nullptr;
    }
    // An atom lookup scans every class, because the map is keyed by the case-folded name rather
    // than by atom.
    if (is_atom(name)) {
        auto atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
        for (auto &[key, c] : classes) {
            if (c.atom == atom) {
                return &c;
            }
        }
        return nullptr;
    }
    // Names are folded before lookup, so "MyClass" and "MYCLASS" find the same class, matching
    // register_class's key.
    auto it = classes.find(fold_case(std::u16string_view(name)));
    return it == classes.end() ? nullptr : &it->second;
}

// Validation runs before the lock is taken; an atom or an empty name cannot serve as a key, so
// both are refused along with null arguments.
ATOM register_class(LPCWSTR name, WNDPROC proc) {
    if (name == nullptr || proc == nullptr || is_atom(name) || *name == u'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State &s = state();
    std::lock_guard lk(s.mu);
    std::u16string key = fold_case(std::u16string_view(name));
    // A second registration of the same folded name fails and leaves the first class and its
    // procedure in place.
    if (s.classes.count(key) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // Atoms are handed out by map size: the first class gets 0xC000 and the third gets 0xC002.
    auto atom = static_cast<ATOM>(0xC000 + s.classes.size());
    // The stored name keeps the caller's original spelling and is what new windows report as their
    // class name; only the key is folded.
    s.classes[key] = Class{proc, name, atom};
    return atom;
}

// Text for the UI log: an integer resource id becomes "#" plus its decimal value, for example 101
// gives "#101", and a real name is converted to UTF-8.
std::string resource_name(LPCWSTR name) {
    if (is_atom(name)) {
        return "#" + std::to_string(reinterpret_cast<uintptr_t>(name));
    }
    return to_utf8(name);
}

// Logs class name and title first, then any extra fields, so every UI record about a window has
// the same leading columns.
void record_window(std::string_view kind, const Window &w,
                   std::initializer_list<std::string> more) {
    std::vector<std::string> fields{to_utf8(w.class_name), to_utf8(w.title)};
    fields.insert(fields.end(), more.begin(), more.end());
    record(Log::ui, kind, fields);
}

// The owner-thread check shared by calls only the owner may make.
Window *owned_window_locked(HWND hwnd, DWORD *error) {
    // Returns null with ERROR_INVALID_WINDOW_HANDLE when no such window exists, and with
    // ERROR_ACCESS_DENIED when it exists but its queue belongs to another thread.
    Window *w = find_window_locked(hwnd);
    if (w == nullptr) {
        *error = ERROR_INVALID_WINDOW_HANDLE;
    } else if (w->queue->thread_id != current_thread_id()) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return w;
}

// The dialog procedure of DialogBoxParamW's window, kept as its object.
LRESULT CALLBACK dialog_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // The DLGPROC was stored as the window object by DialogBoxParamW; window_object takes s.mu
    // itself, so this procedure is only ever entered with that lock released.
    auto proc = reinterpret_cast<DLGPROC>(window_object(hwnd));
    return proc != nullptr ? proc(hwnd, msg, wparam, lparam) : 0;
}

}  // namespace

// The caller must hold s.mu. This is the last step of removal: the handle leaves the table, then
// its timers, pending sends and published record go with it.
void forget_window_locked(HWND hwnd) {
    State &s = state();
    auto it = s.windows.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == s.windows.end()) {
        return;
    }
    // Holding a shared_ptr copy keeps the Window and its queue alive for the rest of this function
    // after the map entry is erased.
    std::shared_ptr<Window> w = it->second;
    s.windows.erase(it);
    // The epoch counts changes to the window table, so code that compares it can tell a handle or
    // procedure it looked up earlier may no longer hold.
    s.window_epoch.fetch_add(1, std::memory_order_release);
    Queue &q = *w->queue;
    std::erase_if(q.timers, [&](const Timer &t) { return t.hwnd == hwnd; });
    // Every send still waiting for this window is failed before it is dropped, so its sender is
    // not left waiting on a window that is gone.
    for (auto slot = q.sent.begin(); slot != q.sent.end();) {
        if ((*slot)->hwnd == hwnd) {
            fail_send_locked(**slot);
            slot = q.sent.erase(slot);
        } else {
            ++slot;
        }
    }
    unpublish_window_locked(*w);
    // Clears the active window so GetActiveWindow never reports a destroyed handle.
    if (s.active == hwnd) {
        s.active = nullptr;
    }
}

}  // namespace compat::winmsg

using namespace compat::winmsg;

namespace compat {

// Both accessors take s.mu, so neither may be called while holding it; an unknown handle reads as
// null and a write to it is ignored.
void *window_object(HWND hwnd) {
    std::lock_guard lk(state().mu);
    Window *w = find_window_locked(hwnd);
    return w != nullptr ? w->object : nullptr;
}

void set_window_object(HWND hwnd, void *object) {
    std::lock_guard lk(state().mu);
    if (Window *w = find_window_locked(hwnd)) {
        w->object = object;
    }
}

}  // namespace compat

ATOM RegisterClassW(const WNDCLASSW *lpWndClass) {
    if (lpWndClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return register_class(lpWndClass->lpszClassName, lpWndClass->lpfnWndProc);
}

ATOM RegisterClassExW(const WNDCLASSEXW *lpWndClass) {
    // The extended form additionally requires cbSize to match the structure exactly; any other
    // value is refused before the name and procedure are checked.
    if (lpWndClass == nullptr || lpWndClass->cbSize != sizeof(WNDCLASSEXW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return register_class(lpWndClass->lpszClassName, lpWndClass->lpfnWndProc);
}

HWND GetDesktopWindow() {
    return kDesktop;
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                     int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam) {
    // Two locked phases surround the creation messages: the lock is released while WM_NCCREATE and
    // WM_CREATE run, because the window procedure may call functions here that take s.mu again.
    State &s = state();
    HWND hwnd;
    {
        std::lock_guard lk(s.mu);
        const Class *cls = find_class_locked(lpClassName);
        if (cls == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // HWND_MESSAGE makes a message-only window, while a null or desktop parent makes a
        // top-level one; any other parent must be a window of this process in the table.
        bool message_only = hWndParent == HWND_MESSAGE;
        bool top_level = hWndParent == nullptr || hWndParent == kDesktop;
        if (!message_only && !top_level && find_window_locked(hWndParent) == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        auto w = std::make_shared<Window>();
        // Handles advance by 4 and are never handed out twice, so a destroyed window's handle
        // stays unknown for good.
        hwnd = reinterpret_cast<HWND>(s.next_handle);
        s.next_handle += 4;
        w->hwnd = hwnd;
        // The window belongs to the calling thread's queue; only that thread may later destroy it,
        // as owned_window_locked requires.
        w->queue = current_queue_locked();
        w->proc = cls->proc;
        w->class_name = cls->name;
        w->title = lpWindowName != nullptr ? lpWindowName : u"";
        w->style = dwStyle;
        w->ex_style = dwExStyle;
        // Only a real parent is stored, which is what DestroyWindow scans for when collecting
        // children to destroy.
        w->parent = top_level || message_only ? nullptr : hWndParent;
        w->message_only = message_only;
        w->top_level = top_level;
        w->shown = (dwStyle & WS_VISIBLE) != 0;
        // The window is in the table before its first message, so the procedure can already call
        // GetWindowLongPtrW, SetWindowTextW or DestroyWindow on it during creation.
        s.windows[reinterpret_cast<uintptr_t>(hwnd)] = w;
    }
    // Initialised in CREATESTRUCTW's member order, which runs from lpCreateParams down to
    // dwExStyle; the parent is passed as given, HWND_MESSAGE included.
    CREATESTRUCTW cs{lpParam,
                     hInstance,
                     hMenu,
                     hWndParent,
                     nHeight,
                     nWidth,
                     Y,
                     X,
                     static_cast<LONG>(dwStyle),
                     lpWindowName,
                     lpClassName,
                     dwExStyle};
    auto create_param = reinterpret_cast<LPARAM>(&cs);
    // WM_NCCREATE returning 0 or WM_CREATE returning -1 aborts creation; WM_CREATE is not sent
    // when WM_NCCREATE already failed, and the half-made window is destroyed with its destroy
    // messages.
    if (call_procedure(hwnd, WM_NCCREATE, 0, create_param) == 0 ||
        call_procedure(hwnd, WM_CREATE, 0, create_param) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    std::lock_guard lk(s.mu);
    // The handle is looked up afresh because the window may have been removed while the lock was
    // released.
    Window *w = find_window_locked(hwnd);
    if (w == nullptr) {
        return nullptr;  // its own handler destroyed it
    }
    // Publishing happens only after both creation messages succeed, so a window that failed
    // creation is never published.
    publish_window_locked(*w);
    return hwnd;
}

BOOL DestroyWindow(HWND hWnd) {
    State &s = state();
    std::vector<HWND> children;
    {
        std::lock_guard lk(s.mu);
        DWORD error = 0;
        // Only the owning thread may destroy a window; the error from the owner check becomes the
        // last error.
        Window *w = owned_window_locked(hWnd, &error);
        if (w == nullptr) {
            SetLastError(error);
            return FALSE;
        }
        // A window already being destroyed returns TRUE at once, so a DestroyWindow call from
        // inside WM_DESTROY or from a child's teardown does not send the destroy messages a second
        // time.
        if (w->state == WindowState::destroying) {
            return TRUE;
        }
        w->state = WindowState::destroying;
        // Timers go now rather than in forget_window_locked alone, so none fires for this window
        // while its destroy messages run.
        std::erase_if(w->queue->timers, [&](const Timer &t) { return t.hwnd == hWnd; });
        for (auto &[h, child] : s.windows) {
            if (child->parent == hWnd) {
                children.push_back(child->hwnd);
            }
        }
    }
    // Children are collected under the lock but destroyed after releasing it, since each recursive
    // call takes s.mu and sends its own messages; children therefore receive WM_DESTROY before
    // their parent.
    for (HWND child : children) {
        DestroyWindow(child);
    }
    call_procedure(hWnd, WM_DESTROY, 0, 0);
    call_procedure(hWnd, WM_NCDESTROY, 0, 0);
    std::lock_guard lk(s.mu);
    // Removal comes after WM_NCDESTROY, so the procedure can still read its window data during
    // both destroy messages.
    forget_window_locked(hWnd);
    return TRUE;
}

BOOL IsWindow(HWND hWnd) {
    std::unique_lock lk(state().mu);
    if (hWnd == kDesktop || find_window_locked(hWnd) != nullptr) {
        return TRUE;
    }
    // A window of another process is asked over remote_call; the record is copied first because
    // the pointer into the state is only valid while the lock is held.
    if (RemoteWindow *r = find_remote_locked(hWnd)) {
        RemoteWindow remote = *r;
        lk.unlock();
        return remote_call(remote, kRemoteIsWindow, 0) != 0 ? TRUE : FALSE;
    }
    return FALSE;
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
    std::lock_guard lk(state().mu);
    Window *w = find_window_locked(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (nIndex) {
        case GWLP_USERDATA:
            // Any index other than the four listed is refused with ERROR_INVALID_PARAMETER and
            // returns 0.
            return w->user_data;
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(w->proc);
        case GWL_STYLE:
            return static_cast<LONG_PTR>(w->style);
        case GWL_EXSTYLE:
            return static_cast<LONG_PTR>(w->ex_style);
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
    }
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    std::lock_guard lk(state().mu);
    Window *w = find_window_locked(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR previous;
    switch (nIndex) {
        case GWLP_USERDATA:
            previous = w->user_data;
            w->user_data = dwNewLong;
            break;
        case GWLP_WNDPROC:
            previous = reinterpret_cast<LONG_PTR>(w->proc);
            // A new procedure takes effect for the next message delivered; the epoch bump tells
            // code comparing the epoch that a procedure it cached may be stale.
            w->proc = reinterpret_cast<WNDPROC>(dwNewLong);
            state().window_epoch.fetch_add(1, std::memory_order_release);
            break;
        case GWL_STYLE:
            previous = static_cast<LONG_PTR>(w->style);
            w->style = static_cast<DWORD>(dwNewLong);
            break;
        case GWL_EXSTYLE:
            previous = static_cast<LONG_PTR>(w->ex_style);
            w->ex_style = static_cast<DWORD>(dwNewLong);
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
    }
    // The last error is cleared on success, so a caller can tell a previous value of 0 from a
    // failure, which also returns 0.
    SetLastError(0);
    return previous;
}

int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    std::lock_guard lk(state().mu);
    Window *w = find_window_locked(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpString == nullptr || nMaxCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // At most nMaxCount - 1 characters are copied to leave room for the terminator: a title
    // "Hello" with nMaxCount 4 yields "Hel" and returns 3.
    size_t n = std::min(w->title.size(), static_cast<size_t>(nMaxCount - 1));
    std::copy_n(w->title.data(), n, lpString);
    lpString[n] = u'\0';
    return static_cast<int>(n);
}

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    std::lock_guard lk(state().mu);
    Window *w = find_window_locked(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // A null string sets an empty title.
    w->title = lpString != nullptr ? lpString : u"";
    // Unpublishing and publishing again updates the published record to carry the new title.
    unpublish_window_locked(*w);
    publish_window_locked(*w);
    return TRUE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    std::lock_guard lk(state().mu);
    DWORD tid = 0;
    DWORD pid = 0;
    // A local window reports this process's id; a remote one reports the process and thread
    // recorded for it. An unknown handle returns 0 as the thread and writes 0 as the process.
    if (Window *w = find_window_locked(hWnd)) {
        tid = w->queue->thread_id;
        pid = static_cast<DWORD>(::getpid());
    } else if (RemoteWindow *r = find_remote_locked(hWnd)) {
        tid = r->thread_id;
        pid = static_cast<DWORD>(r->pid);
    } else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
    if (lpdwProcessId != nullptr) {
        *lpdwProcessId = pid;
    }
    return tid;
}

// WM_NCCREATE must answer TRUE here, or CreateWindowExW would abort every window whose procedure
// passes it on; WM_CLOSE destroys the window, and any other message returns 0.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
    switch (Msg) {
        case WM_NCCREATE:
            return TRUE;
        case WM_CLOSE:
            if (hWnd != nullptr) {
                DestroyWindow(hWnd);
            }
            return 0;
        default:
            return 0;
    }
}

// A null previous procedure gives 0 rather than a call.
LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return lpPrevWndFunc != nullptr ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    std::unique_lock lk(state().mu);
    // A remote window is checked before the local table, and the lock is released before
    // remote_call so the call does not block other threads.
    if (RemoteWindow *r = find_remote_locked(hWnd)) {
        RemoteWindow remote = *r;
        lk.unlock();
        return static_cast<BOOL>(remote_call(remote, kRemoteShow, static_cast<WPARAM>(nCmdShow)));
    }
    Window *w = find_window_locked(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    BOOL was_shown = w->shown ? TRUE : FALSE;
    // Any command except SW_HIDE counts as shown; the return value is the visibility before this
    // call, as ShowWindow reports it.
    w->shown = nCmdShow != SW_HIDE;
    record_window("ShowWindow", *w, {std::to_string(nCmdShow)});
    return was_shown;
}

BOOL UpdateWindow(HWND hWnd) {
    std::lock_guard lk(state().mu);
    Window *w = find_window_locked(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only logs the call; there is no painting to perform.
    record_window("UpdateWindow", *w, {});
    return TRUE;
}

BOOL SetForegroundWindow(HWND hWnd) {
    std::unique_lock lk(state().mu);
    if (RemoteWindow *r = find_remote_locked(hWnd)) {
        RemoteWindow remote = *r;
        lk.unlock();
        return static_cast<BOOL>(remote_call(remote, kRemoteForeground, 0));
    }
    Window *w = find_window_locked(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only a local window becomes the active one; a remote one is handed to its process instead.
    state().active = hWnd;
    record_window("SetForegroundWindow", *w, {});
    return TRUE;
}

HWND GetActiveWindow() {
    std::lock_guard lk(state().mu);
    HWND active = state().active;
    Window *w = find_window_locked(active);
    record(compat::Log::ui, "GetActiveWindow",
           {w != nullptr ? compat::to_utf8(w->title) : std::string()});
    // The active window is still logged when it belongs to another thread, but only the thread
    // owning it gets its handle back; other threads get null.
    return w != nullptr && w->queue->thread_id == compat::current_thread_id() ? active : nullptr;
}

HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
    auto id = reinterpret_cast<uintptr_t>(lpCursorName);
    // Only integer ids from 32512 to 32651 with a null instance are accepted, and the returned
    // handle is the id itself.
    if (hInstance != nullptr || !IS_INTRESOURCE(lpCursorName) || id < 32512 || id > 32651) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HCURSOR>(id);
}

HMENU LoadMenuW(HINSTANCE hInstance, LPCWSTR lpMenuName) {
    if (lpMenuName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The menu handle is the resource handle itself; a missing resource returns null with
    // ERROR_RESOURCE_NAME_NOT_FOUND.
    HRSRC found = FindResourceW(hInstance, lpMenuName, RT_MENU);
    if (found == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    return reinterpret_cast<HMENU>(found);
}

namespace {

// One entry of an RT_ACCELERATOR table: flags, key, command, padding.
struct Accelerator {
    // Only the first three words of each 8-byte entry are kept; the padding word is skipped.
    WORD flags;
    WORD key;
    WORD command;
};
constexpr WORD kAccelVirtKey = 0x01;
constexpr WORD kAccelShift = 0x04;
constexpr WORD kAccelControl = 0x08;
constexpr WORD kAccelAlt = 0x10;
// Set on the final entry of a table, which ends parsing even when bytes remain.
constexpr WORD kAccelLast = 0x80;
constexpr size_t kAccelEntrySize = 8;

// Tables by handle, made once per resource and kept for the process, as
// the system keeps a module's loaded tables.
std::mutex g_accel_mu;
// Allocated on first use and never freed, so the tables remain valid for the whole process.
std::map<HACCEL, std::vector<Accelerator>> *g_accel_tables = nullptr;

// Resource data is little-endian: bytes 0x4E 0x00 read as 0x004E.
WORD le16(const uint8_t *p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}

}  // namespace

HACCEL LoadAcceleratorsW(HINSTANCE hInstance, LPCWSTR lpTableName) {
    if (lpTableName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HRSRC found = FindResourceW(hInstance, lpTableName, RT_ACCELERATOR);
    const auto *bytes =
        found != nullptr
            ? static_cast<const uint8_t *>(LockResource(LoadResource(hInstance, found)))
            : nullptr;
    DWORD size = found != nullptr ? SizeofResource(hInstance, found) : 0;
    // A table too short to hold even one entry counts as missing.
    if (bytes == nullptr || size < kAccelEntrySize) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::vector<Accelerator> table;
    // Parsing stops at the entry with the last flag or at the last full entry, whichever comes
    // first; a trailing fragment shorter than 8 bytes is ignored.
    for (size_t at = 0; at + kAccelEntrySize <= size; at += kAccelEntrySize) {
        WORD flags = le16(bytes + at);
        table.push_back(Accelerator{flags, le16(bytes + at + 2), le16(bytes + at + 4)});
        if ((flags & kAccelLast) != 0) {
            break;
        }
    }
    // The accelerator handle is the resource handle, so loading the same resource again yields the
    // same handle.
    auto handle = reinterpret_cast<HACCEL>(found);
    std::lock_guard lk(g_accel_mu);
    if (g_accel_tables == nullptr) {
        g_accel_tables = new std::map<HACCEL, std::vector<Accelerator>>;
    }
    // emplace keeps an existing entry, so a second load of the same table leaves the first parsed
    // copy in place.
    g_accel_tables->emplace(handle, std::move(table));
    return handle;
}

int TranslateAcceleratorW(HWND hWnd, HACCEL hAccTable, LPMSG lpMsg) {
    if (hWnd == nullptr || hAccTable == nullptr || lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const UINT message = lpMsg->message;
    // Virtual-key entries are matched against key-down messages and the others against character
    // messages; every other message returns 0 without looking at the table.
    const bool key = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
    const bool character = message == WM_CHAR || message == WM_SYSCHAR;
    if (!key && !character) {
        return 0;
    }
    // Bit 29 of a keyboard message's lParam is set when Alt is held down.
    const bool alt = (static_cast<uint64_t>(lpMsg->lParam) & (uint64_t{1} << 29)) != 0;
    WORD command = 0;
    bool matched = false;
    {
        std::lock_guard lk(g_accel_mu);
        if (g_accel_tables == nullptr || g_accel_tables->count(hAccTable) == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        for (const Accelerator &a : g_accel_tables->at(hAccTable)) {
            const bool virt = (a.flags & kAccelVirtKey) != 0;
            // An entry matches only when its kind, key and Alt flag all agree with the message; a
            // virtual-key entry that requires Shift or Control never matches, since the modifier
            // state is not checked here.
            if (virt != key || a.key != lpMsg->wParam || ((a.flags & kAccelAlt) != 0) != alt ||
                (virt && (a.flags & (kAccelShift | kAccelControl)) != 0)) {
                continue;
            }
            command = a.command;
            matched = true;
            break;
        }
    }
    if (!matched) {
        return 0;
    }
    // The table lock is released before sending, and the high word 1 in wParam marks the
    // WM_COMMAND as coming from an accelerator.
    SendMessageW(hWnd, WM_COMMAND, static_cast<WPARAM>(command) | (WPARAM{1} << 16), 0);
    return 1;
}

INT_PTR DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                        DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (lpTemplateName == nullptr || lpDialogFunc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // The template is only checked for existence; no controls are built from it.
    if (FindResourceW(hInstance, lpTemplateName, RT_DIALOG) == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    State &s = state();
    HWND dialog;
    {
        std::lock_guard lk(s.mu);
        // The dialog window is built directly, without WM_NCCREATE, WM_CREATE or publishing, and
        // uses the dialog class name; its DLGPROC is stored as the object so dialog_window_proc
        // can forward to it.
        auto w = std::make_shared<Window>();
        dialog = reinterpret_cast<HWND>(s.next_handle);
        s.next_handle += 4;
        w->hwnd = dialog;
        w->queue = current_queue_locked();
        w->proc = dialog_window_proc;
        w->object = reinterpret_cast<void *>(lpDialogFunc);
        w->class_name = u"#32770";
        // A parent that is not a local window is dropped and the dialog becomes top level.
        w->parent = find_window_locked(hWndParent) != nullptr ? hWndParent : nullptr;
        w->top_level = w->parent == nullptr;
        s.windows[reinterpret_cast<uintptr_t>(dialog)] = w;
    }
    // The user confirms at once: initialise, then OK.
    call_procedure(dialog, WM_INITDIALOG, 0, dwInitParam);
    auto ended = [&] {
        std::lock_guard lk(s.mu);
        Window *w = find_window_locked(dialog);
        return w == nullptr || w->dialog_ended;
    };
    // WM_INITDIALOG may already have called EndDialog, or destroyed the dialog; in either case no
    // OK command is sent.
    if (!ended()) {
        call_procedure(dialog, WM_COMMAND, static_cast<WPARAM>(IDOK), 0);
    }
    INT_PTR result = 0;
    {
        std::lock_guard lk(s.mu);
        if (Window *w = find_window_locked(dialog)) {
            // The result is whatever EndDialog stored; when the dialog window has already gone it
            // is 0.
            result = w->dialog_result;
        }
    }
    DestroyWindow(dialog);
    record(compat::Log::ui, "DialogBoxParamW",
           {resource_name(lpTemplateName), std::to_string(result)});
    return result;
}

BOOL EndDialog(HWND hDlg, INT_PTR nResult) {
    std::lock_guard lk(state().mu);
    Window *w = find_window_locked(hDlg);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only records the end and its result; DialogBoxParamW reads them and destroys the window
    // itself.
    w->dialog_ended = true;
    w->dialog_result = nResult;
    return TRUE;
}
