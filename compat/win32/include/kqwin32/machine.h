// The machine root (KQ_MACHINE_ROOT) and its facts (machine.ini).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kqwin32/types.h"

#ifndef _WIN32
namespace compat {

// The root folder, without a trailing slash, when KQ_MACHINE_ROOT names an
// absolute, existing folder; otherwise nothing (calls then fail with 21).
std::optional<std::string> machine_root();

// machine_root() or, without one, sets the last error to 21 and gives nothing.
std::optional<std::string> require_machine_root();

// $ROOT/name (for the root's own files: calls.log, registry.db, objects/...).
std::optional<std::string> root_file(std::string_view name);

// Parsed machine.ini: sections of key = value lines. Names compare without
// case; blanks around names and values are trimmed; ';' and '#' start comment
// lines; a later duplicate key wins. Malformed lines are skipped.
class MachineIni {
  public:
    // Parses text; input over max_bytes gives an empty set (every fact default).
    static MachineIni parse(std::string_view text);
    static constexpr size_t max_bytes = 1 << 20;

    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    std::string text(std::string_view section, std::string_view key,
                     std::string_view fallback) const;
    // Decimal or 0x hex integer; the fallback when missing or malformed.
    int64_t integer(std::string_view section, std::string_view key, int64_t fallback) const;
    bool has_section(std::string_view section) const;
    size_t section_count() const { return sections_.size(); }

  private:
    // Keys are folded names.
    std::map<std::string, std::map<std::string, std::string>> sections_;
};

// The root's machine.ini, read once and kept until reset_machine_state().
// Without a root or a file, every fact takes its default.
std::shared_ptr<const MachineIni> machine_ini();
// Drops the cached machine.ini only (a test changed it mid-case).
void forget_machine_ini();

// Facts several areas share, with their defaults (README.md lists them all).
struct OsVersion {
    DWORD major;
    DWORD minor;
    DWORD build;
    DWORD platform_id;  // 2 NT; 1 selects the non-NT branches
};
// [os] version = 6.1, build (7601 for 6.1, 6002 for 6.0, 2600 for 5.1, else 0),
// platform = 2.
OsVersion os_version();
std::u16string computer_name();  // [os] computer_name = KQ-TEST-PC
std::u16string user_name();      // [os] user = test

// Caches (root, machine.ini, current folder, and any an area registers) are
// dropped here; the next call reads the environment and the root afresh.
// Test roots call this on entry and exit.
void reset_machine_state();
using ResetHook = void (*)();
// Areas with their own caches register a hook once (e.g. from a static object).
void register_reset_hook(ResetHook hook);

// The instance handle wWinMain receives and GetModuleHandleW(nullptr) gives.
HINSTANCE program_instance();

}  // namespace compat
#else
namespace compat {
// The program's own module (GetModuleHandleW(NULL)).
HINSTANCE program_instance();
// Windows has no machine roots to reset: hooks are not kept.
inline void register_reset_hook(void (*)()) {}
}  // namespace compat
#endif  // _WIN32
