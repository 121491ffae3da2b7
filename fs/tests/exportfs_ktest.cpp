// File-handle decoding: reconnecting disconnected directories, finding
// names by inode number, choosing acceptable aliases, and the acceptance
// test of handles opened by unprivileged callers.
//
// tmpfs pins every dentry, so its handles always decode to a connected
// alias. To see reconnection work, "kexpfs" keeps its tree in a table
// indexed by inode number and holds its inodes there, so that its dentries
// can be shrunk away and handles decoded into anonymous aliases again.
#include <initializer_list>

#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/exportfs.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/ktest.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/shmem_fs.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/task_work.h>

#include "../../mm/tests/shmem_fixture.h"
#include "ramfs_fixture.h"
#include "testfs.h"

namespace {

constexpr int max_nodes = 32;
constexpr u64 root_ino = 1;

/* One file or directory; the index is the inode number. */
struct xnode {
	bool used;
	char name[32];
	u64 parent;
	struct inode *inode; /* the table's reference */
};

struct xfs_info {
	struct xnode nodes[max_nodes];
	int get_parent_calls;
};

xfs_info *XFS(struct super_block *sb) { return (xfs_info *)sb->s_fs_info; }

struct dentry *xfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	xfs_info *fs = XFS(dir->i_sb);

	for (auto &n : fs->nodes) {
		if (n.used && n.parent == dir->i_ino && !strcmp(n.name, (const char *)dentry->d_name.name)) {
			ihold(n.inode);
			return d_splice_alias(n.inode, dentry);
		}
	}
	return d_splice_alias(nullptr, dentry);
}

/* Position 2 + i is node i, so a reader can resume anywhere. */
int xfs_iterate(struct file *file, struct dir_context *ctx)
{
	xfs_info *fs = XFS(file->f_inode->i_sb);
	u64 dir = file->f_inode->i_ino;

	if (!dir_emit_dots(file, ctx))
		return 0;
	for (; ctx->pos - 2 < max_nodes; ctx->pos++) {
		struct xnode &n = fs->nodes[ctx->pos - 2];

		if (!n.used || n.parent != dir || n.inode->i_ino == dir)
			continue;
		if (!dir_emit(ctx, n.name, strlen(n.name), n.inode->i_ino,
			      S_ISDIR(n.inode->i_mode) ? DT_DIR : DT_REG))
			return 0;
	}
	return 0;
}

const struct file_operations xfs_dir_operations = {
	.iterate_shared = xfs_iterate,
};
const struct file_operations xfs_file_operations = {};
const struct inode_operations xfs_dir_inode_operations = {
	.lookup = xfs_lookup,
};

struct inode *xfs_get_inode(struct super_block *sb, u64 ino, u32 gen)
{
	xfs_info *fs = XFS(sb);

	if (ino >= max_nodes || !fs->nodes[ino].used || fs->nodes[ino].inode->i_generation != gen)
		return nullptr;
	ihold(fs->nodes[ino].inode);
	return fs->nodes[ino].inode;
}

struct dentry *xfs_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	return generic_fh_to_dentry(sb, fid, fh_len, fh_type, xfs_get_inode);
}

struct dentry *xfs_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	return generic_fh_to_parent(sb, fid, fh_len, fh_type, xfs_get_inode);
}

struct dentry *xfs_get_parent(struct dentry *child)
{
	xfs_info *fs = XFS(child->d_sb);
	struct inode *parent = fs->nodes[fs->nodes[child->d_inode->i_ino].parent].inode;

	fs->get_parent_calls++;
	ihold(parent);
	return d_obtain_alias(parent);
}

const struct export_operations xfs_export_ops = {
	.encode_fh = generic_encode_ino32_fh,
	.fh_to_dentry = xfs_fh_to_dentry,
	.fh_to_parent = xfs_fh_to_parent,
	.get_parent = xfs_get_parent,
};

const struct super_operations xfs_super_ops = {
	.drop_inode = generic_delete_inode,
};

/* Makes node ino under parent; the inode number is the table index. */
struct inode *xfs_make(struct super_block *sb, u64 ino, u64 parent, const char *name, umode_t mode)
{
	xfs_info *fs = XFS(sb);
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_ino = ino;
	inode->i_generation = (u32)ino * 7 + 3;
	inode_init_owner(&nop_mnt_idmap, inode, nullptr, mode);
	if (S_ISDIR(mode)) {
		inode->i_op = &xfs_dir_inode_operations;
		inode->i_fop = &xfs_dir_operations;
		set_nlink(inode, 2);
	} else {
		inode->i_fop = &xfs_file_operations;
	}
	fs->nodes[ino] = {true, {}, parent, inode};
	strscpy(fs->nodes[ino].name, name, sizeof(fs->nodes[ino].name));
	return inode;
}

int xfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct inode *root;

	sb->s_fs_info = kzalloc(sizeof(xfs_info), GFP_KERNEL);
	if (!sb->s_fs_info)
		return -ENOMEM;
	sb->s_magic = 0x6b786673;
	sb->s_op = &xfs_super_ops;
	sb->s_export_op = &xfs_export_ops;
	sb->s_time_gran = 1;
	root = xfs_make(sb, root_ino, root_ino, "", S_IFDIR | 0755);
	if (!root)
		return -ENOMEM;
	ihold(root); /* the root dentry's own reference */
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

int xfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, xfs_fill_super); }

const struct fs_context_operations xfs_context_ops = {
	.get_tree = xfs_get_tree,
};

int xfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &xfs_context_ops;
	return 0;
}

void xfs_kill_sb(struct super_block *sb)
{
	xfs_info *fs = XFS(sb);

	if (fs) {
		for (auto &n : fs->nodes)
			if (n.used)
				iput(n.inode);
	}
	kill_anon_super(sb);
	kfree(fs);
}

struct file_system_type xfs_fs_type = {
	.name = "kexpfs",
	.init_fs_context = xfs_init_fs_context,
	.kill_sb = xfs_kill_sb,
};

/* A referenced dentry of the path below root, or NULL. */
struct dentry *dentry_at(struct dentry *root, const char *path)
{
	struct dentry *d = dget(root);
	char name[32];

	while (*path) {
		size_t len = strcspn(path, "/");

		memcpy(name, path, len);
		name[len] = '\0';
		struct dentry *next = lookup_one_len_unlocked(name, d, (int)len);
		dput(d);
		if (IS_ERR(next))
			return nullptr;
		if (d_really_is_negative(next)) {
			dput(next);
			return nullptr;
		}
		d = next;
		path += len + (path[len] == '/');
	}
	return d;
}

/* One fresh instance per case. */
class Xfs {
public:
	Xfs()
	{
		static bool registered;

		if (!registered && !register_filesystem(&xfs_fs_type))
			registered = true;
		mnt_ = vfs_kern_mount(&xfs_fs_type, 0, "kexpfs", nullptr);
	}
	~Xfs()
	{
		if (!ok())
			return;
		task_work_run();
		flush_delayed_fput();
		kern_unmount(mnt_);
	}
	Xfs(const Xfs &) = delete;
	Xfs &operator=(const Xfs &) = delete;

	bool ok() const { return !IS_ERR(mnt_); }
	struct vfsmount *mnt() const { return mnt_; }
	struct super_block *sb() const { return mnt_->mnt_sb; }
	xfs_info *info() const { return XFS(sb()); }
	struct inode *inode(u64 ino) const { return info()->nodes[ino].inode; }

	bool mkdir(u64 ino, u64 parent, const char *name) { return xfs_make(sb(), ino, parent, name, S_IFDIR | 0755); }
	bool create(u64 ino, u64 parent, const char *name) { return xfs_make(sb(), ino, parent, name, S_IFREG | 0644); }

	/* Moves node ino to a new parent and name, as a rename on the
	 * backing store that the dentry cache has not seen. */
	void move(u64 ino, u64 parent, const char *name)
	{
		forget(ino);
		info()->nodes[ino].parent = parent;
		strscpy(info()->nodes[ino].name, name, sizeof(info()->nodes[ino].name));
	}

	void remove(u64 ino)
	{
		struct inode *gone = inode(ino);

		forget(ino);
		info()->nodes[ino].used = false;
		clear_nlink(gone);
		iput(gone);
	}

	/* Looks a path up, leaving its dentries cached but unreferenced. */
	bool walk(const char *path)
	{
		struct dentry *d = dentry_at(mnt_->mnt_root, path);

		dput(d);
		return d != nullptr;
	}

	/* Drops every unused dentry below the root, once the directories
	 * that name searches opened are closed (the last fput is put off to
	 * task work or, in a kernel thread, to a work item). */
	void shrink()
	{
		task_work_run();
		flush_delayed_fput();
		shrink_dcache_parent(mnt_->mnt_root);
	}

private:
	void forget(u64 ino)
	{
		struct dentry *alias = d_find_any_alias(inode(ino));

		if (alias) {
			d_drop(alias);
			dput(alias);
		}
	}

	struct vfsmount *mnt_;
};

/* A handle: up to four words, its length and type. */
struct handle {
	u32 words[4];
	int len;
	int type;
};

handle encode(struct dentry *dentry, int flags)
{
	handle h = {{}, 4, 0};

	h.type = exportfs_encode_fh(dentry, (struct fid *)h.words, &h.len, flags);
	return h;
}

/* A handle of node ino of fs through its cached alias; type 0 (no
 * handle) when nothing is cached. */
handle encode_cached(Xfs &fs, u64 ino, int flags)
{
	struct dentry *alias = d_find_any_alias(fs.inode(ino));
	handle h = {{}, 4, 0};

	if (alias) {
		h = encode(alias, flags);
		dput(alias);
	}
	return h;
}

struct dentry *decode(struct vfsmount *mnt, handle &h, int (*acceptable)(void *, struct dentry *),
		      void *context = nullptr)
{
	return exportfs_decode_fh_raw(mnt, (struct fid *)h.words, h.len, h.type, 0, acceptable, context);
}

/* The test a file server applies: only dentries tied to the tree. */
int accept_connected(void *, struct dentry *dentry)
{
	return !(dentry->d_flags & DCACHE_DISCONNECTED) && (!IS_ROOT(dentry) || dentry == dentry->d_sb->s_root);
}

int accept_none(void *, struct dentry *) { return 0; }

/* The path of dentry inside its file system, in buf. */
const char *path_of(struct dentry *dentry, char *buf, int size)
{
	char *p = dentry_path_raw(dentry, buf, size);
	return IS_ERR(p) ? "(error)" : p;
}

/* /a/b/c/d with a file f in d and one in b, and a directory x beside a. */
enum : u64 { A = 2, B, C, D, F, G, X };

bool build_tree(Xfs &fs)
{
	return fs.mkdir(A, root_ino, "a") && fs.mkdir(B, A, "b") && fs.mkdir(C, B, "c") && fs.mkdir(D, C, "d") &&
	       fs.create(F, D, "f") && fs.create(G, B, "g") && fs.mkdir(X, root_ino, "x");
}

} // namespace

KTEST(exportfs, deep_directory_is_reconnected_after_its_dentries_are_dropped)
{
	Xfs fs;
	char buf[128];
	KTEST_ASSERT(t, fs.ok() && build_tree(fs));
	KTEST_ASSERT(t, fs.walk("a/b/c/d"));

	handle h = encode_cached(fs, D, FH_CONNECTABLE);
	KTEST_EXPECT_EQ(t, h.type, (int)FILEID_INO32_GEN);

	fs.shrink();
	KTEST_ASSERT(t, d_find_any_alias(fs.inode(D)) == nullptr);
	KTEST_ASSERT(t, d_find_any_alias(fs.inode(A)) == nullptr);

	struct dentry *res = decode(fs.mnt(), h, accept_connected);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(res));
	KTEST_EXPECT_EQ(t, res->d_inode, fs.inode(D));
	KTEST_EXPECT_STREQ(t, path_of(res, buf, sizeof(buf)), "/a/b/c/d");
	/* d, c, b and a each needed their parent from the file system. */
	KTEST_EXPECT_EQ(t, fs.info()->get_parent_calls, 4);
	for (struct dentry *p = res; !IS_ROOT(p); p = p->d_parent)
		KTEST_EXPECT(t, !(p->d_flags & DCACHE_DISCONNECTED));
	dput(res);
}

KTEST(exportfs, file_is_found_by_name_through_its_parent)
{
	Xfs fs;
	char buf[128];
	KTEST_ASSERT(t, fs.ok() && build_tree(fs));
	KTEST_ASSERT(t, fs.walk("a/b/c/d/f"));

	handle h = encode_cached(fs, F, FH_CONNECTABLE);
	KTEST_EXPECT_EQ(t, h.type, (int)FILEID_INO32_GEN_PARENT);
	KTEST_EXPECT_EQ(t, h.len, 4);
	fs.shrink();

	/* Without a test the anonymous alias comes back as it is. */
	struct dentry *anon = decode(fs.mnt(), h, nullptr);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(anon));
	KTEST_EXPECT(t, IS_ROOT(anon) && (anon->d_flags & DCACHE_DISCONNECTED));

	/* With one, the parent is reconnected and the file looked up in it
	 * by the name found there. */
	struct dentry *res = decode(fs.mnt(), h, accept_connected);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(res));
	KTEST_EXPECT(t, res != anon);
	KTEST_EXPECT_EQ(t, res->d_inode, fs.inode(F));
	KTEST_EXPECT_STREQ(t, path_of(res, buf, sizeof(buf)), "/a/b/c/d/f");
	dput(res);
	dput(anon);
}

KTEST(exportfs, directory_renamed_between_encode_and_decode)
{
	Xfs fs;
	char buf[128];
	KTEST_ASSERT(t, fs.ok() && build_tree(fs));
	KTEST_ASSERT(t, fs.walk("a/b/c/d/f"));

	handle hd = encode_cached(fs, D, 0);
	handle hf = encode_cached(fs, F, FH_CONNECTABLE);
	KTEST_ASSERT(t, hd.type && hf.type);
	fs.shrink();
	fs.move(B, X, "b2");

	struct dentry *res = decode(fs.mnt(), hd, accept_connected);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(res));
	KTEST_EXPECT_STREQ(t, path_of(res, buf, sizeof(buf)), "/x/b2/c/d");
	dput(res);
	res = decode(fs.mnt(), hf, accept_connected);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(res));
	KTEST_EXPECT_STREQ(t, path_of(res, buf, sizeof(buf)), "/x/b2/c/d/f");
	dput(res);
}

KTEST(exportfs, removed_files_and_directories_give_estale)
{
	Xfs fs;
	KTEST_ASSERT(t, fs.ok() && build_tree(fs));
	KTEST_ASSERT(t, fs.walk("a/b/c/d/f") && fs.walk("a/b/g"));

	handle hf = encode_cached(fs, F, FH_CONNECTABLE);
	handle hg = encode_cached(fs, G, FH_CONNECTABLE);
	KTEST_ASSERT(t, hf.type && hg.type);
	fs.shrink();
	fs.remove(F);

	struct dentry *res = exportfs_decode_fh(fs.mnt(), (struct fid *)hf.words, hf.len, hf.type, accept_connected,
						nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(res), -ESTALE);

	/* A file whose inode lives but whose name is gone from the parent
	 * named by the handle cannot be reconnected either. */
	fs.move(G, X, "g");
	res = decode(fs.mnt(), hg, accept_connected);
	KTEST_EXPECT_EQ(t, PTR_ERR(res), -ENOENT);
	res = exportfs_decode_fh(fs.mnt(), (struct fid *)hg.words, hg.len, hg.type, accept_connected, nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(res), -ESTALE);
}

KTEST(exportfs, refusing_every_alias_gives_eacces)
{
	Xfs fs;
	KTEST_ASSERT(t, fs.ok() && build_tree(fs));
	KTEST_ASSERT(t, fs.walk("a/b/c/d/f"));

	handle hd = encode_cached(fs, D, 0);
	handle hf = encode_cached(fs, F, FH_CONNECTABLE);
	KTEST_ASSERT(t, hd.type && hf.type);

	/* Connected or not, a refused directory or file is -EACCES. */
	for (int pass = 0; pass < 2; pass++) {
		KTEST_EXPECT_EQ(t, PTR_ERR(decode(fs.mnt(), hd, accept_none)), -EACCES);
		KTEST_EXPECT_EQ(t, PTR_ERR(decode(fs.mnt(), hf, accept_none)), -EACCES);
		fs.shrink();
	}
	/* The refusals left no references behind. */
	fs.shrink();
	KTEST_EXPECT(t, d_find_any_alias(fs.inode(F)) == nullptr);
	KTEST_EXPECT(t, d_find_any_alias(fs.inode(D)) == nullptr);
}

KTEST(exportfs, marks_on_a_connected_chain_are_cleared_without_asking_for_parents)
{
	Xfs fs;
	char nbuf[256];
	KTEST_ASSERT(t, fs.ok() && build_tree(fs));

	struct dentry *d = dentry_at(fs.mnt()->mnt_root, "a/b/c/d");
	KTEST_ASSERT(t, d != nullptr);
	d->d_flags |= DCACHE_DISCONNECTED;
	d->d_parent->d_flags |= DCACHE_DISCONNECTED;

	KTEST_EXPECT_EQ(t, reconnect_path(fs.mnt(), d, nbuf), 0);
	KTEST_EXPECT_EQ(t, fs.info()->get_parent_calls, 0);
	KTEST_EXPECT(t, !(d->d_flags & DCACHE_DISCONNECTED));
	KTEST_EXPECT(t, !(d->d_parent->d_flags & DCACHE_DISCONNECTED));
	dput(d);
}

KTEST(exportfs, get_name_reads_the_directory_for_the_inode_number)
{
	Xfs fs;
	char nbuf[256];
	KTEST_ASSERT(t, fs.ok() && build_tree(fs));

	struct dentry *b = dentry_at(fs.mnt()->mnt_root, "a/b");
	struct dentry *g = dentry_at(fs.mnt()->mnt_root, "a/b/g");
	struct dentry *c = dentry_at(fs.mnt()->mnt_root, "a/b/c");
	KTEST_ASSERT(t, b && g && c);
	struct path in_b = {fs.mnt(), b};
	struct path in_c = {fs.mnt(), c};
	struct path of_g = {fs.mnt(), g};

	memset(nbuf, 'x', sizeof(nbuf));
	KTEST_EXPECT_EQ(t, get_name(&in_b, nbuf, g), 0);
	KTEST_EXPECT_STREQ(t, nbuf, "g");
	KTEST_EXPECT_EQ(t, get_name(&in_b, nbuf, c), 0);
	KTEST_EXPECT_STREQ(t, nbuf, "c");
	/* "." and ".." name the directories too, but never count. */
	KTEST_EXPECT_EQ(t, get_name(&in_c, nbuf, c), -ENOENT);
	KTEST_EXPECT_EQ(t, get_name(&in_c, nbuf, b), -ENOENT);
	KTEST_EXPECT_EQ(t, get_name(&in_c, nbuf, g), -ENOENT);
	KTEST_EXPECT_EQ(t, get_name(&of_g, nbuf, c), -ENOTDIR);
	dput(b);
	dput(g);
	dput(c);
}

KTEST(exportfs, unprivileged_handles_stay_under_their_root_with_the_subtree_check)
{
	Xfs fs;
	KTEST_ASSERT(t, fs.ok() && build_tree(fs));
	KTEST_ASSERT(t, fs.walk("x"));

	struct dentry *b = dentry_at(fs.mnt()->mnt_root, "a/b");
	struct dentry *f = dentry_at(fs.mnt()->mnt_root, "a/b/c/d/f");
	struct dentry *x = dentry_at(fs.mnt()->mnt_root, "x");
	KTEST_ASSERT(t, b && f && x);

	struct {
		unsigned int flags;
		struct dentry *dentry;
		int want;
	} cases[] = {
		{0, x, 1},
		{HANDLE_CHECK_PERMS, x, 1},
		{HANDLE_CHECK_PERMS, f, 1},
		{HANDLE_CHECK_PERMS | HANDLE_CHECK_SUBTREE, f, 1},
		{HANDLE_CHECK_PERMS | HANDLE_CHECK_SUBTREE, b, 1},
		{HANDLE_CHECK_PERMS | HANDLE_CHECK_SUBTREE, x, 0},
	};
	for (auto &c : cases) {
		struct handle_to_path_ctx ctx = {{fs.mnt(), b}, (enum handle_to_path_flags)c.flags, 0};
		KTEST_EXPECT_EQ(t, vfs_dentry_acceptable(&ctx, c.dentry), c.want);
	}

	/* Through the decoder: x lies outside b, every inode passes the
	 * privilege test, and still the subtree check refuses it. */
	handle hx = encode(x, 0);
	struct handle_to_path_ctx ctx = {{fs.mnt(), b}, (enum handle_to_path_flags)(HANDLE_CHECK_PERMS | HANDLE_CHECK_SUBTREE), 0};
	KTEST_EXPECT_EQ(t, PTR_ERR(decode(fs.mnt(), hx, vfs_dentry_acceptable, &ctx)), -EACCES);
	handle hf = encode(f, FH_CONNECTABLE);
	struct dentry *res = decode(fs.mnt(), hf, vfs_dentry_acceptable, &ctx);
	KTEST_EXPECT_EQ(t, res, f);
	if (!IS_ERR_OR_NULL(res))
		dput(res);
	dput(b);
	dput(f);
	dput(x);
}

KTEST(exportfs, identifiers_without_export_operations)
{
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct dentry *file = testfs_create(mnt->mnt_root, "f");
	KTEST_ASSERT(t, !IS_ERR(file));
	struct inode *inode = file->d_inode;

	struct {
		int flags;
		int room;
		int want_type;
		int want_len;
	} cases[] = {
		{0, 4, -EOPNOTSUPP, 4},
		{FH_CONNECTABLE, 4, -EOPNOTSUPP, 4},
		{FH_FID, 2, FILEID_INVALID, 3},
		{FH_FID, 3, FILEID_INO64_GEN, 3},
	};
	for (auto &c : cases) {
		struct fid fid = {};
		int len = c.room;
		KTEST_EXPECT_EQ(t, exportfs_encode_fh(file, &fid, &len, c.flags), c.want_type);
		KTEST_EXPECT_EQ(t, len, c.want_len);
		if (c.want_type == FILEID_INO64_GEN) {
			KTEST_EXPECT_EQ(t, fid.i64.ino, (u64)inode->i_ino);
			KTEST_EXPECT_EQ(t, fid.i64.gen, inode->i_generation);
		}
	}
	/* Nothing to decode with. */
	u32 words[3] = {};
	KTEST_EXPECT_EQ(t, PTR_ERR(exportfs_decode_fh(mnt, (struct fid *)words, 3, FILEID_INO64_GEN, accept_connected,
						      nullptr)),
			-ESTALE);
	kern_unmount(mnt);
}

KTEST(exportfs, tmpfs_handles_follow_renames_and_go_stale_on_removal)
{
	Tmpfs fs;
	char buf[128];
	KTEST_ASSERT(t, fs.ok());
	KTEST_EXPECT_EQ(t, fs.mnt()->mnt_sb->s_export_op, &shmem_export_ops);

	struct dentry *dir = fs.root();
	for (const char *name : {"a", "b", "c"}) {
		dir = ramfs_test_mkdir(dir, name);
		KTEST_ASSERT(t, !IS_ERR(dir));
	}
	struct dentry *f = ramfs_test_create(dir, "f");
	KTEST_ASSERT(t, !IS_ERR(f));
	handle hf = encode(f, 0);
	handle hc = encode(dir, 0);
	KTEST_EXPECT_EQ(t, hf.type, (int)FILEID_INO32_GEN);
	KTEST_EXPECT_EQ(t, hf.len, 3);

	/* tmpfs keeps its dentries: dropping the unused ones changes nothing. */
	shrink_dcache_parent(fs.root());
	struct dentry *a = ramfs_test_lookup(fs.root(), "a");
	KTEST_ASSERT(t, a != nullptr);
	KTEST_ASSERT_EQ(t, shmem_test_rename(fs.root(), "a", fs.root(), "a2", 0), 0);
	struct dentry *res = decode(fs.mnt(), hf, accept_connected);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(res));
	KTEST_EXPECT_EQ(t, res, f);
	KTEST_EXPECT_STREQ(t, path_of(res, buf, sizeof(buf)), "/a2/b/c/f");
	dput(res);

	/* tmpfs cannot name parents: a refused file has nowhere else to be
	 * found (stale); a refused directory is refused. */
	KTEST_EXPECT_EQ(t, PTR_ERR(decode(fs.mnt(), hf, accept_none)), -ESTALE);
	KTEST_EXPECT_EQ(t, PTR_ERR(decode(fs.mnt(), hc, accept_none)), -EACCES);

	struct dentry *b = ramfs_test_lookup(a, "b");
	KTEST_ASSERT(t, b != nullptr);
	KTEST_ASSERT_EQ(t, ramfs_test_unlink(dir, "f"), 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(exportfs_decode_fh(fs.mnt(), (struct fid *)hf.words, hf.len, hf.type,
						      accept_connected, nullptr)),
			-ESTALE);
	dput(b);
	dput(a);
}
