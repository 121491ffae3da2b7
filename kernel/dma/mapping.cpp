// The DMA mapping interface: every call picks one back end by a fixed
// rule (the IOMMU DMA path for a device whose DMA is translated, the
// direct path for a device without an operations table, else that table)
// and reports caller errors with a warning and an error value. The layer
// keeps no state of its own and takes no locks.
//
// Until trace events: the map, unmap, sync and allocation events are not
// emitted.
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/device/devres.h>
#include <korvu/dma-direct.h>
#include <korvu/dma-map-ops.h>
#include <korvu/dma-mapping.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/iommu-dma.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/printk.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>

extern "C" {

const struct dma_map_ops *dma_ops;

} // extern "C"

namespace {

bool dma_map_direct(struct device *dev, const struct dma_map_ops *ops) { return !use_dma_iommu(dev) && !ops; }

/* The zone comes from the mask, never from the caller. */
constexpr gfp_t DMA_ZONE_FLAGS = GFP_DMA | __GFP_HIGHMEM | GFP_DMA32;

struct dma_devres {
	size_t size;
	void *vaddr;
	dma_addr_t dma_handle;
	unsigned long attrs;
};

void dmam_release(struct device *dev, void *res)
{
	auto *this_ = (struct dma_devres *)res;

	dma_free_attrs(dev, this_->size, this_->vaddr, this_->dma_handle, this_->attrs);
}

int dmam_match(struct device *dev, void *res, void *match_data)
{
	auto *this_ = (struct dma_devres *)res, *match = (struct dma_devres *)match_data;

	if (this_->vaddr == match->vaddr) {
		WARN_ON(this_->size != match->size || this_->dma_handle != match->dma_handle);
		return 1;
	}
	return 0;
}

int dma_supported(struct device *dev, u64 mask)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (use_dma_iommu(dev)) {
		/* Both an IOMMU and a table of its own: which one would map? */
		if (WARN_ON(ops))
			return 0;
		return 1;
	}
	if (!ops)
		return dma_direct_supported(dev, mask);
	if (!ops->dma_supported)
		return 1;
	return ops->dma_supported(dev, mask);
}

/* Syncs are no-ops on the coherent paths until a bounce slot is used. */
void dma_setup_need_sync(struct device *dev)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (dma_map_direct(dev, ops) || use_dma_iommu(dev))
		dev->dma_skip_sync = true;
	else
		dev->dma_skip_sync = !ops->sync_single_for_device && !ops->sync_single_for_cpu &&
				     !ops->sync_sg_for_device && !ops->sync_sg_for_cpu;
}

struct page *__dma_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle,
			       enum dma_data_direction dir, gfp_t gfp)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (WARN_ON_ONCE(!dev->coherent_dma_mask))
		return nullptr;
	if (WARN_ON_ONCE(gfp & (DMA_ZONE_FLAGS | __GFP_COMP)))
		return nullptr;

	size = PAGE_ALIGN(size);
	if (dma_map_direct(dev, ops))
		return dma_direct_alloc_pages(dev, size, dma_handle, dir, gfp);
	if (use_dma_iommu(dev))
		return dma_common_alloc_pages(dev, size, dma_handle, dir, gfp);
	if (!ops->alloc_pages_op)
		return nullptr;
	return ops->alloc_pages_op(dev, size, dma_handle, dir, gfp);
}

void __dma_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_handle,
		      enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	size = PAGE_ALIGN(size);
	if (dma_map_direct(dev, ops))
		dma_direct_free_pages(dev, size, page, dma_handle, dir);
	else if (use_dma_iommu(dev))
		dma_common_free_pages(dev, size, page, dma_handle, dir);
	else if (ops->free_pages)
		ops->free_pages(dev, size, page, dma_handle, dir);
}

} // namespace

extern "C" {

dma_addr_t dma_map_page_attrs(struct device *dev, struct page *page, size_t offset, size_t size,
			      enum dma_data_direction dir, unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (WARN_ON_ONCE(!dev->dma_mask))
		return DMA_ADDR_INVALID;

	if (dma_map_direct(dev, ops))
		return dma_direct_map_page(dev, page, offset, size, dir, attrs);
	if (use_dma_iommu(dev))
		return iommu_dma_map_page(dev, page, offset, size, dir, attrs);
	return ops->map_page(dev, page, offset, size, dir, attrs);
}

void dma_unmap_page_attrs(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			  unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (dma_map_direct(dev, ops))
		dma_direct_unmap_page(dev, addr, size, dir, attrs);
	else if (use_dma_iommu(dev))
		iommu_dma_unmap_page(dev, addr, size, dir, attrs);
	else
		ops->unmap_page(dev, addr, size, dir, attrs);
}

int __dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		       unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);
	int ents;

	BUG_ON(!valid_dma_direction(dir));
	if (WARN_ON_ONCE(!dev->dma_mask))
		return 0;

	if (dma_map_direct(dev, ops))
		ents = dma_direct_map_sg(dev, sg, nents, dir, attrs);
	else if (use_dma_iommu(dev))
		ents = iommu_dma_map_sg(dev, sg, nents, dir, attrs);
	else
		ents = ops->map_sg(dev, sg, nents, dir, attrs);

	if (ents > 0)
		return ents;
	if (ents == -EINVAL || ents == -ENOMEM || ents == -EIO || ents == -EREMOTEIO)
		return ents;
	/* Anything else is the back end's fault. */
	WARN_ON_ONCE(1);
	return -EIO;
}

unsigned int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
			      unsigned long attrs)
{
	int ret = __dma_map_sg_attrs(dev, sg, nents, dir, attrs);

	return ret < 0 ? 0 : (unsigned int)ret;
}

int dma_map_sgtable(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir, unsigned long attrs)
{
	int nents = __dma_map_sg_attrs(dev, sgt->sgl, (int)sgt->orig_nents, dir, attrs);

	if (nents < 0)
		return nents;
	sgt->nents = (unsigned int)nents;
	return 0;
}

void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
			unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (dma_map_direct(dev, ops))
		dma_direct_unmap_sg(dev, sg, nents, dir, attrs);
	else if (use_dma_iommu(dev))
		iommu_dma_unmap_sg(dev, sg, nents, dir, attrs);
	else if (ops->unmap_sg)
		ops->unmap_sg(dev, sg, nents, dir, attrs);
}

dma_addr_t dma_map_resource(struct device *dev, phys_addr_t phys_addr, size_t size, enum dma_data_direction dir,
			    unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (WARN_ON_ONCE(!dev->dma_mask))
		return DMA_ADDR_INVALID;

	if (dma_map_direct(dev, ops))
		return dma_direct_map_resource(dev, phys_addr, size, dir, attrs);
	if (use_dma_iommu(dev))
		return iommu_dma_map_resource(dev, phys_addr, size, dir, attrs);
	if (ops->map_resource)
		return ops->map_resource(dev, phys_addr, size, dir, attrs);
	return DMA_ADDR_INVALID;
}

void dma_unmap_resource(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (dma_map_direct(dev, ops))
		return; /* nothing to undo */
	if (use_dma_iommu(dev))
		iommu_dma_unmap_resource(dev, addr, size, dir, attrs);
	else if (ops->unmap_resource)
		ops->unmap_resource(dev, addr, size, dir, attrs);
}

void __dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (dma_map_direct(dev, ops))
		dma_direct_sync_single_for_cpu(dev, addr, size, dir);
	else if (use_dma_iommu(dev))
		iommu_dma_sync_single_for_cpu(dev, addr, size, dir);
	else if (ops->sync_single_for_cpu)
		ops->sync_single_for_cpu(dev, addr, size, dir);
}

void __dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (dma_map_direct(dev, ops))
		dma_direct_sync_single_for_device(dev, addr, size, dir);
	else if (use_dma_iommu(dev))
		iommu_dma_sync_single_for_device(dev, addr, size, dir);
	else if (ops->sync_single_for_device)
		ops->sync_single_for_device(dev, addr, size, dir);
}

void __dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (dma_map_direct(dev, ops))
		dma_direct_sync_sg_for_cpu(dev, sg, nelems, dir);
	else if (use_dma_iommu(dev))
		iommu_dma_sync_sg_for_cpu(dev, sg, nelems, dir);
	else if (ops->sync_sg_for_cpu)
		ops->sync_sg_for_cpu(dev, sg, nelems, dir);
}

void __dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (dma_map_direct(dev, ops))
		dma_direct_sync_sg_for_device(dev, sg, nelems, dir);
	else if (use_dma_iommu(dev))
		iommu_dma_sync_sg_for_device(dev, sg, nelems, dir);
	else if (ops->sync_sg_for_device)
		ops->sync_sg_for_device(dev, sg, nelems, dir);
}

bool __dma_need_sync(struct device *dev, dma_addr_t dma_addr)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (use_dma_iommu(dev) || ops)
		return true;
	return dma_direct_need_sync(dev, dma_addr);
}

void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag, unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	WARN_ON_ONCE(!dev->coherent_dma_mask);
	if (WARN_ON_ONCE(flag & __GFP_COMP))
		return nullptr;
	flag &= ~DMA_ZONE_FLAGS;

	if (dma_map_direct(dev, ops))
		return dma_direct_alloc(dev, size, dma_handle, flag, attrs);
	if (use_dma_iommu(dev))
		return iommu_dma_alloc(dev, size, dma_handle, flag, attrs);
	if (!ops->alloc)
		return nullptr;
	return ops->alloc(dev, size, dma_handle, flag, attrs);
}

void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	/* Freeing may unmap and sleep. */
	WARN_ON(irqs_disabled());
	if (!cpu_addr)
		return;
	if (dma_map_direct(dev, ops))
		dma_direct_free(dev, size, cpu_addr, dma_handle, attrs);
	else if (use_dma_iommu(dev))
		iommu_dma_free(dev, size, cpu_addr, dma_handle, attrs);
	else if (ops->free)
		ops->free(dev, size, cpu_addr, dma_handle, attrs);
}

void *dmam_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
	struct dma_devres *dr;
	void *vaddr;

	dr = (struct dma_devres *)devres_alloc(dmam_release, sizeof(*dr), gfp);
	if (!dr)
		return nullptr;
	vaddr = dma_alloc_attrs(dev, size, dma_handle, gfp, attrs);
	if (!vaddr) {
		devres_free(dr);
		return nullptr;
	}
	dr->vaddr = vaddr;
	dr->dma_handle = *dma_handle;
	dr->size = size;
	dr->attrs = attrs;
	devres_add(dev, dr);
	return vaddr;
}

void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	struct dma_devres match_data = {size, vaddr, dma_handle, 0};

	WARN_ON(devres_destroy(dev, dmam_release, dmam_match, &match_data));
	dma_free_attrs(dev, size, vaddr, dma_handle, 0);
}

struct page *dma_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle, enum dma_data_direction dir,
			     gfp_t gfp)
{
	return __dma_alloc_pages(dev, size, dma_handle, dir, gfp);
}

void dma_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_handle,
		    enum dma_data_direction dir)
{
	__dma_free_pages(dev, size, page, dma_handle, dir);
}

int dma_mmap_pages(struct device *dev, struct vm_area_struct *vma, size_t size, struct page *page)
{
	unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;

	if (vma->vm_pgoff >= count || vma_pages(vma) > count - vma->vm_pgoff)
		return -ENXIO;
	return remap_pfn_range(vma, vma->vm_start, page_to_pfn(page) + vma->vm_pgoff, vma_pages(vma) << PAGE_SHIFT,
			       vma->vm_page_prot);
}

struct sg_table *dma_alloc_noncontiguous(struct device *dev, size_t size, enum dma_data_direction dir, gfp_t gfp,
					 unsigned long attrs)
{
	struct sg_table *sgt;
	struct page *page;

	if (WARN_ON_ONCE(attrs & ~DMA_ATTR_ALLOC_SINGLE_PAGES))
		return nullptr;
	if (WARN_ON_ONCE(gfp & __GFP_COMP))
		return nullptr;
	if (use_dma_iommu(dev))
		return iommu_dma_alloc_noncontiguous(dev, size, dir, gfp, attrs);

	/* One bus-contiguous range. */
	sgt = (struct sg_table *)kmalloc(sizeof(*sgt), gfp);
	if (!sgt)
		return nullptr;
	if (sg_alloc_table(sgt, 1, gfp))
		goto out_free_sgt;
	page = __dma_alloc_pages(dev, size, &sgt->sgl->dma_address, dir, gfp);
	if (!page)
		goto out_free_table;
	sg_set_page(sgt->sgl, page, (unsigned int)PAGE_ALIGN(size), 0);
	sg_dma_len(sgt->sgl) = sgt->sgl->length;
	sgt->nents = 1;
	return sgt;

out_free_table:
	sg_free_table(sgt);
out_free_sgt:
	kfree(sgt);
	return nullptr;
}

void dma_free_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt, enum dma_data_direction dir)
{
	if (use_dma_iommu(dev)) {
		iommu_dma_free_noncontiguous(dev, size, sgt, dir);
		return;
	}
	__dma_free_pages(dev, size, sg_page(sgt->sgl), sgt->sgl->dma_address, dir);
	sg_free_table(sgt);
	kfree(sgt);
}

void *dma_vmap_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt)
{
	if (use_dma_iommu(dev))
		return iommu_dma_vmap_noncontiguous(dev, size, sgt);
	return page_address(sg_page(sgt->sgl));
}

void dma_vunmap_noncontiguous(struct device *dev, void *vaddr)
{
	if (use_dma_iommu(dev))
		vunmap(vaddr);
}

int dma_mmap_noncontiguous(struct device *dev, struct vm_area_struct *vma, size_t size, struct sg_table *sgt)
{
	if (use_dma_iommu(dev))
		return iommu_dma_mmap_noncontiguous(dev, vma, size, sgt);
	return dma_mmap_pages(dev, vma, size, sg_page(sgt->sgl));
}

int dma_mmap_attrs(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
		   unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (dma_map_direct(dev, ops))
		return dma_direct_mmap(dev, vma, cpu_addr, dma_addr, size, attrs);
	if (use_dma_iommu(dev))
		return iommu_dma_mmap(dev, vma, cpu_addr, dma_addr, size, attrs);
	if (!ops->mmap)
		return -ENXIO;
	return ops->mmap(dev, vma, cpu_addr, dma_addr, size, attrs);
}

int dma_get_sgtable_attrs(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr, size_t size,
			  unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (dma_map_direct(dev, ops))
		return dma_direct_get_sgtable(dev, sgt, cpu_addr, dma_addr, size, attrs);
	if (use_dma_iommu(dev))
		return iommu_dma_get_sgtable(dev, sgt, cpu_addr, dma_addr, size, attrs);
	if (!ops->get_sgtable)
		return -ENXIO;
	return ops->get_sgtable(dev, sgt, cpu_addr, dma_addr, size, attrs);
}

bool dma_can_mmap(struct device *dev)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (dma_map_direct(dev, ops))
		return dma_direct_can_mmap(dev);
	if (use_dma_iommu(dev))
		return true;
	return ops->mmap != nullptr;
}

/* All DMA is cache-coherent here. */
pgprot_t dma_pgprot(struct device *dev, pgprot_t prot, unsigned long attrs) { return prot; }

int dma_set_mask(struct device *dev, u64 mask)
{
	if (!dev->dma_mask || !dma_supported(dev, mask))
		return -EIO;
	*dev->dma_mask = mask;
	dma_setup_need_sync(dev);
	return 0;
}

int dma_set_coherent_mask(struct device *dev, u64 mask)
{
	if (!dma_supported(dev, mask))
		return -EIO;
	dev->coherent_dma_mask = mask;
	return 0;
}

u64 dma_get_required_mask(struct device *dev)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (dma_map_direct(dev, ops))
		return dma_direct_get_required_mask(dev);
	if (use_dma_iommu(dev))
		return DMA_BIT_MASK(32);
	if (ops->get_required_mask)
		return ops->get_required_mask(dev);
	return DMA_BIT_MASK(32);
}

bool dma_addressing_limited(struct device *dev)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);
	u64 mask = (dev->dma_mask && *dev->dma_mask) ? *dev->dma_mask : DMA_BIT_MASK(32);

	if (dev->bus_dma_limit && dev->bus_dma_limit < mask)
		mask = dev->bus_dma_limit;
	if (mask < dma_get_required_mask(dev))
		goto limited;
	if (use_dma_iommu(dev) || ops)
		return false;
	if (dma_direct_all_ram_mapped(dev))
		return false;
limited:
	dev_dbg(dev, "device is DMA addressing limited\n");
	return true;
}

size_t dma_max_mapping_size(struct device *dev)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (dma_map_direct(dev, ops))
		return dma_direct_max_mapping_size(dev);
	if (use_dma_iommu(dev))
		return iommu_dma_max_mapping_size(dev);
	if (ops->max_mapping_size)
		return ops->max_mapping_size(dev);
	return SIZE_MAX;
}

size_t dma_opt_mapping_size(struct device *dev)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);
	size_t size = SIZE_MAX;

	if (use_dma_iommu(dev))
		size = iommu_dma_opt_mapping_size();
	else if (ops && ops->opt_mapping_size)
		size = ops->opt_mapping_size();
	return min(dma_max_mapping_size(dev), size);
}

unsigned long dma_get_merge_boundary(struct device *dev)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (use_dma_iommu(dev))
		return iommu_dma_get_merge_boundary(dev);
	if (!ops || !ops->get_merge_boundary)
		return 0; /* segments cannot be merged */
	return ops->get_merge_boundary(dev);
}

bool dma_pci_p2pdma_supported(struct device *dev) { return !get_dma_ops(dev); }

} // extern "C"
