/* Groups: one per listener. The creator holds a reference, and so does
 * every mark of the group; the last put frees the group. */
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/guard.h>
#include <korvu/sched/mm.h>
#include <korvu/slab.h>
#include <korvu/wait.h>

extern "C" {

void fsnotify_group_lock(struct fsnotify_group *group)
{
	mutex_lock(&group->mark_mutex);
	/* Reclaim may need to drop marks, so allocations under the group
	 * lock must not enter it. */
	group->owner_flags = memalloc_nofs_save();
}

void fsnotify_group_unlock(struct fsnotify_group *group)
{
	unsigned int nofs_flags = group->owner_flags;

	mutex_unlock(&group->mark_mutex);
	memalloc_nofs_restore(nofs_flags);
}

struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops, int flags)
{
	gfp_t gfp = (flags & FSNOTIFY_GROUP_USER) ? GFP_KERNEL_ACCOUNT : GFP_KERNEL;
	auto *group = (struct fsnotify_group *)kzalloc(sizeof(struct fsnotify_group), gfp);

	if (!group)
		return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
	refcount_set(&group->refcnt, 1);
	atomic_set(&group->user_waits, 0);
	spin_lock_init(&group->notification_lock);
	INIT_LIST_HEAD(&group->notification_list);
	init_waitqueue_head(&group->notification_waitq);
	group->max_events = UINT_MAX;
	mutex_init(&group->mark_mutex);
	INIT_LIST_HEAD(&group->marks_list);
	group->ops = ops;
	group->flags = (unsigned int)flags;
	return group;
}

void fsnotify_get_group(struct fsnotify_group *group) { refcount_inc(&group->refcnt); }

void fsnotify_put_group(struct fsnotify_group *group)
{
	if (!refcount_dec_and_test(&group->refcnt))
		return;
	if (group->ops->free_group_priv)
		group->ops->free_group_priv(group);
	kfree(group);
}

void fsnotify_group_stop_queueing(struct fsnotify_group *group)
{
	Guard<spinlock_t> g(&group->notification_lock);
	group->shutdown = true;
}

void fsnotify_destroy_group(struct fsnotify_group *group)
{
	/* Nothing new is queued from here on. */
	fsnotify_group_stop_queueing(group);
	fsnotify_clear_marks_by_group(group, (unsigned int)FSNOTIFY_OBJ_TYPE_ANY);
	/* Tasks waiting for a permission reply hold marks of the group. */
	wait_event(group->notification_waitq, !atomic_read(&group->user_waits));
	/* The marks hold group references until the reaper frees them. */
	fsnotify_wait_marks_destroyed();
	fsnotify_flush_notify(group);
	if (group->overflow_event)
		group->ops->free_event(group, group->overflow_event);
	fsnotify_put_group(group);
}

int fsnotify_fasync(int fd, struct file *file, int on)
{
	auto *group = (struct fsnotify_group *)file->private_data;

	return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

} // extern "C"
