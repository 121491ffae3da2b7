// The references of open files.
//
// No file can be opened yet (filp_open always fails), so there is never a
// reference to drop; the real counting comes with the VFS.
#include <korvu/fs.h>

extern "C" void fput(struct file *file) {}
