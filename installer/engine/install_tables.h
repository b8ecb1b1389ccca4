// What the installer does to the machine: six constant tables and the row
// operations that apply one (already expanded) row each.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kqwin32/windows.h"

struct DeleteEntry {
    std::u16string path;
    std::u16string exclusions;  // file names separated by "|"
    uint32_t delay;             // 1: what cannot be deleted goes at the next reboot
    uint32_t remove_dirs;       // 1: emptied folders are removed too
    uint32_t is_file;
};

struct CopyEntry {
    std::u16string source;
    std::u16string target;
    std::u16string exclusions;
    uint32_t overwrite;
    uint32_t is_file;
};

struct MoveEntry {
    std::u16string source;
    std::u16string target;
    uint32_t flags;  // MoveFileExW's
};

struct ShortcutEntry {
    std::u16string link;
    std::u16string target;
    std::u16string arguments;
    std::u16string icon_file;
    std::u16string working_dir;
    std::u16string description;
    int32_t icon_index;
    int32_t show_cmd;
    uint32_t del;  // 1: the row deletes the link instead
};

struct FirewallEntry {
    std::u16string relative_path;  // joined to the install folder
    std::u16string rule_name;
};

struct RegistryEntry {
    std::u16string root;
    std::u16string sub_key;
    std::u16string value_name;
    std::u16string data;
    uint32_t dword;
    uint32_t type;  // 1 REG_SZ, 4 REG_DWORD
    uint32_t skip;
};

std::span<const DeleteEntry> DeleteTable();
std::span<const CopyEntry> CopyTable();
const MoveEntry &MoveRow();
std::span<const ShortcutEntry> ShortcutTable();
std::span<const FirewallEntry> FirewallTable();
std::span<const RegistryEntry> RegistryTable();

// A row with arguments, icon, working folder and description empty, icon
// index 0 and SW_SHOWNORMAL.
ShortcutEntry InitShortcutEntry(std::u16string link, std::u16string target, uint32_t del);

// Exclusions split at every "|"; "" gives none.
std::vector<std::u16string> SplitExclusions(const std::u16string &text);

// Returns 0.
int ApplyDeleteEntry(const DeleteEntry &row);
// 0, or 1 when the row failed.
int ApplyCopyEntry(const CopyEntry &row);

// True when the folder could be listed. Links are removed, never entered.
bool DeleteTree(const std::u16string &folder, uint32_t remove_dirs,
                const std::vector<std::u16string> &exclusions, uint32_t delay);
// 0 when the source could be listed (copy results are not counted), else 1.
int CopyTree(const std::u16string &source, const std::u16string &target,
             const std::vector<std::u16string> &exclusions, uint32_t overwrite);
// Up to three CopyFileW attempts, a 1000 ms pause after each failure: 0 or 1.
int CopyFileWithRetry(const std::u16string &source, const std::u16string &target,
                      BOOL fail_if_exists);
// 0 when every file directly in the source was moved; 1 otherwise, when the
// source cannot be listed, or when the target lies inside the source.
int MoveTree(const std::u16string &source, const std::u16string &target, uint32_t flags);

// 0, or the failing HRESULT of the link object's creation.
HRESULT CreateShortcut(const ShortcutEntry &row);
// Expands the row's folders (path variables on link, target, icon,
// description and working folder; text variables on the link only), then
// CreateShortcut.
HRESULT ExpandShortcutEntry(const ShortcutEntry &row);
// 0; E_FAIL on a write error; 1 for an unknown root or type.
HRESULT WriteRegistryEntry(const RegistryEntry &row);
