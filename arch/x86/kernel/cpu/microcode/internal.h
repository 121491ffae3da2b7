/* The microcode loader's shared state and the vendor operations. */
#pragma once

#include <arch/microcode.h>
#include <korvu/earlycpio.h>
#include <korvu/list.h>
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

/* AMD (amd.cpp). */
void load_ucode_amd_bsp(struct early_load_data *ed, unsigned int cpuid_1_eax);
void load_ucode_amd_ap(unsigned int cpuid_1_eax);
void reload_ucode_amd(unsigned int cpu);
const struct microcode_ops *init_amd_microcode(void);
void exit_amd_microcode(void);
u32 get_patch_level(void);
enum ucode_state apply_microcode_amd(int cpu);
int collect_cpu_info_amd(int cpu, struct cpu_signature *sig);
enum ucode_state request_microcode_amd(int cpu, struct device *dev);
void microcode_fini_cpu_amd(int cpu);
int save_microcode_in_initrd(void);
}

/* An AMD container file: containers back to back, each the magic, an
 * equivalence table and patch sections. */
#define UCODE_MAGIC 0x00414d44
#define UCODE_EQUIV_CPU_TABLE_TYPE 0
#define UCODE_UCODE_TYPE 1
#define CONTAINER_HDR_SZ 12
#define SECTION_HDR_SIZE 8
#define MSR_AMD64_PATCH_LOADER 0xc0010020

struct equiv_cpu_entry {
	u32 installed_cpu;
	u32 fixed_errata_mask;
	u32 fixed_errata_compare;
	u16 equiv_cpu;
	u16 res;
} __attribute__((packed));
static_assert(sizeof(struct equiv_cpu_entry) == 16);

struct equiv_cpu_table {
	unsigned int num_entries;
	struct equiv_cpu_entry *entry;
};

struct microcode_header_amd {
	u32 data_code;
	u32 patch_id;
	u16 mc_patch_data_id;
	u8 mc_patch_data_len;
	u8 init_flag;
	u32 mc_patch_data_checksum;
	u32 nb_dev_id;
	u32 sb_dev_id;
	u16 processor_rev_id;
	u8 nb_rev_id;
	u8 sb_rev_id;
	u8 bios_api_rev;
	u8 reserved1[3];
	u32 match_reg[8];
} __attribute__((packed));
static_assert(sizeof(struct microcode_header_amd) == 64);

struct microcode_amd {
	struct microcode_header_amd hdr;
	unsigned int mpb[];
};

/* A patch kept for secondary processors and resume. */
struct ucode_patch {
	struct list_head plist;
	void *data;
	unsigned int size;
	u32 patch_id;
	u16 equiv_cpu;
};

struct patch_digest {
	u32 patch_id;
	u8 sha256[32];
};

/* What a scan found: the matching patch and the container holding it. */
struct cont_desc {
	struct microcode_amd *mc;
	u32 psize;
	u8 *data;
	size_t size;
};

extern "C" {
extern u32 bsp_cpuid_1_eax;
extern bool sha_check;
extern struct equiv_cpu_table equiv_table;
extern struct list_head microcode_cache;
/* The known patches' digests, sorted by patch ID; a pointer and a count
 * so that a test can offer digests of patches it made. */
extern const struct patch_digest *phashes;
extern unsigned int phashes_nr;

u32 ucode_rev_to_cpuid(u32 val);
u32 cpuid_to_ucode_rev(u32 eax);
u32 get_cutoff_revision(u32 rev);
bool verify_equivalence_table(const u8 *buf, size_t buf_size);
int verify_patch(const u8 *buf, size_t buf_size, u32 *patch_size);
void scan_containers(u8 *ucode, size_t size, struct cont_desc *desc);
bool verify_sha256_digest(u32 patch_id, u32 cur_rev, const u8 *data, unsigned int len);
bool __apply_microcode_amd(struct microcode_amd *mc, u32 *cur_rev, unsigned int psize);
/* The cached patch for a processor, or NULL. */
struct ucode_patch *find_patch(unsigned int cpu);
/* Parses a container into the cache; 0 or -EINVAL. */
int _load_microcode_amd(const u8 *data, size_t size);
}
