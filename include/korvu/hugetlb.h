/* Huge-page pools: what other subsystems read of them. */
#pragma once

#include <korvu/types.h>

struct file;
struct hstate;
struct mm_struct;
struct seq_file;

/* The creation kinds of hugetlb_file_setup. */
#define HUGETLB_SHMFS_INODE 1
#define HUGETLB_ANONHUGE_INODE 2

extern "C" {
/* The pool lines of /proc/meminfo, when the processor has large pages. */
void hugetlb_report_meminfo(struct seq_file *m);
/* "HugetlbPages:" of /proc/PID/status: the pool pages the space maps. */
void hugetlb_report_usage(struct seq_file *m, struct mm_struct *mm);
/* A huge-page file of size bytes (a multiple of the page size of the
 * pool with log2 size page_size_log, 0: the default), or an error
 * pointer. */
struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag, int creat_flags,
				int page_size_log);
/* Whether the file is backed by huge pages. */
bool is_file_hugepages(const struct file *file);
/* The pool of pages of size bytes, or NULL. */
struct hstate *size_to_hstate(unsigned long size);
unsigned long huge_page_size(const struct hstate *h);
struct folio;
/* Returns a pool folio whose last reference went to its pool. */
void free_huge_folio(struct folio *folio);
struct list_head;
/* Takes a pool folio off the active list onto list for migration. */
bool folio_isolate_hugetlb(struct folio *folio, struct list_head *list);
/* Returns an isolated pool folio to the active list. */
void folio_putback_hugetlb(struct folio *folio);
}
