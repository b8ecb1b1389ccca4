#pragma once

#include <cstdint>
#include <string_view>

#include "kqwin32/windows.h"

// The items the worker removes: what the installer created.

struct UninstallShortcutRow {
    const char16_t *path;
    const char16_t *target;
    const char16_t *arguments;
    const char16_t *working_dir;
    const char16_t *icon;
    const char16_t *description;
    int32_t icon_index;
    int32_t show;
    uint32_t remove;
};

struct UninstallRegistryRow {
    const char16_t *root;
    const char16_t *subkey;
    const char16_t *value_name;  // empty: the key goes with everything below it
    const char16_t *data;
    uint32_t unused1;
    uint32_t unused2;
    uint32_t remove;
};

struct UninstallFirewallRow {
    const char16_t *program;  // relative to the install folder
    const char16_t *rule;
};

struct UninstallFileRow {
    const char16_t *path;
    const char16_t *exclusions;  // file names separated by "|"
    uint32_t delay;
    uint32_t remove_folders;
    uint32_t is_file;
};

extern const UninstallShortcutRow kUninstallShortcuts[4];
extern const UninstallRegistryRow kUninstallRegistry[2];
extern const UninstallFirewallRow kUninstallFirewall[4];
extern const UninstallFileRow kUninstallFiles[6];

// The first process whose executable name equals name (without case), opened
// for termination; null when none is found or it does not open.
HANDLE OpenFirstProcessNamed(std::u16string_view name);
