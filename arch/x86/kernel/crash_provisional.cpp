// Until crash kernels: the crash-dump code's stop of the other processors.
// The real one shares its once-per-boot flag with the crash shutdown and,
// natively, shoots the others down with an NMI that saves their registers
// for the dump; this one only keeps the order of the operations record.
#include <arch/smp.h>
#include <korvu/compiler.h>

extern "C" __weak void crash_smp_send_stop(void)
{
	static bool cpus_stopped;

	if (cpus_stopped)
		return;
	if (smp_ops.crash_stop_other_cpus)
		smp_ops.crash_stop_other_cpus();
	else
		smp_ops.stop_other_cpus(0);
	cpus_stopped = true;
}
