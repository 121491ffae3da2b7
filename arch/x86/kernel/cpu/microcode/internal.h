/* The microcode loader's shared state and the vendor operations. */
#pragma once

#include <arch/microcode.h>
#include <korvu/earlycpio.h>
#include <korvu/types.h>

enum ucode_state {
	UCODE_OK = 0,
	UCODE_NEW = 1,
	UCODE_NEW_SAFE = 2,
	UCODE_UPDATED = 3,
	UCODE_NFOUND = 4,
	UCODE_ERROR = 5,
	UCODE_TIMEOUT = 6,
	UCODE_OFFLINE = 7,
};

struct device;

struct microcode_ops {
	enum ucode_state (*request_microcode_fw)(int cpu, struct device *dev);
	void (*microcode_fini_cpu)(int cpu);
	enum ucode_state (*apply_microcode)(int cpu);
	int (*collect_cpu_info)(int cpu, struct cpu_signature *csig);
	void (*finalize_late_load)(int result);
	unsigned int nmi_safe : 1, use_nmi : 1;
};

struct early_load_data {
	u32 old_rev;
	u32 new_rev;
};

#define X86_VENDOR_INTEL_UCODE 0
#define X86_VENDOR_AMD_UCODE 2
#define X86_VENDOR_UNKNOWN_UCODE 0xff

/* Where the boot loader's RAM disk holds each vendor's updates. */
#define UCODE_PATH_INTEL "kernel/x86/microcode/GenuineIntel.bin"
#define UCODE_PATH_AMD "kernel/x86/microcode/AuthenticAMD.bin"

extern "C" {
extern struct ucode_cpu_info ucode_cpu_info[];
extern struct early_load_data early_data;
extern bool dis_ucode_ldr;
extern bool force_minrev;
extern const struct microcode_ops *microcode_ops;

bool microcode_loader_disabled(void);
unsigned int x86_cpuid_vendor(void);
unsigned int x86_cpuid_family(void);
struct cpio_data find_microcode_in_initrd(const char *path);

/* Intel (intel.cpp). */
struct microcode_header_intel;
void intel_collect_cpu_info(struct cpu_signature *sig);
bool intel_find_matching_signature(void *mc, struct cpu_signature *sig);
int intel_microcode_sanity_check(void *mc, bool print_err, int hdr_type);
enum ucode_state load_ucode_intel_bsp(struct early_load_data *ed);
void load_ucode_intel_ap(void);
void reload_ucode_intel(void);
const struct microcode_ops *init_intel_microcode(void);
int save_builtin_microcode(void);
enum ucode_state __apply_microcode(struct ucode_cpu_info *uci, struct microcode_header_intel *mc, u32 *cur_rev);
/* The newest matching update of a file (or, with save, the one at the
 * running revision); NULL when none or when the file is malformed. */
struct microcode_header_intel *scan_microcode(void *data, size_t size, struct ucode_cpu_info *uci, bool save);
extern struct microcode_header_intel *ucode_patch_va;

/* AMD. */
void load_ucode_amd_bsp(struct early_load_data *ed, unsigned int cpuid_1_eax);
void load_ucode_amd_ap(unsigned int cpuid_1_eax);
void reload_ucode_amd(unsigned int cpu);
const struct microcode_ops *init_amd_microcode(void);
}
