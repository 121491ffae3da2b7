// The device-number map: which probe serves a device number.
//
// Each map has 255 chains, indexed by major number modulo 255. A mapped
// range is entered once in the chain of every major it covers; a chain is
// kept sorted by range size, smallest first, so that the first entry that
// contains a number is the most specific one. Every chain ends with the
// catch-all entry, whose range covers everything and whose probe is the
// map's base probe.
//
// The creator's mutex guards every chain. Probes run without it, kept
// alive only by the owner module's reference: a mapping may be removed
// while its probe runs.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kdev_t.h>
#include <korvu/kobj_map.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/slab.h>

namespace {
constexpr unsigned int kChains = 255;
}

struct kobj_map {
	struct probe {
		struct probe *next;
		dev_t dev;
		unsigned long range;
		struct module *owner;
		kobj_probe_t *get;
		int (*lock)(dev_t, void *);
		void *data;
	} *probes[kChains];
	struct mutex *lock;
};

using probe = kobj_map::probe;

// Majors a range touches, one chain entry each; never more than there are
// chains.
static unsigned int majors_spanned(dev_t dev, unsigned long range)
{
	unsigned long n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;

	return n > kChains ? kChains : (unsigned int)n;
}

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
	     kobj_probe_t *probe_fn, int (*lock)(dev_t, void *), void *data)
{
	if (!range)
		return 0;

	unsigned int n = majors_spanned(dev, range);
	unsigned int index = MAJOR(dev);
	probe *p = (probe *)kmalloc_array(n, sizeof(probe), GFP_KERNEL);

	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++) {
		p[i].next = nullptr;
		p[i].owner = module;
		p[i].get = probe_fn;
		p[i].lock = lock;
		p[i].dev = dev;
		p[i].range = range;
		p[i].data = data;
	}

	Guard<struct mutex> guard(domain->lock);
	for (unsigned int i = 0; i < n; i++, index++) {
		probe **s = &domain->probes[index % kChains];

		// Before the first entry that is not smaller: equal ranges put
		// the newest first, and the catch-all stays last.
		while (*s && (*s)->range < range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
	if (!range)
		return;

	unsigned int n = majors_spanned(dev, range);
	unsigned int index = MAJOR(dev);
	probe *found = nullptr;

	mutex_lock(domain->lock);
	for (unsigned int i = 0; i < n; i++, index++) {
		for (probe **s = &domain->probes[index % kChains]; *s; s = &(*s)->next) {
			probe *p = *s;

			if (p->dev == dev && p->range == range) {
				*s = p->next;
				if (!found)
					found = p;
				break;
			}
		}
	}
	mutex_unlock(domain->lock);
	// The first entry found heads the array the whole mapping lives in.
	kfree(found);
}

struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
	unsigned long best = ~0UL;

retry:
	mutex_lock(domain->lock);
	for (probe *p = domain->probes[MAJOR(dev) % kChains]; p; p = p->next) {
		if (p->dev > dev || p->dev + p->range - 1 < dev)
			continue;
		// The chain is sorted: nothing more specific follows.
		if (p->range - 1 >= best)
			break;
		if (!try_module_get(p->owner))
			continue;

		struct module *owner = p->owner;
		kobj_probe_t *get = p->get;
		void *data = p->data;

		best = p->range - 1;
		*index = dev - p->dev;
		if (p->lock && p->lock(dev, data) < 0) {
			module_put(owner);
			continue;
		}
		mutex_unlock(domain->lock);

		struct kobject *kobj = get(dev, index, data);

		module_put(owner);
		if (kobj)
			return kobj;
		// The probe may have mapped a smaller range (a module loaded
		// for the number): walk again, trying only smaller ranges.
		goto retry;
	}
	mutex_unlock(domain->lock);
	return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
	struct kobj_map *p = (struct kobj_map *)kzalloc(sizeof(struct kobj_map), GFP_KERNEL);
	probe *base = (probe *)kzalloc(sizeof(probe), GFP_KERNEL);

	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	base->dev = 1;
	base->range = ~0UL;
	base->get = base_probe;
	for (unsigned int i = 0; i < kChains; i++)
		p->probes[i] = base;
	p->lock = lock;
	return p;
}
