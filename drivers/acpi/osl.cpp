// What the ACPI interpreter asks of the operating system: where the root
// pointer is, mappings of table memory, table overrides, message
// output, deferred work, the SCI, time and PCI configuration space.
//
// Until the ACPI late start-up (acpi_early_init): only the early mappings
// exist; no mapping outlives boot and no table comes from the initial RAM
// disk.
#include "interpreter/internal.h"

#include <arch/acpi.h>
#include <arch/pci_x86.h>
#include <korvu/acpi.h>
#include <korvu/delay.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/kern_levels.h>
#include <korvu/moduleparam.h>
#include <korvu/nmi.h>
#include <korvu/pci.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

extern "C" {

/* Start-up options that set the interpreter's switches before the tables
 * are read. */
static int __init acpi_no_static_ssdt_setup(char *s)
{
	acpi_gbl_disable_ssdt_table_install = 1;
	return 0;
}
early_param("acpi_no_static_ssdt", acpi_no_static_ssdt_setup);

static int __init acpi_force_32bit_fadt_addr(char *s)
{
	acpi_gbl_use32_bit_fadt_addresses = 1;
	return 0;
}
early_param("acpi_force_32bit_fadt_addr", acpi_force_32bit_fadt_addr);

static int __init acpi_disable_return_repair(char *s)
{
	acpi_gbl_disable_auto_repair = 1;
	return 0;
}
early_param("acpica_no_return_repair", acpi_disable_return_repair);

static int __init acpi_no_auto_serialize_setup(char *s)
{
	acpi_gbl_auto_serialize_methods = 0;
	pr_info("ACPI: OSL: Auto-serialization disabled\n");
	return 0;
}
early_param("acpi_no_auto_serialize", acpi_no_auto_serialize_setup);

/* "acpi.aml_debug_output=1": stores to the AML Debug object are printed. */
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "acpi."
module_param_named(aml_debug_output, acpi_gbl_enable_aml_debug_object, byte, 0644);

/* "acpi_osi=": each use names a string to add, "!" and a string to take
 * away, "!" alone to turn the Windows strings off, "!!" to turn them on
 * again, "!*" to turn every string off; empty, \_OSI is not made at all.
 * The list exists only once the interpreter starts, so the requests wait
 * until then, in the order given. */
#define ACPI_OSI_CMDLINE_MAX 16
#define ACPI_OSI_STRING_MAX 64
static char acpi_osi_cmdline[ACPI_OSI_CMDLINE_MAX][ACPI_OSI_STRING_MAX] __initdata;
static u32 acpi_osi_cmdline_count __initdata;

static int __init acpi_osi_setup(char *s)
{
	if (!s || !*s) {
		acpi_gbl_create_osi_method = 0;
		pr_info("ACPI: no _OSI method\n");
		return 0;
	}
	if (strlen(s) >= ACPI_OSI_STRING_MAX) {
		pr_warn("ACPI: _OSI string too long: %s\n", s);
		return 0;
	}
	if (acpi_osi_cmdline_count >= ACPI_OSI_CMDLINE_MAX) {
		pr_warn("ACPI: too many _OSI strings, ignoring %s\n", s);
		return 0;
	}
	strscpy(acpi_osi_cmdline[acpi_osi_cmdline_count++], s, ACPI_OSI_STRING_MAX);
	return 0;
}
early_param("acpi_osi", acpi_osi_setup);

void __init acpi_osi_init(void)
{
	for (u32 i = 0; i < acpi_osi_cmdline_count; i++) {
		const char *s = acpi_osi_cmdline[i];

		if (!strcmp(s, "!*")) {
			acpi_update_interfaces(ACPI_DISABLE_ALL_STRINGS);
			pr_info("ACPI: every _OSI string off\n");
		} else if (!strcmp(s, "!!")) {
			acpi_update_interfaces(ACPI_ENABLE_ALL_VENDOR_STRINGS);
			pr_info("ACPI: _OSI vendor strings on\n");
		} else if (!strcmp(s, "!")) {
			acpi_update_interfaces(ACPI_DISABLE_ALL_VENDOR_STRINGS);
			pr_info("ACPI: _OSI vendor strings off\n");
		} else if (s[0] == '!') {
			if (ACPI_SUCCESS(acpi_remove_interface(s + 1)))
				pr_info("ACPI: _OSI string removed: %s\n", s + 1);
		} else if (ACPI_SUCCESS(acpi_install_interface(s))) {
			pr_info("ACPI: _OSI string added: %s\n", s);
		}
	}
	acpi_osi_cmdline_count = 0;
}

acpi_physical_address acpi_os_get_root_pointer(void)
{
	acpi_physical_address pa = acpi_arch_get_root_pointer();

	/* The boot loader's or the platform's word first, then the search
	 * of the BIOS areas. */
	if (pa)
		return pa;
	if (ACPI_FAILURE(acpi_find_root_pointer(&pa)))
		return 0;
	return pa;
}

void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size) { return __acpi_map_table(phys, size); }

void acpi_os_unmap_memory(void *virt, acpi_size size) { __acpi_unmap_table(virt, size); }

acpi_status acpi_os_create_cache(const char *cache_name, u16 object_size, u16 max_depth, acpi_cache_t **return_cache)
{
	*return_cache = kmem_cache_create(cache_name, object_size, 0, 0, nullptr);
	return *return_cache ? AE_OK : AE_ERROR;
}

acpi_status acpi_os_delete_cache(acpi_cache_t *cache)
{
	kmem_cache_destroy(cache);
	return AE_OK;
}

acpi_status acpi_os_purge_cache(acpi_cache_t *cache)
{
	kmem_cache_shrink(cache);
	return AE_OK;
}

void *acpi_os_acquire_object(acpi_cache_t *cache)
{
	return kmem_cache_zalloc(cache, irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
}

/* The slab knows each record's cache: one made before the caches were
 * goes back to the general allocator the same way. */
acpi_status acpi_os_release_object(acpi_cache_t *cache, void *object)
{
	kfree(object);
	return AE_OK;
}

acpi_status acpi_os_table_override(struct acpi_table_header *existing_table, struct acpi_table_header **new_table)
{
	if (!existing_table || !new_table)
		return AE_BAD_PARAMETER;
	*new_table = nullptr;
	return AE_OK;
}

acpi_status acpi_os_physical_table_override(struct acpi_table_header *existing_table,
					    acpi_physical_address *address, u32 *table_length)
{
	*address = 0;
	*table_length = 0;
	return AE_OK;
}

/* One buffer for every piece, under a lock: pieces come from any context. */
static char acpi_os_buffer[512];
static raw_spinlock_t acpi_os_buffer_lock = __RAW_SPIN_LOCK_UNLOCKED(acpi_os_buffer_lock);

void acpi_os_vprintf(const char *format, va_list args)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&acpi_os_buffer_lock, flags);
	vscnprintf(acpi_os_buffer, sizeof(acpi_os_buffer), format, args);
	/* A piece with a level marker opens a message; others continue the
	 * current line. */
	if (acpi_os_buffer[0] == KERN_SOH[0])
		printk("%s", acpi_os_buffer);
	else
		printk(KERN_CONT "%s", acpi_os_buffer);
	raw_spin_unlock_irqrestore(&acpi_os_buffer_lock, flags);
}

void acpi_os_printf(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	acpi_os_vprintf(format, args);
	va_end(args);
}

/* Deferred calls: one work item each, queued from any context. */
struct acpi_os_dpc {
	struct work_struct work;
	acpi_osd_exec_callback function;
	void *context;
};

static void acpi_os_execute_deferred(struct work_struct *work)
{
	struct acpi_os_dpc *dpc = container_of(work, struct acpi_os_dpc, work);

	dpc->function(dpc->context);
	kfree(dpc);
}

/* Notifications on a queue of their own, one at a time in order; GPE
 * methods on the interpreter's main queue. */
static struct workqueue_struct *kacpid_wq, *kacpi_notify_wq;

static int __init acpi_os_queues_init(void)
{
	kacpid_wq = alloc_workqueue("kacpid", 0, 1);
	kacpi_notify_wq = alloc_workqueue("kacpi_notify", 0, 1);
	return kacpid_wq && kacpi_notify_wq ? 0 : -ENOMEM;
}
core_initcall(acpi_os_queues_init);

acpi_status acpi_os_execute(enum acpi_execute_type type, acpi_osd_exec_callback function, void *context)
{
	struct workqueue_struct *wq;

	if (!function)
		return AE_BAD_PARAMETER;
	switch (type) {
	case OSL_NOTIFY_HANDLER:
		wq = kacpi_notify_wq;
		break;
	case OSL_GPE_HANDLER:
		wq = kacpid_wq;
		break;
	default:
		pr_err("Unsupported os_execute type %d.\n", type);
		return AE_BAD_PARAMETER;
	}
	/* Before start-up made them (and in host programs) the system
	 * queue serves. */
	if (!wq)
		wq = system_wq;
	struct acpi_os_dpc *dpc = (struct acpi_os_dpc *)kzalloc(sizeof(*dpc), GFP_ATOMIC);

	if (!dpc)
		return AE_NO_MEMORY;
	dpc->function = function;
	dpc->context = context;
	INIT_WORK(&dpc->work, acpi_os_execute_deferred);
	if (!queue_work(wq, &dpc->work)) {
		kfree(dpc);
		return AE_ERROR;
	}
	return AE_OK;
}

/* This system has no sleep of its own: the registers are written. */
acpi_status acpi_os_enter_sleep(u8 sleep_state, u32 reg_a_value, u32 reg_b_value) { return AE_OK; }

/* Work queued by acpi_os_execute has all run once this returns. */
void acpi_os_wait_events_complete(void)
{
	flush_workqueue(kacpid_wq ? kacpid_wq : system_wq);
	flush_workqueue(kacpi_notify_wq ? kacpi_notify_wq : system_wq);
}

/* The SCI and the lines of GPE block devices: one handler each, on the
 * interrupt line of its GSI (the legacy lines keep their numbers), shared
 * with whatever else is there. */
struct acpi_os_irq {
	u32 gsi;
	acpi_osd_handler handler;
	void *context;
};

static struct acpi_os_irq acpi_os_irqs[4];

static irqreturn_t acpi_irq(int irq, void *dev_id)
{
	auto *slot = (struct acpi_os_irq *)dev_id;

	return slot->handler(slot->context) ? IRQ_HANDLED : IRQ_NONE;
}

acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler service_routine, void *context)
{
	struct acpi_os_irq *free_slot = nullptr;

	if (!service_routine || gsi >= 16)
		return AE_BAD_PARAMETER;
	for (struct acpi_os_irq &slot : acpi_os_irqs) {
		if (slot.handler && slot.gsi == gsi)
			return AE_ALREADY_ACQUIRED;
		if (!slot.handler && !free_slot)
			free_slot = &slot;
	}
	if (!free_slot)
		return AE_NO_MEMORY;
	free_slot->gsi = gsi;
	free_slot->handler = service_routine;
	free_slot->context = context;
	if (request_irq(gsi, acpi_irq, IRQ_REQ_SHARED, "acpi", free_slot)) {
		pr_err("ACPI: %s(IRQ%u) allocation failed\n", gsi == acpi_gbl_FADT.sci_interrupt ? "SCI " : "GPE block ", gsi);
		free_slot->handler = nullptr;
		return AE_NOT_ACQUIRED;
	}
	return AE_OK;
}

acpi_status acpi_os_remove_interrupt_handler(u32 gsi, acpi_osd_handler service_routine)
{
	if (gsi >= 16 || !service_routine)
		return AE_BAD_PARAMETER;
	for (struct acpi_os_irq &slot : acpi_os_irqs) {
		if (slot.handler != service_routine || slot.gsi != gsi)
			continue;
		free_irq(gsi, &slot);
		slot.handler = nullptr;
		return AE_OK;
	}
	return AE_BAD_PARAMETER;
}

/* The tick count in 100-nanosecond units. */
u64 acpi_os_get_timer(void) { return get_jiffies_64() * (10000000ULL / HZ); }

void acpi_os_sleep(u64 milliseconds)
{
	while (milliseconds) {
		unsigned int chunk = milliseconds > 100000 ? 100000 : (unsigned int)milliseconds;

		msleep(chunk);
		milliseconds -= chunk;
	}
}

/* Busy waits in chunks of at most a millisecond, so the watchdogs hear
 * from a long one. */
void acpi_os_stall(u32 microseconds)
{
	while (microseconds) {
		u32 chunk = microseconds > 1000 ? 1000 : microseconds;

		udelay(chunk);
		touch_nmi_watchdog();
		microseconds -= chunk;
	}
}

} // extern "C"

extern "C" {

/* Configuration space goes through the PCI layer's raw access, whose
 * mechanisms hold the configuration lock for each address/data pair. */
acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 *value, u32 width)
{
	u32 v = 0;

	if (width != 8 && width != 16 && width != 32)
		return AE_ERROR;
	if (raw_pci_read(pci_id->segment, pci_id->bus, PCI_DEVFN(pci_id->device, pci_id->function), (int)reg,
			 (int)width / 8, &v))
		return AE_ERROR;
	*value = width == 32 ? v : v & ((1U << width) - 1);
	return AE_OK;
}

acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 value, u32 width)
{
	if (width != 8 && width != 16 && width != 32)
		return AE_ERROR;
	if (raw_pci_write(pci_id->segment, pci_id->bus, PCI_DEVFN(pci_id->device, pci_id->function), (int)reg,
			  (int)width / 8, (u32)value))
		return AE_ERROR;
	return AE_OK;
}

} // extern "C"
