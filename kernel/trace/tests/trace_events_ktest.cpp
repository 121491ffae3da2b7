// In-kernel tests of trace events: a test event made by the definition
// macros stores its texts after the fixed record with the right
// data-location words ("(null)" for a missing one) and prints them; its
// fields lie at their natural offsets; soft mode keeps an event's probe
// registered until its last soft user leaves; an instance made for some
// systems has files for those only; an enabled dynamic event cannot be
// removed; filter expressions keep the records they should, and bad ones
// are refused with their report; a filter on the write path drops what
// it rejects, and a subsystem filter sets where its fields exist;
// triggers act (counted, filtered, one of a kind per event) and an
// enable_event trigger releases its soft-disabled target when it fires;
// records of a filtered event in soft mode are built in a staging page,
// so a rejected one never reaches the ring; "tp_printk" copies kept
// records to the console; the power, runtime-PM and error-report events
// store and print what they should, and so do the interrupt events
// (a nameless handler as "(null)", its result as handled or unhandled,
// the soft-interrupt kind by name), with softirq_raise seen before the
// pending bit is set; the work-queue events follow an item from queueing
// to the end of its function, which they name as it ran even when the
// function changed the item; the timer events print a timer's CPU, bucket
// index and flag letters, and clocks, modes and tick dependencies by name;
// the timer migration events print a group's level, node and new state
// and a CPU's wake-up.
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/device.h>
#include <korvu/ktest.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/preempt.h>
#include <korvu/ring_buffer.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/trace.h>
#include <korvu/trace_event_define.h>
#include <korvu/trace_events.h>

#include <arch/hardirq.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>
#include <trace/events/error_report.h>
#include <trace/events/irq.h>
#include <trace/events/timer.h>
#include <trace/events/timer_migration.h>
#include <korvu/tmigr.h>
#include <korvu/hrtimer.h>
#include <korvu/jiffies.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>
#include <trace/events/power.h>
#include <trace/events/rpm.h>

#include "../trace_internal.h"
#include "trace_ktest.h"

#define KTEST_STRINGS_FIELDS(F, A, S) \
	F(int, v)                     \
	S(a, a)                       \
	S(b, b)

#define KTEST_VALUES_FIELDS(F, A, S) \
	F(int, s)                     \
	F(unsigned int, u)            \
	F(u64, big)                   \
	A(char, name, 16)             \
	S(path, path)

#define KTEST_EVENTS                                                                                      \
	TRACE_EVENT_SINGLE("ktest", ktest_strings, TP_PROTO(int v, const char *a, const char *b),         \
			   TP_ARGS(v, a, b), KTEST_STRINGS_FIELDS, TP_ASSIGN(__entry->v = v;),            \
			   TP_PRINT("v=%d a=%s b=%s", REC->v, __get_str(a), __get_str(b)))                \
	TRACE_EVENT_SINGLE("ktest", ktest_values,                                                         \
			   TP_PROTO(int s, unsigned int u, u64 big, const char *name, const char *path),  \
			   TP_ARGS(s, u, big, name, path), KTEST_VALUES_FIELDS,                           \
			   TP_ASSIGN(__entry->s = s; __entry->u = u; __entry->big = big;                  \
				     strscpy(__entry->name, name, 16);),                                  \
			   TP_PRINT("s=%d u=%u big=%llu name=%s path=%s", REC->s, REC->u,                 \
				    (unsigned long long)REC->big, REC->name, __get_str(path)))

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

/* Switches every event of the list on or off in one system of tr. */
template <size_t N>
void enable_events(struct ktest *t, struct trace_array *tr, const char *system, const char *const (&events)[N], int on)
{
	for (const char *e : events) {
		struct trace_event_file *file = file_of(tr, system, e);

		KTEST_EXPECT_NE(t, file, nullptr);
		if (file)
			KTEST_EXPECT_EQ(t, enable(file, on, 0), 0);
	}
}

/* Disables the events and returns the instance's text. */
template <size_t N>
char *stop_and_drain(struct ktest *t, struct trace_array *tr, const char *system, const char *const (&events)[N])
{
	unsigned long n;

	enable_events(t, tr, system, events, 0);
	return trace_ktest::drain_text(t, tr, &n);
}

/* Each of the lines is somewhere in the drained text. */
template <size_t N> void expect_lines(struct ktest *t, const char *out, const char *const (&lines)[N])
{
	for (const char *line : lines) {
		if (!strstr(out, line))
			pr_info("missing: %s", line);
		KTEST_EXPECT_NE(t, strstr(out, line), nullptr);
	}
}

/* Stops the events, checks that the instance's text holds each line and
 * destroys the instance. */
template <size_t N, size_t M>
void finish_events(struct ktest *t, struct trace_array *tr, const char *system, const char *const (&events)[N],
		   const char *const (&lines)[M])
{
	char *out = stop_and_drain(t, tr, system, events);

	KTEST_EXPECT_NE(t, out, nullptr);
	if (out)
		expect_lines(t, out, lines);
	kfree(out);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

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

namespace {

/* A record of ktest_values made by hand, its path after the fixed part. */
struct values_record {
	union {
		struct trace_event_raw_ktest_values raw;
		char bytes[128];
	};
};

void make_values(struct values_record *r, int pid, int sv, unsigned int u, u64 big, const char *name,
		 const char *path)
{
	memset(r, 0, sizeof(*r));
	r->raw.ent.pid = pid;
	r->raw.s = sv;
	r->raw.u = u;
	r->raw.big = big;
	strscpy(r->raw.name, name, sizeof(r->raw.name));
	u32 off = sizeof(r->raw), len = (u32)strlen(path) + 1;
	memcpy(r->bytes + off, path, len);
	r->raw.__data_loc_path = off | len << 16;
}

struct filter_case {
	const char *text;
	unsigned int matches; /* bit i: record i is kept */
};

struct filter_error_case {
	const char *text;
	int ret;
	const char *report; /* what follows the text in the read-back */
};

} // namespace

KTEST(trace, events_filter_expressions)
{
	static struct values_record recs[4];
	make_values(&recs[0], 1, -5, 1, 0x100, "bash", "/usr/bin/ls");
	make_values(&recs[1], 42, 10, 2, 0, "sshd", "/etc/passwd");
	make_values(&recs[2], 3, 0, 0xffffffff, 1ULL << 40, "bash-5", "/tmp/x.log");
	make_values(&recs[3], 4, 1, 7, 3, "init", "");

	static const struct filter_case cases[] = {
		{"s < 0", 0x1},
		{"s >= 1", 0xa},
		{"s == -5 || u == 2", 0x3},
		{"u == 2 && s == 10", 0x2},
		/* && binds tighter than ||. */
		{"s == 1 || u == 2 && s == 0", 0x8},
		{"s == 10 && u == 2 || big == 3", 0xa},
		{"!(s == 10 && u == 2)", 0xd},
		{"!s == 1", 0x7},
		{"(s == 10 || s == 0) && u != 2", 0x4},
		{"((s == 1))", 0x8},
		{"u & 4", 0xc},
		{"big > 0xff", 0x5},
		{"big <= 0", 0x2},
		{"u > 4000000000", 0x4},
		{"common_pid == 42", 0x2},
		{"name == \"bash\"", 0x1},
		{"name != 'init'", 0x7},
		{"name ~ \"bash*\"", 0x5},
		{"name ~ \"*sh*\"", 0x7},
		{"name ~ \"[bi]*\"", 0xd},
		{"path ~ \"*.log\"", 0x4},
		{"path ~ \"/usr/*\"", 0x1},
		{"path ~ \"/e?c/*\"", 0x2},
		{"path ~ \"!*passwd\"", 0xd},
		{"path == \"\"", 0x8},
		{"s == 0x000000000000000000001", 0x8},
	};
	for (const auto &c : cases) {
		struct event_filter *f = nullptr;
		char text[128];
		strscpy(text, c.text, sizeof(text));
		int ret = create_event_filter(&global_trace, &event_ktest_values, text, true, &f);
		KTEST_EXPECT_EQ(t, ret, 0);
		if (ret) {
			pr_info("filter %s: %s\n", c.text, f ? f->filter_string : "(no filter)");
			__free_filter(f);
			continue;
		}
		unsigned int got = 0;
		for (int i = 0; i < 4; i++)
			got |= (unsigned int)filter_match_preds(f, &recs[i]) << i;
		if (got != c.matches)
			pr_info("filter %s kept %#x\n", c.text, got);
		KTEST_EXPECT_EQ(t, got, c.matches);
		__free_filter(f);
	}

	static const struct filter_error_case errors[] = {
		{"s = 1", -EINVAL, "\n   ^\nparse_error: Invalid operator\n"},
		{"name == \"bash", -3, "\n        ^\nparse_error: Missing matching quote\n"},
		{"(s == 1", -2, "\n^\nparse_error: Too many '('\n"},
		{"s == 1)", -1, "\n      ^\nparse_error: Too few '('\n"},
		{"nosuch == 1", -EINVAL, "parse_error: Field not found\n"},
		{"name == 1", -EINVAL, "parse_error: Expecting string field\n"},
		{"s == \"x\"", -EINVAL, "parse_error: Expecting numeric field\n"},
		{"u == -1", -EINVAL, "parse_error: Illegal integer value\n"},
		{"s == 0x0000000000000000000001", -EINVAL, "parse_error: Operand too long\n"},
		{"s ~ 1", -EINVAL, "parse_error: Illegal operation for field type\n"},
		{"name < \"a\"", -EINVAL, "parse_error: Illegal operation for field type\n"},
		{"s == x", -EINVAL, "parse_error: Invalid value (did you forget quotes)?\n"},
		{"s == 1 s == 2", -1, "parse_error: Too many terms in predicate expression\n"},
		{"+s == 1", -1, "\nError: (0)\n"},
	};
	for (const auto &e : errors) {
		struct event_filter *f = nullptr;
		char text[128];
		strscpy(text, e.text, sizeof(text));
		int ret = create_event_filter(&global_trace, &event_ktest_values, text, true, &f);
		KTEST_EXPECT_EQ(t, ret, e.ret);
		KTEST_ASSERT_NE(t, f, nullptr);
		KTEST_EXPECT_EQ(t, (void *)f->prog, nullptr);
		/* The read-back starts with the text as written. */
		KTEST_EXPECT_EQ(t, strncmp(f->filter_string, e.text, strlen(e.text)), 0);
		if (!strstr(f->filter_string, e.report))
			pr_info("filter %s gave %s\n", e.text, f->filter_string);
		KTEST_EXPECT_NE(t, strstr(f->filter_string, e.report), nullptr);
		/* A parse failure keeps every record. */
		KTEST_EXPECT_EQ(t, filter_match_preds(f, &recs[0]), 1);
		__free_filter(f);
	}
}

KTEST(trace, events_filter_on_the_write_path)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_filter", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	struct trace_event_file *values = file_of(tr, "ktest", "ktest_values");
	struct trace_event_file *strings = file_of(tr, "ktest", "ktest_strings");
	KTEST_ASSERT_NE(t, values, nullptr);
	KTEST_ASSERT_NE(t, strings, nullptr);
	char text[64] = "s > 0 && name ~ \"k*\"  ";

	mutex_lock(&event_mutex);
	KTEST_EXPECT_EQ(t, apply_event_filter(values, text), 0);
	mutex_unlock(&event_mutex);
	KTEST_EXPECT(t, flag(values, EVENT_FILE_FL_FILTERED));
	/* Trailing blanks are cut from the kept text. */
	KTEST_EXPECT_EQ(t, strcmp(values->filter->filter_string, "s > 0 && name ~ \"k*\""), 0);
	KTEST_ASSERT_EQ(t, enable(values, 1, 0), 0);
	preempt_disable();
	trace_ktest_values(-1, 0, 0, "kept?", "/a");
	trace_ktest_values(5, 0, 0, "kept", "/b");
	trace_ktest_values(6, 0, 0, "other", "/c");
	preempt_enable();
	unsigned long n;
	char *out = trace_ktest::drain_text(t, tr, &n);
	KTEST_ASSERT_NE(t, out, nullptr);
	KTEST_EXPECT_EQ(t, n, 1UL);
	KTEST_EXPECT_NE(t, strstr(out, "ktest_values: s=5 u=0 big=0 name=kept path=/b\n"), nullptr);
	kfree(out);

	/* " 0 " clears the filter. */
	char zero[8] = " 0 ";
	mutex_lock(&event_mutex);
	KTEST_EXPECT_EQ(t, apply_event_filter(values, zero), 0);
	mutex_unlock(&event_mutex);
	KTEST_EXPECT(t, !flag(values, EVENT_FILE_FL_FILTERED));
	KTEST_EXPECT_EQ(t, (void *)values->filter, nullptr);
	KTEST_EXPECT_EQ(t, enable(values, 0, 0), 0);

	/* A subsystem filter takes where its fields exist: ktest_strings has
	 * no field s. */
	char sub[16] = "s == 3";
	KTEST_EXPECT_EQ(t, apply_subsystem_event_filter(values->system, sub), -EINVAL);
	KTEST_EXPECT(t, flag(values, EVENT_FILE_FL_FILTERED));
	KTEST_EXPECT(t, !flag(strings, EVENT_FILE_FL_FILTERED));
	KTEST_EXPECT_NE(t, strstr(strings->filter->filter_string,
				  "parse_error: Couldn't find or set field in one of a subsystem's events\n"),
			nullptr);
	KTEST_EXPECT_NE(t, strstr(values->system->subsystem->filter->filter_string, "parse_error: "), nullptr);
	char sub0[4] = "0";
	KTEST_EXPECT_EQ(t, apply_subsystem_event_filter(values->system, sub0), 0);
	KTEST_EXPECT(t, !flag(values, EVENT_FILE_FL_FILTERED));
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

/* A record built in a CPU's staging page sits at the page's start; one
 * reserved in the ring never does (each ring page begins with its
 * header). */
static bool staged(struct trace_event_buffer *fb) { return ((unsigned long)fb->event & (PAGE_SIZE - 1)) == 0; }

/* Writes one ktest_values record with s, of len bytes (the record's own
 * size when 0): 1 if it was staged, 0 if reserved in the ring, -1 if
 * nothing was reserved. */
static int write_one(struct trace_event_file *file, int sv, unsigned long len = 0)
{
	struct trace_event_buffer fb = {};

	preempt_disable();
	auto *rec = (struct trace_event_raw_ktest_values *)trace_event_buffer_reserve(
		&fb, file, len ? len : sizeof(struct trace_event_raw_ktest_values));
	int ret = -1;
	if (rec) {
		ret = staged(&fb);
		rec->s = sv;
		trace_event_buffer_commit(&fb);
	}
	preempt_enable();
	return ret;
}

KTEST(trace, events_filtered_records_are_staged)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_stage", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	struct trace_event_file *file = file_of(tr, "ktest", "ktest_values");
	KTEST_ASSERT_NE(t, file, nullptr);
	struct trace_buffer *buf = tr->array_buffer.buffer;
	const unsigned long len = sizeof(struct trace_event_raw_ktest_values);
	char text[16] = "s > 0";

	/* A soft user sets up the pages; a plain enable makes it record. */
	KTEST_ASSERT_EQ(t, enable(file, 1, 1), 0);
	KTEST_ASSERT_EQ(t, enable(file, 1, 0), 0);
	mutex_lock(&event_mutex);
	KTEST_EXPECT_EQ(t, apply_event_filter(file, text), 0);
	mutex_unlock(&event_mutex);

	struct trace_event_buffer outer = {}, inner = {};
	/* Rejected while staged: the ring never sees it. */
	KTEST_EXPECT_EQ(t, write_one(file, -1), 1);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(buf), 0UL);
	preempt_disable();
	/* A writer nested in a staged one reserves in the ring; rejected, it
	 * is discarded there, and the staged one still lands. */
	auto *rec = (struct trace_event_raw_ktest_values *)trace_event_buffer_reserve(&outer, file, len);
	auto *nested = (struct trace_event_raw_ktest_values *)trace_event_buffer_reserve(&inner, file, len);
	KTEST_EXPECT(t, rec && staged(&outer));
	KTEST_EXPECT(t, nested && !staged(&inner));
	if (nested) {
		nested->s = -2;
		trace_event_buffer_commit(&inner);
	}
	if (rec) {
		rec->s = 7;
		trace_event_buffer_commit(&outer);
	}
	preempt_enable();
	KTEST_EXPECT_EQ(t, ring_buffer_entries(buf), 1UL);
	unsigned long n;
	char *out = trace_ktest::drain_text(t, tr, &n);
	KTEST_ASSERT_NE(t, out, nullptr);
	KTEST_EXPECT_EQ(t, n, 1UL);
	KTEST_EXPECT_NE(t, strstr(out, "ktest_values: s=7 "), nullptr);
	kfree(out);

	/* An export gets a kept staged record at its full length. */
	static unsigned int exported;
	struct trace_export ex = {};
	ex.write = [](struct trace_export *, const void *, unsigned int size) { exported = size; };
	ex.flags = TRACE_EXPORT_EVENT;
	KTEST_ASSERT_EQ(t, register_ftrace_export(&ex), 0);
	KTEST_EXPECT_EQ(t, write_one(file, 3, 200), 1);
	KTEST_EXPECT_EQ(t, exported, 200U);
	KTEST_EXPECT_EQ(t, unregister_ftrace_export(&ex), 0);
	out = trace_ktest::drain_text(t, tr, &n);
	KTEST_ASSERT_NE(t, out, nullptr);
	KTEST_EXPECT_EQ(t, n, 1UL);
	kfree(out);

	/* A user that needs every record in the ring turns staging off. */
	KTEST_EXPECT_EQ(t, tracing_set_filter_buffering(tr, true), 0);
	KTEST_EXPECT_EQ(t, write_one(file, -1), 0);
	KTEST_EXPECT_EQ(t, tracing_set_filter_buffering(tr, false), 0);

	/* The last soft user gone, the pages go: the plain enable stays and
	 * reserves in the ring. */
	KTEST_EXPECT_EQ(t, enable(file, 0, 1), 0);
	KTEST_EXPECT(t, flag(file, EVENT_FILE_FL_ENABLED));
	KTEST_EXPECT_EQ(t, write_one(file, -1), 0);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(buf), 0UL);
	KTEST_EXPECT_EQ(t, enable(file, 0, 0), 0);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

/* "tp_printk" copies each kept record to the console (the boot test
 * looks for the lines); "tracepoint_printk" turns the copy off and on,
 * and without the boot parameter cannot be turned on. */
static int set_tp_printk(const char *value)
{
	char buf[8];
	size_t len = strscpy(buf, value, sizeof(buf));
	loff_t pos = 0;
	struct ctl_table table = {.procname = "tracepoint_printk",
				  .data = &tracepoint_printk,
				  .maxlen = sizeof(int),
				  .mode = 0644,
				  .proc_handler = tracepoint_printk_sysctl};
	return tracepoint_printk_sysctl(&table, 1, buf, &len, &pos);
}

KTEST(trace, events_copied_to_the_console)
{
	if (!tracepoint_printk) {
		KTEST_EXPECT_EQ(t, set_tp_printk("1"), 0);
		KTEST_EXPECT_EQ(t, tracepoint_printk, 0);
		return;
	}
	struct trace_array *tr = trace_array_get_by_name("ktest_tp", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	struct trace_event_file *file = file_of(tr, "ktest", "ktest_strings");
	KTEST_ASSERT_NE(t, file, nullptr);
	KTEST_ASSERT_EQ(t, enable(file, 1, 0), 0);
	char text[16] = "v != 2";
	mutex_lock(&event_mutex);
	KTEST_EXPECT_EQ(t, apply_event_filter(file, text), 0);
	mutex_unlock(&event_mutex);
	write_strings(1, "tp-printk", "shown");
	write_strings(2, "tp-printk", "filtered");
	KTEST_EXPECT_EQ(t, set_tp_printk("0"), 0);
	KTEST_EXPECT_EQ(t, tracepoint_printk, 0);
	write_strings(3, "tp-printk", "off");
	KTEST_EXPECT_EQ(t, set_tp_printk("1"), 0);
	KTEST_EXPECT_EQ(t, tracepoint_printk, 1);
	write_strings(4, "tp-printk", "again");
	/* Every kept record is in the ring as well. */
	KTEST_EXPECT_EQ(t, ring_buffer_entries(tr->array_buffer.buffer), 3UL);
	KTEST_EXPECT_EQ(t, enable(file, 0, 0), 0);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

/* The power, runtime-PM and error-report events: a device without parent
 * or operations name stores "none" and "none ", a status of -1 prints
 * by name, the idle and frequency events share one printer, and a
 * flags update prints its values in hexadecimal. */
KTEST(trace, events_power_and_rpm_records)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_power", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	static const char *const events[][2] = {
		{"power", "device_pm_callback_start"}, {"rpm", "rpm_status"}, {"power", "cpu_idle"},
		{"power", "cpu_frequency"}, {"power", "pm_qos_update_flags"}, {"error_report", "error_report_end"},
	};
	for (auto &e : events) {
		struct trace_event_file *file = file_of(tr, e[0], e[1]);
		KTEST_ASSERT_NE(t, file, nullptr);
		KTEST_EXPECT_EQ(t, enable(file, 1, 0), 0);
	}
	struct device dev = {};
	dev.init_name = "ktestdev";
	preempt_disable();
	trace_device_pm_callback_start(&dev, nullptr, 0x0002);
	trace_rpm_status(&dev, RPM_INVALID);
	trace_cpu_idle(5, 1);
	trace_cpu_frequency(1000, 2);
	trace_pm_qos_update_flags(PM_QOS_UPDATE_REQ, 16, 255);
	trace_error_report_end(ERROR_DETECTOR_WARN, 0xabc);
	preempt_enable();
	unsigned long n;
	char *out = trace_ktest::drain_text(t, tr, &n);
	KTEST_ASSERT_NE(t, out, nullptr);
	KTEST_EXPECT_EQ(t, n, 6UL);
	static const char *const lines[] = {
		"device_pm_callback_start:  ktestdev, parent: none, none [suspend]\n",
		"rpm_status: ktestdev status=RPM_INVALID\n",
		"cpu_idle: state=5 cpu_id=1\n",
		"cpu_frequency: state=1000 cpu_id=2\n",
		"pm_qos_update_flags: action=UPDATE_REQ prev_value=0x10 curr_value=0xff\n",
		"error_report_end: [warning] abc\n",
	};
	expect_lines(t, out, lines);
	kfree(out);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

/* Named with C linkage so that its symbol reads as it is written. */
extern "C" {
static void ktest_tasklet_fn(struct tasklet_struct *t) {}
}

namespace {

/* Whether the HI pending bit was already set when softirq_raise fired for
 * it on this CPU; -1 until it fires. */
int hi_pending_at_raise = -1;

void note_raise(void *data, unsigned int vec)
{
	if (vec == HI_SOFTIRQ && hi_pending_at_raise < 0)
		hi_pending_at_raise = !!(local_softirq_pending() & (1U << HI_SOFTIRQ));
}

} // namespace

KTEST(trace, events_irq_records)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_irq", nullptr);

	KTEST_ASSERT_NE(t, tr, nullptr);
	static const char *const events[] = {"irq_handler_entry", "irq_handler_exit", "softirq_entry", "softirq_exit",
					     "softirq_raise", "tasklet_entry", "tasklet_exit"};
	enable_events(t, tr, "irq", events, 1);
	struct irqaction nameless = {}, named = {};
	struct tasklet_struct tl = {};

	named.name = "ktest-handler";
	preempt_disable();
	trace_irq_handler_entry(4093, &nameless);
	trace_irq_handler_exit(4093, &nameless, 0);
	trace_irq_handler_entry(4094, &named);
	trace_irq_handler_exit(4094, &named, 2);
	trace_softirq_entry(TASKLET_SOFTIRQ);
	trace_softirq_exit(RCU_SOFTIRQ);
	trace_tasklet_entry(&tl, (void *)ktest_tasklet_fn);
	trace_tasklet_exit(&tl, (void *)ktest_tasklet_fn);
	preempt_enable();

	char *out = stop_and_drain(t, tr, "irq", events);

	KTEST_ASSERT_NE(t, out, nullptr);
	/* Real interrupts add their own records; these must be among them. */
	static const char *const lines[] = {
		"irq_handler_entry: irq=4093 name=(null)\n",
		"irq_handler_exit: irq=4093 ret=unhandled\n",
		"irq_handler_entry: irq=4094 name=ktest-handler\n",
		"irq_handler_exit: irq=4094 ret=handled\n",
		"softirq_entry: vec=6 [action=TASKLET]\n",
		"softirq_exit: vec=9 [action=RCU]\n",
		" function=ktest_tasklet_fn\n",
	};
	expect_lines(t, out, lines);
	KTEST_EXPECT_NE(t, strstr(out, "tasklet_entry: tasklet="), nullptr);
	KTEST_EXPECT_NE(t, strstr(out, "tasklet_exit: tasklet="), nullptr);
	kfree(out);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);

	/* The raise is traced before the pending bit is set, on the path
	 * that wakes nobody as well. */
	unsigned long flags;

	KTEST_ASSERT_EQ(t, register_trace_softirq_raise(note_raise, nullptr), 0);
	/* A raise already pending from elsewhere passes before the test's. */
	bool raised = false;

	/* Bottom halves are held off so that their end runs the raised kind
	 * rather than leaving it pending. */
	for (int i = 0; i < 1000 && !raised; i++) {
		local_bh_disable();
		local_irq_save(flags);
		if (!(local_softirq_pending() & (1U << HI_SOFTIRQ))) {
			hi_pending_at_raise = -1;
			__raise_softirq_irqoff(HI_SOFTIRQ);
			raised = true;
		}
		local_irq_restore(flags);
		local_bh_enable();
	}
	unregister_trace_softirq_raise(note_raise, nullptr);
	tracepoint_synchronize_unregister();
	KTEST_ASSERT(t, raised);
	KTEST_EXPECT_EQ(t, hi_pending_at_raise, 0);
}

/* Named with C linkage so that their symbols read as written. The item's
 * function points it at another before it returns. */
extern "C" {
static void ktest_wq_other(struct work_struct *work) {}
static void ktest_wq_fn(struct work_struct *work) { work->func = ktest_wq_other; }
}

KTEST(trace, events_workqueue_records)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_wq", nullptr);

	KTEST_ASSERT_NE(t, tr, nullptr);
	static const char *const events[] = {"workqueue_queue_work", "workqueue_activate_work",
					     "workqueue_execute_start", "workqueue_execute_end"};
	enable_events(t, tr, "workqueue", events, 1);
	struct work_struct work;

	INIT_WORK_ONSTACK(&work, ktest_wq_fn);
	KTEST_EXPECT(t, queue_work(system_wq, &work));
	flush_work(&work);

	char *out = stop_and_drain(t, tr, "workqueue", events);

	KTEST_ASSERT_NE(t, out, nullptr);
	static const char *const lines[] = {
		" function=ktest_wq_fn workqueue=events req_cpu=8192 cpu=",
		" function=ktest_wq_fn \n",
		": function ktest_wq_fn\n",
	};
	expect_lines(t, out, lines);
	/* Both execution records name the function that ran. */
	const char *start = strstr(out, "workqueue_execute_start: work struct ");
	const char *end = strstr(out, "workqueue_execute_end: work struct ");

	KTEST_EXPECT_NE(t, start, nullptr);
	KTEST_EXPECT_NE(t, end, nullptr);
	if (end)
		KTEST_EXPECT_NE(t, strstr(end, ": function ktest_wq_fn\n"), nullptr);
	KTEST_EXPECT_EQ(t, strstr(out, "ktest_wq_other"), nullptr);
	kfree(out);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

/* Named with C linkage so that its symbol reads as it is written. */
extern "C" {
static void ktest_timer_fn(struct timer_list *timer) {}
}

KTEST(trace, events_timer_records)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_timer", nullptr);

	KTEST_ASSERT_NE(t, tr, nullptr);
	static const char *const events[] = {"timer_start", "timer_expire_entry", "timer_cancel", "hrtimer_init",
					     "itimer_state", "tick_stop"};
	enable_events(t, tr, "timer", events, 1);

	struct timer_list tl = {};
	struct hrtimer hr = {};

	tl.function = ktest_timer_fn;
	/* CPU 1, bucket 3, deferrable and pinned. */
	tl.flags = 1 | TIMER_DEFERRABLE | TIMER_PINNED | 3u << 22;
	preempt_disable();
	tl.expires = jiffies + 100;
	trace_timer_start(&tl, 77);
	trace_timer_expire_entry(&tl, 4321);
	trace_timer_cancel(&tl);
	trace_hrtimer_init(&hr, 1, 9);
	trace_hrtimer_init(&hr, 5, 13);
	trace_itimer_state(0, 5, 1, 500000, 2, 250000);
	trace_tick_stop(0, 16);
	preempt_enable();

	static const char *const lines[] = {
		" function=ktest_timer_fn expires=",
		" bucket_expiry=77 cpu=1 idx=3 flags=D|P\n",
		" function=ktest_timer_fn now=",
		" baseclk=4321\n",
		"timer_cancel: timer=",
		" clockid=CLOCK_MONOTONIC mode=REL|HARD\n",
		" clockid=0x5 mode=0xd\n",
		"itimer_state: which=0 expires=5 it_value=1.000500 it_interval=2.000250\n",
		"tick_stop: success=0 dependency=RCU\n",
	};
	finish_events(t, tr, "timer", events, lines);
}

KTEST(trace, events_timer_migration_records)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_tmigr", nullptr);

	KTEST_ASSERT_NE(t, tr, nullptr);
	static const char *const events[] = {"tmigr_group_set", "tmigr_connect_cpu_parent", "tmigr_group_set_cpu_active",
					     "tmigr_cpu_idle", "tmigr_update_events", "tmigr_handle_remote"};
	enable_events(t, tr, "timer_migration", events, 1);

	static struct tmigr_group top, group;
	static struct tmigr_cpu tmc;
	union tmigr_state st;

	top.level = 3;
	top.numa_node = -1;
	group.parent = &top;
	group.level = 2;
	group.numa_node = 1;
	group.num_children = 3;
	group.next_expiry = 7000;
	tmc.tmgroup = &group;
	tmc.groupmask = 0x4;
	tmc.wakeup = 2000;
	tmc.cpuevt.cpu = 3;
	st.state = 0;
	st.active = 0x5;
	st.migrator = 0x1;

	preempt_disable();
	trace_tmigr_group_set(&group);
	trace_tmigr_connect_cpu_parent(&tmc);
	trace_tmigr_group_set_cpu_active(&group, st.state, 0x4);
	trace_tmigr_cpu_idle(&tmc, 1000);
	trace_tmigr_update_events(nullptr, &group, 0, st.state, 5000);
	trace_tmigr_handle_remote(&top);
	preempt_enable();

	static const char *const lines[] = {
		" lvl=2 numa=1\n",
		"tmigr_connect_cpu_parent: cpu=3 groupmask=4 parent=",
		" lvl=2 numa=1 num_children=3\n",
		" lvl=2 numa=1 active=5 migrator=1 parent=",
		" childmask=4\n",
		" nextevt=1000 wakeup=2000\n",
		" group_lvl=2 child_active=0 group_active=5 nextevt=5000 next_expiry=7000 child_evt_expiry=0 "
		"child_evtcpu=0\n",
		" lvl=3\n",
	};
	finish_events(t, tr, "timer_migration", events, lines);
}

namespace {

int trigger(struct trace_event_file *file, const char *text)
{
	char buf[128];

	strscpy(buf, text, sizeof(buf));
	mutex_lock(&event_mutex);
	int ret = trigger_process_regex(file, buf);
	mutex_unlock(&event_mutex);
	return ret;
}

void fire_values(int sv)
{
	preempt_disable();
	trace_ktest_values(sv, 0, 0, "t", "/t");
	preempt_enable();
}

} // namespace

KTEST(trace, events_triggers)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_trigger", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	struct trace_event_file *values = file_of(tr, "ktest", "ktest_values");
	struct trace_event_file *strings = file_of(tr, "ktest", "ktest_strings");
	KTEST_ASSERT_NE(t, values, nullptr);
	KTEST_ASSERT_NE(t, strings, nullptr);

	KTEST_EXPECT_EQ(t, trigger(values, "nosuch"), -EINVAL);
	KTEST_EXPECT_EQ(t, trigger(values, "!traceoff"), 0);
	/* One counted traceoff: the event carries it in soft mode, so its own
	 * records are not kept. */
	KTEST_ASSERT_EQ(t, trigger(values, "traceoff:1"), 0);
	KTEST_EXPECT_EQ(t, trigger(values, "traceon"), -EEXIST);
	KTEST_EXPECT(t, flag(values, EVENT_FILE_FL_TRIGGER_MODE));
	KTEST_EXPECT(t, flag(values, EVENT_FILE_FL_ENABLED));
	KTEST_EXPECT(t, flag(values, EVENT_FILE_FL_SOFT_DISABLED));
	KTEST_EXPECT(t, flag(values, EVENT_FILE_FL_TRIGGER_COND));
	fire_values(1);
	KTEST_EXPECT(t, !tracer_tracing_is_on(tr));
	KTEST_EXPECT_EQ(t, ring_buffer_entries(tr->array_buffer.buffer), 0UL);
	tracer_tracing_on(tr);
	fire_values(2);
	KTEST_EXPECT(t, tracer_tracing_is_on(tr));
	KTEST_EXPECT_EQ(t, trigger(values, "!traceoff"), 0);
	KTEST_EXPECT(t, !flag(values, EVENT_FILE_FL_TRIGGER_MODE | EVENT_FILE_FL_ENABLED));

	/* traceon only for the records its filter passes. */
	tracer_tracing_off(tr);
	KTEST_ASSERT_EQ(t, trigger(values, "traceon if s == 7"), 0);
	fire_values(6);
	KTEST_EXPECT(t, !tracer_tracing_is_on(tr));
	fire_values(7);
	KTEST_EXPECT(t, tracer_tracing_is_on(tr));
	KTEST_EXPECT_EQ(t, trigger(values, "!traceon"), 0);
	/* A filter that does not parse fails the line. */
	unsigned int logged = (unsigned int)tracing_err_log_entries(tr);
	KTEST_EXPECT_EQ(t, trigger(values, "traceon if nosuch == 1"), -EINVAL);
	KTEST_EXPECT_EQ(t, (unsigned int)tracing_err_log_entries(tr), logged + 1);
	KTEST_EXPECT(t, list_empty(&values->triggers));

	/* enable_event: the target waits soft-disabled until the trigger
	 * fires, once. */
	KTEST_ASSERT_EQ(t, trigger(values, "enable_event:ktest:ktest_strings:1"), 0);
	KTEST_EXPECT(t, flag(strings, EVENT_FILE_FL_ENABLED));
	KTEST_EXPECT(t, flag(strings, EVENT_FILE_FL_SOFT_DISABLED));
	write_strings(1, "before", "x");
	KTEST_EXPECT_EQ(t, ring_buffer_entries(tr->array_buffer.buffer), 0UL);
	fire_values(3);
	KTEST_EXPECT(t, !flag(strings, EVENT_FILE_FL_SOFT_DISABLED));
	write_strings(2, "after", "x");
	KTEST_EXPECT_EQ(t, ring_buffer_entries(tr->array_buffer.buffer), 1UL);
	KTEST_EXPECT_EQ(t, trigger(values, "enable_event:ktest:nosuch"), -EINVAL);
	KTEST_EXPECT_EQ(t, trigger(values, "enable_event:ktest"), -EINVAL);
	/* Removed after it fired, it leaves the target recording. */
	KTEST_EXPECT_EQ(t, trigger(values, "!enable_event:ktest:ktest_strings"), 0);
	KTEST_EXPECT(t, flag(strings, EVENT_FILE_FL_ENABLED));
	KTEST_EXPECT(t, !flag(strings, EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_SOFT_DISABLED));
	KTEST_EXPECT_EQ(t, enable(strings, 0, 0), 0);
	KTEST_EXPECT(t, list_empty(&values->triggers));
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}
