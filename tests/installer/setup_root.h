// A machine root with the packed installer program in the user's Downloads
// folder, started as a real process of the root.
#pragma once

#include <algorithm>
#include <optional>

#include "install_fixture.h"
#include "kqwin32/registry_dump.h"
#include "setup_package.h"

namespace setup_test {

inline constexpr char16_t kSetupPath[] = u"C:\\Users\\test\\Downloads\\KQVelmoraSetup.exe";
inline constexpr char16_t kSetupMutex[] =
    u"InstallApplication{67D65946-EA5F-4b42-8639-27A8ECA72246}";
inline constexpr char16_t kReadyEvent[] = u"OrvantMinesInstall_UncompressUIResource_READY_203";
inline constexpr char16_t kDefaultInstall[] = u"C:\\Program Files\\kqvelmora";
// The work folder: the temporary folder + "kqvelmoraInstall" + the program's
// version.
inline constexpr char16_t kWorkFolder[] =
    u"C:\\Users\\test\\AppData\\Local\\Temp\\kqvelmoraInstall1.0.0.12";

// Real-time bounds for a sanitizer build on a loaded machine.
inline constexpr auto kRunLimit = std::chrono::seconds(120);

class SetupRoot : public install_test::InstallRoot {
  public:
    explicit SetupRoot(setup_package::Variant variant = setup_package::Variant::kShipped) {
        place(variant);
    }

    void place(setup_package::Variant variant) const {
        compat::testing::install_program(setup_package::packed_setup(variant), kSetupPath);
    }

    // Starts the installer program with the parameters; its process handle.
    HANDLE start(const std::u16string &parameters = u"") const {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpVerb = u"open";
        info.lpFile = kSetupPath;
        info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
        info.lpDirectory = u"C:\\Users\\test\\Downloads";
        info.nShow = SW_SHOWNORMAL;
        EXPECT_TRUE(ShellExecuteExW(&info));
        return info.hProcess;
    }

    // The exit code once the process has ended, or nullopt while it runs.
    static std::optional<DWORD> exit_code(HANDLE process) {
        DWORD code = 0;
        if (process == nullptr || GetExitCodeProcess(process, &code) == FALSE ||
            code == STILL_ACTIVE) {
            return std::nullopt;
        }
        return code;
    }

    // Waits (bounded) for the process to end; its exit code, or -1.
    static int finish(HANDLE process, std::chrono::milliseconds limit = kRunLimit) {
        std::optional<DWORD> code;
        compat::testing::wait_until(
            [&] {
                install_test::press_enter_in_setup_window();
                return (code = exit_code(process)).has_value();
            },
            limit);
        CloseHandle(process);
        return code ? static_cast<int>(*code) : -1;
    }

    // Runs the program to its end; the exit code, or -1 after the bound.
    int run(const std::u16string &parameters = u"") const { return finish(start(parameters)); }

    // The MessageBoxW lines of ui.log as (text, caption).
    std::vector<std::pair<std::string, std::string>> message_boxes() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto &line : ui()) {
            if (line.size() >= 3 && line[0] == "MessageBoxW") {
                out.emplace_back(line[1], line[2]);
            }
        }
        return out;
    }

    // The texts the setup skin logged.
    std::vector<std::string> script_lines() const { return install_test::script_lines(*this); }

    bool script_logged(const std::string &text) const {
        auto lines = script_lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // True once the engine runs and waits for the product payload; until
    // then a person presses Install (Enter) whenever the window is there.
    bool engine_waiting() const {
        install_test::press_enter_in_setup_window();
        return script_logged("progress 2500");
    }

    static bool ready_event_exists() {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kReadyEvent);
        if (event == nullptr) {
            return false;
        }
        CloseHandle(event);
        return true;
    }

    // Registry rows of a hive and key (exact spelling) as name -> (type, data).
    std::map<std::string, std::pair<DWORD, std::string>> values(const std::string &hive,
                                                                const std::string &key) const {
        std::map<std::string, std::pair<DWORD, std::string>> out;
        for (const auto &row : compat::testing::registry_dump(path())) {
            if (row.hive == hive && row.key == key && row.name) {
                out[*row.name] = {static_cast<DWORD>(row.type), row.data};
            }
        }
        return out;
    }
};

}  // namespace setup_test
