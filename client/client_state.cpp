/*
 * Holds the process-wide shared record, the network side's entry table and the scripts' data
 * centre, each made on the heap on first use and reached through accessor functions.
 * create_data_center makes the centre once; in doing so it makes the shared record, registers
 * reset_client_state as a reset hook and calls the network side's start when one is installed, so
 * the NetworkSide table has to be filled before that first call. The node id and the nick are only
 * touched through the setters and copiers here, which hold identity_lock.
 */
#include "client_state.h"

#include <cstdlib>
#include <cstring>

#include "kqwin32/machine.h"
#include "kqwin32/wininet.h"
#include "script_object.h"
#include "tray.h"

namespace client {

namespace {

SharedRecord *make_shared_record() {
    auto *shared = new SharedRecord();  // zeroed: no constructor of its own
    shared->product_id = kProductId;
    // Both balance request values and login_remember start at 1; the callbacks, network and every
    // other field start zero or null.
    shared->balance_request[0] = 1;
    shared->balance_request[1] = 1;
    shared->login_remember = 1;
    return shared;
}

LuaDataCenter *g_data_center = nullptr;

}  // namespace

SharedRecord &shared_record() {
    // A function-local static pointer: made on the first call under C++ static initialisation
    // rules and never deleted, so the record outlives static destructors.
    static SharedRecord *shared = make_shared_record();
    return *shared;
}

NetworkSide &network_side() {
    static NetworkSide *side = new NetworkSide{};
    return *side;
}

void set_node_id(SharedRecord *shared, const char *id, size_t size) {
    std::lock_guard<std::mutex> hold(shared->identity_lock);
    std::memset(shared->node_id, 0, sizeof shared->node_id);
    // At most 32 bytes are taken and the rest is zeroed, with no terminator required; size 40
    // copies 32 bytes, size 5 copies 5 and leaves 27 zeros.
    std::memcpy(shared->node_id, id, size < sizeof shared->node_id ? size : sizeof shared->node_id);
}

void copy_node_id(SharedRecord *shared, void *out, size_t size) {
    std::lock_guard<std::mutex> hold(shared->identity_lock);
    std::memcpy(out, shared->node_id,
                size < sizeof shared->node_id ? size : sizeof shared->node_id);
}

void set_user_nick(SharedRecord *shared, const char *nick, size_t length) {
    std::lock_guard<std::mutex> hold(shared->identity_lock);
    std::memset(shared->user_nick, 0, sizeof shared->user_nick);
    // Capped at 63 bytes, so the last of the 64 bytes stays NUL after the memset.
    std::memcpy(shared->user_nick, nick,
                length < sizeof shared->user_nick - 1 ? length : sizeof shared->user_nick - 1);
}

void copy_user_nick(SharedRecord *shared, char *out, size_t size) {
    std::lock_guard<std::mutex> hold(shared->identity_lock);
    size_t n = strnlen(shared->user_nick, sizeof shared->user_nick);
    // Leaves one byte for the terminator: a 10-byte nick copied with size 4 gives 3 bytes and a
    // NUL.
    n = n < size - 1 ? n : size - 1;
    std::memcpy(out, shared->user_nick, n);
    out[n] = '\0';
}

LuaDataCenter *create_data_center() {
    // Later calls return the same centre without starting the network side again.
    if (g_data_center != nullptr) {
        return g_data_center;
    }
    auto *center = new LuaDataCenter;
    std::memset(center->settings_path, 0, sizeof center->settings_path);
    center->work_block = static_cast<unsigned char *>(std::calloc(1, 824));
    center->login_handler = nullptr;
    center->balance_handler = nullptr;
    g_data_center = center;
    SharedRecord &shared = shared_record();
    // Test machine roots start with a fresh client state.
    compat::register_reset_hook(reset_client_state);
    // A null start means there is no network side; the centre is still made and returned.
    if (network_side().start != nullptr) {
        network_side().start(&shared);
    }
    return center;
}

LuaDataCenter *data_center() {
    return g_data_center;
}

void close_internet_session() {
    SharedRecord &shared = shared_record();
    // A check still running on the network thread keeps its session.
    if (shared.internet_session != nullptr && shared.update_check_running == 0) {
        InternetCloseHandle(static_cast<HINTERNET>(shared.internet_session));
        // Nulling the handle lets a later call skip the close.
        shared.internet_session = nullptr;
    }
}

void reset_client_state() {
    reset_script_object();
    reset_tray();
    SharedRecord &shared = shared_record();
    shared.login_pending = 0;
    shared.balance_pending = 0;
    shared.starting = 0;
    shared.node_initialised_byte = 0;
    shared.node_state = 0;
    shared.node_initialised = 0;
    std::memset(shared.data_path, 0, sizeof shared.data_path);
    // Empty id and nick go through the setters so the clears happen under identity_lock.
    set_node_id(&shared, "", 0);
    shared.user_id = 0;
    set_user_nick(&shared, "", 0);
    // The data centre may not have been made yet.
    if (g_data_center != nullptr) {
        std::memset(g_data_center->settings_path, 0, sizeof g_data_center->settings_path);
    }
}

}  // namespace client
