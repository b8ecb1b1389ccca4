/*
 * Fills the folder table once from the shell. Known-folder IDs go through a function looked up in
 * shell32 at run time, CSIDL numbers through SHGetFolderPathW, and the temp path through
 * GetTempPathW. m_initialized makes later Init calls return at once, so the table reflects the
 * first call.
 */
#include "paths/path_helper.h"

#include "fs/ask_text.h"
#include "kqwin32/windows.h"

int CPathHelper::Init() {
    if (m_initialized) {
        return 0;
    }
    // Looked up at run time: the function is missing before Vista.
    HMODULE shell = LoadLibraryW(u"shell32.dll");
    if (shell != nullptr) {
        m_get_known_folder =
            reinterpret_cast<known_folder_fn>(GetProcAddress(shell, "SHGetKnownFolderPath"));
    }
    GetCsidlFolder(m_folders[ProgramFiles], CSIDL_PROGRAM_FILES);
    GetKnownFolder(FOLDERID_ProgramData, m_folders[ProgramData]);
    // GetKnownFolder returns nonzero only when the function is absent, so only then does LocalLow
    // fall back to the local application data.
    if (GetKnownFolder(FOLDERID_LocalAppDataLow, m_folders[LocalLowAppData]) != 0) {
        GetCsidlFolder(m_folders[LocalLowAppData], CSIDL_LOCAL_APPDATA);
    }
    GetKnownFolder(FOLDERID_RoamingAppData, m_folders[RoamingAppData]);
    GetKnownFolder(FOLDERID_QuickLaunch, m_folders[QuickLaunch]);
    GetCsidlFolder(m_folders[CommonAppData], CSIDL_COMMON_APPDATA);
    GetCsidlFolder(m_folders[SystemFolder], CSIDL_SYSTEM);
    GetCsidlFolder(m_folders[WindowsFolder], CSIDL_WINDOWS);
    GetCsidlFolder(m_folders[Desktop], CSIDL_DESKTOPDIRECTORY);
    GetCsidlFolder(m_folders[Programs], CSIDL_PROGRAMS);
    GetKnownFolder(FOLDERID_Public, m_folders[Public]);
    GetCsidlFolder(m_folders[CommonDocuments], CSIDL_COMMON_DOCUMENTS);
    GetCsidlFolder(m_folders[CommonDesktop], CSIDL_COMMON_DESKTOPDIRECTORY);
    GetCsidlFolder(m_folders[CommonPrograms], CSIDL_COMMON_PROGRAMS);
    m_folders[Temp] =
        kq::ask_text([](DWORD size, WCHAR *buffer) { return GetTempPathW(size, buffer); });
    m_initialized = true;
    return 0;
}

int CPathHelper::GetKnownFolder(const KNOWNFOLDERID &id, std::u16string &out) const {
    if (m_get_known_folder == nullptr) {
        return 1;
    }
    PWSTR path = nullptr;
    // A failed call leaves out as it was. The memory is freed in both cases, and CoTaskMemFree
    // accepts null.
    if (SUCCEEDED(m_get_known_folder(id, 0, nullptr, &path)) && path != nullptr) {
        out = path;
    }
    CoTaskMemFree(path);
    return 0;
}

int CPathHelper::GetCsidlFolder(std::u16string &out, int csidl) {
    WCHAR buffer[MAX_PATH] = {};
    // On failure out is cleared, so a missing folder reads as empty rather than as a stale value.
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer))) {
        out.clear();
        return 0;
    }
    out = buffer;
    return 0;
}
