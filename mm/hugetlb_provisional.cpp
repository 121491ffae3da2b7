// The reports of the huge-page pools, and files of the huge-page file
// system.
//
// Provisional: there are no huge-page pools yet, so every pool is empty
// and no address space maps pool pages; the pool code replaces this file
// with the same reports over its real counts. Nor is there a huge-page
// file system: a request for one of its files fails as on a system built
// without it.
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

/* Until the huge-page file system: no such file can be made. */
struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag, int page_size_log)
{
	return (struct file *)ERR_PTR(-ENOSYS);
}

} // extern "C"
