// In-kernel tests of the platform, ISA and auxiliary buses, and of the
// system devices start-up registers: matching by name, id table and
// override, automatic instance numbers, resource and interrupt lookup,
// probe deferral, ISA device creation and the sysfs directories.
#include <korvu/auxiliary_bus.h>
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/init_syscalls.h>
#include <korvu/ioport.h>
#include <korvu/device/devres.h>
#include <korvu/isa.h>
#include <korvu/ktest.h>
#include <korvu/platform_device.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/string.h>

#include "drv_fixture.h"

using namespace drv_ktest;

namespace {

// Shared by pdev_probe and defer_probe. A test clears it before it registers anything, because
// probing can run inside the registration call itself.
int probes;
// The id table entry the latest pdev_probe call saw; the matching test compares it by address with
// an element of kt_ids.
const struct platform_device_id *seen_id;

// Binds any device it is offered and notes which table entry led to the match.
int pdev_probe(struct platform_device *pdev)
{
	probes++;
	seen_id = platform_get_device_id(pdev);
	return 0;
}

// Counts the attempt and then asks for a later retry, so the device stays without a driver.
int defer_probe(struct platform_device *pdev)
{
	probes++;
	return -EPROBE_DEFER;
}

// The position of the entries matters, as a test expects a match on kt_ids[1]. The empty entry
// ends the table.
const struct platform_device_id kt_ids[] = {
	{ "ktpd-a", 1 },
	{ "ktpd-b", 2 },
	{},
};

// Tells whether a path below the sysfs root exists. Links are not followed, so a link counts by
// itself, whatever its target; a path that would need more than 160 bytes is cut.
bool sys_exists(const char *rel)
{
	char path[160];
	struct kstat st;

	snprintf(path, sizeof(path), "%s/%s", sysfs_dir(), rel);
	return init_stat(path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

KTEST(platbus, sysfs_directories_of_the_start_up_subsystems)
{
	KTEST_ASSERT(t, sysfs_dir());
	static const char *const dirs[] = {
		"devices/platform",
		"bus/platform",
		"bus/platform/drivers_probe",
		"bus/auxiliary",
		"bus/isa",
		"devices/isa",
		"devices/system/container",
		"devices/system/cpu/cpu0",
		"devices/system/cpu/online",
		"devices/system/cpu/vulnerabilities",
		"devices/system/memory",
		"devices/system/memory/block_size_bytes",
		"devices/system/node/node0",
		"devices/system/node/node0/cpu0",
		"devices/system/cpu/cpu0/node0",
		"devices/system/node/online",
		"firmware",
		"hypervisor",
	};

	// A missing path is reported by name and the loop goes on, so one run lists all the paths that
	// are absent.
	for (const char *d : dirs) {
		if (!sys_exists(d))
			ktest_fail(t, __FILE__, __LINE__, d);
	}
	/* Processor 0 stays on line: it has no online file. */
	KTEST_EXPECT(t, !sys_exists("devices/system/cpu/cpu0/online"));
}

KTEST(platbus, naming_by_instance_number)
{
	static const struct {
		int id;
		const char *name;
	} cases[] = {
		{ PLATFORM_DEVID_NONE, "ktpd-n" },
		{ 0, "ktpd-n.0" },
		{ 7, "ktpd-n.7" },
	};

	// Without a number the device carries the bare name; otherwise a dot and the number follow, so
	// 0 gives "ktpd-n.0" and is not treated as no number.
	for (const auto &c : cases) {
		struct platform_device *pdev = platform_device_alloc("ktpd-n", c.id);

		KTEST_ASSERT(t, pdev);
		KTEST_ASSERT_EQ(t, platform_device_add(pdev), 0);
		KTEST_EXPECT_STREQ(t, dev_name(&pdev->dev), c.name);
		// No parent was set before the add, so the device lands below the platform bus device.
		KTEST_EXPECT(t, pdev->dev.parent == &platform_bus);
		platform_device_unregister(pdev);
	}

	/* Automatic numbers are the smallest free and go back on deletion. */
	struct platform_device *a = platform_device_alloc("ktpd-auto", PLATFORM_DEVID_AUTO);
	struct platform_device *b = platform_device_alloc("ktpd-auto", PLATFORM_DEVID_AUTO);

	KTEST_ASSERT(t, a && b);
	KTEST_ASSERT_EQ(t, platform_device_add(a), 0);
	KTEST_ASSERT_EQ(t, platform_device_add(b), 0);
	// The flag records that the number was drawn by the add and has to be given back on deletion.
	KTEST_EXPECT(t, a->id_auto);
	KTEST_EXPECT(t, a->id != b->id);
	char want[32];
	// The ".auto" ending keeps drawn numbers apart from fixed ones: a device given number 0 by
	// hand would be "ktpd-auto.0", never "ktpd-auto.0.auto".
	snprintf(want, sizeof(want), "ktpd-auto.%d.auto", b->id);
	KTEST_EXPECT_STREQ(t, dev_name(&b->dev), want);
	// Must be saved first, because the deletion resets a->id.
	int a_id = a->id;
	// Deletion and the final put are done apart so that a can still be read in between; the put
	// drops the reference that the allocation gave.
	platform_device_del(a);
	KTEST_EXPECT_EQ(t, a->id, PLATFORM_DEVID_AUTO);
	platform_device_put(a);
	a = platform_device_alloc("ktpd-auto", PLATFORM_DEVID_AUTO);
	KTEST_ASSERT(t, a);
	KTEST_ASSERT_EQ(t, platform_device_add(a), 0);
	// While b keeps its own number, the one that a gave back is the smallest free again.
	KTEST_EXPECT_EQ(t, a->id, a_id);
	platform_device_unregister(a);
	platform_device_unregister(b);
}

KTEST(platbus, match_by_name_id_table_and_override)
{
	struct platform_driver by_name = {};
	struct platform_driver by_table = {};

	// Both records are cleared before the first registration, since the probes that fill them run
	// inside the calls below.
	probes = 0;
	seen_id = nullptr;
	by_name.probe = pdev_probe;
	by_name.driver.name = "ktpd-a";
	by_table.probe = pdev_probe;
	by_table.driver.name = "ktpd-table";
	by_table.id_table = kt_ids;
	// The driver is registered before the devices, so each device is matched while it is being
	// added and its driver can be checked at once.
	KTEST_ASSERT_EQ(t, platform_driver_register(&by_table), 0);

	/* The table wins for a listed name and records the entry. */
	struct platform_device *a = platform_device_register_simple("ktpd-b", 1, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_EXPECT(t, a->dev.driver == &by_table.driver);
	// This one is an assertion because the next line reads through the pointer.
	KTEST_ASSERT(t, seen_id == &kt_ids[1]);
	KTEST_EXPECT_EQ(t, (long)seen_id->driver_data, 2L);

	/* A driver with a table never falls back to its own name. */
	struct platform_device *n = platform_device_register_simple("ktpd-table", -1, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(n));
	// The device is called "ktpd-table", exactly like the driver, yet the table lists only ktpd-a
	// and ktpd-b.
	KTEST_EXPECT(t, n->dev.driver == nullptr);

	/* Without a table the names must be equal. */
	KTEST_ASSERT_EQ(t, platform_driver_register(&by_name), 0);
	struct platform_device *m = platform_device_alloc("ktpd-a", 3);
	KTEST_ASSERT(t, m);
	KTEST_ASSERT_EQ(t, platform_device_add(m), 0);
	// Both drivers fit this device: "ktpd-a" is the first table entry and also the name of
	// by_name. Either one may win, so the check accepts both.
	KTEST_EXPECT(t, m->dev.driver == &by_table.driver || m->dev.driver == &by_name.driver);

	/* An override naming no driver leaves the device unmatched by all. */
	struct platform_device *o = platform_device_alloc("ktpd-a", 4);
	KTEST_ASSERT(t, o);
	// The override has to be in place before the add, which does the matching. That is why this
	// device is allocated and added in two steps.
	o->dev.driver_override.name = kstrdup("nobody", GFP_KERNEL);
	KTEST_ASSERT_EQ(t, platform_device_add(o), 0);
	// Both drivers would take "ktpd-a" by its name, so an empty driver field shows that the
	// override shuts out the usual rules.
	KTEST_EXPECT(t, o->dev.driver == nullptr);

	/* An override naming a driver binds to it whatever the name. */
	struct platform_device *p = platform_device_alloc("ktpd-zz", 5);
	KTEST_ASSERT(t, p);
	// "ktpd-zz" is in no table and is no driver's name, so only the override can bring about this
	// match.
	p->dev.driver_override.name = kstrdup("ktpd-table", GFP_KERNEL);
	KTEST_ASSERT_EQ(t, platform_device_add(p), 0);
	KTEST_EXPECT(t, p->dev.driver == &by_table.driver);

	struct device *found = platform_find_device_by_driver(nullptr, &by_table.driver);
	KTEST_EXPECT(t, found != nullptr);
	// The search returned the device with a reference held, which is given back here.
	put_device(found);

	platform_device_unregister(p);
	platform_device_unregister(o);
	platform_device_unregister(m);
	platform_device_unregister(n);
	platform_device_unregister(a);
	// The driver structures live on this function's stack, so they must leave the bus before it
	// returns.
	platform_driver_unregister(&by_name);
	platform_driver_unregister(&by_table);
}

KTEST(platbus, resources_and_interrupts)
{
	// The types are mixed on purpose: an index given to a lookup counts only the entries of the
	// type asked for. The interrupts 4, 9 and 11 are therefore numbers 0, 1 and 2, although they
	// sit at places 1, 3 and 4.
	struct resource res[] = {
		{ .start = 0x3f8, .end = 0x3ff, .name = nullptr, .flags = IORES_F_IO },
		{ .start = 4, .end = 4, .name = "rx", .flags = IORES_F_IRQ },
		{ .start = 0xfebf0000, .end = 0xfebf0fff, .name = "regs", .flags = IORES_F_MEM },
		{ .start = 9, .end = 9, .name = "tx", .flags = IORES_F_IRQ },
		{ .start = 11, .end = 11, .name = nullptr, .flags = IORES_F_IRQ },
	};
	/* A port range nobody else holds, so the claim succeeds. */
	res[0].start = 0xfe00;
	res[0].end = 0xfe07;

	struct platform_device *pdev = platform_device_alloc("ktpd-res", -1);
	KTEST_ASSERT(t, pdev);
	KTEST_ASSERT_EQ(t, platform_device_add_resources(pdev, res, ARRAY_SIZE(res)), 0);
	// Alters the entry named "tx". The lookups below must still give 9 for it.
	res[3].start = 99; /* the device has its own copy */
	// Adding is what claims the port and memory ranges; until then they are only listed.
	KTEST_ASSERT_EQ(t, platform_device_add(pdev), 0);

	struct resource *r = platform_get_resource(pdev, IORES_F_IO, 0);
	KTEST_ASSERT(t, r);
	KTEST_EXPECT_STREQ(t, r->name, "ktpd-res"); /* unnamed: the device's name */
	// A parent in the port tree shows that the range is really claimed.
	KTEST_EXPECT(t, r->parent == &ioport_resource);
	KTEST_EXPECT(t, platform_get_resource(pdev, IORES_F_IO, 1) == nullptr);
	// This lookup counts ports and memory together: the port range is number 0 and the memory
	// range number 1.
	KTEST_EXPECT(t, platform_get_mem_or_io(pdev, 1) == &pdev->resource[2]);
	KTEST_EXPECT(t, platform_get_resource_byname(pdev, IORES_F_MEM, "regs") == &pdev->resource[2]);
	// Type and name must both fit: "regs" exists, but as memory.
	KTEST_EXPECT(t, platform_get_resource_byname(pdev, IORES_F_IRQ, "regs") == nullptr);

	KTEST_EXPECT_EQ(t, platform_get_irq_optional(pdev, 0), 4);
	KTEST_EXPECT_EQ(t, platform_get_irq(pdev, 1), 9);
	// The three interrupts have numbers 0 to 2, so 3 is the first one past the end. The optional
	// and the plain lookup give the same error.
	KTEST_EXPECT_EQ(t, platform_get_irq_optional(pdev, 3), -ENXIO);
	KTEST_EXPECT_EQ(t, platform_get_irq(pdev, 3), -ENXIO);
	KTEST_EXPECT_EQ(t, platform_irq_count(pdev), 3);
	KTEST_EXPECT_EQ(t, platform_get_irq_byname(pdev, "tx"), 9);
	KTEST_EXPECT_EQ(t, platform_get_irq_byname_optional(pdev, "none"), -ENXIO);

	/* The managed mapping claims the memory range inside the device's
	 * own: by index, then by name once the range is taken, then none. */
	struct resource *found = nullptr;
	// Index 0 counts memory ranges only, which makes it the third entry of the device's table.
	void __iomem *regs = devm_platform_get_and_ioremap_resource(pdev, 0, &found);
	KTEST_EXPECT(t, !IS_ERR(regs));
	KTEST_EXPECT(t, found == &pdev->resource[2]);
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_platform_ioremap_resource_byname(pdev, "regs")), -EBUSY);
	// There is no second memory range. The call must also overwrite found, which still points at
	// the first range from the earlier success.
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_platform_get_and_ioremap_resource(pdev, 1, &found)), -EINVAL);
	KTEST_EXPECT(t, found == nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_platform_ioremap_resource(pdev, 1)), -EINVAL);
	/* Giving the mapping back early releases the claim with it. */
	devm_iounmap(&pdev->dev, regs);
	// Unmapping drops the mapping alone, so the claim is released by a call of its own. Start and
	// size must be those of the claim: 0xfebf0fff - 0xfebf0000 + 1 = 0x1000.
	__devm_release_region(&pdev->dev, &iomem_resource, 0xfebf0000, 0x1000);
	// The same request that gave -EBUSY now succeeds, as nobody holds the range any more.
	regs = devm_platform_ioremap_resource_byname(pdev, "regs");
	KTEST_EXPECT(t, !IS_ERR(regs));

	/* A second device whose ports straddle the first's fails, and gives
	 * back the memory it had claimed before them. */
	struct resource clash[] = {
		{ .start = 0xfebf1000, .end = 0xfebf1fff, .name = nullptr, .flags = IORES_F_MEM },
		{ .start = 0xfe04, .end = 0xfe0b, .name = nullptr, .flags = IORES_F_IO },
	};
	struct platform_device *dup = platform_device_alloc("ktpd-dup", -1);
	KTEST_ASSERT(t, dup);
	KTEST_ASSERT_EQ(t, platform_device_add_resources(dup, clash, ARRAY_SIZE(clash)), 0);
	// The ports 0xfe04 to 0xfe0b share 0xfe04 to 0xfe07 with the first device but also reach past
	// it, so neither range contains the other. The memory range starts right behind the first
	// device's and does not clash.
	KTEST_EXPECT(t, platform_device_add(dup) < 0);
	// A null parent means the range is in no resource tree, so the claim was undone.
	KTEST_EXPECT(t, dup->resource[0].parent == nullptr);
	KTEST_EXPECT(t, dup->resource[1].parent == nullptr);
	// The add failed, so there is nothing to delete and only the reference from the allocation is
	// dropped.
	platform_device_put(dup);

	/* Deleting releases the claims: the ports can be claimed again. */
	platform_device_unregister(pdev);
	// Passes a count of 1, so just the port range at the head of res is claimed.
	struct platform_device *again = platform_device_register_simple("ktpd-res", 1, res, 1);
	KTEST_EXPECT(t, !IS_ERR(again));
	platform_device_unregister(again);
}

KTEST(platbus, probe_deferral)
{
	struct platform_driver drv = {};

	probes = 0;
	drv.probe = defer_probe;
	drv.driver.name = "ktpd-defer";
	KTEST_ASSERT_EQ(t, platform_driver_register(&drv), 0);
	struct platform_device *pdev = platform_device_register_simple("ktpd-defer", -1, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(pdev));
	// A deferred device may be tried again at any time, so only the lower bound is certain.
	KTEST_EXPECT(t, probes >= 1);
	KTEST_EXPECT(t, pdev->dev.driver == nullptr);
	platform_device_unregister(pdev);
	platform_driver_unregister(&drv);

	/* A one-shot driver binds what exists now and refuses later devices;
	 * its deferral becomes a plain failure. */
	struct platform_driver once = {};
	once.driver.name = "ktpd-once";
	probes = 0;
	// The device comes before the driver here, because a one-shot driver looks only at devices
	// that are already there.
	pdev = platform_device_register_simple("ktpd-once", -1, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(pdev));
	// The single candidate deferred, so nothing was bound and the call reports that no device was
	// found. The driver needs no unregistering afterwards.
	KTEST_EXPECT_EQ(t, platform_driver_probe(&once, defer_probe), -ENODEV);
	// Exactly one attempt: unlike above, the deferral led to no retry.
	KTEST_EXPECT_EQ(t, probes, 1);
	struct platform_driver once2 = {};
	once2.driver.name = "ktpd-once";
	// The device was left free by the failed attempt, so a second driver of the same name can bind
	// it.
	KTEST_EXPECT_EQ(t, platform_driver_probe(&once2, pdev_probe), 0);
	KTEST_EXPECT(t, pdev->dev.driver == &once2.driver);
	struct platform_device *late = platform_device_register_simple("ktpd-once", 2, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(late));
	// The name fits, but this device appeared after the one-shot call had ended.
	KTEST_EXPECT(t, late->dev.driver == nullptr);
	platform_device_unregister(late);
	platform_device_unregister(pdev);
	platform_driver_unregister(&once2);
}

namespace {

int isa_probes;

// Refuses number 1 so that the test has a device in the middle that exists but stays unbound.
int isa_match_not_1(struct device *dev, unsigned int id) { return id != 1; }

// Only devices that isa_match_not_1 let through get here, which makes the counter a check on the
// matching too.
int isa_probe(struct device *dev, unsigned int id)
{
	isa_probes++;
	return 0;
}

} // namespace

KTEST(platbus, isa_devices_by_number)
{
	struct isa_driver drv = {};

	isa_probes = 0;
	drv.match = isa_match_not_1;
	drv.probe = isa_probe;
	drv.driver.name = "ktisa";
	KTEST_ASSERT_EQ(t, isa_register_driver(&drv, 3), 0);
	// Of the numbers 0, 1 and 2, the match function refuses 1, so two probes remain.
	KTEST_EXPECT_EQ(t, isa_probes, 2);

	/* The newest device heads the list; all three sit below "isa", the one
	 * the driver rejected unbound and matching nothing any more. */
	KTEST_ASSERT(t, drv.devices);
	KTEST_EXPECT_STREQ(t, dev_name(drv.devices), "ktisa.2");
	KTEST_EXPECT(t, drv.devices->parent == &isa_bus);
	KTEST_EXPECT(t, sys_exists("devices/isa/ktisa.0"));
	KTEST_EXPECT(t, sys_exists("devices/isa/ktisa.1"));
	KTEST_EXPECT(t, sys_exists("bus/isa/drivers/ktisa/ktisa.0"));
	// A driver's directory links to the devices bound to it. Device 1 is thus absent here though
	// it has its own directory below devices/isa.
	KTEST_EXPECT(t, !sys_exists("bus/isa/drivers/ktisa/ktisa.1"));
	KTEST_EXPECT(t, sys_exists("bus/isa/drivers/ktisa/ktisa.2"));
	// Takes the devices away along with the driver, so the test does not remove them one by one.
	isa_unregister_driver(&drv);
	KTEST_EXPECT(t, !sys_exists("devices/isa/ktisa.0"));

	struct isa_driver none = {};
	none.driver.name = "ktisa-none";
	// Asked for no devices, the registration fails and must take the driver off the bus again, as
	// the next check shows.
	KTEST_EXPECT_EQ(t, isa_register_driver(&none, 0), -ENODEV);
	KTEST_EXPECT(t, !sys_exists("bus/isa/drivers/ktisa-none"));
}

namespace {

// Entries are compared with the device name minus its last dot and number: "alpha.beta.3" is
// looked up as "alpha.beta". The second entry has dots of its own, which shows that the cut is
// made at the last one.
const struct auxiliary_device_id aux_ids[] = {
	{ "alpha.beta", 0 },
	{ "a.b.c", 0 },
	{},
};

int aux_probes;

int aux_probe(struct auxiliary_device *auxdev, const struct auxiliary_device_id *id)
{
	aux_probes++;
	return 0;
}

// Frees the structure that the test allocated, once the last reference to the device is gone.
void aux_release(struct device *dev) { kfree(to_auxiliary_dev(dev)); }

} // namespace

KTEST(platbus, auxiliary_names_and_matching)
{
	struct auxiliary_driver drv = {};
	struct platform_device *parent = platform_device_register_simple("ktaux-parent", -1,
									 nullptr, 0);

	KTEST_ASSERT(t, !IS_ERR(parent));
	aux_probes = 0;
	drv.probe = aux_probe;
	drv.id_table = aux_ids;
	// The driver has no name of its own, so it takes the module name handed over here.
	KTEST_ASSERT_EQ(t, __auxiliary_driver_register(&drv, nullptr, "alpha"), 0);
	KTEST_EXPECT_STREQ(t, drv.driver.name, "alpha");

	// The last two rows are near misses. "alpha.beta.3.1" is cut to "alpha.beta.3", which is
	// longer than the entry, and "alph.beta" is not the entry although it looks alike.
	static const struct {
		const char *mod, *part;
		u32 id;
		const char *name;
		bool bound;
	} cases[] = {
		{ "alpha", "beta", 3, "alpha.beta.3", true },
		{ "a.b", "c", 7, "a.b.c.7", true },
		{ "alpha", "beta.3", 1, "alpha.beta.3.1", false },
		{ "alph", "beta", 2, "alph.beta.2", false },
	};
	for (const auto &c : cases) {
		struct auxiliary_device *aux =
			(struct auxiliary_device *)kzalloc(sizeof(*aux), GFP_KERNEL);

		KTEST_ASSERT(t, aux);
		aux->name = c.part;
		aux->id = c.id;
		// The parent and the release function have to be set before the initialisation, which
		// checks the device.
		aux->dev.parent = &parent->dev;
		aux->dev.release = aux_release;
		KTEST_ASSERT_EQ(t, auxiliary_device_init(aux), 0);
		KTEST_ASSERT_EQ(t, __auxiliary_device_add(aux, c.mod), 0);
		KTEST_EXPECT_STREQ(t, dev_name(&aux->dev), c.name);
		KTEST_EXPECT_EQ(t, aux->dev.driver != nullptr, c.bound);
		if (c.bound) {
			char path[96];

			KTEST_EXPECT_EQ(t, auxiliary_device_sysfs_irq_add(aux, 12), 0);
			// The file for interrupt 12 exists already, so adding it a second time must fail.
			KTEST_EXPECT(t, auxiliary_device_sysfs_irq_add(aux, 12) < 0);
			snprintf(path, sizeof(path), "bus/auxiliary/devices/%s/irqs/12", c.name);
			KTEST_EXPECT(t, sys_exists(path));
			auxiliary_device_sysfs_irq_remove(aux, 12);
			KTEST_EXPECT(t, !sys_exists(path));
		}
		// Deleting takes the device off the bus; the next call drops the last reference, which
		// runs aux_release. After that aux must not be touched.
		auxiliary_device_delete(aux);
		auxiliary_device_uninit(aux);
	}
	// One probe for each row marked as bound.
	KTEST_EXPECT_EQ(t, aux_probes, 2);

	struct auxiliary_device orphan = {};
	orphan.name = "x";
	// Neither a parent nor a release function is set. As the initialisation is refused, there is
	// nothing to undo for this stack object.
	KTEST_EXPECT_EQ(t, auxiliary_device_init(&orphan), -EINVAL);

	auxiliary_driver_unregister(&drv);
	platform_device_unregister(parent);
}
