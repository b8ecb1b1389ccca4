// The scripting object's commands on local files, the registry and the shell.
// Each takes and gives plain buffers: the caller may be a Lua C function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace client {

// The UI settings file (roaming folder + "\orvanCofig.ini"), kept in the data
// centre; mode 1 deletes it first; an absent file is created empty. out gets
// its UTF-8 (cap bytes, cut, NUL-ended).
void config_path_command(int32_t mode, char *out, size_t cap);

enum AutoRunAnswer { kAutoRunNone, kAutoRunNil, kAutoRunNoKey, kAutoRunAbsent, kAutoRunPresent };
AutoRunAnswer auto_run_command(int32_t type);

void open_url_command(const char *url, size_t n);
// Deletes the folder's tree in code, never following links; refuses empty
// text, drive roots, "\" and anything that is not a folder.
void clear_dir_command(const char *folder, size_t n);
// 1 when the path exists or the writable-folder probe succeeds.
int32_t path_exists_command(const char *path, size_t n);
// The writable-folder probe: 0 when "<path>\.temp.fortest" opens for writing,
// else 1 when the folder could be created, -1 when not.
int32_t probe_writable_folder(const char16_t *path);
// The chosen folder's UTF-8, "" when cancelled.
void browse_folder_command(char *out, size_t cap);
void write_user_info_command(const char *text, size_t n);
void write_temp_log_command(const char *text, size_t n);

// UTF-8 script text to UTF-16 through the machine's ANSI code page, as the
// commands that take "ANSI" paths read them.
bool script_text_to_wide(const char *text, size_t n, char16_t *out, size_t cap);

}  // namespace client
