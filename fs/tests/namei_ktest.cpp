// The path walk on a small test file system: dot-dot, symlinks and their
// limit, the lock-free walk handing over to reference mode, and search
// permission.
//
// Each case runs with a private root and working directory at the root of
// a fresh "ktestfs" instance, so absolute names and ".." stay inside it.
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/string.h>
#include <korvu/task_work.h>
#include <korvu/vmalloc.h>

#include "../namei_internal.h"
#include "test_root.h"
#include "testfs.h"

namespace {

const char *test_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	return inode->i_link;
}

const struct inode_operations test_symlink_iops = {
	.get_link = test_get_link,
};

/* A symlink name -> body in parent; body must outlive the file system. */
struct dentry *make_symlink(struct dentry *parent, const char *name, const char *body)
{
	struct inode *dir = parent->d_inode;
	struct dentry *dentry;
	struct inode *inode;

	inode_lock(dir);
	dentry = lookup_one_len(name, parent, (int)strlen(name));
	if (IS_ERR(dentry))
		goto out;
	inode = new_inode(dir->i_sb);
	if (!inode) {
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(-ENOMEM);
		goto out;
	}
	inode->i_ino = get_next_ino();
	inode_init_owner(&nop_mnt_idmap, inode, dir, S_IFLNK | 0777);
	inode->i_op = &test_symlink_iops;
	inode->i_link = const_cast<char *>(body);
	/* The lookup's reference stays as the tree's pin. */
	d_instantiate(dentry, inode);
out:
	inode_unlock(dir);
	return dentry;
}

/* The dentry name resolves to from the working directory, or NULL. */
struct dentry *resolve(const char *name, unsigned int flags, int *err)
{
	struct path path;

	*err = kern_path(name, flags, &path);
	if (*err)
		return nullptr;
	struct dentry *d = path.dentry;
	path_put(&path);
	return d;
}

} // namespace

KTEST(namei, dot_dot_stays_inside_the_root)
{
	TestRoot r;
	KTEST_ASSERT(t, r.ok());
	struct dentry *a = testfs_mkdir(r.root(), "a");
	KTEST_ASSERT(t, !IS_ERR(a));
	struct dentry *b = testfs_mkdir(a, "b");
	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_ASSERT(t, !IS_ERR(testfs_create(a, "f")));

	struct {
		const char *name;
		unsigned int flags;
		struct dentry *want;
		int err;
	} cases[] = {
		{"a/b/..", 0, a, 0},
		{"/a/b/../..", 0, r.root(), 0},
		{"..", 0, r.root(), 0},
		{"/../../a", 0, a, 0},
		{"a/./b/.", 0, b, 0},
		{"//a///b//", 0, b, 0},
		{"///", 0, r.root(), 0},
		{"a/f/..", 0, nullptr, -ENOTDIR},
		{"a/f/", 0, nullptr, -ENOTDIR},
		{"a/f", LOOKUP_DIRECTORY, nullptr, -ENOTDIR},
		{"a/missing/..", 0, nullptr, -ENOENT},
		{"a/missing", 0, nullptr, -ENOENT},
	};
	for (auto &c : cases) {
		int err;
		struct dentry *d = resolve(c.name, c.flags, &err);

		KTEST_EXPECT_EQ(t, err, c.err);
		KTEST_EXPECT_EQ(t, d, c.want);
	}

	/* A walk rooted at a directory cannot climb out of it, and one that
	 * must stay beneath its start may not even try. */
	struct path path;
	KTEST_EXPECT_EQ(t, vfs_path_lookup(a, r.mnt(), "../..", 0, &path), 0);
	KTEST_EXPECT_EQ(t, path.dentry, a);
	path_put(&path);
	KTEST_EXPECT_EQ(t, vfs_path_lookup(a, r.mnt(), "b/..", LOOKUP_BENEATH, &path), 0);
	KTEST_EXPECT_EQ(t, path.dentry, a);
	path_put(&path);
	KTEST_EXPECT_EQ(t, vfs_path_lookup(a, r.mnt(), "..", LOOKUP_BENEATH, &path), -EXDEV);
}

KTEST(namei, symlinks_and_their_limit)
{
	static char bodies[MAXSYMLINKS + 2][8];
	TestRoot r;
	KTEST_ASSERT(t, r.ok());
	struct dentry *d = testfs_mkdir(r.root(), "d");
	KTEST_ASSERT(t, !IS_ERR(d));
	struct dentry *target = testfs_mkdir(d, "target");
	KTEST_ASSERT(t, !IS_ERR(target));

	KTEST_ASSERT(t, !IS_ERR(make_symlink(d, "rel", "target")));
	KTEST_ASSERT(t, !IS_ERR(make_symlink(d, "abs", "/d/target")));
	KTEST_ASSERT(t, !IS_ERR(make_symlink(d, "up", "../d/./rel")));
	KTEST_ASSERT(t, !IS_ERR(make_symlink(d, "self", "self")));
	KTEST_ASSERT(t, !IS_ERR(make_symlink(d, "dangling", "nowhere")));

	/* c0 -> c1 -> ... -> c40 -> target: 40 links resolve, 41 do not. */
	for (int i = 0; i <= MAXSYMLINKS; i++) {
		char name[8];

		snprintf(name, sizeof(name), "c%d", i);
		if (i == MAXSYMLINKS)
			strscpy(bodies[i], "target", sizeof(bodies[i]));
		else
			snprintf(bodies[i], sizeof(bodies[i]), "c%d", i + 1);
		KTEST_ASSERT(t, !IS_ERR(make_symlink(d, name, bodies[i])));
	}

	struct {
		const char *name;
		unsigned int flags;
		int err;
		bool is_target;
	} cases[] = {
		{"d/rel", LOOKUP_FOLLOW, 0, true},
		{"d/abs", LOOKUP_FOLLOW, 0, true},
		{"d/up", LOOKUP_FOLLOW, 0, true},
		{"d/up/", 0, 0, true},	    // a trailing slash follows
		{"d/abs/../abs/.", 0, 0, true}, // links in the middle always do
		{"d/self", LOOKUP_FOLLOW, -ELOOP, false},
		{"d/dangling", LOOKUP_FOLLOW, -ENOENT, false},
		{"d/c1", LOOKUP_FOLLOW, 0, true},  // 40 links
		{"d/c0", LOOKUP_FOLLOW, -ELOOP, false}, // 41 links
		{"d/rel", LOOKUP_FOLLOW | LOOKUP_NO_SYMLINKS, -ELOOP, false},
	};
	for (auto &c : cases) {
		int err;
		struct dentry *res = resolve(c.name, c.flags, &err);

		KTEST_EXPECT_EQ(t, err, c.err);
		KTEST_EXPECT_EQ(t, res == target, c.is_target);
	}

	/* Without LOOKUP_FOLLOW the last component is the link itself. */
	int err;
	struct dentry *link = resolve("d/self", 0, &err);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT(t, link && d_is_symlink(link));
}

namespace {

/* A directory whose revalidation and search check can answer only with
 * references: in RCU mode they ask for the walk to be repeated. */
int rcu_revalidations, ref_revalidations;
int rcu_checks, ref_checks;

int sleepy_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LOOKUP_RCU) {
		rcu_revalidations++;
		return -ECHILD;
	}
	ref_revalidations++;
	return 1;
}

const struct dentry_operations sleepy_dops = {
	.d_revalidate = sleepy_revalidate,
};

int sleepy_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	if (mask & MAY_NOT_BLOCK) {
		rcu_checks++;
		return -ECHILD;
	}
	ref_checks++;
	return generic_permission(idmap, inode, mask);
}

struct inode_operations sleepy_dir_iops;

} // namespace

KTEST(namei, lock_free_walk_hands_over_to_references)
{
	TestRoot r;
	KTEST_ASSERT(t, r.ok());
	struct dentry *rv = testfs_mkdir(r.root(), "rv");
	KTEST_ASSERT(t, !IS_ERR(rv));
	struct dentry *x = testfs_mkdir(rv, "x");
	KTEST_ASSERT(t, !IS_ERR(x));
	struct dentry *p = testfs_mkdir(r.root(), "p");
	KTEST_ASSERT(t, !IS_ERR(p));
	struct dentry *y = testfs_mkdir(p, "y");
	KTEST_ASSERT(t, !IS_ERR(y));

	d_set_d_op(rv, &sleepy_dops);
	sleepy_dir_iops = *p->d_inode->i_op;
	sleepy_dir_iops.permission = sleepy_permission;
	p->d_inode->i_op = &sleepy_dir_iops;
	p->d_inode->i_opflags &= ~IOP_FASTPERM;

	rcu_revalidations = ref_revalidations = 0;
	int err;
	KTEST_EXPECT_EQ(t, resolve("rv/x", 0, &err), x);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, rcu_revalidations, 1);
	KTEST_EXPECT_EQ(t, ref_revalidations, 1);

	rcu_checks = ref_checks = 0;
	KTEST_EXPECT_EQ(t, resolve("p/y", 0, &err), y);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, rcu_checks, 1);
	KTEST_EXPECT_EQ(t, ref_checks, 1);

	/* A walk that must stay in the cache cannot hand over. */
	struct path path;
	KTEST_EXPECT_EQ(t, kern_path("rv/x", LOOKUP_CACHED, &path), -EAGAIN);
	KTEST_EXPECT_EQ(t, kern_path("p/y", LOOKUP_CACHED, &path), -EAGAIN);
	/* Neither can one that would need the file system. */
	KTEST_EXPECT_EQ(t, kern_path("never-looked-up", LOOKUP_CACHED, &path), -EAGAIN);
}

KTEST(namei, search_permission_denied_to_others)
{
	TestRoot r;
	KTEST_ASSERT(t, r.ok());
	struct dentry *priv = testfs_mkdir(r.root(), "priv");
	KTEST_ASSERT(t, !IS_ERR(priv));
	KTEST_ASSERT(t, !IS_ERR(testfs_create(priv, "f")));
	priv->d_inode->i_mode = S_IFDIR | 0700;
	priv->d_inode->i_uid = GLOBAL_ROOT_UID;

	struct cred *c = prepare_creds();
	KTEST_ASSERT(t, c);
	c->fsuid = KUIDT_INIT(1000);
	c->fsgid = KGIDT_INIT(1000);
	c->cap_effective = kernel_cap_t{0};
	const struct cred *old = override_creds(c);

	struct path path;
	int as_user = kern_path("priv/f", 0, &path);
	int dir_itself = kern_path("priv", 0, &path);
	if (!dir_itself)
		path_put(&path);

	revert_creds(old);
	put_cred(c);

	KTEST_EXPECT_EQ(t, as_user, -EACCES);
	KTEST_EXPECT_EQ(t, dir_itself, 0);
	int as_root = kern_path("priv/f", 0, &path);
	KTEST_EXPECT_EQ(t, as_root, 0);
	if (!as_root)
		path_put(&path);
}

KTEST(namei, single_component_names)
{
	TestRoot r;
	KTEST_ASSERT(t, r.ok());
	struct dentry *root = r.root();
	const struct {
		const char *name;
		int len;
	} bad[] = {{"", 0}, {".", 1}, {"..", 2}, {"a/b", 3}, {"a\0b", 3}};

	inode_lock(root->d_inode);
	for (auto &b : bad) {
		struct dentry *d = lookup_one_len(b.name, root, b.len);

		KTEST_EXPECT_EQ(t, PTR_ERR(d), -EACCES);
	}
	/* A cache-only lookup of an unknown name never asks the file system. */
	KTEST_EXPECT_EQ(t, try_lookup_one_len("unknown", root, 7), nullptr);
	inode_unlock(root->d_inode);

	struct dentry *f = testfs_create(root, "f");
	KTEST_ASSERT(t, !IS_ERR(f));
	struct dentry *got = lookup_positive_unlocked("f", root, 1);
	KTEST_EXPECT_EQ(t, got, f);
	if (!IS_ERR(got))
		dput(got);
	/* Looked up once, now cached as negative. */
	got = lookup_one_len_unlocked("g", root, 1);
	KTEST_ASSERT(t, !IS_ERR(got));
	KTEST_EXPECT(t, d_is_negative(got));
	dput(got);
	KTEST_EXPECT_EQ(t, PTR_ERR(lookup_positive_unlocked("g", root, 1)), -ENOENT);
}

KTEST(namei, preparing_a_name_for_creation)
{
	TestRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT(t, !IS_ERR(testfs_mkdir(r.root(), "d")));
	KTEST_ASSERT(t, !IS_ERR(testfs_create(r.root(), "f")));

	struct {
		const char *name;
		unsigned int flags;
		int err;
	} cases[] = {
		{"d/..", 0, -EEXIST}, {"d/.", 0, -EEXIST}, {"/", 0, -EEXIST},	    {"f", 0, -EEXIST},
		{"new/", 0, -ENOENT}, {"new", 0, 0},	   {"new/", LOOKUP_DIRECTORY, 0}, {"nodir/x", 0, -ENOENT},
	};
	for (auto &c : cases) {
		struct path path;
		struct dentry *d = kern_path_create(AT_FDCWD, c.name, &path, c.flags);

		KTEST_EXPECT_EQ(t, IS_ERR(d) ? PTR_ERR(d) : 0, c.err);
		if (!IS_ERR(d)) {
			KTEST_EXPECT(t, d_is_negative(d));
			KTEST_EXPECT_EQ(t, path.dentry, r.root());
			done_path_create(&path, d);
		}
	}
}

/* The word-at-a-time scan loads whole words only where they cannot cross
 * into an unmapped page: a name ending at the last byte before a guard
 * page hashes like any other copy of it. */
KTEST(namei, component_hash_at_the_end_of_a_page)
{
	char *page = (char *)vmalloc(PAGE_SIZE);
	KTEST_ASSERT(t, page);
	const char *names[] = {"a", "abcdefg", "abcdefgh", "abcdefghi", "0123456789abcdef"};

	for (const char *n : names) {
		size_t len = strlen(n);
		char *at = page + PAGE_SIZE - len - 1;

		memcpy(at, n, len + 1);
		u64 hl = hash_name(page, at);
		KTEST_EXPECT_EQ(t, hashlen_len(hl), (u32)len);
		KTEST_EXPECT_EQ(t, hashlen_hash(hl), full_name_hash(page, n, (unsigned int)len));
	}
	vfree(page);
}

namespace {

const struct file_operations plain_fops = {};

/* A descriptor for dentry on mnt in the current task's table; -errno on
 * failure. */
int open_fd(struct vfsmount *mnt, struct dentry *dentry)
{
	struct path path = {mnt, dentry};
	struct file *f = alloc_empty_file(O_RDONLY, current_cred());

	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	path_get(&path);
	file_init_path(f, &path, &plain_fops);
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

int lookup_at(int dfd, const char *name, struct dentry **out)
{
	struct path path;
	struct filename *filename = getname_kernel(name);
	int err = filename_lookup(dfd, filename, 0, &path, nullptr);

	putname(filename);
	*out = err ? nullptr : path.dentry;
	if (!err)
		path_put(&path);
	return err;
}

} // namespace

KTEST(namei, names_relative_to_a_descriptor)
{
	TestRoot r;
	KTEST_ASSERT(t, r.ok());
	if (!current->files)
		KTEST_SKIP(t, "no descriptor table");
	struct dentry *dir = testfs_mkdir(r.root(), "dir");
	KTEST_ASSERT(t, !IS_ERR(dir));
	struct dentry *x = testfs_create(dir, "x");
	KTEST_ASSERT(t, !IS_ERR(x));

	int dfd = open_fd(r.mnt(), dir);
	KTEST_ASSERT_GE(t, dfd, 0);
	int ffd = open_fd(r.mnt(), x);
	KTEST_ASSERT_GE(t, ffd, 0);

	struct {
		int fd;
		const char *name;
		int err;
		struct dentry *want;
	} cases[] = {
		{dfd, "x", 0, x},
		{dfd, "../dir/x", 0, x},
		{dfd, "", 0, dir},
		{ffd, "", 0, x}, // an empty name is the descriptor's own path
		{ffd, "y", -ENOTDIR, nullptr},
		{9999, "x", -EBADF, nullptr},
		{dfd, "/dir", 0, dir},	// absolute names ignore the descriptor
	};
	for (auto &c : cases) {
		struct dentry *got;

		KTEST_EXPECT_EQ(t, lookup_at(c.fd, c.name, &got), c.err);
		KTEST_EXPECT_EQ(t, got, c.want);
	}
	KTEST_EXPECT_EQ(t, close_fd((unsigned int)dfd), 0);
	KTEST_EXPECT_EQ(t, close_fd((unsigned int)ffd), 0);
	/* The descriptors' files are released before the mount goes, as on
	 * the way back to user mode. */
	if (current->flags & PF_KTHREAD)
		flush_delayed_fput();
	else
		task_work_run();
}
