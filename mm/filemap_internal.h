/* Shared between the page-cache files of mm/. */
#pragma once

#include <korvu/backing-dev.h>
#include <korvu/list_lru.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagemap.h>
#include <korvu/shmem_fs.h>
#include <korvu/writeback.h>
#include <korvu/buffer_head.h>
#include <korvu/dax.h>
#include <korvu/delayacct.h>
#include <korvu/huge_mm.h>
#include <korvu/memcontrol.h>
#include <korvu/psi.h>
#include <korvu/rmap.h>
#include <korvu/swap.h>

/* How a folio wait treats the bit. */
enum behavior {
	EXCLUSIVE, /* wait until the bit can be taken, and take it */
	SHARED,	   /* wait until the bit is clear */
	DROP,	   /* as SHARED; the caller's reference goes once queued */
};

extern "C" {
int folio_wait_bit_common(struct folio *folio, int bit_nr, unsigned int state, enum behavior behavior);

/* Services of other subsystems the page cache reports to. */


/* Reads a locked folio that is not up to date with filler and waits for
 * the read: 0 once it is up to date. */
int filemap_read_folio(struct file *file, int (*filler)(struct file *, struct folio *), struct folio *folio);
/* Pins the region's file and gives the fault lock up, when the fault may
 * retry; returns the pinned file (or fpin if one is pinned already), or
 * NULL with the lock still held. */
struct file *maybe_unlock_mmap_for_io(struct vm_fault *vmf, struct file *fpin);
}

bool folio_try_get(struct folio *folio);
void mapping_set_update(struct xa_state *xas, struct address_space *mapping);
/* Counts nr pages of the folio's kind in or out of the page cache. */
void filemap_nr_pages_mod(struct folio *folio, long nr);
bool mapping_shrinkable(struct address_space *mapping);

wait_queue_head_t *folio_waitqueue(struct folio *folio);

/* Drops the lock a fault runs under: the region's read lock or the
 * address space's mmap lock. */
static inline void release_fault_lock(struct vm_fault *vmf)
{
	if (vmf->flags & FAULT_FLAG_VMA_LOCK)
		vma_end_read(vmf->vma);
	else
		mmap_read_unlock(vmf->vma->vm_mm);
}
void folio_wake_bit(struct folio *folio, int bit_nr);
void folio_wait_table_init(void);

/* Takes the host's i_lock when there is a host. */
class HostLock {
public:
	explicit HostLock(struct address_space *mapping)
		: inode_(mapping->host), lock_(inode_ ? &inode_->i_lock : nullptr, inode_ != nullptr)
	{
	}

	/* The mapping became shrinkable: its inode may be reclaimed. Caller
	 * no longer holds the i_pages lock. */
	void add_lru_if(bool shrinkable)
	{
		if (inode_ && shrinkable)
			inode_add_lru(inode_);
	}

private:
	struct inode *inode_;
	Guard<spinlock_t> lock_;
};
