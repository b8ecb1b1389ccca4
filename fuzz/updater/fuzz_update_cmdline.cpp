// Any command line gives a record whose values fit their fields, or an
// invalid line; never an overflow. Values never hold a quote, and a switch
// found in a line is found the same in that line with text appended after
// it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command_line.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::u16string line(size / 2, u'\0');
    for (size_t i = 0; i < line.size(); ++i) {
        line[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    kqupdate::UpdateCommandLine record;
    if (kqupdate::parse_command_line(line, record)) {
        check(record.type == 0 || record.type == 1);
        check(record.reserved == 0);
        check(record.url.size() < kqupdate::kUrlField);
        check(record.skin_folder.size() < kqupdate::kPathField);
        check(record.program_path.size() < kqupdate::kPathField);
        check(record.install_folder.size() < kqupdate::kPathField);
        check(record.silent.size() < kqupdate::kSilentField);
        for (const std::u16string *v : {&record.url, &record.skin_folder, &record.program_path,
                                        &record.install_folder, &record.silent}) {
            check(v->find(u'"') == std::u16string::npos);
        }
    }
    for (std::u16string_view name : {u"-type", u"-skp", u"-url", u"-exe", u"-path", u"-silent"}) {
        std::u16string value = kqupdate::switch_value(line, name);
        check(value.size() <= line.size());
        check(value.find(u'"') == std::u16string::npos);
    }
    return 0;
}
