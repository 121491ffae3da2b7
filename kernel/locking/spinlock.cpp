// The out-of-line entry points of the spinning locks.
//
// Every entry raises the pre-emption count before it touches the lock and
// releases the lock before it lowers the count or lets interrupts in again;
// trylocks that fail leave the count and the interrupt state as they found
// them. All of them, with the slow paths, sit in the lock text section.
//
// The test builds also keep, per processor, the list of the spin and
// reader-writer locks it holds (the holder record behind
// lockdep_assert_held()); the shipped image keeps none.
#include <korvu/bottom_half.h>
#include <korvu/percpu-defs.h>
#include <korvu/spinlock.h>

namespace {

/* The bh forms raise the count by the soft-interrupt-disable offset and
 * the pre-emption 1 together; unlocking lowers both at once and runs the
 * soft interrupts raised while the lock was held. */
constexpr int kBhLockOffset = SOFTIRQ_DISABLE_OFFSET + 1;

__always_inline void bh_lock_off(void)
{
	__local_bh_disable_ip((unsigned long)__builtin_return_address(0), kBhLockOffset);
}

__always_inline void bh_lock_on(void)
{
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), kBhLockOffset);
}

/* The three kinds of lock behind the entry points: what acquiring,
 * trying and releasing each does to its word. */
struct SpinKind {
	using Lock = raw_spinlock_t;
	static __always_inline void acquire(Lock *l) { arch_spin_lock(&l->raw_lock); }
	static __always_inline bool try_acquire(Lock *l) { return arch_spin_trylock(&l->raw_lock); }
	static __always_inline void release(Lock *l) { arch_spin_unlock(&l->raw_lock); }
};

struct ReadKind {
	using Lock = rwlock_t;
	static __always_inline void acquire(Lock *l) { queued_read_lock(&l->raw_lock); }
	static __always_inline bool try_acquire(Lock *l) { return queued_read_trylock(&l->raw_lock); }
	static __always_inline void release(Lock *l) { queued_read_unlock(&l->raw_lock); }
};

struct WriteKind {
	using Lock = rwlock_t;
	static __always_inline void acquire(Lock *l) { queued_write_lock(&l->raw_lock); }
	static __always_inline bool try_acquire(Lock *l) { return queued_write_trylock(&l->raw_lock); }
	static __always_inline void release(Lock *l) { queued_write_unlock(&l->raw_lock); }
};

/* The forms of each entry, pre-emption and interrupt steps in the order
 * the entries promise. */
template <typename K> __always_inline void take(typename K::Lock *l)
{
	K::acquire(l);
	__spin_holder_add(l);
}

template <typename K> __always_inline void give(typename K::Lock *l)
{
	__spin_holder_del(l);
	K::release(l);
}

template <typename K> __always_inline void lock(typename K::Lock *l)
{
	preempt_disable();
	take<K>(l);
}

template <typename K> __always_inline void lock_bh(typename K::Lock *l)
{
	bh_lock_off();
	take<K>(l);
}

template <typename K> __always_inline void lock_irq(typename K::Lock *l)
{
	local_irq_disable();
	preempt_disable();
	take<K>(l);
}

template <typename K> __always_inline unsigned long lock_irqsave(typename K::Lock *l)
{
	unsigned long flags;

	local_irq_save(flags);
	preempt_disable();
	take<K>(l);
	return flags;
}

template <typename K> __always_inline int trylock(typename K::Lock *l)
{
	preempt_disable();
	if (K::try_acquire(l)) {
		__spin_holder_add(l);
		return 1;
	}
	preempt_enable();
	return 0;
}

template <typename K> __always_inline void unlock(typename K::Lock *l)
{
	give<K>(l);
	preempt_enable();
}

template <typename K> __always_inline void unlock_bh(typename K::Lock *l)
{
	give<K>(l);
	bh_lock_on();
}

template <typename K> __always_inline void unlock_irq(typename K::Lock *l)
{
	give<K>(l);
	local_irq_enable();
	preempt_enable();
}

template <typename K> __always_inline void unlock_irqrestore(typename K::Lock *l, unsigned long flags)
{
	give<K>(l);
	local_irq_restore(flags);
	preempt_enable();
}

} // namespace

extern "C" {

void __lockfunc _raw_spin_lock(raw_spinlock_t *lock) { raw_spin_lock(lock); }
void __lockfunc _raw_spin_lock_bh(raw_spinlock_t *lock) { lock_bh<SpinKind>(lock); }
void __lockfunc _raw_spin_lock_irq(raw_spinlock_t *lock) { lock_irq<SpinKind>(lock); }
unsigned long __lockfunc _raw_spin_lock_irqsave(raw_spinlock_t *lock) { return __raw_spin_lock_irqsave(lock); }
int __lockfunc _raw_spin_trylock(raw_spinlock_t *lock) { return trylock<SpinKind>(lock); }
void __lockfunc _raw_spin_unlock(raw_spinlock_t *lock) { raw_spin_unlock(lock); }
void __lockfunc _raw_spin_unlock_bh(raw_spinlock_t *lock) { unlock_bh<SpinKind>(lock); }
void __lockfunc _raw_spin_unlock_irq(raw_spinlock_t *lock) { unlock_irq<SpinKind>(lock); }
void __lockfunc _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	__raw_spin_unlock_irqrestore(lock, flags);
}

int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	bh_lock_off();
	if (arch_spin_trylock(&lock->raw_lock)) {
		__spin_holder_add(lock);
		return 1;
	}
	bh_lock_on();
	return 0;
}

void __lockfunc _raw_read_lock(rwlock_t *lock) { ::lock<ReadKind>(lock); }
void __lockfunc _raw_read_lock_bh(rwlock_t *lock) { lock_bh<ReadKind>(lock); }
void __lockfunc _raw_read_lock_irq(rwlock_t *lock) { lock_irq<ReadKind>(lock); }
unsigned long __lockfunc _raw_read_lock_irqsave(rwlock_t *lock) { return lock_irqsave<ReadKind>(lock); }
int __lockfunc _raw_read_trylock(rwlock_t *lock) { return trylock<ReadKind>(lock); }
void __lockfunc _raw_read_unlock(rwlock_t *lock) { unlock<ReadKind>(lock); }
void __lockfunc _raw_read_unlock_bh(rwlock_t *lock) { unlock_bh<ReadKind>(lock); }
void __lockfunc _raw_read_unlock_irq(rwlock_t *lock) { unlock_irq<ReadKind>(lock); }
void __lockfunc _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	unlock_irqrestore<ReadKind>(lock, flags);
}

void __lockfunc _raw_write_lock(rwlock_t *lock) { ::lock<WriteKind>(lock); }
void __lockfunc _raw_write_lock_nested(rwlock_t *lock, int subclass) { ::lock<WriteKind>(lock); }
void __lockfunc _raw_write_lock_bh(rwlock_t *lock) { lock_bh<WriteKind>(lock); }
void __lockfunc _raw_write_lock_irq(rwlock_t *lock) { lock_irq<WriteKind>(lock); }
unsigned long __lockfunc _raw_write_lock_irqsave(rwlock_t *lock) { return lock_irqsave<WriteKind>(lock); }
int __lockfunc _raw_write_trylock(rwlock_t *lock) { return trylock<WriteKind>(lock); }
void __lockfunc _raw_write_unlock(rwlock_t *lock) { unlock<WriteKind>(lock); }
void __lockfunc _raw_write_unlock_bh(rwlock_t *lock) { unlock_bh<WriteKind>(lock); }
void __lockfunc _raw_write_unlock_irq(rwlock_t *lock) { unlock_irq<WriteKind>(lock); }
void __lockfunc _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	unlock_irqrestore<WriteKind>(lock, flags);
}

#ifdef __KORVU_HOST__
/* Host programs have no lock text section. */
int in_lock_functions(unsigned long addr) { return 0; }
#else
extern char __lock_text_start[], __lock_text_end[];

int in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}
#endif

} // extern "C"

#ifdef CONFIG_DEBUG_SPINLOCK
/* The locks one processor holds. Interrupts on the processor nest inside
 * its task's lock sections and release what they take before they return,
 * so an entry claims its slot before filling it and a removal moves the
 * top entry down before giving the slot up: a nested section sees a
 * consistent list and leaves it as it found it. */
namespace {

constexpr unsigned int kHeldMax = 48;

struct spin_holders {
	unsigned int nr;
	/* Locks taken while the list was full: held, but not listed. */
	unsigned int unlisted;
	const void *locks[kHeldMax];
};

#ifdef __KORVU_HOST__
/* Each host thread is a processor of its own. */
thread_local struct spin_holders host_holders;
__always_inline struct spin_holders *this_holders(void) { return &host_holders; }
#else
DEFINE_PER_CPU(struct spin_holders, spin_holders);
__always_inline struct spin_holders *this_holders(void) { return this_cpu_ptr(&spin_holders); }
#endif

} // namespace

extern "C" {

void spin_holder_add(const void *lock)
{
	struct spin_holders *h = this_holders();
	unsigned int n = READ_ONCE(h->nr);

	if (n == kHeldMax) {
		h->unlisted++;
		return;
	}
	WRITE_ONCE(h->nr, n + 1);
	barrier();
	WRITE_ONCE(h->locks[n], lock);
}

void spin_holder_del(const void *lock)
{
	struct spin_holders *h = this_holders();
	unsigned int n = READ_ONCE(h->nr);

	for (unsigned int i = n; i-- > 0;) {
		if (h->locks[i] != lock)
			continue;
		WRITE_ONCE(h->locks[i], h->locks[n - 1]);
		barrier();
		WRITE_ONCE(h->nr, n - 1);
		return;
	}
	/* Taken while the list was full, or before this processor's record
	 * moved to its per-CPU area. */
	if (h->unlisted)
		h->unlisted--;
}

bool spin_holder_is(const void *lock)
{
	struct spin_holders *h = this_holders();
	unsigned int n = READ_ONCE(h->nr);

	for (unsigned int i = 0; i < n; i++)
		if (h->locks[i] == lock)
			return true;
	/* A full list cannot tell: do not accuse the caller. */
	return h->unlisted != 0;
}

} // extern "C"
#endif
