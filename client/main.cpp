// kqvelmora: the process-wide objects made before the entry function, and
// the entry function. Everything else is in the client library.
#include <cstdlib>

#include "client_state.h"
#include "kqwin32/windows.h"
#include "kqwin32/winmain.h"
#include "network_thread.h"
#include "node_api.h"
#include "startup.h"
#include "tray.h"

namespace {

// The node library's exports as the import table binds them.
client::NodeApi linked_node_api() {
    return client::NodeApi{
        zeph_client_init,
        zeph_client_uninit,
        zeph_client_start,
        zeph_client_stop,
        zeph_client_set_user_id,
        zeph_client_set_upload_speed,
        zeph_client_set_deploy_speed,
        zeph_client_get_zephid,
        zeph_client_get_state,
        zeph_client_get_status,
        zeph_client_get_speed,
        zeph_client_get_current_space,
        zeph_get_clientinfo,
        zeph_free_clientinfo,
        zeph_client_set_max_uploading_connection_num,
    };
}

// Runs before main: with no machine root yet every Win32 call fails with
// 21, which these survive.
client::LuaDataCenter *const g_data_center = [] {
    client::node_api() = linked_node_api();
    client::net::install_network_side();
    return client::create_data_center();
}();

const UINT g_taskbar_created = [] {
    UINT message = RegisterWindowMessageW(u"TaskbarCreated");
    client::set_taskbar_created_message(message);
    return message;
}();

const int g_close_at_exit = std::atexit(client::close_internet_session);

}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int) {
    return client::run_client(hInstance, lpCmdLine);
}
