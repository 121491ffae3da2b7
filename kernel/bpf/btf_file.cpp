/* The descriptor of a type object: its file, the load command that makes
 * one, and the lookups by descriptor and by id. */
#include <korvu/anon_inodes.h>
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/idr.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <uapi/korvu/fcntl.h>

#include "btf_internal.h"

static int btf_release(struct inode *inode, struct file *filp)
{
	btf_put((struct btf *)filp->private_data);
	return 0;
}

static void bpf_btf_show_fdinfo(struct seq_file *m, struct file *filp)
{
	const struct btf *btf = (const struct btf *)filp->private_data;

	seq_printf(m, "btf_id:\t%u\n", btf->id);
}

const struct file_operations btf_fops = {
	.release = btf_release,
	.show_fdinfo = bpf_btf_show_fdinfo,
};

static int __btf_new_fd(struct btf *btf) { return anon_inode_getfd("btf", &btf_fops, btf, O_RDONLY | O_CLOEXEC); }

extern "C" {

int btf_new_fd(const union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size)
{
	struct btf *btf = btf_parse(attr, uattr, uattr_size);
	int ret;

	if (IS_ERR(btf))
		return (int)PTR_ERR(btf);
	ret = btf_alloc_id(btf);
	if (ret) {
		btf_free(btf);
		return ret;
	}
	ret = __btf_new_fd(btf);
	if (ret < 0)
		btf_put(btf);
	return ret;
}

struct btf *btf_get_by_fd(int fd)
{
	struct fd f = fdget(fd);
	struct btf *btf;

	if (!fd_file(f))
		return (struct btf *)ERR_PTR(-EBADF);
	if (fd_file(f)->f_op != &btf_fops) {
		fdput(f);
		return (struct btf *)ERR_PTR(-EINVAL);
	}
	btf = (struct btf *)fd_file(f)->private_data;
	btf_get(btf);
	fdput(f);
	return btf;
}

int btf_get_fd_by_id(u32 id)
{
	struct btf *btf;
	int fd;

	rcu_read_lock();
	btf = (struct btf *)idr_find(&btf_idr, id);
	if (!btf || !refcount_inc_not_zero(&btf->refcnt))
		btf = (struct btf *)ERR_PTR(-ENOENT);
	rcu_read_unlock();
	if (IS_ERR(btf))
		return (int)PTR_ERR(btf);
	fd = __btf_new_fd(btf);
	if (fd < 0)
		btf_put(btf);
	return fd;
}

} // extern "C"
