// The tray icon: one hidden window of class "MarvaneOrvant.NotifyIcon.WndClass"
// on the main thread, the icon shown and hidden by the scripts and re-added
// when the shell comes back; left and right button-up reach the script.
#pragma once

#include "kqwin32/types.h"

namespace client {

// The instance the program was started with (icon and window class).
void set_program_instance(HINSTANCE instance);
HINSTANCE program_instance_handle();

// The registered "TaskbarCreated" message (0 until registered).
void set_taskbar_created_message(UINT message);
UINT taskbar_created_message();

void tray_show();
void tray_hide();
// Makes the tray objects when missing and makes the script bridge their
// callback ("SetNotifyCB").
void tray_make_callback();
// Drops the callback so no click reaches a closing script host.
void tray_disarm();
// Forgets the tray for a fresh test root.
void reset_tray();
// 1 while the icon is shown.
int tray_added();
// The tray window (null before the tray objects exist).
HWND tray_window();

}  // namespace client
