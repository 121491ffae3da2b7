/* Until para-virtual spinlocks: the native lock operations as the table's
 * callee-save entries. Unlocking stores 0 into the lock's first byte, and
 * no virtual processor is ever preempted. Neither touches a register but
 * the result one. */
#include <arch/paravirt.h>

asm(".pushsection .text, \"ax\"\n"
    ".weak __raw_callee_save___native_queued_spin_unlock\n"
    ".type __raw_callee_save___native_queued_spin_unlock, @function\n"
    "__raw_callee_save___native_queued_spin_unlock:\n\tmovb $0, (%rdi)\n\tret\n"
    ".size __raw_callee_save___native_queued_spin_unlock, . - __raw_callee_save___native_queued_spin_unlock\n"
    ".weak __raw_callee_save___native_vcpu_is_preempted\n"
    ".type __raw_callee_save___native_vcpu_is_preempted, @function\n"
    "__raw_callee_save___native_vcpu_is_preempted:\n\txorl %eax, %eax\n\tret\n"
    ".size __raw_callee_save___native_vcpu_is_preempted, . - __raw_callee_save___native_vcpu_is_preempted\n"
    ".popsection");
