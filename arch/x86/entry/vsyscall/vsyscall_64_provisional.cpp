/* Until vsyscall emulation: the upper page tables above the vsyscall page
 * get user access in a root, so the page can be mapped there; nothing else
 * of the emulation exists. */
#include <arch/pgtable.h>
#include <arch/vsyscall.h>
#include <korvu/compiler.h>

extern "C" {

__weak void set_vsyscall_pgtable_user_bits(pgd_t *root)
{
	const unsigned long addr = 0xffffffffff600000UL;
	pgd_t *pgd = root + pgd_index(addr);
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;

	set_pgd(pgd, __pgd(pgd_val(*pgd) | _PAGE_USER));
	p4d = p4d_offset(pgd, addr);
	set_p4d(p4d, __p4d(p4d_val(*p4d) | _PAGE_USER));
	if (p4d_none(*p4d))
		return;
	pud = pud_offset(p4d, addr);
	set_pud(pud, __pud(pud_val(*pud) | _PAGE_USER));
	if (pud_none(*pud) || pud_leaf(*pud))
		return;
	pmd = pmd_offset(pud, addr);
	if (!pmd_none(*pmd) && !pmd_leaf(*pmd))
		set_pmd(pmd, __pmd(pmd_val(*pmd) | _PAGE_USER));
}

} // extern "C"
