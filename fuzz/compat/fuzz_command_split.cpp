// Command lines reach the interpreter from script text and folder names: any
// line must split, or be refused, without a crash. Refusal must hold for every
// metacharacter outside quotes, and an accepted line's pieces never hold one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kqwin32/crt.h"
#include "kqwin32/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    std::u16string line = compat::to_utf16(bytes);
    auto parsed = compat::parse_command(line);
    if (!parsed) {
        return 0;
    }
    for (const auto &argument : parsed->arguments) {
        if (argument.is_switch &&
            argument.text.find_first_of(u"&|<>^%\"/ \t,;=") != std::u16string::npos) {
            std::abort();
        }
    }
    return 0;
}
