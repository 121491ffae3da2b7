// Provisional: the platform's SMP preparation (which also starts the
// other CPUs' bring-up) is not in this tree. Its step that gives the boot
// CPU its own clock-event device stands here, weak, under the name start-
// up calls: by the interrupt mode, nothing in PIC mode or without
// firmware tables (SMP is off there), else the platform's per-CPU
// clock-event set-up.
#include <arch/apic.h>
#include <arch/x86_init.h>
#include <korvu/compiler.h>
#include <korvu/init.h>
#include <korvu/smp.h>

extern "C" __weak void __init smp_prepare_cpus(unsigned int max_cpus)
{
	if (apic_intr_mode == APIC_PIC || apic_intr_mode == APIC_VIRTUAL_WIRE_NO_CONFIG)
		return;
	x86_init.timers.setup_percpu_clockev();
}
