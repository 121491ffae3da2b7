// Sysctl tables through /proc/sys on a mount of the entry tree: reads and
// writes through the handlers with their range checks, permissions by
// mode, tables that go away while open, the registration checks and
// directory rules, and settings from the command line.
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/kthread.h>
#include <korvu/timer.h>
#include <korvu/completion.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/poll.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

#include "../internal.h"
#include "proc_fixture.h"

static int ranged = 5;
static const int ten = 10;
static char text[16] = "start";
static int writeonly;

static const struct ctl_table values_table[] = {
	{.procname = "ranged", .data = &ranged, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&ten},
	{.procname = "text", .data = text, .maxlen = sizeof(text), .mode = 0644, .proc_handler = proc_dostring},
	{.procname = "writeonly", .data = &writeonly, .maxlen = sizeof(int), .mode = 0200,
	 .proc_handler = proc_dointvec},
	{.procname = "readonly", .data = &ranged, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
};

static DEFINE_CTL_TABLE_POLL(polled_poll);
static const struct ctl_table polled_table[] = {
	{.procname = "polled", .data = text, .maxlen = sizeof(text), .mode = 0644, .proc_handler = proc_dostring,
	 .poll = &polled_poll},
};

struct poll_record {
	poll_table pt;
	struct wait_queue_head *queued;
};

static void record_queue(struct file *f, struct wait_queue_head *q, poll_table *pt)
{
	container_of(pt, struct poll_record, pt)->queued = q;
}

static ssize_t write_text(struct file *f, const char *s)
{
	loff_t pos = 0;

	return kernel_write(f, s, strlen(s), &pos);
}

KTEST(sysctl, reads_and_writes_go_through_the_handlers_with_their_ranges)
{
	struct vfsmount *mnt = proc_fixture::mount();
	struct ctl_table_header *h;
	struct file *f;
	char buf[32];
	const struct {
		const char *written;
		long result;
		int value_after;
	} cases[] = {
		{"7", 1, 7},
		{"0\n", 2, 0},
		{"10", 2, 10},
		{"11", -EINVAL, 10}, // above the upper bound: refused, value kept
		{"-1", -EINVAL, 10},
		{"3", 1, 3},
		{"x", -EINVAL, 3},
	};

	KTEST_ASSERT(t, !IS_ERR(mnt));
	ranged = 5;
	h = register_sysctl("ktest/values", values_table);
	KTEST_ASSERT(t, h);

	f = proc_fixture::open(mnt, "sys/ktest/values/ranged", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, proc_fixture::read_all(f, buf, sizeof(buf)), 2l);
	KTEST_EXPECT_EQ(t, strcmp(buf, "5\n"), 0);
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, (long)write_text(f, c.written), c.result);
		KTEST_EXPECT_EQ(t, ranged, c.value_after);
	}
	proc_fixture::read_all(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, strcmp(buf, "3\n"), 0);
	filp_close(f, nullptr);

	f = proc_fixture::open(mnt, "sys/ktest/values/text", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, write_text(f, "hello\n"), 6l);
	proc_fixture::read_all(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, strcmp(buf, "hello\n"), 0);
	filp_close(f, nullptr);

	f = proc_fixture::open(mnt, "sys/ktest", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(f));
	proc_fixture::list(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, strcmp(buf, ". .. values"), 0);
	filp_close(f, nullptr);

	unregister_sysctl_table(h);
	// The directories went with their last table.
	f = proc_fixture::open(mnt, "sys/ktest", O_RDONLY);
	KTEST_EXPECT_EQ(t, PTR_ERR(f), (long)-ENOENT);
	kern_unmount(mnt);
}

KTEST(sysctl, mode_bits_decide_even_for_the_superuser)
{
	struct vfsmount *mnt = proc_fixture::mount();
	struct ctl_table_header *h;
	struct file *f;
	const struct {
		const char *path;
		int flags;
		long error;
	} cases[] = {
		{"sys/ktest_perm/writeonly", O_RDONLY, -EACCES},
		{"sys/ktest_perm/writeonly", O_WRONLY, 0},
		{"sys/ktest_perm/readonly", O_WRONLY, -EACCES},
		{"sys/ktest_perm/readonly", O_RDONLY, 0},
		{"sys/ktest_perm/ranged", O_RDWR, 0},
	};

	KTEST_ASSERT(t, !IS_ERR(mnt));
	KTEST_ASSERT(t, uid_eq(current_euid(), GLOBAL_ROOT_UID));
	h = register_sysctl("ktest_perm", values_table);
	KTEST_ASSERT(t, h);
	for (const auto &c : cases) {
		f = proc_fixture::open(mnt, c.path, c.flags);
		KTEST_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0l, c.error);
		if (!IS_ERR(f))
			filp_close(f, nullptr);
	}

	// Nothing under /proc/sys can be executed; mode and owner stay.
	f = proc_fixture::open(mnt, "sys/ktest_perm/ranged", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	KTEST_EXPECT_EQ(t, inode->i_op->permission(&nop_mnt_idmap, inode, MAY_EXEC), -EACCES);
	struct iattr chmod = {};
	chmod.ia_valid = ATTR_MODE;
	chmod.ia_mode = S_IFREG | 0666;
	KTEST_EXPECT_EQ(t, inode->i_op->setattr(&nop_mnt_idmap, f->f_path.dentry, &chmod), -EPERM);
	filp_close(f, nullptr);
	unregister_sysctl_table(h);
	kern_unmount(mnt);
}

KTEST(sysctl, a_table_unregistered_while_open_fails_its_open_files)
{
	struct vfsmount *mnt = proc_fixture::mount();
	struct ctl_table_header *h;
	struct file *f;
	char buf[16];

	KTEST_ASSERT(t, !IS_ERR(mnt));
	h = register_sysctl("ktest_gone", values_table);
	KTEST_ASSERT(t, h);
	f = proc_fixture::open(mnt, "sys/ktest_gone/ranged", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));

	unregister_sysctl_table(h);
	// The inode keeps the header's memory; every use of it is refused.
	KTEST_EXPECT_EQ(t, proc_fixture::read_all(f, buf, sizeof(buf)), (long)-ENOENT);
	KTEST_EXPECT_EQ(t, write_text(f, "1"), (long)-ENOENT);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x18u); // error and hang-up
	KTEST_EXPECT_EQ(t, PTR_ERR(proc_fixture::open(mnt, "sys/ktest_gone/ranged", O_RDONLY)), (long)-ENOENT);
	KTEST_EXPECT_EQ(t, filp_close(f, nullptr), 0);

	// The same names register again afterwards.
	h = register_sysctl("ktest_gone", values_table);
	KTEST_EXPECT(t, h);
	unregister_sysctl_table(h);
	kern_unmount(mnt);
}

// A pollable entry queues its poller, which a change then wakes with
// priority data once; a plain entry answers without queueing.
KTEST(sysctl, a_polled_entry_queues_its_poller_and_reports_a_change_once)
{
	struct vfsmount *mnt = proc_fixture::mount();
	struct poll_record rec = {};
	const unsigned int plain = 0x145, changed = 0x04b; // in, out, normal; in, pri, err, normal

	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct ctl_table_header *h = register_sysctl("ktest_poll", polled_table);
	KTEST_ASSERT(t, h);
	struct file *f = proc_fixture::open(mnt, "sys/ktest_poll/polled", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	init_poll_funcptr(&rec.pt, record_queue);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, &rec.pt), plain);
	KTEST_EXPECT(t, rec.queued == &polled_poll.wait);
	proc_sys_poll_notify(&polled_poll);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, &rec.pt), changed);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, &rec.pt), plain);
	filp_close(f, nullptr);
	unregister_sysctl_table(h);

	h = register_sysctl("ktest_poll", values_table);
	KTEST_ASSERT(t, h);
	f = proc_fixture::open(mnt, "sys/ktest_poll/ranged", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	rec.queued = nullptr;
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, &rec.pt), plain);
	KTEST_EXPECT(t, !rec.queued);
	filp_close(f, nullptr);
	unregister_sysctl_table(h);
	kern_unmount(mnt);
}

static const struct ctl_table bad_entry_table[] = {
	{.procname = "bad", .mode = 0755},
	{.procname = "worse", .mode = 0755},
};

static unsigned int u8_max = 255, u8_over = 256;
static u8 byte;
static const struct ctl_table byte_ok_table[] = {
	{.procname = "byte", .data = &byte, .maxlen = 1, .mode = 0644, .proc_handler = proc_dou8vec_minmax,
	 .extra2 = &u8_max},
};
static const struct ctl_table byte_over_table[] = {
	{.procname = "byte", .data = &byte, .maxlen = 1, .mode = 0644, .proc_handler = proc_dou8vec_minmax,
	 .extra2 = &u8_over},
};
static const struct ctl_table uint_array_table[] = {
	{.procname = "uints", .data = &ranged, .maxlen = 2 * sizeof(int), .mode = 0644,
	 .proc_handler = proc_douintvec},
};
static const struct ctl_table no_data_table[] = {
	{.procname = "nodata", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
};

KTEST(sysctl, registration_rejects_bad_tables_duplicates_and_files_in_the_path)
{
	struct ctl_table_header *keep, *h;
	const struct {
		const char *path;
		const struct ctl_table *table;
		size_t size;
		bool registers;
	} cases[] = {
		{"ktest_reg", bad_entry_table, ARRAY_SIZE(bad_entry_table), false},
		{"ktest_reg", byte_over_table, 1, false},
		{"ktest_reg", byte_ok_table, 1, true},
		{"ktest_reg", uint_array_table, 1, false},
		{"ktest_reg", no_data_table, 1, false},
		{"ktest_reg", values_table, 1, false},            // "ranged" exists already
		{"ktest_reg/ranged", byte_ok_table, 1, false},    // a file in the path
		{"/ktest_reg//sub/", byte_ok_table, 1, true},     // empty components skipped
		{"ktest_reg/mp", byte_ok_table, 1, false},        // a permanently empty directory
	};

	keep = register_sysctl("ktest_reg", values_table);
	KTEST_ASSERT(t, keep);
	struct ctl_table_header *mp = register_sysctl_mount_point("ktest_reg/mp");
	KTEST_ASSERT(t, mp);
	for (const auto &c : cases) {
		h = register_sysctl_sz(c.path, c.table, c.size);
		KTEST_EXPECT_EQ(t, h != nullptr, c.registers);
		unregister_sysctl_table(h);
	}

	// A failed duplicate leaves the directory's other entries in place.
	struct ctl_table_header *dir_head = &sysctl_table_root.default_set.dir.header;
	struct ctl_dir *top = container_of(dir_head, struct ctl_dir, header);
	KTEST_EXPECT(t, !RB_EMPTY_ROOT(&top->root));
	unregister_sysctl_table(mp);
	unregister_sysctl_table(keep);

	// An empty table makes its directories, which go with it.
	h = register_sysctl_sz("ktest_empty/a", values_table, 0);
	KTEST_ASSERT(t, h);
	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct file *f = proc_fixture::open(mnt, "sys/ktest_empty/a", O_RDONLY | O_DIRECTORY);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f))
		filp_close(f, nullptr);
	unregister_sysctl_table(h);
	KTEST_EXPECT_EQ(t, PTR_ERR(proc_fixture::open(mnt, "sys/ktest_empty", O_RDONLY)), (long)-ENOENT);
	kern_unmount(mnt);
}

KTEST(sysctl, command_line_words_set_values_through_a_private_mount)
{
	struct vfsmount *proc_mnt = nullptr;
	struct ctl_table_header *h;
	char word[64], value[16];
	const struct {
		const char *param;
		const char *val;
		int ret;
		int ranged_after;
	} cases[] = {
		{"sysctl.ktest_cmdline.ranged", "4", 0, 4},
		{"sysctl/ktest_cmdline/ranged", "6", 0, 6},
		{"sysctl.ktest_cmdline.ranged", "99", 0, 6}, // invalid value: reported, boot goes on
		{"sysctl.ktest_cmdline.ranged", nullptr, -EINVAL, 6},
		{"sysctl.ktest_cmdline.ranged", "", -EINVAL, 6},
		{"sysctlx.ktest_cmdline.ranged", "1", 0, 6}, // someone else's word
		{"sysctl.ktest_cmdline.missing", "1", 0, 6},
		{"sysctl.ktest_cmdline.readonly", "1", 0, 6}, // permission denied
	};

	ranged = 5;
	h = register_sysctl("ktest_cmdline", values_table);
	KTEST_ASSERT(t, h);
	for (const auto &c : cases) {
		strscpy(word, c.param, sizeof(word));
		if (c.val)
			strscpy(value, c.val, sizeof(value));
		KTEST_EXPECT_EQ(t, process_sysctl_arg(word, c.val ? value : nullptr, "test", &proc_mnt), c.ret);
		KTEST_EXPECT_EQ(t, ranged, c.ranged_after);
	}
	KTEST_EXPECT(t, proc_mnt);
	if (proc_mnt)
		kern_unmount(proc_mnt);
	unregister_sysctl_table(h);
}

/*
 * A second set whose root sends every task to it: its tables appear in the
 * core set as links, which lookups follow into the second set.
 */
static struct ctl_table_root ns_root;
static struct ctl_table_set ns_set;
static struct ctl_table_set *ns_lookup(struct ctl_table_root *root) { return &ns_set; }
static int ns_value = 42;
static const struct ctl_table ns_table[] = {
	{.procname = "nsval", .data = &ns_value, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
};

KTEST(sysctl, tables_of_another_set_appear_through_links)
{
	struct vfsmount *mnt = proc_fixture::mount();
	struct ctl_table_header *core, *ns, *again;
	struct file *f;
	char buf[16];

	KTEST_ASSERT(t, !IS_ERR(mnt));
	// The directory must exist in the core set for links to be made.
	core = register_sysctl_sz("ktest_ns", values_table, 0);
	KTEST_ASSERT(t, core);
	ns_root.lookup = ns_lookup;
	setup_sysctl_set(&ns_set, &ns_root, nullptr);
	ns = __register_sysctl_table(&ns_set, "ktest_ns", ns_table, 1);
	KTEST_ASSERT(t, ns);
	// A core table of the same name clashes with the link.
	again = register_sysctl_sz("ktest_ns", ns_table, 1);
	KTEST_EXPECT(t, !again);

	f = proc_fixture::open(mnt, "sys/ktest_ns/nsval", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	proc_fixture::read_all(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, strcmp(buf, "42\n"), 0);
	filp_close(f, nullptr);
	f = proc_fixture::open(mnt, "sys/ktest_ns", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(f));
	proc_fixture::list(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, strcmp(buf, ". .. nsval"), 0);
	filp_close(f, nullptr);

	unregister_sysctl_table(ns);
	retire_sysctl_set(&ns_set);
	KTEST_EXPECT_EQ(t, PTR_ERR(proc_fixture::open(mnt, "sys/ktest_ns/nsval", O_RDONLY)), (long)-ENOENT);
	unregister_sysctl_table(core);
	kern_unmount(mnt);
}

/* Writes text to a /proc/sys file of the running system and restores the
 * old contents afterwards; the result of the write. */
static long write_and_restore(struct vfsmount *mnt, const char *path, const char *written, char *after,
			      size_t after_size)
{
	char old[64];
	struct file *f = proc_fixture::open(mnt, path, O_RDWR);
	long ret;

	if (IS_ERR(f))
		return PTR_ERR(f);
	proc_fixture::read_all(f, old, sizeof(old));
	ret = write_text(f, written);
	proc_fixture::read_all(f, after, after_size);
	write_text(f, old);
	filp_close(f, nullptr);
	return ret;
}

KTEST(sysctl, the_logs_and_the_page_allocators_settings_check_their_ranges)
{
	struct vfsmount *mnt = proc_fixture::mount();
	char after[64];
	const struct {
		const char *path;
		const char *written;
		long result;
		const char *after; /* contents right after the write */
	} cases[] = {
		{"sys/kernel/printk_delay", "10001", -EINVAL, "0\n"},
		{"sys/kernel/printk_delay", "10000", 5, "10000\n"},
		{"sys/kernel/printk_ratelimit", "7", 1, "7\n"}, // seconds in, seconds out
		{"sys/kernel/dmesg_restrict", "2", -EINVAL, nullptr},
		{"sys/kernel/kptr_restrict", "2", 1, "2\n"},
		{"sys/kernel/printk_devkmsg", "of\n", -EINVAL, nullptr},
		{"sys/kernel/printk_devkmsg", "off\n\n", -EINVAL, nullptr},
		{"sys/kernel/printk_devkmsg", "on\n", 3, "on\n"},
		{"sys/vm/watermark_scale_factor", "3001", -EINVAL, nullptr},
		{"sys/vm/watermark_scale_factor", "0", -EINVAL, nullptr},
		{"sys/vm/watermark_scale_factor", "3000", 4, "3000\n"},
		{"sys/vm/min_unmapped_ratio", "101", -EINVAL, nullptr},
		{"sys/vm/percpu_pagelist_high_fraction", "7", -EINVAL, "0\n"},
		{"sys/vm/numa_zonelist_order", "x", -EINVAL, "Node\n"},
		{"sys/vm/numa_zonelist_order", "default", 7, "Node\n"},
	};

	KTEST_ASSERT(t, !IS_ERR(mnt));
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, write_and_restore(mnt, c.path, c.written, after, sizeof(after)), c.result);
		if (c.after)
			KTEST_EXPECT_EQ(t, strcmp(after, c.after), 0);
	}
	kern_unmount(mnt);
}

KTEST(sysctl, a_command_line_word_sets_a_kernel_setting)
{
	struct vfsmount *proc_mnt = nullptr, *mnt = proc_fixture::mount();
	char word[] = "sysctl.kernel.printk_delay", value[] = "3", buf[16];
	struct file *f;

	KTEST_ASSERT(t, !IS_ERR(mnt));
	KTEST_EXPECT_EQ(t, process_sysctl_arg(word, value, "test", &proc_mnt), 0);
	f = proc_fixture::open(mnt, "sys/kernel/printk_delay", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	proc_fixture::read_all(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, strcmp(buf, "3\n"), 0);
	write_text(f, "0");
	filp_close(f, nullptr);
	if (proc_mnt)
		kern_unmount(proc_mnt);
	kern_unmount(mnt);
}

/* A handler that can be held inside a read. */
static struct {
	struct completion in_handler, let_go;
	struct completion read_done, unregister_done;
	struct ctl_table_header *header;
	struct file *file;
	ssize_t read_result;
	bool unregistered;
} slow;

static int slow_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	complete(&slow.in_handler);
	wait_for_completion(&slow.let_go);
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

static const struct ctl_table slow_table[] = {
	{.procname = "slow", .data = &ranged, .maxlen = sizeof(int), .mode = 0644, .proc_handler = slow_handler},
};

static int slow_reader(void *data)
{
	char buf[16];
	loff_t pos = 0;

	slow.read_result = kernel_read(slow.file, buf, sizeof(buf), &pos);
	complete(&slow.read_done);
	return 0;
}

static int slow_unregister(void *data)
{
	unregister_sysctl_table(slow.header);
	WRITE_ONCE(slow.unregistered, true);
	complete(&slow.unregister_done);
	return 0;
}

KTEST(sysctl, unregistering_waits_for_a_read_in_its_handler)
{
	struct vfsmount *mnt = proc_fixture::mount();

	KTEST_ASSERT(t, !IS_ERR(mnt));
	init_completion(&slow.in_handler);
	init_completion(&slow.let_go);
	init_completion(&slow.read_done);
	init_completion(&slow.unregister_done);
	slow.unregistered = false;
	ranged = 8;
	slow.header = register_sysctl("ktest_slow", slow_table);
	KTEST_ASSERT(t, slow.header);
	slow.file = proc_fixture::open(mnt, "sys/ktest_slow/slow", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(slow.file));

	KTEST_ASSERT(t, !IS_ERR(kthread_run(slow_reader, nullptr, "ktest_sysreader")));
	wait_for_completion(&slow.in_handler);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(slow_unregister, nullptr, "ktest_sysunreg")));

	// However long the handler takes, unregistration stays behind it.
	msleep(50);
	KTEST_EXPECT(t, !READ_ONCE(slow.unregistered));
	complete(&slow.let_go);
	wait_for_completion(&slow.read_done);
	wait_for_completion(&slow.unregister_done);
	KTEST_EXPECT_EQ(t, slow.read_result, 2l);
	KTEST_EXPECT_EQ(t, filp_close(slow.file, nullptr), 0);
	kern_unmount(mnt);
}
