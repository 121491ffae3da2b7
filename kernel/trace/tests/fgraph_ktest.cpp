// The function-graph engine in the running kernel: entry and return of a
// chosen function seen under concurrent callers on every processor with
// the caller's real return address restored, the text as it was after
// the last user goes, the per-call data and the users' slots.
#include <korvu/atomic.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/kallsyms.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/ktest_text.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/stacktrace.h>
#include <korvu/string.h>

namespace fgraph_ktest {

// The real return address the last plain call of graph_target saw.
static unsigned long plain_ret;
static bool record_plain;

static noinline int graph_target(int x)
{
	if (READ_ONCE(record_plain))
		plain_ret = (unsigned long)__builtin_return_address(0);
	barrier();
	return x + 1;
}

// A caller whose return point into it does not move between calls.
static noinline int graph_caller(int x)
{
	int r = graph_target(x);

	barrier();
	return r;
}

static noinline int graph_nested_inner(int x)
{
	barrier();
	return x ^ 1;
}

static noinline int graph_nested_outer(int x)
{
	return graph_nested_inner(x) + 1;
}

// Real recursion: the frame's buffer escapes, so the calls stay calls.
static noinline int graph_deep(int n)
{
	char frame[8] = {};
	int r;

	if (!n)
		return 0;
	r = graph_deep(n - 1) + 1;
	asm volatile("" : : "r"(frame) : "memory");
	return r;
}

static atomic_long_t entries, returns, bad_ret, bad_func;
static unsigned long expected_ret;

static int count_entry(struct ftrace_graph_ent *trace, struct fgraph_ops *gops)
{
	struct ftrace_ret_stack *rs = ftrace_graph_get_ret_stack(current, 0);

	if (trace->func != (unsigned long)graph_target)
		atomic_long_inc(&bad_func);
	else if (!rs || rs->ret != READ_ONCE(expected_ret))
		atomic_long_inc(&bad_ret);
	atomic_long_inc(&entries);
	return 1;
}

static void count_return(struct ftrace_graph_ret *trace, struct fgraph_ops *gops)
{
	if (trace->func != (unsigned long)graph_target || trace->rettime < trace->calltime)
		atomic_long_inc(&bad_func);
	atomic_long_inc(&returns);
}

static struct fgraph_ops counting = {.entryfunc = count_entry, .retfunc = count_return};

struct caller_thread {
	struct task_struct *task;
	long calls;
	long wrong;
};

#define CALLS_PER_THREAD 20000

static int call_loop(void *data)
{
	struct caller_thread *c = (struct caller_thread *)data;

	for (int i = 0; i < CALLS_PER_THREAD; i++) {
		if (graph_caller(i) != i + 1)
			c->wrong++;
		c->calls++;
		if (!(i & 255))
			cond_resched();
	}
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

KTEST(fgraph, entry_and_return_on_every_cpu)
{
	struct caller_thread *threads;
	unsigned long before;
	unsigned int cpu;
	long total = 0, wrong = 0;

	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");

	// The real return point into the caller, as a plain call sees it.
	WRITE_ONCE(record_plain, true);
	graph_caller(0);
	WRITE_ONCE(record_plain, false);
	KTEST_ASSERT_NE(t, plain_ret, 0UL);
	expected_ret = plain_ret;

	before = ktest_text_hash();
	threads = (struct caller_thread *)kcalloc(nr_cpu_ids, sizeof(*threads), GFP_KERNEL);
	KTEST_ASSERT(t, threads);
	atomic_long_set(&entries, 0);
	atomic_long_set(&returns, 0);
	atomic_long_set(&bad_ret, 0);
	atomic_long_set(&bad_func, 0);
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&counting.ops, (unsigned long)graph_target, 0, 1), 0);
	KTEST_ASSERT_EQ(t, register_ftrace_graph(&counting), 0);
	KTEST_EXPECT_EQ(t, ftrace_graph_active, 1);
	// The hooked call returns where a plain one does.
	KTEST_EXPECT_EQ(t, graph_caller(41), 42);
	KTEST_EXPECT_EQ(t, atomic_long_read(&entries), 1L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&returns), 1L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&bad_ret), 0L);
	// Inside the call the machine stack's slot points at the landing.
	WRITE_ONCE(record_plain, true);
	graph_caller(0);
	WRITE_ONCE(record_plain, false);
	KTEST_EXPECT_EQ(t, plain_ret, (unsigned long)return_to_handler);

	for_each_online_cpu(cpu) {
		threads[cpu].task = kthread_create_on_cpu(call_loop, &threads[cpu], cpu, "fgraph_call/%u");
		if (IS_ERR_OR_NULL(threads[cpu].task))
			threads[cpu].task = nullptr;
		else
			wake_up_process(threads[cpu].task);
	}
	for_each_online_cpu(cpu) {
		if (!threads[cpu].task)
			continue;
		while (READ_ONCE(threads[cpu].calls) < CALLS_PER_THREAD)
			msleep(5);
		kthread_stop(threads[cpu].task);
		total += threads[cpu].calls;
		wrong += threads[cpu].wrong;
	}
	kfree(threads);
	unregister_ftrace_graph(&counting);
	KTEST_EXPECT_EQ(t, ftrace_graph_active, 0);

	KTEST_EXPECT_GE(t, total, (long)CALLS_PER_THREAD);
	KTEST_EXPECT_EQ(t, wrong, 0L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&entries), total + 2);
	KTEST_EXPECT_EQ(t, atomic_long_read(&returns), total + 2);
	KTEST_EXPECT_EQ(t, atomic_long_read(&bad_ret), 0L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&bad_func), 0L);
	// Unhooked again, and the text as before.
	graph_caller(1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&entries), total + 2);
	KTEST_EXPECT_EQ(t, ktest_text_hash(), before);
	// The stacks stay with the tasks.
	KTEST_EXPECT(t, current->ret_stack != nullptr);
	KTEST_EXPECT_EQ(t, current->curr_ret_stack, 0);
	KTEST_EXPECT_EQ(t, current->curr_ret_depth, -1);
	ftrace_free_filter(&counting.ops);
}

// Two users on nested functions, each keeping data for its calls; one
// declines some calls and must not see their returns.
static int inner_entries, inner_returns, outer_returns, data_errors, declined_returns;

static int outer_entry(struct ftrace_graph_ent *trace, struct fgraph_ops *gops)
{
	unsigned long *d = (unsigned long *)fgraph_reserve_data(gops->idx, 2 * sizeof(long));

	if (!d)
		return 0;
	d[0] = trace->func;
	d[1] = (unsigned long)trace->depth;
	return 1;
}

static void outer_return(struct ftrace_graph_ret *trace, struct fgraph_ops *gops)
{
	int size = 0;
	unsigned long *d = (unsigned long *)fgraph_retrieve_data(gops->idx, &size);

	if (!d || size != 2 * (int)sizeof(long) || d[0] != trace->func || d[1] != (unsigned long)trace->depth)
		data_errors++;
	outer_returns++;
}

static int inner_entry(struct ftrace_graph_ent *trace, struct fgraph_ops *gops)
{
	// Data reserved by a call it then declines leaves nothing behind.
	if (trace->func == (unsigned long)graph_nested_outer) {
		fgraph_reserve_data(gops->idx, 8);
		return 0;
	}
	unsigned char *d = (unsigned char *)fgraph_reserve_data(gops->idx, 1);

	if (!d)
		return 0;
	*d = 0x5a;
	inner_entries++;
	return 1;
}

static void inner_return(struct ftrace_graph_ret *trace, struct fgraph_ops *gops)
{
	int size = 0;
	unsigned char *d = (unsigned char *)fgraph_retrieve_data(gops->idx, &size);

	if (trace->func != (unsigned long)graph_nested_inner) {
		declined_returns++;
		return;
	}
	if (!d || size != (int)sizeof(long) || *d != 0x5a)
		data_errors++;
	inner_returns++;
}

static struct fgraph_ops outer_ops = {.entryfunc = outer_entry, .retfunc = outer_return};
static struct fgraph_ops inner_ops = {.entryfunc = inner_entry, .retfunc = inner_return};

KTEST(fgraph, two_users_keep_their_own_data)
{
	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&outer_ops.ops, (unsigned long)graph_nested_outer, 0, 1), 0);
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&outer_ops.ops, (unsigned long)graph_nested_inner, 0, 0), 0);
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&inner_ops.ops, (unsigned long)graph_nested_outer, 0, 1), 0);
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&inner_ops.ops, (unsigned long)graph_nested_inner, 0, 0), 0);
	KTEST_ASSERT_EQ(t, register_ftrace_graph(&outer_ops), 0);
	KTEST_ASSERT_EQ(t, register_ftrace_graph(&inner_ops), 0);
	KTEST_EXPECT_NE(t, outer_ops.idx, inner_ops.idx);
	for (int i = 0; i < 10; i++)
		KTEST_EXPECT_EQ(t, graph_nested_outer(i), (i ^ 1) + 1);
	unregister_ftrace_graph(&inner_ops);
	// One user left: it runs on the single-user path.
	KTEST_EXPECT_EQ(t, graph_nested_outer(2), 4);
	unregister_ftrace_graph(&outer_ops);

	KTEST_EXPECT_EQ(t, inner_entries, 10);
	KTEST_EXPECT_EQ(t, inner_returns, 10);
	KTEST_EXPECT_EQ(t, declined_returns, 0);
	KTEST_EXPECT_EQ(t, outer_returns, 22);
	KTEST_EXPECT_EQ(t, data_errors, 0);
	ftrace_free_filter(&outer_ops.ops);
	ftrace_free_filter(&inner_ops.ops);
}

// Sizes of per-call data, from inside an entry callback.
static void *got_256, *got_257, *got_1, *got_1_next;

static int sizes_entry(struct ftrace_graph_ent *trace, struct fgraph_ops *gops)
{
	got_1 = fgraph_reserve_data(gops->idx, 1);
	got_1_next = fgraph_reserve_data(gops->idx, 1);
	got_257 = fgraph_reserve_data(gops->idx, 257);
	got_256 = fgraph_reserve_data(gops->idx, 256);
	return 1;
}

static void sizes_return(struct ftrace_graph_ret *trace, struct fgraph_ops *gops) {}

static struct fgraph_ops sizes_ops = {.entryfunc = sizes_entry, .retfunc = sizes_return};

KTEST(fgraph, data_sizes)
{
	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&sizes_ops.ops, (unsigned long)graph_target, 0, 1), 0);
	KTEST_ASSERT_EQ(t, register_ftrace_graph(&sizes_ops), 0);
	graph_target(0);
	unregister_ftrace_graph(&sizes_ops);
	KTEST_EXPECT(t, got_1 != nullptr);
	// One byte takes a word and its header.
	KTEST_EXPECT_EQ(t, (char *)got_1_next - (char *)got_1, 2L * (long)sizeof(long));
	KTEST_EXPECT(t, got_257 == nullptr);
	KTEST_EXPECT(t, got_256 != nullptr);
	ftrace_free_filter(&sizes_ops.ops);
}

// A full return stack: nested hooked calls beyond it run untraced and
// are counted.
static int deep_entries;

static int deep_entry(struct ftrace_graph_ent *trace, struct fgraph_ops *gops)
{
	deep_entries++;
	return 1;
}

static struct fgraph_ops deep_ops = {.entryfunc = deep_entry, .retfunc = sizes_return};

KTEST(fgraph, full_stack_counts_overruns)
{
	int overrun;

	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&deep_ops.ops, (unsigned long)graph_deep, 0, 1), 0);
	KTEST_ASSERT_EQ(t, register_ftrace_graph(&deep_ops), 0);
	overrun = atomic_read(&current->trace_overrun);
	KTEST_EXPECT_EQ(t, graph_deep(120), 120);
	unregister_ftrace_graph(&deep_ops);
	// 98 bare frames fit; the other 23 calls are overruns.
	KTEST_EXPECT_EQ(t, deep_entries, 98);
	KTEST_EXPECT_EQ(t, atomic_read(&current->trace_overrun) - overrun, 23);
	KTEST_EXPECT_EQ(t, current->curr_ret_stack, 0);
	ftrace_free_filter(&deep_ops.ops);
}

// Sixteen slots, handed out again in the order they were freed. Only
// the user that accepted a call sees its return, whatever its slot.
static struct fgraph_ops *accepting;
static int accepted_returns, stray_returns;

static int slot_entry(struct ftrace_graph_ent *trace, struct fgraph_ops *gops)
{
	return gops == READ_ONCE(accepting);
}

static void slot_return(struct ftrace_graph_ret *trace, struct fgraph_ops *gops)
{
	if (gops == accepting)
		accepted_returns++;
	else
		stray_returns++;
}

KTEST(fgraph, slots_reused_least_recently_freed)
{
	struct fgraph_ops *ops;
	struct fgraph_ops extra = {.entryfunc = slot_entry, .retfunc = sizes_return};

	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	ops = (struct fgraph_ops *)kcalloc(FGRAPH_ARRAY_SIZE, sizeof(*ops), GFP_KERNEL);
	KTEST_ASSERT(t, ops);
	for (int i = 0; i < FGRAPH_ARRAY_SIZE; i++) {
		ops[i].entryfunc = slot_entry;
		ops[i].retfunc = slot_return;
		KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&ops[i].ops, (unsigned long)graph_target, 0, 1), 0);
		KTEST_ASSERT_EQ(t, register_ftrace_graph(&ops[i]), 0);
	}
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&extra.ops, (unsigned long)graph_target, 0, 1), 0);
	KTEST_EXPECT_EQ(t, register_ftrace_graph(&extra), -ENOSPC);
	int a = ops[3].idx, b = ops[7].idx;

	unregister_ftrace_graph(&ops[3]);
	unregister_ftrace_graph(&ops[7]);
	KTEST_ASSERT_EQ(t, register_ftrace_graph(&ops[3]), 0);
	KTEST_ASSERT_EQ(t, register_ftrace_graph(&ops[7]), 0);
	KTEST_EXPECT_EQ(t, ops[3].idx, a);
	KTEST_EXPECT_EQ(t, ops[7].idx, b);
	// Unregistering one that is not registered changes nothing.
	unregister_ftrace_graph(&extra);
	KTEST_EXPECT_EQ(t, ftrace_graph_active, FGRAPH_ARRAY_SIZE);
	for (int i = 0; i < FGRAPH_ARRAY_SIZE; i++) {
		WRITE_ONCE(accepting, &ops[i]);
		graph_target(0);
	}
	KTEST_EXPECT_EQ(t, accepted_returns, FGRAPH_ARRAY_SIZE);
	KTEST_EXPECT_EQ(t, stray_returns, 0);
	for (int i = 0; i < FGRAPH_ARRAY_SIZE; i++) {
		unregister_ftrace_graph(&ops[i]);
		ftrace_free_filter(&ops[i].ops);
	}
	KTEST_EXPECT_EQ(t, ftrace_graph_active, 0);
	ftrace_free_filter(&extra.ops);
	kfree(ops);
}

// A stack saved inside a hooked call: its own return slot holds
// return_to_handler, and the walk shows the caller it returns to.
static unsigned long saved_stack[16];
static unsigned int saved_entries;

static noinline int graph_stack_target(int x)
{
	saved_entries = stack_trace_save(saved_stack, ARRAY_SIZE(saved_stack), 0);
	barrier();
	return x + 1;
}

static noinline int graph_stack_caller(int x)
{
	int r = graph_stack_target(x);

	barrier();
	return r;
}

static int stack_entry(struct ftrace_graph_ent *trace, struct fgraph_ops *gops) { return 1; }

static void stack_return(struct ftrace_graph_ret *trace, struct fgraph_ops *gops) {}

static struct fgraph_ops stack_user = {.entryfunc = stack_entry, .retfunc = stack_return};

KTEST(fgraph, stack_traces_show_the_real_caller)
{
	unsigned long size, offset, caller = (unsigned long)graph_stack_caller;
	bool in_caller = false, hooked = false;

	if (ftrace_is_dead())
		KTEST_SKIP(t, "function tracing is disabled");
	KTEST_ASSERT(t, kallsyms_lookup_size_offset(caller, &size, &offset));
	KTEST_ASSERT_EQ(t, ftrace_set_filter_ip(&stack_user.ops, (unsigned long)graph_stack_target, 0, 1), 0);
	KTEST_ASSERT_EQ(t, register_ftrace_graph(&stack_user), 0);
	KTEST_EXPECT_EQ(t, graph_stack_caller(1), 2);
	unregister_ftrace_graph(&stack_user);
	ftrace_free_filter(&stack_user.ops);

	KTEST_EXPECT_GE(t, saved_entries, 2U);
	for (unsigned int i = 0; i < saved_entries; i++) {
		if (saved_stack[i] == (unsigned long)return_to_handler)
			hooked = true;
		if (saved_stack[i] > caller && saved_stack[i] < caller + size)
			in_caller = true;
	}
	KTEST_EXPECT(t, !hooked);
	KTEST_EXPECT(t, in_caller);
}

} // namespace fgraph_ktest
