// Anonymous-inode files: the files of kernel objects whose behaviour is
// all in their file operations and private pointer. By default they share
// one inode of the internal "anon_inodefs"; the create variants give a
// file its own inode, which security modules may label.
#include <korvu/anon_inodes.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/mount.h>
#include <korvu/panic.h>
#include <korvu/security.h>
#include <korvu/string.h>

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

static struct vfsmount *anon_inode_mnt;
static struct inode *anon_inode_inode;

/* "anon_inode:[eventfd]" and the like in /proc/PID/fd. */
static char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

static const struct dentry_operations anon_inodefs_dentry_operations = {
	.d_dname = anon_inodefs_dname,
};

static int anon_inodefs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);

	if (!ctx)
		return -ENOMEM;
	ctx->dops = &anon_inodefs_dentry_operations;
	return 0;
}

static struct file_system_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.init_fs_context = anon_inodefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

static struct file *__anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
					 int flags, const struct inode *context_inode, bool make_inode)
{
	struct inode *inode;
	struct file *file;

	if (fops->owner && !try_module_get(fops->owner))
		return (struct file *)ERR_PTR(-ENOENT);

	if (make_inode) {
		inode = anon_inode_make_secure_inode(anon_inode_mnt->mnt_sb, name, context_inode);
		if (IS_ERR(inode)) {
			file = (struct file *)inode;
			goto err;
		}
	} else {
		inode = anon_inode_inode;
		if (IS_ERR_OR_NULL(inode)) {
			file = (struct file *)ERR_PTR(-ENODEV);
			goto err;
		}
		ihold(inode);
	}

	/* Only the access mode and non-blocking bits reach the file. */
	file = alloc_file_pseudo(inode, anon_inode_mnt, name, flags & (O_ACCMODE | O_NONBLOCK), fops);
	if (IS_ERR(file))
		goto err_iput;
	file->f_mapping = inode->i_mapping;
	file->private_data = priv;
	return file;

err_iput:
	iput(inode);
err:
	module_put(fops->owner);
	return file;
}

static int __anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags,
			      const struct inode *context_inode, bool make_inode)
{
	int fd = get_unused_fd_flags((unsigned int)flags);
	struct file *file;

	if (fd < 0)
		return fd;
	file = __anon_inode_getfile(name, fops, priv, flags, context_inode, make_inode);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

extern "C" {

struct inode *anon_inode_make_secure_inode(struct super_block *sb, const char *name,
					   const struct inode *context_inode)
{
	const struct qstr qname = QSTR_INIT(name, (u32)strlen(name));
	struct inode *inode = alloc_anon_inode(sb);
	int error;

	if (IS_ERR(inode))
		return inode;
	/* Not private: security modules are to see and label it. */
	inode->i_flags &= ~S_PRIVATE;
	error = security_inode_init_security_anon(inode, &qname, context_inode);
	if (error) {
		iput(inode);
		return (struct inode *)ERR_PTR(error);
	}
	return inode;
}

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	return __anon_inode_getfile(name, fops, priv, flags, nullptr, false);
}

struct file *anon_inode_getfile_fmode(const char *name, const struct file_operations *fops, void *priv,
				      int flags, fmode_t f_mode)
{
	struct file *file = __anon_inode_getfile(name, fops, priv, flags, nullptr, false);

	if (!IS_ERR(file))
		file->f_mode |= f_mode;
	return file;
}

struct file *anon_inode_create_getfile(const char *name, const struct file_operations *fops, void *priv,
				       int flags, const struct inode *context_inode)
{
	return __anon_inode_getfile(name, fops, priv, flags, context_inode, true);
}

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	return __anon_inode_getfd(name, fops, priv, flags, nullptr, false);
}

int anon_inode_create_getfd(const char *name, const struct file_operations *fops, void *priv, int flags,
			    const struct inode *context_inode)
{
	return __anon_inode_getfd(name, fops, priv, flags, context_inode, true);
}

int anon_inode_init(void)
{
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
	if (IS_ERR(anon_inode_inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
	return 0;
}

} // extern "C"

fs_initcall(anon_inode_init);
