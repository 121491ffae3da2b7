/* Containers: system devices that hold other hot-pluggable devices and may
 * be taken off line as a whole. */
#pragma once

#include <korvu/device.h>

struct container_dev {
	struct device dev;
	int (*offline)(struct container_dev *cdev);
};

static inline struct container_dev *to_container_dev(struct device *dev)
{
	return container_of(dev, struct container_dev, dev);
}

extern "C" {
extern const struct bus_type container_subsys;
void container_dev_init(void);
}
