// The skins' controls as the system's own windows: made by a skin, found
// from outside by their names, worked with the system's messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqui.h"
#include "kqui_controls.h"
#include "kqui_log.h"
#include "kqwin32/text.h"
// After the kqwin32 headers, as it asks.
#include "system.h"

namespace {

using kqsys::cast;

// A skin folder of its own in the temporary folder; the loader searches it.
class SkinFolder {
  public:
    SkinFolder() {
        wchar_t temp[MAX_PATH];
        sys::GetTempPathW(MAX_PATH, temp);
        folder_ = std::wstring(temp) + L"kqui_skins_" + std::to_wstring(sys::GetCurrentProcessId());
        sys::CreateDirectoryW(folder_.c_str(), nullptr);
        static bool started = [&] {
            return DIDI_InitLoader(0) == 0 &&
                   DIDI_AddSKPSearchPath(reinterpret_cast<const char16_t *>(folder_.c_str())) == 0;
        }();
        EXPECT_TRUE(started);
    }

    // Writes text as skin name and loads it; DIDI_LoadSKP's result.
    int run(const std::string &name, const std::string &text) const {
        std::wstring path = folder_ + L"\\" + std::wstring(name.begin(), name.end()) + L".skp";
        sys::HANDLE file = sys::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        sys::DWORD written = 0;
        sys::WriteFile(file, text.data(), static_cast<sys::DWORD>(text.size()), &written, nullptr);
        sys::CloseHandle(file);
        return DIDI_LoadSKP(name.c_str());
    }

  private:
    std::wstring folder_;
};

sys::HWND sh(HWND hwnd) {
    return cast<sys::HWND>(hwnd);
}

// The name a window carries for drivers in another process, or "".
std::string name_of(sys::HWND hwnd) {
    auto atom =
        static_cast<sys::ATOM>(reinterpret_cast<sys::ULONG_PTR>(sys::GetPropW(hwnd, L"KQUI.Name")));
    wchar_t name[256] = {};
    if (atom == 0 || sys::GlobalGetAtomNameW(atom, name, 256) == 0) {
        return "";
    }
    std::wstring wide(name);
    return std::string(wide.begin(), wide.end());
}

sys::ATOM atom_of(sys::HWND hwnd) {
    return static_cast<sys::ATOM>(
        reinterpret_cast<sys::ULONG_PTR>(sys::GetPropW(hwnd, L"KQUI.Name")));
}

struct Search {
    std::string name;
    sys::HWND found;
};

sys::BOOL CALLBACK match_name(sys::HWND hwnd, sys::LPARAM param) {
    auto *s = reinterpret_cast<Search *>(param);
    if (name_of(hwnd) == s->name) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// Finds a host window as another process would: top-level windows by name.
sys::HWND find_host(const std::string &name) {
    Search search{name, nullptr};
    sys::EnumWindows(match_name, reinterpret_cast<sys::LPARAM>(&search));
    return search.found;
}

TEST(KquiWindowsTest, HostsAndControlsCarryTheirNamesUntilTheyGo) {
    SkinFolder skins;
    ASSERT_EQ(skins.run("named", R"(
        named = kqlrt.create_host_window{id = "named_host", title = "Named", visible = true,
                                         width = 300, height = 200}
        named:add_control{id = "account", type = "edit", x = 10, y = 10, width = 120, height = 22}
        named:add_control{id = "sign_in", type = "button", text = "Sign in", x = 10, y = 40,
                          width = 80, height = 24}
    )"),
              0);
    sys::HWND host = find_host("named_host");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host, sh(DIDI_GetHostWndWindowHandle(DIDI_GetHostWndByID("named_host"))));
    std::vector<std::string> children;
    std::vector<sys::ATOM> atoms{atom_of(host)};
    for (sys::HWND child = sys::GetWindow(host, GW_CHILD); child != nullptr;
         child = sys::GetWindow(child, GW_HWNDNEXT)) {
        children.push_back(name_of(child));
        atoms.push_back(atom_of(child));
    }
    EXPECT_EQ(children, (std::vector<std::string>{"account", "sign_in"}));
    EXPECT_EQ(sh(KQUI_GetControl("named_host", "sign_in")),
              sys::FindWindowExW(host, nullptr, L"BUTTON", L"Sign in"));

    ASSERT_EQ(skins.run("named_gone", "named:destroy()"), 0);
    EXPECT_EQ(find_host("named_host"), nullptr);
    for (sys::ATOM atom : atoms) {
        wchar_t name[64];
        EXPECT_EQ(sys::GlobalGetAtomNameW(atom, name, 64), 0u) << "atom " << atom << " kept";
    }
}

}  // namespace
