// The lock operations of the para-virtual table as callee-save entries:
// the native unlock (a store of 0 into the lock's first byte) and the
// native answer that no virtual processor is preempted, and the
// para-virtual unlock that a hypervisor guest installs with
// __pv_queued_spin_lock_slowpath. Callee-save entries touch no register
// but the result one, so each saves what it uses.
#include <arch/paravirt.h>
#include <arch/qspinlock.h>
#include <korvu/init.h>

extern "C" {

bool nopvspin;

} // extern "C"

static int __init parse_nopvspin(char *arg)
{
	nopvspin = true;
	return 0;
}
early_param("nopvspin", parse_nopvspin);

asm(".pushsection .text, \"ax\"\n"
    ".weak __raw_callee_save___native_queued_spin_unlock\n"
    ".type __raw_callee_save___native_queued_spin_unlock, @function\n"
    "__raw_callee_save___native_queued_spin_unlock:\n\tmovb $0, (%rdi)\n\tret\n"
    ".size __raw_callee_save___native_queued_spin_unlock, . - __raw_callee_save___native_queued_spin_unlock\n"
    ".weak __raw_callee_save___native_vcpu_is_preempted\n"
    ".type __raw_callee_save___native_vcpu_is_preempted, @function\n"
    "__raw_callee_save___native_vcpu_is_preempted:\n\txorl %eax, %eax\n\tret\n"
    ".size __raw_callee_save___native_vcpu_is_preempted, . - __raw_callee_save___native_vcpu_is_preempted\n"
    /* Locked byte 1 to 0; anything else (3: a halted waiter is hashed)
     * goes to the slow path with the byte seen. */
    ".globl __raw_callee_save___pv_queued_spin_unlock\n"
    ".type __raw_callee_save___pv_queued_spin_unlock, @function\n"
    "__raw_callee_save___pv_queued_spin_unlock:\n"
    "\tpushq %rdx\n"
    "\tmovl $1, %eax\n"
    "\txorl %edx, %edx\n"
    "\tlock cmpxchgb %dl, (%rdi)\n"
    "\tcmpb $1, %al\n"
    "\tjne 1f\n"
    "\tpopq %rdx\n"
    "\tret\n"
    "1:\tpushq %rsi\n"
    "\tmovzbl %al, %esi\n"
    "\tcall __raw_callee_save___pv_queued_spin_unlock_slowpath\n"
    "\tpopq %rsi\n"
    "\tpopq %rdx\n"
    "\tret\n"
    ".size __raw_callee_save___pv_queued_spin_unlock, . - __raw_callee_save___pv_queued_spin_unlock\n"
    /* Every caller-saved register around the C slow path. */
    ".globl __raw_callee_save___pv_queued_spin_unlock_slowpath\n"
    ".type __raw_callee_save___pv_queued_spin_unlock_slowpath, @function\n"
    "__raw_callee_save___pv_queued_spin_unlock_slowpath:\n"
    "\tpushq %rcx\n\tpushq %rdx\n\tpushq %rsi\n\tpushq %rdi\n"
    "\tpushq %r8\n\tpushq %r9\n\tpushq %r10\n\tpushq %r11\n"
    "\tpushq %rax\n"
    "\tcall __pv_queued_spin_unlock_slowpath\n"
    "\tpopq %rax\n"
    "\tpopq %r11\n\tpopq %r10\n\tpopq %r9\n\tpopq %r8\n"
    "\tpopq %rdi\n\tpopq %rsi\n\tpopq %rdx\n\tpopq %rcx\n"
    "\tret\n"
    ".size __raw_callee_save___pv_queued_spin_unlock_slowpath, . - __raw_callee_save___pv_queued_spin_unlock_slowpath\n"
    ".popsection");
