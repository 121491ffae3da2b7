// Stand-ins for what page-table isolation calls in code that does not
// exist yet, each a weak definition the real one replaces:
//
//  - the user-bit set-up of the vsyscall page's tables (the vsyscall
//    emulation replaces): it gives the upper tables above the vsyscall
//    page user access in the given root, so the page can be mapped there.
//  - the writable-and-executable check of the user copy (the page-table
//    dump replaces): nothing checks the kernel's tables for such mappings
//    yet, so there is nothing to report.
#include <arch/pgtable.h>
#include <arch/pti.h>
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

__weak void ptdump_walk_user_pgd_level_checkwx(void) {}

} // extern "C"
