// The unwinder: one frame at a time up a kernel stack, with the unwind
// tables of the image.
//
// The image is built without frame pointers. Every instruction range of its
// text has an entry (converted at build time from the compiler's call-frame
// information, or written by hand for entry code) that says where the
// caller's stack pointer, frame pointer and return address are. An index
// with one slot per 256-byte block of text, built at boot, narrows each
// lookup to a few entries.
//
// Every stack word is read only after checking that it lies on a known
// stack, so a bad entry or a corrupted stack ends the walk instead of
// faulting.
#include <arch/orc_lookup.h>
#include <arch/orc_types.h>
#include <arch/page_types.h>
#include <arch/sections.h>
#include <arch/switch_to.h>
#include <arch/unwind.h>
#include <korvu/errno.h>
#include <korvu/extable.h>
#include <korvu/ftrace.h>
#include <korvu/init.h>
#include <korvu/bug.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rethook.h>
#include <korvu/sched.h>
#include <korvu/sort.h>
#include <korvu/stacktrace.h>
#include <korvu/string.h>

extern "C" {
bool orc_init;
static unsigned int lookup_num_blocks;
static bool unwind_debug;
}

#define LOOKUP_START_IP ((unsigned long)_stext)
#define LOOKUP_STOP_IP ((unsigned long)_etext)

/* Messages about the tables themselves: once per site, deferred, since
 * walks run inside the scheduler, NMIs and the console code. */
#define orc_warn(fmt, ...)                                                        \
	({                                                                        \
		static bool __warned;                                             \
		if (!__warned) {                                                  \
			__warned = true;                                          \
			printk_deferred(KERN_WARNING "WARNING: " fmt, ##__VA_ARGS__); \
		}                                                                 \
	})

/* Messages about one walk: only for the current task and the first
 * problem of the walk; with "unwind_debug" the stack follows once. */
#define orc_warn_current(state, fmt, ...)                                         \
	({                                                                        \
		static bool __dumped;                                             \
		if (task_is_current((state)->task) && !(state)->error) {          \
			orc_warn(fmt, ##__VA_ARGS__);                             \
			if (unwind_debug && !__dumped) {                          \
				__dumped = true;                                  \
				unwind_dump(state);                               \
			}                                                         \
		}                                                                 \
	})

/* A null task names the running one. */
static bool task_is_current(struct task_struct *task) { return !task || task == current; }

static unsigned long orc_ip(const int *ip) { return (unsigned long)ip + *ip; }

/* An address 0 (a call through a null pointer): the return address is on
 * top of the stack, as right after a call. */
static const struct orc_entry null_orc_entry = {
	.sp_offset = sizeof(long),
	.bp_offset = 0,
	.sp_reg = ORC_REG_SP,
	.bp_reg = ORC_REG_UNDEFINED,
	.type = ORC_TYPE_CALL,
	.signal = 0,
	.unused = 0,
};

/* Code the tables do not cover (generated code): the frame-pointer
 * convention. */
static const struct orc_entry orc_fp_entry = {
	.sp_offset = 16,
	.bp_offset = -16,
	.sp_reg = ORC_REG_BP,
	.bp_reg = ORC_REG_PREV_SP,
	.type = ORC_TYPE_CALL,
	.signal = 0,
	.unused = 0,
};

static unsigned int num_orc_entries(void) { return (unsigned int)(__stop_orc_unwind_ip - __start_orc_unwind_ip); }

static const struct orc_entry *__orc_find(const int *ip_table, const struct orc_entry *u_table, unsigned int num,
					  unsigned long ip)
{
	const int *first = ip_table, *last = ip_table + num - 1, *found = first;

	if (!num)
		return nullptr;
	/* The last entry at or below ip; the first one if all lie above. */
	while (first <= last) {
		const int *mid = first + ((last - first) / 2);

		if (orc_ip(mid) <= ip) {
			found = mid;
			first = mid + 1;
		} else {
			last = mid - 1;
		}
	}
	return u_table + (found - ip_table);
}

static const struct orc_entry *orc_find(unsigned long ip)
{
	if (ip == 0)
		return &null_orc_entry;

	if (ip >= LOOKUP_START_IP && ip < LOOKUP_STOP_IP) {
		unsigned int idx = (unsigned int)((ip - LOOKUP_START_IP) / LOOKUP_BLOCK_SIZE);
		unsigned int start, stop;

		if (idx >= lookup_num_blocks - 1) {
			orc_warn("WARNING: bad lookup idx: idx=%u num=%u ip=%pB\n", idx, lookup_num_blocks, (void *)ip);
			return nullptr;
		}
		start = orc_lookup[idx];
		stop = orc_lookup[idx + 1] + 1;
		if (start >= num_orc_entries() || stop > num_orc_entries()) {
			orc_warn("WARNING: bad lookup value: idx=%u num=%u start=%u stop=%u ip=%pB\n", idx,
				 lookup_num_blocks, start, stop, (void *)ip);
			return nullptr;
		}
		return __orc_find(__start_orc_unwind_ip + start, __start_orc_unwind + start, stop - start, ip);
	}

	/* Start-up text is outside the index: the whole table. */
	if (ip >= (unsigned long)_sinittext && ip < (unsigned long)_einittext)
		return __orc_find(__start_orc_unwind_ip, __start_orc_unwind, num_orc_entries(), ip);

	/* Modules carry no unwind tables (they are built without call-frame
	 * information), so the tables unwind_module_init would attach to
	 * mod->arch are not searched. Until tracing: no ftrace trampolines. */
	return nullptr;
}

void __init unwind_init(void)
{
	size_t orc_ip_size = (char *)__stop_orc_unwind_ip - (char *)__start_orc_unwind_ip;
	size_t orc_size = (char *)__stop_orc_unwind - (char *)__start_orc_unwind;
	unsigned int num_entries = (unsigned int)(orc_ip_size / sizeof(int));
	const struct orc_entry *orc;

	if (!num_entries || orc_ip_size % sizeof(int) != 0 || orc_size % sizeof(struct orc_entry) != 0 ||
	    num_entries != orc_size / sizeof(struct orc_entry)) {
		orc_warn("WARNING: Bad or missing .orc_unwind table.  Disabling unwinder.\n");
		return;
	}

	lookup_num_blocks = (unsigned int)(orc_lookup_end - orc_lookup);
	for (unsigned int i = 0; i < lookup_num_blocks - 1; i++) {
		orc = __orc_find(__start_orc_unwind_ip, __start_orc_unwind, num_entries,
				 LOOKUP_START_IP + (unsigned long)LOOKUP_BLOCK_SIZE * i);
		if (!orc) {
			orc_warn("WARNING: Corrupt .orc_unwind table.  Disabling unwinder.\n");
			return;
		}
		orc_lookup[i] = (unsigned int)(orc - __start_orc_unwind);
	}

	orc = __orc_find(__start_orc_unwind_ip, __start_orc_unwind, num_entries, LOOKUP_STOP_IP);
	if (!orc) {
		orc_warn("WARNING: Corrupt .orc_unwind table.  Disabling unwinder.\n");
		return;
	}
	orc_lookup[lookup_num_blocks - 1] = (unsigned int)(orc - __start_orc_unwind);
	orc_init = true;
}

/* ---- module tables ---- */

/* The tables being sorted, for the comparison and swap callbacks. */
static DEFINE_MUTEX(sort_mutex);
static int *cur_orc_ip_table;
static struct orc_entry *cur_orc_table;

/* Swaps two address entries (each keeps its absolute address) and their
 * unwind entries with them. */
static void orc_sort_swap(void *_a, void *_b, int size)
{
	int *a = (int *)_a, *b = (int *)_b, tmp;
	int delta = (int)((char *)_b - (char *)_a);
	struct orc_entry *orc_a, *orc_b, orc_tmp;

	tmp = *a;
	*a = *b + delta;
	*b = tmp - delta;

	orc_a = cur_orc_table + (a - cur_orc_ip_table);
	orc_b = cur_orc_table + (b - cur_orc_ip_table);
	orc_tmp = *orc_a;
	*orc_a = *orc_b;
	*orc_b = orc_tmp;
}

/* By address; at one address an undefined entry (a function's end)
 * comes first, so that the search, which takes the last entry at or
 * below an address, finds the real one. */
static int orc_sort_cmp(const void *_a, const void *_b)
{
	const int *a = (const int *)_a, *b = (const int *)_b;
	unsigned long a_val = orc_ip(a), b_val = orc_ip(b);

	if (a_val > b_val)
		return 1;
	if (a_val < b_val)
		return -1;
	return cur_orc_table[a - cur_orc_ip_table].type == ORC_TYPE_UNDEFINED ? -1 : 1;
}

void unwind_module_init(struct module *mod, void *_orc_ip, size_t orc_ip_size, void *_orc, size_t orc_size)
{
	int *orc_ip = (int *)_orc_ip;
	struct orc_entry *orc = (struct orc_entry *)_orc;
	unsigned int num_entries = (unsigned int)(orc_ip_size / sizeof(int));

	/* The loader hands over sections of matching sizes: anything else is
	 * an image it should have refused. */
	BUG_ON(orc_ip_size % sizeof(int) != 0 || orc_size % sizeof(*orc) != 0 ||
	       num_entries != orc_size / sizeof(*orc));

	mutex_lock(&sort_mutex);
	cur_orc_ip_table = orc_ip;
	cur_orc_table = orc;
	sort(orc_ip, num_entries, sizeof(int), orc_sort_cmp, orc_sort_swap);
	mutex_unlock(&sort_mutex);

	mod->arch.orc_unwind_ip = orc_ip;
	mod->arch.orc_unwind = orc;
	mod->arch.num_orcs = num_entries;
}

static int __init unwind_debug_cmdline(char *str)
{
	unwind_debug = true;
	return 0;
}
early_param("unwind_debug", unwind_debug_cmdline);

/* Every word of the walked stacks, from here on, stack by stack. */
static void unwind_dump(struct unwind_state *state)
{
	static bool dumped_before;
	unsigned long visit_mask = 0, *sp;
	struct stack_info stack_info = {};

	if (dumped_before)
		return;
	dumped_before = true;

	printk_deferred("unwind stack type:%d next_sp:%p mask:0x%lx graph_idx:%d\n", state->stack_info.type,
			state->stack_info.next_sp, state->stack_mask, state->graph_idx);

	for (sp = (unsigned long *)__builtin_frame_address(0); sp; sp = stack_info.next_sp) {
		if (get_stack_info(sp, state->task, &stack_info, &visit_mask))
			break;
		for (; sp < stack_info.end; sp++) {
			unsigned long word = READ_ONCE(*sp);

			printk_deferred("%0*lx: %0*lx (%pB)\n", (int)(2 * sizeof(long)), (unsigned long)sp,
					(int)(2 * sizeof(long)), word, (void *)word);
		}
	}
}

/* Switches the walk to whichever known stack holds [addr, addr + len). */
static bool stack_access_ok(struct unwind_state *state, unsigned long _addr, size_t len)
{
	struct stack_info *info = &state->stack_info;
	void *addr = (void *)_addr;

	if (on_stack(info, addr, len))
		return true;
	return !get_stack_info((unsigned long *)addr, state->task, info, &state->stack_mask) &&
	       on_stack(info, addr, len);
}

static bool deref_stack_reg(struct unwind_state *state, unsigned long addr, unsigned long *val)
{
	if (!stack_access_ok(state, addr, sizeof(long)))
		return false;
	*val = READ_ONCE(*(unsigned long *)addr);
	return true;
}

static bool deref_stack_regs(struct unwind_state *state, unsigned long addr, unsigned long *ip,
			     unsigned long *sp)
{
	struct pt_regs *regs = (struct pt_regs *)addr;

	if (!stack_access_ok(state, addr, sizeof(struct pt_regs)))
		return false;
	*ip = READ_ONCE(regs->ip);
	*sp = READ_ONCE(regs->sp);
	return true;
}

static bool deref_stack_iret_regs(struct unwind_state *state, unsigned long addr, unsigned long *ip,
				  unsigned long *sp)
{
	struct pt_regs *regs = (struct pt_regs *)(addr - IRET_FRAME_OFFSET);

	if (!stack_access_ok(state, addr, IRET_FRAME_SIZE))
		return false;
	*ip = READ_ONCE(regs->ip);
	*sp = READ_ONCE(regs->sp);
	return true;
}

/*
 * A register of the last register frame: the whole frame when it was
 * complete, else the older complete frame (an interrupt return frame saves
 * none of these).
 */
static bool get_reg(struct unwind_state *state, unsigned int reg_off, unsigned long *val)
{
	unsigned int reg = reg_off / 8;

	if (!state->regs)
		return false;
	if (state->full_regs) {
		*val = READ_ONCE(((unsigned long *)state->regs)[reg]);
		return true;
	}
	if (state->prev_regs) {
		*val = READ_ONCE(((unsigned long *)state->prev_regs)[reg]);
		return true;
	}
	return false;
}

/* Return addresses replaced by the function-graph tracer or by a return
 * hook are put back, so that unwinding goes on from the real caller. */
static unsigned long unwind_recover_ret_addr(struct unwind_state *state, unsigned long addr, unsigned long *addr_p)
{
	struct task_struct *task = state->task ? state->task : current;
	unsigned long ret = ftrace_graph_ret_addr(task, &state->graph_idx, addr, addr_p);

	if (ret == (unsigned long)arch_rethook_trampoline) {
		unsigned long real =
			rethook_find_ret_addr(task, (unsigned long)addr_p, (struct llist_node **)&state->kr_cur);

		if (real)
			ret = real;
	}
	return ret;
}

extern "C" {

unsigned long unwind_get_return_address(struct unwind_state *state)
{
	if (unwind_done(state))
		return 0;
	return __kernel_text_address(state->ip) ? state->ip : 0;
}

unsigned long *unwind_get_return_address_ptr(struct unwind_state *state)
{
	if (unwind_done(state))
		return nullptr;
	if (state->regs)
		return &state->regs->ip;
	if (state->sp)
		return (unsigned long *)state->sp - 1;
	return nullptr;
}

bool unwind_next_frame(struct unwind_state *state)
{
	unsigned long ip_p, sp, tmp, orig_ip = state->ip, prev_sp = state->sp;
	enum stack_type prev_type = state->stack_info.type;
	const struct orc_entry *orc;
	bool indirect = false;

	if (unwind_done(state))
		return false;

	preempt_disable();

	/* A user register frame ends the kernel stack. */
	if (state->regs && user_mode(state->regs))
		goto the_end;

	/* A return address belongs to the call before it; an interrupted
	 * address is exact. */
	orc = orc_find(state->signal ? state->ip : state->ip - 1);
	if (!orc) {
		orc = &orc_fp_entry;
		state->error = true;
	} else {
		if (orc->type == ORC_TYPE_UNDEFINED)
			goto err;
		if (orc->type == ORC_TYPE_END_OF_STACK)
			goto the_end;
	}
	state->signal = orc->signal;

	/* The caller's stack pointer. */
	switch (orc->sp_reg) {
	case ORC_REG_SP:
		sp = state->sp + orc->sp_offset;
		break;
	case ORC_REG_BP:
		sp = state->bp + orc->sp_offset;
		break;
	case ORC_REG_SP_INDIRECT:
		sp = state->sp;
		indirect = true;
		break;
	case ORC_REG_BP_INDIRECT:
		sp = state->bp + orc->sp_offset;
		indirect = true;
		break;
	case ORC_REG_R10:
		if (!get_reg(state, offsetof(struct pt_regs, r10), &sp)) {
			orc_warn_current(state, "missing R10 value at %pB\n", (void *)state->ip);
			goto err;
		}
		break;
	case ORC_REG_R13:
		if (!get_reg(state, offsetof(struct pt_regs, r13), &sp)) {
			orc_warn_current(state, "missing R13 value at %pB\n", (void *)state->ip);
			goto err;
		}
		break;
	case ORC_REG_DI:
		if (!get_reg(state, offsetof(struct pt_regs, di), &sp)) {
			orc_warn_current(state, "missing RDI value at %pB\n", (void *)state->ip);
			goto err;
		}
		break;
	case ORC_REG_DX:
		if (!get_reg(state, offsetof(struct pt_regs, dx), &sp)) {
			orc_warn_current(state, "missing DX value at %pB\n", (void *)state->ip);
			goto err;
		}
		break;
	default:
		orc_warn("unknown SP base reg %d at %pB\n", orc->sp_reg, (void *)state->ip);
		goto err;
	}

	if (indirect) {
		if (!deref_stack_reg(state, sp, &sp))
			goto err;
		if (orc->sp_reg == ORC_REG_SP_INDIRECT)
			sp += orc->sp_offset;
	}

	/* The caller's instruction pointer, and any register frame. */
	switch (orc->type) {
	case ORC_TYPE_CALL:
		ip_p = sp - sizeof(long);
		if (!deref_stack_reg(state, ip_p, &state->ip))
			goto err;
		state->ip = unwind_recover_ret_addr(state, state->ip, (unsigned long *)ip_p);
		state->sp = sp;
		state->regs = nullptr;
		state->prev_regs = nullptr;
		break;

	case ORC_TYPE_REGS:
		if (!deref_stack_regs(state, sp, &state->ip, &state->sp)) {
			orc_warn_current(state, "can't access registers at %pB\n", (void *)orig_ip);
			goto err;
		}
		state->ip = unwind_recover_ret_addr(state, state->ip, &((struct pt_regs *)sp)->ip);
		state->regs = (struct pt_regs *)sp;
		state->prev_regs = nullptr;
		state->full_regs = true;
		break;

	case ORC_TYPE_REGS_PARTIAL:
		if (!deref_stack_iret_regs(state, sp, &state->ip, &state->sp)) {
			orc_warn_current(state, "can't access iret registers at %pB\n", (void *)orig_ip);
			goto err;
		}
		state->ip = unwind_recover_ret_addr(state, state->ip, (unsigned long *)sp);
		/* The complete frame found before holds what this one lacks. */
		if (state->full_regs)
			state->prev_regs = state->regs;
		state->regs = (struct pt_regs *)(sp - IRET_FRAME_OFFSET);
		state->full_regs = false;
		break;

	default:
		orc_warn("unknown .orc_unwind entry type %d at %pB\n", orc->type, (void *)orig_ip);
		goto err;
	}

	/* The caller's frame pointer. */
	switch (orc->bp_reg) {
	case ORC_REG_UNDEFINED:
		if (get_reg(state, offsetof(struct pt_regs, bp), &tmp))
			state->bp = tmp;
		break;
	case ORC_REG_PREV_SP:
		if (!deref_stack_reg(state, sp + orc->bp_offset, &state->bp))
			goto err;
		break;
	case ORC_REG_BP:
		if (!deref_stack_reg(state, state->bp + orc->bp_offset, &state->bp))
			goto err;
		break;
	default:
		orc_warn("unknown BP base reg %d for ip %pB\n", orc->bp_reg, (void *)orig_ip);
		goto err;
	}

	/* Bad tables could make the walk go round in circles. */
	if (state->stack_info.type == prev_type && on_stack(&state->stack_info, (void *)state->sp, sizeof(long)) &&
	    state->sp <= prev_sp) {
		orc_warn_current(state, "stack going in the wrong direction? at %pB\n", (void *)orig_ip);
		goto err;
	}

	preempt_enable();
	return true;

err:
	state->error = true;
the_end:
	preempt_enable();
	state->stack_info.type = STACK_TYPE_UNKNOWN;
	return false;
}

unsigned long *unwind_saved_stack_pointer(struct task_struct *task)
{
	return task_is_current(task) ? nullptr : (unsigned long *)task->thread.sp;
}

void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame)
{
	memset(state, 0, sizeof(*state));
	state->task = task;

	if (!orc_init)
		goto err;

	/* A task running elsewhere changes its stack under the walk. */
	if (!task_is_current(task) && READ_ONCE(task->on_cpu))
		goto err;

	if (regs) {
		if (user_mode(regs))
			goto the_end;
		state->ip = regs->ip;
		state->sp = regs->sp;
		state->bp = regs->bp;
		state->regs = regs;
		state->full_regs = true;
		state->signal = true;
	} else if (task_is_current(task)) {
		asm volatile("lea (%%rip), %0\n\t"
			     "mov %%rsp, %1\n\t"
			     "mov %%rbp, %2\n\t"
			     : "=r"(state->ip), "=r"(state->sp), "=r"(state->bp));
	} else {
		/* A sleeping task resumes from the frame its switch left: the
		 * walk starts where that frame returns to. */
		auto *frame = (struct inactive_task_frame *)task->thread.sp;
		struct stack_info frame_stack;

		if (!in_task_stack((unsigned long *)frame, task, &frame_stack) ||
		    !on_stack(&frame_stack, frame, sizeof(*frame)))
			goto err;
		state->sp = task->thread.sp + sizeof(*frame);
		state->bp = READ_ONCE(frame->bp);
		state->ip = READ_ONCE(frame->ret_addr);
		state->signal = state->ip == (unsigned long)ret_from_fork_asm;
	}

	if (get_stack_info((unsigned long *)state->sp, state->task, &state->stack_info, &state->stack_mask)) {
		/* Maybe the stack overflowed into a guard page: the page above
		 * still gives some kind of trace. */
		void *next_page = (void *)PAGE_ALIGN(state->sp);

		state->error = true;
		if (get_stack_info((unsigned long *)next_page, state->task, &state->stack_info, &state->stack_mask))
			return;
	}

	/* A register frame's own frame is skipped. */
	if (regs) {
		unwind_next_frame(state);
		return;
	}

	/* Otherwise up to the frame the caller asked for. */
	while (!unwind_done(state) &&
	       (!on_stack(&state->stack_info, first_frame, sizeof(long)) || state->sp <= (unsigned long)first_frame))
		unwind_next_frame(state);
	return;

err:
	state->error = true;
the_end:
	state->stack_info.type = STACK_TYPE_UNKNOWN;
}

/* ---- stack walks for the generic stack-trace code ---- */

void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task,
		     struct pt_regs *regs)
{
	struct unwind_state state;
	unsigned long addr;

	if (regs && !consume_entry(cookie, regs->ip))
		return;

	for (unwind_start(&state, task, regs, nullptr); !unwind_done(&state); unwind_next_frame(&state)) {
		addr = unwind_get_return_address(&state);
		if (!addr || !consume_entry(cookie, addr))
			break;
	}
}

int arch_stack_walk_reliable(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task)
{
	struct unwind_state state;
	struct pt_regs *regs;
	unsigned long addr;

	for (unwind_start(&state, task, nullptr, nullptr); !unwind_done(&state); unwind_next_frame(&state)) {
		if (unwind_error(&state))
			return -EINVAL;
		/* A user register frame is the end: the walk was complete. */
		regs = unwind_get_entry_regs(&state, nullptr);
		if (regs && user_mode(regs))
			return 0;
		addr = unwind_get_return_address(&state);
		if (!addr || !consume_entry(cookie, addr))
			return -EINVAL;
	}
	return unwind_error(&state) ? -EINVAL : 0;
}

} // extern "C"
