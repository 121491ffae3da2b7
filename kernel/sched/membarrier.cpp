// Membarrier: a process imposes a full memory barrier on its other threads
// (or, globally, on every registered process) without their help. The
// expedited commands interrupt exactly the CPUs that run such threads now;
// the plain global command waits for a grace period instead.
//
// Expedited commands need a registration first, so that the scheduler can
// keep per run queue a copy of the running address space's registration
// bits (rq->membarrier_state, refreshed at each switch to another space,
// at exec and on adoption by kernel threads). A registration publishes
// its "ready" bit only once every CPU running the space has the new copy.
//
// All interrupt broadcasts are serialised by membarrier_ipi_mutex and hold
// off CPU hot-plug, so the online set stays put meanwhile. The run queues'
// curr pointers are read under RCU; the scheduler orders user accesses and
// the store of curr with full barriers, which pair with the barriers
// before and after each broadcast here.
#include "sched.h"

#include <arch/sync_core.h>
#include <korvu/cpuhplock.h>
#include <korvu/errno.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/rseq.h>
#include <korvu/sched/mm.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/tick.h>
#include <uapi/korvu/membarrier.h>

namespace {

constexpr int MEMBARRIER_CMD_BITMASK =
	MEMBARRIER_CMD_GLOBAL | MEMBARRIER_CMD_GLOBAL_EXPEDITED | MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED |
	MEMBARRIER_CMD_PRIVATE_EXPEDITED | MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED |
	MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE | MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE |
	MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ | MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ |
	MEMBARRIER_CMD_GET_REGISTRATIONS;
static_assert(MEMBARRIER_CMD_BITMASK == 0x3ff);

/* The private variants: what each must find registered, what it sets when
 * registering (each also counts as a plain private registration), and what
 * it runs on the interrupted CPUs. */
enum class variant { plain, sync_core, rseq };

struct variant_ops {
	int ready;
	int set;
	smp_call_func_t ipi;
};

void ipi_mb(void *info) { smp_mb(); }

/* The interrupt return serialises; a switch-out before that return is
 * covered by finish_task_switch. */
void ipi_sync_core(void *info)
{
	smp_mb();
	sync_core_before_usermode();
}

/* An interrupted critical section of the running thread restarts. */
void ipi_rseq(void *info)
{
	smp_mb();
	rseq_preempt(current);
}

/* The CPU's copy of the state, if it still runs the space. */
void ipi_sync_rq_state(void *info)
{
	struct mm_struct *mm = (struct mm_struct *)info;

	if (current->mm != mm)
		return;
	WRITE_ONCE(this_rq()->membarrier_state, atomic_read(&mm->membarrier_state));
	smp_mb();
}

variant_ops ops_of(variant v)
{
	switch (v) {
	case variant::sync_core:
		return { MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY,
			 MEMBARRIER_STATE_PRIVATE_EXPEDITED | MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE, ipi_sync_core };
	case variant::rseq:
		return { MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ_READY,
			 MEMBARRIER_STATE_PRIVATE_EXPEDITED | MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ, ipi_rseq };
	case variant::plain:
		break;
	}
	return { MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY, MEMBARRIER_STATE_PRIVATE_EXPEDITED, ipi_mb };
}

DEFINE_MUTEX(membarrier_ipi_mutex);

/* The broadcast section: the mutex, then the hot-plug read lock, released
 * in the other order with a full barrier between them: the system-call
 * exit is no barrier, and the caller's later accesses must not pass the
 * barriers imposed. */
struct IpiSection {
	struct FullBarrierOnExit {
		~FullBarrierOnExit() { smp_mb(); }
	};
	Guard<struct mutex> ipi{&membarrier_ipi_mutex};
	FullBarrierOnExit barrier;
	Guard<struct hotplug_lock, Read> cpus{&cpu_hotplug_lock};
};

bool cpu_runs_mm(int cpu, struct mm_struct *mm)
{
	struct task_struct *p = rcu_dereference(cpu_rq(cpu)->curr);

	return p && p->mm == mm;
}

/* Marks the online CPUs running mm. Under RCU. */
void mark_cpus_running(struct cpumask *mask, struct mm_struct *mm)
{
	unsigned int cpu;

	for_each_online_cpu(cpu)
		if (cpu_runs_mm((int)cpu, mm))
			__cpumask_set_cpu(cpu, mask);
}

int membarrier_global_expedited(void)
{
	cpumask_var_t tmpmask;
	unsigned int cpu;

	if (num_online_cpus() == 1)
		return 0;
	/* The system-call entry is no barrier. */
	smp_mb();
	if (!zalloc_cpumask_var(&tmpmask, GFP_KERNEL))
		return -ENOMEM;
	{
		IpiSection section;

		rcu_read_lock();
		for_each_online_cpu(cpu) {
			struct task_struct *p;

			if ((int)cpu == raw_smp_processor_id())
				continue;
			if (!(READ_ONCE(cpu_rq(cpu)->membarrier_state) & MEMBARRIER_STATE_GLOBAL_EXPEDITED))
				continue;
			/* Kernel threads are never in user mode. */
			p = rcu_dereference(cpu_rq(cpu)->curr);
			if (!p->mm || (p->flags & PF_KTHREAD))
				continue;
			__cpumask_set_cpu(cpu, tmpmask);
		}
		rcu_read_unlock();

		preempt_disable();
		smp_call_function_many(tmpmask, ipi_mb, nullptr, true);
		preempt_enable();
		free_cpumask_var(tmpmask);
	}
	return 0;
}

int membarrier_private_expedited(variant v, int cpu_id)
{
	struct mm_struct *mm = current->mm;
	variant_ops ops = ops_of(v);
	cpumask_var_t tmpmask;

	if (!(atomic_read(&mm->membarrier_state) & ops.ready))
		return -EPERM;
	/* Alone, the caller's own barrier suffices; core serialisation
	 * still serialises the calling CPU. */
	if (v != variant::sync_core && (atomic_read(&mm->mm_users) == 1 || num_online_cpus() == 1))
		return 0;
	smp_mb();
	if (cpu_id < 0 && !zalloc_cpumask_var(&tmpmask, GFP_KERNEL))
		return -ENOMEM;
	{
		IpiSection section;

		if (cpu_id >= 0) {
			bool runs;

			/* A CPU that is not there, or runs something else, needs
			 * nothing. */
			if ((unsigned int)cpu_id >= nr_cpu_ids || !cpu_online((unsigned int)cpu_id))
				return 0;
			rcu_read_lock();
			runs = cpu_runs_mm(cpu_id, mm);
			rcu_read_unlock();
			if (runs)
				smp_call_function_single(cpu_id, ops.ipi, nullptr, 1);
			return 0;
		}

		rcu_read_lock();
		mark_cpus_running(tmpmask, mm);
		rcu_read_unlock();
		if (v == variant::sync_core) {
			on_each_cpu_mask(tmpmask, ops.ipi, nullptr, true);
		} else {
			preempt_disable();
			smp_call_function_many(tmpmask, ops.ipi, nullptr, true);
			preempt_enable();
		}
		free_cpumask_var(tmpmask);
	}
	return 0;
}

/* Every CPU that runs mm sees mm's new state before this returns. */
int sync_runqueues_membarrier_state(struct mm_struct *mm)
{
	int membarrier_state = atomic_read(&mm->membarrier_state);
	cpumask_var_t tmpmask;

	if (atomic_read(&mm->mm_users) == 1 || num_online_cpus() == 1) {
		preempt_disable();
		WRITE_ONCE(this_rq()->membarrier_state, membarrier_state);
		preempt_enable();
		smp_mb();
		return 0;
	}
	if (!zalloc_cpumask_var(&tmpmask, GFP_KERNEL))
		return -ENOMEM;
	/* Every context switch from here on copies the new state. */
	synchronize_rcu();
	{
		IpiSection section;

		rcu_read_lock();
		mark_cpus_running(tmpmask, mm);
		rcu_read_unlock();
		on_each_cpu_mask(tmpmask, ipi_sync_rq_state, mm, true);
		free_cpumask_var(tmpmask);
	}
	return 0;
}

int membarrier_register(int ready, int set)
{
	struct mm_struct *mm = current->mm;
	int ret;

	/* Threads of other groups sharing the space registered it already. */
	if ((atomic_read(&mm->membarrier_state) & ready) == ready)
		return 0;
	atomic_or(set, &mm->membarrier_state);
	ret = sync_runqueues_membarrier_state(mm);
	if (ret)
		return ret;
	atomic_or(ready, &mm->membarrier_state);
	return 0;
}

int membarrier_register_global_expedited(void)
{
	return membarrier_register(MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY, MEMBARRIER_STATE_GLOBAL_EXPEDITED);
}

int membarrier_register_private_expedited(variant v)
{
	variant_ops ops = ops_of(v);

	return membarrier_register(ops.ready, ops.set);
}

/* The register commands whose bits the space carries, also those that
 * failed half-way. */
int membarrier_get_registrations(void)
{
	static constexpr struct {
		int states;
		int cmd;
	} pairs[] = {
		{ MEMBARRIER_STATE_GLOBAL_EXPEDITED | MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY,
		  MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED },
		{ MEMBARRIER_STATE_PRIVATE_EXPEDITED | MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY,
		  MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED },
		{ MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE | MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY,
		  MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE },
		{ MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ | MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ_READY,
		  MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ },
	};
	int state = atomic_read(&current->mm->membarrier_state), registrations = 0;

	for (const auto &pair : pairs) {
		if (state & pair.states) {
			registrations |= pair.cmd;
			state &= ~pair.states;
		}
	}
	WARN_ON_ONCE(state != 0);
	return registrations;
}

} // namespace

extern "C" {

void membarrier_exec_mmap(struct mm_struct *mm)
{
	/* User accesses of the old program come before the reset. */
	smp_mb();
	atomic_set(&mm->membarrier_state, 0);
	preempt_disable();
	WRITE_ONCE(this_rq()->membarrier_state, 0);
	preempt_enable();
}

void membarrier_update_current_mm(struct mm_struct *next_mm)
{
	struct rq *rq = this_rq();
	int membarrier_state = next_mm ? atomic_read(&next_mm->membarrier_state) : 0;

	if (READ_ONCE(rq->membarrier_state) == membarrier_state)
		return;
	WRITE_ONCE(rq->membarrier_state, membarrier_state);
}

long __do_sys_membarrier(int cmd, unsigned int flags, int cpu_id)
{
	switch (cmd) {
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ:
		if (flags & ~(unsigned int)MEMBARRIER_CMD_FLAG_CPU)
			return -EINVAL;
		break;
	default:
		if (flags)
			return -EINVAL;
	}
	if (!(flags & MEMBARRIER_CMD_FLAG_CPU))
		cpu_id = -1;

	switch (cmd) {
	case MEMBARRIER_CMD_QUERY:
		/* A tickless CPU may not pass a grace period for long. */
		if (tick_nohz_full_enabled())
			return MEMBARRIER_CMD_BITMASK & ~MEMBARRIER_CMD_GLOBAL;
		return MEMBARRIER_CMD_BITMASK;
	case MEMBARRIER_CMD_GLOBAL:
		if (tick_nohz_full_enabled())
			return -EINVAL;
		if (num_online_cpus() > 1)
			synchronize_rcu();
		return 0;
	case MEMBARRIER_CMD_GLOBAL_EXPEDITED:
		return membarrier_global_expedited();
	case MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED:
		return membarrier_register_global_expedited();
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED:
		return membarrier_private_expedited(variant::plain, cpu_id);
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED:
		return membarrier_register_private_expedited(variant::plain);
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE:
		return membarrier_private_expedited(variant::sync_core, cpu_id);
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
		return membarrier_register_private_expedited(variant::sync_core);
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ:
		return membarrier_private_expedited(variant::rseq, cpu_id);
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ:
		return membarrier_register_private_expedited(variant::rseq);
	case MEMBARRIER_CMD_GET_REGISTRATIONS:
		return membarrier_get_registrations();
	default:
		return -EINVAL;
	}
}

} // extern "C"

SYSCALL_WRAP3(membarrier, __do_sys_membarrier, int, cmd, unsigned int, flags, int, cpu_id)
