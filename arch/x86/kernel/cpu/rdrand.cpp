// The RDRAND sanity check, run on every processor as it is identified.
//
// Some parts return the same value from every RDRAND, or none at all,
// after a firmware fault: such an instruction must not feed the random
// pool, so both random instructions are hidden on that processor.
#include <arch/archrandom.h>
#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <korvu/printk.h>

extern "C" {

enum {
	SANITY_CHECK_LOOPS = 8,
	RDRAND_RETRY_LOOPS = 10,
	/* Of the seven neighbouring pairs, at least this many must differ. */
	SANITY_MIN_CHANGES = 5,
};

static bool rdrand_retry(unsigned long *v)
{
	for (int i = 0; i < RDRAND_RETRY_LOOPS; i++)
		if (rdrand_long(v))
			return true;
	return false;
}

void x86_init_rdrand(struct cpuinfo_x86 *c)
{
	unsigned long sample, prev = 0;
	bool failure = false;
	int changed = 0;

	if (!cpu_has(c, X86_FEATURE_RDRAND))
		return;
	for (int i = 0; i < SANITY_CHECK_LOOPS; i++) {
		if (!rdrand_retry(&sample)) {
			failure = true;
			break;
		}
		if (i && sample != prev)
			changed++;
		prev = sample;
	}
	if (failure || changed < SANITY_MIN_CHANGES) {
		clear_cpu_cap(c, X86_FEATURE_RDRAND);
		clear_cpu_cap(c, X86_FEATURE_RDSEED);
		pr_emerg("RDRAND is not reliable on this platform; disabling.\n");
	}
}

} // extern "C"
