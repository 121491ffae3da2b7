// In-kernel tests of the dentry cache on a bare super block: pruning under
// memory pressure, renames, and parallel lookups of one name.
#include <korvu/completion.h>
#include <korvu/dcache.h>
#include <korvu/timer.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/shrinker.h>
#include <korvu/string.h>
#include <korvu/wait.h>

#include "dcache_fixture.h"

using namespace dcache_fixture;

namespace dcache_ktest {

static struct dentry *lookup_name(struct dentry *parent, const char *name)
{
	struct qstr q = QSTR_INIT(name, (u32)strlen(name));
	return d_hash_and_lookup(parent, &q);
}

/* The super block's cache is pruned through a registered shrinker, as
 * reclaim would do it. */
static unsigned long sb_count(struct shrinker *s, struct shrink_control *sc)
{
	auto *sb = (struct super_block *)s->private_data;
	return list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
}

static unsigned long sb_scan(struct shrinker *s, struct shrink_control *sc)
{
	return (unsigned long)prune_dcache_sb((struct super_block *)s->private_data, sc);
}

} // namespace dcache_ktest

using namespace dcache_ktest;

KTEST(dcache, memory_pressure_frees_unused_dentries_and_keeps_used_ones)
{
	struct test_sb *ts = test_sb_create();
	KTEST_ASSERT(t, ts);
	struct shrinker *s = shrinker_alloc(0, "ktest-dcache");
	KTEST_ASSERT(t, s);
	s->count_objects = sb_count;
	s->scan_objects = sb_scan;
	s->private_data = ts->sb;
	shrinker_register(s);

	char name[16];
	for (int i = 0; i < 20; i++) {
		snprintf(name, sizeof(name), "f%d", i);
		struct dentry *d = test_child(ts->root, name, test_inode(ts, S_IFREG | 0644));
		KTEST_ASSERT(t, d);
		dput(d);
	}
	KTEST_EXPECT_EQ(t, list_lru_count(&ts->sb->s_dentry_lru), 20ul);
	/* Used again after it went on the LRU, and still held. */
	struct dentry *held = lookup_name(ts->root, "f7");
	KTEST_ASSERT(t, held);
	/* Used again and released: a second chance on the next scan. */
	dput(lookup_name(ts->root, "f3"));

	/* One pass over the LRU. */
	struct shrink_control sc = {.gfp_mask = GFP_KERNEL, .nid = 0, .nr_to_scan = 20};
	prune_dcache_sb(ts->sb, &sc);

	KTEST_EXPECT_EQ(t, ts->evicted, 18);
	struct dentry *d = lookup_name(ts->root, "f0");
	KTEST_EXPECT(t, d == nullptr);
	dput(d);
	d = lookup_name(ts->root, "f7");
	KTEST_EXPECT(t, d == held);
	dput(d);
	KTEST_EXPECT(t, !(held->d_flags & D_LRU_LIST));

	/* Memory pressure through the registered shrinker takes the
	 * referenced one now; the held one stays. */
	shrink_slab(GFP_KERNEL, 0, nullptr, 0);
	KTEST_EXPECT_EQ(t, ts->evicted, 19);
	d = lookup_name(ts->root, "f3");
	KTEST_EXPECT(t, d == nullptr);
	dput(d);
	d = lookup_name(ts->root, "f7");
	KTEST_EXPECT(t, d == held);
	dput(d);

	dput(held);
	shrinker_free(s);
	test_sb_destroy(ts);
}

KTEST(dcache, unlink_and_invalidate_and_the_last_child_taking_its_parent)
{
	struct test_sb *ts = test_sb_create();
	KTEST_ASSERT(t, ts);

	struct dentry *dir = test_child(ts->root, "dir", test_inode(ts, S_IFDIR | 0755));
	KTEST_ASSERT(t, dir);
	struct dentry *file = test_child(dir, "file", test_inode(ts, S_IFREG | 0644));
	KTEST_ASSERT(t, file);

	/* Unlinking by the only holder leaves a hashed negative entry. */
	d_delete(file);
	KTEST_EXPECT(t, d_is_negative(file));
	KTEST_EXPECT(t, !d_unhashed(file));
	KTEST_EXPECT_EQ(t, ts->evicted, 1);
	dput(file);

	/* Invalidating the directory frees its cached child, after which the
	 * last dput kills the directory itself. */
	struct inode *dir_inode = dir->d_inode;
	ihold(dir_inode);
	d_invalidate(dir);
	KTEST_EXPECT(t, d_unhashed(dir));
	KTEST_EXPECT_EQ(t, d_count(dir), 1u);
	dput(dir);
	KTEST_EXPECT(t, hlist_empty(&dir_inode->i_dentry));
	iput(dir_inode);

	/* An unhashed directory pinned only by its child dies with it. */
	struct dentry *dir2 = test_child(ts->root, "dir2", test_inode(ts, S_IFDIR | 0755));
	KTEST_ASSERT(t, dir2);
	struct dentry *file2 = test_child(dir2, "file2", test_inode(ts, S_IFREG | 0644));
	KTEST_ASSERT(t, file2);
	struct inode *dir2_inode = dir2->d_inode;
	ihold(dir2_inode);
	d_drop(dir2);
	dput(dir2);
	KTEST_EXPECT(t, !hlist_empty(&dir2_inode->i_dentry));
	d_drop(file2);
	dput(file2);
	KTEST_EXPECT(t, hlist_empty(&dir2_inode->i_dentry));
	iput(dir2_inode);

	test_sb_destroy(ts);
}

KTEST(dcache, move_takes_name_and_place_and_shares_long_names)
{
	struct test_sb *ts = test_sb_create();
	KTEST_ASSERT(t, ts);
	static const char long_name[] = "a-name-that-is-longer-than-the-inline-forty-bytes";

	struct dentry *a = test_child(ts->root, "a", test_inode(ts, S_IFDIR | 0755));
	struct dentry *b = test_child(ts->root, "b", test_inode(ts, S_IFDIR | 0755));
	KTEST_ASSERT(t, a && b);
	struct dentry *x = test_child(a, "x", test_inode(ts, S_IFREG | 0644));
	struct dentry *y = test_child(b, long_name, nullptr);
	KTEST_ASSERT(t, x && y);

	d_move(x, y);

	KTEST_EXPECT(t, x->d_parent == b);
	KTEST_EXPECT_EQ(t, x->d_name.len, (u32)strlen(long_name));
	/* One external name, now shared. */
	KTEST_EXPECT(t, x->d_name.name == y->d_name.name);
	KTEST_EXPECT(t, d_unhashed(y));
	struct dentry *found = lookup_name(b, long_name);
	KTEST_EXPECT(t, found == x);
	dput(found);
	found = lookup_name(a, "x");
	KTEST_EXPECT(t, found == nullptr);
	dput(found);

	/* The name stays valid for whichever of the two goes last. */
	dput(y);
	KTEST_EXPECT(t, memcmp(x->d_name.name, long_name, sizeof(long_name)) == 0);

	/* An exchange swaps inline names of different lengths exactly. */
	struct dentry *p = test_child(a, "p", test_inode(ts, S_IFREG | 0644));
	struct dentry *q = test_child(b, "quite-long-q", test_inode(ts, S_IFREG | 0644));
	KTEST_ASSERT(t, p && q);
	u32 p_hash = p->d_name.hash, q_hash = q->d_name.hash;
	d_exchange(p, q);
	KTEST_EXPECT(t, p->d_parent == b && q->d_parent == a);
	KTEST_EXPECT(t, strcmp((const char *)p->d_name.name, "quite-long-q") == 0);
	KTEST_EXPECT(t, strcmp((const char *)q->d_name.name, "p") == 0);
	KTEST_EXPECT_EQ(t, p->d_name.hash, q_hash);
	KTEST_EXPECT_EQ(t, q->d_name.hash, p_hash);
	found = lookup_name(b, "quite-long-q");
	KTEST_EXPECT(t, found == p);
	dput(found);

	dput(p);
	dput(q);
	dput(x);
	dput(a);
	dput(b);
	test_sb_destroy(ts);
}

KTEST(dcache, splicing_a_directory_alias_that_is_an_ancestor_is_a_loop)
{
	struct test_sb *ts = test_sb_create();
	KTEST_ASSERT(t, ts);

	struct dentry *dir = test_child(ts->root, "dir", test_inode(ts, S_IFDIR | 0755));
	KTEST_ASSERT(t, dir);
	struct dentry *sub = d_alloc_name(dir, "sub");
	KTEST_ASSERT(t, sub);

	/* A lookup in dir that claims to find dir itself again. */
	ihold(dir->d_inode);
	struct dentry *res = d_splice_alias(dir->d_inode, sub);
	KTEST_EXPECT(t, IS_ERR(res) && PTR_ERR(res) == -ELOOP);

	dput(sub);
	dput(dir);
	test_sb_destroy(ts);
}

namespace dcache_ktest {

struct seeker {
	struct dentry *parent;
	struct dentry *got;
	bool in_lookup;
	struct completion started;
	struct completion done;
};

static DECLARE_WAIT_QUEUE_HEAD(unused_wq);

static struct dentry *begin_lookup(struct dentry *parent, struct wait_queue_head *wq);

static int seek_fn(void *arg)
{
	auto *s = (struct seeker *)arg;
	complete(&s->started);
	s->got = begin_lookup(s->parent, &unused_wq);
	s->in_lookup = !IS_ERR(s->got) && d_in_lookup(s->got);
	complete(&s->done);
	return 0;
}

/* Starts a second seeker of "same" in parent and gives it time to find
 * the lookup in progress. */
static bool start_seeker(struct seeker *s, struct dentry *parent)
{
	s->parent = parent;
	s->got = nullptr;
	init_completion(&s->started);
	init_completion(&s->done);
	if (IS_ERR(kthread_run(seek_fn, s, "ktest-seek")))
		return false;
	wait_for_completion(&s->started);
	msleep(20);
	return true;
}

static struct dentry *begin_lookup(struct dentry *parent, struct wait_queue_head *wq)
{
	struct qstr q = QSTR_INIT("same", 4);
	q.hash = full_name_hash(parent, "same", 4);
	return d_alloc_parallel(parent, &q, wq);
}

} // namespace dcache_ktest

KTEST(dcache, parallel_lookups_of_one_name_share_one_lookup)
{
	struct test_sb *ts = test_sb_create();
	KTEST_ASSERT(t, ts);
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	static struct seeker s;

	struct dentry *mine = begin_lookup(ts->root, &wq);
	KTEST_ASSERT(t, !IS_ERR(mine));
	KTEST_EXPECT(t, d_in_lookup(mine));

	/* A second seeker must wait for this lookup to end. */
	KTEST_ASSERT(t, start_seeker(&s, ts->root));
	KTEST_EXPECT(t, !completion_done(&s.done));

	/* Ending the lookup with a (negative) result hands it over. */
	d_add(mine, nullptr);
	wait_for_completion(&s.done);
	KTEST_EXPECT(t, s.got == mine);
	KTEST_EXPECT(t, !s.in_lookup);
	dput(s.got);
	dput(mine);

	test_sb_destroy(ts);
}

KTEST(dcache, failed_parallel_lookup_sends_the_waiter_to_look_up_itself)
{
	struct test_sb *ts = test_sb_create();
	KTEST_ASSERT(t, ts);
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	static struct seeker s;

	struct dentry *mine = begin_lookup(ts->root, &wq);
	KTEST_ASSERT(t, !IS_ERR(mine));
	KTEST_ASSERT(t, start_seeker(&s, ts->root));

	/* The lookup failed: the entry stays unhashed and the waiter gets a
	 * fresh in-lookup dentry of its own. */
	__d_lookup_unhash_wake(mine);
	dput(mine);
	wait_for_completion(&s.done);
	KTEST_ASSERT(t, !IS_ERR(s.got));
	KTEST_EXPECT(t, s.in_lookup);
	d_lookup_done(s.got);
	dput(s.got);

	test_sb_destroy(ts);
}
