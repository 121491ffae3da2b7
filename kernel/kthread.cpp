// Kernel threads.
//
// Every kernel thread is forked by kthreadd on request: the requester
// queues a creation request and waits on its completion; kthreadd forks a
// thread that starts in kthread(), reports itself, and sleeps until its
// creator wakes it. The request's done pointer is handed over by atomic
// exchange, so exactly one of requester, kthreadd and the new thread frees
// what the other gave up on.
#include <korvu/completion.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/freezer.h>
#include <korvu/kernel.h>
#include <korvu/kthread.h>
#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/numa.h>
#include <korvu/sched/mm.h>
#include <korvu/timer.h>
#include <korvu/topology.h>
#include <arch/tlbflush.h>
#include <korvu/printk.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#define KTHREAD_IS_PER_CPU 0
#define KTHREAD_SHOULD_STOP 1
#define KTHREAD_SHOULD_PARK 2

struct kthread {
	unsigned long flags;
	unsigned int cpu;
	int result;
	int (*threadfn)(void *);
	void *data;
	struct completion parked;
	struct completion exited;
	void *blkcg_css;
	char *full_name;
};

struct kthread_create_info {
	char *full_name;
	int (*threadfn)(void *data);
	void *data;
	int node;
	struct task_struct *result;
	struct completion *done;
	struct list_head list;
};

/* Pending creation requests, oldest first, under kthread_create_lock. */
static DEFINE_SPINLOCK(kthread_create_lock);
static LIST_HEAD(kthread_create_list);

extern "C" {

struct task_struct *kthreadd_task;

static inline struct kthread *to_kthread(struct task_struct *k)
{
	WARN_ON(!(k->flags & PF_KTHREAD));
	return (struct kthread *)k->worker_private;
}

/* The lenient accessor: a task that is not a kernel thread has none. */
static inline struct kthread *__to_kthread(struct task_struct *p)
{
	void *kthread = p->worker_private;

	if (kthread && !(p->flags & PF_KTHREAD))
		kthread = nullptr;
	return (struct kthread *)kthread;
}

bool set_kthread_struct(struct task_struct *p)
{
	struct kthread *kthread;

	if (WARN_ON_ONCE(p->worker_private))
		return false;
	kthread = (struct kthread *)kzalloc(sizeof(*kthread), GFP_KERNEL);
	if (!kthread)
		return false;
	init_completion(&kthread->exited);
	init_completion(&kthread->parked);
	p->vfork_done = &kthread->exited;
	p->worker_private = kthread;
	return true;
}

void free_kthread_struct(struct task_struct *k)
{
	struct kthread *kthread = __to_kthread(k);

	if (!kthread)
		return;
	WARN_ON_ONCE(kthread->blkcg_css);
	k->worker_private = nullptr;
	kfree(kthread->full_name);
	kfree(kthread);
}

void get_kthread_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	struct kthread *kthread = __to_kthread(tsk);

	if (!kthread || !kthread->full_name) {
		strscpy(buf, tsk->comm, buf_size);
		if (buf_size > TASK_COMM_LEN)
			memset(buf + TASK_COMM_LEN, 0, buf_size - TASK_COMM_LEN);
		return;
	}
	strncpy(buf, kthread->full_name, buf_size);
	if (buf_size)
		buf[buf_size - 1] = '\0';
}

bool kthread_should_stop(void) { return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags); }

/* The io css a kernel thread's I/O is charged to instead of its own. */
struct cgroup_subsys_state *kthread_blkcg(void)
{
	struct kthread *kthread;

	if (!(current->flags & PF_KTHREAD))
		return nullptr;
	kthread = to_kthread(current);
	return kthread ? static_cast<struct cgroup_subsys_state *>(kthread->blkcg_css) : nullptr;
}

bool kthread_should_park(void) { return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags); }

bool kthread_should_stop_or_park(void)
{
	struct kthread *kthread = __to_kthread(current);

	if (!kthread)
		return false;
	return kthread->flags & ((1UL << KTHREAD_SHOULD_STOP) | (1UL << KTHREAD_SHOULD_PARK));
}

bool kthread_freezable_should_stop(bool *was_frozen)
{
	bool frozen = false;

	might_sleep();
	if (unlikely(freezing(current)))
		frozen = __refrigerator(true);
	if (was_frozen)
		*was_frozen = frozen;
	return kthread_should_stop();
}

void *kthread_func(struct task_struct *task)
{
	struct kthread *kthread = __to_kthread(task);

	return kthread ? (void *)kthread->threadfn : nullptr;
}

void *kthread_data(struct task_struct *task) { return to_kthread(task)->data; }

void *kthread_probe_data(struct task_struct *task)
{
	struct kthread *kthread = __to_kthread(task);

	return kthread ? kthread->data : nullptr;
}

void kthread_set_per_cpu(struct task_struct *k, int cpu)
{
	struct kthread *kthread = __to_kthread(k);

	if (!kthread)
		return;
	WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
	if (cpu < 0) {
		clear_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
		return;
	}
	kthread->cpu = cpu;
	set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

bool kthread_is_per_cpu(struct task_struct *p)
{
	struct kthread *kthread = __to_kthread(p);

	return kthread && test_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

static void __kthread_parkme(struct kthread *self)
{
	for (;;) {
		set_special_state(TASK_PARKED);
		if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
			break;
		/* The waiter in kthread_park() must not run before this task
		 * has left its CPU. */
		preempt_disable();
		complete(&self->parked);
		schedule_preempt_disabled();
		preempt_enable();
	}
	__set_current_state(TASK_RUNNING);
}

void kthread_parkme(void) { __kthread_parkme(to_kthread(current)); }

__noreturn void kthread_exit(long result)
{
	struct kthread *kthread = to_kthread(current);

	kthread->result = (int)result;
	do_exit(0);
}

__noreturn void kthread_complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	kthread_exit(code);
}

static int kthread(void *_create)
{
	struct kthread_create_info *create = (struct kthread_create_info *)_create;
	int (*threadfn)(void *data) = create->threadfn;
	void *data = create->data;
	struct completion *done;
	struct kthread *self;
	int ret;

	self = to_kthread(current);
	done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_SEQ_CST);
	if (!done) {
		kfree(create->full_name);
		kfree(create);
		kthread_exit(-EINTR);
	}
	self->full_name = create->full_name;
	self->threadfn = threadfn;
	self->data = data;

	sched_set_normal(current, 0);

	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = current;
	/* The creator must not see the result before this task sleeps. */
	preempt_disable();
	complete(done);
	schedule_preempt_disabled();
	preempt_enable();

	ret = -EINTR;
	if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
		__kthread_parkme(self);
		ret = threadfn(data);
	}
	kthread_exit(ret);
}

int tsk_fork_get_node(struct task_struct *tsk) { return -1; }

static void create_kthread(struct kthread_create_info *create)
{
	int pid;

	pid = kernel_thread(kthread, create, create->full_name, CL_SHARE_FS | CL_SHARE_FILES | SIGCHLD);
	if (pid < 0) {
		struct completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_SEQ_CST);

		kfree(create->full_name);
		if (!done) {
			kfree(create);
			return;
		}
		create->result = (struct task_struct *)ERR_PTR(pid);
		complete(done);
	}
}

struct task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					     const char namefmt[], va_list args)
{
	DECLARE_COMPLETION_ONSTACK(done);
	struct kthread_create_info *create;
	struct task_struct *task;

	create = (struct kthread_create_info *)kmalloc(sizeof(*create), GFP_KERNEL);
	if (!create)
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->done = &done;
	create->full_name = kvasprintf(GFP_KERNEL, namefmt, args);
	if (!create->full_name) {
		task = (struct task_struct *)ERR_PTR(-ENOMEM);
		goto free_create;
	}

	spin_lock(&kthread_create_lock);
	list_add_tail(&create->list, &kthread_create_list);
	spin_unlock(&kthread_create_lock);
	wake_up_process(kthreadd_task);

	if (unlikely(wait_for_completion_killable(&done))) {
		/* Killed: whoever sees done cleared frees the request. */
		if (__atomic_exchange_n(&create->done, nullptr, __ATOMIC_SEQ_CST))
			return (struct task_struct *)ERR_PTR(-EINTR);
		wait_for_completion(&done);
	}
	task = create->result;
free_create:
	kfree(create);
	return task;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[],
					   ...)
{
	struct task_struct *task;
	va_list args;

	va_start(args, namefmt);
	task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
	va_end(args);
	return task;
}

static void __kthread_bind_mask(struct task_struct *p, const struct cpumask *mask, unsigned int state)
{
	unsigned long flags;

	if (!wait_task_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	do_set_cpus_allowed(p, mask);
	p->flags |= PF_NO_SETAFFINITY;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

static void __kthread_bind(struct task_struct *p, unsigned int cpu, unsigned int state)
{
	__kthread_bind_mask(p, cpumask_of(cpu), state);
}

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask)
{
	__kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE);
}

void kthread_bind(struct task_struct *p, unsigned int cpu) { __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE); }

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt)
{
	struct task_struct *p;

	p = kthread_create_on_node(threadfn, data, -1, namefmt, cpu);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	to_kthread(p)->cpu = cpu;
	return p;
}

void kthread_unpark(struct task_struct *k)
{
	struct kthread *kthread = to_kthread(k);

	if (!test_bit(KTHREAD_SHOULD_PARK, &kthread->flags))
		return;
	if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags))
		__kthread_bind(k, kthread->cpu, TASK_PARKED);
	clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	wake_up_state(k, TASK_PARKED);
}

int kthread_park(struct task_struct *k)
{
	struct kthread *kthread = to_kthread(k);

	if (WARN_ON(k->flags & PF_EXITING))
		return -ENOSYS;
	if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kthread->flags)))
		return -EBUSY;
	set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	if (k != current) {
		wake_up_process(k);
		wait_for_completion(&kthread->parked);
		WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
	}
	return 0;
}

int kthread_stop(struct task_struct *k)
{
	struct kthread *kthread;
	int ret;

	get_task_struct(k);
	kthread = to_kthread(k);
	set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
	kthread_unpark(k);
	set_tsk_thread_flag(k, TF_NOTIFY_SIGNAL);
	wake_up_process(k);
	wait_for_completion(&kthread->exited);
	ret = kthread->result;
	put_task_struct(k);
	return ret;
}

int kthread_stop_put(struct task_struct *k)
{
	int ret = kthread_stop(k);

	put_task_struct(k);
	return ret;
}

int kthreadd(void *unused)
{
	struct task_struct *tsk = current;

	set_task_comm(tsk, "kthreadd");
	ignore_signals(tsk);
	tsk->flags |= PF_NOFREEZE;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_lock(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			struct kthread_create_info *create;

			create = list_entry(kthread_create_list.next, struct kthread_create_info, list);
			list_del_init(&create->list);
			spin_unlock(&kthread_create_lock);
			create_kthread(create);
			spin_lock(&kthread_create_lock);
		}
		spin_unlock(&kthread_create_lock);
	}
	return 0;
}

/*
 * Until kthread_use_mm takes the task lock: readers of this task's ->mm on
 * other processors are not kept out; with interrupts off nothing on this
 * CPU sees the change half made. The run queue's membarrier copy follows the adopted space
 * before its first user access, and is dropped after the last.
 */
void kthread_use_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *active_mm;

	WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
	WARN_ON_ONCE(tsk->mm);
	mmgrab(mm);
	local_irq_disable();
	active_mm = tsk->active_mm;
	tsk->active_mm = mm;
	tsk->mm = mm;
	membarrier_update_current_mm(mm);
	switch_mm_irqs_off(active_mm, mm, tsk);
	local_irq_enable();
	if (active_mm)
		mmdrop_lazy_tlb(active_mm);
}

void kthread_unuse_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;

	WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
	WARN_ON_ONCE(!tsk->mm);
	smp_mb();
	local_irq_disable();
	tsk->mm = nullptr;
	membarrier_update_current_mm(nullptr);
	/* mm stays loaded and active: a lazy user now. */
	mmgrab_lazy_tlb(mm);
	enter_lazy_tlb(mm, tsk);
	local_irq_enable();
	mmdrop(mm);
}

} // extern "C"

// Kernel-thread workers.
//
// A work is idle (node empty), delayed (on delayed_work_list, its timer
// armed), queued (on work_list) or running (the worker's current_work, and
// perhaps queued again meanwhile). Everything about a worker's works is
// changed under its lock with interrupts disabled. Timer deletion and
// flushing happen with the lock dropped and the work's canceling count
// raised, which keeps the timer callback and other callers from queueing
// it meanwhile.

/* A marker queued behind the work being flushed. */
struct kthread_flush_work {
	struct kthread_work work;
	struct completion done;
};

static void kthread_flush_work_fn(struct kthread_work *work)
{
	struct kthread_flush_work *fwork = container_of(work, struct kthread_flush_work, work);

	complete(&fwork->done);
}

static void kthread_flush_work_init(struct kthread_flush_work *fwork)
{
	kthread_init_work(&fwork->work, kthread_flush_work_fn);
	init_completion(&fwork->done);
}

/* Worker lock held. */
static bool queuing_blocked(struct kthread_work *work) { return !list_empty(&work->node) || work->canceling; }

/* Worker lock held. */
static void kthread_insert_work_sanity_check(struct kthread_worker *worker, struct kthread_work *work)
{
	WARN_ON_ONCE(!list_empty(&work->node));
	/* A work is used with one worker only. */
	WARN_ON_ONCE(work->worker && work->worker != worker);
}

/* Worker lock held: links work before pos. */
static void kthread_insert_work(struct kthread_worker *worker, struct kthread_work *work, struct list_head *pos)
{
	kthread_insert_work_sanity_check(worker, work);
	list_add_tail(&work->node, pos);
	work->worker = worker;
	/* A busy worker finds the work on its next pass by itself. */
	if (!worker->current_work && likely(worker->task))
		wake_up_process(worker->task);
}

/* Worker lock held. */
static void __kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
					 unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct kthread_work *work = &dwork->work;

	WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn);

	/* A timer could fire at the next tick at the earliest. */
	if (!delay) {
		kthread_insert_work(worker, work, &worker->work_list);
		return;
	}

	kthread_insert_work_sanity_check(worker, work);
	list_add(&work->node, &worker->delayed_work_list);
	work->worker = worker;
	timer->expires = jiffies + delay;
	add_timer(timer);
}

/* Queues the work through insert, under the worker lock, unless it is
 * queued already or being cancelled. */
template <typename Insert>
static bool queue_unless_blocked(struct kthread_worker *worker, struct kthread_work *work, Insert insert)
{
	Guard<raw_spinlock_t, IrqSave> guard(&worker->lock);

	if (queuing_blocked(work))
		return false;
	insert();
	return true;
}

/* Worker lock held, *flags its saved interrupt state: stops the timer of a
 * delayed work for good, dropping the lock meanwhile. */
static void kthread_cancel_delayed_work_timer(struct kthread_work *work, unsigned long *flags)
{
	struct kthread_delayed_work *dwork = container_of(work, struct kthread_delayed_work, work);
	struct kthread_worker *worker = work->worker;

	/* The callback, if it runs now, sees canceling and does not queue. */
	work->canceling++;
	raw_spin_unlock_irqrestore(&worker->lock, *flags);
	timer_delete_sync(&dwork->timer);
	raw_spin_lock_irqsave(&worker->lock, *flags);
	work->canceling--;
}

/* Worker lock held: takes the work off whichever list it is on. */
static void __kthread_cancel_work(struct kthread_work *work) { list_del_init(&work->node); }

/* Worker lock held. */
static bool kthread_work_is_delayed(struct kthread_worker *worker, struct kthread_work *work)
{
	struct kthread_work *pos;

	list_for_each_entry(pos, &worker->delayed_work_list, node)
		if (pos == work)
			return true;
	return false;
}

static struct kthread_worker *__kthread_create_worker(int cpu, unsigned int flags, const char namefmt[],
						      va_list args)
{
	struct kthread_worker *worker;
	struct task_struct *task;
	int node = NUMA_NO_NODE;

	worker = (struct kthread_worker *)kzalloc(sizeof(*worker), GFP_KERNEL);
	if (!worker)
		return (struct kthread_worker *)ERR_PTR(-ENOMEM);
	kthread_init_worker(worker);

	if (cpu >= 0)
		node = cpu_to_node(cpu);
	task = __kthread_create_on_node(kthread_worker_fn, worker, node, namefmt, args);
	if (IS_ERR(task)) {
		kfree(worker);
		return (struct kthread_worker *)ERR_CAST(task);
	}
	if (cpu >= 0)
		kthread_bind(task, cpu);

	worker->flags = flags;
	worker->task = task;
	wake_up_process(task);
	return worker;
}

static bool __kthread_cancel_work_sync(struct kthread_work *work, bool is_dwork)
{
	struct kthread_worker *worker = work->worker;
	unsigned long flags;
	bool ret;

	if (!worker)
		return false;

	raw_spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);

	/* Judged before the timer goes: a callback already running unlinks
	 * the work without queueing it, and nothing else can queue it while
	 * canceling is raised, so pending now is what was cancelled. */
	ret = !list_empty(&work->node);
	if (is_dwork)
		kthread_cancel_delayed_work_timer(work, &flags);
	__kthread_cancel_work(work);

	if (worker->current_work == work) {
		/* Wait for the running instance; it cannot queue itself
		 * again meanwhile. */
		work->canceling++;
		raw_spin_unlock_irqrestore(&worker->lock, flags);
		kthread_flush_work(work);
		raw_spin_lock_irqsave(&worker->lock, flags);
		work->canceling--;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

extern "C" {

void __kthread_init_worker(struct kthread_worker *worker, const char *name, struct lock_class_key *key)
{
	memset(worker, 0, sizeof(*worker));
	raw_spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	INIT_LIST_HEAD(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr)
{
	struct kthread_worker *worker = (struct kthread_worker *)worker_ptr;
	struct kthread_work *work;

	WARN_ON(worker->task && worker->task != current);
	worker->task = current;

	if (worker->flags & KTW_FREEZABLE)
		set_freezable();

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			raw_spin_lock_irq(&worker->lock);
			worker->task = nullptr;
			raw_spin_unlock_irq(&worker->lock);
			return 0;
		}

		work = nullptr;
		raw_spin_lock_irq(&worker->lock);
		if (!list_empty(&worker->work_list)) {
			work = list_first_entry(&worker->work_list, struct kthread_work, node);
			list_del_init(&work->node);
		}
		worker->current_work = work;
		raw_spin_unlock_irq(&worker->lock);

		if (work) {
			__set_current_state(TASK_RUNNING);
			/* The work may free itself: not read afterwards. */
			work->func(work);
		} else if (!freezing(current)) {
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
		}

		try_to_freeze();
		cond_resched();
	}
}

struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
	struct kthread_worker *worker;
	va_list args;

	va_start(args, namefmt);
	worker = __kthread_create_worker(-1, flags, namefmt, args);
	va_end(args);
	return worker;
}

struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
{
	struct kthread_worker *worker;
	va_list args;

	va_start(args, namefmt);
	worker = __kthread_create_worker(cpu, flags, namefmt, args);
	va_end(args);
	return worker;
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
	return queue_unless_blocked(worker, work, [&] { kthread_insert_work(worker, work, &worker->work_list); });
}

void kthread_delayed_work_timer_fn(struct timer_list *t)
{
	struct kthread_delayed_work *dwork = from_timer(dwork, t, timer);
	struct kthread_work *work = &dwork->work;
	struct kthread_worker *worker = work->worker;
	unsigned long flags;

	if (WARN_ON_ONCE(!worker))
		return;

	raw_spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	WARN_ON_ONCE(list_empty(&work->node));
	list_del_init(&work->node);
	if (!work->canceling)
		kthread_insert_work(worker, work, &worker->work_list);
	raw_spin_unlock_irqrestore(&worker->lock, flags);
}

bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay)
{
	return queue_unless_blocked(worker, &dwork->work, [&] { __kthread_queue_delayed_work(worker, dwork, delay); });
}

bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay)
{
	struct kthread_work *work = &dwork->work;
	unsigned long flags;
	bool ret = false;

	raw_spin_lock_irqsave(&worker->lock, flags);
	if (work->worker) {
		WARN_ON_ONCE(work->worker != worker);
		/* Pending is judged before the timer goes, as when cancelling. */
		ret = !list_empty(&work->node);
		kthread_cancel_delayed_work_timer(work, &flags);
		/* Another cancellation owns the work: leave it to that. */
		if (work->canceling) {
			raw_spin_unlock_irqrestore(&worker->lock, flags);
			return true;
		}
		__kthread_cancel_work(work);
	}
	__kthread_queue_delayed_work(worker, dwork, delay);
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

void kthread_flush_work(struct kthread_work *work)
{
	struct kthread_flush_work fwork;
	struct kthread_worker *worker = work->worker;
	bool noop = false;

	if (!worker)
		return;

	kthread_flush_work_init(&fwork);
	raw_spin_lock_irq(&worker->lock);
	WARN_ON_ONCE(work->worker != worker);

	/* A work still waiting for its timer is not due yet: a marker behind
	 * it on the delayed list would never run. Only an instance running
	 * now is waited for then. */
	if (!list_empty(&work->node) && !kthread_work_is_delayed(worker, work))
		kthread_insert_work(worker, &fwork.work, work->node.next);
	else if (worker->current_work == work)
		kthread_insert_work(worker, &fwork.work, worker->work_list.next);
	else
		noop = true;

	raw_spin_unlock_irq(&worker->lock);

	if (!noop)
		wait_for_completion(&fwork.done);
}

void kthread_flush_worker(struct kthread_worker *worker)
{
	struct kthread_flush_work fwork;

	kthread_flush_work_init(&fwork);
	kthread_queue_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}

bool kthread_cancel_work_sync(struct kthread_work *work) { return __kthread_cancel_work_sync(work, false); }

bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork)
{
	return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_destroy_worker(struct kthread_worker *worker)
{
	struct task_struct *task = worker->task;

	if (WARN_ON(!task))
		return;

	kthread_flush_worker(worker);
	kthread_stop(task);
	WARN_ON(!list_empty(&worker->delayed_work_list));
	WARN_ON(!list_empty(&worker->work_list));
	kfree(worker);
}

} // extern "C"
