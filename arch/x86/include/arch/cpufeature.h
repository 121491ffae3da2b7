/* Testing and changing capability bits. The rest of the kernel asks these
 * words, never CPUID directly. */
#pragma once

#include <arch/cpufeatures.h>
#include <arch/processor.h>
#include <korvu/bitops.h>

/* Tests, sets and clears numbered bits in a CPU's capability array, and builds table entries that
   match processors by identity or feature. The array is read as unsigned longs here but as 32-bit
   words in cpu_feature_enabled; on little-endian x86 both reach the same bit, so bit 37 is bit 5
   of word 1 either way. Bug bits pass through the same macros, so features and bugs share one
   numbering. */
#define cpu_has(c, bit) test_bit((bit), (const unsigned long *)((c)->x86_capability))
#define boot_cpu_has(bit) cpu_has(&boot_cpu_data, (bit))
/* Reads the boot CPU's record whichever CPU runs it; a bit set only in another CPU's record is
   seen through cpu_has with that record. */
#define this_cpu_has(bit) boot_cpu_has(bit)
/* One test of the capability word, for hot paths. */
#define cpu_feature_enabled(bit) ((boot_cpu_data.x86_capability[(bit) >> 5] >> ((bit) & 31)) & 1)
#define static_cpu_has(bit) boot_cpu_has(bit)
#define boot_cpu_has_bug(bit) boot_cpu_has(bit)
#define cpu_has_bug(c, bit) cpu_has(c, bit)

/* Changes only the record passed in, so boot_cpu_has notices the new bit only when c is
   &boot_cpu_data. */
#define set_cpu_cap(c, bit) set_bit((bit), (unsigned long *)((c)->x86_capability))
#define set_cpu_bug(c, bit) set_cpu_cap(c, bit)

extern "C" {
void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature);
void setup_clear_cpu_cap(unsigned int feature);
void do_clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature);
void setup_force_cpu_cap(unsigned int feature);
void apply_forced_caps(struct cpuinfo_x86 *c);
void init_scattered_cpuid_features(struct cpuinfo_x86 *c);
}

#define clear_cpu_bug(c, bit) clear_cpu_cap(c, bit)
#define setup_force_cpu_bug(bit) setup_force_cpu_cap(bit)
#define setup_clear_cpu_bug(bit) setup_clear_cpu_cap(bit)

/* A CPU match table entry. */
struct x86_cpu_id {
	u16 vendor;
	u16 family;
	u16 model;
	u16 steppings;
	u16 feature;
	u16 flags;
	unsigned long driver_data;
};

#define X86_VENDOR_ANY 0xffff
#define X86_FAMILY_ANY 0
#define X86_MODEL_ANY 0
#define X86_STEPPING_ANY 0
#define X86_FEATURE_ANY 0
/* Zero is the wildcard for family, model, stepping and feature, so this flag is what tells a
   filled-in entry from an all-zero one. */
#define X86_CPU_ID_FLAG_ENTRY_VALID (1 << 0)

#define X86_MATCH_VFM_STEPS_FEATURE(vfm, steps, feat, data)                                 \
	{                                                                                   \
		.vendor = VFM_VENDOR(vfm), .family = VFM_FAMILY(vfm), .model = VFM_MODEL(vfm), \
		.steppings = (steps), .feature = (feat), .flags = X86_CPU_ID_FLAG_ENTRY_VALID, \
		.driver_data = (unsigned long)(data)                                        \
	}
/* The two zeros are the stepping and feature wildcards, leaving vendor, family and model to
   decide. */
#define X86_MATCH_VFM(vfm, data) X86_MATCH_VFM_STEPS_FEATURE(vfm, 0, 0, data)
#define X86_MATCH_FEATURE(feat, data)                                                       \
	{                                                                                   \
		.vendor = X86_VENDOR_ANY, .family = 0, .model = 0, .steppings = 0,          \
		.feature = (feat), .flags = X86_CPU_ID_FLAG_ENTRY_VALID,                    \
		.driver_data = (unsigned long)(data)                                        \
	}

/* A processor with a minimum microcode revision. */
struct x86_cpu_desc {
	u8 x86_family;
	u8 x86_vendor;
	u8 x86_model;
	u8 x86_stepping;
	u32 x86_microcode_rev;
};

/* The vendor is taken from vfm as well. The first four fields are eight bits wide, so each
   constant must fit in a byte. */
#define INTEL_CPU_DESC(vfm, stepping, revision)                                       \
	{                                                                             \
		.x86_family = VFM_FAMILY(vfm), .x86_vendor = VFM_VENDOR(vfm),         \
		.x86_model = VFM_MODEL(vfm), .x86_stepping = (stepping),              \
		.x86_microcode_rev = (revision)                                       \
	}

extern "C" {
const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match);
bool x86_cpu_has_min_microcode_rev(const struct x86_cpu_desc *table);
}
