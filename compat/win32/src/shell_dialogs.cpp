// Dialogs without a screen: each is recorded in ui.log and answered from
// machine.ini [dialogs]; the tray icon is recorded with a failure switch.
#include <sys/stat.h>

#include <cstdio>
#include <atomic>
#include <cstring>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/paths.h"
#include "kqwin32/record.h"
#include "kqwin32/shell.h"
#include "kqwin32/text.h"

namespace {

// A folder list from the browser: a marker, then the UTF-16 path and a NUL.
constexpr char kPidlMagic[8] = {'K', 'Q', 'P', 'I', 'D', 'L', '1', 0};

// Stands in for the shell's dialogs and tray icon on a machine with no screen. Each call writes
// one ui log record and takes its answer from machine.ini instead of a user. MessageBoxW returns
// the [dialogs] message_box integer. SHBrowseForFolderW returns a folder list block holding the
// [dialogs] browse_folder path, and SHGetPathFromIDListW reads that path back out of such a block.
// Shell_NotifyIconW only records the icon data, and fails when [shell] notify_icon_fail is
// nonzero.
std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Names the three tray messages that are accepted. Any other message gives an empty view, which
// Shell_NotifyIconW treats as invalid.
std::string_view notify_message_name(DWORD message) {
    switch (message) {
        case NIM_ADD:
            return "NIM_ADD";
        case NIM_MODIFY:
            return "NIM_MODIFY";
        case NIM_DELETE:
            return "NIM_DELETE";
        default:
            return {};
    }
}

std::atomic<compat::testing::MessageBoxHook> g_message_box_hook{nullptr};

}  // namespace

void compat::testing::set_message_box_hook(MessageBoxHook hook) {
    // The lambda runs once, on the first call, so the reset hook that clears the test hook is
    // registered a single time however often a hook is set.
    static const bool registered = [] {
        compat::register_reset_hook([] { g_message_box_hook.store(nullptr); });
        return true;
    }();
    (void)registered;
    g_message_box_hook.store(hook);
}

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    (void)hWnd;
    // Defaults to IDOK when the key is absent, and the answer is recorded before it is returned.
    auto answer = static_cast<int>(compat::machine_ini()->integer("dialogs", "message_box", IDOK));
    compat::record(compat::Log::ui, "MessageBoxW",
                   {compat::field(lpText != nullptr ? lpText : u""),
                    compat::field(lpCaption != nullptr ? lpCaption : u"Error"), hex(uType),
                    std::to_string(answer)});
    if (compat::testing::MessageBoxHook hook = g_message_box_hook.load()) {
        hook();
    }
    return answer;
}

PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW lpbi) {
    // Only the three listed flags and a null root are accepted. Anything else fails with
    // ERROR_INVALID_PARAMETER before any record is written.
    if (lpbi == nullptr ||
        (lpbi->ulFlags & ~(BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE)) != 0 ||
        lpbi->pidlRoot != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string title = lpbi->lpszTitle != nullptr ? lpbi->lpszTitle : u"";
    // The user's choice: an existing folder, or cancel.
    std::optional<compat::ResolvedPath> chosen;
    // An absent or empty value, a path that does not resolve, or a path that is not an existing
    // directory all end as a cancel that returns null and records an empty folder.
    if (auto value = compat::machine_ini()->value("dialogs", "browse_folder");
        value && !value->empty()) {
        chosen = compat::resolve_path(compat::to_utf16(*value));
        struct stat st;
        if (chosen && (::stat(chosen->host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            chosen.reset();
        } else if (chosen) {
            // The folder as the disk spells it, as a real browser shows it.
            chosen->win = compat::host_to_win32(chosen->host);
        }
    }
    compat::record(compat::Log::ui, "SHBrowseForFolderW",
                   {compat::field(title), hex(lpbi->ulFlags),
                    chosen ? compat::field(chosen->win) : std::string()});
    if (!chosen) {
        return nullptr;
    }
    const std::u16string &path = chosen->win;
    // For the 7-unit path C:\Data the block is 8 + 8 * 2 = 24 bytes: the marker, the path and its
    // NUL. The block comes from CoTaskMemAlloc, so the caller frees it with CoTaskMemFree.
    size_t bytes = sizeof kPidlMagic + (path.size() + 1) * sizeof(char16_t);
    auto *block = static_cast<uint8_t *>(CoTaskMemAlloc(bytes));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, kPidlMagic, sizeof kPidlMagic);
    std::memcpy(block + sizeof kPidlMagic, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    if (lpbi->pszDisplayName != nullptr) {
        std::u16string_view leaf = chosen->win;
        leaf.remove_prefix(std::min(leaf.size(), leaf.find_last_of(u'\\') + 1));
        size_t n = std::min(leaf.size(), size_t{MAX_PATH - 1});
        std::memcpy(lpbi->pszDisplayName, leaf.data(), n * sizeof(char16_t));
        lpbi->pszDisplayName[n] = 0;
    }
    return reinterpret_cast<PIDLIST_ABSOLUTE>(block);
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath) {
    if (pidl == nullptr || pszPath == nullptr) {
        return FALSE;
    }
    const auto *block = reinterpret_cast<const uint8_t *>(pidl);
    if (std::memcmp(block, kPidlMagic, sizeof kPidlMagic) != 0) {
        pszPath[0] = 0;
        return FALSE;
    }
    const auto *path = reinterpret_cast<const char16_t *>(block + sizeof kPidlMagic);
    size_t n = compat::u16len(path);
    // A path of MAX_PATH units or more would not fit with its NUL, so it is refused rather than
    // cut.
    if (n >= MAX_PATH) {
        pszPath[0] = 0;
        return FALSE;
    }
    std::memcpy(pszPath, path, (n + 1) * sizeof(char16_t));
    return TRUE;
}

BOOL Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData) {
    std::string_view name = notify_message_name(dwMessage);
    if (name.empty() || lpData == nullptr || lpData->cbSize != sizeof(NOTIFYICONDATAW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool fail = compat::machine_ini()->integer("shell", "notify_icon_fail", 0) != 0;
    std::u16string tip;
    if ((lpData->uFlags & NIF_TIP) != 0) {
        // The tip is read only when NIF_TIP is set, and only up to the first NUL within the szTip
        // array.
        tip.assign(lpData->szTip, compat::u16nlen(lpData->szTip, std::size(lpData->szTip)));
    }
    compat::record(
        compat::Log::ui, "Shell_NotifyIconW",
        {name, std::to_string(lpData->uID), hex(lpData->uFlags),
         std::to_string(lpData->uCallbackMessage), lpData->hIcon != nullptr ? "icon" : "",
         compat::field(tip), fail ? "failed" : "ok"});
    if (fail) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}
