/* The device-number map: ranges of device numbers, each served by a probe
 * that returns the kernel object behind a number. */
#pragma once

#include <korvu/types.h>

struct kobject;
struct module;
struct mutex;
struct kobj_map;

typedef struct kobject *kobj_probe_t(dev_t dev, int *index, void *data);

extern "C" {
/* A new map whose numbers all fall through to base_probe until ranges are
 * mapped; lock is the creator's mutex, taken around every chain walk. */
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
	     kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
}
