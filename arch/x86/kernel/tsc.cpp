// The time-stamp counter's frequency.
//
// Provisional: the time-keeping subsystem does not exist yet. What is here
// measures the TSC against channel 2 of the 8254 timer (which needs no
// interrupt), sets the delay loop to poll the TSC, and derives the
// loops-per-tick value the delay calibration then takes instead of
// measuring with a tick it does not have.
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/io.h>
#include <arch/msr.h>
#include <arch/tsc.h>
#include <korvu/delay.h>
#include <korvu/init.h>
#include <korvu/kernel.h>

#define PIT_TICK_RATE 1193182UL
#define CAL_MS 10
#define CAL_LATCH (PIT_TICK_RATE / (1000 / CAL_MS))

extern "C" {

unsigned int tsc_khz;
unsigned long lpj_fine;

/* Another processor's value would need SMP; none exists yet. */
unsigned long calibrate_delay_is_known(void) { return 0; }

} // extern "C"

/* TSC cycles across 10 ms of PIT channel 2, or 0 when the PIT does not
 * count. */
static unsigned long pit_calibrate_tsc(void)
{
	u64 t1, t2;
	unsigned long loops = 0;

	/* Gate high, speaker off. */
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	/* Channel 2, mode 0, binary, low byte then high byte. */
	outb(0xb0, 0x43);
	outb(CAL_LATCH & 0xff, 0x42);
	outb(CAL_LATCH >> 8, 0x42);

	t1 = rdtsc_ordered();
	/* OUT2 goes high when the count reaches zero. */
	while (!(inb(0x61) & 0x20)) {
		if (++loops > 100000000UL)
			return 0;
	}
	t2 = rdtsc_ordered();
	return (t2 - t1) / CAL_MS;
}

extern "C" void __init tsc_init(void)
{
	unsigned long khz;

	if (!boot_cpu_has(X86_FEATURE_TSC))
		return;
	khz = pit_calibrate_tsc();
	if (!khz)
		return;
	tsc_khz = khz;
	use_tsc_delay();
	lpj_fine = (unsigned long)tsc_khz * 1000 / HZ;
	pr_info("tsc: Detected %lu.%03lu MHz processor\n", (unsigned long)tsc_khz / 1000,
		(unsigned long)tsc_khz % 1000);
}
