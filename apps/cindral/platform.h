// platform: what differs between macOS and Linux for cindral.
#pragma once

#include <cstddef>

// platform_self_exe_path writes the running executable's path into buf
// (zero-terminated). False when the platform cannot say or it does not fit.
bool platform_self_exe_path(char* buf, size_t size);

// platform_app_handoff is true where an attach may be handed to the Cindral
// terminal application (macOS, through open); elsewhere there is no such
// application, and a program named open is something else entirely.
bool platform_app_handoff(void);
