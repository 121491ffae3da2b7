// Identity mappings (or mappings at a fixed offset) of physical ranges,
// built from large leaves in tables the caller hands out and takes back.
//
// The tables are handled as plain arrays of entries: the builder runs on
// tables that are not live, often before or outside the kernel's own page
// tables, and needs none of their locking.
#include <arch/init.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>

namespace {

constexpr unsigned long ENTRIES = 512;

inline unsigned long *table_of(unsigned long entry) { return (unsigned long *)__va(entry & PTE_PFN_MASK & ~sme_me_mask); }
inline bool present(unsigned long entry) { return entry & _PAGE_PRESENT; }
inline bool leaf(unsigned long entry) { return entry & _PAGE_PSE; }
inline unsigned long index_at(unsigned long addr, unsigned int shift) { return (addr >> shift) & (ENTRIES - 1); }

/* The end of the step of size 1 << shift that holds addr, capped at end. */
inline unsigned long step_end(unsigned long addr, unsigned int shift, unsigned long end)
{
	unsigned long next = (addr & ~((1UL << shift) - 1)) + (1UL << shift);

	return next > end || !next ? end : next;
}

unsigned long *new_table(struct x86_mapping_info *info)
{
	return (unsigned long *)info->alloc_pgt_page(info->context);
}

void ident_pmd_init(struct x86_mapping_info *info, unsigned long *pmd_page, unsigned long addr, unsigned long end)
{
	for (addr &= PMD_MASK; addr < end; addr += PMD_SIZE) {
		unsigned long *pmd = &pmd_page[index_at(addr, PMD_SHIFT)];

		if (!present(*pmd))
			*pmd = (addr - info->offset) | info->page_flag;
	}
}

int ident_pud_init(struct x86_mapping_info *info, unsigned long *pud_page, unsigned long addr, unsigned long end)
{
	for (unsigned long next; addr < end; addr = next) {
		unsigned long *pud = &pud_page[index_at(addr, PUD_SHIFT)];
		unsigned long *pmd;

		next = step_end(addr, PUD_SHIFT, end);
		if (present(*pud) && leaf(*pud))
			continue;
		/* A whole GiB and nothing more: one leaf. */
		if (info->direct_gbpages && !present(*pud) && !(addr & ~PUD_MASK) && !(next & ~PUD_MASK)) {
			*pud = (addr - info->offset) | info->page_flag;
			continue;
		}
		if (present(*pud)) {
			ident_pmd_init(info, table_of(*pud), addr, next);
			continue;
		}
		pmd = new_table(info);
		if (!pmd)
			return -ENOMEM;
		ident_pmd_init(info, pmd, addr, next);
		*pud = __pa(pmd) | info->kernpg_flag;
	}
	return 0;
}

int ident_p4d_init(struct x86_mapping_info *info, unsigned long *p4d_page, unsigned long addr, unsigned long end)
{
	for (unsigned long next; addr < end; addr = next) {
		unsigned long *p4d = &p4d_page[index_at(addr, P4D_SHIFT)];
		unsigned long *pud;
		int ret;

		next = step_end(addr, P4D_SHIFT, end);
		if (present(*p4d)) {
			ret = ident_pud_init(info, table_of(*p4d), addr, next);
			if (ret)
				return ret;
			continue;
		}
		pud = new_table(info);
		if (!pud)
			return -ENOMEM;
		ret = ident_pud_init(info, pud, addr, next);
		*p4d = __pa(pud) | info->kernpg_flag | _PAGE_NOPTISHADOW;
		if (ret)
			return ret;
	}
	return 0;
}

/* The next level below the root: fourth-level tables with five levels,
 * else the third-level tables themselves. */
int ident_below_root(struct x86_mapping_info *info, unsigned long *table, unsigned long addr, unsigned long end)
{
	return pgtable_l5_enabled() ? ident_p4d_init(info, table, addr, end) : ident_pud_init(info, table, addr, end);
}

} // namespace

extern "C" {

int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page, unsigned long pstart,
			      unsigned long pend)
{
	unsigned long *root = (unsigned long *)pgd_page;
	unsigned long addr = pstart + info->offset, end = pend + info->offset;
	const unsigned int root_shift = pgtable_l5_enabled() ? 48 : 39;

	if (!info->kernpg_flag)
		info->kernpg_flag = _KERNPG_TABLE | sme_me_mask;
	info->kernpg_flag &= __default_kernel_pte_mask;

	for (unsigned long next; addr < end; addr = next) {
		unsigned long *pgd = &root[index_at(addr, root_shift)];
		unsigned long *table;
		int ret;

		next = step_end(addr, root_shift, end);
		if (present(*pgd)) {
			ret = ident_below_root(info, table_of(*pgd), addr, next);
			if (ret)
				return ret;
			continue;
		}
		table = new_table(info);
		if (!table)
			return -ENOMEM;
		ret = ident_below_root(info, table, addr, next);
		*pgd = __pa(table) | info->kernpg_flag | _PAGE_NOPTISHADOW;
		if (ret)
			return ret;
	}
	return 0;
}

void kernel_ident_mapping_free(struct x86_mapping_info *info, pgd_t *pgd)
{
	unsigned long *root = (unsigned long *)pgd;

	for (unsigned long i = 0; i < ENTRIES; i++) {
		unsigned long *p4d_page;

		if (!present(root[i]))
			continue;
		p4d_page = table_of(root[i]);
		/* With four levels the root entry holds the third-level table
		 * directly: treat it as the only entry of a folded level. */
		for (unsigned long j = 0; j < (pgtable_l5_enabled() ? ENTRIES : 1); j++) {
			unsigned long *pud_page;

			if (pgtable_l5_enabled()) {
				if (!present(p4d_page[j]))
					continue;
				pud_page = table_of(p4d_page[j]);
			} else {
				pud_page = p4d_page;
			}
			for (unsigned long k = 0; k < ENTRIES; k++) {
				unsigned long *pmd_page;

				if (!present(pud_page[k]) || leaf(pud_page[k]))
					continue;
				pmd_page = table_of(pud_page[k]);
				for (unsigned long l = 0; l < ENTRIES; l++) {
					if (present(pmd_page[l]) && !leaf(pmd_page[l]))
						info->free_pgt_page(table_of(pmd_page[l]), info->context);
				}
				info->free_pgt_page(pmd_page, info->context);
			}
			info->free_pgt_page(pud_page, info->context);
		}
		if (pgtable_l5_enabled())
			info->free_pgt_page(p4d_page, info->context);
	}
	info->free_pgt_page(pgd, info->context);
}

} // extern "C"
