/* The 64-bit boot-image loader of the file load, and the register block
 * the purgatory hands to the kernel it enters. */
#pragma once

#include <korvu/types.h>

struct boot_params;
struct kimage;

/* Loaded into the registers, then rip jumped to (purgatory's entry64). */
struct kexec_entry64_regs {
	u64 rax;
	u64 rcx;
	u64 rdx;
	u64 rbx;
	u64 rsp;
	u64 rbp;
	u64 rsi;
	u64 rdi;
	u64 r8;
	u64 r9;
	u64 r10;
	u64 r11;
	u64 r12;
	u64 r13;
	u64 r14;
	u64 r15;
	u64 rip;
};
static_assert(sizeof(struct kexec_entry64_regs) == 136);

/* The loader's data: the boot parameters buffer, kept until the image's
 * load buffers go. */
struct bzimage64_data {
	void *bootparams_buf;
};

/* The EFI hand-over record of the boot parameters' setup data. */
struct efi_setup_data {
	u64 fw_vendor;
	u64 __unused;
	u64 tables;
	u64 smbios;
	u64 reserved[8];
};
static_assert(sizeof(struct efi_setup_data) == 96);

/* The room a crash load's "elfcorehdr=0x<address> " takes. */
#define MAX_ELFCOREHDR_STR_LEN 30
/* Memory of a dump header hot-plug may grow to: 64 + 56 * 16386. */
#define CRASH_ELFCOREHDR_MEMSZ 917680UL

extern "C" {
int bzImage64_probe(const char *buf, unsigned long len);
void *bzImage64_load(struct kimage *image, char *kernel, unsigned long kernel_len, char *initrd,
		     unsigned long initrd_len, char *cmdline, unsigned long cmdline_len);
int bzImage64_cleanup(void *loader_data);

int crash_load_segments(struct kimage *image);
int crash_setup_memmap_entries(struct kimage *image, struct boot_params *params);
}
