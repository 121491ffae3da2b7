/* Managed device resources: acquisitions tied to a device and undone
 * automatically, newest first, when its driver is unbound, its probe
 * fails or the device goes away. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/gfp_types.h>
#include <korvu/percpu.h>
#include <korvu/stdarg.h>
#include <korvu/types.h>

/* Ties acquisitions to a device so that a driver need not undo them by hand on every error path.
   The record interface works in steps: a record is allocated with a release callback, filled in,
   and added to the device; lookups then pick it out by release callback, match callback and match
   data. The devm_ calls offer the same service for common resources such as memory, pages,
   register mappings and arbitrary cleanup actions. Groups, named by an id, let a stretch of
   acquisitions be released together before the device itself goes. */
struct device;
struct resource;
struct device_node;

/* Undoes one record. It returns nothing, so a release callback has no way to report a failure to
   the code that runs it. */
typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

extern "C" {
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name);
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match,
			 void *match_data, void (*fn)(struct device *, void *, void *), void *data);

void *devres_open_group(struct device *dev, void *id, gfp_t gfp);
void devres_close_group(struct device *dev, void *id);
void devres_remove_group(struct device *dev, void *id);
int devres_release_group(struct device *dev, void *id);

/* Device core only: releases every record; the count of resources. */
int devres_release_all(struct device *dev);

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
void *devm_krealloc(struct device *dev, void *ptr, size_t new_size, gfp_t gfp);
/* Takes a const pointer, so the result of devm_kstrdup_const can be passed without a cast. */
void devm_kfree(struct device *dev, const void *p);
void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp);
char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap);
/* The format is argument 3 and its values start at 4, because dev and gfp come first; the
   attribute's numbers must follow any change to the parameter list. */
char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...) __printf(3, 4);

int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name);
/* Registration hands back no handle, so the action and data pair is what identifies the entry;
   keep both values if the action may have to be taken back. */
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);
void devm_release_action(struct device *dev, void (*action)(void *), void *data);

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order);
void devm_free_pages(struct device *dev, unsigned long addr);

void __percpu *__devm_alloc_percpu(struct device *dev, size_t size, size_t align);
void devm_free_percpu(struct device *dev, void __percpu *pdata);

void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size);
void devm_iounmap(struct device *dev, void __iomem *addr);
void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res);
void __iomem *devm_ioremap_resource_wc(struct device *dev, const struct resource *res);
void __iomem *devm_of_iomap(struct device *dev, struct device_node *node, int index,
			    resource_size_t *size);
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void __iomem *addr);
int devm_arch_phys_wc_add(struct device *dev, unsigned long base, unsigned long size);
int devm_arch_io_reserve_memtype_wc(struct device *dev, resource_size_t start,
				    resource_size_t size);
}

/* The release function's own spelling becomes the record's name: devres_alloc(foo_release, size,
   gfp) passes "foo_release". The -1 fills the node argument that devres_alloc_node leaves to the
   caller. */
#define devres_alloc(release, size, gfp) __devres_alloc_node(release, size, gfp, -1, #release)
#define devres_alloc_node(release, size, gfp, nid) __devres_alloc_node(release, size, gfp, nid, #release)
#define devm_add_action(dev, action, data) __devm_add_action(dev, action, data, #action)

/* Adds zeroing to the caller's flags and leaves the rest to devm_kmalloc, so the memory has the
   same lifetime and can be given back early with devm_kfree. */
static inline void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
	return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}

static inline int devm_add_action_or_reset(struct device *dev, void (*action)(void *), void *data)
{
	int ret = devm_add_action(dev, action, data);

	/* A failed registration means nothing will run the action later, so it runs here at once. The
	   caller only returns the error and must not undo the acquisition again, and data must be
	   ready for the action before this call. */
	if (ret)
		action(data);
	return ret;
}
