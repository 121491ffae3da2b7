// In-kernel tests of trace events: a test event made by the definition
// macros stores its texts after the fixed record with the right
// data-location words ("(null)" for a missing one) and prints them; its
// fields lie at their natural offsets; soft mode keeps an event's probe
// registered until its last soft user leaves; an instance made for some
// systems has files for those only; an enabled dynamic event cannot be
// removed.
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/mutex.h>
#include <korvu/preempt.h>
#include <korvu/ring_buffer.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/trace_event_define.h>
#include <korvu/trace_events.h>

#include "trace_ktest.h"

#define KTEST_STRINGS_FIELDS(F, A, S) \
	F(int, v)                     \
	S(a, a)                       \
	S(b, b)

#define KTEST_EVENTS                                                                                      \
	TRACE_EVENT_SINGLE("ktest", ktest_strings, TP_PROTO(int v, const char *a, const char *b),         \
			   TP_ARGS(v, a, b), KTEST_STRINGS_FIELDS, TP_ASSIGN(__entry->v = v;),            \
			   TP_PRINT("v=%d a=%s b=%s", REC->v, __get_str(a), __get_str(b)))

KTEST_EVENTS
#include <korvu/trace_event_emit.h>
KTEST_EVENTS

namespace {

struct trace_event_file *file_of(struct trace_array *tr, const char *system, const char *event)
{
	mutex_lock(&event_mutex);
	struct trace_event_file *file = find_event_file(tr, system, event);
	mutex_unlock(&event_mutex);
	return file;
}

int enable(struct trace_event_file *file, int on, int soft)
{
	mutex_lock(&event_mutex);
	int ret = __ftrace_event_enable_disable(file, on, soft);
	mutex_unlock(&event_mutex);
	return ret;
}

bool flag(struct trace_event_file *file, unsigned long bit) { return READ_ONCE(file->flags) & bit; }

/* Writes with the processor held, so that every record lands in one
 * buffer. */
void write_strings(int v, const char *a, const char *b)
{
	preempt_disable();
	trace_ktest_strings(v, a, b);
	preempt_enable();
}

} // namespace

KTEST(trace, events_texts_follow_the_fixed_record)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_events", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	struct trace_event_file *file = file_of(tr, "ktest", "ktest_strings");
	KTEST_ASSERT_NE(t, file, nullptr);
	KTEST_EXPECT_EQ(t, sizeof(struct trace_event_raw_ktest_strings), 20UL);
	KTEST_ASSERT_EQ(t, enable(file, 1, 0), 0);

	int cpu = get_cpu();
	trace_ktest_strings(7, "abc", "defgh");
	trace_ktest_strings(8, nullptr, "x");
	put_cpu();
	KTEST_EXPECT_EQ(t, enable(file, 0, 0), 0);

	struct {
		int v;
		u32 a, b;
		unsigned int len;
		const char *ta, *tb;
	} want[] = {
		{7, 20 | 4 << 16, 24 | 6 << 16, 30, "abc", "defgh"},
		{8, 20 | 7 << 16, 27 | 2 << 16, 29, "(null)", "x"},
	};
	for (auto &w : want) {
		u64 ts;
		unsigned long lost;
		struct ring_buffer_event *e = ring_buffer_consume(tr->array_buffer.buffer, cpu, &ts, &lost);
		KTEST_ASSERT_NE(t, e, nullptr);
		auto *rec = (struct trace_event_raw_ktest_strings *)ring_buffer_event_data(e);
		KTEST_EXPECT_EQ(t, rec->ent.type, event_ktest_strings.event.type);
		KTEST_EXPECT_EQ(t, rec->ent.pid, current->pid);
		KTEST_EXPECT_GE(t, ring_buffer_event_length(e), w.len);
		KTEST_EXPECT_EQ(t, rec->v, w.v);
		KTEST_EXPECT_EQ(t, rec->__data_loc_a, w.a);
		KTEST_EXPECT_EQ(t, rec->__data_loc_b, w.b);
		KTEST_EXPECT_EQ(t, strcmp((char *)rec + (w.a & 0xffff), w.ta), 0);
		KTEST_EXPECT_EQ(t, strcmp((char *)rec + (w.b & 0xffff), w.tb), 0);
	}

	/* The printer shows the texts by their words. */
	KTEST_ASSERT_EQ(t, enable(file, 1, 0), 0);
	write_strings(9, "left", nullptr);
	KTEST_EXPECT_EQ(t, enable(file, 0, 0), 0);
	unsigned long n;
	char *text = trace_ktest::drain_text(t, tr, &n);
	KTEST_ASSERT_NE(t, text, nullptr);
	KTEST_EXPECT_EQ(t, n, 1UL);
	KTEST_EXPECT_NE(t, strstr(text, "ktest_strings: v=9 a=left b=(null)\n"), nullptr);
	kfree(text);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

KTEST(trace, events_fields_at_natural_offsets)
{
	/* A field list of one call made by hand: an 8-byte field after a
	 * 4-byte one at offset 8 goes to 16, and the record ends at 24. */
	static const struct trace_event_fields fields[] = {
		{.type = "u32", .name = "a", .size = 4, .align = 4},
		{.type = "u64", .name = "b", .size = 8, .align = 8},
		{},
	};
	static struct trace_event_class cls = {
		.system = "ktest",
		.fields_array = fields,
		.fields = LIST_HEAD_INIT(cls.fields),
	};
	struct trace_event_call call = {};
	call.class_ = &cls;
	call.name = (char *)"ktest_hand";
	KTEST_ASSERT_EQ(t, event_define_fields(&call), 0);
	KTEST_EXPECT_EQ(t, trace_event_get_offsets(&call), 24);
	struct ftrace_event_field *b = trace_find_event_field(&call, (char *)"b");
	KTEST_ASSERT_NE(t, b, nullptr);
	KTEST_EXPECT_EQ(t, b->offset, 16);
	/* Common and generic fields are found by name too. */
	struct ftrace_event_field *pid = trace_find_event_field(&call, (char *)"common_pid");
	KTEST_ASSERT_NE(t, pid, nullptr);
	KTEST_EXPECT_EQ(t, pid->offset, 4);
	KTEST_EXPECT_EQ(t, pid->is_signed, 1U);
	struct ftrace_event_field *cpu = trace_find_event_field(&call, (char *)"cpu");
	KTEST_ASSERT_NE(t, cpu, nullptr);
	KTEST_EXPECT_EQ(t, cpu->filter_type, FILTER_CPU);
	KTEST_EXPECT_EQ(t, trace_find_event_field(&call, (char *)"c"), nullptr);
	trace_destroy_fields(&call);
	KTEST_EXPECT(t, list_empty(&cls.fields));

	/* The generated field table of the test event. */
	struct ftrace_event_field *s = trace_find_event_field(&event_ktest_strings, (char *)"b");
	KTEST_ASSERT_NE(t, s, nullptr);
	KTEST_EXPECT_EQ(t, s->offset, 16);
	KTEST_EXPECT_EQ(t, s->filter_type, FILTER_DYN_STRING);

	static const struct {
		const char *type;
		int want;
	} types[] = {
		{"__data_loc char[]", FILTER_DYN_STRING},   {"__data_loc cpumask_t", FILTER_CPUMASK},
		{"__rel_loc char[]", FILTER_RDYN_STRING},   {"char[16]", FILTER_STATIC_STRING},
		{"const char *", FILTER_PTR_STRING},        {"char *", FILTER_PTR_STRING},
		{"unsigned char", FILTER_OTHER},            {"int[4]", FILTER_OTHER},
	};
	for (const auto &c : types)
		KTEST_EXPECT_EQ(t, filter_assign_type(c.type), c.want);
}

KTEST(trace, events_soft_mode_keeps_the_probe)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_soft", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	struct trace_event_file *file = file_of(tr, "ktest", "ktest_strings");
	KTEST_ASSERT_NE(t, file, nullptr);
	struct trace_buffer *buf = tr->array_buffer.buffer;

	/* Two soft users: registered, silent. */
	KTEST_EXPECT_EQ(t, enable(file, 1, 1), 0);
	KTEST_EXPECT_EQ(t, enable(file, 1, 1), 0);
	KTEST_EXPECT(t, flag(file, EVENT_FILE_FL_ENABLED));
	KTEST_EXPECT(t, flag(file, EVENT_FILE_FL_SOFT_MODE));
	KTEST_EXPECT(t, flag(file, EVENT_FILE_FL_SOFT_DISABLED));
	write_strings(1, "a", "b");
	KTEST_EXPECT_EQ(t, ring_buffer_entries(buf), 0UL);
	/* One leaves: still registered in soft mode. */
	KTEST_EXPECT_EQ(t, enable(file, 0, 1), 0);
	KTEST_EXPECT(t, flag(file, EVENT_FILE_FL_ENABLED));
	KTEST_EXPECT(t, flag(file, EVENT_FILE_FL_SOFT_MODE));
	/* A plain enable makes it record; a plain disable in soft mode only
	 * silences it. */
	KTEST_EXPECT_EQ(t, enable(file, 1, 0), 0);
	KTEST_EXPECT(t, !flag(file, EVENT_FILE_FL_SOFT_DISABLED));
	write_strings(2, "a", "b");
	KTEST_EXPECT_EQ(t, ring_buffer_entries(buf), 1UL);
	KTEST_EXPECT_EQ(t, enable(file, 0, 0), 0);
	KTEST_EXPECT(t, flag(file, EVENT_FILE_FL_ENABLED));
	KTEST_EXPECT(t, flag(file, EVENT_FILE_FL_SOFT_DISABLED));
	write_strings(3, "a", "b");
	KTEST_EXPECT_EQ(t, ring_buffer_entries(buf), 1UL);
	/* The last soft user leaves while the event is soft-disabled: the
	 * probe goes. */
	KTEST_EXPECT_EQ(t, enable(file, 0, 1), 0);
	KTEST_EXPECT(t, !flag(file, EVENT_FILE_FL_ENABLED));
	KTEST_EXPECT(t, !flag(file, EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_SOFT_DISABLED));

	/* A plain enable under a soft user survives the soft user's leaving. */
	KTEST_EXPECT_EQ(t, enable(file, 1, 1), 0);
	KTEST_EXPECT_EQ(t, enable(file, 1, 0), 0);
	KTEST_EXPECT_EQ(t, enable(file, 0, 1), 0);
	KTEST_EXPECT(t, flag(file, EVENT_FILE_FL_ENABLED));
	KTEST_EXPECT(t, !flag(file, EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_SOFT_DISABLED));
	KTEST_EXPECT_EQ(t, enable(file, 0, 0), 0);
	KTEST_EXPECT(t, !flag(file, EVENT_FILE_FL_ENABLED));
	/* Only 0 and 1 mean anything. */
	KTEST_EXPECT_EQ(t, enable(file, 2, 0), 0);
	KTEST_EXPECT(t, !flag(file, EVENT_FILE_FL_ENABLED));
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

KTEST(trace, events_instance_for_some_systems)
{
	static const struct {
		const char *systems;
		bool sched, irq, ktest;
	} cases[] = {
		{"sched,irq", true, true, false},
		{"irq sched", true, true, false},
		{"sch", false, false, false},
		{"ktest", false, false, true},
	};
	for (const auto &c : cases) {
		struct trace_array *tr = trace_array_get_by_name("ktest_systems", c.systems);
		KTEST_ASSERT_NE(t, tr, nullptr);
		KTEST_EXPECT_EQ(t, file_of(tr, "sched", "sched_switch") != nullptr, c.sched);
		KTEST_EXPECT_EQ(t, file_of(tr, "irq", "irq_handler_entry") != nullptr, c.irq);
		KTEST_EXPECT_EQ(t, file_of(tr, "ktest", "ktest_strings") != nullptr, c.ktest);
		KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
	}
}

namespace {

int hand_reg(struct trace_event_call *call, enum trace_reg type, void *data) { return 0; }

struct trace_event_functions hand_funcs;

} // namespace

KTEST(trace, events_enabled_dynamic_event_stays)
{
	static struct trace_event_class cls = {
		.system = "ktest_dyn",
		.reg = hand_reg,
		.fields = LIST_HEAD_INIT(cls.fields),
		.raw_init = trace_event_raw_init,
	};
	struct trace_event_call *call = (struct trace_event_call *)kzalloc(sizeof(*call), GFP_KERNEL);
	KTEST_ASSERT_NE(t, call, nullptr);
	call->class_ = &cls;
	call->name = (char *)"ktest_dynamic";
	call->flags = TRACE_EVENT_FL_DYNAMIC;
	call->event.funcs = &hand_funcs;
	call->print_fmt = (char *)"\"\"";
	mutex_lock(&event_mutex);
	int ret = trace_add_event_call(call);
	mutex_unlock(&event_mutex);
	KTEST_ASSERT_EQ(t, ret, 0);
	KTEST_EXPECT_NE(t, call->event.type, 0);

	struct trace_event_file *file = file_of(&global_trace, "ktest_dyn", "ktest_dynamic");
	KTEST_ASSERT_NE(t, file, nullptr);
	KTEST_EXPECT_EQ(t, enable(file, 1, 0), 0);
	mutex_lock(&event_mutex);
	ret = trace_remove_event_call(call);
	mutex_unlock(&event_mutex);
	KTEST_EXPECT_EQ(t, ret, -EBUSY);
	KTEST_EXPECT(t, !global_trace.clear_trace);
	KTEST_EXPECT_NE(t, file_of(&global_trace, "ktest_dyn", "ktest_dynamic"), nullptr);

	KTEST_EXPECT_EQ(t, enable(file, 0, 0), 0);
	mutex_lock(&event_mutex);
	ret = trace_remove_event_call(call);
	mutex_unlock(&event_mutex);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, file_of(&global_trace, "ktest_dyn", "ktest_dynamic"), nullptr);
	/* The removal marked the top level for emptying, as it had been
	 * enabled. */
	KTEST_EXPECT(t, global_trace.clear_trace);
	global_trace.clear_trace = false;
	kfree(call);
}
