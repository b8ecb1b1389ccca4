// Expansion of any text with any folder values matches a plainly written
// single pass, and never grows beyond the input plus what was inserted.
// Input: UTF-16 units; 0xFFFF separates the text from the values of the
// names below in turn; a value of the single unit 0xFFFE is "no value".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "paths/expand.h"

namespace {

const std::u16string_view names[] = {
    u"${KQInstall}",      u"${KQData}",     u"${KQProgramData}",   u"${KQProfiles}",
    u"${KQSkin}",         u"${KQUserData}", u"${PacketVersion}",   u"${OldVersion}",
    u"${QuickLaunch}",    u"${AppData}",    u"${SystemDirectory}", u"${UserInstdir}",
    u"${KQLocalLowPath}", u"${Temp}",       u"${KQWork}",          u"${KQPreInstall}",
    u"${Desktop}",        u"${SMPrograms}"};

// At every position, the first name found there wins; otherwise one unit is copied.
std::u16string reference(std::u16string_view text, const std::vector<kq::text_variable> &vars,
                         size_t &inserted) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (const kq::text_variable &v : vars) {
            if (text.compare(i, v.name.size(), v.name) == 0) {
                std::u16string_view put = v.value ? *v.value : v.name;
                out += put;
                if (v.value) {
                    inserted += put.size();
                }
                i += v.name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * 2);
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= units.size(); ++i) {
        if (i == units.size() || units[i] == 0xFFFF) {
            parts.push_back(units.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<kq::text_variable> vars;
    for (size_t n = 0; n < std::size(names); ++n) {
        std::optional<std::u16string_view> value;
        if (n + 1 < parts.size() && parts[n + 1] != u"\xFFFE") {
            value = parts[n + 1];
        }
        vars.push_back({names[n], value});
    }
    size_t inserted = 0;
    std::u16string expected = reference(parts[0], vars, inserted);
    std::u16string got = kq::expand_variables(parts[0], vars);
    if (got != expected || got.size() > parts[0].size() + inserted) {
        std::abort();
    }
    return 0;
}
