/* Architecture start-up: the boot parameters and the command line. */
#pragma once

#include <arch/bootparam.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <korvu/compiler.h>

extern "C" {
extern struct boot_params boot_params;
extern char boot_command_line[COMMAND_LINE_SIZE];
extern struct screen_info screen_info;

void copy_bootdata(char *real_mode_data);
void sanitize_boot_params(struct boot_params *bp);
void setup_arch(char **cmdline_p);

/* The break area: boot-time memory at the end of the image, handed out
 * until it is frozen; NULL when frozen or full. */
extern unsigned long _brk_start, _brk_end;
void *extend_brk(size_t size, size_t align);

/* The measurement log a previous kernel handed over: -ENOENT without one. */
int ima_get_kexec_buffer(void **addr, size_t *size);
int ima_free_kexec_buffer(void);
extern u64 ima_kexec_buffer_phys, ima_kexec_buffer_size;

/* Prints the image's randomisation offset at panic. */
struct notifier_block;
int dump_kernel_offset(struct notifier_block *self, unsigned long v, void *p);
int register_kernel_offset_dumper(void);

/* vSMP platforms: recognised by their control device, then capped and
 * programmed (from setup_arch). */
extern int is_vsmp;
void vsmp_init(void);
/* Whether the platform has no PnP BIOS to probe. */
bool x86_pnpbios_disabled(void);
}

struct bin_attribute;
struct dentry;
struct file;
struct kobj_attribute;
struct kobject;
/* /sys/kernel/boot_params and the x86 debugfs directory; the platform
 * devices of legacy persistent memory and the PC speaker. */
extern "C" {
ssize_t version_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t boot_params_data_read(struct file *fp, struct kobject *kobj, const struct bin_attribute *bin_attr,
			      char *buf, loff_t off, size_t count);
ssize_t type_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t setup_data_data_read(struct file *fp, struct kobject *kobj, const struct bin_attribute *bin_attr,
			     char *buf, loff_t off, size_t count);
int boot_params_ksysfs_init(void);
int arch_kdebugfs_init(void);
/* The parent of the x86 debug files. */
extern struct dentry *arch_debugfs_dir;
int register_e820_pmem(void);
int add_pcspkr(void);
}

struct pt_regs;
/* The 64-bit start (head_64.S and head64.cpp): the C steps the entry code
 * calls, in order, and the page tables it lays out. */
extern "C" {
void startup_64_setup_gdt_idt(void);
unsigned long __startup_64(unsigned long physaddr, struct boot_params *bp);
unsigned long sev_verify_cbit(unsigned long cr3);
void early_setup_idt(void);
__noreturn void x86_64_start_kernel(char *real_mode_data);
void x86_64_start_reservations(char *real_mode_data);
/* The early exception handler: a page fault on the direct mapping maps
 * the page through one of the early dynamic tables. */
void do_early_exception(struct pt_regs *regs, int trapnr);
bool __early_make_pgtable(unsigned long address, pmdval_t pmd);
extern pmdval_t early_pmd_flags;
extern int early_recursion_flag;
extern pgd_t early_top_pgt[PTRS_PER_PGD];
extern pgd_t init_top_pgt[PTRS_PER_PGD];
extern p4d_t level4_kernel_pgt[512];
extern pud_t level3_kernel_pgt[512];
extern pmd_t level2_kernel_pgt[512];
extern pmd_t level2_fixmap_pgt[512];
extern pmd_t early_dynamic_pgts[EARLY_DYNAMIC_PAGE_TABLES][PTRS_PER_PMD];
}

/* Shared with head_64.S: how a secondary processor finds its stack and
 * its first C function, and the lock the trampoline releases once it is
 * off the shared stack. */
extern "C" {
extern u32 smpboot_control;
extern void *initial_code;
extern u32 *trampoline_lock;
}

/* Chipset quirks at start-up: the Apple machines, and the quirks run on
 * the PCI devices before the PCI core exists. */
struct resource;
extern "C" {
extern bool x86_apple_machine;
void early_platform_quirks(void);
/* The legacy devices by sub-architecture, before start_kernel. */
void x86_early_init_platform_quirks(void);
void early_quirks(void);
void early_pci_scan_bus(int bus);
/* Main memory Intel integrated graphics keeps, once found (of size 0
 * until then). */
extern struct resource intel_graphics_stolen_res;
u32 ati_ixp4x0_rev(int num, int slot, int func);
}

/* Which chipset's sequence switches a forced HPET on again at resume. */
enum force_hpet_resume_type {
	NONE_FORCE_HPET_RESUME = 0,
	OLD_ICH_FORCE_HPET_RESUME = 1,
	ICH_FORCE_HPET_RESUME = 2,
	VT8237_FORCE_HPET_RESUME = 3,
	NVIDIA_FORCE_HPET_RESUME = 4,
	ATI_FORCE_HPET_RESUME = 5,
};

struct pci_dev;
extern "C" {
extern enum force_hpet_resume_type force_hpet_resume_type;
/* Called by the HPET code before it restarts the counter after resume. */
void force_hpet_resume(void);
void ich_force_enable_hpet(struct pci_dev *dev);
void old_ich_force_enable_hpet(struct pci_dev *dev);
void old_ich_force_enable_hpet_user(struct pci_dev *dev);
void vt8237_force_enable_hpet(struct pci_dev *dev);
void nvidia_force_enable_hpet(struct pci_dev *dev);
void ati_force_enable_hpet(struct pci_dev *dev);
void e6xx_force_enable_hpet(struct pci_dev *dev);
void force_disable_hpet_msi(struct pci_dev *dev);
void quirk_intel_irqbalance(struct pci_dev *dev);
void quirk_amd_nb_node(struct pci_dev *dev);
void amd_disable_seq_and_redirect_scrub(struct pci_dev *dev);
void quirk_intel_brickland_xeon_ras_cap(struct pci_dev *pdev);
void quirk_intel_purley_xeon_ras_cap(struct pci_dev *pdev);
}
