#pragma once

#include <string>

#include "kqwin32/windows.h"

// The sixteen system folders, asked of the shell once.
class CPathHelper {
  public:
    // Rows in the order they are kept.
    enum Folder {
        ProgramFiles,
        ProgramData,      // empty below 6.0
        LocalLowAppData,  // the local application data below 6.0
        Reserved,         // never filled
        RoamingAppData,   // empty below 6.0
        QuickLaunch,      // empty below 6.0 until asked for
        CommonAppData,
        SystemFolder,
        WindowsFolder,
        Desktop,
        Programs,
        Public,  // empty below 6.0
        CommonDocuments,
        CommonDesktop,
        CommonPrograms,
        Temp,  // with its trailing backslash
        FolderCount
    };

    CPathHelper() = default;
    virtual ~CPathHelper() = default;

    // Fills the rows once; later calls return at once. Returns 0.
    int Init();
    const std::u16string &GetFolder(Folder row) const { return m_folders[row]; }

    // 0 when the shell knows SHGetKnownFolderPath, else 1 with out unchanged;
    // out is set only when the shell gives a path.
    int GetKnownFolder(const KNOWNFOLDERID &id, std::u16string &out) const;
    // "" when the shell has no such folder. Returns 0.
    static int GetCsidlFolder(std::u16string &out, int csidl);

  protected:
    std::u16string m_folders[FolderCount];

  private:
    // The system's function: __stdcall on Windows.
    using known_folder_fn = HRESULT(WINAPI *)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR *);
    known_folder_fn m_get_known_folder = nullptr;
    bool m_initialized = false;
};
