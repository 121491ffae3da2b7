// The "container" system subsystem: devices that hold other hot-pluggable
// devices. Bringing one on line always succeeds; taking it off line asks
// the container, which may refuse.
#include <korvu/container.h>
#include <korvu/device.h>
#include <korvu/init.h>
#include <korvu/printk.h>

extern "C" {

static int trivial_online(struct device *dev)
{
	return 0;
}

static int container_offline(struct device *dev)
{
	struct container_dev *cdev = to_container_dev(dev);

	return cdev->offline ? cdev->offline(cdev) : 0;
}

const struct bus_type container_subsys = {
	.name = "container",
	.dev_name = "container",
	.online = trivial_online,
	.offline = container_offline,
};

void __init container_dev_init(void)
{
	int ret = subsys_system_register(&container_subsys, nullptr);

	if (ret)
		pr_err("%s() failed: %d\n", __func__, ret);
}

} // extern "C"
