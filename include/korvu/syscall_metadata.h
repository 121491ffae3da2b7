/* What every 64-bit call defined by SYSCALL_DEFINEn records about itself
 * for its trace events: its name, its arguments' types and names, and
 * its two events, "sys_enter_NAME" and "sys_exit_NAME" of system
 * "syscalls". The number is filled in at start-up from the call table. */
#pragma once

#include <korvu/list.h>
#include <korvu/trace_events.h>

/* Builds one static record per system call at compile time and leaves pointers to it where
   start-up code can gather them. __SYSCALL_METADATA turns the call's (type, name) pairs into two
   string arrays, and __SYSCALL_TRACE_EVENTS then defines the record around them. Both events live
   inside the record and point back to it, so code handed only an event can reach the call's number
   and arguments. */
struct syscall_metadata {
	const char *name; /* "sys_" and the call's name */
	/* 0 is a valid call number, so it could not mark an unmapped record. */
	int syscall_nr;	  /* -1 until mapped */
	/* The length of both arrays below, which have no terminator; when it is 0 both pointers are
	   null. */
	int nb_args;
	const char **types;
	const char **args;
	/* Starts as an empty list whose head points at itself, so a record must not be copied or
	   moved. */
	struct list_head enter_fields;
	struct trace_event_call enter_event;
	struct trace_event_call exit_event;
};

extern "C" {
/* One class and one set of print functions per direction are shared by the calls' events; only an
   event's data pointer tells which call it belongs to. */
extern struct trace_event_class event_class_syscall_enter;
extern struct trace_event_class event_class_syscall_exit;
extern struct trace_event_functions enter_syscall_print_funcs;
extern struct trace_event_functions exit_syscall_print_funcs;

void init_ftrace_syscalls(void);
struct syscall_metadata *find_syscall_meta(unsigned long syscall);
bool arch_syscall_match_sym_name(const char *sym, const char *name);
const char *get_syscall_name(int syscall);
}

/* dir is pasted into identifiers and must be enter or exit: (enter, kill) gives "sys_enter_kill",
   event_class_syscall_enter and enter_syscall_print_funcs. */
#define __SYSCALL_EVENT_CALL(dir, sname)                                                             \
	{                                                                                            \
		.list = {}, .class_ = &event_class_syscall_##dir, .name = "sys_" #dir "_" #sname,    \
		.tp = nullptr, .event = {.next = nullptr, .type = 0, .funcs = &dir##_syscall_print_funcs}, \
		.print_fmt = nullptr, .module = nullptr, .refcnt = {}, .data = &__syscall_meta_##sname, \
		.flags = TRACE_EVENT_FL_CAP_ANY,                                                     \
	}

/* The sections hold pointers, not records, so each can be walked as a plain array; a call adds one
   entry to __syscalls_metadata and two to _ftrace_events. Nothing refers to these static pointers
   by name, so __used keeps the compiler from dropping them. */
#define __SYSCALL_TRACE_EVENTS(sname, nb, tnames, anames)                                                   \
	static struct syscall_metadata __syscall_meta_##sname = {                                        \
		.name = "sys_" #sname,                                                                   \
		.syscall_nr = -1,                                                                        \
		.nb_args = nb,                                                                           \
		.types = tnames,                                                                         \
		.args = anames,                                                                          \
		.enter_fields = LIST_HEAD_INIT(__syscall_meta_##sname.enter_fields),                     \
		.enter_event = __SYSCALL_EVENT_CALL(enter, sname),                                       \
		.exit_event = __SYSCALL_EVENT_CALL(exit, sname),                                         \
	};                                                                                               \
	static struct syscall_metadata *__p_syscall_meta_##sname __used __section("__syscalls_metadata") = \
		&__syscall_meta_##sname;                                                                 \
	static struct trace_event_call *__event_enter_##sname __used __section("_ftrace_events") =        \
		&__syscall_meta_##sname.enter_event;                                                     \
	static struct trace_event_call *__event_exit_##sname __used __section("_ftrace_events") =         \
		&__syscall_meta_##sname.exit_event;

/* Type and name texts of the pairs (type, name): the type with its
 * annotations (__user) expanded away. */
#define __SC_TSTR(t, a) __stringify(t)
#define __SC_ASTR(t, a) #a
/* A macro cannot expand itself again, so each count has its own step that handles one pair and
   passes on the rest: __SC_MAP2(__SC_ASTR, pid_t, pid, int, sig) gives "pid", "sig". */
#define __SC_MAP1(m, t, a) m(t, a)
#define __SC_MAP2(m, t, a, ...) m(t, a), __SC_MAP1(m, __VA_ARGS__)
#define __SC_MAP3(m, t, a, ...) m(t, a), __SC_MAP2(m, __VA_ARGS__)
#define __SC_MAP4(m, t, a, ...) m(t, a), __SC_MAP3(m, __VA_ARGS__)
#define __SC_MAP5(m, t, a, ...) m(t, a), __SC_MAP4(m, __VA_ARGS__)
#define __SC_MAP6(m, t, a, ...) m(t, a), __SC_MAP5(m, __VA_ARGS__)

/* nb is pasted onto __SC_MAP, so it must be a literal 1 to 6 and match the number of pairs. */
#define __SYSCALL_METADATA(sname, nb, ...)                                                         \
	static const char *__sc_types_##sname[] = {__SC_MAP##nb(__SC_TSTR, __VA_ARGS__)};        \
	static const char *__sc_args_##sname[] = {__SC_MAP##nb(__SC_ASTR, __VA_ARGS__)};         \
	__SYSCALL_TRACE_EVENTS(sname, nb, __sc_types_##sname, __sc_args_##sname)
/* Without pairs there is nothing to map, so no arrays are defined. */
#define __SYSCALL_METADATA0(sname) __SYSCALL_TRACE_EVENTS(sname, 0, nullptr, nullptr)
