/* The real-mode trampoline: where application processors start. */
#pragma once

#include <korvu/types.h>

/* The header at the start of the installed copy: physical addresses. */
struct real_mode_header {
	u32 text_start;
	u32 ro_end;
	u32 trampoline_start;
	u32 trampoline_header;
	u32 sev_es_trampoline_start;
	u32 trampoline_start64;
	u32 trampoline_pgd;
	u32 wakeup_start;
	u32 wakeup_header;
	u32 machine_real_restart_asm;
	u32 machine_real_restart_seg;
};

/* What the trampoline loads before it jumps to start. */
struct trampoline_header {
	u64 start;
	u64 efer;
	u32 cr4;
	u32 flags;
	u32 lock;
};

extern "C" {
extern struct real_mode_header *real_mode_header;
extern unsigned char real_mode_blob[], real_mode_blob_end[];
extern u32 *trampoline_cr4_features;
/* The top-level entry mapping low memory one to one. */
extern u64 trampoline_pgd_entry;

void reserve_real_mode(void);
void init_real_mode(void);
void load_trampoline_pgtable(void);
void secondary_startup_64(void);
}

/* Symbols inside the real-mode blob, before relocation. */
extern "C" {
extern unsigned char trampoline_start[], trampoline_header[], trampoline_pgd[];
}
