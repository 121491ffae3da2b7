// The device core in the running kernel: naming and release, attribute
// files read and written through sysfs, class devices with their glue
// directories and links, renaming, and the system-core operations.
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/syscore_ops.h>
#include <korvu/sysfs.h>

#include "sysfs_ktest_util.h"

using sysfs_ktest::exists;
using sysfs_ktest::read_file;
using sysfs_ktest::same_node;
using sysfs_ktest::write_file;

namespace {

constexpr const char kMnt[] = "/ktest_devcore_sys";

const char *at(const char *fmt, ...) __printf(1, 2);
const char *at(const char *fmt, ...)
{
	static char bufs[2][256];
	static int which;
	char *buf = bufs[which++ & 1];
	int n = snprintf(buf, 256, "%s/", kMnt);
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf + n, 256 - n, fmt, args);
	va_end(args);
	return buf;
}

int releases;

void counted_release(struct device *dev)
{
	releases++;
	kfree(dev);
}

struct device *new_device(const char *name, struct device *parent)
{
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return nullptr;
	device_initialize(dev);
	dev->release = counted_release;
	dev->parent = parent;
	if (name && dev_set_name(dev, "%s", name)) {
		put_device(dev);
		return nullptr;
	}
	return dev;
}

} // namespace

KTEST(device_core, naming_and_release)
{
	KTEST_ASSERT_EQ(t, sysfs_ktest::mount_sysfs(kMnt), 0);
	releases = 0;

	// A statically named device takes its name from init_name at add.
	struct device *named = new_device(nullptr, nullptr);
	KTEST_ASSERT(t, named);
	named->init_name = "ktest_static";
	KTEST_ASSERT(t, device_add(named) == 0);
	KTEST_EXPECT(t, named->init_name == nullptr);
	KTEST_EXPECT_STREQ(t, dev_name(named), "ktest_static");
	KTEST_EXPECT(t, exists(at("devices/ktest_static/uevent")));

	// No name from anywhere: refused before anything reaches sysfs, and
	// the caller's put still frees the record.
	struct device *nameless = new_device(nullptr, named);
	KTEST_ASSERT(t, nameless);
	KTEST_EXPECT_EQ(t, device_add(nameless), -EINVAL);
	KTEST_EXPECT(t, nameless->p == nullptr);
	KTEST_EXPECT(t, !nameless->kobj.state_in_sysfs);
	put_device(nameless);
	KTEST_EXPECT_EQ(t, releases, 1);

	// Deleted: invisible at once, released at the last reference.
	get_device(named);
	device_unregister(named);
	KTEST_EXPECT(t, !exists(at("devices/ktest_static")));
	KTEST_EXPECT_EQ(t, releases, 1);
	put_device(named);
	KTEST_EXPECT_EQ(t, releases, 2);
	sysfs_ktest::umount_sysfs(kMnt);
}

namespace {

char mode_text[16] = "auto";

ssize_t mode_show(struct device *, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", mode_text);
}

ssize_t mode_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	if (count >= sizeof(mode_text))
		return -EINVAL;
	strscpy(mode_text, buf, sizeof(mode_text));
	strim(mode_text);
	return count;
}

DEVICE_ATTR_RW(mode);

int level = 3;
unsigned long mask = 255;
bool flag;
char label[] = "front";

DEVICE_INT_ATTR(level, 0644, level);
DEVICE_ULONG_ATTR(mask, 0644, mask);
DEVICE_BOOL_ATTR(flag, 0644, flag);
DEVICE_STRING_ATTR_RO(label, 0444, label);

struct attribute *attrs[] = {&dev_attr_mode.attr,	   &dev_attr_level.attr.attr,
			     &dev_attr_mask.attr.attr, &dev_attr_flag.attr.attr,
			     &dev_attr_label.attr.attr, nullptr};
const struct attribute_group group = {.attrs = attrs};
const struct attribute_group *groups[] = {&group, nullptr};

} // namespace

KTEST(device_core, attributes_show_and_store_through_sysfs)
{
	KTEST_ASSERT_EQ(t, sysfs_ktest::mount_sysfs(kMnt), 0);
	releases = 0;
	struct device *dev = new_device("ktest_attrs", nullptr);
	KTEST_ASSERT(t, dev);
	dev->groups = groups;
	KTEST_ASSERT(t, device_add(dev) == 0);

	const struct {
		const char *file;
		const char *write; // nullptr: read only
		ssize_t write_result;
		const char *read;
	} cases[] = {
		{"mode", nullptr, 0, "auto\n"},
		{"mode", "manual\n", 7, "manual\n"},
		{"level", "0x10", 4, "16\n"},
		{"level", "-7", 2, "-7\n"},
		{"level", "4294967296", -EINVAL, "-7\n"},
		{"level", "seven", -EINVAL, "-7\n"},
		{"mask", nullptr, 0, "ff\n"},
		{"mask", "0x1000", 6, "1000\n"},
		{"mask", "010", 3, "8\n"},
		{"flag", "y", 1, "1\n"},
		{"flag", "0", 1, "0\n"},
		{"flag", "maybe", -EINVAL, "0\n"},
		{"label", nullptr, 0, "front\n"},
		// A device of no bus or class sends no events: no keys to show.
		{"uevent", nullptr, 0, ""},
	};
	for (const auto &c : cases) {
		const char *file = at("devices/ktest_attrs/%s", c.file);
		if (c.write)
			KTEST_EXPECT_EQ(t, write_file(file, c.write), c.write_result);
		char buf[64];
		KTEST_EXPECT_EQ(t, read_file(file, buf, sizeof(buf)), (ssize_t)strlen(c.read));
		KTEST_EXPECT_STREQ(t, buf, c.read);
	}
	// The string attribute has no store: its file is read-only.
	KTEST_EXPECT(t, write_file(at("devices/ktest_attrs/label"), "back") < 0);

	device_unregister(dev);
	KTEST_EXPECT_EQ(t, releases, 1);
	sysfs_ktest::umount_sysfs(kMnt);
}

namespace {

struct class_ ktest_class = {.name = "ktest_cls"};

} // namespace

KTEST(device_core, class_devices_glue_directories_and_links)
{
	KTEST_ASSERT_EQ(t, sysfs_ktest::mount_sysfs(kMnt), 0);
	KTEST_ASSERT(t, class_register(&ktest_class) == 0);
	const dev_t devt = MKDEV(240, 7);

	KTEST_EXPECT(t, device_create(static_cast<const struct class_ *>(ERR_PTR(-ENOENT)), nullptr,
				      0, nullptr, "x") == ERR_PTR(-ENODEV));

	// Without a parent: under "virtual", in a directory named after the
	// class, with its number under "dev".
	struct device *dev = device_create(&ktest_class, nullptr, devt, nullptr, "kc%d", 1);
	KTEST_ASSERT(t, !IS_ERR(dev));
	KTEST_EXPECT(t, exists(at("devices/virtual/ktest_cls/kc1")));
	KTEST_EXPECT(t, same_node(at("class/ktest_cls/kc1"), at("devices/virtual/ktest_cls/kc1")));
	KTEST_EXPECT(t, same_node(at("dev/char/240:7"), at("devices/virtual/ktest_cls/kc1")));
	KTEST_EXPECT(t, same_node(at("devices/virtual/ktest_cls/kc1/subsystem"), at("class/ktest_cls")));
	KTEST_EXPECT(t, !exists(at("devices/virtual/ktest_cls/kc1/device")));
	char buf[128];
	KTEST_EXPECT_EQ(t, read_file(at("class/ktest_cls/kc1/dev"), buf, sizeof(buf)), 6);
	KTEST_EXPECT_STREQ(t, buf, "240:7\n");
	read_file(at("class/ktest_cls/kc1/uevent"), buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "MAJOR=240\nMINOR=7\nDEVNAME=kc1\n");

	// Renaming moves both the directory and the class's link.
	KTEST_EXPECT_EQ(t, device_rename(dev, "kc9"), 0);
	KTEST_EXPECT(t, !exists(at("devices/virtual/ktest_cls/kc1")));
	KTEST_EXPECT(t, !exists(at("class/ktest_cls/kc1")));
	KTEST_EXPECT(t, same_node(at("class/ktest_cls/kc9"), at("devices/virtual/ktest_cls/kc9")));

	// Two class devices of one non-class parent share one glue directory,
	// which goes with the last of them.
	releases = 0;
	struct device *parent = new_device("ktest_glue_parent", nullptr);
	KTEST_ASSERT(t, parent);
	KTEST_ASSERT(t, device_add(parent) == 0);
	struct device *a = device_create(&ktest_class, parent, 0, nullptr, "ga");
	struct device *b = device_create(&ktest_class, parent, 0, nullptr, "gb");
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	KTEST_EXPECT(t, a->kobj.parent == b->kobj.parent);
	KTEST_EXPECT(t, exists(at("devices/ktest_glue_parent/ktest_cls/ga")));
	KTEST_EXPECT(t, exists(at("devices/ktest_glue_parent/ktest_cls/gb")));
	KTEST_EXPECT(t, same_node(at("devices/ktest_glue_parent/ktest_cls/ga/device"),
				  at("devices/ktest_glue_parent")));
	// A class device below a class device nests directly, without glue.
	struct device *nested = device_create(&ktest_class, a, 0, nullptr, "nested");
	KTEST_ASSERT(t, !IS_ERR(nested));
	KTEST_EXPECT(t, exists(at("devices/ktest_glue_parent/ktest_cls/ga/nested")));
	device_unregister(nested);

	device_unregister(a);
	KTEST_EXPECT(t, exists(at("devices/ktest_glue_parent/ktest_cls")));
	device_unregister(b);
	KTEST_EXPECT(t, !exists(at("devices/ktest_glue_parent/ktest_cls")));
	device_unregister(parent);
	KTEST_EXPECT_EQ(t, releases, 1);

	device_destroy(&ktest_class, devt);
	KTEST_EXPECT(t, !exists(at("class/ktest_cls/kc9")));
	KTEST_EXPECT(t, !exists(at("dev/char/240:7")));
	class_unregister(&ktest_class);
	sysfs_ktest::umount_sysfs(kMnt);
}

namespace {

char calls[16];
int ncalls;
int fail_suspend_of;

void note(char c)
{
	if (ncalls < (int)sizeof(calls) - 1)
		calls[ncalls++] = c;
	calls[ncalls] = '\0';
}

template <char Name> int suspend_one()
{
	note(Name);
	return fail_suspend_of == Name ? -EAGAIN : 0;
}
template <char Name> void resume_one() { note((char)(Name - 'A' + 'a')); }

struct syscore_ops op_a = {.suspend = suspend_one<'A'>, .resume = resume_one<'A'>};
struct syscore_ops op_b = {.suspend = suspend_one<'B'>, .resume = resume_one<'B'>};
// No suspend of its own: skipped going down, resumed coming up.
struct syscore_ops op_c = {.resume = resume_one<'C'>};
struct syscore_ops op_d = {.suspend = suspend_one<'D'>, .resume = resume_one<'D'>};

} // namespace

KTEST(syscore, suspend_newest_first_resume_oldest_first_and_roll_back)
{
	struct syscore_ops *const all[] = {&op_a, &op_b, &op_c, &op_d};
	for (struct syscore_ops *ops : all)
		register_syscore_ops(ops);

	const struct {
		char fail;
		int want;
		const char *suspend_calls; // upper case suspend, lower case resume
	} cases[] = {
		{0, 0, "DBA"},
		// B fails: D and C (after it) come back, A never went down.
		{'B', -EAGAIN, "DBcd"},
		{'D', -EAGAIN, "D"},
	};
	for (const auto &c : cases) {
		ncalls = 0;
		calls[0] = '\0';
		fail_suspend_of = c.fail;
		unsigned long flags;
		local_irq_save(flags);
		int r = syscore_suspend();
		local_irq_restore(flags);
		KTEST_EXPECT_EQ(t, r, c.want);
		KTEST_EXPECT_STREQ(t, calls, c.suspend_calls);
	}

	ncalls = 0;
	unsigned long flags;
	local_irq_save(flags);
	syscore_resume();
	local_irq_restore(flags);
	KTEST_EXPECT_STREQ(t, calls, "abcd");

	for (struct syscore_ops *ops : all)
		unregister_syscore_ops(ops);
}

namespace {

int bus_offlines, bus_onlines;

int ktest_bus_offline(struct device *) { return ++bus_offlines, 0; }
int ktest_bus_online(struct device *) { return ++bus_onlines, 0; }

const struct bus_type ktest_online_bus = {
	.name = "ktest_online",
	.dev_name = "kto",
	.online = ktest_bus_online,
	.offline = ktest_bus_offline,
};

struct device *new_bus_device(u32 id, struct device *parent)
{
	struct device *dev = new_device(nullptr, parent);
	if (dev) {
		dev->bus = &ktest_online_bus;
		dev->id = id;
	}
	return dev;
}

} // namespace

KTEST(device_core, bus_naming_and_online_offline)
{
	KTEST_ASSERT_EQ(t, sysfs_ktest::mount_sysfs(kMnt), 0);
	KTEST_ASSERT(t, bus_register(&ktest_online_bus) == 0);
	releases = 0;
	bus_offlines = bus_onlines = 0;

	// Unnamed devices of a bus take the bus's stem and their number.
	struct device *parent = new_bus_device(3, nullptr);
	KTEST_ASSERT(t, parent);
	KTEST_ASSERT(t, device_add(parent) == 0);
	KTEST_EXPECT_STREQ(t, dev_name(parent), "kto3");
	struct device *child = new_bus_device(4, parent);
	KTEST_ASSERT(t, child);
	KTEST_ASSERT(t, device_add(child) == 0);
	KTEST_EXPECT(t, exists(at("devices/kto3/kto4/online")));

	char buf[16];
	read_file(at("devices/kto3/online"), buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "1\n");

	// An online child that could go offline keeps its parent online.
	KTEST_EXPECT_EQ(t, write_file(at("devices/kto3/online"), "0"), -EBUSY);
	KTEST_EXPECT_EQ(t, bus_offlines, 0);

	KTEST_EXPECT_EQ(t, write_file(at("devices/kto3/kto4/online"), "0"), 1);
	KTEST_EXPECT(t, child->offline);
	KTEST_EXPECT_EQ(t, device_offline(child), 1); // already offline: nothing to do
	KTEST_EXPECT_EQ(t, bus_offlines, 1);
	KTEST_EXPECT_EQ(t, write_file(at("devices/kto3/online"), "off"), 3);
	KTEST_EXPECT_EQ(t, bus_offlines, 2);
	read_file(at("devices/kto3/online"), buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, write_file(at("devices/kto3/online"), "1"), 1);
	KTEST_EXPECT_EQ(t, device_online(parent), 1);
	KTEST_EXPECT_EQ(t, bus_onlines, 1);
	KTEST_EXPECT_EQ(t, write_file(at("devices/kto3/online"), "perhaps"), -EINVAL);

	// Off-lining can be forbidden.
	child->offline_disabled = true;
	KTEST_EXPECT_EQ(t, device_offline(child), -EPERM);

	device_unregister(child);
	device_unregister(parent);
	KTEST_EXPECT_EQ(t, releases, 2);
	bus_unregister(&ktest_online_bus);
	sysfs_ktest::umount_sysfs(kMnt);
}
