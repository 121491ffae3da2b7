/* Until range cloning: no file system shares extents, so cloning and
 * deduplication are not supported. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/fs.h>

extern "C" {

__weak loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				   loff_t len, unsigned int remap_flags)
{
	return -EOPNOTSUPP;
}

__weak int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same) { return -EOPNOTSUPP; }

} // extern "C"
