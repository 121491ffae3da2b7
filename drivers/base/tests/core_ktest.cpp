// The device core in the running kernel: naming and release, attribute
// files read and written through sysfs, class devices with their glue
// directories and links, renaming, failed additions undone step by step,
// moves, ownership changes, and the system-core operations.
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/kdev_t.h>
#include <korvu/kobject.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/stop_machine.h>
#include <korvu/string.h>
#include <korvu/syscore_ops.h>
#include <korvu/sysfs.h>

#include "../base.h"
#include "sysfs_ktest_util.h"

using sysfs_ktest::exists;
using sysfs_ktest::read_file;
using sysfs_ktest::same_node;
using sysfs_ktest::write_file;

namespace {

// The device_core tests mount sysfs here at their start and unmount it at their end; at() puts
// this path in front of the names they check.
constexpr const char kMnt[] = "/ktest_devcore_sys";

// The format attribute sits on a declaration of its own because GCC does not accept it on a
// function definition. It lets the compiler check the arguments against fmt.
const char *at(const char *fmt, ...) __printf(1, 2);
const char *at(const char *fmt, ...)
{
	// Two buffers take turns, so two results can be live at once, as in same_node(at(...),
	// at(...)). A third call overwrites the first result, so a path kept longer must not see two
	// more calls.
	static char bufs[2][256];
	static int which;
	char *buf = bufs[which++ & 1];
	// The prefix with its slash is 19 characters, so n is 19 and the formatted part gets the
	// remaining 237 bytes, terminator included. A longer path is cut off, not written past the
	// end.
	int n = snprintf(buf, 256, "%s/", kMnt);
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf + n, 256 - n, fmt, args);
	va_end(args);
	return buf;
}

// Counts runs of counted_release. The tests set it to 0 and later compare it with the number of
// devices they took from new_device; devices from device_create have another release function and
// do not show up here.
int releases;

// Runs when the last reference goes. The kfree matches the kzalloc in new_device, so a device must
// not be touched after its final put.
void counted_release(struct device *dev)
{
	releases++;
	kfree(dev);
}

// Returns an initialized device that is not yet added, with one reference owned by the caller, or
// nullptr when allocation or naming fails. A null name leaves the device unnamed, so that
// device_add has to find a name itself.
struct device *new_device(const char *name, struct device *parent)
{
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return nullptr;
	// From here on the record is reference counted and must go through put_device instead of a
	// plain kfree. The release function is set before naming can fail, because the put on that
	// path already runs it.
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
	// The core clears init_name once it has copied the name, so the name is afterwards read
	// through dev_name.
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
	// This first release is the nameless device; the named one is still registered.
	KTEST_EXPECT_EQ(t, releases, 1);

	// Deleted: invisible at once, released at the last reference.
	get_device(named);
	// Unregistering removes the directory and drops the reference from device_initialize. The
	// extra reference taken just before keeps the record alive, so the count stays at 1 until the
	// put below makes it 2.
	device_unregister(named);
	KTEST_EXPECT(t, !exists(at("devices/ktest_static")));
	KTEST_EXPECT_EQ(t, releases, 1);
	put_device(named);
	KTEST_EXPECT_EQ(t, releases, 2);
	sysfs_ktest::umount_sysfs(kMnt);
}

namespace {

// Starting value that the first "mode" row of the table below expects to read; mode_store replaces
// it.
char mode_text[16] = "auto";

ssize_t mode_show(struct device *, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", mode_text);
}

ssize_t mode_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	// At most 15 characters are accepted, which leaves room for the terminator. A refused write
	// leaves the old text in place.
	if (count >= sizeof(mode_text))
		return -EINVAL;
	strscpy(mode_text, buf, sizeof(mode_text));
	// Cuts the newline a writer usually sends: "manual\n" is stored as "manual", and mode_show
	// adds the newline back on reading.
	strim(mode_text);
	// Reports the whole input as consumed, trimmed newline included, so writing "manual\n" returns
	// 7.
	return count;
}

// The macro builds dev_attr_mode out of mode_show and mode_store by name, so renaming either
// function breaks it.
DEVICE_ATTR_RW(mode);

int level = 3;
unsigned long mask = 255;
bool flag;
char label[] = "front";

// These macros tie a file directly to a variable, with the core's own parsing and printing. The
// int is shown in decimal and the unsigned long in hexadecimal, so mask starts out as "ff".
DEVICE_INT_ATTR(level, 0644, level);
DEVICE_ULONG_ATTR(mask, 0644, mask);
DEVICE_BOOL_ATTR(flag, 0644, flag);
DEVICE_STRING_ATTR_RO(label, 0444, label);

// The variable-backed attributes wrap a device_attribute together with a pointer to the variable,
// hence the second .attr. The list must end in nullptr, since the core walks it to that mark.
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
	// Set before device_add, which creates the group's files along with the device.
	dev->groups = groups;
	KTEST_ASSERT(t, device_add(dev) == 0);

	// The rows run in order on one device, and each read shows what the writes so far left behind.
	// For example 4294967296 is 2^32 and does not fit an int, so level still reads -7. The input
	// "010" is taken as octal, giving 8, and prints as "8" in hexadecimal.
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
		// The path stays valid through the write and the read below, because no other at() call
		// comes between them.
		const char *file = at("devices/ktest_attrs/%s", c.file);
		if (c.write)
			KTEST_EXPECT_EQ(t, write_file(file, c.write), c.write_result);
		char buf[64];
		// Checking the length as well as the text makes the empty uevent file a real expectation:
		// the read must succeed with 0 bytes, not fail.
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

// The name becomes a directory name in three places: under class/, under devices/virtual/, and as
// the glue directory below a parent that has no class.
struct class_ ktest_class = {.name = "ktest_cls"};

} // namespace

KTEST(device_core, class_devices_glue_directories_and_links)
{
	KTEST_ASSERT_EQ(t, sysfs_ktest::mount_sysfs(kMnt), 0);
	KTEST_ASSERT(t, class_register(&ktest_class) == 0);
	const dev_t devt = MKDEV(240, 7);

	// An error pointer passed as the class is refused with -ENODEV; the -ENOENT it carries is not
	// handed on.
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
	// The file holds "240:7" and a newline, 6 bytes, in the same major:minor form that names the
	// link under dev/char.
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
	// Both kobjects hang below the same glue object, so the second device found the directory the
	// first one caused to be made.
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

	// The nested device had to go first, as its directory lies inside this one. The glue directory
	// must survive here because "gb" still uses it.
	device_unregister(a);
	KTEST_EXPECT(t, exists(at("devices/ktest_glue_parent/ktest_cls")));
	device_unregister(b);
	KTEST_EXPECT(t, !exists(at("devices/ktest_glue_parent/ktest_cls")));
	device_unregister(parent);
	// Only the parent came from new_device, so one release is counted although four devices were
	// unregistered.
	KTEST_EXPECT_EQ(t, releases, 1);

	// Looks the device up by number, not by name, so it still finds it after the rename to "kc9".
	// The devices created with number 0 were unregistered by pointer instead.
	device_destroy(&ktest_class, devt);
	KTEST_EXPECT(t, !exists(at("class/ktest_cls/kc9")));
	KTEST_EXPECT(t, !exists(at("dev/char/240:7")));
	class_unregister(&ktest_class);
	sysfs_ktest::umount_sysfs(kMnt);
}

namespace {

// Trace of the callbacks in the order they ran, one letter each, kept terminated so it can be
// copied at any moment.
char calls[16];
int ncalls;
// Letter of the record whose suspend is to fail, or 0 for none.
int fail_suspend_of;

void note(char c)
{
	// Letters beyond the fifteenth are dropped, which keeps the last byte free for the terminator.
	if (ncalls < (int)sizeof(calls) - 1)
		calls[ncalls++] = c;
	calls[ncalls] = '\0';
}

// The callbacks take no argument, so the letter is compiled into each function. It is noted before
// the result is chosen, so a failing record also appears in the trace.
template <char Name> int suspend_one()
{
	note(Name);
	return fail_suspend_of == Name ? -EAGAIN : 0;
}
// Turns the letter into lower case: for 'B' this is 66 - 65 + 97 = 98, which is 'b'.
template <char Name> void resume_one() { note((char)(Name - 'A' + 'a')); }

struct syscore_ops op_a = {.suspend = suspend_one<'A'>, .resume = resume_one<'A'>};
struct syscore_ops op_b = {.suspend = suspend_one<'B'>, .resume = resume_one<'B'>};
// No suspend of its own: skipped going down, resumed coming up.
struct syscore_ops op_c = {.resume = resume_one<'C'>};
struct syscore_ops op_d = {.suspend = suspend_one<'D'>, .resume = resume_one<'D'>};

/* The cases, their results and the calls each made. */
struct syscore_run {
	// With the records registered as a, b, c, d, a suspend visits d, c, b, a. Without a failure
	// that gives "DBA", as C has nothing to suspend. If D fails, no record comes after it in the
	// list, so nothing is resumed and the trace is just "D".
	struct {
		char fail;
		int want;
		const char *suspend_calls; // upper case suspend, lower case resume
	} cases[3] = {
		{0, 0, "DBA"},
		// B fails: D and C (after it) come back, A never went down.
		{'B', -EAGAIN, "DBcd"},
		{'D', -EAGAIN, "D"},
	};
	// Results and traces are stored here and compared after stop_machine has returned, outside the
	// stretch with interrupts off.
	int result[3];
	char seen[3][16], resumed[16];
};

/* As in a real suspend, nothing else runs meanwhile: with the time
 * keeping suspended, another processor reading the clock would warn. */
int syscore_cases(void *data)
{
	struct syscore_run *run = (struct syscore_run *)data;

	// Only the first case gets past the test's own records to those registered before them, as the
	// other two stop at B or D. Those earlier records are thus suspended once and resumed once, by
	// the syscore_resume below. A second case without a failure would suspend them twice.
	for (int i = 0; i < 3; i++) {
		ncalls = 0;
		calls[0] = '\0';
		fail_suspend_of = run->cases[i].fail;
		run->result[i] = syscore_suspend();
		strscpy(run->seen[i], calls, sizeof(run->seen[i]));
	}
	// Resetting the count is enough, since the first note overwrites the old trace from its start.
	ncalls = 0;
	syscore_resume();
	strscpy(run->resumed, calls, sizeof(run->resumed));
	return 0;
}

} // namespace

KTEST(syscore, suspend_newest_first_resume_oldest_first_and_roll_back)
{
	struct syscore_ops *const all[] = {&op_a, &op_b, &op_c, &op_d};
	// Registration takes a mutex and so may sleep; it has to be finished before stop_machine,
	// where the list is walked without the lock.
	for (struct syscore_ops *ops : all)
		register_syscore_ops(ops);

	struct syscore_run run;
	// Holds the other processors with interrupts off and runs the cases on the chosen one, also
	// with interrupts off. That is the state syscore_suspend and syscore_resume warn about when it
	// is missing. The return value is that of syscore_cases.
	KTEST_ASSERT_EQ(t, stop_machine(syscore_cases, &run, cpumask_of(smp_processor_id())), 0);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, run.result[i], run.cases[i].want);
		KTEST_EXPECT_STREQ(t, run.seen[i], run.cases[i].suspend_calls);
	}
	// C appears here although it has no suspend: resume looks only at whether a record has a
	// resume function.
	KTEST_EXPECT_STREQ(t, run.resumed, "abcd");

	// Records left on the list would have their callbacks run at the next real suspend.
	for (struct syscore_ops *ops : all)
		unregister_syscore_ops(ops);
}

namespace {

int bus_offlines, bus_onlines;

// The comma operator counts the call and then returns 0 for success, so the counters tell whether
// the core really reached the bus.
int ktest_bus_offline(struct device *) { return ++bus_offlines, 0; }
int ktest_bus_online(struct device *) { return ++bus_onlines, 0; }

// Devices are named from dev_name, not name: number 3 becomes "kto3". Having both online and
// offline gives its devices the "online" file.
const struct bus_type ktest_online_bus = {
	.name = "ktest_online",
	.dev_name = "kto",
	.online = ktest_bus_online,
	.offline = ktest_bus_offline,
};

// The device is left unnamed on purpose for device_add, which builds the name from the bus's stem
// and id.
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

	// A successful write returns its length, 1 here and 3 for "off" below, not the result of the
	// bus callback.
	KTEST_EXPECT_EQ(t, write_file(at("devices/kto3/kto4/online"), "0"), 1);
	KTEST_EXPECT(t, child->offline);
	KTEST_EXPECT_EQ(t, device_offline(child), 1); // already offline: nothing to do
	KTEST_EXPECT_EQ(t, bus_offlines, 1);
	// The same request that gave -EBUSY now succeeds, because the child is offline. "off" is
	// parsed as a boolean just like "0".
	KTEST_EXPECT_EQ(t, write_file(at("devices/kto3/online"), "off"), 3);
	KTEST_EXPECT_EQ(t, bus_offlines, 2);
	read_file(at("devices/kto3/online"), buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, write_file(at("devices/kto3/online"), "1"), 1);
	// Already online through the file, so the call returns 1 without reaching the bus, and
	// bus_onlines stays at 1.
	KTEST_EXPECT_EQ(t, device_online(parent), 1);
	KTEST_EXPECT_EQ(t, bus_onlines, 1);
	KTEST_EXPECT_EQ(t, write_file(at("devices/kto3/online"), "perhaps"), -EINVAL);

	// Off-lining can be forbidden.
	child->offline_disabled = true;
	// The child is still offline here, yet the answer is -EPERM and not the 1 seen earlier: the
	// prohibition is checked before the current state.
	KTEST_EXPECT_EQ(t, device_offline(child), -EPERM);

	device_unregister(child);
	device_unregister(parent);
	KTEST_EXPECT_EQ(t, releases, 2);
	bus_unregister(&ktest_online_bus);
	sysfs_ktest::umount_sysfs(kMnt);
}

namespace {

// References held on a bus's or class's private part, without the one
// taken to read them.
unsigned int subsys_refs(struct subsys_private *sp)
{
	// A missing private part counts as 0 and has no reference to give back.
	if (!sp)
		return 0;
	unsigned int n = kobject_refcount(&sp->subsys.kobj) - 1;
	// Returns the reference the lookup took. Without this, each measurement would raise the count
	// and the comparison around device_add would fail.
	kset_put(&sp->subsys);
	return n;
}

struct class_ fail_class = {.name = "ktf_cls"};
const struct bus_type fail_bus = {.name = "ktf_bus"};

ssize_t clash_show(struct device *, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "clash\n");
}

// Group files named like the core's own: each makes a later step of
// device_add fail with -EEXIST.
struct device_attribute clash_uevent = __ATTR(uevent, 0444, clash_show, nullptr);
// This clash needs a device with a number, since the core makes its own "dev" file just for those;
// the matching case uses 241:2.
struct device_attribute clash_dev = __ATTR(dev, 0444, clash_show, nullptr);
struct attribute *clash_uevent_attrs[] = {&clash_uevent.attr, nullptr};
struct attribute *clash_dev_attrs[] = {&clash_dev.attr, nullptr};
const struct attribute_group clash_uevent_group = {.attrs = clash_uevent_attrs};
const struct attribute_group clash_dev_group = {.attrs = clash_dev_attrs};
const struct attribute_group *clash_uevent_groups[] = {&clash_uevent_group, nullptr};
const struct attribute_group *clash_dev_groups[] = {&clash_dev_group, nullptr};

// Adds the device and passes it on. On failure it drops the caller's reference, so the old pointer
// is dead and nullptr is returned. A null argument passes through, which allows new_device to be
// nested in the call.
struct device *add_or_null(struct device *dev)
{
	if (dev && device_add(dev)) {
		put_device(dev);
		return nullptr;
	}
	return dev;
}

} // namespace

KTEST(device_core, failed_add_undoes_every_step)
{
	KTEST_ASSERT_EQ(t, sysfs_ktest::mount_sysfs(kMnt), 0);
	KTEST_ASSERT_EQ(t, class_register(&fail_class), 0);
	KTEST_ASSERT_EQ(t, bus_register(&fail_bus), 0);
	releases = 0;

	// What the failing devices run into.
	struct device *parent = add_or_null(new_device("ktf_parent", nullptr));
	struct device *bare_parent = add_or_null(new_device("ktf_parent2", nullptr));
	KTEST_ASSERT(t, parent && bare_parent);
	// Each of these occupies something a case below wants: a directory name, a class link, a
	// number or a bus link. ktf_sib keeps a glue directory alive under ktf_parent, while
	// ktf_parent2 has none, so a failed add there must remove the one it made.
	struct device *dup = add_or_null(new_device("ktf_dup", parent));
	struct device *cl = device_create(&fail_class, nullptr, 0, nullptr, "ktf_cl");
	struct device *sib = device_create(&fail_class, parent, 0, nullptr, "ktf_sib");
	struct device *num = device_create(&fail_class, nullptr, MKDEV(241, 1), nullptr, "ktf_num");
	struct device *onbus = new_device("ktf_b", nullptr);
	if (onbus)
		onbus->bus = &fail_bus;
	onbus = add_or_null(onbus);
	KTEST_ASSERT(t, dup && !IS_ERR(cl) && !IS_ERR(sib) && !IS_ERR(num) && onbus);
	struct kobject *glue = sib->kobj.parent;

	// Each case fails at a different point of device_add, so together they exercise undoing after
	// few and after many steps. The paths in gone are entries made before the failure, or made by
	// it, that must not remain.
	const struct {
		const char *what;
		const char *name;
		struct device *parent;
		bool in_class, on_bus;
		dev_t devt;
		const struct attribute_group **groups;
		const char *gone[2]; // must not exist afterwards
	} cases[] = {
		{"name taken", "ktf_dup", parent, false, false, 0, nullptr,
		 {nullptr, nullptr}},
		{"class link taken, new glue", "ktf_cl", bare_parent, true, false, 0, nullptr,
		 {"devices/ktf_parent2/ktf_cls", nullptr}},
		{"class link taken, shared glue", "ktf_cl", parent, true, false, 0, nullptr,
		 {"devices/ktf_parent/ktf_cls/ktf_cl", nullptr}},
		{"group file clashes", "ktf_g", parent, true, false, 0, clash_uevent_groups,
		 {"devices/ktf_parent/ktf_cls/ktf_g", "class/ktf_cls/ktf_g"}},
		{"bus link taken", "ktf_b", parent, true, true, 0, nullptr,
		 {"devices/ktf_parent/ktf_cls/ktf_b", "class/ktf_cls/ktf_b"}},
		{"dev file clashes", "ktf_d", parent, false, true, MKDEV(241, 2), clash_dev_groups,
		 {"devices/ktf_parent/ktf_d", "bus/ktf_bus/devices/ktf_d"}},
		{"number taken", "ktf_n", parent, true, true, MKDEV(241, 1), nullptr,
		 {"devices/ktf_parent/ktf_cls/ktf_n", "bus/ktf_bus/devices/ktf_n"}},
	};
	for (const auto &c : cases) {
		// Remembered so that the end of the loop can name the case if any check in it failed.
		int failures = t->failures;
		struct device *dev = new_device(c.name, c.parent);
		KTEST_ASSERT(t, dev);
		if (c.in_class)
			dev->class_ = &fail_class;
		if (c.on_bus)
			dev->bus = &fail_bus;
		dev->devt = c.devt;
		dev->groups = c.groups;
		// Counts are taken just before the add and compared just after it. A reference to the
		// parent, glue directory, class or bus that the undo forgot shows up as a difference.
		unsigned int parent_refs = kobject_refcount(&c.parent->kobj);
		unsigned int glue_refs = kobject_refcount(glue);
		unsigned int class_refs = subsys_refs(class_to_subsys(&fail_class));
		unsigned int bus_refs = subsys_refs(bus_to_subsys(&fail_bus));

		KTEST_EXPECT_EQ(t, device_add(dev), -EEXIST);
		KTEST_EXPECT(t, dev->p == nullptr);
		KTEST_EXPECT(t, !dev->kobj.state_in_sysfs);
		for (const char *path : c.gone)
			if (path)
				KTEST_EXPECT(t, !exists(at("%s", path)));
		KTEST_EXPECT_EQ(t, kobject_refcount(&c.parent->kobj), parent_refs);
		KTEST_EXPECT_EQ(t, kobject_refcount(glue), glue_refs);
		KTEST_EXPECT_EQ(t, subsys_refs(class_to_subsys(&fail_class)), class_refs);
		KTEST_EXPECT_EQ(t, subsys_refs(bus_to_subsys(&fail_bus)), bus_refs);
		// Only the reference from device_initialize may be left. The put below must then free the
		// device, which the release count confirms.
		KTEST_EXPECT_EQ(t, kobject_refcount(&dev->kobj), 1u);

		int before = releases;
		put_device(dev);
		KTEST_EXPECT_EQ(t, releases, before + 1);
		if (t->failures != failures)
			pr_err("ktest: in the case \"%s\"\n", c.what);
	}

	// The blockers kept their entries.
	struct device *found = device_find_child_by_name(parent, "ktf_dup");
	KTEST_EXPECT(t, found == dup);
	// The lookup took a reference on the device it found; kept, it would stop ktf_dup from being
	// released.
	put_device(found);
	KTEST_EXPECT(t, same_node(at("class/ktf_cls/ktf_cl"), at("devices/virtual/ktf_cls/ktf_cl")));
	KTEST_EXPECT(t, same_node(at("bus/ktf_bus/devices/ktf_b"), at("devices/ktf_b")));
	KTEST_EXPECT(t, same_node(at("dev/char/241:1"), at("devices/virtual/ktf_cls/ktf_num")));
	KTEST_EXPECT(t, !exists(at("dev/char/241:2")));
	KTEST_EXPECT(t, exists(at("devices/ktf_parent/ktf_cls/ktf_sib")));

	// Devices go before their parents, and the bus and class last, once nothing uses them.
	device_unregister(onbus);
	device_destroy(&fail_class, MKDEV(241, 1));
	device_unregister(sib);
	device_unregister(cl);
	device_unregister(dup);
	device_unregister(bare_parent);
	device_unregister(parent);
	KTEST_EXPECT(t, !exists(at("devices/ktf_parent")));
	bus_unregister(&fail_bus);
	class_unregister(&fail_class);
	sysfs_ktest::umount_sysfs(kMnt);
}

namespace {

struct class_ move_class = {.name = "ktm_cls"};

// Whether child is among parent's children (by name), and only there.
bool child_of(struct device *parent, struct device *child)
{
	// The lookup goes by name but the result is compared by pointer, so another device of the same
	// name under parent gives false. The reference can be dropped first because the pointer is
	// compared, not followed.
	struct device *found = device_find_child_by_name(parent, dev_name(child));
	put_device(found);
	return found == child;
}

// Whether a sits right before b in the device set's list.
bool kset_order(struct device *a, struct device *b)
{
	Guard<spinlock_t> guard(&devices_kset->list_lock);
	// Both links are compared, so a list joined correctly in one direction only does not pass.
	return a->kobj.entry.next == &b->kobj.entry && b->kobj.entry.prev == &a->kobj.entry;
}

// Holds only while no other device is being added, since new ones go to the end of the same list.
bool kset_last(struct device *dev)
{
	Guard<spinlock_t> guard(&devices_kset->list_lock);
	return list_is_last(&dev->kobj.entry, &devices_kset->list);
}

} // namespace

KTEST(device_core, move_carries_directory_children_and_class_links)
{
	KTEST_ASSERT_EQ(t, sysfs_ktest::mount_sysfs(kMnt), 0);
	KTEST_ASSERT_EQ(t, class_register(&move_class), 0);
	releases = 0;
	struct device *a = add_or_null(new_device("ktm_a", nullptr));
	struct device *b = add_or_null(new_device("ktm_b", nullptr));
	KTEST_ASSERT(t, a && b);
	// Taken before either device has children and compared at the end, after all moves and
	// removals, to show that no move kept a parent reference.
	unsigned int a_refs = kobject_refcount(&a->kobj), b_refs = kobject_refcount(&b->kobj);

	// A class device: its glue directory, "device" link and class link
	// follow each move.
	struct device *x = device_create(&move_class, a, 0, nullptr, "ktm_x");
	KTEST_ASSERT(t, !IS_ERR(x));
	// The moves chain: each starts where the one before ended, a to b, to no parent, and back to
	// a. In the first two rows the old glue directory must vanish, because ktm_x was its only
	// device.
	const struct {
		struct device *to;
		const char *dir;
		const char *device_link; // nullptr: no "device" link
		const char *gone;
	} moves[] = {
		{b, "devices/ktm_b/ktm_cls/ktm_x", "devices/ktm_b", "devices/ktm_a/ktm_cls"},
		{nullptr, "devices/virtual/ktm_cls/ktm_x", nullptr, "devices/ktm_b/ktm_cls"},
		{a, "devices/ktm_a/ktm_cls/ktm_x", "devices/ktm_a", "devices/virtual/ktm_cls/ktm_x"},
	};
	for (const auto &m : moves) {
		int failures = t->failures;
		KTEST_EXPECT_EQ(t, device_move(x, m.to, DPM_ORDER_NONE), 0);
		KTEST_EXPECT(t, x->parent == m.to);
		KTEST_EXPECT(t, exists(at("%s", m.dir)));
		KTEST_EXPECT(t, !exists(at("%s", m.gone)));
		KTEST_EXPECT(t, same_node(at("class/ktm_cls/ktm_x"), at("%s", m.dir)));
		if (m.device_link)
			KTEST_EXPECT(t, same_node(at("%s/device", m.dir), at("%s", m.device_link)));
		else
			KTEST_EXPECT(t, !exists(at("%s/device", m.dir)));
		KTEST_EXPECT_EQ(t, child_of(a, x), m.to == a);
		KTEST_EXPECT_EQ(t, child_of(b, x), m.to == b);
		if (t->failures != failures)
			pr_err("ktest: in the move to %s\n", m.dir);
	}

	// A plain device takes its subtree along.
	struct device *y = add_or_null(new_device("ktm_y", a));
	KTEST_ASSERT(t, y);
	struct device *z = add_or_null(new_device("ktm_z", y));
	KTEST_ASSERT(t, z);
	// Only y changes its parent; z still belongs to y, and its path changes because its directory
	// lies inside y's.
	KTEST_EXPECT_EQ(t, device_move(y, b, DPM_ORDER_NONE), 0);
	KTEST_EXPECT(t, exists(at("devices/ktm_b/ktm_y/ktm_z")));
	KTEST_EXPECT(t, !exists(at("devices/ktm_a/ktm_y")));
	KTEST_EXPECT(t, child_of(b, y) && !child_of(a, y) && child_of(y, z));

	// A name taken under the new parent: nothing moves, nothing leaks.
	struct device *taken = add_or_null(new_device("ktm_y", a));
	KTEST_ASSERT(t, taken);
	// Read after "taken" was added, because that device holds a reference on a of its own. The
	// failed move must give back whatever it took on the new parent.
	unsigned int a_now = kobject_refcount(&a->kobj);
	KTEST_EXPECT_EQ(t, device_move(y, a, DPM_ORDER_NONE), -EEXIST);
	KTEST_EXPECT(t, y->parent == b && child_of(b, y));
	KTEST_EXPECT(t, exists(at("devices/ktm_b/ktm_y/ktm_z")));
	KTEST_EXPECT_EQ(t, kobject_refcount(&a->kobj), a_now);
	device_unregister(taken);

	// The device set's order after a move.
	KTEST_EXPECT_EQ(t, device_move(z, a, DPM_ORDER_DEV_AFTER_PARENT), 0);
	// DEV_AFTER_PARENT moves the device to just behind its parent. PARENT_BEFORE_DEV below gives
	// the same neighbours by moving the parent to just before the device.
	KTEST_EXPECT(t, kset_order(a, z));
	KTEST_EXPECT_EQ(t, device_move(z, b, DPM_ORDER_PARENT_BEFORE_DEV), 0);
	KTEST_EXPECT(t, kset_order(b, z));
	KTEST_EXPECT_EQ(t, device_move(z, y, DPM_ORDER_DEV_LAST), 0);
	KTEST_EXPECT(t, kset_last(z));
	// Ordering against a parent there is none of leaves the order alone.
	KTEST_EXPECT_EQ(t, device_move(z, nullptr, DPM_ORDER_DEV_AFTER_PARENT), 0);
	KTEST_EXPECT_EQ(t, device_move(z, nullptr, DPM_ORDER_PARENT_BEFORE_DEV), 0);
	KTEST_EXPECT(t, kset_last(z));
	KTEST_EXPECT(t, exists(at("devices/ktm_z")));

	device_unregister(z);
	device_unregister(y);
	device_unregister(x);
	KTEST_EXPECT_EQ(t, kobject_refcount(&a->kobj), a_refs);
	KTEST_EXPECT_EQ(t, kobject_refcount(&b->kobj), b_refs);
	device_unregister(b);
	device_unregister(a);
	// Five devices came from new_device: a, b, y, z and taken. x came from device_create and is
	// not counted.
	KTEST_EXPECT_EQ(t, releases, 5);
	class_unregister(&move_class);
	sysfs_ktest::umount_sysfs(kMnt);
}

namespace {

ssize_t owned_show(struct device *, struct device_attribute *, char *buf) { return sysfs_emit(buf, "1\n"); }

// Three files that reach a device by different routes: through its class, through its own groups,
// and by a separate device_create_file call. The core can find the first two again when the owner
// changes.
struct device_attribute class_file = __ATTR(class_file, 0444, owned_show, nullptr);
struct device_attribute group_file = __ATTR(group_file, 0444, owned_show, nullptr);
struct device_attribute loose_file = __ATTR(loose_file, 0444, owned_show, nullptr);
struct attribute *class_file_attrs[] = {&class_file.attr, nullptr};
struct attribute *group_file_attrs[] = {&group_file.attr, nullptr};
const struct attribute_group class_file_group = {.attrs = class_file_attrs};
const struct attribute_group group_file_group = {.attrs = group_file_attrs};
const struct attribute_group *class_file_groups[] = {&class_file_group, nullptr};
const struct attribute_group *group_file_groups[] = {&group_file_group, nullptr};

struct class_ owner_class = {.name = "kto_cls", .dev_groups = class_file_groups};

// The owner of path (a link itself, not its target) as uid * 100000 + gid;
// -1 when it cannot be read.
long owner_of(const char *path)
{
	// Without the nofollow flag, the check of class/kto_cls/kto_dev would read the owner of the
	// device directory and miss a link left unchanged.
	struct kstat st;
	if (init_stat(path, &st, AT_SYMLINK_NOFOLLOW))
		return -1;
	// User 1000 with group 1001 gives 100001001, and 7 with 8 gives 700008. The two parts stay
	// distinct while the group is below 100000.
	return (long)__kuid_val(st.uid) * 100000 + __kgid_val(st.gid);
}

} // namespace

KTEST(device_core, change_owner_reaches_every_file_the_core_made)
{
	KTEST_ASSERT_EQ(t, sysfs_ktest::mount_sysfs(kMnt), 0);
	KTEST_ASSERT_EQ(t, class_register(&owner_class), 0);
	releases = 0;

	struct device *dev = new_device("kto_dev", nullptr);
	KTEST_ASSERT(t, dev);
	// Class and groups must be in place before the add, which creates their files. With a class
	// and no parent, the device lands under devices/virtual/kto_cls.
	dev->class_ = &owner_class;
	dev->groups = group_file_groups;
	dev = add_or_null(dev);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT_EQ(t, device_create_file(dev, &loose_file), 0);

	KTEST_EXPECT_EQ(t, device_change_owner(dev, KUIDT_INIT(1000), KGIDT_INIT(1001)), 0);
	const struct {
		const char *path;
		long owner;
	} cases[] = {
		{"devices/virtual/kto_cls/kto_dev", 100001001},
		{"devices/virtual/kto_cls/kto_dev/uevent", 100001001},
		{"devices/virtual/kto_cls/kto_dev/class_file", 100001001},
		{"devices/virtual/kto_cls/kto_dev/group_file", 100001001},
		{"class/kto_cls/kto_dev", 100001001},
		// Added later by hand: the core does not know it, it keeps its owner.
		{"devices/virtual/kto_cls/kto_dev/loose_file", 0},
	};
	for (const auto &c : cases) {
		int failures = t->failures;
		KTEST_EXPECT_EQ(t, owner_of(at("%s", c.path)), c.owner);
		if (t->failures != failures)
			pr_err("ktest: owner of %s\n", c.path);
	}

	// Without a class there is no class link: the files change, then the
	// call reports it.
	struct device *plain = add_or_null(new_device("kto_plain", nullptr));
	KTEST_ASSERT(t, plain);
	KTEST_EXPECT_EQ(t, device_change_owner(plain, KUIDT_INIT(7), KGIDT_INIT(8)), -EINVAL);
	// The error does not roll anything back: the directory and its uevent file already have the
	// new owner.
	KTEST_EXPECT_EQ(t, owner_of(at("devices/kto_plain")), 700008);
	KTEST_EXPECT_EQ(t, owner_of(at("devices/kto_plain/uevent")), 700008);

	device_unregister(plain);
	// The file was added by hand and is removed by hand, while the device still has its directory.
	device_remove_file(dev, &loose_file);
	device_unregister(dev);
	KTEST_EXPECT_EQ(t, releases, 2);
	class_unregister(&owner_class);
	sysfs_ktest::umount_sysfs(kMnt);
}
