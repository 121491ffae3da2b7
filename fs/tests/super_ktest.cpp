// In-kernel tests of superblocks: the search-or-create step finds an
// instance by its key and makes one otherwise, refuses sharing when told
// to, leaves the context its data when set fails, and the last active
// reference (only the last) shuts the instance down, after which the key
// makes a fresh one.
#include <korvu/barrier.h>
#include <korvu/bitops.h>
#include <korvu/find.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/rwsem.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>
#include <korvu/wait_bit.h>

namespace super_ktest {

static int kills;

static void tsb_kill_sb(struct super_block *sb)
{
	kills++;
	kill_anon_super(sb);
}

static int tsb_init_fs_context(struct fs_context *fc)
{
	static const struct fs_context_operations ops = {};
	fc->ops = &ops;
	return 0;
}

static struct file_system_type tsb_type = {
	.name = "ktest_sb",
	.init_fs_context = tsb_init_fs_context,
	.kill_sb = tsb_kill_sb,
};

static int fail_set(struct super_block *sb, struct fs_context *fc) { return -ENOSPC; }

/* What the tree-getting step does once the file system is set up. */
static void make_born(struct super_block *sb)
{
	smp_store_release(&sb->s_flags, sb->s_flags | SB_BORN);
	smp_mb();
	wake_up_var(&sb->s_flags);
	up_write(&sb->s_umount);
}

static struct super_block *get_keyed(struct fs_context *fc, void *key)
{
	fc->s_fs_info = key;
	return sget_fc(fc, test_keyed_super, set_anon_super_fc);
}

KTEST(super, sget_fc_finds_by_key_and_last_reference_kills_once)
{
	static int key_a, key_b;
	struct fs_context *fc = fs_context_for_mount(&tsb_type, 0);
	KTEST_ASSERT(t, !IS_ERR(fc));
	kills = 0;

	struct super_block *a = get_keyed(fc, &key_a);
	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_EXPECT_EQ(t, a->s_fs_info, (void *)&key_a);
	KTEST_EXPECT_EQ(t, fc->s_fs_info, (void *)nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&a->s_active), 1);
	KTEST_EXPECT_EQ(t, MAJOR(a->s_dev), 0u);
	KTEST_EXPECT_STREQ(t, a->s_id, "ktest_sb");
	KTEST_EXPECT(t, !down_read_trylock(&a->s_umount)); /* the creator holds it */
	make_born(a);

	/* The same key finds it again, locked, with a second active reference. */
	struct super_block *again = get_keyed(fc, &key_a);
	KTEST_ASSERT_EQ(t, again, a);
	KTEST_EXPECT_EQ(t, atomic_read(&a->s_active), 2);
	up_write(&a->s_umount);

	/* Another key makes another instance with another number. */
	struct super_block *b = get_keyed(fc, &key_b);
	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT_NE(t, b, a);
	KTEST_EXPECT_NE(t, b->s_dev, a->s_dev);
	make_born(b);

	/* An exclusive request never shares. */
	fc->exclusive = true;
	KTEST_EXPECT_EQ(t, PTR_ERR(get_keyed(fc, &key_a)), -EBUSY);
	fc->exclusive = false;

	/* A failing set leaves the data with the context. */
	static int key_c;
	fc->s_fs_info = &key_c;
	KTEST_EXPECT_EQ(t, PTR_ERR(sget_fc(fc, test_keyed_super, fail_set)), -ENOSPC);
	KTEST_EXPECT_EQ(t, fc->s_fs_info, (void *)&key_c);

	deactivate_super(a);
	KTEST_EXPECT_EQ(t, kills, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&a->s_active), 1);
	deactivate_super(a);
	KTEST_EXPECT_EQ(t, kills, 1);

	/* Dead and off the type's list: the key now makes a fresh instance. */
	struct super_block *fresh = get_keyed(fc, &key_a);
	KTEST_ASSERT(t, !IS_ERR(fresh));
	KTEST_EXPECT_EQ(t, atomic_read(&fresh->s_active), 1);
	make_born(fresh);

	deactivate_super(fresh);
	deactivate_super(b);
	KTEST_EXPECT_EQ(t, kills, 3);
	fc->s_fs_info = nullptr;
	put_fs_context(fc);
}

static void count_visit(struct super_block *sb, void *arg)
{
	if (sb->s_type == &tsb_type)
		(*static_cast<int *>(arg))++;
}

KTEST(super, iteration_visits_live_instances_of_the_type)
{
	static int keys[3];
	struct fs_context *fc = fs_context_for_mount(&tsb_type, 0);
	KTEST_ASSERT(t, !IS_ERR(fc));

	struct super_block *sbs[3];
	for (int i = 0; i < 3; i++) {
		sbs[i] = get_keyed(fc, &keys[i]);
		KTEST_ASSERT(t, !IS_ERR(sbs[i]));
		make_born(sbs[i]);
	}

	int seen = 0;
	iterate_supers(count_visit, &seen);
	KTEST_EXPECT_EQ(t, seen, 3);
	seen = 0;
	iterate_supers_type(&tsb_type, count_visit, &seen);
	KTEST_EXPECT_EQ(t, seen, 3);

	/* A device number finds its instance, locked and pinned. */
	struct super_block *found = user_get_super(sbs[1]->s_dev, false);
	KTEST_EXPECT_EQ(t, found, sbs[1]);
	if (found)
		drop_super(found);

	dev_t gone = sbs[2]->s_dev;
	deactivate_super(sbs[2]);
	seen = 0;
	__iterate_supers(count_visit, &seen, SUPER_ITER_REVERSE | SUPER_ITER_EXCL);
	KTEST_EXPECT_EQ(t, seen, 2);
	KTEST_EXPECT_EQ(t, user_get_super(gone, false), (struct super_block *)nullptr);

	deactivate_super(sbs[0]);
	deactivate_super(sbs[1]);
	fc->s_fs_info = nullptr;
	put_fs_context(fc);
}

KTEST(super, anon_numbers_run_out_with_emfile_and_come_back)
{
	const unsigned int max_minor = (1U << MINORBITS) - 1;
	/* The minors this case took, so that it frees only its own. */
	auto *mine = static_cast<unsigned long *>(vzalloc(BITS_TO_LONGS(max_minor + 1) * sizeof(long)));
	KTEST_ASSERT(t, mine != nullptr);

	dev_t d;
	unsigned int taken = 0;
	while (get_anon_bdev(&d) == 0) {
		KTEST_EXPECT_EQ(t, MAJOR(d), 0u);
		__set_bit(MINOR(d), mine);
		taken++;
	}
	KTEST_EXPECT_EQ(t, get_anon_bdev(&d), -EMFILE);
	KTEST_EXPECT_GT(t, taken, max_minor / 2);
	KTEST_EXPECT(t, !test_bit(0, mine));

	/* A freed number is the next one handed out. */
	unsigned int some = find_next_bit(mine, max_minor + 1, max_minor / 2);
	KTEST_ASSERT(t, some <= max_minor);
	free_anon_bdev(MKDEV(0, some));
	KTEST_EXPECT_EQ(t, get_anon_bdev(&d), 0);
	KTEST_EXPECT_EQ(t, MINOR(d), some);

	for (unsigned int minor = find_first_bit(mine, max_minor + 1); minor <= max_minor;
	     minor = find_next_bit(mine, max_minor + 1, minor + 1))
		free_anon_bdev(MKDEV(0, minor));
	vfree(mine);
}

} // namespace super_ktest
