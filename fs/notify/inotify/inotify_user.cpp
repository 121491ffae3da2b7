/* inotify instances: a descriptor on which a program adds watches on
 * inodes by path and reads fixed-format records of what happened.
 *
 * An instance is a notification group; each watch is an inode mark of it,
 * found by its watch descriptor through the group's map (idr_lock, taken
 * inside the group lock and inside event delivery). Watches and instances
 * are charged to the owner's user in its user namespace. */
#include <korvu/anon_inodes.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/wait.h>
#include <uapi/korvu/inotify.h>
#include <uapi/korvu/ioctls.h>

#include "inotify.h"

// Programs create, configure and read inotify instances through the system calls and file
// operations here. Adding a watch resolves the path and then, under the group lock, changes the
// group's mark on that inode or creates one and enters it in the map. Reading takes records off
// the queue under notification_lock and copies them out after releasing it. Removal destroys the
// mark, which leads back to inotify_ignored_and_remove_idr: it queues the final record, clears the
// map entry and returns the charge. The map holds its own reference on each mark in it.
static_assert(sizeof(struct inotify_event) == 16);
// User and internal bits have equal values, so masks pass between the two without translation.
static_assert(IN_ALL_EVENTS == 0xfff && IN_ISDIR == FSN_ISDIR && IN_Q_OVERFLOW == FSN_Q_OVERFLOW &&
	      IN_IGNORED == FSN_IN_IGNORED && IN_UNMOUNT == FSN_UNMOUNT);

struct kmem_cache *inotify_inode_mark_cachep;

namespace {

// Read once when an instance is created and stored in its group, so a later change affects new
// instances only.
int inotify_max_queued_events = 16384;

/* What one watch costs in memory, for the default watch limit. */
constexpr unsigned long INOTIFY_WATCH_COST = sizeof(struct inotify_inode_mark) + 2 * sizeof(struct inode);

// These bounds are unsigned long because proc_doulongvec_minmax reads them through pointers of
// that width.
unsigned long long_zero = 0;
unsigned long long_max = 2147483647;

struct ctl_table inotify_table[] = {
	{
		.procname = "max_user_instances",
		.data = &init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES],
		.maxlen = sizeof(long),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = &long_zero,
		.extra2 = &long_max,
	},
	{
		.procname = "max_user_watches",
		.data = &init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES],
		.maxlen = sizeof(long),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = &long_zero,
		.extra2 = &long_max,
	},
	{
		.procname = "max_queued_events",
		.data = &inotify_max_queued_events,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
	},
};

u32 inotify_arg_to_mask(struct inode *inode, u32 arg)
{
	/* Every watch hears the unmount; a directory watch hears its
	 * children. */
	u32 mask = FSN_UNMOUNT;

	if (S_ISDIR(inode->i_mode))
		mask |= FSN_EVENT_ON_CHILD;
	// Only event bits get through; control bits such as IN_ONESHOT go into the mark's flags by way
	// of inotify_arg_to_flags.
	return mask | (arg & IN_ALL_EVENTS);
}

unsigned int inotify_arg_to_flags(u32 arg)
{
	unsigned int flags = 0;

	if (arg & IN_EXCL_UNLINK)
		flags |= FSN_MARK_EXCL_UNLINK;
	if (arg & IN_ONESHOT)
		flags |= FSN_MARK_IN_ONESHOT;
	return flags;
}

/* The record's name area: the name and at least one zero, padded to
 * whole records. */
size_t round_event_name_len(struct fsnotify_event *fsn_event)
{
	struct inotify_event_info *event = INOTIFY_E(fsn_event);

	if (!event->name_len)
		return 0;
	// With 16-byte records, a name of 15 takes 16 bytes and a name of 16 takes 32, because its
	// terminator no longer fits.
	return round_up((size_t)event->name_len + 1, sizeof(struct inotify_event));
}

/* Takes the first event if it fits in count bytes; an error pointer if
 * it does not. Caller holds notification_lock. */
struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
	struct fsnotify_event *event = fsnotify_peek_first_event(group);

	if (!event)
		return nullptr;
	pr_debug("%s: group=%p event=%p\n", __func__, group, event);
	size_t event_size = sizeof(struct inotify_event) + round_event_name_len(event);
	// A record that does not fit stays queued, so a later read with a larger buffer can still
	// fetch it.
	if (event_size > count)
		return (struct fsnotify_event *)ERR_PTR(-EINVAL);
	fsnotify_remove_first_event(group);
	return event;
}

ssize_t copy_event_to_user(struct fsnotify_group *group, struct fsnotify_event *fsn_event, char __user *buf)
{
	struct inotify_event_info *event = INOTIFY_E(fsn_event);
	size_t name_len = round_event_name_len(fsn_event);
	struct inotify_event inotify_event;

	inotify_event.wd = event->wd;
	inotify_event.mask = event->mask & INOTIFY_REPORTED_BITS;
	inotify_event.cookie = event->sync_cookie;
	// The length told to the reader includes the padding, so adding it to the header size leads to
	// the next record.
	inotify_event.len = (uint32_t)name_len;
	if (copy_to_user(buf, &inotify_event, sizeof(inotify_event)))
		return -EFAULT;
	buf += sizeof(inotify_event);
	if (name_len) {
		size_t len = (size_t)event->name_len;
		if (copy_to_user(buf, event->name, len))
			return -EFAULT;
		// The terminator is part of this padding: a name of 5 in a 16-byte area is followed by 11
		// zero bytes.
		if (clear_user(buf + len, name_len - len))
			return -EFAULT;
	}
	return (ssize_t)(sizeof(inotify_event) + name_len);
}

ssize_t inotify_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	char __user *start = buf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	ssize_t ret;

	// The reader joins the wait queue before its first look at the event queue. A wakeup between
	// that look and the sleep is remembered by woken_wake_function, and wait_woken then returns at
	// once.
	add_wait_queue(&group->notification_waitq, &wait);
	for (;;) {
		struct fsnotify_event *kevent;

		spin_lock(&group->notification_lock);
		kevent = get_one_event(group, count);
		spin_unlock(&group->notification_lock);

		if (kevent) {
			// An error pointer also counts as an event here; it carries -EINVAL when the first
			// record is larger than the space left.
			ret = PTR_ERR(kevent);
			if (IS_ERR(kevent))
				break;
			ret = copy_event_to_user(group, kevent, buf);
			// The record has already left the queue, so it is freed whether or not the copy
			// worked.
			fsnotify_destroy_event(group, kevent);
			if (ret < 0)
				break;
			buf += ret;
			count -= (size_t)ret;
			continue;
		}
		// The queue is empty from here on. Each ret is set before its test and holds only if that
		// test leaves the loop.
		ret = -EAGAIN;
		if (file->f_flags & O_NONBLOCK)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		// A reader that already has records returns with them instead of sleeping for more.
		if (start != buf)
			break;
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	remove_wait_queue(&group->notification_waitq, &wait);

	// Records already copied outweigh the reason for stopping: two nameless ones followed by an
	// empty queue give 32, not -EAGAIN. Only -EFAULT is reported regardless.
	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

unsigned int inotify_poll(struct file *file, struct poll_table_struct *wait)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	unsigned int ret = 0;

	// Registering before the check means that an event arriving just after it still wakes the
	// poller.
	poll_wait(file, &group->notification_waitq, wait);
	spin_lock(&group->notification_lock);
	if (!fsnotify_notify_queue_is_empty(group))
		ret = POLLIN | POLLRDNORM;
	spin_unlock(&group->notification_lock);
	return ret;
}

long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	void __user *p = (void __user *)arg;
	struct fsnotify_event *fsn_event;
	int send_len = 0;
	long ret = -ENOTTY;

	pr_debug("%s: group=%p cmd=%u\n", __func__, group, cmd);
	switch (cmd) {
	case FIONREAD:
		// The sum is what reading the whole queue would return: a nameless record and one with a
		// name of 5 give 16 + 32 = 48. The lock keeps the list still during the walk.
		spin_lock(&group->notification_lock);
		list_for_each_entry(fsn_event, &group->notification_list, list)
		{
			send_len += (int)sizeof(struct inotify_event);
			send_len += (int)round_event_name_len(fsn_event);
		}
		spin_unlock(&group->notification_lock);
		ret = put_user(send_len, (int __user *)p);
		break;
	case INOTIFY_IOC_SETNEXTWD:
		ret = -EINVAL;
		if (arg >= 1 && arg <= INT_MAX) {
			struct inotify_group_private_data *data = &group->inotify_data;
			spin_lock(&data->idr_lock);
			// The cyclic allocation starts its search here, so the next watch gets this descriptor
			// if it is free.
			data->idr.idr_next = (unsigned int)arg;
			spin_unlock(&data->idr_lock);
			ret = 0;
		}
		break;
	}
	return ret;
}

int inotify_release(struct inode *ignored, struct file *file)
{
	/* Each watch removed queues an ignored record, flushed with the
	 * queue. */
	fsnotify_destroy_group((struct fsnotify_group *)file->private_data);
	return 0;
}

// On success the caller owns the path reference and must put it; on failure none is left to
// release.
int inotify_find_inode(const char __user *dirname, struct path *path, unsigned int flags, u64 mask)
{
	int error = user_path_at(AT_FDCWD, dirname, flags, path);

	if (error)
		return error;
	/* Watching asks for the right to read. */
	error = inode_permission(mnt_idmap(path->mnt), d_inode(path->dentry), MAY_READ);
	if (!error)
		error = security_path_notify(path, mask, FSNOTIFY_OBJ_TYPE_INODE);
	if (error)
		path_put(path);
	return error;
}

int inotify_add_to_idr(struct idr *idr, spinlock_t *idr_lock, struct inotify_inode_mark *i_mark)
{
	int ret;

	// Memory is set aside while sleeping is still allowed, since the allocation under the spinlock
	// must not sleep.
	idr_preload(GFP_KERNEL);
	spin_lock(idr_lock);
	// Descriptors start at 1, and an end of 0 means no limit below INT_MAX. Cyclic allocation
	// moves on before reusing freed numbers, so a reader is less likely to take an old watch's
	// record for a new one's.
	ret = idr_alloc_cyclic(idr, i_mark, 1, 0, GFP_NOWAIT);
	if (ret >= 0) {
		i_mark->wd = ret;
		fsnotify_get_mark(&i_mark->fsn_mark); /* the map's reference */
	}
	spin_unlock(idr_lock);
	idr_preload_end();
	return ret < 0 ? ret : 0;
}

// The reference is taken under idr_lock, while the map's own still keeps the mark alive; the
// caller must put it. An unknown descriptor gives null.
struct inotify_inode_mark *inotify_idr_find(struct fsnotify_group *group, int wd)
{
	struct inotify_group_private_data *data = &group->inotify_data;
	struct inotify_inode_mark *i_mark;

	spin_lock(&data->idr_lock);
	i_mark = (struct inotify_inode_mark *)idr_find(&data->idr, (unsigned long)wd);
	if (i_mark)
		fsnotify_get_mark(&i_mark->fsn_mark);
	spin_unlock(&data->idr_lock);
	return i_mark;
}

void inotify_remove_from_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark)
{
	struct inotify_group_private_data *data = &group->inotify_data;
	bool put = false;

	spin_lock(&data->idr_lock);
	int wd = i_mark->wd;
	void *found = wd == -1 ? nullptr : idr_find(&data->idr, (unsigned long)wd);
	// Only the call that finds this very mark in the map may remove the entry and drop the map's
	// reference. A repeated call sees -1 and does no more than warn, once.
	if (found != i_mark) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", __func__, i_mark, wd,
				i_mark->fsn_mark.group);
		}
	} else {
		idr_remove(&data->idr, (unsigned long)wd);
		put = true;
	}
	WRITE_ONCE(i_mark->wd, -1);
	spin_unlock(&data->idr_lock);
	// The put waits until idr_lock is released, since it may take the connector lock and begin
	// freeing the mark.
	if (put)
		fsnotify_put_mark(&i_mark->fsn_mark);
}

/* Caller holds the group lock. -ENOENT if the inode has no watch of the
 * group. */
int inotify_update_existing_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	bool replace = !(arg & IN_MASK_ADD);
	bool create = arg & IN_MASK_CREATE;
	struct fsnotify_mark *fsn_mark = fsnotify_find_mark(inode, FSNOTIFY_OBJ_TYPE_INODE, group);
	int ret;

	if (!fsn_mark)
		return -ENOENT;
	if (create) {
		ret = -EEXIST;
	} else {
		spin_lock(&fsn_mark->lock);
		u32 old_mask = fsn_mark->mask;
		// Without IN_MASK_ADD the new request replaces the old one: event bits 0x1 followed by 0x2
		// leave 0x2, while with IN_MASK_ADD they leave 0x3.
		if (replace) {
			fsn_mark->mask = 0;
			fsn_mark->flags &= ~(FSN_MARK_EXCL_UNLINK | FSN_MARK_IN_ONESHOT);
		}
		fsn_mark->mask |= inotify_arg_to_mask(inode, arg);
		fsn_mark->flags |= inotify_arg_to_flags(arg);
		u32 new_mask = fsn_mark->mask;
		spin_unlock(&fsn_mark->lock);
		// The inode's combined mask needs recomputing only when this mark's share of it changed.
		// The group lock keeps the mark attached, and so its connector in place.
		if (old_mask != new_mask)
			fsnotify_recalc_mask(fsn_mark->connector);
		// The descriptor is still valid here: it is cleared only after the mark is detached, and
		// detaching needs the group lock held by the caller.
		ret = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark)->wd;
	}
	fsnotify_put_mark(fsn_mark);
	return ret;
}

int inotify_new_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	struct inotify_group_private_data *data = &group->inotify_data;
	auto *i_mark = (struct inotify_inode_mark *)kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL);
	int ret;

	if (!i_mark)
		return -ENOMEM;
	fsnotify_init_mark(&i_mark->fsn_mark, group);
	i_mark->fsn_mark.mask = inotify_arg_to_mask(inode, arg);
	i_mark->fsn_mark.flags = inotify_arg_to_flags(arg);
	// fsnotify_init_mark clears only the embedded mark, so wd must be set separately.
	i_mark->wd = -1;

	ret = inotify_add_to_idr(&data->idr, &data->idr_lock, i_mark);
	if (ret)
		goto out;
	// The charge goes to the instance's owner, whoever makes this call; at the limit the map entry
	// is undone and the caller gets -ENOSPC.
	if (!inc_ucount(data->ucounts->ns, data->ucounts->uid, UCOUNT_INOTIFY_WATCHES)) {
		inotify_remove_from_idr(group, i_mark);
		ret = -ENOSPC;
		goto out;
	}
	// Attaching comes last because events may arrive as soon as the mark is on the inode's list,
	// and they need a descriptor. A removal that finds the map entry earlier waits for the group
	// lock.
	ret = fsnotify_add_mark_locked(&i_mark->fsn_mark, inode, FSNOTIFY_OBJ_TYPE_INODE, 0);
	if (ret) {
		inotify_remove_from_idr(group, i_mark);
		dec_ucount(data->ucounts, UCOUNT_INOTIFY_WATCHES);
		goto out;
	}
	ret = i_mark->wd;
out:
	// This drops the reference from fsnotify_init_mark on every path. After success the map and
	// the group's list keep the mark; after a failure neither does, and it is freed once nobody
	// else holds it.
	fsnotify_put_mark(&i_mark->fsn_mark);
	return ret;
}

int inotify_update_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	// One lock spans the search and the creation; otherwise two callers could both miss the
	// inode's mark and both try to add one.
	fsnotify_group_lock(group);
	int ret = inotify_update_existing_watch(group, inode, arg);
	if (ret == -ENOENT)
		ret = inotify_new_watch(group, inode, arg);
	fsnotify_group_unlock(group);
	return ret;
}

struct fsnotify_group *inotify_new_group(unsigned int max_events)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops, FSNOTIFY_GROUP_USER);

	if (IS_ERR(group))
		return group;
	spin_lock_init(&group->inotify_data.idr_lock);
	idr_init(&group->inotify_data.idr);

	// The overflow record is made in advance, so that a lost event can be reported even when
	// memory has run out.
	auto *oevent = (struct inotify_event_info *)kmalloc(sizeof(struct inotify_event_info), GFP_KERNEL_ACCOUNT);
	if (!oevent) {
		fsnotify_destroy_group(group);
		return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
	}
	fsnotify_init_event(&oevent->fse);
	oevent->mask = FSN_Q_OVERFLOW;
	// An overflow belongs to no single watch, hence the descriptor -1.
	oevent->wd = -1;
	oevent->sync_cookie = 0;
	oevent->name_len = 0;
	group->overflow_event = &oevent->fse;
	group->max_events = max_events;

	// The limit is charged to the creator's user, and this ucounts also names who pays for every
	// later watch of the instance.
	group->inotify_data.ucounts = inc_ucount(current_user_ns(), current_euid(), UCOUNT_INOTIFY_INSTANCES);
	if (!group->inotify_data.ucounts) {
		fsnotify_destroy_group(group);
		return (struct fsnotify_group *)ERR_PTR(-EMFILE);
	}
	return group;
}

int do_inotify_init(int flags)
{
	if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
		return -EINVAL;
	struct fsnotify_group *group = inotify_new_group((unsigned int)READ_ONCE(inotify_max_queued_events));
	if (IS_ERR(group))
		return (int)PTR_ERR(group);
	// Once this succeeds the file owns the group and inotify_release destroys it; on failure no
	// file exists, so the group is destroyed here.
	int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
	if (ret < 0)
		fsnotify_destroy_group(group);
	return ret;
}

} // namespace

extern "C" {

const struct file_operations inotify_fops = {
	.llseek = noop_llseek,
	.read = inotify_read,
	.poll = inotify_poll,
	.unlocked_ioctl = inotify_ioctl,
	.compat_ioctl = inotify_ioctl,
	.release = inotify_release,
	.fasync = fsnotify_fasync,
	.show_fdinfo = inotify_show_fdinfo,
};

void inotify_ignored_and_remove_idr(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
	auto *i_mark = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark);

	/* The record goes out while the watch descriptor still means it. */
	inotify_handle_inode_event(fsn_mark, FSN_IN_IGNORED, nullptr, nullptr, nullptr, 0);
	// From here on wd is -1, and inotify_handle_inode_event drops whatever still arrives for this
	// mark.
	inotify_remove_from_idr(group, i_mark);
	// Matches the charge in inotify_new_watch. It is returned once per watch, because
	// fsnotify_free_mark clears the alive flag before calling here.
	dec_ucount(group->inotify_data.ucounts, UCOUNT_INOTIFY_WATCHES);
}

} // extern "C"

SYSCALL_DEFINE1(inotify_init1, int, flags) { return do_inotify_init(flags); }

SYSCALL_DEFINE0(inotify_init) { return do_inotify_init(0); }

SYSCALL_DEFINE3(inotify_add_watch, int, fd, const char __user *, pathname, u32, mask)
{
	unsigned int flags = 0;
	struct path path;
	int ret;

	// The mask must have at least one known bit and no unknown ones.
	if (!(mask & ALL_INOTIFY_BITS) || (mask & ~ALL_INOTIFY_BITS))
		return -EINVAL;
	struct fd f = fdget((unsigned int)fd);
	struct file *file = fd_file(f);
	if (!file)
		return -EBADF;
	// Comparing f_op establishes that private_data is an inotify group before it is cast below.
	if (((mask & IN_MASK_ADD) && (mask & IN_MASK_CREATE)) || file->f_op != &inotify_fops) {
		ret = -EINVAL;
		goto out;
	}
	if (!(mask & IN_DONT_FOLLOW))
		flags |= LOOKUP_FOLLOW;
	if (mask & IN_ONLYDIR)
		flags |= LOOKUP_DIRECTORY;
	ret = inotify_find_inode(pathname, &path, flags, mask);
	if (ret)
		goto out;
	ret = inotify_update_watch((struct fsnotify_group *)file->private_data, d_inode(path.dentry), mask);
	// The path is no longer needed: the mark's connector pins the inode for as long as the watch
	// is attached.
	path_put(&path);
out:
	fdput(f);
	return ret;
}

SYSCALL_DEFINE2(inotify_rm_watch, int, fd, int, wd)
{
	int ret = -EINVAL;
	struct fd f = fdget((unsigned int)fd);
	struct file *file = fd_file(f);

	if (!file)
		return -EBADF;
	if (file->f_op == &inotify_fops) {
		auto *group = (struct fsnotify_group *)file->private_data;
		struct inotify_inode_mark *i_mark = inotify_idr_find(group, wd);
		if (i_mark) {
			// If another removal got there first, detaching and freeing find their flags already
			// cleared and do nothing, and the call still returns 0.
			fsnotify_destroy_mark(&i_mark->fsn_mark, group);
			// Gives back the reference taken by inotify_idr_find.
			fsnotify_put_mark(&i_mark->fsn_mark);
			ret = 0;
		}
	}
	fdput(f);
	return ret;
}

static int __init inotify_user_setup(void)
{
	// One percent of memory, divided by the cost of a watch: 1,000,000 pages of 4096 bytes at a
	// cost of 1024 would allow 40,000 watches.
	unsigned long watches_max = (totalram_pages() / 100 << PAGE_SHIFT) / INOTIFY_WATCH_COST;

	watches_max = clamp(watches_max, 8192UL, 1048576UL);
	// SLAB_PANIC halts the boot if the cache cannot be made, so the result is not checked.
	inotify_inode_mark_cachep = KMEM_CACHE(inotify_inode_mark, SLAB_PANIC | SLAB_ACCOUNT);
	init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES] = 128;
	init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = (long)watches_max;
	register_sysctl_init("fs/inotify", inotify_table);
	return 0;
}
fs_initcall(inotify_user_setup);
