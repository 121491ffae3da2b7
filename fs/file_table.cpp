// The references of open files.
//
// No file can be opened yet (filp_open always fails): a reference is only
// counted, and the last one has nothing to release. Releasing comes with
// the VFS.
#include <korvu/fs.h>

extern "C" void fput(struct file *file) { atomic_long_dec(&file->f_count); }
