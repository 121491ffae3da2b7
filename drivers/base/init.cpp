// Bringing the device model up at start-up, in dependency order: the
// device set before buses and classes, the top-level directories before
// anything is registered under them. Runs once from the start-up thread
// after the other processors are up and before the ordinary start-up
// levels; results are ignored, as a missing piece only costs its devices.
//
// The no-op backing device is initialised by its own core start-up call;
// the platform and auxiliary buses, memory-block, node and container
// devices are brought up here as they appear.
#include <korvu/cpu.h>
#include <korvu/device.h>
#include <korvu/init.h>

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
	cpu_dev_init();
}

} // extern "C"
