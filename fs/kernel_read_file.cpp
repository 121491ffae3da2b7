// Whole files read into memory for the kernel's own loaders (firmware,
// modules, kexec images, policies, certificates).
//
// Writers are held off for the length of the read, so that a whole-file
// read sees one version of the contents, and the security modules see the
// request before the read and the contents after a whole-file one.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/kernel_read_file.h>
#include <korvu/kernel.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/vmalloc.h>

#include "mount.h"
#include "open_internal.h"

extern "C" {

ssize_t kernel_read_file(struct file *file, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
			 enum kernel_read_file_id id)
{
	loff_t i_size, pos;
	ssize_t copied = 0;
	void *allocated = nullptr;
	bool whole_file;
	int ret;

	if (offset != 0 && (!*buf || !file_size))
		return -EINVAL;
	if (!S_ISREG(file_inode(file)->i_mode))
		return -EINVAL;

	ret = deny_write_access(file);
	if (ret)
		return ret;

	i_size = i_size_read(file_inode(file));
	if (i_size <= 0) {
		ret = -EINVAL;
		goto out;
	}
	/* A caller that wants the whole file in one buffer cannot have it. */
	if (!file_size && offset == 0 && i_size > (loff_t)buf_size) {
		ret = -EFBIG;
		goto out;
	}

	whole_file = offset == 0 && i_size <= (loff_t)buf_size;
	ret = security_kernel_read_file(file, id, whole_file);
	if (ret)
		goto out;

	if (file_size)
		*file_size = i_size;

	if (!*buf)
		*buf = allocated = vmalloc(i_size);
	if (!*buf) {
		ret = -ENOMEM;
		goto out;
	}

	pos = offset;
	while (copied < (ssize_t)buf_size) {
		ssize_t bytes;
		size_t wanted = min_t(size_t, buf_size - copied, i_size - pos);

		bytes = kernel_read(file, (char *)*buf + copied, wanted, &pos);
		if (bytes < 0) {
			ret = bytes;
			goto out_free;
		}
		if (bytes == 0)
			break;
		copied += bytes;
	}

	if (whole_file) {
		/* The file shrank, or a read stopped short. */
		if (pos != i_size) {
			ret = -EIO;
			goto out_free;
		}
		ret = security_kernel_post_read_file(file, (char *)*buf, i_size, id);
	}

out_free:
	if (ret < 0) {
		if (allocated) {
			vfree(*buf);
			*buf = nullptr;
		}
	}
out:
	allow_write_access(file);
	return ret == 0 ? copied : ret;
}

} // extern "C"

/* Reads path, opened from root when given, else from the caller's root
 * and working directory. */
static ssize_t read_file_at(const struct path *root, const char *path, loff_t offset, void **buf, size_t buf_size,
			    size_t *file_size, enum kernel_read_file_id id)
{
	struct file *file;
	ssize_t ret;

	if (!path || !*path)
		return -EINVAL;
	file = root ? file_open_root(root, path, O_RDONLY, 0) : filp_open(path, O_RDONLY, 0);
	if (IS_ERR(file))
		return PTR_ERR(file);
	ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
	fput(file);
	return ret;
}

extern "C" {

ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size,
				   size_t *file_size, enum kernel_read_file_id id)
{
	return read_file_at(nullptr, path, offset, buf, buf_size, file_size, id);
}

ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
					  size_t *file_size, enum kernel_read_file_id id)
{
	struct path root;
	ssize_t ret;

	/* The first task's root, whatever the caller's is. */
	task_lock(&init_task);
	get_fs_root(init_task.fs, &root);
	task_unlock(&init_task);

	ret = read_file_at(&root, path, offset, buf, buf_size, file_size, id);
	path_put(&root);
	return ret;
}

ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
				 enum kernel_read_file_id id)
{
	struct fd f = fdget(fd);
	struct file *file = fd_file(f);
	ssize_t ret = -EBADF;

	if (!file || !(file->f_mode & FM_READ))
		goto out;
	ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
out:
	fdput(f);
	return ret;
}

} // extern "C"
