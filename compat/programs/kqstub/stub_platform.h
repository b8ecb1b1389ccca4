// What kqstub does the platform's way: its settings file beside the copy,
// the argument split and staying until killed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kqwin32/types.h"

struct StubSettings {
    int exit_code = 0;
    int64_t delay_ms = 0;
    bool stay = false;
};

// [stub] of "<copy>.stub.ini" beside the running copy (program: its path).
StubSettings stub_settings(const std::u16string &program);
std::vector<std::u16string> stub_arguments(LPCWSTR parameters);
[[noreturn]] void stub_stay();
