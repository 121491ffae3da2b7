// Secure computing's user notification: a filter installed with a
// listener hands the calls it returns user-notif for to a supervisor. The
// calling task queues a notification and sleeps; the supervisor reads it
// from the listener file, may inspect the caller and put descriptors into
// it, and answers with the call's result or with "run it".
//
// Everything on a filter's notification list changes under its
// notify_lock. The notification and the injection records live on the
// stacks of the tasks that sleep on them and are unlinked under the lock
// before those tasks return. requests is atomic so that a receiver can
// claim one before it takes the lock.
#include <korvu/anon_inodes.h>
#include <korvu/atomic.h>
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs_file.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/pid.h>
#include <korvu/poll.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/seccomp.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>
#include <korvu/wait.h>
#include <arch/syscall.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/poll.h>
#include <uapi/korvu/seccomp.h>

#include "seccomp_internal.h"

static_assert(sizeof(struct seccomp_notif) == 80);
static_assert(sizeof(struct seccomp_notif_resp) == 24);
static_assert(sizeof(struct seccomp_notif_addfd) == 24);

enum notify_state {
	SECCOMP_NOTIFY_INIT,
	SECCOMP_NOTIFY_SENT,
	SECCOMP_NOTIFY_REPLIED,
};

/* A call waiting for the supervisor's answer. */
struct seccomp_knotif {
	struct task_struct *task;
	u64 id;
	const struct seccomp_data *data;
	enum notify_state state;
	int error;
	long val;
	u32 flags;
	struct completion ready;
	struct list_head list;
	struct list_head addfd; /* descriptors to install, newest first */
};

/* A descriptor the supervisor wants installed in the caller. */
struct seccomp_kaddfd {
	struct file *file;
	int fd;
	unsigned int flags;
	u32 ioctl_flags;
	union {
		bool setfd;
		int ret; /* once taken: the installed descriptor or an error */
	};
	struct completion completion;
	struct list_head list;
};

struct notification {
	atomic_t requests; /* queued and not yet received */
	u32 flags;
	u64 next_id;
	struct list_head notifications; /* oldest first */
};

#define EPOLLIN_RDNORM (POLLIN | POLLRDNORM)
#define EPOLLOUT_WRNORM (POLLOUT | POLLWRNORM)

/* The ioctl numbers: type '!', the direction and size in the high bits. */
#define SECCOMP_IOC_NR(cmd) ((cmd) & 0xff)
#define SECCOMP_IOC_TYPE(cmd) (((cmd) >> 8) & 0xff)
#define SECCOMP_IOC_SIZE(cmd) (((cmd) >> 16) & 0x3fff)
#define SECCOMP_IOC_MAGIC '!'
#define SECCOMP_IOCTL_NOTIF_ADDFD_NR 3

static int atomic_dec_if_positive_int(atomic_t *v)
{
	int c = atomic_read(v);

	do {
		if (c <= 0)
			return c - 1;
	} while (!atomic_try_cmpxchg(v, &c, c - 1));
	return c - 1;
}

static struct seccomp_knotif *find_notification(struct seccomp_filter *filter, u64 id)
{
	struct seccomp_knotif *cur;

	lockdep_assert_held(&filter->notify_lock);
	list_for_each_entry(cur, &filter->notif->notifications, list)
		if (cur->id == id)
			return cur;
	return nullptr;
}

static void seccomp_wake(wait_queue_head_t *wqh, unsigned long events, bool on_this_cpu)
{
	/* A caller and a supervisor that hand off to each other run best on
	 * one processor. */
	if (on_this_cpu)
		__wake_up_sync_key(wqh, TASK_NORMAL, (void *)events);
	else
		wake_up_poll(wqh, events);
}

static void seccomp_complete(struct completion *c, bool on_this_cpu)
{
	if (on_this_cpu)
		complete_on_current_cpu(c);
	else
		complete(c);
}

static int recv_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	/* Only readable, error and hang-up events can end a receive's wait. */
	if (key && !((unsigned long)key & (POLLIN | POLLERR | POLLHUP)))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

extern "C" int recv_wait_event(struct seccomp_filter *filter)
{
	struct wait_queue_entry wait;
	int ret;

	if (refcount_read(&filter->users) == 0)
		return 0;
	if (atomic_dec_if_positive_int(&filter->notif->requests) >= 0)
		return 0;

	init_wait_entry(&wait, 0);
	wait.func = recv_wake_function;
	for (;;) {
		ret = (int)prepare_to_wait_event(&filter->wqh, &wait, TASK_INTERRUPTIBLE);
		if (atomic_dec_if_positive_int(&filter->notif->requests) >= 0)
			break;
		if (refcount_read(&filter->users) == 0)
			break;
		if (ret)
			return ret;
		schedule();
	}
	finish_wait(&filter->wqh, &wait);
	return 0;
}

/* Installs a queued descriptor in the calling task. Caller holds
 * notify_lock. */
static void seccomp_handle_addfd(struct seccomp_kaddfd *addfd, struct seccomp_knotif *n)
{
	int fd;

	/* The slot of the union is read before it is overwritten. */
	if (addfd->setfd)
		fd = receive_fd_replace(addfd->fd, addfd->file, addfd->flags);
	else
		fd = receive_fd(addfd->file, nullptr, addfd->flags);
	addfd->ret = fd;

	if (addfd->ioctl_flags & SECCOMP_ADDFD_FLAG_SEND) {
		if (fd < 0) {
			/* The supervisor can still answer normally. */
			n->state = SECCOMP_NOTIFY_SENT;
		} else {
			n->flags = 0;
			n->error = 0;
			n->val = fd;
		}
	}
	list_del_init(&addfd->list);
	complete(&addfd->completion);
}

static bool should_sleep_killable(struct seccomp_filter *match, struct seccomp_knotif *n)
{
	return match->wait_killable_recv && n->state >= SECCOMP_NOTIFY_SENT;
}

static int wait_for_notification(struct seccomp_filter *match, struct seccomp_knotif *n, bool killable)
{
	return killable ? wait_for_completion_killable(&n->ready) : wait_for_completion_interruptible(&n->ready);
}

extern "C" int seccomp_do_user_notification(int this_syscall, struct seccomp_filter *match,
					    const struct seccomp_data *sd)
{
	int err;
	u32 flags = 0;
	long ret = 0;
	struct seccomp_knotif n = {};
	struct seccomp_kaddfd *addfd, *tmp;

	mutex_lock(&match->notify_lock);
	err = -ENOSYS;
	if (!match->notif)
		goto out;

	n.task = current;
	n.state = SECCOMP_NOTIFY_INIT;
	n.data = sd;
	n.id = match->notif->next_id++;
	init_completion(&n.ready);
	list_add_tail(&n.list, &match->notif->notifications);
	INIT_LIST_HEAD(&n.addfd);

	atomic_inc(&match->notif->requests);
	seccomp_wake(&match->wqh, EPOLLIN_RDNORM, match->notif->flags & SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);

	do {
		bool wait_killable = should_sleep_killable(match, &n);

		mutex_unlock(&match->notify_lock);
		err = wait_for_notification(match, &n, wait_killable);
		mutex_lock(&match->notify_lock);

		if (err != 0) {
			/* Received meanwhile: only a kill ends the wait now. */
			if (!wait_killable && should_sleep_killable(match, &n))
				continue;
			goto interrupted;
		}

		addfd = list_first_entry_or_null(&n.addfd, struct seccomp_kaddfd, list);
		if (addfd)
			seccomp_handle_addfd(addfd, &n);
	} while (n.state != SECCOMP_NOTIFY_REPLIED);

	ret = n.val;
	err = n.error;
	flags = n.flags;

interrupted:
	/* Injections nobody took fail. */
	list_for_each_entry_safe(addfd, tmp, &n.addfd, list) {
		addfd->ret = -ESRCH;
		list_del_init(&addfd->list);
		complete(&addfd->completion);
	}
	/* The listener may be gone, and the list with it. */
	if (match->notif)
		list_del(&n.list);
out:
	mutex_unlock(&match->notify_lock);

	if (flags & SECCOMP_USER_NOTIF_FLAG_CONTINUE)
		return 0;
	syscall_set_return_value(current, task_pt_regs(current), err, ret);
	return -1;
}

extern "C" void seccomp_notify_detach(struct seccomp_filter *filter)
{
	struct seccomp_knotif *knotif;

	if (!filter)
		return;
	mutex_lock(&filter->notify_lock);
	/* Every call still waiting fails as if no listener had existed. */
	list_for_each_entry(knotif, &filter->notif->notifications, list) {
		if (knotif->state == SECCOMP_NOTIFY_REPLIED)
			continue;
		knotif->state = SECCOMP_NOTIFY_REPLIED;
		knotif->error = -ENOSYS;
		knotif->val = 0;
		complete(&knotif->ready);
	}
	kfree(filter->notif);
	filter->notif = nullptr;
	mutex_unlock(&filter->notify_lock);
}

static int seccomp_notify_release(struct inode *inode, struct file *file)
{
	struct seccomp_filter *filter = (struct seccomp_filter *)file->private_data;

	if (!filter)
		return 0;
	seccomp_notify_detach(filter);
	__put_seccomp_filter(filter);
	return 0;
}

static long seccomp_notify_recv(struct seccomp_filter *filter, void __user *buf)
{
	struct seccomp_knotif *knotif = nullptr, *cur;
	struct seccomp_notif unotif;
	long ret;

	/* The record grows by fields a caller must have zeroed. */
	ret = check_zeroed_user(buf, sizeof(unotif));
	if (ret < 0)
		return ret;
	if (!ret)
		return -EINVAL;

	memset(&unotif, 0, sizeof(unotif));
	ret = recv_wait_event(filter);
	if (ret < 0)
		return ret;

	mutex_lock(&filter->notify_lock);
	list_for_each_entry(cur, &filter->notif->notifications, list) {
		if (cur->state == SECCOMP_NOTIFY_INIT) {
			knotif = cur;
			break;
		}
	}
	/* The caller was killed between the wake-up and now, or the filter
	 * was orphaned. */
	if (!knotif) {
		ret = -ENOENT;
		goto out;
	}
	unotif.id = knotif->id;
	unotif.pid = (u32)task_pid_vnr(knotif->task);
	unotif.data = *(knotif->data);
	knotif->state = SECCOMP_NOTIFY_SENT;
	seccomp_wake(&filter->wqh, EPOLLOUT_WRNORM, filter->notif->flags & SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
	ret = 0;
out:
	mutex_unlock(&filter->notify_lock);

	if (ret == 0 && copy_to_user(buf, &unotif, sizeof(unotif))) {
		ret = -EFAULT;
		/* Give the notification back to the next receive. */
		mutex_lock(&filter->notify_lock);
		knotif = find_notification(filter, unotif.id);
		if (knotif) {
			if (should_sleep_killable(filter, knotif))
				complete(&knotif->ready);
			knotif->state = SECCOMP_NOTIFY_INIT;
			atomic_inc(&filter->notif->requests);
			wake_up_poll(&filter->wqh, EPOLLIN_RDNORM);
		}
		mutex_unlock(&filter->notify_lock);
	}
	return ret;
}

static long seccomp_notify_send(struct seccomp_filter *filter, void __user *buf)
{
	struct seccomp_notif_resp resp = {};
	struct seccomp_knotif *knotif;
	long ret;

	if (copy_from_user(&resp, buf, sizeof(resp)))
		return -EFAULT;
	if (resp.flags & ~SECCOMP_USER_NOTIF_FLAG_CONTINUE)
		return -EINVAL;
	if ((resp.flags & SECCOMP_USER_NOTIF_FLAG_CONTINUE) && (resp.error || resp.val))
		return -EINVAL;

	ret = mutex_lock_interruptible(&filter->notify_lock);
	if (ret < 0)
		return ret;
	knotif = find_notification(filter, resp.id);
	if (!knotif) {
		ret = -ENOENT;
		goto out;
	}
	/* Exactly one answer, and only to a received notification. */
	if (knotif->state != SECCOMP_NOTIFY_SENT) {
		ret = -EINPROGRESS;
		goto out;
	}
	ret = 0;
	knotif->state = SECCOMP_NOTIFY_REPLIED;
	knotif->error = resp.error;
	knotif->val = resp.val;
	knotif->flags = resp.flags;
	seccomp_complete(&knotif->ready, filter->notif->flags & SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
out:
	mutex_unlock(&filter->notify_lock);
	return ret;
}

static long seccomp_notify_id_valid(struct seccomp_filter *filter, void __user *buf)
{
	struct seccomp_knotif *knotif;
	u64 id;
	long ret;

	if (copy_from_user(&id, buf, sizeof(id)))
		return -EFAULT;
	ret = mutex_lock_interruptible(&filter->notify_lock);
	if (ret < 0)
		return ret;
	knotif = find_notification(filter, id);
	ret = (knotif && knotif->state == SECCOMP_NOTIFY_SENT) ? 0 : -ENOENT;
	mutex_unlock(&filter->notify_lock);
	return ret;
}

static long seccomp_notify_set_flags(struct seccomp_filter *filter, unsigned long flags)
{
	long ret;

	if (flags & ~SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP)
		return -EINVAL;
	ret = mutex_lock_interruptible(&filter->notify_lock);
	if (ret < 0)
		return ret;
	filter->notif->flags = (u32)flags;
	mutex_unlock(&filter->notify_lock);
	return 0;
}

static long seccomp_notify_addfd(struct seccomp_filter *filter, struct seccomp_notif_addfd __user *uaddfd,
				 unsigned int size)
{
	struct seccomp_notif_addfd addfd;
	struct seccomp_knotif *knotif;
	struct seccomp_kaddfd kaddfd;
	int ret;

	if (size < sizeof(addfd) || size >= PAGE_SIZE)
		return -EINVAL;
	ret = copy_struct_from_user(&addfd, sizeof(addfd), uaddfd, size);
	if (ret)
		return ret;
	if (addfd.newfd_flags & ~O_CLOEXEC)
		return -EINVAL;
	if (addfd.flags & ~(SECCOMP_ADDFD_FLAG_SETFD | SECCOMP_ADDFD_FLAG_SEND))
		return -EINVAL;
	if (addfd.newfd && !(addfd.flags & SECCOMP_ADDFD_FLAG_SETFD))
		return -EINVAL;

	kaddfd.file = fget(addfd.srcfd);
	if (!kaddfd.file)
		return -EBADF;
	kaddfd.ioctl_flags = addfd.flags;
	kaddfd.flags = addfd.newfd_flags;
	kaddfd.setfd = addfd.flags & SECCOMP_ADDFD_FLAG_SETFD;
	kaddfd.fd = (int)addfd.newfd;
	init_completion(&kaddfd.completion);
	INIT_LIST_HEAD(&kaddfd.list);

	ret = mutex_lock_interruptible(&filter->notify_lock);
	if (ret < 0)
		goto out;
	knotif = find_notification(filter, addfd.id);
	if (!knotif) {
		ret = -ENOENT;
		goto out_unlock;
	}
	/* No injection before the notification was received or after it was
	 * answered. */
	if (knotif->state != SECCOMP_NOTIFY_SENT) {
		ret = -EINPROGRESS;
		goto out_unlock;
	}
	if (addfd.flags & SECCOMP_ADDFD_FLAG_SEND) {
		/* The injection answers: nothing may be queued before it. */
		if (!list_empty(&knotif->addfd)) {
			ret = -EBUSY;
			goto out_unlock;
		}
		knotif->state = SECCOMP_NOTIFY_REPLIED;
	}
	list_add(&kaddfd.list, &knotif->addfd);
	complete(&knotif->ready);
	mutex_unlock(&filter->notify_lock);

	ret = wait_for_completion_interruptible(&kaddfd.completion);
	if (ret == 0) {
		/* The completion says the record holds the result. */
		ret = kaddfd.ret;
		goto out;
	}

	mutex_lock(&filter->notify_lock);
	/* Taken meanwhile: the result stands. */
	if (list_empty(&kaddfd.list))
		ret = kaddfd.ret;
	else
		list_del(&kaddfd.list);
out_unlock:
	mutex_unlock(&filter->notify_lock);
out:
	fput(kaddfd.file);
	return ret;
}

static long seccomp_notify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct seccomp_filter *filter = (struct seccomp_filter *)file->private_data;
	void __user *buf = (void __user *)arg;

	switch (cmd) {
	case SECCOMP_IOCTL_NOTIF_RECV:
		return seccomp_notify_recv(filter, buf);
	case SECCOMP_IOCTL_NOTIF_SEND:
		return seccomp_notify_send(filter, buf);
	case SECCOMP_IOCTL_NOTIF_ID_VALID_WRONG_DIR:
	case SECCOMP_IOCTL_NOTIF_ID_VALID:
		return seccomp_notify_id_valid(filter, buf);
	case SECCOMP_IOCTL_NOTIF_SET_FLAGS:
		return seccomp_notify_set_flags(filter, arg);
	}
	/* The injection record may grow: any size from this version up. */
	if (SECCOMP_IOC_TYPE(cmd) == SECCOMP_IOC_MAGIC && SECCOMP_IOC_NR(cmd) == SECCOMP_IOCTL_NOTIF_ADDFD_NR)
		return seccomp_notify_addfd(filter, (struct seccomp_notif_addfd __user *)buf, SECCOMP_IOC_SIZE(cmd));
	return -EINVAL;
}

static unsigned int seccomp_notify_poll(struct file *file, struct poll_table_struct *poll_tab)
{
	struct seccomp_filter *filter = (struct seccomp_filter *)file->private_data;
	unsigned int ret = 0;
	struct seccomp_knotif *cur;

	poll_wait(file, &filter->wqh, poll_tab);
	if (mutex_lock_interruptible(&filter->notify_lock) < 0)
		return POLLERR;
	list_for_each_entry(cur, &filter->notif->notifications, list) {
		if (cur->state == SECCOMP_NOTIFY_INIT)
			ret |= EPOLLIN_RDNORM;
		if (cur->state == SECCOMP_NOTIFY_SENT)
			ret |= EPOLLOUT_WRNORM;
		if ((ret & EPOLLIN_RDNORM) && (ret & EPOLLOUT_WRNORM))
			break;
	}
	mutex_unlock(&filter->notify_lock);
	if (refcount_read(&filter->users) == 0)
		ret |= POLLHUP;
	return ret;
}

static const struct file_operations seccomp_notify_ops = {
	.poll = seccomp_notify_poll,
	.unlocked_ioctl = seccomp_notify_ioctl,
	.compat_ioctl = seccomp_notify_ioctl,
	.release = seccomp_notify_release,
};

extern "C" struct file *init_listener(struct seccomp_filter *filter)
{
	struct file *ret;

	ret = (struct file *)ERR_PTR(-ENOMEM);
	filter->notif = (struct notification *)kzalloc(sizeof(*(filter->notif)), GFP_KERNEL);
	if (!filter->notif)
		goto out;
	/* IDs are not guessable from one listener to the next. */
	filter->notif->next_id = get_random_u64();
	INIT_LIST_HEAD(&filter->notif->notifications);

	ret = anon_inode_getfile(SECCOMP_NOTIFY_NAME, &seccomp_notify_ops, filter, O_RDWR);
	if (IS_ERR(ret))
		goto out_notif;
	/* The file holds a reference on the filter. */
	refcount_inc(&filter->refs);
out_notif:
	if (IS_ERR(ret)) {
		kfree(filter->notif);
		filter->notif = nullptr;
	}
out:
	return ret;
}
