// The "firmware" directory at the top of sysfs, under which firmware
// interfaces hang their entries.
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include "base.h"

extern "C" {

struct kobject *firmware_kobj;

int __init firmware_init(void)
{
	firmware_kobj = kobject_create_and_add("firmware", nullptr);
	return firmware_kobj ? 0 : -ENOMEM;
}

} // extern "C"
