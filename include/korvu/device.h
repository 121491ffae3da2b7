/* Devices.
 *
 * Provisional: a device is its name, its parent and its managed
 * resources; the device model brings buses, drivers and the kobject. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/list.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

struct device {
	struct device *parent;
	const char *init_name;
	/* Managed resources, released newest first. */
	spinlock_t devres_lock;
	struct list_head devres_head;
};

typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

extern "C" {
void device_initialize_devres(struct device *dev);
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name);
void devres_add(struct device *dev, void *res);
void devres_free(void *res);
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
/* Runs and frees every managed resource of dev; the count released. */
int devres_release_all(struct device *dev);
}

#define devres_alloc(release, size, gfp) __devres_alloc_node(release, size, gfp, -1, #release)
