/* The registry of MII time-stamping controllers. Entries are added and
 * removed under tstamping_devices_lock, which also covers the channel
 * probes and releases so that a controller cannot leave mid-probe. */
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/guard.h>
#include <korvu/list.h>
#include <korvu/mii_timestamper.h>
#include <korvu/mutex.h>
#include <korvu/slab.h>

struct mii_timestamping_desc {
	struct list_head list;
	struct mii_timestamping_ctrl *ctrl;
	struct device *device;
};

static DEFINE_MUTEX(tstamping_devices_lock);
static LIST_HEAD(mii_timestamping_devices);

extern "C" {

int register_mii_tstamp_controller(struct device *device, struct mii_timestamping_ctrl *ctrl)
{
	auto *desc = (struct mii_timestamping_desc *)kzalloc(sizeof(struct mii_timestamping_desc), GFP_KERNEL);

	if (!desc)
		return -ENOMEM;
	INIT_LIST_HEAD(&desc->list);
	desc->ctrl = ctrl;
	desc->device = device;

	Guard<struct mutex> guard(&tstamping_devices_lock);
	list_add_tail(&desc->list, &mii_timestamping_devices);
	return 0;
}

void unregister_mii_tstamp_controller(struct device *device)
{
	struct mii_timestamping_desc *desc;

	Guard<struct mutex> guard(&tstamping_devices_lock);
	list_for_each_entry(desc, &mii_timestamping_devices, list) {
		if (desc->device == device) {
			list_del_init(&desc->list);
			kfree(desc);
			return;
		}
	}
}

struct mii_timestamper *register_mii_timestamper(struct fwnode_handle *node, unsigned int port)
{
	struct mii_timestamping_desc *desc;

	Guard<struct mutex> guard(&tstamping_devices_lock);
	list_for_each_entry(desc, &mii_timestamping_devices, list) {
		if (desc->device->fwnode != node)
			continue;
		struct mii_timestamper *mii_ts = desc->ctrl->probe_channel(desc->device, port);
		if (!IS_ERR(mii_ts)) {
			mii_ts->device = desc->device;
			get_device(desc->device);
		}
		return mii_ts;
	}
	/* The controller may yet appear: the caller tries again later. */
	return (struct mii_timestamper *)ERR_PTR(-EPROBE_DEFER);
}

void unregister_mii_timestamper(struct mii_timestamper *mii_ts)
{
	struct mii_timestamping_desc *desc;

	if (!mii_ts)
		return;
	/* A stamper a PHY driver set up itself is its own business. */
	if (!mii_ts->device)
		return;

	Guard<struct mutex> guard(&tstamping_devices_lock);
	list_for_each_entry(desc, &mii_timestamping_devices, list) {
		if (desc->device == mii_ts->device) {
			desc->ctrl->release_channel(desc->device, mii_ts);
			put_device(desc->device);
			return;
		}
	}
}

} // extern "C"
