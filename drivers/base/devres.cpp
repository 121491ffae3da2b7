// Resources owned by a device and released with it.
//
// Provisional: the list of records with their release functions only,
// without the groups and the debugging trace of the device model.
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>

struct devres {
	struct list_head entry;
	dr_release_t release;
	const char *name;
	unsigned long long data[]; /* aligned for any payload */
};

static struct devres *to_devres(void *res) { return container_of(res, struct devres, data); }

extern "C" {

void device_initialize_devres(struct device *dev)
{
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
}

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
	struct devres *dr;

	if (size > KMALLOC_MAX_SIZE - sizeof(*dr))
		return nullptr;
	dr = (struct devres *)kmalloc(sizeof(*dr) + size, gfp | __GFP_ZERO);
	if (!dr)
		return nullptr;
	INIT_LIST_HEAD(&dr->entry);
	dr->release = release;
	dr->name = name;
	return dr->data;
}

void devres_add(struct device *dev, void *res)
{
	struct devres *dr = to_devres(res);
	SpinLockIrqSave guard(&dev->devres_lock);

	list_add_tail(&dr->entry, &dev->devres_head);
}

void devres_free(void *res)
{
	if (res)
		kfree(to_devres(res));
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	struct devres *found = nullptr, *dr;
	{
		SpinLockIrqSave guard(&dev->devres_lock);

		list_for_each_entry_reverse(dr, &dev->devres_head, entry) {
			if (dr->release == release && (!match || match(dev, dr->data, match_data))) {
				list_del_init(&dr->entry);
				found = dr;
				break;
			}
		}
	}
	if (!found)
		return -ENOENT;
	found->release(dev, found->data);
	kfree(found);
	return 0;
}

int devres_release_all(struct device *dev)
{
	int n = 0;

	for (;;) {
		struct devres *dr = nullptr;
		{
			SpinLockIrqSave guard(&dev->devres_lock);

			if (!list_empty(&dev->devres_head)) {
				dr = list_last_entry(&dev->devres_head, struct devres, entry);
				list_del_init(&dr->entry);
			}
		}
		if (!dr)
			return n;
		dr->release(dev, dr->data);
		kfree(dr);
		n++;
	}
}

} // extern "C"
