/*
 * Manages the product's pinned "OrvantMines.lnk" through the Windows shell: before an install it
 * unpins the link from the taskbar and the start menu and deletes the pinned copies, and after an
 * install it pins the desktop link to the taskbar or copies it to Quick Launch. OsVersion picks
 * the route, with 601 (6.1) as the dividing line. Below 6.1 the taskbar side is the Quick Launch
 * copy under the CSIDL_APPDATA folder. The start-menu side is reached through the shell's COM
 * dispatch objects, by running the item's unpin verb.
 */
#include "shell_links.h"

#include "paths/path_helper.h"
#include "paths/quillon_path.h"

namespace {

constexpr char16_t kLinkName[] = u"OrvantMines.lnk";
constexpr char16_t kQuickLaunch[] = u"Microsoft\\Internet Explorer\\Quick Launch\\";

// Owns one BSTR for a scope and frees it on exit. Copying is deleted so that a copy could not free
// the same string twice.
struct Bstr {
    BSTR text;
    explicit Bstr(const std::u16string &s) : text(SysAllocString(s.c_str())) {}
    ~Bstr() { SysFreeString(text); }
    Bstr(const Bstr &) = delete;
    Bstr &operator=(const Bstr &) = delete;
};

// Releases a COM pointer and nulls it, so it can be called on pointers that were never filled and
// called again without harm.
template <class T>
void release(T *&object) {
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

// Substring match on the verb's display name against either of two localized texts. A null name
// never matches.
bool is_unpin_verb(BSTR name) {
    if (name == nullptr) {
        return false;
    }
    return compat::u16str(name, u"从「开始」菜单解锁") != nullptr ||
           compat::u16str(name, u"Unpin from Start Menu") != nullptr;
}

}  // namespace

// Adds a separator only when one is missing: "C:\x" becomes "C:\x\", "C:\x\" is kept, and "" stays
// "" so callers can still test for emptiness.
std::u16string WithBackslash(std::u16string folder) {
    if (!folder.empty() && folder.back() != u'\\') {
        folder += u'\\';
    }
    return folder;
}

// The shell's folder is normalized through WithBackslash, so a missing folder stays "".
std::u16string CsidlFolder(int csidl) {
    std::u16string folder;
    CPathHelper::GetCsidlFolder(folder, csidl);
    return WithBackslash(folder);
}

// A failed query returns 0, which every caller treats as older than 6.1.
int OsVersion() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW(&info)) {
        return 0;
    }
    // Windows 7 (6.1) gives 6 * 100 + 1 = 601.
    return static_cast<int>(info.dwMajorVersion * 100 + info.dwMinorVersion);
}

void UnpinProgramLinks() {
    // Init has to run before GetFolder can answer.
    CQuillonPath &paths = CQuillonPath::GetInstance();
    paths.Init();
    const std::u16string roaming = paths.GetFolder(CPathHelper::RoamingAppData);
    // Without the folder (below 6.0) the pinned paths would be relative to
    // the current folder: only the old Quick Launch copy goes.
    if (roaming.empty()) {
        UnpinFromTaskbar(u"");
        return;
    }
    // With roaming "C:\R", the taskbar link becomes "C:\R\Microsoft\Internet Explorer\Quick
    // Launch\User Pinned\TaskBar\OrvantMines.lnk".
    const std::u16string root = WithBackslash(roaming) + kQuickLaunch + u"User Pinned\\";
    const std::u16string taskbar = root + u"TaskBar\\" + kLinkName;
    UnpinFromTaskbar(taskbar);
    // The file is deleted even when the verb did nothing, so no pinned copy is left behind.
    DeleteFileW(taskbar.c_str());
    const std::u16string start_menu = root + u"StartMenu\\" + kLinkName;
    UnpinFromStartMenu(start_menu);
    DeleteFileW(start_menu.c_str());
}

// The outcome of both routes is ignored.
void UnpinFromTaskbar(const std::u16string &path) {
    // From 6.1 on, the shell's "taskbarunpin" verb acts on the given path.
    if (OsVersion() >= 601) {
        ShellExecuteW(nullptr, u"taskbarunpin", path.c_str(), nullptr, nullptr, SW_HIDE);
        return;
    }
    // Below 6.1 the path argument is not used, and only the Quick Launch copy is deleted.
    std::u16string appdata = CsidlFolder(CSIDL_APPDATA);
    if (!appdata.empty()) {
        DeleteFileW((appdata + kQuickLaunch + kLinkName).c_str());
    }
}

HRESULT UnpinFromStartMenu(const std::u16string &path) {
    std::u16string name;
    std::u16string folder;
    // When no file name can be split off, nothing is attempted and S_OK is returned.
    if (SplitFilePath(name, path.c_str(), folder) == 0) {
        return S_OK;
    }
    IShellDispatch *shell = nullptr;
    Folder *space = nullptr;
    FolderItem *item = nullptr;
    FolderItemVerbs *verbs = nullptr;
    // Stays E_FAIL unless the whole NameSpace, ParseName, Verbs and count chain succeeds.
    HRESULT result = E_FAIL;
    if (SUCCEEDED(CoCreateInstance(CLSID_Shell, nullptr, CLSCTX_INPROC_SERVER, IID_IShellDispatch,
                                   reinterpret_cast<void **>(&shell)))) {
        Bstr folder_text(folder);
        VARIANT dir;
        VariantInit(&dir);
        dir.vt = VT_BSTR;
        // The VARIANT only borrows folder_text's string, which Bstr frees. VariantClear is never
        // called on it, so the string is not freed twice.
        dir.bstrVal = folder_text.text;
        Bstr name_text(name);
        LONG count = 0;
        if (shell->NameSpace(dir, &space) == S_OK && space != nullptr &&
            space->ParseName(name_text.text, &item) == S_OK && item != nullptr &&
            item->Verbs(&verbs) == S_OK && verbs != nullptr && verbs->get_Count(&count) == S_OK) {
            // 1 means the verbs were read but none matched yet. The loop condition ends the scan
            // at the first match, when result becomes S_OK (0).
            result = 1;
            for (LONG i = 0; i < count && result == 1; ++i) {
                VARIANT index;
                VariantInit(&index);
                index.vt = VT_I4;
                index.lVal = i;
                FolderItemVerb *verb = nullptr;
                // A verb that cannot be fetched is skipped, not treated as a failure.
                if (verbs->Item(index, &verb) != S_OK || verb == nullptr) {
                    continue;
                }
                BSTR verb_name = nullptr;
                if (verb->get_Name(&verb_name) == S_OK && is_unpin_verb(verb_name)) {
                    verb->DoIt();
                    result = S_OK;
                }
                SysFreeString(verb_name);
                verb->Release();
            }
        }
    }
    // Releases in the reverse order of acquisition. Objects that were never obtained are still
    // null and are skipped.
    release(verbs);
    release(item);
    release(space);
    release(shell);
    return result;
}

HRESULT AddToQuickLaunchOrTaskbar() {
    std::u16string desktop = CsidlFolder(CSIDL_DESKTOPDIRECTORY);
    if (desktop.empty()) {
        return E_FAIL;
    }
    const std::u16string link = desktop + kLinkName;
    // Below 6.1 the desktop link is copied over any existing Quick Launch copy (FALSE allows
    // overwriting). S_OK is returned whatever the copy does.
    if (OsVersion() < 601) {
        std::u16string appdata = CsidlFolder(CSIDL_APPDATA);
        CopyFileW(link.c_str(), (appdata + kQuickLaunch + kLinkName).c_str(), FALSE);
        return S_OK;
    }
    // From 6.1 on, the desktop link is pinned with the "taskbarpin" verb. The result is not
    // checked.
    ShellExecuteW(nullptr, u"taskbarpin", link.c_str(), nullptr, nullptr, SW_HIDE);
    return S_OK;
}
