/* inotify's side of dispatch: events arrive per watch, become records in
 * the instance's queue, and a record equal to the last queued one is
 * folded into it. */
#include <korvu/dcache.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

#include "inotify.h"

namespace {

// Events on a watched inode become records in the group's queue here, and the ops table also
// releases records, marks and the group's own data. The inode handler builds a record and hands it
// to fsnotify_insert_event together with the merge callback, which compares it with the last one
// queued. A watch descriptor of -1 means the watch has already left the map, and its events are
// dropped.
bool event_compare(struct fsnotify_event *old_fsn, struct fsnotify_event *new_fsn)
{
	struct inotify_event_info *old_event = INOTIFY_E(old_fsn);
	struct inotify_event_info *new_event = INOTIFY_E(new_fsn);

	// Nothing is folded into an ignored record, not even an equal one.
	if (old_event->mask & FSN_IN_IGNORED)
		return false;
	// The lengths are tested first, so strcmp runs only when both records carry a name; a nameless
	// one has no bytes allocated for it.
	return old_event->mask == new_event->mask && old_event->wd == new_event->wd &&
	       old_event->name_len == new_event->name_len &&
	       (!old_event->name_len || !strcmp(old_event->name, new_event->name));
}

/* Under notification_lock, with a non-empty queue. */
int inotify_merge(struct fsnotify_group *group, struct fsnotify_event *event)
{
	struct fsnotify_event *last_event = list_last_entry(&group->notification_list, struct fsnotify_event, list);

	return event_compare(last_event, event);
}

int idr_callback(int id, void *p, void *data)
{
	auto *fsn_mark = (struct fsnotify_mark *)p;
	static bool warned;

	if (warned)
		return 0;
	// The flag is shared by all groups, so only the first leftover mark is ever printed; returning
	// 0 keeps the walk going.
	warned = true;
	pr_warn("inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n",
		id, p, data);
	if (fsn_mark)
		pr_warn("fsn_mark->group=%p wd=%d\n", fsn_mark->group,
			container_of(fsn_mark, struct inotify_inode_mark, fsn_mark)->wd);
	return 0;
}

void inotify_free_group_priv(struct fsnotify_group *group)
{
	idr_for_each(&group->inotify_data.idr, idr_callback, group);
	idr_destroy(&group->inotify_data.idr);
	// A group whose instance charge failed has null here and gives nothing back.
	if (group->inotify_data.ucounts)
		dec_ucount(group->inotify_data.ucounts, UCOUNT_INOTIFY_INSTANCES);
}

void inotify_free_event(struct fsnotify_group *group, struct fsnotify_event *fsn_event)
{
	kfree(INOTIFY_E(fsn_event));
}

void inotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	kmem_cache_free(inotify_inode_mark_cachep, container_of(fsn_mark, struct inotify_inode_mark, fsn_mark));
}

} // namespace

extern "C" {

int inotify_handle_inode_event(struct fsnotify_mark *inode_mark, u32 mask, struct inode *inode,
			       struct inode *dir, const struct qstr *name, u32 cookie)
{
	auto *i_mark = container_of(inode_mark, struct inotify_inode_mark, fsn_mark);
	struct fsnotify_group *group = inode_mark->group;
	int len = name ? (int)name->len : 0;

	pr_debug("%s: group=%p mark=%p mask=%x\n", __func__, group, inode_mark, mask);
	/* A watch being removed reports nothing more. */
	if (READ_ONCE(i_mark->wd) == -1)
		return 0;

	// The extra byte is for the terminator: a name of 5 asks for the struct plus 6 bytes, no name
	// for the struct alone.
	size_t alloc_len = sizeof(struct inotify_event_info) + (len ? (size_t)len + 1 : 0);
	auto *event = (struct inotify_event_info *)kmalloc(alloc_len, GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL);
	if (!event) {
		/* The reader learns that something was lost. */
		fsnotify_insert_event(group, group->overflow_event, nullptr, nullptr);
		return -ENOMEM;
	}

	/* The object itself is no directory entry of anybody's here. */
	if (mask & (FSN_MOVE_SELF | FSN_DELETE_SELF))
		mask &= ~FSN_ISDIR;

	fsnotify_init_event(&event->fse);
	event->mask = mask;
	event->wd = i_mark->wd;
	event->sync_cookie = cookie;
	event->name_len = len;
	if (len) {
		memcpy(event->name, name->name, (size_t)len);
		event->name[len] = '\0';
	}

	// A nonzero result means the record was not queued, for instance because it was merged, so it
	// is still ours to free.
	if (fsnotify_insert_event(group, &event->fse, inotify_merge, nullptr))
		fsnotify_destroy_event(group, &event->fse);

	// Destroying the mark sends an ignored record through this function again. That inner call
	// finds the mark neither attached nor alive, so the recursion ends there.
	if (inode_mark->flags & FSN_MARK_IN_ONESHOT)
		fsnotify_destroy_mark(inode_mark, group);
	return 0;
}

const struct fsnotify_ops inotify_fsnotify_ops = {
	.handle_event = nullptr,
	.handle_inode_event = inotify_handle_inode_event,
	.free_group_priv = inotify_free_group_priv,
	.freeing_mark = inotify_ignored_and_remove_idr,
	.free_event = inotify_free_event,
	.free_mark = inotify_free_mark,
};

} // extern "C"
