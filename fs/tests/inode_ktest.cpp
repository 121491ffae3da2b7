// In-kernel tests of the inode cache on a bare super block: caching and
// eviction at the last iput, lookup by key, and concurrent creation.
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/timer.h>

#include "dcache_fixture.h"

using namespace dcache_fixture;

namespace inode_ktest {

static int test_key(struct inode *inode, void *data) { return inode->i_ino == *(unsigned long *)data; }

static int set_key(struct inode *inode, void *data)
{
	inode->i_ino = *(unsigned long *)data;
	return 0;
}

struct finder {
	struct super_block *sb;
	unsigned long ino;
	struct inode *got;
	bool was_new;
	struct completion started;
	struct completion done;
};

static int find_fn(void *arg)
{
	auto *f = (struct finder *)arg;
	complete(&f->started);
	f->got = iget_locked(f->sb, f->ino);
	f->was_new = f->got && (f->got->i_state & I_NEW);
	complete(&f->done);
	return 0;
}

static void start_finder(struct finder *f, struct super_block *sb, unsigned long ino)
{
	f->sb = sb;
	f->ino = ino;
	f->got = nullptr;
	init_completion(&f->started);
	init_completion(&f->done);
	(void)kthread_run(find_fn, f, "ktest-iget");
	wait_for_completion(&f->started);
	msleep(20);
}

} // namespace inode_ktest

using namespace inode_ktest;

KTEST(inode, cached_until_unlinked_then_evicted_at_last_iput)
{
	struct test_sb *ts = test_sb_create();
	KTEST_ASSERT(t, ts);
	unsigned long key = 4242;

	struct inode *inode = iget5_locked(ts->sb, key, test_key, set_key, &key);
	KTEST_ASSERT(t, inode);
	KTEST_EXPECT(t, inode->i_state & I_NEW);
	inode->i_mode = S_IFREG | 0644;
	unlock_new_inode(inode);
	iput(inode);

	/* Linked and on an active super block: it stays cached. */
	KTEST_EXPECT_EQ(t, ts->evicted, 0);
	struct inode *again = ilookup5(ts->sb, key, test_key, &key);
	KTEST_EXPECT(t, again == inode);
	struct inode *by_ino = ilookup(ts->sb, key);
	KTEST_EXPECT(t, by_ino == inode);
	iput(by_ino);

	/* The last link goes: the last iput evicts. */
	clear_nlink(inode);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ts->sb->s_remove_count), 1l);
	iput(again);
	KTEST_EXPECT_EQ(t, ts->evicted, 1);
	KTEST_EXPECT_EQ(t, ts->last_evicted_ino, key);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ts->sb->s_remove_count), 0l);
	KTEST_EXPECT(t, ilookup(ts->sb, key) == nullptr);

	test_sb_destroy(ts);
}

KTEST(inode, lookup_while_new_waits_and_discard_makes_the_waiter_create)
{
	struct test_sb *ts = test_sb_create();
	KTEST_ASSERT(t, ts);
	static struct finder f;

	struct inode *first = iget_locked(ts->sb, 77);
	KTEST_ASSERT(t, first);
	KTEST_EXPECT(t, first->i_state & I_NEW);

	/* A concurrent finder sleeps while the inode is being set up... */
	start_finder(&f, ts->sb, 77);
	KTEST_EXPECT(t, !completion_done(&f.done));

	/* ...and, when set-up is given up, creates a fresh one itself. */
	remove_inode_hash(first);
	discard_new_inode(first);
	wait_for_completion(&f.done);
	KTEST_ASSERT(t, f.got);
	KTEST_EXPECT(t, f.was_new);
	f.got->i_mode = S_IFREG | 0600;
	unlock_new_inode(f.got);

	/* The next finder gets the finished inode at once. */
	start_finder(&f, ts->sb, 77);
	wait_for_completion(&f.done);
	KTEST_EXPECT(t, !f.was_new);
	struct inode *second = f.got;
	KTEST_EXPECT(t, ilookup(ts->sb, 77) == second);
	iput(second);
	iput(second);
	iput(second);

	test_sb_destroy(ts);
}

KTEST(inode, insert_locked_refuses_a_live_number_and_skips_nothing_else)
{
	struct test_sb *ts = test_sb_create();
	KTEST_ASSERT(t, ts);

	struct inode *a = new_inode(ts->sb);
	struct inode *b = new_inode(ts->sb);
	KTEST_ASSERT(t, a && b);
	a->i_ino = b->i_ino = 9001;
	KTEST_EXPECT_EQ(t, insert_inode_locked(a), 0);
	/* a is still being created: b is refused without sleeping. */
	KTEST_EXPECT_EQ(t, insert_inode_locked(b), -EBUSY);
	/* Finders fail rather than wait on an inode being created. */
	KTEST_EXPECT(t, ilookup(ts->sb, 9001) == nullptr);
	unlock_new_inode(a);
	KTEST_EXPECT_EQ(t, insert_inode_locked(b), -EBUSY);

	iput(b);
	clear_nlink(a);
	iput(a);
	KTEST_EXPECT(t, ilookup(ts->sb, 9001) == nullptr);
	test_sb_destroy(ts);
}

KTEST(inode, unique_numbers)
{
	struct test_sb *ts = test_sb_create();
	KTEST_ASSERT(t, ts);

	unsigned long first = iunique(ts->sb, 1u << 30);
	KTEST_EXPECT(t, first > (1ul << 30));
	struct inode *inode = iget_locked(ts->sb, first + 1);
	KTEST_ASSERT(t, inode);
	unlock_new_inode(inode);
	/* The next candidate is taken: iunique skips it. */
	KTEST_EXPECT_EQ(t, iunique(ts->sb, 1u << 30), first + 2);
	clear_nlink(inode);
	iput(inode);

	for (int i = 0; i < 3000; i++)
		KTEST_ASSERT(t, get_next_ino() != 0);
	test_sb_destroy(ts);
}
