// The network thread and its two hidden message windows: requests go to the
// network window with PostMessageW, results come back to the main window
// with SendMessageW.
#pragma once

#include <cstdint>

#include "client_state.h"
#include "member_login.h"

namespace client::net {

enum : unsigned {
    WM_NET_LOGIN = 12135,
    WM_NET_QUERY_WHITE = 12136,
    WM_NET_GET_ORVAN = 12137,
    WM_NET_CHECK_UPDATE = 12138,
    WM_NET_UPLOAD_INFO = 12139,
    WM_MAIN_LOGIN_RESULT = 22135,
    WM_MAIN_WHITE_RESULT = 22136,
    WM_MAIN_ORVAN_RESULT = 22137,
    WM_MAIN_CHECK_UPDATE_RESULT = 22139,
};

// Fills the client's network-side entry points; before the data centre is
// made.
void install_network_side();

// Creation: Winsock, the product folder, the main window on the calling
// thread, the network thread and its window (waited for, bounded). 0, or
// an error code with the client left without network functions.
int start(SharedRecord *shared);

// Ends the thread and destroys both windows (for tests, which change the
// machine under a running process; the program never stops it).
void stop_for_tests();

// The last successful login's record.
member::LoginRecord last_login_record();

}  // namespace client::net
