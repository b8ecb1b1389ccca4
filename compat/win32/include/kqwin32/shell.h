// The shell: shortcuts (IShellLinkW over a small text .lnk), the automation
// object Shell.Application with its folder/item/verb walk, the pin verbs, and
// the recorded dialogs: message boxes, the folder browser and the tray icon.
#pragma once

#include <string>

#include "kqwin32/com.h"
#include "kqwin32/types.h"
#include "kqwin32/windowing.h"  // IDOK, IDCANCEL of dialog and message box answers

struct WIN32_FIND_DATAW;

// {00021401-0000-0000-C000-000000000046}
inline constexpr CLSID CLSID_ShellLink = {
    0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {000214F9-0000-0000-C000-000000000046}
inline constexpr IID IID_IShellLinkW = {
    0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Shell.Application and its IShellDispatch.
inline constexpr CLSID CLSID_Shell = {
    0x13709620, 0xC279, 0x11CE, {0xA4, 0x9E, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr IID IID_IShellDispatch = {
    0xD8F015C0, 0xC278, 0x11CE, {0xA4, 0x9E, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

inline constexpr DWORD SLGP_SHORTPATH = 0x1;
inline constexpr DWORD SLGP_UNCPRIORITY = 0x2;
inline constexpr DWORD SLGP_RAWPATH = 0x4;
// Longest arguments and description a link keeps.
inline constexpr int INFOTIPSIZE = 1024;

struct IShellLinkW : IUnknown {
    virtual HRESULT GetPath(LPWSTR pszFile, int cch, WIN32_FIND_DATAW *pfd, DWORD fFlags) = 0;
    virtual HRESULT GetDescription(LPWSTR pszName, int cch) = 0;
    virtual HRESULT SetDescription(LPCWSTR pszName) = 0;
    virtual HRESULT GetWorkingDirectory(LPWSTR pszDir, int cch) = 0;
    virtual HRESULT SetWorkingDirectory(LPCWSTR pszDir) = 0;
    virtual HRESULT GetArguments(LPWSTR pszArgs, int cch) = 0;
    virtual HRESULT SetArguments(LPCWSTR pszArgs) = 0;
    virtual HRESULT GetShowCmd(int *piShowCmd) = 0;
    virtual HRESULT SetShowCmd(int iShowCmd) = 0;
    virtual HRESULT GetIconLocation(LPWSTR pszIconPath, int cch, int *piIcon) = 0;
    virtual HRESULT SetIconLocation(LPCWSTR pszIconPath, int iIcon) = 0;
    virtual HRESULT SetPath(LPCWSTR pszFile) = 0;

  protected:
    ~IShellLinkW() = default;
};

// The automation walk: NameSpace -> ParseName -> Verbs -> Item -> Name/DoIt.
struct FolderItemVerb : IUnknown {
    virtual HRESULT get_Name(BSTR *pbs) = 0;
    virtual HRESULT DoIt() = 0;

  protected:
    ~FolderItemVerb() = default;
};
struct FolderItemVerbs : IUnknown {
    virtual HRESULT get_Count(LONG *plCount) = 0;
    virtual HRESULT Item(VARIANT index, FolderItemVerb **ppid) = 0;

  protected:
    ~FolderItemVerbs() = default;
};
struct FolderItem : IUnknown {
    virtual HRESULT get_Name(BSTR *pbs) = 0;
    virtual HRESULT get_Path(BSTR *pbs) = 0;
    virtual HRESULT Verbs(FolderItemVerbs **ppfic) = 0;

  protected:
    ~FolderItem() = default;
};
struct Folder : IUnknown {
    virtual HRESULT get_Title(BSTR *pbs) = 0;
    virtual HRESULT ParseName(BSTR bName, FolderItem **ppid) = 0;

  protected:
    ~Folder() = default;
};
struct IShellDispatch : IUnknown {
    // vDir: a VT_BSTR folder path. A missing folder gives S_FALSE and NULL.
    virtual HRESULT NameSpace(VARIANT vDir, Folder **ppsdf) = 0;

  protected:
    ~IShellDispatch() = default;
};

// --- Dialogs, recorded in ui.log with answers from machine.ini [dialogs] ---
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr UINT MB_TOPMOST = 0x40000;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

struct ITEMIDLIST;
using LPITEMIDLIST = ITEMIDLIST *;
using LPCITEMIDLIST = const ITEMIDLIST *;
using PIDLIST_ABSOLUTE = ITEMIDLIST *;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST *;
using BFFCALLBACK = int (*)(HWND hwnd, UINT uMsg, LPARAM lParam, LPARAM lpData);

inline constexpr UINT BIF_RETURNONLYFSDIRS = 0x1;
inline constexpr UINT BIF_EDITBOX = 0x10;
inline constexpr UINT BIF_NEWDIALOGSTYLE = 0x40;

struct BROWSEINFOW {
    HWND hwndOwner;
    PCIDLIST_ABSOLUTE pidlRoot;
    LPWSTR pszDisplayName;  // MAX_PATH characters: the chosen folder's name
    LPCWSTR lpszTitle;
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
};
using LPBROWSEINFOW = BROWSEINFOW *;

// The folder is [dialogs] browse_folder (a Windows path); without one the user
// cancelled (NULL). The list is freed with CoTaskMemFree.
PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW lpbi);
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath);

inline constexpr DWORD NIM_ADD = 0x0;
inline constexpr DWORD NIM_MODIFY = 0x1;
inline constexpr DWORD NIM_DELETE = 0x2;
inline constexpr UINT NIF_MESSAGE = 0x1;
inline constexpr UINT NIF_ICON = 0x2;
inline constexpr UINT NIF_TIP = 0x4;

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
};
using PNOTIFYICONDATAW = NOTIFYICONDATAW *;

// Recorded; [shell] notify_icon_fail = 1 makes every call fail.
BOOL Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData);

#ifndef _WIN32
namespace compat {

// The contents of a .lnk file: "KQLNK 1", then Key=value lines (UTF-8).
struct ShellLinkData {
    std::u16string path;
    std::u16string arguments;
    std::u16string working_directory;
    std::u16string icon_location;
    int icon_index = 0;
    int show_cmd = SW_SHOWNORMAL;
    std::u16string description;
};
// Refuses anything but the format above (bounded sizes, known keys once
// each, no CR or NUL in a value): false leaves data unspecified.
bool parse_shell_link(std::string_view text, ShellLinkData &data);
std::string format_shell_link(const ShellLinkData &data);

// The pin verbs ShellExecuteW hands on, with its result: above 32 on success,
// 2 when the link is missing, 31 below Windows 6.1, 5 on Z:. "taskbarpin"
// copies the link into <roaming>\Microsoft\Internet Explorer\Quick
// Launch\User Pinned\TaskBar; "taskbarunpin" deletes the copy of that name.
INT_PTR shell_taskbar_pin(LPCWSTR link);
INT_PTR shell_taskbar_unpin(LPCWSTR link);

}  // namespace compat
#endif  // _WIN32

#ifndef _WIN32
namespace compat::testing {

// Runs inside every MessageBoxW before it answers, as if the user were still
// looking at the box (so a test can raise what happens "while it is open").
// nullptr removes it; test roots remove it too.
using MessageBoxHook = void (*)();
void set_message_box_hook(MessageBoxHook hook);

}  // namespace compat::testing
#endif  // _WIN32
