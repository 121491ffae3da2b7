/* Marks and connectors.
 *
 * A mark is one group's watch on one object. Every watched object has one
 * connector; its list holds the object's marks sorted by group (highest
 * priority first, then by group address) so that dispatch can walk
 * several objects' lists in step, one group at a time.
 *
 * A mark holds one reference for as long as it is attached to its group
 * (FSN_MARK_ATTACHED) and stays on the object list until its last
 * reference goes; it is freed only after a grace period of
 * fsnotify_mark_srcu, so that dispatch may walk lists without locks.
 * A connector whose last mark went is detached from its object and freed
 * after a grace period as well.
 *
 * Lock order: group mark_mutex, mark lock, connector lock. The connector
 * lock guards the list, type, obj and flags; the object masks are written
 * under it and read without locks. */
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/wait_bit.h>
#include <korvu/workqueue.h>

#include "../mount.h"
#include "fsnotify.h"

DEFINE_SRCU(fsnotify_mark_srcu);
struct kmem_cache *fsnotify_mark_connector_cachep;

namespace {

DEFINE_SPINLOCK(destroy_lock);
LIST_HEAD(destroy_list);
struct fsnotify_mark_connector *connector_destroy_list;

void fsnotify_mark_destroy_workfn(struct work_struct *work);
void fsnotify_connector_destroy_workfn(struct work_struct *work);
DECLARE_DELAYED_WORK(reaper_work, fsnotify_mark_destroy_workfn);
DECLARE_WORK(connector_reaper_work, fsnotify_connector_destroy_workfn);

u32 *fsnotify_conn_mask_p(struct fsnotify_mark_connector *conn)
{
	switch (conn->type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return &((struct inode *)conn->obj)->i_fsnotify_mask;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return &real_mount((struct vfsmount *)conn->obj)->mnt_fsnotify_mask;
	case FSNOTIFY_OBJ_TYPE_SB:
		return &((struct super_block *)conn->obj)->s_fsnotify_mask;
	default:
		return nullptr;
	}
}

struct fsnotify_mark_connector **fsnotify_object_connp(void *obj, unsigned int obj_type)
{
	switch (obj_type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return &((struct inode *)obj)->i_fsnotify_marks;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return &real_mount((struct vfsmount *)obj)->mnt_fsnotify_marks;
	case FSNOTIFY_OBJ_TYPE_SB: {
		struct fsnotify_sb_info *info = fsnotify_sb_info((struct super_block *)obj);
		return info ? &info->sb_marks : nullptr;
	}
	default:
		return nullptr;
	}
}

/* The connector pointer of the object the connector belongs to. */
struct fsnotify_mark_connector **fsnotify_conn_connp(struct fsnotify_mark_connector *conn)
{
	return fsnotify_object_connp(conn->obj, conn->type);
}

struct super_block *fsnotify_object_sb(void *obj, unsigned int obj_type)
{
	switch (obj_type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return ((struct inode *)obj)->i_sb;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return ((struct vfsmount *)obj)->mnt_sb;
	case FSNOTIFY_OBJ_TYPE_SB:
		return (struct super_block *)obj;
	default:
		return nullptr;
	}
}

bool fsnotify_valid_obj_type(unsigned int type) { return type < FSNOTIFY_OBJ_TYPE_COUNT; }

atomic_long_t *fsnotify_sb_watched_objects(struct super_block *sb)
{
	return &fsnotify_sb_info(sb)->watched_objects[0];
}

void fsnotify_get_sb_watched_objects(struct super_block *sb) { atomic_long_inc(fsnotify_sb_watched_objects(sb)); }

void fsnotify_put_sb_watched_objects(struct super_block *sb)
{
	atomic_long_t *watched = fsnotify_sb_watched_objects(sb);

	/* The unmount waits for the count to reach 0. */
	if (atomic_long_dec_and_test(watched))
		wake_up_var(watched);
}

/* Counts the connector in its super block: watched or not, and at which
 * priority. Caller holds the connector lock. */
void fsnotify_update_sb_watchers(struct super_block *sb, struct fsnotify_mark_connector *conn)
{
	struct fsnotify_sb_info *sbinfo = fsnotify_sb_info(sb);
	/* A detached connector counts as empty, whatever marks still wait
	 * on it for their last reference. */
	struct fsnotify_mark *first =
		conn->obj ? hlist_entry_safe(conn->list.first, struct fsnotify_mark, obj_list) : nullptr;
	int is_watched = conn->flags & FSNOTIFY_CONN_FLAG_IS_WATCHED;
	int new_prio = first ? (int)first->group->priority : 0;

	for (int p = conn->prio + 1; p <= new_prio; p++)
		atomic_long_inc(&sbinfo->watched_objects[p]);
	for (int p = conn->prio; p > new_prio; p--)
		atomic_long_dec(&sbinfo->watched_objects[p]);
	conn->prio = (unsigned char)new_prio;

	if (first && !is_watched) {
		conn->flags |= FSNOTIFY_CONN_FLAG_IS_WATCHED;
		fsnotify_get_sb_watched_objects(sb);
	} else if (!first && is_watched) {
		conn->flags &= ~FSNOTIFY_CONN_FLAG_IS_WATCHED;
		fsnotify_put_sb_watched_objects(sb);
	}
}

/* Recomputes the object's mask; says whether some mark wants the inode
 * pinned. Caller holds the connector lock. */
bool __fsnotify_recalc_mask(struct fsnotify_mark_connector *conn)
{
	u32 new_mask = 0;
	bool want_iref = false;
	struct fsnotify_mark *mark;

	if (!fsnotify_valid_obj_type(conn->type))
		return false;
	hlist_for_each_entry(mark, &conn->list, obj_list)
	{
		if (!(mark->flags & FSN_MARK_ATTACHED))
			continue;
		new_mask |= fsnotify_calc_mask(mark);
		if (conn->type == FSNOTIFY_OBJ_TYPE_INODE && !(mark->flags & FSN_MARK_NO_IREF))
			want_iref = true;
	}
	WRITE_ONCE(*fsnotify_conn_mask_p(conn), new_mask);
	return want_iref;
}

/* Takes or gives up the connector's pin on its inode. A pin given up is
 * handed back for the caller to drop once the connector lock is released. */
struct inode *fsnotify_update_iref(struct fsnotify_mark_connector *conn, bool want_iref)
{
	bool has_iref = conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF;
	struct inode *inode;

	if (conn->type != FSNOTIFY_OBJ_TYPE_INODE || want_iref == has_iref)
		return nullptr;
	inode = (struct inode *)conn->obj;
	if (want_iref) {
		ihold(inode);
		conn->flags |= FSNOTIFY_CONN_FLAG_HAS_IREF;
		fsnotify_get_sb_watched_objects(inode->i_sb);
		return nullptr;
	}
	conn->flags &= ~FSNOTIFY_CONN_FLAG_HAS_IREF;
	return inode;
}

void fsnotify_drop_object(struct inode *inode)
{
	if (!inode)
		return;
	/* The super block lives until its count of watched objects is 0. */
	struct super_block *sb = inode->i_sb;
	iput(inode);
	fsnotify_put_sb_watched_objects(sb);
}

bool fsnotify_conn_watches_children(struct fsnotify_mark_connector *conn)
{
	if (conn->type != FSNOTIFY_OBJ_TYPE_INODE)
		return false;
	return fsnotify_inode_watches_children((struct inode *)conn->obj) != 0;
}

/* Clears the object's mask and pointer; the connector is marked detached.
 * Returns the inode whose pin the caller must drop. Caller holds the
 * connector lock. */
struct inode *fsnotify_detach_connector_from_object(struct fsnotify_mark_connector *conn)
{
	struct inode *inode = nullptr;

	if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED)
		return nullptr;
	struct super_block *sb = fsnotify_object_sb(conn->obj, conn->type);
	WRITE_ONCE(*fsnotify_conn_mask_p(conn), 0);
	if (conn->type == FSNOTIFY_OBJ_TYPE_INODE && (conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF)) {
		inode = (struct inode *)conn->obj;
		conn->flags &= ~FSNOTIFY_CONN_FLAG_HAS_IREF;
	}
	WRITE_ONCE(*fsnotify_conn_connp(conn), nullptr);
	conn->obj = nullptr;
	conn->type = FSNOTIFY_OBJ_TYPE_DETACHED;
	fsnotify_update_sb_watchers(sb, conn);
	return inode;
}

void fsnotify_final_mark_destroy(struct fsnotify_mark *mark)
{
	struct fsnotify_group *group = mark->group;

	if (WARN_ON_ONCE(!group))
		return;
	group->ops->free_mark(mark);
	fsnotify_put_group(group);
}

void fsnotify_mark_destroy_workfn(struct work_struct *work)
{
	LIST_HEAD(private_destroy_list);
	struct fsnotify_mark *mark, *next;

	{
		Guard<spinlock_t> g(&destroy_lock);
		list_replace_init(&destroy_list, &private_destroy_list);
	}
	synchronize_srcu(&fsnotify_mark_srcu);
	list_for_each_entry_safe(mark, next, &private_destroy_list, g_list)
	{
		list_del_init(&mark->g_list);
		fsnotify_final_mark_destroy(mark);
	}
}

void fsnotify_connector_destroy_workfn(struct work_struct *work)
{
	struct fsnotify_mark_connector *conn;

	{
		Guard<spinlock_t> g(&destroy_lock);
		conn = connector_destroy_list;
		connector_destroy_list = nullptr;
	}
	synchronize_srcu(&fsnotify_mark_srcu);
	while (conn) {
		struct fsnotify_mark_connector *free = conn;
		conn = conn->destroy_next;
		kmem_cache_free(fsnotify_mark_connector_cachep, free);
	}
}

/* The object's connector, locked, or NULL if it has none or it is
 * detached. */
struct fsnotify_mark_connector *fsnotify_grab_connector(struct fsnotify_mark_connector **connp)
{
	int idx = srcu_read_lock(&fsnotify_mark_srcu);
	struct fsnotify_mark_connector *conn = srcu_dereference(*connp, &fsnotify_mark_srcu);

	if (conn) {
		spin_lock(&conn->lock);
		if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED) {
			spin_unlock(&conn->lock);
			conn = nullptr;
		}
	}
	srcu_read_unlock(&fsnotify_mark_srcu, idx);
	return conn;
}

int fsnotify_attach_info_to_sb(struct super_block *sb)
{
	auto *sbinfo = (struct fsnotify_sb_info *)kzalloc(sizeof(struct fsnotify_sb_info), GFP_KERNEL);

	if (!sbinfo)
		return -ENOMEM;
	/* It stays until the super block is freed. */
	if (cmpxchg(&sb->s_fsnotify_info, (struct fsnotify_sb_info *)nullptr, sbinfo))
		kfree(sbinfo);
	return 0;
}

int fsnotify_attach_connector_to_object(struct fsnotify_mark_connector **connp, void *obj, unsigned int obj_type)
{
	auto *conn = (struct fsnotify_mark_connector *)kmem_cache_alloc(fsnotify_mark_connector_cachep, GFP_KERNEL);

	if (!conn)
		return -ENOMEM;
	spin_lock_init(&conn->lock);
	INIT_HLIST_HEAD(&conn->list);
	conn->flags = 0;
	conn->prio = 0;
	conn->type = (unsigned char)obj_type;
	conn->obj = obj;
	/* The exchange publishes an initialised connector; a loser frees its
	 * copy and uses the winner's. */
	if (cmpxchg(connp, (struct fsnotify_mark_connector *)nullptr, conn))
		kmem_cache_free(fsnotify_mark_connector_cachep, conn);
	return 0;
}

/* Puts the mark on the object's list in group order. */
int fsnotify_add_mark_list(struct fsnotify_mark *mark, void *obj, unsigned int obj_type, int add_flags)
{
	struct super_block *sb = fsnotify_object_sb(obj, obj_type);
	bool allow_dups = mark->group->flags & FSNOTIFY_GROUP_DUPS;
	struct fsnotify_mark *lmark, *last = nullptr;
	struct fsnotify_mark_connector *conn;
	int err = 0;

	if (!fsnotify_sb_info(sb)) {
		err = fsnotify_attach_info_to_sb(sb);
		if (err)
			return err;
	}
	struct fsnotify_mark_connector **connp = fsnotify_object_connp(obj, obj_type);
restart:
	spin_lock(&mark->lock);
	conn = fsnotify_grab_connector(connp);
	if (!conn) {
		spin_unlock(&mark->lock);
		err = fsnotify_attach_connector_to_object(connp, obj, obj_type);
		if (err)
			return err;
		goto restart;
	}

	if (hlist_empty(&conn->list)) {
		hlist_add_head_rcu(&mark->obj_list, &conn->list);
		goto added;
	}
	hlist_for_each_entry(lmark, &conn->list, obj_list)
	{
		last = lmark;
		if (lmark->group == mark->group && (lmark->flags & FSN_MARK_ATTACHED) && !allow_dups) {
			err = -EEXIST;
			goto out_err;
		}
		if (fsnotify_compare_groups(lmark->group, mark->group) >= 0) {
			hlist_add_before_rcu(&mark->obj_list, &lmark->obj_list);
			goto added;
		}
	}
	hlist_add_behind_rcu(&mark->obj_list, &last->obj_list);
added:
	fsnotify_update_sb_watchers(sb, conn);
	WRITE_ONCE(mark->connector, conn);
out_err:
	spin_unlock(&conn->lock);
	spin_unlock(&mark->lock);
	return err;
}

bool fsnotify_get_mark_safe(struct fsnotify_mark *mark)
{
	if (!mark)
		return true;
	if (refcount_inc_not_zero(&mark->refcnt)) {
		spin_lock(&mark->lock);
		if (mark->flags & FSN_MARK_ATTACHED) {
			/* The group's destruction waits for this. */
			atomic_inc(&mark->group->user_waits);
			spin_unlock(&mark->lock);
			return true;
		}
		spin_unlock(&mark->lock);
		fsnotify_put_mark(mark);
	}
	return false;
}

void fsnotify_put_mark_wake(struct fsnotify_mark *mark)
{
	if (!mark)
		return;
	struct fsnotify_group *group = mark->group;
	fsnotify_put_mark(mark);
	if (atomic_dec_and_test(&group->user_waits) && READ_ONCE(group->shutdown))
		wake_up(&group->notification_waitq);
}

} // namespace

extern "C" {

u32 fsnotify_conn_mask(struct fsnotify_mark_connector *conn)
{
	if (WARN_ON(!fsnotify_valid_obj_type(conn->type)))
		return 0;
	return READ_ONCE(*fsnotify_conn_mask_p(conn));
}

struct inode *fsnotify_conn_inode(struct fsnotify_mark_connector *conn)
{
	return conn->type == FSNOTIFY_OBJ_TYPE_INODE ? (struct inode *)conn->obj : nullptr;
}

struct super_block *fsnotify_conn_sb(struct fsnotify_mark_connector *conn)
{
	return fsnotify_valid_obj_type(conn->type) ? fsnotify_object_sb(conn->obj, conn->type) : nullptr;
}

void fsnotify_recalc_mask(struct fsnotify_mark_connector *conn)
{
	bool update_children;

	if (!conn)
		return;
	spin_lock(&conn->lock);
	update_children = !fsnotify_conn_watches_children(conn);
	if (__fsnotify_recalc_mask(conn))
		fsnotify_update_iref(conn, true);
	update_children &= fsnotify_conn_watches_children(conn);
	struct inode *inode = fsnotify_conn_inode(conn);
	spin_unlock(&conn->lock);
	/* Children learn lazily that nobody watches any more, but must learn
	 * at once that somebody does. The mark being added keeps the inode. */
	if (update_children && inode)
		fsnotify_set_children_dentry_flags(inode);
}

int fsnotify_compare_groups(struct fsnotify_group *a, struct fsnotify_group *b)
{
	if (a == b)
		return 0;
	if (!a)
		return 1;
	if (!b)
		return -1;
	if (a->priority < b->priority)
		return 1;
	if (a->priority > b->priority)
		return -1;
	return a < b ? 1 : -1;
}

struct fsnotify_mark *fsnotify_next_mark(struct fsnotify_mark *mark)
{
	struct hlist_node *node = nullptr;

	if (mark)
		node = srcu_dereference(mark->obj_list.next, &fsnotify_mark_srcu);
	return hlist_entry_safe(node, struct fsnotify_mark, obj_list);
}

void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	memset(mark, 0, sizeof(*mark));
	spin_lock_init(&mark->lock);
	refcount_set(&mark->refcnt, 1);
	INIT_LIST_HEAD(&mark->g_list);
	fsnotify_get_group(group);
	mark->group = group;
	WRITE_ONCE(mark->connector, nullptr);
}

void fsnotify_get_mark(struct fsnotify_mark *mark)
{
	WARN_ON_ONCE(!refcount_read(&mark->refcnt));
	refcount_inc(&mark->refcnt);
}

void fsnotify_put_mark(struct fsnotify_mark *mark)
{
	struct fsnotify_mark_connector *conn = READ_ONCE(mark->connector);
	struct inode *drop_inode = nullptr;
	bool free_conn = false;

	/* Never attached: nobody can see it. */
	if (!conn) {
		if (refcount_dec_and_test(&mark->refcnt))
			fsnotify_final_mark_destroy(mark);
		return;
	}
	if (!refcount_dec_and_lock(&mark->refcnt, &conn->lock))
		return;

	hlist_del_init_rcu(&mark->obj_list);
	if (hlist_empty(&conn->list)) {
		drop_inode = fsnotify_detach_connector_from_object(conn);
		free_conn = true;
	} else if (conn->type != FSNOTIFY_OBJ_TYPE_DETACHED) {
		fsnotify_update_sb_watchers(fsnotify_conn_sb(conn), conn);
		drop_inode = fsnotify_update_iref(conn, __fsnotify_recalc_mask(conn));
	}
	WRITE_ONCE(mark->connector, nullptr);
	spin_unlock(&conn->lock);

	fsnotify_drop_object(drop_inode);

	if (free_conn) {
		{
			Guard<spinlock_t> g(&destroy_lock);
			conn->destroy_next = connector_destroy_list;
			connector_destroy_list = conn;
		}
		queue_work(system_unbound_wq, &connector_reaper_work);
	}
	/* Readers may still stand on the mark: it is freed after a grace
	 * period, batched with the others that go meanwhile. */
	{
		Guard<spinlock_t> g(&destroy_lock);
		list_add(&mark->g_list, &destroy_list);
	}
	queue_delayed_work(system_unbound_wq, &reaper_work, 1);
}

int fsnotify_add_mark_locked(struct fsnotify_mark *mark, void *obj, unsigned int obj_type, int add_flags)
{
	struct fsnotify_group *group = mark->group;
	int ret;

	WARN_ON_ONCE(!mutex_is_locked(&group->mark_mutex));
	spin_lock(&mark->lock);
	mark->flags |= FSN_MARK_ALIVE | FSN_MARK_ATTACHED;
	list_add(&mark->g_list, &group->marks_list);
	fsnotify_get_mark(mark); /* for the group's list */
	spin_unlock(&mark->lock);

	ret = fsnotify_add_mark_list(mark, obj, obj_type, add_flags);
	if (ret) {
		spin_lock(&mark->lock);
		mark->flags &= ~(FSN_MARK_ALIVE | FSN_MARK_ATTACHED);
		list_del_init(&mark->g_list);
		spin_unlock(&mark->lock);
		fsnotify_put_mark(mark);
		return ret;
	}
	fsnotify_recalc_mask(mark->connector);
	return 0;
}

int fsnotify_add_mark(struct fsnotify_mark *mark, void *obj, unsigned int obj_type, int add_flags)
{
	struct fsnotify_group *group = mark->group;

	fsnotify_group_lock(group);
	int ret = fsnotify_add_mark_locked(mark, obj, obj_type, add_flags);
	fsnotify_group_unlock(group);
	return ret;
}

struct fsnotify_mark *fsnotify_find_mark(void *obj, unsigned int obj_type, struct fsnotify_group *group)
{
	struct fsnotify_mark_connector **connp = fsnotify_object_connp(obj, obj_type);
	struct fsnotify_mark_connector *conn;
	struct fsnotify_mark *mark;

	if (!connp)
		return nullptr;
	conn = fsnotify_grab_connector(connp);
	if (!conn)
		return nullptr;
	hlist_for_each_entry(mark, &conn->list, obj_list)
	{
		if (mark->group == group && (mark->flags & FSN_MARK_ATTACHED)) {
			fsnotify_get_mark(mark);
			spin_unlock(&conn->lock);
			return mark;
		}
	}
	spin_unlock(&conn->lock);
	return nullptr;
}

void fsnotify_detach_mark(struct fsnotify_mark *mark)
{
	WARN_ON_ONCE(!mutex_is_locked(&mark->group->mark_mutex));
	spin_lock(&mark->lock);
	if (!(mark->flags & FSN_MARK_ATTACHED)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSN_MARK_ATTACHED;
	list_del_init(&mark->g_list);
	spin_unlock(&mark->lock);
	fsnotify_put_mark(mark); /* the group list's reference */
}

void fsnotify_free_mark(struct fsnotify_mark *mark)
{
	struct fsnotify_group *group = mark->group;

	spin_lock(&mark->lock);
	if (!(mark->flags & FSN_MARK_ALIVE)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSN_MARK_ALIVE;
	spin_unlock(&mark->lock);
	if (group->ops->freeing_mark)
		group->ops->freeing_mark(mark, group);
}

void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	fsnotify_group_lock(group);
	fsnotify_detach_mark(mark);
	fsnotify_group_unlock(group);
	fsnotify_free_mark(mark);
}

void fsnotify_destroy_marks(struct fsnotify_mark_connector **connp)
{
	struct fsnotify_mark_connector *conn = fsnotify_grab_connector(connp);
	struct fsnotify_mark *mark, *old_mark = nullptr;

	if (!conn)
		return;
	/* The reference on the mark being destroyed keeps it, and so the
	 * walk's place, on the list while the lock is dropped. */
	hlist_for_each_entry(mark, &conn->list, obj_list)
	{
		fsnotify_get_mark(mark);
		spin_unlock(&conn->lock);
		if (old_mark)
			fsnotify_put_mark(old_mark);
		old_mark = mark;
		fsnotify_destroy_mark(mark, mark->group);
		spin_lock(&conn->lock);
	}
	/* Detached now, the object is not pinned until the last mark
	 * reference goes. */
	struct inode *drop_inode = fsnotify_detach_connector_from_object(conn);
	spin_unlock(&conn->lock);
	if (old_mark)
		fsnotify_put_mark(old_mark);
	fsnotify_drop_object(drop_inode);
}

void fsnotify_clear_marks_by_group(struct fsnotify_group *group, unsigned int obj_type)
{
	struct fsnotify_mark *lmark, *mark;
	LIST_HEAD(to_free);
	struct list_head *head = &to_free;

	if (obj_type == (unsigned int)FSNOTIFY_OBJ_TYPE_ANY) {
		head = &group->marks_list;
	} else {
		fsnotify_group_lock(group);
		list_for_each_entry_safe(mark, lmark, &group->marks_list, g_list)
		{
			struct fsnotify_mark_connector *conn = READ_ONCE(mark->connector);
			if (conn && conn->type == obj_type)
				list_move(&mark->g_list, &to_free);
		}
		fsnotify_group_unlock(group);
	}

	for (;;) {
		fsnotify_group_lock(group);
		if (list_empty(head)) {
			fsnotify_group_unlock(group);
			break;
		}
		mark = list_first_entry(head, struct fsnotify_mark, g_list);
		fsnotify_get_mark(mark);
		fsnotify_detach_mark(mark);
		fsnotify_group_unlock(group);
		fsnotify_free_mark(mark);
		fsnotify_put_mark(mark);
	}
}

bool fsnotify_prepare_user_wait(struct fsnotify_iter_info *iter_info)
{
	int type;

	for (type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		while (!fsnotify_get_mark_safe(iter_info->marks[type])) {
			/* The current group's mark is going: give up the wait.
			 * Another group's: pin the next mark of that list
			 * instead. */
			if (iter_info->marks[type]->group == iter_info->current_group)
				goto fail;
			iter_info->marks[type] = fsnotify_next_mark(iter_info->marks[type]);
		}
	}
	srcu_read_unlock(&fsnotify_mark_srcu, iter_info->srcu_idx);
	return true;

fail:
	for (type--; type >= 0; type--)
		fsnotify_put_mark_wake(iter_info->marks[type]);
	return false;
}

void fsnotify_finish_user_wait(struct fsnotify_iter_info *iter_info)
{
	iter_info->srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++)
		fsnotify_put_mark_wake(iter_info->marks[type]);
}

void fsnotify_wait_marks_destroyed(void) { flush_delayed_work(&reaper_work); }

} // extern "C"
