// System V semaphore sets: arrays of counters changed atomically as a
// group by semop/semtimedop, sleeping until the whole group applies, with
// changes marked SEM_UNDO reversed when the process exits.
//
// Data model: a set (struct sem_array) holds one struct sem per
// semaphore, each with its own lock and queues of sleeping calls
// (struct sem_queue, on the sleepers' stacks): calls that change one
// semaphore (pending_alter) and calls that wait for it to be zero
// (pending_const). Calls with several elements (complex calls) wait on the
// set's global queues. Undo records (struct sem_undo) tie a process's
// undo list to a set.
//
// Locking: single-semaphore calls on a set without complex activity take
// only that semaphore's lock; everything else takes the set lock and
// enters complex mode (use_global_lock, counted down over ten global
// unlocks before the per-semaphore locks serve again). Order: the set's
// identifier rwsem, the set lock, per-semaphore locks, an undo list's
// lock. Wake-ups are collected and issued after all locks are released;
// a waker stores the result in the sleeper's status with release
// ordering after taking a reference on its task.
#include <korvu/audit.h>
#include <korvu/compat.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/ipc_namespace.h>
#include <korvu/kernel.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/security.h>
#include <korvu/sem.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/time.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/sem.h>

#include "compat.h"
#include "ipc_init.h"
#include "util.h"

struct sem {
	int semval;
	struct pid *sempid;
	spinlock_t lock;
	struct list_head pending_alter;
	struct list_head pending_const;
	time64_t sem_otime;
} __attribute__((aligned(64)));

struct sem_array {
	struct kern_ipc_perm sem_perm;
	time64_t sem_ctime;
	struct list_head pending_alter;
	struct list_head pending_const;
	struct list_head list_id;
	int sem_nsems;
	int complex_count;
	unsigned int use_global_lock;
	struct sem sems[];
};

/* A sleeping call. */
struct sem_queue {
	struct list_head list;
	struct task_struct *sleeper;
	struct sem_undo *undo;
	struct pid *pid;
	int status;
	struct sembuf *sops;
	struct sembuf *blocking;
	int nsops;
	bool alter;
	bool dupsop;
};

/* A process's adjustments for one set. */
struct sem_undo {
	struct list_head list_proc; /* on ulp->list_proc, RCU */
	struct rcu_head rcu;
	struct sem_undo_list *ulp;
	struct list_head list_id; /* on the set's list_id */
	int semid;		  /* -1 once the set is removed */
	short semadj[];
};

/* A process's undo records, shared by its threads (and CLONE_SYSVSEM
 * children). */
struct sem_undo_list {
	refcount_t refcnt;
	spinlock_t lock;
	struct list_head list_proc;
};

#define sem_ids(ns) ((ns)->ids[IPC_SEM_IDS])
#define sc_semmsl sem_ctls[0]
#define sc_semmns sem_ctls[1]
#define sc_semopm sem_ctls[2]
#define sc_semmni sem_ctls[3]

/* Operations and values held without a heap allocation. */
#define SEMOPM_FAST 64
#define SEMMSL_FAST 256
#define USE_GLOBAL_LOCK_HYSTERESIS 10
#define SEM_GLOBAL_LOCK (-1)

static inline struct sem_array *sem_obtain_object(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_idr(&sem_ids(ns), id);

	if (IS_ERR(ipcp))
		return (struct sem_array *)ipcp;
	return container_of(ipcp, struct sem_array, sem_perm);
}

static inline struct sem_array *sem_obtain_object_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(&sem_ids(ns), id);

	if (IS_ERR(ipcp))
		return (struct sem_array *)ipcp;
	return container_of(ipcp, struct sem_array, sem_perm);
}

static inline void sem_rmid(struct ipc_namespace *ns, struct sem_array *s) { ipc_rmid(&sem_ids(ns), &s->sem_perm); }

static void sem_rcu_free(struct rcu_head *head)
{
	struct kern_ipc_perm *p = container_of(head, struct kern_ipc_perm, rcu);
	struct sem_array *sma = container_of(p, struct sem_array, sem_perm);

	security_sem_free(&sma->sem_perm);
	kvfree(sma);
}

/* Back from complex mode: the global alter queue's calls go to their
 * semaphores' queues, in order. */
static void unmerge_queues(struct sem_array *sma)
{
	struct sem_queue *q, *tq;

	if (sma->complex_count)
		return;
	list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
		struct sem *curr = &sma->sems[q->sops[0].sem_num];

		list_add_tail(&q->list, &curr->pending_alter);
	}
	INIT_LIST_HEAD(&sma->pending_alter);
}

/* Into complex mode: every per-semaphore alter queue joins the global
 * one, each spliced at its front. */
static void merge_queues(struct sem_array *sma)
{
	for (int i = 0; i < sma->sem_nsems; i++)
		list_splice_init(&sma->sems[i].pending_alter, &sma->pending_alter);
}

/* Caller holds the set lock. Simple calls that hold a semaphore lock are
 * waited for: each lock is taken and dropped once. */
static void complexmode_enter(struct sem_array *sma)
{
	if (sma->use_global_lock > 0) {
		WRITE_ONCE(sma->use_global_lock, USE_GLOBAL_LOCK_HYSTERESIS);
		return;
	}
	WRITE_ONCE(sma->use_global_lock, USE_GLOBAL_LOCK_HYSTERESIS);
	for (int i = 0; i < sma->sem_nsems; i++) {
		spin_lock(&sma->sems[i].lock);
		spin_unlock(&sma->sems[i].lock);
	}
}

static void complexmode_tryleave(struct sem_array *sma)
{
	if (sma->complex_count)
		return;
	if (sma->use_global_lock == 1)
		/* Pairs with the acquire of the simple path. */
		smp_store_release(&sma->use_global_lock, 0U);
	else
		WRITE_ONCE(sma->use_global_lock, sma->use_global_lock - 1);
}

/* Locks what the call needs: one semaphore's lock for a simple call
 * outside complex mode (returns its number), else the set lock (returns
 * SEM_GLOBAL_LOCK). nsops -1 asks for the set lock. */
static int sem_lock(struct sem_array *sma, struct sembuf *sops, int nsops)
{
	struct sem *sem;

	if (nsops != 1) {
		ipc_lock_object(&sma->sem_perm);
		complexmode_enter(sma);
		return SEM_GLOBAL_LOCK;
	}

	sem = &sma->sems[sops->sem_num];
	if (!READ_ONCE(sma->use_global_lock)) {
		spin_lock(&sem->lock);
		if (!smp_load_acquire(&sma->use_global_lock))
			return sops->sem_num;
		spin_unlock(&sem->lock);
	}

	ipc_lock_object(&sma->sem_perm);
	if (sma->use_global_lock == 0) {
		/* Left complex mode meanwhile: the semaphore's lock serves. */
		spin_lock(&sem->lock);
		ipc_unlock_object(&sma->sem_perm);
		return sops->sem_num;
	}
	return SEM_GLOBAL_LOCK;
}

static void sem_unlock(struct sem_array *sma, int locknum)
{
	if (locknum == SEM_GLOBAL_LOCK) {
		unmerge_queues(sma);
		complexmode_tryleave(sma);
		ipc_unlock_object(&sma->sem_perm);
	} else {
		spin_unlock(&sma->sems[locknum].lock);
	}
}

static inline void sem_lock_and_putref(struct sem_array *sma)
{
	sem_lock(sma, nullptr, -1);
	ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
}

static struct sem_array *sem_alloc(size_t nsems)
{
	if (nsems > (INT_MAX - sizeof(struct sem_array)) / sizeof(struct sem))
		return nullptr;
	return (struct sem_array *)kvzalloc(sizeof(struct sem_array) + nsems * sizeof(struct sem), GFP_KERNEL_ACCOUNT);
}

static int newary(struct ipc_namespace *ns, struct ipc_params *params)
{
	int nsems = params->u.nsems;
	struct sem_array *sma;
	int retval;

	if (!nsems)
		return -EINVAL;
	if (ns->used_sems + nsems > ns->sc_semmns)
		return -ENOSPC;

	sma = sem_alloc((size_t)nsems);
	if (!sma)
		return -ENOMEM;

	sma->sem_perm.mode = (umode_t)(params->flg & S_IRWXUGO);
	sma->sem_perm.key = params->key;
	sma->sem_perm.security = nullptr;
	retval = security_sem_alloc(&sma->sem_perm);
	if (retval) {
		kvfree(sma);
		return retval;
	}

	for (int i = 0; i < nsems; i++) {
		INIT_LIST_HEAD(&sma->sems[i].pending_alter);
		INIT_LIST_HEAD(&sma->sems[i].pending_const);
		spin_lock_init(&sma->sems[i].lock);
	}
	sma->complex_count = 0;
	sma->use_global_lock = USE_GLOBAL_LOCK_HYSTERESIS;
	INIT_LIST_HEAD(&sma->pending_alter);
	INIT_LIST_HEAD(&sma->pending_const);
	INIT_LIST_HEAD(&sma->list_id);
	sma->sem_nsems = nsems;
	sma->sem_ctime = ktime_get_real_seconds();

	/* The set comes back locked. */
	retval = ipc_addid(&sem_ids(ns), &sma->sem_perm, ns->sc_semmni);
	if (retval < 0) {
		ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
		return retval;
	}
	ns->used_sems += nsems;

	sem_unlock(sma, SEM_GLOBAL_LOCK);
	rcu_read_unlock();
	return sma->sem_perm.id;
}

/* An existing set serves a get that asks for no more semaphores. */
static int sem_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
	struct sem_array *sma = container_of(ipcp, struct sem_array, sem_perm);

	if (params->u.nsems > sma->sem_nsems)
		return -EINVAL;
	return 0;
}

long ksys_semget(key_t key, int nsems, int semflg)
{
	static const struct ipc_ops sem_ops = {
		.getnew = newary,
		.associate = security_sem_associate,
		.more_checks = sem_more_checks,
	};
	struct ipc_namespace *ns = current_ipc_ns();
	struct ipc_params sem_params;

	if (nsems < 0 || nsems > ns->sc_semmsl)
		return -EINVAL;
	sem_params.key = key;
	sem_params.flg = semflg;
	sem_params.u.nsems = nsems;
	return ipcget(ns, &sem_ids(ns), &sem_ops, &sem_params);
}

/* The slow form, for calls that may name a semaphore twice: each element
 * applied at once, so that later elements see earlier ones; undone in
 * reverse on failure. */
static int perform_atomic_semop_slow(struct sem_array *sma, struct sem_queue *q)
{
	struct sembuf *sops = q->sops, *sop;
	struct sem_undo *un = q->undo;
	int nsops = q->nsops, result, sem_op;

	for (sop = sops; sop < sops + nsops; sop++) {
		struct sem *curr = &sma->sems[sop->sem_num];

		sem_op = sop->sem_op;
		result = curr->semval;
		if (!sem_op && result)
			goto would_block;
		result += sem_op;
		if (result < 0)
			goto would_block;
		if (result > SEMVMX)
			goto out_of_range;
		if (sop->sem_flg & SEM_UNDO) {
			int undo = un->semadj[sop->sem_num] - sem_op;

			if (undo < (-SEMAEM - 1) || undo > SEMAEM)
				goto out_of_range;
			un->semadj[sop->sem_num] = (short)undo;
		}
		curr->semval = result;
	}

	sop--;
	while (sop >= sops) {
		ipc_update_pid(&sma->sems[sop->sem_num].sempid, q->pid);
		sop--;
	}
	return 0;

out_of_range:
	result = -ERANGE;
	goto undo;

would_block:
	q->blocking = sop;
	result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;

undo:
	sop--;
	while (sop >= sops) {
		sem_op = sop->sem_op;
		sma->sems[sop->sem_num].semval -= sem_op;
		if (sop->sem_flg & SEM_UNDO)
			un->semadj[sop->sem_num] = (short)(un->semadj[sop->sem_num] + sem_op);
		sop--;
	}
	return result;
}

/* 0 when applied, 1 when the call must sleep, or -EAGAIN (IPC_NOWAIT) or
 * -ERANGE, with nothing changed. */
static int perform_atomic_semop(struct sem_array *sma, struct sem_queue *q)
{
	struct sembuf *sops = q->sops, *sop;
	struct sem_undo *un = q->undo;
	int nsops = q->nsops, result, sem_op;

	if (unlikely(q->dupsop))
		return perform_atomic_semop_slow(sma, q);

	/* Test everything first, then apply everything. */
	for (sop = sops; sop < sops + nsops; sop++) {
		struct sem *curr = &sma->sems[sop->sem_num];

		sem_op = sop->sem_op;
		result = curr->semval;
		if (!sem_op && result)
			goto would_block;
		result += sem_op;
		if (result < 0)
			goto would_block;
		if (result > SEMVMX)
			return -ERANGE;
		if (sop->sem_flg & SEM_UNDO) {
			int undo = un->semadj[sop->sem_num] - sem_op;

			if (undo < (-SEMAEM - 1) || undo > SEMAEM)
				return -ERANGE;
		}
	}

	for (sop = sops; sop < sops + nsops; sop++) {
		struct sem *curr = &sma->sems[sop->sem_num];

		sem_op = sop->sem_op;
		if (sop->sem_flg & SEM_UNDO)
			un->semadj[sop->sem_num] = (short)(un->semadj[sop->sem_num] - sem_op);
		curr->semval += sem_op;
		ipc_update_pid(&curr->sempid, q->pid);
	}
	return 0;

would_block:
	q->blocking = sop;
	return (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
}

static inline void wake_up_sem_queue_prepare(struct sem_queue *q, int error, struct wake_q_head *wake_q)
{
	struct task_struct *sleeper = get_task_struct(q->sleeper);

	/* The sleeper may go as soon as it sees the status. */
	smp_store_release(&q->status, error);
	wake_q_add_safe(wake_q, sleeper);
}

static void unlink_queue(struct sem_array *sma, struct sem_queue *q)
{
	list_del(&q->list);
	if (q->nsops > 1)
		sma->complex_count--;
}

/* After a call completed, the scan starts over when the global queue or
 * a complex call may have made others possible. */
static inline int check_restart(struct sem_array *sma, struct sem_queue *q)
{
	if (!list_empty(&sma->pending_alter))
		return 1;
	return q->nsops > 1;
}

static int wake_const_ops(struct sem_array *sma, int semnum, struct wake_q_head *wake_q)
{
	struct list_head *pending_list = semnum == -1 ? &sma->pending_const : &sma->sems[semnum].pending_const;
	struct sem_queue *q, *tmp;
	int semop_completed = 0;

	list_for_each_entry_safe(q, tmp, pending_list, list) {
		int error = perform_atomic_semop(sma, q);

		if (error > 0)
			continue;
		unlink_queue(sma, q);
		wake_up_sem_queue_prepare(q, error, wake_q);
		if (error == 0)
			semop_completed = 1;
	}
	return semop_completed;
}

static int do_smart_wakeup_zero(struct sem_array *sma, struct sembuf *sops, int nsops, struct wake_q_head *wake_q)
{
	int semop_completed = 0, got_zero = 0;

	if (sops) {
		for (int i = 0; i < nsops; i++) {
			int num = sops[i].sem_num;

			if (sma->sems[num].semval == 0) {
				got_zero = 1;
				semop_completed |= wake_const_ops(sma, num, wake_q);
			}
		}
	} else {
		for (int i = 0; i < sma->sem_nsems; i++) {
			if (sma->sems[i].semval == 0) {
				got_zero = 1;
				semop_completed |= wake_const_ops(sma, i, wake_q);
			}
		}
	}
	/* A complex wait-for-zero may involve any of them. */
	if (got_zero)
		semop_completed |= wake_const_ops(sma, -1, wake_q);
	return semop_completed;
}

static int update_queue(struct sem_array *sma, int semnum, struct wake_q_head *wake_q)
{
	struct list_head *pending_list = semnum == -1 ? &sma->pending_alter : &sma->sems[semnum].pending_alter;
	struct sem_queue *q, *tmp;
	int semop_completed = 0;

again:
	list_for_each_entry_safe(q, tmp, pending_list, list) {
		int error, restart;

		/* Nothing left to take from this semaphore. */
		if (semnum != -1 && sma->sems[semnum].semval == 0)
			break;

		error = perform_atomic_semop(sma, q);
		if (error > 0)
			continue;

		unlink_queue(sma, q);
		if (error) {
			restart = 0;
		} else {
			semop_completed = 1;
			do_smart_wakeup_zero(sma, q->sops, q->nsops, wake_q);
			restart = check_restart(sma, q);
		}
		wake_up_sem_queue_prepare(q, error, wake_q);
		if (restart)
			goto again;
	}
	return semop_completed;
}

static void set_semotime(struct sem_array *sma, struct sembuf *sops)
{
	sma->sems[sops ? sops[0].sem_num : 0].sem_otime = ktime_get_real_seconds();
}

/* After a change: wake the zero-waiters, then the calls that may now
 * go. Without an element list every semaphore counts as changed. */
static void do_smart_update(struct sem_array *sma, struct sembuf *sops, int nsops, int otime,
			    struct wake_q_head *wake_q)
{
	otime |= do_smart_wakeup_zero(sma, sops, nsops, wake_q);

	if (!list_empty(&sma->pending_alter)) {
		otime |= update_queue(sma, -1, wake_q);
	} else if (!sops) {
		for (int i = 0; i < sma->sem_nsems; i++)
			otime |= update_queue(sma, i, wake_q);
	} else {
		for (int i = 0; i < nsops; i++) {
			if (sops[i].sem_op > 0)
				otime |= update_queue(sma, sops[i].sem_num, wake_q);
		}
	}
	if (otime)
		set_semotime(sma, sops);
}

/* A complex call counts for the semaphore of the element that blocked
 * it. */
static int check_qop(struct sem_array *sma, int semnum, struct sem_queue *q, bool count_zero)
{
	struct sembuf *sop = q->blocking;

	pr_info_once("semctl(GETNCNT/GETZCNT) is since 3.16 POSIX compliant.\n"
		     "The task %s (%d) triggered the difference, watch for misbehavior.\n",
		     current->comm, task_pid_nr(current));
	if (sop->sem_num != semnum)
		return 0;
	if (count_zero && sop->sem_op == 0)
		return 1;
	if (!count_zero && sop->sem_op < 0)
		return 1;
	return 0;
}

static int count_semcnt(struct sem_array *sma, unsigned short semnum, bool count_zero)
{
	struct list_head *l = count_zero ? &sma->sems[semnum].pending_const : &sma->sems[semnum].pending_alter;
	struct sem_queue *q;
	int semcnt = 0;

	list_for_each_entry(q, l, list)
		semcnt++;
	list_for_each_entry(q, &sma->pending_alter, list)
		semcnt += check_qop(sma, semnum, q, count_zero);
	if (count_zero) {
		list_for_each_entry(q, &sma->pending_const, list)
			semcnt += check_qop(sma, semnum, q, count_zero);
	}
	return semcnt;
}

/* Removes a set (IPC_RMID, namespace teardown): undo records orphaned,
 * every sleeper woken with -EIDRM. Caller holds the rwsem for writing and
 * the set lock; the lock and the RCU section are released here. */
static void freeary(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct sem_array *sma = container_of(ipcp, struct sem_array, sem_perm);
	struct sem_undo *un, *tu;
	struct sem_queue *q, *tq;
	DEFINE_WAKE_Q(wake_q);

	ipc_assert_locked_object(&sma->sem_perm);
	list_for_each_entry_safe(un, tu, &sma->list_id, list_id) {
		list_del(&un->list_id);
		spin_lock(&un->ulp->lock);
		un->semid = -1;
		list_del_rcu(&un->list_proc);
		spin_unlock(&un->ulp->lock);
		kfree_rcu(un, rcu);
	}

	list_for_each_entry_safe(q, tq, &sma->pending_const, list) {
		unlink_queue(sma, q);
		wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
	}
	list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
		unlink_queue(sma, q);
		wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
	}
	for (int i = 0; i < sma->sem_nsems; i++) {
		struct sem *sem = &sma->sems[i];

		list_for_each_entry_safe(q, tq, &sem->pending_const, list) {
			unlink_queue(sma, q);
			wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
		}
		list_for_each_entry_safe(q, tq, &sem->pending_alter, list) {
			unlink_queue(sma, q);
			wake_up_sem_queue_prepare(q, -EIDRM, &wake_q);
		}
		ipc_update_pid(&sem->sempid, nullptr);
	}

	sem_rmid(ns, sma);
	sem_unlock(sma, SEM_GLOBAL_LOCK);
	rcu_read_unlock();

	wake_up_q(&wake_q);
	ns->used_sems -= sma->sem_nsems;
	ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
}

/* The set's operation time: the latest of its semaphores'. */
static time64_t get_semotime(struct sem_array *sma)
{
	time64_t res = sma->sems[0].sem_otime;

	for (int i = 1; i < sma->sem_nsems; i++) {
		if (sma->sems[i].sem_otime > res)
			res = sma->sems[i].sem_otime;
	}
	return res;
}

static int semctl_stat(struct ipc_namespace *ns, int semid, int cmd, struct semid64_ds *semid64)
{
	struct sem_array *sma;
	int err;

	memset(semid64, 0, sizeof(*semid64));

	rcu_read_lock();
	if (cmd == SEMCMD_STAT || cmd == SEMCMD_STAT_ANY) {
		sma = sem_obtain_object(ns, semid);
		if (IS_ERR(sma)) {
			err = (int)PTR_ERR(sma);
			goto out_unlock;
		}
	} else {
		sma = sem_obtain_object_check(ns, semid);
		if (IS_ERR(sma)) {
			err = (int)PTR_ERR(sma);
			goto out_unlock;
		}
	}

	if (cmd == SEMCMD_STAT_ANY) {
		audit_ipc_obj(&sma->sem_perm);
	} else {
		err = -EACCES;
		if (ipcperms(ns, &sma->sem_perm, S_IRUGO))
			goto out_unlock;
	}

	err = security_sem_semctl(&sma->sem_perm, cmd);
	if (err)
		goto out_unlock;

	ipc_lock_object(&sma->sem_perm);
	if (!ipc_valid_object(&sma->sem_perm)) {
		ipc_unlock_object(&sma->sem_perm);
		err = -EIDRM;
		goto out_unlock;
	}

	kernel_to_ipc64_perm(&sma->sem_perm, &semid64->sem_perm);
	semid64->sem_otime = get_semotime(sma);
	semid64->sem_ctime = sma->sem_ctime;
	semid64->sem_nsems = (unsigned long long)sma->sem_nsems;

	err = cmd == IPC_STAT ? 0 : sma->sem_perm.id;
	ipc_unlock_object(&sma->sem_perm);
out_unlock:
	rcu_read_unlock();
	return err;
}

static int semctl_info(struct ipc_namespace *ns, int semid, int cmd, void __user *p)
{
	struct seminfo seminfo;
	int max_idx, err;

	err = security_sem_semctl(nullptr, cmd);
	if (err)
		return err;

	memset(&seminfo, 0, sizeof(seminfo));
	seminfo.semmni = ns->sc_semmni;
	seminfo.semmns = ns->sc_semmns;
	seminfo.semmsl = ns->sc_semmsl;
	seminfo.semopm = ns->sc_semopm;
	seminfo.semvmx = SEMVMX;
	seminfo.semmnu = SEMMNS;
	seminfo.semmap = SEMMNS;
	seminfo.semume = SEMOPM;
	down_read(&sem_ids(ns).rwsem);
	if (cmd == SEMCMD_INFO) {
		seminfo.semusz = sem_ids(ns).in_use;
		seminfo.semaem = ns->used_sems;
	} else {
		seminfo.semusz = 20;
		seminfo.semaem = SEMAEM;
	}
	max_idx = ipc_get_maxidx(&sem_ids(ns));
	up_read(&sem_ids(ns).rwsem);
	if (copy_to_user(p, &seminfo, sizeof(seminfo)))
		return -EFAULT;
	return (max_idx < 0) ? 0 : max_idx;
}

static int semctl_setval(struct ipc_namespace *ns, int semid, int semnum, int val)
{
	struct sem_undo *un;
	struct sem_array *sma;
	struct sem *curr;
	int err;
	DEFINE_WAKE_Q(wake_q);

	if (val > SEMVMX || val < 0)
		return -ERANGE;

	rcu_read_lock();
	sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return PTR_ERR(sma);
	}

	if (semnum < 0 || semnum >= sma->sem_nsems) {
		rcu_read_unlock();
		return -EINVAL;
	}

	if (ipcperms(ns, &sma->sem_perm, S_IWUGO)) {
		rcu_read_unlock();
		return -EACCES;
	}

	err = security_sem_semctl(&sma->sem_perm, SETVAL);
	if (err) {
		rcu_read_unlock();
		return -EACCES;
	}

	sem_lock(sma, nullptr, -1);
	if (!ipc_valid_object(&sma->sem_perm)) {
		sem_unlock(sma, SEM_GLOBAL_LOCK);
		rcu_read_unlock();
		return -EIDRM;
	}

	curr = &sma->sems[semnum];
	ipc_assert_locked_object(&sma->sem_perm);
	/* Changes made before are no longer undone at exit. */
	list_for_each_entry(un, &sma->list_id, list_id)
		un->semadj[semnum] = 0;

	curr->semval = val;
	ipc_update_pid(&curr->sempid, task_tgid(current));
	sma->sem_ctime = ktime_get_real_seconds();
	do_smart_update(sma, nullptr, 0, 0, &wake_q);
	sem_unlock(sma, SEM_GLOBAL_LOCK);
	rcu_read_unlock();
	wake_up_q(&wake_q);
	return 0;
}

static int semctl_main(struct ipc_namespace *ns, int semid, int semnum, int cmd, void __user *p)
{
	unsigned short fast_sem_io[SEMMSL_FAST];
	unsigned short *sem_io = fast_sem_io;
	struct sem_array *sma;
	struct sem *curr;
	int err, nsems;
	DEFINE_WAKE_Q(wake_q);

	rcu_read_lock();
	sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return PTR_ERR(sma);
	}

	nsems = sma->sem_nsems;

	err = -EACCES;
	if (ipcperms(ns, &sma->sem_perm, cmd == SETALL ? S_IWUGO : S_IRUGO))
		goto out_rcu_wakeup;

	err = security_sem_semctl(&sma->sem_perm, cmd);
	if (err)
		goto out_rcu_wakeup;

	switch (cmd) {
	case GETALL: {
		unsigned short __user *array = (unsigned short __user *)p;

		sem_lock(sma, nullptr, -1);
		if (!ipc_valid_object(&sma->sem_perm)) {
			err = -EIDRM;
			goto out_unlock;
		}
		if (nsems > SEMMSL_FAST) {
			if (!ipc_rcu_getref(&sma->sem_perm)) {
				err = -EIDRM;
				goto out_unlock;
			}
			sem_unlock(sma, SEM_GLOBAL_LOCK);
			rcu_read_unlock();
			sem_io = (unsigned short *)kvmalloc_array((size_t)nsems, sizeof(unsigned short), GFP_KERNEL);
			if (!sem_io) {
				ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
				return -ENOMEM;
			}
			rcu_read_lock();
			sem_lock_and_putref(sma);
			if (!ipc_valid_object(&sma->sem_perm)) {
				err = -EIDRM;
				goto out_unlock;
			}
		}
		for (int i = 0; i < sma->sem_nsems; i++)
			sem_io[i] = (unsigned short)sma->sems[i].semval;
		sem_unlock(sma, SEM_GLOBAL_LOCK);
		rcu_read_unlock();
		err = 0;
		if (copy_to_user(array, sem_io, (size_t)nsems * sizeof(unsigned short)))
			err = -EFAULT;
		goto out_free;
	}
	case SETALL: {
		struct sem_undo *un;

		if (!ipc_rcu_getref(&sma->sem_perm)) {
			err = -EIDRM;
			goto out_rcu_wakeup;
		}
		rcu_read_unlock();

		if (nsems > SEMMSL_FAST) {
			sem_io = (unsigned short *)kvmalloc_array((size_t)nsems, sizeof(unsigned short), GFP_KERNEL);
			if (!sem_io) {
				ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
				return -ENOMEM;
			}
		}

		if (copy_from_user(sem_io, p, (size_t)nsems * sizeof(unsigned short))) {
			ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
			err = -EFAULT;
			goto out_free;
		}

		for (int i = 0; i < nsems; i++) {
			if (sem_io[i] > SEMVMX) {
				ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
				err = -ERANGE;
				goto out_free;
			}
		}
		rcu_read_lock();
		sem_lock_and_putref(sma);
		if (!ipc_valid_object(&sma->sem_perm)) {
			err = -EIDRM;
			goto out_unlock;
		}

		for (int i = 0; i < nsems; i++) {
			sma->sems[i].semval = sem_io[i];
			ipc_update_pid(&sma->sems[i].sempid, task_tgid(current));
		}

		ipc_assert_locked_object(&sma->sem_perm);
		list_for_each_entry(un, &sma->list_id, list_id) {
			for (int i = 0; i < nsems; i++)
				un->semadj[i] = 0;
		}
		sma->sem_ctime = ktime_get_real_seconds();
		do_smart_update(sma, nullptr, 0, 0, &wake_q);
		err = 0;
		goto out_unlock;
	}
	}

	/* GETVAL, GETPID, GETNCNT, GETZCNT: one semaphore. */
	err = -EINVAL;
	if (semnum < 0 || semnum >= nsems)
		goto out_rcu_wakeup;

	sem_lock(sma, nullptr, -1);
	if (!ipc_valid_object(&sma->sem_perm)) {
		err = -EIDRM;
		goto out_unlock;
	}

	curr = &sma->sems[semnum];

	switch (cmd) {
	case GETVAL:
		err = curr->semval;
		goto out_unlock;
	case GETPID:
		err = pid_vnr(curr->sempid);
		goto out_unlock;
	case GETNCNT:
		err = count_semcnt(sma, (unsigned short)semnum, false);
		goto out_unlock;
	case GETZCNT:
		err = count_semcnt(sma, (unsigned short)semnum, true);
		goto out_unlock;
	}

out_unlock:
	sem_unlock(sma, SEM_GLOBAL_LOCK);
out_rcu_wakeup:
	rcu_read_unlock();
	wake_up_q(&wake_q);
out_free:
	if (sem_io != fast_sem_io)
		kvfree(sem_io);
	return err;
}

/* IPC_SET and IPC_RMID. */
static int semctl_down(struct ipc_namespace *ns, int semid, int cmd, struct semid64_ds *semid64)
{
	struct sem_array *sma;
	int err;
	struct kern_ipc_perm *ipcp;

	down_write(&sem_ids(ns).rwsem);
	rcu_read_lock();

	ipcp = ipcctl_obtain_check(ns, &sem_ids(ns), semid, cmd, semid64 ? &semid64->sem_perm : nullptr, 0);
	if (IS_ERR(ipcp)) {
		err = (int)PTR_ERR(ipcp);
		goto out_unlock1;
	}

	sma = container_of(ipcp, struct sem_array, sem_perm);

	err = security_sem_semctl(&sma->sem_perm, cmd);
	if (err)
		goto out_unlock1;

	switch (cmd) {
	case IPC_RMID:
		sem_lock(sma, nullptr, -1);
		/* freeary unlocks and leaves the RCU section. */
		freeary(ns, ipcp);
		goto out_up;
	case IPC_SET:
		sem_lock(sma, nullptr, -1);
		err = ipc_update_perm(&semid64->sem_perm, ipcp);
		if (err)
			goto out_unlock0;
		sma->sem_ctime = ktime_get_real_seconds();
		break;
	default:
		err = -EINVAL;
		goto out_unlock1;
	}

out_unlock0:
	sem_unlock(sma, SEM_GLOBAL_LOCK);
out_unlock1:
	rcu_read_unlock();
out_up:
	up_write(&sem_ids(ns).rwsem);
	return err;
}

/* A status record in the caller's layout. */
static int copy_semid_to_user(void __user *buf, struct semid64_ds *in, int version)
{
	if (version == IPC_NATIVE)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	if (version == IPC_64) {
		struct compat_semid64_ds v = {};

		to_compat_ipc64_perm(&v.sem_perm, &in->sem_perm);
		v.sem_otime = compat_time_low(in->sem_otime);
		v.sem_otime_high = compat_time_high(in->sem_otime);
		v.sem_ctime = compat_time_low(in->sem_ctime);
		v.sem_ctime_high = compat_time_high(in->sem_ctime);
		v.sem_nsems = (compat_ulong_t)in->sem_nsems;
		return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
	}
	struct compat_semid_ds v = {};

	to_compat_ipc_perm(&v.sem_perm, &in->sem_perm);
	v.sem_otime = (compat_long_t)in->sem_otime;
	v.sem_ctime = (compat_long_t)in->sem_ctime;
	v.sem_nsems = (compat_ushort_t)in->sem_nsems;
	return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
}

/* The permission block of an IPC_SET in the caller's layout. */
static int copy_semid_from_user(struct semid64_ds *out, void __user *buf, int version)
{
	if (version == IPC_NATIVE)
		return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
	memset(out, 0, sizeof(*out));
	if (version == IPC_64)
		return get_compat_ipc64_perm(&out->sem_perm, (struct compat_ipc64_perm __user *)buf);
	return get_compat_ipc_perm(&out->sem_perm, (struct compat_ipc_perm __user *)buf);
}

/* semctl with the records in the layout of version: the native one, or
 * one of a 32-bit caller's, whose command loses its layout bit and whose
 * pointers are 32 bits. SETVAL's value is the low 32 bits of arg. */
static long semctl_in_layout(int semid, int semnum, int cmd, unsigned long arg, int version)
{
	struct ipc_namespace *ns = current_ipc_ns();
	void __user *p = version == IPC_NATIVE ? (void __user *)arg : compat_ptr((compat_uptr_t)arg);
	struct semid64_ds semid64;
	int err;

	if (semid < 0)
		return -EINVAL;

	if (version != IPC_NATIVE)
		cmd &= ~IPC_64;
	switch (cmd) {
	case IPCCMD_INFO:
	case SEMCMD_INFO:
		return semctl_info(ns, semid, cmd, p);
	case IPC_STAT:
	case SEMCMD_STAT:
	case SEMCMD_STAT_ANY:
		err = semctl_stat(ns, semid, cmd, &semid64);
		if (err < 0)
			return err;
		if (copy_semid_to_user(p, &semid64, version))
			err = -EFAULT;
		return err;
	case GETVAL:
	case GETALL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETALL:
		return semctl_main(ns, semid, semnum, cmd, p);
	case SETVAL:
		return semctl_setval(ns, semid, semnum, (int)arg);
	case IPC_SET:
		if (copy_semid_from_user(&semid64, p, version))
			return -EFAULT;
		[[fallthrough]];
	case IPC_RMID:
		return semctl_down(ns, semid, cmd, &semid64);
	default:
		return -EINVAL;
	}
}

static long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
	return semctl_in_layout(semid, semnum, cmd, arg, IPC_NATIVE);
}

long compat_ksys_semctl(int semid, int semnum, int cmd, int arg, int version)
{
	return semctl_in_layout(semid, semnum, cmd, (u32)arg, version);
}

/* --- Undo records --- */

/* The current process's undo list, made on first use. */
static inline int get_undo_list(struct sem_undo_list **undo_listp)
{
	struct sem_undo_list *undo_list = current->sysvsem.undo_list;

	if (!undo_list) {
		undo_list = (struct sem_undo_list *)kzalloc(sizeof(*undo_list), GFP_KERNEL_ACCOUNT);
		if (!undo_list)
			return -ENOMEM;
		spin_lock_init(&undo_list->lock);
		refcount_set(&undo_list->refcnt, 1);
		INIT_LIST_HEAD(&undo_list->list_proc);
		current->sysvsem.undo_list = undo_list;
	}
	*undo_listp = undo_list;
	return 0;
}

static struct sem_undo *__lookup_undo(struct sem_undo_list *ulp, int semid)
{
	struct sem_undo *un;

	list_for_each_entry_rcu(un, &ulp->list_proc, list_proc) {
		if (un->semid == semid)
			return un;
	}
	return nullptr;
}

/* The record for semid, moved to the front (most recently used first).
 * Caller holds the list lock. */
static struct sem_undo *lookup_undo(struct sem_undo_list *ulp, int semid)
{
	struct sem_undo *un;

	assert_spin_locked(&ulp->lock);
	un = __lookup_undo(ulp, semid);
	if (un) {
		list_del_rcu(&un->list_proc);
		list_add_rcu(&un->list_proc, &ulp->list_proc);
	}
	return un;
}

/* The process's record for semid, made if missing. Returns inside an RCU
 * read section on success. */
static struct sem_undo *find_alloc_undo(struct ipc_namespace *ns, int semid)
{
	struct sem_array *sma;
	struct sem_undo_list *ulp;
	struct sem_undo *un, *newun;
	int nsems, error;

	error = get_undo_list(&ulp);
	if (error)
		return (struct sem_undo *)ERR_PTR(error);

	rcu_read_lock();
	spin_lock(&ulp->lock);
	un = lookup_undo(ulp, semid);
	spin_unlock(&ulp->lock);
	if (likely(un))
		goto out;

	/* None yet: allocate with the set referenced but unlocked. */
	sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return (struct sem_undo *)sma;
	}

	nsems = sma->sem_nsems;
	if (!ipc_rcu_getref(&sma->sem_perm)) {
		rcu_read_unlock();
		un = (struct sem_undo *)ERR_PTR(-EIDRM);
		goto out;
	}
	rcu_read_unlock();

	newun = (struct sem_undo *)kvzalloc(sizeof(*newun) + sizeof(short) * (size_t)nsems, GFP_KERNEL_ACCOUNT);
	if (!newun) {
		ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
		return (struct sem_undo *)ERR_PTR(-ENOMEM);
	}

	rcu_read_lock();
	sem_lock_and_putref(sma);
	if (!ipc_valid_object(&sma->sem_perm)) {
		sem_unlock(sma, SEM_GLOBAL_LOCK);
		rcu_read_unlock();
		kvfree(newun);
		un = (struct sem_undo *)ERR_PTR(-EIDRM);
		goto out;
	}
	spin_lock(&ulp->lock);

	/* Another thread of the process may have made one meanwhile. */
	un = lookup_undo(ulp, semid);
	if (un) {
		spin_unlock(&ulp->lock);
		kvfree(newun);
		goto success;
	}
	newun->ulp = ulp;
	newun->semid = semid;
	list_add_rcu(&newun->list_proc, &ulp->list_proc);
	ipc_assert_locked_object(&sma->sem_perm);
	list_add(&newun->list_id, &sma->list_id);
	un = newun;
	spin_unlock(&ulp->lock);
success:
	sem_unlock(sma, SEM_GLOBAL_LOCK);
out:
	return un;
}

extern "C" {

long __do_semtimedop(int semid, struct sembuf *sops, unsigned nsops, const struct timespec64 *timeout,
		     struct ipc_namespace *ns)
{
	int error = -EINVAL;
	struct sem_array *sma;
	struct sembuf *sop;
	struct sem_undo *un;
	int max, locknum;
	bool undos = false, alter = false, dupsop = false;
	struct sem_queue queue;
	unsigned long dup = 0;
	ktime_t expires, *exp = nullptr;
	bool timed_out = false;

	if (nsops < 1 || semid < 0)
		return -EINVAL;
	if (nsops > (unsigned)ns->sc_semopm)
		return -E2BIG;

	if (timeout) {
		if (!timespec64_valid(timeout))
			return -EINVAL;
		expires = ktime_add_safe(ktime_get(), timespec64_to_ktime(*timeout));
		exp = &expires;
	}

	/* One pass: the largest number, undo and alter flags, and whether
	 * an element touches a semaphore an earlier altering one did. */
	max = 0;
	for (sop = sops; sop < sops + nsops; sop++) {
		unsigned long mask = 1UL << (sop->sem_num % BITS_PER_LONG);

		if (sop->sem_num >= max)
			max = sop->sem_num;
		if (sop->sem_flg & SEM_UNDO)
			undos = true;
		if (dup & mask)
			dupsop = true;
		if (sop->sem_op != 0) {
			alter = true;
			dup |= mask;
		}
	}

	if (undos) {
		un = find_alloc_undo(ns, semid);
		if (IS_ERR(un)) {
			error = (int)PTR_ERR(un);
			goto out;
		}
	} else {
		un = nullptr;
		rcu_read_lock();
	}

	sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		error = (int)PTR_ERR(sma);
		goto out;
	}

	error = -EFBIG;
	if (max >= sma->sem_nsems) {
		rcu_read_unlock();
		goto out;
	}

	error = -EACCES;
	if (ipcperms(ns, &sma->sem_perm, alter ? S_IWUGO : S_IRUGO)) {
		rcu_read_unlock();
		goto out;
	}

	error = security_sem_semop(&sma->sem_perm, sops, nsops, alter);
	if (error) {
		rcu_read_unlock();
		goto out;
	}

	error = -EIDRM;
	locknum = sem_lock(sma, sops, (int)nsops);
	/* Removed meanwhile, or removed and replaced under the same id
	 * (the undo record says so). */
	if (!ipc_valid_object(&sma->sem_perm))
		goto out_unlock;
	if (un && un->semid == -1)
		goto out_unlock;

	queue.sops = sops;
	queue.nsops = (int)nsops;
	queue.undo = un;
	queue.pid = task_tgid(current);
	queue.alter = alter;
	queue.dupsop = dupsop;

	error = perform_atomic_semop(sma, &queue);
	if (error == 0) {
		DEFINE_WAKE_Q(wake_q);

		if (alter)
			do_smart_update(sma, sops, (int)nsops, 1, &wake_q);
		else
			set_semotime(sma, sops);
		sem_unlock(sma, locknum);
		rcu_read_unlock();
		wake_up_q(&wake_q);
		goto out;
	}
	if (error < 0)
		goto out_unlock;

	/* Queue the call and sleep. */
	if (nsops == 1) {
		struct sem *curr = &sma->sems[sops->sem_num];

		if (alter) {
			if (sma->complex_count)
				list_add_tail(&queue.list, &sma->pending_alter);
			else
				list_add_tail(&queue.list, &curr->pending_alter);
		} else {
			list_add_tail(&queue.list, &curr->pending_const);
		}
	} else {
		if (!sma->complex_count)
			merge_queues(sma);
		if (alter)
			list_add_tail(&queue.list, &sma->pending_alter);
		else
			list_add_tail(&queue.list, &sma->pending_const);
		sma->complex_count++;
	}

	do {
		/* status is stored only under the lock in use. */
		WRITE_ONCE(queue.status, -EINTR);
		queue.sleeper = current;

		__set_current_state(TASK_INTERRUPTIBLE);
		sem_unlock(sma, locknum);
		rcu_read_unlock();

		timed_out = !schedule_hrtimeout_range(exp, current->timer_slack_ns, HRTIMER_MODE_ABS);

		/* A waker finished the call: the set is not touched again. */
		rcu_read_lock();
		error = smp_load_acquire(&queue.status);
		if (error != -EINTR) {
			rcu_read_unlock();
			goto out;
		}

		locknum = sem_lock(sma, sops, (int)nsops);

		if (!ipc_valid_object(&sma->sem_perm))
			goto out_unlock;

		/* Woken between the decision and the wake-up. */
		error = READ_ONCE(queue.status);
		if (error != -EINTR)
			goto out_unlock;

		if (timed_out)
			error = -EAGAIN;
	} while (error == -EINTR && !signal_pending(current));

	unlink_queue(sma, &queue);

out_unlock:
	sem_unlock(sma, locknum);
	rcu_read_unlock();
out:
	return error;
}

} // extern "C"

static long do_semtimedop(int semid, struct sembuf __user *tsops, unsigned nsops, const struct timespec64 *timeout,
			  struct ipc_namespace *ns)
{
	struct sembuf fast_sops[SEMOPM_FAST] = {};
	struct sembuf *sops = fast_sops;
	long ret;

	if (nsops > (unsigned)ns->sc_semopm)
		return -E2BIG;
	if (nsops < 1)
		return -EINVAL;

	if (nsops > SEMOPM_FAST) {
		sops = (struct sembuf *)kvmalloc_array(nsops, sizeof(*sops), GFP_KERNEL);
		if (!sops)
			return -ENOMEM;
	}

	if (copy_from_user(sops, tsops, nsops * sizeof(*tsops))) {
		ret = -EFAULT;
		goto out_free;
	}

	ret = __do_semtimedop(semid, sops, nsops, timeout, ns);

out_free:
	if (sops != fast_sops)
		kvfree(sops);
	return ret;
}

/* A wait whose time-out, if any, is read in the 64-bit time layout or,
 * for the old multiplexed call, the 32-bit one. */
static long semtimedop_reading(int semid, struct sembuf __user *tsops, unsigned int nsops,
			       const void __user *timeout, bool time32)
{
	struct timespec64 ts;

	if (!timeout)
		return do_semtimedop(semid, tsops, nsops, nullptr, current_ipc_ns());
	if (time32 ? get_old_timespec32(&ts, timeout)
		   : get_timespec64(&ts, (const struct __kernel_timespec __user *)timeout))
		return -EFAULT;
	return do_semtimedop(semid, tsops, nsops, &ts, current_ipc_ns());
}

long ksys_semtimedop(int semid, struct sembuf __user *tsops, unsigned int nsops,
		     const struct __kernel_timespec __user *timeout)
{
	return semtimedop_reading(semid, tsops, nsops, timeout, false);
}

long compat_ksys_semtimedop(int semid, struct sembuf __user *tsems, unsigned int nsops,
			    const struct old_timespec32 __user *timeout)
{
	return semtimedop_reading(semid, tsems, nsops, timeout, true);
}

extern "C" {

int copy_semundo(unsigned long clone_flags, struct task_struct *tsk)
{
	struct sem_undo_list *undo_list;
	int error;

	if (clone_flags & CL_SYSV_SEM) {
		error = get_undo_list(&undo_list);
		if (error)
			return error;
		refcount_inc(&undo_list->refcnt);
		tsk->sysvsem.undo_list = undo_list;
	} else {
		tsk->sysvsem.undo_list = nullptr;
	}
	return 0;
}

void exit_sem(struct task_struct *tsk)
{
	struct sem_undo_list *ulp = tsk->sysvsem.undo_list;

	if (!ulp)
		return;
	tsk->sysvsem.undo_list = nullptr;
	if (!refcount_dec_and_test(&ulp->refcnt))
		return;

	for (;;) {
		struct sem_array *sma;
		struct sem_undo *un;
		int semid;
		DEFINE_WAKE_Q(wake_q);

		cond_resched();

		rcu_read_lock();
		un = list_entry(READ_ONCE(ulp->list_proc.next), struct sem_undo, list_proc);
		if (&un->list_proc == &ulp->list_proc) {
			/* A removal that found the list may still hold the
			 * list lock: wait for it before freeing. */
			spin_lock(&ulp->lock);
			spin_unlock(&ulp->lock);
			rcu_read_unlock();
			break;
		}
		spin_lock(&ulp->lock);
		semid = un->semid;
		spin_unlock(&ulp->lock);

		/* The set's removal unlinks this record. */
		if (semid == -1) {
			rcu_read_unlock();
			continue;
		}

		sma = sem_obtain_object_check(tsk->nsproxy->ipc_ns, semid);
		if (IS_ERR(sma)) {
			rcu_read_unlock();
			continue;
		}

		sem_lock(sma, nullptr, -1);
		if (!ipc_valid_object(&sma->sem_perm)) {
			sem_unlock(sma, SEM_GLOBAL_LOCK);
			rcu_read_unlock();
			continue;
		}
		un = __lookup_undo(ulp, semid);
		if (!un) {
			/* Replaced meanwhile: the removal took the record. */
			sem_unlock(sma, SEM_GLOBAL_LOCK);
			rcu_read_unlock();
			continue;
		}

		ipc_assert_locked_object(&sma->sem_perm);
		list_del(&un->list_id);

		spin_lock(&ulp->lock);
		list_del_rcu(&un->list_proc);
		spin_unlock(&ulp->lock);

		/* The adjustments, clamped to the valid range. */
		for (int i = 0; i < sma->sem_nsems; i++) {
			struct sem *semaphore = &sma->sems[i];

			if (un->semadj[i]) {
				semaphore->semval += un->semadj[i];
				if (semaphore->semval < 0)
					semaphore->semval = 0;
				if (semaphore->semval > SEMVMX)
					semaphore->semval = SEMVMX;
				ipc_update_pid(&semaphore->sempid, task_tgid(tsk));
			}
		}
		do_smart_update(sma, nullptr, 0, 1, &wake_q);
		sem_unlock(sma, SEM_GLOBAL_LOCK);
		rcu_read_unlock();
		wake_up_q(&wake_q);

		kfree_rcu(un, rcu);
	}
	kfree(ulp);
}

void sem_init_ns(struct ipc_namespace *ns)
{
	ns->sc_semmsl = SEMMSL;
	ns->sc_semmns = SEMMNS;
	ns->sc_semopm = SEMOPM;
	ns->sc_semmni = SEMMNI;
	ns->used_sems = 0;
	ipc_init_ids(&ns->ids[IPC_SEM_IDS]);
}

void sem_exit_ns(struct ipc_namespace *ns)
{
	free_ipcs(ns, &sem_ids(ns), freeary);
	idr_destroy(&ns->ids[IPC_SEM_IDS].ipcs_idr);
	rhashtable_destroy(&ns->ids[IPC_SEM_IDS].key_ht);
}

} // extern "C"

static int sysvipc_sem_proc_show(struct seq_file *s, void *it)
{
	struct user_namespace *user_ns = ipc_seq_user_ns(s);
	struct kern_ipc_perm *ipcp = (struct kern_ipc_perm *)it;
	struct sem_array *sma = container_of(ipcp, struct sem_array, sem_perm);
	time64_t sem_otime;

	/* No simple call may change a value meanwhile. */
	complexmode_enter(sma);
	sem_otime = get_semotime(sma);
	seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", sma->sem_perm.key, sma->sem_perm.id,
		   sma->sem_perm.mode, (unsigned int)sma->sem_nsems, from_kuid_munged(user_ns, sma->sem_perm.uid),
		   from_kgid_munged(user_ns, sma->sem_perm.gid), from_kuid_munged(user_ns, sma->sem_perm.cuid),
		   from_kgid_munged(user_ns, sma->sem_perm.cgid), (unsigned long long)sem_otime,
		   (unsigned long long)sma->sem_ctime);
	complexmode_tryleave(sma);
	return 0;
}

extern "C" {

void sem_init(void)
{
	sem_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/sem",
				"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
				IPC_SEM_IDS, sysvipc_sem_proc_show);
}

/* The native entries. */
long __x64_sys_semget(const struct pt_regs *regs)
{
	return ksys_semget((key_t)regs->di, (int)regs->si, (int)regs->dx);
}

long __x64_sys_semctl(const struct pt_regs *regs)
{
	return ksys_semctl((int)regs->di, (int)regs->si, (int)regs->dx, regs->r10);
}

long __x64_sys_semtimedop(const struct pt_regs *regs)
{
	return ksys_semtimedop((int)regs->di, (struct sembuf __user *)regs->si, (unsigned int)regs->dx,
			       (const struct __kernel_timespec __user *)regs->r10);
}

long __x64_sys_semop(const struct pt_regs *regs)
{
	return ksys_semtimedop((int)regs->di, (struct sembuf __user *)regs->si, (unsigned int)regs->dx, nullptr);
}

/* The 32-bit entries: arguments in bx, cx, dx, si; pointers 32 bits. */
long __ia32_sys_semget(const struct pt_regs *regs)
{
	return ksys_semget((key_t)regs->bx, (int)regs->cx, (int)regs->dx);
}

long __ia32_compat_sys_semctl(const struct pt_regs *regs)
{
	return compat_ksys_semctl((int)regs->bx, (int)regs->cx, (int)regs->dx, (int)regs->si, IPC_64);
}

long __ia32_sys_semtimedop(const struct pt_regs *regs)
{
	return ksys_semtimedop((int)regs->bx, (struct sembuf __user *)compat_ptr((compat_uptr_t)regs->cx),
			       (unsigned int)regs->dx,
			       (const struct __kernel_timespec __user *)compat_ptr((compat_uptr_t)regs->si));
}

} // extern "C"
