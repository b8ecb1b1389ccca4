/*
 * Runs the client from start to quit. A named mutex lets only the first instance go on; a later
 * one restores that window and returns 0. The first instance sets up crash reporting and a
 * minidump filter, stores its instance handle for the tray, starts the graphics library and
 * loader, and sends script errors to the error box. It records the silent switch before
 * registering the scripting object, then loads the skins and pumps messages. On the way out, the
 * script slots and the tray callback are disarmed before the UI engine and graphics are shut down.
 */
#include "startup.h"

#include <cstring>
#include <string_view>

#include "env/global_setting.h"
#include "kqui.h"
#include "kqwin32/crash.h"
#include "kqwin32/windows.h"
#include "node_control.h"
#include "script/script_error_box.h"
#include "script_object.h"
#include "tray.h"

// The crash reporter's exports (ZEDudUdadaza).
extern "C" {
int KQ_SetBugReportRootDir(WCHAR *dir);
int KQ_SetPeerID(char *peer_id);
int KQ_SetReportShowMode(int mode);
int KQ_SetAlwaysSendReport(int always);
int KQ_EnableReportAutoRestartApp(int enable, int times);
int KQ_InitBugHandler(WCHAR *product, WCHAR *program, int flags, WCHAR *product_name,
                      WCHAR *version);
}

namespace client {

namespace {

// The report folder under the temp folder, the peer id and the wide program version go to the
// reporter before KQ_InitBugHandler, which gets the program's full path; automatic restart is
// turned on with a count of 3.
void init_crash_reporter() {
    WCHAR root[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, root);
    PathAppendW(root, u"Quillon Network\\KQVelmora\\");
    KQ_SetBugReportRootDir(root);

    char peer_id[100] = {};
    // Passing one less than the buffer size keeps the buffer's last zero byte as the terminator.
    env_read_peer_id(kProductId, peer_id, sizeof peer_id - 1);
    KQ_SetPeerID(peer_id);

    char version[101] = {};
    program_version_text(version, sizeof version, true);
    WCHAR wide_version[101] = {};
    // A length of -1 converts through the terminator, so the wide text ends in zero whenever it
    // fits in 101 units.
    MultiByteToWideChar(CP_ACP, 0, version, -1, wide_version, 101);
    WCHAR program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    WCHAR product[] = u"KQVelmora";
    WCHAR product_name[] = u"KQVelmora";

    KQ_SetReportShowMode(1);
    KQ_SetAlwaysSendReport(1);
    KQ_EnableReportAutoRestartApp(1, 3);
    KQ_InitBugHandler(product, program, 0, product_name, wide_version);
}

// Returns false (the caller returns 1) when "MarvaneOrvant" does not load.
bool load_skin_packages() {
    WCHAR folder[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, folder, MAX_PATH);
    // PathAppendW resolves the dots, and the file name counts as one level, so C:\A\bin\x.exe
    // gives the search path C:\A\SKP.
    PathAppendW(folder, u"..\\..\\SKP");
    DIDI_AddSKPSearchPath(folder);
    DIDI_LoadSKP("BasicControls");
    if (DIDI_LoadSKP("MarvaneOrvant") != 0) {
        MessageBoxW(nullptr, u"Load SKP失败!", u"错误", MB_OK);
        return false;
    }
    return true;
}

}  // namespace

// Plain substring match, so a null pointer gives false and "nosilent" gives true.
bool has_silent_switch(const WCHAR *parameters) {
    return parameters != nullptr &&
           std::u16string_view(parameters).find(u"silent") != std::u16string_view::npos;
}

LONG WINAPI WriteCrashDump(EXCEPTION_POINTERS *pointers) {
    // CREATE_ALWAYS replaces the previous dump, and the relative name puts it in whatever folder
    // is current at crash time.
    HANDLE file = CreateFileW(u"DumpFile.dmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        MINIDUMP_EXCEPTION_INFORMATION info{};
        info.ExceptionPointers = pointers;
        info.ThreadId = GetCurrentThreadId();
        info.ClientPointers = TRUE;
        MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info,
                          nullptr, nullptr);
        CloseHandle(file);
    }
    // Lets the search go on after writing, so the process still ends the usual way.
    return EXCEPTION_CONTINUE_SEARCH;
}

int run_client(HINSTANCE instance, const WCHAR *parameters) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, u"VelmoraCustom12321");
    // Read at once: ERROR_ALREADY_EXISTS comes from CreateMutexW, and the ReleaseMutex call would
    // overwrite it.
    DWORD error = GetLastError();
    if (mutex != nullptr) {
        // Ownership is not needed, only the name; the handle stays open.
        ReleaseMutex(mutex);
    }
    if (error == ERROR_ALREADY_EXISTS) {
        HWND first = FindWindowW(nullptr, u"VelmoraCustom");
        if (first != nullptr) {
            SendMessageW(first, WM_SYSCOMMAND, SC_RESTORE, 0);
            SetForegroundWindow(first);
        }
        return 0;
    }
    init_crash_reporter();
    SetUnhandledExceptionFilter(WriteCrashDump);
    set_program_instance(instance);

    KQ_GRAPHIC_PARAM graphics;
    KQ_PrepareGraphicParam(&graphics);
    graphics.fields[0] = 1;
    KQ_InitGraphicLib(&graphics);
    KQ_SetFreeTypeEnabled(1);

    DIDI_InitLoader(0);
    KQLRT_ErrorHandle(kq::OnScriptError);
    KQLRT_ENV *env = KQLRT_GetEnv(0);
    // Set before register_script_object, so the flag is in place before any script can ask for it.
    set_silent_start(has_silent_switch(parameters));
    if (env != nullptr) {
        register_script_object(env);
    }
    if (!load_skin_packages()) {
        return 1;
    }

    MSG msg{};
    // GetMessageW returns 0 on WM_QUIT and -1 on error, and the > 0 test ends the loop on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    // Nothing may call into the scripts once their host is closing.
    disarm_script_slots();
    tray_disarm();
    DIDI_Uninit(0);
    DIDI_UninitLuaHost(0);
    KQ_UnInitGraphicLib();
    DIDI_UninitHandleMap(0);
    return static_cast<int>(msg.wParam);
}

}  // namespace client
