#pragma once

#include <string>

#include "paths/quillon_path.h"

// Expands the "${...}" folder variables of the install and uninstall tables
// from a CQuillonPath.
class CVariableTable {
  public:
    // 1: the current user's desktop and start-menu programs; 2: all users'.
    int Mode = 1;
    std::u16string OldVersion;
    // The running installer's file version, "a.b.c.d".
    std::u16string PacketVersion;

    explicit CVariableTable(CQuillonPath &paths) : m_paths(paths) {}

    // The process-wide table over CQuillonPath::GetInstance.
    static CVariableTable &GetInstance();

    // Replaces the folder variables in one pass; a folder that is empty (or
    // absent, as the uninstaller's work folders) leaves its name as written.
    // Returns 0.
    int ExpandPathVariables(std::u16string &text);
    // Expands path and text variables, then deletes the file: 0 or E_FAIL.
    HRESULT DeleteFile(const std::u16string &path);

  private:
    CQuillonPath &m_paths;
};
