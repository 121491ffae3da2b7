// Parallel data processing.
//
// A user's instance holds two work queues (an unbound one for the
// parallel steps, a per-CPU one allowing one active item per CPU for the
// serial steps), the two CPU masks and its shells. Each shell publishes its
// current generation (parallel_data) under RCU; a generation records the
// masks restricted to the online CPUs, per-CPU reorder lists and serial
// queues, and the sequence numbers handed out and serialised. Every change
// of the effective CPUs builds a new generation for each shell; the old one
// lives on while objects submitted to it are in flight (one reference
// each, one for the shell).
//
// Locking:
// - padata_works_lock (spin, bottom halves off) guards the free pool of
//   work items and the sequence numbering.
// - A serial queue's lock, then a reorder list's lock, in that order.
// - pinst->lock (mutex) serialises mask, flag and generation changes; it
//   is taken inside the CPU hot-plug read lock or inside the hot-plug
//   callbacks.
// Submitters run with bottom halves disabled inside an RCU read section;
// a replacement waits for a grace period before dropping the old
// generations.
#define pr_fmt(fmt) "padata: " fmt

#include <korvu/atomic.h>
#include <korvu/bottom_half.h>
#include <korvu/bitmap.h>
#include <korvu/bug.h>
#include <korvu/completion.h>
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/kobject.h>
#include <korvu/nodemask.h>
#include <korvu/padata.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/sysfs.h>
#include <korvu/workqueue.h>

/* Chunks per participant of a multithreaded job, for load balance. */
#define PADATA_MT_LOAD_BALANCE_FACTOR 4

/* padata_work.pw_flags */
#define PADATA_WORK_ONSTACK 1

// One unit of deferred work. pw_list links it either into the free pool or into the list of one
// multithreaded job, so an item taken from the pool belongs to its taker until it is put back.
struct padata_work {
	struct work_struct pw_work;
	struct list_head pw_list; /* on padata_free_works */
	// A padata_priv when padata_parallel_worker runs the item, a padata_mt_job_state when
	// padata_mt_helper does.
	void *pw_data;
};

// Lives on the stack of padata_do_multithreaded and is shared by its helpers. The lock guards
// nworks_fini and also the job's start and size, which shrink as chunks are claimed.
struct padata_mt_job_state {
	spinlock_t lock;
	struct completion completion;
	struct padata_mt_job *job;
	// Counts the caller as well as the queued helpers.
	int nworks;
	int nworks_fini;
	unsigned long chunk_size;
};

static DEFINE_SPINLOCK(padata_works_lock);
static struct padata_work *padata_works;
static LIST_HEAD(padata_free_works);

// The hot-plug state number handed out in padata_init; instances are added to it and removed from
// it.
static enum cpuhp_state hp_online;

/* The node a NUMA-aware job's last helper went to. */
static int padata_mt_last_node = NUMA_NO_NODE;

static void padata_work_init(struct padata_work *pw, work_func_t work_fn, void *data, int flags)
{
	if (flags & PADATA_WORK_ONSTACK)
		INIT_WORK_ONSTACK(&pw->pw_work, work_fn);
	else
		INIT_WORK(&pw->pw_work, work_fn);
	pw->pw_data = data;
}

/* padata_works_lock held. */
static struct padata_work *padata_work_alloc(void)
{
	struct padata_work *pw;

	if (list_empty(&padata_free_works))
		return nullptr;
	pw = list_first_entry(&padata_free_works, struct padata_work, pw_list);
	list_del(&pw->pw_list);
	return pw;
}

/* padata_works_lock held. */
static void padata_work_free(struct padata_work *pw) { list_add(&pw->pw_list, &padata_free_works); }

// Takes up to nworks items from the pool under one hold of the lock and links them on head. It
// returns how many it got, which may be fewer than asked or 0, and the caller must plan with that
// number.
static int padata_work_alloc_mt(int nworks, void *data, struct list_head *head, work_func_t fn)
{
	int i;

	spin_lock_bh(&padata_works_lock);
	for (i = 0; i < nworks; i++) {
		struct padata_work *pw = padata_work_alloc();

		if (!pw)
			break;
		padata_work_init(pw, fn, data, 0);
		list_add(&pw->pw_list, head);
	}
	spin_unlock_bh(&padata_works_lock);
	return i;
}

static void padata_works_free(struct list_head *works)
{
	struct padata_work *cur, *next;

	if (list_empty(works))
		return;
	spin_lock_bh(&padata_works_lock);
	list_for_each_entry_safe(cur, next, works, pw_list) {
		list_del(&cur->pw_list);
		padata_work_free(cur);
	}
	spin_unlock_bh(&padata_works_lock);
}

static void padata_free_pd(struct parallel_data *pd)
{
	free_cpumask_var(pd->cpumask.pcpu);
	free_cpumask_var(pd->cpumask.cbcpu);
	free_percpu(pd->reorder_list);
	free_percpu(pd->squeue);
	kfree(pd);
}

// Drops cnt references in one step, so a batch of serialised objects costs one atomic operation;
// whoever brings the count to zero frees the generation.
static void padata_put_pd_cnt(struct parallel_data *pd, int cnt)
{
	if (atomic_sub_and_test(cnt, &pd->refcnt))
		padata_free_pd(pd);
}

static void padata_put_pd(struct parallel_data *pd) { padata_put_pd_cnt(pd, 1); }

static void padata_parallel_worker(struct work_struct *parallel_work)
{
	struct padata_work *pw = container_of(parallel_work, struct padata_work, pw_work);
	struct padata_priv *padata = (struct padata_priv *)pw->pw_data;

	// The parallel step runs with bottom halves off, as it does when the submitter runs it itself.
	// That also lets padata_works_lock be taken below with a plain spin_lock.
	local_bh_disable();
	padata->parallel(padata);
	// The item goes back only after the callback has returned. From here on only pw is touched,
	// since the object may already have moved on to its serial step.
	spin_lock(&padata_works_lock);
	padata_work_free(pw);
	spin_unlock(&padata_works_lock);
	local_bh_enable();
}

/* The CPU at index (n modulo weight) of the mask, counted from its first
 * CPU. */
static int padata_cpu_at(const struct cpumask *mask, unsigned int n)
{
	// The mask must not be empty, or the modulo divides by zero. With CPUs 1, 3 and 5 in the mask
	// and n = 7, 7 % 3 = 1 picks CPU 3.
	return (int)cpumask_nth(n % cpumask_weight(mask), mask);
}

// Numbers the object, pins the current generation and starts the parallel step, on the work queue
// or right here. Returns -EINVAL if the instance is stopped or has no usable CPU and -EBUSY while
// generations are being replaced; on either, the callback is not run.
extern "C" int padata_do_parallel(struct padata_shell *ps, struct padata_priv *padata, int *cb_cpu)
{
	struct padata_instance *pinst = ps->pinst;
	struct parallel_data *pd;
	struct padata_work *pw;
	int err = -EINVAL;

	local_bh_disable();
	rcu_read_lock();
	pd = rcu_dereference(ps->pd);

	if (!(pinst->flags & PADATA_INIT) || (pinst->flags & PADATA_INVALID))
		goto out;

	// An unusable CPU number is mapped into the serial mask, because only the serial queues of
	// CPUs in that mask were set up. With CPUs 2 and 6 in the mask and a request for 5, 5 % 2 = 1
	// gives CPU 6.
	if (*cb_cpu < 0 || (unsigned int)*cb_cpu >= nr_cpu_ids || !cpumask_test_cpu((unsigned int)*cb_cpu, pd->cpumask.cbcpu)) {
		if (cpumask_empty(pd->cpumask.cbcpu))
			goto out;
		/* The caller learns which CPU takes its serial step. */
		*cb_cpu = padata_cpu_at(pd->cpumask.cbcpu, (unsigned int)*cb_cpu);
	}

	err = -EBUSY;
	if (pinst->flags & PADATA_RESET)
		goto out;

	// Taken inside the RCU section: padata_replace waits for a grace period before it drops the
	// shell's reference, so a generation read above cannot be freed before this count is in place.
	atomic_inc(&pd->refcnt);
	padata->pd = pd;
	padata->cb_cpu = *cb_cpu;

	// One hold of the lock covers both the number and the work item. The counter starts at -1, so
	// the first object gets 0, the value that processed starts with.
	spin_lock(&padata_works_lock);
	padata->seq_nr = ++pd->seq_nr;
	pw = padata_work_alloc();
	spin_unlock(&padata_works_lock);

	if (!pw) {
		/* The pool is empty: the step runs here, in the submitter. */
		padata->parallel(padata);
	}

	rcu_read_unlock();

	// The item is already off the free list and so belongs to this submitter; it can be set up
	// without the lock.
	if (pw) {
		padata_work_init(pw, padata_parallel_worker, padata, 0);
		queue_work(pinst->parallel_wq, &pw->pw_work);
	}
	local_bh_enable();
	return 0;
out:
	rcu_read_unlock();
	local_bh_enable();
	return err;
}

/* The reorder list that holds the object numbered seq_nr. */
static struct padata_list *padata_get_reorder_list(struct parallel_data *pd, unsigned int seq_nr)
{
	// Numbers go round the parallel mask in turn: with CPUs 0 and 2, objects 0, 1, 2 land on the
	// lists of CPUs 0, 2, 0. padata_reorder steps through the CPUs in the same way to find the
	// next number.
	int cpu = padata_cpu_at(pd->cpumask.pcpu, seq_nr);

	return per_cpu_ptr(pd->reorder_list, cpu);
}

/* Called with the object numbered pd->processed: moves it and every
 * object after it that is already waiting to their serial queues. */
static void padata_reorder(struct padata_priv *padata)
{
	struct parallel_data *pd = padata->pd;
	struct padata_instance *pinst = pd->ps->pinst;
	// Plain reads are enough: only the object whose number equals processed gets here, so one CPU
	// at a time advances these fields. If 4 is due, 5 and 6 are waiting and 7 is not, the loop
	// queues 4, 5 and 6 and leaves processed at 7.
	unsigned int processed = pd->processed;
	int cpu = pd->cpu;

	for (;;) {
		struct padata_serial_queue *squeue;
		struct padata_list *reorder;
		int cb_cpu;

		cpu = (int)cpumask_next(cpu, pd->cpumask.pcpu);
		if ((unsigned int)cpu >= nr_cpu_ids)
			cpu = (int)cpumask_first(pd->cpumask.pcpu);
		processed++;

		cb_cpu = padata->cb_cpu;
		squeue = per_cpu_ptr(pd->squeue, cb_cpu);

		// Held until the next object has been looked up. The serial worker needs this lock to take
		// the object just queued, so that object's reference keeps pd alive while pd is still used
		// below.
		spin_lock(&squeue->serial.lock);
		list_add_tail(&padata->list, &squeue->serial.list);
		// If the work item is already pending this adds no second run; the pending run takes the
		// whole list.
		queue_work_on(cb_cpu, pinst->serial_wq, &squeue->work);

		reorder = per_cpu_ptr(pd->reorder_list, cpu);
		spin_lock(&reorder->lock);
		padata = list_first_entry_or_null(&reorder->list, struct padata_priv, list);
		// The new turn is published under the lock of the list where that object will arrive. Its
		// padata_do_serial either queued it before this check or sees the new processed value
		// afterwards, so the turn cannot be lost between the two.
		if (!padata || padata->seq_nr != processed) {
			pd->processed = processed;
			pd->cpu = cpu;
			spin_unlock(&reorder->lock);
			spin_unlock(&squeue->serial.lock);
			return;
		}
		list_del_init(&padata->list);
		spin_unlock(&reorder->lock);
		spin_unlock(&squeue->serial.lock);
	}
}

// Called when an object's parallel step is finished. If it is this object's turn, the caller moves
// it and its waiting successors on; otherwise the object is parked and whoever completes the
// number before it picks it up. The plain spin_lock counts on bottom halves being off already, as
// they are around the parallel callback.
extern "C" void padata_do_serial(struct padata_priv *padata)
{
	struct parallel_data *pd = padata->pd;
	struct padata_list *reorder = padata_get_reorder_list(pd, padata->seq_nr);
	struct padata_priv *cur;
	struct list_head *pos;
	bool next;

	spin_lock(&reorder->lock);
	/* Ascending order, with the counter's wrap-around: the first entry
	 * from the tail that is before this object is its predecessor. */
	list_for_each_prev(pos, &reorder->list) {
		cur = list_entry(pos, struct padata_priv, list);
		// The signed difference orders numbers across the wrap: for an entry numbered 0xffffffff
		// and a new object numbered 1, the difference is -2, so the entry counts as earlier.
		if ((signed int)(cur->seq_nr - padata->seq_nr) < 0)
			break;
	}
	// processed may be changing under another list's lock, hence READ_ONCE. The one value that
	// matters here, this object's own number, is published under the lock now held.
	next = padata->seq_nr == READ_ONCE(pd->processed);
	// Inserts after pos. If no earlier entry was found, pos is the list head and the object
	// becomes first.
	if (!next)
		list_add(&padata->list, pos);
	spin_unlock(&reorder->lock);

	// Called without the reorder lock, since padata_reorder takes a serial queue's lock first and
	// holding this one would reverse the order. A parked object must not be touched here, as
	// another CPU may already have taken it.
	if (next)
		padata_reorder(padata);
}

// Runs the serial callbacks of one CPU in queue order. The list is moved aside first so that
// padata_reorder can go on adding objects while callbacks run without the lock.
static void padata_serial_worker(struct work_struct *serial_work)
{
	struct padata_serial_queue *squeue = container_of(serial_work, struct padata_serial_queue, work);
	struct parallel_data *pd = squeue->pd;
	LIST_HEAD(local_list);
	int cnt = 0;

	local_bh_disable();
	spin_lock(&squeue->serial.lock);
	list_replace_init(&squeue->serial.list, &local_list);
	spin_unlock(&squeue->serial.lock);

	while (!list_empty(&local_list)) {
		struct padata_priv *padata = list_first_entry(&local_list, struct padata_priv, list);

		// Unlinked before the callback, which may dispose of the object; the loop then reads only
		// the list head.
		list_del_init(&padata->list);
		padata->serial(padata);
		cnt++;
	}
	local_bh_enable();

	// Comes last: squeue belongs to pd, and these may be the final references.
	padata_put_pd_cnt(pd, cnt);
}

/* ---- masks and generations ---- */

static int padata_setup_cpumasks(struct padata_instance *pinst)
{
	struct workqueue_attrs *attrs;
	int err;

	attrs = alloc_workqueue_attrs();
	if (!attrs)
		return -ENOMEM;
	// Only the parallel queue takes a mask. Serial work is steered object by object through
	// cb_cpu.
	cpumask_copy(attrs->cpumask, pinst->cpumask.pcpu);
	err = apply_workqueue_attrs(pinst->parallel_wq, attrs);
	free_workqueue_attrs(attrs);
	return err;
}

/* The online CPUs without the one going offline (still in the online
 * mask while it goes). */
static void padata_usable_cpus(struct cpumask *dst, int offlining_cpu)
{
	cpumask_copy(dst, cpu_online_mask);
	// A value of -1 means that no CPU is leaving.
	if (offlining_cpu >= 0)
		cpumask_clear_cpu((unsigned int)offlining_cpu, dst);
}

// Besides answering, sets or clears PADATA_INVALID, so the flag reflects the last mask tested.
// Callers test the second mask only if the first passed, otherwise a good second mask would clear
// the mark left by a bad first one. Needs pinst->lock, as validate_cpumask is shared scratch
// space.
static bool padata_validate_cpumask(struct padata_instance *pinst, const struct cpumask *cpumask,
				    int offlining_cpu = -1)
{
	padata_usable_cpus(pinst->validate_cpumask, offlining_cpu);
	if (!cpumask_intersects(cpumask, pinst->validate_cpumask)) {
		pinst->flags |= PADATA_INVALID;
		return false;
	}
	pinst->flags &= ~PADATA_INVALID;
	return true;
}

static void padata_init_squeues(struct parallel_data *pd)
{
	unsigned int cpu;

	// Queues of CPUs outside the serial mask are not set up, which is why padata_do_parallel must
	// remap such a cb_cpu.
	for_each_cpu(cpu, pd->cpumask.cbcpu) {
		struct padata_serial_queue *squeue = per_cpu_ptr(pd->squeue, cpu);

		squeue->pd = pd;
		INIT_LIST_HEAD(&squeue->serial.list);
		spin_lock_init(&squeue->serial.lock);
		INIT_WORK(&squeue->work, padata_serial_worker);
	}
}

static void padata_init_reorder_list(struct parallel_data *pd)
{
	unsigned int cpu;

	for_each_cpu(cpu, pd->cpumask.pcpu) {
		struct padata_list *list = per_cpu_ptr(pd->reorder_list, cpu);

		INIT_LIST_HEAD(&list->list);
		spin_lock_init(&list->lock);
	}
}

// Builds an unpublished generation for one shell from the instance's masks and the online CPUs, or
// returns null with everything undone. It may sleep. The online mask must hold still, so callers
// hold the CPU hot-plug read lock or are hot-plug callbacks.
static struct parallel_data *padata_alloc_pd(struct padata_shell *ps, int offlining_cpu)
{
	struct padata_instance *pinst = ps->pinst;
	struct parallel_data *pd;

	pd = (struct parallel_data *)kzalloc(sizeof(*pd), GFP_KERNEL);
	if (!pd)
		goto err;
	pd->reorder_list = alloc_percpu(struct padata_list);
	if (!pd->reorder_list)
		goto err_free_pd;
	pd->squeue = alloc_percpu(struct padata_serial_queue);
	if (!pd->squeue)
		goto err_free_reorder_list;
	pd->ps = ps;
	if (!alloc_cpumask_var(&pd->cpumask.pcpu, GFP_KERNEL))
		goto err_free_squeue;
	if (!alloc_cpumask_var(&pd->cpumask.cbcpu, GFP_KERNEL))
		goto err_free_pcpu;

	// The serial mask first serves as scratch for the usable CPUs, so the parallel mask must be
	// computed before it is narrowed. With CPUs 0-3 online, 3 leaving, parallel {1,3} and serial
	// {2,3}: the scratch is 0-2, and the results are {1} and {2}.
	padata_usable_cpus(pd->cpumask.cbcpu, offlining_cpu);
	cpumask_and(pd->cpumask.pcpu, pinst->cpumask.pcpu, pd->cpumask.cbcpu);
	cpumask_and(pd->cpumask.cbcpu, pinst->cpumask.cbcpu, pd->cpumask.cbcpu);

	padata_init_reorder_list(pd);
	padata_init_squeues(pd);
	// The first pre-increment wraps this to 0, matching processed, which kzalloc left at 0.
	pd->seq_nr = (unsigned int)-1;
	// The shell's own reference.
	atomic_set(&pd->refcnt, 1);
	pd->cpu = (int)cpumask_first(pd->cpumask.pcpu);
	return pd;

err_free_pcpu:
	free_cpumask_var(pd->cpumask.pcpu);
err_free_squeue:
	free_percpu(pd->squeue);
err_free_reorder_list:
	free_percpu(pd->reorder_list);
err_free_pd:
	kfree(pd);
err:
	return nullptr;
}

/* pinst->lock held. */
static int padata_replace(struct padata_instance *pinst, int offlining_cpu)
{
	struct padata_shell *ps;
	int err = 0;

	// New submissions get -EBUSY until the flag is cleared below.
	pinst->flags |= PADATA_RESET;

	list_for_each_entry(ps, &pinst->pslist, list) {
		struct parallel_data *pd = padata_alloc_pd(ps, offlining_cpu);

		if (!pd) {
			// Shells replaced before the failure keep their new generation, while this one and
			// those after it keep the old. With shells A, B, C and a failure at C, the walk below
			// drops the old generations of B and then A.
			err = -ENOMEM;
			break;
		}
		ps->opd = rcu_dereference_protected(ps->pd, 1);
		rcu_assign_pointer(ps->pd, pd);
	}

	// After this, a submitter that saw an old pointer has either taken its own reference or given
	// up, so the shell's reference can go.
	synchronize_rcu();

	/* Only the shells replaced above: the walk back starts where the
	 * first one stopped. */
	list_for_each_entry_continue_reverse(ps, &pinst->pslist, list)
		padata_put_pd(ps->opd);

	pinst->flags &= ~PADATA_RESET;
	return err;
}

static void __padata_start(struct padata_instance *pinst) { pinst->flags |= PADATA_INIT; }

static void __padata_stop(struct padata_instance *pinst)
{
	if (!(pinst->flags & PADATA_INIT))
		return;
	// Clearing the flag refuses new submissions; the grace period waits out submitters that had
	// already seen it set. Objects in flight are not waited for.
	pinst->flags &= ~PADATA_INIT;
	synchronize_rcu();
}

/* pinst->lock held. */
static int __padata_set_cpumasks(struct padata_instance *pinst, cpumask_var_t pcpumask, cpumask_var_t cbcpumask)
{
	bool valid;
	int err;

	valid = padata_validate_cpumask(pinst, pcpumask);
	if (valid)
		valid = padata_validate_cpumask(pinst, cbcpumask);
	if (!valid)
		__padata_stop(pinst);

	// The masks are stored even when no online CPU matches, so that a CPU coming online later can
	// bring the instance back. Such a mask is not reported as an error; submissions fail with
	// -EINVAL instead.
	cpumask_copy(pinst->cpumask.pcpu, pcpumask);
	cpumask_copy(pinst->cpumask.cbcpu, cbcpumask);

	err = padata_setup_cpumasks(pinst);
	if (!err)
		err = padata_replace(pinst, -1);

	if (valid)
		__padata_start(pinst);
	return err;
}

extern "C" int padata_set_cpumask(struct padata_instance *pinst, int cpumask_type, cpumask_var_t cpumask)
{
	struct cpumask *serial_mask, *parallel_mask;
	int err = -EINVAL;

	cpus_read_lock();
	mutex_lock(&pinst->lock);

	// Only one mask is new; the other is passed on as it stands, because both are checked and
	// applied together.
	switch (cpumask_type) {
	case PADATA_CPU_PARALLEL:
		serial_mask = pinst->cpumask.cbcpu;
		parallel_mask = cpumask;
		break;
	case PADATA_CPU_SERIAL:
		parallel_mask = pinst->cpumask.pcpu;
		serial_mask = cpumask;
		break;
	default:
		goto out;
	}
	err = __padata_set_cpumasks(pinst, parallel_mask, serial_mask);
out:
	mutex_unlock(&pinst->lock);
	cpus_read_unlock();
	return err;
}

/* ---- CPU hot-plug ---- */

static bool pinst_has_cpu(struct padata_instance *pinst, unsigned int cpu)
{
	return cpumask_test_cpu(cpu, pinst->cpumask.pcpu) || cpumask_test_cpu(cpu, pinst->cpumask.cbcpu);
}

static int padata_cpu_online(unsigned int cpu, struct hlist_node *node)
{
	struct padata_instance *pinst = hlist_entry_safe(node, struct padata_instance, cpuhp_node);
	int ret;

	// Tested without pinst->lock: padata_set_cpumask changes the masks under the CPU hot-plug read
	// lock, which keeps it out while this callback runs.
	if (!pinst_has_cpu(pinst, cpu))
		return 0;
	mutex_lock(&pinst->lock);
	// The generation that includes the new CPU is in place before the instance is started, so the
	// first submitter admitted does not find an empty mask.
	ret = padata_replace(pinst, -1);
	if (padata_validate_cpumask(pinst, pinst->cpumask.pcpu) && padata_validate_cpumask(pinst, pinst->cpumask.cbcpu))
		__padata_start(pinst);
	mutex_unlock(&pinst->lock);
	return ret;
}

static int padata_cpu_offline(unsigned int cpu, struct hlist_node *node)
{
	struct padata_instance *pinst = hlist_entry_safe(node, struct padata_instance, cpuhp_node);
	int ret;

	if (!pinst_has_cpu(pinst, cpu))
		return 0;
	mutex_lock(&pinst->lock);
	// The reverse of coming online: if losing this CPU leaves either mask without a usable one,
	// submissions stop before the smaller generation is published.
	if (!padata_validate_cpumask(pinst, pinst->cpumask.pcpu, (int)cpu) ||
	    !padata_validate_cpumask(pinst, pinst->cpumask.cbcpu, (int)cpu))
		__padata_stop(pinst);
	ret = padata_replace(pinst, (int)cpu);
	mutex_unlock(&pinst->lock);
	return ret;
}

/* ---- sysfs ---- */

struct padata_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct padata_instance *pinst, struct attribute *attr, char *buf);
	ssize_t (*store)(struct padata_instance *pinst, struct attribute *attr, const char *buf, size_t count);
};

static struct padata_instance *kobj_to_pinst(struct kobject *kobj)
{
	return container_of(kobj, struct padata_instance, kobj);
}

static struct padata_sysfs_entry *attr_to_entry(struct attribute *attr)
{
	return container_of(attr, struct padata_sysfs_entry, attr);
}

// Any other name counts as the parallel mask, so a further attribute using the handlers below
// would need its own test.
static bool is_serial_attr(struct attribute *attr) { return !strcmp(attr->name, "serial_cpumask"); }

static ssize_t show_cpumask(struct padata_instance *pinst, struct attribute *attr, char *buf)
{
	struct cpumask *cpumask;
	int len;

	mutex_lock(&pinst->lock);
	cpumask = is_serial_attr(attr) ? pinst->cpumask.cbcpu : pinst->cpumask.pcpu;
	len = snprintf(buf, PAGE_SIZE, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(cpumask));
	mutex_unlock(&pinst->lock);
	// snprintf returns the length the full text needs, so a value of PAGE_SIZE or more means the
	// mask was cut short.
	return len < (int)PAGE_SIZE ? len : -EINVAL;
}

static ssize_t store_cpumask(struct padata_instance *pinst, struct attribute *attr, const char *buf, size_t count)
{
	cpumask_var_t new_cpumask;
	ssize_t ret;

	if (!alloc_cpumask_var(&new_cpumask, GFP_KERNEL))
		return -ENOMEM;
	ret = bitmap_parse(buf, (unsigned int)count, cpumask_bits(new_cpumask), (int)nr_cpumask_bits);
	if (ret < 0)
		goto out;
	// The mask is copied into the instance, so the temporary one is freed whatever the result.
	// This call takes the hot-plug lock and then pinst->lock, so neither may be held here.
	ret = padata_set_cpumask(pinst, is_serial_attr(attr) ? PADATA_CPU_SERIAL : PADATA_CPU_PARALLEL, new_cpumask);
	if (!ret)
		ret = (ssize_t)count;
out:
	free_cpumask_var(new_cpumask);
	return ret;
}

static struct padata_sysfs_entry serial_cpumask_attr = {
	.attr = {.name = "serial_cpumask", .mode = 0644},
	.show = show_cpumask,
	.store = store_cpumask,
};
static struct padata_sysfs_entry parallel_cpumask_attr = {
	.attr = {.name = "parallel_cpumask", .mode = 0644},
	.show = show_cpumask,
	.store = store_cpumask,
};

static struct attribute *padata_default_attrs[] = {
	&serial_cpumask_attr.attr,
	&parallel_cpumask_attr.attr,
	nullptr,
};
static const struct attribute_group padata_default_group = {.attrs = padata_default_attrs};
static const struct attribute_group *padata_default_groups[] = {&padata_default_group, nullptr};

static ssize_t padata_sysfs_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct padata_sysfs_entry *pentry = attr_to_entry(attr);

	if (!pentry->show)
		return -EIO;
	return pentry->show(kobj_to_pinst(kobj), attr, buf);
}

static ssize_t padata_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct padata_sysfs_entry *pentry = attr_to_entry(attr);

	if (!pentry->store)
		return -EIO;
	return pentry->store(kobj_to_pinst(kobj), attr, buf, count);
}

// Runs when the last reference to the kobject goes. The hot-plug instance is removed first, since
// its callbacks use the masks, the lock and the shell list.
static void padata_sysfs_release(struct kobject *kobj)
{
	struct padata_instance *pinst = kobj_to_pinst(kobj);

	cpuhp_state_remove_instance_nocalls(hp_online, &pinst->cpuhp_node);
	// Shells point back to the instance and padata_free_shell takes its lock, so they must be
	// freed before it.
	WARN_ON(!list_empty(&pinst->pslist));
	free_cpumask_var(pinst->validate_cpumask);
	free_cpumask_var(pinst->cpumask.pcpu);
	free_cpumask_var(pinst->cpumask.cbcpu);
	destroy_workqueue(pinst->serial_wq);
	destroy_workqueue(pinst->parallel_wq);
	kfree(pinst);
}

static const struct sysfs_ops padata_sysfs_ops = {
	.show = padata_sysfs_show,
	.store = padata_sysfs_store,
};

static const struct kobj_type padata_attr_type = {
	.release = padata_sysfs_release,
	.sysfs_ops = &padata_sysfs_ops,
	.default_groups = padata_default_groups,
};

/* ---- instances and shells ---- */

extern "C" struct padata_instance *padata_alloc(const char *name)
{
	struct padata_instance *pinst;

	pinst = (struct padata_instance *)kzalloc(sizeof(*pinst), GFP_KERNEL);
	if (!pinst)
		goto err;

	pinst->parallel_wq = alloc_workqueue("%s_parallel", WQ_UNBOUND, 0, name);
	if (!pinst->parallel_wq)
		goto err_free_inst;

	cpus_read_lock();

	pinst->serial_wq = alloc_workqueue("%s_serial", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1, name);
	if (!pinst->serial_wq)
		goto err_put_cpus;

	if (!alloc_cpumask_var(&pinst->cpumask.pcpu, GFP_KERNEL))
		goto err_free_serial_wq;
	if (!alloc_cpumask_var(&pinst->cpumask.cbcpu, GFP_KERNEL))
		goto err_free_p_mask;
	if (!alloc_cpumask_var(&pinst->validate_cpumask, GFP_KERNEL))
		goto err_free_cb_mask;

	INIT_LIST_HEAD(&pinst->pslist);
	// All possible CPUs, not only those online: each generation narrows the masks itself, and CPUs
	// that appear later are already included.
	cpumask_copy(pinst->cpumask.pcpu, cpu_possible_mask);
	cpumask_copy(pinst->cpumask.cbcpu, cpu_possible_mask);

	if (padata_setup_cpumasks(pinst))
		goto err_free_v_mask;

	__padata_start(pinst);
	// From here on the instance is freed through kobject_put; the error paths below are all taken
	// earlier and free it by hand. The kobject is only initialised, not added to sysfs.
	kobject_init(&pinst->kobj, &padata_attr_type);
	mutex_init(&pinst->lock);

	// The variant for callers already holding the hot-plug lock. No callbacks need to run, as
	// there are no shells yet whose generations could be rebuilt.
	cpuhp_state_add_instance_nocalls_cpuslocked(hp_online, &pinst->cpuhp_node);
	cpus_read_unlock();
	return pinst;

err_free_v_mask:
	free_cpumask_var(pinst->validate_cpumask);
err_free_cb_mask:
	free_cpumask_var(pinst->cpumask.cbcpu);
err_free_p_mask:
	free_cpumask_var(pinst->cpumask.pcpu);
err_free_serial_wq:
	destroy_workqueue(pinst->serial_wq);
err_put_cpus:
	cpus_read_unlock();
	destroy_workqueue(pinst->parallel_wq);
err_free_inst:
	kfree(pinst);
err:
	return nullptr;
}

extern "C" void padata_free(struct padata_instance *pinst) { kobject_put(&pinst->kobj); }

extern "C" struct padata_shell *padata_alloc_shell(struct padata_instance *pinst)
{
	struct parallel_data *pd;
	struct padata_shell *ps;

	ps = (struct padata_shell *)kzalloc(sizeof(*ps), GFP_KERNEL);
	if (!ps)
		return nullptr;
	ps->pinst = pinst;

	cpus_read_lock();
	pd = padata_alloc_pd(ps, -1);
	cpus_read_unlock();
	if (!pd) {
		kfree(ps);
		return nullptr;
	}

	mutex_lock(&pinst->lock);
	// No ordering is needed, because the shell has not been returned and so has no readers yet.
	RCU_INIT_POINTER(ps->pd, pd);
	list_add(&ps->list, &pinst->pslist);
	mutex_unlock(&pinst->lock);
	return ps;
}

// Accepts null. No grace period is waited for and padata_reorder reads pd->ps, so a shell may be
// freed only once its submissions are over.
extern "C" void padata_free_shell(struct padata_shell *ps)
{
	struct parallel_data *pd;

	if (!ps)
		return;
	mutex_lock(&ps->pinst->lock);
	list_del(&ps->list);
	pd = rcu_dereference_protected(ps->pd, 1);
	padata_put_pd(pd);
	mutex_unlock(&ps->pinst->lock);
	kfree(ps);
}

/* ---- the start-up splitter ---- */

static void padata_mt_helper(struct work_struct *w)
{
	struct padata_work *pw = container_of(w, struct padata_work, pw_work);
	struct padata_mt_job_state *ps = (struct padata_mt_job_state *)pw->pw_data;
	struct padata_mt_job *job = ps->job;
	bool done;

	spin_lock(&ps->lock);
	while (job->size > 0) {
		unsigned long start, size, end;

		// The first chunk is cut short to reach a boundary. With chunk_size 8, start 5 and size
		// 20, the chunks are 5-8, 8-16, 16-24 and 24-25, ends excluded.
		start = job->start;
		/* Later chunks start on chunk_size boundaries. */
		size = ps->chunk_size - (start % ps->chunk_size);
		size = min(size, job->size);
		end = start + size;
		job->start = end;
		job->size -= size;

		spin_unlock(&ps->lock);
		job->thread_fn(start, end, job->fn_arg);
		spin_lock(&ps->lock);
	}
	++ps->nworks_fini;
	// Decided under the lock, so exactly one participant signals. The others must not touch ps
	// after unlocking, as it vanishes with the caller's stack frame. A helper that starts late and
	// finds no work left still counts.
	done = ps->nworks_fini == ps->nworks;
	spin_unlock(&ps->lock);

	if (done)
		complete(&ps->completion);
}

/* The next node with CPUs after the last one a helper went to, taken
 * with a compare-and-exchange so that concurrent jobs share the count. */
static int padata_mt_next_node(void)
{
	int old, next;

	do {
		old = READ_ONCE(padata_mt_last_node);
		// With CPUs on nodes 0 and 2 only, successive calls give 0, 2, 0: past the last node
		// next_node returns MAX_NUMNODES and the search restarts at the first.
		next = old == NUMA_NO_NODE ? MAX_NUMNODES : next_node(old, node_states[N_CPU]);
		if (next >= MAX_NUMNODES)
			next = first_node(node_states[N_CPU]);
	} while (cmpxchg(&padata_mt_last_node, old, next) != old);
	return next;
}

// Splits the job's range among pool helpers and the caller, and returns only when all of it is
// done, so it may sleep. thread_fn must cope with running on several ranges at once.
extern "C" void padata_do_multithreaded(struct padata_mt_job *job)
{
	struct padata_work my_work, *pw;
	struct padata_mt_job_state ps;
	LIST_HEAD(works);
	int nworks;

	if (job->size == 0)
		return;

	// At least one of min_chunk and align must be nonzero, or this divides by zero. Size 1000,
	// min_chunk 100 and align 64 give 10, which a max_threads of 4 cuts to 4.
	nworks = (int)max(job->size / max(job->min_chunk, job->align), 1UL);
	nworks = min(nworks, job->max_threads);

	if (nworks == 1) {
		job->thread_fn(job->start, job->start + job->size, job->fn_arg);
		return;
	}

	spin_lock_init(&ps.lock);
	init_completion(&ps.completion);
	ps.job = job;
	// Set from what the pool really gave, before any helper is queued: counting helpers that do
	// not exist would leave the wait below hanging. An empty pool leaves the caller to do
	// everything.
	ps.nworks = padata_work_alloc_mt(nworks - 1, &ps, &works, padata_mt_helper) + 1;
	ps.nworks_fini = 0;

	// Continuing the example with 4 participants: 1000 / 16 = 62, raised to min_chunk 100, then
	// rounded up to 128, a multiple of align.
	ps.chunk_size = job->size / (ps.nworks * PADATA_MT_LOAD_BALANCE_FACTOR);
	ps.chunk_size = max(ps.chunk_size, job->min_chunk);
	ps.chunk_size = max(ps.chunk_size, 1UL);
	if (job->align > 1)
		ps.chunk_size = DIV_ROUND_UP(ps.chunk_size, job->align) * job->align;
	// Rounding up can overflow to 0, and the helper takes a modulo by this value.
	if (!ps.chunk_size)
		ps.chunk_size = 1;

	list_for_each_entry(pw, &works, pw_list) {
		if (job->numa_aware)
			queue_work_node(padata_mt_next_node(), system_unbound_wq, &pw->pw_work);
		else
			queue_work(system_unbound_wq, &pw->pw_work);
	}

	/* The caller is the remaining participant. */
	padata_work_init(&my_work, padata_mt_helper, &ps, PADATA_WORK_ONSTACK);
	padata_mt_helper(&my_work.pw_work);

	wait_for_completion(&ps.completion);

	// The items stayed linked on works while they ran, so they can be handed back together now.
	padata_works_free(&works);
}

extern "C" void __init padata_init(void)
{
	unsigned int i, possible_cpus;
	int ret;

	// Asking for a dynamic state returns the number allotted, which is why a positive result is a
	// success.
	ret = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "padata:online", padata_cpu_online, padata_cpu_offline);
	if (ret < 0)
		goto err;
	hp_online = (enum cpuhp_state)ret;

	// One work item per possible CPU, shared by all instances and multithreaded jobs. The pool
	// does not grow; when it runs dry, the work is done by the submitter or by fewer helpers.
	possible_cpus = num_possible_cpus();
	padata_works = (struct padata_work *)kmalloc_array(possible_cpus, sizeof(struct padata_work), GFP_KERNEL);
	if (!padata_works)
		goto remove_online_state;

	for (i = 0; i < possible_cpus; ++i)
		list_add(&padata_works[i].pw_list, &padata_free_works);
	return;

remove_online_state:
	cpuhp_remove_multi_state(hp_online);
err:
	pr_warn("initialization failed\n");
}
