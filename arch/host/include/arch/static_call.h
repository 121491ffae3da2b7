/* The host build patches no code: a static call goes through the key's
 * current target, and a null target does nothing. Included by
 * <korvu/static_call.h> only. */
#pragma once

#define ARCH_DEFINE_STATIC_CALL_TRAMP(name, func)
#define ARCH_DEFINE_STATIC_CALL_NULL_TRAMP(name)
#define ARCH_DEFINE_STATIC_CALL_RET0_TRAMP(name)

#define STATIC_CALL_TRAMP_ADDR(name) nullptr
#define static_call(name) ((__typeof__(&STATIC_CALL_TRAMP(name)))READ_ONCE(STATIC_CALL_KEY(name).func))
#define static_call_cond(name) static_call(name)
