// In-kernel tests of device links: the rules of link creation, the order
// of the device list, probing held back by a supplier and retried when it
// binds, consumers unbound before their supplier, sync state held back
// while paused, and firmware-node links that defer a consumer until the
// supplier's device appears.
#include <korvu/device.h>
#include <korvu/device/links.h>
#include <korvu/errno.h>
#include <korvu/fwnode.h>
#include <korvu/ktest.h>
#include <korvu/property.h>

#include "../base.h"
#include "drv_fixture.h"

using namespace drv_ktest;

namespace {

char order[16];
int sync_calls;

void note(char c)
{
	size_t n = strlen(order);

	if (n + 1 < sizeof(order))
		order[n] = c;
}

void reset()
{
	memset(order, 0, sizeof(order));
	sync_calls = 0;
}

int probe_s(struct device *) { note('S'); return 0; }
int probe_c(struct device *) { note('C'); return 0; }
int remove_s(struct device *) { note('s'); return 0; }
int remove_c(struct device *) { note('c'); return 0; }
void count_sync(struct device *) { sync_calls++; }

/* Where a device stands in the device set's list. */
int kset_position(struct device *dev)
{
	struct kobject *k;
	int i = 0, found = -1;

	spin_lock(&devices_kset->list_lock);
	list_for_each_entry(k, &devices_kset->list, entry) {
		if (k == &dev->kobj)
			found = i;
		i++;
	}
	spin_unlock(&devices_kset->list_lock);
	return found;
}

const char *deferral_reason(struct device *dev)
{
	return dev->p->deferred_probe_reason ? dev->p->deferred_probe_reason : "";
}

bool link_file_is(struct device_link *link, const char *file, const char *want)
{
	char path[256], buf[64] = {};

	snprintf(path, sizeof(path), "%s/devices/virtual/devlink/%s/%s", sysfs_dir(),
		 dev_name(&link->link_dev), file);
	if (read_file(path, buf, sizeof(buf) - 1) < 0)
		return false;
	return !strcmp(buf, want);
}

} // namespace

KTEST(devlink, add_rules_and_references)
{
	TestBus bus("ktbus_dl1");
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	TestDevice a(bus.bus(), "dla0"), b(bus.bus(), "dlb0");
	KTEST_ASSERT_EQ(t, a.err(), 0);
	KTEST_ASSERT_EQ(t, b.err(), 0);

	/* Invalid combinations give no link. */
	KTEST_EXPECT(t, !device_link_add(a.dev(), a.dev(), 0));
	KTEST_EXPECT(t, !device_link_add(a.dev(), b.dev(), DLF_MANAGED));
	KTEST_EXPECT(t, !device_link_add(a.dev(), b.dev(), DLF_STATELESS | DLF_AUTOREMOVE_CONSUMER));
	KTEST_EXPECT(t, !device_link_add(a.dev(), b.dev(),
					 DLF_AUTOPROBE_CONSUMER | DLF_AUTOREMOVE_SUPPLIER));

	/* Stateless twice: one link, two references. */
	struct device_link *l1 = device_link_add(a.dev(), b.dev(), DLF_STATELESS);
	struct device_link *l2 = device_link_add(a.dev(), b.dev(), DLF_STATELESS);
	KTEST_ASSERT(t, l1);
	KTEST_EXPECT(t, l1 == l2);
	KTEST_EXPECT_EQ(t, (int)l1->status, (int)DL_STATE_NONE);
	KTEST_EXPECT(t, link_file_is(l1, "status", "not tracked\n"));
	KTEST_EXPECT(t, !strcmp(dev_name(&l1->link_dev), "ktbus_dl1:dlb0--ktbus_dl1:dla0"));

	/* a depends on b, so b on a would be a loop; a sync-state-only link
	 * orders nothing and may form. */
	KTEST_EXPECT(t, !device_link_add(b.dev(), a.dev(), 0));
	struct device_link *sso = device_link_add(b.dev(), a.dev(), DLF_SYNC_STATE_ONLY);
	KTEST_EXPECT(t, sso);
	KTEST_EXPECT(t, sso && link_file_is(sso, "sync_state_only", "1\n"));

	device_link_del(l1);
	KTEST_EXPECT(t, !list_empty(&b.dev()->links.consumers));
	device_link_del(l1);
	device_link_wait_removal();
	KTEST_EXPECT(t, list_empty(&b.dev()->links.consumers));
	KTEST_EXPECT(t, list_empty(&a.dev()->links.suppliers));

	/* Both autoremove flags: the supplier's wins. */
	struct device_link *l3 =
		device_link_add(a.dev(), b.dev(), DLF_AUTOREMOVE_CONSUMER | DLF_AUTOREMOVE_SUPPLIER);
	KTEST_ASSERT(t, l3);
	KTEST_EXPECT_EQ(t, l3->flags & (DLF_AUTOREMOVE_CONSUMER | DLF_AUTOREMOVE_SUPPLIER),
			(u32)DLF_AUTOREMOVE_SUPPLIER);
	KTEST_EXPECT(t, link_file_is(l3, "auto_remove_on", "supplier unbind\n"));
	KTEST_EXPECT(t, link_file_is(l3, "status", "dormant\n"));

	/* Deleting the devices deletes their links. */
	a.del();
	b.del();
	device_link_wait_removal();
	KTEST_EXPECT(t, list_empty(&b.dev()->links.consumers));
	KTEST_EXPECT(t, list_empty(&a.dev()->links.consumers));
}

KTEST(devlink, consumer_moves_after_supplier)
{
	TestBus bus("ktbus_dl2");
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	TestDevice c(bus.bus(), "dlc0"), child_of_c(bus.bus(), "dlcc", nullptr, 0, true);
	child_of_c.dev()->parent = c.dev();
	KTEST_ASSERT_EQ(t, child_of_c.add(), 0);
	TestDevice s(bus.bus(), "dls0");
	KTEST_ASSERT_EQ(t, s.err(), 0);
	KTEST_EXPECT_LT(t, kset_position(c.dev()), kset_position(s.dev()));

	struct device_link *link = device_link_add(c.dev(), s.dev(), 0);
	KTEST_ASSERT(t, link);
	KTEST_EXPECT_GT(t, kset_position(c.dev()), kset_position(s.dev()));
	KTEST_EXPECT_GT(t, kset_position(child_of_c.dev()), kset_position(c.dev()));
	/* A supplier cannot be the consumer's child. */
	KTEST_EXPECT(t, !device_link_add(c.dev(), child_of_c.dev(), 0));
	child_of_c.del();
	c.del();
	device_link_wait_removal();
	KTEST_EXPECT(t, list_empty(&s.dev()->links.consumers));
}

KTEST(devlink, consumer_waits_for_supplier_and_goes_first)
{
	TestBus bus("ktbus_dl3");
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	reset();
	TestDriver dc(bus, "dlcons", probe_c, remove_c);
	TestDevice s(bus.bus(), "dlsupp0");
	TestDevice c(bus.bus(), "dlcons0", nullptr, 0, true);
	KTEST_ASSERT_EQ(t, s.err(), 0);

	struct device_link *link = device_link_add(c.dev(), s.dev(), DLF_AUTOPROBE_CONSUMER);
	/* The consumer is not registered yet: the link still forms. */
	KTEST_ASSERT(t, link);
	KTEST_ASSERT_EQ(t, c.add(), 0);
	wait_for_device_probe();
	KTEST_EXPECT(t, !device_is_bound(c.dev()));
	KTEST_EXPECT(t, strstr(deferral_reason(c.dev()), "supplier dlsupp0 not ready\n"));
	KTEST_EXPECT(t, link_file_is(link, "status", "dormant\n"));

	{
		TestDriver ds(bus, "dlsupp", probe_s, remove_s);
		KTEST_ASSERT_EQ(t, ds.err(), 0);
		wait_for_device_probe();
		KTEST_EXPECT(t, device_is_bound(s.dev()));
		KTEST_EXPECT(t, device_is_bound(c.dev()));
		KTEST_EXPECT(t, !strcmp(order, "SC"));
		KTEST_EXPECT(t, link_file_is(link, "status", "active\n"));
		/* The supplier's driver goes: the consumer is unbound first. */
	}
	KTEST_EXPECT(t, !strcmp(order, "SCcs"));
	KTEST_EXPECT(t, !device_is_bound(c.dev()));
	KTEST_EXPECT(t, link_file_is(link, "status", "dormant\n"));
	c.del();
}

KTEST(devlink, sync_state_waits_for_resume)
{
	TestBus bus("ktbus_dl4");
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	reset();
	TestDriver ds(bus, "dlss", probe_s, remove_s);
	ds.drv()->sync_state = count_sync;
	TestDriver dc(bus, "dlsc", probe_c, remove_c);

	device_links_supplier_sync_state_pause();
	TestDevice s(bus.bus(), "dlss0");
	KTEST_ASSERT_EQ(t, s.err(), 0);
	TestDevice c(bus.bus(), "dlsc0", nullptr, 0, true);
	struct device_link *link = device_link_add(c.dev(), s.dev(), 0);
	KTEST_ASSERT(t, link);
	KTEST_ASSERT_EQ(t, c.add(), 0);
	wait_for_device_probe();
	KTEST_EXPECT(t, device_is_bound(c.dev()));
	KTEST_EXPECT_EQ(t, sync_calls, 0);
	device_links_supplier_sync_state_resume();
	KTEST_EXPECT_EQ(t, sync_calls, 1);
	KTEST_EXPECT(t, s.dev()->state_synced);
	c.del();
	s.del();
}

KTEST(devlink, fwnode_link_defers_until_supplier_device)
{
	TestBus bus("ktbus_dl5");
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	reset();
	static const struct software_node sup_node = {"kt-dl-sup", nullptr, nullptr};
	static const struct software_node con_node = {"kt-dl-con", nullptr, nullptr};
	KTEST_ASSERT_EQ(t, software_node_register(&sup_node), 0);
	KTEST_ASSERT_EQ(t, software_node_register(&con_node), 0);
	struct fwnode_handle *sup_fw = software_node_fwnode(&sup_node);
	struct fwnode_handle *con_fw = software_node_fwnode(&con_node);
	KTEST_ASSERT_EQ(t, fwnode_link_add(con_fw, sup_fw, 0), 0);
	KTEST_EXPECT(t, !list_empty(&sup_fw->consumers));

	{
		TestDriver dc(bus, "dlfc", probe_c, remove_c);
		TestDriver ds(bus, "dlfs", probe_s, remove_s);
		TestDevice c(bus.bus(), "dlfc0", nullptr, 0, true);
		c.dev()->fwnode = con_fw;
		KTEST_ASSERT_EQ(t, c.add(), 0);
		wait_for_device_probe();
		KTEST_EXPECT(t, !device_is_bound(c.dev()));
		KTEST_EXPECT(t, strstr(deferral_reason(c.dev()), "wait for supplier kt-dl-sup\n"));

		TestDevice s(bus.bus(), "dlfs0", nullptr, 0, true);
		s.dev()->fwnode = sup_fw;
		KTEST_ASSERT_EQ(t, s.add(), 0);
		wait_for_device_probe();
		KTEST_EXPECT(t, device_is_bound(s.dev()));
		KTEST_EXPECT(t, device_is_bound(c.dev()));
		KTEST_EXPECT(t, !strcmp(order, "SC"));
		/* The firmware link became an inferred device link. */
		KTEST_EXPECT(t, list_empty(&sup_fw->consumers));
		KTEST_EXPECT(t, !list_empty(&s.dev()->links.consumers));
		c.del();
		s.del();
	}
	device_link_wait_removal();
	software_node_unregister(&con_node);
	software_node_unregister(&sup_node);
}
