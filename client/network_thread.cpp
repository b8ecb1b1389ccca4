/*
 * Runs the network work on a thread of its own and reports results back through a second window.
 * start creates a hidden window on the calling thread, opens a WinINet session and spawns
 * thread_body, which creates the network window and pumps its messages. The stage and post
 * functions run on the caller's thread: they set a pending flag in the SharedRecord where there is
 * one, then post a request to the network window. Its handlers do the blocking calls and answer
 * with SendMessageW to the first window, whose handlers call the callbacks stored in the record.
 * g_state holds the one state, and its mutex guards the data both threads touch.
 */
#include "network_thread.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>

#include "kqwin32/atl.h"
#include "kqwin32/files.h"
#include "kqwin32/folders.h"
#include "kqwin32/objects.h"
#include "kqwin32/text.h"
#include "kqwin32/threads.h"
#include "kqwin32/windows.h"
#include "kqwin32/wininet.h"
#include "kqwin32/winsock.h"
#include "node_api.h"
#include "node_control.h"
#include "update_check.h"
#include "web_request.h"

namespace client::net {

namespace {

// How long creation waits for the network thread's window, in slices of
// real time (the wait must not shrink with a scaled clock).
constexpr DWORD kWindowWaitMs = 10000;
// Each slice sleeps 10000 / 1000 = 10 ms, so a wait polls at most 1000 times.
constexpr int kWindowWaitSlices = 1000;

// An ATL window that refuses a second WM_DESTROY and deletes itself after
// its last message.
template <class T>
class SafeWindowWrapper : public T {
  public:
    // WM_DESTROY goes through the base map once and is reported handled whatever the base
    // returned. A second WM_DESTROY before OnFinalMessage resets the flag trips the assert. Other
    // messages pass through unchanged.
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT &lResult,
                              DWORD dwMsgMapID = 0) override {
        if (uMsg == WM_DESTROY) {
            assert(!m_bOnDestroy && "!m_bOnDestroy");
            m_bOnDestroy = true;
            T::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, dwMsgMapID);
            return TRUE;
        }
        return T::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, dwMsgMapID);
    }

    // Deleting itself here means each wrapper must come from new, as in thread_body and start.
    // self_delete_ is cleared first so the delete runs at most once.
    void OnFinalMessage(HWND) override {
        m_bOnDestroy = false;
        if (self_delete_) {
            self_delete_ = false;
            delete this;
        }
    }

    bool m_bOnDestroy = false;

  private:
    bool self_delete_ = true;
};

struct NetWorkThread;
// Set by start and cleared by stop_for_tests; every helper checks it for null before use.
NetWorkThread *g_state = nullptr;

// Runs on the thread that called start. The SharedRecord pointer sits in wParam for login and
// white results but in lParam for balance and update results; the other parameter carries the
// result code or the version text.
class CMainThreadMsgHandle : public CWindowImpl<CMainThreadMsgHandle> {
  public:
    BEGIN_MSG_MAP(CMainThreadMsgHandle)
    MESSAGE_HANDLER(WM_MAIN_LOGIN_RESULT, OnLoginResult)
    MESSAGE_HANDLER(WM_MAIN_WHITE_RESULT, OnWhiteResult)
    MESSAGE_HANDLER(WM_MAIN_ORVAN_RESULT, OnOrvanResult)
    MESSAGE_HANDLER(WM_MAIN_CHECK_UPDATE_RESULT, OnUpdateResult)
    END_MSG_MAP()

  private:
    LRESULT OnLoginResult(UINT, WPARAM wParam, LPARAM lParam, BOOL &) {
        auto *shared = reinterpret_cast<SharedRecord *>(wParam);
        if (shared != nullptr && shared->login_callback != nullptr) {
            shared->login_callback(static_cast<int32_t>(lParam), shared->login_user_data);
        }
        return 0;
    }
    LRESULT OnWhiteResult(UINT, WPARAM wParam, LPARAM lParam, BOOL &) {
        auto *shared = reinterpret_cast<SharedRecord *>(wParam);
        if (shared != nullptr && shared->white_callback != nullptr) {
            shared->white_callback(static_cast<int32_t>(lParam), shared->white_user_data);
        }
        return 0;
    }
    // The result travels in wParam and is cast back, so -1 sent as WPARAM arrives as -1.
    LRESULT OnOrvanResult(UINT, WPARAM wParam, LPARAM lParam, BOOL &) {
        auto *shared = reinterpret_cast<SharedRecord *>(lParam);
        if (shared != nullptr && shared->balance_callback != nullptr) {
            shared->balance_callback(static_cast<int32_t>(wParam), &shared->balance,
                                     shared->balance_user_data);
        }
        return 0;
    }
    // wParam points at shared->update_version, which OnCheckUpdate fills before sending.
    LRESULT OnUpdateResult(UINT, WPARAM wParam, LPARAM lParam, BOOL &) {
        auto *shared = reinterpret_cast<SharedRecord *>(lParam);
        if (shared != nullptr && shared->update_callback != nullptr) {
            shared->update_callback(shared->update_result, reinterpret_cast<const char *>(wParam),
                                    shared->update_force, shared->update_user_data);
        }
        return 0;
    }
};

// Runs on the network thread, and its handlers may block on network calls. Each handler answers
// with SendMessageW, so this thread waits until the callback on the other thread has returned.
class CNetWorkThreadMsgHandle : public CWindowImpl<CNetWorkThreadMsgHandle> {
  public:
    BEGIN_MSG_MAP(CNetWorkThreadMsgHandle)
    MESSAGE_HANDLER(WM_NET_LOGIN, OnLogin)
    MESSAGE_HANDLER(WM_NET_QUERY_WHITE, OnQueryWhite)
    MESSAGE_HANDLER(WM_NET_GET_ORVAN, OnGetOrvan)
    MESSAGE_HANDLER(WM_NET_CHECK_UPDATE, OnCheckUpdate)
    MESSAGE_HANDLER(WM_NET_UPLOAD_INFO, OnUploadInfo)
    MESSAGE_HANDLER(WM_CLOSE, OnClose)
    END_MSG_MAP()

  private:
    LRESULT OnLogin(UINT, WPARAM wParam, LPARAM lParam, BOOL &);
    LRESULT OnQueryWhite(UINT, WPARAM wParam, LPARAM lParam, BOOL &);
    LRESULT OnGetOrvan(UINT, WPARAM wParam, LPARAM lParam, BOOL &);
    LRESULT OnCheckUpdate(UINT, WPARAM wParam, LPARAM lParam, BOOL &);
    LRESULT OnUploadInfo(UINT, WPARAM wParam, LPARAM lParam, BOOL &);
    // PostQuitMessage makes GetMessageW in thread_body return 0, which ends its loop.
    LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL &) {
        DestroyWindow();
        PostQuitMessage(0);
        return 0;
    }
};

struct NetWorkThread {
    // Atomic because thread_body writes it while other threads read it through network_hwnd.
    std::atomic<SafeWindowWrapper<CNetWorkThreadMsgHandle> *> network_window{nullptr};
    SafeWindowWrapper<CMainThreadMsgHandle> *main_window = nullptr;
    HANDLE m_hWorkThread = nullptr;
    // Manual-reset event that thread_body signals whether its window was created or not.
    HANDLE window_ready = nullptr;
    SharedRecord *shared = nullptr;
    update::UpdateRecord update{};
    std::mutex lock;  // the login record, the upload body and the update record
    member::LoginRecord login_record{};
    std::string upload_body;
};

// Process-wide copies of the staged password hash.
char g_password_md5_127[127];
char g_password_md5_63[63];

HWND main_hwnd() {
    return g_state != nullptr && g_state->main_window != nullptr ? g_state->main_window->m_hWnd
                                                                 : nullptr;
}

HWND network_hwnd() {
    if (g_state == nullptr) {
        return nullptr;
    }
    auto *window = g_state->network_window.load();
    return window != nullptr ? window->m_hWnd : nullptr;
}

// 0 maps to kResultOk and 100 to kResultOtherProduct; any other answer, such as -1, maps to
// kResultNotWhite.
int32_t white_result(int32_t answer) {
    return answer == 0 ? kResultOk : answer == 100 ? kResultOtherProduct : kResultNotWhite;
}

// strnlen bounds each length by its buffer, so a field without a terminator still yields at most
// its size. A non-zero return from login means it could not start and becomes
// kResultLoginProtocol.
int32_t run_login(SharedRecord *shared) {
    member::LoginOutcome outcome;
    size_t name_length = strnlen(shared->login_user_name, sizeof shared->login_user_name);
    size_t md5_length = strnlen(shared->login_password_md5, sizeof shared->login_password_md5);
    if (member::login(shared->login_user_name, name_length, shared->login_password_md5, md5_length,
                      &outcome) != 0) {
        return kResultLoginProtocol;
    }
    if (outcome.state != member::kLoggedIn) {
        // A finished but refused login has its error 2, 3 or 7 mapped to a specific result; any
        // other error gives kResultLoginRefused.
        switch (outcome.error) {
            case 2:
                return kResultUnknownAccount;
            case 3:
                return kResultWrongPassword;
            case 7:
                return kResultLoginRefusedState7;
            default:
                return kResultLoginRefused;
        }
    }
    {
        // Stored under the lock because last_login_record may read it from another thread.
        std::lock_guard<std::mutex> hold(g_state->lock);
        g_state->login_record = outcome.record;
    }
    // The nick is converted through UTF-16 into ANSI text before it is stored.
    std::string nick = compat::utf16_to_ansi(compat::to_utf16(outcome.record.nick));
    set_user_nick(shared, nick.data(), nick.size());
    shared->user_id = outcome.record.user_id;
    // The whitelist query runs only after a successful login, so its result becomes the login
    // result.
    int32_t result = white_result(web::query_white(outcome.record.user_id));
    if (result == kResultOk) {
        // Balance queries in OnGetOrvan require node_state above 1.
        shared->node_state = 2;
    }
    return result;
}

LRESULT CNetWorkThreadMsgHandle::OnLogin(UINT, WPARAM wParam, LPARAM lParam, BOOL &) {
    // wParam, the user-name pointer, is only tested for null; the inputs are read from the record
    // in lParam.
    if (wParam == 0 || lParam == 0) {
        return 0;
    }
    auto *shared = reinterpret_cast<SharedRecord *>(lParam);
    int32_t result = run_login(shared);
    ::SendMessageW(main_hwnd(), WM_MAIN_LOGIN_RESULT, reinterpret_cast<WPARAM>(shared), result);
    // Cleared only after the callback has returned, so stage_login keeps refusing with
    // kResultPending until then.
    shared->login_pending = 0;
    return 0;
}

LRESULT CNetWorkThreadMsgHandle::OnQueryWhite(UINT, WPARAM wParam, LPARAM lParam, BOOL &) {
    if (wParam == 0 || lParam == 0) {
        return 0;
    }
    auto *shared = reinterpret_cast<SharedRecord *>(lParam);
    // wParam is decimal text of the user id; text without leading digits gives 0.
    uint64_t user_id = std::strtoull(reinterpret_cast<const char *>(wParam), nullptr, 10);
    int32_t result = white_result(web::query_white(user_id));
    ::SendMessageW(main_hwnd(), WM_MAIN_WHITE_RESULT, reinterpret_cast<WPARAM>(shared), result);
    shared->login_pending = 0;
    return 0;
}

LRESULT CNetWorkThreadMsgHandle::OnGetOrvan(UINT, WPARAM wParam, LPARAM lParam, BOOL &) {
    if (wParam == 0 || lParam == 0) {
        return 0;
    }
    auto *shared = reinterpret_cast<SharedRecord *>(lParam);
    int32_t result = -1;
    // Without node_state above 1, no query is made and -1 is reported.
    if (shared->node_state > 1) {
        uint8_t node_id[12];
        copy_node_id(shared, node_id, sizeof node_id);
        result = web::query_balance(shared->user_id, node_id, &shared->balance);
    }
    ::SendMessageW(main_hwnd(), WM_MAIN_ORVAN_RESULT, static_cast<WPARAM>(result),
                   reinterpret_cast<LPARAM>(shared));
    shared->balance_pending = 0;
    return 0;
}

LRESULT CNetWorkThreadMsgHandle::OnCheckUpdate(UINT, WPARAM, LPARAM lParam, BOOL &) {
    if (lParam == 0) {
        return 0;
    }
    auto *shared = reinterpret_cast<SharedRecord *>(lParam);
    char version[64] = {};
    program_version_text(version, sizeof version, false);
    // The check works on a copy: "DoUpdate" may read the record meanwhile.
    update::UpdateRecord record;
    {
        std::lock_guard<std::mutex> hold(g_state->lock);
        record = g_state->update;
    }
    // Set around the check so that other readers of the record can see a check in progress.
    shared->update_check_running = 1;
    int32_t result = update::check_update(shared->internet_session, version,
                                          update::folder_of(update::program_path()), &record);
    shared->update_check_running = 0;
    {
        std::lock_guard<std::mutex> hold(g_state->lock);
        g_state->update = record;
    }
    shared->update_result = result;
    // snprintf truncates each text to its field and always terminates it.
    std::snprintf(shared->update_version, sizeof shared->update_version, "%s", record.new_version);
    std::snprintf(shared->update_force, sizeof shared->update_force, "%s", record.force_update);
    ::SendMessageW(main_hwnd(), WM_MAIN_CHECK_UPDATE_RESULT,
                   reinterpret_cast<WPARAM>(shared->update_version),
                   reinterpret_cast<LPARAM>(shared));
    return 0;
}

LRESULT CNetWorkThreadMsgHandle::OnUploadInfo(UINT, WPARAM, LPARAM lParam, BOOL &) {
    if (lParam == 0) {
        return 0;
    }
    // The body is copied under the lock, so post_report works on a stable string even if
    // post_upload_info replaces it meanwhile.
    std::string body;
    {
        std::lock_guard<std::mutex> hold(g_state->lock);
        body = g_state->upload_body;
    }
    web::post_report(body.c_str());
    return 0;
}

// The window is created on this thread so that its messages are dispatched here. window_ready is
// signalled on failure too, so start stops waiting at once and then sees no network window.
unsigned WINAPI thread_body(void *argument) {
    auto *state = static_cast<NetWorkThread *>(argument);
    assert(state != nullptr && "lpNetWorkThread");
    auto *window = new SafeWindowWrapper<CNetWorkThreadMsgHandle>;
    if (window->Create(GetDesktopWindow(), RECT{}, nullptr, WS_POPUP) == nullptr) {
        delete window;
        SetEvent(state->window_ready);
        return 1;
    }
    state->network_window = window;
    SetEvent(state->window_ready);
    MSG msg;
    int failures = 0;
    // Ends with WM_QUIT (tests) or the process; a run of failed reads ends
    // it too rather than spinning.
    for (;;) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            break;
        }
        // GetMessageW returns -1 on error; 101 errors in a row end the loop, and any good message
        // resets the count.
        if (got == -1) {
            if (++failures > 100) {
                break;
            }
            continue;
        }
        failures = 0;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // With the pointer cleared, network_ready is false and later requests are not posted.
    state->network_window = nullptr;
    return 0;
}

bool network_ready(SharedRecord *shared) {
    return shared->network_up != 0 && g_state != nullptr && network_hwnd() != nullptr;
}

int32_t stage_login(SharedRecord *shared) {
    if (!network_ready(shared)) {
        return kResultLoginProtocol;
    }
    uint8_t idle = 0;
    // compare_exchange makes the test and the set one step, so two callers cannot both stage a
    // login.
    if (!shared->login_pending.compare_exchange_strong(idle, 1)) {
        return kResultPending;
    }
    char md5[33];
    // The digest is 32 hex digits plus a terminator, which fits every copy below, the smallest of
    // which holds 63 bytes.
    member::md5_hex(shared->login_password,
                    strnlen(shared->login_password, sizeof shared->login_password), md5);
    std::snprintf(shared->login_password_md5, sizeof shared->login_password_md5, "%s", md5);
    std::snprintf(g_password_md5_127, sizeof g_password_md5_127, "%s", md5);
    std::snprintf(g_password_md5_63, sizeof g_password_md5_63, "%s", md5);
    if (!PostMessageW(network_hwnd(), WM_NET_LOGIN,
                      reinterpret_cast<WPARAM>(shared->login_user_name),
                      reinterpret_cast<LPARAM>(shared))) {
        // Releases the flag because no handler will run to clear it.
        shared->login_pending = 0;
        return kResultLoginProtocol;
    }
    return kResultOk;
}

int32_t post_balance(SharedRecord *shared) {
    if (!network_ready(shared)) {
        return -1;
    }
    uint8_t idle = 0;
    if (!shared->balance_pending.compare_exchange_strong(idle, 1)) {
        return kResultPending;
    }
    // The node learns its id from the gateway after the start.
    if (shared->node_state > 2 && node_api().get_zephid != nullptr) {
        char id[32] = {};
        if (node_api().get_zephid(id, sizeof id) == 0) {
            set_node_id(shared, id, sizeof id);
        }
    }
    if (!PostMessageW(network_hwnd(), WM_NET_GET_ORVAN,
                      reinterpret_cast<WPARAM>(shared->balance_request),
                      reinterpret_cast<LPARAM>(shared))) {
        shared->balance_pending = 0;
        return -1;
    }
    return kResultOk;
}

void post_update_check(SharedRecord *shared) {
    // No pending flag here, and a failed post is ignored.
    if (network_ready(shared)) {
        PostMessageW(network_hwnd(), WM_NET_CHECK_UPDATE, 0, reinterpret_cast<LPARAM>(shared));
    }
}

void post_upload_info(SharedRecord *shared) {
    if (!network_ready(shared)) {
        return;
    }
    {
        // Copied under the lock before posting, so the handler reads a complete body.
        std::lock_guard<std::mutex> hold(g_state->lock);
        g_state->upload_body.assign(shared->upload_info,
                                    strnlen(shared->upload_info, sizeof shared->upload_info));
    }
    PostMessageW(network_hwnd(), WM_NET_UPLOAD_INFO, 0, reinterpret_cast<LPARAM>(shared));
}

void start_updater(SharedRecord *) {
    if (g_state != nullptr) {
        update::UpdateRecord record;
        {
            std::lock_guard<std::mutex> hold(g_state->lock);
            // Copied under the lock because OnCheckUpdate may replace the record at the same time.
            record = g_state->update;
        }
        update::start_updater(record, update::program_path());
    }
}

// Waits for handle at most kWindowWaitMs of real time.
void wait_real_time(HANDLE handle) {
    // A zero timeout only polls, so the loop stops at the first slice in which the handle is
    // signalled.
    for (int i = 0; i < kWindowWaitSlices && WaitForSingleObject(handle, 0) == WAIT_TIMEOUT; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWindowWaitMs / kWindowWaitSlices));
    }
}

void make_product_folder() {
    char16_t roaming[1024] = {};
    // On any failure to find the roaming application-data folder, nothing is created.
    if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, roaming) != 0) {
        return;
    }
    std::u16string marvane = std::u16string(roaming) + u"\\Marvane";
    // The parent is created first because CreateDirectoryW makes one level; its failure, for
    // example when the folder already exists, is ignored.
    CreateDirectoryW(marvane.c_str(), nullptr);
    CreateDirectoryW((marvane + u"\\Velmora").c_str(), nullptr);
}

}  // namespace

// Fills the table of network entry points with the functions of this file.
void install_network_side() {
    NetworkSide &side = network_side();
    side.start = start;
    side.stage_login = stage_login;
    side.post_balance = post_balance;
    side.post_update_check = post_update_check;
    side.post_upload_info = post_upload_info;
    side.start_updater = start_updater;
}

// The WSAStartup error is returned as it is. Later failures return with g_state set but network_up
// still 0, so network_ready refuses every request.
int start(SharedRecord *shared) {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) {
        return rc;
    }
    auto *state = new NetWorkThread;
    state->shared = shared;
    g_state = state;
    shared->network = state;
    shared->product_id = kProductId;
    shared->starting = 0;
    shared->node_initialised_byte = 0;
    make_product_folder();
    // Created on the calling thread, so the SendMessageW answers from the network thread are
    // dispatched on that thread.
    state->main_window = new SafeWindowWrapper<CMainThreadMsgHandle>;
    if (state->main_window->Create(GetDesktopWindow(), RECT{}, nullptr, WS_POPUP) == nullptr) {
        return static_cast<int>(GetLastError());
    }
    HINTERNET session =
        InternetOpenW(u"AutoUpdateAgent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    // Connect and send timeouts of 5000 ms; a null session is still stored.
    if (session != nullptr) {
        DWORD limit = 5000;
        InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &limit, sizeof limit);
        InternetSetOptionW(session, INTERNET_OPTION_SEND_TIMEOUT, &limit, sizeof limit);
    }
    shared->internet_session = session;
    // Manual-reset and created unsignalled.
    state->window_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    unsigned id = 0;
    state->m_hWorkThread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, thread_body, state, 0, &id));
    assert(state->m_hWorkThread != nullptr && "m_hWorkThread");
    if (state->m_hWorkThread == nullptr) {
        return static_cast<int>(GetLastError());
    }
    // A request posted before the network window exists would be lost with
    // its pending flag set.
    wait_real_time(state->window_ready);
    if (network_hwnd() == nullptr) {
        return static_cast<int>(WAIT_TIMEOUT);
    }
    // Set last, only once the network window exists.
    shared->network_up = 1;
    return 0;
}

void stop_for_tests() {
    NetWorkThread *state = g_state;
    if (state == nullptr) {
        return;
    }
    SharedRecord *shared = state->shared;
    // Cleared first so that no new request is posted while the thread shuts down.
    shared->network_up = 0;
    HWND network = network_hwnd();
    if (network != nullptr) {
        PostMessageW(network, WM_CLOSE, 0, 0);
    }
    bool ended = true;
    if (state->m_hWorkThread != nullptr) {
        wait_real_time(state->m_hWorkThread);
        // A thread that is still running after the wait is left alone.
        ended = WaitForSingleObject(state->m_hWorkThread, 0) == WAIT_OBJECT_0;
        CloseHandle(state->m_hWorkThread);
    }
    if (state->window_ready != nullptr) {
        CloseHandle(state->window_ready);
    }
    if (state->main_window != nullptr && state->main_window->m_hWnd != nullptr) {
        ::DestroyWindow(state->main_window->m_hWnd);
    }
    close_internet_session();
    shared->network = nullptr;
    // Cleared so that a later start can accept requests again.
    shared->login_pending = 0;
    shared->balance_pending = 0;
    g_state = nullptr;
    if (ended) {
        delete state;  // a thread still running keeps its state
    }
    WSACleanup();
}

member::LoginRecord last_login_record() {
    // With no state, the result is an all-zero record.
    member::LoginRecord record{};
    if (g_state != nullptr) {
        std::lock_guard<std::mutex> hold(g_state->lock);
        record = g_state->login_record;
    }
    return record;
}

}  // namespace client::net
