// System V message queues: typed messages appended by msgsnd and taken by
// msgrcv with a type selection, senders sleeping while the queue is full,
// receivers while nothing suitable is queued.
//
// A sender hands a message straight to a sleeping receiver that accepts
// it (no queueing, no counters). Every queue field is guarded by the
// queue's lock (q_perm.lock); lookups run under RCU.
//
// Hand-over to a sleeping receiver: the waker holds a reference on the
// receiver's task and stores the result in r_msg with release ordering;
// from then on the receiver may return without locking and its stack
// entry may vanish. Receivers sleep without a queue reference (removal
// stores -EIDRM in every waiting receiver before the queue goes); senders
// sleep with one.
#include <korvu/audit.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ipc_namespace.h>
#include <korvu/kernel.h>
#include <korvu/msg.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/msg.h>

#include "compat.h"
#include "ipc_init.h"
#include "util.h"

struct msg_queue {
	struct kern_ipc_perm q_perm;
	time64_t q_stime;
	time64_t q_rtime;
	time64_t q_ctime;
	unsigned long q_cbytes;
	unsigned long q_qnum;
	unsigned long q_qbytes;
	struct pid *q_lspid;
	struct pid *q_lrpid;

	struct list_head q_messages;
	struct list_head q_receivers;
	struct list_head q_senders;
};

/* Receive modes. */
#define SEARCH_ANY 1
#define SEARCH_EQUAL 2
#define SEARCH_NOTEQUAL 3
#define SEARCH_LESSEQUAL 4
#define SEARCH_NUMBER 5

/* A sleeping receiver, on its stack. */
struct msg_receiver {
	struct list_head r_list;
	struct task_struct *r_tsk;
	int r_mode;
	long r_msgtype;
	long r_maxsize;
	struct msg_msg *r_msg;
};

/* A sleeping sender, on its stack; list.next is cleared at removal. */
struct msg_sender {
	struct list_head list;
	struct task_struct *tsk;
	size_t msgsz;
};

#define msg_ids(ns) ((ns)->ids[IPC_MSG_IDS])

static inline struct msg_queue *msq_obtain_object(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_idr(&msg_ids(ns), id);

	if (IS_ERR(ipcp))
		return (struct msg_queue *)ipcp;
	return container_of(ipcp, struct msg_queue, q_perm);
}

static inline struct msg_queue *msq_obtain_object_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(&msg_ids(ns), id);

	if (IS_ERR(ipcp))
		return (struct msg_queue *)ipcp;
	return container_of(ipcp, struct msg_queue, q_perm);
}

static inline void msg_rmid(struct ipc_namespace *ns, struct msg_queue *s) { ipc_rmid(&msg_ids(ns), &s->q_perm); }

static void msg_rcu_free(struct rcu_head *head)
{
	struct kern_ipc_perm *p = container_of(head, struct kern_ipc_perm, rcu);
	struct msg_queue *msq = container_of(p, struct msg_queue, q_perm);

	security_msg_queue_free(&msq->q_perm);
	kfree(msq);
}

static int newque(struct ipc_namespace *ns, struct ipc_params *params)
{
	struct msg_queue *msq;
	int retval;
	key_t key = params->key;
	int msgflg = params->flg;

	msq = (struct msg_queue *)kzalloc(sizeof(*msq), GFP_KERNEL_ACCOUNT);
	if (unlikely(!msq))
		return -ENOMEM;

	msq->q_perm.mode = (umode_t)(msgflg & S_IRWXUGO);
	msq->q_perm.key = key;
	msq->q_perm.security = nullptr;
	retval = security_msg_queue_alloc(&msq->q_perm);
	if (retval) {
		kfree(msq);
		return retval;
	}

	msq->q_stime = msq->q_rtime = 0;
	msq->q_ctime = ktime_get_real_seconds();
	msq->q_cbytes = msq->q_qnum = 0;
	msq->q_qbytes = ns->msg_ctlmnb;
	msq->q_lspid = msq->q_lrpid = nullptr;
	INIT_LIST_HEAD(&msq->q_messages);
	INIT_LIST_HEAD(&msq->q_receivers);
	INIT_LIST_HEAD(&msq->q_senders);

	/* The queue comes back locked. */
	retval = ipc_addid(&msg_ids(ns), &msq->q_perm, (int)ns->msg_ctlmni);
	if (retval < 0) {
		ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
		return retval;
	}

	ipc_unlock_object(&msq->q_perm);
	rcu_read_unlock();
	return msq->q_perm.id;
}

static inline bool msg_fits_inqueue(struct msg_queue *msq, size_t msgsz)
{
	return msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes;
}

static inline void ss_add(struct msg_queue *msq, struct msg_sender *mss, size_t msgsz)
{
	mss->tsk = current;
	mss->msgsz = msgsz;
	/* The state before the lock drops: a wake-up between the unlock and
	 * the sleep is not lost. */
	__set_current_state(TASK_INTERRUPTIBLE);
	list_add_tail(&mss->list, &msq->q_senders);
}

static inline void ss_del(struct msg_sender *mss)
{
	if (mss->list.next)
		list_del(&mss->list);
}

static void ss_wakeup(struct msg_queue *msq, struct wake_q_head *wake_q, bool kill)
{
	struct msg_sender *mss, *t;
	struct task_struct *stop_tsk = nullptr;
	struct list_head *h = &msq->q_senders;

	list_for_each_entry_safe(mss, t, h, list) {
		if (kill)
			mss->list.next = nullptr;
		else if (stop_tsk == mss->tsk)
			/* Every sender seen once. */
			break;
		else if (!msg_fits_inqueue(msq, mss->msgsz)) {
			/* Still too big: to the tail, so that smaller ones get
			 * their turn. */
			if (!stop_tsk)
				stop_tsk = mss->tsk;
			list_move_tail(&mss->list, &msq->q_senders);
			continue;
		}
		wake_q_add(wake_q, mss->tsk);
	}
}

static void expunge_all(struct msg_queue *msq, int res, struct wake_q_head *wake_q)
{
	struct msg_receiver *msr, *t;

	list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
		struct task_struct *r_tsk = get_task_struct(msr->r_tsk);

		/* The receiver may go as soon as it sees the result. */
		smp_store_release(&msr->r_msg, (struct msg_msg *)ERR_PTR(res));
		wake_q_add_safe(wake_q, r_tsk);
	}
}

/* Removes a queue (IPC_RMID, namespace teardown). Caller holds the set's
 * rwsem for writing and the queue's lock; both the lock and the RCU
 * section are released here. */
static void freeque(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct msg_msg *msg, *t;
	struct msg_queue *msq = container_of(ipcp, struct msg_queue, q_perm);
	DEFINE_WAKE_Q(wake_q);

	expunge_all(msq, -EIDRM, &wake_q);
	ss_wakeup(msq, &wake_q, true);
	msg_rmid(ns, msq);
	ipc_unlock_object(&msq->q_perm);
	wake_up_q(&wake_q);
	rcu_read_unlock();

	list_for_each_entry_safe(msg, t, &msq->q_messages, m_list) {
		percpu_counter_sub(&ns->percpu_msg_hdrs, 1);
		free_msg(msg);
	}
	percpu_counter_sub(&ns->percpu_msg_bytes, (s64)msq->q_cbytes);
	put_pid(msq->q_lspid);
	put_pid(msq->q_lrpid);
	ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
}

long ksys_msgget(key_t key, int msgflg)
{
	static const struct ipc_ops msg_ops = {
		.getnew = newque,
		.associate = security_msg_queue_associate,
		.more_checks = nullptr,
	};
	struct ipc_namespace *ns = current_ipc_ns();
	struct ipc_params msg_params;

	msg_params.key = key;
	msg_params.flg = msgflg;
	return ipcget(ns, &msg_ids(ns), &msg_ops, &msg_params);
}

/* IPC_SET and IPC_RMID. */
static int msgctl_down(struct ipc_namespace *ns, int msqid, int cmd, struct ipc64_perm *perm, int msg_qbytes)
{
	struct kern_ipc_perm *ipcp;
	struct msg_queue *msq;
	int err;

	down_write(&msg_ids(ns).rwsem);
	rcu_read_lock();

	ipcp = ipcctl_obtain_check(ns, &msg_ids(ns), msqid, cmd, perm, msg_qbytes);
	if (IS_ERR(ipcp)) {
		err = (int)PTR_ERR(ipcp);
		goto out_unlock1;
	}
	msq = container_of(ipcp, struct msg_queue, q_perm);

	err = security_msg_queue_msgctl(&msq->q_perm, cmd);
	if (err)
		goto out_unlock1;

	switch (cmd) {
	case IPC_RMID:
		ipc_lock_object(&msq->q_perm);
		/* freeque unlocks and leaves the RCU section. */
		freeque(ns, ipcp);
		goto out_up;
	case IPC_SET: {
		DEFINE_WAKE_Q(wake_q);

		/* Beyond the namespace's default capacity only with the
		 * resource capability in the initial namespace. */
		if ((unsigned int)msg_qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
			err = -EPERM;
			goto out_unlock1;
		}

		ipc_lock_object(&msq->q_perm);
		err = ipc_update_perm(perm, ipcp);
		if (err)
			goto out_unlock0;

		msq->q_qbytes = (unsigned long)(long)msg_qbytes;
		msq->q_ctime = ktime_get_real_seconds();
		/* Receivers test their permission again; senders that now fit
		 * try again. */
		expunge_all(msq, -EAGAIN, &wake_q);
		ss_wakeup(msq, &wake_q, false);
		ipc_unlock_object(&msq->q_perm);
		wake_up_q(&wake_q);
		goto out_unlock1;
	}
	default:
		err = -EINVAL;
		goto out_unlock1;
	}

out_unlock0:
	ipc_unlock_object(&msq->q_perm);
out_unlock1:
	rcu_read_unlock();
out_up:
	up_write(&msg_ids(ns).rwsem);
	return err;
}

static int msgctl_info(struct ipc_namespace *ns, int msqid, int cmd, struct msginfo *msginfo)
{
	int err, max_idx;

	err = security_msg_queue_msgctl(nullptr, cmd);
	if (err)
		return err;

	memset(msginfo, 0, sizeof(*msginfo));
	msginfo->msgmni = (int)ns->msg_ctlmni;
	msginfo->msgmax = (int)ns->msg_ctlmax;
	msginfo->msgmnb = (int)ns->msg_ctlmnb;
	msginfo->msgssz = 16;
	msginfo->msgseg = 0xffff;
	down_read(&msg_ids(ns).rwsem);
	if (cmd == MSGCMD_INFO) {
		msginfo->msgpool = msg_ids(ns).in_use;
		msginfo->msgmap = (int)min_t(s64, __percpu_counter_sum(&ns->percpu_msg_hdrs), INT_MAX);
		msginfo->msgtql = (int)min_t(s64, __percpu_counter_sum(&ns->percpu_msg_bytes), INT_MAX);
	} else {
		msginfo->msgmap = MSGMNB;
		msginfo->msgpool = 512000;
		msginfo->msgtql = MSGMNB;
	}
	max_idx = ipc_get_maxidx(&msg_ids(ns));
	up_read(&msg_ids(ns).rwsem);
	return (max_idx < 0) ? 0 : max_idx;
}

/* A queue's status. For the two STAT commands msqid is a bare index. */
static int msgctl_stat(struct ipc_namespace *ns, int msqid, int cmd, struct msqid64_ds *p)
{
	struct msg_queue *msq;
	int err;

	memset(p, 0, sizeof(*p));

	rcu_read_lock();
	if (cmd == MSGCMD_STAT || cmd == MSGCMD_STAT_ANY) {
		msq = msq_obtain_object(ns, msqid);
		if (IS_ERR(msq)) {
			err = (int)PTR_ERR(msq);
			goto out_unlock;
		}
	} else {
		msq = msq_obtain_object_check(ns, msqid);
		if (IS_ERR(msq)) {
			err = (int)PTR_ERR(msq);
			goto out_unlock;
		}
	}

	if (cmd == MSGCMD_STAT_ANY) {
		audit_ipc_obj(&msq->q_perm);
	} else {
		err = -EACCES;
		if (ipcperms(ns, &msq->q_perm, S_IRUGO))
			goto out_unlock;
	}

	err = security_msg_queue_msgctl(&msq->q_perm, cmd);
	if (err)
		goto out_unlock;

	ipc_lock_object(&msq->q_perm);
	if (!ipc_valid_object(&msq->q_perm)) {
		ipc_unlock_object(&msq->q_perm);
		err = -EIDRM;
		goto out_unlock;
	}

	kernel_to_ipc64_perm(&msq->q_perm, &p->msg_perm);
	p->msg_stime = msq->q_stime;
	p->msg_rtime = msq->q_rtime;
	p->msg_ctime = msq->q_ctime;
	p->msg_cbytes = msq->q_cbytes;
	p->msg_qnum = msq->q_qnum;
	p->msg_qbytes = msq->q_qbytes;
	p->msg_lspid = pid_vnr(msq->q_lspid);
	p->msg_lrpid = pid_vnr(msq->q_lrpid);

	err = cmd == IPC_STAT ? 0 : msq->q_perm.id;
	ipc_unlock_object(&msq->q_perm);
out_unlock:
	rcu_read_unlock();
	return err;
}

/* A status record in the caller's layout. */
static int copy_msqid_to_user(void __user *buf, struct msqid64_ds *in, int version)
{
	if (version == IPC_NATIVE)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	if (version == IPC_64) {
		struct compat_msqid64_ds v = {};

		to_compat_ipc64_perm(&v.msg_perm, &in->msg_perm);
		v.msg_stime = compat_time_low(in->msg_stime);
		v.msg_stime_high = compat_time_high(in->msg_stime);
		v.msg_rtime = compat_time_low(in->msg_rtime);
		v.msg_rtime_high = compat_time_high(in->msg_rtime);
		v.msg_ctime = compat_time_low(in->msg_ctime);
		v.msg_ctime_high = compat_time_high(in->msg_ctime);
		v.msg_cbytes = (compat_ulong_t)in->msg_cbytes;
		v.msg_qnum = (compat_ulong_t)in->msg_qnum;
		v.msg_qbytes = (compat_ulong_t)in->msg_qbytes;
		v.msg_lspid = (compat_ulong_t)in->msg_lspid;
		v.msg_lrpid = (compat_ulong_t)in->msg_lrpid;
		return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
	}
	struct compat_msqid_ds v = {};

	to_compat_ipc_perm(&v.msg_perm, &in->msg_perm);
	v.msg_stime = (compat_long_t)in->msg_stime;
	v.msg_rtime = (compat_long_t)in->msg_rtime;
	v.msg_ctime = (compat_long_t)in->msg_ctime;
	v.msg_cbytes = (compat_ushort_t)in->msg_cbytes;
	v.msg_qnum = (compat_ushort_t)in->msg_qnum;
	v.msg_qbytes = (compat_ushort_t)in->msg_qbytes;
	v.msg_lspid = (u16)in->msg_lspid;
	v.msg_lrpid = (u16)in->msg_lrpid;
	return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
}

/* The permission block and the new capacity of an IPC_SET. */
static int copy_msqid_from_user(struct msqid64_ds *out, void __user *buf, int version)
{
	if (version == IPC_NATIVE)
		return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
	memset(out, 0, sizeof(*out));
	if (version == IPC_64) {
		struct compat_msqid64_ds __user *p = (struct compat_msqid64_ds __user *)buf;
		compat_ulong_t qbytes;

		if (get_compat_ipc64_perm(&out->msg_perm, &p->msg_perm) || get_user(qbytes, &p->msg_qbytes))
			return -EFAULT;
		out->msg_qbytes = qbytes;
		return 0;
	}
	struct compat_msqid_ds __user *p = (struct compat_msqid_ds __user *)buf;
	compat_ushort_t qbytes;

	if (get_compat_ipc_perm(&out->msg_perm, &p->msg_perm) || get_user(qbytes, &p->msg_qbytes))
		return -EFAULT;
	out->msg_qbytes = qbytes;
	return 0;
}

/* msgctl with the records in the layout of version: the native one, or
 * one of a 32-bit caller's, whose command loses its layout bit. */
static long msgctl_in_layout(int msqid, int cmd, void __user *uptr, int version)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct msqid64_ds msqid64;
	int err;

	if (msqid < 0 || cmd < 0)
		return -EINVAL;

	if (version != IPC_NATIVE)
		cmd &= ~IPC_64;
	switch (cmd) {
	case IPCCMD_INFO:
	case MSGCMD_INFO: {
		struct msginfo msginfo;

		err = msgctl_info(ns, msqid, cmd, &msginfo);
		if (err < 0)
			return err;
		if (copy_to_user(uptr, &msginfo, sizeof(msginfo)))
			err = -EFAULT;
		return err;
	}
	case IPC_STAT:
	case MSGCMD_STAT:
	case MSGCMD_STAT_ANY:
		err = msgctl_stat(ns, msqid, cmd, &msqid64);
		if (err < 0)
			return err;
		if (copy_msqid_to_user(uptr, &msqid64, version))
			err = -EFAULT;
		return err;
	case IPC_SET:
		if (copy_msqid_from_user(&msqid64, uptr, version))
			return -EFAULT;
		return msgctl_down(ns, msqid, cmd, &msqid64.msg_perm, (int)msqid64.msg_qbytes);
	case IPC_RMID:
		return msgctl_down(ns, msqid, cmd, nullptr, 0);
	default:
		return -EINVAL;
	}
}

static long ksys_msgctl(int msqid, int cmd, struct msqid64_ds __user *buf)
{
	return msgctl_in_layout(msqid, cmd, buf, IPC_NATIVE);
}

extern "C" {

long compat_ksys_msgctl(int msqid, int cmd, void __user *uptr, int version)
{
	return msgctl_in_layout(msqid, cmd, uptr, version);
}

} // extern "C"

/* Whether msg suits a receiver with this mode and type bound. */
static int testmsg(struct msg_msg *msg, long type, int mode)
{
	switch (mode) {
	case SEARCH_ANY:
	case SEARCH_NUMBER:
		return 1;
	case SEARCH_LESSEQUAL:
		return msg->m_type <= type;
	case SEARCH_EQUAL:
		return msg->m_type == type;
	case SEARCH_NOTEQUAL:
		return msg->m_type != type;
	}
	return 0;
}

/* Hands msg to the first sleeping receiver that takes it; true when one
 * did. Receivers with too small a buffer are woken with -E2BIG on the
 * way. Caller holds the queue lock. */
static inline bool pipelined_send(struct msg_queue *msq, struct msg_msg *msg, struct wake_q_head *wake_q)
{
	struct msg_receiver *msr, *t;

	list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
		if (testmsg(msg, msr->r_msgtype, msr->r_mode) &&
		    !security_msg_queue_msgrcv(&msq->q_perm, msg, msr->r_tsk, msr->r_msgtype, msr->r_mode)) {
			list_del(&msr->r_list);
			if (msr->r_maxsize < (long)msg->m_ts) {
				wake_q_add(wake_q, msr->r_tsk);
				smp_store_release(&msr->r_msg, (struct msg_msg *)ERR_PTR(-E2BIG));
			} else {
				/* The receiving thread itself, not its process. */
				ipc_update_pid(&msq->q_lrpid, task_pid(msr->r_tsk));
				msq->q_rtime = ktime_get_real_seconds();
				wake_q_add(wake_q, msr->r_tsk);
				smp_store_release(&msr->r_msg, msg);
				return true;
			}
		}
	}
	return false;
}

extern "C" {

long do_msgsnd(int msqid, long mtype, void __user *mtext, size_t msgsz, int msgflg)
{
	struct msg_queue *msq;
	struct msg_msg *msg;
	int err;
	struct ipc_namespace *ns = current_ipc_ns();
	DEFINE_WAKE_Q(wake_q);

	if (msgsz > ns->msg_ctlmax || (long)msgsz < 0 || msqid < 0)
		return -EINVAL;
	if (mtype < 1)
		return -EINVAL;

	msg = load_msg(mtext, msgsz);
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	msg->m_type = mtype;
	msg->m_ts = msgsz;

	rcu_read_lock();
	msq = msq_obtain_object_check(ns, msqid);
	if (IS_ERR(msq)) {
		err = (int)PTR_ERR(msq);
		goto out_unlock1;
	}

	ipc_lock_object(&msq->q_perm);

	for (;;) {
		struct msg_sender s;

		err = -EACCES;
		if (ipcperms(ns, &msq->q_perm, S_IWUGO))
			goto out_unlock0;

		/* Removed meanwhile. */
		if (!ipc_valid_object(&msq->q_perm)) {
			err = -EIDRM;
			goto out_unlock0;
		}

		err = security_msg_queue_msgsnd(&msq->q_perm, msg, msgflg);
		if (err)
			goto out_unlock0;

		if (msg_fits_inqueue(msq, msgsz))
			break;

		if (msgflg & IPC_NOWAIT) {
			err = -EAGAIN;
			goto out_unlock0;
		}

		/* Sleeps with a reference: the queue outlives the wait. */
		ss_add(msq, &s, msgsz);

		if (!ipc_rcu_getref(&msq->q_perm)) {
			err = -EIDRM;
			goto out_unlock0;
		}

		ipc_unlock_object(&msq->q_perm);
		rcu_read_unlock();
		schedule();

		rcu_read_lock();
		ipc_lock_object(&msq->q_perm);

		ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
		if (!ipc_valid_object(&msq->q_perm)) {
			err = -EIDRM;
			goto out_unlock0;
		}
		ss_del(&s);

		if (signal_pending(current)) {
			err = -ERESTARTNOHAND;
			goto out_unlock0;
		}
	}

	ipc_update_pid(&msq->q_lspid, task_tgid(current));
	msq->q_stime = ktime_get_real_seconds();

	if (!pipelined_send(msq, msg, &wake_q)) {
		list_add_tail(&msg->m_list, &msq->q_messages);
		msq->q_cbytes += msgsz;
		msq->q_qnum++;
		percpu_counter_add(&ns->percpu_msg_bytes, (s64)msgsz);
		percpu_counter_add(&ns->percpu_msg_hdrs, 1);
	}

	err = 0;
	msg = nullptr;

out_unlock0:
	ipc_unlock_object(&msq->q_perm);
	wake_up_q(&wake_q);
out_unlock1:
	rcu_read_unlock();
	if (msg)
		free_msg(msg);
	return err;
}

} // extern "C"

static long ksys_msgsnd(int msqid, struct msgbuf __user *msgp, size_t msgsz, int msgflg)
{
	long mtype;

	if (get_user(mtype, &msgp->mtype))
		return -EFAULT;
	return do_msgsnd(msqid, mtype, msgp->mtext, msgsz, msgflg);
}

static inline int convert_mode(long *msgtyp, int msgflg)
{
	if (msgflg & MSGRCVF_COPY)
		return SEARCH_NUMBER;
	/* A search for the lowest type at most |msgtyp|. */
	if (*msgtyp == 0)
		return SEARCH_ANY;
	if (*msgtyp < 0) {
		if (*msgtyp == LONG_MIN)
			*msgtyp = LONG_MAX;
		else
			*msgtyp = -*msgtyp;
		return SEARCH_LESSEQUAL;
	}
	if (msgflg & MSGRCVF_EXCEPT)
		return SEARCH_NOTEQUAL;
	return SEARCH_EQUAL;
}

/* A received message into the caller's buffer: the type in the width of
 * the caller's layout (struct msgbuf, or the 32-bit compat_msgbuf), then
 * as much text as fits. */
template <typename Buf> static long msg_fill(void __user *dest, struct msg_msg *msg, size_t bufsz)
{
	Buf __user *msgp = (Buf __user *)dest;
	size_t msgsz;

	if (put_user((decltype(msgp->mtype))msg->m_type, &msgp->mtype))
		return -EFAULT;
	msgsz = (bufsz > msg->m_ts) ? msg->m_ts : bufsz;
	if (store_msg(msgp->mtext, msg, msgsz))
		return -EFAULT;
	return (long)msgsz;
}

/* The copy of MSGRCVF_COPY: a message as large as the caller's buffer,
 * loaded from that buffer (so it must be readable). */
static inline struct msg_msg *prepare_copy(void __user *buf, size_t bufsz)
{
	struct msg_msg *copy;

	copy = load_msg(buf, bufsz);
	if (!IS_ERR(copy))
		copy->m_ts = bufsz;
	return copy;
}

static inline void free_copy(struct msg_msg *copy)
{
	if (copy)
		free_msg(copy);
}

static struct msg_msg *find_msg(struct msg_queue *msq, long *msgtyp, int mode)
{
	struct msg_msg *msg, *found = nullptr;
	long count = 0;

	list_for_each_entry(msg, &msq->q_messages, m_list) {
		if (testmsg(msg, *msgtyp, mode) &&
		    !security_msg_queue_msgrcv(&msq->q_perm, msg, current, *msgtyp, mode)) {
			if (mode == SEARCH_LESSEQUAL && msg->m_type != 1) {
				/* The first of the lowest type wins. */
				*msgtyp = msg->m_type - 1;
				found = msg;
			} else if (mode == SEARCH_NUMBER) {
				if (*msgtyp == count)
					return msg;
			} else {
				return msg;
			}
			count++;
		}
	}
	return found ? found : (struct msg_msg *)ERR_PTR(-EAGAIN);
}

extern "C" {

long do_msgrcv(int msqid, void __user *buf, size_t bufsz, long msgtyp, int msgflg,
	       long (*msg_handler)(void __user *, struct msg_msg *, size_t))
{
	int mode;
	struct msg_queue *msq;
	struct ipc_namespace *ns = current_ipc_ns();
	struct msg_msg *msg, *copy = nullptr;
	DEFINE_WAKE_Q(wake_q);

	if (msqid < 0 || (long)bufsz < 0)
		return -EINVAL;

	if (msgflg & MSGRCVF_COPY) {
		if ((msgflg & MSGRCVF_EXCEPT) || !(msgflg & IPC_NOWAIT))
			return -EINVAL;
		copy = prepare_copy(buf, min_t(size_t, bufsz, ns->msg_ctlmax));
		if (IS_ERR(copy))
			return PTR_ERR(copy);
	}
	mode = convert_mode(&msgtyp, msgflg);

	rcu_read_lock();
	msq = msq_obtain_object_check(ns, msqid);
	if (IS_ERR(msq)) {
		rcu_read_unlock();
		free_copy(copy);
		return PTR_ERR(msq);
	}

	for (;;) {
		struct msg_receiver msr_d;

		msg = (struct msg_msg *)ERR_PTR(-EACCES);
		if (ipcperms(ns, &msq->q_perm, S_IRUGO))
			goto out_unlock1;

		ipc_lock_object(&msq->q_perm);

		/* Removed meanwhile. */
		if (!ipc_valid_object(&msq->q_perm)) {
			msg = (struct msg_msg *)ERR_PTR(-EIDRM);
			goto out_unlock0;
		}

		msg = find_msg(msq, &msgtyp, mode);
		if (!IS_ERR(msg)) {
			/* Too long, and no truncation asked for: it stays. */
			if ((bufsz < msg->m_ts) && !(msgflg & MSG_NOERROR)) {
				msg = (struct msg_msg *)ERR_PTR(-E2BIG);
				goto out_unlock0;
			}
			/* A copy leaves the queue as it was. */
			if (msgflg & MSGRCVF_COPY) {
				msg = copy_msg(msg, copy);
				goto out_unlock0;
			}

			list_del(&msg->m_list);
			msq->q_qnum--;
			msq->q_rtime = ktime_get_real_seconds();
			ipc_update_pid(&msq->q_lrpid, task_tgid(current));
			msq->q_cbytes -= msg->m_ts;
			percpu_counter_sub(&ns->percpu_msg_bytes, (s64)msg->m_ts);
			percpu_counter_sub(&ns->percpu_msg_hdrs, 1);
			ss_wakeup(msq, &wake_q, false);
			goto out_unlock0;
		}

		/* Nothing suitable. */
		if (msgflg & IPC_NOWAIT) {
			msg = (struct msg_msg *)ERR_PTR(-ENOMSG);
			goto out_unlock0;
		}

		list_add_tail(&msr_d.r_list, &msq->q_receivers);
		msr_d.r_tsk = current;
		msr_d.r_msgtype = msgtyp;
		msr_d.r_mode = mode;
		if (msgflg & MSG_NOERROR)
			msr_d.r_maxsize = INT_MAX;
		else
			msr_d.r_maxsize = (long)bufsz;

		/* -EAGAIN until a sender or the removal decides. */
		WRITE_ONCE(msr_d.r_msg, (struct msg_msg *)ERR_PTR(-EAGAIN));

		__set_current_state(TASK_INTERRUPTIBLE);

		ipc_unlock_object(&msq->q_perm);
		rcu_read_unlock();
		schedule();

		/* A final answer may come without the lock: a waker that
		 * stored it no longer touches the waiter's entry. */
		rcu_read_lock();
		msg = smp_load_acquire(&msr_d.r_msg);
		if (msg != ERR_PTR(-EAGAIN))
			goto out_unlock1;

		/* Or it may be stored right now: look again under the lock. */
		ipc_lock_object(&msq->q_perm);
		msg = READ_ONCE(msr_d.r_msg);
		if (msg != ERR_PTR(-EAGAIN))
			goto out_unlock0;

		list_del(&msr_d.r_list);
		if (signal_pending(current)) {
			msg = (struct msg_msg *)ERR_PTR(-ERESTARTNOHAND);
			goto out_unlock0;
		}

		ipc_unlock_object(&msq->q_perm);
	}

out_unlock0:
	ipc_unlock_object(&msq->q_perm);
	wake_up_q(&wake_q);
out_unlock1:
	rcu_read_unlock();
	if (IS_ERR(msg)) {
		free_copy(copy);
		return PTR_ERR(msg);
	}

	bufsz = (size_t)msg_handler(buf, msg, bufsz);
	free_msg(msg);
	return (long)bufsz;
}

} // extern "C"

static long ksys_msgrcv(int msqid, struct msgbuf __user *msgp, size_t msgsz, long msgtyp, int msgflg)
{
	return do_msgrcv(msqid, msgp, msgsz, msgtyp, msgflg, msg_fill<struct msgbuf>);
}

extern "C" {

/* The lengths and the type are sign-extended: a negative length is
 * refused as the native calls refuse a huge one. */
long compat_ksys_msgsnd(int msqid, compat_uptr_t msgp, compat_ssize_t msgsz, int msgflg)
{
	struct compat_msgbuf __user *up = (struct compat_msgbuf __user *)compat_ptr(msgp);
	compat_long_t mtype;

	if (get_user(mtype, &up->mtype))
		return -EFAULT;
	return do_msgsnd(msqid, mtype, up->mtext, (ssize_t)msgsz, msgflg);
}

long compat_ksys_msgrcv(int msqid, compat_uptr_t msgp, compat_ssize_t msgsz, compat_long_t msgtyp, int msgflg)
{
	return do_msgrcv(msqid, compat_ptr(msgp), (ssize_t)msgsz, (long)msgtyp, msgflg, msg_fill<struct compat_msgbuf>);
}

} // extern "C"

extern "C" {

int msg_init_ns(struct ipc_namespace *ns)
{
	int ret;

	ns->msg_ctlmax = MSGMAX;
	ns->msg_ctlmnb = MSGMNB;
	ns->msg_ctlmni = MSGMNI;

	ret = percpu_counter_init(&ns->percpu_msg_bytes, 0, GFP_KERNEL);
	if (ret)
		goto fail_msg_bytes;
	ret = percpu_counter_init(&ns->percpu_msg_hdrs, 0, GFP_KERNEL);
	if (ret)
		goto fail_msg_hdrs;
	ipc_init_ids(&ns->ids[IPC_MSG_IDS]);
	return 0;

fail_msg_hdrs:
	percpu_counter_destroy(&ns->percpu_msg_bytes);
fail_msg_bytes:
	return ret;
}

void msg_exit_ns(struct ipc_namespace *ns)
{
	free_ipcs(ns, &msg_ids(ns), freeque);
	idr_destroy(&ns->ids[IPC_MSG_IDS].ipcs_idr);
	rhashtable_destroy(&ns->ids[IPC_MSG_IDS].key_ht);
	percpu_counter_destroy(&ns->percpu_msg_bytes);
	percpu_counter_destroy(&ns->percpu_msg_hdrs);
}

} // extern "C"

static int sysvipc_msg_proc_show(struct seq_file *s, void *it)
{
	struct pid_namespace *pid_ns = ipc_seq_pid_ns(s);
	struct user_namespace *user_ns = ipc_seq_user_ns(s);
	struct kern_ipc_perm *ipcp = (struct kern_ipc_perm *)it;
	struct msg_queue *msq = container_of(ipcp, struct msg_queue, q_perm);

	seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n", msq->q_perm.key,
		   msq->q_perm.id, msq->q_perm.mode, msq->q_cbytes, msq->q_qnum, pid_nr_ns(msq->q_lspid, pid_ns),
		   pid_nr_ns(msq->q_lrpid, pid_ns), from_kuid_munged(user_ns, msq->q_perm.uid),
		   from_kgid_munged(user_ns, msq->q_perm.gid), from_kuid_munged(user_ns, msq->q_perm.cuid),
		   from_kgid_munged(user_ns, msq->q_perm.cgid), (unsigned long long)msq->q_stime,
		   (unsigned long long)msq->q_rtime, (unsigned long long)msq->q_ctime);
	return 0;
}

extern "C" {

void msg_init(void)
{
	msg_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/msg",
				"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n",
				IPC_MSG_IDS, sysvipc_msg_proc_show);
}

/* The native entries. */
long __x64_sys_msgget(const struct pt_regs *regs) { return ksys_msgget((key_t)regs->di, (int)regs->si); }

long __x64_sys_msgctl(const struct pt_regs *regs)
{
	return ksys_msgctl((int)regs->di, (int)regs->si, (struct msqid64_ds __user *)regs->dx);
}

long __x64_sys_msgsnd(const struct pt_regs *regs)
{
	return ksys_msgsnd((int)regs->di, (struct msgbuf __user *)regs->si, (size_t)regs->dx, (int)regs->r10);
}

long __x64_sys_msgrcv(const struct pt_regs *regs)
{
	return ksys_msgrcv((int)regs->di, (struct msgbuf __user *)regs->si, (size_t)regs->dx, (long)regs->r10,
			   (int)regs->r8);
}

/* The 32-bit entries: arguments in bx, cx, dx, si, di; pointers 32 bits. */
long __ia32_sys_msgget(const struct pt_regs *regs) { return ksys_msgget((key_t)regs->bx, (int)regs->cx); }

long __ia32_compat_sys_msgctl(const struct pt_regs *regs)
{
	return compat_ksys_msgctl((int)regs->bx, (int)regs->cx, compat_ptr((compat_uptr_t)regs->dx), IPC_64);
}

long __ia32_compat_sys_msgsnd(const struct pt_regs *regs)
{
	return compat_ksys_msgsnd((int)regs->bx, (compat_uptr_t)regs->cx, (compat_ssize_t)regs->dx, (int)regs->si);
}

long __ia32_compat_sys_msgrcv(const struct pt_regs *regs)
{
	return compat_ksys_msgrcv((int)regs->bx, (compat_uptr_t)regs->cx, (compat_ssize_t)regs->dx,
				  (compat_long_t)regs->si, (int)regs->di);
}

} // extern "C"
