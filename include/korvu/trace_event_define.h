/* Declaring trace events. An event header describes each event once:
 *
 *   TRACE_EVENT_CLASS(system text, class, TP_PROTO(...), TP_ARGS(...),
 *                     FIELDS_MACRO, TP_ASSIGN(statements), TP_PRINT(format, values))
 *   TRACE_EVENT_INSTANCE(class, event, TP_PROTO(...), TP_ARGS(...))
 *   TRACE_EVENT_INSTANCE_FN(class, event, ..., reg, unreg)
 *                     an instance whose tracepoint calls reg before its
 *                     first probe and unreg after its last
 *   TRACE_EVENT_SINGLE(system text, event, ...as a class...)   a class with its one event
 *   TRACE_EVENT_INSTANCE_PRINT(class, event, TP_PROTO(...), TP_ARGS(...), TP_PRINT(...))
 *                          an event of the class with a print format of its own
 *
 * FIELDS_MACRO is a function-like macro of three parameters (F, A, S)
 * naming the record's fields in order, each once as
 *   F(type, name)          a value
 *   A(type, name, count)   a fixed array (names: char, TASK_COMM_LEN)
 *   S(name, source)        a text copied from the source expression of the arguments
 * The assignment fills the fixed fields through __entry; texts are copied
 * after it. The print values read the record through REC, a text field
 * with __get_str(name), a value by table with
 * __print_symbolic(value, {v, "name"}, ...).
 *
 * In every other file the header declares each event's tracepoint
 * (trace_EVENT() and its registration functions). One file of the owner
 * defines them: it includes <korvu/trace_event_emit.h> and then the
 * event header again, which produces the tracepoint, the record layout,
 * the field table, the probe, the printer and the event call placed in
 * the start-up list. An event header therefore guards its events with
 *   #if !defined(ITS_GUARD) || defined(TRACE_EVENT_EMIT)
 * and keeps anything else under a guard of its own. */
#pragma once

#include <korvu/tracepoint.h>

#define TP_ASSIGN(...) __VA_ARGS__
/* The format text as written and the values as code. */
#define TP_PRINT(fmt, ...) (#fmt ", " #__VA_ARGS__, fmt, __VA_ARGS__)

#define TRACE_EVENT_CLASS(system, cls, proto, args, fields, assign, print)
#define TRACE_EVENT_INSTANCE(cls, name, proto, args) DECLARE_TRACE(name, TP_PARAMS(proto), TP_PARAMS(args))
#define TRACE_EVENT_INSTANCE_FN(cls, name, proto, args, reg, unreg) \
	DECLARE_TRACE(name, TP_PARAMS(proto), TP_PARAMS(args))
#define TRACE_EVENT_INSTANCE_PRINT(cls, name, proto, args, print) \
	DECLARE_TRACE(name, TP_PARAMS(proto), TP_PARAMS(args))
#define TRACE_EVENT_SINGLE(system, name, proto, args, fields, assign, print) \
	TRACE_EVENT_INSTANCE(name, name, TP_PARAMS(proto), TP_PARAMS(args))
