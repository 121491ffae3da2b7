/* Shared between the files of tmpfs's data side: the record a running
 * hole punch or preallocation publishes, the seal bits the data paths
 * test, and the size-based memory commit. */
#pragma once

#include <korvu/mm.h>
#include <korvu/shmem_fs.h>
#include <korvu/wait.h>
#include <korvu/mempolicy.h>
#include <korvu/security.h>

/* Published in inode->i_private, under inode->i_lock, for as long as a
 * fallocate runs; it lives on the stack of the task running it. */
struct shmem_falloc {
	wait_queue_head_t *waitq; /* hole punch: faults into the hole wait here */
	pgoff_t start;		  /* first page index */
	pgoff_t next;		  /* punch: just past the hole; preallocation: reached so far */
	pgoff_t nr_falloced;	  /* pages newly preallocated */
	pgoff_t nr_unswapped;	  /* of those, pages reclaim tried to push out */
};

/* Wakes a fault waiting on a punch's queue and always unlinks it, even
 * when the faulting task was already running: the queue head lives on
 * the punching task's stack and is gone once the punch returns. */
int shmem_falloc_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key);

/* The memfd seal bits the data paths obey. */
constexpr unsigned int SHMEM_SEAL_SHRINK = 0x0002;
constexpr unsigned int SHMEM_SEAL_GROW = 0x0004;
constexpr unsigned int SHMEM_SEAL_WRITE = 0x0008;
constexpr unsigned int SHMEM_SEAL_FUTURE_WRITE = 0x0010;
constexpr unsigned int SHMEM_SEAL_EXEC = 0x0020;

/* The largest file offset a tmpfs file may reach. */
constexpr loff_t SHMEM_MAX_BYTES = 0x7fffffffffffffffLL;

/* Pages a size commits: whole pages, a partial last one counting. */
static inline long shmem_vm_acct(loff_t size) { return (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT); }

/* The reclaim-behaviour flags that also govern the array's own nodes. */
constexpr gfp_t SHMEM_RECLAIM_MASK = __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_RECLAIM | __GFP_NOWARN |
				     __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
				     __GFP_NOMEMALLOC;

extern "C" {
/* Puts a locked, swap-backed folio into the cache at index. With no
 * expected entry the range must be empty; with one, the range must hold
 * exactly the consecutive swap entries starting with it. */
int shmem_add_to_page_cache(struct folio *folio, struct address_space *mapping, pgoff_t index, void *expected,
			    gfp_t gfp);
}

/* Eviction: off the swap list once swapoff no longer works on the inode. */
void shmem_swaplist_evict(struct inode *inode);

/* A file without the no-reserve flag commits its whole size at once. */
static inline int shmem_acct_size(unsigned long flags, loff_t size)
{
	if (flags & VM_NORESERVE)
		return 0;
	return security_vm_enough_memory_mm(current->mm, shmem_vm_acct(size));
}

static inline void shmem_unacct_size(unsigned long flags, loff_t size)
{
	if (!(flags & VM_NORESERVE))
		vm_unacct_memory(shmem_vm_acct(size));
}
