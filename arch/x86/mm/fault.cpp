// The page-fault handler.
//
// Provisional: there are no address spaces, VMAs or page allocator yet.
// What runs here is the kernel-mode part of the handler: the direct mapping
// is still built on demand from the early page tables (standing in for the
// full direct mapping of all RAM), an expected fault is repaired from the
// exception table, and anything else is reported as an oops. User-mode
// faults cannot happen: no user task exists.
#define pr_fmt(fmt) fmt

#include <arch/page.h>
#include <arch/pgtable_types.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/traps.h>
#include <arch/uaccess.h>
#include <korvu/kernel.h>
#include <korvu/signal.h>

extern "C" {
bool __early_make_pgtable(unsigned long address, unsigned long pmd);
extern unsigned long early_pmd_flags;
}

/* The early page tables map the direct mapping 2 MiB at a time as it is
 * touched; they serve until the kernel's own tables exist. */
static bool early_direct_map_fault(unsigned long address)
{
	unsigned long physaddr = address - page_offset_base;
	unsigned int bits = pgtable_l5_enabled() ? 52 : 46;

	if (address < page_offset_base || physaddr >= (1UL << bits))
		return false;
	return __early_make_pgtable(address, (physaddr & PMD_MASK) + early_pmd_flags);
}

static bool read_entry(unsigned long table, unsigned long index, unsigned long *entry)
{
	return !copy_from_kernel_nofault(entry, (const u64 *)__va(table) + (index & 511),
					 sizeof(*entry));
}

/* The raw entries of the walk from CR3 to the address. */
static void dump_pagetable(unsigned long address)
{
	unsigned long table = __native_read_cr3() & PTE_PFN_MASK;
	unsigned long entry;

	if (!read_entry(table, address >> (pgtable_l5_enabled() ? 48 : 39), &entry))
		goto bad;
	printk(KERN_INFO "PGD %lx ", entry);
	if (pgtable_l5_enabled()) {
		if (!(entry & _PAGE_PRESENT))
			goto out;
		if (!read_entry(entry & PTE_PFN_MASK, address >> 39, &entry))
			goto bad;
	}
	pr_cont("P4D %lx ", entry);
	if (!(entry & _PAGE_PRESENT))
		goto out;
	if (!read_entry(entry & PTE_PFN_MASK, address >> 30, &entry))
		goto bad;
	pr_cont("PUD %lx ", entry);
	if (!(entry & _PAGE_PRESENT) || (entry & _PAGE_PSE))
		goto out;
	if (!read_entry(entry & PTE_PFN_MASK, address >> 21, &entry))
		goto bad;
	pr_cont("PMD %lx ", entry);
	if (!(entry & _PAGE_PRESENT) || (entry & _PAGE_PSE))
		goto out;
	if (!read_entry(entry & PTE_PFN_MASK, address >> 12, &entry))
		goto bad;
	pr_cont("PTE %lx", entry);
out:
	pr_cont("\n");
	return;
bad:
	printk(KERN_INFO "BAD\n");
}

static void page_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags;
	int sig;

	flags = oops_begin();
	if (address < PAGE_SIZE && !user_mode(regs))
		printk(KERN_ALERT "BUG: kernel NULL pointer dereference, address: %px\n", (void *)address);
	else
		printk(KERN_ALERT "BUG: unable to handle page fault for address: %px\n", (void *)address);

	printk(KERN_ALERT "#PF: %s %s in %s mode\n",
	       (error_code & X86_PF_USER) ? "user" : "supervisor",
	       (error_code & X86_PF_INSTR) ? "instruction fetch"
	       : (error_code & X86_PF_WRITE) ? "write access" : "read access",
	       user_mode(regs) ? "user" : "kernel");
	printk(KERN_ALERT "#PF: error_code(0x%04lx) - %s\n", error_code,
	       !(error_code & X86_PF_PROT) ? "not-present page"
	       : (error_code & X86_PF_RSVD) ? "reserved bit violation"
	       : (error_code & X86_PF_PK) ? "protection keys violation"
	       : "permissions violation");
	dump_pagetable(address);

	sig = SIGKILL;
	if (__die("Oops", regs, error_code))
		sig = 0;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

extern "C" void exc_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	unsigned long address = native_read_cr2();

	if (!user_mode(regs) && early_direct_map_fault(address))
		return;
	if (fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	page_fault_oops(regs, error_code, address);
}
