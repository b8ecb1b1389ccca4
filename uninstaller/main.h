#pragma once

#include <map>
#include <string>
#include <string_view>

// Token by token (CommandLineToArgvW): key = the token without its first
// character up to the first "=", value = the rest after it. A token whose
// "=" is its first or second character gives the empty key; the last value
// of a key wins.
void ParseCommandLine(std::u16string_view command_line,
                      std::map<std::u16string, std::u16string> &values);

// Copies the running program as "uninstall.exe" with its runtime files from
// "Program" into the temporary folder named by the client's version and
// starts it there on the install folder. 0, or E_FAIL.
long RelaunchFromTemp(std::u16string_view command_line);

// The temporary copy's folder: temp + "KQVelmoraUninstall\" + the version
// of install\Program\KQVelmora.exe ("" without one).
std::u16string TemporaryCopyFolder(const std::u16string &install_dir);
