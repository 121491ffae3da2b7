/* Para-virtual operations: the spinlock choice, the clocks a guest set-up
 * retargets and the native operations of the table (paravirt_types.h). */
#pragma once

#include <korvu/jump_label.h>
#include <korvu/static_call.h>
#include <korvu/types.h>

extern "C" {
/* On while contended spin locks take a plain test-and-set loop instead of
 * queuing (set at boot under a hypervisor). */
extern struct static_key_false virt_spin_lock_key;
/* Switches virt_spin_lock_key on when the processor says it runs under a
 * hypervisor. */
void native_pv_lock_init(void);
/* Sets the feature bits that say which lock operations are not the
 * native ones, before alternatives are applied. */
void paravirt_set_cap(void);

/* Prints which hypervisor's operations the kernel runs on. */
void default_banner(void);

u64 native_sched_clock(void);
u64 native_steal_clock(int cpu);
/* Points the scheduler clock at a hypervisor's clock. */
void paravirt_set_sched_clock(u64 (*func)(void));
/* Claims the whole I/O port space, for guests that have none. */
int paravirt_disable_iospace(void);

/* Native operations the table points at, with owners elsewhere. */
void native_io_delay(void);
void native_tss_update_io_bitmap(void);
void __raw_callee_save___native_queued_spin_unlock(void);
void __raw_callee_save___native_vcpu_is_preempted(void);
}

DECLARE_STATIC_CALL(pv_sched_clock, native_sched_clock);
DECLARE_STATIC_CALL(pv_steal_clock, native_steal_clock);
