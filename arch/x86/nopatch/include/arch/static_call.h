/* Static calls of the image built with code patching off (vmkorvu-nopatch,
 * whose include directory puts this file before the x86 one): there are
 * no trampolines, a call goes through its key's current target, and a
 * null target returns at once as a null trampoline does. Included by
 * <korvu/static_call.h> only. */
#pragma once

#define ARCH_DEFINE_STATIC_CALL_TRAMP(name, func)
#define ARCH_DEFINE_STATIC_CALL_NULL_TRAMP(name)
#define ARCH_DEFINE_STATIC_CALL_RET0_TRAMP(name)

static __always_inline void *__static_call_unpatched_target(const struct static_call_key *key)
{
	void *func = READ_ONCE(key->func);

	return func ? func : (void *)&__static_call_return;
}

#define STATIC_CALL_TRAMP_ADDR(name) nullptr
#define static_call(name) \
	((__typeof__(&STATIC_CALL_TRAMP(name)))__static_call_unpatched_target(&STATIC_CALL_KEY(name)))
#define static_call_cond(name) static_call(name)
