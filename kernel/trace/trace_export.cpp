// The "ftrace" event system: one event per record kind of the tracing
// core, so that the record layouts the tracers write can be read from
// each event's "format" file. The tracers write these records
// themselves; the events are never switched on. The print event alone
// takes registration requests, so that triggers can hang on it and
// fire at marker writes.
#include <korvu/compiler.h>
#include <korvu/list.h>
#include <korvu/trace.h>
#include <korvu/trace_events.h>

#include <type_traits>

// Builds the static tables that describe each kind of trace record to the event code: a field
// list, an event class, a print format and an event call. The field macros produce the rows of the
// list and FTRACE_ENTRY joins them with the rest. A pointer to the finished call goes into the
// _ftrace_events section, so the calls can be found there without a list of names. The rows hold a
// size and an alignment but no offset, so their order and types have to follow the real layout of
// the record.
#define FTRACE_FIELD(t, n)                                                                                    \
	{.type = #t, .name = #n, .size = (int)sizeof(t), .align = (int)alignof(t),                             \
	 .is_signed = std::is_signed_v<t>, .needs_test = 0, .filter_type = FILTER_OTHER, .len = 0,          \
	 .define_fields = nullptr},
/* A variable tail: no size of its own. */
#define FTRACE_TAIL(t, n)                                                                                     \
	{.type = #t "[]", .name = #n, .size = 0, .align = (int)alignof(t), .is_signed = std::is_signed_v<t>,   \
	 .needs_test = 0, .filter_type = FILTER_OTHER, .len = 0, .define_fields = nullptr},
// The record holds the pointer itself and not the characters, hence the fixed 8 bytes of a 64-bit
// pointer. FILTER_PTR_STRING sets this row apart from those of the other two field macros, which
// are FILTER_OTHER.
#define FTRACE_STRING(n)                                                                                      \
	{.type = "const char *", .name = #n, .size = 8, .align = 8, .is_signed = 0, .needs_test = 0,          \
	 .filter_type = FILTER_PTR_STRING, .len = 0, .define_fields = nullptr},
// The array carries no count, so a row whose type is null marks its end.
#define FTRACE_FIELDS_END {.type = nullptr}

// The field macros end in a comma of their own, so field_list is written as macros side by side
// and the end row follows directly. The event name is pasted into the names of the objects and
// also becomes the string in .name, so it has to be a valid identifier and unique in this file.
// The list heads start out empty by pointing at themselves, which is why their initialisers name
// the object being defined. __used keeps the pointer, which no code refers to by name, from being
// dropped.
#define FTRACE_ENTRY(ev, record_type, reg_fn, field_list, fmt)                                                   \
	static const struct trace_event_fields ftrace_fields_##ev[] = {field_list FTRACE_FIELDS_END};                \
	static struct trace_event_class event_class_ftrace_##ev = {                                              \
		.system = "ftrace",                                                                             \
		.probe = nullptr,                                                                               \
		.perf_probe = nullptr,                                                                          \
		.reg = reg_fn,                                                                                  \
		.fields_array = ftrace_fields_##ev,                                                             \
		.get_fields = nullptr,                                                                          \
		.fields = LIST_HEAD_INIT(event_class_ftrace_##ev.fields),                                       \
		.raw_init = nullptr,                                                                            \
	};                                                                                                        \
	static char print_fmt_ftrace_##ev[] = fmt;                                                               \
	static struct trace_event_call event_##ev = {                                                            \
		.list = LIST_HEAD_INIT(event_##ev.list),                                                        \
		.class_ = &event_class_ftrace_##ev,                                                             \
		.name = #ev,                                                                                    \
		.tp = nullptr,                                                                                  \
		.event = {.next = nullptr, .type = record_type, .funcs = nullptr},                              \
		.print_fmt = print_fmt_ftrace_##ev,                                                             \
		.flags = TRACE_EVENT_FL_IGNORE_ENABLE,                                                          \
	};                                                                                                        \
	static struct trace_event_call *__event_##ev __used __section("_ftrace_events") = &event_##ev;

extern "C" {

// Answers 0, success, to whatever request type comes in and leaves call and data alone, so a
// registration has no effect here that a later unregistration would have to undo.
int ftrace_event_register(struct trace_event_call *call, enum trace_reg type, void *data) { return 0; }

} // extern "C"

// The format text is the source of a print call's arguments, so its inner quotes are escaped:
// first the quoted format, then the values, with REC standing for the record. The expansion names
// the call event_function, and ftrace_event_is_function compares against the address of that one
// object, so renaming this entry breaks that test. Casts fit a field to its conversion, as (void
// *) does for %ps.
FTRACE_ENTRY(function, TRACE_FN, nullptr,
	     FTRACE_FIELD(unsigned long, ip) FTRACE_FIELD(unsigned long, parent_ip),
	     "\" %ps <-- %ps\", (void *)REC->ip, (void *)REC->parent_ip")

FTRACE_ENTRY(funcgraph_entry, TRACE_GRAPH_ENT, nullptr,
	     FTRACE_FIELD(unsigned long, func) FTRACE_FIELD(int, depth),
	     "\"--> %ps (%d)\", (void *)REC->func, REC->depth")

FTRACE_ENTRY(funcgraph_exit, TRACE_GRAPH_RET, nullptr,
	     FTRACE_FIELD(unsigned long, func) FTRACE_FIELD(int, depth) FTRACE_FIELD(unsigned int, overrun)
		     FTRACE_FIELD(unsigned long long, calltime) FTRACE_FIELD(unsigned long long, rettime),
	     "\"<-- %ps (%d) (start: %llx  end: %llx) over: %d\", (void *)REC->func, REC->depth, REC->calltime, "
	     "REC->rettime, REC->overrun")

FTRACE_ENTRY(kernel_stack, TRACE_STACK, nullptr, FTRACE_FIELD(int, size) FTRACE_TAIL(unsigned long, caller),
	     "\"\\t=> %ps\\n\\t=> %ps\\n\\t=> %ps\\n\", (void *)REC->caller[0], (void *)REC->caller[1], "
	     "(void *)REC->caller[2]")

FTRACE_ENTRY(bprint, TRACE_BPRINT, nullptr,
	     FTRACE_FIELD(unsigned long, ip) FTRACE_STRING(fmt) FTRACE_TAIL(u32, buf),
	     "\"%ps: %s\", (void *)REC->ip, REC->fmt")

FTRACE_ENTRY(print, TRACE_PRINT, ftrace_event_register, FTRACE_FIELD(unsigned long, ip) FTRACE_TAIL(char, buf),
	     "\"%ps: %s\", (void *)REC->ip, REC->buf")

FTRACE_ENTRY(raw_data, TRACE_RAW_DATA, nullptr, FTRACE_FIELD(unsigned int, id) FTRACE_TAIL(char, buf),
	     "\"id:%04x %08x\", REC->id, (int)REC->buf[0]")

FTRACE_ENTRY(bputs, TRACE_BPUTS, nullptr, FTRACE_FIELD(unsigned long, ip) FTRACE_STRING(str),
	     "\"%ps: %s\", (void *)REC->ip, REC->str")

FTRACE_ENTRY(mmiotrace_rw, TRACE_MMIO_RW, nullptr,
	     FTRACE_FIELD(u64, phys) FTRACE_FIELD(unsigned long, value) FTRACE_FIELD(unsigned long, pc)
		     FTRACE_FIELD(int, map_id) FTRACE_FIELD(unsigned char, opcode) FTRACE_FIELD(unsigned char, width),
	     "\"%lx %lx %lx %d %x %x\", (unsigned long)REC->phys, REC->value, REC->pc, REC->map_id, REC->opcode, "
	     "REC->width")

FTRACE_ENTRY(mmiotrace_map, TRACE_MMIO_MAP, nullptr,
	     FTRACE_FIELD(u64, phys) FTRACE_FIELD(unsigned long, virt) FTRACE_FIELD(unsigned long, len)
		     FTRACE_FIELD(int, map_id) FTRACE_FIELD(unsigned char, opcode),
	     "\"%lx %lx %lx %d %x\", (unsigned long)REC->phys, REC->virt, REC->len, REC->map_id, REC->opcode")

FTRACE_ENTRY(func_repeats, TRACE_FUNC_REPEATS, nullptr,
	     FTRACE_FIELD(unsigned long, ip) FTRACE_FIELD(unsigned long, parent_ip) FTRACE_FIELD(u16, count)
		     FTRACE_FIELD(u16, top_delta_ts) FTRACE_FIELD(u32, bottom_delta_ts),
	     "\" %ps <-%ps\\t(repeats:%u  delta: -%llu)\", (void *)REC->ip, (void *)REC->parent_ip, REC->count, "
	     "((unsigned long long)REC->top_delta_ts << 32) | REC->bottom_delta_ts")

extern "C" bool ftrace_event_is_function(struct trace_event_call *call) { return call == &event_function; }
