// In-kernel tests of the stops that end the run: the NMI shoot-down
// (every other processor runs the callback once and stops; a second
// shoot-down is refused with a warning), and the forced orderly
// power-off.
#include <korvu/atomic.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/ktest.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/reboot.h>
#include <korvu/smp.h>

static atomic_t shot;
static unsigned long shot_mask;

static void record_shot(int cpu, struct pt_regs *regs)
{
	__atomic_fetch_or(&shot_mask, 1UL << cpu, __ATOMIC_SEQ_CST);
	atomic_inc(&shot);
}

KTEST_DESTRUCTIVE(reboot_nmi, shootdown_stops_every_other_cpu)
{
	unsigned int others = num_online_cpus() - 1, self = smp_processor_id();

	nmi_shootdown_cpus(record_shot);
	pr_info("reboot ktest: %d of %u processors shot down, this one %s\n", atomic_read(&shot), others,
		shot_mask & (1UL << self) ? "too" : "spared");
	nmi_shootdown_cpus(record_shot);
	panic("reboot ktest: shot down twice, %d callbacks", atomic_read(&shot));
}

/* The orderly power-off without a program to run: a plain request gives
 * up quietly, a hardware-protection request forces the power-off. The
 * machine powers off (QEMU ends). */
KTEST_DESTRUCTIVE(reboot_orderly, protection_shutdown_forces_the_power_off)
{
	orderly_poweroff(false);
	msleep(300);
	pr_info("reboot ktest: still running after a plain request\n");
	__hw_protection_shutdown("ktest", 0, true);
	msleep(5000);
	panic("reboot ktest: still running after the protection shutdown");
}
