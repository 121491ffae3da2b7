/* The ISA bus: a driver names how many devices it may serve and the bus
 * creates them, numbered, for that driver alone to match and probe. */
#pragma once

#include <korvu/device.h>

struct isa_driver {
	int (*match)(struct device *dev, unsigned int id);
	int (*probe)(struct device *dev, unsigned int id);
	void (*remove)(struct device *dev, unsigned int id);
	void (*shutdown)(struct device *dev, unsigned int id);
	int (*suspend)(struct device *dev, unsigned int id, pm_message_t state);
	int (*resume)(struct device *dev, unsigned int id);

	struct device_driver driver;
	struct device *devices; /* the driver's devices, newest first */
};

#define to_isa_driver(x) container_of((x), struct isa_driver, driver)

extern "C" {
extern struct device isa_bus;
extern const struct bus_type isa_bus_type;

int isa_register_driver(struct isa_driver *isa_driver, unsigned int ndev);
void isa_unregister_driver(struct isa_driver *isa_driver);
}
