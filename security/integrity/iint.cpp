// Reading file contents for hashing, and the securityfs directory
// "integrity" that measurement and attribute verification share.
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/security.h>

#include "integrity.h"

extern "C" {

struct dentry *integrity_dir;

/* Reads at an offset without moving the file's own position. */
int integrity_kernel_read(struct file *file, loff_t offset, void *addr, unsigned long count)
{
	return (int)__kernel_read(file, addr, count, &offset);
}

int __init integrity_fs_init(void)
{
	if (integrity_dir)
		return 0;
	struct dentry *d = securityfs_create_dir("integrity", nullptr);

	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	integrity_dir = d;
	return 0;
}

} // extern "C"
