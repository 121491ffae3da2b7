/* Wound/wait mutexes: mutexes a task may take several of, in any order,
 * without deadlock.
 *
 * Each multi-lock operation runs under an acquire context stamped with its
 * age (a smaller stamp is older). When two contexts conflict the older one
 * wins: under wait-die a younger context that would wait behind an older
 * one backs off with -EDEADLK; under wound-wait an older context marks a
 * younger holder as wounded, and the wounded one backs off at its next
 * blocking acquire. A context that backs off releases every lock it holds,
 * may sleep on the contended lock alone (ww_mutex_lock_slow: holding
 * nothing, it never backs off) and retries. */
#pragma once

#include <arch/current.h>
#include <korvu/mutex.h>

struct ww_class {
	/* Contexts draw their stamps from this counter. */
	atomic_long_t stamp;
	struct lock_class_key acquire_key;
	struct lock_class_key mutex_key;
	const char *acquire_name;
	const char *mutex_name;
	unsigned int is_wait_die;
};

struct ww_acquire_ctx {
	struct task_struct *task;
	unsigned long stamp;
	/* Wound/wait mutexes held under this context. */
	unsigned int acquired;
	/* Set by an older context that needs a lock this one holds. */
	unsigned short wounded;
	unsigned short is_wait_die;
};

struct ww_mutex {
	struct mutex base;
	/* The context holding the lock; NULL when free or taken without. */
	struct ww_acquire_ctx *ctx;
};

#define __WW_CLASS_INITIALIZER(ww_class, _is_wait_die)                                     \
	{                                                                                   \
		.stamp = ATOMIC_LONG_INIT(0), .acquire_name = #ww_class "_acquire",        \
		.mutex_name = #ww_class "_mutex", .is_wait_die = _is_wait_die,             \
	}
#define DEFINE_WD_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname, 1)
#define DEFINE_WW_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname, 0)

#define __WW_MUTEX_INITIALIZER(lockname, class) { .base = __MUTEX_INITIALIZER(lockname.base), .ctx = nullptr }
#define DEFINE_WW_MUTEX(mutexname, ww_class) \
	struct ww_mutex mutexname = __WW_MUTEX_INITIALIZER(mutexname, ww_class)

extern "C" {
/* 0, -EALREADY (this context holds the lock already) or -EDEADLK (back
 * off: release every lock of the context, then retry). */
int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
/* As ww_mutex_lock; may also return -EINTR. */
int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
/* 1 if taken, else 0; never sleeps. */
int ww_mutex_trylock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);
}

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
	__mutex_init(&lock->base, ww_class->mutex_name, &ww_class->mutex_key);
	lock->ctx = nullptr;
}

/* A context for the running task, younger than every earlier one of its
 * class. */
static inline void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class)
{
	ctx->task = current;
	ctx->stamp = (unsigned long)atomic_long_inc_return(&ww_class->stamp);
	ctx->acquired = 0;
	ctx->wounded = 0;
	ctx->is_wait_die = (unsigned short)ww_class->is_wait_die;
}

/* The context takes no more locks (nothing to record without checks). */
static inline void ww_acquire_done(struct ww_acquire_ctx *ctx) {}
static inline void ww_acquire_fini(struct ww_acquire_ctx *ctx) {}

/* After a back-off, with no other lock of the context held: cannot fail. */
static inline void ww_mutex_lock_slow(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	(void)ww_mutex_lock(lock, ctx);
}

static inline int ww_mutex_lock_slow_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return ww_mutex_lock_interruptible(lock, ctx);
}

static inline bool ww_mutex_is_locked(struct ww_mutex *lock) { return mutex_is_locked(&lock->base); }
