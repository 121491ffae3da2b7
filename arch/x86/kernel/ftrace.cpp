/* x86 side of function tracing: the five-byte site encodings, the
 * single-site primitives and the batch update of all sites.
 *
 * A site holds either the five-byte no-op or a call to a trampoline. A
 * site is written only after its current bytes were read back and found
 * to be what the record says; at run time every write goes through the
 * breakpoint protocol of the text-poking service, so a processor running
 * the site sees the old or the new instruction, never a torn one. */
#include <arch/switch_to.h>
#include <korvu/execmem.h>
#include <arch/alternative.h>
#include <arch/nospec-branch.h>
#include <arch/set_memory.h>
#include <arch/text-patching.h>
#include <korvu/bug.h>
#include <korvu/export.h>
#include <korvu/ftrace.h>
#include <korvu/kernel.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#undef pr_fmt
#define pr_fmt(fmt) "ftrace: " fmt

extern "C" {

/* Modules built with call sites call the image's entry stub. */
EXPORT_SYMBOL(__fentry__);

/* Set inside the patch bracket: site writes are queued, not made in place. */
static bool ftrace_poke_late;

/* Built here, used before the next one is built (ftrace_lock or
 * text_mutex held). */
static unsigned char ftrace_call_insn[MCOUNT_INSN_SIZE];

notrace const unsigned char *ftrace_nop_replace(void)
{
	return x86_nops[MCOUNT_INSN_SIZE];
}

notrace const unsigned char *ftrace_call_replace(unsigned long ip, unsigned long addr)
{
	text_gen_insn(ftrace_call_insn, CALL_INSN_OPCODE, (void *)ip, (void *)addr);
	return ftrace_call_insn;
}

int ftrace_arch_code_modify_prepare(void)
{
	mutex_lock(&text_mutex);
	ftrace_poke_late = true;
	return 0;
}

int ftrace_arch_code_modify_post_process(void)
{
	text_poke_finish();
	ftrace_poke_late = false;
	mutex_unlock(&text_mutex);
	return 0;
}

void arch_ftrace_update_code(int command)
{
	ftrace_modify_all_code(command);
}

int ftrace_verify_code(unsigned long ip, const char *old_code)
{
	char cur[MCOUNT_INSN_SIZE];

	if (copy_from_kernel_nofault(cur, (const void *)ip, MCOUNT_INSN_SIZE)) {
		WARN_ON(1);
		return -EFAULT;
	}
	if (memcmp(cur, old_code, MCOUNT_INSN_SIZE)) {
		ftrace_expected = old_code;
		WARN_ON(1);
		return -EINVAL;
	}
	return 0;
}

int ftrace_modify_code_direct(unsigned long ip, const char *old_code, const char *new_code)
{
	int ret = ftrace_verify_code(ip, old_code);

	if (ret)
		return ret;
	/* Boot and module load: the text cannot be running yet. */
	if (ftrace_poke_late)
		text_poke_queue((void *)ip, new_code, MCOUNT_INSN_SIZE, nullptr);
	else
		text_poke_early((void *)ip, new_code, MCOUNT_INSN_SIZE);
	return 0;
}

int ftrace_make_nop(struct module *mod, struct dyn_ftrace *rec, unsigned long addr)
{
	unsigned long ip = rec->ip;
	char old[MCOUNT_INSN_SIZE];

	/* Calls are removed by the batch update only. */
	if (addr != (unsigned long)__fentry__) {
		WARN_ONCE(1, "invalid use of ftrace_make_nop");
		return -EINVAL;
	}
	memcpy(old, ftrace_call_replace(ip, addr), MCOUNT_INSN_SIZE);
	return ftrace_modify_code_direct(ip, old, (const char *)ftrace_nop_replace());
}

int ftrace_make_call(struct dyn_ftrace *rec, unsigned long addr)
{
	char next[MCOUNT_INSN_SIZE];

	memcpy(next, ftrace_call_replace(rec->ip, addr), MCOUNT_INSN_SIZE);
	return ftrace_modify_code_direct(rec->ip, (const char *)ftrace_nop_replace(), next);
}

int ftrace_modify_call(struct dyn_ftrace *rec, unsigned long old_addr, unsigned long addr)
{
	WARN_ON(1);
	return -EINVAL;
}

/* The bytes the site must hold before this update. */
static const unsigned char *ftrace_expected_bytes(struct dyn_ftrace *rec, int update)
{
	if (update == FTRACE_UPDATE_MAKE_CALL)
		return ftrace_nop_replace();
	return ftrace_call_replace(rec->ip, ftrace_get_addr_curr(rec));
}

void ftrace_replace_code(int enable)
{
	struct ftrace_rec_iter *iter;
	struct dyn_ftrace *rec;
	int ret;

	/* Everything is checked before anything is written. */
	for (iter = ftrace_rec_iter_start(); iter; iter = ftrace_rec_iter_next(iter)) {
		int update;
		char expected[MCOUNT_INSN_SIZE];

		rec = ftrace_rec_iter_record(iter);
		update = ftrace_test_record(rec, enable);
		if (update == FTRACE_UPDATE_IGNORE)
			continue;
		memcpy(expected, ftrace_expected_bytes(rec, update), MCOUNT_INSN_SIZE);
		ret = ftrace_verify_code(rec->ip, expected);
		if (ret) {
			ftrace_expected = expected;
			ftrace_bug(ret, rec);
			ftrace_expected = nullptr;
			return;
		}
	}

	for (iter = ftrace_rec_iter_start(); iter; iter = ftrace_rec_iter_next(iter)) {
		const unsigned char *next;

		rec = ftrace_rec_iter_record(iter);
		switch (ftrace_test_record(rec, enable)) {
		case FTRACE_UPDATE_IGNORE:
			continue;
		case FTRACE_UPDATE_MAKE_CALL:
		case FTRACE_UPDATE_MODIFY_CALL:
			next = ftrace_call_replace(rec->ip, ftrace_get_addr_new(rec));
			break;
		default:
			next = ftrace_nop_replace();
			break;
		}
		text_poke_queue((void *)rec->ip, next, MCOUNT_INSN_SIZE, nullptr);
		ftrace_update_record(rec, enable);
	}
	text_poke_finish();
}

/* The call of the callback inside each shared trampoline. */
int ftrace_update_ftrace_func(ftrace_func_t func)
{
	unsigned long ip = (unsigned long)ftrace_call;
	unsigned char insn[MCOUNT_INSN_SIZE];

	memcpy(insn, ftrace_call_replace(ip, (unsigned long)func), MCOUNT_INSN_SIZE);
	text_poke_bp((void *)ip, insn, MCOUNT_INSN_SIZE, nullptr);
	ip = (unsigned long)ftrace_regs_call;
	memcpy(insn, ftrace_call_replace(ip, (unsigned long)func), MCOUNT_INSN_SIZE);
	text_poke_bp((void *)ip, insn, MCOUNT_INSN_SIZE, nullptr);
	return 0;
}

/* --- trampolines of single ops ---
 *
 * A site that only one ops traces calls that ops' own copy of a shared
 * trampoline, which loads the ops from the copy's tail and calls the
 * ops' callback directly: no walk of the ops list. */

#define OP_REF_SIZE 8
#define LOAD_OPS_INSN_SIZE 7
#define TRAMP_RET_SIZE 5
/* jnz rel8: the full template's exit into a direct trampoline. */
#define JMP8_COND_NE_OPCODE 0x75

struct tramp_template {
	unsigned long start, end, op_ptr, call;
};

static void ops_template(struct ftrace_ops *ops, struct tramp_template *t)
{
	if (ops->flags & FTRACE_OPS_FL_SAVE_REGS) {
		t->start = (unsigned long)ftrace_regs_caller;
		t->end = (unsigned long)ftrace_regs_caller_end;
		t->op_ptr = (unsigned long)ftrace_regs_caller_op_ptr;
		t->call = (unsigned long)ftrace_regs_call;
	} else {
		t->start = (unsigned long)ftrace_caller;
		t->end = (unsigned long)ftrace_caller_end;
		t->op_ptr = (unsigned long)ftrace_caller_op_ptr;
		t->call = (unsigned long)ftrace_call;
	}
}

/* A copy of the ops' template followed by a return and the ops' address;
 * 0 when it cannot be made (the shared trampolines serve the ops then). */
static unsigned long create_trampoline(struct ftrace_ops *ops, unsigned int *tramp_size)
{
	static const unsigned char load_ops[3] = {0x48, 0x8b, 0x15};
	struct tramp_template t;
	unsigned long size, call_offset, op_offset;
	unsigned char *tramp;
	struct ftrace_ops **ptr;
	s32 disp;

	ops_template(ops, &t);
	size = t.end - t.start;
	tramp = (unsigned char *)execmem_alloc(EXECMEM_FTRACE, size + TRAMP_RET_SIZE + OP_REF_SIZE);
	if (!tramp)
		return 0;
	if (WARN_ON(copy_from_kernel_nofault(tramp, (const void *)t.start, size)))
		goto fail;
	if (cpu_wants_rethunk_at(tramp + size)) {
		disp = (s32)((long)x86_return_thunk - (long)(tramp + size + TRAMP_RET_SIZE));
		tramp[size] = JMP32_INSN_OPCODE;
		memcpy(tramp + size + 1, &disp, sizeof(disp));
	} else {
		tramp[size] = RET_INSN_OPCODE;
		tramp[size + 1] = INT3_INSN_OPCODE;
	}
	if (ops->flags & FTRACE_OPS_FL_SAVE_REGS) {
		unsigned long jmp_offset = (unsigned long)ftrace_regs_caller_jmp - t.start;

		/* A copy never continues into a direct trampoline. */
		if (WARN_ON(tramp[jmp_offset] != JMP8_COND_NE_OPCODE))
			goto fail;
		tramp[jmp_offset] = 0x66;
		tramp[jmp_offset + 1] = 0x90;
	}
	text_poke_apply_relocation(tramp, tramp, size, (u8 *)t.start, size);

	ptr = (struct ftrace_ops **)(tramp + size + TRAMP_RET_SIZE);
	*ptr = ops;
	op_offset = t.op_ptr - t.start;
	if (WARN_ON(memcmp(tramp + op_offset, load_ops, sizeof(load_ops))))
		goto fail;
	disp = (s32)((unsigned long)ptr - (unsigned long)(tramp + op_offset + LOAD_OPS_INSN_SIZE));
	memcpy(tramp + op_offset + 3, &disp, sizeof(disp));

	call_offset = t.call - t.start;
	mutex_lock(&text_mutex);
	memcpy(tramp + call_offset,
	       ftrace_call_replace((unsigned long)tramp + call_offset, (unsigned long)ftrace_ops_get_func(ops)),
	       MCOUNT_INSN_SIZE);
	mutex_unlock(&text_mutex);

	ops->flags |= FTRACE_OPS_FL_ALLOC_TRAMP;
	set_memory_rox((unsigned long)tramp, (int)DIV_ROUND_UP(size + TRAMP_RET_SIZE + OP_REF_SIZE, PAGE_SIZE));
	*tramp_size = (unsigned int)(size + TRAMP_RET_SIZE + OP_REF_SIZE);
	return (unsigned long)tramp;

fail:
	execmem_free(tramp);
	return 0;
}

void arch_ftrace_update_trampoline(struct ftrace_ops *ops)
{
	struct tramp_template t;
	unsigned long ip;
	unsigned char insn[MCOUNT_INSN_SIZE];
	unsigned int size;

	if (!ops->trampoline) {
		ops->trampoline = create_trampoline(ops, &size);
		if (ops->trampoline)
			ops->trampoline_size = size;
		return;
	}
	/* Another's trampoline is that owner's business. */
	if (!(ops->flags & FTRACE_OPS_FL_ALLOC_TRAMP))
		return;
	ops_template(ops, &t);
	ip = ops->trampoline + (t.call - t.start);
	mutex_lock(&text_mutex);
	memcpy(insn, ftrace_call_replace(ip, (unsigned long)ftrace_ops_get_func(ops)), MCOUNT_INSN_SIZE);
	/* The copy may be running. */
	text_poke_bp((void *)ip, insn, MCOUNT_INSN_SIZE, nullptr);
	mutex_unlock(&text_mutex);
}

/* Start-up's seal: every allocated trampoline read-only. */
void set_ftrace_ops_ro(void)
{
	struct ftrace_ops *ops;

	for (ops = ftrace_ops_list; ops && ops != &ftrace_list_end; ops = ops->next) {
		struct tramp_template t;

		if (!(ops->flags & FTRACE_OPS_FL_ALLOC_TRAMP) || !ops->trampoline)
			continue;
		ops_template(ops, &t);
		set_memory_ro(ops->trampoline,
			      (int)DIV_ROUND_UP(t.end - t.start + TRAMP_RET_SIZE + OP_REF_SIZE, PAGE_SIZE));
	}
}

void arch_ftrace_trampoline_free(struct ftrace_ops *ops)
{
	if (!(ops->flags & FTRACE_OPS_FL_ALLOC_TRAMP) || !ops->trampoline)
		return;
	execmem_free((void *)ops->trampoline);
	ops->trampoline = 0;
	ops->trampoline_size = 0;
}

unsigned long addr_from_call(void *ptr)
{
	unsigned char insn[MCOUNT_INSN_SIZE];
	s32 disp;

	if (WARN_ON_ONCE(copy_from_kernel_nofault(insn, ptr, MCOUNT_INSN_SIZE)))
		return 0;
	if (insn[0] != CALL_INSN_OPCODE) {
		WARN_ON_ONCE(1);
		pr_warn("Expected E8, got %x\n", insn[0]);
		return 0;
	}
	memcpy(&disp, insn + 1, sizeof(disp));
	return (unsigned long)ptr + MCOUNT_INSN_SIZE + (long)disp;
}

void *arch_ftrace_trampoline_func(struct ftrace_ops *ops, struct dyn_ftrace *rec)
{
	if (ops && ops->trampoline && !(ops->flags & FTRACE_OPS_FL_ALLOC_TRAMP))
		return nullptr;
	if (ops && ops->trampoline) {
		struct tramp_template t;

		ops_template(ops, &t);
		return (void *)addr_from_call((void *)(ops->trampoline + (t.call - t.start)));
	}
	if (rec->flags & FTRACE_FL_REGS_EN)
		return (void *)addr_from_call(ftrace_regs_call);
	return (void *)addr_from_call(ftrace_call);
}

notrace struct ftrace_ops *ftrace_ops_trampoline(unsigned long addr)
{
	struct ftrace_ops *op, *found = nullptr;

	preempt_disable_notrace();
	for (op = READ_ONCE(ftrace_ops_list); op && op != &ftrace_list_end; op = READ_ONCE(op->next)) {
		if (op->trampoline && addr >= op->trampoline && addr < op->trampoline + op->trampoline_size) {
			found = op;
			break;
		}
	}
	preempt_enable_notrace();
	return found;
}

notrace bool is_ftrace_trampoline(unsigned long addr)
{
	return ftrace_ops_trampoline(addr) != nullptr;
}

/* Diverts the traced function's return through return_to_handler when
 * the graph engine hooks the call. */
notrace void prepare_ftrace_return(unsigned long ip, unsigned long *parent, unsigned long frame_pointer)
{
	unsigned long return_hooker = (unsigned long)return_to_handler;
	int bit;

	/* Only on a kernel stack. */
	if (unlikely((long)__builtin_frame_address(0) >= 0))
		return;
	if (unlikely(ftrace_graph_is_dead()))
		return;
	if (unlikely(atomic_read(&current->tracing_graph_pause)))
		return;
	bit = trace_recursion_trylock<TRACE_FUNC_RECURSION_START, TRACE_FUNC_RECURSION_TRANSITION>();
	if (bit < 0)
		return;
	preempt_disable_notrace();
	if (!function_graph_enter(*parent, ip, frame_pointer, parent))
		*parent = return_hooker;
	preempt_enable_notrace();
	trace_recursion_unlock(bit);
}

/* The graph ops' callback: the frame's sp is the slot holding the
 * return address into the traced function's caller. */
notrace void ftrace_graph_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			       struct ftrace_regs *fregs)
{
	/* It is entered by one task and returns as another: its return
	 * cannot be hooked on either's stack. */
	if (unlikely(ip == (unsigned long)__switch_to))
		return;
	prepare_ftrace_return(ip, (unsigned long *)fregs->regs.sp, 0);
}

int ftrace_enable_ftrace_graph_caller(void)
{
	return 0;
}

int ftrace_disable_ftrace_graph_caller(void)
{
	return 0;
}

} // extern "C"
