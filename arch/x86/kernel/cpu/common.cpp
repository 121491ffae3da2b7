// Processor identification and the capability words.
//
// Every processor is identified once when it starts: vendor, family, model,
// stepping, name, address widths, cache sizes and the capability words. The
// boot processor gets a short early pass from setup_arch and the full pass
// from arch_cpu_finalize_init; each secondary gets the full pass when it
// starts. The boot processor's words end up holding what all processors
// have; options and quirks clear bits for all of them through the forced
// masks.
#include <arch/cmdline.h>
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/current.h>
#include <arch/msr.h>
#include <arch/page.h>
#include <arch/processor.h>
#include <arch/sections.h>
#include <arch/setup.h>
#include <arch/tlbflush.h>
#include <arch/topology.h>
#include <arch/uaccess.h>
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/ctype.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/percpu.h>
#include <korvu/smp.h>
#include <korvu/string.h>

extern "C" {

// Filled twice on the boot processor: early_cpu_init leaves a first version, then
// arch_cpu_finalize_init runs identify_cpu on the same record. Later passes on other records
// narrow its feature words.
struct cpuinfo_x86 boot_cpu_data __aligned(8);
DEFINE_PER_CPU_READ_MOSTLY(struct cpuinfo_x86, cpu_info);

// setup_force_cpu_cap casts cpu_caps_set to unsigned long for set_bit, hence the 8-byte alignment
// of a u32 array. The masks live outside the processor records, so they outlast the memset that
// starts each pass.
u32 cpu_caps_cleared[NCAPWORDS] __aligned(8);
u32 cpu_caps_set[NCAPWORDS] __aligned(8);

const struct cpu_dev *cpu_devs[X86_VENDOR_DEVS];
// One pointer shared by all processors. get_cpu_vendor rewrites it on each pass and the vendor
// hooks are called through it, so it must be set before any of them.
const struct cpu_dev *this_cpu = &default_cpu;

u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;

bool pku_disabled;

/* The start of the highest user page; patched into every user access. */
unsigned long USER_PTR_MAX = TASK_SIZE_MAX_L4;

static void default_init(struct cpuinfo_x86 *c) { cpu_detect_cache_sizes(c); }

const struct cpu_dev default_cpu = {
	.c_vendor = "Unknown",
	.c_ident = {nullptr, nullptr},
	.c_early_init = nullptr,
	.c_bsp_init = nullptr,
	.c_init = default_init,
	.c_identify = nullptr,
	.c_detect_tlb = nullptr,
	.c_x86_vendor = X86_VENDOR_UNKNOWN,
};

/* The vendor descriptors, in the order they are tried. */
static const struct cpu_dev *const x86_cpu_devs[] = {
	&intel_cpu_dev, &amd_cpu_dev, &hygon_cpu_dev, &centaur_cpu_dev, &zhaoxin_cpu_dev,
};

void init_cpu_devs(void)
{
	unsigned int count = 0;

	// Slots after the last descriptor stay null, and get_cpu_vendor ends its search at the first
	// null. The table must therefore be filled without gaps, and before that search runs.
	for (const struct cpu_dev *dev : x86_cpu_devs) {
		if (count >= X86_VENDOR_DEVS)
			break;
		cpu_devs[count++] = dev;
	}
}

void cpu_detect(struct cpuinfo_x86 *c)
{
	unsigned int level, ebx, ecx, edx;

	cpuid(0x00000000, &level, &ebx, &ecx, &edx);
	c->cpuid_level = (int)level;
	// The vendor string is returned in the order EBX, EDX, ECX: "Cent", "aurH" and "auls" make
	// "CentaurHauls".
	memcpy(&c->x86_vendor_id[0], &ebx, 4);
	memcpy(&c->x86_vendor_id[4], &edx, 4);
	memcpy(&c->x86_vendor_id[8], &ecx, 4);

	// Family 4 stands when leaf 1 does not exist; otherwise the signature below replaces it.
	c->x86 = 4;
	if (c->cpuid_level > 0) {
		unsigned int tfms, misc, junk, cap0;

		cpuid(0x00000001, &tfms, &misc, &junk, &cap0);
		c->x86 = x86_family(tfms);
		c->x86_model = x86_model(tfms);
		c->x86_stepping = x86_stepping(tfms);
		if (cap0 & (1 << 19)) {
			// EBX bits 15:8 give the flush line in units of 8 bytes, so 8 means 64 bytes. The
			// field is valid only with EDX bit 19 set; without it the value already in the record
			// stays.
			c->x86_clflush_size = ((misc >> 8) & 0xff) * 8;
			c->x86_cache_alignment = c->x86_clflush_size;
		}
	}
}

void get_cpu_vendor(struct cpuinfo_x86 *c)
{
	const char *v = c->x86_vendor_id;

	for (const struct cpu_dev *dev : cpu_devs) {
		if (!dev)
			break;
		if (!strcmp(v, dev->c_ident[0]) || (dev->c_ident[1] && !strcmp(v, dev->c_ident[1]))) {
			this_cpu = dev;
			c->x86_vendor = dev->c_x86_vendor;
			return;
		}
	}
	printk_once(KERN_ERR "CPU: vendor_id '%s' unknown, using generic init.\n"
			     "CPU: Your system may be unstable.\n",
		    v);
	// Falling back to default_cpu keeps this_cpu non-null, which the callers rely on when they
	// test its hooks.
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	this_cpu = &default_cpu;
}

// Sets after it clears, so a bit in both masks ends up set. It edits just the record it is given,
// and has to be called again after code that changes bits directly with set_cpu_cap.
void apply_forced_caps(struct cpuinfo_x86 *c)
{
	for (int i = 0; i < NCAPWORDS; i++) {
		c->x86_capability[i] &= ~cpu_caps_cleared[i];
		c->x86_capability[i] |= cpu_caps_set[i];
	}
}

/* Sets a bit for every processor; after code patching that comes late. */
void setup_force_cpu_cap(unsigned int feature)
{
	// Patched code was chosen by the old value of the bit, so turning it on now would leave code
	// and flags in disagreement. A bit that was already on changes nothing and gives no warning.
	WARN(!boot_cpu_has(feature) && alternatives_patched,
	     "CPU feature %u forced after code patching\n", feature);
	set_cpu_cap(&boot_cpu_data, feature);
	set_bit(feature, (unsigned long *)cpu_caps_set);
}

/* The speculation-control bits every vendor's enumeration implies. */
static void init_speculation_control(struct cpuinfo_x86 *c)
{
	// Different CPUID bits lead to the same few general ones, so other code can test IBRS, IBPB,
	// STIBP or SSBD without knowing the vendor.
	if (cpu_has(c, X86_FEATURE_SPEC_CTRL)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_IBPB);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_INTEL_STIBP))
		set_cpu_cap(c, X86_FEATURE_STIBP);
	if (cpu_has(c, X86_FEATURE_SPEC_CTRL_SSBD) || cpu_has(c, X86_FEATURE_VIRT_SSBD))
		set_cpu_cap(c, X86_FEATURE_SSBD);
	if (cpu_has(c, X86_FEATURE_AMD_IBRS)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_AMD_IBPB))
		set_cpu_cap(c, X86_FEATURE_IBPB);
	if (cpu_has(c, X86_FEATURE_AMD_STIBP)) {
		set_cpu_cap(c, X86_FEATURE_STIBP);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_AMD_SSBD)) {
		set_cpu_cap(c, X86_FEATURE_SSBD);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
		// SSBD itself stays set. Dropping the virtual variant leaves the SPEC_CTRL register as the
		// advertised way to control it.
		clear_cpu_cap(c, X86_FEATURE_VIRT_SSBD);
	}
}

// Fills the words from CPUID, then adds derived bits and applies the forced masks. A word whose
// leaf is not reported is left untouched, so callers zero the array first.
void get_cpu_cap(struct cpuinfo_x86 *c)
{
	unsigned int eax, ebx, ecx, edx;

	if (c->cpuid_level >= 0x00000001) {
		cpuid(0x00000001, &eax, &ebx, &ecx, &edx);
		c->x86_capability[CPUID_1_ECX] = ecx;
		c->x86_capability[CPUID_1_EDX] = edx;
	}
	if (c->cpuid_level >= 0x00000006)
		c->x86_capability[CPUID_6_EAX] = cpuid_eax(0x00000006);
	if (c->cpuid_level >= 0x00000007) {
		cpuid_count(0x00000007, 0, &eax, &ebx, &ecx, &edx);
		c->x86_capability[CPUID_7_0_EBX] = ebx;
		c->x86_capability[CPUID_7_ECX] = ecx;
		c->x86_capability[CPUID_7_EDX] = edx;
		// Subleaf 0 returns the highest subleaf in EAX. It must be tested here, before the next
		// call overwrites eax.
		if (eax >= 1) {
			cpuid_count(0x00000007, 1, &eax, &ebx, &ecx, &edx);
			c->x86_capability[CPUID_7_1_EAX] = eax;
		}
	}
	if (c->cpuid_level >= 0x0000000d) {
		cpuid_count(0x0000000d, 1, &eax, &ebx, &ecx, &edx);
		c->x86_capability[CPUID_D_1_EAX] = eax;
	}

	eax = cpuid_eax(0x80000000);
	// A processor without extended leaves may answer with unrelated data, so only a value of the
	// form 0x8000xxxx is taken as a level. 0x80000021 is kept; 0x00000016 becomes 0, and the block
	// below then reads nothing.
	c->extended_cpuid_level = ((eax & 0xffff0000) == 0x80000000) ? eax : 0;

	/* The extended words, each leaf only while all before it exist. */
	do {
		if (c->extended_cpuid_level < 0x80000001)
			break;
		cpuid(0x80000001, &eax, &ebx, &ecx, &edx);
		c->x86_capability[CPUID_8000_0001_ECX] = ecx;
		c->x86_capability[CPUID_8000_0001_EDX] = edx;
		if (c->extended_cpuid_level < 0x80000007)
			break;
		cpuid(0x80000007, &eax, &ebx, &ecx, &edx);
		c->x86_capability[CPUID_8000_0007_EBX] = ebx;
		// Kept as a plain field, not a capability word; the vendor early hooks test its bit 8.
		c->x86_power = edx;
		if (c->extended_cpuid_level < 0x80000008)
			break;
		c->x86_capability[CPUID_8000_0008_EBX] = cpuid_ebx(0x80000008);
		if (c->extended_cpuid_level < 0x8000000a)
			break;
		c->x86_capability[CPUID_8000_000A_EDX] = cpuid_edx(0x8000000a);
		if (c->extended_cpuid_level < 0x8000001f)
			break;
		c->x86_capability[CPUID_8000_001F_EAX] = cpuid_eax(0x8000001f);
		if (c->extended_cpuid_level < 0x80000021)
			break;
		c->x86_capability[CPUID_8000_0021_EAX] = cpuid_eax(0x80000021);
	} while (0);

	// The order matters: the speculation bits are derived from the words read so far, and the
	// forced masks come last so that a derived bit cannot bring back a feature that was cleared.
	init_scattered_cpuid_features(c);
	init_speculation_control(c);
	apply_forced_caps(c);
}

void get_cpu_address_sizes(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_CPUID) && c->extended_cpuid_level >= 0x80000008) {
		unsigned int eax = cpuid_eax(0x80000008);

		// An EAX of 0x3028 gives 0x30, or 48 virtual bits, and 0x28, or 40 physical bits.
		c->x86_virt_bits = (eax >> 8) & 0xff;
		c->x86_phys_bits = eax & 0xff;
		if (!c->x86_clflush_size)
			c->x86_clflush_size = 32;
	} else {
		// Without the leaf, the record gets the same defaults that identify_cpu starts from.
		c->x86_clflush_size = 64;
		c->x86_phys_bits = 36;
		c->x86_virt_bits = 48;
	}
	c->x86_cache_bits = c->x86_phys_bits;
	// This replaces the alignment from cpu_detect. A vendor that wants another value, as
	// init_centaur does, must set it in c_init, which runs later.
	c->x86_cache_alignment = c->x86_clflush_size;
}

void get_model_name(struct cpuinfo_x86 *c)
{
	unsigned int v[12];
	char *p, *q, *s;

	if (c->extended_cpuid_level < 0x80000004)
		return;
	// Each of the three leaves returns 16 bytes of the name, 48 in all. The text may fill all of
	// them, so the terminator goes in a 49th byte.
	cpuid(0x80000002, &v[0], &v[1], &v[2], &v[3]);
	cpuid(0x80000003, &v[4], &v[5], &v[6], &v[7]);
	cpuid(0x80000004, &v[8], &v[9], &v[10], &v[11]);
	memcpy(c->x86_model_id, v, 48);
	c->x86_model_id[48] = 0;

	/* Leading blanks go; so does trailing white space. */
	p = q = s = &c->x86_model_id[0];
	while (*p == ' ')
		p++;
	while (*p) {
		// s marks the last non-blank character copied so far. Cutting after it drops the tail but
		// keeps inner blanks: "  Foo 2  " becomes "Foo 2".
		if (!isspace(*p))
			s = q;
		*q++ = *p++;
	}
	*(s + 1) = '\0';
}

void cpu_detect_cache_sizes(struct cpuinfo_x86 *c)
{
	unsigned int n, dummy, ebx, ecx, edx, l2size;

	n = c->extended_cpuid_level;
	if (n >= 0x80000005) {
		cpuid(0x80000005, &dummy, &ebx, &ecx, &edx);
		// The top bytes are the L1 data and instruction sizes in KB, so 32 and 32 give 64. This
		// total lasts only if the L2 leaf below is missing.
		c->x86_cache_size = (ecx >> 24) + (edx >> 24);
		c->x86_tlbsize = 0;
	}
	if (n < 0x80000006)
		return;
	cpuid(0x80000006, &dummy, &ebx, &ecx, &edx);
	// The upper half of ECX is the L2 size in KB: 0x02006140 gives 0x200, which is 512 KB.
	l2size = ecx >> 16;
	c->x86_tlbsize += ((ebx >> 16) & 0xfff) + (ebx & 0xfff);
	c->x86_cache_size = l2size;
}

/* Features that depend on a CPUID leaf the processor may not report. */
static const struct {
	unsigned int feature;
	u32 level;
} cpuid_dependent_features[] = {
	{X86_FEATURE_MONITOR, 0x00000005},
	{X86_FEATURE_DCA, 0x00000009},
	{X86_FEATURE_XSAVE, 0x0000000d},
	{0, 0},
};

void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn)
{
	// A zero feature number ends the table, so new entries belong before the last one.
	for (auto *df = cpuid_dependent_features; df->feature; df++) {
		if (!cpu_has(c, df->feature))
			continue;
		// Basic and extended leaves have separate limits, and bit 31 of the level tells which
		// applies. XSAVE needs leaf 0xd, so with a highest basic leaf of 0xb it is cleared.
		bool missing = (df->level & 0x80000000) ? df->level > c->extended_cpuid_level
							: (int)df->level > c->cpuid_level;
		if (!missing)
			continue;
		clear_cpu_cap(c, df->feature);
		if (!warn)
			continue;
		pr_warn("CPU: CPU feature %s disabled, no CPUID level 0x%x\n",
			x86_cap_flags[df->feature], df->level);
	}
}

u64 x86_read_arch_cap_msr(void)
{
	// Zero is returned when the register is not enumerated. Reading it in that case could fault,
	// hence the feature test first.
	u64 x86_arch_cap_msr = 0;

	if (boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES))
		rdmsrl(MSR_IA32_ARCH_CAPABILITIES, x86_arch_cap_msr);
	return x86_arch_cap_msr;
}

/* Processors whose inventory number is readable, and how. */
static const struct ppin_info ppin_infos[] = {
	{X86_FEATURE_AMD_PPIN, (int)MSR_AMD_PPIN_CTL, (int)MSR_AMD_PPIN},
	{X86_FEATURE_INTEL_PPIN, MSR_PPIN_CTL, MSR_PPIN},
};

// An entry found by model leads to the same ppin_info as one found by feature, so ppin_init sets
// X86_FEATURE_INTEL_PPIN on those models too.
static const struct x86_cpu_id ppin_cpuids[] = {
	X86_MATCH_FEATURE(X86_FEATURE_AMD_PPIN, &ppin_infos[0]),
	X86_MATCH_FEATURE(X86_FEATURE_INTEL_PPIN, &ppin_infos[1]),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0x3e), &ppin_infos[1]),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0x3f), &ppin_infos[1]),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0x56), &ppin_infos[1]),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0x4f), &ppin_infos[1]),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0x55), &ppin_infos[1]),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0x6a), &ppin_infos[1]),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0x6c), &ppin_infos[1]),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0x8f), &ppin_infos[1]),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0xcf), &ppin_infos[1]),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0x57), &ppin_infos[1]),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0x85), &ppin_infos[1]),
	{},
};

static void ppin_init(struct cpuinfo_x86 *c)
{
	const struct x86_cpu_id *id = x86_match_cpu(ppin_cpuids);
	const struct ppin_info *info;
	u64 val;

	if (!id)
		return;
	info = (const struct ppin_info *)id->driver_data;

	// The safe read turns a fault on a missing register into an error, and the feature is then
	// dropped.
	if (rdmsrl_safe(info->msr_ppin_ctl, &val))
		goto clear_ppin;
	/* Locked with the number disabled: it can never be read. */
	if ((val & 3UL) == 1UL)
		goto clear_ppin;
	// Bit 1 enables the number and bit 0 locks the setting. The register is read back after the
	// write, so the test below judges what the processor accepted and not what was asked for.
	if (!(val & 2UL)) {
		wrmsrl_safe(info->msr_ppin_ctl, val | 2UL);
		rdmsrl_safe(info->msr_ppin_ctl, &val);
	}
	if (val & 2UL) {
		c->ppin = native_read_msr(info->msr_ppin);
		set_cpu_cap(c, info->feature);
		return;
	}
clear_ppin:
	clear_cpu_cap(c, info->feature);
}

/*
 * Options read during early identification. clearcpuid takes a list of bit
 * numbers or flag names; bug bits cannot be cleared this way.
 */
static void parse_clearcpuid(const char *arg)
{
	char buf[128];
	char *opt, *next;
	bool taint = false;

	if (!*arg)
		return;
	// The loop writes a terminator over each comma, so it works on a copy.
	strscpy(buf, arg, sizeof(buf));
	pr_info("Clearing CPUID bits:");

	for (opt = buf; opt; opt = next) {
		unsigned int bit;

		next = strchr(opt, ',');
		if (next)
			*next++ = '\0';

		// A number is tried before a name. One at or beyond NCAPINTS * 32, where the bug words
		// begin, is skipped without a message.
		if (!kstrtouint(opt, 10, &bit)) {
			if (bit < NCAPINTS * 32) {
				// A bit without a name is printed as word:bit, so 37 appears as 1:5.
				if (x86_cap_flags[bit])
					pr_cont(" %s", x86_cap_flags[bit]);
				else
					pr_cont(" %d:%d", bit >> 5, bit & 31);
				setup_clear_cpu_cap(bit);
				taint = true;
			}
			continue;
		}

		bool found = false;

		for (bit = 0; bit < NCAPINTS * 32; bit++) {
			if (!x86_cap_flags[bit] || strcmp(x86_cap_flags[bit], opt))
				continue;
			pr_cont(" %s", opt);
			setup_clear_cpu_cap(bit);
			taint = true;
			found = true;
			break;
		}
		if (!found)
			pr_cont(" (unknown: %s)", opt);
	}
	pr_cont("\n");
	// The taint is added only if some bit was really cleared; a list of unknown names leaves the
	// kernel untainted.
	if (taint)
		add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
}

void cpu_parse_early_param(void)
{
	char arg[128];
	int res;

	if (cmdline_find_option_bool(boot_command_line, "noxsave"))
		setup_clear_cpu_cap(X86_FEATURE_XSAVE);
	if (cmdline_find_option_bool(boot_command_line, "noxsaveopt"))
		setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
	if (cmdline_find_option_bool(boot_command_line, "noxsaves"))
		setup_clear_cpu_cap(X86_FEATURE_XSAVES);
	if (cmdline_find_option_bool(boot_command_line, "nousershstk"))
		setup_clear_cpu_cap(X86_FEATURE_USER_SHSTK);

	/* FRED is used only when asked for. */
	res = cmdline_find_option(boot_command_line, "fred", arg, sizeof(arg));
	// The length must be exactly 2, so fred=on passes but fred=once, with length 4, does not. A
	// missing option also ends up here and clears the bit.
	if (!(res == 2 && !strncmp(arg, "on", 2)))
		setup_clear_cpu_cap(X86_FEATURE_FRED);

	res = cmdline_find_option(boot_command_line, "clearcpuid", arg, sizeof(arg));
	if (res > 0)
		parse_clearcpuid(arg);
}

/* The ordinary parameter only accepts the option: the early pass did the work. */
static int __init setup_clearcpuid(char *arg) { return 1; }
__setup("clearcpuid=", setup_clearcpuid);

static int __init setup_disable_pku(char *arg)
{
	pr_info("x86: 'nopku' specified, disabling Memory Protection Keys\n");
	// This only records the request; no capability bit changes here.
	pku_disabled = true;
	return 1;
}
__setup("nopku", setup_disable_pku);

static int __init x86_nofsgsbase_setup(char *arg)
{
	/* A value makes the option someone else's. */
	if (arg && *arg)
		return 0;
	// The test reads the boot record, so early_cpu_init must have filled it before the option is
	// handled.
	if (boot_cpu_has(X86_FEATURE_FSGSBASE)) {
		setup_clear_cpu_cap(X86_FEATURE_FSGSBASE);
		pr_info("FSGSBASE disabled via kernel command line\n");
	}
	return 1;
}
__setup("nofsgsbase", x86_nofsgsbase_setup);

static int __init x86_nopcid_setup(char *s)
{
	// A non-null argument means a value was given, as in nopcid=1, and that form is refused.
	if (s)
		return -EINVAL;
	if (!boot_cpu_has(X86_FEATURE_PCID))
		return 0;
	setup_clear_cpu_cap(X86_FEATURE_PCID);
	pr_info("nopcid: PCID feature disabled\n");
	return 0;
}
early_param("nopcid", x86_nopcid_setup);

static int __init x86_noinvpcid_setup(char *s)
{
	if (s)
		return -EINVAL;
	if (!boot_cpu_has(X86_FEATURE_INVPCID))
		return 0;
	setup_clear_cpu_cap(X86_FEATURE_INVPCID);
	pr_info("noinvpcid: INVPCID feature disabled\n");
	return 0;
}
early_param("noinvpcid", x86_noinvpcid_setup);

/* The early pass on the boot processor, before memory management exists. */
void __init early_cpu_init(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	init_cpu_devs();

	memset(&c->x86_capability, 0, sizeof(c->x86_capability));
	c->extended_cpuid_level = 0;

	cpu_detect(c);
	get_cpu_vendor(c);
	intel_unlock_cpuid_leafs(c);
	get_cpu_cap(c);
	// get_cpu_address_sizes tests this bit, so it has to be set first. Being forced, it also
	// returns through get_cpu_cap after identify_cpu zeroes the words.
	setup_force_cpu_cap(X86_FEATURE_CPUID);
	get_cpu_address_sizes(c);
	cpu_parse_early_param();
	cpu_init_topology(c);

	if (this_cpu->c_early_init)
		this_cpu->c_early_init(c);

	c->cpu_index = 0;
	// Quiet here, because identify_cpu filters the boot record again later and prints the warnings
	// then.
	filter_cpuid_features(c, false);

	if (this_cpu->c_bsp_init)
		this_cpu->c_bsp_init(c);

	setup_force_cpu_cap(X86_FEATURE_ALWAYS);
	cpu_set_bug_bits(c);
	sld_setup(c);

	// The processor may support five-level paging while the kernel runs on four levels. The bit is
	// cleared so that feature tests agree with the page tables in use.
	if (!pgtable_l5_enabled())
		setup_clear_cpu_cap(X86_FEATURE_LA57);

	/* Every 64-bit processor has the long NOPs. */
	setup_force_cpu_cap(X86_FEATURE_NOPL);
}

// Rebuilds a record from nothing: defaults, CPUID, vendor hooks, then the forced masks and the
// merge into the boot record. It serves the boot processor and the secondaries alike, so steps
// here must cope with c being boot_cpu_data.
void identify_cpu(struct cpuinfo_x86 *c)
{
	c->loops_per_jiffy = loops_per_jiffy;
	c->x86_cache_size = 0;
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	c->x86_model = c->x86_stepping = 0;
	c->x86_vendor_id[0] = '\0';
	c->x86_model_id[0] = '\0';
	c->x86_clflush_size = 64;
	c->x86_phys_bits = 36;
	c->x86_virt_bits = 48;
	c->x86_cache_alignment = c->x86_clflush_size;
	// get_cpu_cap skips words whose leaf is missing, so old contents would survive without this.
	// On the boot record it also wipes bits from the early pass, except those held in the forced
	// masks.
	memset(&c->x86_capability, 0, sizeof(c->x86_capability));
	memset(&c->vmx_capability, 0, sizeof(c->vmx_capability));
	c->extended_cpuid_level = 0;

	cpu_detect(c);
	get_cpu_vendor(c);
	intel_unlock_cpuid_leafs(c);
	get_cpu_cap(c);
	get_cpu_address_sizes(c);
	get_model_name(c);

	cpu_parse_topology(c);

	if (this_cpu->c_identify)
		this_cpu->c_identify(c);

	apply_forced_caps(c);

	/* The AMD and Hygon hooks clear it again. */
	set_cpu_cap(c, X86_FEATURE_APIC_MSRS_FENCE);

	if (this_cpu->c_init)
		this_cpu->c_init(c);

	setup_smep(c);
	setup_smap(c);
	setup_umip(c);

	filter_cpuid_features(c, true);

	// Still empty if neither the name leaves nor a vendor hook filled it. Family 6, model 0x0f
	// then reads "06/0f".
	if (!c->x86_model_id[0])
		snprintf(c->x86_model_id, sizeof(c->x86_model_id), "%02x/%02x", c->x86, c->x86_model);

	x86_init_rdrand(c);
	setup_pku(c);
	setup_cet(c);

	// Repeated because the vendor hook and the setup calls above can set bits directly. It must
	// come before the merge, or a bit cleared by an option could still count as present in this
	// record.
	apply_forced_caps(c);

	/* The boot record holds what every processor has; the bug bits are
	 * the union. */
	if (c != &boot_cpu_data) {
		// Features flow towards the boot record: one secondary without a feature removes it there.
		// The bug words in the second loop flow the other way, into the secondary's own record.
		for (int i = 0; i < NCAPINTS; i++)
			boot_cpu_data.x86_capability[i] &= c->x86_capability[i];
		for (int i = NCAPINTS; i < NCAPWORDS; i++)
			c->x86_capability[i] |= boot_cpu_data.x86_capability[i];
	}

	ppin_init(c);
	mcheck_cpu_init(c);
	numa_add_cpu(smp_processor_id());
}

void identify_secondary_cpu(struct cpuinfo_x86 *c)
{
	// The boot record would skip the merge in identify_cpu, and the calls below are meant for
	// processors that join later.
	BUG_ON(c == &boot_cpu_data);
	identify_cpu(c);
	x86_spec_ctrl_setup_ap();
	update_srbds_msr();
	if (boot_cpu_has_bug(X86_BUG_GDS))
		update_gds_msr();
	tsx_ap_init();
}

void print_cpu_info(struct cpuinfo_x86 *c)
{
	const char *vendor = nullptr;

	if (c->x86_vendor < X86_VENDOR_NUM)
		vendor = this_cpu->c_vendor;
	else if (c->cpuid_level >= 0)
		vendor = c->x86_vendor_id;

	// Many model names already contain the vendor, so it is printed only when missing from the
	// name.
	if (vendor && !strstr(c->x86_model_id, vendor))
		pr_cont("%s ", vendor);

	if (c->x86_model_id[0])
		pr_cont("%s", c->x86_model_id);
	else
		pr_cont("%d86", c->x86);

	pr_cont(" (family: 0x%x, model: 0x%x", c->x86, c->x86_model);
	if (c->x86_stepping || c->cpuid_level >= 0)
		pr_cont(", stepping: 0x%x)\n", c->x86_stepping);
	else
		pr_cont(")\n");
}

/* Patches the user-pointer limit into every site that uses it. */
static void __init runtime_const_init_user_ptr_max(void)
{
	for (const s32 *p = __start_runtime_ptr_USER_PTR_MAX; p < __stop_runtime_ptr_USER_PTR_MAX;
	     p++) {
		// Each entry holds the distance from itself to the place to patch: an entry at 0x1000 with
		// the value 0x200 points to 0x1200.
		void *where = (char *)p + *p;

		text_poke_early(where, &USER_PTR_MAX, sizeof(USER_PTR_MAX));
	}
}

/* The full pass of the boot processor, late in start-up. */
void __init arch_cpu_finalize_init(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	identify_cpu(c);

	if (boot_cpu_has(X86_FEATURE_IBT))
		pr_info("CET detected: Indirect Branch Tracking enabled\n");

	// Optional: the Centaur, Zhaoxin and default descriptors have no such hook, and the counts
	// printed below then keep whatever they held before.
	if (this_cpu->c_detect_tlb)
		this_cpu->c_detect_tlb(c);
	pr_info("Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n", tlb_lli_4k, tlb_lli_2m,
		tlb_lli_4m);
	pr_info("Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n", tlb_lld_4k, tlb_lld_2m,
		tlb_lld_4m, tlb_lld_1g);

	setup_cr_pinning();
	tsx_init();
	/* With LKGS the user GS selector is loaded by native_lkgs; the
	 * selector loads go through asm_load_gs_index until tasks use them. */
	select_idle_routine();
	cpu_smt_set_num_threads(__max_threads_per_core, __max_threads_per_core);

	// Comes after identify_cpu, which settles the feature and bug bits, and before
	// alternative_instructions, after which newly forced bits draw a warning.
	cpu_select_mitigations();
	arch_smt_update();

	fpu__init_system();
	fpu__init_cpu();

	*this_cpu_ptr(&cpu_info) = boot_cpu_data;
	// The per-CPU copy is taken after the steps above, so it includes their changes to the boot
	// record. The mark is set on the copy alone.
	this_cpu_ptr(&cpu_info)->initialized = 1;

	// From here on the patched code reflects the capability bits as they now stand, so feature
	// choices have to be final.
	alternative_instructions();

	// The value must be in place before the next call, which copies it into the code; a later
	// change to the variable would not reach the patched sites.
	USER_PTR_MAX = TASK_SIZE_MAX_L4;
	runtime_const_init_user_ptr_max();

	/* The direct map is still the early one, built 2 MiB at a time: there
	 * is nothing to split into 4 KiB pages, and no memory encryption. */
}

} // extern "C"
