// Managed requests of resources: released when the requesting device's
// driver detaches.
//
// Until the resource tree's managed helpers: the request of a whole
// resource alone, recorded on the device's managed-resource list.
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/ioport.h>

static void devm_resource_release(struct device *dev, void *ptr)
{
	struct resource **r = (struct resource **)ptr;

	release_resource(*r);
}

extern "C" int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res)
{
	struct resource *conflict, **ptr;

	ptr = (struct resource **)devres_alloc(devm_resource_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	*ptr = new_res;
	conflict = request_resource_conflict(root, new_res);
	if (conflict) {
		dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_res, conflict->name, conflict);
		devres_free(ptr);
		return -EBUSY;
	}
	devres_add(dev, ptr);
	return 0;
}
