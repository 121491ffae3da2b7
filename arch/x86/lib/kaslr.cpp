// A word of early randomness, for the randomisation done before the random
// pool exists.
#include <arch/cmdline.h>
#include <arch/cpufeature.h>
#include <arch/io.h>
#include <arch/msr.h>
#include <arch/page_types.h>
#include <arch/sections.h>
#include <korvu/printk.h>

#define I8254_PORT_CONTROL 0x43
#define I8254_PORT_COUNTER0 0x40
#define I8254_CMD_READBACK 0xc0
#define I8254_SELECT_COUNTER0 0x02
#define I8254_STATUS_NOTREADY 0x40

static bool rdrand_long(unsigned long *v)
{
	for (int retry = 10; retry; retry--) {
		bool ok;

		asm volatile("rdrand %[out]" : "=@ccc"(ok), [out] "=r"(*v));
		if (ok)
			return true;
	}
	return false;
}

static unsigned int i8254(void)
{
	unsigned int status, lo, hi;

	do {
		outb(I8254_CMD_READBACK | I8254_SELECT_COUNTER0, I8254_PORT_CONTROL);
		status = inb(I8254_PORT_COUNTER0);
		lo = inb(I8254_PORT_COUNTER0);
		hi = inb(I8254_PORT_COUNTER0);
	} while (status & I8254_STATUS_NOTREADY);
	return (hi << 8) | lo;
}

extern "C" unsigned long kaslr_get_random_long(const char *purpose)
{
	/* A multiplier that spreads every input bit over the whole word. */
	const unsigned long mix_const = 0x5851f42d4c957f2dUL;
	unsigned long raw, random = (unsigned long)_text - __START_KERNEL;
	bool use_i8254 = true;

	if (purpose)
		early_printk("%s KASLR using", purpose);

	if (boot_cpu_has(X86_FEATURE_RDRAND)) {
		if (purpose)
			early_printk(" RDRAND");
		if (rdrand_long(&raw)) {
			random ^= raw;
			use_i8254 = false;
		}
	}
	if (boot_cpu_has(X86_FEATURE_TSC)) {
		if (purpose)
			early_printk(" RDTSC");
		random ^= rdtsc();
		use_i8254 = false;
	}
	if (use_i8254) {
		if (purpose)
			early_printk(" i8254");
		random ^= i8254();
	}

	/* Fold the high half of the 128-bit product into the low one. */
	unsigned __int128 product = (unsigned __int128)random * mix_const;
	random = (unsigned long)product + (unsigned long)(product >> 64);

	if (purpose)
		early_printk("...\n");
	return random;
}
