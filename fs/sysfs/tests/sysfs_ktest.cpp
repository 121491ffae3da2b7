// sysfs mounted with kern_mount and read through files: text attributes
// through the type's show/store, the page limit of show, groups with
// visibility and mode rules, binary attributes at offsets, links between
// kobject directories, duplicates and mount points.
#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/kobject.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <uapi/korvu/fcntl.h>

namespace {

/* A test object with a value its attributes show and store. */
struct TestObj {
	// Embedded so that the callbacks, which are handed only the kobject, can get back to the
	// TestObj with container_of.
	struct kobject kobj;
	char value[32];
	int shows;
	int stores;
	size_t store_count;
	size_t show_len; /* show() returns this many bytes when set */
	bool released;
};

// Valid only for a kobject that is the member of a TestObj; the attributes and the type used with
// it guarantee that here.
TestObj *to_obj(struct kobject *kobj) { return container_of(kobj, TestObj, kobj); }

ssize_t obj_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	TestObj *o = to_obj(kobj);
	o->shows++;
	// This path fills the buffer without sysfs_emit and without a terminator, so the page limit
	// seen by the reader must come from the layer that calls show.
	if (o->show_len) {
		memset(buf, 's', o->show_len);
		return (ssize_t)o->show_len;
	}
	return sysfs_emit(buf, "%s:%s\n", attr->name, o->value);
}

// Records what arrived and reports all of it as consumed, even if value keeps only the first 31
// bytes. strscpy relies on buf being NUL-terminated.
ssize_t obj_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	TestObj *o = to_obj(kobj);
	o->stores++;
	o->store_count = count;
	strscpy(o->value, buf, sizeof(o->value));
	return (ssize_t)count;
}

const struct sysfs_ops obj_sysfs_ops = {
	.show = obj_show,
	.store = obj_store,
};

// Only marks the object. The memory is freed by the fixture's destructor after its put, so freeing
// it here would free it twice.
void obj_release(struct kobject *kobj)
{
	to_obj(kobj)->released = true;
}

const struct kobj_type obj_ktype = {
	.release = obj_release,
	.sysfs_ops = &obj_sysfs_ops,
};

struct attribute attr_value = {"value", 0644};
// Carries execute and world-write bits on purpose: a file created directly keeps them, one created
// through a group does not.
struct attribute attr_wild = {"wild", 0777};
struct attribute attr_hidden = {"hidden", 0444};

/* sysfs mounted for one case, with a fresh object at its top. */
class Sysfs {
public:
	// A constructor cannot return an error, so failures stay in the members and a case must check
	// ok() before using the fixture.
	explicit Sysfs(const char *name = "ktest_sysfs")
	{
		struct file_system_type *type = get_fs_type("sysfs");
		mnt_ = kern_mount(type);
		// Drops the reference that get_fs_type took, once the mount has been attempted.
		if (type)
			put_filesystem(type);
		// Zeroed memory matters: the kobject must start out clear, and show_len must be 0 for
		// obj_show to format the value.
		obj_ = (TestObj *)kzalloc(sizeof(*obj_), GFP_KERNEL);
		if (!obj_)
			return;
		strscpy(obj_->value, "v0", sizeof(obj_->value));
		// With no parent given the object lands at the top of sysfs, so the paths in the cases
		// begin with its name.
		add_err_ = kobject_init_and_add(&obj_->kobj, &obj_ktype, nullptr, "%s", name);
	}
	// The object is put before its memory is freed, and this also applies when adding it failed,
	// since kobject_init_and_add leaves a reference to drop. The mount goes last.
	~Sysfs()
	{
		if (obj_) {
			kobject_put(&obj_->kobj);
			kfree(obj_);
		}
		if (!IS_ERR_OR_NULL(mnt_))
			kern_unmount(mnt_);
	}
	// add_err_ starts as -EINVAL, so an allocation failure that skips the add also counts as not
	// ok.
	bool ok() const { return !IS_ERR_OR_NULL(mnt_) && obj_ && !add_err_; }
	TestObj *obj() const { return obj_; }
	struct kobject *kobj() const { return &obj_->kobj; }
	// Names resolve from the root of the private mount, so the cases do not depend on sysfs being
	// mounted anywhere else.
	struct file *open(const char *name, int flags) const
	{
		struct path root = {mnt_, mnt_->mnt_root};
		return file_open_root(&root, name, flags, 0);
	}
	// On success out holds references that the caller must drop with path_put. Flags of 0 mean a
	// final symbolic link is returned itself and not followed.
	int lookup(const char *name, struct path *out) const
	{
		return vfs_path_lookup(mnt_->mnt_root, mnt_, name, 0, out);
	}
	/* The mode of name, or a negative error. */
	int mode(const char *name) const
	{
		struct path p;
		int err = lookup(name, &p);
		if (err)
			return err;
		/* Through stat, which refreshes the inode from its node. */
		struct kstat st;
		err = vfs_getattr(&p, &st, STATX_BASIC_STATS, 0);
		path_put(&p);
		// The mask removes the file type and leaves the permission bits, so a result of 0 or more
		// cannot be confused with an error.
		return err ? err : (int)(st.mode & 07777);
	}
	/* The whole file from position 0, NUL-terminated, in buf. */
	ssize_t read(const char *name, char *buf, size_t len) const
	{
		struct file *f = open(name, O_RDONLY);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		// One byte is held back for the terminator, so at most len - 1 bytes are read.
		ssize_t n = kernel_read(f, buf, len - 1, &pos);
		if (n >= 0)
			buf[n] = '\0';
		// Closes the file now instead of deferring it, so its release is complete before the case
		// goes on to remove attributes or objects.
		__fput_sync(f);
		return n;
	}
	// Writes through a fresh open at pos and returns the byte count, or the error from opening or
	// writing.
	ssize_t write(const char *name, const char *data, size_t len, loff_t pos = 0) const
	{
		struct file *f = open(name, O_WRONLY);
		if (IS_ERR(f))
			return PTR_ERR(f);
		ssize_t n = kernel_write(f, data, len, &pos);
		__fput_sync(f);
		return n;
	}

private:
	struct vfsmount *mnt_;
	TestObj *obj_ = nullptr;
	int add_err_ = -EINVAL;
};

} // namespace

KTEST(sysfs, text_attribute_show_and_store)
{
	Sysfs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, sysfs_create_file(fs.kobj(), &attr_value) == 0);

	char buf[64];
	// Nine bytes: "value", a colon, "v0" and a newline.
	KTEST_EXPECT_EQ(t, fs.read("ktest_sysfs/value", buf, sizeof(buf)), 9);
	KTEST_EXPECT_EQ(t, strcmp(buf, "value:v0\n"), 0);

	/* The written bytes arrive NUL-terminated with their own count. */
	KTEST_EXPECT_EQ(t, fs.write("ktest_sysfs/value", "1\n", 2), 2);
	KTEST_EXPECT_EQ(t, fs.obj()->store_count, 2u);
	KTEST_EXPECT_EQ(t, strcmp(fs.obj()->value, "1\n"), 0);
	// The count is saved to show that a write of no bytes succeeds without calling store.
	int stores = fs.obj()->stores;
	KTEST_EXPECT_EQ(t, fs.write("ktest_sysfs/value", "", 0), 0);
	KTEST_EXPECT_EQ(t, fs.obj()->stores, stores);

	/* Byte-by-byte reads of one open file: show runs once. */
	struct file *f = fs.open("ktest_sysfs/value", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	fs.obj()->shows = 0;
	char got[16] = {};
	loff_t pos = 0;
	// The stored value is "1\n" and show adds its own newline, which makes nine bytes; the tenth
	// read finds the end and returns 0.
	for (int i = 0; i < 10; i++)
		KTEST_EXPECT_EQ(t, kernel_read(f, got + i, 1, &pos), i < 9 ? 1 : 0);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, strcmp(got, "value:1\n\n"), 0);
	KTEST_EXPECT_EQ(t, fs.obj()->shows, 1);

	/* File modes come from the attribute; the mount's extra open check
	 * refuses writing a file without write bits even to root. */
	KTEST_ASSERT(t, sysfs_create_file(fs.kobj(), &attr_hidden) == 0);
	KTEST_EXPECT_EQ(t, fs.mode("ktest_sysfs/hidden"), 0444);
	KTEST_EXPECT_EQ(t, fs.write("ktest_sysfs/hidden", "x", 1), -EACCES);
	KTEST_ASSERT(t, sysfs_create_file(fs.kobj(), &attr_wild) == 0);
	// Unlike in a group, the mode of a directly created file is not clamped.
	KTEST_EXPECT_EQ(t, fs.mode("ktest_sysfs/wild"), 0777);
	KTEST_EXPECT_EQ(t, sysfs_create_file(fs.kobj(), &attr_wild), -EEXIST);

	/* chmod keeps the file type and takes the new permissions. */
	KTEST_EXPECT_EQ(t, sysfs_chmod_file(fs.kobj(), &attr_hidden, 0400), 0);
	KTEST_EXPECT_EQ(t, fs.mode("ktest_sysfs/hidden"), 0400);

	sysfs_remove_file(fs.kobj(), &attr_value);
	KTEST_EXPECT_EQ(t, fs.read("ktest_sysfs/value", buf, sizeof(buf)), -ENOENT);
}

KTEST(sysfs, show_is_cut_to_one_page)
{
	Sysfs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, sysfs_create_file(fs.kobj(), &attr_value) == 0);
	// Twice the page size, so a short result is due to the limit on show and not to the reader's
	// buffer.
	char *buf = (char *)kmalloc(8192, GFP_KERNEL);
	KTEST_ASSERT(t, buf);

	// 4095 bytes pass whole; a show that claims the full 4096 loses one, as a page holds at most
	// 4095 bytes of text.
	struct Case {
		size_t show_len;
		ssize_t want;
	} cases[] = {{4095, 4095}, {4096, 4095}};
	for (const Case &c : cases) {
		fs.obj()->show_len = c.show_len;
		KTEST_EXPECT_EQ(t, fs.read("ktest_sysfs/value", buf, 8192), c.want);
	}
	kfree(buf);
}

namespace {

// Switched by the test between calls, so the same group can be hidden and shown again.
bool hide_group;

// Covers the three outcomes: the flag on entry 0 hides the whole group, 0 hides one file, and any
// other mode creates the file with it.
umode_t group_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	if (hide_group && n == 0)
		return SYSFS_GROUP_INVISIBLE;
	if (attr == &attr_hidden)
		return 0;
	return attr->mode;
}

// attr_value comes first, so it is the entry whose callback result can hide the group.
struct attribute *group_attrs[] = {&attr_value, &attr_wild, &attr_hidden, nullptr};
const struct attribute_group named_group = {
	.name = "grp",
	.is_visible = group_visible,
	.attrs = group_attrs,
};

} // namespace

KTEST(sysfs, groups_with_visibility)
{
	Sysfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct path p;

	/* Hidden as a whole: no directory at all. */
	hide_group = true;
	// Hiding a group is not a failure: the call returns 0 and creates nothing.
	KTEST_EXPECT_EQ(t, sysfs_create_group(fs.kobj(), &named_group), 0);
	KTEST_EXPECT_EQ(t, fs.lookup("ktest_sysfs/grp", &p), -ENOENT);

	/* The callback changes its mind: update creates it. */
	hide_group = false;
	KTEST_EXPECT_EQ(t, sysfs_update_group(fs.kobj(), &named_group), 0);
	KTEST_EXPECT_EQ(t, fs.mode("ktest_sysfs/grp"), 0755);
	KTEST_EXPECT_EQ(t, fs.mode("ktest_sysfs/grp/value"), 0644);
	/* Groups never create executable or world-writable files. */
	KTEST_EXPECT_EQ(t, fs.mode("ktest_sysfs/grp/wild"), 0664);
	KTEST_EXPECT_EQ(t, fs.mode("ktest_sysfs/grp/hidden"), -ENOENT);

	char buf[32];
	// The same nine bytes as for a file at the top, since show prints the attribute's name and not
	// its path.
	KTEST_EXPECT_EQ(t, fs.read("ktest_sysfs/grp/value", buf, sizeof(buf)), 9);

	/* An invisible attribute was never created, so it cannot be re-owned. */
	KTEST_EXPECT_EQ(t, sysfs_group_change_owner(fs.kobj(), &named_group, KUIDT_INIT(5), KGIDT_INIT(5)), -ENOENT);

	hide_group = true;
	// The directory exists this time, so the update has to remove it.
	KTEST_EXPECT_EQ(t, sysfs_update_group(fs.kobj(), &named_group), 0);
	KTEST_EXPECT_EQ(t, fs.lookup("ktest_sysfs/grp", &p), -ENOENT);

	/* A failing group leaves nothing of itself, and nothing of another
	 * owner's file of the same name. */
	hide_group = false;
	// Occupies the name of the unnamed group's second entry. Creation then adds "value", fails on
	// "wild" with -EEXIST, and must take back only "value"; the mode 0777 below proves that the
	// earlier file was left alone.
	KTEST_ASSERT(t, sysfs_create_file(fs.kobj(), &attr_wild) == 0);
	const struct attribute_group unnamed = {.attrs = group_attrs};
	KTEST_EXPECT_EQ(t, sysfs_create_group(fs.kobj(), &unnamed), -EEXIST);
	KTEST_EXPECT_EQ(t, fs.mode("ktest_sysfs/value"), -ENOENT);
	KTEST_EXPECT_EQ(t, fs.mode("ktest_sysfs/wild"), 0777);
}

namespace {

// The arguments of the last callback. Cases clear it before each transfer, so a count of 0
// afterwards means the callback did not run.
struct BinSeen {
	loff_t off;
	size_t count;
	int calls;
} bin_seen;

char bin_data[100];

// Notes the offset and count as they arrive, after any trimming by the caller, and leaves the
// copying to the stock helper.
ssize_t bin_read(struct file *file, struct kobject *kobj, const struct bin_attribute *attr, char *buf, loff_t off,
		 size_t count)
{
	bin_seen = {off, count, bin_seen.calls + 1};
	return sysfs_bin_attr_simple_read(file, kobj, attr, buf, off, count);
}

// Accepts the bytes without storing them; only the arguments matter to the test.
ssize_t bin_write(struct file *file, struct kobject *kobj, const struct bin_attribute *attr, char *buf,
		  loff_t off, size_t count)
{
	bin_seen = {off, count, bin_seen.calls + 1};
	return (ssize_t)count;
}

// The size bounds the transfers, and private_ points at the bytes that the simple read helper
// serves.
const struct bin_attribute bin_attr = {
	.attr = {"blob", 0644},
	.size = sizeof(bin_data),
	.private_ = bin_data,
	.read = bin_read,
	.write = bin_write,
};

} // namespace

KTEST(sysfs, binary_attribute_offsets)
{
	Sysfs fs;
	KTEST_ASSERT(t, fs.ok());
	// Each byte equals its own offset, so the first byte of a read tells where it began.
	for (int i = 0; i < 100; i++)
		bin_data[i] = (char)i;
	KTEST_ASSERT(t, sysfs_create_bin_file(fs.kobj(), &bin_attr) == 0);

	struct file *f = fs.open("ktest_sysfs/blob", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	// The attribute's size shows up as the file size.
	KTEST_EXPECT_EQ(t, file_inode(f)->i_size, 100);
	char buf[32];

	// Reads are trimmed to the 100 bytes: 20 at offset 90 give 10, and at 100 or beyond the result
	// is 0 without a callback.
	struct Case {
		loff_t pos;
		size_t count;
		ssize_t want;
		size_t seen_count; /* 0: the callback is not called */
	} reads[] = {{90, 20, 10, 10}, {0, 20, 20, 20}, {100, 5, 0, 0}, {150, 5, 0, 0}};
	for (const Case &c : reads) {
		bin_seen = {};
		loff_t pos = c.pos;
		KTEST_EXPECT_EQ(t, kernel_read(f, buf, c.count, &pos), c.want);
		KTEST_EXPECT_EQ(t, bin_seen.count, c.seen_count);
		if (c.want > 0)
			KTEST_EXPECT_EQ(t, buf[0], (char)c.pos);
	}

	// Writes are trimmed likewise, 10 at offset 95 giving 5, but one starting at the end fails
	// with -EFBIG instead of returning 0. A write of no bytes does not reach the callback.
	struct Case writes[] = {{95, 10, 5, 5}, {100, 1, -EFBIG, 0}, {0, 0, 0, 0}};
	for (const Case &c : writes) {
		bin_seen = {};
		loff_t pos = c.pos;
		KTEST_EXPECT_EQ(t, kernel_write(f, "0123456789", c.count, &pos), c.want);
		KTEST_EXPECT_EQ(t, bin_seen.count, c.seen_count);
	}
	__fput_sync(f);
	sysfs_remove_bin_file(fs.kobj(), &bin_attr);
}

KTEST(sysfs, links_between_objects)
{
	Sysfs fs;
	KTEST_ASSERT(t, fs.ok());
	// b sits inside a, and c beside a, so a link from c to b has to climb one level and descend
	// two names.
	struct kobject *a = kobject_create_and_add("a", fs.kobj());
	struct kobject *b = kobject_create_and_add("b", a);
	struct kobject *c = kobject_create_and_add("c", fs.kobj());
	KTEST_ASSERT(t, a && b && c);

	KTEST_EXPECT_EQ(t, sysfs_create_link(c, b, "to_b"), 0);
	// The variant without warning still returns the error; only the log message is left out.
	KTEST_EXPECT_EQ(t, sysfs_create_link_nowarn(c, b, "to_b"), -EEXIST);

	struct path p;
	KTEST_ASSERT(t, fs.lookup("ktest_sysfs/c/to_b", &p) == 0);
	struct inode *inode = d_inode(p.dentry);
	DEFINE_DELAYED_CALL(done);
	// The text may be owned by the delayed call, so it is compared before do_delayed_call releases
	// it.
	const char *text = inode->i_op->get_link(p.dentry, inode, &done);
	KTEST_EXPECT(t, !IS_ERR(text) && strcmp(text, "../a/b") == 0);
	do_delayed_call(&done);
	path_put(&p);

	/* Renaming checks that the link points where the caller says. */
	KTEST_EXPECT_EQ(t, sysfs_rename_link_ns(c, b, "to_b", "b_link", nullptr), 0);
	// The link points to b, so naming a as its target is refused; the next lookup shows that the
	// old name is still in place.
	KTEST_EXPECT_EQ(t, sysfs_rename_link_ns(c, a, "b_link", "x", nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, fs.lookup("ktest_sysfs/c/b_link", &p), 0);
	path_put(&p);

	/* Removing the target leaves the link dangling; new links fail. */
	kobject_put(b);
	// The lookup does not follow the last component, so it finds the link even though its target
	// is gone.
	KTEST_EXPECT_EQ(t, fs.lookup("ktest_sysfs/c/b_link", &p), 0);
	path_put(&p);
	KTEST_EXPECT_EQ(t, sysfs_create_link(c, a, "to_a"), 0);
	sysfs_remove_link(c, "to_a");
	KTEST_EXPECT_EQ(t, fs.lookup("ktest_sysfs/c/to_a", &p), -ENOENT);

	kobject_put(c);
	kobject_put(a);
}

KTEST(sysfs, duplicates_and_mount_points)
{
	Sysfs fs;
	KTEST_ASSERT(t, fs.ok());
	// The fixture already holds this name at the top, so the add fails and no object is returned.
	struct kobject *dup = kobject_create_and_add("ktest_sysfs", nullptr);
	KTEST_EXPECT(t, dup == nullptr);

	KTEST_EXPECT_EQ(t, sysfs_create_mount_point(fs.kobj(), "mnt"), 0);
	KTEST_EXPECT_EQ(t, sysfs_create_mount_point(fs.kobj(), "mnt"), -EEXIST);
	// The lookup takes a reference, which must be put before the mount point is removed.
	struct kernfs_node *mnt = kernfs_find_and_get(fs.kobj()->sd, "mnt");
	KTEST_ASSERT(t, mnt);
	// A mount point is a permanently empty directory, so creating a child in it is refused with
	// -ENOENT.
	KTEST_EXPECT_EQ(t, PTR_ERR(kernfs_create_dir(mnt, "inside", 0755, nullptr)), -ENOENT);
	kernfs_put(mnt);
	KTEST_EXPECT_EQ(t, fs.mode("ktest_sysfs/mnt"), 0555);
	sysfs_remove_mount_point(fs.kobj(), "mnt");
	KTEST_EXPECT_EQ(t, fs.mode("ktest_sysfs/mnt"), -ENOENT);
}

// Two files of the same name, one at the top and one in a group, show that a notification reaches
// exactly the one named by directory and attribute.
KTEST(sysfs, notify_names_the_file_in_a_group_or_at_the_top)
{
	Sysfs fs("ktest_sysfs_notify");
	KTEST_ASSERT(t, fs.ok());
	struct attribute *grp_attrs[] = {&attr_value, nullptr};
	const struct attribute_group grp = {.name = "grp", .attrs = grp_attrs};
	KTEST_ASSERT_EQ(t, sysfs_create_file(fs.kobj(), &attr_value), 0);
	KTEST_ASSERT_EQ(t, sysfs_create_group(fs.kobj(), &grp), 0);

	struct file *top = fs.open("ktest_sysfs_notify/value", O_RDONLY);
	struct file *in_grp = fs.open("ktest_sysfs_notify/grp/value", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(top) && !IS_ERR(in_grp));
	char buf[64];
	loff_t pos = 0;
	// Reading marks the current state as seen; poll then reports changes since this read.
	KTEST_EXPECT(t, kernel_read(top, buf, sizeof(buf), &pos) > 0);
	pos = 0;
	KTEST_EXPECT(t, kernel_read(in_grp, buf, sizeof(buf), &pos) > 0);

	/* Unchanged: readable; changed: also an error and priority event. */
	const unsigned int quiet = 0x145, changed = 0x14f;
	// The rows build on one another: the files are not read again, so a change stays reported in
	// later rows. The first row shows that notifying the top file leaves its namesake in the group
	// quiet.
	const struct {
		const char *dir;
		const char *attr;
		unsigned int top, in_grp;
	} cases[] = {
		{nullptr, "value", changed, quiet},
		{"grp", "value", changed, changed},
		// Names that lead nowhere tell nobody.
		{"nogrp", "value", changed, changed},
		{nullptr, "missing", changed, changed},
	};
	for (const auto &c : cases) {
		sysfs_notify(fs.kobj(), c.dir, c.attr);
		// Without a poll table the call only reports the present state and does not register a
		// waiter.
		KTEST_EXPECT_EQ(t, top->f_op->poll(top, nullptr), c.top);
		KTEST_EXPECT_EQ(t, in_grp->f_op->poll(in_grp, nullptr), c.in_grp);
	}

	// The open files are closed before the attributes behind them are removed.
	__fput_sync(top);
	__fput_sync(in_grp);
	sysfs_remove_group(fs.kobj(), &grp);
	sysfs_remove_file(fs.kobj(), &attr_value);
}
