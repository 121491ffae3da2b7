/* The BPF file system "bpf": maps, programs and links pinned under a name
 * so that they outlive their descriptors, and opened again through the
 * bpf system call. A pinned inode holds one reference of its object in
 * i_private; the inode's destruction drops it. The mount options carry
 * the root's owner and mode and the delegation masks of tokens.
 *
 * Directory changes run under the VFS's inode locks; nothing here adds
 * a lock of its own. */
#include <korvu/bpf.h>
#include <korvu/bpf_preload.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/module.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/seq_file.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>

#define BPF_FS_MAGIC 0xcafe4a11

enum bpf_type {
	BPF_TYPE_UNSPEC = 0,
	BPF_TYPE_PROG,
	BPF_TYPE_MAP,
	BPF_TYPE_LINK,
};

/* One per super block. */
struct bpf_mount_opts {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	u64 delegate_cmds;
	u64 delegate_maps;
	u64 delegate_progs;
	u64 delegate_attachs;
};

/* The permission bits, and the access bits of all three classes. */
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)

namespace {
extern const struct inode_operations bpf_dir_iops;
}
static const struct inode_operations bpf_prog_iops = {};
static const struct inode_operations bpf_map_iops = {};
static const struct inode_operations bpf_link_iops = {};

/* Pinned objects are opened through the bpf system call only. */
static int bpffs_obj_open(struct inode *inode, struct file *file) { return -EIO; }

static const struct file_operations bpffs_obj_fops = {
	.open = bpffs_obj_open,
};

static void *bpf_any_get(void *raw, enum bpf_type type)
{
	switch (type) {
	case BPF_TYPE_PROG:
		bpf_prog_inc((struct bpf_prog *)raw);
		break;
	case BPF_TYPE_MAP:
		bpf_map_inc_with_uref((struct bpf_map *)raw);
		break;
	case BPF_TYPE_LINK:
		bpf_link_inc((struct bpf_link *)raw);
		break;
	default:
		break;
	}
	return raw;
}

static void bpf_any_put(void *raw, enum bpf_type type)
{
	switch (type) {
	case BPF_TYPE_PROG:
		bpf_prog_put((struct bpf_prog *)raw);
		break;
	case BPF_TYPE_MAP:
		bpf_map_put_with_uref((struct bpf_map *)raw);
		break;
	case BPF_TYPE_LINK:
		bpf_link_put((struct bpf_link *)raw);
		break;
	default:
		break;
	}
}

/* The object behind a descriptor, with a reference: a map (with a user
 * reference), else a program, else a link. */
static void *bpf_fd_probe_obj(u32 ufd, enum bpf_type *type)
{
	void *raw;

	raw = bpf_map_get_with_uref(ufd);
	if (!IS_ERR(raw)) {
		*type = BPF_TYPE_MAP;
		return raw;
	}
	raw = bpf_prog_get(ufd);
	if (!IS_ERR(raw)) {
		*type = BPF_TYPE_PROG;
		return raw;
	}
	raw = bpf_link_get_from_fd(ufd);
	if (!IS_ERR(raw)) {
		*type = BPF_TYPE_LINK;
		return raw;
	}
	return ERR_PTR(-EINVAL);
}

static int bpf_inode_type(const struct inode *inode, enum bpf_type *type)
{
	*type = BPF_TYPE_UNSPEC;
	if (inode->i_op == &bpf_prog_iops)
		*type = BPF_TYPE_PROG;
	else if (inode->i_op == &bpf_map_iops)
		*type = BPF_TYPE_MAP;
	else if (inode->i_op == &bpf_link_iops)
		*type = BPF_TYPE_LINK;
	else
		return -EACCES;
	return 0;
}

extern "C" struct inode *bpf_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode)
{
	struct inode *inode;

	switch (mode & S_IFMT) {
	case S_IFDIR:
	case S_IFREG:
	case S_IFLNK:
		break;
	default:
		return (struct inode *)ERR_PTR(-EINVAL);
	}
	inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOSPC);
	inode->i_ino = get_next_ino();
	simple_inode_init_ts(inode);
	inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
	return inode;
}

static void bpf_dentry_finalize(struct dentry *dentry, struct inode *inode, struct inode *dir)
{
	d_instantiate(dentry, inode);
	/* The name stays until it is unlinked. */
	dget(dentry);
	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
}

static int bpf_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = bpf_get_inode(dir->i_sb, dir, mode | S_IFDIR);

	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	inode->i_op = &bpf_dir_iops;
	inode->i_fop = &simple_dir_operations;
	inc_nlink(inode);
	inc_nlink(dir);
	bpf_dentry_finalize(dentry, inode, dir);
	return 0;
}

static int bpf_mkobj_ops(struct dentry *dentry, umode_t mode, void *raw, const struct inode_operations *iops,
			 const struct file_operations *fops)
{
	struct inode *dir = dentry->d_parent->d_inode;
	struct inode *inode = bpf_get_inode(dir->i_sb, dir, mode);

	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	inode->i_op = iops;
	inode->i_fop = fops;
	inode->i_private = raw;
	bpf_dentry_finalize(dentry, inode, dir);
	return 0;
}

static int bpf_mkprog(struct dentry *dentry, umode_t mode, void *arg)
{
	return bpf_mkobj_ops(dentry, mode, arg, &bpf_prog_iops, &bpffs_obj_fops);
}

static int bpf_mkmap(struct dentry *dentry, umode_t mode, void *arg)
{
	/* No map has type information to show it as text yet, so every map
	 * is an opaque pin. */
	return bpf_mkobj_ops(dentry, mode, arg, &bpf_map_iops, &bpffs_obj_fops);
}

static int bpf_mklink(struct dentry *dentry, umode_t mode, void *arg)
{
	return bpf_mkobj_ops(dentry, mode, arg, &bpf_link_iops, &bpffs_obj_fops);
}

static struct dentry *bpf_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	/* Names with a dot are kept for the kernel's own entries, made while
	 * the root still has no permission bits. */
	if (strchr((const char *)dentry->d_name.name, '.') && (dir->i_mode & S_IALLUGO))
		return (struct dentry *)ERR_PTR(-EPERM);
	return simple_lookup(dir, dentry, flags);
}

static int bpf_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *target)
{
	char *link = kstrdup(target, GFP_USER | __GFP_NOWARN);
	struct inode *inode;

	if (!link)
		return -ENOMEM;
	inode = bpf_get_inode(dir->i_sb, dir, S_IRWXUGO | S_IFLNK);
	if (IS_ERR(inode)) {
		kfree(link);
		return (int)PTR_ERR(inode);
	}
	inode->i_op = &simple_symlink_inode_operations;
	inode->i_link = link;
	inode->i_size = (loff_t)strlen(link);
	bpf_dentry_finalize(dentry, inode, dir);
	return 0;
}

namespace {
const struct inode_operations bpf_dir_iops = {
	.lookup = bpf_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = bpf_symlink,
	.mkdir = bpf_mkdir,
	.rmdir = simple_rmdir,
	.rename = simple_rename,
};
} // namespace

/* ---- pinning and opening ---- */

static int bpf_obj_do_pin(int path_fd, const char __user *pathname, void *raw, enum bpf_type type)
{
	struct dentry *dentry;
	struct inode *dir;
	struct path path;
	umode_t mode;
	int ret;

	dentry = user_path_create(path_fd, pathname, &path, 0);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	dir = d_inode(path.dentry);
	if (dir->i_op != &bpf_dir_iops) {
		ret = -EPERM;
		goto out;
	}
	mode = S_IFREG | ((S_IRUSR | S_IWUSR) & ~current_umask());
	ret = security_path_mknod(&path, dentry, mode, 0);
	if (ret)
		goto out;

	switch (type) {
	case BPF_TYPE_PROG:
		ret = bpf_mkprog(dentry, mode, raw);
		break;
	case BPF_TYPE_MAP:
		ret = bpf_mkmap(dentry, mode, raw);
		break;
	case BPF_TYPE_LINK:
		ret = bpf_mklink(dentry, mode, raw);
		break;
	default:
		ret = -EPERM;
	}
out:
	done_path_create(&path, dentry);
	return ret;
}

extern "C" int bpf_obj_pin_user(u32 ufd, int path_fd, const char __user *pathname)
{
	enum bpf_type type;
	void *raw;
	int ret;

	raw = bpf_fd_probe_obj(ufd, &type);
	if (IS_ERR(raw))
		return (int)PTR_ERR(raw);
	ret = bpf_obj_do_pin(path_fd, pathname, raw, type);
	if (ret != 0)
		bpf_any_put(raw, type);
	return ret;
}

/* The access a descriptor opened with flags needs on the pinned inode. */
static int bpf_obj_may(int f_flags)
{
	switch (f_flags & O_ACCMODE) {
	case O_RDONLY:
		return MAY_READ;
	case O_WRONLY:
		return MAY_WRITE;
	default:
		return MAY_READ | MAY_WRITE;
	}
}

static void *bpf_obj_do_get(int path_fd, const char __user *pathname, enum bpf_type *type, int flags)
{
	struct inode *inode;
	struct path path;
	void *raw;
	int ret;

	ret = user_path_at(path_fd, pathname, LOOKUP_FOLLOW, &path);
	if (ret)
		return ERR_PTR(ret);

	inode = d_backing_inode(path.dentry);
	ret = inode_permission(mnt_idmap(path.mnt), inode, bpf_obj_may(flags));
	if (ret)
		goto out;
	ret = bpf_inode_type(inode, type);
	if (ret)
		goto out;
	raw = bpf_any_get(inode->i_private, *type);
	if (!IS_ERR(raw))
		touch_atime(&path);
	path_put(&path);
	return raw;
out:
	path_put(&path);
	return ERR_PTR(ret);
}

extern "C" int bpf_obj_get_user(int path_fd, const char __user *pathname, int flags)
{
	enum bpf_type type = BPF_TYPE_UNSPEC;
	int f_flags, ret;
	void *raw;

	f_flags = bpf_get_file_flag(flags);
	if (f_flags < 0)
		return f_flags;
	raw = bpf_obj_do_get(path_fd, pathname, &type, f_flags);
	if (IS_ERR(raw))
		return (int)PTR_ERR(raw);

	if (type == BPF_TYPE_PROG)
		ret = bpf_prog_new_fd((struct bpf_prog *)raw);
	else if (type == BPF_TYPE_MAP)
		ret = bpf_map_new_fd((struct bpf_map *)raw, f_flags);
	else if (type == BPF_TYPE_LINK)
		ret = (f_flags != O_RDWR) ? -EINVAL : bpf_link_new_fd((struct bpf_link *)raw);
	else
		return -ENOENT;

	if (ret < 0)
		bpf_any_put(raw, type);
	return ret;
}

static struct bpf_prog *__get_prog_inode(struct inode *inode, enum bpf_prog_type type)
{
	struct bpf_prog *prog;
	int ret = inode_permission(&nop_mnt_idmap, inode, MAY_READ);

	if (ret)
		return (struct bpf_prog *)ERR_PTR(ret);
	if (inode->i_op == &bpf_map_iops || inode->i_op == &bpf_link_iops)
		return (struct bpf_prog *)ERR_PTR(-EINVAL);
	if (inode->i_op != &bpf_prog_iops)
		return (struct bpf_prog *)ERR_PTR(-EACCES);
	prog = (struct bpf_prog *)inode->i_private;
	ret = security_bpf_prog(prog);
	if (ret < 0)
		return (struct bpf_prog *)ERR_PTR(ret);
	if (!bpf_prog_get_ok(prog, &type, false))
		return (struct bpf_prog *)ERR_PTR(-EINVAL);
	bpf_prog_inc(prog);
	return prog;
}

extern "C" struct bpf_prog *bpf_prog_get_type_path(const char *name, enum bpf_prog_type type)
{
	struct bpf_prog *prog;
	struct path path;
	int ret = kern_path(name, LOOKUP_FOLLOW, &path);

	if (ret)
		return (struct bpf_prog *)ERR_PTR(ret);
	prog = __get_prog_inode(d_backing_inode(path.dentry), type);
	if (!IS_ERR(prog))
		touch_atime(&path);
	path_put(&path);
	return prog;
}

/* ---- the super block ---- */

static void bpf_destroy_inode(struct inode *inode)
{
	enum bpf_type type;

	if (!bpf_inode_type(inode, &type))
		bpf_any_put(inode->i_private, type);
}

static void bpf_free_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	free_inode_nonrcu(inode);
}

static int bpf_show_options(struct seq_file *m, struct dentry *root)
{
	struct bpf_mount_opts *opts = (struct bpf_mount_opts *)root->d_sb->s_fs_info;
	struct inode *inode = d_inode(root);
	umode_t mode = inode->i_mode & S_IALLUGO & ~S_ISVTX;
	/* The masks cover the ranges of the four kinds: commands, map types,
	 * program types and attach types. */
	static const struct {
		const char *name;
		unsigned int bits;
	} delegates[] = {{"delegate_cmds", 37}, {"delegate_maps", 34}, {"delegate_progs", 33}, {"delegate_attachs", 57}};
	const u64 masks[4] = {opts->delegate_cmds, opts->delegate_maps, opts->delegate_progs, opts->delegate_attachs};

	if (!uid_eq(inode->i_uid, GLOBAL_ROOT_UID))
		seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, inode->i_uid));
	if (!gid_eq(inode->i_gid, GLOBAL_ROOT_GID))
		seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, inode->i_gid));
	if (mode != S_IRWXUGO)
		seq_printf(m, ",mode=%o", mode);
	for (int i = 0; i < 4; i++) {
		u64 range = (1ull << delegates[i].bits) - 1;
		u64 v = masks[i] & range;

		if (!v)
			continue;
		seq_printf(m, ",%s", delegates[i].name);
		/* Without the kernel's type information no value has a name,
		 * so a mask is shown as a number unless it is all of the
		 * range. */
		if (v == range)
			seq_puts(m, "=any");
		else
			seq_printf(m, "=0x%llx", (unsigned long long)v);
	}
	return 0;
}

static const struct super_operations bpf_super_ops = {
	.destroy_inode = bpf_destroy_inode,
	.free_inode = bpf_free_inode,
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = bpf_show_options,
};

enum {
	OPT_UID,
	OPT_GID,
	OPT_MODE,
	OPT_DELEGATE_CMDS,
	OPT_DELEGATE_MAPS,
	OPT_DELEGATE_PROGS,
	OPT_DELEGATE_ATTACHS,
};

static const struct fs_parameter_spec bpf_fs_parameters[] = {
	fsparam_u32("uid", OPT_UID),
	fsparam_u32("gid", OPT_GID),
	fsparam_u32oct("mode", OPT_MODE),
	fsparam_string("delegate_cmds", OPT_DELEGATE_CMDS),
	fsparam_string("delegate_maps", OPT_DELEGATE_MAPS),
	fsparam_string("delegate_progs", OPT_DELEGATE_PROGS),
	fsparam_string("delegate_attachs", OPT_DELEGATE_ATTACHS),
	{},
};

/* A delegation value: items split at ':', each "any" (every bit) or a
 * number that replaces the mask built so far. Enumerator names need the
 * kernel's type information, which the image does not carry; a name is
 * therefore parsed as a number and refused. */
static int bpf_parse_delegate(char *value, u64 *out)
{
	u64 msk = 0;
	char *p;

	while ((p = strsep(&value, ":"))) {
		u64 v;
		int err;

		if (strcmp(p, "any") == 0) {
			msk |= ~0ULL;
			continue;
		}
		if (*p == '+')
			p++;
		err = kstrtou64(p, 0, &v);
		if (err)
			return err;
		msk = v;
	}
	*out = msk;
	return 0;
}

static int bpf_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct bpf_mount_opts *opts = (struct bpf_mount_opts *)fc->s_fs_info;
	struct fs_parse_result result;
	u64 msk = 0, *field;
	int opt, err;

	opt = fs_parse(fc, bpf_fs_parameters, param, &result);
	if (opt < 0) {
		/* Options the file system does not know never fail a mount. */
		if (opt == -ENOPARAM) {
			opt = vfs_parse_fs_param_source(fc, param);
			if (opt != -ENOPARAM)
				return opt;
			return 0;
		}
		return opt;
	}

	switch (opt) {
	case OPT_UID: {
		kuid_t uid = make_kuid(current_user_ns(), result.uint_32);

		if (!uid_valid(uid) || !kuid_has_mapping(fc->user_ns, uid))
			return invalfc(fc, "Bad value for '%s'", param->key);
		opts->uid = uid;
		return 0;
	}
	case OPT_GID: {
		kgid_t gid = make_kgid(current_user_ns(), result.uint_32);

		if (!gid_valid(gid) || !kgid_has_mapping(fc->user_ns, gid))
			return invalfc(fc, "Bad value for '%s'", param->key);
		opts->gid = gid;
		return 0;
	}
	case OPT_MODE:
		opts->mode = (umode_t)(result.uint_32 & S_IALLUGO);
		return 0;
	case OPT_DELEGATE_CMDS:
		field = &opts->delegate_cmds;
		break;
	case OPT_DELEGATE_MAPS:
		field = &opts->delegate_maps;
		break;
	case OPT_DELEGATE_PROGS:
		field = &opts->delegate_progs;
		break;
	default:
		field = &opts->delegate_attachs;
		break;
	}

	err = bpf_parse_delegate(param->string, &msk);
	if (err)
		return err;
	/* Delegating anything is an initial-namespace administrator's call. */
	if (msk && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	*field |= msk;
	return 0;
}

/* ---- pre-loaded entries ---- */

extern "C" {
struct bpf_preload_ops *bpf_preload_ops;
DEFINE_MUTEX(bpf_preload_lock);
}

/* A file in the root for a pre-loaded link, which it keeps a reference
 * of. The name is the module's, made directly: the root has no
 * permission bits yet, and the mounter's own access rights do not matter.
 * No iterator links exist yet, so it is opened like any pinned link. */
static int bpf_preload_link_file(struct dentry *parent, const struct bpf_preload_info *info)
{
	char name[sizeof(info->link_name) + 1] = {};
	struct inode *dir = d_inode(parent);
	struct qstr qname;
	struct dentry *dentry;
	int ret;

	memcpy(name, info->link_name, sizeof(info->link_name));
	if (!name[0] || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, ".."))
		return -EINVAL;
	qname = QSTR_INIT(name, (u32)strlen(name));
	inode_lock(dir);
	dentry = d_hash_and_lookup(parent, &qname);
	if (dentry) {
		ret = -EEXIST;
	} else {
		/* Hashed negative, as a lookup leaves it, then filled. */
		dentry = d_alloc_name(parent, name);
		if (dentry)
			d_add(dentry, nullptr);
		ret = dentry ? bpf_mklink(dentry, S_IFREG | S_IRUSR, info->link) : -ENOMEM;
	}
	dput(dentry);
	inode_unlock(dir);
	return ret;
}

/* Asks the pre-load module, loading it on first need, for its links.
 * Nothing here fails the mount: without the module the root stays empty. */
static void populate_bpffs(struct dentry *parent)
{
	struct bpf_preload_info objs[BPF_PRELOAD_LINKS] = {};
	struct bpf_preload_ops *ops;

	Guard<struct mutex> g(&bpf_preload_lock);
	if (!bpf_preload_ops)
		request_module("bpf_preload");
	ops = bpf_preload_ops;
	if (!ops)
		return;
	if (!try_module_get(ops->owner)) {
		pr_err("bpf_preload module get failed.\n");
		return;
	}
	if (!ops->preload(objs)) {
		for (const struct bpf_preload_info &info : objs) {
			bpf_link_inc(info.link);
			if (bpf_preload_link_file(parent, &info)) {
				bpf_link_put(info.link);
				break;
			}
		}
	}
	module_put(ops->owner);
}

static int bpf_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct tree_descr bpf_rfiles[] = {{""}};
	struct bpf_mount_opts *opts = (struct bpf_mount_opts *)sb->s_fs_info;
	struct inode *inode;
	int ret;

	/* A mount inside a user namespace needs the initial namespace's
	 * administrator. */
	if (fc->user_ns != &init_user_ns && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	ret = simple_fill_super(sb, BPF_FS_MAGIC, bpf_rfiles);
	if (ret)
		return ret;
	sb->s_op = &bpf_super_ops;

	inode = sb->s_root->d_inode;
	inode->i_uid = opts->uid;
	inode->i_gid = opts->gid;
	inode->i_op = &bpf_dir_iops;
	inode->i_mode &= ~S_IALLUGO;
	/* While the root has no permission bits, names with a dot can be
	 * made in it: they stay the kernel's. */
	populate_bpffs(sb->s_root);
	inode->i_mode |= S_ISVTX | opts->mode;
	return 0;
}

static int bpf_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, bpf_fill_super); }

static void bpf_free_fc(struct fs_context *fc) { kfree(fc->s_fs_info); }

static const struct fs_context_operations bpf_context_ops = {
	.free = bpf_free_fc,
	.parse_param = bpf_parse_param,
	.get_tree = bpf_get_tree,
};

static int bpf_init_fs_context(struct fs_context *fc)
{
	struct bpf_mount_opts *opts = (struct bpf_mount_opts *)kzalloc(sizeof(*opts), GFP_KERNEL);

	if (!opts)
		return -ENOMEM;
	opts->mode = S_IRWXUGO;
	opts->uid = current_fsuid();
	opts->gid = current_fsgid();
	fc->s_fs_info = opts;
	fc->ops = &bpf_context_ops;
	return 0;
}

static void bpf_kill_super(struct super_block *sb)
{
	struct bpf_mount_opts *opts = (struct bpf_mount_opts *)sb->s_fs_info;

	kill_litter_super(sb);
	kfree(opts);
}

static struct file_system_type bpf_fs_type = {
	.name = "bpf",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = bpf_init_fs_context,
	.parameters = bpf_fs_parameters,
	.kill_sb = bpf_kill_super,
};

static int __init bpf_init(void)
{
	int ret = sysfs_create_mount_point(fs_kobj, "bpf");

	if (ret)
		return ret;
	ret = register_filesystem(&bpf_fs_type);
	if (ret)
		sysfs_remove_mount_point(fs_kobj, "bpf");
	return ret;
}
fs_initcall(bpf_init);
