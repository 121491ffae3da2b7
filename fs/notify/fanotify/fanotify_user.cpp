/* fanotify's calls: fanotify_init makes a group, fanotify_mark puts its
 * marks on inodes, mounts and whole file systems, and the group's
 * descriptor reads event records (each with an open descriptor of the
 * object) and takes the answers to permission events.
 *
 * A permission event a reader took waits on the group's access_list for
 * its answer; answers and state changes happen under notification_lock.
 * Closing the group allows every question still open. */
#include <korvu/anon_inodes.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/panic.h>
#include <korvu/pid.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/wait.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/ioctls.h>

#include "../../mount.h"
#include "../fsnotify.h"
#include "fanotify.h"

static_assert(sizeof(struct fanotify_event_metadata) == 24);
static_assert(sizeof(struct fanotify_response) == 8);
static_assert(sizeof(struct fanotify_response_info_audit_rule) == 16);

struct kmem_cache *fanotify_mark_cache;
struct kmem_cache *fanotify_path_event_cachep;
struct kmem_cache *fanotify_perm_event_cachep;

namespace {

constexpr unsigned int FANOTIFY_INIT_FLAGS = 0x3fff;
constexpr unsigned int FANOTIFY_CLASS_BITS = FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT;
constexpr unsigned int FANOTIFY_FID_BITS = FAN_REPORT_FID | FAN_REPORT_DIR_FID | FAN_REPORT_NAME | FAN_REPORT_TARGET_FID;
constexpr unsigned int FANOTIFY_ADMIN_INIT_FLAGS = FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT | FAN_UNLIMITED_QUEUE |
						   FAN_UNLIMITED_MARKS | FAN_REPORT_PIDFD | FAN_REPORT_TID |
						   FAN_REPORT_FD_ERROR;
constexpr unsigned int FANOTIFY_EVENT_F_FLAGS = 0x1c9c03;
constexpr unsigned int FANOTIFY_MARK_TYPE_BITS = FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM;
constexpr unsigned int FANOTIFY_MARK_IGNORE_BITS = FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORE;
constexpr u64 FANOTIFY_MARK_MASK = 0x58079fffu;
constexpr u32 FANOTIFY_FD_EVENTS = 0x0007103bu;
constexpr u32 FANOTIFY_EVENT_FLAGS = FAN_EVENT_ON_CHILD | FAN_ONDIR;
constexpr u32 FANOTIFY_RESPONSE_VALID_MASK = FAN_ALLOW | FAN_DENY | FAN_AUDIT | FAN_INFO;
/* What a mark costs in memory, for the default mark limit. */
constexpr unsigned long FANOTIFY_MARK_COST = 1248;

int fanotify_max_queued_events = 16384;
unsigned long long_zero = 0;
unsigned long long_max = 2147483647;

struct ctl_table fanotify_table[] = {
	{
		.procname = "max_user_groups",
		.data = &init_user_ns.ucount_max[UCOUNT_FANOTIFY_GROUPS],
		.maxlen = sizeof(long),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = &long_zero,
		.extra2 = &long_max,
	},
	{
		.procname = "max_user_marks",
		.data = &init_user_ns.ucount_max[UCOUNT_FANOTIFY_MARKS],
		.maxlen = sizeof(long),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = &long_zero,
		.extra2 = &long_max,
	},
	{
		.procname = "max_queued_events",
		.data = &fanotify_max_queued_events,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
	},
};

size_t fanotify_event_len(struct fanotify_event *event) { return FAN_EVENT_METADATA_LEN; }

/* Takes the first event if it fits in count bytes; an error pointer if
 * it does not. Caller holds notification_lock. */
struct fanotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
	struct fsnotify_event *fsn_event = fsnotify_peek_first_event(group);

	if (!fsn_event)
		return nullptr;
	struct fanotify_event *event = FANOTIFY_E(fsn_event);
	if (fanotify_event_len(event) > count)
		return (struct fanotify_event *)ERR_PTR(-EINVAL);
	fsnotify_remove_first_event(group);
	if (fanotify_is_perm_event(event->mask))
		FANOTIFY_PERM(event)->state = FAN_EVENT_REPORTED;
	else if (fanotify_is_hashed_event(event))
		hlist_del_init(&event->merge_list);
	return event;
}

/* Opens the object for the reader; the new file raises no events, so
 * that a listener does not hear itself. */
int create_fd(struct fsnotify_group *group, const struct path *path, struct file **file)
{
	int client_fd = get_unused_fd_flags((unsigned int)group->fanotify_data.f_flags);

	if (client_fd < 0)
		return client_fd;
	struct file *new_file = dentry_open(path, group->fanotify_data.f_flags | OF_NONOTIFY, current_cred());
	if (IS_ERR(new_file)) {
		put_unused_fd((unsigned int)client_fd);
		pr_debug("fanotify: create_fd(%pd2) failed err=%d\n", path->dentry, (int)PTR_ERR(new_file));
		return (int)PTR_ERR(new_file);
	}
	*file = new_file;
	return client_fd;
}

/* Answers a permission event and wakes its task, or frees it if the task
 * gave up. Called with notification_lock held; releases it. */
void finish_permission_event(struct fsnotify_group *group, struct fanotify_perm_event *event, u32 response,
			     const struct fanotify_response_info_audit_rule *friar)
{
	bool destroy = false;

	lockdep_assert_held(&group->notification_lock);
	event->response = response & ~FAN_INFO;
	if ((response & FAN_INFO) && friar)
		event->audit_rule = *friar;
	if (event->state == FAN_EVENT_CANCELED)
		destroy = true;
	else
		WRITE_ONCE(event->state, FAN_EVENT_ANSWERED);
	spin_unlock(&group->notification_lock);
	if (destroy)
		fsnotify_destroy_event(group, &event->fae.fse);
}

ssize_t copy_event_to_user(struct fsnotify_group *group, struct fanotify_event *event, char __user *buf)
{
	const struct path *path = fanotify_event_path(event);
	struct fanotify_event_metadata metadata = {};
	struct file *f = nullptr;
	int fd = FAN_NOFD;

	metadata.event_len = (uint32_t)fanotify_event_len(event);
	metadata.metadata_len = FAN_EVENT_METADATA_LEN;
	metadata.vers = FANOTIFY_METADATA_VERSION;
	metadata.mask = event->mask & FANOTIFY_OUTGOING_EVENTS;
	metadata.pid = event->pid ? pid_vnr(event->pid) : 0;
	if (fan_group_flag(group, FANOTIFY_UNPRIV) && event->pid != task_tgid(current))
		metadata.pid = 0;

	if (path && path->mnt && path->dentry && !fan_group_flag(group, FANOTIFY_UNPRIV)) {
		fd = create_fd(group, path, &f);
		if (fd < 0 && !fan_group_flag(group, FAN_REPORT_FD_ERROR))
			return fd;
	}
	metadata.fd = fd;
	if (copy_to_user(buf, &metadata, FAN_EVENT_METADATA_LEN)) {
		if (f) {
			put_unused_fd((unsigned int)fd);
			fput(f);
		}
		return -EFAULT;
	}
	if (fanotify_is_perm_event(event->mask))
		FANOTIFY_PERM(event)->fd = fd;
	if (f)
		fd_install((unsigned int)fd, f);
	return (ssize_t)metadata.event_len;
}

ssize_t fanotify_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	char __user *start = buf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	ssize_t ret = 0;

	add_wait_queue(&group->notification_waitq, &wait);
	for (;;) {
		spin_lock(&group->notification_lock);
		struct fanotify_event *event = get_one_event(group, count);
		spin_unlock(&group->notification_lock);

		if (IS_ERR(event)) {
			ret = PTR_ERR(event);
			break;
		}
		if (!event) {
			ret = -EAGAIN;
			if (file->f_flags & O_NONBLOCK)
				break;
			ret = -ERESTARTSYS;
			if (signal_pending(current))
				break;
			if (start != buf)
				break;
			wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
			continue;
		}

		ret = copy_event_to_user(group, event, buf);
		if (!fanotify_is_perm_event(event->mask)) {
			fsnotify_destroy_event(group, &event->fse);
		} else if (ret <= 0) {
			/* The question the reader could not be shown is
			 * answered no. */
			spin_lock(&group->notification_lock);
			finish_permission_event(group, FANOTIFY_PERM(event), FAN_DENY, nullptr);
			wake_up(&group->fanotify_data.access_waitq);
		} else {
			spin_lock(&group->notification_lock);
			list_add_tail(&event->fse.list, &group->fanotify_data.access_list);
			spin_unlock(&group->notification_lock);
		}
		if (ret < 0)
			break;
		buf += ret;
		count -= (size_t)ret;
	}
	remove_wait_queue(&group->notification_waitq, &wait);

	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

int process_access_response_info(const char __user *info, size_t info_len,
				 struct fanotify_response_info_audit_rule *friar)
{
	if (info_len != sizeof(*friar))
		return -EINVAL;
	if (copy_from_user(friar, info, sizeof(*friar)))
		return -EFAULT;
	if (friar->hdr.type != FAN_RESPONSE_INFO_AUDIT_RULE || friar->hdr.pad != 0 || friar->hdr.len != sizeof(*friar))
		return -EINVAL;
	return (int)info_len;
}

int process_access_response(struct fsnotify_group *group, struct fanotify_response *response_struct,
			    const char __user *info, size_t info_len)
{
	struct fanotify_response_info_audit_rule friar = {};
	int fd = response_struct->fd;
	u32 response = response_struct->response;
	int ret = 0;

	pr_debug("%s: group=%p fd=%d response=%u buf=%p size=%zu\n", __func__, group, fd, response, info,
		 info_len);
	if (response & ~FANOTIFY_RESPONSE_VALID_MASK)
		return -EINVAL;
	switch (response & FANOTIFY_RESPONSE_ACCESS) {
	case FAN_ALLOW:
	case FAN_DENY:
		break;
	default:
		return -EINVAL;
	}
	if ((response & FAN_AUDIT) && !fan_group_flag(group, FAN_ENABLE_AUDIT))
		return -EINVAL;
	if (response & FAN_INFO) {
		ret = process_access_response_info(info, info_len, &friar);
		if (ret < 0)
			return ret;
		if (fd == FAN_NOFD)
			return ret;
	}
	if (fd < 0)
		return -EINVAL;

	spin_lock(&group->notification_lock);
	struct fanotify_perm_event *event;
	list_for_each_entry(event, &group->fanotify_data.access_list, fae.fse.list)
	{
		if (event->fd != fd)
			continue;
		list_del_init(&event->fae.fse.list);
		finish_permission_event(group, event, response, &friar);
		wake_up(&group->fanotify_data.access_waitq);
		return ret;
	}
	spin_unlock(&group->notification_lock);
	return -ENOENT;
}

ssize_t fanotify_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	struct fanotify_response response;

	pr_debug("%s: group=%p count=%zu\n", __func__, group, count);
	if (count < sizeof(response))
		return -EINVAL;
	if (copy_from_user(&response, buf, sizeof(response)))
		return -EFAULT;
	const char __user *info = buf + sizeof(response);
	size_t info_len = count - sizeof(response);
	int ret = process_access_response(group, &response, info, info_len);
	if (ret < 0)
		return ret;
	return (ssize_t)(sizeof(response) + (size_t)ret);
}

unsigned int fanotify_poll(struct file *file, struct poll_table_struct *wait)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	unsigned int ret = 0;

	poll_wait(file, &group->notification_waitq, wait);
	spin_lock(&group->notification_lock);
	if (!fsnotify_notify_queue_is_empty(group))
		ret = POLLIN | POLLRDNORM;
	spin_unlock(&group->notification_lock);
	return ret;
}

long fanotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	struct fsnotify_event *fsn_event;
	int send_len = 0;

	if (cmd != FIONREAD)
		return -ENOTTY;
	spin_lock(&group->notification_lock);
	list_for_each_entry(fsn_event, &group->notification_list, list)
		send_len += (int)fanotify_event_len(FANOTIFY_E(fsn_event));
	spin_unlock(&group->notification_lock);
	return put_user(send_len, (int __user *)arg);
}

int fanotify_release(struct inode *ignored, struct file *file)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	struct fsnotify_event *fsn_event;

	/* Nothing new comes; every question still open is allowed. */
	fsnotify_group_stop_queueing(group);
	spin_lock(&group->notification_lock);
	while (!list_empty(&group->fanotify_data.access_list)) {
		struct fanotify_perm_event *event = list_first_entry(&group->fanotify_data.access_list,
								     struct fanotify_perm_event, fae.fse.list);
		list_del_init(&event->fae.fse.list);
		finish_permission_event(group, event, FAN_ALLOW, nullptr);
		spin_lock(&group->notification_lock);
	}
	while ((fsn_event = fsnotify_remove_first_event(group))) {
		struct fanotify_event *event = FANOTIFY_E(fsn_event);
		if (!fanotify_is_perm_event(event->mask)) {
			spin_unlock(&group->notification_lock);
			fsnotify_destroy_event(group, fsn_event);
		} else {
			finish_permission_event(group, FANOTIFY_PERM(event), FAN_ALLOW, nullptr);
		}
		spin_lock(&group->notification_lock);
	}
	spin_unlock(&group->notification_lock);
	wake_up(&group->fanotify_data.access_waitq);
	fsnotify_destroy_group(group);
	return 0;
}

int fanotify_find_path(int dfd, const char __user *filename, struct path *path, unsigned int flags, u64 mask,
		       unsigned int obj_type)
{
	int ret;

	pr_debug("%s: dfd=%d filename=%p flags=%x\n", __func__, dfd, filename, flags);
	if (!filename) {
		struct fd f = fdget((unsigned int)dfd);
		if (!fd_file(f))
			return -EBADF;
		ret = -ENOTDIR;
		if (!(flags & FAN_MARK_ONLYDIR) || S_ISDIR(file_inode(fd_file(f))->i_mode)) {
			*path = fd_file(f)->f_path;
			path_get(path);
			ret = 0;
		}
		fdput(f);
		if (ret)
			return ret;
	} else {
		unsigned int lookup_flags = 0;
		if (!(flags & FAN_MARK_DONT_FOLLOW))
			lookup_flags |= LOOKUP_FOLLOW;
		if (flags & FAN_MARK_ONLYDIR)
			lookup_flags |= LOOKUP_DIRECTORY;
		ret = user_path_at(dfd, filename, lookup_flags, path);
		if (ret)
			return ret;
	}
	/* Watching asks for the right to read. */
	ret = inode_permission(mnt_idmap(path->mnt), d_inode(path->dentry), MAY_READ);
	if (ret)
		path_put(path);
	return ret;
}

/* Caller holds the mark lock. */
bool fanotify_mark_update_flags(struct fsnotify_mark *fsn_mark, unsigned int fan_flags)
{
	bool want_iref = !(fan_flags & FAN_MARK_EVICTABLE);
	unsigned int ignore = fan_flags & FANOTIFY_MARK_IGNORE_BITS;
	bool recalc = false;

	if (ignore == FAN_MARK_IGNORE && !(fsn_mark->flags & FSN_MARK_IGNORE_HAS_FLAGS)) {
		fsn_mark->flags |= FSN_MARK_IGNORE_HAS_FLAGS;
		recalc = true;
	}
	if (ignore && (fan_flags & FAN_MARK_IGNORED_SURV_MODIFY) && !(fsn_mark->flags & FSN_MARK_IGNORE_SURV_MODIFY)) {
		fsn_mark->flags |= FSN_MARK_IGNORE_SURV_MODIFY;
		if (!(fsn_mark->mask & FSN_MODIFY))
			recalc = true;
	}
	if (fsn_mark->connector->type != FSNOTIFY_OBJ_TYPE_INODE || want_iref == !(fsn_mark->flags & FSN_MARK_NO_IREF))
		return recalc;
	/* A mark may start pinning its inode, never stop. */
	fsn_mark->flags &= ~FSN_MARK_NO_IREF;
	return true;
}

bool fanotify_mark_add_to_mask(struct fsnotify_mark *fsn_mark, u32 mask, unsigned int fan_flags)
{
	spin_lock(&fsn_mark->lock);
	if (!(fan_flags & FANOTIFY_MARK_IGNORE_BITS))
		fsn_mark->mask |= mask;
	else
		fsn_mark->ignore_mask |= mask;
	bool recalc = fsnotify_calc_mask(fsn_mark) & ~fsnotify_conn_mask(fsn_mark->connector);
	recalc |= fanotify_mark_update_flags(fsn_mark, fan_flags);
	spin_unlock(&fsn_mark->lock);
	return recalc;
}

int fanotify_may_update_existing_mark(struct fsnotify_mark *fsn_mark, unsigned int fan_flags)
{
	if ((fan_flags & FAN_MARK_EVICTABLE) && !(fsn_mark->flags & FSN_MARK_NO_IREF))
		return -EEXIST;
	if ((fan_flags & FAN_MARK_IGNORED_MASK) && (fsn_mark->flags & FSN_MARK_IGNORE_HAS_FLAGS))
		return -EEXIST;
	if ((fan_flags & FAN_MARK_IGNORE) && !(fan_flags & FAN_MARK_IGNORED_SURV_MODIFY) &&
	    (fsn_mark->flags & FSN_MARK_IGNORE_SURV_MODIFY))
		return -EEXIST;
	return 0;
}

struct fsnotify_mark *fanotify_add_new_mark(struct fsnotify_group *group, void *obj, unsigned int obj_type,
					    unsigned int fan_flags)
{
	struct ucounts *ucounts = group->fanotify_data.ucounts;
	bool limited = !fan_group_flag(group, FAN_UNLIMITED_MARKS);

	if (limited && !inc_ucount(ucounts->ns, ucounts->uid, UCOUNT_FANOTIFY_MARKS))
		return (struct fsnotify_mark *)ERR_PTR(-ENOSPC);
	auto *fan_mark = (struct fanotify_mark *)kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL);
	if (!fan_mark) {
		if (limited)
			dec_ucount(ucounts, UCOUNT_FANOTIFY_MARKS);
		return (struct fsnotify_mark *)ERR_PTR(-ENOMEM);
	}
	struct fsnotify_mark *mark = &fan_mark->fsn_mark;
	fsnotify_init_mark(mark, group);
	fan_mark->fsid[0] = fan_mark->fsid[1] = 0;
	if (fan_flags & FAN_MARK_EVICTABLE)
		mark->flags |= FSN_MARK_NO_IREF;
	int ret = fsnotify_add_mark_locked(mark, obj, obj_type, 0);
	if (ret) {
		fsnotify_put_mark(mark);
		if (limited)
			dec_ucount(ucounts, UCOUNT_FANOTIFY_MARKS);
		return (struct fsnotify_mark *)ERR_PTR(ret);
	}
	return mark;
}

int fanotify_add_mark(struct fsnotify_group *group, void *obj, unsigned int obj_type, u32 mask,
		      unsigned int fan_flags)
{
	int ret = 0;

	fsnotify_group_lock(group);
	struct fsnotify_mark *fsn_mark = fsnotify_find_mark(obj, obj_type, group);
	if (!fsn_mark) {
		fsn_mark = fanotify_add_new_mark(group, obj, obj_type, fan_flags);
		if (IS_ERR(fsn_mark)) {
			fsnotify_group_unlock(group);
			return (int)PTR_ERR(fsn_mark);
		}
	}
	ret = fanotify_may_update_existing_mark(fsn_mark, fan_flags);
	if (!ret && fanotify_mark_add_to_mask(fsn_mark, mask, fan_flags))
		fsnotify_recalc_mask(fsn_mark->connector);
	fsnotify_group_unlock(group);
	fsnotify_put_mark(fsn_mark);
	return ret;
}

int fanotify_remove_mark(struct fsnotify_group *group, void *obj, unsigned int obj_type, u32 mask,
			 unsigned int flags, u32 umask)
{
	fsnotify_group_lock(group);
	struct fsnotify_mark *fsn_mark = fsnotify_find_mark(obj, obj_type, group);
	if (!fsn_mark) {
		fsnotify_group_unlock(group);
		return -ENOENT;
	}
	mask &= ~umask;
	spin_lock(&fsn_mark->lock);
	u32 oldmask = fsnotify_calc_mask(fsn_mark);
	if (!(flags & FANOTIFY_MARK_IGNORE_BITS))
		fsn_mark->mask &= ~mask;
	else
		fsn_mark->ignore_mask &= ~mask;
	u32 newmask = fsnotify_calc_mask(fsn_mark);
	/* Nothing left but the protected bits: the mark goes. */
	bool destroy_mark = !((fsn_mark->mask | fsn_mark->ignore_mask) & ~umask);
	spin_unlock(&fsn_mark->lock);
	if ((oldmask & ~newmask) & fsnotify_conn_mask(fsn_mark->connector))
		fsnotify_recalc_mask(fsn_mark->connector);
	if (destroy_mark)
		fsnotify_detach_mark(fsn_mark);
	fsnotify_group_unlock(group);
	if (destroy_mark)
		fsnotify_free_mark(fsn_mark);
	fsnotify_put_mark(fsn_mark);
	return 0;
}

int do_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask, int dfd, const char __user *pathname)
{
	unsigned int mark_type = flags & FANOTIFY_MARK_TYPE_BITS;
	unsigned int mark_cmd = flags & (FAN_MARK_ADD | FAN_MARK_REMOVE | FAN_MARK_FLUSH);
	unsigned int ignore = flags & FANOTIFY_MARK_IGNORE_BITS;
	unsigned int obj_type;
	u32 umask = 0;
	struct path path;
	void *obj;
	int ret;

	pr_debug("%s: fanotify_fd=%d flags=%x dfd=%d pathname=%p mask=%llx\n", __func__, fanotify_fd, flags, dfd,
		 pathname, (unsigned long long)mask);
	if (mask >> 32 || flags >= 0x800)
		return -EINVAL;
	switch (mark_type) {
	case FAN_MARK_INODE:
		obj_type = FSNOTIFY_OBJ_TYPE_INODE;
		break;
	case FAN_MARK_MOUNT:
		obj_type = FSNOTIFY_OBJ_TYPE_VFSMOUNT;
		break;
	case FAN_MARK_FILESYSTEM:
		obj_type = FSNOTIFY_OBJ_TYPE_SB;
		break;
	default:
		return -EINVAL;
	}
	switch (mark_cmd) {
	case FAN_MARK_ADD:
	case FAN_MARK_REMOVE:
		if (!mask)
			return -EINVAL;
		break;
	case FAN_MARK_FLUSH:
		if (flags & ~(FANOTIFY_MARK_TYPE_BITS | FAN_MARK_FLUSH))
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (mask & ~FANOTIFY_MARK_MASK)
		return -EINVAL;
	if (ignore == FANOTIFY_MARK_IGNORE_BITS)
		return -EINVAL;
	/* The old ignore form never ignores by directory or child. */
	if (ignore == FAN_MARK_IGNORED_MASK) {
		mask &= ~FANOTIFY_EVENT_FLAGS;
		umask = FANOTIFY_EVENT_FLAGS;
	}
	struct fd f = fdget((unsigned int)fanotify_fd);
	struct file *file = fd_file(f);
	if (!file)
		return -EBADF;
	ret = -EINVAL;
	if (file->f_op != &fanotify_fops)
		goto fput_and_out;
	{
		auto *group = (struct fsnotify_group *)file->private_data;

		ret = -EPERM;
		if (mark_type != FAN_MARK_INODE && (!capable(CAP_SYS_ADMIN) || fan_group_flag(group, FANOTIFY_UNPRIV)))
			goto fput_and_out;
		ret = -EINVAL;
		if ((mask & FANOTIFY_PERM_EVENTS) && group->priority == FSNOTIFY_PRIO_NORMAL)
			goto fput_and_out;
		if ((mask & FAN_FS_ERROR) && mark_type != FAN_MARK_FILESYSTEM)
			goto fput_and_out;
		if ((flags & FAN_MARK_EVICTABLE) && mark_type != FAN_MARK_INODE)
			goto fput_and_out;
		/* Events without a descriptor need identifier reporting. */
		if (mask & ~(u64)(FANOTIFY_FD_EVENTS | FANOTIFY_EVENT_FLAGS))
			goto fput_and_out;

		if (mark_cmd == FAN_MARK_FLUSH) {
			fsnotify_clear_marks_by_group(group, obj_type);
			ret = 0;
			goto fput_and_out;
		}

		ret = fanotify_find_path(dfd, pathname, &path, flags, mask, obj_type);
		if (ret)
			goto fput_and_out;
		struct inode *inode = d_inode(path.dentry);

		if (mark_cmd == FAN_MARK_ADD && mark_type != FAN_MARK_INODE &&
		    (path.mnt->mnt_sb->s_flags & SB_NOUSER)) {
			ret = -EINVAL;
			goto path_put_and_out;
		}
		if (mark_type == FAN_MARK_INODE)
			obj = inode;
		else if (mark_type == FAN_MARK_MOUNT)
			obj = path.mnt;
		else
			obj = path.mnt->mnt_sb;

		/* An ignore mask on a file open for writing would be cleared
		 * by the next write anyway. */
		if (mark_cmd == FAN_MARK_ADD && ignore && !(flags & FAN_MARK_IGNORED_SURV_MODIFY)) {
			if (ignore == FAN_MARK_IGNORE && (mark_type != FAN_MARK_INODE || S_ISDIR(inode->i_mode))) {
				ret = mark_type != FAN_MARK_INODE ? -EINVAL : -EISDIR;
				goto path_put_and_out;
			}
			if (mark_type == FAN_MARK_INODE && atomic_read(&inode->i_writecount) > 0) {
				ret = 0;
				goto path_put_and_out;
			}
		}
		/* Only directories have children. */
		if (mark_type != FAN_MARK_INODE || !S_ISDIR(inode->i_mode)) {
			mask &= ~FAN_EVENT_ON_CHILD;
			umask = FAN_EVENT_ON_CHILD;
		}

		/* Only a permission mark that is really being placed taints:
		 * a refused call from anybody must not. */
		if (mark_cmd == FAN_MARK_ADD && (mask & FANOTIFY_PERM_EVENTS)) {
			static bool warned;
			if (!warned) {
				warned = true;
				pr_warn("%s (%d): Using fanotify permission checks may lead to deadlock; tainting "
					"kernel\n",
					current->comm, task_pid_vnr(current));
				add_taint(TAINT_AUX, 1);
			}
		}
		if (mark_cmd == FAN_MARK_ADD)
			ret = fanotify_add_mark(group, obj, obj_type, (u32)mask, flags);
		else
			ret = fanotify_remove_mark(group, obj, obj_type, (u32)mask, flags, umask);
	path_put_and_out:
		path_put(&path);
	}
fput_and_out:
	fdput(f);
	return ret;
}

long do_fanotify_init(unsigned int flags, unsigned int event_f_flags)
{
	unsigned int class_flags = flags & FANOTIFY_CLASS_BITS;
	int f_flags = O_RDWR | OF_NONOTIFY;

	pr_debug("%s: flags=%x event_f_flags=%x\n", __func__, flags, event_f_flags);
	if (!capable(CAP_SYS_ADMIN)) {
		/* Unprivileged listeners get identifiers, never descriptors. */
		if ((flags & FANOTIFY_ADMIN_INIT_FLAGS) || !(flags & FANOTIFY_FID_BITS))
			return -EPERM;
		flags |= FANOTIFY_UNPRIV;
	}
	if (flags & ~(FANOTIFY_INIT_FLAGS | FANOTIFY_UNPRIV))
		return -EINVAL;
	if ((flags & FAN_REPORT_PIDFD) && (flags & FAN_REPORT_TID))
		return -EINVAL;
	if ((event_f_flags & ~FANOTIFY_EVENT_F_FLAGS) || (event_f_flags & O_ACCMODE) == 3)
		return -EINVAL;
	if (class_flags == FANOTIFY_CLASS_BITS)
		return -EINVAL;
	if ((flags & FAN_REPORT_NAME) && !(flags & FAN_REPORT_DIR_FID))
		return -EINVAL;
	if ((flags & FAN_REPORT_TARGET_FID) && (flags & (FAN_REPORT_NAME | FAN_REPORT_FID)) !=
						       (FAN_REPORT_NAME | FAN_REPORT_FID))
		return -EINVAL;
	if ((flags & FANOTIFY_FID_BITS) && class_flags != FAN_CLASS_NOTIF)
		return -EINVAL;
	/* Groups report open descriptors; file identifiers and pid
	 * descriptors are not reported, so asking for them is refused. */
	if (flags & (FANOTIFY_FID_BITS | FAN_REPORT_PIDFD))
		return -EINVAL;

	if (flags & FAN_CLOEXEC)
		f_flags |= O_CLOEXEC;
	if (flags & FAN_NONBLOCK)
		f_flags |= O_NONBLOCK;

	struct fsnotify_group *group = fsnotify_alloc_group(&fanotify_fsnotify_ops, FSNOTIFY_GROUP_USER);
	if (IS_ERR(group))
		return PTR_ERR(group);
	struct fanotify_group_private_data *data = &group->fanotify_data;
	INIT_LIST_HEAD(&data->access_list);
	init_waitqueue_head(&data->access_waitq);
	data->flags = (int)flags;
	data->f_flags = (int)(event_f_flags | O_LARGEFILE);

	long fd;
	data->ucounts = inc_ucount(current_user_ns(), current_euid(), UCOUNT_FANOTIFY_GROUPS);
	if (!data->ucounts) {
		fd = -EMFILE;
		goto out_destroy_group;
	}
	data->merge_hash = (struct hlist_head *)kcalloc(FANOTIFY_HTABLE_SIZE, sizeof(struct hlist_head),
							GFP_KERNEL_ACCOUNT);
	{
		auto *oevent = (struct fanotify_event *)kzalloc(sizeof(struct fanotify_event), GFP_KERNEL_ACCOUNT);
		if (!data->merge_hash || !oevent) {
			kfree(oevent);
			fd = -ENOMEM;
			goto out_destroy_group;
		}
		fsnotify_init_event(&oevent->fse);
		INIT_HLIST_NODE(&oevent->merge_list);
		oevent->mask = FSN_Q_OVERFLOW;
		oevent->type = FANOTIFY_EVENT_TYPE_OVERFLOW;
		group->overflow_event = &oevent->fse;
	}
	group->priority = class_flags == FAN_CLASS_CONTENT	   ? FSNOTIFY_PRIO_CONTENT
			  : class_flags == FAN_CLASS_PRE_CONTENT ? FSNOTIFY_PRIO_PRE_CONTENT
								 : FSNOTIFY_PRIO_NORMAL;
	if (flags & FAN_UNLIMITED_QUEUE) {
		fd = -EPERM;
		if (!capable(CAP_SYS_ADMIN))
			goto out_destroy_group;
		group->max_events = UINT_MAX;
	} else {
		group->max_events = (unsigned int)READ_ONCE(fanotify_max_queued_events);
	}
	fd = -EPERM;
	if ((flags & FAN_UNLIMITED_MARKS) && !capable(CAP_SYS_ADMIN))
		goto out_destroy_group;
	if ((flags & FAN_ENABLE_AUDIT) && !capable(CAP_AUDIT_WRITE))
		goto out_destroy_group;

	fd = anon_inode_getfd("[fanotify]", &fanotify_fops, group, f_flags);
	if (fd < 0)
		goto out_destroy_group;
	return fd;

out_destroy_group:
	fsnotify_destroy_group(group);
	return fd;
}

} // namespace

extern "C" {

const struct file_operations fanotify_fops = {
	.llseek = noop_llseek,
	.read = fanotify_read,
	.write = fanotify_write,
	.poll = fanotify_poll,
	.unlocked_ioctl = fanotify_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.release = fanotify_release,
	.show_fdinfo = fanotify_show_fdinfo,
};

void fanotify_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *group = (struct fsnotify_group *)f->private_data;
	struct fsnotify_mark *mark;

	seq_printf(m, "fanotify flags:%x event-flags:%x\n", (unsigned int)group->fanotify_data.flags & 0x3fbf,
		   (unsigned int)group->fanotify_data.f_flags);
	fsnotify_group_lock(group);
	list_for_each_entry(mark, &group->marks_list, g_list)
	{
		struct fsnotify_mark_connector *conn = READ_ONCE(mark->connector);
		unsigned int mflags = 0;

		if (!conn)
			continue;
		if (mark->flags & FSN_MARK_NO_IREF)
			mflags |= FAN_MARK_EVICTABLE;
		if (mark->flags & FSN_MARK_IGNORE_SURV_MODIFY)
			mflags |= FAN_MARK_IGNORED_SURV_MODIFY;
		if (mark->flags & FSN_MARK_IGNORE_HAS_FLAGS)
			mflags |= FAN_MARK_IGNORE;
		if (conn->type == FSNOTIFY_OBJ_TYPE_INODE) {
			struct inode *inode = igrab(fsnotify_conn_inode(conn));
			if (!inode)
				continue;
			seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ", inode->i_ino,
				   (unsigned int)inode->i_sb->s_dev, mflags, mark->mask, mark->ignore_mask);
			show_mark_fhandle(m, inode);
			seq_putc(m, '\n');
			iput(inode);
		} else if (conn->type == FSNOTIFY_OBJ_TYPE_VFSMOUNT) {
			struct mount *mnt = real_mount((struct vfsmount *)conn->obj);
			seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n", mnt->mnt_id, mflags,
				   mark->mask, mark->ignore_mask);
		} else if (conn->type == FSNOTIFY_OBJ_TYPE_SB) {
			auto *sb = (struct super_block *)conn->obj;
			seq_printf(m, "fanotify sdev:%x mflags:%x mask:%x ignored_mask:%x\n", (unsigned int)sb->s_dev,
				   mflags, mark->mask, mark->ignore_mask);
		}
		if (m->count == m->size)
			break;
	}
	fsnotify_group_unlock(group);
}

} // extern "C"

SYSCALL_DEFINE2(fanotify_init, unsigned int, flags, unsigned int, event_f_flags)
{
	return do_fanotify_init(flags, event_f_flags);
}

SYSCALL_DEFINE5(fanotify_mark, int, fanotify_fd, unsigned int, flags, u64, mask, int, dfd, const char __user *,
		pathname)
{
	return do_fanotify_mark(fanotify_fd, flags, mask, dfd, pathname);
}

static int __init fanotify_user_setup(void)
{
	unsigned long max_marks = (totalram_pages() / 100 << PAGE_SHIFT) / FANOTIFY_MARK_COST;

	max_marks = clamp(max_marks, 8192UL, 1048576UL);
	fanotify_mark_cache = KMEM_CACHE(fanotify_mark, SLAB_PANIC | SLAB_ACCOUNT);
	fanotify_path_event_cachep = KMEM_CACHE(fanotify_path_event, SLAB_PANIC);
	fanotify_perm_event_cachep = KMEM_CACHE(fanotify_perm_event, SLAB_PANIC);
	init_user_ns.ucount_max[UCOUNT_FANOTIFY_GROUPS] = 128;
	init_user_ns.ucount_max[UCOUNT_FANOTIFY_MARKS] = (long)max_marks;
	register_sysctl_init("fs/fanotify", fanotify_table);
	return 0;
}
device_initcall(fanotify_user_setup);
