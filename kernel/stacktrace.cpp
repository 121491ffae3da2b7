// Saving stack traces into arrays of return addresses, over the
// architecture's walker, and printing them.
#include <arch/ptrace.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/refcount.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/sprintf.h>
#include <korvu/stacktrace.h>

// Collects return addresses by handing the architecture's walker a callback and a cookie that
// lives on the saving function's stack. Each save function fills in the array, its capacity and a
// skip count; the callback drops the skipped frames, stores the rest and returns false once the
// array is full. The cookie's len then becomes the count, and the two print functions turn such an
// array into symbol lines.
struct stacktrace_cookie {
	unsigned long *store;
	unsigned int size;
	unsigned int skip;
	unsigned int len;
};

static bool stack_trace_consume_entry(void *cookie, unsigned long addr)
{
	struct stacktrace_cookie *c = (struct stacktrace_cookie *)cookie;

	if (c->len >= c->size)
		return false;
	// Skipped frames use no room: with skip 1 and size 2, the second and third addresses are
	// stored, and the call for the third returns false.
	if (c->skip > 0) {
		c->skip--;
		return true;
	}
	c->store[c->len++] = addr;
	return c->len < c->size;
}

/* Another task's trace shows where it sleeps, not the scheduler. */
static bool stack_trace_consume_entry_nosched(void *cookie, unsigned long addr)
{
	// Dropped before the skip count is touched, so skipnr counts only frames outside the
	// scheduler.
	if (in_sched_functions(addr))
		return true;
	return stack_trace_consume_entry(cookie, addr);
}

extern "C" {

noinline unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr)
{
	// The extra one drops this function's own frame, so skipnr 0 starts at the caller. Inlining
	// would remove that frame and lose the caller's instead.
	struct stacktrace_cookie c = {.store = store, .size = size, .skip = skipnr + 1, .len = 0};

	arch_stack_walk(stack_trace_consume_entry, &c, nullptr, nullptr);
	return c.len;
}

unsigned int stack_trace_save_tsk(struct task_struct *tsk, unsigned long *store, unsigned int size,
				  unsigned int skipnr)
{
	// This function's frame is on the walked stack only when tsk is the running task, so only then
	// is one more skipped.
	struct stacktrace_cookie c = {.store = store, .size = size, .skip = skipnr + (current == tsk), .len = 0};

	if (!try_get_task_stack(tsk))
		return 0;
	/* The walker names the running task by NULL. */
	arch_stack_walk(stack_trace_consume_entry_nosched, &c, tsk == current ? nullptr : tsk, nullptr);
	put_task_stack(tsk);
	return c.len;
}

unsigned int stack_trace_save_regs(struct pt_regs *regs, unsigned long *store, unsigned int size,
				   unsigned int skipnr)
{
	struct stacktrace_cookie c = {.store = store, .size = size, .skip = skipnr, .len = 0};

	arch_stack_walk(stack_trace_consume_entry, &c, nullptr, regs);
	return c.len;
}

int stack_trace_save_tsk_reliable(struct task_struct *tsk, unsigned long *store, unsigned int size)
{
	struct stacktrace_cookie c = {.store = store, .size = size, .skip = 0, .len = 0};
	int ret;

	if (!try_get_task_stack(tsk))
		return 0;
	ret = arch_stack_walk_reliable(stack_trace_consume_entry, &c, tsk == current ? nullptr : tsk);
	put_task_stack(tsk);
	// A nonzero walker result replaces the count, whatever was already stored.
	return ret ? ret : (int)c.len;
}

unsigned int stack_trace_save_user(unsigned long *store, unsigned int size)
{
	struct stacktrace_cookie c = {.store = store, .size = size, .skip = 0, .len = 0};

	if (current->flags & PF_KTHREAD)
		return 0;
	arch_stack_walk_user(stack_trace_consume_entry, &c, task_pt_regs(current));
	return c.len;
}

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces)
{
	if (WARN_ON(!entries))
		return;
	for (unsigned int i = 0; i < nr_entries; i++)
		printk("%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
}

int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries, int spaces)
{
	int generated, total = 0;

	if (WARN_ON(!entries))
		return 0;
	for (unsigned int i = 0; i < nr_entries && size; i++) {
		generated = snprintf(buf, size, "%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
		total += generated;
		// snprintf returns the untruncated length, so 16 characters into a size of 10 add 16 to
		// total, and size 0 then ends the loop. The result can exceed the buffer, yet it leaves
		// out later entries.
		if ((size_t)generated >= size) {
			buf += size;
			size = 0;
		} else {
			buf += generated;
			size -= (size_t)generated;
		}
	}
	return total;
}

/* Until the interrupt entry code has a section of its own, no entry lies
 * in it and every trace is kept whole. */
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries) { return nr_entries; }

} // extern "C"
