// Command lines from outside: CommandLineToArgvW over any UTF-16 text, and
// KQ_CMDLINE (any bytes) through the parameter text and GetCommandLineW's
// form. Quoting every split argument again must split back to the same list.
#include <cstdlib>
#include <string>

#include "kqwin32/processes.h"
#include "kqwin32/text.h"
#include "kqwin32/winmain.h"

namespace {

std::vector<std::u16string> split_line(const std::u16string &line) {
    int n = 0;
    LPWSTR *argv = CommandLineToArgvW(line.c_str(), &n);
    if (argv == nullptr) {
        __builtin_trap();
    }
    std::vector<std::u16string> out(argv, argv + n);
    std::free(argv);
    return out;
}

void check_round_trip(const std::vector<std::u16string> &args) {
    std::u16string line = u"prog";
    for (const auto &a : args) {
        line += u' ';
        line += compat::quote_windows_argument(a);
    }
    auto back = split_line(line);
    if (back.size() != args.size() + 1 || !std::equal(args.begin(), args.end(), back.begin() + 1)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    // As UTF-16 text, up to the first NUL.
    std::u16string wide;
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            break;
        }
        wide.push_back(c);
    }
    if (!wide.empty()) {
        auto args = split_line(wide);
        check_round_trip(std::vector<std::u16string>(args.begin() + 1, args.end()));
    }
    // As the raw bytes of KQ_CMDLINE.
    std::string raw(reinterpret_cast<const char *>(data), size);
    raw.resize(raw.find('\0') == std::string::npos ? raw.size() : raw.find('\0'));
    ::setenv("KQ_CMDLINE", raw.c_str(), 1);
    char program[] = "/x/prog.exe";
    char *argv[] = {program, nullptr};
    std::u16string parameters = compat::program_parameters(1, argv);
    auto args = split_line(compat::build_command_line(u"C:\\x\\prog.exe", parameters));
    if (args.empty() || args[0] != u"C:\\x\\prog.exe") {
        __builtin_trap();
    }
    check_round_trip(compat::split_windows_arguments(parameters));
    return 0;
}
