/* What the reboot code needs of neighbours that are not all built: the
 * emergency sync, kexec and hibernation (their stand-ins are in
 * reboot_provisional.cpp); the user-mode helpers are in <korvu/umh.h>. */
#pragma once

#include <korvu/types.h>
#include <korvu/umh.h>

struct mutex;

extern "C" {
/* Serialises the stop sequences against suspend and hibernation. */
extern struct mutex system_transition_mutex;

void emergency_sync(void);
int kernel_kexec(void);
int hibernate(void);
}
