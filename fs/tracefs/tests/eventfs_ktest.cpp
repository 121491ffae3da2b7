// Event directories of the trace file system through the VFS: names made
// on lookup from the descriptors and their callbacks, listings whose
// positions follow the entry table, remembered owner and mode changes and
// their reset on a remount, removal under a directory still in use, and
// the plain tracefs directories and files.
#include <korvu/attr.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/tracefs.h>
#include "../internal.h"

namespace eventfs_ktest {

// The inode number expected on event files, both from a lookup and in a listing; directories must
// show a different one.
#define FILE_INO 19680823UL

// Read by event_callback whenever "enable" is asked for, so a test can make that file appear or
// vanish in mid-run. setup() clears it, so each fixture starts with the file absent.
static bool enable_present;
// Counts calls of event_release. setup() zeroes it, since it is shared by all tests here.
static int released;
// Only the addresses matter: event_data is handed to ev1 as its data, and format_data is what the
// callback puts in its place for "format".
static int event_data, format_data;

static ssize_t format_read(struct file *file, char __user *buf, size_t count, loff_t *ppos) { return 0; }
static const struct file_operations format_fops = {.read = format_read};
static const struct file_operations id_fops = {.read = format_read};

// Returns 0 for a file that is absent and 1 for one that exists, after filling in its permission
// bits and operations. Only "format" replaces *data. Any name not singled out is accepted, which
// covers "id" and "header_page", so a refusal of an unknown name cannot come from here.
static int event_callback(const char *name, umode_t *mode, void **data, const struct file_operations **fops)
{
	if (!strcmp(name, "enable")) {
		if (!enable_present)
			return 0;
		*mode = 0644;
		*fops = &id_fops;
		return 1;
	}
	if (!strcmp(name, "format")) {
		*mode = 0444;
		*data = &format_data;
		*fops = &format_fops;
		return 1;
	}
	*mode = 0444;
	*fops = &id_fops;
	return 1;
}

static void event_release(const char *name, void *data) { released++; }

// The order is part of the tests: after the two dot entries, "enable" has position 2, "format" 3
// and "id" 4. All three carry a release callback, so letting go of one whole directory adds 3 to
// released.
static const struct eventfs_entry event_entries[] = {
	{"enable", event_callback, event_release},
	{"format", event_callback, event_release},
	{"id", event_callback, event_release},
};

static const struct eventfs_entry top_entries[] = {
	{"header_page", event_callback, nullptr},
};

// Must be zero-initialised, as the tests do with "= {}": setup() stops at the first failure, and
// teardown() tells by null or error pointers which steps were never reached.
struct fixture {
	struct file_system_type *type;
	struct vfsmount *mnt;
	struct dentry *base;
	struct eventfs_inode *events, *sys, *ev;

	bool setup()
	{
		enable_present = false;
		released = 0;
		type = get_fs_type("tracefs");
		if (!type)
			return false;
		mnt = kern_mount(type);
		if (IS_ERR(mnt))
			return false;
		base = tracefs_create_dir("eventfs_ktest", nullptr);
		if (IS_ERR(base))
			return false;
		events = eventfs_create_events_dir("events", base, top_entries, ARRAY_SIZE(top_entries), nullptr);
		if (IS_ERR_OR_NULL(events))
			return false;
		sys = eventfs_create_dir("sched", events, nullptr, 0, nullptr);
		// A failure to create "sched" is passed on into ev, so the single check below covers both
		// creations.
		ev = IS_ERR(sys) ? sys : eventfs_create_dir("ev1", sys, event_entries, 3, &event_data);
		return !IS_ERR(ev);
	}

	// Undoes setup() in reverse: the events directory lives in base, and both go before the mount
	// and the file system type. "sched" and "ev1" are not removed one by one but left to the
	// removal of the top directory.
	void teardown()
	{
		if (!IS_ERR_OR_NULL(events))
			eventfs_remove_events_dir(events);
		if (!IS_ERR_OR_NULL(base))
			tracefs_remove(base);
		if (!IS_ERR_OR_NULL(mnt))
			kern_unmount(mnt);
		if (type)
			put_filesystem(type);
	}

	// Names are relative to base. On success the caller holds a reference in path and must drop it
	// with path_put().
	int lookup(const char *name, struct path *path) { return vfs_path_lookup(base, mnt, name, 0, path); }

	struct file *open(const char *name)
	{
		struct path path;
		struct file *f;

		// Any lookup error is reported as -ENOENT, so callers should test only for failure, not
		// for its cause.
		if (lookup(name, &path))
			return (struct file *)ERR_PTR(-ENOENT);
		f = dentry_open(&path, O_RDONLY | O_DIRECTORY, current_cred());
		// The open file holds its own reference to the path, so the one from the lookup can go
		// whether or not the open succeeded.
		path_put(&path);
		return f;
	}
};

// A lookup made afresh: the cached dentry of name is dropped first.
static int fresh_lookup(struct fixture &fx, const char *name, struct path *path)
{
	struct path old;

	// If the name is not found there is nothing to drop, and the second lookup alone decides the
	// result. Otherwise the attributes seen afterwards come from what the file system remembered,
	// not from the old inode.
	if (!fx.lookup(name, &old)) {
		d_invalidate(old.dentry);
		path_put(&old);
	}
	return fx.lookup(name, path);
}

static int set_attr(struct dentry *dentry, unsigned int valid, umode_t mode, uid_t uid)
{
	struct iattr ia = {};
	int ret;

	// The valid mask decides which of mode and uid takes effect; callers pass 0 for the one they
	// don't use.
	ia.ia_valid = valid;
	ia.ia_mode = mode;
	ia.ia_uid = KUIDT_INIT(uid);
	// notify_change() must be called with the inode locked.
	inode_lock(d_inode(dentry));
	ret = notify_change(&nop_mnt_idmap, dentry, &ia, nullptr);
	inode_unlock(d_inode(dentry));
	return ret;
}

// Remounts with "uid=" when uid is given.
static int remount(struct fixture &fx, const char *uid)
{
	struct fs_context *fc = fs_context_for_reconfigure(fx.mnt->mnt_root, 0, 0);
	int ret;

	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	// With no uid the remount runs without options, which lets a test tell "option absent" from
	// "option given".
	ret = uid ? vfs_parse_fs_string(fc, "uid", uid, strlen(uid)) : 0;
	if (!ret)
		ret = reconfigure_super(fc);
	put_fs_context(fc);
	return ret;
}

// ctx is embedded so that collect() can get from the context it is handed back to the whole
// listing. Before reusing one, set n to 0, or new entries are appended to the old.
struct listing {
	struct dir_context ctx;
	int n;
	char names[16][16];
	u64 ino[16];
	unsigned int type[16];
};

static bool collect(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned int type)
{
	struct listing *l = container_of(ctx, struct listing, ctx);

	// Returning false ends the listing once the 16 slots are full.
	if (l->n == 16)
		return false;
	// The length is passed apart from the name, so the size is len + 1 to leave room for the
	// terminator: "format" has length 6 and is copied with size 7. Names over 15 characters are
	// cut.
	strscpy(l->names[l->n], name, min(len + 1, 16));
	l->ino[l->n] = ino;
	l->type[l->n] = type;
	l->n++;
	return true;
}

KTEST(eventfs, names_are_made_on_lookup)
{
	struct fixture fx = {};
	struct path path;

	KTEST_ASSERT(t, fx.setup());
	KTEST_ASSERT_EQ(t, fx.lookup("events/sched/ev1/format", &path), 0);
	KTEST_EXPECT_EQ(t, d_inode(path.dentry)->i_mode, (umode_t)(S_IFREG | 0444));
	KTEST_EXPECT_EQ(t, (unsigned long)d_inode(path.dentry)->i_ino, FILE_INO);
	// The callback's own pointer must win over event_data, which the directory was created with.
	KTEST_EXPECT_EQ(t, d_inode(path.dentry)->i_private, (void *)&format_data);
	KTEST_EXPECT_EQ(t, d_inode(path.dentry)->i_fop, &format_fops);
	path_put(&path);
	// The callback says the file is absent.
	KTEST_EXPECT_EQ(t, fx.lookup("events/sched/ev1/enable", &path), -ENOENT);
	enable_present = true;
	// The same path is looked up again without dropping a dentry, so the earlier failure must not
	// have been cached.
	KTEST_ASSERT_EQ(t, fx.lookup("events/sched/ev1/enable", &path), 0);
	KTEST_EXPECT_EQ(t, d_inode(path.dentry)->i_mode, (umode_t)(S_IFREG | 0644));
	path_put(&path);
	KTEST_EXPECT_EQ(t, fx.lookup("events/sched/ev1/nosuch", &path), -ENOENT);
	KTEST_EXPECT_EQ(t, fx.lookup("events/nosuch", &path), -ENOENT);
	// Directories: 0755, numbers of their own; the top one owned as its
	// parent.
	const char *dirs[] = {"events", "events/sched", "events/sched/ev1"};
	for (const char *d : dirs) {
		KTEST_ASSERT_EQ(t, fx.lookup(d, &path), 0);
		KTEST_EXPECT_EQ(t, d_inode(path.dentry)->i_mode, (umode_t)(S_IFDIR | 0755));
		KTEST_EXPECT_NE(t, (unsigned long)d_inode(path.dentry)->i_ino, FILE_INO);
		KTEST_EXPECT(t, uid_eq(d_inode(path.dentry)->i_uid, d_inode(fx.base)->i_uid));
		path_put(&path);
	}
	fx.teardown();
}

KTEST(eventfs, listing_follows_the_entry_table)
{
	struct fixture fx = {};
	struct listing l = {};
	struct file *f;

	KTEST_ASSERT(t, fx.setup());
	f = fx.open("events/sched/ev1");
	KTEST_ASSERT(t, !IS_ERR(f));
	l.ctx.actor = collect;
	// "enable" is absent: not listed, but its position is used.
	KTEST_EXPECT_EQ(t, iterate_dir(f, &l.ctx), 1);
	// The two dot entries, "format" and "id".
	KTEST_ASSERT_EQ(t, l.n, 4);
	KTEST_EXPECT_STREQ(t, l.names[2], "format");
	KTEST_EXPECT_STREQ(t, l.names[3], "id");
	KTEST_EXPECT_EQ(t, l.ino[2], (u64)FILE_INO);
	KTEST_EXPECT_EQ(t, l.type[2], (unsigned int)DT_REG);
	// Two dot entries plus three table entries, the absent one included, make 5.
	KTEST_EXPECT_EQ(t, f->f_pos, (loff_t)5);
	// From the position of "id" on: the listing continues there.
	enable_present = true;
	l.n = 0;
	// "enable" now exists, yet position 4 still means "id". Were only listed files counted, the
	// first pass would have given "id" position 3 and this one would start past it.
	f->f_pos = 4;
	KTEST_EXPECT_EQ(t, iterate_dir(f, &l.ctx), 1);
	KTEST_ASSERT_EQ(t, l.n, 1);
	KTEST_EXPECT_STREQ(t, l.names[0], "id");
	fput(f);

	// The top directory: its files, then its subdirectories.
	f = fx.open("events");
	KTEST_ASSERT(t, !IS_ERR(f));
	l.n = 0;
	KTEST_EXPECT_EQ(t, iterate_dir(f, &l.ctx), 1);
	KTEST_ASSERT_EQ(t, l.n, 4);
	KTEST_EXPECT_STREQ(t, l.names[2], "header_page");
	KTEST_EXPECT_STREQ(t, l.names[3], "sched");
	KTEST_EXPECT_EQ(t, l.type[3], (unsigned int)DT_DIR);
	KTEST_EXPECT_NE(t, l.ino[3], (u64)FILE_INO);
	fput(f);
	fx.teardown();
}

KTEST(eventfs, changes_are_remembered_until_a_remount)
{
	struct fixture fx = {};
	struct path path;
	struct inode *root;

	KTEST_ASSERT(t, fx.setup());
	KTEST_ASSERT_EQ(t, fx.lookup("events/sched/ev1/format", &path), 0);
	KTEST_EXPECT_EQ(t, set_attr(path.dentry, ATTR_MODE, S_IFREG | 0600, 0), 0);
	// A second, separate change: the lookup below must show both, so setting the owner may not
	// undo the remembered mode.
	KTEST_EXPECT_EQ(t, set_attr(path.dentry, ATTR_UID, 0, 1234), 0);
	path_put(&path);
	KTEST_ASSERT_EQ(t, fresh_lookup(fx, "events/sched/ev1/format", &path), 0);
	KTEST_EXPECT_EQ(t, d_inode(path.dentry)->i_mode, (umode_t)(S_IFREG | 0600));
	KTEST_EXPECT_EQ(t, __kuid_val(d_inode(path.dentry)->i_uid), 1234U);
	path_put(&path);

	// The top directory's owner changes its inode only.
	KTEST_ASSERT_EQ(t, fx.lookup("events", &path), 0);
	KTEST_EXPECT_EQ(t, set_attr(path.dentry, ATTR_UID, 0, 4321), 0);
	KTEST_EXPECT_EQ(t, __kuid_val(d_inode(path.dentry)->i_uid), 4321U);
	path_put(&path);
	KTEST_ASSERT_EQ(t, fresh_lookup(fx, "events/sched", &path), 0);
	KTEST_EXPECT(t, uid_eq(d_inode(path.dentry)->i_uid, d_inode(fx.base)->i_uid));
	path_put(&path);

	// A remount with an owner: user-set owners are forgotten, modes kept;
	// without the option nothing changes.
	KTEST_EXPECT_EQ(t, remount(fx, nullptr), 0);
	KTEST_ASSERT_EQ(t, fresh_lookup(fx, "events/sched/ev1/format", &path), 0);
	KTEST_EXPECT_EQ(t, __kuid_val(d_inode(path.dentry)->i_uid), 1234U);
	path_put(&path);
	KTEST_EXPECT_EQ(t, remount(fx, "77"), 0);
	root = d_inode(fx.mnt->mnt_root);
	KTEST_EXPECT_EQ(t, __kuid_val(root->i_uid), 77U);
	// This inode was live before the remount and is not looked up again, so the remount itself
	// must have updated it.
	KTEST_EXPECT_EQ(t, __kuid_val(d_inode(fx.base)->i_uid), 77U);
	KTEST_ASSERT_EQ(t, fresh_lookup(fx, "events/sched/ev1/format", &path), 0);
	KTEST_EXPECT_EQ(t, __kuid_val(d_inode(path.dentry)->i_uid), 77U);
	KTEST_EXPECT_EQ(t, d_inode(path.dentry)->i_mode, (umode_t)(S_IFREG | 0600));
	path_put(&path);
	// Puts the root's owner back to 0, as teardown() does not undo mount options.
	KTEST_EXPECT_EQ(t, remount(fx, "0"), 0);
	KTEST_EXPECT_EQ(t, __kuid_val(root->i_uid), 0U);
	fx.teardown();
}

KTEST(eventfs, removed_directory_in_use)
{
	struct fixture fx = {};
	struct path dir, path;
	struct listing l = {};
	struct file *f;

	KTEST_ASSERT(t, fx.setup());
	// A shell sitting in the event directory.
	KTEST_ASSERT_EQ(t, fx.lookup("events/sched/ev1", &dir), 0);
	f = dentry_open(&dir, O_RDONLY | O_DIRECTORY, current_cred());
	KTEST_ASSERT(t, !IS_ERR(f));
	eventfs_remove_dir(fx.ev);
	// Starts from the held dentry, because the path from base no longer leads here once the
	// directory is removed.
	KTEST_EXPECT_EQ(t, vfs_path_lookup(dir.dentry, dir.mnt, "format", 0, &path), -ENOENT);
	KTEST_EXPECT_EQ(t, set_attr(dir.dentry, ATTR_MODE, S_IFDIR | 0700, 0), -ENODEV);
	l.ctx.actor = collect;
	KTEST_EXPECT_EQ(t, iterate_dir(f, &l.ctx), -EINVAL);
	KTEST_EXPECT_EQ(t, fx.lookup("events/sched/ev1", &path), -ENOENT);
	// fx.ev may still be passed after its removal only because dir and f keep the directory in
	// use. The casts compare the error pointers as plain numbers.
	KTEST_EXPECT_EQ(t, (long)eventfs_create_dir("late", fx.ev, nullptr, 0, nullptr), (long)ERR_PTR(-EBUSY));
	// Still referenced: not released yet.
	KTEST_EXPECT_EQ(t, released, 0);
	// Closes the file at once, where fput() may put the work off; released is read a few lines
	// below.
	__fput_sync(f);
	// Unhashed while still referenced, so that path_put() frees the dentry instead of leaving it
	// cached, and the descriptor is let go with it.
	d_invalidate(dir.dentry);
	path_put(&dir);
	// One call for each entry of event_entries.
	KTEST_EXPECT_EQ(t, released, 3);
	fx.teardown();
}

KTEST(eventfs, plain_directories_and_files)
{
	struct trace_array *tr = trace_array_get_by_name("eventfs_ktest", nullptr);
	struct dentry *d, *inner, *file;
	char buf[4];
	loff_t pos = 0;

	KTEST_ASSERT(t, !IS_ERR_OR_NULL(tr));
	// A directory in an instance records the instance's inode.
	KTEST_EXPECT(t, get_tracefs(d_inode(tr->dir))->flags & TRACEFS_INSTANCE_INODE);
	inner = tracefs_create_dir("inner", tr->dir);
	KTEST_ASSERT(t, !IS_ERR(inner));
	KTEST_EXPECT_EQ(t, d_inode(inner)->i_mode, (umode_t)(S_IFDIR | 0750));
	KTEST_EXPECT_EQ(t, get_tracefs(d_inode(inner))->private_data, (void *)d_inode(tr->dir));
	// The instance flag marks only the instance's top directory and is not inherited by those
	// below.
	KTEST_EXPECT(t, !(get_tracefs(d_inode(inner))->flags & TRACEFS_INSTANCE_INODE));
	// Outside instances: the root's.
	d = tracefs_create_dir("eventfs_ktest_plain", nullptr);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT_EQ(t, get_tracefs(d_inode(d))->private_data, (void *)d_inode(d->d_sb->s_root));
	// A file without operations: empty, and takes any write.
	file = tracefs_create_file("blank", 0644, d, nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(file));
	{
		// Built by hand from the created dentry and a mount of its own. It takes no references, so
		// there is no path_put() for it.
		struct path p = {nullptr, file};
		struct file_system_type *type = get_fs_type("tracefs");
		struct vfsmount *mnt = kern_mount(type);
		struct file *f;

		KTEST_ASSERT(t, !IS_ERR(mnt));
		p.mnt = mnt;
		f = dentry_open(&p, O_RDWR, current_cred());
		KTEST_ASSERT(t, !IS_ERR(f));
		KTEST_EXPECT_EQ(t, f->f_op->read(f, (char __user *)buf, sizeof(buf), &pos), (ssize_t)0);
		// The full count comes back, so a writer sees success and does not retry.
		KTEST_EXPECT_EQ(t, f->f_op->write(f, (const char __user *)"abc", 3, &pos), (ssize_t)3);
		// The file must be closed before the mount it was opened through goes away.
		__fput_sync(f);
		kern_unmount(mnt);
		put_filesystem(type);
	}
	tracefs_remove(d);
	tracefs_remove(inner);
	// The reference from trace_array_get_by_name() is given back first, so that the destroy does
	// not find the instance in use.
	trace_array_put(tr);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

} // namespace eventfs_ktest
