// debugfs through the VFS: the ready-made file kinds read and written
// through a user page, names already present, creation below a directory
// being removed, the mount options of the shared root, removal while a
// read runs inside a cancellable section, the proxies' tables, and the
// availability and lockdown rules (the last two in boots of their own).
#include <korvu/atomic.h>
#include <korvu/attr.h>
#include <korvu/completion.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/debugfs.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/printk.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include "../../tests/user_page.h"
#include "../internal.h"

namespace debugfs_ktest {

/* A user mount of the one debugfs tree, and a directory of the test's. */
struct fixture {
	struct file_system_type *type;
	struct vfsmount *mnt;
	struct dentry *dir;

	bool setup(const char *name)
	{
		type = get_fs_type("debugfs");
		if (!type)
			return false;
		mnt = kern_mount(type);
		if (IS_ERR(mnt))
			return false;
		dir = debugfs_create_dir(name, nullptr);
		return !IS_ERR(dir);
	}

	void teardown()
	{
		if (!IS_ERR_OR_NULL(dir))
			debugfs_remove(dir);
		if (!IS_ERR_OR_NULL(mnt))
			kern_unmount(mnt);
		if (type)
			put_filesystem(type);
	}

	struct file *open(struct dentry *d, int flags)
	{
		struct path path = {mnt, d};

		return dentry_open(&path, flags, current_cred());
	}

	struct file *open(const char *name, int flags)
	{
		struct dentry *d = debugfs_lookup(name, dir);
		struct file *f;

		if (!d)
			return (struct file *)ERR_PTR(-ENOENT);
		f = open(d, flags);
		dput(d);
		return f;
	}
};

static char __user *ubuf;

/* Reads up to size - 1 bytes from pos through the user page; the text
 * read is NUL-terminated in out. */
static ssize_t read_at(struct file *f, char *out, size_t size, loff_t pos)
{
	ssize_t n = vfs_read(f, ubuf, size - 1, &pos);

	out[0] = '\0';
	if (n > 0) {
		if (copy_from_user(out, ubuf, n))
			return -EFAULT;
		out[n] = '\0';
	}
	return n;
}

static ssize_t write_at(struct file *f, const char *text, size_t len, loff_t pos)
{
	if (copy_to_user(ubuf, text, len))
		return -EFAULT;
	return vfs_write(f, ubuf, len, &pos);
}

/* Reads a whole file (opened read-only) into out. */
static ssize_t read_file(struct fixture &fx, const char *name, char *out, size_t size)
{
	struct file *f = fx.open(name, O_RDONLY);
	ssize_t n;

	if (IS_ERR(f))
		return PTR_ERR(f);
	n = read_at(f, out, size, 0);
	fput(f);
	return n;
}

static ssize_t write_file(struct fixture &fx, const char *name, const char *text)
{
	struct file *f = fx.open(name, O_WRONLY);
	ssize_t n;

	if (IS_ERR(f))
		return PTR_ERR(f);
	n = write_at(f, text, strlen(text), 0);
	fput(f);
	return n;
}

static u8 v_u8, v_x8;
static u16 v_u16;
static u32 v_u32, v_x32;
static u64 v_x64;
static size_t v_size;
static atomic_t v_atomic;

KTEST(debugfs, numeric_files)
{
	struct fixture fx = {};

	run_with_user_page(t, [&](char __user *u) {
		ubuf = u;
		KTEST_ASSERT(t, fx.setup("debugfs_ktest_num"));
		debugfs_create_u8("u8", 0600, fx.dir, &v_u8);
		debugfs_create_x8("x8", 0600, fx.dir, &v_x8);
		debugfs_create_u16("u16", 0600, fx.dir, &v_u16);
		debugfs_create_u32("u32", 0600, fx.dir, &v_u32);
		debugfs_create_x32("x32", 0600, fx.dir, &v_x32);
		debugfs_create_x64("x64", 0600, fx.dir, &v_x64);
		debugfs_create_size_t("size_t", 0600, fx.dir, &v_size);
		debugfs_create_atomic_t("atomic", 0600, fx.dir, &v_atomic);
		debugfs_create_u32("ro", 0444, fx.dir, &v_u32);
		debugfs_create_u32("wo", 0200, fx.dir, &v_u32);

		/* A written text, what the write returns, then what reads back. */
		struct wcase {
			const char *file, *text;
			ssize_t ret;
			const char *shown;
		} cases[] = {
			{"u8", "255", 3, "255\n"},
			{"x8", "255", 3, "0xff\n"},
			{"u8", "0x1ff", 5, "255\n"}, /* truncated to the width */
			{"u16", "010", 3, "8\n"},    /* octal */
			{"u16", "70000", 5, "4464\n"},
			{"u32", "abc", -EINVAL, "4464\n"},
			{"x32", "0xdeadbeef", 10, "0xdeadbeef\n"},
			{"x64", "1", 1, "0x0000000000000001\n"},
			{"size_t", "18446744073709551615", 20, "18446744073709551615\n"},
			{"atomic", "-1", 2, "-1\n"},
			{"atomic", "abc", -EINVAL, "-1\n"},
		};
		char out[64];
		v_u32 = 4464;
		for (auto &c : cases) {
			KTEST_EXPECT_EQ(t, write_file(fx, c.file, c.text), c.ret);
			KTEST_EXPECT_GT(t, read_file(fx, c.file, out, sizeof(out)), 0);
			KTEST_EXPECT_STREQ(t, out, c.shown);
		}
		KTEST_EXPECT_EQ(t, v_u8, (u8)255);
		KTEST_EXPECT_EQ(t, atomic_read(&v_atomic), -1);

		/* The missing direction of a read-only or write-only file. */
		KTEST_EXPECT_EQ(t, write_file(fx, "ro", "1"), (ssize_t)-EACCES);
		KTEST_EXPECT_EQ(t, read_file(fx, "wo", out, sizeof(out)), (ssize_t)-EACCES);
		KTEST_EXPECT_EQ(t, write_file(fx, "wo", "7"), (ssize_t)1);
		KTEST_EXPECT_EQ(t, v_u32, 7u);

		/* A read continued past the start gives the rest of the text. */
		struct file *f = fx.open("x32", O_RDONLY);
		KTEST_ASSERT(t, !IS_ERR(f));
		KTEST_EXPECT_EQ(t, read_at(f, out, 3, 0), (ssize_t)2);
		KTEST_EXPECT_STREQ(t, out, "0x");
		KTEST_EXPECT_EQ(t, read_at(f, out, sizeof(out), 2), (ssize_t)9);
		KTEST_EXPECT_STREQ(t, out, "deadbeef\n");
		fput(f);
		fx.teardown();
		settle_fput();
	});
}

static bool v_bool;
static char *v_str;

KTEST(debugfs, bool_and_string_files)
{
	struct fixture fx = {};

	run_with_user_page(t, [&](char __user *u) {
		ubuf = u;
		char out[64];
		KTEST_ASSERT(t, fx.setup("debugfs_ktest_text"));
		debugfs_create_bool("bool", 0600, fx.dir, &v_bool);
		v_bool = false;
		KTEST_EXPECT_EQ(t, read_file(fx, "bool", out, sizeof(out)), (ssize_t)2);
		KTEST_EXPECT_STREQ(t, out, "N\n");
		KTEST_EXPECT_EQ(t, write_file(fx, "bool", "y"), (ssize_t)1);
		KTEST_EXPECT_EQ(t, read_file(fx, "bool", out, sizeof(out)), (ssize_t)2);
		KTEST_EXPECT_STREQ(t, out, "Y\n");
		/* Not a boolean: the value stays, the write still counts. */
		KTEST_EXPECT_EQ(t, write_file(fx, "bool", "maybe"), (ssize_t)5);
		KTEST_EXPECT(t, v_bool);

		/* A string file without a text makes no file. */
		char *none = nullptr;
		ktest_expect_warnings(t, 1);
		debugfs_create_str("nostr", 0600, fx.dir, &none);
		KTEST_EXPECT(t, !debugfs_lookup("nostr", fx.dir));

		v_str = kstrdup("abc", GFP_KERNEL);
		KTEST_ASSERT(t, v_str);
		debugfs_create_str("str", 0600, fx.dir, &v_str);
		KTEST_EXPECT_EQ(t, read_file(fx, "str", out, sizeof(out)), (ssize_t)4);
		KTEST_EXPECT_STREQ(t, out, "abc\n");
		struct file *f = fx.open("str", O_RDWR);
		KTEST_ASSERT(t, !IS_ERR(f));
		/* Trailing white space goes, leading white space stays. */
		KTEST_EXPECT_EQ(t, write_at(f, " x \n", 4, 0), (ssize_t)4);
		KTEST_EXPECT_STREQ(t, v_str, " x");
		/* Only appending at the text's end. */
		KTEST_EXPECT_EQ(t, write_at(f, "y", 1, 1), (ssize_t)-EINVAL);
		KTEST_EXPECT_EQ(t, write_at(f, "y", 1, 2), (ssize_t)1);
		KTEST_EXPECT_STREQ(t, v_str, " xy");
		/* 4096 bytes with the terminator is the most. */
		static char big[PAGE_SIZE];
		memset(big, 'z', sizeof(big));
		KTEST_EXPECT_EQ(t, write_at(f, big, PAGE_SIZE, 0), (ssize_t)-E2BIG);
		KTEST_EXPECT_EQ(t, write_at(f, big, PAGE_SIZE - 1, 0), (ssize_t)(PAGE_SIZE - 1));
		KTEST_EXPECT_EQ(t, strlen(v_str), (size_t)(PAGE_SIZE - 1));
		fput(f);
		fx.teardown();
		settle_fput();
		kfree(v_str);
	});
}

KTEST(debugfs, blob_array_and_noop_files)
{
	struct fixture fx = {};

	run_with_user_page(t, [&](char __user *u) {
		ubuf = u;
		char out[64];
		static char bytes[5] = "abcd";
		static struct debugfs_blob_wrapper blob = {bytes, 4};
		static u32 values[3] = {1, 2, 3};
		static struct debugfs_u32_array arr = {values, 3}, empty = {values, 0};

		KTEST_ASSERT(t, fx.setup("debugfs_ktest_blob"));
		KTEST_ASSERT(t, !IS_ERR(debugfs_create_blob("blob", 0777, fx.dir, &blob)));
		debugfs_create_u32_array("arr", 0444, fx.dir, &arr);
		debugfs_create_u32_array("empty", 0444, fx.dir, &empty);
		KTEST_ASSERT(t, !IS_ERR(debugfs_create_file("noop", 0600, fx.dir, nullptr, nullptr)));

		struct dentry *d = debugfs_lookup("blob", fx.dir);
		KTEST_ASSERT(t, d);
		KTEST_EXPECT_EQ(t, d_inode(d)->i_mode, (umode_t)(S_IFREG | 0644));
		dput(d);
		struct file *f = fx.open("blob", O_RDWR);
		KTEST_ASSERT(t, !IS_ERR(f));
		KTEST_EXPECT_EQ(t, read_at(f, out, sizeof(out), 2), (ssize_t)2);
		KTEST_EXPECT_STREQ(t, out, "cd");
		/* Never beyond the blob's size. */
		KTEST_EXPECT_EQ(t, write_at(f, "12345678", 8, 0), (ssize_t)4);
		KTEST_EXPECT_STREQ(t, bytes, "1234");
		fput(f);

		KTEST_EXPECT_EQ(t, read_file(fx, "arr", out, sizeof(out)), (ssize_t)6);
		KTEST_EXPECT_STREQ(t, out, "1 2 3\n");
		KTEST_EXPECT_EQ(t, read_file(fx, "empty", out, sizeof(out)), (ssize_t)0);
		/* The text is made at open: a change shows at the next one. */
		f = fx.open("arr", O_RDONLY);
		KTEST_ASSERT(t, !IS_ERR(f));
		values[0] = 9;
		KTEST_EXPECT_EQ(t, read_at(f, out, sizeof(out), 0), (ssize_t)6);
		KTEST_EXPECT_STREQ(t, out, "1 2 3\n");
		fput(f);
		KTEST_EXPECT_EQ(t, read_file(fx, "arr", out, sizeof(out)), (ssize_t)6);
		KTEST_EXPECT_STREQ(t, out, "9 2 3\n");

		KTEST_EXPECT_EQ(t, read_file(fx, "noop", out, sizeof(out)), (ssize_t)0);
		KTEST_EXPECT_EQ(t, write_file(fx, "noop", "anything"), (ssize_t)8);
		fx.teardown();
		settle_fput();
	});
}

static int real_read_calls;
static ssize_t plain_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	real_read_calls++;
	return 0;
}
static const struct file_operations read_only_fops = {.read = plain_read};

KTEST(debugfs, proxies_offer_what_the_real_operations_have)
{
	struct fixture fx = {};

	KTEST_ASSERT(t, fx.setup("debugfs_ktest_proxy"));
	struct dentry *full = debugfs_create_file("full", 0600, fx.dir, nullptr, &read_only_fops);
	struct dentry *open = debugfs_create_file_unsafe("open", 0600, fx.dir, nullptr, &read_only_fops);
	KTEST_ASSERT(t, !IS_ERR(full) && !IS_ERR(open));
	/* Never opened: no access record yet. */
	KTEST_EXPECT(t, (unsigned long)full->d_fsdata & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);

	struct file *f = fx.open(full, O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT(t, f->f_op != &read_only_fops);
	KTEST_EXPECT(t, f->f_op->read != nullptr);
	KTEST_EXPECT(t, f->f_op->write == nullptr);
	KTEST_EXPECT(t, f->f_op->llseek == nullptr);
	KTEST_EXPECT(t, f->f_op->release != nullptr);
	KTEST_EXPECT_EQ(t, debugfs_real_fops(f), &read_only_fops);
	real_read_calls = 0;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, f->f_op->read(f, nullptr, 0, &pos), (ssize_t)0);
	KTEST_EXPECT_EQ(t, real_read_calls, 1);
	fput(f);

	/* The open proxy hands the file over to the real operations. */
	f = fx.open(open, O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, f->f_op, &read_only_fops);
	fput(f);
	fx.teardown();
	settle_fput();
}

KTEST(debugfs, names_present_and_dead_parents)
{
	struct fixture fx = {};
	static u32 value;

	KTEST_ASSERT(t, fx.setup("debugfs_ktest_names"));
	struct dentry *first = debugfs_create_file("foo", 0600, fx.dir, nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(first));
	struct inode *inode = d_inode(first);
	KTEST_EXPECT_EQ(t, PTR_ERR(debugfs_create_file("foo", 0600, fx.dir, nullptr, nullptr)), (long)-EEXIST);
	KTEST_EXPECT_EQ(t, PTR_ERR(debugfs_create_dir("foo", fx.dir)), (long)-EEXIST);
	struct dentry *d = debugfs_lookup("foo", fx.dir);
	KTEST_EXPECT_EQ(t, d, first);
	KTEST_EXPECT_EQ(t, d ? d_inode(d) : nullptr, inode);
	dput(d);

	/* An error pointer as parent is handed back; lookups say nothing. */
	struct dentry *bad = (struct dentry *)ERR_PTR(-ENOMEM);
	KTEST_EXPECT_EQ(t, debugfs_create_dir("x", bad), bad);
	KTEST_EXPECT_EQ(t, debugfs_create_file("x", 0600, bad, nullptr, nullptr), bad);
	KTEST_EXPECT(t, !debugfs_lookup("x", bad));
	KTEST_EXPECT(t, !debugfs_lookup(nullptr, fx.dir));
	KTEST_EXPECT(t, !debugfs_lookup("nosuch", fx.dir));

	/* A directory being removed takes no new entries. */
	struct dentry *sub = debugfs_create_dir("sub", fx.dir);
	KTEST_ASSERT(t, !IS_ERR(sub));
	d_inode(sub)->i_flags |= S_DEAD;
	KTEST_EXPECT_EQ(t, PTR_ERR(debugfs_create_file("late", 0600, sub, &value, nullptr)), (long)-ENOENT);
	d_inode(sub)->i_flags &= ~S_DEAD;

	/* Symbolic links keep their own copy of the target. */
	char target[] = "../foo";
	struct dentry *link = debugfs_create_symlink("link", fx.dir, target);
	KTEST_ASSERT(t, !IS_ERR(link));
	target[0] = 'X';
	KTEST_EXPECT_STREQ(t, d_inode(link)->i_link, "../foo");
	KTEST_EXPECT_EQ(t, d_inode(link)->i_mode, (umode_t)(S_IFLNK | 0777));

	/* Rename: to a free name, never onto one in use. */
	KTEST_EXPECT_EQ(t, PTR_ERR(debugfs_rename(fx.dir, first, fx.dir, "sub")), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, debugfs_rename(fx.dir, first, sub, "bar"), first);
	KTEST_EXPECT(t, !debugfs_lookup("foo", fx.dir));
	d = debugfs_lookup("bar", sub);
	KTEST_EXPECT_EQ(t, d, first);
	dput(d);
	fx.teardown();
}

static struct dentry *automount_dentry;
static void *automount_data;

/* Mounts nothing: the walk reports the callback's error. */
static struct vfsmount *refuse_automount(struct dentry *dentry, void *data)
{
	automount_dentry = dentry;
	automount_data = data;
	return (struct vfsmount *)ERR_PTR(-ENOMEDIUM);
}

KTEST(debugfs, automount_point_calls_its_callback)
{
	struct fixture fx = {};
	static int data;
	struct path path;

	KTEST_ASSERT(t, fx.setup("debugfs_ktest_auto"));
	struct dentry *d = debugfs_create_automount("auto", fx.dir, refuse_automount, &data);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT_EQ(t, d_inode(d)->i_mode, (umode_t)(S_IFDIR | 0555));
	KTEST_EXPECT_EQ(t, d_inode(d)->i_nlink, 3u);
	automount_dentry = nullptr;
	/* A plain lookup of the point itself leaves it alone. */
	KTEST_ASSERT_EQ(t, vfs_path_lookup(fx.dir, fx.mnt, "auto", 0, &path), 0);
	path_put(&path);
	KTEST_EXPECT(t, !automount_dentry);
	KTEST_EXPECT_EQ(t, vfs_path_lookup(fx.dir, fx.mnt, "auto", LOOKUP_AUTOMOUNT, &path), -ENOMEDIUM);
	KTEST_EXPECT_EQ(t, automount_dentry, d);
	KTEST_EXPECT_EQ(t, automount_data, (void *)&data);
	fx.teardown();
}

KTEST(debugfs, register_dump_lines)
{
	/* Plain memory stands in for the registers. */
	static u32 regs_mem[4] = {1, 0xdeadbeef, 3, 4};
	static const struct debugfs_reg32 regs[] = {{"ctrl", 0}, {"status", 4}, {"data", 12}};
	char out[128];
	struct seq_file m = {};

	m.buf = out;
	m.size = sizeof(out);
	debugfs_print_regs32(&m, regs, 3, regs_mem, "p:");
	out[m.count] = '\0';
	KTEST_EXPECT_STREQ(t, out, "p:ctrl = 0x00000001\np:status = 0xdeadbeef\np:data = 0x00000004\n");
	/* Nothing for no registers; a list too long for the buffer leaves it
	 * marked full, for the read engine to retry with a larger one. */
	m.count = 0;
	debugfs_print_regs32(&m, regs, 0, regs_mem, nullptr);
	KTEST_EXPECT_EQ(t, m.count, (size_t)0);
	m.size = 24;
	debugfs_print_regs32(&m, regs, 3, regs_mem, nullptr);
	KTEST_EXPECT_EQ(t, m.count, m.size);
	out[0] = '\0';
}

/* Shows the root's options as /proc/self/mounts would, into out. */
static void shown_options(struct super_block *sb, char *out, size_t size)
{
	struct seq_file m = {};

	m.buf = out;
	m.size = size;
	sb->s_op->show_options(&m, sb->s_root);
	out[m.count < size ? m.count : size - 1] = '\0';
}

/* Mounts debugfs with the options given as key, value pairs. */
static struct vfsmount *mount_with(struct file_system_type *type, const char *const *kv, int n, int *err)
{
	struct fs_context *fc = fs_context_for_mount(type, 0);
	struct vfsmount *mnt;

	*err = 0;
	if (IS_ERR(fc)) {
		*err = (int)PTR_ERR(fc);
		return nullptr;
	}
	for (int i = 0; i < n && !*err; i++)
		*err = vfs_parse_fs_string(fc, kv[2 * i], kv[2 * i + 1], kv[2 * i + 1] ? strlen(kv[2 * i + 1]) : 0);
	mnt = nullptr;
	if (!*err) {
		mnt = fc_mount(fc);
		if (IS_ERR(mnt)) {
			*err = (int)PTR_ERR(mnt);
			mnt = nullptr;
		}
	}
	put_fs_context(fc);
	return mnt;
}

KTEST(debugfs, mount_options_of_the_shared_root)
{
	struct file_system_type *type = get_fs_type("debugfs");
	char out[64];
	int err;

	KTEST_ASSERT(t, type);
	const char *first[] = {"mode", "0755", "uid", "1000", "nosuch", "1"};
	struct vfsmount *a = mount_with(type, first, 3, &err);
	KTEST_ASSERT_EQ(t, err, 0);
	struct inode *root = d_inode(a->mnt_root);
	KTEST_EXPECT_EQ(t, root->i_mode, (umode_t)(S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, __kuid_val(root->i_uid), 1000u);
	shown_options(a->mnt_sb, out, sizeof(out));
	KTEST_EXPECT_STREQ(t, out, ",uid=1000,mode=755");

	/* A second mount changes only what it names on the shared root,
	 * and its options become the recorded ones. */
	const char *second[] = {"gid", "5"};
	struct vfsmount *b = mount_with(type, second, 1, &err);
	KTEST_ASSERT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, b->mnt_sb, a->mnt_sb);
	KTEST_EXPECT_EQ(t, __kgid_val(root->i_gid), 5u);
	KTEST_EXPECT_EQ(t, __kuid_val(root->i_uid), 1000u);
	KTEST_EXPECT_EQ(t, root->i_mode, (umode_t)(S_IFDIR | 0755));
	shown_options(a->mnt_sb, out, sizeof(out));
	KTEST_EXPECT_STREQ(t, out, ",gid=5");

	const char *twice[] = {"source", "one", "source", "two"};
	KTEST_EXPECT(t, !mount_with(type, twice, 2, &err));
	KTEST_EXPECT_EQ(t, err, -EINVAL);

	/* Back to the boot's owner and mode. */
	const char *reset[] = {"uid", "0", "gid", "0", "mode", "0700"};
	struct vfsmount *c = mount_with(type, reset, 3, &err);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, root->i_mode, (umode_t)(S_IFDIR | 0700));
	shown_options(a->mnt_sb, out, sizeof(out));
	KTEST_EXPECT_STREQ(t, out, "");
	if (c)
		mntput(c);
	mntput(b);
	mntput(a);
	put_filesystem(type);
}

/* A read that blocks inside a cancellable section until cancelled. */
static struct completion entered, cancelled;
static int cancel_calls, blocking_releases;
static bool read_returning;

static void cancel_read(struct dentry *dentry, void *data)
{
	cancel_calls++;
	complete((struct completion *)data);
}

static ssize_t blocking_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct debugfs_cancellation c = {};

	c.cancel = cancel_read;
	c.cancel_data = &cancelled;
	debugfs_enter_cancellation(file, &c);
	complete(&entered);
	wait_for_completion(&cancelled);
	debugfs_leave_cancellation(file, &c);
	WRITE_ONCE(read_returning, true);
	return 42;
}

static int blocking_release(struct inode *inode, struct file *file)
{
	blocking_releases++;
	return 0;
}

static const struct file_operations blocking_fops = {.read = blocking_read, .release = blocking_release};

static ssize_t reader_result;
static struct completion reader_done;

static int reader_thread(void *data)
{
	struct file *f = (struct file *)data;
	loff_t pos = 0;

	reader_result = f->f_op->read(f, nullptr, 1, &pos);
	complete(&reader_done);
	return 0;
}

KTEST(debugfs, removal_cancels_and_waits_for_a_running_read)
{
	struct fixture fx = {};

	KTEST_ASSERT(t, fx.setup("debugfs_ktest_remove"));
	struct dentry *sub = debugfs_create_dir("sub", fx.dir);
	struct dentry *d = debugfs_create_file("blocking", 0400, sub, nullptr, &blocking_fops);
	debugfs_create_file("other", 0400, sub, nullptr, &blocking_fops);
	KTEST_ASSERT(t, !IS_ERR(d));
	struct file *f = fx.open(d, O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));

	init_completion(&entered);
	init_completion(&cancelled);
	init_completion(&reader_done);
	cancel_calls = blocking_releases = 0;
	reader_result = 0;
	read_returning = false;
	struct task_struct *tsk = kthread_run(reader_thread, f, "debugfs_reader");
	KTEST_ASSERT(t, !IS_ERR(tsk));
	wait_for_completion(&entered);

	/* The directory goes with both files; the read in flight is
	 * cancelled and has returned by the time removal does. */
	debugfs_remove(sub);
	KTEST_EXPECT_EQ(t, cancel_calls, 1);
	KTEST_EXPECT(t, READ_ONCE(read_returning));
	wait_for_completion(&reader_done);
	KTEST_EXPECT_EQ(t, reader_result, (ssize_t)42);
	KTEST_EXPECT(t, !debugfs_lookup("sub", fx.dir));

	/* Later operations on the open file fail; its release still runs. */
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, f->f_op->read(f, nullptr, 1, &pos), (ssize_t)-EIO);
	KTEST_EXPECT_EQ(t, debugfs_file_get(d), -EIO);
	fput(f);
	settle_fput();
	KTEST_EXPECT_EQ(t, blocking_releases, 1);
	fx.teardown();
}

KTEST(debugfs, boot_value_sets_availability)
{
	const unsigned int saved = debugfs_allow;
	struct {
		const char *value;
		unsigned int allow;
	} cases[] = {
		{"on", 3}, {"no-mount", 1}, {"off", 0}, {"maybe", 2}, {nullptr, 2},
	};
	char text[16];

	for (auto &c : cases) {
		/* Unknown values keep what was there. */
		debugfs_allow = 2;
		if (c.value)
			strscpy(text, c.value, sizeof(text));
		debugfs_kernel(c.value ? text : nullptr);
		KTEST_EXPECT_EQ(t, debugfs_allow, c.allow);
	}
	debugfs_allow = saved;
}

/* This boot's "debugfs=" value: a tree that can be mounted, one that
 * cannot (creation finds nothing registered) or none at all. */
KTEST(debugfs_boot, availability_follows_the_boot_value)
{
	struct dentry *d = debugfs_create_dir("debugfs_ktest_boot", nullptr);
	struct file_system_type *type = get_fs_type("debugfs");

	if (debugfs_allow == (DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT)) {
		KTEST_EXPECT(t, debugfs_initialized());
		KTEST_EXPECT(t, !IS_ERR(d));
		KTEST_EXPECT(t, type);
		debugfs_remove(d);
	} else if (debugfs_allow == DEBUGFS_ALLOW_API) {
		KTEST_EXPECT(t, !debugfs_initialized());
		KTEST_EXPECT_EQ(t, PTR_ERR(d), (long)-ENOENT);
		KTEST_EXPECT(t, !type);
		pr_info("debugfs_ktest: no-mount: creation finds no file system\n");
	} else {
		KTEST_EXPECT_EQ(t, debugfs_allow, 0u);
		KTEST_EXPECT(t, !debugfs_initialized());
		KTEST_EXPECT_EQ(t, PTR_ERR(d), (long)-EPERM);
		KTEST_EXPECT(t, !type);
		pr_info("debugfs_ktest: off: creation refused\n");
	}
	if (type)
		put_filesystem(type);
}

static int set_attr(struct dentry *dentry, unsigned int valid, umode_t mode)
{
	struct iattr ia = {};
	int ret;

	ia.ia_valid = valid;
	ia.ia_mode = mode;
	inode_lock(d_inode(dentry));
	ret = notify_change(&nop_mnt_idmap, dentry, &ia, nullptr);
	inode_unlock(d_inode(dentry));
	return ret;
}

static const struct file_operations rw_fops = {.read = plain_read};

/* Mode changes and opens beyond plain reading while the kernel is locked
 * down ("lockdown=integrity" in a boot of its own), or not. */
KTEST(debugfs_lockdown, attribute_changes_and_opens)
{
	struct fixture fx = {};
	const bool locked = security_locked_down(LOCKDOWN_DEBUGFS) != 0;

	KTEST_ASSERT(t, fx.setup("debugfs_ktest_lockdown"));
	struct dentry *d = debugfs_create_file("f", 0644, fx.dir, nullptr, &rw_fops);
	struct dentry *r = debugfs_create_file("r", 0444, fx.dir, nullptr, &rw_fops);
	KTEST_ASSERT(t, !IS_ERR(d) && !IS_ERR(r));
	KTEST_EXPECT_EQ(t, set_attr(d, ATTR_MODE, S_IFREG | 0600), locked ? -EPERM : 0);
	KTEST_EXPECT_EQ(t, set_attr(d, ATTR_ATIME | ATTR_MTIME, 0), 0);
	/* A read-only file with no ioctl or mapping opens either way. */
	struct file *f = fx.open(r, O_RDONLY);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f))
		fput(f);
	f = fx.open(d, O_RDONLY);
	KTEST_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0L, locked ? (long)-EPERM : 0L);
	if (!IS_ERR(f))
		fput(f);
	if (locked)
		pr_info("debugfs_ktest: locked down: mode change and writable open refused\n");
	fx.teardown();
	settle_fput();
}

} // namespace debugfs_ktest
