/* Shared between the pool, reservation, fault and file-system code of
 * huge pages; not for other subsystems. */
#pragma once

#include <korvu/bitops.h>
#include <korvu/fs.h>
#include <korvu/hugetlb.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/mm_fault.h>

/* The zap flag that leaves no write-protect marker behind (the value the
 * generic unmap paths use). */
#define HUGETLB_ZAP_DROP_MARKER (1U << 0)

/* Atomic tests and updates of the hugetlb bits of a folio's private word. */
#define HPAGEFLAG(flname)                                                                            \
	static inline bool folio_test_hugetlb_##flname(const struct folio *folio)                    \
	{                                                                                            \
		return test_bit(HPG_##flname, &folio->private_);                                     \
	}                                                                                            \
	static inline void folio_set_hugetlb_##flname(struct folio *folio)                           \
	{                                                                                            \
		set_bit(HPG_##flname, &folio->private_);                                             \
	}                                                                                            \
	static inline void folio_clear_hugetlb_##flname(struct folio *folio)                         \
	{                                                                                            \
		clear_bit(HPG_##flname, &folio->private_);                                           \
	}

/* Each line generates three helpers for one bit; this one makes folio_test_hugetlb_restore_reserve
   and its set and clear forms, working on bit HPG_restore_reserve. The bit operations are atomic
   one by one, so a test followed by a set is not atomic as a pair. */
HPAGEFLAG(restore_reserve)
HPAGEFLAG(migratable)
HPAGEFLAG(temporary)
HPAGEFLAG(freed)
HPAGEFLAG(vmemmap_optimized)
HPAGEFLAG(raw_hwp_unreliable)

static inline struct hstate *folio_hstate(const struct folio *folio) { return size_to_hstate(folio_size(folio)); }

/* The field is untyped in struct folio; this and the setter below keep the cast in one place.
   Neither takes a lock or a reference. */
static inline struct hugepage_subpool *hugetlb_folio_subpool(const struct folio *folio)
{
	return (struct hugepage_subpool *)folio->_hugetlb_subpool;
}

static inline void hugetlb_set_folio_subpool(struct folio *folio, struct hugepage_subpool *spool)
{
	folio->_hugetlb_subpool = spool;
}

/* The type sits in the top byte of page_type, hence the shift by 24, and the lower 24 bits become
   zero. A folio that already has the type is not written again. */
static inline void folio_set_hugetlb(struct folio *folio)
{
	if (!folio_test_hugetlb(folio))
		folio->page.page_type = (unsigned int)PGTY_hugetlb << 24;
}

/* Resets whatever type is set, not just the hugetlb one, so the caller must know that the folio is
   a hugetlb folio. The test avoids a needless write. */
static inline void folio_clear_hugetlb_type(struct folio *folio)
{
	if (folio->page.page_type != PAGE_TYPE_NONE)
		folio->page.page_type = PAGE_TYPE_NONE;
}

extern "C" {
/* Caller holds hugetlb_lock. */
void remove_hugetlb_folio(struct hstate *h, struct folio *folio, bool adjust_surplus);
/* Caller holds hugetlb_lock. */
void add_hugetlb_folio(struct hstate *h, struct folio *folio, bool adjust_surplus);
void update_and_free_hugetlb_folio(struct hstate *h, struct folio *folio, bool atomic);
}

/* Valid only for a hugetlbfs superblock: s_fs_info is cast without a check, and on another file
   system it would point to something else. */
static inline struct hugetlbfs_sb_info *HUGETLBFS_SB(struct super_block *sb)
{
	return (struct hugetlbfs_sb_info *)sb->s_fs_info;
}

/* The huge-page size belongs to the mount, so all inodes of one superblock share one hstate. The
   file and vma variants below end up here. */
static inline struct hstate *hstate_inode(struct inode *inode) { return HUGETLBFS_SB(inode->i_sb)->hstate; }

static inline struct hstate *hstate_file(struct file *f) { return hstate_inode(file_inode(f)); }

/* The mapping must have a file, since vm_file is followed without a null check. */
static inline struct hstate *hstate_vma(struct vm_area_struct *vma) { return hstate_file(vma->vm_file); }

/* The subpool also belongs to the mount, so files of one mount draw on the same one. */
static inline struct hugepage_subpool *subpool_inode(struct inode *inode) { return HUGETLBFS_SB(inode->i_sb)->spool; }

static inline struct hugepage_subpool *subpool_vma(struct vm_area_struct *vma)
{
	return subpool_inode(file_inode(vma->vm_file));
}

/* A shared file's map lives in the address space embedded in its inode. */
static inline struct resv_map *inode_resv_map(struct inode *inode)
{
	/* Only meaningful for hugetlbfs inodes; the pointer is returned as stored, with no reference
	   taken. */
	return (struct resv_map *)inode->i_data.i_private_data;
}

static inline bool is_vm_hugetlb_page(const struct vm_area_struct *vma) { return vma->vm_flags & VM_HUGETLB; }

/* The huge-page index of address in the file mapped by vma. */
static inline pgoff_t vma_hugecache_offset(struct hstate *h, struct vm_area_struct *vma, unsigned long address)
{
	/* vm_pgoff counts base pages, so it is shifted by the order, while the byte distance is
	   shifted by the full page shift. For 2MB pages on 4KB base pages, an address 6MB into the
	   mapping with vm_pgoff 1024 gives 3 + 2 = 5. */
	return ((address - vma->vm_start) >> huge_page_shift(h)) + (vma->vm_pgoff >> huge_page_order(h));
}

/* For a mapping that is not shared, this word holds the reservation map's pointer and flag bits
   together, so it must be masked before it is used as a pointer. */
static inline unsigned long get_vma_private_data(struct vm_area_struct *vma)
{
	return (unsigned long)vma->vm_private_data;
}

/* Replaces the whole word. To change a flag and keep the map, or the other way round, read the old
   value and combine the two first. */
static inline void set_vma_private_data(struct vm_area_struct *vma, unsigned long value)
{
	vma->vm_private_data = (void *)value;
}

/* True if at least one bit of flag is set, should more than one be passed. */
static inline bool is_vma_resv_set(struct vm_area_struct *vma, unsigned long flag)
{
	return get_vma_private_data(vma) & flag;
}

/* Finds the reservation map for either kind of mapping: a shared one uses the map of the file's
   inode, common to all mappings of that file, and a private one has its own in the vma. */
static inline struct resv_map *vma_resv_map(struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_MAYSHARE)
		return inode_resv_map(file_inode(vma->vm_file));
	/* HPAGE_RESV_MASK covers the flag bits kept in the same word; clearing them leaves the
	   pointer, or null if no map was stored. */
	return (struct resv_map *)(get_vma_private_data(vma) & ~HPAGE_RESV_MASK);
}

extern "C" {
void hugetlb_vma_lock_alloc(struct vm_area_struct *vma);
void hugetlb_vma_lock_free(struct vm_area_struct *vma);
}

/* Makes sure the map can record a coming change at addr, then closes the
 * query: 0 or 1 (reserved or not), negative without memory. */
static inline long vma_needs_reservation_query(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	/* This step may allocate, and so may fail, which is why it comes before the change it prepares
	   for. */
	long rc = __vma_reservation_common(h, vma, addr, VMA_NEEDS_RESV);

	/* A failed query left nothing open, so only a successful one is closed. The result of closing
	   is dropped, since the answer is already in rc. */
	if (rc >= 0)
		(void)__vma_reservation_common(h, vma, addr, VMA_END_RESV);
	return rc;
}

extern "C" {
struct mutex *hugetlb_fault_mutex(struct address_space *mapping, pgoff_t idx);
int hugetlb_add_to_page_cache(struct folio *folio, struct address_space *mapping, pgoff_t idx);
unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags);
bool arch_hugetlb_valid_size(unsigned long size);
void hugetlb_vma_assert_locked(struct vm_area_struct *vma);
/* Has the form of a kref release callback: it is meant to be passed to kref_put, which calls it
   when the last reference goes, and not to be called directly. */
void hugetlb_vma_lock_release(struct kref *kref);
pte_t *huge_pte_alloc(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, unsigned long sz);
unsigned long hugetlb_mask_last_page(struct hstate *h);
pte_t make_huge_pte(struct vm_area_struct *vma, struct page *page, int writable);
u32 hugetlb_fault_mutex_hash(struct address_space *mapping, pgoff_t idx);
bool hugetlbfs_pagecache_present(struct hstate *h, struct vm_area_struct *vma, unsigned long address);
/* Returns VM_FAULT_ bits, not an errno, so test the result against those bits and not for a
   negative value. */
vm_fault_t hugetlb_wp(struct folio *pagecache_folio, struct vm_fault *vmf);
/* One huge page of a userfaultfd fill at dst_addr (mode and write-protect
 * in flags). Caller holds mmap_lock for reading, the index's fault mutex
 * and the region lock for reading. */
int hugetlb_mfill_atomic_pte(pte_t *dst_pte, struct vm_area_struct *dst_vma, unsigned long dst_addr,
			     unsigned long src_addr, unsigned int flags, struct folio **foliop);

/* The pool files of sysfs and the vm sysctls. */
struct kobject;
/* Forward declarations are enough here, since the prototypes below use these types only through
   pointers, and they spare the includers the sysfs and sysctl headers. */
struct kobj_attribute;
struct ctl_table;
/* The show and store pairs follow the sysfs convention: show fills buf and returns the length,
   store returns the number of bytes consumed or a negative error. */
ssize_t nr_hugepages_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t nr_hugepages_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t len);
ssize_t nr_hugepages_mempolicy_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t nr_hugepages_mempolicy_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				     size_t len);
ssize_t nr_overcommit_hugepages_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t nr_overcommit_hugepages_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				      size_t count);
ssize_t free_hugepages_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t resv_hugepages_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t surplus_hugepages_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t demote_size_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t demote_size_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
ssize_t demote_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t len);
/* The three handlers share the sysctl signature: write tells a write from a read, and length and
   ppos are both input and output. They return 0 or a negative error, not a byte count as the sysfs
   functions do. */
int hugetlb_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos);
int hugetlb_mempolicy_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *length,
				     loff_t *ppos);
int hugetlb_overcommit_handler(const struct ctl_table *table, int write, void *buffer, size_t *length,
			       loff_t *ppos);
}
