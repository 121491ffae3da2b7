// File operations of start-up code.
//
// Before the VFS exists no path resolves: the initramfs program is never
// found and no file can be installed as a descriptor.
#include <korvu/errno.h>
#include <korvu/init_syscalls.h>

extern "C" {

int init_eaccess(const char *filename) { return -ENOENT; }

int init_dup(struct file *file) { return -EBADF; }

} // extern "C"
