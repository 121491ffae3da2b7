// Until the kernel's own sysfs attributes: the "kernel" directory at the
// top of sysfs (/sys/kernel), under which subsystems hang their own
// directories. Its attribute files and the notes file come with the file
// that creates kernel_kobj with them, which replaces this one, start-up
// call included.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kobject.h>

extern "C" {

__weak struct kobject *kernel_kobj;

static int __init ksysfs_init(void)
{
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	return kernel_kobj ? 0 : -ENOMEM;
}
core_initcall(ksysfs_init);

} // extern "C"
