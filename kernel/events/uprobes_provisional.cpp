/* Until uprobes: no probe is ever hit, so there is nothing to handle on
 * return to user mode. */
#include <korvu/compiler.h>
#include <korvu/uprobes.h>

extern "C" {

__weak void uprobe_notify_resume(struct pt_regs *regs) {}

} // extern "C"
