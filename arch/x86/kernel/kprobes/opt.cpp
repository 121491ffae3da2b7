// Jump-optimised kprobes on x86: where whole instructions cover at least
// five bytes and nothing can jump into them, the breakpoint is replaced by
// a relative jump into a detour buffer that saves a full register frame,
// calls the probe handlers, runs copies of the replaced instructions and
// jumps back after them.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/extable.h>
#include <korvu/ftrace.h>
#include <korvu/jump_label.h>
#include <korvu/kallsyms.h>
#include <korvu/kprobes.h>
#include <korvu/list.h>
#include <korvu/perf_event.h>
#include <korvu/preempt.h>
#include <korvu/slab.h>
#include <korvu/static_call.h>
#include <korvu/string.h>
#include <arch/alternative.h>
#include <arch/cpufeature.h>
#include <arch/insn.h>
#include <arch/ptrace.h>
#include <arch/sections.h>
#include <arch/segment.h>
#include <arch/text-patching.h>
#include <arch/uaccess.h>

// Where the template is patched.
#define TMPL_CLAC_IDX 4
#define TMPL_MOVE_IDX 37
#define TMPL_CALL_IDX 47

// Entered by a jump with the interrupted stack: the frame is built in
// pt_regs order (ss, sp, flags, then room for cs, ip and orig_ax, then the
// general registers), and on the way out the flags are moved into the ss
// slot so that a final popfq leaves the stack as it was.
static const u8 optprobe_template[TMPL_END_IDX] = {
	0x6a, 0x18, // push $__KERNEL_DS
	0x54, // push %rsp
	0x9c, // pushfq
	0x0f, 0x1f, 0x00, // nop, or clac
	0x48, 0x83, 0xec, 0x18, // sub $0x18, %rsp
	0x57, 0x56, 0x52, 0x51, 0x50, 0x41, 0x50, 0x41, 0x51, 0x41, 0x52, 0x41, 0x53, // rdi .. r11
	0x53, 0x55, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57, // rbx .. r15
	0x48, 0x89, 0xe6, // mov %rsp, %rsi
	0x0f, 0x1f, 0x44, 0x00, 0x00, 0x0f, 0x1f, 0x44, 0x00, 0x00, // mov $op, %rdi
	0x0f, 0x1f, 0x44, 0x00, 0x00, // call optimized_callback
	0x48, 0x8b, 0x94, 0x24, 0x90, 0x00, 0x00, 0x00, // mov 0x90(%rsp), %rdx
	0x48, 0x89, 0x94, 0x24, 0xa0, 0x00, 0x00, 0x00, // mov %rdx, 0xa0(%rsp)
	0x41, 0x5f, 0x41, 0x5e, 0x41, 0x5d, 0x41, 0x5c, 0x5d, 0x5b, // r15 .. rbx
	0x41, 0x5b, 0x41, 0x5a, 0x41, 0x59, 0x41, 0x58, 0x58, 0x59, 0x5a, 0x5e, 0x5f, // r11 .. rdi
	0x48, 0x83, 0xc4, 0x18, // add $0x18, %rsp
	0x48, 0x83, 0xc4, 0x10, // add $0x10, %rsp
	0x9d, // popfq
};
static_assert(offsetof(struct pt_regs, flags) == 0x90 && offsetof(struct pt_regs, ss) == 0xa0);

extern "C" {

// The aggregate whose jump covers addr, or none.
static struct optimized_kprobe *optprobe_covering(unsigned long addr)
{
	for (int i = 0; i < JMP32_INSN_SIZE; i++) {
		struct kprobe *p = get_kprobe((void *)(addr - i));
		struct optimized_kprobe *op;

		if (!p || !(p->flags & KPROBE_OPTIMIZED))
			continue;
		op = container_of(p, struct optimized_kprobe, kp);
		if (optprobe_jump_written(op))
			return op;
	}
	return nullptr;
}

unsigned long __recover_optprobed_insn(kprobe_opcode_t *buf, unsigned long addr)
{
	struct optimized_kprobe *op = optprobe_covering(addr);
	unsigned long start;

	if (!op)
		return addr;
	if (copy_from_kernel_nofault(buf, (void *)addr, MAX_INSN_SIZE))
		return 0;
	start = (unsigned long)op->kp.addr;
	if (addr == start) {
		buf[0] = op->kp.opcode;
		memcpy(buf + 1, op->optinsn.copied_insn, sizeof(op->optinsn.copied_insn));
	} else {
		unsigned long k = addr - start - 1;

		memcpy(buf, op->optinsn.copied_insn + k, sizeof(op->optinsn.copied_insn) - k);
	}
	return (unsigned long)buf;
}

// A direct jump whose target lies in [start, start + len).
static bool insn_jumps_into(struct insn *insn, unsigned long addr, unsigned long start, unsigned long len)
{
	unsigned long target;

	switch (insn->opcode.bytes[0]) {
	case 0xe0 ... 0xe3: // loop, jrcxz
	case 0xe9: case 0xeb: // jmp
	case 0x70 ... 0x7f: // jcc rel8
		break;
	case 0x0f:
		if ((insn->opcode.bytes[1] & 0xf0) != 0x80)
			return false;
		break;
	default:
		return false;
	}
	target = addr + insn->length + (long)insn->immediate.value;
	if (insn->immediate.nbytes == 1)
		target = addr + insn->length + (s8)insn->immediate.value;
	return target >= start && target < start + len;
}

static bool can_optimize(unsigned long paddr)
{
	unsigned long addr, size = 0, offset = 0;
	u8 buf[MAX_INSN_SIZE];
	struct insn insn;

	if (!kallsyms_lookup_size_offset(paddr, &size, &offset))
		return false;
	if (paddr >= (unsigned long)__entry_text_start && paddr < (unsigned long)__entry_text_end)
		return false;
	if (size - offset < JMP32_INSN_SIZE)
		return false;
	// The whole function: a fix-up or a jump may land in the bytes the
	// jump replaces.
	addr = paddr - offset;
	while (addr < paddr - offset + size) {
		unsigned long recovered;

		if (search_exception_tables(addr))
			return false;
		recovered = recover_probed_instruction(buf, addr);
		if (!recovered || insn_decode_kernel(&insn, (void *)recovered) < 0)
			return false;
		// Someone else's breakpoint hides the instruction under it.
		if (insn.opcode.bytes[0] == INT3_INSN_OPCODE)
			return false;
		if (insn_jumps_into(&insn, addr, paddr + 1, JMP32_INSN_SIZE))
			return false;
		addr += insn.length;
	}
	return true;
}

// Copies whole instructions from src until five bytes are covered, to run
// at real; returns the length covered.
static int copy_optimized_instructions(u8 *dest, u8 *src, u8 *real)
{
	struct insn insn;
	int len = 0, ret;

	while (len < JMP32_INSN_SIZE) {
		ret = __copy_instruction(dest + len, src + len, real + len, &insn);
		if (!ret || !can_boost(&insn, src + len))
			return -EINVAL;
		len += ret;
	}
	// Other patchers own these bytes.
	if (ftrace_text_reserved(src, src + len - 1) || alternatives_text_reserved(src, src + len - 1) ||
	    jump_label_text_reserved(src, src + len - 1) || static_call_text_reserved(src, src + len - 1))
		return -EBUSY;
	return len;
}

static void synthesize_set_arg1(u8 *dest, unsigned long val)
{
	dest[0] = 0x48; // REX.W
	dest[1] = 0xbf; // mov $imm64, %rdi
	memcpy(dest + 2, &val, sizeof(val));
}

int arch_prepare_optimized_kprobe(struct optimized_kprobe *op, struct kprobe *orig)
{
	u8 *buf, *slot;
	long rel;
	int ret, len;

	if (!can_optimize((unsigned long)op->kp.addr))
		return -EILSEQ;
	// Room for a whole instruction read past the last covered byte.
	buf = (u8 *)kzalloc(MAX_OPTINSN_SIZE + MAX_INSN_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	slot = (u8 *)__get_insn_slot(&kprobe_optinsn_slots);
	if (!slot) {
		ret = -ENOMEM;
		goto out;
	}
	op->optinsn.insn = slot;
	rel = (long)slot - (long)op->kp.addr + JMP32_INSN_SIZE;
	if (rel > 0x7fffffffL || rel < -0x7fffffffL) {
		ret = -ERANGE;
		goto err;
	}
	memcpy(buf, optprobe_template, TMPL_END_IDX);
	ret = copy_optimized_instructions(buf + TMPL_END_IDX, op->kp.addr, slot + TMPL_END_IDX);
	if (ret < 0)
		goto err;
	op->optinsn.size = (size_t)ret;
	len = TMPL_END_IDX + ret;
	if (boot_cpu_has(X86_FEATURE_SMAP)) {
		buf[TMPL_CLAC_IDX] = 0x0f;
		buf[TMPL_CLAC_IDX + 1] = 0x01;
		buf[TMPL_CLAC_IDX + 2] = 0xca;
	}
	synthesize_set_arg1(buf + TMPL_MOVE_IDX, (unsigned long)op);
	synthesize_relcall(buf + TMPL_CALL_IDX, slot + TMPL_CALL_IDX, (void *)optimized_callback);
	synthesize_reljump(buf + len, slot + len, op->kp.addr + op->optinsn.size);
	len += JMP32_INSN_SIZE;
	perf_event_text_poke(slot, nullptr, 0, buf, (size_t)len);
	text_poke(slot, buf, (size_t)len);
	ret = 0;
out:
	kfree(buf);
	return ret;
err:
	__free_insn_slot(&kprobe_optinsn_slots, slot, 0);
	op->optinsn.insn = nullptr;
	op->optinsn.size = 0;
	goto out;
}

int arch_check_optimized_kprobe(struct optimized_kprobe *op)
{
	for (size_t i = 1; i < op->optinsn.size; i++) {
		struct kprobe *p = get_kprobe(op->kp.addr + i);

		if (p && !kprobe_disarmed(p))
			return -EEXIST;
	}
	return 0;
}

bool arch_within_optimized_kprobe(struct optimized_kprobe *op, kprobe_opcode_t *addr)
{
	return op->kp.addr <= addr && op->kp.addr + op->optinsn.size > addr;
}

// The breakpoint already at each site makes the change seamless: a hit
// meanwhile continues in the detour.
void arch_optimize_kprobes(struct list_head *oplist)
{
	struct optimized_kprobe *op, *tmp;
	u8 insn_buff[JMP32_INSN_SIZE];

	list_for_each_entry_safe(op, tmp, oplist, list) {
		WARN_ON(kprobe_disabled(&op->kp));
		memcpy(op->optinsn.copied_insn, op->kp.addr + INT3_INSN_SIZE, sizeof(op->optinsn.copied_insn));
		synthesize_reljump(insn_buff, op->kp.addr, op->optinsn.insn);
		text_poke_bp(op->kp.addr, insn_buff, JMP32_INSN_SIZE, nullptr);
		list_del_init(&op->list);
	}
}

// Back to an armed breakpoint.
void arch_unoptimize_kprobe(struct optimized_kprobe *op)
{
	u8 old[JMP32_INSN_SIZE], next[JMP32_INSN_SIZE];
	u8 int3 = INT3_INSN_OPCODE;

	memcpy(old, op->kp.addr, sizeof(old));
	next[0] = int3;
	memcpy(next + 1, op->optinsn.copied_insn, sizeof(op->optinsn.copied_insn));
	text_poke(op->kp.addr, &int3, 1);
	text_poke_sync();
	text_poke(op->kp.addr + INT3_INSN_SIZE, op->optinsn.copied_insn, sizeof(op->optinsn.copied_insn));
	text_poke_sync();
	perf_event_text_poke(op->kp.addr, old, sizeof(old), next, sizeof(next));
}

void arch_unoptimize_kprobes(struct list_head *oplist, struct list_head *done_list)
{
	struct optimized_kprobe *op, *tmp;

	list_for_each_entry_safe(op, tmp, oplist, list) {
		arch_unoptimize_kprobe(op);
		list_move(&op->list, done_list);
	}
}

// A task may still run in the buffer until the next collection of dirty
// slots.
void arch_remove_optimized_kprobe(struct optimized_kprobe *op)
{
	u8 *slot = op->optinsn.insn;

	if (!slot)
		return;
	perf_event_text_poke(slot, slot, TMPL_END_IDX + op->optinsn.size + JMP32_INSN_SIZE, nullptr, 0);
	__free_insn_slot(&kprobe_optinsn_slots, slot, 1);
	op->optinsn.insn = nullptr;
	op->optinsn.size = 0;
}

// Called from the detour with the frame it built: made to look as after a
// breakpoint on the probe.
void optimized_callback(struct optimized_kprobe *op, struct pt_regs *regs)
{
	// Disabled and waiting to lose its jump.
	if (kprobe_disabled(&op->kp))
		return;
	preempt_disable();
	if (kprobe_running()) {
		kprobes_inc_nmissed_count(&op->kp);
	} else {
		struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();

		regs->sp += sizeof(long); // the template's own push
		regs->cs = __KERNEL_CS;
		regs->ip = (unsigned long)op->kp.addr + INT3_INSN_SIZE;
		regs->orig_ax = ~0UL;
		__this_cpu_write(current_kprobe, &op->kp);
		kcb->kprobe_status = KPROBE_STATUS_ACTIVE;
		opt_pre_handler(&op->kp, regs);
		__this_cpu_write(current_kprobe, nullptr);
	}
	preempt_enable();
}
NOKPROBE_SYMBOL(optimized_callback)

// A breakpoint hit on an aggregate whose jump is not yet, or no longer,
// written: the copies in its detour run the replaced instructions.
int setup_detour_execution(struct kprobe *p, struct pt_regs *regs, int reenter)
{
	struct optimized_kprobe *op;

	if (!(p->flags & KPROBE_OPTIMIZED))
		return 0;
	op = container_of(p, struct optimized_kprobe, kp);
	regs->ip = (unsigned long)op->optinsn.insn + TMPL_END_IDX;
	if (!reenter)
		reset_current_kprobe();
	return 1;
}
NOKPROBE_SYMBOL(setup_detour_execution)

} // extern "C"
