// In-kernel tests of kernel-probe events: probes on a function of this
// file record its arguments at entry (registers, a stack argument, a
// string behind an argument) and, at its return, an argument saved at
// entry and the result; an enabled probe keeps every dynamic event from
// being removed all at once; removal lines match by name, group, place
// and argument texts; a referenced event is not removed; and the command
// builder refuses what does not fit its buffer.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/mutex.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/trace_dynevent.h>
#include <korvu/trace_probe.h>

#include "../trace_internal.h"
#include "trace_ktest.h"

/* Seven arguments, so that the last one travels on the stack; found by
 * its name in the symbol table. */
static __attribute__((noipa, used)) int ktest_kprobe_target(int a, long b, const char *s, int c, int d, int e, int g)
{
	return a + (int)b + g + (s ? 0 : 1) + c + d + e;
}

namespace {

struct trace_event_file *probe_file(struct trace_array *tr, const char *system, const char *event)
{
	mutex_lock(&event_mutex);
	struct trace_event_file *file = __find_event_file(tr, system, event);
	mutex_unlock(&event_mutex);
	return file;
}

int set_enabled(struct trace_event_file *file, int on)
{
	mutex_lock(&event_mutex);
	int ret = trace_event_enable_disable(file, on, 0);
	mutex_unlock(&event_mutex);
	return ret;
}

bool exists(const char *system, const char *event) { return probe_file(&global_trace, system, event) != nullptr; }

} // namespace

KTEST(trace, kprobe_records_entry_and_return_arguments)
{
	struct trace_array *tr = trace_array_get_by_name("ktest_kprobe", nullptr);
	KTEST_ASSERT_NE(t, tr, nullptr);
	KTEST_ASSERT_EQ(t, create_dyn_event("p:ktest_kp/entry ktest_kprobe_target a=$arg1:s32 b=%si:s64 "
					    "s=+0($arg3):string g=$arg7:s32"),
			0);
	KTEST_ASSERT_EQ(t, create_dyn_event("r:ktest_kp/ret ktest_kprobe_target x=$arg2:s64 y=$arg2:s32 r=$retval:s32"), 0);
	struct trace_event_file *entry = probe_file(tr, "ktest_kp", "entry");
	struct trace_event_file *ret = probe_file(tr, "ktest_kp", "ret");
	KTEST_ASSERT_NE(t, entry, nullptr);
	KTEST_ASSERT_NE(t, ret, nullptr);
	/* Both return-probe arguments read the one saved copy of b. */
	struct trace_probe *rtp = trace_probe_primary_from_call(ret->event_call);
	KTEST_EXPECT_EQ(t, traceprobe_get_entry_data_size(rtp), 8);

	KTEST_EXPECT_EQ(t, set_enabled(entry, 1), 0);
	KTEST_EXPECT_EQ(t, set_enabled(ret, 1), 0);
	int (*volatile target)(int, long, const char *, int, int, int, int) = ktest_kprobe_target;
	KTEST_EXPECT_EQ(t, target(5, -7, "kstr", 0, 0, 0, 11), 9);
	/* An enabled probe keeps all dynamic events in place. */
	KTEST_EXPECT_EQ(t, dyn_events_release_all(nullptr), -EBUSY);
	KTEST_EXPECT(t, exists("ktest_kp", "ret"));
	KTEST_EXPECT_EQ(t, create_dyn_event("-:ktest_kp/entry"), -EBUSY);
	KTEST_EXPECT_EQ(t, set_enabled(entry, 0), 0);
	KTEST_EXPECT_EQ(t, set_enabled(ret, 0), 0);

	unsigned long n;
	char *text = trace_ktest::drain_text(t, tr, &n);
	KTEST_EXPECT_EQ(t, n, 2UL);
	const char *e = strstr(text, "entry: (ktest_kprobe_target+0x0/0x");
	KTEST_EXPECT_NE(t, e, nullptr);
	KTEST_EXPECT_NE(t, strstr(text, ") a=5 b=-7 s=\"kstr\" g=11\n"), nullptr);
	const char *r = strstr(text, "ret: (");
	KTEST_EXPECT_NE(t, r, nullptr);
	KTEST_EXPECT_NE(t, strstr(text, " <- ktest_kprobe_target) x=-7 y=-7 r=9\n"), nullptr);
	KTEST_EXPECT_LT(t, e, r);
	kfree(text);

	KTEST_EXPECT_EQ(t, create_dyn_event("-:ktest_kp/"), 0);
	KTEST_EXPECT(t, !exists("ktest_kp", "entry"));
	KTEST_EXPECT(t, !exists("ktest_kp", "ret"));
	trace_array_put(tr);
	KTEST_EXPECT_EQ(t, trace_array_destroy(tr), 0);
}

KTEST(trace, dynamic_event_removal_lines)
{
	KTEST_ASSERT_EQ(t, create_dyn_event("p:kt_a/one ktest_kprobe_target"), 0);
	KTEST_ASSERT_EQ(t, create_dyn_event("p:kt_a/two ktest_kprobe_target x=%di y=%si"), 0);
	KTEST_ASSERT_EQ(t, create_dyn_event("p:kt_b/one ktest_kprobe_target"), 0);
	/* A second probe may join an event with the same arguments only. */
	KTEST_EXPECT_EQ(t, create_dyn_event("p:kt_a/two ktest_kprobe_target x=%di z=%si"), -EEXIST);
	KTEST_EXPECT_EQ(t, create_dyn_event("p:kt_a/two ktest_kprobe_target x=%di y=%si"), -EEXIST);

	static const struct {
		const char *line;
		int ret;
	} lines[] = {
		{"-:", -EINVAL},
		{"-", -EINVAL},
		{"-x:kt_a/one", -EINVAL},
		{"-:nosuch", -ENOENT},
		{"-:kt_a/two ktest_kprobe_target x=%dj", -ENOENT},
		{"-:kt_a/two other_place x=%di", -ENOENT},
		{"-:kt_a/two ktest_kprobe_target x=%di", 0},
		{"!:kt_b/one", 0},
		{"-:one", 0},
		{"-:kt_a/", -ENOENT},
		{"z:foo bar", -EINVAL},
	};
	for (const auto &l : lines) {
		if (create_dyn_event(l.line) != l.ret)
			ktest_fail(t, __FILE__, __LINE__, l.line);
	}
	KTEST_EXPECT(t, !exists("kt_a", "one"));
	KTEST_EXPECT(t, !exists("kt_a", "two"));
	KTEST_EXPECT(t, !exists("kt_b", "one"));
}

KTEST(trace, dynamic_event_references_and_builder)
{
	char buf[256];
	struct dynevent_cmd cmd;

	kprobe_event_cmd_init(&cmd, buf, sizeof(buf));
	KTEST_ASSERT_EQ(t, __kprobe_event_gen_cmd_start(&cmd, false, "kt_gen", "ktest_kprobe_target", "a=%di:s32",
							(const char *)nullptr),
			0);
	KTEST_EXPECT_EQ(t, __kprobe_event_add_fields(&cmd, "b=%si:u8", (const char *)nullptr), 0);
	KTEST_EXPECT_EQ(t, strcmp(buf, "p:kprobes/kt_gen ktest_kprobe_target  a=%di:s32  b=%si:u8 "), 0);
	KTEST_ASSERT_EQ(t, dynevent_create(&cmd), 0);
	struct trace_event_file *file = probe_file(&global_trace, "kprobes", "kt_gen");
	KTEST_ASSERT_NE(t, file, nullptr);
	struct trace_event_call *call = file->event_call;

	/* A held event stays; once let go it is removed. */
	KTEST_EXPECT(t, trace_event_dyn_try_get_ref(call));
	KTEST_EXPECT(t, trace_event_dyn_busy(call));
	KTEST_EXPECT_EQ(t, kprobe_event_delete("kt_gen"), -EBUSY);
	trace_event_dyn_put_ref(call);
	KTEST_EXPECT(t, !trace_event_dyn_busy(call));
	KTEST_EXPECT_EQ(t, kprobe_event_delete("kt_gen"), 0);
	KTEST_EXPECT(t, !exists("kprobes", "kt_gen"));

	/* A call that is no longer on the event list gives no reference. */
	struct trace_event_call gone = {};
	gone.flags = TRACE_EVENT_FL_DYNAMIC;
	KTEST_EXPECT(t, !trace_event_dyn_try_get_ref(&gone));
	KTEST_EXPECT_EQ(t, atomic_read(&gone.refcnt), 0);

	/* The builder keeps what fitted before a piece too long. */
	char small[16];
	struct dynevent_arg arg;
	kprobe_event_cmd_init(&cmd, small, sizeof(small));
	dynevent_arg_init(&arg, 0);
	arg.str = "short";
	KTEST_EXPECT_EQ(t, dynevent_arg_add(&cmd, &arg, nullptr), 0);
	arg.str = "much-too-long";
	KTEST_EXPECT_EQ(t, dynevent_arg_add(&cmd, &arg, nullptr), -E2BIG);
	KTEST_EXPECT_EQ(t, __kprobe_event_gen_cmd_start(&cmd, false, "x", nullptr, (const char *)nullptr), -EINVAL);
	struct dynevent_cmd other;
	dynevent_cmd_init(&other, small, sizeof(small), DYNEVENT_TYPE_SYNTH, nullptr);
	KTEST_EXPECT_EQ(t, __kprobe_event_add_fields(&other, "a=%di", (const char *)nullptr), -EINVAL);
}
