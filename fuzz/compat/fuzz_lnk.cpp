// The .lnk text reader: never a crash, and what it accepts writes back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kqwin32/shell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    compat::ShellLinkData link;
    if (compat::parse_shell_link(text, link)) {
        compat::ShellLinkData again;
        if (!compat::parse_shell_link(compat::format_shell_link(link), again) ||
            again.path != link.path || again.arguments != link.arguments ||
            again.description != link.description || again.show_cmd != link.show_cmd ||
            again.icon_index != link.icon_index) {
            std::abort();
        }
    }
    return 0;
}
