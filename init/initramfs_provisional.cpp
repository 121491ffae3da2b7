// A stand-in for a service the initramfs calls at the end of unpacking.
//
// security_initramfs_populated() stands in for the security modules' hook
// (no module is built yet, so there is nobody to tell). The real
// definition replaces it.
#include <korvu/compiler.h>

extern "C" {

__weak void security_initramfs_populated(void) {}

}
