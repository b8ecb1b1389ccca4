// The shell's dialogs, message boxes and the notification area: the system's own.
#include "kqwin32/shell.h"

#include "system.h"

using namespace kqsys;

static_assert(sizeof(BROWSEINFOW) == sizeof(sys::BROWSEINFOW));
KQ_SAME_FIELD(BROWSEINFOW, sys::BROWSEINFOW, iImage);
// The system packs these records to bytes; ours are aligned, with the same offsets.
static_assert(sizeof(NOTIFYICONDATAW) == sizeof(sys::NOTIFYICONDATAW));
KQ_SAME_FIELD(NOTIFYICONDATAW, sys::NOTIFYICONDATAW, szInfoTitle);
KQ_SAME_FIELD(NOTIFYICONDATAW, sys::NOTIFYICONDATAW, hBalloonIcon);

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    return sys::MessageBoxW(cast<sys::HWND>(hWnd), w(lpText), w(lpCaption), uType);
}

namespace {

struct Browse {
    BFFCALLBACK callback;
    LPARAM data;
};

// The system calls back with __stdcall; the programs' callback is a plain function.
int CALLBACK browse_callback(sys::HWND hwnd, sys::UINT message, sys::LPARAM lparam,
                             sys::LPARAM data) {
    auto *browse = reinterpret_cast<Browse *>(data);
    return browse->callback(cast<HWND>(hwnd), message, lparam, browse->data);
}

}  // namespace

PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW lpbi) {
    sys::BROWSEINFOW info;
    std::memcpy(&info, lpbi, sizeof info);
    Browse browse{lpbi->lpfn, lpbi->lParam};
    if (lpbi->lpfn != nullptr) {
        info.lpfn = browse_callback;
        info.lParam = reinterpret_cast<sys::LPARAM>(&browse);
    }
    PIDLIST_ABSOLUTE chosen = cast<PIDLIST_ABSOLUTE>(sys::SHBrowseForFolderW(&info));
    lpbi->iImage = info.iImage;
    return chosen;
}
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath) {
    return sys::SHGetPathFromIDListW(cast<sys::PCIDLIST_ABSOLUTE>(pidl), w(pszPath));
}
BOOL Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData) {
    return sys::Shell_NotifyIconW(dwMessage, cast<sys::PNOTIFYICONDATAW>(lpData));
}
