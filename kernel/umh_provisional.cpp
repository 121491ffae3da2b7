/* Until user-mode helpers: no helper program can be started (-ENOENT), so
 * the orderly stop paths take their forced fallback and there is nothing to
 * enable or disable. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/umh.h>

extern "C" {

/* No user-mode helper can be started: the orderly paths take their
 * forced fallback. */
__weak int call_usermodehelper(const char *path, char **argv, char **envp, int wait) { return -ENOENT; }

/* Nothing to stop while no helper can start. */
__weak int usermodehelper_disable(void) { return 0; }

__weak void usermodehelper_enable(void) {}

} // extern "C"
