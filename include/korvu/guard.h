/* The scope guard of every lock type.
 *
 *	Guard<spinlock_t, IrqSave> g(&zone->lock);
 *	Guard<rwlock_t, Read> r(&tasklist_lock);
 *	Guard<struct rw_semaphore, Write> w(&mm->mmap_lock);
 *	Guard<struct mutex> m(&sb->s_vfs_rename_mutex);
 *
 * takes the lock in the constructor and releases it on every way out of
 * the scope, or earlier through unlock(). The policy in the type says what
 * the section does besides holding the lock, so that nobody forgets it:
 * nothing (Plain, the default), interrupts off and on again (Irq), the
 * interrupt state saved and restored (IrqSave), soft interrupts held off
 * (Bh); reader-writer locks and semaphores name the side first (Read,
 * Write) and may add an interrupt policy after it
 * (Guard<rwlock_t, Write, Irq>).
 *
 * Each lock's header says which policies its type takes by specialising
 * LockOps<Lock, Policy...>: lock() takes the lock and returns the State
 * that unlock() needs back (the saved interrupt state, or NoLockState).
 * lock() may replace the pointer it is given with the lock it really took
 * (a per-CPU lock resolves to the running processor's copy). A lock type
 * without a specialisation for a policy fails to compile, which is the
 * point.
 *
 * Guard(lock, take) takes the lock only when take is true, for sections
 * that lock only when there is something to lock. */
#pragma once

/* Interrupt policies. */
struct Plain {};
struct Irq {};
struct IrqSave {};
struct Bh {};
/* Sides of a reader-writer lock. */
struct Read {};
struct Write {};

template <typename Lock, typename... Policy> struct LockOps;

/* What a policy without saved state hands from lock() to unlock(). */
struct NoLockState {};

template <typename Lock, typename... Policy> class [[nodiscard]] Guard {
	using Ops = LockOps<Lock, Policy...>;

public:
	/* [[nodiscard]] here too: the compiler honours it on a constructor
	 * only, and a guard that is not kept unlocks at once. */
	[[nodiscard]] explicit Guard(Lock *lock) : lock_(lock), state_(Ops::lock(lock_)), held_(true) {}

	/* Takes the lock only when take is true (then lock may be null). */
	[[nodiscard]] Guard(Lock *lock, bool take) : lock_(lock), held_(take)
	{
		if (take)
			state_ = Ops::lock(lock_);
	}

	~Guard() { unlock(); }

	/* Releases the lock before the end of the scope; the destructor then
	 * does nothing. */
	void unlock()
	{
		if (held_) {
			held_ = false;
			Ops::unlock(lock_, state_);
		}
	}

	/* Whether the guard still holds its lock. */
	bool held() const { return held_; }

	Guard(const Guard &) = delete;
	Guard &operator=(const Guard &) = delete;

private:
	Lock *lock_;
	[[no_unique_address]] typename Ops::State state_{};
	bool held_;
};

/* The two usual shapes of a specialisation, one line each: a lock and an
 * unlock call, or a lock that saves the interrupt state into its second
 * argument and an unlock that takes it back. The lock calls may be
 * macros. */
#define DEFINE_LOCK_OPS(take, give, ...)                  \
	template <> struct LockOps<__VA_ARGS__> {         \
		using State = NoLockState;                \
		static State lock(auto *l)                \
		{                                         \
			take(l);                          \
			return {};                        \
		}                                         \
		static void unlock(auto *l, State) { give(l); } \
	}
#define DEFINE_LOCK_OPS_SAVED(take, give, ...)            \
	template <> struct LockOps<__VA_ARGS__> {         \
		using State = unsigned long;              \
		static State lock(auto *l)                \
		{                                         \
			unsigned long flags;              \
			take(l, flags);                   \
			return flags;                     \
		}                                         \
		static void unlock(auto *l, State flags) { give(l, flags); } \
	}

/* No policy is the plain one. */
template <typename Lock> struct LockOps<Lock> : LockOps<Lock, Plain> {};

/* A reader-writer type's side without an interrupt policy is its plain
 * form. */
template <typename Lock> struct LockOps<Lock, Read> : LockOps<Lock, Read, Plain> {};
template <typename Lock> struct LockOps<Lock, Write> : LockOps<Lock, Write, Plain> {};
