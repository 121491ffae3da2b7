// Starting processors through the firmware's wake-up mailbox.
//
// Where processors cannot be started with INIT and STARTUP messages, the
// MADT's wake-up entry names a 4 KiB mailbox shared with the firmware:
// the kernel writes a processor's APIC ID and start address, then the
// command, and the firmware clears the command once it took it. With
// version 1 of the entry an offline processor is handed back to the
// firmware through its reset vector, so that it can be woken again;
// without it processors are started once and never taken down.
//
// The mailbox holds a single command: the hot-plug core issues wake-ups
// one at a time, and the command field is always written after the
// others.
#include <arch/acpi.h>
#include <arch/apic.h>
#include <arch/init.h>
#include <arch/io.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/smp.h>
#include <korvu/acpi.h>
#include <korvu/compiler.h>
#include <korvu/cpuhplock.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/io.h>
#include <korvu/memblock.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/time64.h>

#include "../../mm/mm_internal.h"

extern "C" {

u64 acpi_mp_wake_mailbox_paddr;
struct acpi_madt_multiproc_wakeup_mailbox *acpi_mp_wake_mailbox;
u64 acpi_mp_reset_vector_paddr;
u64 acpi_mp_pgd;

static void *alloc_pgt_page(void *context)
{
	(void)context;
	return memblock_alloc(PAGE_SIZE, PAGE_SIZE);
}

static void free_pgt_page(void *page, void *context)
{
	(void)context;
	memblock_free(page, PAGE_SIZE);
}

/* The table an entry links to, allocating a zeroed one from the mapping's
 * allocator when the entry is not present. */
static unsigned long *next_table(struct x86_mapping_info *info, unsigned long *entry)
{
	if (!(*entry & _PAGE_PRESENT)) {
		void *table = info->alloc_pgt_page(info->context);

		if (!table)
			return nullptr;
		*entry = __pa(table) | _KERNPG_TABLE;
	}
	return (unsigned long *)__va(*entry & PTE_PFN_MASK);
}

/* The park code's kernel address onto its physical page, so that it keeps
 * running once the identity tables are loaded. */
static int init_transition_pgtable(struct x86_mapping_info *info, pgd_t *pgd)
{
	unsigned long vaddr = (unsigned long)asm_acpi_mp_play_dead & PAGE_MASK;
	unsigned long paddr = __pa(asm_acpi_mp_play_dead) & PAGE_MASK;
	unsigned long *table = (unsigned long *)pgd;
	static const unsigned int shifts[] = {48, 39, 30, 21};
	unsigned long leaf;

	for (unsigned int shift : shifts) {
		if (shift == 48 && !pgtable_l5_enabled())
			continue;
		table = next_table(info, &table[(vaddr >> shift) & 511]);
		if (!table)
			return -ENOMEM;
	}
	leaf = (paddr | (__PAGE_KERNEL & ~_PAGE_NX)) & __default_kernel_pte_mask;
	if (__supported_pte_mask & _PAGE_NX)
		leaf &= __supported_pte_mask;
	table[(vaddr >> 12) & 511] = leaf;
	return 0;
}

static int __init acpi_mp_setup_reset(u64 reset_vector)
{
	struct x86_mapping_info info = {
		.alloc_pgt_page = alloc_pgt_page,
		.free_pgt_page = free_pgt_page,
		.context = nullptr,
		.page_flag = __PAGE_KERNEL_LARGE_EXEC,
		.offset = 0,
		.direct_gbpages = false,
		.kernpg_flag = _KERNPG_TABLE_NOENC,
	};
	unsigned long start = reset_vector & PAGE_MASK;
	pgd_t *pgd;
	int ret;

	pgd = (pgd_t *)alloc_pgt_page(nullptr);
	if (!pgd)
		return -ENOMEM;
	for (int i = 0; i < nr_pfn_mapped; i++) {
		ret = kernel_ident_mapping_init(&info, pgd, pfn_mapped[i].start << PAGE_SHIFT,
					       pfn_mapped[i].end << PAGE_SHIFT);
		if (ret)
			goto out_free;
	}
	ret = kernel_ident_mapping_init(&info, pgd, start, start + PAGE_SIZE);
	if (ret)
		goto out_free;
	ret = init_transition_pgtable(&info, pgd);
	if (ret)
		goto out_free;

	smp_ops.play_dead = acpi_mp_play_dead;
	smp_ops.stop_this_cpu = acpi_mp_stop_this_cpu;
	smp_ops.cpu_die = acpi_mp_cpu_die;
	acpi_mp_reset_vector_paddr = reset_vector;
	acpi_mp_pgd = __pa(pgd);
	return 0;

out_free:
	kernel_ident_mapping_free(&info, pgd);
	return ret;
}

/* A kernel started later from this one finds no mailbox in the table: the
 * processors it would wake are already running this kernel's code. */
static void __init acpi_mp_disable_offlining(struct acpi_madt_multiproc_wakeup *entry)
{
	cpu_hotplug_disable_offlining();
	entry->mailbox_address = 0;
}

int __init acpi_parse_mp_wake(union acpi_subtable_headers *header, const unsigned long end)
{
	auto *mp_wake = (struct acpi_madt_multiproc_wakeup *)header;

	if (!mp_wake || (unsigned long)mp_wake + ACPI_MADT_MP_WAKEUP_SIZE_V0 > end ||
	    mp_wake->header.length < ACPI_MADT_MP_WAKEUP_SIZE_V0)
		return -EINVAL;
	acpi_table_print_madt_entry(&header->common);

	acpi_mp_wake_mailbox_paddr = mp_wake->mailbox_address;
	if (mp_wake->version >= ACPI_MADT_MP_WAKEUP_VERSION_V1 &&
	    mp_wake->header.length >= ACPI_MADT_MP_WAKEUP_SIZE_V1) {
		if (acpi_mp_setup_reset(mp_wake->reset_vector)) {
			pr_warn("Failed to setup MADT reset vector\n");
			acpi_mp_disable_offlining(mp_wake);
		}
	} else {
		acpi_mp_disable_offlining(mp_wake);
	}
	apic_replace_callback(wakeup_secondary_cpu_64, acpi_wakeup_cpu);
	return 0;
}

int acpi_wakeup_cpu(u32 apicid, unsigned long start_ip)
{
	if (!acpi_mp_wake_mailbox_paddr) {
		pr_warn_once("No MADT mailbox: cannot bringup secondary CPUs. Booting with kexec?\n");
		return -EOPNOTSUPP;
	}
	/* The mapping stays for the life of the system. */
	if (!acpi_mp_wake_mailbox)
		acpi_mp_wake_mailbox = (struct acpi_madt_multiproc_wakeup_mailbox *)memremap(
			acpi_mp_wake_mailbox_paddr, sizeof(*acpi_mp_wake_mailbox), MEMREMAP_WB);
	/* Without the mailbox the processor cannot be started: a failed
	 * start, not a write through nothing. */
	if (!acpi_mp_wake_mailbox)
		return -ENOMEM;

	WRITE_ONCE(acpi_mp_wake_mailbox->apic_id, apicid);
	WRITE_ONCE(acpi_mp_wake_mailbox->wakeup_vector, start_ip);
	smp_store_release(&acpi_mp_wake_mailbox->command, (u16)ACPI_MP_WAKE_COMMAND_WAKEUP);

	/* The firmware takes the command when it clears it; there is no time
	 * limit here, the hot-plug core waits only after this returns. */
	while (READ_ONCE(acpi_mp_wake_mailbox->command))
		cpu_relax();
	return 0;
}

void acpi_mp_cpu_die(unsigned int cpu)
{
	u32 apicid = per_cpu(x86_cpu_to_apicid, cpu);

	WRITE_ONCE(acpi_mp_wake_mailbox->apic_id, apicid);
	smp_store_release(&acpi_mp_wake_mailbox->command, (u16)ACPI_MP_WAKE_COMMAND_TEST);
	/* About a second, one microsecond apart. */
	for (unsigned long i = 0; i < USEC_PER_SEC - 1; i++) {
		if (!READ_ONCE(acpi_mp_wake_mailbox->command))
			return;
		udelay(1);
	}
	pr_err("Failed to hand over CPU %d to BIOS\n", cpu);
}

void acpi_mp_play_dead(void)
{
	play_dead_common();
	asm_acpi_mp_play_dead(acpi_mp_reset_vector_paddr, acpi_mp_pgd);
}

void acpi_mp_stop_this_cpu(void) { asm_acpi_mp_play_dead(acpi_mp_reset_vector_paddr, acpi_mp_pgd); }

} // extern "C"
