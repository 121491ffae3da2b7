// In-kernel tests of the inode cache on a bare super block: caching and
// eviction at the last iput, lookup by key, concurrent creation, and the
// lock classes an inode's locks take from its file-system type.
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/lockdep.h>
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

/* Types of their own: the lock orders the case records stay known for
 * the rest of the boot, and no other code takes these classes. */
static struct file_system_type class_type_a = {.name = "ktest-classes-a"};
static struct file_system_type class_type_b = {.name = "ktest-classes-b"};

static struct test_sb *test_sb_of_type(struct file_system_type *type)
{
	struct test_sb *ts = test_sb_create();
	if (ts)
		ts->sb->s_type = type;
	return ts;
}

/* Takes both inodes' locks, outer first, with no nesting annotation. */
static void lock_in_turn(struct inode *outer, struct inode *inner)
{
	inode_lock(outer);
	inode_lock(inner);
	inode_unlock(inner);
	inode_unlock(outer);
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

/* A directory's inode lock is of its type's directory class, apart from
 * the type's other inodes (a directory listing faults on its user buffer
 * while a mapped file's lock is taken under the mapping lock); types are
 * apart from each other; files of one type share one class, so taking two
 * of them without the nested form is still reported. */
KTEST(inode, lock_classes_set_directories_and_types_apart)
{
	struct test_sb *a = test_sb_of_type(&class_type_a), *b = test_sb_of_type(&class_type_b);
	KTEST_ASSERT(t, a && b);

	/* Directories made known as they are bound to a dentry and as they
	 * are unlocked as new. */
	struct dentry *dir = test_child(a->root, "d", test_inode(a, S_IFDIR | 0755));
	struct dentry *f1 = test_child(a->root, "f1", test_inode(a, S_IFREG | 0644));
	struct dentry *f2 = test_child(a->root, "f2", test_inode(a, S_IFREG | 0644));
	struct dentry *g = test_child(b->root, "g", test_inode(b, S_IFREG | 0644));
	KTEST_ASSERT(t, dir && f1 && f2 && g);
	struct inode *cached_dir = iget_locked(a->sb, 1u << 30);
	KTEST_ASSERT(t, cached_dir);
	cached_dir->i_mode = S_IFDIR | 0755;
	unlock_new_inode(cached_dir);

	unsigned int before = lockdep_reports();
	lock_in_turn(d_inode(dir), d_inode(f1));
	lock_in_turn(cached_dir, d_inode(f2));
	lock_in_turn(d_inode(f1), d_inode(g));
	KTEST_EXPECT_EQ(t, lockdep_reports(), before);

	lock_in_turn(d_inode(f1), d_inode(f2));
	KTEST_EXPECT_EQ(t, lockdep_reports(), before + 1);
	ktest_expect_lock_reports(t, 1);

	clear_nlink(cached_dir);
	iput(cached_dir);
	dput(dir);
	dput(f1);
	dput(f2);
	dput(g);
	test_sb_destroy(a);
	test_sb_destroy(b);
}
