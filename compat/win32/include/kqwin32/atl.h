// The ATL-style window classes the programs derive from: CWindow over a
// handle, CWindowImpl<T> with its message map, and the map macros. There are
// no thunks: the handle table keeps each window's object.
#pragma once

#include <string>

#include "kqwin32/windows.h"

namespace compat {

// The object the ATL layer keeps for a window (nullptr when none or the
// window is gone).
void *window_object(HWND hwnd);
// WindowProc attaches an object on a window's first message and passes nullptr at its final
// message, after which window_object returns nullptr.
void set_window_object(HWND hwnd, void *object);

}  // namespace compat

// Does not own the handle: copying copies only the handle, and destruction leaves the window
// alive.
class CWindow {
  public:
    HWND m_hWnd = nullptr;

    CWindow(HWND hWnd = nullptr) : m_hWnd(hWnd) {}
    operator HWND() const { return m_hWnd; }

    // These wrappers always call the wide (W) functions on m_hWnd.
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return ::PostMessageW(m_hWnd, message, wParam, lParam);
    }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer = nullptr) {
        return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
    }
    BOOL KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }
    BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
    BOOL DestroyWindow() { return ::DestroyWindow(m_hWnd); }
    BOOL IsWindow() const { return ::IsWindow(m_hWnd); }
};

// The protected non-virtual destructor prevents deletion through a CMessageMap pointer.
class CMessageMap {
  public:
    virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam,
                                      LRESULT &lResult, DWORD dwMsgMapID = 0) = 0;

  protected:
    ~CMessageMap() = default;
};

// A window whose messages go to T's message map. Create registers the class
// on first use. OnFinalMessage runs once after WM_NCDESTROY, when no message
// of the window is still being processed, so the object may delete itself
// there; nothing touches it afterwards.
template <class T, class TBase = CWindow>
class CWindowImpl : public TBase, public CMessageMap {
  public:
    CWindowImpl() = default;
    // Copies are refused because the handle table and creating_ hold this object's address.
    CWindowImpl(const CWindowImpl &) = delete;
    CWindowImpl &operator=(const CWindowImpl &) = delete;
    virtual ~CWindowImpl() = default;

    // A class name of this window type; T may declare its own with
    // DECLARE_WND_CLASS.
    static LPCWSTR GetWndClassName() {
        // The name is unique per instantiation, since it is built from the hex address of this
        // static.
        static const std::u16string name =
            u"ATL:" + compat::u16_from_uint(reinterpret_cast<uintptr_t>(&name), 16);
        return name.c_str();
    }

    HWND Create(HWND hWndParent, RECT rect = RECT{}, LPCWSTR szWindowName = nullptr,
                DWORD dwStyle = 0, DWORD dwExStyle = 0, UINT_PTR nID = 0,
                LPVOID lpCreateParam = nullptr) {
        // Runs once per instantiation. A class that already exists counts as success, but a failed
        // first registration makes every later Create return nullptr without retrying.
        static const bool registered = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = &CWindowImpl::WindowProc;
            wc.hInstance = compat::program_instance();
            wc.lpszClassName = T::GetWndClassName();
            return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
        }();
        if (!registered) {
            return nullptr;
        }
        // WindowProc binds this object on the window's first message. creating_ is cleared
        // afterwards even when creation fails.
        creating_ = this;
        HWND hwnd = ::CreateWindowExW(
            dwExStyle, T::GetWndClassName(), szWindowName, dwStyle, rect.left, rect.top,
            rect.right - rect.left, rect.bottom - rect.top, hWndParent,
            reinterpret_cast<HMENU>(nID), compat::program_instance(), lpCreateParam);
        creating_ = nullptr;
        return hwnd;
    }

    virtual WNDPROC GetWindowProc() { return &CWindowImpl::WindowProc; }
    virtual void OnFinalMessage(HWND) {}

    LRESULT DefWindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) {
        return ::DefWindowProcW(this->m_hWnd, uMsg, wParam, lParam);
    }

    // depth_ counts nested messages. If WM_NCDESTROY arrives during a nested SendMessage (depth
    // 2), cleanup waits until the outer call brings depth_ back to 0.
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
        auto *self = static_cast<CWindowImpl *>(compat::window_object(hWnd));
        if (self == nullptr) {
            // The first message of a window this thread is creating.
            self = creating_;
            if (self == nullptr) {
                return ::DefWindowProcW(hWnd, uMsg, wParam, lParam);
            }
            // Cleared here so another window created from inside these messages does not bind to
            // the same object.
            creating_ = nullptr;
            self->m_hWnd = hWnd;
            compat::set_window_object(hWnd, static_cast<CWindowImpl *>(self));
        }
        ++self->depth_;
        LRESULT lResult = 0;
        if (!self->ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, 0)) {
            lResult = ::DefWindowProcW(hWnd, uMsg, wParam, lParam);
        }
        if (uMsg == WM_NCDESTROY) {
            self->destroyed_ = true;
        }
        if (--self->depth_ == 0 && self->destroyed_) {
            // Fields are reset before OnFinalMessage because that call may delete self, after
            // which no member may be touched.
            self->destroyed_ = false;
            self->m_hWnd = nullptr;
            compat::set_window_object(hWnd, nullptr);
            self->OnFinalMessage(hWnd);  // may delete self
        }
        return lResult;
    }

  private:
    // thread_local means each thread binds only the windows it is creating itself.
    static inline thread_local CWindowImpl *creating_ = nullptr;
    int depth_ = 0;  // messages of this window being processed, nested
    bool destroyed_ = false;
};

// Create and the class registration call T::GetWndClassName, so this declaration in T replaces the
// generated name.
#define DECLARE_WND_CLASS(WndClassName) \
    static LPCWSTR GetWndClassName() {  \
        return WndClassName;            \
    }

// Handler entries go under case 0 until END_MSG_MAP closes the switch and the function. The void
// casts keep unused parameters quiet.
#define BEGIN_MSG_MAP(theClass)                                                   \
  public:                                                                         \
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, \
                              LRESULT &lResult, DWORD dwMsgMapID = 0) override {  \
        BOOL bHandled = TRUE;                                                     \
        (void)hWnd;                                                               \
        (void)uMsg;                                                               \
        (void)wParam;                                                             \
        (void)lParam;                                                             \
        (void)lResult;                                                            \
        (void)bHandled;                                                           \
        switch (dwMsgMapID) {                                                     \
            case 0:

// Entries are tried in order, and the first one that leaves bHandled TRUE wins. A handler that
// sets bHandled FALSE passes the message on, though lResult is already overwritten.
#define MESSAGE_HANDLER(msg, func)                      \
    if (uMsg == (msg)) {                                \
        bHandled = TRUE;                                \
        lResult = func(uMsg, wParam, lParam, bHandled); \
        if (bHandled) {                                 \
            return TRUE;                                \
        }                                               \
    }

#define MESSAGE_RANGE_HANDLER(msgFirst, msgLast, func)  \
    if (uMsg >= (msgFirst) && uMsg <= (msgLast)) {      \
        bHandled = TRUE;                                \
        lResult = func(uMsg, wParam, lParam, bHandled); \
        if (bHandled) {                                 \
            return TRUE;                                \
        }                                               \
    }

// Unmatched messages and nonzero map ids return FALSE, so WindowProc falls back to DefWindowProcW.
#define END_MSG_MAP() \
    break;            \
    default:          \
        break;        \
        }             \
        return FALSE; \
        }
