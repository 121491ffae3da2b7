// Whether 32-bit system calls are served: on unless the boot option
// "ia32_emulation=" says otherwise. Read by the gate set-up, which leaves
// INT 0x80 closed to user mode when they are not.
#include <arch/entry.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>

bool __ia32_enabled = true; /* C linkage from <arch/entry.h> */

static int __init ia32_emulation_override_cmdline(char *arg) { return kstrtobool(arg, &__ia32_enabled); }
early_param("ia32_emulation", ia32_emulation_override_cmdline);
