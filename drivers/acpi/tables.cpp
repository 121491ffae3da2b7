// The early ACPI tables as the rest of the kernel uses them: the table list
// set up from a static array before any allocator exists, its memory
// reserved, and the walkers that hand a table, or each entry of a table
// made of typed records (the MADT), to a handler.
#define pr_fmt(fmt) "ACPI: " fmt

#include <korvu/acpi.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/printk.h>
#include <korvu/string.h>

extern "C" {

/* The list lives here until the interpreter moves it to allocated memory
 * after boot; it is not init data, so a late reader never sees freed
 * memory. */
static struct acpi_table_desc initial_tables[ACPI_MAX_TABLES];

bool acpi_verify_table_checksum;

static int __init acpi_force_table_verification_setup(char *s)
{
	acpi_verify_table_checksum = true;
	return 0;
}
early_param("acpi_force_table_verification", acpi_force_table_verification_setup);

int __init acpi_locate_initial_tables(void)
{
	acpi_gbl_enable_table_validation = acpi_verify_table_checksum;
	if (ACPI_FAILURE(acpi_initialize_tables(initial_tables, ACPI_MAX_TABLES, 0)))
		return -EINVAL;
	return 0;
}

void __init acpi_reserve_initial_tables(void)
{
	for (u32 i = 0; i < acpi_gbl_root_table_list.current_table_count; i++) {
		const struct acpi_table_desc *desc = &acpi_gbl_root_table_list.tables[i];

		if (!desc->address || !desc->length)
			continue;
		pr_info("Reserving %4.4s table memory at [mem 0x%llx-0x%llx]\n", desc->signature.ascii,
			(unsigned long long)desc->address, (unsigned long long)(desc->address + desc->length - 1));
		memblock_reserve(desc->address, desc->length);
	}
}

/* Tables taken from the initial RAM disk would be installed here; the list
 * is complete as the firmware gave it. */
void __init acpi_table_init_complete(void) {}

/* No firmware is known to be bad enough to keep ACPI off. */
int __init acpi_blacklisted(void) { return 0; }

int acpi_table_parse(const char *id, acpi_tbl_table_handler handler)
{
	struct acpi_table_header *table;

	if (acpi_disabled)
		return -ENODEV;
	if (!id || !handler)
		return -EINVAL;
	if (ACPI_FAILURE(acpi_get_table(id, 1, &table)))
		return -ENODEV;
	handler(table);
	acpi_put_table(table);
	return 0;
}

/* One walk over the entries after the first table_size bytes. Each entry
 * goes to the first procedure of its type; the walk stops after
 * max_entries matches (0: no limit). A handler's failure, or an entry too
 * short to hold its own header, ends the walk with -EINVAL. */
int acpi_table_parse_entries_array(const char *id, unsigned long table_size, struct acpi_subtable_proc *proc,
				   int proc_num, unsigned int max_entries)
{
	struct acpi_table_header *table;
	unsigned long entry, end;
	unsigned int count = 0;
	int ret;

	if (acpi_disabled)
		return -ENODEV;
	if (!id || !proc || proc_num <= 0 || table_size < sizeof(struct acpi_table_header))
		return -EINVAL;
	if (ACPI_FAILURE(acpi_get_table(id, 1, &table)))
		return -ENODEV;

	for (int i = 0; i < proc_num; i++)
		proc[i].count = 0;

	end = (unsigned long)table + table->length;
	entry = (unsigned long)table + table_size;
	while (entry + sizeof(struct acpi_subtable_header) <= end) {
		auto *header = (union acpi_subtable_headers *)entry;

		if (max_entries && count >= max_entries)
			break;
		if (header->common.length < sizeof(struct acpi_subtable_header)) {
			pr_err("[%4.4s:0x%02x] Invalid entry length %u\n", id, header->common.type,
			       header->common.length);
			ret = -EINVAL;
			goto out;
		}
		for (int i = 0; i < proc_num; i++) {
			if (header->common.type != proc[i].id)
				continue;
			if (proc[i].handler && proc[i].handler(header, end)) {
				ret = -EINVAL;
				goto out;
			}
			proc[i].count++;
			count++;
			break;
		}
		entry += header->common.length;
	}
	ret = (int)count;
out:
	acpi_put_table(table);
	return ret;
}

int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries)
{
	struct acpi_subtable_proc proc = {.id = entry_id, .handler = handler, .count = 0};

	return acpi_table_parse_entries_array(id, table_size, &proc, 1, max_entries);
}

int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler, unsigned int max_entries)
{
	return acpi_table_parse_entries(ACPI_SIG_MADT, sizeof(struct acpi_table_madt), id, handler, max_entries);
}

static const char *const polarity_names[] = {"dfl", "high", "res", "low"};
static const char *const trigger_names[] = {"dfl", "edge", "res", "level"};

static const char *polarity_name(u16 flags) { return polarity_names[flags & ACPI_MADT_POLARITY_MASK]; }
static const char *trigger_name(u16 flags) { return trigger_names[(flags & ACPI_MADT_TRIGGER_MASK) >> 2]; }
static const char *enabled_name(u32 flags) { return (flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled"; }

/* Decoded only when the entry is long enough for its type. */
void acpi_table_print_madt_entry(struct acpi_subtable_header *header)
{
	if (!header)
		return;

	switch (header->type) {
	case ACPI_MADT_TYPE_LOCAL_APIC:
		if (header->length >= sizeof(struct acpi_madt_local_apic)) {
			auto *p = (struct acpi_madt_local_apic *)header;

			pr_debug("LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n", p->processor_id, p->id,
				 enabled_name(p->lapic_flags));
			return;
		}
		break;
	case ACPI_MADT_TYPE_LOCAL_X2APIC:
		if (header->length >= sizeof(struct acpi_madt_local_x2apic)) {
			auto *p = (struct acpi_madt_local_x2apic *)header;

			pr_debug("X2APIC (apic_id[0x%02x] uid[0x%02x] %s)\n", p->local_apic_id, p->uid,
				 enabled_name(p->lapic_flags));
			return;
		}
		break;
	case ACPI_MADT_TYPE_IO_APIC:
		if (header->length >= sizeof(struct acpi_madt_io_apic)) {
			auto *p = (struct acpi_madt_io_apic *)header;

			pr_debug("IOAPIC (id[0x%02x] address[0x%08x] gsi_base[%u])\n", p->id, p->address,
				 p->global_irq_base);
			return;
		}
		break;
	case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE:
		if (header->length >= sizeof(struct acpi_madt_interrupt_override)) {
			auto *p = (struct acpi_madt_interrupt_override *)header;

			pr_debug("INT_SRC_OVR (bus %u bus_irq %u global_irq %u %s %s)\n", p->bus, p->source_irq,
				 p->global_irq, polarity_name(p->inti_flags), trigger_name(p->inti_flags));
			return;
		}
		break;
	case ACPI_MADT_TYPE_NMI_SOURCE:
		if (header->length >= sizeof(struct acpi_madt_nmi_source)) {
			auto *p = (struct acpi_madt_nmi_source *)header;

			pr_debug("NMI_SRC (%s %s global_irq %u)\n", polarity_name(p->inti_flags),
				 trigger_name(p->inti_flags), p->global_irq);
			return;
		}
		break;
	case ACPI_MADT_TYPE_LOCAL_APIC_NMI:
		if (header->length >= sizeof(struct acpi_madt_local_apic_nmi)) {
			auto *p = (struct acpi_madt_local_apic_nmi *)header;

			pr_debug("LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n", p->processor_id,
				 polarity_name(p->inti_flags), trigger_name(p->inti_flags), p->lint);
			return;
		}
		break;
	case ACPI_MADT_TYPE_LOCAL_X2APIC_NMI:
		if (header->length >= sizeof(struct acpi_madt_local_x2apic_nmi)) {
			auto *p = (struct acpi_madt_local_x2apic_nmi *)header;

			pr_debug("X2APIC_NMI (uid[0x%02x] %s %s lint[0x%x])\n", p->uid, polarity_name(p->inti_flags),
				 trigger_name(p->inti_flags), p->lint);
			return;
		}
		break;
	case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE:
		if (header->length >= sizeof(struct acpi_madt_local_apic_override)) {
			auto *p = (struct acpi_madt_local_apic_override *)header;

			pr_debug("LAPIC_ADDR_OVR (address[0x%016llx])\n", (unsigned long long)p->address);
			return;
		}
		break;
	case ACPI_MADT_TYPE_LOCAL_SAPIC:
		if (header->length >= sizeof(struct acpi_madt_local_sapic)) {
			auto *p = (struct acpi_madt_local_sapic *)header;

			pr_debug("LSAPIC (acpi_id[0x%02x] lsapic_id[0x%02x] lsapic_eid[0x%02x] %s)\n", p->processor_id,
				 p->id, p->eid, enabled_name(p->lapic_flags));
			return;
		}
		break;
	default:
		pr_debug("MADT entry (type 0x%02x length %u)\n", header->type, header->length);
		return;
	}
	pr_debug("MADT entry (type 0x%02x) too short: length %u\n", header->type, header->length);
}

} // extern "C"
