// A Windows program whose build appends resources (see CMakeLists.txt); it
// prints what the resource calls find in its own file, one line per call.
#include <cstdio>
#include <string>

#include "kqwin32/windows.h"

namespace {

// Enumeration callback that appends each resource name followed by a comma: an integer id as its
// decimal value, a string name as UTF-8. Returning TRUE lets the enumeration go on.
BOOL collect(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
    // param carries the address of the std::string that the EnumResourceNamesW call below passes
    // in.
    auto *out = reinterpret_cast<std::string *>(param);
    *out += IS_INTRESOURCE(name) ? std::to_string(reinterpret_cast<uintptr_t>(name))
                                 : compat::to_utf8(name);
    *out += ",";
    return TRUE;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
    HRSRC found = FindResourceW(hInstance, MAKEINTRESOURCEW(202), u"INSTALLUI");
    if (found != nullptr) {
        const char *data = static_cast<const char *>(LockResource(LoadResource(hInstance, found)));
        // Resource data has no terminator, so SizeofResource gives the length of the text that is
        // copied out.
        std::printf("installui\t%s\n", std::string(data, SizeofResource(hInstance, found)).c_str());
    } else {
        std::printf("installui\tmissing %u\n", GetLastError());
    }
    std::string names;
    EnumResourceNamesW(hInstance, u"INSTALL7Z", collect, reinterpret_cast<LONG_PTR>(&names));
    std::printf("install7z\t%s\n", names.c_str());
    WCHAR text[64];
    int n = LoadStringW(hInstance, 7, text, 64);
    std::printf("string7\t%d\t%s\n", n, compat::to_utf8(text).c_str());
    // Only the count is printed for string 8, so a missing string shows up only through its return
    // value.
    std::printf("string8\t%d\n", LoadStringW(hInstance, 8, text, 64));
    std::printf("icon102\t%s\n",
                LoadIconW(hInstance, MAKEINTRESOURCEW(102)) != nullptr ? "yes" : "no");
    std::printf("icon103\t%s\n",
                LoadIconW(hInstance, MAKEINTRESOURCEW(103)) != nullptr ? "yes" : "no");
    return 0;
}
