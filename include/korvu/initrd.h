/* What is left of the legacy initrd: its options and the device node
 * around it. An initrd is only ever unpacked as an initramfs. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* Cleared by "noinitrd". */
extern int mount_initrd;
/* Set by the early options "initrd=" and "initrdmem="; 0 when unset. */
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
/* Exposed as the sysctl kernel.real-root-dev; nothing reads it. */
extern int real_root_dev;
/* Always false: the root is then mounted as usual. */
bool initrd_load(char *root_device_name);
}
