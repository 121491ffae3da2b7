// kernfs mounted and used through the VFS: attribute files read and
// written with their size rules, open files and mappings drained by
// removal, a store that removes its own file, lookups after renames and
// additions, poll and change notification, the extra open check, relative
// symlink text and file handles.
#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/err.h>
#include <korvu/exportfs.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/kernfs.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/wait.h>
#include <korvu/xattr.h>
#include <uapi/korvu/fcntl.h>

#include "../kernfs-internal.h"

namespace {

/* The root the next mount of the test file system serves. */
struct kernfs_root *pending_root;

// kernfs_free_fs_context frees just s_fs_info; the kernfs context allocated in
// ktfs_init_fs_context has to be freed here.
void ktfs_free(struct fs_context *fc)
{
	kernfs_free_fs_context(fc);
	kfree(fc->fs_private);
}

const struct fs_context_operations ktfs_context_ops = {
	.free = ktfs_free,
	.get_tree = kernfs_get_tree,
};

// Runs inside kern_mount and picks up pending_root at that moment, so the root must be stored
// there before mounting. The namespace tag stays NULL from kzalloc.
int ktfs_init_fs_context(struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = (struct kernfs_fs_context *)kzalloc(sizeof(*kfc), GFP_KERNEL);
	if (!kfc)
		return -ENOMEM;
	kfc->root = pending_root;
	kfc->magic = 0x6b667374;
	fc->fs_private = kfc;
	fc->ops = &ktfs_context_ops;
	return 0;
}

struct file_system_type ktfs_type = {
	.name = "kernfs_ktest",
	.init_fs_context = ktfs_init_fs_context,
	.kill_sb = kernfs_kill_sb,
};

/* A kernfs hierarchy of its own, mounted for one case. */
class Kfs {
public:
	// A failure is kept in root_ or mnt_ instead of being reported, so a case must check ok()
	// before using anything else. When the root can't be created, mnt_ stays NULL.
	explicit Kfs(unsigned int flags = 0)
	{
		root_ = kernfs_create_root(nullptr, flags, nullptr);
		if (IS_ERR(root_))
			return;
		pending_root = root_;
		mnt_ = kern_mount(&ktfs_type);
	}
	~Kfs()
	{
		// Unmounting comes first: kernfs_kill_sb still locks the root and takes the superblock off
		// its list.
		if (!IS_ERR_OR_NULL(mnt_))
			kern_unmount(mnt_);
		if (!IS_ERR(root_))
			kernfs_destroy_root(root_);
	}
	bool ok() const { return !IS_ERR(root_) && !IS_ERR_OR_NULL(mnt_); }
	struct kernfs_node *top() const { return kernfs_root_to_node(root_); }
	// The name is resolved from the top of this mount. The result may be an error pointer; a good
	// one is closed by the case with __fput_sync, which runs the release before returning, so its
	// effects can be checked on the next line.
	struct file *open(const char *name, int flags) const
	{
		struct path root = {mnt_, mnt_->mnt_root};
		return file_open_root(&root, name, flags, 0);
	}
	/* 0 when name resolves (without following a last link). */
	int lookup(const char *name, struct path *out = nullptr) const
	{
		struct path p;
		int err = vfs_path_lookup(mnt_->mnt_root, mnt_, name, 0, &p);
		if (!err) {
			// With out given, the caller gets the path's references and must call path_put;
			// otherwise they are dropped here.
			if (out)
				*out = p;
			else
				path_put(&p);
		}
		return err;
	}

private:
	struct kernfs_root *root_;
	struct vfsmount *mnt_ = nullptr;
};

/* What the owner callbacks saw. */
struct Seen {
	int releases;
	int writes;
	size_t last_count;
	char text[64];
};
// Shared by the callbacks of all cases, so a case clears it just before the step it wants to
// count.
Seen seen;

int show_text(struct seq_file *sf, void *v)
{
	// The seq_file's private pointer leads to the open file, and the node's priv is the string
	// given to mkfile.
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	seq_printf(sf, "%s\n", (const char *)of->kn->priv);
	return 0;
}

ssize_t plain_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t off)
{
	// Fills whatever it is asked for and ignores the offset, so the result shows the size kernfs
	// passed down rather than any end of file.
	seen.last_count = count;
	memset(buf, 'r', count);
	return (ssize_t)count;
}

ssize_t record_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t off)
{
	seen.writes++;
	seen.last_count = count;
	// Treats buf as a string, relying on kernfs to put a terminator after the bytes written.
	strscpy(seen.text, buf, sizeof(seen.text));
	return (ssize_t)count;
}

void count_release(struct kernfs_open_file *of)
{
	seen.releases++;
}

ssize_t remove_self_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t off)
{
	// Adds 1 when the removal succeeds and 100 when it does not, so a single counter shows both
	// how often the callback ran and how it ended.
	seen.writes += kernfs_remove_self(of->kn) ? 1 : 100;
	return (ssize_t)count;
}

const struct kernfs_ops text_ops = {
	.release = count_release,
	.seq_show = show_text,
	.write = record_write,
};
const struct kernfs_ops plain_ops = {
	.read = plain_read,
	.write = record_write,
};
// With atomic_write_len set, a longer write is refused instead of cut. The missing read callback
// is also what the extra open check case needs.
const struct kernfs_ops atomic8_ops = {
	.atomic_write_len = 8,
	.write = record_write,
};
const struct kernfs_ops self_removing_ops = {
	.seq_show = show_text,
	.write = remove_self_write,
};

// Returns an error pointer on failure. The default priv makes a read through show_text give
// "value" and a newline.
struct kernfs_node *mkfile(struct kernfs_node *parent, const char *name, const struct kernfs_ops *ops,
			   umode_t mode = 0644, void *priv = (void *)"value")
{
	return __kernfs_create_file(parent, name, mode, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 4096, ops, priv,
				    nullptr, nullptr);
}

struct kernfs_node *mkdir(struct kernfs_node *parent, const char *name)
{
	return kernfs_create_dir(parent, name, 0755, nullptr);
}

// A single kernel_read, not a loop. The position starts at 0 on each call, so reading the same
// file again fetches the content afresh, which the poll cases depend on.
ssize_t read_all(struct file *f, char *buf, size_t len)
{
	loff_t pos = 0;
	return kernel_read(f, buf, len, &pos);
}

} // namespace

KTEST(kernfs, text_file_reads_show_and_writes_store)
{
	Kfs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, !IS_ERR(mkfile(fs.top(), "attr", &text_ops)));

	struct file *f = fs.open("attr", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	char buf[32] = {};
	// Five letters and the newline make 6. The buffer is zeroed and its last byte kept out of the
	// read, so strcmp finds a terminator.
	KTEST_EXPECT_EQ(t, read_all(f, buf, sizeof(buf) - 1), 6);
	KTEST_EXPECT_EQ(t, strcmp(buf, "value\n"), 0);

	seen = {};
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(f, "1\n", 2, &pos), 2);
	KTEST_EXPECT_EQ(t, seen.last_count, 2u);
	KTEST_EXPECT_EQ(t, strcmp(seen.text, "1\n"), 0);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, seen.releases, 1);
}

KTEST(kernfs, write_and_read_sizes)
{
	Kfs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, !IS_ERR(mkfile(fs.top(), "plain", &plain_ops)));
	KTEST_ASSERT(t, !IS_ERR(mkfile(fs.top(), "atomic", &atomic8_ops)));

	char *big = (char *)kzalloc(8192, GFP_KERNEL);
	KTEST_ASSERT(t, big);
	memset(big, 'w', 5000);

	struct file *f = fs.open("plain", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct Case {
		size_t len;
		ssize_t want; /* result, and the count the callback saw */
	} reads[] = {{100, 100}, {8192, 4096}};
	// The request of 100 passes unchanged, while 8192 reaches the callback as one page of 4096.
	for (const Case &c : reads) {
		seen = {};
		KTEST_EXPECT_EQ(t, read_all(f, big, c.len), c.want);
		KTEST_EXPECT_EQ(t, seen.last_count, (size_t)c.want);
	}
	/* Writes are cut to a page: a short write of 4096. */
	seen = {};
	// The reads above overwrote the buffer with their own bytes.
	memset(big, 'w', 5000);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(f, big, 5000, &pos), 4096);
	KTEST_EXPECT_EQ(t, seen.last_count, 4096u);
	__fput_sync(f);

	f = fs.open("atomic", O_WRONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	seen = {};
	pos = 0;
	// Ten bytes exceed the limit of 8, and the callback must not see even a part of them. Exactly
	// 8 is still accepted below.
	KTEST_EXPECT_EQ(t, kernel_write(f, big, 10, &pos), -E2BIG);
	KTEST_EXPECT_EQ(t, seen.writes, 0);
	KTEST_EXPECT_EQ(t, kernel_write(f, "12345678", 8, &pos), 8);
	KTEST_EXPECT_EQ(t, seen.writes, 1);
	__fput_sync(f);
	kfree(big);
}

KTEST(kernfs, removal_drains_open_files)
{
	Kfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct kernfs_node *kn = mkfile(fs.top(), "attr", &text_ops);
	KTEST_ASSERT(t, !IS_ERR(kn));

	struct file *f = fs.open("attr", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	seen = {};
	// The file is deliberately still open: removal has to finish without waiting for it to be
	// closed.
	kernfs_remove(kn);
	/* release ran during the removal, once, so the owner may free. */
	KTEST_EXPECT_EQ(t, seen.releases, 1);

	char buf[16];
	KTEST_EXPECT_EQ(t, read_all(f, buf, sizeof(buf)), -ENODEV);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(f, "x", 1, &pos), -ENODEV);
	KTEST_EXPECT_EQ(t, seen.writes, 0);
	KTEST_EXPECT_EQ(t, fs.lookup("attr"), -ENOENT);
	KTEST_EXPECT_EQ(t, PTR_ERR(fs.open("attr", O_RDONLY)), -ENOENT);

	__fput_sync(f);
	// Closing after the removal must not call release a second time.
	KTEST_EXPECT_EQ(t, seen.releases, 1);
}

KTEST(kernfs, store_removes_its_own_file)
{
	Kfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct kernfs_node *dir = mkdir(fs.top(), "dir");
	KTEST_ASSERT(t, !IS_ERR(mkfile(dir, "delete", &self_removing_ops)));

	struct file *f = fs.open("dir/delete", O_WRONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	seen = {};
	loff_t pos = 0;
	/* Without the self-removal this would wait for itself forever. */
	KTEST_EXPECT_EQ(t, kernel_write(f, "1", 1, &pos), 1);
	KTEST_EXPECT_EQ(t, seen.writes, 1);
	// The NULL result also means there is no node reference to put.
	KTEST_EXPECT_EQ(t, kernfs_find_and_get(dir, "delete"), nullptr);
	// The open file outlives its node, so a second write fails before reaching the callback;
	// writes would otherwise grow by 100.
	KTEST_EXPECT_EQ(t, kernel_write(f, "1", 1, &pos), -ENODEV);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, fs.lookup("dir/delete"), -ENOENT);
}

KTEST(kernfs, lookups_follow_renames_and_additions)
{
	Kfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct kernfs_node *a = mkdir(fs.top(), "a");
	struct kernfs_node *b = mkdir(fs.top(), "b");
	struct kernfs_node *f = mkfile(a, "f", &text_ops);
	KTEST_ASSERT(t, !IS_ERR(f));

	KTEST_EXPECT_EQ(t, fs.lookup("a/f"), 0);
	// Changes both directory and name, so the old path must fail and the new one succeed without a
	// remount.
	KTEST_ASSERT(t, kernfs_rename(f, b, "g") == 0);
	/* The cached dentry of a/f no longer matches its node. */
	KTEST_EXPECT_EQ(t, fs.lookup("a/f"), -ENOENT);
	KTEST_EXPECT_EQ(t, fs.lookup("b/g"), 0);

	/* A negative dentry goes stale once its directory changes. */
	KTEST_EXPECT_EQ(t, fs.lookup("a/new"), -ENOENT);
	KTEST_ASSERT(t, !IS_ERR(mkdir(a, "new")));
	KTEST_EXPECT_EQ(t, fs.lookup("a/new"), 0);

	/* stat counts subdirectories in the link count. */
	struct path p;
	KTEST_ASSERT(t, fs.lookup("a", &p) == 0);
	struct kstat st;
	KTEST_EXPECT_EQ(t, vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
	// Two for the directory itself and one for "new"; the file f has moved to b and would not
	// count anyway.
	KTEST_EXPECT_EQ(t, st.nlink, 3u);
	KTEST_EXPECT_EQ(t, st.ino, (u64)kernfs_ino(a));
	path_put(&p);
}

KTEST(kernfs, poll_reports_changes_until_read)
{
	Kfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct kernfs_node *kn = mkfile(fs.top(), "attr", &text_ops);
	KTEST_ASSERT(t, !IS_ERR(kn));
	struct file *f = fs.open("attr", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));

	char buf[16];
	// The first read records the current state, against which later changes are measured.
	KTEST_EXPECT(t, read_all(f, buf, sizeof(buf)) > 0);
	// Without a poll table the call just returns the mask and queues nobody. The quiet mask 0x145
	// and the changed mask 0x14f differ in the bits 0x00a, which the next read clears again.
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);
	kernfs_notify(kn);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x14fu);
	KTEST_EXPECT(t, read_all(f, buf, sizeof(buf)) > 0);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);

	kernfs_remove(kn);
	// Removal counts as a change, so a poller learns of it although the file can no longer be
	// read.
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x14fu);
	__fput_sync(f);
}

KTEST(kernfs, extra_open_check_follows_the_mode)
{
	Kfs fs(KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK);
	KTEST_ASSERT(t, fs.ok());
	// The two files separate the two conditions: "ro" has a write callback but no write bit,
	// "noread" has read bits but no read callback.
	KTEST_ASSERT(t, !IS_ERR(mkfile(fs.top(), "ro", &text_ops, 0444)));
	KTEST_ASSERT(t, !IS_ERR(mkfile(fs.top(), "noread", &atomic8_ops, 0644)));

	/* Even a privileged opener needs a write bit and a write callback. */
	KTEST_EXPECT_EQ(t, PTR_ERR(fs.open("ro", O_WRONLY)), -EACCES);
	KTEST_EXPECT_EQ(t, PTR_ERR(fs.open("noread", O_RDONLY)), -EACCES);
	// The same file opens for reading, which shows that the check looks at the requested access
	// and not at the file as a whole.
	struct file *f = fs.open("ro", O_RDONLY);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f))
		__fput_sync(f);
}

KTEST(kernfs, symlink_text_is_relative)
{
	Kfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct kernfs_node *a = mkdir(fs.top(), "a");
	struct kernfs_node *b = mkdir(a, "b");
	struct kernfs_node *c = mkdir(a, "c");
	struct kernfs_node *target = mkdir(c, "T");
	struct kernfs_node *x = mkdir(fs.top(), "x");
	struct kernfs_node *y = mkdir(x, "y");
	KTEST_ASSERT(t, !IS_ERR(target) && !IS_ERR(y));

	// For L in a/b with target a/c/T, the climb leaves b with one "../", stops at a, and adds c/T.
	// From x/y to a/b nothing is shared below the root, so two climbs come before a/b. A target in
	// the link's own directory needs no climb.
	struct Case {
		struct kernfs_node *dir;
		const char *name;
		const char *path;
		struct kernfs_node *target;
		const char *want;
	} cases[] = {
		{b, "L", "a/b/L", target, "../c/T"},
		{fs.top(), "top", "top", y, "x/y"},
		{c, "sib", "a/c/sib", target, "T"},
		{y, "up", "x/y/up", b, "../../a/b"},
	};
	for (const Case &cs : cases) {
		KTEST_ASSERT(t, !IS_ERR(kernfs_create_link(cs.dir, cs.name, cs.target)));
		struct path p;
		// The lookup does not follow a last link, so p is the link itself and not its target.
		KTEST_ASSERT(t, fs.lookup(cs.path, &p) == 0);
		struct inode *inode = d_inode(p.dentry);
		KTEST_EXPECT(t, S_ISLNK(inode->i_mode));
		DEFINE_DELAYED_CALL(done);
		const char *text = inode->i_op->get_link(p.dentry, inode, &done);
		KTEST_EXPECT(t, !IS_ERR(text));
		if (!IS_ERR(text))
			KTEST_EXPECT_EQ(t, strcmp(text, cs.want), 0);
		// Frees the buffer get_link allocated; text must not be used after this.
		do_delayed_call(&done);
		path_put(&p);
	}

	/* Removing the target leaves the link dangling; it still holds the
	 * node, so nothing is freed under it. */
	kernfs_remove(target);
	// Succeeds because the link node is found without resolving its text.
	KTEST_EXPECT_EQ(t, fs.lookup("a/b/L"), 0);
}

namespace {

/* Names handed out by directory reads, at most limit per call. */
struct Listing {
	// collect gets back from this member to the whole Listing with container_of.
	struct dir_context ctx;
	char names[32][8];
	int n;
	int limit;
};

bool collect(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
	Listing *l = container_of(ctx, Listing, ctx);
	// Returning false ends the current iterate_dir call without taking the entry, which is then
	// offered again by the next call. The second test keeps n within the names array.
	if (l->limit == 0 || l->n == 32)
		return false;
	l->limit--;
	// Bounding the copy by len + 1 takes just the name's own bytes and adds a terminator: "e3" has
	// len 2 and copies with size 3. Names over 7 bytes would be cut.
	strscpy(l->names[l->n], name, min(len + 1, 8));
	l->n++;
	return true;
}

// Counts matches instead of stopping at the first, so a repeated entry shows up as 2.
int listed(const Listing &l, const char *name)
{
	int count = 0;
	for (int i = 0; i < l.n; i++)
		count += strcmp(l.names[i], name) == 0;
	return count;
}

} // namespace

KTEST(kernfs, readdir_resumes_in_hash_order)
{
	Kfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct kernfs_node *dir = mkdir(fs.top(), "d");
	char name[8];
	for (int i = 0; i < 10; i++) {
		snprintf(name, sizeof(name), "e%d", i);
		KTEST_ASSERT(t, !IS_ERR(mkdir(dir, name)));
	}

	struct file *f = fs.open("d", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(f));
	Listing l = {};
	l.ctx.actor = collect;

	/* ".", ".." and three entries; then a new entry joins mid-listing. */
	l.limit = 5;
	// The sixth offer is refused with limit at 0, which leaves the position inside the directory.
	KTEST_EXPECT_EQ(t, iterate_dir(f, &l.ctx), 0);
	KTEST_EXPECT_EQ(t, l.n, 5);
	KTEST_ASSERT(t, !IS_ERR(mkdir(dir, "late")));
	l.limit = 100;
	KTEST_EXPECT_EQ(t, iterate_dir(f, &l.ctx), 0);
	KTEST_EXPECT_EQ(t, f->f_pos, (loff_t)KERNFS_DIR_POS_END);

	/* Every old entry exactly once, in hash order. */
	for (int i = 0; i < 10; i++) {
		snprintf(name, sizeof(name), "e%d", i);
		KTEST_EXPECT_EQ(t, listed(l, name), 1);
	}
	// The hash of "late" may fall before or after the point already reached, so seeing it is
	// allowed but not required.
	KTEST_EXPECT(t, listed(l, "late") <= 1);
	// Slots 0 and 1 hold the dot entries, so the first pair compared is 2 and 3. The strict
	// comparison also rejects a repeated name.
	for (int i = 3; i < l.n; i++)
		KTEST_EXPECT(t, kernfs_name_hash(l.names[i - 1], nullptr) < kernfs_name_hash(l.names[i], nullptr));
	__fput_sync(f);
}

KTEST(kernfs, user_xattr_limits)
{
	Kfs fs(KERNFS_ROOT_SUPPORT_USER_XATTR);
	KTEST_ASSERT(t, fs.ok());
	struct kernfs_node *kn = mkfile(fs.top(), "attr", &text_ops);
	KTEST_ASSERT(t, !IS_ERR(kn));
	struct path p;
	KTEST_ASSERT(t, fs.lookup("attr", &p) == 0);
	struct inode *inode = d_inode(p.dentry);
	const struct xattr_handler *user = nullptr;
	// The handler table ends with a NULL entry.
	for (const struct xattr_handler *const *h = inode->i_sb->s_xattr; *h; h++)
		if (strcmp((*h)->prefix, "user.") == 0)
			user = *h;
	KTEST_ASSERT(t, user);
	/* Handlers get the suffix inside the full name, as the VFS passes it. */
	char full[16];
	// Each call rewrites the one shared buffer, so a returned pointer is good until the next call.
	// The 5 skips "user.".
	auto suffix = [&](const char *s) {
		snprintf(full, sizeof(full), "user.%s", s);
		return full + 5;
	};
	// Flags of 0 allow both creating and replacing; a NULL value removes the attribute. p and
	// inode are captured by reference, so the calls follow them when they are pointed at another
	// file later.
	auto set = [&](const char *s, const void *value, size_t size) {
		return user->set(user, nullptr, p.dentry, inode, suffix(s), value, size, 0);
	};

	/* 128 attributes; the 129th, and even a replacement, are refused. */
	char key[8];
	for (int i = 0; i < 128; i++) {
		snprintf(key, sizeof(key), "k%d", i);
		KTEST_ASSERT(t, set(key, "v", 1) == 0);
	}
	KTEST_EXPECT_EQ(t, set("k128", "v", 1), -ENOSPC);
	// With k0 to k127 in place, replacing k0 fails as well; removing it makes room for one new
	// name.
	KTEST_EXPECT_EQ(t, set("k0", "w", 1), -ENOSPC);
	KTEST_EXPECT_EQ(t, set("k0", nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, set("k128", "v", 1), 0);
	char got[4];
	KTEST_EXPECT_EQ(t, user->get(user, p.dentry, inode, suffix("k128"), got, sizeof(got)), 1);
	KTEST_EXPECT_EQ(t, user->get(user, p.dentry, inode, suffix("k0"), got, sizeof(got)), -ENODATA);
	path_put(&p);

	/* 128 KiB of values in total per node. */
	struct kernfs_node *kn2 = mkfile(fs.top(), "big", &text_ops);
	KTEST_ASSERT(t, !IS_ERR(kn2));
	KTEST_ASSERT(t, fs.lookup("big", &p) == 0);
	// From here set works on the second node, whose limits are counted separately from the
	// first's.
	inode = d_inode(p.dentry);
	char *value = (char *)kzalloc(65536, GFP_KERNEL);
	KTEST_ASSERT(t, value);
	// Two values of 65536 bytes make 131072, exactly the limit, so one more byte is refused.
	KTEST_EXPECT_EQ(t, set("a", value, 65536), 0);
	KTEST_EXPECT_EQ(t, set("b", value, 65536), 0);
	KTEST_EXPECT_EQ(t, set("c", value, 1), -ENOSPC);
	// Shrinking "a" to one byte would lower the total, yet it is refused: the old value's size is
	// not credited to the new one. Removing first does free the space.
	KTEST_EXPECT_EQ(t, set("a", value, 1), -ENOSPC);
	KTEST_EXPECT_EQ(t, set("a", nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, set("c", value, 1), 0);
	kfree(value);
	path_put(&p);
}

namespace {

/* An owner's mapping: every fault gets the same page. */
struct page *owner_page;
int owner_faults;

unsigned int owner_fault(struct vm_fault *vmf)
{
	owner_faults++;
	// The reference goes to whoever receives vmf->page; the case drops it after checking the
	// fault.
	get_page(owner_page);
	vmf->page = owner_page;
	return 0;
}

const struct vm_operations_struct owner_vm_ops = {.fault = owner_fault};

int owner_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	vma->vm_ops = &owner_vm_ops;
	return 0;
}

const struct kernfs_ops mmap_ops = {
	.release = count_release,
	.mmap = owner_mmap,
};

} // namespace

/* The case plays the address-space code's part: a region of a fresh
 * address space set up by the file's own mapping call, then faulted
 * through the operations kernfs put in it. */
KTEST(kernfs, removal_cuts_mappings_off_from_their_owner)
{
	Kfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct kernfs_node *kn = mkfile(fs.top(), "map", &mmap_ops, 0444);
	KTEST_ASSERT(t, !IS_ERR(kn));
	owner_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KTEST_ASSERT(t, owner_page);
	owner_faults = 0;
	seen = {};

	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm);
	struct vm_area_struct *vma = vm_area_alloc(mm);
	struct file *f = fs.open("map", O_RDONLY);
	KTEST_ASSERT(t, vma && !IS_ERR(f));
	vma->vm_start = 0x400000;
	vma->vm_end = 0x400000 + PAGE_SIZE;
	vma->vm_file = f;
	KTEST_ASSERT_EQ(t, f->f_op->mmap(f, vma), 0);
	// kernfs must have put its own operations in front of the owner's, otherwise removal could not
	// cut off later faults.
	KTEST_ASSERT(t, vma->vm_ops && vma->vm_ops != &owner_vm_ops);

	struct vm_fault vmf = {};
	vmf.vma = vma;
	vmf.address = vma->vm_start;
	KTEST_EXPECT_EQ(t, vma->vm_ops->fault(&vmf), 0u);
	KTEST_EXPECT(t, vmf.page == owner_page);
	KTEST_EXPECT_EQ(t, owner_faults, 1);
	if (vmf.page == owner_page)
		put_page(owner_page);

	/* Removal does not wait for the mapping to go: it releases the open
	 * file at once, and later faults never reach the owner, whose data
	 * may be gone. */
	kernfs_remove(kn);
	KTEST_EXPECT_EQ(t, seen.releases, 1);
	// Cleared so that a page left from the first fault is not mistaken for a result of the second.
	vmf.page = nullptr;
	KTEST_EXPECT_EQ(t, vma->vm_ops->fault(&vmf), (unsigned int)VM_FAULT_SIGBUS);
	KTEST_EXPECT(t, vmf.page == nullptr);
	KTEST_EXPECT_EQ(t, owner_faults, 1);

	// The region borrowed f without taking a reference, so the pointer is cleared and the file is
	// closed once, by __fput_sync.
	vma->vm_file = nullptr;
	vm_area_free(vma);
	mmput(mm);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, seen.releases, 1);
	// Drops the reference from alloc_page, the last one this case holds.
	put_page(owner_page);
}

namespace {

int wakeups;

// Only counts, and leaves the entry queued, so one waiter can record several notifications.
int count_wakeup(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key)
{
	wakeups++;
	return 0;
}

} // namespace

KTEST(kernfs, notify_reaches_every_open_file_and_waiter)
{
	Kfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct kernfs_node *kn = mkfile(fs.top(), "attr", &text_ops);
	KTEST_ASSERT(t, !IS_ERR(kn));
	// Two opens of one node share its open node and wait queue, while each keeps its own record of
	// what it has read.
	struct file *a = fs.open("attr", O_RDONLY);
	struct file *b = fs.open("attr", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	char buf[16];
	KTEST_EXPECT(t, read_all(a, buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, read_all(b, buf, sizeof(buf)) > 0);

	/* A poller sleeps on the node's queue, shared by its open files. */
	struct kernfs_open_node *on = rcu_dereference_protected(kn->attr.open, true);
	KTEST_ASSERT(t, on);
	struct wait_queue_entry waiter;
	init_waitqueue_func_entry(&waiter, count_wakeup);
	add_wait_queue(&on->poll, &waiter);
	wakeups = 0;

	kernfs_notify(kn);
	// One wakeup and not two: the queue belongs to the node, however many files are open.
	KTEST_EXPECT_EQ(t, wakeups, 1);
	/* Each open file sees the change until it reads again. */
	KTEST_EXPECT_EQ(t, a->f_op->poll(a, nullptr), 0x14fu);
	KTEST_EXPECT_EQ(t, b->f_op->poll(b, nullptr), 0x14fu);
	KTEST_EXPECT(t, read_all(a, buf, sizeof(buf)) > 0);
	KTEST_EXPECT_EQ(t, a->f_op->poll(a, nullptr), 0x145u);
	// The read through a must not clear the change for b.
	KTEST_EXPECT_EQ(t, b->f_op->poll(b, nullptr), 0x14fu);

	kernfs_notify(kn);
	KTEST_EXPECT_EQ(t, wakeups, 2);

	// The waiter lives on this stack and the queue belongs to the open node, so it has to leave
	// before the last file is closed.
	remove_wait_queue(&on->poll, &waiter);
	__fput_sync(a);
	__fput_sync(b);
	/* With no open file left there is nobody to wake. */
	kernfs_notify(kn);
	KTEST_EXPECT_EQ(t, wakeups, 2);
}

KTEST(kernfs, file_handles_find_nodes_by_id)
{
	Kfs fs(KERNFS_ROOT_SUPPORT_EXPORTOP);
	KTEST_ASSERT(t, fs.ok());
	struct kernfs_node *dir = mkdir(fs.top(), "dir");
	struct kernfs_node *kn = mkfile(dir, "attr", &text_ops);
	KTEST_ASSERT(t, !IS_ERR(dir) && !IS_ERR(kn));

	struct path p;
	KTEST_ASSERT(t, fs.lookup("dir/attr", &p) == 0);
	struct super_block *sb = p.dentry->d_sb;
	const struct export_operations *ops = sb->s_export_op;
	KTEST_ASSERT(t, ops);

	/* Too small a buffer says how much is needed. */
	struct fid fid = {};
	int len = 1;
	KTEST_EXPECT_EQ(t, ops->encode_fh(d_inode(p.dentry), fid.raw, &len, nullptr), (int)FILEID_INVALID);
	KTEST_EXPECT_EQ(t, len, 2);
	// More room than needed is fine; len comes back as the 2 words really used and is passed on to
	// the decoders.
	len = 4;
	KTEST_EXPECT_EQ(t, ops->encode_fh(d_inode(p.dentry), fid.raw, &len, nullptr), FILEID_KERNFS);
	KTEST_EXPECT_EQ(t, len, 2);

	struct dentry *d = ops->fh_to_dentry(sb, &fid, len, FILEID_KERNFS);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(d));
	// Decoding must lead back to the very same node, not just to one of the same name.
	KTEST_EXPECT(t, kernfs_dentry_node(d) == kn);
	dput(d);
	d = ops->fh_to_parent(sb, &fid, len, FILEID_KERNFS);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(d));
	KTEST_EXPECT(t, kernfs_dentry_node(d) == dir);
	dput(d);
	d = ops->get_parent(p.dentry);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(d));
	KTEST_EXPECT(t, kernfs_dentry_node(d) == dir);
	dput(d);

	/* The old form: the id's halves as number and generation. */
	struct fid old = {};
	// An id of 0x0000000500000007 is split into number 7 and generation 5, which the decoder joins
	// again as (5 << 32) | 7.
	old.i32.ino = (u32)kernfs_id_ino(kn->id);
	old.i32.gen = (u32)(kn->id >> 32);
	d = ops->fh_to_dentry(sb, &old, 2, FILEID_INO32_GEN);
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(d) && kernfs_dentry_node(d) == kn);
	if (!IS_ERR_OR_NULL(d))
		dput(d);

	/* Malformed handles find nothing; a removed node's is stale. */
	KTEST_EXPECT(t, ops->fh_to_dentry(sb, &fid, 1, FILEID_KERNFS) == nullptr);
	// This handle type has no case in the decoder, so the outcome is NULL and not -ESTALE.
	KTEST_EXPECT(t, ops->fh_to_dentry(sb, &fid, 2, FILEID_INO64_GEN) == nullptr);
	path_put(&p);
	kernfs_remove(kn);
	// The handle's bytes are unchanged, but the id no longer leads to a node; asking for the
	// parent fails too, since it is reached through the removed node.
	KTEST_EXPECT_EQ(t, PTR_ERR(ops->fh_to_dentry(sb, &fid, len, FILEID_KERNFS)), -ESTALE);
	KTEST_EXPECT_EQ(t, PTR_ERR(ops->fh_to_parent(sb, &fid, len, FILEID_KERNFS)), -ESTALE);

	/* Without the root's consent the file system exports nothing. */
	Kfs plain;
	KTEST_ASSERT(t, plain.ok());
	struct path q;
	KTEST_ASSERT(t, plain.lookup(".", &q) == 0);
	// This root was created with flags 0, so kernfs_fill_super left the export operations unset.
	KTEST_EXPECT(t, q.dentry->d_sb->s_export_op == nullptr);
	path_put(&q);
}
