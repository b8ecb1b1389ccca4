// A skin package is a file any payload or update can replace: whatever bytes
// it holds, DIDI_LoadSKP gives 0, 2 or 3, reports exactly the failures to the
// handler, and never loads a precompiled chunk.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "kqui.h"
#include "kqui_log.h"

namespace {

std::string g_skins;
std::string g_log;
int g_errors = 0;

void check(bool condition) {
    if (!condition) {
        ::abort();
    }
}

int count_error(const char *, const WCHAR *) {
    g_errors++;
    return 0;
}

std::string g_root;

void remove_root() {
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
}

void write_skin(const char *name, const uint8_t *data, size_t size) {
    std::ofstream out(g_skins + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    check(out.good());
}

// The fuzzed chunks must not end the process or reach the host's files,
// and must not switch off the time bound (debug.sethook).
constexpr char kSandbox[] = R"(
    local loaded = package.loaded
    for _, name in ipairs({"os", "io", "debug", "package"}) do
        loaded[name] = nil
        _G[name] = nil
    end
    require, loadfile, dofile, module = nil, nil, nil, nil
)";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char pattern[] = "/tmp/kq-fuzz-skin-XXXXXX";
    check(::mkdtemp(pattern) != nullptr);
    std::string root = pattern;
    g_root = root;
    g_skins = root + "/drives/c/Skp";
    g_log = root + "/engine.log";
    std::filesystem::create_directories(g_skins);
    ::setenv("KQ_MACHINE_ROOT", root.c_str(), 1);
    ::setenv("KQ_UI_TIME_LIMIT_MS", "200", 1);
    ::setenv("KQ_UI_MEMORY_LIMIT", "67108864", 1);
    std::atexit(remove_root);
    check(DIDI_InitLoader(0) == 0);
    KQLRT_ErrorHandle(count_error);
    check(DIDI_AddSKPSearchPath(u"C:\\Skp") == 0);
    write_skin("sandbox.skp", reinterpret_cast<const uint8_t *>(kSandbox), sizeof kSandbox - 1);
    check(DIDI_LoadSKP("sandbox") == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    write_skin("fuzz.skp", data, size);
    g_errors = 0;
    int result = DIDI_LoadSKP("fuzz");
    check(result == 0 || result == 2 || result == 3);
    check((result == 0) == (g_errors == 0));
    check(g_errors <= 1);
    if (size > 0 && data[0] == 0x1B) {
        check(result == 2);
    }
    // Timers and windows go, the package may load again, and the call logs
    // do not grow with the run.
    check(DIDI_Uninit(0) == 0);
    kqui::clear_call_log();
    ::unlink(g_log.c_str());
    return 0;
}
