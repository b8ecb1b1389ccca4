// What a skin may read of its system: a small text file by its Windows path
// (the settings its program keeps through its own object), a volume's free
// and total bytes (to check a quota) and the program's command line (how it
// was started: by the user, at log-on, ...).
#include "engine.h"
#include "kqwin32/files.h"
#include "kqwin32/handles.h"
#include "kqwin32/processes.h"
#include "kqwin32/text.h"

namespace kqui {

namespace {

constexpr DWORD kMaxTextFile = 1 << 20;

// Text handed to Lua lives here, not in a local that longjmp would skip.
std::string &file_text() {
    static std::string text;
    return text;
}

// Fills file_text(); false when the file is missing, unreadable or too big.
bool read_whole(const char *path) {
    std::u16string wide = compat::to_utf16(path);
    file_text().clear();
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = true;
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        if (file_text().size() + got > kMaxTextFile) {
            ok = false;
            break;
        }
        file_text().append(buffer, got);
    }
    CloseHandle(file);
    return ok;
}

}  // namespace

// kqlrt.read_text(path): the file's bytes, or nil and a reason.
int read_text_file(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    if (!read_whole(path)) {
        lua_pushnil(L);
        lua_pushstring(L, "cannot read the file");
        return 2;
    }
    lua_pushlstring(L, file_text().data(), file_text().size());
    return 1;
}

// kqlrt.disk_space(folder): bytes free to the caller and the volume's size,
// or nil when the folder's volume cannot be asked.
int disk_space(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    std::u16string wide = compat::to_utf16(path);
    ULARGE_INTEGER free_bytes{};
    ULARGE_INTEGER total{};
    BOOL ok = GetDiskFreeSpaceExW(wide.c_str(), &free_bytes, &total, nullptr);
    wide = std::u16string();  // nothing with a destructor may hold memory below
    if (!ok) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushnumber(L, static_cast<lua_Number>(free_bytes.QuadPart));
    lua_pushnumber(L, static_cast<lua_Number>(total.QuadPart));
    return 2;
}

int command_line(lua_State *L) {
    file_text() = compat::to_utf8(GetCommandLineW());
    lua_pushlstring(L, file_text().data(), file_text().size());
    return 1;
}

}  // namespace kqui
