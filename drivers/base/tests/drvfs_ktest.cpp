// In-kernel tests of what buses, drivers and classes show in sysfs, and of
// the device nodes devtmpfs makes for devices with a number. The tests
// mount sysfs and devtmpfs themselves.
#include <korvu/cpu_vuln.h>
#include <korvu/crash_core.h>
#include <korvu/device.h>
#include <korvu/percpu.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/init_syscalls.h>
#include <korvu/kdev_t.h>
#include <korvu/kstrtox.h>
#include <korvu/node.h>
#include <korvu/ktest.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/sysfs.h>
#include <korvu/workqueue.h>

#include "drv_fixture.h"

using namespace drv_ktest;

namespace {

// Shared by all drivers that use counting_probe, so a test sets it to zero once its drivers are
// registered and then counts the binds it causes itself.
int probes;

// Returning 0 accepts the device, so a bind through this probe succeeds. The count shows whether
// the driver core got as far as probing.
int counting_probe(struct device *dev)
{
	probes++;
	return 0;
}

// The format must take three strings: the mount point, a and b. Most callers end it in "%s%s" and
// leave b empty, so "%s/bus/%s%s" with "ktbus_fs" gives "/kt-sys/bus/ktbus_fs".
bool exists(const char *fmt, const char *a, const char *b = "")
{
	char path[160];
	struct kstat st;

	snprintf(path, sizeof(path), fmt, sysfs_dir(), a, b);
	// Links are not followed, so a sysfs link counts by its own presence, whatever its target. A
	// stat failure of whatever kind reads as "not there".
	return init_stat(path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Gives back what write_file returns, which the tests compare with the length of the text, newline
// included, or with a negative errno.
ssize_t bus_write(const char *bus, const char *file, const char *text)
{
	char path[160];

	snprintf(path, sizeof(path), "%s/bus/%s/%s", sysfs_dir(), bus, file);
	return write_file(path, text);
}

// The text sits in one static buffer, so the next call overwrites it: compare or copy a result
// before reading another file. A failed read gives "(error)" instead of the buffer, so that text
// left by an earlier read cannot pass for a fresh one.
const char *bus_read(const char *bus, const char *file)
{
	static char buf[64];
	char path[160];

	snprintf(path, sizeof(path), "%s/bus/%s/%s", sysfs_dir(), bus, file);
	if (read_file(path, buf, sizeof(buf)) < 0)
		return "(error)";
	return buf;
}

// The first read of the "value" file in bus_and_driver_files expects this 7.
int bus_value = 7;

ssize_t value_show(const struct bus_type *bus, char *buf) { return sysfs_emit(buf, "%d\n", bus_value); }

// Returning count tells the writer that the whole text was taken. Text that does not parse as a
// decimal int returns the parse error and leaves bus_value as it was.
ssize_t value_store(const struct bus_type *bus, const char *buf, size_t count)
{
	int v, err = kstrtoint(buf, 10, &v);

	if (err)
		return err;
	bus_value = v;
	return count;
}
// Builds bus_attr_value from value_show and value_store by their names, so renaming either
// function breaks this line.
BUS_ATTR_RW(value);

} // namespace

// Follows one device through the bus's control files: unbound, bound by name, unbound, then
// offered again. The objects go in reverse order of declaration, so the devices leave before the
// drivers and the drivers before the bus.
KTEST(drvfs, bus_and_driver_files)
{
	// The path helpers print sysfs_dir() with "%s", so a failed mount has to end the test before
	// the first of them runs.
	KTEST_ASSERT(t, sysfs_dir());
	TestBus bus("ktbus_fs");
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	TestDriver drv(bus, "fsd", counting_probe);
	// Registered with suppress_bind set, which must keep "bind" and "unbind" out of its directory
	// while "uevent" stays usable.
	TestDriver quiet(bus, "quiet", counting_probe, nullptr, true);
	KTEST_ASSERT_EQ(t, drv.err(), 0);
	probes = 0;

	KTEST_EXPECT(t, exists("%s/bus/%s%s", "ktbus_fs"));
	KTEST_EXPECT(t, exists("%s/bus/ktbus_fs/%s%s", "devices"));
	KTEST_EXPECT(t, exists("%s/bus/ktbus_fs/drivers/%s%s", "fsd/bind"));
	KTEST_EXPECT(t, exists("%s/bus/ktbus_fs/drivers/%s%s", "fsd/uevent"));
	KTEST_EXPECT(t, !exists("%s/bus/ktbus_fs/drivers/%s%s", "quiet/bind"));
	KTEST_EXPECT(t, !exists("%s/bus/ktbus_fs/drivers/%s%s", "quiet/unbind"));

	/* With auto-probing off a new device stays unbound... */
	KTEST_EXPECT_STREQ(t, bus_read("ktbus_fs", "drivers_autoprobe"), "1\n");
	// The result is the number of bytes taken: "0\n" is 2.
	KTEST_EXPECT_EQ(t, bus_write("ktbus_fs", "drivers_autoprobe", "0\n"), 2);
	KTEST_EXPECT_STREQ(t, bus_read("ktbus_fs", "drivers_autoprobe"), "0\n");
	// Created after auto-probing went off. The bus matches on name prefixes, so "fsd0" would
	// otherwise bind to "fsd" on registration. "zz0" matches neither driver.
	TestDevice dev(bus.bus(), "fsd0");
	TestDevice other(bus.bus(), "zz0");
	KTEST_ASSERT_EQ(t, dev.err(), 0);
	KTEST_EXPECT_EQ(t, dev.dev()->driver, nullptr);
	KTEST_EXPECT(t, exists("%s/bus/ktbus_fs/devices/%s%s", "fsd0"));
	KTEST_EXPECT(t, exists("%s/bus/ktbus_fs/devices/%s%s", "fsd0/subsystem"));

	/* ...until it is bound by name through "bind". */
	KTEST_EXPECT_EQ(t, bus_write("ktbus_fs", "drivers/fsd/bind", "nosuch\n"), -ENODEV);
	// This device is on the bus, but its name does not start with "fsd", so the match refuses it
	// with the same error as an unknown name.
	KTEST_EXPECT_EQ(t, bus_write("ktbus_fs", "drivers/fsd/bind", "zz0\n"), -ENODEV);
	KTEST_EXPECT_EQ(t, bus_write("ktbus_fs", "drivers/fsd/bind", "fsd0\n"), 5);
	KTEST_EXPECT_EQ(t, dev.dev()->driver, drv.drv());
	// One probe in all: the two refused names above must not have reached the driver.
	KTEST_EXPECT_EQ(t, probes, 1);
	KTEST_EXPECT(t, exists("%s/bus/ktbus_fs/drivers/fsd/%s%s", "fsd0"));
	KTEST_EXPECT(t, exists("%s/bus/ktbus_fs/devices/%s%s", "fsd0/driver"));

	KTEST_EXPECT_EQ(t, bus_write("ktbus_fs", "drivers/quiet/uevent", "change"), 6);
	// Written without a newline, hence 4 where "fsd0\n" gave 5; both spellings must name the same
	// device.
	KTEST_EXPECT_EQ(t, bus_write("ktbus_fs", "drivers/fsd/unbind", "fsd0"), 4);
	KTEST_EXPECT_EQ(t, dev.dev()->driver, nullptr);
	KTEST_EXPECT(t, !exists("%s/bus/ktbus_fs/devices/%s%s", "fsd0/driver"));
	// The device no longer has a driver, so a second unbind finds nothing to release.
	KTEST_EXPECT_EQ(t, bus_write("ktbus_fs", "drivers/fsd/unbind", "fsd0"), -ENODEV);

	/* "drivers_probe" offers one named device to the bus. */
	KTEST_EXPECT_EQ(t, bus_write("ktbus_fs", "drivers_probe", "nosuch"), -ENODEV);
	// Auto-probing is still off here, so the binding checked next can come from this write alone.
	KTEST_EXPECT_EQ(t, bus_write("ktbus_fs", "drivers_probe", "fsd0\n"), 5);
	KTEST_EXPECT_EQ(t, dev.dev()->driver, drv.drv());

	KTEST_EXPECT_EQ(t, bus_write("ktbus_fs", "drivers_autoprobe", "yes"), 3);
	KTEST_EXPECT_STREQ(t, bus_read("ktbus_fs", "drivers_autoprobe"), "1\n");

	/* Files of the bus's own. */
	KTEST_ASSERT_EQ(t, bus_create_file(bus.bus(), &bus_attr_value), 0);
	KTEST_EXPECT_STREQ(t, bus_read("ktbus_fs", "value"), "7\n");
	KTEST_EXPECT_EQ(t, bus_write("ktbus_fs", "value", "42"), 2);
	KTEST_EXPECT_STREQ(t, bus_read("ktbus_fs", "value"), "42\n");
	// Removed while the bus is still registered; the bus itself goes at the end of the test.
	bus_remove_file(bus.bus(), &bus_attr_value);
	KTEST_EXPECT(t, !exists("%s/bus/ktbus_fs/%s%s", "value"));
}

KTEST(drvfs, bus_directory_goes_with_the_bus)
{
	KTEST_ASSERT(t, sysfs_dir());
	{
		// The inner scope ends the bus's life before the last check, which needs its directory
		// gone.
		TestBus bus("ktbus_gone");
		KTEST_ASSERT_EQ(t, bus.err(), 0);
		KTEST_EXPECT(t, exists("%s/bus/%s%s", "ktbus_gone"));
		KTEST_EXPECT(t, bus_is_registered(bus.bus()));
	}
	KTEST_EXPECT(t, !exists("%s/bus/%s%s", "ktbus_gone"));
}

namespace {

// One call of driver_set_override and what must remain after it. A null stored means the override
// ends up cleared; the length is separate from the text so that a case can hold an embedded NUL or
// a null pointer.
struct OverrideCase {
	const char *text;
	size_t len;
	int ret;
	const char *stored;
};

} // namespace

KTEST(drvfs, driver_override)
{
	// Static to keep 4096 bytes off the kernel stack. The table below holds just its address, so
	// filling it after the table is set up still works.
	static char page[4096];
	static const OverrideCase cases[] = {
		{"name\n", 5, 0, "name"},
		{"name\nmore", 9, 0, "name"},
		{"\n", 1, 0, nullptr},
		{"", 0, 0, nullptr},
		{"na\0me", 5, 0, "na"},
		{page, 4095, -EINVAL, "keep"},
		{nullptr, 3, -EINVAL, "keep"},
	};
	KTEST_ASSERT(t, sysfs_dir());
	// The true sets driver_override on the bus, which the device's file of that name, used at the
	// end, depends on.
	TestBus bus("ktbus_ov", true);
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	TestDevice dev(bus.bus(), "ov0");
	KTEST_ASSERT_EQ(t, dev.err(), 0);
	// Fills 4095 bytes and leaves the last one zero, so the oversized case is still a terminated
	// string and is refused for its length.
	memset(page, 'x', sizeof(page) - 1);

	for (const OverrideCase &c : cases) {
		const char **o = &dev.dev()->driver_override.name;

		// Each case starts from a known "keep": a refused call must leave it in place, and a
		// clearing call must visibly remove it.
		KTEST_ASSERT_EQ(t, driver_set_override(dev.dev(), o, "keep", 4), 0);
		KTEST_EXPECT_EQ(t, driver_set_override(dev.dev(), o, c.text, c.len), c.ret);
		if (c.stored)
			KTEST_EXPECT_STREQ(t, *o, c.stored);
		else
			KTEST_EXPECT_EQ(t, *o, nullptr);
	}

	/* The file reads "(null)" when unset and keeps a name. */
	char path[160], buf[64];
	snprintf(path, sizeof(path), "%s/bus/ktbus_ov/devices/ov0/driver_override", sysfs_dir());
	// A lone newline counts as one byte taken and clears the override, as in the table's "\n"
	// case.
	KTEST_EXPECT_EQ(t, write_file(path, "\n"), 1);
	KTEST_EXPECT_GT(t, read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "(null)\n");
	KTEST_EXPECT_EQ(t, write_file(path, "drvname\n"), 8);
	KTEST_EXPECT_GT(t, read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "drvname\n");
}

namespace {

// Counts of the class interface's callbacks, zeroed in the test before the interface is
// registered.
int added, removed;

int iface_add(struct device *dev)
{
	added++;
	return 0;
}

void iface_remove(struct device *dev) { removed++; }

// The data pointer is the caller's int. Returning 0 keeps the walk going; another value would end
// it early.
int count_member(struct device *dev, void *data)
{
	(*(int *)data)++;
	return 0;
}

// Compares whole names, unlike the bus's prefix match, so "ktc1" cannot find a "ktc10".
int match_devname(struct device *dev, const void *name) { return !strcmp(dev_name(dev), (const char *)name); }

const struct device_type special_type = {.name = "special"};

// Its result does not matter: the test needs a class with a namespace callback but no namespace
// type.
const void *some_namespace(const struct device *dev) { return nullptr; }

} // namespace

KTEST(drvfs, class_devices_and_links)
{
	// Announced before the cause, which is the very last call of this test.
	ktest_expect_warnings(t, 1); /* iterating a class that never registered */
	KTEST_ASSERT(t, sysfs_dir());
	struct class_ *cls = class_create("ktclass");
	KTEST_ASSERT(t, !IS_ERR(cls));
	KTEST_EXPECT(t, exists("%s/class/%s%s", "ktclass"));

	struct device *a = device_create(cls, nullptr, 0, nullptr, "ktc%d", 0);
	KTEST_ASSERT(t, !IS_ERR(a));
	// The device above already exists, so registering the interface must report it at once and
	// bring added to 1.
	added = removed = 0;
	struct class_interface iface = {};
	iface.class_ = cls;
	iface.add_dev = iface_add;
	iface.remove_dev = iface_remove;
	KTEST_ASSERT_EQ(t, class_interface_register(&iface), 0);
	KTEST_EXPECT_EQ(t, added, 1);

	/* Members added later reach the interface too. */
	TestDevice b(nullptr, "ktc1", cls, 0, true);
	// The device was only prepared by its constructor, so the type can be set before add() makes
	// it visible to the class and the interface.
	b.dev()->type = &special_type;
	KTEST_ASSERT_EQ(t, b.add(), 0);
	KTEST_EXPECT_EQ(t, added, 2);

	KTEST_EXPECT(t, exists("%s/class/ktclass/%s%s", "ktc0"));
	KTEST_EXPECT(t, exists("%s/class/ktclass/%s%s", "ktc1"));
	KTEST_EXPECT(t, exists("%s/class/ktclass/%s%s", "ktc0/subsystem"));

	int n = 0;
	KTEST_EXPECT_EQ(t, class_for_each_device(cls, nullptr, &n, count_member), 0);
	KTEST_EXPECT_EQ(t, n, 2);

	/* Only the iterator filters by type. */
	struct class_dev_iter iter;
	class_dev_iter_init(&iter, cls, nullptr, &special_type);
	// The first device has no such type and is skipped, so the walk gives this one and then null.
	KTEST_EXPECT_EQ(t, class_dev_iter_next(&iter), b.dev());
	KTEST_EXPECT_EQ(t, class_dev_iter_next(&iter), nullptr);
	class_dev_iter_exit(&iter);

	struct device *found = class_find_device(cls, nullptr, "ktc1", match_devname);
	KTEST_EXPECT_EQ(t, found, b.dev());
	// The find returns the device with a reference held; without this put it would never be freed.
	put_device(found);

	/* A compatibility directory holds links only. */
	struct class_compat *compat = class_compat_register("ktcompat");
	KTEST_ASSERT(t, compat);
	// Makes two links: "ktc0" in the compatibility directory, and "device" in ktc0's own
	// directory, pointing at the second device. Removal must be given the same pair.
	KTEST_EXPECT_EQ(t, class_compat_create_link(compat, a, b.dev()), 0);
	KTEST_EXPECT(t, exists("%s/class/ktcompat/%s%s", "ktc0"));
	KTEST_EXPECT(t, exists("%s/class/ktclass/%s%s", "ktc0/device"));
	class_compat_remove_link(compat, a, b.dev());
	KTEST_EXPECT(t, !exists("%s/class/ktcompat/%s%s", "ktc0"));
	class_compat_unregister(compat);
	KTEST_EXPECT(t, !exists("%s/class/%s%s", "ktcompat"));

	// Deleted while the interface is registered, so removed goes to 1. It also clears added_,
	// which leaves the destructor with just the reference to drop.
	b.del();
	KTEST_EXPECT_EQ(t, removed, 1);
	KTEST_EXPECT(t, !exists("%s/class/ktclass/%s%s", "ktc1"));
	class_interface_unregister(&iface);
	// Unregistering the interface reports the member still in the class, which takes the count
	// from 1 to 2.
	KTEST_EXPECT_EQ(t, removed, 2);

	device_unregister(a);
	class_destroy(cls);
	KTEST_EXPECT(t, !exists("%s/class/%s%s", "ktclass"));

	/* Empty and error pointers are ignored; a namespace needs its
	 * type. */
	class_destroy(nullptr);
	class_destroy((struct class_ *)ERR_PTR(-ENOMEM));
	static struct class_ half = {};
	half.name = "kthalf";
	half.namespace_ = some_namespace;
	KTEST_EXPECT_EQ(t, class_register(&half), -EINVAL);
	KTEST_EXPECT(t, !exists("%s/class/%s%s", "kthalf"));
	// The class was refused above, so walking it gives -EINVAL and the one warning announced at
	// the top.
	KTEST_EXPECT_EQ(t, class_for_each_device(&half, nullptr, &n, count_member), -EINVAL);
}

namespace {

// Success is remembered, failure is not, so a later call tries again. The mkdir result is ignored
// because the directory may exist from an earlier try; if it is really missing, the mount fails.
const char *devtmpfs_dir()
{
	static bool mounted;

	if (!mounted) {
		init_mkdir("/kt-dev", 0755);
		mounted = !init_mount("devtmpfs", "/kt-dev", "devtmpfs", 0, nullptr);
	}
	return mounted ? "/kt-dev" : nullptr;
}

// Returns the errno itself, unlike exists(), so that a test can insist on -ENOENT instead of
// accepting any failure.
int node_stat(const char *name, struct kstat *st)
{
	char path[128];

	snprintf(path, sizeof(path), "%s/%s", devtmpfs_dir(), name);
	return init_stat(path, st, AT_SYMLINK_NOFOLLOW);
}

// The mode pointer can be null, hence the check. Returning null leaves the node's name to the
// default, the device's own name.
char *open_to_all(const struct device *dev, umode_t *mode)
{
	if (mode && !strcmp(dev_name(dev), "ktopen"))
		*mode = 0666;
	return nullptr;
}

const struct class_ node_class = {
	.name = "ktnodes",
	.devnode = open_to_all,
};

// The devices below take minors 1 to 4 of it, one each, because device_destroy finds its device by
// class and number.
constexpr unsigned int KT_MAJOR = 240;

} // namespace

KTEST(drvfs, device_nodes_appear_and_disappear)
{
	struct kstat st;

	KTEST_ASSERT(t, devtmpfs_dir());
	KTEST_ASSERT_EQ(t, class_register(&node_class), 0);

	struct device *plain = device_create(&node_class, nullptr, MKDEV(KT_MAJOR, 1), nullptr,
					     "ktplain");
	KTEST_ASSERT(t, !IS_ERR(plain));
	// Checked with no wait: the node must be there by the time device_create returns.
	KTEST_ASSERT_EQ(t, node_stat("ktplain", &st), 0);
	KTEST_EXPECT(t, S_ISCHR(st.mode));
	KTEST_EXPECT_EQ(t, st.rdev, MKDEV(KT_MAJOR, 1));
	// The mask drops the file-type bits. The class callback leaves this device's mode alone, so
	// this is the default.
	KTEST_EXPECT_EQ(t, st.mode & 07777, 0600);
	KTEST_EXPECT_EQ(t, __kuid_val(st.uid), 0u);

	struct device *open = device_create(&node_class, nullptr, MKDEV(KT_MAJOR, 2), nullptr,
					    "ktopen");
	KTEST_ASSERT(t, !IS_ERR(open));
	KTEST_ASSERT_EQ(t, node_stat("ktopen", &st), 0);
	KTEST_EXPECT_EQ(t, st.mode & 07777, 0666);

	/* A '!' in the name is a directory of the node's path. */
	struct device *deep = device_create(&node_class, nullptr, MKDEV(KT_MAJOR, 3), nullptr,
					    "ktdir!sub!n0");
	KTEST_ASSERT(t, !IS_ERR(deep));
	KTEST_ASSERT_EQ(t, node_stat("ktdir/sub/n0", &st), 0);
	KTEST_EXPECT_EQ(t, st.rdev, MKDEV(KT_MAJOR, 3));
	KTEST_ASSERT_EQ(t, node_stat("ktdir", &st), 0);
	KTEST_EXPECT(t, S_ISDIR(st.mode));
	KTEST_EXPECT_EQ(t, st.mode & 07777, 0755);

	/* A second mount shows the same instance. */
	init_mkdir("/kt-dev2", 0755);
	KTEST_ASSERT_EQ(t, init_mount("devtmpfs", "/kt-dev2", "devtmpfs", 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, init_stat("/kt-dev2/ktdir/sub/n0", &st, 0), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt-dev2", 0), 0);

	/* Removal takes the now empty directories the thread made... */
	device_destroy(&node_class, MKDEV(KT_MAJOR, 3));
	KTEST_EXPECT_EQ(t, node_stat("ktdir/sub/n0", &st), -ENOENT);
	KTEST_EXPECT_EQ(t, node_stat("ktdir", &st), -ENOENT);

	/* ...but not one user space made. */
	KTEST_ASSERT_EQ(t, init_mkdir("/kt-dev/ktuser", 0700), 0);
	struct device *user = device_create(&node_class, nullptr, MKDEV(KT_MAJOR, 4), nullptr,
					    "ktuser!n1");
	KTEST_ASSERT(t, !IS_ERR(user));
	KTEST_EXPECT_EQ(t, node_stat("ktuser/n1", &st), 0);
	device_destroy(&node_class, MKDEV(KT_MAJOR, 4));
	KTEST_EXPECT_EQ(t, node_stat("ktuser/n1", &st), -ENOENT);
	KTEST_EXPECT_EQ(t, node_stat("ktuser", &st), 0);
	init_rmdir("/kt-dev/ktuser");

	/* A node user space put in place of the device's stays. */
	KTEST_EXPECT_EQ(t, init_unlink("/kt-dev/ktplain"), 0);
	// Same type, mode and number as the node just unlinked, so neither could explain its survival:
	// removal has to tell whose node it is.
	KTEST_EXPECT_EQ(t, init_mknod("/kt-dev/ktplain", S_IFCHR | 0600,
				      new_encode_dev(MKDEV(KT_MAJOR, 1))),
			0);
	device_destroy(&node_class, MKDEV(KT_MAJOR, 1));
	KTEST_EXPECT_EQ(t, node_stat("ktplain", &st), 0);
	// The device's removal left this node behind, so the test clears it away itself.
	init_unlink("/kt-dev/ktplain");

	device_destroy(&node_class, MKDEV(KT_MAJOR, 2));
	KTEST_EXPECT_EQ(t, node_stat("ktopen", &st), -ENOENT);
	class_unregister(&node_class);
}

KTEST(drvfs, workqueue_files)
{
	char path[160], buf[64];

	KTEST_ASSERT(t, sysfs_dir());
	struct workqueue_struct *wq = alloc_workqueue("kt_wq_files", WQ_UNBOUND | WQ_SYSFS, 0);
	// Lacks WQ_UNBOUND, to show which files a per-CPU queue goes without.
	struct workqueue_struct *bound = alloc_workqueue("kt_wq_bound", WQ_SYSFS, 0);
	KTEST_ASSERT(t, wq && bound);

	snprintf(path, sizeof(path), "%s/bus/workqueue/devices/kt_wq_files/per_cpu", sysfs_dir());
	KTEST_EXPECT_GT(t, read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	snprintf(path, sizeof(path), "%s/bus/workqueue/devices/kt_wq_files/max_active", sysfs_dir());
	// Zero is refused on write, although alloc_workqueue above was given 0 for its limit.
	KTEST_EXPECT_EQ(t, write_file(path, "0"), -EINVAL);
	KTEST_EXPECT_EQ(t, write_file(path, "16\n"), 3);
	KTEST_EXPECT_GT(t, read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "16\n");
	snprintf(path, sizeof(path), "%s/bus/workqueue/devices/kt_wq_files/nice", sysfs_dir());
	// Nice values run from -20 to 19, so 20 is just past the top, and the -20 written next is the
	// lowest accepted.
	KTEST_EXPECT_EQ(t, write_file(path, "20"), -EINVAL);
	KTEST_EXPECT_EQ(t, write_file(path, "-20"), 3);
	KTEST_EXPECT_GT(t, read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "-20\n");

	/* Only unbound queues have the four extra files. */
	KTEST_EXPECT(t, exists("%s/bus/workqueue/devices/%s%s", "kt_wq_bound/per_cpu"));
	KTEST_EXPECT(t, !exists("%s/bus/workqueue/devices/%s%s", "kt_wq_bound/nice"));

	/* The bus root device carries the global masks. */
	snprintf(path, sizeof(path), "%s/devices/virtual/workqueue/cpumask_requested", sysfs_dir());
	// More than one byte, so the mask holds something besides its newline.
	KTEST_EXPECT_GT(t, read_file(path, buf, sizeof(buf)), 1);
	KTEST_EXPECT(t, exists("%s/devices/virtual/workqueue/%s%s", "cpumask_isolated"));

	destroy_workqueue(wq);
	destroy_workqueue(bound);
	KTEST_EXPECT(t, !exists("%s/bus/workqueue/devices/%s%s", "kt_wq_files"));
}

KTEST(drvfs, cpu_vulnerability_files)
{
	static const char *const files[] = {"meltdown", "spectre_v1", "spectre_v2",
					     "gather_data_sampling", "vmscape"};
	char path[160], buf[128];

	KTEST_ASSERT(t, sysfs_dir());
	for (const char *f : files) {
		snprintf(path, sizeof(path), "%s/devices/system/cpu/vulnerabilities/%s", sysfs_dir(), f);
		/* One line of the architecture's report. */
		KTEST_EXPECT_GT(t, read_file(path, buf, sizeof(buf)), 1);
		// The first newline must also be the last character: a second line or a missing newline
		// fails this.
		KTEST_EXPECT(t, strchr(buf, '\n') == buf + strlen(buf) - 1);
		KTEST_EXPECT_EQ(t, write_file(path, "x"), -EACCES);
	}
}

KTEST(drvfs, cpu_crash_note_and_hotplug_files)
{
	char path[160], buf[64];

	KTEST_ASSERT(t, sysfs_dir());
	snprintf(path, sizeof(path), "%s/devices/system/cpu/crash_hotplug", sysfs_dir());
	KTEST_EXPECT_GT(t, read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	snprintf(path, sizeof(path), "%s/devices/system/cpu/cpu0/crash_notes_size", sysfs_dir());
	KTEST_EXPECT_GT(t, read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "368\n");

	/* The note's physical address, which must not straddle a page. */
	snprintf(path, sizeof(path), "%s/devices/system/cpu/cpu0/crash_notes", sysfs_dir());
	KTEST_EXPECT_GT(t, read_file(path, buf, sizeof(buf)), 1);
	unsigned long long pa = 0;
	KTEST_EXPECT_EQ(t, kstrtoull(buf, 16, &pa), 0);
	KTEST_EXPECT_NE(t, pa, 0ull);
	// The note is 368 bytes, so its last byte is at pa + 367, and both ends must fall in the same
	// page. At 7824 the end is 8191 and both give 1; at 7825 the end is 8192 and gives 2.
	KTEST_EXPECT_EQ(t, pa / 4096, (pa + 367) / 4096);
	KTEST_EXPECT_EQ(t, pa, (unsigned long long)per_cpu_ptr_to_phys(per_cpu_ptr(crash_notes, 0)));

	/* sysfs texts are formatted into a page of their own. */
	char *text = (char *)__get_free_page(GFP_KERNEL);
	KTEST_ASSERT(t, text);
	// The count is the text's length with its newline: 12 + 1. The device and attribute may be
	// null here because the text does not depend on them.
	KTEST_EXPECT_EQ(t, cpu_show_not_affected(nullptr, nullptr, text), 13);
	KTEST_EXPECT_STREQ(t, text, "Not affected\n");
	free_page((unsigned long)text);
}

namespace drvfs_ktest_node {

// Counts newlines, so a last line without one is not counted.
static int lines(const char *text)
{
	int n = 0;

	for (; *text; text++)
		n += *text == '\n';
	return n;
}

/* A node file read whole into a page. */
static ssize_t read_node(const char *file, char *buf, size_t size)
{
	char path[160];

	snprintf(path, sizeof(path), "%s/devices/system/node/node0/%s", sysfs_dir(), file);
	return read_file(path, buf, size);
}

} // namespace drvfs_ktest_node

KTEST(drvfs, node_statistics_files)
{
	using namespace drvfs_ktest_node;
	// These files are too long for a stack buffer, so one page serves all three in turn.
	char *buf = (char *)__get_free_page(GFP_KERNEL);
	unsigned long total = 0, free = 0, used = 0;

	KTEST_ASSERT(t, sysfs_dir() && buf);
	KTEST_EXPECT_GT(t, read_node("meminfo", buf, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, lines(buf), 34);
	// Pins the padding of the column, which the sscanf below would miss because a blank in its
	// format matches any run of white space.
	KTEST_EXPECT_EQ(t, strncmp(buf, "Node 0 MemTotal:       ", 23), 0);
	KTEST_EXPECT_EQ(t, sscanf(buf, "Node 0 MemTotal: %lu kB\nNode 0 MemFree: %lu kB\nNode 0 MemUsed: %lu kB",
				  &total, &free, &used), 3);
	KTEST_EXPECT_GT(t, total, 0ul);
	KTEST_EXPECT_EQ(t, total - free, used);
	KTEST_EXPECT(t, strstr(buf, "\nNode 0 Unaccepted:     ") != nullptr);

	KTEST_EXPECT_GT(t, read_node("numastat", buf, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, lines(buf), 6);
	KTEST_EXPECT_EQ(t, strncmp(buf, "numa_hit ", 9), 0);

	KTEST_EXPECT_GT(t, read_node("vmstat", buf, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, lines(buf), 12 + 6 + 47);
	KTEST_EXPECT_EQ(t, strncmp(buf, "nr_free_pages ", 14), 0);
	// The leading newline ties each name to the start of a line, so a longer name that merely ends
	// the same way does not match.
	KTEST_EXPECT(t, strstr(buf, "\nnuma_hit ") && strstr(buf, "\npgdemote_khugepaged "));
	free_page((unsigned long)buf);
}

KTEST(drvfs, node_access_classes_and_caches)
{
	using namespace drvfs_ktest_node;
	char buf[64];
	struct access_coordinate coord = {100, 200, 30, 40};
	struct node_cache_attrs cache = {NODE_CACHE_INDEXED, NODE_CACHE_WRITE_THROUGH, 1 << 20, 64, 1};

	KTEST_ASSERT(t, sysfs_dir());
	node_set_perf_attrs(0, &coord, 3);
	KTEST_EXPECT_GT(t, read_node("access3/initiators/read_bandwidth", buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "100\n");
	/* New figures show at once; the files exist already. */
	coord.write_latency = 41;
	// The same class again with one figure changed: the existing file must show 41 without being
	// made anew.
	node_set_perf_attrs(0, &coord, 3);
	KTEST_EXPECT_GT(t, read_node("access3/initiators/write_latency", buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "41\n");

	// Node 0 is both the memory and the initiator here, so it must be linked under "targets" and
	// under "initiators" of class 4.
	KTEST_EXPECT_EQ(t, register_memory_node_under_compute_node(0, 0, 4), 0);
	KTEST_EXPECT(t, exists("%s/devices/system/node/node0/%s%s", "access4/targets/node0"));
	KTEST_EXPECT(t, exists("%s/devices/system/node/node0/%s%s", "access4/initiators/node0"));
	// The highest possible node number, expected to have no registered node, so there is nothing
	// to link.
	KTEST_EXPECT_EQ(t, register_memory_node_under_compute_node(0, MAX_NUMNODES - 1, 4), -ENODEV);

	node_add_cache(0, &cache);
	cache.size = 2 << 20;
	node_add_cache(0, &cache); /* the same level again: refused */
	KTEST_EXPECT_GT(t, read_node("memory_side_cache/index1/size", buf, sizeof(buf)), 0);
	// 1 << 20 is 1048576, the first cache's size. The refused second one would have shown 2097152.
	KTEST_EXPECT_STREQ(t, buf, "1048576\n");
	KTEST_EXPECT_GT(t, read_node("memory_side_cache/index1/write_policy", buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
}
