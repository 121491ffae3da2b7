// The reports of the huge-page pools, and files of the huge-page file
// system.
//
// Provisional: there are no huge-page pools yet, so every pool is empty,
// no folio is a pool folio for migration to isolate or put back,
// and no address space maps pool pages; the pool code replaces this file
// with the same reports over its real counts. Until huge pages: the one
// pool size is the page-middle-directory page (the size /proc/meminfo
// reports), and, the pool being empty, no huge-page file can be made (no
// reservation: -ENOMEM) and no file is a huge-page file.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/hugetlb.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/seq_file.h>
#include <arch/cpufeature.h>

extern "C" {

void hugetlb_report_meminfo(struct seq_file *m)
{
	if (!boot_cpu_has(X86_FEATURE_PSE))
		return;
	seq_printf(m,
		   "HugePages_Total:   %5lu\n"
		   "HugePages_Free:    %5lu\n"
		   "HugePages_Rsvd:    %5lu\n"
		   "HugePages_Surp:    %5lu\n"
		   "Hugepagesize:   %8lu kB\n",
		   0ul, 0ul, 0ul, 0ul, 1ul << (PMD_SHIFT - 10));
	seq_printf(m, "Hugetlb:        %8lu kB\n", 0ul);
}

void hugetlb_report_usage(struct seq_file *m, struct mm_struct *mm)
{
	seq_printf(m, "HugetlbPages:\t%8lu kB\n", (unsigned long)atomic_long_read(&mm->hugetlb_usage) << (PAGE_SHIFT - 10));
}

struct hstate {
	unsigned long size;
};

static struct hstate default_hstate = {1UL << PMD_SHIFT};

struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag, int creat_flags,
				int page_size_log)
{
	return (struct file *)ERR_PTR(-ENOMEM);
}

bool is_file_hugepages(const struct file *file) { return false; }

struct hstate *size_to_hstate(unsigned long size) { return size == default_hstate.size ? &default_hstate : nullptr; }

unsigned long huge_page_size(const struct hstate *h) { return h->size; }

/* Until the huge-page pool: no pool folio exists, so none can come back;
 * should one, it goes back to the allocator like any compound page. */
void free_huge_folio(struct folio *folio)
{
	WARN_ON_ONCE(1);
	free_unref_page(&folio->page, folio_order(folio));
}

/* No folio belongs to a pool. */
bool folio_isolate_hugetlb(struct folio *folio, struct list_head *list) { return false; }

void folio_putback_hugetlb(struct folio *folio) {}

} // extern "C"
