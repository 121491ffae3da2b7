/* Microcode loading on each processor. */
#pragma once

#include <korvu/types.h>

struct cpu_signature {
	u32 sig;
	u32 pf;
	u32 rev;
};

struct ucode_cpu_info {
	struct cpu_signature cpu_sig;
	void *mc;
};

/* The Intel update header; the data follows it. */
struct microcode_header_intel {
	u32 hdrver;
	u32 rev;
	u32 date;
	u32 sig;
	u32 cksum;
	u32 ldrver;
	u32 pf;
	u32 datasize;
	u32 totalsize;
	u32 metasize;
	u32 min_req_ver;
	u32 reserved;
};

struct extended_signature {
	u32 sig;
	u32 pf;
	u32 cksum;
};

struct extended_sigtable {
	u32 count;
	u32 cksum;
	u32 reserved[3];
	struct extended_signature sigs[];
};

static_assert(sizeof(struct microcode_header_intel) == 48);
static_assert(sizeof(struct extended_sigtable) == 20);

#define MC_HEADER_SIZE (sizeof(struct microcode_header_intel))
#define MC_HEADER_TYPE_MICROCODE 1
#define DEFAULT_UCODE_DATASIZE 2000
#define DEFAULT_UCODE_TOTALSIZE (DEFAULT_UCODE_DATASIZE + MC_HEADER_SIZE)
#define EXT_HEADER_SIZE (sizeof(struct extended_sigtable))
#define EXT_SIGNATURE_SIZE (sizeof(struct extended_signature))

#define MSR_IA32_PLATFORM_ID 0x00000017
#define MSR_IA32_UCODE_WRITE 0x00000079

extern "C" {
void load_ucode_bsp(void);
void load_ucode_ap(void);
void microcode_bsp_resume(void);
int microcode_init(void);
int mc_cpu_online(unsigned int cpu);
int mc_cpu_down_prep(unsigned int cpu);
}
