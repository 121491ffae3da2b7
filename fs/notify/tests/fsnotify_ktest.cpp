// In-kernel tests of the notification core on a bare super block: the
// bounded event queue with its single overflow event, merging, rename
// cookies, marks sorted by group priority, duplicate marks, the super
// block's count of watched objects, and delivery of a child's event to a
// directory mark and a file mark of one group.
#include <korvu/err.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/ktest.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../../tests/dcache_fixture.h"

using namespace dcache_fixture;

namespace fsnotify_ktest {

struct rec_event {
	struct fsnotify_event fse;
	u32 mask;
	bool named;
	char name[16];
};

/* What the recording backend was handed, mark by mark. */
struct delivery {
	struct fsnotify_mark *mark;
	u32 mask;
	bool named;
};

static struct delivery seen[8];
static int nseen;

static int rec_handle(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir,
		      const struct qstr *name, u32 cookie)
{
	if (nseen < 8)
		seen[nseen++] = {mark, mask, name != nullptr};
	return 0;
}

static void rec_free_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	kfree(container_of(event, struct rec_event, fse));
}

static void rec_free_mark(struct fsnotify_mark *mark) { kfree(mark); }

static const struct fsnotify_ops rec_ops = {
	.handle_event = nullptr,
	.handle_inode_event = rec_handle,
	.free_group_priv = nullptr,
	.freeing_mark = nullptr,
	.free_event = rec_free_event,
	.free_mark = rec_free_mark,
};

static struct fsnotify_event *new_event(u32 mask)
{
	auto *e = (struct rec_event *)kzalloc(sizeof(struct rec_event), GFP_KERNEL);

	if (!e)
		return nullptr;
	fsnotify_init_event(&e->fse);
	e->mask = mask;
	return &e->fse;
}

static struct fsnotify_group *new_group(enum fsnotify_group_prio prio, int flags)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&rec_ops, flags);

	if (IS_ERR(group))
		return nullptr;
	group->priority = prio;
	group->overflow_event = new_event(FSN_Q_OVERFLOW);
	return group;
}

static int insert(struct fsnotify_group *group, u32 mask)
{
	struct fsnotify_event *e = new_event(mask);
	int ret = fsnotify_insert_event(group, e, nullptr, nullptr);

	if (ret)
		fsnotify_destroy_event(group, e);
	return ret;
}

static u32 remove_first(struct fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	struct fsnotify_event *e = fsnotify_remove_first_event(group);
	spin_unlock(&group->notification_lock);
	if (!e)
		return 0;
	u32 mask = container_of(e, struct rec_event, fse)->mask;
	fsnotify_destroy_event(group, e);
	return mask;
}

static struct fsnotify_mark *add_mark(struct fsnotify_group *group, struct inode *inode, u32 mask, int *err)
{
	auto *mark = (struct fsnotify_mark *)kzalloc(sizeof(struct fsnotify_mark), GFP_KERNEL);

	if (!mark) {
		*err = -ENOMEM;
		return nullptr;
	}
	fsnotify_init_mark(mark, group);
	mark->mask = mask;
	*err = fsnotify_add_mark(mark, inode, FSNOTIFY_OBJ_TYPE_INODE, 0);
	/* Attached or not, the list holds what it needs: the case's
	 * reference goes. */
	fsnotify_put_mark(mark);
	return *err ? nullptr : mark;
}

static int merge_all(struct fsnotify_group *group, struct fsnotify_event *event) { return 1; }

KTEST(fsnotify, queue_holds_max_events_and_one_overflow)
{
	struct fsnotify_group *group = new_group(FSNOTIFY_PRIO_NORMAL, 0);

	KTEST_ASSERT(t, group && group->overflow_event);
	group->max_events = 2;
	KTEST_EXPECT_EQ(t, insert(group, 1), 0);
	KTEST_EXPECT_EQ(t, insert(group, 2), 0);
	KTEST_EXPECT_EQ(t, insert(group, 3), 2); /* the overflow event instead */
	KTEST_EXPECT_EQ(t, group->q_len, 3u);
	KTEST_EXPECT_EQ(t, insert(group, 4), 2); /* nothing more */
	KTEST_EXPECT_EQ(t, group->q_len, 3u);

	/* a merged event is not queued */
	struct fsnotify_event *e = new_event(5);
	KTEST_EXPECT_EQ(t, fsnotify_insert_event(group, e, merge_all, nullptr), 2);
	fsnotify_destroy_event(group, e);

	KTEST_EXPECT_EQ(t, remove_first(group), 1u);
	KTEST_EXPECT_EQ(t, remove_first(group), 2u);
	KTEST_EXPECT_EQ(t, remove_first(group), FSN_Q_OVERFLOW);
	KTEST_EXPECT_EQ(t, group->q_len, 0u);

	KTEST_EXPECT_EQ(t, insert(group, 6), 0);
	e = new_event(7);
	KTEST_EXPECT_EQ(t, fsnotify_insert_event(group, e, merge_all, nullptr), 1);
	fsnotify_destroy_event(group, e);
	KTEST_EXPECT_EQ(t, group->q_len, 1u);
	KTEST_EXPECT_EQ(t, insert(group, 8), 0);
	/* read, the overflow event may come again */
	KTEST_EXPECT_EQ(t, insert(group, 9), 2);
	KTEST_EXPECT_EQ(t, group->q_len, 3u);
	fsnotify_destroy_group(group);
}

KTEST(fsnotify, cookies_count_up_by_one)
{
	u32 a = fsnotify_get_cookie(), b = fsnotify_get_cookie();

	KTEST_EXPECT_EQ(t, b, a + 1);
}

KTEST(fsnotify, marks_are_sorted_by_priority_and_counted)
{
	struct test_sb *sb = test_sb_create();
	KTEST_ASSERT(t, sb);
	struct inode *inode = test_inode(sb, S_IFREG | 0644);
	struct fsnotify_group *g0 = new_group(FSNOTIFY_PRIO_NORMAL, 0);
	struct fsnotify_group *g2 = new_group(FSNOTIFY_PRIO_PRE_CONTENT, 0);
	struct fsnotify_group *g1 = new_group(FSNOTIFY_PRIO_CONTENT, FSNOTIFY_GROUP_DUPS);
	int err;

	KTEST_ASSERT(t, inode && g0 && g1 && g2);
	struct fsnotify_mark *m0 = add_mark(g0, inode, FSN_MODIFY, &err);
	struct fsnotify_mark *m2 = add_mark(g2, inode, FSN_OPEN_PERM, &err);
	struct fsnotify_mark *m1 = add_mark(g1, inode, FSN_ACCESS, &err);
	KTEST_ASSERT(t, m0 && m1 && m2);

	/* a second live mark of one group: only with duplicates allowed */
	KTEST_EXPECT(t, !add_mark(g0, inode, FSN_ATTRIB, &err));
	KTEST_EXPECT_EQ(t, err, -EEXIST);
	struct fsnotify_mark *m1b = add_mark(g1, inode, FSN_ATTRIB, &err);
	KTEST_EXPECT(t, m1b);

	struct fsnotify_mark *order[4] = {};
	int n = 0;
	struct fsnotify_mark *mark;
	hlist_for_each_entry(mark, &inode->i_fsnotify_marks->list, obj_list)
		if (n < 4)
			order[n++] = mark;
	KTEST_EXPECT_EQ(t, n, 4);
	KTEST_EXPECT(t, order[0] == m2);
	KTEST_EXPECT(t, order[1]->group == g1 && order[2]->group == g1);
	KTEST_EXPECT(t, order[3] == m0);
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, FSN_MODIFY | FSN_OPEN_PERM | FSN_ACCESS | FSN_ATTRIB);

	struct fsnotify_sb_info *info = fsnotify_sb_info(sb->sb);
	KTEST_ASSERT(t, info);
	/* one watched inode, and its pin */
	KTEST_EXPECT_EQ(t, atomic_long_read(&info->watched_objects[0]), 2);
	KTEST_EXPECT_EQ(t, atomic_long_read(&info->watched_objects[FSNOTIFY_PRIO_CONTENT]), 1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&info->watched_objects[FSNOTIFY_PRIO_PRE_CONTENT]), 1);

	/* the pre-content group goes: the counters follow the next mark */
	fsnotify_destroy_group(g2);
	KTEST_EXPECT_EQ(t, atomic_long_read(&info->watched_objects[FSNOTIFY_PRIO_PRE_CONTENT]), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&info->watched_objects[FSNOTIFY_PRIO_CONTENT]), 1);
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, FSN_MODIFY | FSN_ACCESS | FSN_ATTRIB);

	/* the last marks go: no mask, no pin, nothing watched */
	fsnotify_destroy_group(g1);
	fsnotify_destroy_group(g0);
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, 0u);
	KTEST_EXPECT(t, !inode->i_fsnotify_marks);
	KTEST_EXPECT_EQ(t, atomic_long_read(&info->watched_objects[0]), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&info->watched_objects[FSNOTIFY_PRIO_CONTENT]), 0);
	iput(inode);
	test_sb_destroy(sb);
}

KTEST(fsnotify, child_event_reaches_directory_and_file_marks)
{
	struct test_sb *sb = test_sb_create();
	KTEST_ASSERT(t, sb);
	struct inode *inode = test_inode(sb, S_IFREG | 0644);
	KTEST_ASSERT(t, inode);
	struct dentry *child = test_child(sb->root, "f", inode);
	struct fsnotify_group *group = new_group(FSNOTIFY_PRIO_NORMAL, 0);
	int err;

	KTEST_ASSERT(t, child && group);
	struct fsnotify_mark *dir_mark = add_mark(group, d_inode(sb->root), FSN_ACCESS | FSN_EVENT_ON_CHILD, &err);
	struct fsnotify_mark *file_mark = add_mark(group, inode, FSN_ACCESS, &err);
	KTEST_ASSERT(t, dir_mark && file_mark);
	/* a directory that starts watching its children flags them */
	KTEST_EXPECT(t, child->d_flags & D_PARENT_WATCHED);

	nseen = 0;
	fsnotify_change(child, FSN_ACCESS);
	KTEST_EXPECT_EQ(t, nseen, 2);
	KTEST_EXPECT(t, seen[0].mark == dir_mark && seen[0].named && seen[0].mask == (FSN_ACCESS | FSN_EVENT_ON_CHILD));
	KTEST_EXPECT(t, seen[1].mark == file_mark && !seen[1].named && seen[1].mask == FSN_ACCESS);

	/* the directory mark's ignore mask keeps it out, not the file's */
	dir_mark->ignore_mask = FSN_ACCESS;
	fsnotify_recalc_mask(dir_mark->connector);
	nseen = 0;
	fsnotify_change(child, FSN_ACCESS);
	KTEST_EXPECT_EQ(t, nseen, 0); /* one group: its ignore covers both */

	/* an event nobody asked for goes nowhere */
	nseen = 0;
	fsnotify_change(child, FSN_ATTRIB);
	KTEST_EXPECT_EQ(t, nseen, 0);

	fsnotify_destroy_group(group);
	dput(child);
	test_sb_destroy(sb);
}

} // namespace fsnotify_ktest
