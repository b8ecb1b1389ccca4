// kqstub's settings through the host's path of the running copy, parsed as
// machine.ini is.
#include <unistd.h>

#include <fstream>

#include "kqwin32/windows.h"
#include "stub_platform.h"

// The program argument goes unused here: the path comes from /proc/self/exe, and every failure
// leaves the zero defaults.
StubSettings stub_settings(const std::u16string &) {
    StubSettings settings;
    char self[4096];
    // readlink does not end the name with a null, so its length n builds the string below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return settings;
    }
    std::ifstream in(std::string(self, static_cast<size_t>(n)) + ".stub.ini", std::ios::binary);
    std::string text;
    text.resize(compat::MachineIni::max_bytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // At most max_bytes + 1 bytes are read; gcount trims the text to what arrived, which is zero
    // when the file is missing, so parse sees an empty text and every key takes its fallback.
    text.resize(static_cast<size_t>(in.gcount()));
    compat::MachineIni ini = compat::MachineIni::parse(text);
    settings.exit_code = static_cast<int>(ini.integer("stub", "exit_code", 0));
    settings.delay_ms = ini.integer("stub", "delay_ms", 0);
    settings.stay = ini.integer("stub", "stay", 0) != 0;
    return settings;
}

std::vector<std::u16string> stub_arguments(LPCWSTR parameters) {
    return compat::split_windows_arguments(parameters);
}

void stub_stay() {
    // pause returns after each handled signal, so the loop waits again.
    for (;;) {
        ::pause();
    }
}
