/*
 * Drives the node library through the NodeApi record for the script commands and turns its answers
 * into fixed-size result records. A start checks every argument and converts the data path before
 * it touches a running node, then runs uninit, init, set_user_id, start and the speed resets in
 * that order. Along the way it keeps the shared record's starting, node_initialised and node_state
 * fields current. Stop and logout write node_state directly, while the status query reconciles
 * node_state with what the node reports through a compare-and-swap. The query functions zero their
 * output first and fall back to zeros when an entry is null or fails.
 */
#include "node_control.h"

#include <cJSON.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_state.h"
#include "kqwin32/windows.h"
#include "kqwin32/winsock.h"
#include "node_api.h"
#include "util/file_version.h"

namespace client {

// The function-local static is zero-initialised on first use. The program and the tests fill this
// one instance in place, and every command reads it.
NodeApi &node_api() {
    static NodeApi api{};
    return api;
}

namespace {

// The data folder as the node library opens it: its path in the ANSI code
// page the node's file calls take (the host's path inside the root here).
std::optional<std::string> node_data_path(const std::u16string &folder) {
    // An empty optional means the folder has no host form; do_start refuses that, and an empty
    // result, as a bad argument.
    return compat::win32_to_host(folder);
}

constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Windows (OEM) text to UTF-16 and back through the conversion calls.
std::u16string oem_to_wide(const char *text) {
    // Two-pass conversion. With a null buffer and input length -1, the first call returns the size
    // including the terminator. For "ab", n is 3, so three units are written and the resize to 2
    // drops the copied terminator.
    int n = MultiByteToWideChar(CP_OEMCP, 0, text, -1, nullptr, 0);
    // A failed conversion gives an empty string, which do_start then refuses through
    // node_data_path.
    if (n <= 0) {
        return {};
    }
    std::u16string wide(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_OEMCP, 0, text, -1, wide.data(), n);
    wide.resize(static_cast<size_t>(n - 1));
    return wide;
}

// ANSI to UTF-8 into out (cap bytes, zeroed first; "" when it does not fit).
void ansi_to_utf8(const char *text, char *out, size_t cap) {
    std::memset(out, 0, cap);
    std::u16string wide;
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) {
        return;
    }
    wide.assign(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), n);
    // WideCharToMultiByte returns 0 when the UTF-8 text plus its terminator needs more than cap
    // bytes. It may already have written part of it, so the buffer is cleared again to give ""
    // rather than a cut text.
    if (WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out, static_cast<int>(cap), nullptr,
                            nullptr) == 0) {
        std::memset(out, 0, cap);
    }
}

// True only for a bare drive: a letter, a colon and at most one slash. "C:", "c:\" and "D:/"
// match, while "C:\x" and "1:" do not. do_start refuses such a path as the data folder.
bool is_drive_root(const char *path) {
    size_t n = std::strlen(path);
    bool letter =
        n >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return letter && path[1] == ':' && (n == 2 || (n == 3 && (path[2] == '\\' || path[2] == '/')));
}

// The executable's full path, read into a zeroed MAX_PATH buffer. It is used for the Run value and
// for the version resource.
std::u16string program_path() {
    char16_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Sets or deletes a Run value holding the quoted program path.
void write_run_value(const char16_t *name, bool set) {
    HKEY key = nullptr;
    // Opening the key under HKEY_LOCAL_MACHINE for KEY_SET_VALUE can fail. In that case nothing
    // changes and the caller sees no error.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
        return;
    }
    if (set) {
        // The path is quoted so that spaces in it survive, for example "C:\dir\app.exe" --autorun.
        // The size is given in bytes and counts the terminator: 20 characters give (20 + 1) * 2 =
        // 42.
        std::u16string value = u"\"" + program_path() + u"\" --autorun";
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    } else {
        RegDeleteValueW(key, name);
    }
    RegCloseKey(key);
}

// A missing key, a non-string value or a null object all give "". The text is cut to cap by
// copy_cut.
void copy_json_text(const cJSON *object, const char *key, char *out, size_t cap) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    const char *text = cJSON_IsString(item) ? item->valuestring : "";
    copy_cut(out, cap, text, std::strlen(text));
}

// A number is clamped to int32. A missing key, a non-number or a null object gives 0.
int32_t json_int(const cJSON *object, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? clamp_to_i32(item->valuedouble) : 0;
}

// Each "err_code" key becomes "ret": 0, "code", so {"err_code": 5} turns into {"ret": 0, "code":
// 5}. The search resumes after the inserted text, so the scan only moves forward.
std::string replace_err_code(std::string text) {
    const std::string from = "\"err_code\"";
    const std::string to = "\"ret\": 0, \"code\"";
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

bool quota_from_text(const char *text, uint64_t *quota) {
    // errno is cleared so that an ERANGE can only come from this strtoll.
    errno = 0;
    char *end = nullptr;
    long long gib = std::strtoll(text, &end, 10);
    // The bound UINT64_MAX >> 30 keeps the shift by 30 from overflowing; "5" gives 5 << 30 =
    // 5368709120 bytes. Text without leading digits parses as 0 and so becomes the all-ones
    // unlimited value.
    if (errno == ERANGE || gib < 0 || static_cast<unsigned long long>(gib) > (UINT64_MAX >> 30)) {
        return false;
    }
    *quota = gib == 0 ? UINT64_MAX : static_cast<uint64_t>(gib) << 30;
    return true;
}

// With cap 0 the buffer is left untouched. Otherwise out is "" when get_file_version fails, and
// snprintf cuts a long result to cap.
void program_version_text(char *out, size_t cap, bool short_form) {
    if (cap == 0) {
        return;
    }
    out[0] = '\0';
    kq::version_parts v;
    if (!kq::get_file_version(program_path(), v)) {
        return;
    }
    if (short_form && v.build == 0 && v.revision == 0) {
        std::snprintf(out, cap, "%d.%d", v.major, v.minor);
    } else {
        std::snprintf(out, cap, "%d.%d.%d.%d", v.major, v.minor, v.build, v.revision);
    }
}

// Returns a result code, or on success whatever set_upload_speed(0) returned. starting is set only
// after every check has passed and is cleared on each return after that, so an early refusal
// leaves no flag behind.
int32_t do_start(const StartArgs &args) {
    SharedRecord &shared = shared_record();
    NodeApi &api = node_api();
    if (shared.starting) {
        return kResultPending;
    }
    if (!args.has_table || !args.path_valid) {
        return kResultBadArgument;
    }
    // Everything is checked before the running node is touched.
    char path[kPathBuffer] = {};
    // A data path from the script is converted to the OEM code page. Without one, the path stored
    // by the last successful start is reused.
    if (args.data_path[0] != u'\0') {
        if (WideCharToMultiByte(CP_OEMCP, 0, args.data_path, -1, path, sizeof path, nullptr,
                                nullptr) == 0) {
            return kResultBadArgument;
        }
    } else {
        copy_cut(path, sizeof path, shared.data_path, std::strlen(shared.data_path));
    }
    uint64_t quota = 0;
    // An empty path (none given and none stored), a drive root or an unparsable quota refuses the
    // start before the node is touched.
    if (path[0] == '\0' || is_drive_root(path) || !quota_from_text(args.space_limit, &quota)) {
        return kResultBadArgument;
    }
    // The OEM text goes back to UTF-16 so that node_data_path can produce the host path handed to
    // init.
    std::optional<std::string> host = node_data_path(oem_to_wide(path));
    if (!host || host->empty() || api.init == nullptr) {
        return kResultBadArgument;
    }
    // From here on, any failure leaves the node uninitialised or only initialised, never running.
    if (shared.node_initialised) {
        api.uninit();
        shared.node_initialised = 0;
        shared.node_initialised_byte = 0;
    }
    shared.starting = 1;
    (void)std::strtol(args.auto_start, nullptr, 10);
    // user_id values 0 and 0xFFFFFFFF count as no user. init still runs without one, but the check
    // after init then ends the start with kResultBadArgument.
    bool usable_id = shared.user_id != 0 && shared.user_id != 0xFFFFFFFFull;
    if (usable_id) {
        // The first gateway login then already carries the user.
        api.set_user_id(shared.user_id);
    }
    int rc =
        api.init(kProductId, nullptr, 0, host->c_str(), static_cast<int32_t>(host->size()), quota);
    if (rc != 0) {
        shared.starting = 0;
        // An init return of 12312 is reported as kResultInitBusy; any other nonzero code is
        // reported as kResultInitFailed.
        return rc == 12312 ? kResultInitBusy : kResultInitFailed;
    }
    shared.node_initialised = 1;
    shared.node_initialised_byte = 1;
    // The id is set again after init. A refusal here, or no usable id, leaves the node initialised
    // but not started.
    if (!usable_id || api.set_user_id(shared.user_id) != 0) {
        shared.starting = 0;
        return kResultBadArgument;
    }
    if (api.start() != 0) {
        shared.starting = 0;
        return kResultStartFailed;
    }
    // Both speeds are reset to 0 after start, but only the upload call's code becomes the result.
    int32_t result = api.set_upload_speed(0);
    api.set_deploy_speed(0);
    // The path is stored only after a successful start, and it becomes the fallback for the next
    // start without data_path.
    copy_cut(shared.data_path, sizeof shared.data_path, path, std::strlen(path));
    char node_id[sizeof shared.node_id] = {};
    api.get_zephid(node_id, sizeof node_id);
    set_node_id(&shared, node_id, sizeof node_id);
    // do_get_status later moves this state on to logged in or stopped, based on the node's own
    // reports.
    shared.node_state = kNodeRunning;
    shared.starting = 0;
    return result;
}

// node_state becomes kNodeStopped and kResultOk is returned even when the stop entry is missing.
int32_t do_stop() {
    if (node_api().stop != nullptr) {
        node_api().stop();
    }
    shared_record().node_state = kNodeStopped;
    return kResultOk;
}

// uninit runs only for an initialised node. The flags and the state are reset in every case, so
// the next do_start does not call uninit again.
int32_t do_logout() {
    SharedRecord &shared = shared_record();
    if (shared.node_initialised && node_api().uninit != nullptr) {
        node_api().uninit();
    }
    shared.node_initialised = 0;
    shared.node_initialised_byte = 0;
    shared.node_state = kNodeLoggedOut;
    return kResultOk;
}

// The first missing or refusing speed entry returns kResultLimitRefused before the Run value is
// touched. Negative limits are passed as -1. The Run value is named after the executable's file
// name, and auto_check_update and auto_start are not read.
int32_t do_set_config(const ConfigArgs &args) {
    NodeApi &api = node_api();
    if (!args.has_table) {
        return kResultBadArgument;
    }
    int32_t upload = args.upload_speed_limit < 0 ? -1 : args.upload_speed_limit;
    if (api.set_upload_speed == nullptr || api.set_upload_speed(upload) != 0) {
        return kResultLimitRefused;
    }
    int32_t deploy = args.deploy_speed_limit < 0 ? -1 : args.deploy_speed_limit;
    if (api.set_deploy_speed == nullptr || api.set_deploy_speed(deploy) != 0) {
        return kResultLimitRefused;
    }
    std::u16string path = program_path();
    write_run_value(PathFindFileNameW(path.c_str()), args.auto_run != 0);
    return kResultOk;
}

void do_get_status(StatusResult *out) {
    SharedRecord &shared = shared_record();
    NodeApi &api = node_api();
    std::memset(out, 0, sizeof *out);
    int32_t seen = shared.node_state.load();
    int32_t state = 0;
    int32_t error = 0;
    if (api.get_state == nullptr || api.get_state(&state, &error) != 0) {
        state = 0;
        error = 0;
    }
    bool running = api.get_status != nullptr && api.get_status() != 0;
    int32_t node = seen;
    // Stored stopped while the node reports running adopts state 1 as running and state 2 as
    // logged in. Stored running or logged in becomes stopped when not running, running for state 0
    // or 1, logged in for 2 and stopped above 2. A failed state read counts as state 0, and
    // kNodeLoggedOut is left as it is. Example: stored kNodeRunning, get_status nonzero, state 2
    // gives kNodeLoggedIn.
    if (node == kNodeStopped && running) {
        node = state == 1 ? kNodeRunning : state == 2 ? kNodeLoggedIn : node;
    } else if (node == kNodeRunning || node == kNodeLoggedIn) {
        if (!running) {
            node = kNodeStopped;
        } else if (state == 0 || state == 1) {
            node = kNodeRunning;
        } else if (state == 2) {
            node = kNodeLoggedIn;
        } else if (state > 2) {
            node = kNodeStopped;
        }
    }
    // Only from the state this call read: a login's 2 that the network thread
    // stored meanwhile stays, and the next call derives from it.
    if (node != seen) {
        shared.node_state.compare_exchange_strong(seen, node);
    }
    // The buffer is one byte larger than the shared field, leaving room for a terminator after a
    // nick of full length.
    char nick[sizeof shared.user_nick + 1] = {};
    copy_user_nick(&shared, nick, sizeof nick);
    ansi_to_utf8(nick, out->user_nick, sizeof out->user_nick);
    program_version_text(out->version, sizeof out->version, false);
    out->product_id = kProductId;
    // The low 32 bits of user_id are reinterpreted as signed, so 0xFFFFFFFF reads as -1.
    out->user_id = static_cast<int32_t>(static_cast<uint32_t>(shared.user_id));
    out->error_code = error;
    // The flag is 1 only when state is 3 and error is 4 together.
    out->out_limit_device = state == 3 && error == 4 ? 1 : 0;
    char host[257] = {};
    // Any gethostname failure leaves the hostname empty rather than partly filled.
    if (gethostname(host, 256) != 0) {
        host[0] = '\0';
    }
    ansi_to_utf8(host, out->hostname, sizeof out->hostname);
}

void do_get_rundata(RundataResult *out) {
    SharedRecord &shared = shared_record();
    NodeApi &api = node_api();
    std::memset(out, 0, sizeof *out);
    int32_t deploy = 0, upload = 0, max_upload = 0, max_deploy = 0;
    if (api.get_speed == nullptr ||
        api.get_speed(&deploy, &upload, &max_upload, &max_deploy) != 0) {
        deploy = upload = max_upload = max_deploy = 0;
    }
    uint64_t quota = 0, used = 0;
    if (api.get_current_space == nullptr || api.get_current_space(&quota, &used) != 0) {
        quota = used = 0;
    }
    double_backslashes(shared.data_path, sizeof shared.data_path, out->data_path,
                       sizeof out->data_path);
    out->deploy_speed = deploy;
    out->max_download_speed = max_deploy;
    out->max_upload_speed = max_upload;
    out->upload_speed = upload;
    // The quota is reported in GiB and the used space in MiB by shifting. A quota of 10 << 30
    // gives 10, and 3 << 20 bytes used gives 3. The unlimited quota UINT64_MAX gives 2^34 - 1.
    out->max_space_size_limit = static_cast<int64_t>(quota >> 30);
    out->used_size = static_cast<int64_t>(used >> 20);
}

int32_t do_get_client_info(ClientInfoResult *out) {
    SharedRecord &shared = shared_record();
    NodeApi &api = node_api();
    std::memset(out, 0, sizeof *out);
    // The short version is filled before any check, so it is the only field set when
    // kResultNotInitialised is returned.
    program_version_text(out->zeph_version_pr, sizeof out->zeph_version_pr, true);
    if (!shared.node_initialised || api.get_clientinfo == nullptr) {
        return kResultNotInitialised;
    }
    char *json = nullptr;
    int rc = api.get_clientinfo(&json);
    if (rc != 0) {
        // A nonzero code from the node is passed through unchanged. An unparsable document below
        // gives -1, with only the version filled.
        return rc;
    }
    // The text is copied before free_clientinfo releases the node's buffer, so parsing never reads
    // released memory.
    std::string text = json != nullptr ? json : "";
    if (json != nullptr && api.free_clientinfo != nullptr) {
        api.free_clientinfo(json);
    }
    cJSON *doc = cJSON_Parse(replace_err_code(std::move(text)).c_str());
    if (doc == nullptr) {
        return -1;
    }
    // A missing "result" or nested object leaves every lookup below at "" or 0, because the
    // helpers accept a null object.
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(doc, "result");
    copy_json_text(result, "user_id", out->user_id, sizeof out->user_id);
    copy_json_text(result, "zeph_id", out->zeph_id, sizeof out->zeph_id);
    copy_json_text(result, "zeph_version", out->zeph_version, sizeof out->zeph_version);
    copy_json_text(result, "zeph_run_start_time", out->zeph_run_start_time,
                   sizeof out->zeph_run_start_time);
    out->online_time_sec = json_int(result, "online_time_sec");
    out->zeph_product_id = json_int(result, "zeph_product_id");
    out->nat_type = json_int(result, "nat_type");
    // The script's upload_upper_pipes is the current pipe count.
    out->upload_upper_pipes =
        json_int(cJSON_GetObjectItemCaseSensitive(result, "upload_info"), "upload_cur_pipes");
    const cJSON *ptl = cJSON_GetObjectItemCaseSensitive(result, "ptl_info");
    copy_json_text(ptl, "sn_ip", out->sn_ip, sizeof out->sn_ip);
    // The 16-bit cast wraps ports outside 0 to 65535; for example, 65536 becomes 0.
    out->sn_port = static_cast<uint16_t>(json_int(ptl, "sn_port"));
    cJSON_Delete(doc);
    return 0;
}

// Empties the profile file by deleting and recreating it. The base folder is the Public known
// folder, or the common application data folder where shell32 has no SHGetKnownFolderPath. Loading
// the function by name lets the program run without it.
void clear_profile() {
    char16_t base[MAX_PATH] = {};
    bool have_base = false;
    using KnownFolderFn = HRESULT(WINAPI *)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR *);
    HMODULE shell = LoadLibraryW(u"shell32.dll");
    auto known =
        shell != nullptr
            ? reinterpret_cast<KnownFolderFn>(GetProcAddress(shell, "SHGetKnownFolderPath"))
            : nullptr;
    if (known != nullptr) {
        PWSTR folder = nullptr;
        if (known(FOLDERID_Public, 0, nullptr, &folder) == S_OK && folder != nullptr) {
            size_t n = compat::u16len(folder);
            if (n < MAX_PATH) {
                std::memcpy(base, folder, (n + 1) * sizeof(char16_t));
                have_base = true;
            }
        }
        // CoTaskMemFree accepts null, so the buffer is freed whether the lookup succeeded or not.
        CoTaskMemFree(folder);
    }
    if (shell != nullptr) {
        FreeLibrary(shell);
    }
    // The fallback runs only when the function is missing, not when a present function fails.
    if (known == nullptr) {
        have_base = SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, base) == S_OK;
    }
    if (!have_base) {
        return;
    }
    std::u16string file =
        std::u16string(base) + u"\\Quillon Network\\ZEPH_KERNEL\\zeph_210\\Profiles\\zeph.cfg";
    if (file.size() >= MAX_PATH) {
        return;
    }
    DeleteFileW(file.c_str());
    // "a+" creates the file again, so an empty profile remains after the delete.
    if (FILE *f = _wfopen(file.c_str(), u"a+")) {
        std::fclose(f);
    }
}

void set_link_number(int32_t n) {
    if (node_api().set_max_uploading_connection_num != nullptr) {
        node_api().set_max_uploading_connection_num(n);
    }
}

}  // namespace client
