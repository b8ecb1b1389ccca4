// The installer program KQVelmoraSetup: one instance, the work folder and
// the hidden pre-install folder, the engine payload unpacked before the
// engine is loaded, each product payload on its own thread.
#pragma once

#include <string>

#include "kqwin32/types.h"

namespace kqsetup {

inline constexpr char16_t kSetupMutex[] =
    u"InstallApplication{67D65946-EA5F-4b42-8639-27A8ECA72246}";
inline constexpr char16_t kReadyEventFormat[] = u"OrvantMinesInstall_UncompressUIResource_READY_";
inline constexpr WORD kEnginePayloadId = 202;
inline constexpr WORD kProductPayloadId = 203;
// The message of a payload that cannot be unpacked (text and title).
inline constexpr char16_t kPayloadFailedText[] = u"ExtractInstallUIResource Failed!";
inline constexpr WORD kPayloadLanguage = 2052;
inline constexpr unsigned long long kLeastFreeBytes = 100'000'000;

struct BootstrapState {
    std::u16string temp_folder;
    std::u16string pre_install_folder;  // empty when it could not be prepared
    int (*release_ui)() = nullptr;
    HANDLE mutex = nullptr;
};

BootstrapState &bootstrap_state();

// The install folder of an earlier install when its uninstall entry names an
// absolute one, else the program files folder + "kqvelmora".
std::u16string GetDefaultInstallDir();

// Removes folder and everything below it, read-only files too; links are
// removed, never entered. True when the folder is gone.
bool DeleteTreeForce(const std::u16string &folder);

// Prepares the hidden pre-install folder into state (left empty when an old
// one cannot be emptied).
void PreparePreInstallFolder(BootstrapState &state);

// The start-up steps up to the engine's Run; 0, or the failing step's code.
int InitBootstrap(const char16_t *command_line);

// The whole program: start-up, the message loop, ReleaseUI; the exit code.
int RunBootstrap(const char16_t *command_line);

}  // namespace kqsetup
