// machine.ini is a file anyone with the root may write: any bytes must parse
// to some set of facts without a crash or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kqwin32/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    compat::MachineIni ini = compat::MachineIni::parse(text);
    // Look-ups with names taken from the input itself exercise the folding.
    size_t cut = size / 2;
    std::string_view a = text.substr(0, cut < 64 ? cut : 64);
    std::string_view b = text.substr(cut, 64);
    (void)ini.value(a, b);
    (void)ini.integer("os", "version", 0);
    (void)ini.integer(a, b, -1);
    (void)ini.text("drives", "c_free", "");
    (void)ini.has_section(b);
    return 0;
}
