/* In-kernel tests of the driver model: a test bus whose drivers match the
 * devices whose names start with the driver's name, test devices and
 * drivers that undo themselves at the end of a scope, and file helpers for
 * a sysfs and a devtmpfs mounted by the tests themselves. */
#pragma once

#include <korvu/device.h>
#include <korvu/device/bus.h>
#include <korvu/device/class.h>
#include <korvu/device/driver.h>
#include <korvu/err.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "sysfs_ktest_util.h"

namespace drv_ktest {

inline int match_name_prefix(struct device *dev, const struct device_driver *drv)
{
	return !strncmp(dev_name(dev), drv->name, strlen(drv->name));
}

/* A registered bus for one test; unregistered when it goes. */
class TestBus {
public:
	explicit TestBus(const char *name, bool override = false)
	{
		bus_.name = name;
		bus_.match = match_name_prefix;
		bus_.driver_override = override;
		err_ = bus_register(&bus_);
	}
	~TestBus()
	{
		if (!err_)
			bus_unregister(&bus_);
	}
	TestBus(const TestBus &) = delete;
	TestBus &operator=(const TestBus &) = delete;

	int err() const { return err_; }
	const struct bus_type *bus() const { return &bus_; }
	struct bus_type *mut() { return &bus_; }

private:
	struct bus_type bus_ = {};
	int err_;
};

/* A registered driver; unregistered when it goes. */
class TestDriver {
public:
	TestDriver(const TestBus &bus, const char *name, int (*probe)(struct device *),
		   int (*remove)(struct device *) = nullptr, bool suppress_bind = false)
	{
		drv_.name = name;
		drv_.bus = bus.bus();
		drv_.probe = probe;
		drv_.remove = remove;
		drv_.suppress_bind_attrs = suppress_bind;
		err_ = driver_register(&drv_);
	}
	~TestDriver()
	{
		if (!err_)
			driver_unregister(&drv_);
	}
	TestDriver(const TestDriver &) = delete;
	TestDriver &operator=(const TestDriver &) = delete;

	int err() const { return err_; }
	struct device_driver *drv() { return &drv_; }

private:
	struct device_driver drv_ = {};
	int err_;
};

inline void free_test_device(struct device *dev) { kfree(dev); }

/* A registered device on a bus (or in a class); unregistered when it goes,
 * freed with its last reference. */
class TestDevice {
public:
	TestDevice(const struct bus_type *bus, const char *name, const struct class_ *cls = nullptr,
		   dev_t devt = 0, bool prepare_only = false)
	{
		dev_ = (struct device *)kzalloc(sizeof(*dev_), GFP_KERNEL);
		if (!dev_) {
			err_ = -ENOMEM;
			return;
		}
		device_initialize(dev_);
		dev_->bus = bus;
		dev_->class_ = cls;
		dev_->devt = devt;
		dev_->release = free_test_device;
		err_ = dev_set_name(dev_, "%s", name);
		if (!err_ && !prepare_only)
			add();
	}
	~TestDevice()
	{
		if (!dev_)
			return;
		if (added_)
			device_del(dev_);
		put_device(dev_);
	}
	TestDevice(const TestDevice &) = delete;
	TestDevice &operator=(const TestDevice &) = delete;

	int add()
	{
		err_ = device_add(dev_);
		added_ = !err_;
		return err_;
	}
	void del()
	{
		if (added_)
			device_del(dev_);
		added_ = false;
	}
	int err() const { return err_; }
	struct device *dev() { return dev_; }

private:
	struct device *dev_ = nullptr;
	bool added_ = false;
	int err_ = 0;
};

using sysfs_ktest::read_file;
using sysfs_ktest::write_file;
/* Mounts sysfs (once) and returns where. */
const char *sysfs_dir();

} // namespace drv_ktest
