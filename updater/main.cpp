// KQUpdate: the updater program. Silent without a skin folder; otherwise the
// UI engine runs the LiveUpdate skin, which drives KQVM.AUTOUPDATE.
#include <cstdio>
#include <string>

#include "auto_updater.h"
#include "command_line.h"
#include "crash_reporter.h"
#include "kqui.h"
#include "kqwin32/windows.h"
#include "kqwin32/winmain.h"
#include "peerid/peerid.h"
#include "ui_host.h"
#include "update_object.h"
#include "util/file_version.h"

namespace {

constexpr UINT kTitleString = 103;
constexpr UINT kClassString = 109;
constexpr WORD kIcon = 107;
constexpr WORD kSmallIcon = 108;
constexpr WORD kMenu = 109;
constexpr WORD kAccelerators = 109;
constexpr WORD kAboutDialog = 103;
constexpr WORD kCommandAbout = 104;
constexpr WORD kCommandExit = 105;
constexpr size_t kLoadString = 100;

HINSTANCE g_instance = nullptr;

INT_PTR CALLBACK about_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (message == WM_INITDIALOG) {
        return TRUE;
    }
    if (message == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
        EndDialog(dialog, LOWORD(wparam));
        return TRUE;
    }
    return FALSE;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_COMMAND:
            if (LOWORD(wparam) == kCommandAbout) {
                DialogBoxParamW(g_instance, MAKEINTRESOURCEW(kAboutDialog), hwnd, about_proc, 0);
                return 0;
            }
            if (LOWORD(wparam) == kCommandExit) {
                DestroyWindow(hwnd);
                return 0;
            }
            break;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    // WM_PAINT included: the window paints nothing.
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// "a.b.c.d", or "a.b" when the minor part is 0; empty without a version.
std::u16string program_version() {
    char16_t path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    kq::version_parts v;
    if (length == 0 || length >= MAX_PATH || !kq::get_file_version(path, v)) {
        return {};
    }
    char text[100];
    if (v.minor == 0) {
        std::snprintf(text, sizeof text, "%d.%d", v.major, v.minor);
    } else {
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", v.major, v.minor, v.build, v.revision);
    }
    return compat::to_utf16(text);
}

void init_crash_reporter() {
    char16_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    PathAppendW(folder, u"Quillon Network\\KQLoader\\");
    KQ_SetBugReportRootDir(folder);
    char peer_id[100] = {};
    uint32_t length = sizeof peer_id - 1;
    kq::get_local_peerid(peer_id, &length, 1);
    KQ_SetPeerID(peer_id);
    std::u16string version = program_version();
    std::u16string product = u"KQUpdate";
    KQ_InitBugHandler(product.data(), nullptr, 0, product.data(), version.data());
    KQ_SetReportShowMode(0);
    KQ_SetAlwaysSendReport(1);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    g_instance = instance;
    char16_t title[kLoadString] = {};
    char16_t window_class[kLoadString] = {};
    LoadStringW(instance, kTitleString, title, kLoadString);
    LoadStringW(instance, kClassString, window_class, kLoadString);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIcon));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<intptr_t>(COLOR_WINDOW + 1));
    wc.lpszMenuName = MAKEINTRESOURCEW(kMenu);
    wc.lpszClassName = window_class;
    wc.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(kSmallIcon));
    RegisterClassExW(&wc);

    init_crash_reporter();

    HWND window = CreateWindowW(window_class, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                                CW_USEDEFAULT, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        return 0;
    }
    UpdateWindow(window);
    HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(kAccelerators));

    kqupdate::UpdateCommandLine command_line;
    if (!kqupdate::parse_command_line(GetCommandLineW(), command_line)) {
        return 0;  // a value too long for its field: nothing is stopped or fetched
    }
    kqupdate::set_update_command_line(command_line);
    bool ui_mode = !command_line.skin_folder.empty();
    if (ui_mode) {
        if (!kqupdate::start_ui(command_line.skin_folder)) {
            return 0;
        }
    } else {
        kqupdate::CAutoUpdater updater(command_line);
        updater.set_silent(!command_line.silent.empty());
        if (updater.update() != 0) {
            updater.close_session();
            return 0;
        }
    }

    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (TranslateAcceleratorW(window, accelerators, &msg) == 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    if (ui_mode) {
        kqupdate::stop_ui();
    }
    kqupdate::release_process_updater();
    return static_cast<int>(msg.wParam);
}
