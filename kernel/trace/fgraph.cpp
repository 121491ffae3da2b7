/* The function-graph engine: up to sixteen users called at the entry and
 * at the return of traced functions. Every task gets a return stack of
 * its own; each hooked call leaves a frame there with the caller's real
 * return address, while the machine stack's return slot is pointed at
 * return_to_handler, which comes back here to run the return callbacks
 * and learn where to go.
 *
 * A frame is a ftrace_ret_stack record, then a bitmap word naming the
 * users whose return callbacks are due, then the data blocks entry
 * callbacks reserved, each followed by a header word. Every word above
 * the record gives its distance back to the record, so the word below
 * curr_ret_stack always locates the newest frame. */
#include <korvu/cpuhotplug.h>
#include <korvu/errno.h>
#include <korvu/find.h>
#include <korvu/ftrace.h>
#include <korvu/init.h>
#include <korvu/jump_label.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/percpu-defs.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/static_call.h>
#include <korvu/suspend.h>
#include <korvu/trace.h>
#include <trace/events/sched.h>

#undef pr_fmt
#define pr_fmt(fmt) fmt

extern "C" {

// Returning 0 declines the call: function_graph_enter then takes its frame back and returns
// -EBUSY, so while this stub is the target of the static call no return is hooked.
int ftrace_graph_entry_stub(struct ftrace_graph_ent *trace, struct fgraph_ops *gops)
{
	return 0;
}

void ftrace_graph_ret_stub(struct ftrace_graph_ret *trace, struct fgraph_ops *gops) {}

static int entry_run(struct ftrace_graph_ent *trace, struct fgraph_ops *ops)
{
	return 0;
}

static void return_run(struct ftrace_graph_ret *trace, struct fgraph_ops *ops) {}

static void ftrace_stub_graph_ret(struct ftrace_graph_ret *trace, struct fgraph_ops *gops) {}

int (*ftrace_graph_entry)(struct ftrace_graph_ent *trace, struct fgraph_ops *gops) = ftrace_graph_entry_stub;
void (*ftrace_graph_return)(struct ftrace_graph_ret *trace, struct fgraph_ops *gops) = ftrace_stub_graph_ret;

// Stands for "no user" in the direct path and in the free slots of fgraph_array. Its idx of -1
// fails the idx >= 0 tests at entry and return, so no bit is set for it and no shift by a negative
// count happens.
static struct fgraph_ops fgraph_stub = {
	.entryfunc = ftrace_graph_entry_stub,
	.retfunc = ftrace_graph_ret_stub,
	.ops = {},
	.private_data = nullptr,
	.saved_func = nullptr,
	.idx = -1,
};

// The slot number is the user's idx and also its bit in a frame's bitmap word.
// register_ftrace_graph fills a slot only after ftrace_startup_subops has succeeded, so a bit may
// be set in fgraph_array_bitmask while the slot still holds the stub; the entry loop skips such a
// slot.
static struct fgraph_ops *fgraph_array[FGRAPH_ARRAY_SIZE];
static unsigned long fgraph_array_bitmask;
// A ring of free indices: fgraph_lru_next is where the next one is taken, fgraph_lru_last where a
// released one goes back, and -1 marks an emptied slot. A released index waits behind the others:
// after 0 is taken and released, the next user gets 1, which puts off the moment when an old
// frame's bit could name a new user.
static int fgraph_lru_table[FGRAPH_ARRAY_SIZE];
static int fgraph_lru_next;
static int fgraph_lru_last;
static bool fgraph_initialized;
int ftrace_graph_active;
static bool fgraph_sleep_time = true;

// True selects the path for a single user, called through a static call; false selects the loop
// over fgraph_array. The second registration turns it off, and dropping back to one user by
// unregistering turns it on again.
DEFINE_STATIC_KEY_TRUE(fgraph_do_direct);
static struct fgraph_ops *fgraph_direct_gops = &fgraph_stub;
}
DEFINE_STATIC_CALL(fgraph_func, ftrace_graph_entry_stub);
DEFINE_STATIC_CALL(fgraph_retfunc, ftrace_graph_ret_stub);
extern "C" {

/* Once set, never cleared: no call is hooked any more. A flag, not a
 * patched branch: it is set on the return path, where no text can be
 * patched. */
static bool kill_ftrace_graph;

// The one ftrace_ops that the tracing engine sees for all graph users: each user's own ops hangs
// below it as a sub-operation, so its filter is the union of theirs.
struct ftrace_ops graph_ops;

static DEFINE_PER_CPU(unsigned long *, idle_ret_stack);

bool ftrace_graph_is_dead(void)
{
	return unlikely(READ_ONCE(kill_ftrace_graph));
}

void ftrace_graph_stop(void)
{
	WRITE_ONCE(kill_ftrace_graph, true);
}

/* --- words of the return stack --- */

static notrace inline unsigned long __get_offset(unsigned long val)
{
	return val & FGRAPH_OFFSET_MASK;
}

static notrace inline int __get_type(unsigned long val)
{
	return (int)((val >> FGRAPH_TYPE_SHIFT) & FGRAPH_TYPE_MASK);
}

static notrace inline unsigned long __get_bitmap(unsigned long val)
{
	return (val >> FGRAPH_INDEX_SHIFT) & FGRAPH_INDEX_MASK;
}

static notrace inline int __get_data_index(unsigned long val)
{
	return (int)((val >> FGRAPH_DATA_INDEX_SHIFT) & FGRAPH_DATA_INDEX_MASK);
}

static notrace inline int __get_data_size(unsigned long val)
{
	return (int)((val >> FGRAPH_DATA_SHIFT) & FGRAPH_DATA_MASK) + 1;
}

static notrace inline unsigned long make_bitmap_word(unsigned long bitmap)
{
	return (bitmap << FGRAPH_INDEX_SHIFT) | (FGRAPH_TYPE_BITMAP << FGRAPH_TYPE_SHIFT) | FGRAPH_FRAME_WORDS;
}

static notrace inline unsigned long make_data_word(unsigned long offset, int words, int idx)
{
	return offset | (FGRAPH_TYPE_DATA << FGRAPH_TYPE_SHIFT) | ((unsigned long)(words - 1) << FGRAPH_DATA_SHIFT) |
	       ((unsigned long)idx << FGRAPH_DATA_INDEX_SHIFT);
}

static notrace inline struct ftrace_ret_stack *frame_at(struct task_struct *t, int offset)
{
	return (struct ftrace_ret_stack *)&t->ret_stack[offset];
}

/* The start of the frame below offset, or -1 when the word there does
 * not locate one. */
static notrace int frame_below(struct task_struct *t, int offset)
{
	unsigned long val;
	unsigned long off;

	if (offset <= 0 || offset > SHADOW_STACK_MAX_OFFSET)
		return -1;
	val = READ_ONCE(t->ret_stack[offset - 1]);
	off = __get_offset(val);
	// A distance of 0 would name the word itself as a record, and one above offset - 1 would land
	// below the stack's start. With a record of 5 words at 0, say, the bitmap word sits at 5 and
	// holds 5; offset is 6, and the result is 6 - 1 - 5 = 0.
	if (!off || off > (unsigned long)(offset - 1))
		return -1;
	return offset - 1 - (int)off;
}

void ret_stack_init_task_vars(unsigned long *ret_stack)
{
	memset(&ret_stack[SHADOW_STACK_TASK_VARS], 0, FGRAPH_ARRAY_SIZE * sizeof(unsigned long));
}

static void graph_init_task(struct task_struct *t, unsigned long *ret_stack)
{
	atomic_set(&t->trace_overrun, 0);
	t->ftrace_timestamp = 0;
	t->curr_ret_stack = 0;
	// -1 because function_graph_enter increments first: the outermost hooked call gets depth 0.
	t->curr_ret_depth = -1;
	/* The indices are valid before the stack is seen. */
	smp_store_release(&t->ret_stack, ret_stack);
}

/* --- entry --- */

/* Pushes a frame; its start, or -1 when the call cannot be hooked. */
static notrace int ftrace_push_return_trace(unsigned long ret, unsigned long func, unsigned long *retp)
{
	struct task_struct *t = current;
	struct ftrace_ret_stack *rs;
	unsigned long long calltime;
	int offset;

	if (unlikely(ftrace_graph_is_dead()))
		return -1;
	if (!t->ret_stack)
		return -1;
	barrier();
	offset = READ_ONCE(t->curr_ret_stack);
	// Room is needed for the record and its bitmap word. A call that finds none is counted in
	// trace_overrun, which return callbacks get as overrun, and runs unhooked.
	if (offset < 0 || offset + (int)FGRAPH_FRAME_WORDS + 1 > SHADOW_STACK_MAX_OFFSET) {
		atomic_inc(&t->trace_overrun);
		return -1;
	}
	calltime = trace_clock_local();
	rs = frame_at(t, offset);
	/* Complete and locatable before the index moves: an interrupt that
	 * pushes or unwinds in between sees a consistent stack. */
	t->ret_stack[offset + FGRAPH_FRAME_WORDS] = FGRAPH_FRAME_WORDS;
	rs->ret = ret;
	barrier();
	WRITE_ONCE(t->curr_ret_stack, offset + (int)FGRAPH_FRAME_WORDS + 1);
	barrier();
	// Written a second time because an interrupt that came before the index moved may have pushed
	// and popped its own frame over these very words. From here on an interrupt pushes above them.
	t->ret_stack[offset + FGRAPH_FRAME_WORDS] = FGRAPH_FRAME_WORDS;
	rs->ret = ret;
	rs->func = func;
	rs->calltime = calltime;
	rs->retp = retp;
	return offset;
}

// Pushes a frame, offers the call to the users and returns 0 if at least one accepted it.
// Otherwise curr_ret_stack and curr_ret_depth are put back and -EBUSY says that the return is not
// hooked.
int function_graph_enter(unsigned long ret, unsigned long func, unsigned long frame_pointer, unsigned long *retp)
{
	struct task_struct *t = current;
	struct ftrace_graph_ent trace;
	unsigned long bitmap = 0;
	int offset;

	trace.func = func;
	trace.depth = ++t->curr_ret_depth;

	offset = ftrace_push_return_trace(ret, func, retp);
	if (offset < 0)
		goto out;

	if (static_branch_likely(&fgraph_do_direct)) {
		// The entry callback may reserve data above the frame. If it then declines, putting the
		// index back drops those words, since no return callback will come to read them.
		int save = READ_ONCE(t->curr_ret_stack);
		struct fgraph_ops *gops = READ_ONCE(fgraph_direct_gops);

		if (static_call(fgraph_func)(&trace, gops) && gops->idx >= 0)
			bitmap |= 1UL << gops->idx;
		else
			WRITE_ONCE(t->curr_ret_stack, save);
	} else {
		unsigned long mask = READ_ONCE(fgraph_array_bitmask);
		unsigned int i;

		for_each_set_bit(i, &mask, (unsigned int)FGRAPH_ARRAY_SIZE) {
			struct fgraph_ops *gops = READ_ONCE(fgraph_array[i]);
			int save;

			if (!gops || gops == &fgraph_stub)
				continue;
			save = READ_ONCE(t->curr_ret_stack);
			// Each user's own filter is tested because graph_ops is hit for the union: with user 0
			// on A and user 1 on B, a call of B reaches both bits here and only user 1 must be
			// asked. The direct path needs no such test, as the union is then one user's filter.
			if (ftrace_ops_test(&gops->ops, func, nullptr) && gops->entryfunc(&trace, gops))
				bitmap |= 1UL << i;
			else
				WRITE_ONCE(t->curr_ret_stack, save);
		}
	}

	if (!bitmap)
		goto out_ret;
	/* Only the users that accepted the call: a user that declined gets
	 * no return callback for it. */
	t->ret_stack[offset + FGRAPH_FRAME_WORDS] = make_bitmap_word(bitmap);
	return 0;

out_ret:
	WRITE_ONCE(t->curr_ret_stack, offset);
out:
	t->curr_ret_depth--;
	return -EBUSY;
}

// Adds a data block for user idx to the newest frame, rounded up to whole words. With 8-byte
// longs, 12 bytes take 2 words; if curr is 6 and the bitmap word below says 5, the data goes to
// words 6 and 7, and word 8 gets distance 5 + 3 = 8, which still leads to the record at 0. Returns
// null for a bad size, no stack or no room.
void *fgraph_reserve_data(int idx, int size_bytes)
{
	struct task_struct *t = current;
	unsigned long val;
	int curr, words;

	if (size_bytes <= 0 || size_bytes > FGRAPH_MAX_DATA_SIZE || !t->ret_stack)
		return nullptr;
	words = (size_bytes + (int)sizeof(long) - 1) / (int)sizeof(long);
	curr = READ_ONCE(t->curr_ret_stack);
	if (curr <= 0 || curr + words + 1 > SHADOW_STACK_MAX_OFFSET)
		return nullptr;
	val = t->ret_stack[curr - 1];
	val = make_data_word(__get_offset(val) + words + 1, words, idx);
	t->ret_stack[curr + words] = val;
	barrier();
	WRITE_ONCE(t->curr_ret_stack, curr + words + 1);
	barrier();
	t->ret_stack[curr + words] = val;
	return &t->ret_stack[curr];
}

// Walks the headers of the newest frame downwards, stepping over each block by its size plus the
// header, and stops at the bitmap word, so an older frame's data is not found. The size given back
// is the rounded one: 16 for a request of 12 bytes.
void *fgraph_retrieve_data(int idx, int *size_bytes)
{
	struct task_struct *t = current;
	int offset = READ_ONCE(t->curr_ret_stack) - 1;

	if (!t->ret_stack)
		return nullptr;
	while (offset > 0) {
		unsigned long val = t->ret_stack[offset];
		int words;

		if (__get_type(val) != FGRAPH_TYPE_DATA)
			break;
		words = __get_data_size(val);
		if (__get_data_index(val) == idx) {
			if (size_bytes)
				*size_bytes = words * (int)sizeof(long);
			return &t->ret_stack[offset - words];
		}
		offset -= words + 1;
	}
	return nullptr;
}

unsigned long *fgraph_get_task_var(struct fgraph_ops *gops)
{
	return &current->ret_stack[SHADOW_STACK_TASK_VARS + gops->idx];
}

/* --- return --- */

unsigned long ftrace_return_to_handler(struct ftrace_regs *fregs)
{
	struct task_struct *t = current;
	struct ftrace_ret_stack *rs;
	struct ftrace_graph_ret trace;
	unsigned long bitmap, ret;
	int offset = READ_ONCE(t->curr_ret_stack), start, bit;

	start = frame_below(t, offset);
	if (unlikely(start < 0)) {
		// Without a frame the caller's address is lost. Hooking is switched off for good first, so
		// that code run by the warnings does not push more frames onto a broken stack.
		ftrace_graph_stop();
		WARN(1, "Bad function graph ret_stack pointer: %d", offset);
		WARN_ON_ONCE(1);
		/* Nowhere trustworthy to go back to. */
		return (unsigned long)panic;
	}
	rs = frame_at(t, start);
	trace.func = rs->func;
	trace.calltime = rs->calltime;
	trace.overrun = (unsigned int)atomic_read(&t->trace_overrun);
	trace.depth = t->curr_ret_depth;
	bitmap = __get_bitmap(t->ret_stack[start + FGRAPH_FRAME_WORDS]);

	/* The clock and the callbacks may run traced functions: under the
	 * guard, such a function is hooked at most once more, as at entry,
	 * instead of each return hooking the next. */
	bit = trace_recursion_trylock<TRACE_FUNC_RECURSION_START, TRACE_FUNC_RECURSION_TRANSITION>();
	// If the guard refuses, the callbacks are skipped but the frame is still popped and the real
	// address returned: the function has to get back to its caller in either case.
	if (bit >= 0) {
		trace.rettime = trace_clock_local();
		if (static_branch_likely(&fgraph_do_direct)) {
			struct fgraph_ops *gops = READ_ONCE(fgraph_direct_gops);

			// The bit was set at entry for whoever was a user then. A frame pushed before the
			// direct user changed may carry other bits, and the present user must not get a return
			// without its entry.
			if (gops->idx >= 0 && (bitmap & (1UL << gops->idx)))
				static_call(fgraph_retfunc)(&trace, gops);
		} else {
			unsigned int i;

			for_each_set_bit(i, &bitmap, (unsigned int)FGRAPH_ARRAY_SIZE) {
				struct fgraph_ops *gops = READ_ONCE(fgraph_array[i]);

				// A user unregistered since the entry has left the stub here, so its pending
				// callback is dropped.
				if (gops && gops != &fgraph_stub)
					gops->retfunc(&trace, gops);
			}
		}
		trace_recursion_unlock(bit);
	}

	ret = rs->ret;
	barrier();
	/* Frame, bitmap and data go in one store, after the callbacks. */
	WRITE_ONCE(t->curr_ret_stack, start);
	t->curr_ret_depth--;
	return ret;
}

/* --- walks --- */

struct ftrace_ret_stack *ftrace_graph_get_ret_stack(struct task_struct *task, int idx)
{
	int offset = READ_ONCE(task->curr_ret_stack);

	if (offset < 0 || !task->ret_stack)
		return nullptr;
	while (offset > 0) {
		int start = frame_below(task, offset);

		if (start < 0) {
			WARN_ON_ONCE(1);
			return nullptr;
		}
		if (idx-- == 0)
			return frame_at(task, start);
		offset = start;
	}
	return nullptr;
}

// Turns a return_to_handler found at retp into the real address by searching for the frame that
// recorded the same slot. *idx is 0 for the first lookup and then holds the start of the frame
// found, so the next lookup goes on below it. An address that is not the handler, or a slot
// without a frame, comes back unchanged.
unsigned long ftrace_graph_ret_addr(struct task_struct *task, int *idx, unsigned long ret, unsigned long *retp)
{
	unsigned long return_handler = (unsigned long)return_to_handler;
	int offset;

	if (ret != return_handler || !idx || !task->ret_stack)
		return ret;
	offset = *idx ? *idx : READ_ONCE(task->curr_ret_stack);
	while (offset > 0) {
		int start = frame_below(task, offset);
		struct ftrace_ret_stack *rs;

		if (start < 0)
			break;
		rs = frame_at(task, start);
		/* A tail call leaves frames on one slot: the lowest holds the
		 * real address. */
		if (rs->retp == retp && rs->ret != return_handler) {
			*idx = start;
			return rs->ret;
		}
		offset = start;
	}
	return ret;
}

/* --- sleep time --- */

void ftrace_graph_sleep_time_control(bool enable)
{
	fgraph_sleep_time = enable;
}

// Moves the entry times of a task's open frames forward by the time it was off the processor. A
// call entered at 900, switched out at 1000 and in again at 1600 gets 1500 as its entry time, so a
// return at 1700 shows 200 instead of 800.
void ftrace_graph_probe_sched_switch(void *ignore, bool preempt, struct task_struct *prev, struct task_struct *next,
				     unsigned int prev_state)
{
	unsigned long long timestamp;
	int offset;

	if (fgraph_sleep_time)
		return;
	timestamp = trace_clock_local();
	prev->ftrace_timestamp = timestamp;
	if (!next->ftrace_timestamp || !next->ret_stack)
		return;
	offset = next->curr_ret_stack;
	while (offset > 0) {
		int start = frame_below(next, offset);

		if (start < 0) {
			WARN_ON_ONCE(1);
			break;
		}
		frame_at(next, start)->calltime += timestamp - next->ftrace_timestamp;
		offset = start;
	}
}

/* --- return stacks of tasks --- */

void ftrace_graph_init_task(struct task_struct *t)
{
	/* The parent's stack is not the child's. */
	t->ret_stack = nullptr;
	t->curr_ret_stack = 0;
	t->curr_ret_depth = -1;
	atomic_set(&t->tracing_graph_pause, 0);
	atomic_set(&t->trace_overrun, 0);
	t->ftrace_timestamp = 0;
	if (READ_ONCE(ftrace_graph_active)) {
		unsigned long *ret_stack = (unsigned long *)kmalloc(SHADOW_STACK_SIZE, GFP_KERNEL);

		if (!ret_stack)
			return;
		ret_stack_init_task_vars(ret_stack);
		graph_init_task(t, ret_stack);
	}
}

void ftrace_graph_init_idle_task(struct task_struct *t, int cpu)
{
	t->curr_ret_stack = 0;
	t->curr_ret_depth = -1;
	atomic_set(&t->trace_overrun, 0);
	t->ftrace_timestamp = 0;
	if (t->ret_stack)
		WARN_ON(t->ret_stack != per_cpu(idle_ret_stack, cpu));
	if (ftrace_graph_active) {
		unsigned long *ret_stack = per_cpu(idle_ret_stack, cpu);

		if (!ret_stack) {
			ret_stack = (unsigned long *)kmalloc(SHADOW_STACK_SIZE, GFP_KERNEL);
			if (!ret_stack)
				return;
			ret_stack_init_task_vars(ret_stack);
			per_cpu(idle_ret_stack, cpu) = ret_stack;
		}
		graph_init_task(t, ret_stack);
	}
}

void ftrace_graph_exit_task(struct task_struct *t)
{
	unsigned long *ret_stack = t->ret_stack;

	t->ret_stack = nullptr;
	barrier();
	kfree(ret_stack);
}

int fgraph_cpu_init(unsigned int cpu)
{
	struct task_struct *idle = idle_task((int)cpu);

	if (idle && !idle->ret_stack)
		ftrace_graph_init_idle_task(idle, (int)cpu);
	return 0;
}

// Stacks are allocated in batches before the walk, because GFP_KERNEL may sleep and the walk holds
// tasklist_lock. With 70 threads to serve, three rounds run: 32, 32 and 6, and the last one frees
// its 26 spare stacks.
#define FTRACE_RETSTACK_ALLOC_SIZE 32

/* Gives every thread without a stack one, a batch at a time; -ENOMEM when
 * a batch cannot be allocated. */
static int alloc_retstack_tasklist(unsigned long **ret_stack_list)
{
	struct task_struct *t;
	int i, start = 0, end = FTRACE_RETSTACK_ALLOC_SIZE;

	for (i = 0; i < FTRACE_RETSTACK_ALLOC_SIZE; i++) {
		ret_stack_list[i] = (unsigned long *)kmalloc(SHADOW_STACK_SIZE, GFP_KERNEL);
		if (!ret_stack_list[i]) {
			end = i;
			while (--i >= 0)
				kfree(ret_stack_list[i]);
			return -ENOMEM;
		}
	}
	rcu_read_lock();
	read_lock(&tasklist_lock);
	for_each_process_thread(t) {
		// The batch is used up with threads left to look at: the caller runs another round, in
		// which threads already served are passed over by the ret_stack test.
		if (start == end) {
			read_unlock(&tasklist_lock);
			rcu_read_unlock();
			return -EAGAIN;
		}
		if (t->ret_stack == nullptr) {
			ret_stack_init_task_vars(ret_stack_list[start]);
			graph_init_task(t, ret_stack_list[start++]);
		}
	}
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	for (i = start; i < end; i++)
		kfree(ret_stack_list[i]);
	return 0;
}

static int start_graph_tracing(void)
{
	unsigned long **ret_stack_list;
	unsigned int cpu;
	int ret;

	ret_stack_list = (unsigned long **)kcalloc(FTRACE_RETSTACK_ALLOC_SIZE, sizeof(*ret_stack_list), GFP_KERNEL);
	if (!ret_stack_list)
		return -ENOMEM;
	for_each_online_cpu(cpu) {
		struct task_struct *idle = idle_task((int)cpu);

		if (idle && !idle->ret_stack)
			ftrace_graph_init_idle_task(idle, (int)cpu);
	}
	do {
		ret = alloc_retstack_tasklist(ret_stack_list);
	} while (ret == -EAGAIN);
	if (!ret) {
		ret = register_trace_sched_switch(ftrace_graph_probe_sched_switch, nullptr);
		if (ret)
			pr_info("ftrace_graph: Couldn't activate tracepoint probe to kernel_sched_switch\n");
	}
	kfree(ret_stack_list);
	return ret;
}

/* --- hibernation --- */

static int ftrace_suspend_notifier_call(struct notifier_block *bl, unsigned long state, void *unused)
{
	switch (state) {
	case PM_NOTIFY_HIBERNATION_PREPARE:
		atomic_inc(&current->tracing_graph_pause);
		break;
	case PM_NOTIFY_POST_HIBERNATION:
		atomic_dec(&current->tracing_graph_pause);
		break;
	}
	return 0;
}

static struct notifier_block ftrace_suspend_notifier = {.notifier_call = ftrace_suspend_notifier_call};

/* --- users --- */

static int fgraph_lru_alloc_index(void)
{
	int idx = fgraph_lru_table[fgraph_lru_next];

	if (idx < 0)
		return -1;
	fgraph_lru_table[fgraph_lru_next] = -1;
	fgraph_lru_next = (fgraph_lru_next + 1) % FGRAPH_ARRAY_SIZE;
	set_bit(idx, &fgraph_array_bitmask);
	return idx;
}

int fgraph_lru_release_index(int idx)
{
	if (idx < 0 || idx >= FGRAPH_ARRAY_SIZE || WARN_ON_ONCE(fgraph_lru_table[fgraph_lru_last] != -1))
		return -1;
	fgraph_lru_table[fgraph_lru_last] = idx;
	fgraph_lru_last = (fgraph_lru_last + 1) % FGRAPH_ARRAY_SIZE;
	clear_bit(idx, &fgraph_array_bitmask);
	return 0;
}

static void fgraph_lru_init(void)
{
	for (int i = 0; i < FGRAPH_ARRAY_SIZE; i++) {
		fgraph_array[i] = &fgraph_stub;
		fgraph_lru_table[i] = i;
	}
	fgraph_lru_next = fgraph_lru_last = 0;
	fgraph_initialized = true;
}

// Order matters: the user and both static calls are set before the branch is switched on, so the
// direct path does not start with stale targets. With gops null the user is taken from the
// bitmask, which holds a single bit when one user is left.
void ftrace_graph_enable_direct(bool enable_branch, struct fgraph_ops *gops)
{
	if (!gops) {
		int last = (int)find_last_bit(&fgraph_array_bitmask, FGRAPH_ARRAY_SIZE);

		if (WARN_ON_ONCE(last >= FGRAPH_ARRAY_SIZE))
			return;
		gops = fgraph_array[last];
	}
	if (WARN_ON_ONCE(!gops->entryfunc))
		return;
	WRITE_ONCE(fgraph_direct_gops, gops);
	static_call_update(fgraph_func, gops->entryfunc);
	static_call_update(fgraph_retfunc, gops->retfunc);
	if (enable_branch)
		static_branch_enable(&fgraph_do_direct);
}

static void ftrace_graph_disable_direct(bool disable_branch)
{
	if (disable_branch)
		static_branch_disable(&fgraph_do_direct);
	static_call_update(fgraph_func, ftrace_graph_entry_stub);
	static_call_update(fgraph_retfunc, ftrace_graph_ret_stub);
	WRITE_ONCE(fgraph_direct_gops, &fgraph_stub);
}

// Prepares a graph user's ops. With src_ops given, both share the sets of src_ops, so a filter set
// there also selects for the graph user. INITIALIZED is set by hand because ftrace_ops_init would
// otherwise point func_hash back at the ops' own local_hash.
void fgraph_init_ops(struct ftrace_ops *dst_ops, struct ftrace_ops *src_ops)
{
	dst_ops->flags = FTRACE_OPS_FL_PID;
	if (src_ops) {
		ftrace_ops_init(src_ops);
		dst_ops->func_hash = &src_ops->local_hash;
		mutex_init(&dst_ops->local_hash.regex_lock);
		INIT_LIST_HEAD(&dst_ops->subop_list);
		dst_ops->flags |= FTRACE_OPS_FL_INITIALIZED;
		dst_ops->private_data = src_ops->private_data;
	}
}

// Stands in front of the user's entry function while pid filtering is on: a per-processor value of
// -1 declines the call, -2 lets every task through, and another value lets only the task with that
// pid through.
int fgraph_pid_func(struct ftrace_graph_ent *trace, struct fgraph_ops *gops)
{
	struct trace_array *tr = (struct trace_array *)gops->ops.private_data;
	int pid;

	if (tr) {
		pid = READ_ONCE(tr->array_buffer.data[smp_processor_id()].ftrace_ignore_pid);
		if (pid == -1)
			return 0;
		if (pid != -2 && pid != current->pid)
			return 0;
	}
	return gops->saved_func(trace, gops);
}

void fgraph_update_pid_func(void)
{
	struct ftrace_ops *op;
	int count = 0;

	if (!(graph_ops.flags & FTRACE_OPS_FL_INITIALIZED))
		return;
	list_for_each_entry(op, &graph_ops.subop_list, list) {
		struct fgraph_ops *gops;

		count++;
		if (!(op->flags & FTRACE_OPS_FL_PID))
			continue;
		gops = container_of(op, struct fgraph_ops, ops);
		WRITE_ONCE(gops->entryfunc, ftrace_pids_enabled(op) ? fgraph_pid_func : gops->saved_func);
	}
	// The direct path keeps its own copy of the entry function in the static call, so a change of
	// entryfunc reaches it only when that call is patched again.
	if (count == 1 && ftrace_graph_active == 1)
		ftrace_graph_enable_direct(false, nullptr);
}

static void init_graph_ops(void)
{
	if (graph_ops.flags & FTRACE_OPS_FL_INITIALIZED)
		return;
	graph_ops.func = ftrace_graph_func;
	graph_ops.flags = FTRACE_OPS_FL_INITIALIZED;
	graph_ops.local_hash.filter_hash = &empty_hash;
	graph_ops.local_hash.notrace_hash = &empty_hash;
	mutex_init(&graph_ops.local_hash.regex_lock);
	INIT_LIST_HEAD(&graph_ops.subop_list);
	graph_ops.func_hash = &graph_ops.local_hash;
}

static enum cpuhp_state fgraph_cpuhp_state;

// Takes an index, starts the engine for the first user or clears the new user's task variable for
// a later one, hooks up the filter through graph_ops, and only then publishes the user in
// fgraph_array. A failure after the index is taken goes to error, which gives it back.
int register_ftrace_graph(struct fgraph_ops *gops)
{
	int command = 0, ret, i;

	mutex_lock(&ftrace_lock);
	if (!fgraph_cpuhp_state) {
		ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "fgraph:online", fgraph_cpu_init, nullptr);
		if (ret < 0) {
			pr_warn("fgraph: Error to init cpu hotplug support\n");
			mutex_unlock(&ftrace_lock);
			return ret;
		}
		fgraph_cpuhp_state = (enum cpuhp_state)ret;
	}
	if (!fgraph_initialized)
		fgraph_lru_init();
	init_graph_ops();

	i = fgraph_lru_alloc_index();
	if (i < 0 || WARN_ON_ONCE(fgraph_array[i] != &fgraph_stub)) {
		mutex_unlock(&ftrace_lock);
		return -ENOSPC;
	}
	gops->idx = i;
	ftrace_graph_active++;
	gops->saved_func = gops->entryfunc;
	if (ftrace_pids_enabled(&gops->ops))
		gops->entryfunc = fgraph_pid_func;

	if (ftrace_graph_active == 2)
		ftrace_graph_disable_direct(true);

	if (ftrace_graph_active == 1) {
		ftrace_graph_enable_direct(false, gops);
		register_pm_notifier(&ftrace_suspend_notifier);
		ret = start_graph_tracing();
		if (ret)
			goto error;
		ftrace_graph_return = return_run;
		ftrace_graph_entry = entry_run;
		command = FTRACE_START_FUNC_RET;
	} else {
		struct task_struct *t;
		unsigned int cpu;

		/* The new user's variable starts at 0 everywhere. */
		for_each_online_cpu(cpu) {
			struct task_struct *idle = idle_task((int)cpu);

			if (idle && idle->ret_stack)
				idle->ret_stack[SHADOW_STACK_TASK_VARS + i] = 0;
		}
		read_lock(&tasklist_lock);
		for_each_process_thread(t) {
			if (t->ret_stack)
				t->ret_stack[SHADOW_STACK_TASK_VARS + i] = 0;
		}
		read_unlock(&tasklist_lock);
	}

	ret = ftrace_startup_subops(&graph_ops, &gops->ops, command);
	if (!ret) {
		/* Only now can the entry loop meet the user. */
		WRITE_ONCE(fgraph_array[i], gops);
		mutex_unlock(&ftrace_lock);
		return 0;
	}
error:
	if (ftrace_graph_active == 1) {
		ftrace_graph_entry = ftrace_graph_entry_stub;
		ftrace_graph_return = ftrace_stub_graph_ret;
		ftrace_graph_disable_direct(false);
	}
	ftrace_graph_active--;
	gops->entryfunc = gops->saved_func;
	gops->saved_func = nullptr;
	gops->idx = -1;
	fgraph_lru_release_index(i);
	if (!ftrace_graph_active)
		unregister_pm_notifier(&ftrace_suspend_notifier);
	mutex_unlock(&ftrace_lock);
	return ret;
}

void unregister_ftrace_graph(struct fgraph_ops *gops)
{
	int command = 0;

	mutex_lock(&ftrace_lock);
	if (unlikely(!ftrace_graph_active) || gops->idx < 0 || gops->idx >= FGRAPH_ARRAY_SIZE ||
	    fgraph_array[gops->idx] != gops)
		goto out;
	if (fgraph_lru_release_index(gops->idx) < 0)
		goto out;

	// The slot is cleared before the engine lets go of the functions, so returns still pending for
	// this user in the loop path skip its callback.
	fgraph_array[gops->idx] = &fgraph_stub;
	ftrace_graph_active--;
	if (!ftrace_graph_active)
		command = FTRACE_STOP_FUNC_RET;
	ftrace_shutdown_subops(&graph_ops, &gops->ops, command);

	// With one user left its bit is the only one set, as fgraph_lru_release_index cleared the
	// other, and ftrace_graph_enable_direct finds the user by that bit.
	if (ftrace_graph_active == 1)
		ftrace_graph_enable_direct(true, nullptr);
	else if (!ftrace_graph_active)
		ftrace_graph_disable_direct(false);

	if (!ftrace_graph_active) {
		ftrace_graph_return = ftrace_stub_graph_ret;
		ftrace_graph_entry = ftrace_graph_entry_stub;
		unregister_pm_notifier(&ftrace_suspend_notifier);
		unregister_trace_sched_switch(ftrace_graph_probe_sched_switch, nullptr);
	}
	if (gops->saved_func)
		gops->entryfunc = gops->saved_func;
	gops->idx = -1;
out:
	gops->saved_func = nullptr;
	mutex_unlock(&ftrace_lock);
}

} // extern "C"
