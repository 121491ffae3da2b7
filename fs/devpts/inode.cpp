// devpts: one instance per mount, holding a "ptmx" multiplexer node and a
// character node per open pseudo terminal, named by its index.
//
// Each instance has its own index space (allocated_ptys); pty_count counts
// pseudo terminals of all instances together against pty_limit, of which
// pty_reserve is kept for instances mounted from the initial mount
// namespace. An open pseudo terminal holds an active reference on its
// instance's super block (devpts_acquire), so the instance outlives an
// unmount while terminals are open. The numbered nodes are created and
// removed by the pseudo-terminal driver under its own serialisation; the
// ptmx node is made under the root directory's inode lock.
#include <korvu/atomic.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/devpts_fs.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/fsnotify.h>
#include <korvu/idr.h>
#include <korvu/init.h>
#include <korvu/kdev_t.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/nsproxy.h>
#include <korvu/parser.h>
#include <korvu/path.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/tty_driver.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>

// Implements a small in-memory file system whose files are terminal device nodes. Mounting runs
// devpts_fill_super, which attaches a pts_fs_info to the super block, parses the options into it,
// then builds the root directory and the ptmx node. A caller with an open file gets from it to its
// pts_fs_info through devpts_acquire, reserves a number with devpts_new_index and publishes a node
// with devpts_pty_new. Teardown undoes these with devpts_pty_kill, devpts_kill_index and
// devpts_release; the release comes last because it may free the pts_fs_info the others use.
#define PTMX_MINOR 2
#define NR_UNIX98_PTY_MAX (1 << 20)
#define DEVPTS_DEFAULT_MODE 0600
#define DEVPTS_DEFAULT_PTMX_MODE 0000

static int pty_limit = 4096;
static int pty_reserve = 1024;
static int pty_limit_min = 0;
static int pty_limit_max = 2147483647;
static atomic_t pty_count = ATOMIC_INIT(0);

static struct ctl_table pty_table[] = {
	{
		.procname = "max",
		.data = &pty_limit,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &pty_limit_min,
		.extra2 = &pty_limit_max,
	},
	{
		.procname = "reserve",
		.data = &pty_reserve,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &pty_limit_min,
		.extra2 = &pty_limit_max,
	},
	{
		.procname = "nr",
		.data = &pty_count.counter,
		.maxlen = sizeof(int),
		.mode = 0444,
		.proc_handler = proc_dointvec,
	},
};

// Options of one mount, rewritten in place by a remount. setuid and setgid record that uid= or
// gid= was given, so an explicit uid=0 differs from no option, where a new node takes the ids of
// the task creating it.
struct pts_mount_opts {
	int setuid;
	int setgid;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	umode_t ptmxmode;
	int reserve;
	int max;
};

enum {
	Opt_uid,
	Opt_gid,
	Opt_mode,
	Opt_ptmxmode,
	Opt_newinstance,
	Opt_max,
	Opt_err
};

static const match_table_t tokens = {
	{Opt_uid, "uid=%u"},
	{Opt_gid, "gid=%u"},
	{Opt_mode, "mode=%o"},
	{Opt_ptmxmode, "ptmxmode=%o"},
	{Opt_newinstance, "newinstance"},
	{Opt_max, "max=%d"},
	{Opt_err, nullptr},
};

// Hangs off s_fs_info and is freed in devpts_kill_sb. ptmx_dentry stays null until mknod_ptmx
// succeeds, and both mknod_ptmx and update_ptmx_mode test for that.
struct pts_fs_info {
	struct ida allocated_ptys;
	struct pts_mount_opts mount_opts;
	struct super_block *sb;
	struct dentry *ptmx_dentry;
};

// The cast holds only for a devpts super block, so code starting from an arbitrary file checks
// s_magic first.
static inline struct pts_fs_info *DEVPTS_SB(struct super_block *sb) { return (struct pts_fs_info *)sb->s_fs_info; }

#define PARSE_MOUNT 0
#define PARSE_REMOUNT 1

/* Every option not given returns to its default; only a first mount
 * decides whether the instance may use the reserve. */
static int parse_mount_options(char *data, int op, struct pts_mount_opts *opts)
{
	substring_t args[MAX_OPT_ARGS];
	char *p;

	opts->setuid = 0;
	opts->setgid = 0;
	opts->uid = GLOBAL_ROOT_UID;
	opts->gid = GLOBAL_ROOT_GID;
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	opts->max = NR_UNIX98_PTY_MAX;
	if (op == PARSE_MOUNT)
		opts->reserve = current->nsproxy->mnt_ns == init_nsproxy.mnt_ns;

	// strsep cuts the string in place and returns null at once for null data, so a mount without
	// options keeps the defaults set above.
	while ((p = strsep(&data, ",")) != nullptr) {
		int token, option;
		kuid_t uid;
		kgid_t gid;

		// Empty pieces, as in "uid=5,,gid=5", are skipped.
		if (!*p)
			continue;
		token = match_token(p, tokens, args);
		switch (token) {
		case Opt_uid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			// The number is read in the caller's user namespace; an id with no mapping there is
			// refused.
			uid = make_kuid(current_user_ns(), option);
			if (!uid_valid(uid))
				return -EINVAL;
			opts->uid = uid;
			opts->setuid = 1;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			gid = make_kgid(current_user_ns(), option);
			if (!gid_valid(gid))
				return -EINVAL;
			opts->gid = gid;
			opts->setgid = 1;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			// The mask keeps permission and special bits only, since S_IFCHR is or-ed in when a
			// node is made.
			opts->mode = option & 07777;
			break;
		case Opt_ptmxmode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->ptmxmode = option & 07777;
			break;
		// Accepted without effect: mount_nodev gives every mount its own super block anyway.
		case Opt_newinstance:
			break;
		case Opt_max:
			if (match_int(&args[0], &option) || option < 0 || option > NR_UNIX98_PTY_MAX)
				return -EINVAL;
			opts->max = option;
			break;
		default:
			pr_err("devpts: called with bogus options\n");
			return -EINVAL;
		}
	}
	return 0;
}

static int mknod_ptmx(struct super_block *sb)
{
	struct dentry *root = sb->s_root;
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;
	umode_t mode = S_IFCHR | opts->ptmxmode;
	struct dentry *dentry;
	struct inode *inode;
	int rc = 0;

	inode_lock(root->d_inode);
	// A second call finds the node and returns 0, so an instance has one ptmx.
	if (fsi->ptmx_dentry)
		goto out;

	dentry = d_alloc_name(root, "ptmx");
	if (!dentry) {
		pr_err("devpts: Unable to alloc dentry for ptmx node\n");
		rc = -ENOMEM;
		goto out;
	}

	inode = new_inode(sb);
	if (!inode) {
		pr_err("devpts: Unable to alloc inode for ptmx node\n");
		dput(dentry);
		rc = -ENOMEM;
		goto out;
	}

	// Inode 1 is the root directory and the numbered nodes start at 3, so 2 is free for ptmx.
	inode->i_ino = 2;
	simple_inode_init_ts(inode);
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	init_special_inode(inode, mode, MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
	d_add(dentry, inode);
	// The reference from d_alloc_name is kept, which lets update_ptmx_mode follow this pointer
	// later.
	fsi->ptmx_dentry = dentry;
out:
	inode_unlock(root->d_inode);
	return rc;
}

static void update_ptmx_mode(struct pts_fs_info *fsi)
{
	if (fsi->ptmx_dentry) {
		struct inode *inode = fsi->ptmx_dentry->d_inode;

		inode->i_mode = S_IFCHR | fsi->mount_opts.ptmxmode;
	}
}

// Changes the mode of the existing ptmx node, but numbered nodes keep theirs: devpts_pty_new reads
// the options only at creation.
static int devpts_remount(struct super_block *sb, int *flags, char *data)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	int err = parse_mount_options(data, PARSE_REMOUNT, &fsi->mount_opts);

	/* Even a refused option list has reset the options by now. */
	update_ptmx_mode(fsi);
	return err;
}

static int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
	struct pts_fs_info *fsi = DEVPTS_SB(root->d_sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;

	if (opts->setuid)
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
	if (opts->setgid)
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
	seq_printf(seq, ",mode=%03o", opts->mode);
	seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
	// The default ceiling of 1048576 is left out, even if it was given explicitly.
	if (opts->max < NR_UNIX98_PTY_MAX)
		seq_printf(seq, ",max=%d", opts->max);
	return 0;
}

static const struct super_operations devpts_sops = {
	.statfs = simple_statfs,
	.remount_fs = devpts_remount,
	.show_options = devpts_show_options,
};

static struct pts_fs_info *new_pts_fs_info(struct super_block *sb)
{
	struct pts_fs_info *fsi = (struct pts_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);

	if (!fsi)
		return nullptr;
	ida_init(&fsi->allocated_ptys);
	fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
	fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	fsi->sb = sb;
	return fsi;
}

static int devpts_fill_super(struct super_block *s, void *data, int silent)
{
	struct inode *inode;
	int error;

	// Without this, a mount from a user namespace could refuse to open device nodes, which are all
	// this file system offers.
	s->s_iflags &= ~SB_I_NODEV;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_d_op = &simple_dentry_operations;
	s->s_time_gran = 1;

	error = -ENOMEM;
	// Stored before anything else can fail, so that devpts_kill_sb finds it on every later error
	// path.
	s->s_fs_info = new_pts_fs_info(s);
	if (!s->s_fs_info)
		goto fail;

	error = parse_mount_options((char *)data, PARSE_MOUNT, &DEVPTS_SB(s)->mount_opts);
	if (error)
		goto fail;

	error = -ENOMEM;
	inode = new_inode(s);
	if (!inode)
		goto fail;
	inode->i_ino = 1;
	simple_inode_init_ts(inode);
	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);

	// d_make_root takes over the inode and drops it on failure, so no iput is needed here.
	s->s_root = d_make_root(inode);
	if (!s->s_root) {
		pr_err("devpts: get root dentry failed\n");
		goto fail;
	}

	error = mknod_ptmx(s);
	if (error)
		goto fail_dput;
	return 0;
fail_dput:
	dput(s->s_root);
	// Cleared so that kill_litter_super does not touch a root whose reference is already gone.
	s->s_root = nullptr;
fail:
	/* devpts_kill_sb frees what the super block still holds. */
	return error;
}

static struct dentry *devpts_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	return mount_nodev(fs_type, flags, data, devpts_fill_super);
}

// Also runs after a failed devpts_fill_super, when fsi may be null; kfree accepts that,
// ida_destroy does not.
static void devpts_kill_sb(struct super_block *sb)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);

	if (fsi)
		ida_destroy(&fsi->allocated_ptys);
	kfree(fsi);
	kill_litter_super(sb);
}

static struct file_system_type devpts_fs_type = {
	.name = "devpts",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = devpts_mount,
	.kill_sb = devpts_kill_sb,
};

/* The devpts instance mounted at "pts" beside the node path leads to;
 * path must then be that mount's root. */
static int devpts_ptmx_path(struct path *path)
{
	struct super_block *sb;
	int err;

	// On failure path still holds references, which the caller must drop.
	err = path_pts(path);
	if (err)
		return err;
	sb = path->mnt->mnt_sb;
	// The second test refuses a bind mount of a subdirectory or of a single node.
	if (sb->s_magic != DEVPTS_SUPER_MAGIC || path->mnt->mnt_root != path->dentry)
		return -ENODEV;
	return 0;
}

extern "C" {

// Returns the mount through which filp reaches fsi, with a reference the caller must drop, or an
// ERR_PTR.
struct vfsmount *devpts_mntget(struct file *filp, struct pts_fs_info *fsi)
{
	struct path path;
	int err = 0;

	path = filp->f_path;
	path_get(&path);

	/* A bind mount of the node itself: look from where it is mounted. */
	while (path.mnt->mnt_root == path.dentry)
		if (follow_up(&path) == 0)
			break;

	if (path.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC || DEVPTS_SB(path.mnt->mnt_sb) != fsi)
		err = devpts_ptmx_path(&path);
	dput(path.dentry);
	if (!err) {
		// The lookup beside the node may have found another devpts instance, which does not count.
		if (DEVPTS_SB(path.mnt->mnt_sb) == fsi)
			return path.mnt;
		err = -ENODEV;
	}
	mntput(path.mnt);
	return (struct vfsmount *)ERR_PTR(err);
}

struct pts_fs_info *devpts_acquire(struct file *filp)
{
	struct pts_fs_info *result;
	struct path path;
	struct super_block *sb;

	path = filp->f_path;
	path_get(&path);

	if (path.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC) {
		int err = devpts_ptmx_path(&path);

		if (err) {
			result = (struct pts_fs_info *)ERR_PTR(err);
			goto out;
		}
	}

	sb = path.mnt->mnt_sb;
	// A plain increment is enough because the path still held here pins the mount and so the super
	// block. devpts_release gives this reference back.
	atomic_inc(&sb->s_active);
	result = DEVPTS_SB(sb);
out:
	path_put(&path);
	return result;
}

void devpts_release(struct pts_fs_info *fsi) { deactivate_super(fsi->sb); }

// Counts first and checks after, so concurrent callers cannot slip past the limit together. With
// the defaults, an instance without the reserve has limit 4096 - 1024 = 3072: the call that raises
// the count to 3072 is refused and its increment undone. If pty_reserve exceeds pty_limit, the
// limit is negative and such instances get no terminals.
int devpts_new_index(struct pts_fs_info *fsi)
{
	int index = -ENOSPC;
	int limit = pty_limit;

	if (!fsi->mount_opts.reserve)
		limit -= pty_reserve;
	if (atomic_inc_return(&pty_count) >= limit)
		goto out;

	// The bound is inclusive, so max=10 hands out indices 0 to 9.
	index = ida_alloc_max(&fsi->allocated_ptys, fsi->mount_opts.max - 1, GFP_KERNEL);
out:
	if (index < 0)
		atomic_dec(&pty_count);
	return index;
}

// Call once per index obtained from devpts_new_index; the number can be reused immediately.
void devpts_kill_index(struct pts_fs_info *fsi, int idx)
{
	ida_free(&fsi->allocated_ptys, idx);
	atomic_dec(&pty_count);
}

// The index must come from devpts_new_index, as it becomes name, minor number and inode number:
// index 5 gives "5", minor 5, inode 8. The returned dentry carries a reference that
// devpts_pty_kill drops; failure is an ERR_PTR, never null.
struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv)
{
	struct dentry *dentry;
	struct super_block *sb = fsi->sb;
	struct inode *inode;
	struct dentry *root;
	struct pts_mount_opts *opts;
	char s[12];

	root = sb->s_root;
	opts = &fsi->mount_opts;

	inode = new_inode(sb);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOMEM);

	inode->i_ino = index + 3;
	inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
	inode->i_gid = opts->setgid ? opts->gid : current_fsgid();
	simple_inode_init_ts(inode);
	init_special_inode(inode, S_IFCHR | opts->mode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, index));

	sprintf(s, "%d", index);

	dentry = d_alloc_name(root, s);
	if (dentry) {
		// Set before d_add, which makes the node visible to lookups, so an opener never sees it
		// without priv.
		dentry->d_fsdata = priv;
		d_add(dentry, inode);
		fsnotify_create(d_inode(root), dentry);
	} else {
		// Nothing has taken over the inode yet, so it is released here.
		iput(inode);
		dentry = (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return dentry;
}

// The check matters because a node with the same device number may live on another file system,
// where d_fsdata means something else.
void *devpts_get_priv(struct dentry *dentry)
{
	if (dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC)
		return nullptr;
	return dentry->d_fsdata;
}

void devpts_pty_kill(struct dentry *dentry)
{
	WARN_ON_ONCE(dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC);

	// Whoever still holds the dentry now gets null from devpts_get_priv instead of a stale
	// pointer.
	dentry->d_fsdata = nullptr;
	drop_nlink(dentry->d_inode);
	// Unhashing hides the name from lookups, so a reused index gets a fresh node.
	d_drop(dentry);
	/* The reference taken at creation keeps the node until here. */
	dput(dentry);
}

int __init init_devpts_fs(void)
{
	int err = register_filesystem(&devpts_fs_type);

	if (!err)
		register_sysctl("kernel/pty", pty_table);
	return err;
}

} // extern "C"

device_initcall(init_devpts_fs);
