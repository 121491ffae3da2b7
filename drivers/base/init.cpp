// Bringing the device model up at start-up, in dependency order: the
// device set before buses and classes, the top-level directories before
// anything is registered under them, the buses before the system
// subsystems, memory and nodes before the processors that link to them.
// Runs once from the start-up thread after the other processors are up and
// before the ordinary start-up levels; results are ignored, as a missing
// piece only costs its devices.
//
// The no-op backing device is initialised by its own core start-up call.
#include <korvu/auxiliary_bus.h>
#include <korvu/bug.h>
#include <korvu/container.h>
#include <korvu/cpu.h>
#include <korvu/device.h>
#include <korvu/init.h>
#include <korvu/memory.h>
#include <korvu/node.h>
#include <korvu/platform_device.h>

#include "base.h"

extern "C" {

void __init driver_init(void)
{
	devtmpfs_init();
	devices_init();
	buses_init();
	classes_init();
	firmware_init();
	hypervisor_init();
	platform_bus_init();
	WARN_ON(auxiliary_bus_init());
	memory_dev_init();
	node_dev_init();
	cpu_dev_init();
	container_dev_init();
}

} // extern "C"
