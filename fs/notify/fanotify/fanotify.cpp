/* fanotify's side of dispatch: which events a group gets, the event
 * records it queues (merged into a queued record of the same object and
 * reporter), and the wait of a permission event for its answer.
 *
 * Merge and insert run under the group's notification_lock; a permission
 * waiter has pinned its marks and left the mark read section, so that the
 * group's destruction can wait for it. */
#include <korvu/cred.h>
#include <korvu/fs.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>
#include <korvu/wait.h>

#include "fanotify.h"

namespace {

/* At most this many queued records are compared with a new one. */
constexpr int FANOTIFY_MAX_MERGE_EVENTS = 128;

u32 hash_ptr_29(const void *ptr) { return (u32)(((u64)(unsigned long)ptr * 0x61C8864680B583EBull) >> 35); }

bool fanotify_should_merge(struct fanotify_event *old, struct fanotify_event *new_event)
{
	pr_debug("%s: old=%p new=%p\n", __func__, old, new_event);
	if (old->hash != new_event->hash || old->type != new_event->type || old->pid != new_event->pid)
		return false;
	/* A directory's event and a file's, or a rename and a move, stay
	 * apart. */
	if ((old->mask & FSN_ISDIR) != (new_event->mask & FSN_ISDIR))
		return false;
	if ((old->mask & FSN_RENAME) != (new_event->mask & FSN_RENAME))
		return false;
	if (old->type != FANOTIFY_EVENT_TYPE_PATH)
		return false;
	const struct path *a = &FANOTIFY_PE(old)->path, *b = &FANOTIFY_PE(new_event)->path;
	return a->mnt == b->mnt && a->dentry == b->dentry;
}

/* The events of this group among mask, over the marks it has on the
 * objects; match_mask gets the slots that apply. */
u32 fanotify_group_event_mask(struct fsnotify_group *group, struct fsnotify_iter_info *iter_info, u32 *match_mask,
			      u32 event_mask, const void *data, int data_type)
{
	const struct path *path = fsnotify_data_path(data, data_type);
	bool ondir = event_mask & FAN_ONDIR;
	u32 marks_mask = 0, marks_ignore_mask = 0;

	/* A descriptor can be given only for a directory or a file. */
	if (!path || !(d_is_reg(path->dentry) || d_can_lookup(path->dentry)))
		return 0;
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = fsnotify_iter_mark(iter_info, type);
		if (!mark)
			continue;
		marks_ignore_mask |= fsnotify_effective_ignore_mask(mark, ondir, type);
		if (ondir && !(mark->mask & FAN_ONDIR))
			continue;
		if (type == FSNOTIFY_ITER_TYPE_PARENT && !(mark->mask & FAN_EVENT_ON_CHILD))
			continue;
		marks_mask |= mark->mask;
		*match_mask |= 1u << type;
	}
	return event_mask & marks_mask & ~marks_ignore_mask & FANOTIFY_OUTGOING_EVENTS;
}

struct fanotify_event *fanotify_alloc_event(struct fsnotify_group *group, u32 mask, const void *data,
					    int data_type)
{
	const struct path *path = fsnotify_data_path(data, data_type);
	gfp_t gfp = GFP_KERNEL_ACCOUNT;
	struct fanotify_event *event;

	/* A bounded queue would rather lose an event than wake the
	 * out-of-memory killer. */
	if (!fan_group_flag(group, FAN_UNLIMITED_QUEUE))
		gfp |= __GFP_RETRY_MAYFAIL;
	if (fanotify_is_perm_event(mask)) {
		auto *pevent = (struct fanotify_perm_event *)kmem_cache_alloc(fanotify_perm_event_cachep, gfp);
		if (!pevent)
			return nullptr;
		event = &pevent->fae;
		event->type = FANOTIFY_EVENT_TYPE_PATH_PERM;
		pevent->response = 0;
		pevent->state = FAN_EVENT_INIT;
		pevent->fd = FAN_NOFD;
		pevent->path = *path;
		path_get(path);
	} else {
		auto *pevent = (struct fanotify_path_event *)kmem_cache_alloc(fanotify_path_event_cachep, gfp);
		if (!pevent)
			return nullptr;
		event = &pevent->fae;
		event->type = FANOTIFY_EVENT_TYPE_PATH;
		pevent->path = *path;
		path_get(path);
	}
	fsnotify_init_event(&event->fse);
	INIT_HLIST_NODE(&event->merge_list);
	event->mask = mask;

	struct pid *pid = fan_group_flag(group, FAN_REPORT_TID) ? task_pid(current) : task_tgid(current);
	event->pid = get_pid(pid);
	u32 hash = hash_ptr_29(path->mnt) ^ hash_ptr_29(path->dentry);
	hash ^= hash_ptr_29((const void *)((unsigned long)pid | ((mask & FSN_ISDIR) ? 1 : 0)));
	event->hash = hash & ((1u << 29) - 1);
	return event;
}

/* Waits for the reader's answer to a queued permission event and frees
 * the event (unless a kill left it for the answer to free). */
int fanotify_get_response(struct fsnotify_group *group, struct fanotify_perm_event *event)
{
	int ret;

	pr_debug("%s: group=%p event=%p\n", __func__, group, event);
	ret = wait_event_killable(group->fanotify_data.access_waitq, READ_ONCE(event->state) == FAN_EVENT_ANSWERED);
	if (ret < 0) {
		spin_lock(&group->notification_lock);
		if (event->state == FAN_EVENT_REPORTED) {
			/* The answer, when it comes, frees the event. */
			event->state = FAN_EVENT_CANCELED;
			spin_unlock(&group->notification_lock);
			return ret;
		}
		if (event->state == FAN_EVENT_INIT)
			fsnotify_remove_queued_event(group, &event->fae.fse);
		spin_unlock(&group->notification_lock);
	} else {
		ret = (event->response & FANOTIFY_RESPONSE_ACCESS) == FAN_ALLOW ? 0 : -EPERM;
	}
	pr_debug("%s: group=%p event=%p about to return ret=%d\n", __func__, group, event, ret);
	fsnotify_destroy_event(group, &event->fae.fse);
	return ret;
}

} // namespace

extern "C" {

int fanotify_merge(struct fsnotify_group *group, struct fsnotify_event *fsn_event)
{
	struct fanotify_event *event = FANOTIFY_E(fsn_event), *old;
	unsigned int bucket = fanotify_event_hash_bucket(event);
	int i = 0;

	pr_debug("%s: group=%p event=%p bucket=%u\n", __func__, group, event, bucket);
	/* A permission question must be asked and answered on its own. */
	if (fanotify_is_perm_event(event->mask))
		return 0;
	hlist_for_each_entry(old, &group->fanotify_data.merge_hash[bucket], merge_list)
	{
		if (++i > FANOTIFY_MAX_MERGE_EVENTS)
			break;
		if (fanotify_should_merge(old, event)) {
			old->mask |= event->mask;
			return 1;
		}
	}
	return 0;
}

void fanotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *fsn_event)
{
	struct fanotify_event *event = FANOTIFY_E(fsn_event);

	lockdep_assert_held(&group->notification_lock);
	if (!fanotify_is_hashed_event(event))
		return;
	hlist_add_head(&event->merge_list, &group->fanotify_data.merge_hash[fanotify_event_hash_bucket(event)]);
}

int fanotify_handle_event(struct fsnotify_group *group, u32 mask, const void *data, int data_type,
			  struct inode *dir, const struct qstr *file_name, u32 cookie,
			  struct fsnotify_iter_info *iter_info)
{
	u32 match_mask = 0;
	int ret = 0;

	mask = fanotify_group_event_mask(group, iter_info, &match_mask, mask, data, data_type);
	pr_debug("%s: group=%p mask=%x report_mask=%x\n", __func__, group, mask, match_mask);
	if (!mask)
		return 0;
	bool perm = fanotify_is_perm_event(mask);
	/* Marks going away meanwhile: the operation may proceed. */
	if (perm && !fsnotify_prepare_user_wait(iter_info))
		return 0;

	struct fanotify_event *event = fanotify_alloc_event(group, mask, data, data_type);
	if (!event) {
		ret = -ENOMEM;
		if (!perm)
			fsnotify_insert_event(group, group->overflow_event, nullptr, nullptr);
	} else {
		ret = fsnotify_insert_event(group, &event->fse, fanotify_merge, fanotify_insert_event);
		if (ret) {
			/* Merged, or the group shuts down or overflowed. */
			fsnotify_destroy_event(group, &event->fse);
			ret = 0;
		} else if (perm) {
			ret = fanotify_get_response(group, FANOTIFY_PERM(event));
		}
	}
	if (perm)
		fsnotify_finish_user_wait(iter_info);
	return ret;
}

void fanotify_free_event(struct fsnotify_group *group, struct fsnotify_event *fsn_event)
{
	struct fanotify_event *event = FANOTIFY_E(fsn_event);

	if (event->type != FANOTIFY_EVENT_TYPE_OVERFLOW)
		put_pid(event->pid);
	switch (event->type) {
	case FANOTIFY_EVENT_TYPE_PATH:
		path_put(&FANOTIFY_PE(event)->path);
		kmem_cache_free(fanotify_path_event_cachep, FANOTIFY_PE(event));
		break;
	case FANOTIFY_EVENT_TYPE_PATH_PERM:
		path_put(&FANOTIFY_PERM(event)->path);
		kmem_cache_free(fanotify_perm_event_cachep, FANOTIFY_PERM(event));
		break;
	default:
		kfree(event);
		break;
	}
}

void fanotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	kmem_cache_free(fanotify_mark_cache, container_of(fsn_mark, struct fanotify_mark, fsn_mark));
}

void fanotify_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	if (!fan_group_flag(group, FAN_UNLIMITED_MARKS))
		dec_ucount(group->fanotify_data.ucounts, UCOUNT_FANOTIFY_MARKS);
}

void fanotify_free_group_priv(struct fsnotify_group *group)
{
	kfree(group->fanotify_data.merge_hash);
	if (group->fanotify_data.ucounts)
		dec_ucount(group->fanotify_data.ucounts, UCOUNT_FANOTIFY_GROUPS);
}

const struct fsnotify_ops fanotify_fsnotify_ops = {
	.handle_event = fanotify_handle_event,
	.handle_inode_event = nullptr,
	.free_group_priv = fanotify_free_group_priv,
	.freeing_mark = fanotify_freeing_mark,
	.free_event = fanotify_free_event,
	.free_mark = fanotify_free_mark,
};

} // extern "C"
