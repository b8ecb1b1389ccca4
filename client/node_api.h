// The node library's exports the client calls, as one record: the program
// fills it with the functions linked by its import table; tests fill it by
// path or with a recorder.
#pragma once

#include "zeph_client/zeph_client.h"

namespace client {

struct NodeApi {
    decltype(&::zeph_client_init) init;
    decltype(&::zeph_client_uninit) uninit;
    decltype(&::zeph_client_start) start;
    decltype(&::zeph_client_stop) stop;
    decltype(&::zeph_client_set_user_id) set_user_id;
    decltype(&::zeph_client_set_upload_speed) set_upload_speed;
    decltype(&::zeph_client_set_deploy_speed) set_deploy_speed;
    decltype(&::zeph_client_get_zephid) get_zephid;
    decltype(&::zeph_client_get_state) get_state;
    decltype(&::zeph_client_get_status) get_status;
    decltype(&::zeph_client_get_speed) get_speed;
    decltype(&::zeph_client_get_current_space) get_current_space;
    decltype(&::zeph_get_clientinfo) get_clientinfo;
    decltype(&::zeph_free_clientinfo) free_clientinfo;
    decltype(&::zeph_client_set_max_uploading_connection_num) set_max_uploading_connection_num;
};

// The record the commands call; all null until filled (a command then does
// nothing with the node and reports as the node's absence would).
NodeApi &node_api();

}  // namespace client
