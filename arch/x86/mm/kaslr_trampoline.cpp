// The real-mode trampoline's root entry under memory-region
// randomisation: wherever the direct mapping went, the trampoline reaches
// the first GiB of physical memory at address 0.
#include <arch/kaslr.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/realmode.h>
#include <korvu/init.h>

/* The trampoline's upper table copies the direct mapping's entry for the
 * first GiB. */
extern "C" void __init init_trampoline_kaslr(void)
{
	unsigned long vaddr = page_offset_base;
	u64 table = _KERNPG_TABLE | sme_me_mask;
	pud_t *pud_page_tramp = (pud_t *)alloc_low_pages(1);
	pgd_t *pgd = pgd_offset_k(vaddr);
	p4d_t *p4d = p4d_offset(pgd, vaddr);
	pud_t *pud = pud_offset(p4d, vaddr);

	pud_page_tramp[0] = *pud;
	if (pgtable_l5_enabled()) {
		p4d_t *p4d_page_tramp = (p4d_t *)alloc_low_pages(1);

		p4d_page_tramp[0] = __p4d(table | __pa(pud_page_tramp));
		trampoline_pgd_entry = table | __pa(p4d_page_tramp);
	} else {
		trampoline_pgd_entry = table | __pa(pud_page_tramp);
	}
}
