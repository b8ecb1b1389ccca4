// Registered messages: one id per name (without case) for the life of the
// process. Programs register during static initialisation, so the table is
// made on first use and never destroyed.
#include <map>
#include <mutex>
#include <string>

#include "kqwin32/errors.h"
#include "kqwin32/text.h"
#include "winmsg_state.h"

namespace {

struct Registered {
    std::mutex mu;
    std::map<std::u16string, UINT> ids;  // by folded name
};

Registered &registered() {
    static Registered *r = new Registered;
    return *r;
}

}  // namespace

UINT RegisterWindowMessageW(LPCWSTR lpString) {
    if (lpString == nullptr || *lpString == u'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Registered &r = registered();
    std::lock_guard lk(r.mu);
    std::u16string key = compat::fold_case(std::u16string_view(lpString));
    auto it = r.ids.find(key);
    if (it != r.ids.end()) {
        return it->second;
    }
    if (r.ids.size() >= 0x4000) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    auto id = static_cast<UINT>(0xC000 + r.ids.size());
    r.ids.emplace(std::move(key), id);
    return id;
}

namespace compat::testing {

void shell_restarted() {
    UINT taskbar_created = RegisterWindowMessageW(u"TaskbarCreated");
    std::vector<HWND> targets;
    {
        std::lock_guard lk(winmsg::state().mu);
        for (auto &[h, w] : winmsg::state().windows) {
            if (w->top_level && !w->message_only) {
                targets.push_back(w->hwnd);
            }
        }
    }
    for (HWND hwnd : targets) {
        PostMessageW(hwnd, taskbar_created, 0, 0);
    }
}

}  // namespace compat::testing
