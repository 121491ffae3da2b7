// Cached, write-through or write-combined mappings of physical ranges.
//
// A page frame is taken to have a memory-map entry when it is RAM. Until
// memory encryption: RAM may be reached through the direct mapping
// whenever the architecture allows it.
#include <arch/memtype.h>
#include <arch/page.h>
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/device/devres.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/io.h>
#include <korvu/ioport.h>
#include <korvu/printk.h>


static bool memmap_has_pfn(unsigned long pfn) { return page_is_ram(pfn); }


static void *try_ram_remap(resource_size_t offset, size_t size, unsigned long flags)
{
	unsigned long pfn = offset >> PAGE_SHIFT;

	if (memmap_has_pfn(pfn) && arch_memremap_can_ram_remap(offset, size, flags))
		return __va(offset);
	return nullptr;
}

static void warn_once_memremap(bool *warned, const char *fmt, resource_size_t offset, size_t size)
{
	if (*warned)
		return;
	*warned = true;
	printk(fmt, &offset, (unsigned long)size);
	dump_stack();
}

extern "C" {

void *memremap(resource_size_t offset, size_t size, unsigned long flags)
{
	static bool __section(".data..once") warned_mixed, warned_ram;
	int is_ram = region_intersects(offset, size, IORES_F_SYSTEM_RAM, IORES_DESC_NONE);
	void *addr = nullptr;

	if (!flags)
		return nullptr;

	if (is_ram == REGION_MIXED) {
		warn_once_memremap(&warned_mixed,
				   KERN_WARNING "memremap attempted on mixed range %pa size: %#lx\n",
				   offset, size);
		return nullptr;
	}

	/* Write-back RAM may come from the direct map. */
	if (flags & MEMREMAP_WB) {
		if (is_ram == REGION_INTERSECTS)
			addr = try_ram_remap(offset, size, flags);
		if (!addr)
			addr = ioremap_cache(offset, size);
	}

	/* Other mappings of RAM would alias the cached direct map. */
	if (!addr && is_ram == REGION_INTERSECTS && flags != MEMREMAP_WB) {
		warn_once_memremap(&warned_ram,
				   KERN_WARNING "memremap attempted on ram %pa size: %#lx\n", offset,
				   size);
		return nullptr;
	}

	if (!addr && (flags & MEMREMAP_WT))
		addr = ioremap_wt(offset, size);
	if (!addr && (flags & MEMREMAP_WC))
		addr = ioremap_wc(offset, size);
	return addr;
}

void memunmap(void *addr)
{
	unsigned long a = (unsigned long)addr;
	unsigned long vmalloc_size = pgtable_l5_enabled() ? 12800UL << 40 : 32UL << 40;

	if (a >= vmalloc_base && a - vmalloc_base < vmalloc_size)
		iounmap((volatile void *)addr);
}

static void devm_memremap_release(struct device *dev, void *res) { memunmap(*(void **)res); }

static int devm_memremap_match(struct device *dev, void *res, void *match_data)
{
	return *(void **)res == match_data;
}

void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags)
{
	void **ptr, *addr;

	ptr = (void **)devres_alloc_node(devm_memremap_release, sizeof(*ptr), GFP_KERNEL, dev_to_node(dev));
	if (!ptr)
		return ERR_PTR(-ENOMEM);
	addr = memremap(offset, size, flags);
	if (!addr) {
		devres_free(ptr);
		return ERR_PTR(-ENXIO);
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

void devm_memunmap(struct device *dev, void *addr)
{
	WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}

} // extern "C"
