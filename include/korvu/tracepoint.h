/* Tracepoints: named instrumentation points. With no probe attached a
 * call site costs one NOP (the tracepoint's static key is off); attaching
 * probes turns the key on and points the tracepoint's static call at the
 * single probe or at the iterator that calls every probe of the array in
 * priority order. Probe arrays are immutable once published: every change
 * builds a new array and frees the old one after an RCU and a sleepable-
 * RCU grace period.
 *
 *   DECLARE_TRACE(name, TP_PROTO(int a, void *b), TP_ARGS(a, b));
 *       in the event's header: trace_name(), register_trace_name() ...
 *   DEFINE_TRACE(name, TP_PROTO(int a, void *b), TP_ARGS(a, b));
 *       in one source file: the tracepoint, its iterator and static call.
 *
 * A probe is called as probe(data given at registration, arguments...).
 * A tracepoint defined without a static call (TRACEPOINT_INIT) is called
 * through tracepoint_call(), which walks the array itself. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/cpumask.h>
#include <korvu/preempt.h>
#include <korvu/jump_label.h>
#include <korvu/rcupdate.h>
#include <korvu/smp.h>
#include <korvu/static_call.h>
#include <korvu/types.h>

struct module;
struct notifier_block;

struct tracepoint_func {
	void *func;
	void *data;
	int prio;
};

#define TRACEPOINT_DEFAULT_PRIO 10

struct tracepoint {
	const char *name;
	struct static_key_false key;
	struct static_call_key *static_call_key;
	void *static_call_tramp;
	void *iterator;
	void *probestub;
	int (*regfunc)(void);
	void (*unregfunc)(void);
	struct tracepoint_func *funcs;
};

/* A module that carries tracepoints, as the tracepoint module notifier
 * chain hands it to its users. */
struct tp_module {
	struct list_head list;
	struct module *mod;
};

#define TRACEPOINT_INIT(event) \
	{ .name = #event, .key = STATIC_KEY_FALSE_INIT, .static_call_key = nullptr, .static_call_tramp = nullptr, \
	  .iterator = nullptr, .probestub = nullptr, .regfunc = nullptr, .unregfunc = nullptr, .funcs = nullptr }

extern "C" {
int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data);
int tracepoint_probe_register_prio(struct tracepoint *tp, void *probe, void *data, int prio);
int tracepoint_probe_register_prio_may_exist(struct tracepoint *tp, void *probe, void *data, int prio);
int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data);
void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv);
void for_each_module_tracepoint(void (*fct)(struct tracepoint *tp, struct module *mod, void *priv), void *priv);
void for_each_tracepoint_in_module(struct module *mod,
				   void (*fct)(struct tracepoint *tp, struct module *mod, void *priv), void *priv);
int register_tracepoint_module_notifier(struct notifier_block *nb);
int unregister_tracepoint_module_notifier(struct notifier_block *nb);
bool trace_module_has_bad_taint(struct module *mod);
int syscall_regfunc(void);
void syscall_unregfunc(void);
/* Registration hooks of the page-fault tracepoints, which count their
 * users in trace_pagefault_key. */
extern struct static_key_false trace_pagefault_key;
int trace_pagefault_reg(void);
void trace_pagefault_unreg(void);
/* Waits until no processor may still run a probe removed before. */
void tracepoint_synchronize_unregister(void);

extern int __start___tracepoints_ptrs[], __stop___tracepoints_ptrs[];
}

#ifndef TP_PROTO
#define TP_PROTO(...) __VA_ARGS__
#endif
#ifndef TP_ARGS
#define TP_ARGS(...) __VA_ARGS__
#endif
#define TP_PARAMS(...) __VA_ARGS__

/* Whether the tracepoint has probes: the one NOP of the untraced path. */
#define tracepoint_enabled(tp) static_branch_unlikely(&(tp)->key)

/* Calls every probe of a tracepoint defined without a static call. The
 * array is read once; a processor that is not online traces nothing. */
template <typename... Args> static __always_inline void tracepoint_call(struct tracepoint *tp, Args... args)
{
	struct tracepoint_func *it;

	if (unlikely(!cpu_online(raw_smp_processor_id())))
		return;
	preempt_disable_notrace();
	it = rcu_dereference_raw(tp->funcs);
	if (it) {
		for (; it->func; it++)
			((void (*)(void *, Args...))it->func)(it->data, args...);
	}
	preempt_enable_notrace();
}

#define DECLARE_TRACE(name, proto, args)                                                        \
	typedef void (*name##_probe_t)(void *__data, proto);                                    \
	extern "C" {                                                                            \
	extern struct tracepoint __tracepoint_##name;                                           \
	int __traceiter_##name(void *__data, proto);                                            \
	void __probestub_##name(void *__data, proto);                                           \
	int register_trace_##name(name##_probe_t probe, void *data);                            \
	int register_trace_prio_##name(name##_probe_t probe, void *data, int prio);             \
	int unregister_trace_##name(name##_probe_t probe, void *data);                          \
	}                                                                                       \
	DECLARE_STATIC_CALL(tp_func_##name, __traceiter_##name);                                \
	/* With one probe the static call reaches it with its own data; with more,      \
	 * the iterator, which ignores the first argument. */                                   \
	static __always_inline void __do_trace_##name(proto)                                    \
	{                                                                                       \
		struct tracepoint_func *it;                                                     \
                                                                                                \
		if (unlikely(!cpu_online(raw_smp_processor_id())))                              \
			return;                                                                 \
		preempt_disable_notrace();                                                  \
		it = rcu_dereference_raw(__tracepoint_##name.funcs);                            \
		if (it)                                                                         \
			static_call(tp_func_##name)(it->data, args);                            \
		preempt_enable_notrace();                                                \
	}                                                                                       \
	static __always_inline void trace_##name(proto)                                         \
	{                                                                                       \
		if (tracepoint_enabled(&__tracepoint_##name))                                   \
			__do_trace_##name(args);                                                \
	}

#define DEFINE_TRACE_FN(_tp, reg, unreg, proto, args)                                          \
	extern "C" {                                                                            \
	static const char __tpstrtab_##_tp[] = #_tp;                                          \
	int __traceiter_##_tp(void *__data, proto)                                             \
	{                                                                                       \
		struct tracepoint_func *it = rcu_dereference_raw(__tracepoint_##_tp.funcs);    \
                                                                                                \
		if (it) {                                                                       \
			for (; it->func; it++)                                                  \
				((void (*)(void *, proto))it->func)(it->data, args);            \
		}                                                                               \
		return 0;                                                                       \
	}                                                                                       \
	void __probestub_##_tp(void *__data, proto) {}                                         \
	}                                                                                       \
	DEFINE_STATIC_CALL(tp_func_##_tp, __traceiter_##_tp);                                 \
	extern "C" {                                                                            \
	struct tracepoint __tracepoint_##_tp __used __section("__tracepoints") = {             \
		.name = __tpstrtab_##_tp,                                                      \
		.key = STATIC_KEY_FALSE_INIT,                                                   \
		.static_call_key = &STATIC_CALL_KEY(tp_func_##_tp),                            \
		.static_call_tramp = STATIC_CALL_TRAMP_ADDR(tp_func_##_tp),                \
		.iterator = (void *)&__traceiter_##_tp,                                        \
		.probestub = (void *)&__probestub_##_tp,                                       \
		.regfunc = reg,                                                                 \
		.unregfunc = unreg,                                                             \
		.funcs = nullptr,                                                               \
	};                                                                                      \
	asm(".pushsection __tracepoints_ptrs, \"a\"\n\t"                                        \
	    ".balign 4\n\t"                                                                     \
	    ".long __tracepoint_" #_tp " - .\n\t"                                              \
	    ".popsection");                                                                     \
	int register_trace_##_tp(_tp##_probe_t probe, void *data)                             \
	{                                                                                       \
		return tracepoint_probe_register(&__tracepoint_##_tp, (void *)probe, data);    \
	}                                                                                       \
	int register_trace_prio_##_tp(_tp##_probe_t probe, void *data, int prio)              \
	{                                                                                       \
		return tracepoint_probe_register_prio(&__tracepoint_##_tp, (void *)probe, data, prio); \
	}                                                                                       \
	int unregister_trace_##_tp(_tp##_probe_t probe, void *data)                           \
	{                                                                                       \
		return tracepoint_probe_unregister(&__tracepoint_##_tp, (void *)probe, data);  \
	}                                                                                       \
	}

#define DEFINE_TRACE(_tp, proto, args) DEFINE_TRACE_FN(_tp, nullptr, nullptr, TP_PARAMS(proto), TP_PARAMS(args))
