// A Windows program for the entry tests: records what wWinMain received.
#include <clocale>
#include <cstring>

#include "kqwin32/windows.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd) {
    // A nullptr locale argument only queries the LC_CTYPE setting and changes nothing.
    const char *locale = std::setlocale(LC_CTYPE, nullptr);
    // Either spelling of the UTF-8 name counts; a null result counts as another locale.
    bool utf8 = locale != nullptr && (std::strstr(locale, "UTF-8") || std::strstr(locale, "utf8"));
    compat::record(compat::Log::calls, "wWinMain",
                   {compat::field(lpCmdLine), std::to_string(nShowCmd),
                    hPrevInstance == nullptr ? "no-prev" : "prev",
                    hInstance == compat::program_instance() ? "instance" : "other",
                    utf8 ? "utf8" : "other-locale"});
    // The entry tests check for this exit status.
    return 7;
}
