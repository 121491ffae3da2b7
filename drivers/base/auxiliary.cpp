// The auxiliary bus. Devices are named "module.part.id" and drivers list
// the "module.part" prefixes they serve; everything before the device
// name's last dot must equal an entry exactly.
#include <korvu/auxiliary_bus.h>
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

extern "C" {

static const struct auxiliary_device_id *auxiliary_match_id(const struct auxiliary_device_id *id,
							    const struct auxiliary_device *auxdev)
{
	const char *name = dev_name(&auxdev->dev);
	const char *p = strrchr(name, '.');

	if (!p)
		return nullptr;
	for (size_t len = p - name; id->name[0]; id++) {
		if (strlen(id->name) == len && !strncmp(name, id->name, len))
			return id;
	}
	return nullptr;
}

static int auxiliary_match(struct device *dev, const struct device_driver *drv)
{
	return !!auxiliary_match_id(to_auxiliary_drv(drv)->id_table, to_auxiliary_dev(dev));
}

static int auxiliary_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	const char *name = dev_name(dev);
	const char *p = strrchr(name, '.');

	return add_uevent_var(env, "MODALIAS=%s%.*s", AUXILIARY_MODULE_PREFIX,
			      p ? (int)(p - name) : (int)strlen(name), name);
}

static int auxiliary_bus_probe(struct device *dev)
{
	struct auxiliary_driver *auxdrv = to_auxiliary_drv(dev->driver);
	struct auxiliary_device *auxdev = to_auxiliary_dev(dev);

	return auxdrv->probe(auxdev, auxiliary_match_id(auxdrv->id_table, auxdev));
}

static void auxiliary_bus_remove(struct device *dev)
{
	struct auxiliary_driver *auxdrv = to_auxiliary_drv(dev->driver);

	if (auxdrv->remove)
		auxdrv->remove(to_auxiliary_dev(dev));
}

static void auxiliary_bus_shutdown(struct device *dev)
{
	struct auxiliary_driver *auxdrv;

	if (!dev->driver)
		return;
	auxdrv = to_auxiliary_drv(dev->driver);
	if (auxdrv->shutdown)
		auxdrv->shutdown(to_auxiliary_dev(dev));
}

const struct bus_type auxiliary_bus_type = {
	.name = "auxiliary",
	.match = auxiliary_match,
	.uevent = auxiliary_uevent,
	.probe = auxiliary_bus_probe,
	.remove = auxiliary_bus_remove,
	.shutdown = auxiliary_bus_shutdown,
};

int auxiliary_device_init(struct auxiliary_device *auxdev)
{
	struct device *dev = &auxdev->dev;

	if (!dev->parent) {
		pr_err("%s:%s: auxiliary_device has a NULL dev->parent\n", "auxiliary", __func__);
		return -EINVAL;
	}
	if (!auxdev->name) {
		pr_err("%s:%s: auxiliary_device has a NULL name\n", "auxiliary", __func__);
		return -EINVAL;
	}
	dev->bus = &auxiliary_bus_type;
	device_initialize(dev);
	mutex_init(&auxdev->sysfs.lock);
	return 0;
}

int __auxiliary_device_add(struct auxiliary_device *auxdev, const char *modname)
{
	struct device *dev = &auxdev->dev;
	int ret;

	if (!modname) {
		dev_err(dev, "auxiliary device modname is NULL\n");
		return -EINVAL;
	}
	ret = dev_set_name(dev, "%s.%s.%d", modname, auxdev->name, auxdev->id);
	if (ret) {
		dev_err(dev, "auxiliary device dev_set_name failed: %d\n", ret);
		return ret;
	}
	ret = device_add(dev);
	if (ret)
		dev_err(dev, "adding auxiliary device failed!: %d\n", ret);
	return ret;
}

int __auxiliary_driver_register(struct auxiliary_driver *auxdrv, struct module *owner,
				const char *modname)
{
	char *name;
	int ret;

	if (WARN_ON(!auxdrv->probe) || WARN_ON(!auxdrv->id_table))
		return -EINVAL;

	if (auxdrv->name)
		name = kasprintf(GFP_KERNEL, "%s.%s", modname, auxdrv->name);
	else
		name = kasprintf(GFP_KERNEL, "%s", modname);
	if (!name)
		return -ENOMEM;

	auxdrv->driver.name = name;
	auxdrv->driver.owner = owner;
	auxdrv->driver.bus = &auxiliary_bus_type;
	auxdrv->driver.mod_name = modname;
	ret = driver_register(&auxdrv->driver);
	if (ret) {
		kfree(name);
		auxdrv->driver.name = nullptr;
	}
	return ret;
}

void auxiliary_driver_unregister(struct auxiliary_driver *auxdrv)
{
	driver_unregister(&auxdrv->driver);
	kfree(auxdrv->driver.name);
	auxdrv->driver.name = nullptr;
}

struct auxiliary_device *auxiliary_find_device(struct device *start, const void *data,
					       int (*match)(struct device *dev, const void *data))
{
	struct device *dev = bus_find_device(&auxiliary_bus_type, start, data, match);

	return dev ? to_auxiliary_dev(dev) : nullptr;
}

static struct attribute *auxiliary_irq_attrs[] = {
	nullptr,
};

static const struct attribute_group auxiliary_irq_group = {
	.name = "irqs",
	.attrs = auxiliary_irq_attrs,
};

static int auxiliary_irq_dir_prepare(struct auxiliary_device *auxdev)
{
	int ret = 0;

	mutex_lock(&auxdev->sysfs.lock);
	if (!auxdev->sysfs.irq_dir_exists) {
		ret = devm_device_add_group(&auxdev->dev, &auxiliary_irq_group);
		if (!ret) {
			auxdev->sysfs.irq_dir_exists = true;
			xa_init(&auxdev->sysfs.irqs);
		}
	}
	mutex_unlock(&auxdev->sysfs.lock);
	return ret;
}

int auxiliary_device_sysfs_irq_add(struct auxiliary_device *auxdev, int irq)
{
	struct auxiliary_irq_info *info;
	struct device *dev = &auxdev->dev;
	int ret;

	ret = auxiliary_irq_dir_prepare(auxdev);
	if (ret)
		return ret;

	info = (struct auxiliary_irq_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	snprintf(info->name, sizeof(info->name), "%d", irq);

	ret = xa_insert(&auxdev->sysfs.irqs, irq, info, GFP_KERNEL);
	if (ret)
		goto err_free;

	info->sysfs_attr.attr.name = info->name;
	ret = sysfs_add_file_to_group(&dev->kobj, &info->sysfs_attr.attr, auxiliary_irq_group.name);
	if (ret)
		goto err_erase;
	return 0;

err_erase:
	xa_erase(&auxdev->sysfs.irqs, irq);
err_free:
	kfree(info);
	return ret;
}

void auxiliary_device_sysfs_irq_remove(struct auxiliary_device *auxdev, int irq)
{
	struct auxiliary_irq_info *info = nullptr;
	struct device *dev = &auxdev->dev;

	if (auxdev->sysfs.irq_dir_exists)
		info = (struct auxiliary_irq_info *)xa_load(&auxdev->sysfs.irqs, irq);
	if (!info) {
		dev_err(&auxdev->dev, "IRQ %d doesn't exist\n", irq);
		return;
	}
	sysfs_remove_file_from_group(&dev->kobj, &info->sysfs_attr.attr, auxiliary_irq_group.name);
	xa_erase(&auxdev->sysfs.irqs, irq);
	kfree(info);
}

int __init auxiliary_bus_init(void)
{
	return bus_register(&auxiliary_bus_type);
}

} // extern "C"
