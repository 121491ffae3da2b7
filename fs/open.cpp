// Opening files in the kernel.
//
// Before the VFS exists nothing can be opened: every path is missing.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>

extern "C" struct file *filp_open(const char *filename, int flags, unsigned short mode)
{
	return (struct file *)ERR_PTR(-ENOENT);
}
