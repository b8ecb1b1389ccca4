// The UI engine around the LiveUpdate skin: up in the client's order with the
// updater's object registered once per process, and down again.
#pragma once

#include <string>

namespace kqupdate {

// Graphics, loader, error handler and object up; skin_folder searched and
// "LiveUpdate" loaded. False when the skin does not load.
bool start_ui(const std::u16string &skin_folder);
// The engine down in its order, then the default environment destroyed.
void stop_ui();

}  // namespace kqupdate
