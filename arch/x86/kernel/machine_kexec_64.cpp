// The processor's part of starting another kernel: the page tables the
// final copy runs under (all memory one to one, plus the relocation
// routine's own kernel address mapped onto the control page), and the
// jump itself.
#include <arch/kexec.h>
#include <arch/debugreg.h>
#include <arch/desc.h>
#include <arch/init.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/segment.h>
#include <korvu/cc_platform.h>
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/gfp.h>
#include <korvu/ioport.h>
#include <korvu/irqflags.h>
#include <korvu/kexec.h>
#include <korvu/mm.h>
#include <korvu/crash_reserve.h>
#include <arch/set_memory.h>
#include <korvu/range.h>
#include <korvu/string.h>

#include "../mm/mm_internal.h"

extern "C" {


unsigned long kexec_address_limit(void) { return pgtable_l5_enabled() ? KEXEC_LIMIT_L5 : KEXEC_LIMIT_L4; }

/* One control page of the image as a table page, cleared. */
void *alloc_pgt_page(void *data)
{
	auto *image = (struct kimage *)data;
	struct page *page = kimage_alloc_control_pages(image, 0);

	if (!page)
		return nullptr;
	void *p = page_address(page);

	memset(p, 0, PAGE_SIZE);
	return p;
}

int mem_region_callback(struct resource *res, void *arg)
{
	auto *data = (void **)arg;

	return kernel_ident_mapping_init((struct x86_mapping_info *)data[0], (pgd_t *)data[1], res->start,
					 res->end + 1);
}

} // extern "C"

namespace {

constexpr unsigned long TABLE_FLAGS = 0x63;
constexpr unsigned long LEAF_FLAGS = 0x1E3;
constexpr unsigned long EXEC_FLAGS = 0x163;

unsigned long enc_mask(void) { return cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT) ? sme_me_mask : 0; }

/* The table an entry links to, allocating (and recording in *slot) a
 * zeroed one when the entry is not present. */
unsigned long *next_level(unsigned long *entry, void **slot)
{
	if (!(*entry & _PAGE_PRESENT)) {
		auto *table = (unsigned long *)get_zeroed_page(GFP_KERNEL);

		if (!table)
			return nullptr;
		*slot = table;
		*entry = __pa(table) | TABLE_FLAGS | enc_mask();
	}
	return (unsigned long *)__va(*entry & PTE_PFN_MASK & ~sme_me_mask);
}

unsigned long index_of(unsigned long addr, unsigned int shift) { return (addr >> shift) & 511; }

/* The relocation routine's kernel address onto the control page. */
int map_control_page(struct kimage *image)
{
	unsigned long vaddr = (unsigned long)relocate_kernel;
	unsigned long paddr = page_to_phys(image->control_code_page);
	unsigned long *table = (unsigned long *)image->arch.pgd;
	unsigned long leaf;

	if (pgtable_l5_enabled()) {
		table = next_level(&table[index_of(vaddr, 48)], &image->arch.p4d);
		if (!table)
			return -ENOMEM;
	}
	table = next_level(&table[index_of(vaddr, 39)], &image->arch.pud);
	if (!table)
		return -ENOMEM;
	table = next_level(&table[index_of(vaddr, 30)], &image->arch.pmd);
	if (!table)
		return -ENOMEM;
	table = next_level(&table[index_of(vaddr, 21)], &image->arch.pte);
	if (!table)
		return -ENOMEM;
	leaf = (paddr | EXEC_FLAGS | enc_mask()) & __default_kernel_pte_mask;
	if (leaf & _PAGE_PRESENT)
		leaf &= __supported_pte_mask;
	table[index_of(vaddr, 12)] = leaf;
	return 0;
}

int init_transition_pgtable(struct kimage *image, pgd_t *pgd)
{
	struct x86_mapping_info info = {};
	void *walk_data[2] = {&info, pgd};
	int ret;

	info.alloc_pgt_page = alloc_pgt_page;
	info.context = image;
	info.page_flag = LEAF_FLAGS | enc_mask();
	info.kernpg_flag = TABLE_FLAGS | enc_mask();
	info.offset = 0;
	info.direct_gbpages = direct_gbpages;

	for (int i = 0; i < nr_pfn_mapped; i++) {
		ret = kernel_ident_mapping_init(&info, pgd, pfn_mapped[i].start << PAGE_SHIFT,
						pfn_mapped[i].end << PAGE_SHIFT);
		if (ret)
			return ret;
	}
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem;

		ret = kernel_ident_mapping_init(&info, pgd, mstart, mstart + image->segment[i].memsz);
		if (ret)
			return ret;
	}
	/* The firmware's ACPI tables and storage, which the next kernel
	 * reads before it has tables of its own. */
	static const unsigned long acpi_descs[] = {IORES_DESC_ACPI_TABLES, IORES_DESC_ACPI_NV_STORAGE};

	for (unsigned long desc : acpi_descs) {
		ret = walk_iomem_res_desc(desc, IORES_F_MEM | IORES_F_BUSY, 0, ~0ULL, walk_data, mem_region_callback);
		if (ret && ret != -EINVAL)
			return ret;
	}
	return map_control_page(image);
}

void free_table(void **slot)
{
	if (*slot)
		free_pages((unsigned long)*slot, 0);
	*slot = nullptr;
}

} // namespace

extern "C" {

int machine_kexec_prepare(struct kimage *image)
{
	void *pgd = alloc_pgt_page(image);

	image->arch.pgd = pgd;
	if (!pgd)
		return -ENOMEM;
	return init_transition_pgtable(image, (pgd_t *)pgd);
}

/* Pages a kernel started with encryption off must read in the clear. */
int arch_kexec_post_alloc_pages(void *vaddr, unsigned int pages, gfp_t gfp)
{
	if (!cc_platform_has(CC_ATTR_HOST_MEM_ENCRYPT))
		return 0;
	return set_memory_decrypted((unsigned long)vaddr, (int)pages);
}

void arch_kexec_pre_free_pages(void *vaddr, unsigned int pages)
{
	if (cc_platform_has(CC_ATTR_HOST_MEM_ENCRYPT))
		set_memory_encrypted((unsigned long)vaddr, (int)pages);
}

/* The direct mapping of [start, end] read-only or writable again. */
static void crashkres_mark_range(unsigned long start, unsigned long end, bool protect)
{
	unsigned long addr;
	int nr_pages;

	if (!end || start > end)
		return;
	addr = (unsigned long)__va(start & PAGE_MASK);
	nr_pages = (int)((end >> PAGE_SHIFT) - (start >> PAGE_SHIFT) + 1);
	if (protect)
		set_memory_ro(addr, nr_pages);
	else
		set_memory_rw(addr, nr_pages);
}

/* The whole crash region but the loaded image's control code page, which
 * the crash path still writes the relocation code into. */
static void crashkres_mark(bool protect)
{
	unsigned long control;

	if (!kexec_crash_image)
		return;
	crashkres_mark_range(crashk_low_res.start, crashk_low_res.end, protect);
	control = page_to_pfn(kexec_crash_image->control_code_page) << PAGE_SHIFT;
	crashkres_mark_range(crashk_res.start, control - 1, protect);
	crashkres_mark_range(control + KEXEC_CONTROL_PAGE_SIZE, crashk_res.end, protect);
}

void arch_kexec_protect_crashkres(void) { crashkres_mark(true); }

void arch_kexec_unprotect_crashkres(void) { crashkres_mark(false); }

void machine_kexec_cleanup(struct kimage *image)
{
	free_table(&image->arch.p4d);
	free_table(&image->arch.pud);
	free_table(&image->arch.pmd);
	free_table(&image->arch.pte);
}

void machine_kexec(struct kimage *image)
{
	unsigned long page_list[PAGES_NR];
	unsigned int host_mem_enc_active = cc_platform_has(CC_ATTR_HOST_MEM_ENCRYPT);
	void *control_page = page_address(image->control_code_page);
	struct desc_ptr null_desc = {};

	ftrace_enabled = 0;
	local_irq_disable();
	/* No breakpoint may fire on the way. */
	set_debugreg(0x400, 7); /* DR7 with only its fixed bit */
	for (int i = 0; i < 4; i++)
		set_debugreg(0, i);
	cet_disable();

	memcpy(control_page, (const void *)relocate_kernel, KEXEC_CONTROL_CODE_MAX_SIZE);
	page_list[PA_CONTROL_PAGE] = __pa(control_page);
	page_list[PA_TABLE_PAGE] = __pa(image->arch.pgd);
	page_list[PA_SWAP_PAGE] = image->type == KEXEC_TYPE_DEFAULT ? page_to_phys(image->swap_page) : 0;

	/* Segments the next kernel does not inherit; the descriptor tables
	 * are unusable from here on. */
	asm volatile("movl %0, %%ds\n\tmovl %0, %%es\n\tmovl %0, %%ss\n\tmovl %0, %%fs\n\tmovl %0, %%gs"
		     :
		     : "r"((unsigned int)__KERNEL_DS)
		     : "memory");
	asm volatile("lidt %0" : : "m"(null_desc));
	asm volatile("lgdt %0" : : "m"(null_desc));

	relocate_kernel(image->head, (unsigned long)page_list, image->start, host_mem_enc_active);
}

} // extern "C"
