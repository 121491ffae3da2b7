/* A group's event queue: a FIFO under the group's notification_lock,
 * bounded by max_events. When it is full one preallocated overflow event
 * takes the place of everything lost, until a reader has removed it. */
#include <korvu/bug.h>
#include <korvu/fcntl.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/guard.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/signal.h>

namespace {

/* Source of rename cookies. */
atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

} // namespace

extern "C" {

u32 fsnotify_get_cookie(void) { return (u32)atomic_inc_return(&fsnotify_sync_cookie); }

void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	/* The overflow event belongs to the group until its end. */
	if (!event || event == group->overflow_event)
		return;
	if (!list_empty(&event->list)) {
		Guard<spinlock_t> g(&group->notification_lock);
		WARN_ON(!list_empty(&event->list));
	}
	group->ops->free_event(group, event);
}

int fsnotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *event,
			  int (*merge)(struct fsnotify_group *, struct fsnotify_event *),
			  void (*insert)(struct fsnotify_group *, struct fsnotify_event *))
{
	struct list_head *list = &group->notification_list;
	int ret = 0;

	pr_debug("%s: group=%p event=%p\n", __func__, group, event);
	{
		Guard<spinlock_t> g(&group->notification_lock);
		if (group->shutdown)
			return 2;
		if (event == group->overflow_event || group->q_len >= group->max_events) {
			ret = 2;
			/* One overflow event at a time stands for all that
			 * is lost. */
			if (!group->overflow_event || !list_empty(&group->overflow_event->list))
				return ret;
			event = group->overflow_event;
		} else if (!list_empty(list) && merge) {
			int merged = merge(group, event);
			if (merged)
				return merged;
		}
		group->q_len++;
		list_add_tail(&event->list, list);
		if (insert)
			insert(group, event);
	}
	wake_up(&group->notification_waitq);
	kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
	return ret;
}

void fsnotify_remove_queued_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	lockdep_assert_held(&group->notification_lock);
	/* The self-pointing link says the event is no longer queued. */
	list_del_init(&event->list);
	group->q_len--;
}

struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group)
{
	lockdep_assert_held(&group->notification_lock);
	if (fsnotify_notify_queue_is_empty(group))
		return nullptr;
	return list_first_entry(&group->notification_list, struct fsnotify_event, list);
}

struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group)
{
	struct fsnotify_event *event = fsnotify_peek_first_event(group);

	if (!event)
		return nullptr;
	pr_debug("%s: group=%p event=%p\n", __func__, group, event);
	fsnotify_remove_queued_event(group, event);
	return event;
}

void fsnotify_flush_notify(struct fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	while (!fsnotify_notify_queue_is_empty(group)) {
		struct fsnotify_event *event = fsnotify_remove_first_event(group);
		spin_unlock(&group->notification_lock);
		fsnotify_destroy_event(group, event);
		spin_lock(&group->notification_lock);
	}
	spin_unlock(&group->notification_lock);
}

} // extern "C"
