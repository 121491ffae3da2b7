// Address-space sizes of a task: the memory lines of /proc/PID/status and
// the page counts of statm and stat.
//
// The resident-set counters are plain atomics, so the exact and the cheap
// reads are the same value; both clamp a counter caught below zero by a
// racing update to 0.
#include <korvu/hugetlb.h>
#include <korvu/mm.h>
#include <korvu/pgtable.h>
#include <korvu/seq_file.h>

#include "internal.h"

/* A resident-set counter, never below zero. */
static unsigned long mm_counter(struct mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_stat[member]);

	return v > 0 ? (unsigned long)v : 0;
}

/* Pages to kB, with the width that keeps the status columns aligned. */
static void seq_put_kb(struct seq_file *m, const char *label, unsigned long pages)
{
	seq_put_decimal_ull_width(m, label, (unsigned long long)pages << (PAGE_SHIFT - 10), 8);
}

/* The text span in bytes: whole pages from the first to the last code byte. */
static unsigned long text_span(const struct mm_struct *mm)
{
	return PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK);
}

extern "C" {

void task_mem(struct seq_file *m, struct mm_struct *mm)
{
	unsigned long text, lib, swap, anon, file, shmem;
	unsigned long hiwater_vm, total_vm, hiwater_rss, total_rss;

	anon = mm_counter(mm, MM_ANONPAGES);
	file = mm_counter(mm, MM_FILEPAGES);
	shmem = mm_counter(mm, MM_SHMEMPAGES);

	/* The peaks are recorded only when a size shrinks; the current size
	 * may be above them. */
	hiwater_vm = total_vm = mm->total_vm;
	if (hiwater_vm < mm->hiwater_vm)
		hiwater_vm = mm->hiwater_vm;
	hiwater_rss = total_rss = anon + file + shmem;
	if (hiwater_rss < mm->hiwater_rss)
		hiwater_rss = mm->hiwater_rss;

	/* Code beyond the main program's text is library code. */
	text = text_span(mm) >> 10;
	if (text > mm->exec_vm << (PAGE_SHIFT - 10))
		text = mm->exec_vm << (PAGE_SHIFT - 10);
	lib = (mm->exec_vm << (PAGE_SHIFT - 10)) - text;

	swap = mm_counter(mm, MM_SWAPENTS);
	seq_put_kb(m, "VmPeak:\t", hiwater_vm);
	seq_put_kb(m, " kB\nVmSize:\t", total_vm);
	seq_put_kb(m, " kB\nVmLck:\t", mm->locked_vm);
	seq_put_kb(m, " kB\nVmPin:\t", (unsigned long)atomic64_read(&mm->pinned_vm));
	seq_put_kb(m, " kB\nVmHWM:\t", hiwater_rss);
	seq_put_kb(m, " kB\nVmRSS:\t", total_rss);
	seq_put_kb(m, " kB\nRssAnon:\t", anon);
	seq_put_kb(m, " kB\nRssFile:\t", file);
	seq_put_kb(m, " kB\nRssShmem:\t", shmem);
	seq_put_kb(m, " kB\nVmData:\t", mm->data_vm);
	seq_put_kb(m, " kB\nVmStk:\t", mm->stack_vm);
	seq_put_decimal_ull_width(m, " kB\nVmExe:\t", text, 8);
	seq_put_decimal_ull_width(m, " kB\nVmLib:\t", lib, 8);
	seq_put_decimal_ull_width(m, " kB\nVmPTE:\t", mm_pgtables_bytes(mm) >> 10, 8);
	seq_put_kb(m, " kB\nVmSwap:\t", swap);
	seq_puts(m, " kB\n");
	hugetlb_report_usage(m, mm);
}

unsigned long task_vsize(struct mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
			 unsigned long *resident)
{
	*shared = mm_counter(mm, MM_FILEPAGES) + mm_counter(mm, MM_SHMEMPAGES);
	*text = text_span(mm) >> PAGE_SHIFT;
	*data = mm->data_vm + mm->stack_vm;
	*resident = *shared + mm_counter(mm, MM_ANONPAGES);
	return mm->total_vm;
}

} // extern "C"
