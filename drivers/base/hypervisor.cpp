// The "hypervisor" directory at the top of sysfs, under which hypervisor
// interfaces hang their entries.
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include "base.h"

extern "C" {

struct kobject *hypervisor_kobj;

int __init hypervisor_init(void)
{
	hypervisor_kobj = kobject_create_and_add("hypervisor", nullptr);
	return hypervisor_kobj ? 0 : -ENOMEM;
}

} // extern "C"
