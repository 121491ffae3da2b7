/* The DMA mapping interface: bus addresses for memory a device reads or
 * writes, ownership of streaming buffers passed between CPU and device,
 * memory CPU and device share coherently, and a device's addressing.
 *
 * Each call goes to the IOMMU DMA path when the device's DMA is
 * translated (dma_iommu), to the direct path when the device has no
 * operations table, else to that table (<korvu/dma-map-ops.h>). DMA is
 * cache-coherent on this platform: a sync only copies through bounce
 * slots. Streaming calls may run in any context; allocations may sleep
 * when their gfp allows. */
#pragma once

#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/gfp_types.h>
#include <korvu/mm.h>
#include <korvu/scatterlist.h>
#include <korvu/types.h>

// Gives devices bus addresses for memory and passes buffers between CPU and device. A streaming
// buffer is mapped, the address is checked with dma_mapping_error, the sync calls hand the buffer
// back and forth while it stays mapped, and an unmap with the same size and direction ends it.
// Coherent memory is allocated once and needs no such handover. The short names are thin wrappers
// that supply default attributes and end in the out-of-line functions. Their shared state lives in
// the device: dma_skip_sync gates the sync wrappers, and dma_mask limits the addresses it can use.
struct vm_area_struct;
struct page;
struct sg_table;

// Directions are seen from memory: DMA_TO_DEVICE means the device reads the buffer,
// DMA_FROM_DEVICE that it writes it.
enum dma_data_direction {
	// Zero, so a direction left zeroed passes valid_dma_direction as a two-way transfer and is not
	// caught as missing.
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,
	DMA_FROM_DEVICE = 2,
	// A placeholder for "no transfer"; valid_dma_direction refuses it.
	DMA_NONE = 3,
};

/* Attributes of mappings and allocations. */
#define DMA_ATTR_WEAK_ORDERING (1UL << 1)
// Each attribute is a bit of its own, so they combine with OR: DMA_ATTR_WRITE_COMBINE |
// DMA_ATTR_NO_WARN is 0x104.
#define DMA_ATTR_WRITE_COMBINE (1UL << 2)
#define DMA_ATTR_NO_KERNEL_MAPPING (1UL << 4)
#define DMA_ATTR_SKIP_CPU_SYNC (1UL << 5)
#define DMA_ATTR_FORCE_CONTIGUOUS (1UL << 6)
#define DMA_ATTR_ALLOC_SINGLE_PAGES (1UL << 7)
#define DMA_ATTR_NO_WARN (1UL << 8)
#define DMA_ATTR_PRIVILEGED (1UL << 9)

/* What a failed single mapping returns. */
#define DMA_ADDR_INVALID (~(dma_addr_t)0)

// Mask of the low n bits: 24 gives 0xffffff and 32 gives 0xffffffff. 64 is handled apart because
// shifting a 64-bit value by 64 is undefined. The argument is evaluated more than once, so it must
// have no side effects.
#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))

// Lists the accepted values one by one, so DMA_NONE and any stray integer cast to the enum are
// both refused.
static inline bool valid_dma_direction(enum dma_data_direction dir)
{
	return dir == DMA_BIDIRECTIONAL || dir == DMA_TO_DEVICE || dir == DMA_FROM_DEVICE;
}

extern "C" {

/* Streaming mappings. */
dma_addr_t dma_map_page_attrs(struct device *dev, struct page *page, size_t offset, size_t size,
			      enum dma_data_direction dir, unsigned long attrs);
void dma_unmap_page_attrs(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			  unsigned long attrs);
int __dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		       unsigned long attrs);
// The result is unsigned, so a test for a negative value can never be true here, unlike with the
// int returned by __dma_map_sg_attrs.
unsigned int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
			      unsigned long attrs);
int dma_map_sgtable(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir, unsigned long attrs);
void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
			unsigned long attrs);
dma_addr_t dma_map_resource(struct device *dev, phys_addr_t phys_addr, size_t size, enum dma_data_direction dir,
			    unsigned long attrs);
void dma_unmap_resource(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			unsigned long attrs);
// Drivers normally use the wrappers without underscores further down, which test dma_skip_sync
// before making the call.
void __dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void __dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void __dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir);
void __dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir);
bool __dma_need_sync(struct device *dev, dma_addr_t dma_addr);

/* Coherent and page allocations. */
void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag, unsigned long attrs);
void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs);
void *dmam_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
struct page *dma_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle, enum dma_data_direction dir,
			     gfp_t gfp);
void dma_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_handle,
		    enum dma_data_direction dir);
int dma_mmap_pages(struct device *dev, struct vm_area_struct *vma, size_t size, struct page *page);
struct sg_table *dma_alloc_noncontiguous(struct device *dev, size_t size, enum dma_data_direction dir, gfp_t gfp,
					 unsigned long attrs);
void dma_free_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt, enum dma_data_direction dir);
// Gives the CPU one contiguous kernel address for memory that is scattered in pieces. Undo it with
// dma_vunmap_noncontiguous before freeing the memory under it.
void *dma_vmap_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt);
void dma_vunmap_noncontiguous(struct device *dev, void *vaddr);
int dma_mmap_noncontiguous(struct device *dev, struct vm_area_struct *vma, size_t size, struct sg_table *sgt);
int dma_mmap_attrs(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
		   unsigned long attrs);
int dma_get_sgtable_attrs(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr, size_t size,
			  unsigned long attrs);
bool dma_can_mmap(struct device *dev);
pgprot_t dma_pgprot(struct device *dev, pgprot_t prot, unsigned long attrs);

/* Addressing. */
int dma_set_mask(struct device *dev, u64 mask);
int dma_set_coherent_mask(struct device *dev, u64 mask);
u64 dma_get_required_mask(struct device *dev);
bool dma_addressing_limited(struct device *dev);
size_t dma_max_mapping_size(struct device *dev);
size_t dma_opt_mapping_size(struct device *dev);
unsigned long dma_get_merge_boundary(struct device *dev);
bool dma_pci_p2pdma_supported(struct device *dev);

} // extern "C"

// Splits a kernel pointer into page and offset: with 4 KiB pages, an address ending in 0x5234
// becomes the page at 0x5000 and offset 0x234. The pointer must be one virt_to_page can translate,
// so not vmalloc memory, and the buffer must be physically contiguous because only its first page
// is looked up.
static inline dma_addr_t dma_map_single_attrs(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir,
					      unsigned long attrs)
{
	return dma_map_page_attrs(dev, virt_to_page(ptr), offset_in_page(ptr), size, dir, attrs);
}

// A single mapping is a page mapping underneath, so the page unmap undoes it; the bus address
// already includes the offset.
static inline void dma_unmap_single_attrs(struct device *dev, dma_addr_t addr, size_t size,
					  enum dma_data_direction dir, unsigned long attrs)
{
	dma_unmap_page_attrs(dev, addr, size, dir, attrs);
}

// These forms pass no attributes. A buffer mapped with attributes should be unmapped through the
// matching _attrs call, so that both ends see the same ones.
#define dma_map_single(d, a, s, r) dma_map_single_attrs(d, a, s, r, 0)
#define dma_unmap_single(d, a, s, r) dma_unmap_single_attrs(d, a, s, r, 0)
#define dma_map_page(d, p, o, s, r) dma_map_page_attrs(d, p, o, s, r, 0)
#define dma_unmap_page(d, a, s, r) dma_unmap_page_attrs(d, a, s, r, 0)
#define dma_map_sg(d, s, n, r) dma_map_sg_attrs(d, s, n, r, 0)
#define dma_unmap_sg(d, s, n, r) dma_unmap_sg_attrs(d, s, n, r, 0)

/* The sync calls cost nothing for a device whose syncs are known to be
 * no-ops. */
static inline void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size,
					   enum dma_data_direction dir)
{
	// The flag must be set only when no mapping of the device uses a bounce slot; otherwise the
	// copy is skipped and the CPU reads stale data.
	if (!dev->dma_skip_sync)
		__dma_sync_single_for_cpu(dev, addr, size, dir);
}

// The opposite handover: call it after the CPU has changed a mapped buffer and before the device
// uses it again, so that a bounce slot receives the new contents.
static inline void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
					      enum dma_data_direction dir)
{
	if (!dev->dma_skip_sync)
		__dma_sync_single_for_device(dev, addr, size, dir);
}

static inline void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems,
				       enum dma_data_direction dir)
{
	if (!dev->dma_skip_sync)
		__dma_sync_sg_for_cpu(dev, sg, nelems, dir);
}

static inline void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems,
					  enum dma_data_direction dir)
{
	if (!dev->dma_skip_sync)
		__dma_sync_sg_for_device(dev, sg, nelems, dir);
}

// A set dma_skip_sync answers for the whole device without a call. Otherwise the answer depends on
// the address, since one mapping may sit in a bounce slot while another does not.
static inline bool dma_need_sync(struct device *dev, dma_addr_t dma_addr)
{
	return !dev->dma_skip_sync && __dma_need_sync(dev, dma_addr);
}

static inline void dma_unmap_sgtable(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir,
				     unsigned long attrs)
{
	// Unmapping takes the number of entries in the list, not the number of mapped segments, which
	// merging can make smaller: a table of 8 entries mapped as 3 segments is still unmapped with
	// 8.
	dma_unmap_sg_attrs(dev, sgt->sgl, (int)sgt->orig_nents, dir, attrs);
}

// Compares with the all-ones marker because 0 can be a valid bus address, so a test against zero
// would be wrong. Whatever the cause of the failure, the caller sees -ENOMEM; the device plays no
// part in the test.
static inline int dma_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
	return dma_addr == DMA_ADDR_INVALID ? -ENOMEM : 0;
}

// The no-warning request is repeated as an attribute, so a path that looks only at attrs honours
// it too; other gfp flags travel in gfp alone.
static inline void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dma_alloc_attrs(dev, size, dma_handle, gfp, (gfp & __GFP_NOWARN) ? DMA_ATTR_NO_WARN : 0);
}

static inline void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle)
{
	dma_free_attrs(dev, size, cpu_addr, dma_handle, 0);
}

// The managed counterpart of dma_alloc_coherent, with the same translation of __GFP_NOWARN;
// dmam_free_coherent gives the memory back early.
static inline void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc_attrs(dev, size, dma_handle, gfp, (gfp & __GFP_NOWARN) ? DMA_ATTR_NO_WARN : 0);
}

static inline int dma_set_mask_and_coherent(struct device *dev, u64 mask)
{
	int rc = dma_set_mask(dev, mask);

	// The coherent mask is touched only once the streaming mask has been accepted, so a refusal
	// leaves it as it was. The value returned is the result for the streaming mask.
	if (rc == 0)
		dma_set_coherent_mask(dev, mask);
	return rc;
}

static inline u64 dma_get_mask(struct device *dev)
{
	// dma_mask is a pointer, so it is tested before it is read. A missing mask and a mask of 0 are
	// treated alike: both fall back to 32 bits, 0xffffffff, so callers never get 0.
	if (dev->dma_mask && *dev->dma_mask)
		return *dev->dma_mask;
	return DMA_BIT_MASK(32);
}
