/* Defines the events of the event header included next (see
 * <korvu/trace_event_define.h>). Included by one file per owner, after
 * the header's first inclusion and before its second. */
#include <korvu/string.h>
#include <korvu/trace_event_define.h>
#include <korvu/trace_events.h>
#include <type_traits>

#define TRACE_EVENT_EMIT

#undef TRACE_EVENT_CLASS
#undef TRACE_EVENT_INSTANCE
#undef TRACE_EVENT_INSTANCE_PRINT
#undef TRACE_EVENT_INSTANCE_FN
#undef TRACE_EVENT_SINGLE

#ifndef __TEV_HELPERS
#define __TEV_HELPERS

#define __TEV_XSTR(x) #x
#define __TEV_STR(x) __TEV_XSTR(x)
#define __TEV_FMT_TEXT(text, ...) text
#define __TEV_PRINTF(iter, print) __TEV_PRINTF2(iter, TP_PARAMS print)
#define __TEV_PRINTF2(...) __TEV_PRINTF3(__VA_ARGS__)
#define __TEV_PRINTF3(iter, text, fmt, ...) trace_event_printf(iter, fmt "\n", __VA_ARGS__)

/* The record layout. */
#define __TEV_RAW_F(t, n) t n;
#define __TEV_RAW_A(t, n, cnt) t n[cnt];
#define __TEV_RAW_S(n, src) u32 __data_loc_##n;

/* The data-location words and their sources, on the writer's stack. */
#define __TEV_NONE_F(t, n)
#define __TEV_NONE_A(t, n, cnt)
#define __TEV_OFF_S(n, src) \
	u32 n;              \
	const char *n##_src;

/* The field table, in declaration order. */
#define __TEV_DESC_F(t, n)                                                                                    \
	{.type = #t, .name = #n, .size = (int)sizeof(t), .align = (int)alignof(t),                             \
	 .is_signed = std::is_signed_v<t>, .needs_test = 0, .filter_type = FILTER_OTHER, .len = 0,          \
	 .define_fields = nullptr},
#define __TEV_DESC_A(t, n, cnt)                                                                               \
	{.type = #t "[" __TEV_STR(cnt) "]", .name = #n, .size = (int)(sizeof(t) * (cnt)),                     \
	 .align = (int)alignof(t), .is_signed = std::is_signed_v<t>, .needs_test = 0,                          \
	 .filter_type = FILTER_OTHER, .len = (cnt), .define_fields = nullptr},
#define __TEV_DESC_S(n, src)                                                                                  \
	{.type = "__data_loc char[]", .name = #n, .size = 4, .align = 4, .is_signed = 0, .needs_test = 0,   \
	 .filter_type = FILTER_OTHER, .len = 0, .define_fields = nullptr},

/* Each text's length once: the copy reuses it and its source pointer. A
 * null source is stored as "(null)". */
#define __TEV_SIZE_S(n, src)                                                                               \
	{                                                                                                     \
		const char *__s = (src);                                                                      \
		if (!__s)                                                                                     \
			__s = "(null)";                                                                       \
		u32 __len = (u32)strlen(__s) + 1;                                                             \
		__offs->n = (__fixed + __total) | (__len << 16);                                              \
		__offs->n##_src = __s;                                                                     \
		__total += __len;                                                                             \
	}
#define __TEV_COPY_S(n, src)                                                                               \
	{                                                                                                     \
		u32 __loc = __offs.n;                                                                      \
		char *__dst = (char *)__entry + (__loc & 0xffff);                                             \
		__entry->__data_loc_##n = __loc;                                                              \
		memcpy(__dst, __offs.n##_src, (__loc >> 16) - 1);                                          \
		__dst[(__loc >> 16) - 1] = '\0';                                                              \
	}

/* Print helpers: the text of a string field, a value's name by table. */
#define __get_str(field) ((const char *)REC + (REC->__data_loc_##field & 0xffff))
/* Table values may be negative (an enumeration's -1): they are kept as
 * signed words of the same layout and compared as the value's bits. */
struct trace_print_syms_signed {
	long mask;
	const char *name;
};
static_assert(sizeof(struct trace_print_syms_signed) == sizeof(struct trace_print_flags));
#define __print_symbolic(value, ...)                                                                        \
	({                                                                                                    \
		static const struct trace_print_syms_signed __syms[] = {__VA_ARGS__, {0, nullptr}};           \
		trace_print_symbols_seq(p, (unsigned long)(value),                                            \
					reinterpret_cast<const struct trace_print_flags *>(__syms));          \
	})

/* The printer of records of class cls, named after out, with its format
 * text. */
#define __TEV_PRINTER(out, cls, print)                                                                        \
	static enum print_line_t trace_raw_output_##out(struct trace_iterator *iter, int flags,               \
							struct trace_event *trace_event)                      \
	{                                                                                                     \
		[[maybe_unused]] struct trace_seq *p = &iter->tmp_seq;                                        \
		[[maybe_unused]] const struct trace_event_raw_##cls *REC =                                    \
			(const struct trace_event_raw_##cls *)iter->ent;                                      \
		enum print_line_t ret = trace_raw_output_prep(iter, trace_event);                             \
                                                                                                              \
		if (ret != TRACE_TYPE_HANDLED)                                                                \
			return ret;                                                                           \
		__TEV_PRINTF(iter, print);                                                                    \
		return trace_handle_return(&iter->seq);                                                       \
	}                                                                                                     \
	static struct trace_event_functions trace_event_type_funcs_##out = {                                  \
		.trace = trace_raw_output_##out, .raw = nullptr, .hex = nullptr, .binary = nullptr};          \
	static char print_fmt_##out[] = __TEV_FMT_TEXT print;

/* The tracepoint and event call of ev, of class cls, printed by out. */
#define __TEV_CALL_FN(cls, ev, out, proto, args, reg, unreg)                                                \
	DEFINE_TRACE_FN(ev, reg, unreg, TP_PARAMS(proto), TP_PARAMS(args));                                 \
	static_assert(std::is_same_v<decltype(&trace_event_raw_event_##cls), ev##_probe_t>,                 \
		      "the class's probe takes the tracepoint's arguments");                                 \
	static struct trace_event_call event_##ev = {                                                       \
		.list = LIST_HEAD_INIT(event_##ev.list),                                                    \
		.class_ = &event_class_##cls,                                                                 \
		.name = nullptr,                                                                              \
		.tp = &__tracepoint_##ev,                                                                   \
		.event = {.next = nullptr, .type = 0, .funcs = &trace_event_type_funcs_##out},                \
		.print_fmt = print_fmt_##out,                                                                 \
		.flags = TRACE_EVENT_FL_TRACEPOINT,                                                           \
	};                                                                                                    \
	static struct trace_event_call *__event_##ev __used __section("_ftrace_events") = &event_##ev;
#define __TEV_CALL(cls, ev, out, proto, args) \
	__TEV_CALL_FN(cls, ev, out, TP_PARAMS(proto), TP_PARAMS(args), nullptr, nullptr)

#endif

#define TRACE_EVENT_CLASS(sys_name, cls, proto, args, field_list, assign, print)                                    \
	struct trace_event_raw_##cls {                                                                        \
		struct trace_entry ent;                                                                       \
		field_list(__TEV_RAW_F, __TEV_RAW_A, __TEV_RAW_S) char __data[];                                  \
	};                                                                                                    \
	struct trace_event_data_offsets_##cls {                                                               \
		field_list(__TEV_NONE_F, __TEV_NONE_A, __TEV_OFF_S)                                               \
	};                                                                                                    \
	static const struct trace_event_fields trace_event_fields_##cls[] = {                                 \
		field_list(__TEV_DESC_F, __TEV_DESC_A, __TEV_DESC_S){}};                                          \
	static inline int trace_event_get_offsets_##cls(struct trace_event_data_offsets_##cls *__offs, proto) \
	{                                                                                                     \
		const u32 __fixed = (u32)sizeof(struct trace_event_raw_##cls);                                \
		u32 __total = 0;                                                                              \
		(void)__fixed;                                                                                \
		field_list(__TEV_NONE_F, __TEV_NONE_A, __TEV_SIZE_S) return (int)__total;                         \
	}                                                                                                     \
	static void trace_event_raw_event_##cls(void *__data, proto)                                          \
	{                                                                                                     \
		struct trace_event_file *trace_file = (struct trace_event_file *)__data;                      \
		struct trace_event_data_offsets_##cls __offs;                                                 \
		struct trace_event_buffer fbuffer = {};                                                       \
		struct trace_event_raw_##cls *__entry;                                                        \
                                                                                                              \
		if (trace_trigger_soft_disabled(trace_file))                                                  \
			return;                                                                               \
		int __dsize = trace_event_get_offsets_##cls(&__offs, args);                                   \
		__entry = (struct trace_event_raw_##cls *)trace_event_buffer_reserve(                         \
			&fbuffer, trace_file, sizeof(*__entry) + (unsigned long)__dsize);                      \
		if (!__entry)                                                                                 \
			return;                                                                               \
		{assign}                                                                                      \
		field_list(__TEV_NONE_F, __TEV_NONE_A, __TEV_COPY_S) trace_event_buffer_commit(&fbuffer);         \
	}                                                                                                     \
	__TEV_PRINTER(cls, cls, print)                                                                        \
	static struct trace_event_class event_class_##cls = {                                                 \
		.system = sys_name,                                                                             \
		.probe = (void *)trace_event_raw_event_##cls,                                                 \
		.perf_probe = nullptr,                                                                        \
		.reg = trace_event_reg,                                                                       \
		.fields_array = trace_event_fields_##cls,                                                     \
		.get_fields = nullptr,                                                                        \
		.fields = LIST_HEAD_INIT(event_class_##cls.fields),                                           \
		.raw_init = trace_event_raw_init,                                                             \
	};

#define TRACE_EVENT_INSTANCE(cls, ev, proto, args) __TEV_CALL(cls, ev, cls, TP_PARAMS(proto), TP_PARAMS(args))
#define TRACE_EVENT_INSTANCE_FN(cls, ev, proto, args, reg, unreg) \
	__TEV_CALL_FN(cls, ev, cls, TP_PARAMS(proto), TP_PARAMS(args), reg, unreg)

/* The class's record and probe, this event's own printer and format. */
#define TRACE_EVENT_INSTANCE_PRINT(cls, ev, proto, args, print) \
	__TEV_PRINTER(ev, cls, print)                            \
	__TEV_CALL(cls, ev, ev, TP_PARAMS(proto), TP_PARAMS(args))

#define TRACE_EVENT_SINGLE(sys_name, ev, proto, args, field_list, assign, print)                                  \
	TRACE_EVENT_CLASS(sys_name, ev, TP_PARAMS(proto), TP_PARAMS(args), field_list, TP_PARAMS(assign), print)  \
	TRACE_EVENT_INSTANCE(ev, ev, TP_PARAMS(proto), TP_PARAMS(args))
