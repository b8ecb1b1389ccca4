// kqstub's settings on Windows: the profile calls on "<copy>.stub.ini".
#include "kqwin32/windows.h"
#include "stub_platform.h"

// Each key is read from program plus ".stub.ini"; GetPrivateProfileIntW gives the default 0 when
// the file or the key is missing.
StubSettings stub_settings(const std::u16string &program) {
    std::u16string ini = program + u".stub.ini";
    StubSettings settings;
    settings.exit_code =
        static_cast<int>(GetPrivateProfileIntW(u"stub", u"exit_code", 0, ini.c_str()));
    settings.delay_ms = GetPrivateProfileIntW(u"stub", u"delay_ms", 0, ini.c_str());
    settings.stay = GetPrivateProfileIntW(u"stub", u"stay", 0, ini.c_str()) != 0;
    return settings;
}

std::vector<std::u16string> stub_arguments(LPCWSTR parameters) {
    std::vector<std::u16string> args;
    // Null or empty parameters give no arguments at all.
    if (parameters == nullptr || *parameters == u'\0') {
        return args;
    }
    int count = 0;
    // A leading program name keeps CommandLineToArgvW from treating the
    // first parameter as one.
    std::u16string line = u"stub " + std::u16string(parameters);
    LPWSTR *list = CommandLineToArgvW(line.c_str(), &count);
    if (list == nullptr) {
        return args;
    }
    // Index 0 is the "stub" placeholder, so copying starts at 1.
    for (int i = 1; i < count; ++i) {
        args.emplace_back(list[i]);
    }
    // The whole list comes back as one block, freed with one LocalFree.
    LocalFree(reinterpret_cast<HLOCAL>(list));
    return args;
}

void stub_stay() {
    for (;;) {
        // The loop keeps the function from returning, as [[noreturn]] requires.
        Sleep(INFINITE);
    }
}
