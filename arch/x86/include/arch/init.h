/* Building identity mappings of physical ranges (for kexec, hibernation
 * resume and the ACPI wake-up of processors) with tables the caller
 * supplies. */
#pragma once

#include <arch/pgtable_types.h>

struct x86_mapping_info {
	/* A new zeroed table page, or null. */
	void *(*alloc_pgt_page)(void *context);
	void (*free_pgt_page)(void *page, void *context);
	void *context;
	/* Entry bits of the 2 MiB and 1 GiB leaves. */
	unsigned long page_flag;
	/* Added to a physical address to form its virtual address. */
	unsigned long offset;
	bool direct_gbpages;
	/* Entry bits of table entries; 0 means the kernel's default. */
	unsigned long kernpg_flag;
};

extern "C" {
int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page, unsigned long pstart,
			      unsigned long pend);
void kernel_ident_mapping_free(struct x86_mapping_info *info, pgd_t *pgd);
}
