/* User-mode helpers: programs the kernel starts for itself. */
#pragma once

#include <korvu/types.h>

/* Wait for the helper program to have been started, not to end. */
#define UMH_WAIT_EXEC 1

extern "C" {
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
/* No new helper starts once the machine is stopping; start-up enables
 * them once the initial RAM file system is in place. */
int usermodehelper_disable(void);
void usermodehelper_enable(void);
}
