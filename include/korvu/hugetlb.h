/* Huge-page pools: what other subsystems read of them. */
#pragma once

#include <korvu/types.h>

struct file;
struct mm_struct;
struct seq_file;

extern "C" {
/* The pool lines of /proc/meminfo, when the processor has large pages. */
void hugetlb_report_meminfo(struct seq_file *m);
/* "HugetlbPages:" of /proc/PID/status: the pool pages the space maps. */
void hugetlb_report_usage(struct seq_file *m, struct mm_struct *mm);
/* An unlinked file of the huge-page file system, with pages of 2^page_size_log
 * bytes (0: the default size), or an error pointer. */
struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag, int page_size_log);
}
