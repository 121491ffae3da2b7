// Stand-ins for two services the initramfs calls at the end of unpacking.
//
// security_initramfs_populated() stands in for the security modules' hook
// (no module is built yet, so there is nobody to tell);
// usermodehelper_enable() stands in for the user-mode helper, which does not
// exist yet and so has nothing to enable. The real definitions replace these.
#include <korvu/compiler.h>

extern "C" {

__weak void security_initramfs_populated(void) {}

__weak void usermodehelper_enable(void) {}

}
