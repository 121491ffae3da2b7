// The out-of-line entry points of the spinning locks.
//
// Every entry raises the pre-emption count before it touches the lock and
// releases the lock before it lowers the count or lets interrupts in again;
// trylocks that fail leave the count and the interrupt state as they found
// them. All of them, with the slow paths, sit in the lock text section.
//
// The test builds also record, per processor, the spin and reader-writer
// locks it holds, and check their order (kernel/locking/lockdep.cpp); the
// shipped image does neither.
#include <arch/sections.h>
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
	static constexpr unsigned int kFlags = 0;
	static __always_inline void acquire(Lock *l) { arch_spin_lock(&l->raw_lock); }
	static __always_inline bool try_acquire(Lock *l) { return arch_spin_trylock(&l->raw_lock); }
	static __always_inline void release(Lock *l) { arch_spin_unlock(&l->raw_lock); }
};

struct ReadKind {
	using Lock = rwlock_t;
	static constexpr unsigned int kFlags = LOCKDEP_READ;
	static __always_inline void acquire(Lock *l) { queued_read_lock(&l->raw_lock); }
	static __always_inline bool try_acquire(Lock *l) { return queued_read_trylock(&l->raw_lock); }
	static __always_inline void release(Lock *l) { queued_read_unlock(&l->raw_lock); }
};

struct WriteKind {
	using Lock = rwlock_t;
	static constexpr unsigned int kFlags = 0;
	static __always_inline void acquire(Lock *l) { queued_write_lock(&l->raw_lock); }
	static __always_inline bool try_acquire(Lock *l) { return queued_write_trylock(&l->raw_lock); }
	static __always_inline void release(Lock *l) { queued_write_unlock(&l->raw_lock); }
};

/* The forms of each entry, pre-emption and interrupt steps in the order
 * the entries promise. */
template <typename K> __always_inline void take(typename K::Lock *l, unsigned int subclass = 0)
{
	lock_acquire(l, subclass, K::kFlags, _RET_IP_);
	K::acquire(l);
}

template <typename K> __always_inline void give(typename K::Lock *l)
{
	lock_release(l, K::kFlags);
	K::release(l);
}

template <typename K> __always_inline void lock(typename K::Lock *l, unsigned int subclass = 0)
{
	preempt_disable();
	take<K>(l, subclass);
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
		lock_acquire(l, 0, K::kFlags | LOCKDEP_TRY, _RET_IP_);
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
		lock_acquire(lock, 0, LOCKDEP_TRY, _RET_IP_);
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
void __lockfunc _raw_write_lock_nested(rwlock_t *lock, int subclass) { ::lock<WriteKind>(lock, subclass); }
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

int in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}

} // extern "C"
