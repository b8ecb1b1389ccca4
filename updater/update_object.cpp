/*
 * Exposes one lazily created CAutoUpdater to scripts as a global object with three methods. The
 * command-line record must be set before the first process_updater call, because the updater is
 * built from it then and later changes to the record do not reach it. The object's constructor
 * hook and every script method reach that same instance through process_updater.
 */
#include "update_object.h"

#include <memory>

#include "auto_updater.h"

namespace kqupdate {

namespace {

UpdateCommandLine &command_line_record() {
    static UpdateCommandLine record;
    return record;
}

std::unique_ptr<CAutoUpdater> &updater_slot() {
    static std::unique_ptr<CAutoUpdater> updater;
    return updater;
}

// The runtime's constructor hook hands out the shared updater rather than a new object, so every
// script instance drives the same one.
void *make_updater(void *) {
    return &process_updater();
}

// StartUpdate(): runs the whole download and apply before it returns.
int start_update(lua_State *) {
    process_updater().update();
    return 0;
}

int get_progress(lua_State *L) {
    lua_pushinteger(L, process_updater().progress());
    return 1;
}

// FinishUpdate(restart): never returns.
int finish_update(lua_State *L) {
    // Restart may come as a boolean or a number; a number counts as true when nonzero, so 0 gives
    // false and 2 gives true.
    bool restart = lua_isboolean(L, 2) ? lua_toboolean(L, 2) != 0 : lua_tointeger(L, 2) != 0;
    process_updater().finish(restart);
}

// The all-null entry ends the table.
const KQLRT_METHOD kMethods[] = {
    {"StartUpdate", start_update, nullptr},
    {"GetProgress", get_progress, nullptr},
    {"FinishUpdate", finish_update, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

void set_update_command_line(const UpdateCommandLine &command_line) {
    command_line_record() = command_line;
}

CAutoUpdater &process_updater() {
    std::unique_ptr<CAutoUpdater> &slot = updater_slot();
    if (!slot) {
        slot = std::make_unique<CAutoUpdater>(command_line_record());
    }
    return *slot;
}

void release_process_updater() {
    // After the reset, the next process_updater call builds a fresh updater from the record as it
    // stands at that time.
    updater_slot().reset();
}

int register_update_object(KQLRT_ENV *env) {
    return KQLRT_RegisterGlobalObj(env, {make_updater, nullptr, "KQVM.AUTOUPDATE",
                                         "KQVM.AUTOUPDATE.Class", kMethods, nullptr});
}

}  // namespace kqupdate
