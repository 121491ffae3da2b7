// Host stand-in for the terminal directories of /proc, whose code only the
// image builds, for the /proc code the host tests run: /proc has none.
#include "../../fs/proc/internal.h"

extern "C" {

void proc_tty_init(void) {}

} // extern "C"
