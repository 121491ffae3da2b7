// The TSC frequency of Intel Atom processors that state it only through
// model-specific registers: a bus-clock index (MSR 0xCD) into a per-model
// table, times the ratio of the platform information (MSR 0xCE) or the
// performance status (MSR 0x198).
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/tsc.h>
#include <korvu/delay.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>

#define MAX_NUM_FREQS 16
/* The reference clock of the multiplier/divider entries, in kHz. */
#define TSC_REFERENCE_KHZ 100000

struct muldiv {
	u32 multiplier;
	u32 divider;
};

struct freq_desc {
	bool use_msr_plat;
	struct muldiv muldiv[MAX_NUM_FREQS];
	/* A bus clock in kHz where no multiplier/divider pair is given. */
	u32 freqs[MAX_NUM_FREQS];
	u32 mask;
};

static const struct freq_desc freq_desc_pnw = {
	.use_msr_plat = false,
	.muldiv = {},
	.freqs = {0, 0, 0, 0, 0, 99840, 0, 83200},
	.mask = 0x07,
};

static const struct freq_desc freq_desc_clv = {
	.use_msr_plat = false,
	.muldiv = {},
	.freqs = {0, 133200, 0, 0, 0, 99840, 0, 83200},
	.mask = 0x07,
};

static const struct freq_desc freq_desc_byt = {
	.use_msr_plat = true,
	.muldiv = {{5, 6}, {1, 1}, {4, 3}, {7, 6}, {4, 5}},
	.freqs = {},
	.mask = 0x07,
};

static const struct freq_desc freq_desc_tng = {
	.use_msr_plat = true,
	.muldiv = {{0, 0}, {1, 1}, {4, 3}},
	.freqs = {},
	.mask = 0x07,
};

static const struct freq_desc freq_desc_cht = {
	.use_msr_plat = true,
	.muldiv = {{5, 6}, {1, 1}, {4, 3}, {7, 6}, {4, 5}, {14, 15}, {9, 10}, {8, 9}, {7, 8}},
	.freqs = {},
	.mask = 0x0f,
};

static const struct freq_desc freq_desc_ann = {
	.use_msr_plat = true,
	.muldiv = {{5, 6}, {1, 1}, {4, 3}, {1, 1}},
	.freqs = {},
	.mask = 0x0f,
};

static const struct freq_desc freq_desc_lgm = {
	.use_msr_plat = true,
	.muldiv = {},
	.freqs = {78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000,
		  78000, 78000},
	.mask = 0x0f,
};

struct tsc_msr_cpu_id {
	u8 model;
	const struct freq_desc *desc;
};

/* Family 6 models. */
static const struct tsc_msr_cpu_id tsc_msr_cpu_ids[] = {
	{0x27, &freq_desc_pnw}, {0x35, &freq_desc_clv}, {0x37, &freq_desc_byt}, {0x4a, &freq_desc_tng},
	{0x4c, &freq_desc_cht}, {0x5a, &freq_desc_ann}, {0x75, &freq_desc_lgm},
};

static const struct freq_desc *tsc_msr_match(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.x86 != 6)
		return nullptr;
	for (const struct tsc_msr_cpu_id &id : tsc_msr_cpu_ids) {
		if (id.model == boot_cpu_data.x86_model)
			return id.desc;
	}
	return nullptr;
}


extern "C" unsigned long cpu_khz_from_msr(void)
{
	const struct freq_desc *desc = tsc_msr_match();
	u32 lo, hi, ratio, freq, index;
	unsigned long res;

	if (!desc)
		return 0;

	if (desc->use_msr_plat) {
		rdmsr(MSR_PLATFORM_INFO, lo, hi);
		ratio = (lo >> 8) & 0xff;
	} else {
		rdmsr(MSR_IA32_PERF_STATUS, lo, hi);
		ratio = (hi >> 8) & 0x1f;
	}

	rdmsr(MSR_FSB_FREQ, lo, hi);
	index = lo & desc->mask;
	const struct muldiv *md = &desc->muldiv[index];

	if (md->divider) {
		/* Both rounded to the nearest kHz. */
		freq = (TSC_REFERENCE_KHZ * md->multiplier + md->divider / 2) / md->divider;
		res = ((unsigned long)TSC_REFERENCE_KHZ * md->multiplier * ratio + md->divider / 2) / md->divider;
	} else {
		freq = desc->freqs[index];
		res = (unsigned long)freq * ratio;
	}
	if (freq == 0)
		printk(KERN_ERR "Error MSR_FSB_FREQ index %d is unknown\n", index);

	lapic_timer_period = freq * 1000 / HZ;
	/* The table's frequencies are exact and the TSC never stops here. */
	setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	return res;
}
