/* The helpers every program type may call: map access, clocks, the
 * processor, the current task's ids, name and groups, string to number,
 * string compare, user-memory copies and formatted printing, and the base
 * table that hands them out.
 *
 * Helpers run on the program's thread with migration disabled and under
 * RCU; they take no lock of their own. The formatted-print buffers are
 * per processor, held with preemption disabled between prepare and
 * cleanup, three nesting levels deep so that a program interrupting
 * another on the same processor has its own. */
#include <korvu/bpf.h>
#include <korvu/bpf_local_storage.h>
#include <korvu/bpf_dynptr.h>
#include <korvu/bug.h>
#include <korvu/cgroup.h>
#include <korvu/compiler.h>
#include <korvu/cpumask.h>
#include <korvu/cred.h>
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/percpu.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/posix-timers.h>
#include <korvu/preempt.h>
#include <korvu/proc_ns.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/topology.h>
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <korvu/workqueue.h>

// Provides the functions that eBPF programs call, together with the prototype for each that tells
// the verifier how arguments and results are typed. A helper receives five raw 64-bit registers,
// turns pointer arguments back into typed pointers through this cast, and returns its result or a
// negative errno as a u64. bpf_base_func_proto maps a helper id to its prototype after checking
// the loader's capabilities. Timers live in map values and are used in the order init, set
// callback, start; cancelling drops the program, so the callback has to be set again before the
// next start. Formatted printing runs prepare, print, cleanup, and holds a per-CPU buffer with
// preemption off in between.
template <typename T> static T *ptr_arg(u64 v) { return (T *)(unsigned long)v; }

/* The base in the low five bits of the string helpers' flags. */
static constexpr u64 strtox_base_mask = 0x1f;

extern "C" {

// The prototype of bpf_copy_from_user_task holds this variable's address, not its value, so an id
// stored here later takes effect without touching the prototype.
u32 bpf_task_struct_btf_id;

/* ---- maps ---- */

u64 bpf_map_lookup_elem(u64 map, u64 key, u64, u64, u64)
{
	struct bpf_map *m = ptr_arg<struct bpf_map>(map);

	return (u64)(unsigned long)m->ops->map_lookup_elem(m, ptr_arg<void>(key));
}

// The map operation returns a signed long. The cast keeps the sign bits, so -2 reaches the program
// as 0xfffffffffffffffe and reads as -2 again when treated as signed. Flags are passed through
// unchecked; the map's own operation has to reject bad ones.
u64 bpf_map_update_elem(u64 map, u64 key, u64 value, u64 flags, u64)
{
	struct bpf_map *m = ptr_arg<struct bpf_map>(map);

	return (u64)m->ops->map_update_elem(m, ptr_arg<void>(key), ptr_arg<void>(value), flags);
}

u64 bpf_map_delete_elem(u64 map, u64 key, u64, u64, u64)
{
	struct bpf_map *m = ptr_arg<struct bpf_map>(map);

	return (u64)m->ops->map_delete_elem(m, ptr_arg<void>(key));
}

// The push, pop and peek helpers take no key. They call through the map's operation table without
// testing the pointer, so a map type that reaches them must supply these operations.
u64 bpf_map_push_elem(u64 map, u64 value, u64 flags, u64, u64)
{
	struct bpf_map *m = ptr_arg<struct bpf_map>(map);

	return (u64)m->ops->map_push_elem(m, ptr_arg<void>(value), flags);
}

u64 bpf_map_pop_elem(u64 map, u64 value, u64, u64, u64)
{
	struct bpf_map *m = ptr_arg<struct bpf_map>(map);

	return (u64)m->ops->map_pop_elem(m, ptr_arg<void>(value));
}

u64 bpf_map_peek_elem(u64 map, u64 value, u64, u64, u64)
{
	struct bpf_map *m = ptr_arg<struct bpf_map>(map);

	return (u64)m->ops->map_peek_elem(m, ptr_arg<void>(value));
}

// The CPU number is not checked here, unlike in bpf_per_cpu_ptr; the map operation receives it as
// a u32 and decides what an out-of-range one means.
u64 bpf_map_lookup_percpu_elem(u64 map, u64 key, u64 cpu, u64, u64)
{
	struct bpf_map *m = ptr_arg<struct bpf_map>(map);

	return (u64)(unsigned long)m->ops->map_lookup_percpu_elem(m, ptr_arg<void>(key), (u32)cpu);
}

// The OR_NULL return type makes the verifier insist on a null test before the program dereferences
// the result. pkt_access lets the key point straight into packet data.
const struct bpf_func_proto bpf_map_lookup_elem_proto = {
	.func = bpf_map_lookup_elem,
	.pkt_access = true,
	.ret_type = RET_PTR_TO_MAP_VALUE_OR_NULL,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_KEY,
};

const struct bpf_func_proto bpf_map_update_elem_proto = {
	.func = bpf_map_update_elem,
	.pkt_access = true,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_KEY,
	.arg3_type = ARG_PTR_TO_MAP_VALUE,
	.arg4_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_map_delete_elem_proto = {
	.func = bpf_map_delete_elem,
	.pkt_access = true,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_KEY,
};

const struct bpf_func_proto bpf_map_push_elem_proto = {
	.func = bpf_map_push_elem,
	.pkt_access = true,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_VALUE,
	.arg3_type = ARG_ANYTHING,
};

// MEM_UNINIT with MEM_WRITE lets the program pass a stack buffer it has not initialised, because
// the helper is the one that fills it. Push has a plain value argument instead, since there the
// helper reads the buffer.
const struct bpf_func_proto bpf_map_pop_elem_proto = {
	.func = bpf_map_pop_elem,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MAP_VALUE | MEM_UNINIT | MEM_WRITE),
};

const struct bpf_func_proto bpf_map_peek_elem_proto = {
	.func = bpf_map_peek_elem,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MAP_VALUE | MEM_UNINIT | MEM_WRITE),
};

const struct bpf_func_proto bpf_map_lookup_percpu_elem_proto = {
	.func = bpf_map_lookup_percpu_elem,
	.pkt_access = true,
	.ret_type = RET_PTR_TO_MAP_VALUE_OR_NULL,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_KEY,
	.arg3_type = ARG_ANYTHING,
};

/* ---- the processor and the clocks ---- */

u64 bpf_get_smp_processor_id(u64, u64, u64, u64, u64) { return (u64)raw_smp_processor_id(); }
u64 bpf_get_numa_node_id(u64, u64, u64, u64, u64) { return (u64)numa_node_id(); }
u64 bpf_jiffies64(u64, u64, u64, u64, u64) { return get_jiffies_64(); }
// The fast clock readers can be used from NMI context, where the ordinary ones could spin forever
// on a timekeeping update that the NMI itself interrupted.
u64 bpf_ktime_get_ns(u64, u64, u64, u64, u64) { return ktime_get_mono_fast_ns(); }
u64 bpf_ktime_get_boot_ns(u64, u64, u64, u64, u64) { return ktime_get_boot_fast_ns(); }
u64 bpf_ktime_get_tai_ns(u64, u64, u64, u64, u64) { return ktime_get_tai_fast_ns(); }

// Reads the time stored at the last timer tick, which is cheaper than reading the clock hardware
// but no finer than a tick.
u64 bpf_ktime_get_coarse_ns(u64, u64, u64, u64, u64)
{
	struct timespec64 ts;

	ktime_get_coarse_ts64(&ts);
	/* Past this many seconds the nanoseconds no longer fit. */
	if (ts.tv_sec >= 9223372036LL)
		return (u64)S64_MAX;
	// The largest seconds value that gets here is 9223372035, giving at most 9223372035999999999,
	// which is below S64_MAX (9223372036854775807). One second more with full nanoseconds would
	// exceed it.
	return (u64)(ts.tv_sec * 1000000000LL + ts.tv_nsec);
}

const struct bpf_func_proto bpf_get_smp_processor_id_proto = {
	.func = bpf_get_smp_processor_id,
	.allow_fastcall = true,
	.ret_type = RET_INTEGER,
};

const struct bpf_func_proto bpf_get_numa_node_id_proto = {.func = bpf_get_numa_node_id, .ret_type = RET_INTEGER};
const struct bpf_func_proto bpf_jiffies64_proto = {.func = bpf_jiffies64, .ret_type = RET_INTEGER};
const struct bpf_func_proto bpf_ktime_get_ns_proto = {.func = bpf_ktime_get_ns, .ret_type = RET_INTEGER};
const struct bpf_func_proto bpf_ktime_get_boot_ns_proto = {.func = bpf_ktime_get_boot_ns, .ret_type = RET_INTEGER};
const struct bpf_func_proto bpf_ktime_get_tai_ns_proto = {.func = bpf_ktime_get_tai_ns, .ret_type = RET_INTEGER};
const struct bpf_func_proto bpf_ktime_get_coarse_ns_proto = {.func = bpf_ktime_get_coarse_ns,
							     .ret_type = RET_INTEGER};

/* ---- per-CPU variables and referenced pointers ---- */

u64 bpf_per_cpu_ptr(u64 ptr, u64 cpu, u64, u64, u64)
{
	// The comparison uses the full 64-bit value, before the cast below narrows it. A cpu of 2^32
	// is therefore refused instead of turning into CPU 0.
	if (cpu >= nr_cpu_ids)
		return 0;
	return (u64)(unsigned long)per_cpu_ptr(ptr_arg<char>(ptr), (unsigned int)cpu);
}

// There is no CPU argument to check and so no null result, which is why its prototype lacks
// PTR_MAYBE_NULL. The pointer refers to the CPU running the program, so it depends on the program
// not migrating.
u64 bpf_this_cpu_ptr(u64 ptr, u64, u64, u64, u64) { return (u64)(unsigned long)this_cpu_ptr(ptr_arg<char>(ptr)); }

// Swaps the slot's pointer in one atomic step, so two programs exchanging on the same slot cannot
// both receive the old object. Ownership of ptr moves into the slot and ownership of the old
// pointer moves to the caller; a zero ptr empties the slot.
u64 bpf_kptr_xchg(u64 dst, u64 ptr, u64, u64, u64) { return xchg(ptr_arg<u64>(dst), ptr); }

// PTR_MAYBE_NULL matches the zero returned for a CPU number out of range, and MEM_RDONLY stops the
// program from writing through the result.
const struct bpf_func_proto bpf_per_cpu_ptr_proto = {
	.func = bpf_per_cpu_ptr,
	.ret_type = (enum bpf_return_type)((u32)RET_PTR_TO_MEM_OR_BTF_ID | PTR_MAYBE_NULL | MEM_RDONLY),
	.arg1_type = ARG_PTR_TO_PERCPU_BTF_ID,
	.arg2_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_this_cpu_ptr_proto = {
	.func = bpf_this_cpu_ptr,
	.ret_type = (enum bpf_return_type)((u32)RET_PTR_TO_MEM_OR_BTF_ID | MEM_RDONLY),
	.arg1_type = ARG_PTR_TO_PERCPU_BTF_ID,
};

/* ---- spin locks in map values ---- */

/* A value's lock is the word of a queued spin lock: zero is unlocked, so
 * a zero-filled value holds an unlocked lock. */
static_assert(sizeof(arch_spinlock_t) == sizeof(u32));

/* The interrupt state of this processor's lock holder: the verifier lets
 * a program hold one lock at a time, so one slot serves. */
static DEFINE_PER_CPU(unsigned long, irqsave_flags);

extern "C" {

// Interrupts go off before the lock is taken; otherwise a handler on this CPU could spin on a lock
// that the code it interrupted holds.
void __bpf_spin_lock_irqsave(void *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	preempt_disable();
	arch_spin_lock((arch_spinlock_t *)lock);
	// Stored after the lock is won, while interrupts are still off, so nothing else on this CPU
	// can overwrite the slot before the matching unlock reads it. Taking a second such lock before
	// unlocking would overwrite the first one's state.
	__this_cpu_write(irqsave_flags, flags);
}

void __bpf_spin_unlock_irqrestore(void *lock)
{
	// Read before the lock is released and interrupts return, since after that another holder on
	// this CPU may reuse the slot.
	unsigned long flags = __this_cpu_read(irqsave_flags);

	arch_spin_unlock((arch_spinlock_t *)lock);
	preempt_enable();
	// Interrupts come back last, after the lock is free, in the reverse order of the lock
	// function.
	local_irq_restore(flags);
}

/* Copies a value around its special fields under the spin lock of the
 * source (lock_src) or of the destination. */
void copy_map_value_locked(const struct bpf_map *map, void *dst, const void *src, bool lock_src)
{
	// Locking writes to the lock word, so const is cast away when the source holds it. The caller
	// picks the side that lives in the map, where other CPUs can see it; the other side is a
	// private copy whose lock word means nothing.
	void *lock = (char *)(lock_src ? (void *)src : dst) + map->record->spin_lock_off;

	preempt_disable();
	__bpf_spin_lock_irqsave(lock);
	// copy_map_value skips the special fields, so the lock word being held is not overwritten by
	// the copy.
	copy_map_value(map, dst, src);
	__bpf_spin_unlock_irqrestore(lock);
	preempt_enable();
}

} // extern "C"

static u64 bpf_spin_lock(u64 lock, u64, u64, u64, u64)
{
	__bpf_spin_lock_irqsave(ptr_arg<void>(lock));
	return 0;
}

static u64 bpf_spin_unlock(u64 lock, u64, u64, u64, u64)
{
	__bpf_spin_unlock_irqrestore(ptr_arg<void>(lock));
	return 0;
}

/* The lock's type is checked by the verifier against the value's record. */
const struct bpf_func_proto bpf_spin_lock_proto = {
	.func = bpf_spin_lock,
	.ret_type = RET_VOID,
	.arg1_type = ARG_PTR_TO_SPIN_LOCK,
	.arg1_btf_id = (u32 *)BPF_PTR_POISON,
};

const struct bpf_func_proto bpf_spin_unlock_proto = {
	.func = bpf_spin_unlock,
	.ret_type = RET_VOID,
	.arg1_type = ARG_PTR_TO_SPIN_LOCK,
	.arg1_btf_id = (u32 *)BPF_PTR_POISON,
};

/* ---- timers in map values ----
 *
 * A bpf_timer field holds a pointer to its control block, allocated by
 * bpf_timer_init, and the spin lock that guards the pointer and the
 * block's program and callback. The block holds one reference on the
 * program that last set the callback, and is freed after a grace period
 * so that a callback that already read callback_fn keeps valid memory. */

struct bpf_async_cb {
	// Used by the timer callback to find the key and by bpf_timer_set_callback to read the map's
	// user count.
	struct bpf_map *map;
	// Null until a callback is set and again after a cancel; bpf_timer_start takes a null here to
	// mean there is nothing to run. Changed under the field's lock.
	struct bpf_prog *prog;
	void *callback_fn; /* published under RCU */
	void *value;	   /* the map value holding the field */
	// The two share storage because they are used one after the other: the delete work runs first,
	// and its function then hands the same bytes to call_rcu. The workqueue does not touch a work
	// item once its function has started.
	union {
		struct rcu_head rcu;
		struct work_struct delete_work;
	};
	u64 flags;
};

struct bpf_hrtimer {
	// Must stay the first member: bpf_async_cb_free_rcu passes the address of cb to kfree, which
	// has to be the start of the whole allocation.
	struct bpf_async_cb cb;
	struct hrtimer timer;
	atomic_t cancelling; /* cancellations issued from timer callbacks */
};

// The view of a timer field inside a map value. The program owns the value's memory but not the
// block behind the pointer. A zero-filled field means no timer and an unlocked lock.
struct bpf_async_kern {
	struct bpf_hrtimer *timer;
	u32 lock; /* a value spin lock */
} __aligned(8);
// Eight bytes of pointer, four of lock and four of padding. The size is part of the map value
// layout that programs are built against.
static_assert(sizeof(struct bpf_async_kern) == 16);

/* The timer whose callback runs on this processor. */
static DEFINE_PER_CPU(struct bpf_hrtimer *, hrtimer_running);

// Runs when the timer expires, calls the program's callback with map, key and value, and does not
// rearm itself; a periodic timer calls bpf_timer_start from its callback.
static enum hrtimer_restart bpf_timer_cb(struct hrtimer *hrtimer)
{
	struct bpf_hrtimer *t = container_of(hrtimer, struct bpf_hrtimer, timer);
	struct bpf_map *map = t->cb.map;
	void *value = t->cb.value;
	bpf_callback_t callback_fn;
	void *key;
	u32 idx;

	rcu_read_lock();
	// Read once into a local, because a cancel on another CPU may clear the field between the test
	// and the call. Null means the timer was cancelled after it had already fired, and the
	// callback is skipped.
	callback_fn = (bpf_callback_t)READ_ONCE(t->cb.callback_fn);
	if (!callback_fn)
		goto out;
	// Marks this CPU as inside t's callback. bpf_timer_cancel compares against it to avoid waiting
	// for itself, and bpf_timer_cancel_and_free uses it to move the wait to a worker.
	this_cpu_write(hrtimer_running, t);
	if (map->map_type == BPF_MAP_TYPE_ARRAY) {
		struct bpf_array *array = container_of(map, struct bpf_array, map);

		// Recovers the index from the value's position: with an elem_size of 16 and a value 48
		// bytes into the array, idx is 3. The key passed on is the address of this local, so it is
		// valid just for the duration of the callback.
		idx = (u32)(((char *)value - array->value) / array->elem_size);
		key = &idx;
	} else {
		/* A hash element's key sits right before its value. */
		key = (char *)value - round_up(map->key_size, 8u);
	}
	callback_fn((u64)(unsigned long)map, (u64)(unsigned long)key, (u64)(unsigned long)value, 0, 0);
	// Cleared before leaving, or later cancels on this CPU would believe they run inside a
	// callback.
	this_cpu_write(hrtimer_running, (struct bpf_hrtimer *)nullptr);
out:
	rcu_read_unlock();
	return HRTIMER_NORESTART;
}

static void bpf_async_cb_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct bpf_async_cb, rcu)); }

/* Drops the program reference of a block; caller holds the field's lock. */
static void drop_prog_refcnt(struct bpf_async_cb *cb)
{
	struct bpf_prog *prog = cb->prog;

	// A block without a program is left alone, so cancelling twice drops one reference. Clearing
	// callback_fn makes an expiry that has not yet read it do nothing.
	if (prog) {
		bpf_prog_put(prog);
		cb->prog = nullptr;
		WRITE_ONCE(cb->callback_fn, nullptr);
	}
}

// Finishes a free that was requested from inside a timer callback. A worker may sleep until a
// running callback ends, which the callback itself could not do.
static void bpf_timer_delete_work(struct work_struct *work)
{
	struct bpf_hrtimer *t = container_of(work, struct bpf_hrtimer, cb.delete_work);

	hrtimer_cancel(&t->timer);
	call_rcu(&t->cb.rcu, bpf_async_cb_free_rcu);
}

// Allocates the control block for a timer field and publishes it in the map value. A second init
// of the same field gives -EBUSY, including when two CPUs race, because the test and the store are
// under one lock.
static u64 bpf_timer_init(u64 timer_arg, u64 map_arg, u64 flags, u64, u64)
{
	struct bpf_async_kern *async = ptr_arg<struct bpf_async_kern>(timer_arg);
	struct bpf_map *map = ptr_arg<struct bpf_map>(map_arg);
	// The mask keeps the cast in range; flags with higher bits set are still refused by the check
	// that follows, as are clocks other than the three listed.
	clockid_t clockid = (clockid_t)(flags & (MAX_CLOCKS - 1));
	struct bpf_hrtimer *t;
	int ret = 0;

	if (flags >= MAX_CLOCKS || (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_BOOTTIME))
		return (u64)-EINVAL;
	// The lock can't be taken from NMI context: the NMI may have interrupted its holder on this
	// very CPU and would spin forever. The other timer helpers refuse for the same reason.
	if (in_nmi())
		return (u64)-EOPNOTSUPP;
	__bpf_spin_lock_irqsave(&async->lock);
	if (async->timer) {
		ret = -EBUSY;
		goto out;
	}
	// GFP_ATOMIC because the lock is held with interrupts off, where sleeping for memory is not
	// allowed.
	t = (struct bpf_hrtimer *)bpf_map_kmalloc_node(map, sizeof(*t), GFP_ATOMIC, map->numa_node);
	if (!t) {
		ret = -ENOMEM;
		goto out;
	}
	memset(t, 0, sizeof(*t));
	atomic_set(&t->cancelling, 0);
	INIT_WORK(&t->cb.delete_work, bpf_timer_delete_work);
	hrtimer_init(&t->timer, clockid, HRTIMER_MODE_REL_SOFT);
	t->timer.function = bpf_timer_cb;
	// The field sits timer_off bytes into the value, so stepping back gives the value's start; for
	// a timer at offset 16, value is async minus 16. The callback needs that start to compute its
	// key.
	t->cb.value = (char *)async - map->record->timer_off;
	t->cb.map = map;
	t->cb.flags = flags;
	// Published last, once the block is complete. Readers that find the pointer may use the timer,
	// clock and callback function at once.
	WRITE_ONCE(async->timer, t);
	/* A map no user space holds any more frees its fields without
	 * looking at a block published after that. */
	smp_mb();
	// The barrier pairs the store of the pointer with this read: either the side that frees the
	// fields sees the new block, or this side sees a user count of zero and takes the block back.
	if (!atomic64_read(&map->usercnt)) {
		WRITE_ONCE(async->timer, nullptr);
		// No grace period is needed: users of the block fetch the pointer under this lock, which
		// is still held, and the timer was not started.
		kfree(t);
		ret = -EPERM;
	}
out:
	__bpf_spin_unlock_irqrestore(&async->lock);
	return (u64)(s64)ret;
}

// Sets the function to run on expiry and makes the block hold a reference on its program, so the
// code stays loaded while the timer is armed. Needs a prior bpf_timer_init, else -EINVAL.
static u64 bpf_timer_set_callback(u64 timer_arg, u64 callback_fn, u64 aux_arg, u64, u64)
{
	struct bpf_async_kern *async = ptr_arg<struct bpf_async_kern>(timer_arg);
	// The program does not pass aux_arg itself, as the prototype declares just two arguments; the
	// verifier supplies it when it fixes up the call.
	struct bpf_prog *prog = ptr_arg<struct bpf_prog_aux>(aux_arg)->prog;
	struct bpf_hrtimer *t;
	int ret = 0;

	if (in_nmi())
		return (u64)-EOPNOTSUPP;
	__bpf_spin_lock_irqsave(&async->lock);
	t = async->timer;
	if (!t) {
		ret = -EINVAL;
		goto out;
	}
	// The same rule as in bpf_timer_init: with no user of the map left, no new program reference
	// may be attached to its timers.
	if (!atomic64_read(&t->cb.map->usercnt)) {
		ret = -EPERM;
		goto out;
	}
	// Setting another callback of the same program keeps the existing reference, so the count does
	// not grow with repeated calls. For a different program the new reference is taken before the
	// old one is dropped; if that fails, the old program and callback stay in place.
	if (t->cb.prog != prog) {
		struct bpf_prog *got = bpf_prog_inc_not_zero(prog);

		if (IS_ERR(got)) {
			ret = (int)PTR_ERR(got);
			goto out;
		}
		if (t->cb.prog)
			bpf_prog_put(t->cb.prog);
		t->cb.prog = prog;
	}
	// Stored after the reference is held, so an expiry that reads the new function finds its
	// program pinned.
	WRITE_ONCE(t->cb.callback_fn, (void *)(unsigned long)callback_fn);
out:
	__bpf_spin_unlock_irqrestore(&async->lock);
	return (u64)(s64)ret;
}

// Arms the timer, or rearms it with a new expiry if it is already pending. By default nsecs is
// relative to now; with BPF_F_TIMER_ABS it is a time on the clock chosen at init.
static u64 bpf_timer_start(u64 timer_arg, u64 nsecs, u64 flags, u64, u64)
{
	struct bpf_async_kern *async = ptr_arg<struct bpf_async_kern>(timer_arg);
	enum hrtimer_mode mode;
	struct bpf_hrtimer *t;
	int ret = 0;

	if (in_nmi())
		return (u64)-EOPNOTSUPP;
	if (flags & ~(u64)(BPF_F_TIMER_ABS | BPF_F_TIMER_CPU_PIN))
		return (u64)-EINVAL;
	__bpf_spin_lock_irqsave(&async->lock);
	t = async->timer;
	// A null program means no callback was set or a cancel has dropped it, so start after cancel
	// fails with -EINVAL until bpf_timer_set_callback runs again.
	if (!t || !t->cb.prog) {
		ret = -EINVAL;
		goto out;
	}
	mode = (flags & BPF_F_TIMER_ABS) ? HRTIMER_MODE_ABS_SOFT : HRTIMER_MODE_REL_SOFT;
	if (flags & BPF_F_TIMER_CPU_PIN)
		mode = (enum hrtimer_mode)(mode | HRTIMER_MODE_PINNED);
	// Started with the lock held, so bpf_timer_cancel_and_free can't detach the block between the
	// check above and the arming.
	hrtimer_start(&t->timer, ns_to_ktime(nsecs), mode);
out:
	__bpf_spin_unlock_irqrestore(&async->lock);
	return (u64)(s64)ret;
}

// Stops the timer, waits for a callback running on another CPU, and drops the program. Returns 1
// if the timer was active, 0 if it was not, or a negative errno.
static u64 bpf_timer_cancel(u64 timer_arg, u64, u64, u64, u64)
{
	struct bpf_async_kern *async = ptr_arg<struct bpf_async_kern>(timer_arg);
	struct bpf_hrtimer *t, *cur_t;
	bool inc = false;
	int ret = 0;

	if (in_nmi())
		return (u64)-EOPNOTSUPP;
	// Keeps the block's memory valid after the lock is dropped: a concurrent
	// bpf_timer_cancel_and_free frees it through call_rcu, which waits for this section to end.
	rcu_read_lock();
	__bpf_spin_lock_irqsave(&async->lock);
	t = async->timer;
	if (!t) {
		ret = -EINVAL;
		goto out;
	}
	cur_t = this_cpu_read(hrtimer_running);
	if (cur_t == t) {
		/* Waiting for its own callback would never end. */
		ret = -EDEADLK;
		goto out;
	}
	if (cur_t) {
		/* Two callbacks cancelling each other's timers: one of them
		 * sees the other's count and gives up instead of waiting. */
		atomic_inc(&t->cancelling);
		// Orders the increment before the read of the other count. With callback A cancelling B
		// while B cancels A, each raises its target's count and then reads its own; the barrier
		// ensures that at least one sees the other's increment. Both may see it, and then both
		// give up with -EDEADLK.
		smp_mb();
		inc = true;
		if (atomic_read(&cur_t->cancelling)) {
			ret = -EDEADLK;
			goto out;
		}
	}
	// The program goes before the timer is stopped, so a bpf_timer_start that arrives after the
	// unlock fails instead of arming the timer again.
	drop_prog_refcnt(&t->cb);
out:
	__bpf_spin_unlock_irqrestore(&async->lock);
	// Done without the lock, since it waits for a running callback and that callback may itself
	// need the lock.
	if (!ret)
		ret = hrtimer_cancel(&t->timer);
	// Lowered after the wait, so the count stays visible for as long as this CPU could be blocking
	// on the other timer.
	if (inc)
		atomic_dec(&t->cancelling);
	rcu_read_unlock();
	return (u64)(s64)ret;
}

// Detaches and frees the timer of a map value that is going away. Clearing the pointer under the
// lock means that of several concurrent callers one gets the block and the rest return.
extern "C" void bpf_timer_cancel_and_free(void *val)
{
	struct bpf_async_kern *async = (struct bpf_async_kern *)val;
	// An unlocked look that spares values without a timer the cost of the lock. Its result is used
	// just as a null test; the pointer is read again under the lock.
	struct bpf_hrtimer *t = READ_ONCE(async->timer);

	if (!t)
		return;
	__bpf_spin_lock_irqsave(&async->lock);
	t = async->timer;
	if (t) {
		drop_prog_refcnt(&t->cb);
		WRITE_ONCE(async->timer, nullptr);
	}
	__bpf_spin_unlock_irqrestore(&async->lock);
	if (!t)
		return;
	/* A timer callback never waits for another timer's callback. */
	if (this_cpu_read(hrtimer_running)) {
		queue_work(system_unbound_wq, &t->cb.delete_work);
		return;
	}
	hrtimer_cancel(&t->timer);
	// The grace period covers a bpf_timer_cancel that fetched the pointer earlier and is still
	// using the block under RCU.
	call_rcu(&t->cb.rcu, bpf_async_cb_free_rcu);
}

// Frees the timer inside an object described by rec. A record without a timer field is a caller's
// mistake: it warns once and leaves the object untouched, since timer_off would not be meaningful.
extern "C" void bpf_obj_free_timer(const struct btf_record *rec, void *obj)
{
	if (WARN_ON_ONCE(!btf_record_has_field(rec, BPF_TIMER)))
		return;
	bpf_timer_cancel_and_free((char *)obj + rec->timer_off);
}

const struct bpf_func_proto bpf_timer_init_proto = {
	.func = bpf_timer_init,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_TIMER,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
};

// Declares two arguments although the function reads three; the third is filled in by the
// verifier.
const struct bpf_func_proto bpf_timer_set_callback_proto = {
	.func = bpf_timer_set_callback,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_TIMER,
	.arg2_type = ARG_PTR_TO_FUNC,
};

const struct bpf_func_proto bpf_timer_start_proto = {
	.func = bpf_timer_start,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_TIMER,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_timer_cancel_proto = {
	.func = bpf_timer_cancel,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_TIMER,
};

/* Any BTF type: the verifier decides from the slot. */
const struct bpf_func_proto bpf_kptr_xchg_proto = {
	.func = bpf_kptr_xchg,
	.ret_type = (enum bpf_return_type)((u32)RET_PTR_TO_BTF_ID_OR_NULL | MEM_ALLOC),
	.arg1_type = ARG_KPTR_XCHG_DEST,
	.arg2_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_BTF_ID_OR_NULL | OBJ_RELEASE),
	.arg2_btf_id = (u32 *)BPF_PTR_POISON,
	.ret_btf_id = (int *)BPF_PTR_POISON,
};

/* ---- the current task ---- */

u64 bpf_get_current_pid_tgid(u64, u64, u64, u64, u64)
{
	struct task_struct *task = current;

	if (unlikely(!task))
		return (u64)-EINVAL;
	// Thread group id in the upper half, thread id in the lower: tgid 5 and pid 7 give
	// 0x500000007. Programs get the user-space process id by shifting right by 32.
	return (u64)task->tgid << 32 | (u32)task->pid;
}

u64 bpf_get_current_uid_gid(u64, u64, u64, u64, u64)
{
	const struct cred *cred;

	if (unlikely(!current))
		return (u64)-EINVAL;
	cred = current_cred();
	// Group id above, user id below, both as seen from the initial user namespace, so a task in a
	// container shows its ids on the host.
	return (u64)from_kgid(&init_user_ns, cred->gid) << 32 | from_kuid(&init_user_ns, cred->uid);
}

u64 bpf_get_current_comm(u64 buf, u64 size, u64, u64, u64)
{
	struct task_struct *task = current;
	char *dst = ptr_arg<char>(buf);
	size_t n;

	// Clearing the whole buffer first gives the name its terminator and padding, and leaves no
	// uninitialised bytes on the error path; the prototype lets the program pass uninitialised
	// memory.
	memset(dst, 0, size);
	if (unlikely(!task))
		return (u64)-EINVAL;
	// At most size - 1 bytes are copied, so the last one stays NUL: with size 4, "bash" becomes
	// "bas". The subtraction relies on size being at least 1, which ARG_CONST_SIZE demands.
	n = strnlen(task->comm, min_t(size_t, sizeof(task->comm), size - 1));
	memcpy(dst, task->comm, n);
	return 0;
}

u64 bpf_get_current_cgroup_id(u64, u64, u64, u64, u64)
{
	u64 id;

	// The task may be moved to another cgroup at this moment; RCU keeps the one read here from
	// being freed before its id is taken.
	rcu_read_lock();
	id = cgroup_id(task_dfl_cgroup(current));
	rcu_read_unlock();
	return id;
}

// Level 0 is the root of the hierarchy. A level without an ancestor gives 0 rather than an error.
u64 bpf_get_current_ancestor_cgroup_id(u64 level, u64, u64, u64, u64)
{
	struct cgroup *ancestor;
	u64 id = 0;

	rcu_read_lock();
	ancestor = cgroup_ancestor(task_dfl_cgroup(current), (int)level);
	if (ancestor)
		id = cgroup_id(ancestor);
	rcu_read_unlock();
	return id;
}

/* Whether the task is in cgrp or below it, in cgrp's own hierarchy. */
static bool task_under_cgroup(struct task_struct *task, struct cgroup *cgrp)
{
	struct cgroup *cur;
	bool under;

	rcu_read_lock();
	// Looks the task up in cgrp's own hierarchy, as a task has one cgroup per hierarchy and
	// cgroups of different ones can't be compared.
	cur = task_cgroup_from_root(task, cgrp->root);
	// A task is below cgrp exactly when its ancestor at cgrp's level is cgrp. For a cgrp at level
	// 2 and a task at level 4, the task's level 2 ancestor is compared; a task at level 1 fails
	// the level test first.
	under = cur && cur->level >= cgrp->level && cgroup_ancestor(cur, cgrp->level) == cgrp;
	rcu_read_unlock();
	return under;
}

// Returns 1 or 0 for the test, -E2BIG for an index beyond the map, and -EAGAIN for a slot with no
// cgroup in it, so a program must check for negative values before treating the result as a yes.
u64 bpf_current_task_under_cgroup(u64 map, u64 idx, u64, u64, u64)
{
	struct bpf_array *array = container_of(ptr_arg<struct bpf_map>(map), struct bpf_array, map);
	struct cgroup *cgrp;

	// The full 64-bit index is compared before it is used, so large values cannot wrap into range.
	if (unlikely(idx >= array->map.max_entries))
		return (u64)-E2BIG;
	cgrp = (struct cgroup *)READ_ONCE(array->ptrs[idx]);
	if (unlikely(!cgrp))
		return (u64)-EAGAIN;
	return task_under_cgroup(current, cgrp);
}

const struct bpf_func_proto bpf_get_current_pid_tgid_proto = {.func = bpf_get_current_pid_tgid,
							       .ret_type = RET_INTEGER};
const struct bpf_func_proto bpf_get_current_uid_gid_proto = {.func = bpf_get_current_uid_gid,
							      .ret_type = RET_INTEGER};

const struct bpf_func_proto bpf_get_current_comm_proto = {
	.func = bpf_get_current_comm,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_UNINIT_MEM,
	.arg2_type = ARG_CONST_SIZE,
};

const struct bpf_func_proto bpf_get_current_cgroup_id_proto = {.func = bpf_get_current_cgroup_id,
								.ret_type = RET_INTEGER};

const struct bpf_func_proto bpf_get_current_ancestor_cgroup_id_proto = {
	.func = bpf_get_current_ancestor_cgroup_id,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_current_task_under_cgroup_proto = {
	.func = bpf_current_task_under_cgroup,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_ANYTHING,
};

// Reports the ids as seen in the task's own pid namespace, provided that dev and ino identify that
// namespace; otherwise it fails with -EINVAL, the initial value of err.
u64 bpf_get_ns_current_pid_tgid(u64 dev, u64 ino, u64 nsdata, u64 size, u64)
{
	struct bpf_pidns_info *info = ptr_arg<struct bpf_pidns_info>(nsdata);
	struct task_struct *task = current;
	struct pid_namespace *pidns;
	int err = -EINVAL;

	// The size test ties the buffer to the structure written below, and the comparison of dev with
	// its own low 32 bits refuses values that the later cast to dev_t would cut.
	if (unlikely(size != sizeof(*info) || (u64)(u32)dev != dev || !task))
		goto clear;
	pidns = task_active_pid_ns(task);
	if (unlikely(!pidns)) {
		err = -ENOENT;
		goto clear;
	}
	if (!ns_match(&pidns->ns, (dev_t)dev, ino))
		goto clear;
	info->pid = (u32)task_pid_nr_ns(task, pidns);
	info->tgid = (u32)task_tgid_nr_ns(task, pidns);
	return 0;
clear:
	// The buffer may come in uninitialised, so it is cleared on failure, using the caller's size
	// because that may differ from the structure's.
	memset(ptr_arg<void>(nsdata), 0, size);
	return (u64)(s64)err;
}

const struct bpf_func_proto bpf_get_ns_current_pid_tgid_proto = {
	.func = bpf_get_ns_current_pid_tgid,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_ANYTHING,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_PTR_TO_UNINIT_MEM,
	.arg4_type = ARG_CONST_SIZE,
};

} // extern "C"

/* ---- strings ---- */

/* The number at the start of buf (white space and one minus sign first),
 * read from at most 63 bytes of it: the bytes consumed, or -EINVAL for
 * bad flags or no digit, -ERANGE for overflow. */
static int __bpf_strtoull(const char *buf, size_t buf_len, u64 flags, unsigned long long *res, bool *is_negative)
{
	unsigned int base = (unsigned int)(flags & strtox_base_mask);
	const char *cur_buf = buf;
	size_t cur_len = buf_len;
	char str[64];
	const char *p;
	unsigned int consumed;
	size_t val_len;

	// Base 0 asks for detection from the prefix. These early returns leave the outputs unset, so
	// the caller must look at the result before using them.
	if (!buf || !buf_len || (flags & ~(u64)strtox_base_mask) || (base != 0 && base != 8 && base != 10 && base != 16))
		return -EINVAL;
	while (cur_len && isspace(*cur_buf)) {
		cur_buf++;
		cur_len--;
	}
	*is_negative = cur_len && *cur_buf == '-';
	if (*is_negative) {
		cur_buf++;
		cur_len--;
	}
	// Reached for input such as blanks alone or a lone minus sign.
	if (!cur_len)
		return -EINVAL;
	val_len = min_t(size_t, cur_len, sizeof(str) - 1);
	// The parser needs a terminated string, which the program's buffer need not be, so the digits
	// are copied and a NUL is added.
	memcpy(str, cur_buf, val_len);
	str[val_len] = 0;
	// Settles base 0 and skips a hexadecimal prefix: for "0x1f" base becomes 16 and p points at
	// "1f".
	p = _parse_integer_fixup_radix(str, &base);
	consumed = _parse_integer(p, base, res);
	// The overflow flag is a bit within the returned count, so it must be tested before the count
	// is used as a number.
	if (consumed & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (!consumed)
		return -EINVAL;
	// Adds the blanks and sign, the prefix, and the digits. For "  -0x1f" with base 0 that is 3 +
	// 2 + 2 = 7, so a program can continue parsing at buf + 7.
	return (int)((cur_buf - buf) + (p - str) + consumed);
}

/* The number into *res (0 on every failure): signed values from -2^63 to
 * 2^63-1, unsigned ones without a sign. */
static s64 bpf_strtox(u64 buf, u64 buf_len, u64 flags, u64 *res, bool is_signed)
{
	unsigned long long val;
	bool neg;
	int err;

	*res = 0;
	err = __bpf_strtoull(ptr_arg<const char>(buf), buf_len, flags, &val, &neg);
	if (err < 0)
		return err;
	// Refuses a minus sign for the unsigned form, even for "-0".
	if (neg && !is_signed)
		return -EINVAL;
	// The negative range reaches one further: 9223372036854775808 is -ERANGE without a sign but
	// accepted with one, where 0 - val yields -2^63.
	if (val > (unsigned long long)S64_MAX + (neg ? 1 : 0) && is_signed)
		return -ERANGE;
	*res = neg ? 0 - val : val;
	return err;
}

extern "C" {

u64 bpf_strtol(u64 buf, u64 buf_len, u64 flags, u64 res, u64)
{
	return (u64)bpf_strtox(buf, buf_len, flags, ptr_arg<u64>(res), true);
}

u64 bpf_strtoul(u64 buf, u64 buf_len, u64 flags, u64 res, u64)
{
	return (u64)bpf_strtox(buf, buf_len, flags, ptr_arg<u64>(res), false);
}

u64 bpf_strncmp(u64 s1, u64 s1_sz, u64 s2, u64, u64)
{
	// s1 needs no terminator, since s1_sz bounds the comparison; s2 is a constant string by its
	// prototype. The result is sign-extended so a negative one stays negative in 64 bits.
	return (u64)(s64)strncmp(ptr_arg<const char>(s1), ptr_arg<const char>(s2), s1_sz);
}

} // extern "C"

/* Both read a string and write an 8-byte aligned result. */
static constexpr struct bpf_func_proto strtox_proto(u64 (*func)(u64, u64, u64, u64, u64))
{
	struct bpf_func_proto proto = {};

	proto.func = func;
	proto.ret_type = RET_INTEGER;
	proto.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MEM | MEM_RDONLY);
	proto.arg2_type = ARG_CONST_SIZE;
	proto.arg3_type = ARG_ANYTHING;
	// MEM_UNINIT suits bpf_strtox, which writes the result before anything can fail, so the
	// program finds 0 there on an error.
	proto.arg4_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_FIXED_SIZE_MEM | MEM_UNINIT | MEM_WRITE | MEM_ALIGNED);
	proto.arg4_size = sizeof(u64);
	return proto;
}

extern "C" {

const struct bpf_func_proto bpf_strtol_proto = strtox_proto(bpf_strtol);
const struct bpf_func_proto bpf_strtoul_proto = strtox_proto(bpf_strtoul);

const struct bpf_func_proto bpf_strncmp_proto = {
	.func = bpf_strncmp,
	.ret_type = RET_INTEGER,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MEM | MEM_RDONLY),
	.arg2_type = ARG_CONST_SIZE,
	.arg3_type = ARG_PTR_TO_CONST_STR,
};

/* ---- user memory ---- */

u64 bpf_copy_from_user(u64 dst, u64 size, u64 user_ptr, u64, u64)
{
	if (unlikely(copy_from_user(ptr_arg<void>(dst), ptr_arg<const void __user>(user_ptr), size))) {
		// A fault may come after part of the data was copied. The whole buffer is cleared so the
		// program sees neither a partial copy nor uninitialised memory.
		memset(ptr_arg<void>(dst), 0, size);
		return (u64)-EFAULT;
	}
	return 0;
}

// Reads another task's memory through its address space. Flags must be 0, and a size of 0 succeeds
// without touching the task.
u64 bpf_copy_from_user_task(u64 dst, u64 size, u64 user_ptr, u64 tsk, u64 flags)
{
	int ret;

	if (unlikely(flags))
		return (u64)-EINVAL;
	if (unlikely(!size))
		return 0;
	ret = access_process_vm(ptr_arg<struct task_struct>(tsk), (unsigned long)user_ptr, ptr_arg<void>(dst),
				(int)size, 0);
	if (ret == (int)size)
		return 0;
	memset(ptr_arg<void>(dst), 0, size);
	/* A short read is a fault. */
	return (u64)(s64)(ret < 0 ? ret : -EFAULT);
}

// might_sleep restricts the helper to sleepable programs, because touching user memory can fault
// and wait for the page to be read in.
const struct bpf_func_proto bpf_copy_from_user_proto = {
	.func = bpf_copy_from_user,
	.might_sleep = true,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_UNINIT_MEM,
	.arg2_type = ARG_CONST_SIZE_OR_ZERO,
	.arg3_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_copy_from_user_task_proto = {
	.func = bpf_copy_from_user_task,
	.might_sleep = true,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_UNINIT_MEM,
	.arg2_type = ARG_CONST_SIZE_OR_ZERO,
	.arg3_type = ARG_ANYTHING,
	.arg4_type = ARG_PTR_TO_BTF_ID,
	.arg5_type = ARG_ANYTHING,
	.arg4_btf_id = &bpf_task_struct_btf_id,
};

} // extern "C"

/* ---- formatted printing ---- */

struct bpf_bprintf_bufs_percpu {
	struct bpf_bprintf_buffers level[MAX_BPRINTF_NEST_LEVEL];
};

// One set of buffers per nesting level on each CPU. The level counter next to it says how many are
// in use, and both are meaningful just while preemption is off.
static DEFINE_PER_CPU(struct bpf_bprintf_bufs_percpu, bpf_bprintf_bufs);
static DEFINE_PER_CPU(int, bpf_bprintf_nest_level);

// Claims the next buffer level; on success it returns with preemption disabled, which
// bpf_bprintf_cleanup undoes. The first user gets index 0, a program interrupting it gets index 1.
// Beyond the last level it undoes both steps and returns -EBUSY.
static int try_get_buffers(struct bpf_bprintf_buffers **bufs)
{
	int level;

	// Comes before the counter changes: a move to another CPU between the increment and the read
	// would mix two CPUs' levels.
	preempt_disable();
	this_cpu_inc(bpf_bprintf_nest_level);
	level = this_cpu_read(bpf_bprintf_nest_level);
	if (WARN_ON_ONCE(level > MAX_BPRINTF_NEST_LEVEL)) {
		this_cpu_dec(bpf_bprintf_nest_level);
		preempt_enable();
		return -EBUSY;
	}
	*bufs = &this_cpu_ptr(&bpf_bprintf_bufs)->level[level - 1];
	return 0;
}

/* A string from kernel or user memory into at most room bytes, always
 * NUL-terminated: its length with the NUL, or a negative error when the
 * first byte already faults. */
static long copy_str_nofault(char *dst, const char *src, size_t room, bool user)
{
	size_t i;

	// Stops one byte early to leave space for the NUL. With room 4, "hello" becomes "hel" plus NUL
	// and 4 is returned. room must be at least 1, because the terminator is written regardless.
	for (i = 0; i + 1 < room; i++) {
		char c;
		long err = user ? copy_from_user_nofault(&c, (const char __user *)(src + i), 1)
				: copy_from_kernel_nofault(&c, src + i, 1);

		if (err) {
			if (!i)
				return err;
			// A fault after some bytes were read ends the string there and counts as success.
			break;
		}
		dst[i] = c;
		if (!c)
			return (long)i + 1;
	}
	dst[i] = 0;
	return (long)i + 1;
}

static bool ends_conversion(char c) { return !c || isspace(c) || ispunct(c); }

extern "C" {

// Gives back the level taken by a successful bpf_bprintf_prepare, after the last use of its
// buffers. The pointers in data are not cleared, so a second call would release a level twice; a
// failed prepare has already cleaned up.
void bpf_bprintf_cleanup(struct bpf_bprintf_data *data)
{
	// Null pointers mean that no buffer was taken, as with a format without arguments. This
	// requires callers to start with both pointers null.
	if (!data->bin_args && !data->buf)
		return;
	if (WARN_ON_ONCE(this_cpu_read(bpf_bprintf_nest_level) == 0))
		return;
	this_cpu_dec(bpf_bprintf_nest_level);
	preempt_enable();
}

// Checks a format against a small set of allowed conversions and, when get_bin_args is set, packs
// the arguments into the binary form that bstr_printf reads. Without it the format is just
// validated, and raw_args may be null. Missing arguments are an error, surplus ones are not.
int bpf_bprintf_prepare(const char *fmt, u32 fmt_size, const u64 *raw_args, u32 num_args,
			struct bpf_bprintf_data *data)
{
	bool get_buffers = (data->get_bin_args && num_args) || data->get_buf;
	struct bpf_bprintf_buffers *buffers = nullptr;
	char *tmp_buf = nullptr, *tmp_buf_end = nullptr;
	const char *end;
	u32 num_spec = 0;
	int err = 0;

	end = strnchr(fmt, fmt_size, 0);
	if (!end)
		return -EINVAL;
	// From here fmt_size excludes the NUL, so looking ahead at fmt[i + 1] stays inside the string;
	// fmt[i + 2] is read after fmt[i + 1] proved not to be the NUL.
	fmt_size = (u32)(end - fmt);
	if (get_buffers) {
		err = try_get_buffers(&buffers);
		if (err)
			return err;
	}
	if (data->get_bin_args) {
		if (num_args) {
			tmp_buf = buffers->bin_args;
			tmp_buf_end = tmp_buf + MAX_BPRINTF_BIN_ARGS;
		}
		data->bin_args = (u32 *)tmp_buf;
	}
	if (data->get_buf)
		data->buf = buffers->buf;

	for (u32 i = 0; i < fmt_size; i++) {
		char fmt_ptype;
		u32 sizeof_cur_arg;
		u64 cur_arg;

		if (!isascii(fmt[i]) || (!isprint(fmt[i]) && !isspace(fmt[i]))) {
			err = -EINVAL;
			goto out;
		}
		if (fmt[i] != '%')
			continue;
		if (fmt[i + 1] == '%') {
			i++;
			continue;
		}
		// Checked before the argument is fetched below, so raw_args is not read past num_args.
		if (num_spec >= num_args) {
			err = -EINVAL;
			goto out;
		}
		i++;
		// Skips flags, then a width. A precision is not accepted: in "%.3s" the dot matches no
		// conversion and ends in -EINVAL.
		while (fmt[i] == '0' || fmt[i] == '+' || fmt[i] == '-' || fmt[i] == ' ')
			i++;
		if (fmt[i] >= '1' && fmt[i] <= '9') {
			i++;
			while (isdigit(fmt[i]))
				i++;
		}

		if (fmt[i] == 'p') {
			char next = fmt[i + 1];

			sizeof_cur_arg = sizeof(u64);
			if (ends_conversion(next) || next == 'K' || next == 'x' || next == 's' || next == 'S') {
				/* A plain pointer. The character after it is part of
				 * the conversion, except a NUL or the '%' of the next
				 * one, which must still be checked. */
				if (next && next != '%')
					i++;
				cur_arg = raw_args ? raw_args[num_spec] : 0;
				goto store_arg;
			}
			if ((next == 'k' || next == 'u') && fmt[i + 2] == 's') {
				fmt_ptype = next;
				// Moves to the final 's' of "%pks" or "%pus" and joins the string case, with
				// fmt_ptype recording whether kernel or user memory was named.
				i += 2;
				goto fmt_str;
			}
			if (next == 'B') {
				if (tmp_buf) {
					// Symbol names are turned into text now, because bstr_printf takes this
					// conversion's argument as a ready string. Text that does not fit is cut, and
					// the pointer advances no further than the end.
					int len = snprintf(tmp_buf, (size_t)(tmp_buf_end - tmp_buf), "%pB",
							   (void *)(unsigned long)raw_args[num_spec]);

					tmp_buf += min_t(long, len + 1, tmp_buf_end - tmp_buf);
				}
				i++;
				num_spec++;
				continue;
			}
			if ((next == 'i' || next == 'I') && (fmt[i + 2] == '4' || fmt[i + 2] == '6')) {
				// Rebuilds the conversion as its own format, for example "%pi4", so snprintf can
				// render the address that was copied out.
				char conv[5] = {'%', 'p', next, fmt[i + 2], 0};
				u8 addr[16];
				size_t addr_len = fmt[i + 2] == '4' ? 4 : 16;

				if (tmp_buf) {
					int len;

					if ((size_t)(tmp_buf_end - tmp_buf) < addr_len) {
						err = -ENOSPC;
						goto out;
					}
					// The pointer comes from the program and may be bad; an unreadable address
					// prints as zeros instead of failing the call.
					if (copy_from_kernel_nofault(addr, (const void *)(unsigned long)raw_args[num_spec],
								     addr_len))
						memset(addr, 0, sizeof(addr));
					len = snprintf(tmp_buf, (size_t)(tmp_buf_end - tmp_buf), conv, addr);
					tmp_buf += min_t(long, len + 1, tmp_buf_end - tmp_buf);
				}
				i += 2;
				num_spec++;
				continue;
			}
			err = -EINVAL;
			goto out;
		}

		if (fmt[i] == 's') {
			fmt_ptype = 's';
fmt_str:
			// Refuses a letter or digit right after the conversion, so "%sx" is an error while
			// "%s," and "%s" at the end are accepted.
			if (!ends_conversion(fmt[i + 1])) {
				err = -EINVAL;
				goto out;
			}
			if (tmp_buf) {
				const char *unsafe_ptr = (const char *)(unsigned long)raw_args[num_spec];
				bool user;
				long len;

				if (tmp_buf == tmp_buf_end) {
					err = -ENOSPC;
					goto out;
				}
				// Plain %s does not say which memory it means, so an address below TASK_SIZE_MAX
				// is read as user memory and others as kernel memory.
				user = fmt_ptype == 'u' || (fmt_ptype == 's' && (unsigned long)unsafe_ptr < TASK_SIZE_MAX);
				len = copy_str_nofault(tmp_buf, unsafe_ptr, (size_t)(tmp_buf_end - tmp_buf), user);
				// An unreadable string is packed as an empty one, keeping the later arguments in
				// step with their conversions.
				if (len < 0) {
					tmp_buf[0] = 0;
					len = 1;
				}
				tmp_buf += len;
			}
			num_spec++;
			continue;
		}

		if (fmt[i] == 'c') {
			if (tmp_buf) {
				if (tmp_buf == tmp_buf_end) {
					err = -ENOSPC;
					goto out;
				}
				*tmp_buf++ = (char)raw_args[num_spec];
			}
			num_spec++;
			continue;
		}

		// Integers take four bytes unless an 'l' or 'll' makes them eight, so a 64-bit value
		// printed with plain %d is cut to its low half.
		sizeof_cur_arg = sizeof(u32);
		if (fmt[i] == 'l') {
			sizeof_cur_arg = sizeof(u64);
			i++;
			if (fmt[i] == 'l')
				i++;
		}
		if (fmt[i] != 'i' && fmt[i] != 'd' && fmt[i] != 'u' && fmt[i] != 'x' && fmt[i] != 'X') {
			err = -EINVAL;
			goto out;
		}
		cur_arg = raw_args ? raw_args[num_spec] : 0;
store_arg:
		if (tmp_buf) {
			// Numbers start on a four-byte boundary, as bstr_printf expects: after a %c at offset
			// 0 the next number goes to offset 4.
			tmp_buf = PTR_ALIGN(tmp_buf, sizeof(u32));
			if ((size_t)(tmp_buf_end - tmp_buf) < sizeof_cur_arg) {
				err = -ENOSPC;
				goto out;
			}
			if (sizeof_cur_arg == sizeof(u64)) {
				// Stores the low half first: 0x1122334455667788 becomes 0x55667788 followed by
				// 0x11223344.
				u32 halves[2] = {(u32)cur_arg, (u32)(cur_arg >> 32)};

				memcpy(tmp_buf, halves, sizeof(halves));
			} else {
				u32 v = (u32)cur_arg;

				memcpy(tmp_buf, &v, sizeof(v));
			}
			tmp_buf += sizeof_cur_arg;
		}
		num_spec++;
	}
out:
	// On an error the buffers are released here, so callers clean up after success alone.
	if (err)
		bpf_bprintf_cleanup(data);
	return err;
}

// Formats into the program's buffer from an array of 8-byte arguments. data_len is in bytes, so 24
// means three arguments.
u64 bpf_snprintf(u64 str, u64 str_size, u64 fmt, u64 args, u64 data_len)
{
	struct bpf_bprintf_data data = {.get_bin_args = true};
	int err, num_args;

	if (data_len % 8 || data_len > MAX_BPRINTF_VARARGS * 8 || (data_len && !args))
		return (u64)-EINVAL;
	num_args = (int)(data_len / 8);
	/* The verifier made sure the format is a constant string. */
	err = bpf_bprintf_prepare(ptr_arg<const char>(fmt), UINT32_MAX, ptr_arg<const u64>(args), (u32)num_args, &data);
	if (err < 0)
		return (u64)(s64)err;
	err = bstr_printf(ptr_arg<char>(str), str_size, ptr_arg<const char>(fmt), data.bin_args);
	// Comes after the printing, since data.bin_args points into the per-CPU buffer that this gives
	// up.
	bpf_bprintf_cleanup(&data);
	// Counts the NUL, and like snprintf gives the size the full text needs, so a result larger
	// than str_size tells the program that the output was cut.
	return (u64)(s64)(err + 1);
}

// The output and argument pointers may be null, which goes with the sizes being allowed to be
// zero: a program can ask for the needed length without a buffer.
const struct bpf_func_proto bpf_snprintf_proto = {
	.func = bpf_snprintf,
	.ret_type = RET_INTEGER,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MEM_OR_NULL | MEM_WRITE),
	.arg2_type = ARG_CONST_SIZE_OR_ZERO,
	.arg3_type = ARG_PTR_TO_CONST_STR,
	.arg4_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MEM | PTR_MAYBE_NULL | MEM_RDONLY),
	.arg5_type = ARG_CONST_SIZE_OR_ZERO,
};

} // extern "C"

/* ---- the base table ---- */

enum class base_group { any, bpf, perfmon };

// One row of the base table, tying a helper id to its prototype and to the privilege its loader
// needs.
struct base_entry {
	enum bpf_func_id id;
	const struct bpf_func_proto *proto;
	base_group group; /* any: every loader; bpf: CAP_BPF; perfmon: CAP_BPF and CAP_PERFMON */
};

// A helper needs a row here to be reachable through bpf_base_func_proto; having a prototype is not
// enough, as with bpf_get_current_comm or bpf_copy_from_user. The group decides who may load a
// program that calls it.
static const struct base_entry base_protos[] = {
	{BPF_FUNC_map_lookup_elem, &bpf_map_lookup_elem_proto, base_group::any},
	{BPF_FUNC_map_update_elem, &bpf_map_update_elem_proto, base_group::any},
	{BPF_FUNC_map_delete_elem, &bpf_map_delete_elem_proto, base_group::any},
	{BPF_FUNC_map_push_elem, &bpf_map_push_elem_proto, base_group::any},
	{BPF_FUNC_map_pop_elem, &bpf_map_pop_elem_proto, base_group::any},
	{BPF_FUNC_map_peek_elem, &bpf_map_peek_elem_proto, base_group::any},
	{BPF_FUNC_map_lookup_percpu_elem, &bpf_map_lookup_percpu_elem_proto, base_group::any},
	{BPF_FUNC_get_smp_processor_id, &bpf_get_smp_processor_id_proto, base_group::any},
	{BPF_FUNC_tail_call, &bpf_tail_call_proto, base_group::any},
	{BPF_FUNC_get_numa_node_id, &bpf_get_numa_node_id_proto, base_group::any},
	{BPF_FUNC_ktime_get_ns, &bpf_ktime_get_ns_proto, base_group::any},
	{BPF_FUNC_ktime_get_boot_ns, &bpf_ktime_get_boot_ns_proto, base_group::any},
	{BPF_FUNC_ktime_get_tai_ns, &bpf_ktime_get_tai_ns_proto, base_group::any},
	{BPF_FUNC_ringbuf_output, &bpf_ringbuf_output_proto, base_group::any},
	{BPF_FUNC_ringbuf_reserve, &bpf_ringbuf_reserve_proto, base_group::any},
	{BPF_FUNC_ringbuf_submit, &bpf_ringbuf_submit_proto, base_group::any},
	{BPF_FUNC_ringbuf_discard, &bpf_ringbuf_discard_proto, base_group::any},
	{BPF_FUNC_ringbuf_query, &bpf_ringbuf_query_proto, base_group::any},
	{BPF_FUNC_strncmp, &bpf_strncmp_proto, base_group::any},
	{BPF_FUNC_strtol, &bpf_strtol_proto, base_group::any},
	{BPF_FUNC_strtoul, &bpf_strtoul_proto, base_group::any},
	{BPF_FUNC_get_current_pid_tgid, &bpf_get_current_pid_tgid_proto, base_group::any},
	{BPF_FUNC_get_ns_current_pid_tgid, &bpf_get_ns_current_pid_tgid_proto, base_group::any},
	{BPF_FUNC_spin_lock, &bpf_spin_lock_proto, base_group::bpf},
	{BPF_FUNC_spin_unlock, &bpf_spin_unlock_proto, base_group::bpf},
	{BPF_FUNC_timer_init, &bpf_timer_init_proto, base_group::bpf},
	{BPF_FUNC_timer_set_callback, &bpf_timer_set_callback_proto, base_group::bpf},
	{BPF_FUNC_timer_start, &bpf_timer_start_proto, base_group::bpf},
	{BPF_FUNC_timer_cancel, &bpf_timer_cancel_proto, base_group::bpf},
	{BPF_FUNC_jiffies64, &bpf_jiffies64_proto, base_group::bpf},
	{BPF_FUNC_per_cpu_ptr, &bpf_per_cpu_ptr_proto, base_group::bpf},
	{BPF_FUNC_this_cpu_ptr, &bpf_this_cpu_ptr_proto, base_group::bpf},
	{BPF_FUNC_kptr_xchg, &bpf_kptr_xchg_proto, base_group::bpf},
	{BPF_FUNC_loop, &bpf_loop_proto, base_group::bpf},
	{BPF_FUNC_get_current_cgroup_id, &bpf_get_current_cgroup_id_proto, base_group::bpf},
	{BPF_FUNC_get_current_ancestor_cgroup_id, &bpf_get_current_ancestor_cgroup_id_proto, base_group::bpf},
	{BPF_FUNC_dynptr_from_mem, &bpf_dynptr_from_mem_proto, base_group::bpf},
	{BPF_FUNC_dynptr_read, &bpf_dynptr_read_proto, base_group::bpf},
	{BPF_FUNC_dynptr_write, &bpf_dynptr_write_proto, base_group::bpf},
	{BPF_FUNC_dynptr_data, &bpf_dynptr_data_proto, base_group::bpf},
	{BPF_FUNC_ringbuf_reserve_dynptr, &bpf_ringbuf_reserve_dynptr_proto, base_group::bpf},
	{BPF_FUNC_ringbuf_submit_dynptr, &bpf_ringbuf_submit_dynptr_proto, base_group::bpf},
	{BPF_FUNC_ringbuf_discard_dynptr, &bpf_ringbuf_discard_dynptr_proto, base_group::bpf},
	{BPF_FUNC_user_ringbuf_drain, &bpf_user_ringbuf_drain_proto, base_group::bpf},
	{BPF_FUNC_cgrp_storage_get, &bpf_cgrp_storage_get_proto, base_group::bpf},
	{BPF_FUNC_cgrp_storage_delete, &bpf_cgrp_storage_delete_proto, base_group::bpf},
	{BPF_FUNC_snprintf, &bpf_snprintf_proto, base_group::perfmon},
};

extern "C" {

/* The helpers of other subsystems in the set (random numbers, ring
 * buffers' dynamic pointers, map iteration, probe reads, printk, the
 * current task's object) join it with their owners. */
const struct bpf_func_proto *bpf_base_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	for (const struct base_entry &e : base_protos) {
		if (e.id != func_id)
			continue;
		// Capabilities are checked against the program's token, so rights delegated through one
		// count. A refused helper looks the same to the caller as an unknown id: null.
		if (e.group != base_group::any && !bpf_token_capable(prog->aux->token, CAP_BPF))
			return nullptr;
		// Reached after CAP_BPF has passed, so this group ends up needing both capabilities.
		if (e.group == base_group::perfmon && !bpf_token_capable(prog->aux->token, CAP_PERFMON))
			return nullptr;
		return e.proto;
	}
	return nullptr;
}

} // extern "C"
