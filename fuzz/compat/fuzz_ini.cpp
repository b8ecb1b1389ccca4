// INI files are written by users and other programs: any bytes must decode,
// answer look-ups and take an edit without a crash, and an edit must read
// back the same after the file is saved and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kqwin32/profile.h"
#include "kqwin32/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    compat::IniDocument doc = compat::IniDocument::decode(bytes);
    // Names taken from the input itself reach the sections it holds.
    std::u16string a = compat::to_utf16(bytes.substr(0, size < 16 ? size : 16));
    std::u16string b = compat::to_utf16(bytes.substr(size / 2, 16));
    (void)doc.value(a, b);
    (void)compat::profile_int(doc.value(a, b).value_or(u""));
    for (const auto &section : doc.section_names()) {
        for (const auto &key : doc.key_names(section)) {
            (void)doc.value(section, key);
        }
    }
    (void)doc.remove_key(a, b);
    (void)doc.remove_section(b);
    doc.set(u"fz", u"k", u"v1");
    if (doc.value(u"FZ", u"K") != u"v1") {
        std::abort();
    }
    compat::IniDocument again = compat::IniDocument::decode(doc.encode());
    if (again.value(u"fz", u"k") != u"v1" || again.encoding() != doc.encoding()) {
        std::abort();
    }
    return 0;
}
