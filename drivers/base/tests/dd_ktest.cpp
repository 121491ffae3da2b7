// In-kernel tests of buses, drivers and binding: probe and remove, matching
// by name, deferred probing retried when the missing device binds, and
// managed resources released newest first on unbind and on failed probes.
#include <korvu/device.h>
#include <korvu/device/devres.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/notifier.h>

#include "drv_fixture.h"

using namespace drv_ktest;

namespace {

int probes, removes;
char order[16];

void note_order(char c)
{
	size_t n = strlen(order);

	if (n + 1 < sizeof(order))
		order[n] = c;
}

void reset()
{
	probes = removes = 0;
	memset(order, 0, sizeof(order));
}

int counting_probe(struct device *dev)
{
	probes++;
	return 0;
}

int counting_remove(struct device *dev)
{
	removes++;
	return 0;
}

/* Bus events seen, one letter per event number. */
char events[32];

int note_event(struct notifier_block *nb, unsigned long action, void *data)
{
	size_t n = strlen(events);

	if (n + 1 < sizeof(events))
		events[n] = (char)('0' + action);
	return NOTIFY_DONE;
}

} // namespace

KTEST(drv, probe_and_remove_with_bus_events)
{
	TestBus bus("ktbus_pr");
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	struct notifier_block nb = {};
	nb.notifier_call = note_event;
	memset(events, 0, sizeof(events));
	KTEST_ASSERT_EQ(t, bus_register_notifier(bus.bus(), &nb), 0);
	reset();

	{
		TestDriver drv(bus, "pr", counting_probe, counting_remove);
		KTEST_ASSERT_EQ(t, drv.err(), 0);
		TestDevice dev(bus.bus(), "pr0");
		KTEST_ASSERT_EQ(t, dev.err(), 0);

		KTEST_EXPECT_EQ(t, probes, 1);
		KTEST_EXPECT(t, device_is_bound(dev.dev()));
		KTEST_EXPECT_EQ(t, dev.dev()->driver, drv.drv());
		KTEST_EXPECT_EQ(t, driver_find("pr", bus.bus()), drv.drv());

		/* Unbinding calls remove once and leaves the device free. */
		device_release_driver(dev.dev());
		KTEST_EXPECT_EQ(t, removes, 1);
		KTEST_EXPECT_EQ(t, dev.dev()->driver, nullptr);
		KTEST_EXPECT(t, !device_is_bound(dev.dev()));

		/* The bus offers it again. */
		KTEST_EXPECT_EQ(t, device_attach(dev.dev()), 1);
		KTEST_EXPECT_EQ(t, probes, 2);
	}
	/* The device went first (unbinding it), then the driver. */
	KTEST_EXPECT_EQ(t, removes, 2);
	bus_unregister_notifier(bus.bus(), &nb);
	/* add, bind, bound, unbind, unbound, bind, bound; then deletion:
	 * del, unbind, unbound, removed. */
	KTEST_EXPECT_STREQ(t, events, "03456341562");
}

KTEST(drv, register_checks)
{
	TestBus bus("ktbus_rc");
	KTEST_ASSERT_EQ(t, bus.err(), 0);

	TestDriver first(bus, "dup", counting_probe);
	TestDriver second(bus, "dup", counting_probe);
	KTEST_EXPECT_EQ(t, first.err(), 0);
	KTEST_EXPECT_EQ(t, second.err(), -EBUSY);
	KTEST_EXPECT_EQ(t, driver_find("dup", bus.bus()), first.drv());

	/* A bus that was never registered takes neither drivers nor
	 * devices. */
	static struct bus_type stray = {.name = "ktbus_stray"};
	struct device_driver lost = {};
	lost.name = "lost";
	lost.bus = &stray;
	KTEST_EXPECT_EQ(t, driver_register(&lost), -EINVAL);
	TestDevice dev(&stray, "lost0");
	KTEST_EXPECT_EQ(t, dev.err(), -EINVAL);
	KTEST_EXPECT_EQ(t, bus_for_each_dev(&stray, nullptr, nullptr, nullptr), -EINVAL);

	/* A device without a bus needs none. */
	TestDevice loose(nullptr, "ktloose");
	KTEST_EXPECT_EQ(t, loose.err(), 0);
}

namespace {

int declining_probe(struct device *dev)
{
	note_order('x');
	return -ENXIO;
}

int failing_probe(struct device *dev)
{
	note_order('f');
	return -EIO;
}

int accepting_probe(struct device *dev)
{
	note_order('a');
	return 0;
}

int count_dev(struct device *dev, void *data)
{
	(*(int *)data)++;
	return 0;
}

} // namespace

KTEST(drv, match_by_name_and_try_the_next_driver)
{
	TestBus bus("ktbus_mn");
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	reset();

	/* Registration order is the order drivers are tried in. */
	TestDriver decline(bus, "m", declining_probe);
	TestDriver fail(bus, "mx", failing_probe);
	TestDriver accept(bus, "mxy", accepting_probe);
	TestDriver other(bus, "q", counting_probe);

	TestDevice a(bus.bus(), "mxy0");
	KTEST_EXPECT_STREQ(t, order, "xfa");
	KTEST_EXPECT_EQ(t, a.dev()->driver, accept.drv());

	reset();
	TestDevice b(bus.bus(), "mz");
	KTEST_EXPECT_STREQ(t, order, "x");
	KTEST_EXPECT_EQ(t, b.dev()->driver, nullptr);

	TestDevice c(bus.bus(), "zzz");
	KTEST_EXPECT_EQ(t, c.dev()->driver, nullptr);
	KTEST_EXPECT_EQ(t, probes, 0);

	int n = 0;
	KTEST_EXPECT_EQ(t, bus_for_each_dev(bus.bus(), nullptr, &n, count_dev), 0);
	KTEST_EXPECT_EQ(t, n, 3);
	n = 0;
	KTEST_EXPECT_EQ(t, driver_for_each_device(accept.drv(), nullptr, &n, count_dev), 0);
	KTEST_EXPECT_EQ(t, n, 1);

	/* A driver registered later is offered the unbound devices. */
	TestDriver late(bus, "zz", counting_probe);
	KTEST_EXPECT_EQ(t, c.dev()->driver, late.drv());
	KTEST_EXPECT_EQ(t, probes, 1);
}

namespace {

bool supplier_bound;
int consumer_probes;

int supplier_probe(struct device *dev)
{
	supplier_bound = true;
	return 0;
}

int consumer_probe(struct device *dev)
{
	consumer_probes++;
	return supplier_bound ? 0 : -EPROBE_DEFER;
}

} // namespace

KTEST(drv, deferred_probe_retried_when_another_device_binds)
{
	TestBus bus("ktbus_df");
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	supplier_bound = false;
	consumer_probes = 0;

	TestDriver consumer(bus, "cons", consumer_probe);
	TestDriver supplier(bus, "supp", supplier_probe);

	TestDevice c(bus.bus(), "cons0");
	KTEST_ASSERT_EQ(t, c.err(), 0);
	KTEST_EXPECT_EQ(t, consumer_probes, 1);
	KTEST_EXPECT(t, !device_is_bound(c.dev()));

	/* Another device binding is the trigger: the retry runs from the
	 * deferred-probe work, which wait_for_device_probe waits for. */
	TestDevice s(bus.bus(), "supp0");
	KTEST_ASSERT_EQ(t, s.err(), 0);
	wait_for_device_probe();
	KTEST_EXPECT(t, device_is_bound(s.dev()));
	KTEST_EXPECT(t, device_is_bound(c.dev()));
	KTEST_EXPECT_EQ(t, consumer_probes, 2);
	KTEST_EXPECT(t, driver_probe_done());
}

KTEST(drv, bind_maps_a_deferral_to_eagain)
{
	TestBus bus("ktbus_dq");
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	supplier_bound = false;
	consumer_probes = 0;

	TestDriver consumer(bus, "cons", consumer_probe);
	TestDevice c(bus.bus(), "cons1");
	KTEST_EXPECT_EQ(t, consumer_probes, 1);
	KTEST_EXPECT_EQ(t, device_driver_attach(consumer.drv(), c.dev()), -EAGAIN);
	KTEST_EXPECT_EQ(t, consumer_probes, 2);

	/* With the supplier there, a rescan binds it. */
	supplier_bound = true;
	KTEST_EXPECT_EQ(t, bus_rescan_devices(bus.bus()), 0);
	KTEST_EXPECT(t, device_is_bound(c.dev()));
}

namespace {

void note_release(void *data) { note_order(*(const char *)data); }

const char res_a = 'A', res_b = 'B', res_c = 'C';

/* Takes three managed resources, in a group around the last two. */
int resource_probe(struct device *dev)
{
	if (devm_add_action(dev, note_release, (void *)&res_a))
		return -ENOMEM;
	if (!devres_open_group(dev, nullptr, GFP_KERNEL))
		return -ENOMEM;
	if (devm_add_action(dev, note_release, (void *)&res_b))
		return -ENOMEM;
	if (!devm_kzalloc(dev, 64, GFP_KERNEL))
		return -ENOMEM;
	if (devm_add_action(dev, note_release, (void *)&res_c))
		return -ENOMEM;
	devres_close_group(dev, nullptr);
	return 0;
}

int resource_then_fail_probe(struct device *dev)
{
	int ret = resource_probe(dev);

	return ret ? ret : -EIO;
}

} // namespace

KTEST(drv, managed_resources_released_newest_first)
{
	TestBus bus("ktbus_mr");
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	reset();

	{
		TestDriver drv(bus, "res", resource_probe);
		TestDevice dev(bus.bus(), "res0");
		KTEST_ASSERT(t, device_is_bound(dev.dev()));
		KTEST_EXPECT_STREQ(t, order, "");

		device_release_driver(dev.dev());
		KTEST_EXPECT_STREQ(t, order, "CBA");
		KTEST_EXPECT(t, list_empty(&dev.dev()->devres_head));
	}

	/* A failed probe gives its resources back in the same order and
	 * leaves no driver behind. */
	reset();
	TestDriver bad(bus, "bad", resource_then_fail_probe);
	TestDevice dev(bus.bus(), "bad0");
	KTEST_EXPECT_STREQ(t, order, "CBA");
	KTEST_EXPECT_EQ(t, dev.dev()->driver, nullptr);
	KTEST_EXPECT(t, list_empty(&dev.dev()->devres_head));

	/* A device that already holds managed resources is never probed. */
	reset();
	TestDriver good(bus, "held", resource_probe);
	TestDevice held(bus.bus(), "held0", nullptr, 0, true);
	KTEST_ASSERT_EQ(t, devm_add_action(held.dev(), note_release, (void *)&res_a), 0);
	KTEST_ASSERT_EQ(t, held.add(), 0);
	KTEST_EXPECT_EQ(t, held.dev()->driver, nullptr);
	KTEST_EXPECT_STREQ(t, order, "");
	held.del();
	/* Deleting the device released what it held. */
	KTEST_EXPECT_STREQ(t, order, "A");
}

namespace {

int sort_reverse(const struct device *a, const struct device *b) { return 0; }

int collect_names(struct device *dev, void *data)
{
	char *s = (char *)data;

	strcat(s, dev_name(dev));
	return 0;
}

} // namespace

KTEST(drv, breadth_first_sort_with_equal_keys_reverses)
{
	TestBus bus("ktbus_so");
	KTEST_ASSERT_EQ(t, bus.err(), 0);
	TestDevice a(bus.bus(), "a"), b(bus.bus(), "b"), c(bus.bus(), "c");
	char names[8] = "";

	bus_sort_breadthfirst(bus.bus(), sort_reverse);
	KTEST_EXPECT_EQ(t, bus_for_each_dev(bus.bus(), nullptr, names, collect_names), 0);
	KTEST_EXPECT_STREQ(t, names, "cba");
}
