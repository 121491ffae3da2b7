// File-system contexts as descriptors: fsopen makes one for a new
// superblock, fspick one for reconfiguring a mounted superblock, fsconfig
// feeds it parameters and commands, and reading it returns the messages
// it logged. fsmount turns a created one into a detached mount.
//
// A context's uapi_mutex serialises every command and read on it.
#include <korvu/anon_inodes.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/namei.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/mount.h>

#include "call_args.h"
#include "mount.h"

/* Keys and string values are copied with this limit (NUL included). */
constexpr long kParamMax = 256;
/* The largest binary value. */
constexpr int kBlobMax = 1024 * 1024;

// Each read returns one whole message, oldest first, without its NUL. The file position is not
// used, and a buffer that is too small gets an error rather than part of the text.
static ssize_t fscontext_read(struct file *file, char __user *_buf, size_t len, loff_t *pos)
{
	struct fs_context *fc = static_cast<struct fs_context *>(file->private_data);
	struct fc_log *log = fc->log.log;
	unsigned int logsize = ARRAY_SIZE(log->buffer);
	bool need_free;
	char *p;
	size_t n;
	int ret;

	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret < 0)
		return ret;
	// head and tail count upwards and are not wrapped to the buffer size, so equal values mean an
	// empty log.
	if (log->head == log->tail) {
		mutex_unlock(&fc->uapi_mutex);
		return -ENODATA;
	}
	// The mask works as a remainder only while the buffer size is a power of two. With 8 slots, a
	// tail of 10 selects slot 2.
	unsigned int index = log->tail & (logsize - 1);
	p = log->buffer[index];
	n = strlen(p);
	if (n > len) {
		/* Stays queued for a larger buffer. */
		mutex_unlock(&fc->uapi_mutex);
		return -EMSGSIZE;
	}
	// Emptying the slot under the mutex makes this call the message's sole owner, so the copy to
	// user space, which may sleep, can run unlocked. The message is used up even if that copy
	// fails.
	log->buffer[index] = nullptr;
	// One bit per slot tells whether the text must be freed after reading; other messages must not
	// go to kfree.
	need_free = log->need_free & (1U << index);
	log->need_free &= ~(1U << index);
	log->tail++;
	mutex_unlock(&fc->uapi_mutex);

	ret = copy_to_user(_buf, p, n) ? -EFAULT : (int)n;
	if (need_free)
		kfree(p);
	return ret;
}

// The descriptor owns the context, so the last close puts it.
static int fscontext_release(struct inode *inode, struct file *file)
{
	struct fs_context *fc = static_cast<struct fs_context *>(file->private_data);

	if (fc) {
		file->private_data = nullptr;
		put_fs_context(fc);
	}
	return 0;
}

extern "C" {

const struct file_operations fscontext_fops = {
	.read = fscontext_read,
	.release = fscontext_release,
};

// Takes over the caller's context in both outcomes: the new file holds it, or it is put here on
// failure. Callers must not touch fc afterwards.
int fscontext_create_fd(struct fs_context *fc, unsigned int o_flags)
{
	int fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc, O_RDWR | (int)o_flags);

	if (fd < 0)
		put_fs_context(fc);
	return fd;
}

// Must run before the context gets a descriptor, because fscontext_read uses the log without
// testing for null.
int fscontext_alloc_log(struct fs_context *fc)
{
	struct fc_log *log = static_cast<struct fc_log *>(kzalloc(sizeof(*log), GFP_KERNEL));

	if (!log)
		return -ENOMEM;
	atomic_set(&log->usage, 1);
	log->owner = fc->fs_type->owner;
	fc->log.log = log;
	return 0;
}

// Moves the phase from CREATE_PARAMS through CREATING to AWAITING_MOUNT, or to FAILED. A refusal
// by the first two tests leaves the phase alone, so the command may be tried again; a later
// failure is final, and further creates get -EBUSY.
int vfs_cmd_create(struct fs_context *fc, bool exclusive)
{
	struct super_block *sb;
	int ret;

	if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
		return -EBUSY;
	if (!mount_capable(fc))
		return -EPERM;

	fc->phase = FS_CONTEXT_CREATING;
	fc->exclusive = exclusive;
	ret = vfs_get_tree(fc);
	if (ret) {
		fc->phase = FS_CONTEXT_FAILED;
		return ret;
	}
	sb = fc->root->d_sb;
	ret = security_sb_kern_mount(sb);
	if (unlikely(ret)) {
		// s_umount is still held from vfs_get_tree, so the new tree has to be given up through the
		// helper that expects the lock.
		fc_drop_locked(fc);
		fc->phase = FS_CONTEXT_FAILED;
		return ret;
	}
	/* The tree-getting helpers return with s_umount held. */
	up_write(&sb->s_umount);
	fc->phase = FS_CONTEXT_AWAITING_MOUNT;
	return 0;
}

int vfs_cmd_reconfigure(struct fs_context *fc)
{
	struct super_block *sb;
	int ret;

	if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
		return -EBUSY;
	fc->phase = FS_CONTEXT_RECONFIGURING;

	sb = fc->root->d_sb;
	// The capability is checked against the user namespace that owns the superblock, not the
	// caller's own. Unlike in vfs_cmd_create, lacking it marks the context failed.
	if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
		fc->phase = FS_CONTEXT_FAILED;
		return -EPERM;
	}
	down_write(&sb->s_umount);
	ret = reconfigure_super(fc);
	up_write(&sb->s_umount);
	if (ret) {
		fc->phase = FS_CONTEXT_FAILED;
		return ret;
	}
	/* Ready for another reconfiguration. */
	vfs_clean_context(fc);
	return 0;
}

/* Caller holds fc->uapi_mutex. */
int vfs_fsconfig_locked(struct fs_context *fc, int cmd, struct fs_parameter *param)
{
	// Completes the reset that vfs_clean_context began after an earlier reconfiguration, before
	// the phase is examined below.
	int ret = finish_clean_context(fc);

	if (ret)
		return ret;
	switch (cmd) {
	case FSCONFIG_CMD_CREATE:
		return vfs_cmd_create(fc, false);
	case FSCONFIG_CMD_CREATE_EXCL:
		return vfs_cmd_create(fc, true);
	case FSCONFIG_CMD_RECONFIGURE:
		return vfs_cmd_reconfigure(fc);
	default:
		// Parameters are accepted only before a create or reconfigure command; a failed context or
		// one awaiting its mount gets -EBUSY.
		if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS)
			return -EBUSY;
		return vfs_parse_fs_param(fc, param);
	}
}

} // extern "C"

static long do_fsopen(const char __user *_fs_name, unsigned int flags)
{
	struct file_system_type *fs_type;
	struct fs_context *fc;
	const char *fs_name;
	int ret;

	if (!may_mount())
		return -EPERM;
	if (flags & ~FSOPEN_CLOEXEC)
		return -EINVAL;

	fs_name = strndup_user(_fs_name, PAGE_SIZE);
	if (IS_ERR(fs_name))
		return PTR_ERR(fs_name);
	fs_type = get_fs_type(fs_name);
	kfree(fs_name);
	if (!fs_type)
		return -ENODEV;

	fc = fs_context_for_mount(fs_type, 0);
	// The reference from get_fs_type is dropped whether or not a context was made, so this comes
	// before the error test.
	put_filesystem(fs_type);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	// The phase and the log are set before the descriptor exists, since other threads can use it
	// as soon as it is installed.
	fc->phase = FS_CONTEXT_CREATE_PARAMS;

	ret = fscontext_alloc_log(fc);
	if (ret < 0) {
		put_fs_context(fc);
		return ret;
	}
	return fscontext_create_fd(fc, flags & FSOPEN_CLOEXEC ? O_CLOEXEC : 0);
}

static long do_fspick(int dfd, const char __user *path, unsigned int flags)
{
	unsigned int lookup_flags;
	struct fs_context *fc;
	struct path target;
	int ret;

	if (!may_mount())
		return -EPERM;
	if (flags & ~(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT | FSPICK_EMPTY_PATH))
		return -EINVAL;

	// Symlinks are followed and automounts triggered by default; the flags switch these off.
	lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
	if (flags & FSPICK_SYMLINK_NOFOLLOW)
		lookup_flags &= ~LOOKUP_FOLLOW;
	if (flags & FSPICK_NO_AUTOMOUNT)
		lookup_flags &= ~LOOKUP_AUTOMOUNT;
	if (flags & FSPICK_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	ret = user_path_at(dfd, path, lookup_flags, &target);
	if (ret < 0)
		return ret;

	ret = -EINVAL;
	// Only the root of a mount can be picked: a directory further down gets -EINVAL.
	if (target.mnt->mnt_root != target.dentry)
		goto err_path;

	fc = fs_context_for_reconfigure(target.dentry, 0, 0);
	if (IS_ERR(fc)) {
		ret = (int)PTR_ERR(fc);
		goto err_path;
	}
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	ret = fscontext_alloc_log(fc);
	if (ret < 0) {
		put_fs_context(fc);
		goto err_path;
	}
	path_put(&target);
	return fscontext_create_fd(fc, flags & FSPICK_CLOEXEC ? O_CLOEXEC : 0);

err_path:
	path_put(&target);
	return ret;
}

/* The argument rules of each command, tested before anything else. */
static int fsconfig_check_args(unsigned int cmd, const void __user *_key, const void __user *_value, int aux)
{
	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		if (!_key || _value || aux)
			return -EINVAL;
		return 0;
	case FSCONFIG_SET_STRING:
		if (!_key || !_value || aux)
			return -EINVAL;
		return 0;
	case FSCONFIG_SET_BINARY:
		// Here aux is the length in bytes, from 1 to kBlobMax.
		if (!_key || !_value || aux <= 0 || aux > kBlobMax)
			return -EINVAL;
		return 0;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY:
		// AT_FDCWD is itself negative, so it is let through separately from other negative
		// descriptors.
		if (!_key || !_value || (aux != AT_FDCWD && aux < 0))
			return -EINVAL;
		return 0;
	case FSCONFIG_SET_FD:
		if (!_key || _value || aux < 0)
			return -EINVAL;
		return 0;
	case FSCONFIG_CMD_CREATE:
	case FSCONFIG_CMD_CREATE_EXCL:
	case FSCONFIG_CMD_RECONFIGURE:
		if (_key || _value || aux)
			return -EINVAL;
		return 0;
	// Unknown commands stop here, so the default cases in do_fsconfig see only the three commands
	// that carry no parameter.
	default:
		return -EOPNOTSUPP;
	}
}

static long do_fsconfig(int fd, unsigned int cmd, const char __user *_key, const void __user *_value, int aux)
{
	struct fs_parameter param = {};
	struct fs_context *fc;
	struct file *file;
	int ret;

	if (fd < 0)
		return -EINVAL;
	ret = fsconfig_check_args(cmd, _key, _value, aux);
	if (ret)
		return ret;

	file = fget((unsigned int)fd);
	if (!file)
		return -EBADF;
	ret = -EINVAL;
	// Matching the operations table proves that private_data is a context, so this must come
	// before the cast.
	if (file->f_op != &fscontext_fops)
		goto out_f;
	fc = static_cast<struct fs_context *>(file->private_data);

	/* The legacy operations take strings and flags only. */
	if (!fc->fs_type->init_fs_context) {
		switch (cmd) {
		case FSCONFIG_SET_BINARY:
		case FSCONFIG_SET_PATH:
		case FSCONFIG_SET_PATH_EMPTY:
		case FSCONFIG_SET_FD:
		case FSCONFIG_CMD_CREATE_EXCL:
			ret = -EOPNOTSUPP;
			goto out_f;
		}
	}

	if (_key) {
		param.key = strndup_user(_key, kParamMax);
		if (IS_ERR(param.key)) {
			ret = (int)PTR_ERR(param.key);
			param.key = nullptr;
			goto out_f;
		}
	}

	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		param.type = fs_value_is_flag;
		break;
	case FSCONFIG_SET_STRING:
		param.type = fs_value_is_string;
		param.string = strndup_user(static_cast<const char __user *>(_value), kParamMax);
		if (IS_ERR(param.string)) {
			ret = (int)PTR_ERR(param.string);
			param.string = nullptr;
			goto out_key;
		}
		param.size = strlen(param.string);
		break;
	case FSCONFIG_SET_BINARY:
		param.type = fs_value_is_blob;
		param.size = (size_t)aux;
		// The copy gets an extra NUL after the data, which param.size does not count.
		param.blob = memdup_user_nul(_value, (size_t)aux);
		if (IS_ERR(param.blob)) {
			ret = (int)PTR_ERR(param.blob);
			param.blob = nullptr;
			goto out_key;
		}
		break;
	case FSCONFIG_SET_PATH_EMPTY:
	case FSCONFIG_SET_PATH:
		param.type = fs_value_is_filename;
		param.name = getname_flags(static_cast<const char __user *>(_value),
					   cmd == FSCONFIG_SET_PATH_EMPTY ? LOOKUP_EMPTY : 0);
		if (IS_ERR(param.name)) {
			ret = (int)PTR_ERR(param.name);
			param.name = nullptr;
			goto out_key;
		}
		param.dirfd = aux;
		param.size = strlen(param.name->name);
		break;
	case FSCONFIG_SET_FD:
		param.type = fs_value_is_file;
		ret = -EBADF;
		param.file = fget((unsigned int)aux);
		if (!param.file)
			goto out_key;
		// The number is kept next to the file so that fs_param_is_fd can report it.
		param.dirfd = aux;
		break;
	default:
		break;
	}

	// An interrupted wait does not return at once: the copied value still has to be released
	// below.
	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret == 0) {
		ret = vfs_fsconfig_locked(fc, (int)cmd, &param);
		mutex_unlock(&fc->uapi_mutex);
	}

	/* What the handler did not take. */
	switch (cmd) {
	// A handler that keeps a value must clear its pointer in param, or it is freed here as well.
	// Freeing through string also covers the binary case, which relies on string and blob sharing
	// storage.
	case FSCONFIG_SET_STRING:
	case FSCONFIG_SET_BINARY:
		kfree(param.string);
		break;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY:
		if (param.name)
			putname(param.name);
		break;
	case FSCONFIG_SET_FD:
		if (param.file)
			fput(param.file);
		break;
	default:
		break;
	}
// The labels unwind in reverse order: a value that could not be copied skips its own release but
// still frees the key and drops the file.
out_key:
	kfree(param.key);
out_f:
	fput(file);
	return ret;
}

// The entry points unpack raw register arguments by position. Casting descriptors to int keeps
// negative values such as AT_FDCWD intact.
CALL_ENTRIES(fsopen, { return do_fsopen(user_ptr<const char __user>(arg(regs, 0)), (unsigned int)arg(regs, 1)); })
CALL_ENTRIES(fspick, {
	return do_fspick((int)arg(regs, 0), user_ptr<const char __user>(arg(regs, 1)), (unsigned int)arg(regs, 2));
})
CALL_ENTRIES(fsconfig, {
	return do_fsconfig((int)arg(regs, 0), (unsigned int)arg(regs, 1), user_ptr<const char __user>(arg(regs, 2)),
			   user_ptr<const void __user>(arg(regs, 3)), (int)arg(regs, 4));
})
