// A mount of the /proc entry tree for in-kernel tests.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/mount.h>
#include <korvu/path.h>
#include <korvu/string.h>

#include "../internal.h"
#include "proc_fixture.h"

namespace proc_fixture {

static int fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct inode *root;

	sb->s_blocksize = 1024;
	sb->s_blocksize_bits = 10;
	sb->s_magic = 0x9fa0;
	sb->s_op = &proc_sops;
	sb->s_time_gran = 1;
	root = proc_get_inode(sb, pde_get(&proc_root));
	if (!root)
		return -ENOMEM;
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

static int get_tree(struct fs_context *fc) { return get_tree_nodev(fc, fill_super); }

static const struct fs_context_operations context_ops = {
	.get_tree = get_tree,
};

static int init_fs_context(struct fs_context *fc)
{
	fc->ops = &context_ops;
	return 0;
}

static struct file_system_type entry_tree_type = {
	.name = "proc_ktest",
	.init_fs_context = init_fs_context,
	.kill_sb = kill_anon_super,
};

static struct file_system_type proc_named_type = {
	.name = "proc",
	.init_fs_context = init_fs_context,
	.kill_sb = kill_anon_super,
};

struct vfsmount *mount(void)
{
	static bool registered;

	if (!registered) {
		int err = register_filesystem(&entry_tree_type);

		if (err)
			return (struct vfsmount *)ERR_PTR(err);
		registered = true;
	}
	return kern_mount(&entry_tree_type);
}

bool register_as_proc(void) { return register_filesystem(&proc_named_type) == 0; }

void unregister_as_proc(void) { unregister_filesystem(&proc_named_type); }

struct file *open(struct vfsmount *mnt, const char *path, int flags)
{
	struct path root = {.mnt = mnt, .dentry = mnt->mnt_root};

	return file_open_root(&root, path, flags, 0);
}

ssize_t read_all(struct file *f, char *buf, size_t size)
{
	loff_t pos = 0;
	ssize_t n = kernel_read(f, buf, size - 1, &pos);

	buf[n > 0 ? n : 0] = '\0';
	return n;
}

struct lister {
	struct dir_context ctx;
	char *out;
	size_t size, used;
};

static bool list_one(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
	struct lister *l = container_of(ctx, struct lister, ctx);

	if (l->used + (size_t)len + 2 > l->size)
		return false;
	if (l->used)
		l->out[l->used++] = ' ';
	memcpy(l->out + l->used, name, (size_t)len);
	l->used += (size_t)len;
	l->out[l->used] = '\0';
	return true;
}

int list(struct file *dir, char *out, size_t size)
{
	struct lister l = {.ctx = {.actor = list_one, .pos = 0}, .out = out, .size = size, .used = 0};

	out[0] = '\0';
	return iterate_dir(dir, &l.ctx);
}

} // namespace proc_fixture
