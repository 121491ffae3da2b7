/* What the reboot code needs of neighbours that are not all built: the
 * user-mode helpers, the emergency sync, kexec and hibernation (their
 * stand-ins are in reboot_provisional.cpp). */
#pragma once

#include <korvu/types.h>

struct mutex;

/* Wait for the helper program to have been started, not to end. */
#define UMH_WAIT_EXEC 1

extern "C" {
/* Serialises the stop sequences against suspend and hibernation. */
extern struct mutex system_transition_mutex;

int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
/* No new user-mode helper starts once the machine is stopping. */
int usermodehelper_disable(void);
void emergency_sync(void);
int kernel_kexec(void);
int hibernate(void);
}
