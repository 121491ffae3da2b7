// Para-virtual operations: the platform's identity, the spin-lock choice
// under a hypervisor, the scheduler and steal clocks as static calls a
// guest set-up retargets, and the claim of the I/O port space. The
// operation table itself is paravirt_ops.cpp.
#include <arch/cpufeature.h>
#include <arch/paravirt.h>
#include <arch/paravirt_types.h>
#include <arch/segment.h>
#include <arch/tsc.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/jump_label.h>
#include <korvu/logic_pio.h>
#include <korvu/printk.h>
#include <korvu/static_call.h>

extern "C" {

struct pv_info pv_info = {
	.extra_user_64bit_cs = __USER_CS,
	.name = "bare hardware",
};

void __init default_banner(void) { pr_info("Booting paravirtualized kernel on %s\n", pv_info.name); }

/* ---- the spin-lock choice ---- */

/* A virtual processor can be descheduled by its host at any time: queued
 * behind one that is, every later waiter would wait for it too, so under
 * a hypervisor contended locks take the test-and-set loop instead. A guest
 * set-up that halts waiters instead switches the key off again. */
void __init native_pv_lock_init(void)
{
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		static_branch_enable(&virt_spin_lock_key);
}

/* ---- the scheduler and steal clocks ---- */

u64 native_steal_clock(int cpu) { return 0; }

DEFINE_STATIC_CALL(pv_steal_clock, native_steal_clock);
DEFINE_STATIC_CALL(pv_sched_clock, native_sched_clock);

void paravirt_set_sched_clock(u64 (*func)(void)) { static_call_update(pv_sched_clock, func); }

/* ---- the I/O port space ---- */

static struct resource reserve_ioports = {
	.start = 0,
	.end = IO_SPACE_LIMIT,
	.name = "paravirt-ioport",
	.flags = IORES_F_IO | IORES_F_BUSY,
};

/* A guest without port I/O claims the whole space, so no driver can. */
int paravirt_disable_iospace(void) { return request_resource(&ioport_resource, &reserve_ioports); }

} // extern "C"
