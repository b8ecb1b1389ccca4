/*
 * Routes Winsock and timer messages of a hidden popup window to its owning socket, and keeps the
 * window object alive while a handler may be tearing the socket down. destroy clears owner_, so
 * later messages are swallowed. The object is then deleted in OnFinalMessage after the window
 * dies, or at once when there is no window and no message is in progress.
 */
#include "net/safe_tcp_window.h"

#include "net/asyn_tcp_socket.h"

namespace kq::win32::net {

bool safe_tcp_window::create() {
    return Create(::GetDesktopWindow(), RECT{}, u"asyn_tcp_socket", WS_POPUP) != nullptr;
}

void safe_tcp_window::destroy() {
    owner_ = nullptr;
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) {
        self_delete_ = true;
        // Inside WM_DESTROY the window is already going away, so only the deletion flag is set.
        if (!in_destroy_) {
            DestroyWindow();
        }
    } else if (depth_ > 0) {
        self_delete_ = true;
    } else {
        delete this;
    }
}

BOOL safe_tcp_window::ProcessWindowMessage(HWND, UINT uMsg, WPARAM wParam, LPARAM lParam,
                                           LRESULT &lResult, DWORD) {
    lResult = 0;
    switch (uMsg) {
        case WM_DESTROY:
            in_destroy_ = true;
            return TRUE;
        case WM_QUERYENDSESSION:
            lResult = owner_ != nullptr ? 1 : 0;
            return TRUE;
        case WM_TIMER:
        case socket_event_message:
        case lookup_done_message:
        case deferred_error_message:
            break;
        default:
            return FALSE;
    }
    if (owner_ == nullptr) {
        return TRUE;
    }
    ++depth_;
    // Copied first because a handler may call destroy, which clears owner_.
    asyn_tcp_socket *owner = owner_;
    if (uMsg == WM_TIMER) {
        // Only timer id 0 reaches the socket.
        if (wParam == 0) {
            owner->on_timer();
        }
    } else if (uMsg == socket_event_message) {
        owner->on_socket_message(wParam, lParam);
    } else if (uMsg == lookup_done_message) {
        owner->on_lookup_message(wParam, lParam);
    } else {
        owner->on_deferred_message(wParam);
    }
    --depth_;
    return TRUE;
}

void safe_tcp_window::OnFinalMessage(HWND) {
    if (self_delete_) {
        self_delete_ = false;
        delete this;
    }
}

}  // namespace kq::win32::net
