// The parameter text a program's wWinMain receives.
#include <cstdlib>

#include "kqwin32/text.h"
#include "kqwin32/winmain.h"

namespace compat {

std::u16string quote_windows_argument(std::u16string_view argument) {
    if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
        return std::u16string(argument);
    }
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes are doubled so the closing quote stays a quote.
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

std::u16string program_parameters(int argc, char **argv) {
    if (const char *raw = std::getenv("KQ_CMDLINE")) {
        return to_utf16(raw);
    }
    std::u16string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            text.push_back(u' ');
        }
        text += quote_windows_argument(to_utf16(argv[i]));
    }
    return text;
}

}  // namespace compat
