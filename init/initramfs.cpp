// The initial RAM file system.
//
// Unpacking comes with the VFS; what exists is where the loader's initrd
// lies, which the boot configuration check and the start-up sanity check
// read, and the wait for the unpacking, which has nothing to wait for.
#include <korvu/init.h>

extern "C" {

/* Virtual start and end of the initrd; 0 when there is none. */
unsigned long initrd_start, initrd_end;

void __init wait_for_initramfs(void) {}

} // extern "C"
