// The script object KQVM.AUTOUPDATE (class KQVM.AUTOUPDATE.Class): the
// LiveUpdate skin drives the one process-wide CAutoUpdater through it.
#pragma once

#include "command_line.h"
#include "kqui.h"

namespace kqupdate {

class CAutoUpdater;

// The record the updater is made from on first use; set before the skin runs.
void set_update_command_line(const UpdateCommandLine &command_line);
// The process-wide updater, made from that record on first use.
CAutoUpdater &process_updater();
// Destroys the process-wide updater (closing its session), if any.
void release_process_updater();

// KQLRT_RegisterGlobalObj of the object; its result.
int register_update_object(KQLRT_ENV *env);

}  // namespace kqupdate
