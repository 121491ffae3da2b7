// In-kernel tests of freezing and reconfiguring super blocks: a writer
// blocks while the super block is frozen and runs once it is thawed;
// kernel and user-space freezes nest by the rules of each holder; a
// read-only super block freezes without taking any level and thaws
// without the file system's unfreeze; a failed thaw keeps it frozen; and
// reconfiguration refuses what it must, forces a read-only switch past a
// failing file system, and leaves s_readonly_remount clear.
#include <korvu/atomic.h>
#include <korvu/barrier.h>
#include <korvu/completion.h>
#include <korvu/dcache.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/ktest.h>
#include <korvu/kthread.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/stat.h>
#include <korvu/wait_bit.h>

#include "freeze_writer.h"

namespace super_freeze_ktest {

static int freezes, unfreezes, unfreeze_error, reconfigures, reconfigure_error;

static int tf_freeze_fs(struct super_block *) { return ++freezes, 0; }

static int tf_unfreeze_fs(struct super_block *)
{
	if (unfreeze_error)
		return unfreeze_error;
	return ++unfreezes, 0;
}

static const struct super_operations tf_sops = {
	.freeze_fs = tf_freeze_fs,
	.unfreeze_fs = tf_unfreeze_fs,
};

static int tf_reconfigure(struct fs_context *)
{
	reconfigures++;
	return reconfigure_error;
}

static int tf_init_fs_context(struct fs_context *fc)
{
	static const struct fs_context_operations ops = {.reconfigure = tf_reconfigure};
	fc->ops = &ops;
	return 0;
}

static struct file_system_type tf_type = {
	.name = "ktest_freeze",
	.init_fs_context = tf_init_fs_context,
	.kill_sb = kill_anon_super,
};

/* A born instance with a root, as a mount leaves it. */
static struct super_block *make_sb(struct ktest *t, unsigned long flags)
{
	static int key;
	struct fs_context *fc = fs_context_for_mount(&tf_type, (unsigned int)flags);
	if (IS_ERR(fc))
		return nullptr;
	fc->s_fs_info = &key;
	struct super_block *sb = sget_fc(fc, nullptr, set_anon_super_fc);
	put_fs_context(fc);
	if (IS_ERR(sb))
		return nullptr;
	sb->s_op = &tf_sops;
	sb->s_flags |= flags | SB_ACTIVE;
	smp_store_release(&sb->s_flags, sb->s_flags | SB_BORN);
	smp_mb();
	wake_up_var(&sb->s_flags);
	up_write(&sb->s_umount);
	freezes = unfreezes = unfreeze_error = reconfigures = reconfigure_error = 0;
	(void)t;
	return sb;
}

KTEST(super_freeze, writers_wait_until_thawed)
{
	struct super_block *sb = make_sb(t, 0);
	KTEST_ASSERT(t, sb != nullptr);
	KTEST_ASSERT_EQ(t, freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (unsigned short)SB_FREEZE_COMPLETE);
	KTEST_EXPECT_EQ(t, freezes, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 2); /* the freeze holds one */
	KTEST_EXPECT(t, !sb_start_write_trylock(sb));

	freeze_writer::writer w;
	KTEST_EXPECT(t, w.start_and_find_blocked(sb));
	KTEST_ASSERT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KTEST_EXPECT(t, w.finish());
	KTEST_EXPECT_EQ(t, unfreezes, 1);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (unsigned short)SB_UNFROZEN);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
	KTEST_EXPECT(t, sb_start_write_trylock(sb));
	sb_end_write(sb);
	/* Thawing what is not frozen is refused. */
	KTEST_EXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL);
	deactivate_super(sb);
}

KTEST(super_freeze, holders_nest_by_their_rules)
{
	constexpr auto U = FREEZE_HOLDER_USERSPACE, K = FREEZE_HOLDER_KERNEL;
	constexpr auto UN = (enum freeze_holder)(FREEZE_HOLDER_USERSPACE | FREEZE_MAY_NEST);
	/* Each row: the freezes taken in turn with their results, then the
	 * thaws in turn with theirs; the last thaw must be the one that
	 * unfreezes. */
	struct row {
		const char *name;
		enum freeze_holder freeze[2];
		int freeze_result[2];
		enum freeze_holder thaw[2];
		int thaws;
	} rows[] = {
		{"second user freeze without nesting", {U, U}, {0, -EBUSY}, {U}, 1},
		{"second user freeze nesting", {U, UN}, {0, 0}, {U, U}, 2},
		{"kernel and user freezes coexist", {K, U}, {0, 0}, {K, U}, 2},
	};
	for (const row &r : rows) {
		struct super_block *sb = make_sb(t, 0);
		KTEST_ASSERT(t, sb != nullptr);
		for (int i = 0; i < 2; i++)
			KTEST_EXPECT_EQ(t, freeze_super(sb, r.freeze[i]), r.freeze_result[i]);
		KTEST_EXPECT_EQ(t, freezes, 1);
		for (int i = 0; i < r.thaws; i++) {
			KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (unsigned short)SB_FREEZE_COMPLETE);
			KTEST_EXPECT_EQ(t, thaw_super(sb, r.thaw[i]), 0);
		}
		KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (unsigned short)SB_UNFROZEN);
		KTEST_EXPECT_EQ(t, unfreezes, 1);
		KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
		deactivate_super(sb);
	}
}

KTEST(super_freeze, read_only_and_failed_thaw)
{
	/* Read-only: no level taken, no file-system callback either way. */
	struct super_block *sb = make_sb(t, SB_RDONLY);
	KTEST_ASSERT(t, sb != nullptr);
	KTEST_ASSERT_EQ(t, freeze_super(sb, FREEZE_HOLDER_KERNEL), 0);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (unsigned short)SB_FREEZE_COMPLETE);
	KTEST_EXPECT_EQ(t, freezes, 0);
	KTEST_EXPECT(t, sb_start_write_trylock(sb));
	sb_end_write(sb);
	KTEST_EXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_KERNEL), 0);
	KTEST_EXPECT_EQ(t, unfreezes, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
	deactivate_super(sb);

	/* A file system that cannot thaw stays frozen, its count kept. */
	sb = make_sb(t, 0);
	KTEST_ASSERT(t, sb != nullptr);
	KTEST_ASSERT_EQ(t, freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	unfreeze_error = -EIO;
	KTEST_EXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EIO);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (unsigned short)SB_FREEZE_COMPLETE);
	KTEST_EXPECT_EQ(t, sb->s_writers.freeze_ucount, 1);
	KTEST_EXPECT(t, !sb_start_write_trylock(sb));
	unfreeze_error = 0;
	KTEST_EXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (unsigned short)SB_UNFROZEN);
	deactivate_super(sb);
}

/* reconfigure_super as a remount runs it: with s_umount held. */
static int reconfigure(struct super_block *sb, unsigned int flags, unsigned int mask)
{
	struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, flags, mask);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	down_write(&sb->s_umount);
	int ret = reconfigure_super(fc);
	up_write(&sb->s_umount);
	put_fs_context(fc);
	return ret;
}

KTEST(super_freeze, reconfiguration_rules)
{
	struct super_block *sb = make_sb(t, 0);
	KTEST_ASSERT(t, sb != nullptr);
	/* fs_context_for_reconfigure needs a root dentry. */
	struct inode *root = new_inode(sb);
	KTEST_ASSERT(t, root != nullptr);
	root->i_mode = S_IFDIR | 0755;
	sb->s_root = d_make_root(root);
	KTEST_ASSERT(t, sb->s_root != nullptr);

	/* A flag outside the reconfigurable set. */
	KTEST_EXPECT_EQ(t, reconfigure(sb, 0, SB_DIRSYNC | SB_RDONLY), -EINVAL);
	KTEST_EXPECT_EQ(t, reconfigures, 0);

	/* Frozen: refused. */
	KTEST_ASSERT_EQ(t, freeze_super(sb, FREEZE_HOLDER_KERNEL), 0);
	KTEST_EXPECT_EQ(t, reconfigure(sb, SB_RDONLY, SB_RDONLY), -EBUSY);
	KTEST_ASSERT_EQ(t, thaw_super(sb, FREEZE_HOLDER_KERNEL), 0);

	/* The file system refuses a plain read-only switch: nothing changes. */
	reconfigure_error = -EIO;
	KTEST_EXPECT_EQ(t, reconfigure(sb, SB_RDONLY, SB_RDONLY), -EIO);
	KTEST_EXPECT(t, !(sb->s_flags & SB_RDONLY));
	KTEST_EXPECT_EQ(t, sb->s_readonly_remount, 0);

	/* Forced, it goes read-only anyway, with the warning. */
	ktest_expect_warnings(t, 1);
	KTEST_EXPECT_EQ(t, reconfigure(sb, SB_RDONLY | SB_FORCE, SB_RDONLY), 0);
	KTEST_EXPECT(t, sb->s_flags & SB_RDONLY);
	KTEST_EXPECT_EQ(t, sb->s_readonly_remount, 0);

	/* Back to read-write, then a change of SB_SYNCHRONOUS alone. */
	reconfigure_error = 0;
	KTEST_EXPECT_EQ(t, reconfigure(sb, 0, SB_RDONLY), 0);
	KTEST_EXPECT(t, !(sb->s_flags & SB_RDONLY));
	KTEST_EXPECT_EQ(t, reconfigure(sb, SB_SYNCHRONOUS, SB_SYNCHRONOUS), 0);
	KTEST_EXPECT(t, sb->s_flags & SB_SYNCHRONOUS);
	KTEST_EXPECT(t, !(sb->s_flags & SB_RDONLY));
	KTEST_EXPECT_EQ(t, reconfigures, 4);
	deactivate_super(sb);
}

} // namespace super_freeze_ktest
