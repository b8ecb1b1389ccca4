// Joins the areas of the Win32 layer that call into one another through
// registration points, so each area stays buildable and testable alone.
// Runs once when the library loads.
#include <optional>
#include <string>
#include <string_view>

#include "kqwin32/crt.h"
#include "kqwin32/errors.h"
#include "kqwin32/files.h"
#include "kqwin32/folders.h"
#include "kqwin32/modules.h"
#include "kqwin32/paths.h"
#include "kqwin32/processes.h"
#include "kqwin32/registry.h"
#include "kqwin32/resources.h"
#include "kqwin32/shell.h"
#include "kqwin32/text.h"

namespace {

// MOVEFILE_DELAY_UNTIL_REBOOT lands in the registry's pending-rename list.
// The files area hands over "\??\" forms; the registry writes that prefix
// before the source itself.
bool append_pending_rename(std::u16string_view source, std::u16string_view target) {
    constexpr std::u16string_view prefix = u"\\??\\";
    if (source.substr(0, prefix.size()) == prefix) {
        source.remove_prefix(prefix.size());
    }
    LSTATUS status = compat::registry_append_pending_rename(source, target);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return false;
    }
    return true;
}

// The taskbar verbs of ShellExecute are the shell's pin and unpin.
INT_PTR shell_verb(std::u16string_view verb, std::u16string_view file, std::u16string_view, int) {
    std::u16string link(file);
    if (compat::equal_without_case(verb, u"taskbarpin")) {
        return compat::shell_taskbar_pin(link.c_str());
    }
    if (compat::equal_without_case(verb, u"taskbarunpin")) {
        return compat::shell_taskbar_unpin(link.c_str());
    }
    return 0;  // not a shell verb: recorded as unknown
}

// "CMD /C line" runs in the built-in interpreter, never a shell.
int interpret(std::u16string_view line) {
    return compat::run_interpreter_command(line);
}

// Resources of a loaded library are read from its file.
std::optional<std::string> module_file(HMODULE module) {
    WCHAR path[32768];
    DWORD n = GetModuleFileNameW(module, path, 32768);
    if (n == 0 || n >= 32768) {
        return std::nullopt;
    }
    auto resolved = compat::resolve_path(std::u16string_view(path, n));
    if (!resolved) {
        return std::nullopt;
    }
    return resolved->host;
}

struct AreaLinks {
    AreaLinks() {
        compat::set_pending_rename_hook(append_pending_rename);
        compat::set_shell_verb_handler(shell_verb);
        compat::set_command_interpreter(interpret);
        compat::set_module_file_resolver(module_file);
        // shell32 offers the known-folder call from 6.0 on.
        compat::register_module_export(u"shell32.dll", "SHGetKnownFolderPath",
                                       reinterpret_cast<FARPROC>(&SHGetKnownFolderPath), 6);
    }
};

const AreaLinks g_area_links;

}  // namespace
