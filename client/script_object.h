// The scripting object ZEPH.OBJ (class ZEPH.Class, backed by LuaToolZeph):
// Add, and Call over the command table; the callback slots and the bridges
// through which results reach the scripts on the main thread.
#pragma once

#include <cstdint>

#include "client_state.h"
#include "kqui.h"

namespace client {

// Registers ZEPH.OBJ in env; the engine's result.
int register_script_object(KQLRT_ENV *env);

// g_silent_start: set from the command line, read and cleared once by
// "GetAutorunState".
void set_silent_start(bool silent);
bool silent_start();

// The bridges the shared record's callbacks point at. Main thread only; each
// does nothing once its slot is disarmed or its script host is closed.
void login_bridge(int32_t result, void *user_data);
void balance_bridge(int32_t result, const BalanceRecord *record, void *user_data);
void update_bridge(int32_t result, const char *version, const char *force, void *user_data);

// The tray slot's function with (event, x, y), label
// "CLuaNotifyIcon::OnNofityIconEvent".
void tray_script_event(const char *event, int32_t x, int32_t y);

// Forgets every slot without touching a script state (before the engine
// shuts down); the callbacks installed in the shared record stay harmless.
void disarm_script_slots();
// The same, plus the silent flag and the singleton, for a fresh test root.
void reset_script_object();

// The registry reference counts held by the slots (for tests).
int script_slot_refs();

}  // namespace client
