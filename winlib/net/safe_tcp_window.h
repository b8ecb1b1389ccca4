#pragma once

#include "kqwin32/atl.h"
#include "kqwin32/windows.h"

namespace kq::win32::net {

class asyn_tcp_socket;

inline constexpr UINT socket_event_message = 0x401;
inline constexpr UINT lookup_done_message = 0x402;
inline constexpr UINT deferred_error_message = 0x403;

// The hidden window an asyn_tcp_socket owns: Winsock posts its notifications
// here. The socket may go away inside any message, so the window outlives it
// until its final message when asked to.
class safe_tcp_window : public CWindowImpl<safe_tcp_window> {
  public:
    explicit safe_tcp_window(asyn_tcp_socket *owner) : owner_(owner) {}

    bool create();
    // Detaches the socket and destroys the window; the object deletes itself
    // once no message of it is being processed.
    void destroy();

    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT &lResult,
                              DWORD dwMsgMapID = 0) override;
    void OnFinalMessage(HWND) override;

  private:
    ~safe_tcp_window() override = default;

    asyn_tcp_socket *owner_;
    bool self_delete_ = false;
    bool in_destroy_ = false;
    int depth_ = 0;  // messages being processed
};

}  // namespace kq::win32::net
