// Every Lua C function here keeps only plain values on its C stack: a Lua
// error unwinds with longjmp, which runs no destructor. Work that needs C++
// objects is done by the command workers, which never call Lua.
#include "script_object.h"

#include <cstdio>
#include <cstring>

#include "client_text.h"
#include "kqwin32/windows.h"
#include "local_commands.h"
#include "node_control.h"
#include "tray.h"

namespace client {

namespace {

// Label given to KQLRT_LuaCall for every callback except tray events, which carry their own label.
constexpr char16_t kBridgeLabel[] = u"LuaToolZeph::LuaLogCallBack";

// A script function kept in the Lua registry, together with the main state it belongs to. A null L
// or a ref of LUA_NOREF means there is nothing to call.
struct Slot {
    lua_State *L;  // the main state of the script that set it
    int ref;
    int extra_ref;  // the update slot's extra value
};

// One slot per callback kind. Each stays zero-initialised until set_slot or clear_slot runs, and
// its null L keeps call_slot from using it.
Slot g_login_slot;
Slot g_balance_slot;
Slot g_update_slot;
Slot g_tray_slot;
// Set through set_silent_start; GetAutorunState reads it once and clears it.
bool g_silent_start = false;
// The number of registry references the slots hold, which script_slot_refs reports.
// disarm_script_slots resets it to 0 without unreferencing anything.
int g_slot_refs = 0;

class LuaToolZeph {
  public:
    virtual ~LuaToolZeph() = default;
};

LuaToolZeph *g_tool = nullptr;

// Creates one LuaToolZeph on the first call and returns that same object on every later call; it
// is never freed here.
void *tool_factory(void *) {
    if (g_tool == nullptr) {
        g_tool = new LuaToolZeph;
    }
    return g_tool;
}

// True while the slot has a state for which KQLRT_GetMainState still answers. Both call_slot and
// release_slot check this before touching L.
bool live(const Slot &slot) {
    return slot.L != nullptr && KQLRT_GetMainState(slot.L) != nullptr;
}

// Only real references are released and counted down. The ref is always left at LUA_NOREF, so a
// second call does nothing.
void unref(lua_State *L, int *ref) {
    if (*ref != LUA_NOREF && *ref != LUA_REFNIL) {
        luaL_unref(L, LUA_REGISTRYINDEX, *ref);
        g_slot_refs--;
    }
    *ref = LUA_NOREF;
}

void clear_slot(Slot *slot) {
    slot->L = nullptr;
    slot->ref = LUA_NOREF;
    slot->extra_ref = LUA_NOREF;
}

// Releases the slot's references while its host is open, then forgets it.
void release_slot(Slot *slot) {
    if (live(*slot)) {
        unref(slot->L, &slot->ref);
        unref(slot->L, &slot->extra_ref);
    }
    clear_slot(slot);
}

// luaL_ref pops the pushed copy. A nil value yields LUA_REFNIL, which is not counted.
int take_ref(lua_State *L, int index) {
    lua_pushvalue(L, index);
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    if (ref != LUA_REFNIL) {
        g_slot_refs++;
    }
    return ref;
}

// Keeps the function at index (and the value at extra_index when given) in
// slot; a non-function leaves the slot as it was.
void set_slot(lua_State *L, int index, int extra_index, Slot *slot) {
    if (lua_type(L, index) != LUA_TFUNCTION) {
        return;
    }
    lua_State *main = KQLRT_GetMainState(L);
    if (main == nullptr) {
        return;
    }
    // The old references are released before new ones are taken, so a slot never holds two
    // functions. L is the main state, not the calling thread, so callbacks run on a state that
    // outlives a coroutine.
    release_slot(slot);
    slot->ref = take_ref(L, index);
    slot->extra_ref = extra_index != 0 ? take_ref(L, extra_index) : LUA_NOREF;
    slot->L = main;
}

// ---- Callbacks into the scripts, each inside lua_cpcall so that a failing
// push cannot escape unprotected.

struct CallbackArgs {
    // Which fields are read depends on kind: result for 0 and 2, record for 1, the texts for 2 and
    // 3, x and y for 3.
    const Slot *slot;
    int kind;  // 0 login, 1 balance, 2 update, 3 tray
    int32_t result;
    const BalanceRecord *record;
    const char *text1;
    const char *text2;
    int32_t x, y;
};

// The double is clamped to int32 before it becomes a Lua integer.
void set_number_field(lua_State *L, const char *key, double value) {
    lua_pushstring(L, key);
    lua_pushinteger(L, clamp_to_i32(value));
    lua_settable(L, -3);
}

int run_callback(lua_State *L) {
    // The only argument lua_cpcall passes is the light userdata. settop(0) removes it, so the
    // function pushed next sits at index 1 with its arguments after it.
    auto *a = static_cast<CallbackArgs *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, a->slot->ref);
    int nargs = 1;
    const char16_t *label = kBridgeLabel;
    switch (a->kind) {
        case 0:
            lua_pushinteger(L, a->result);
            break;
        case 1:
            lua_createtable(L, 0, 0);
            set_number_field(L, "TODAY_ORVAN", a->record->TODAY_ORVAN);
            set_number_field(L, "POWER", a->record->POWER);
            set_number_field(L, "USER_LEFT_ORVAN", a->record->USER_LEFT_ORVAN);
            set_number_field(L, "CUR_ORVAN_PROCESS", a->record->CUR_ORVAN_PROCESS);
            set_number_field(L, "HISTORY_ORVAN", a->record->HISTORY_ORVAN);
            break;
        case 2:
            lua_pushinteger(L, a->result);
            lua_pushstring(L, a->text1 != nullptr ? a->text1 : "");
            lua_pushstring(L, a->text2 != nullptr ? a->text2 : "");
            // The update callback receives the value stored with the slot as its fourth argument.
            lua_rawgeti(L, LUA_REGISTRYINDEX, a->slot->extra_ref);
            nargs = 4;
            break;
        default:
            lua_pushstring(L, a->text1);
            lua_pushinteger(L, a->x);
            lua_pushinteger(L, a->y);
            nargs = 3;
            label = u"CLuaNotifyIcon::OnNofityIconEvent";
            break;
    }
    KQLRT_LuaCall(L, nargs, 0, label);
    return 0;
}

// The stack top is saved and restored, so the host's stack is the same afterwards whether the
// protected call failed or not.
void call_slot(CallbackArgs *args) {
    const Slot &slot = *args->slot;
    // A closed host's state is freed memory: never touch it.
    if (!live(slot) || slot.ref == LUA_NOREF) {
        return;
    }
    int top = lua_gettop(slot.L);
    lua_cpcall(slot.L, run_callback, args);
    lua_settop(slot.L, top);
}

// ---- Argument readers.

void field_text(lua_State *L, const char *key, char *buf, size_t cap) {
    // Expects the table on top of the stack. A missing or non-text field passes no text to
    // copy_cut, and the lookup's value is popped again.
    lua_pushstring(L, key);
    lua_gettable(L, -2);
    size_t n = 0;
    const char *text = lua_isstring(L, -1) ? lua_tolstring(L, -1, &n) : nullptr;
    copy_cut(buf, cap, text, text != nullptr ? n : 0);
    lua_pop(L, 1);
}

int32_t field_number(lua_State *L, const char *key) {
    lua_pushstring(L, key);
    lua_gettable(L, -2);
    // A missing or non-numeric field reads as 0 before clamping.
    double value = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return clamp_to_i32(value);
}

int32_t arg_number(lua_State *L, int index) {
    return clamp_to_i32(lua_tonumber(L, index));
}

// The text at index (nullptr and 0 when it is not a text or number).
const char *arg_text(lua_State *L, int index, size_t *n) {
    *n = 0;
    // lua_tolstring turns a number argument into a string in place, which is why numbers are
    // accepted as text.
    return lua_isstring(L, index) ? lua_tolstring(L, index, n) : nullptr;
}

// Leaves the table argument at index 2 on top; false without one.
bool table_arg(lua_State *L) {
    // settop(2) drops extra arguments or pads with nil, so the table, when present, is at index 2
    // and also on top.
    lua_settop(L, 2);
    return lua_istable(L, 2) != 0;
}

void set_text(lua_State *L, const char *key, const char *value) {
    lua_pushstring(L, key);
    lua_pushstring(L, value);
    lua_settable(L, -3);
}

void set_integer(lua_State *L, const char *key, lua_Integer value) {
    lua_pushstring(L, key);
    lua_pushinteger(L, value);
    lua_settable(L, -3);
}

// ---- Commands: each returns its result count.

// A command taking one text and giving nothing.
template <void (*Worker)(const char *, size_t)>
int text_command(lua_State *L) {
    // Index 2 is the first argument, because method_call has removed the command name.
    size_t n;
    const char *text = arg_text(L, 2, &n);
    Worker(text, n);
    return 0;
}

// A command taking one text and giving one integer.
template <int32_t (*Worker)(const char *, size_t)>
int text_query(lua_State *L) {
    size_t n;
    const char *text = arg_text(L, 2, &n);
    lua_pushinteger(L, Worker(text, n));
    return 1;
}

// A command without arguments giving one result code.
template <int32_t (*Worker)()>
int code_command(lua_State *L) {
    lua_pushinteger(L, Worker());
    return 1;
}

// A command keeping its function argument in a slot.
template <Slot *S>
int slot_command(lua_State *L) {
    set_slot(L, 2, 0, S);
    return 0;
}

int32_t is_number_query(const char *text, size_t n) {
    return is_number_text(text, n) ? 1 : 0;
}

int cmd_get_config_path(lua_State *L) {
    char path[kPathBuffer + 1];
    // The mode comes from the second argument, which is at index 3 once the name has been removed.
    config_path_command(arg_number(L, 3), path, sizeof path);
    lua_pushstring(L, path);
    return 1;
}

int cmd_auto_run(lua_State *L) {
    // The three outcomes become nil, 0 or 1. Any other outcome returns no result.
    switch (auto_run_command(arg_number(L, 2))) {
        case kAutoRunNil:
            lua_pushnil(L);
            return 1;
        case kAutoRunAbsent:
            lua_pushinteger(L, 0);
            return 1;
        case kAutoRunPresent:
            lua_pushinteger(L, 1);
            return 1;
        default:
            return 0;
    }
}

int cmd_clear_profile(lua_State *) {
    clear_profile();
    return 0;
}

int cmd_browse_for_folder(lua_State *L) {
    char folder[kPathBuffer * 3 + 1];
    browse_folder_command(folder, sizeof folder);
    lua_pushstring(L, folder);
    return 1;
}

int cmd_des_run(lua_State *L) {
    size_t n;
    const char *text = arg_text(L, 2, &n);
    int32_t mode = arg_number(L, 3);
    // Scratch owned by the collector, so an error below leaks nothing.
    auto *scratch = static_cast<unsigned char *>(lua_newuserdata(L, n + 1));
    if (n > 0) {
        std::memcpy(scratch, text, n);
    }
    scratch[n] = 0;
    des_run(scratch, n, mode);
    lua_pushstring(L, reinterpret_cast<const char *>(scratch));
    lua_remove(L, -2);
    return 1;
}

int cmd_notify_show(lua_State *) {
    tray_show();
    return 0;
}

int cmd_notify_hide(lua_State *) {
    tray_hide();
    return 0;
}

int cmd_set_notify_cb(lua_State *L) {
    // The tray callback is made before the script function is stored, and whether a function was
    // given does not matter.
    tray_make_callback();
    set_slot(L, 2, 0, &g_tray_slot);
    return 0;
}

int cmd_do_start(lua_State *L) {
    StartArgs args;
    std::memset(&args, 0, sizeof args);
    args.has_table = table_arg(L);
    // path_valid stays true when no data_path string is given, which makes do_start fall back to
    // the stored path; a path that fails to decode is refused.
    args.path_valid = true;
    if (args.has_table) {
        lua_pushstring(L, "data_path");
        lua_gettable(L, -2);
        size_t n = 0;
        const char *path = lua_isstring(L, -1) ? lua_tolstring(L, -1, &n) : nullptr;
        if (path != nullptr) {
            args.path_valid = decode_path_utf8(path, n, args.data_path, kPathBuffer);
        }
        lua_pop(L, 1);
        field_text(L, "productId", args.product_id, sizeof args.product_id);
        field_text(L, "space_limit_str", args.space_limit, sizeof args.space_limit);
        field_text(L, "userId", args.user_id, sizeof args.user_id);
        field_text(L, "autoStart", args.auto_start, sizeof args.auto_start);
    }
    lua_pushinteger(L, do_start(args));
    return 1;
}

// The checks run in a fixed order, so the code tells the first problem found: no table gives -1,
// then pending, then an empty name, then an empty password. The bridges are installed before the
// network side is checked, and the staged name and password are cut to the shared fields.
int32_t stage_login(bool has_table, const char *name, const char *password) {
    SharedRecord &shared = shared_record();
    if (!has_table) {
        return -1;
    }
    if (shared.login_pending) {
        return kResultPending;
    }
    if (name[0] == '\0') {
        return kResultUnknownAccount;
    }
    if (password[0] == '\0') {
        return kResultWrongPassword;
    }
    if (data_center() != nullptr) {
        data_center()->login_handler = login_bridge;
    }
    shared.login_callback = login_bridge;
    shared.login_user_data = nullptr;
    if (network_side().stage_login == nullptr) {
        return kResultLoginProtocol;
    }
    copy_cut(shared.login_user_name, sizeof shared.login_user_name, name, std::strlen(name));
    copy_cut(shared.login_password, sizeof shared.login_password, password, std::strlen(password));
    shared.login_remember = 1;
    return network_side().stage_login(&shared);
}

int cmd_do_ansy_login(lua_State *L) {
    char name[64];
    char password[64];
    name[0] = password[0] = '\0';
    bool has_table = table_arg(L);
    if (has_table) {
        field_text(L, "userName", name, sizeof name);
        field_text(L, "userPwd", password, sizeof password);
    }
    lua_pushinteger(L, stage_login(has_table, name, password));
    return 1;
}

// The bridges are installed even when the network side lacks the entry. Because that check comes
// first, a missing entry returns -1 even while a request is pending.
int32_t post_balance() {
    SharedRecord &shared = shared_record();
    if (data_center() != nullptr) {
        data_center()->balance_handler = balance_bridge;
    }
    shared.balance_callback = balance_bridge;
    if (network_side().post_balance == nullptr) {
        return -1;
    }
    if (shared.balance_pending) {
        return kResultPending;
    }
    return network_side().post_balance(&shared);
}

int cmd_do_set_config(lua_State *L) {
    ConfigArgs args;
    std::memset(&args, 0, sizeof args);
    args.has_table = table_arg(L);
    if (args.has_table) {
        args.upload_speed_limit = field_number(L, "upload_speed_limit");
        args.deploy_speed_limit = field_number(L, "deploy_speed_limit");
        args.auto_check_update = field_number(L, "auto_check_update");
        args.auto_run = field_number(L, "auto_run");
        args.auto_start = field_number(L, "auto_start");
    }
    lua_pushinteger(L, do_set_config(args));
    return 1;
}

int cmd_do_get_status(lua_State *L) {
    StatusResult status;
    do_get_status(&status);
    lua_createtable(L, 0, 0);
    set_text(L, "user_nick", status.user_nick);
    set_text(L, "version", status.version);
    set_integer(L, "product_id", status.product_id);
    set_integer(L, "userId", status.user_id);
    set_integer(L, "nErrorCode", status.error_code);
    set_integer(L, "OutLimitDevice", status.out_limit_device);
    set_text(L, "hostname", status.hostname);
    // The second result is always 0, whatever the node reported.
    lua_pushinteger(L, 0);
    return 2;
}

int cmd_do_get_rundata(lua_State *L) {
    RundataResult run;
    do_get_rundata(&run);
    lua_createtable(L, 0, 0);
    set_text(L, "data_path", run.data_path);
    set_integer(L, "deploy_speed", run.deploy_speed);
    set_integer(L, "max_download_speed", run.max_download_speed);
    set_integer(L, "max_space_size_limit", static_cast<lua_Integer>(run.max_space_size_limit));
    set_integer(L, "max_upload_speed", run.max_upload_speed);
    // ret and code are fixed at 0 and do not depend on the node's answers.
    set_integer(L, "ret", 0);
    set_integer(L, "upload_speed", run.upload_speed);
    set_integer(L, "used_size", static_cast<lua_Integer>(run.used_size));
    set_integer(L, "code", 0);
    lua_pushinteger(L, 0);
    return 2;
}

int cmd_do_get_client_info(lua_State *L) {
    ClientInfoResult info;
    int32_t result = do_get_client_info(&info);
    lua_createtable(L, 0, 0);
    set_text(L, "user_id", info.user_id);
    set_text(L, "zeph_id", info.zeph_id);
    set_text(L, "zeph_version_pr", info.zeph_version_pr);
    set_text(L, "zeph_version", info.zeph_version);
    set_text(L, "zeph_run_start_time", info.zeph_run_start_time);
    set_text(L, "sn_ip", info.sn_ip);
    set_integer(L, "online_time_sec", info.online_time_sec);
    set_integer(L, "zeph_product_id", info.zeph_product_id);
    set_integer(L, "sn_port", info.sn_port);
    set_integer(L, "upload_upper_pipes", info.upload_upper_pipes);
    set_integer(L, "nat_type", info.nat_type);
    // The table is returned even on failure, filled as far as do_get_client_info got, and followed
    // by its result code.
    lua_pushinteger(L, result);
    return 2;
}

int cmd_get_metrics(lua_State *L) {
    lua_pushinteger(L, GetSystemMetrics(SM_CXSCREEN));
    lua_pushinteger(L, GetSystemMetrics(SM_CYSCREEN));
    return 2;
}

void post_update_check() {
    if (network_side().post_update_check != nullptr) {
        network_side().post_update_check(&shared_record());
    }
}

int cmd_check_update(lua_State *L) {
    post_update_check();
    lua_pushinteger(L, 0);
    lua_pushinteger(L, 0);
    return 0;
}

void install_update_handler() {
    SharedRecord &shared = shared_record();
    // The bridge is stored in the shared record before the network side receives it.
    shared.update_callback = update_bridge;
    shared.update_user_data = nullptr;
    if (network_side().install_update_handler != nullptr) {
        network_side().install_update_handler(&shared);
    }
}

int cmd_set_check_update_cb(lua_State *L) {
    // SetCheckUpdateCB keeps its name at index 2, so the function is at index 3 and the extra
    // value at index 4.
    set_slot(L, 3, 4, &g_update_slot);
    install_update_handler();
    return 0;
}

int cmd_do_update(lua_State *) {
    if (network_side().start_updater != nullptr) {
        network_side().start_updater(&shared_record());
    }
    return 0;
}

int cmd_set_link_number(lua_State *L) {
    set_link_number(arg_number(L, 2));
    return 0;
}

void post_upload_info(const char *pr_version, const char *lib_version, int32_t link_number,
                      const char *zeph_id) {
    // Only the text "0" skips the post; an empty ZephId from a missing field is still posted.
    if (std::strcmp(zeph_id, "0") == 0) {
        return;
    }
    SharedRecord &shared = shared_record();
    // Each text is JSON-escaped, and snprintf cuts the document to the shared buffer. For example,
    // "1.0", "2.3", 8 and "ab" give {"pr_version": "1.0", "lib_version":"2.3", "link_number":"8",
    // "ZephId":"ab" }.
    std::snprintf(shared.upload_info, sizeof shared.upload_info,
                  "{\"pr_version\": \"%s\", \"lib_version\":\"%s\", \"link_number\":\"%d\", "
                  "\"ZephId\":\"%s\" }",
                  json_escape(pr_version).c_str(), json_escape(lib_version).c_str(), link_number,
                  json_escape(zeph_id).c_str());
    if (network_side().post_upload_info != nullptr) {
        network_side().post_upload_info(&shared);
    }
}

int cmd_upload_info(lua_State *L) {
    char pr_version[100], lib_version[100], zeph_id[100];
    pr_version[0] = lib_version[0] = zeph_id[0] = '\0';
    int32_t link_number = 0;
    if (table_arg(L)) {
        field_text(L, "pr_version", pr_version, sizeof pr_version);
        field_text(L, "lib_version", lib_version, sizeof lib_version);
        link_number = field_number(L, "link_number");
        field_text(L, "ZephId", zeph_id, sizeof zeph_id);
    }
    post_upload_info(pr_version, lib_version, link_number, zeph_id);
    return 0;
}

int cmd_get_autorun_state(lua_State *L) {
    // A one-shot read: 1 once after set_silent_start(true), then 0 until it is set again.
    bool was = g_silent_start;
    g_silent_start = false;
    lua_pushinteger(L, was ? 1 : 0);
    return 1;
}

struct Command {
    const char *name;
    lua_CFunction run;
    // When false, method_call removes the name before running the command, so arguments start at
    // index 2.
    bool keeps_name;  // the command name stays at index 2
};

const Command kCommands[] = {
    {"GetConfigPath", cmd_get_config_path, false},
    {"AutoRun", cmd_auto_run, false},
    {"OpenUrl", text_command<open_url_command>, false},
    {"IsNumber", text_query<is_number_query>, false},
    {"ClearProfile", cmd_clear_profile, false},
    {"ClearDir", text_command<clear_dir_command>, false},
    {"IsPathExist", text_query<path_exists_command>, false},
    {"BrowseForFolder", cmd_browse_for_folder, false},
    {"WriteUserInfo", text_command<write_user_info_command>, false},
    {"DesRun", cmd_des_run, false},
    {"writetempLog", text_command<write_temp_log_command>, false},
    {"NotifyShow", cmd_notify_show, false},
    {"NotifyHide", cmd_notify_hide, false},
    {"SetNotifyCB", cmd_set_notify_cb, false},
    {"DoStart", cmd_do_start, false},
    {"DoStop", code_command<do_stop>, false},
    {"SetLoginCB", slot_command<&g_login_slot>, false},
    {"DoAnsyLogin", cmd_do_ansy_login, false},
    {"DoLogout", code_command<do_logout>, false},
    {"SetGetOrvanCB", slot_command<&g_balance_slot>, false},
    {"DoAnsyGetOrvan", code_command<post_balance>, false},
    {"DoSetConfig", cmd_do_set_config, false},
    {"DoGetStatus", cmd_do_get_status, false},
    {"DoGetRundata", cmd_do_get_rundata, false},
    {"DoGetClientInfo", cmd_do_get_client_info, false},
    {"GetMetrics", cmd_get_metrics, false},
    {"CheckUpdate", cmd_check_update, false},
    {"SetCheckUpdateCB", cmd_set_check_update_cb, true},
    {"DoUpdate", cmd_do_update, false},
    {"SetLinkNumber", cmd_set_link_number, false},
    {"UpLoadInfo", cmd_upload_info, false},
    {"GetAutorunState", cmd_get_autorun_state, false},
};
// The count is fixed at compile time, so adding or removing a command requires updating this
// check.
static_assert(sizeof kCommands / sizeof kCommands[0] == 32);

int method_call(lua_State *L) {
    size_t n = 0;
    // Only a real string is matched, never a number. The match is exact in length and bytes, so
    // "DoStop" does not match "DoStopX".
    const char *name = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &n) : nullptr;
    if (name != nullptr) {
        for (const Command &command : kCommands) {
            if (std::strlen(command.name) == n && std::memcmp(command.name, name, n) == 0) {
                if (!command.keeps_name) {
                    lua_remove(L, 2);
                }
                return command.run(L);
            }
        }
    }
    // An unknown name or a non-string name gives a single nil result.
    lua_pushnil(L);
    return 1;
}

int method_add(lua_State *L) {
    size_t n;
    const char *text = arg_text(L, 2, &n);
    // The number argument is clamped to int32 before one is added, and the sum is returned.
    lua_Integer value = static_cast<lua_Integer>(arg_number(L, 3)) + 1;
    if (FILE *f = _wfopen(u"D:\\123456.txt", u"r+")) {
        if (n > 0) {
            std::fwrite(text, 1, n, f);
        }
        std::fclose(f);
    }
    lua_pushinteger(L, value);
    return 1;
}

// The null entry ends the method list.
const KQLRT_METHOD kMethods[] = {
    {"Add", method_add, nullptr},
    {"Call", method_call, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int register_script_object(KQLRT_ENV *env) {
    // tool_factory supplies the object for "ZEPH.OBJ"; its methods are Add and Call.
    KQLRT_GLOBAL_OBJ object{tool_factory, nullptr, "ZEPH.OBJ", "ZEPH.Class", kMethods, nullptr};
    return KQLRT_RegisterGlobalObj(env, object);
}

void set_silent_start(bool silent) {
    g_silent_start = silent;
}

bool silent_start() {
    return g_silent_start;
}

void login_bridge(int32_t result, void *) {
    CallbackArgs args{&g_login_slot, 0, result, nullptr, nullptr, nullptr, 0, 0};
    call_slot(&args);
}

// Only a successful result with a record reaches the script. Failures are dropped without a call.
void balance_bridge(int32_t result, const BalanceRecord *record, void *) {
    if (result != 0 || record == nullptr) {
        return;
    }
    CallbackArgs args{&g_balance_slot, 1, result, record, nullptr, nullptr, 0, 0};
    call_slot(&args);
}

void update_bridge(int32_t result, const char *version, const char *force, void *) {
    CallbackArgs args{&g_update_slot, 2, result, nullptr, version, force, 0, 0};
    call_slot(&args);
}

void tray_script_event(const char *event, int32_t x, int32_t y) {
    CallbackArgs args{&g_tray_slot, 3, 0, nullptr, event, nullptr, x, y};
    call_slot(&args);
}

// Unlike release_slot, this forgets the slots without touching their states. The reference count
// is zeroed to match.
void disarm_script_slots() {
    clear_slot(&g_login_slot);
    clear_slot(&g_balance_slot);
    clear_slot(&g_update_slot);
    clear_slot(&g_tray_slot);
    g_slot_refs = 0;
}

void reset_script_object() {
    disarm_script_slots();
    g_silent_start = false;
}

int script_slot_refs() {
    return g_slot_refs;
}

}  // namespace client
