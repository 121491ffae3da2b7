// CPU stoppers and stop-machine.
//
// Each CPU has a stopper: the highest-priority thread of the system
// ("migration/%u"), which runs queued functions that nothing else on that
// CPU may pre-empt. Stop-machine puts every taking-part CPU's stopper into
// multi_cpu_stop, where they walk PREPARE -> DISABLE_IRQ -> RUN -> EXIT in
// lock-step: a state is entered by all before any leaves it, so while the
// function runs every other CPU spins with interrupts off.
//
// Locking: a stopper's lock guards its enabled flag and its queue. Two
// stoppers are always locked lower CPU first. stop_cpus_mutex gives one
// user at a time the preallocated per-CPU stop_work; stop_cpus_in_progress
// tells a two-CPU request to wait while an all-CPU request is queueing, so
// that the two never queue in opposite orders on two stoppers.
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kthread.h>
#include <korvu/mutex.h>
#include <korvu/nmi.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/smpboot.h>
#include <korvu/spinlock.h>
#include <korvu/stop_machine.h>

struct cpu_stopper {
	struct task_struct *thread;
	raw_spinlock_t lock; /* guards enabled and works */
	bool enabled;	     /* accepts works */
	struct list_head works; /* served in FIFO order */
	struct cpu_stop_work stop_work; /* for all-CPU requests */
	unsigned long caller; /* the work running now, or 0 */
	cpu_stop_fn_t fn;
};

static DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);

/* One user of the per-CPU stop_work at a time. */
static DEFINE_MUTEX(stop_cpus_mutex);
static bool stop_cpus_in_progress;

extern "C" {
bool stop_machine_initialized;
}

enum multi_stop_state {
	MULTI_STOP_NONE,
	MULTI_STOP_PREPARE,
	MULTI_STOP_DISABLE_IRQ,
	MULTI_STOP_RUN,
	MULTI_STOP_EXIT,
};

/* One lock-step run. */
struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	unsigned int num_threads;	  /* CPUs taking part */
	const struct cpumask *active_cpus; /* those that call fn; none: the first online CPU */
	enum multi_stop_state state;
	atomic_t thread_ack; /* CPUs yet to acknowledge the current state */
};

static void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
	*done = {};
	atomic_set(&done->nr_todo, (int)nr_todo);
	init_completion(&done->completion);
}

static void cpu_stop_signal_done(struct cpu_stop_done *done)
{
	if (atomic_dec_and_test(&done->nr_todo))
		complete(&done->completion);
}

/* Caller holds the stopper's lock. */
static void __cpu_stop_queue_work(struct cpu_stopper *stopper, struct cpu_stop_work *work)
{
	list_add_tail(&work->list, &stopper->works);
}

/* False if the stopper is disabled; a work with a done then counts as
 * finished at once. */
static bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	unsigned long flags;
	bool enabled;

	preempt_disable();
	raw_spin_lock_irqsave(&stopper->lock, flags);
	enabled = stopper->enabled;
	if (enabled)
		__cpu_stop_queue_work(stopper, work);
	else if (work->done)
		cpu_stop_signal_done(work->done);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	if (enabled)
		wake_up_process(stopper->thread);
	preempt_enable();
	return enabled;
}

static void set_state(struct multi_stop_data *msdata, enum multi_stop_state newstate)
{
	/* The counter is ready before any CPU sees the new state. */
	atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
	smp_wmb();
	WRITE_ONCE(msdata->state, newstate);
}

/* The last CPU to acknowledge moves everyone to the next state. */
static void ack_state(struct multi_stop_data *msdata)
{
	if (atomic_dec_and_test(&msdata->thread_ack))
		set_state(msdata, (enum multi_stop_state)(msdata->state + 1));
}

static int multi_cpu_stop(void *data)
{
	struct multi_stop_data *msdata = (struct multi_stop_data *)data;
	enum multi_stop_state newstate, curstate = MULTI_STOP_NONE;
	int cpu = smp_processor_id(), err = 0;
	unsigned long flags;
	bool is_active;

	local_save_flags(flags);
	if (!msdata->active_cpus)
		is_active = cpu == (int)cpumask_first(cpu_online_mask);
	else
		is_active = cpumask_test_cpu(cpu, msdata->active_cpus);

	do {
		cpu_relax();
		newstate = READ_ONCE(msdata->state);
		if (newstate != curstate) {
			curstate = newstate;
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				local_irq_disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			ack_state(msdata);
		} else if (curstate > MULTI_STOP_PREPARE) {
			/* Every CPU spins here on purpose. */
			touch_nmi_watchdog();
		}
	} while (curstate != MULTI_STOP_EXIT);

	local_irq_restore(flags);
	return err;
}

static bool queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
				 struct cpu_stop_done *done)
{
	unsigned int cpu;
	bool queued = false;

	preempt_disable();
	stop_cpus_in_progress = true;
	barrier();
	for_each_cpu(cpu, cpumask) {
		struct cpu_stop_work *work = &per_cpu(cpu_stopper, cpu).stop_work;

		work->fn = fn;
		work->arg = arg;
		work->done = done;
		work->caller = (unsigned long)__builtin_return_address(0);
		if (cpu_stop_queue_work(cpu, work))
			queued = true;
	}
	barrier();
	stop_cpus_in_progress = false;
	preempt_enable();
	return queued;
}

/* Runs fn on each CPU of cpumask through its stopper and waits. Caller
 * holds stop_cpus_mutex. */
static int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;

	cpu_stop_init_done(&done, cpumask_weight(cpumask));
	if (!queue_stop_cpus_work(cpumask, fn, arg, &done))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

static int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	int ret;

	mutex_lock(&stop_cpus_mutex);
	ret = __stop_cpus(cpumask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

extern "C" {

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work = {.list = LIST_HEAD_INIT(work.list), .fn = fn, .caller = 0, .arg = arg, .done = &done};

	work.caller = (unsigned long)__builtin_return_address(0);
	cpu_stop_init_done(&done, 1);
	if (!cpu_stop_queue_work(cpu, &work))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
	*work_buf = {};
	INIT_LIST_HEAD(&work_buf->list);
	work_buf->fn = fn;
	work_buf->arg = arg;
	work_buf->caller = (unsigned long)__builtin_return_address(0);
	return cpu_stop_queue_work(cpu, work_buf);
}

} // extern "C"

/* Queues work1 on cpu1 and work2 on cpu2 as one step, or neither. */
static int cpu_stop_queue_two_works(unsigned int cpu1, struct cpu_stop_work *work1, unsigned int cpu2,
				    struct cpu_stop_work *work2)
{
	struct cpu_stopper *stopper1 = &per_cpu(cpu_stopper, cpu1);
	struct cpu_stopper *stopper2 = &per_cpu(cpu_stopper, cpu2);
	int err;

retry:
	preempt_disable();
	raw_spin_lock_irq(&stopper1->lock);
	raw_spin_lock(&stopper2->lock);

	err = -ENOENT;
	if (!stopper1->enabled || !stopper2->enabled)
		goto unlock;

	/* An all-CPU request is queueing: let it finish first, or the two
	 * requests could queue in opposite orders and wait on each other. */
	if (unlikely(stop_cpus_in_progress)) {
		raw_spin_unlock(&stopper2->lock);
		raw_spin_unlock_irq(&stopper1->lock);
		preempt_enable();
		while (READ_ONCE(stop_cpus_in_progress))
			cpu_relax();
		goto retry;
	}

	err = 0;
	__cpu_stop_queue_work(stopper1, work1);
	__cpu_stop_queue_work(stopper2, work2);
unlock:
	raw_spin_unlock(&stopper2->lock);
	raw_spin_unlock_irq(&stopper1->lock);
	if (!err) {
		wake_up_process(stopper1->thread);
		wake_up_process(stopper2->thread);
	}
	preempt_enable();
	return err;
}

extern "C" {

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work1, work2;
	struct multi_stop_data msdata = {};

	msdata.fn = fn;
	msdata.data = arg;
	msdata.num_threads = 2;
	msdata.active_cpus = cpumask_of(cpu1);

	work1 = work2 = (struct cpu_stop_work){.list = {}, .fn = multi_cpu_stop, .caller = 0, .arg = &msdata, .done = &done};
	work1.caller = work2.caller = (unsigned long)__builtin_return_address(0);
	INIT_LIST_HEAD(&work1.list);
	INIT_LIST_HEAD(&work2.list);

	cpu_stop_init_done(&done, 2);
	set_state(&msdata, MULTI_STOP_PREPARE);

	if (cpu1 > cpu2) {
		unsigned int t = cpu1;

		cpu1 = cpu2;
		cpu2 = t;
	}
	if (cpu_stop_queue_two_works(cpu1, &work1, cpu2, &work2))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {};

	msdata.fn = fn;
	msdata.data = data;
	msdata.num_threads = num_online_cpus();
	msdata.active_cpus = cpus;

	lockdep_assert_cpus_held();

	if (!stop_machine_initialized) {
		/* Early boot, before the stoppers start: nothing else to stop. */
		unsigned long flags;
		int ret;

		WARN_ON_ONCE(msdata.num_threads != 1);
		local_irq_save(flags);
		ret = fn(data);
		local_irq_restore(flags);
		return ret;
	}

	set_state(&msdata, MULTI_STOP_PREPARE);
	return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	Guard<struct hotplug_lock, Read> guard(&cpu_hotplug_lock);

	return stop_machine_cpuslocked(fn, data, cpus);
}

int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data)
{
	/* Each CPU is a core of its own until the topology keeps SMT
	 * sibling masks. */
	const struct cpumask *smt_mask = cpumask_of(cpu);
	struct multi_stop_data msdata = {};

	msdata.fn = fn;
	msdata.data = data;
	msdata.num_threads = cpumask_weight(smt_mask);
	msdata.active_cpus = smt_mask;

	lockdep_assert_cpus_held();
	set_state(&msdata, MULTI_STOP_PREPARE);
	return stop_cpus(smt_mask, multi_cpu_stop, &msdata);
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {};
	struct cpu_stop_done done;
	int ret;

	msdata.fn = fn;
	msdata.data = data;
	msdata.active_cpus = cpus;

	/* An active CPU has its stopper: it must use stop_machine. */
	BUG_ON(cpu_active(raw_smp_processor_id()));
	msdata.num_threads = cpumask_weight(cpu_active_mask) + 1; /* the active ones and this one */

	/* An inactive CPU cannot sleep: spin for the mutex. */
	while (!mutex_trylock(&stop_cpus_mutex))
		cpu_relax();

	set_state(&msdata, MULTI_STOP_PREPARE);
	cpu_stop_init_done(&done, cpumask_weight(cpu_active_mask));
	queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
	ret = multi_cpu_stop(&msdata);

	/* Busy-wait: this CPU cannot sleep on the completion. */
	while (!completion_done(&done.completion))
		cpu_relax();

	mutex_unlock(&stop_cpus_mutex);
	return ret ?: done.ret;
}

void stop_machine_park(int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

	/* The dying CPU takes no more work; what is queued has run. */
	stopper->enabled = false;
	kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

	stopper->enabled = true;
	kthread_unpark(stopper->thread);
}

void print_stop_info(const char *log_lvl, struct task_struct *task)
{
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, task_cpu(task));

	if (task != stopper->thread)
		return;
	printk("%sStopper: %pS <- %pS\n", log_lvl, (void *)stopper->fn, (void *)stopper->caller);
}

} // extern "C"

static int cpu_stop_should_run(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	unsigned long flags;
	int run;

	raw_spin_lock_irqsave(&stopper->lock, flags);
	run = !list_empty(&stopper->works);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	return run;
}

static void cpu_stopper_thread(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	struct cpu_stop_work *work;

repeat:
	work = nullptr;
	raw_spin_lock_irq(&stopper->lock);
	if (!list_empty(&stopper->works)) {
		work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
		list_del_init(&work->list);
	}
	raw_spin_unlock_irq(&stopper->lock);

	if (work) {
		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		struct cpu_stop_done *done = work->done;
		int ret;

		stopper->caller = work->caller;
		stopper->fn = fn;
		/* The function runs as atomic code: it must not sleep. */
		preempt_count_inc();
		ret = fn(arg);
		if (done) {
			if (ret)
				done->ret = ret;
			cpu_stop_signal_done(done);
		}
		preempt_count_dec();
		stopper->fn = nullptr;
		stopper->caller = 0;
		WARN_ONCE(preempt_count(), "cpu_stop: %ps(%p) leaked preempt count\n", (void *)fn, arg);
		goto repeat;
	}
}

static void cpu_stop_create(unsigned int cpu) { sched_set_stop_task((int)cpu, per_cpu(cpu_stopper, cpu).thread); }

static void cpu_stop_park(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

	WARN_ON(!list_empty(&stopper->works));
}

static struct smp_hotplug_thread cpu_stop_threads = {
	.store = &cpu_stopper.thread,
	.list = LIST_HEAD_INIT(cpu_stop_threads.list),
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = cpu_stop_park,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

static int __init cpu_stop_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

		raw_spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	stop_machine_unpark(smp_processor_id());
	stop_machine_initialized = true;
	return 0;
}
early_initcall(cpu_stop_init);
