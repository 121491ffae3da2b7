/* Huge-page pools: what other subsystems read of them. */
#pragma once

#include <korvu/types.h>

struct mm_struct;
struct seq_file;

extern "C" {
/* The pool lines of /proc/meminfo, when the processor has large pages. */
void hugetlb_report_meminfo(struct seq_file *m);
/* "HugetlbPages:" of /proc/PID/status: the pool pages the space maps. */
void hugetlb_report_usage(struct seq_file *m, struct mm_struct *mm);
}
