// The clock sources in sysfs: the system bus "clocksource" with its one
// device clocksource0, whose files show the current source and the
// registered ones and take a source to prefer or to unbind.
#include <korvu/clocksource.h>
#include <korvu/device.h>
#include <korvu/device/bus.h>
#include <korvu/init.h>
#include <korvu/printk.h>
#include <korvu/sysfs.h>

extern "C" {

static DEVICE_ATTR_RW(current_clocksource);
static DEVICE_ATTR_WO(unbind_clocksource);
static DEVICE_ATTR_RO(available_clocksource);

static struct attribute *clocksource_attrs[] = {
	&dev_attr_current_clocksource.attr,
	&dev_attr_unbind_clocksource.attr,
	&dev_attr_available_clocksource.attr,
	nullptr,
};
static const struct attribute_group clocksource_group = {.attrs = clocksource_attrs};
static const struct attribute_group *clocksource_groups[] = {&clocksource_group, nullptr};

static const struct bus_type clocksource_subsys = {
	.name = "clocksource",
	.dev_name = "clocksource",
};

struct device device_clocksource = {
	.bus = &clocksource_subsys,
	.id = 0,
	.groups = clocksource_groups,
};

int __init init_clocksource_sysfs(void)
{
	int error = subsys_system_register(&clocksource_subsys, nullptr);

	if (!error)
		error = device_register(&device_clocksource);
	/* Without its device the bus would be an empty directory. */
	if (error)
		bus_unregister(&clocksource_subsys);
	return error;
}

} // extern "C"

device_initcall(init_clocksource_sysfs);
