// The firmware's ACPI tables and event counts in sysfs:
// /sys/firmware/acpi/tables/ holds each table as its signature (numbered
// from 1 when several share one), readable by root;
// /sys/firmware/acpi/interrupts/ counts the SCIs, all GPEs, each GPE and
// each fixed event, with the event's state.
//
// The tables are copied when the directory is made: the firmware's copies
// are reached only through boot-time mappings.
#include <korvu/acpi.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/kobject.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#undef pr_fmt
#define pr_fmt(fmt) "ACPI: " fmt

namespace {

struct acpi_table_attr {
	struct bin_attribute attr;
	char name[ACPI_NAMESEG_SIZE + 4];
	void *data;
};

ssize_t acpi_table_show(struct file *, struct kobject *, const struct bin_attribute *bin_attr, char *buf,
			loff_t offset, size_t count)
{
	const auto *t = container_of(bin_attr, struct acpi_table_attr, attr);

	return memory_read_from_buffer(buf, count, &offset, t->data, bin_attr->size);
}

/* One directory entry per table; 0 or a negative error. */
int acpi_table_attr_add(struct kobject *dir, u32 index, u32 instance)
{
	struct acpi_table_header *h;

	if (ACPI_FAILURE(acpi_get_table_by_index(index, &h)))
		return 0;
	auto *t = (struct acpi_table_attr *)kzalloc(sizeof(struct acpi_table_attr), GFP_KERNEL);
	void *data = t ? kmemdup(h, h->length, GFP_KERNEL) : nullptr;
	u32 length = h->length;
	char sig[ACPI_NAMESEG_SIZE + 1] = {};

	memcpy(sig, h->signature, ACPI_NAMESEG_SIZE);
	acpi_put_table(h);
	if (!data) {
		kfree(t);
		return -ENOMEM;
	}
	if (instance)
		snprintf(t->name, sizeof(t->name), "%s%u", sig, instance);
	else
		snprintf(t->name, sizeof(t->name), "%s", sig);
	t->data = data;
	t->attr.attr.name = t->name;
	t->attr.attr.mode = 0400;
	t->attr.size = length;
	t->attr.read = acpi_table_show;
	int err = sysfs_create_bin_file(dir, &t->attr);

	if (err) {
		kfree(data);
		kfree(t);
	}
	return err;
}

int acpi_tables_sysfs_init(struct kobject *acpi_kobj)
{
	struct kobject *dir = kobject_create_and_add("tables", acpi_kobj);
	u32 n = acpi_gbl_root_table_list.current_table_count;

	if (!dir)
		return -ENOMEM;
	for (u32 i = 0; i < n; i++) {
		const char *sig = acpi_gbl_root_table_list.tables[i].signature.ascii;
		u32 same = 0, before = 0;

		/* Numbered only where a signature repeats. */
		for (u32 j = 0; j < n; j++) {
			if (memcmp(acpi_gbl_root_table_list.tables[j].signature.ascii, sig, ACPI_NAMESEG_SIZE))
				continue;
			same++;
			before += j < i;
		}
		int err = acpi_table_attr_add(dir, i, same > 1 ? before + 1 : 0);

		if (err)
			return err;
	}
	return 0;
}

/* ---- interrupts ---- */

enum counter_kind : u8 { COUNT_SCI, COUNT_GPE_ALL, COUNT_FIXED, COUNT_GPE };

struct event_counter {
	struct kobj_attribute attr;
	char name[12];
	counter_kind kind;
	u32 index;
};

/* GPE numbers are eight bits wide, whichever block holds them. */
constexpr u32 ACPI_GPE_NUMBERS = 256;
u32 acpi_gpe_counts[ACPI_GPE_NUMBERS];

void acpi_global_event_counter(u32 event_type, acpi_handle, u32 event_number, void *)
{
	if (event_type == ACPI_EVENT_TYPE_GPE && event_number < ACPI_GPE_NUMBERS)
		acpi_gpe_counts[event_number]++;
}

ssize_t counter_show(struct kobject *, struct kobj_attribute *attr, char *buf)
{
	const auto *c = container_of(attr, struct event_counter, attr);
	acpi_event_status st = 0;
	acpi_status status = AE_OK;
	u32 count;

	switch (c->kind) {
	case COUNT_SCI:
		return sysfs_emit(buf, "%8u\n", acpi_sci_count);
	case COUNT_GPE_ALL:
		return sysfs_emit(buf, "%8u\n", acpi_gpe_count);
	case COUNT_FIXED:
		count = acpi_fixed_event_count[c->index];
		status = acpi_get_event_status(c->index, &st);
		break;
	default:
		count = acpi_gpe_counts[c->index];
		status = acpi_get_gpe_status(nullptr, c->index, &st);
		break;
	}
	const char *state = ACPI_FAILURE(status)		 ? "invalid"
			    : st & ACPI_EVENT_FLAG_ENABLED ? "enabled"
							   : "disabled";

	return sysfs_emit(buf, "%8u  %s\n", count, state);
}

int counter_add(struct kobject *dir, const char *name, counter_kind kind, u32 index)
{
	auto *c = (struct event_counter *)kzalloc(sizeof(struct event_counter), GFP_KERNEL);

	if (!c)
		return -ENOMEM;
	snprintf(c->name, sizeof(c->name), "%s", name);
	c->kind = kind;
	c->index = index;
	c->attr.attr.name = c->name;
	c->attr.attr.mode = 0444;
	c->attr.show = counter_show;
	int err = sysfs_create_file(dir, &c->attr.attr);

	if (err)
		kfree(c);
	return err;
}

int acpi_interrupts_sysfs_init(struct kobject *acpi_kobj)
{
	static const char *const fixed[ACPI_NUM_FIXED_EVENTS] = {"ff_pmtimer", "ff_gbl_lock", "ff_pwr_btn",
								  "ff_slp_btn", "ff_rt_clk"};
	struct kobject *dir = kobject_create_and_add("interrupts", acpi_kobj);
	int err;

	if (!dir)
		return -ENOMEM;
	acpi_install_global_event_handler(acpi_global_event_counter, nullptr);
	/* A file for every GPE some block holds, named by its number: the
	 * FADT's second block need not start where the first ends. */
	for (u32 i = 0; i < ACPI_GPE_NUMBERS; i++) {
		acpi_event_status st;
		char name[12];

		if (ACPI_FAILURE(acpi_get_gpe_status(nullptr, i, &st)))
			continue;
		snprintf(name, sizeof(name), "gpe%02X", i);
		if ((err = counter_add(dir, name, COUNT_GPE, i)))
			return err;
	}
	for (u32 i = 0; i < ACPI_NUM_FIXED_EVENTS; i++)
		if ((err = counter_add(dir, fixed[i], COUNT_FIXED, i)))
			return err;
	if ((err = counter_add(dir, "sci", COUNT_SCI, 0)))
		return err;
	return counter_add(dir, "gpe_all", COUNT_GPE_ALL, 0);
}

} // namespace

extern "C" {

void acpi_sysfs_init(void)
{
	struct kobject *acpi_kobj = kobject_create_and_add("acpi", firmware_kobj);
	int err = acpi_kobj ? acpi_tables_sysfs_init(acpi_kobj) : -ENOMEM;

	if (!err)
		err = acpi_interrupts_sysfs_init(acpi_kobj);
	if (err)
		pr_err("Unable to make the sysfs views of the tables and events (%d)\n", err);
}

} // extern "C"
