// /proc entries through a mount of the entry tree: creation and its name
// rules, lookup, listing order, reads through the sequential engine, and
// removal while files are open or operations run.
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/proc_fs.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <korvu/uio.h>
#include <uapi/korvu/fs.h>

#include "../internal.h"
#include "proc_fixture.h"

// Creates /proc entries through the kernel interface, reaches them through a private mount, and
// checks what lookup, listing, reading and removal give. Small show and sequence callbacks supply
// known text for the read checks. For removal, one static owner records how often its callbacks
// run and can hold a read open, while helper threads read and remove at the same time. The tests
// that use that owner share it, so each zeroes it before creating its entry.
static int show_greeting(struct seq_file *m, void *v)
{
	seq_printf(m, "hello %s\n", (const char *)m->private_);
	return 0;
}

// The element is the position plus one, because a null pointer ends the sequence and position 0
// would otherwise look like the end. Positions 0, 1 and 2 give 1, 2 and 3; position 3 gives null.
static void *count_start(struct seq_file *m, loff_t *pos) { return *pos < 3 ? (void *)(uintptr_t)(*pos + 1) : nullptr; }
static void *count_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return count_start(m, pos);
}
static void count_stop(struct seq_file *m, void *v) {}
static int count_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%lu\n", (unsigned long)(uintptr_t)v);
	return 0;
}
static const struct seq_operations count_ops = {
	.start = count_start, .stop = count_stop, .next = count_next, .show = count_show};

KTEST(proc, entries_are_looked_up_listed_in_name_order_and_read)
{
	struct vfsmount *mnt = proc_fixture::mount();
	struct proc_dir_entry *dir, *sub;
	struct file *f;
	char buf[128];

	KTEST_ASSERT(t, !IS_ERR(mnt));
	dir = proc_mkdir("ktest_entries", nullptr);
	KTEST_ASSERT(t, dir);
	KTEST_ASSERT(t, proc_create_single_data("bb", 0, dir, show_greeting, (void *)"world"));
	KTEST_ASSERT(t, proc_create_seq("ab", 0, dir, &count_ops));
	sub = proc_mkdir("z", dir);
	KTEST_ASSERT(t, sub);
	KTEST_ASSERT(t, proc_symlink("link", dir, "bb"));

	f = proc_fixture::open(mnt, "ktest_entries/bb", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	// "hello " is 6 bytes, "world" 5 and the newline 1, which makes 12; the NUL that read_all adds
	// is not counted.
	KTEST_EXPECT_EQ(t, proc_fixture::read_all(f, buf, sizeof(buf)), 12l);
	KTEST_EXPECT_EQ(t, strcmp(buf, "hello world\n"), 0);
	filp_close(f, nullptr);

	f = proc_fixture::open(mnt, "ktest_entries/ab", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	proc_fixture::read_all(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, strcmp(buf, "1\n2\n3\n"), 0);
	filp_close(f, nullptr);

	// Shorter names first, then bytes; the link resolves to its target.
	f = proc_fixture::open(mnt, "ktest_entries", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(f));
	// 1: every child was emitted.
	KTEST_EXPECT_EQ(t, proc_fixture::list(f, buf, sizeof(buf)), 1);
	KTEST_EXPECT_EQ(t, strcmp(buf, ". .. z ab bb link"), 0);
	// Two plus one per subdirectory.
	KTEST_EXPECT_EQ(t, file_inode(f)->i_nlink, 3u);
	filp_close(f, nullptr);

	f = proc_fixture::open(mnt, "ktest_entries/link", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	proc_fixture::read_all(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, strcmp(buf, "hello world\n"), 0);
	filp_close(f, nullptr);

	f = proc_fixture::open(mnt, "ktest_entries/missing", O_RDONLY);
	// A failed open gives an error pointer, so there is no file to close here.
	KTEST_EXPECT_EQ(t, PTR_ERR(f), (long)-ENOENT);

	// The mount is still in place and has already looked up "bb", so the open that follows also
	// shows that a name found earlier does not outlive its entry.
	KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_entries", nullptr), 0);
	f = proc_fixture::open(mnt, "ktest_entries/bb", O_RDONLY);
	KTEST_EXPECT_EQ(t, PTR_ERR(f), (long)-ENOENT);
	kern_unmount(mnt);
}

static const struct proc_ops plain_ops = {};

KTEST(proc, creation_refuses_bad_names_and_keeps_the_first_of_a_duplicate)
{
	// The 10 is made up of six refused names in the table, the 256-character name, two attempts to
	// reuse "dup", and the child of "mp". Adding or dropping a refused case means changing this
	// number.
	ktest_expect_warnings(t, 10); /* each refused name and the duplicate */
	struct proc_dir_entry *dir = proc_mkdir("ktest_names", nullptr);
	char name256[257];
	const struct {
		const char *name;
		bool in_root;
		bool made;
	} cases[] = {
		{"fifteen_chars_x", false, true},     // stored inline
		{"sixteen_chars_xy", false, true},    // stored on its own
		{"", false, false},
		{".", false, false},
		{"..", false, false},
		{"nodir/child", false, false},        // missing intermediate directory
		{"ktest_names/via_path", true, true}, // intermediate directory exists
		{"123", true, false},                 // a process number at the root
		{"0", true, false},
		{"0123", true, true},
		{"12a", true, true},
	};

	KTEST_ASSERT(t, dir);
	for (const auto &c : cases) {
		struct proc_dir_entry *e = proc_create(c.name, 0, c.in_root ? nullptr : dir, &plain_ops);

		KTEST_EXPECT_EQ(t, e != nullptr, c.made);
		if (e) {
			// Only the part after the last slash becomes the entry's name: "ktest_names/via_path"
			// is stored as "via_path".
			KTEST_EXPECT_EQ(t, strcmp(e->name, strrchr(c.name, '/') ? strrchr(c.name, '/') + 1 : c.name), 0);
			KTEST_EXPECT_EQ(t, e->name == e->inline_name, strlen(e->name) <= 15);
			KTEST_EXPECT(t, e->low_ino >= 0xF0000000U);
			// Entries made at the root, such as "0123", are not below ktest_names, so the subtree
			// removal at the end would not take them away.
			proc_remove(e);
		}
	}

	// One buffer serves both sides of the limit: with the NUL at index 255 the name has 255
	// characters and is accepted, with it at index 256 the name has 256 and is refused.
	memset(name256, 'n', 256);
	name256[255] = '\0';
	struct proc_dir_entry *longest = proc_create(name256, 0, dir, &plain_ops);
	KTEST_EXPECT(t, longest);
	name256[255] = 'n';
	name256[256] = '\0';
	KTEST_EXPECT(t, !proc_create(name256, 0, dir, &plain_ops));

	// A second entry of the same name fails and leaves the first in place.
	struct proc_dir_entry *first = proc_create("dup", 0, dir, &plain_ops);
	KTEST_ASSERT(t, first);
	KTEST_EXPECT(t, !proc_create("dup", 0, dir, &plain_ops));
	KTEST_EXPECT(t, !proc_mkdir("dup", dir));

	// A permanently empty directory takes no children.
	struct proc_dir_entry *mp = proc_create_mount_point("ktest_names/mp");
	KTEST_ASSERT(t, mp);
	KTEST_EXPECT(t, !proc_create("ktest_names/mp/x", 0, nullptr, &plain_ops));

	read_lock(&proc_subdir_lock);
	// Two plus one for "mp"; the refused proc_mkdir of "dup" must not have raised the count.
	KTEST_EXPECT_EQ(t, dir->nlink, 3u); // "mp" is a directory
	read_unlock(&proc_subdir_lock);
	KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_names", nullptr), 0);
	KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_names", nullptr), -ENOENT);
}

/*
 * An owner whose operations count their calls and can be held inside a
 * read, to see what removal waits for.
 */
struct counting_owner {
	int opens, releases, reads;
	// The read callback completes in_read once it is inside, then sleeps until the test completes
	// let_go. Both are initialised only by the test that sets block.
	struct completion in_read, let_go;
	bool block;
};
static struct counting_owner owner;

static int owner_open(struct inode *inode, struct file *file)
{
	owner.opens++;
	return 0;
}

static int owner_release(struct inode *inode, struct file *file)
{
	owner.releases++;
	return 0;
}

static ssize_t owner_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	// Counted before any waiting, so a read that is still held already shows in the count.
	owner.reads++;
	if (owner.block) {
		complete(&owner.in_read);
		wait_for_completion(&owner.let_go);
	}
	return (ssize_t)copy_to_iter("x", 1, to);
}

static const struct proc_ops owner_ops = {
	.proc_open = owner_open,
	.proc_read_iter = owner_read_iter,
	.proc_release = owner_release,
};

KTEST(proc, removal_releases_every_open_file_once_and_later_calls_get_defaults)
{
	struct vfsmount *mnt = proc_fixture::mount();
	struct file *f[3];
	char buf[8];
	loff_t pos = 0;

	KTEST_ASSERT(t, !IS_ERR(mnt));
	memset(&owner, 0, sizeof(owner));
	KTEST_ASSERT(t, proc_create("ktest_guarded", 0, nullptr, &owner_ops));
	for (auto &file : f) {
		file = proc_fixture::open(mnt, "ktest_guarded", O_RDONLY);
		KTEST_ASSERT(t, !IS_ERR(file));
	}
	KTEST_EXPECT_EQ(t, kernel_read(f[0], buf, sizeof(buf), &pos), 1l);

	// The three files are still open here, so their release callbacks can only come from the
	// removal itself.
	remove_proc_entry("ktest_guarded", nullptr);
	// All three released on the owner's behalf before removal returned.
	KTEST_EXPECT_EQ(t, owner.opens, 3);
	KTEST_EXPECT_EQ(t, owner.releases, 3);

	pos = 0;
	KTEST_EXPECT_EQ(t, kernel_read(f[1], buf, sizeof(buf), &pos), (long)-EIO);
	KTEST_EXPECT_EQ(t, f[1]->f_op->poll(f[1], nullptr), 0x145u);
	KTEST_EXPECT_EQ(t, f[1]->f_op->unlocked_ioctl(f[1], 0, 0), (long)-ENOTTY);
	// No seek callback: the file was opened unseekable.
	KTEST_EXPECT_EQ(t, vfs_llseek(f[1], 0, SEEK_SET), (loff_t)-ESPIPE);
	// Still the one read made before removal: the read that got -EIO never reached the owner's
	// callback.
	KTEST_EXPECT_EQ(t, owner.reads, 1);
	for (auto &file : f)
		KTEST_EXPECT_EQ(t, filp_close(file, nullptr), 0);
	// Closing after removal must not call the owner's release a second time for the same file.
	KTEST_EXPECT_EQ(t, owner.releases, 3);
	kern_unmount(mnt);
}

// Shared by the test and its two threads and kept on the test's stack, so the test must wait for
// both completions before it returns.
struct busy_threads {
	struct file *file;
	ssize_t read_result;
	bool removed;
	struct completion read_done, remove_done;
};

static int busy_reader(void *data)
{
	struct busy_threads *b = (struct busy_threads *)data;
	char buf[8];
	loff_t pos = 0;

	// The result is stored before read_done is completed, so whoever waits for that completion
	// sees the final value.
	b->read_result = kernel_read(b->file, buf, sizeof(buf), &pos);
	complete(&b->read_done);
	return 0;
}

static int busy_remover(void *data)
{
	struct busy_threads *b = (struct busy_threads *)data;

	remove_proc_entry("ktest_busy", nullptr);
	// Set only after remove_proc_entry has returned, so a false value means that removal has not
	// finished. The test looks at it without a lock, hence WRITE_ONCE here and READ_ONCE there.
	WRITE_ONCE(b->removed, true);
	complete(&b->remove_done);
	return 0;
}

KTEST(proc, removal_waits_for_a_read_in_progress)
{
	struct vfsmount *mnt = proc_fixture::mount();
	struct busy_threads b = {};
	char buf[8];
	loff_t pos = 0;

	KTEST_ASSERT(t, !IS_ERR(mnt));
	// Must come before the init_completion calls, since it would wipe completions that were
	// already set up.
	memset(&owner, 0, sizeof(owner));
	init_completion(&owner.in_read);
	init_completion(&owner.let_go);
	init_completion(&b.read_done);
	init_completion(&b.remove_done);
	KTEST_ASSERT(t, proc_create("ktest_busy", 0, nullptr, &owner_ops));
	b.file = proc_fixture::open(mnt, "ktest_busy", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(b.file));

	owner.block = true;
	KTEST_ASSERT(t, !IS_ERR(kthread_run(busy_reader, &b, "ktest_reader")));
	// The remover may start only once the reader is inside the callback. If removal won the race,
	// the read would fail with -EIO without completing in_read, and this wait would never end.
	wait_for_completion(&owner.in_read);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(busy_remover, &b, "ktest_remover")));

	// However long the read takes, removal stays behind it.
	msleep(50);
	KTEST_EXPECT(t, !READ_ONCE(b.removed));
	// The file is still in use by the held read, so its release must not have run yet either.
	KTEST_EXPECT_EQ(t, owner.releases, 0);

	complete(&owner.let_go);
	wait_for_completion(&b.read_done);
	wait_for_completion(&b.remove_done);
	// The read that was already under way finishes normally with its one byte; only later reads
	// get -EIO.
	KTEST_EXPECT_EQ(t, b.read_result, 1l);
	KTEST_EXPECT_EQ(t, owner.releases, 1);
	// block is still set and let_go has been used up, so a read that reached the owner would hang
	// here instead of returning.
	KTEST_EXPECT_EQ(t, kernel_read(b.file, buf, sizeof(buf), &pos), (long)-EIO);
	KTEST_EXPECT_EQ(t, filp_close(b.file, nullptr), 0);
	KTEST_EXPECT_EQ(t, owner.releases, 1);
	kern_unmount(mnt);
}
