/* Static calls: a call through a global key whose target changes rarely.
 * Code calls the key's trampoline (__SCT__name), an 8-byte stub holding a
 * jump to the current target (or a return, for none) followed by a
 * signature; retargeting rewrites the trampoline, and the call sites a
 * site table lists. A null target makes a call do nothing;
 * __static_call_return0 makes it return 0.
 *
 *   DECLARE_STATIC_CALL(name, func);     in a header
 *   DEFINE_STATIC_CALL(name, func);      in one source file
 *   static_call(name)(args...);          the call
 *   static_call_update(name, newfunc);   retargeting (may sleep) */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct module;
struct static_call_mod;

/* func: the current target. The word is, with bit 0 set, the key's first
 * site in the image's table (1 alone: no sites), or with bit 0 clear a
 * list of per-module records. */
struct static_call_key {
	void *func;
	union {
		unsigned long type;
		struct static_call_mod *mods;
		struct static_call_site *_sites;
	};
};

/* One listed call site: the site and the key count from their own
 * fields; bit 0 of key marks a tail call, bit 1 an init site. */
struct static_call_site {
	s32 addr;
	s32 key;
};
static_assert(sizeof(struct static_call_site) == 8);

/* The image's table from trampolines to keys, for module sites that name
 * a trampoline. */
struct static_call_tramp_key {
	s32 tramp;
	s32 key;
};

#define STATIC_CALL_KEY(name) __SCK__##name
#define STATIC_CALL_TRAMP(name) __SCT__##name
#define STATIC_CALL_TRAMP_STR(name) __stringify(STATIC_CALL_TRAMP(name))

extern "C" {
extern int static_call_initialized;
int static_call_init(void);
void static_call_force_reinit(void);
void __static_call_update(struct static_call_key *key, void *tramp, void *func);
void __static_call_update_early(void *tramp, void *func);
long __static_call_return0(void);
void __static_call_return(void);
int static_call_text_reserved(void *start, void *end);
void arch_static_call_transform(void *site, void *tramp, void *func, bool tail);
bool __static_call_fixup(void *tramp, u8 op, void *dest);
extern struct static_call_site __start_static_call_sites[], __stop_static_call_sites[];
extern struct static_call_tramp_key __start_static_call_tramp_key[], __stop_static_call_tramp_key[];
}

#include <arch/static_call.h>

#define DECLARE_STATIC_CALL(name, func)                                    \
	extern "C" {                                                       \
	extern struct static_call_key STATIC_CALL_KEY(name);               \
	extern __typeof__(func) STATIC_CALL_TRAMP(name);                   \
	}

#define DEFINE_STATIC_CALL(name, _func)                                    \
	DECLARE_STATIC_CALL(name, _func);                                  \
	extern "C" {                                                       \
	struct static_call_key STATIC_CALL_KEY(name) = {                   \
		.func = (void *)(_func),                                   \
		.type = 1,                                                 \
	};                                                                 \
	}                                                                  \
	ARCH_DEFINE_STATIC_CALL_TRAMP(name, _func)

#define DEFINE_STATIC_CALL_NULL(name, _func)                               \
	DECLARE_STATIC_CALL(name, _func);                                  \
	extern "C" {                                                       \
	struct static_call_key STATIC_CALL_KEY(name) = {                   \
		.func = nullptr,                                           \
		.type = 1,                                                 \
	};                                                                 \
	}                                                                  \
	ARCH_DEFINE_STATIC_CALL_NULL_TRAMP(name)

#define DEFINE_STATIC_CALL_RET0(name, _func)                               \
	DECLARE_STATIC_CALL(name, _func);                                  \
	extern "C" {                                                       \
	struct static_call_key STATIC_CALL_KEY(name) = {                   \
		.func = (void *)&__static_call_return0,                    \
		.type = 1,                                                 \
	};                                                                 \
	}                                                                  \
	ARCH_DEFINE_STATIC_CALL_RET0_TRAMP(name)

#define static_call_update(name, func)                                                     \
	({                                                                                 \
		__typeof__(&STATIC_CALL_TRAMP(name)) __F = (func);                          \
		__static_call_update(&STATIC_CALL_KEY(name), STATIC_CALL_TRAMP_ADDR(name),   \
				     (void *)__F);                                          \
	})

#define static_call_query(name) (READ_ONCE(STATIC_CALL_KEY(name).func))
