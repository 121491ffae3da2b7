/* Atomic integers. Value-returning operations without a suffix are fully
 * ordered; _relaxed, _acquire and _release give weaker orderings, and the
 * operations that return nothing are relaxed. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

/* Builds one family of lock-free integer operations for three counter types from a single macro,
   so all three behave alike. Each operation works on the counter member through a compiler atomic
   builtin, and the conditional ones are layered on compare-and-exchange. Code that publishes data
   through a counter pairs a release store or update with an acquire load, since the unsuffixed
   read and set are relaxed and order nothing around them. The macros at the end give the same
   fully ordered exchange and compare-and-exchange on ordinary variables, without a wrapper struct. */
typedef struct {
	/* A plain long, atomic only when reached through the generated functions: a direct counter++
	   would be a separate load and store and could lose another CPU's update. The operations name
	   this member, so a type given to the generator must have one called counter. */
	long counter;
} atomic_long_t;

/* Brace initialisers fill the first member and are for the point of definition, before another CPU
   can see the object. To change a live counter use the set or exchange operations, which are
   atomic stores. */
#define ATOMIC_INIT(i) { (i) }
/* The value is converted to the counter's own type, and braces reject a constant that does not
   fit. */
#define ATOMIC64_INIT(i) { (i) }
/* Matches atomic_long_t above, whose counter is its sole member. */
#define ATOMIC_LONG_INIT(i) { (i) }

/* With a counter at 5, fetch_add of 2 returns 5 and add_return gives 7. cmpxchg returns the value
   it found, so it succeeded exactly when that equals the expected one. try_cmpxchg returns success
   and, on failure, stores the current value through old, so add_unless can loop without reading
   again, and it retests u each time round. inc_not_zero thus turns 3 into 4 but leaves 0 untouched
   and returns false. The acquire and release forms are relaxed when they fail. Most arithmetic
   takes the amount first, whereas set, xchg and add_unless take the pointer first. */
#define __ATOMIC_OPS(pfx, T, V)                                                                   \
	static __always_inline V pfx##_read(const T *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); } \
	static __always_inline V pfx##_read_acquire(const T *v) { return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE); } \
	static __always_inline void pfx##_set(T *v, V i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); } \
	static __always_inline void pfx##_set_release(T *v, V i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELEASE); } \
	static __always_inline void pfx##_add(V i, T *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); } \
	static __always_inline void pfx##_sub(V i, T *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); } \
	static __always_inline void pfx##_inc(T *v) { pfx##_add(1, v); }                          \
	static __always_inline void pfx##_dec(T *v) { pfx##_sub(1, v); }                          \
	static __always_inline void pfx##_or(V i, T *v) { __atomic_fetch_or(&v->counter, i, __ATOMIC_RELAXED); } \
	static __always_inline void pfx##_and(V i, T *v) { __atomic_fetch_and(&v->counter, i, __ATOMIC_RELAXED); } \
	static __always_inline V pfx##_fetch_add(V i, T *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); } \
	static __always_inline V pfx##_fetch_add_relaxed(V i, T *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); } \
	static __always_inline V pfx##_fetch_sub(V i, T *v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); } \
	static __always_inline V pfx##_fetch_sub_release(V i, T *v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELEASE); } \
	static __always_inline V pfx##_fetch_sub_relaxed(V i, T *v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); } \
	static __always_inline V pfx##_fetch_or(V i, T *v) { return __atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST); } \
	static __always_inline V pfx##_fetch_and(V i, T *v) { return __atomic_fetch_and(&v->counter, i, __ATOMIC_SEQ_CST); } \
	static __always_inline V pfx##_add_return(V i, T *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
	static __always_inline V pfx##_add_return_relaxed(V i, T *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_RELAXED); } \
	static __always_inline V pfx##_sub_return(V i, T *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
	static __always_inline V pfx##_inc_return(T *v) { return pfx##_add_return(1, v); }      \
	static __always_inline V pfx##_dec_return(T *v) { return pfx##_sub_return(1, v); }      \
	static __always_inline bool pfx##_dec_and_test(T *v) { return pfx##_sub_return(1, v) == 0; } \
	static __always_inline bool pfx##_inc_and_test(T *v) { return pfx##_add_return(1, v) == 0; } \
	static __always_inline bool pfx##_sub_and_test(V i, T *v) { return pfx##_sub_return(i, v) == 0; } \
	static __always_inline V pfx##_xchg(T *v, V n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); } \
	static __always_inline V pfx##_cmpxchg(T *v, V old, V n)                                  \
	{                                                                                         \
		__atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
		return old;                                                                       \
	}                                                                                         \
	static __always_inline bool pfx##_try_cmpxchg(T *v, V *old, V n)                          \
	{                                                                                         \
		return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
	}                                                                                         \
	static __always_inline bool pfx##_try_cmpxchg_relaxed(T *v, V *old, V n)                  \
	{                                                                                         \
		return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
	}                                                                                         \
	static __always_inline bool pfx##_try_cmpxchg_acquire(T *v, V *old, V n)                  \
	{                                                                                         \
		return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED); \
	}                                                                                         \
	static __always_inline bool pfx##_try_cmpxchg_release(T *v, V *old, V n)                  \
	{                                                                                         \
		return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED); \
	}                                                                                         \
	/* Adds a unless the value is u; true when it added. */                                 \
	static __always_inline bool pfx##_add_unless(T *v, V a, V u)                              \
	{                                                                                         \
		V c = pfx##_read(v);                                                              \
		do {                                                                              \
			if (c == u)                                                               \
				return false;                                                     \
		} while (!pfx##_try_cmpxchg(v, &c, c + a));                                       \
		return true;                                                                      \
	}                                                                                         \
	static __always_inline bool pfx##_inc_not_zero(T *v) { return pfx##_add_unless(v, 1, 0); }

/* V must be the type of the counter in T, because the compare-and-exchange functions pass a
   pointer to a V as the expected value of that counter. The generator is undefined after these
   three uses, so a further counter type has to be added before that point. pfx is pasted in front
   of each name, giving atomic_read, atomic64_read and atomic_long_read, and passing one type's
   counter to another's function is a pointer type mismatch. */
__ATOMIC_OPS(atomic, atomic_t, int)
__ATOMIC_OPS(atomic64, atomic64_t, s64)
__ATOMIC_OPS(atomic_long, atomic_long_t, long)

#undef __ATOMIC_OPS

/* Plain words. */
#define xchg(ptr, v) __atomic_exchange_n(ptr, v, __ATOMIC_SEQ_CST)
#define cmpxchg(ptr, old, n)                                                                 \
	({                                                                                   \
		__typeof__(*(ptr)) __old = (old);                                            \
		__atomic_compare_exchange_n(ptr, &__old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
		__old;                                                                       \
	})
#define try_cmpxchg(ptr, oldp, n) \
	__atomic_compare_exchange_n(ptr, oldp, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
