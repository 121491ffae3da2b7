// ACPI events: the fixed events of the PM1 registers (timer, global lock,
// power and sleep buttons, RTC alarm), the general-purpose events of the
// FADT's GPE blocks with their _Lxx and _Exx methods, and the SCI that
// signals both.
//
// The SCI handler runs at interrupt level: it reads and clears status
// bits under acpi_gbl_hardware_lock and acpi_gbl_gpe_lock only, calls the
// fixed-event handlers there, and hands each GPE that has a method to
// acpi_os_execute, which runs it in a worker with the GPE disabled until
// its method has run.
#include "internal.h"

#include <korvu/acpi.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

extern "C" {

/* Guards the GPE blocks' registers and records. */
DEFINE_RAW_SPINLOCK(acpi_gbl_gpe_lock);

struct acpi_fixed_event_info {
	u8 status_register_id;
	u8 enable_register_id;
	u16 status_bit_mask;
	u16 enable_bit_mask;
	const char *name;
};

static const struct acpi_fixed_event_info acpi_gbl_fixed_event_info[ACPI_NUM_FIXED_EVENTS] = {
	{ACPI_BITREG_TIMER_STATUS, ACPI_BITREG_TIMER_ENABLE, 0x0001, 0x0001, "PM_Timer"},
	{ACPI_BITREG_GLOBAL_LOCK_STATUS, ACPI_BITREG_GLOBAL_LOCK_ENABLE, 0x0020, 0x0020, "GlobalLock"},
	{ACPI_BITREG_POWER_BUTTON_STATUS, ACPI_BITREG_POWER_BUTTON_ENABLE, 0x0100, 0x0100, "PowerButton"},
	{ACPI_BITREG_SLEEP_BUTTON_STATUS, ACPI_BITREG_SLEEP_BUTTON_ENABLE, 0x0200, 0x0200, "SleepButton"},
	{ACPI_BITREG_RT_CLOCK_STATUS, ACPI_BITREG_RT_CLOCK_ENABLE, 0x0400, 0x0400, "RealTimeClock"},
};

struct acpi_fixed_event_handler {
	acpi_event_handler handler;
	void *context;
};

static struct acpi_fixed_event_handler acpi_gbl_fixed_event_handlers[ACPI_NUM_FIXED_EVENTS];
u32 acpi_fixed_event_count[ACPI_NUM_FIXED_EVENTS];
u32 acpi_sci_count;
u32 acpi_gpe_count;
u32 acpi_current_gpe_count;
/* Told of every GPE and fixed event, at interrupt level. */
static acpi_gbl_event_handler acpi_gbl_global_event_handler;
static void *acpi_gbl_global_event_handler_context;

u8 acpi_gbl_events_initialized;

acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context)
{
	if (!handler)
		return AE_BAD_PARAMETER;
	if (acpi_gbl_global_event_handler)
		return AE_ALREADY_EXISTS;
	acpi_gbl_global_event_handler_context = context;
	acpi_gbl_global_event_handler = handler;
	return AE_OK;
}

/* One GPE: how it is triggered, what serves it (its method, or for a
 * wake GPE without one the notifications of the devices it wakes), and
 * what the host asked of it. */
#define ACPI_GPE_LEVEL_TRIGGERED 0x01
#define ACPI_GPE_DISPATCH_METHOD 0x02
#define ACPI_GPE_DISPATCH_NOTIFY 0x04
#define ACPI_GPE_CAN_WAKE 0x08
/* Enabled at start-up because it has a method; a wake GPE gives that up. */
#define ACPI_GPE_AUTO_ENABLED 0x10
#define ACPI_GPE_DISPATCH_MASK (ACPI_GPE_DISPATCH_METHOD | ACPI_GPE_DISPATCH_NOTIFY)

struct acpi_gpe_notify_info {
	struct acpi_namespace_node *device_node;
	struct acpi_gpe_notify_info *next;
};

struct acpi_gpe_event_info {
	struct acpi_namespace_node *method_node;
	struct acpi_gpe_notify_info *notify_list;
	u8 flags;
	u8 runtime_count;
	bool masked;		   /* the host keeps it off in hardware */
	bool wake_enabled;	   /* enabled for wake when the system sleeps */
	bool disable_for_dispatch; /* off while its work is outstanding */
};

/* A block of GPE registers: status registers first, then as many enable
 * registers, one byte (eight GPEs) each. */
struct acpi_gpe_block_info {
	struct acpi_generic_address address;
	u32 register_count;
	u32 block_base_number;
	struct acpi_gpe_event_info *event_info;
};

static struct acpi_gpe_block_info acpi_gbl_gpe_blocks[2];
static u32 acpi_gbl_gpe_block_count;

static struct acpi_generic_address acpi_gpe_register(const struct acpi_gpe_block_info *block, u32 index, bool enable)
{
	struct acpi_generic_address g = block->address;

	g.address += index + (enable ? block->register_count : 0);
	g.bit_width = 8;
	return g;
}

/* Writes an event's enable bit and checks that it took. */
static acpi_status acpi_ev_set_fixed_enable(u32 event, u32 value, const char *failure)
{
	u32 now;

	if (event >= ACPI_NUM_FIXED_EVENTS)
		return AE_BAD_PARAMETER;
	if (acpi_gbl_reduced_hardware)
		return AE_OK;
	u8 reg = acpi_gbl_fixed_event_info[event].enable_register_id;
	acpi_status status = acpi_write_bit_register(reg, value);

	if (ACPI_SUCCESS(status))
		status = acpi_read_bit_register(reg, &now);
	if (ACPI_FAILURE(status))
		return status;
	if (now != value) {
		acpi_error("evxfevnt", __LINE__, failure, acpi_gbl_fixed_event_info[event].name);
		return AE_NO_HARDWARE_RESPONSE;
	}
	return AE_OK;
}

acpi_status acpi_enable_event(u32 event, u32 flags)
{
	return acpi_ev_set_fixed_enable(event, 1, "Could not enable %s event");
}

acpi_status acpi_disable_event(u32 event, u32 flags)
{
	return acpi_ev_set_fixed_enable(event, 0, "Could not disable %s events");
}

acpi_status acpi_clear_event(u32 event)
{
	if (event >= ACPI_NUM_FIXED_EVENTS)
		return AE_BAD_PARAMETER;
	if (acpi_gbl_reduced_hardware)
		return AE_OK;
	return acpi_write_bit_register(acpi_gbl_fixed_event_info[event].status_register_id, 1);
}

acpi_status acpi_get_event_status(u32 event, acpi_event_status *event_status)
{
	u32 in_status, in_enable;

	if (!event_status || event >= ACPI_NUM_FIXED_EVENTS)
		return AE_BAD_PARAMETER;
	const struct acpi_fixed_event_info *info = &acpi_gbl_fixed_event_info[event];
	acpi_status status = acpi_read_bit_register(info->enable_register_id, &in_enable);

	if (ACPI_SUCCESS(status))
		status = acpi_read_bit_register(info->status_register_id, &in_status);
	if (ACPI_FAILURE(status))
		return status;
	*event_status = (in_enable ? ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_ENABLE_SET : 0) |
			(in_status ? ACPI_EVENT_FLAG_STATUS_SET : 0) |
			(acpi_gbl_fixed_event_handlers[event].handler ? ACPI_EVENT_FLAG_HAS_HANDLER : 0);
	return AE_OK;
}

acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context)
{
	unsigned long flags;

	if (event >= ACPI_NUM_FIXED_EVENTS || !handler)
		return AE_BAD_PARAMETER;
	raw_spin_lock_irqsave(&acpi_gbl_hardware_lock, flags);
	struct acpi_fixed_event_handler *h = &acpi_gbl_fixed_event_handlers[event];
	acpi_status status = h->handler ? AE_ALREADY_EXISTS : AE_OK;

	if (ACPI_SUCCESS(status)) {
		h->handler = handler;
		h->context = context;
	}
	raw_spin_unlock_irqrestore(&acpi_gbl_hardware_lock, flags);
	if (ACPI_FAILURE(status))
		return status;
	/* A press from before the handler is not this handler's to see. */
	acpi_clear_event(event);
	status = acpi_enable_event(event, 0);
	if (ACPI_FAILURE(status)) {
		acpi_warning("evxface", __LINE__, "Could not enable fixed event - %s (%u)",
			     acpi_gbl_fixed_event_info[event].name, event);
		raw_spin_lock_irqsave(&acpi_gbl_hardware_lock, flags);
		h->handler = nullptr;
		h->context = nullptr;
		raw_spin_unlock_irqrestore(&acpi_gbl_hardware_lock, flags);
	}
	return status;
}

acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler)
{
	unsigned long flags;

	if (event >= ACPI_NUM_FIXED_EVENTS || !handler)
		return AE_BAD_PARAMETER;
	acpi_status status = acpi_disable_event(event, 0);

	raw_spin_lock_irqsave(&acpi_gbl_hardware_lock, flags);
	struct acpi_fixed_event_handler *h = &acpi_gbl_fixed_event_handlers[event];

	if (h->handler != handler) {
		status = AE_NOT_EXIST;
	} else {
		h->handler = nullptr;
		h->context = nullptr;
	}
	raw_spin_unlock_irqrestore(&acpi_gbl_hardware_lock, flags);
	return status;
}

/* At interrupt level: the fixed events both raised and enabled. */
u32 acpi_ev_fixed_event_detect(void)
{
	u32 status_reg, enable_reg, handled = ACPI_INTERRUPT_NOT_HANDLED;

	if (ACPI_FAILURE(acpi_hw_register_read(ACPI_REGISTER_PM1_STATUS, &status_reg)) ||
	    ACPI_FAILURE(acpi_hw_register_read(ACPI_REGISTER_PM1_ENABLE, &enable_reg)))
		return handled;
	for (u32 i = 0; i < ACPI_NUM_FIXED_EVENTS; i++) {
		const struct acpi_fixed_event_info *info = &acpi_gbl_fixed_event_info[i];

		if (!(status_reg & info->status_bit_mask) || !(enable_reg & info->enable_bit_mask))
			continue;
		acpi_fixed_event_count[i]++;
		if (acpi_gbl_global_event_handler)
			acpi_gbl_global_event_handler(ACPI_EVENT_TYPE_FIXED, nullptr, i,
						      acpi_gbl_global_event_handler_context);
		acpi_write_bit_register(info->status_register_id, 1);
		struct acpi_fixed_event_handler h = acpi_gbl_fixed_event_handlers[i];

		if (h.handler) {
			handled |= h.handler(h.context);
		} else {
			acpi_write_bit_register(info->enable_register_id, 0);
			acpi_error("evevent", __LINE__, "No installed handler for fixed event - %s (%u), disabling",
				   info->name, i);
		}
	}
	return handled;
}

/* Clears every fixed status bit and disables every fixed event. */
static acpi_status acpi_ev_fixed_event_initialize(void)
{
	for (u32 i = 0; i < ACPI_NUM_FIXED_EVENTS; i++) {
		acpi_gbl_fixed_event_handlers[i] = {};
		acpi_status status = acpi_write_bit_register(acpi_gbl_fixed_event_info[i].enable_register_id, 0);

		if (ACPI_FAILURE(status))
			return status;
	}
	return acpi_hw_clear_acpi_status();
}

/* ---- GPEs ---- */

static acpi_status acpi_ev_create_gpe_block(const struct acpi_generic_address *address, u32 length, u32 base)
{
	if (!address->address || !length || acpi_gbl_gpe_block_count >= 2)
		return AE_OK;
	struct acpi_gpe_block_info *block = &acpi_gbl_gpe_blocks[acpi_gbl_gpe_block_count];
	u32 registers = length / 2;

	block->event_info =
		(struct acpi_gpe_event_info *)kcalloc(registers * 8, sizeof(struct acpi_gpe_event_info), GFP_KERNEL);
	if (!block->event_info)
		return AE_NO_MEMORY;
	block->address = *address;
	block->register_count = registers;
	block->block_base_number = base;
	/* Nothing is enabled and nothing pending until methods are found. */
	for (u32 i = 0; i < registers; i++) {
		struct acpi_generic_address en = acpi_gpe_register(block, i, true);
		struct acpi_generic_address st = acpi_gpe_register(block, i, false);

		acpi_hw_write(0, &en);
		acpi_hw_write(0xff, &st);
	}
	acpi_gbl_gpe_block_count++;
	acpi_current_gpe_count += registers * 8;
	return AE_OK;
}

static struct acpi_gpe_event_info *acpi_ev_find_gpe(acpi_handle gpe_device, u32 gpe_number,
						   struct acpi_gpe_block_info **out);

static struct acpi_gpe_event_info *acpi_ev_get_gpe_event_info(u32 gpe_number, struct acpi_gpe_block_info **out)
{
	return acpi_ev_find_gpe(nullptr, gpe_number, out);
}

/* The FADT's blocks serve a null device; no device has a block of its own
 * here, so any other device names no GPE. */
static struct acpi_gpe_event_info *acpi_ev_find_gpe(acpi_handle gpe_device, u32 gpe_number,
						   struct acpi_gpe_block_info **out)
{
	if (gpe_device)
		return nullptr;
	for (u32 b = 0; b < acpi_gbl_gpe_block_count; b++) {
		struct acpi_gpe_block_info *block = &acpi_gbl_gpe_blocks[b];

		if (gpe_number >= block->block_base_number &&
		    gpe_number < block->block_base_number + block->register_count * 8) {
			if (out)
				*out = block;
			return &block->event_info[gpe_number - block->block_base_number];
		}
	}
	return nullptr;
}

/* Sets or clears one GPE's bit in its enable register. Caller holds
 * acpi_gbl_gpe_lock. */
static acpi_status acpi_hw_gpe_enable_write(u32 gpe_number, bool enable)
{
	struct acpi_gpe_block_info *block;

	if (!acpi_ev_get_gpe_event_info(gpe_number, &block))
		return AE_BAD_PARAMETER;
	u32 index = gpe_number - block->block_base_number;

	/* A masked GPE is never turned on in hardware. */
	if (enable && block->event_info[index].masked)
		return AE_OK;
	struct acpi_generic_address en = acpi_gpe_register(block, index / 8, true);
	u64 v;
	acpi_status status = acpi_hw_read(&v, &en);

	if (ACPI_FAILURE(status))
		return status;
	v = enable ? v | (1U << (index % 8)) : v & ~(1ULL << (index % 8));
	return acpi_hw_write(v, &en);
}

static acpi_status acpi_hw_clear_gpe(u32 gpe_number)
{
	struct acpi_gpe_block_info *block;

	if (!acpi_ev_get_gpe_event_info(gpe_number, &block))
		return AE_BAD_PARAMETER;
	u32 index = gpe_number - block->block_base_number;
	struct acpi_generic_address st = acpi_gpe_register(block, index / 8, false);

	return acpi_hw_write(1U << (index % 8), &st);
}

acpi_status acpi_get_gpe_status(acpi_handle gpe_device, u32 gpe_number, acpi_event_status *event_status)
{
	unsigned long flags;
	struct acpi_gpe_block_info *block;
	acpi_status status = AE_BAD_PARAMETER;

	if (!event_status)
		return status;
	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	struct acpi_gpe_event_info *info = acpi_ev_find_gpe(gpe_device, gpe_number, &block);

	if (info) {
		u32 index = gpe_number - block->block_base_number;
		struct acpi_generic_address en = acpi_gpe_register(block, index / 8, true);
		struct acpi_generic_address st = acpi_gpe_register(block, index / 8, false);
		u64 e, v;

		status = acpi_hw_read(&e, &en);
		if (ACPI_SUCCESS(status))
			status = acpi_hw_read(&v, &st);
		if (ACPI_SUCCESS(status))
			*event_status = (info->runtime_count ? ACPI_EVENT_FLAG_ENABLED : 0) |
					((e >> (index % 8)) & 1 ? ACPI_EVENT_FLAG_ENABLE_SET : 0) |
					((v >> (index % 8)) & 1 ? ACPI_EVENT_FLAG_STATUS_SET : 0) |
					(info->wake_enabled ? ACPI_EVENT_FLAG_WAKE_ENABLED : 0) |
					(info->flags & ACPI_GPE_DISPATCH_MASK ? ACPI_EVENT_FLAG_HAS_HANDLER : 0) |
					(info->masked ? ACPI_EVENT_FLAG_MASKED : 0);
	}
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return status;
}

acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	unsigned long flags;
	acpi_status status = AE_BAD_PARAMETER;

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	struct acpi_gpe_event_info *info = acpi_ev_find_gpe(gpe_device, gpe_number, nullptr);

	/* A GPE is never turned on without a way to serve it. */
	if (info && !(info->flags & ACPI_GPE_DISPATCH_MASK)) {
		status = AE_NO_HANDLER;
	} else if (info && info->runtime_count == 255) {
		status = AE_LIMIT;
	} else if (info) {
		status = AE_OK;
		if (++info->runtime_count == 1) {
			status = acpi_hw_gpe_enable_write(gpe_number, true);
			if (ACPI_FAILURE(status))
				info->runtime_count--;
		}
	}
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return status;
}

acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	unsigned long flags;
	acpi_status status = AE_BAD_PARAMETER;

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	struct acpi_gpe_event_info *info = acpi_ev_find_gpe(gpe_device, gpe_number, nullptr);

	if (info && info->runtime_count) {
		status = AE_OK;
		if (--info->runtime_count == 0)
			status = acpi_hw_gpe_enable_write(gpe_number, false);
	} else if (info) {
		status = AE_LIMIT;
	}
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return status;
}

/* _Lxx and _Exx under \_GPE: xx is the GPE number in hexadecimal. With
 * a context, only methods of the table whose owner ID it points to count,
 * and ret counts the methods attached. Caller holds the interpreter. */
static acpi_status acpi_ev_match_gpe_method(acpi_handle obj_handle, u32 level, void *context, void **ret)
{
	struct acpi_namespace_node *node = (struct acpi_namespace_node *)obj_handle;
	const char *n = node->name.ascii;
	int hi, lo;

	if (node->type != ACPI_TYPE_METHOD || (context && node->owner_id != *(const u16 *)context))
		return AE_OK;
	if (n[0] != '_' || (n[1] != 'L' && n[1] != 'E'))
		return AE_OK;
	auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
	hi = hex(n[2]);
	lo = hex(n[3]);
	if (hi < 0 || lo < 0)
		return AE_OK;
	u32 number = (u32)(hi * 16 + lo);
	struct acpi_gpe_event_info *info = acpi_ev_get_gpe_event_info(number, nullptr);

	if (!info)
		return AE_OK;
	u8 level_triggered = n[1] == 'L' ? ACPI_GPE_LEVEL_TRIGGERED : 0;

	/* The first method found for a GPE keeps it. */
	if (info->method_node && info->method_node != node) {
		if ((info->flags & ACPI_GPE_LEVEL_TRIGGERED) != level_triggered)
			acpi_error("evgpeblk", __LINE__, "For GPE 0x%.2X, found both _L%2.2X and _E%2.2X methods",
				   number, number, number);
		return AE_OK;
	}
	info->method_node = node;
	info->flags = (u8)(ACPI_GPE_DISPATCH_METHOD | level_triggered);
	if (ret)
		(*(u32 *)ret)++;
	return AE_OK;
}

static u32 acpi_ev_match_gpe_methods(const u16 *owner_id)
{
	struct acpi_namespace_node *gpe_scope;
	u32 count = 0;

	if (ACPI_SUCCESS(acpi_ns_lookup_path(nullptr, "\\_GPE", ACPI_NS_NO_UPSEARCH, &gpe_scope)))
		for (struct acpi_namespace_node *n = gpe_scope->child; n; n = n->peer)
			acpi_ev_match_gpe_method(n, 1, (void *)owner_id, (void **)&count);
	return count;
}

/* A newly loaded table's GPE methods; enabling them is the host's part. */
void acpi_ev_update_gpes(u16 table_owner_id)
{
	acpi_ex_enter_interpreter();
	u32 count = acpi_ev_match_gpe_methods(&table_owner_id);

	acpi_ex_exit_interpreter();
	if (count)
		acpi_info("Enabled %u new GPEs", count);
}

/* The GPEs served by methods of a table that is unloaded lose them and
 * are disabled. Caller holds the interpreter. */
void acpi_ev_delete_gpe_methods(u16 table_owner_id)
{
	for (u32 b = 0; b < acpi_gbl_gpe_block_count; b++) {
		struct acpi_gpe_block_info *block = &acpi_gbl_gpe_blocks[b];

		for (u32 i = 0; i < block->register_count * 8; i++) {
			struct acpi_gpe_event_info *info = &block->event_info[i];
			unsigned long flags;

			if (!info->method_node || info->method_node->owner_id != table_owner_id)
				continue;
			raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
			acpi_hw_gpe_enable_write(block->block_base_number + i, false);
			info->method_node = nullptr;
			info->flags = 0;
			info->runtime_count = 0;
			raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
		}
	}
}

/* Finds the GPE methods and enables their GPEs. */
acpi_status acpi_update_all_gpes(void)
{
	acpi_ex_enter_interpreter();
	acpi_ev_match_gpe_methods(nullptr);
	acpi_ex_exit_interpreter();
	for (u32 b = 0; b < acpi_gbl_gpe_block_count; b++) {
		struct acpi_gpe_block_info *block = &acpi_gbl_gpe_blocks[b];
		u32 enabled = 0;

		for (u32 i = 0; i < block->register_count * 8; i++) {
			struct acpi_gpe_event_info *info = &block->event_info[i];

			/* Wake GPEs are enabled for sleep, not kept on at run time. */
			if (!(info->flags & ACPI_GPE_DISPATCH_METHOD) || (info->flags & ACPI_GPE_CAN_WAKE) ||
			    info->runtime_count)
				continue;
			if (ACPI_FAILURE(acpi_enable_gpe(nullptr, block->block_base_number + i))) {
				acpi_error("evgpeblk", __LINE__, "Could not enable GPE 0x%02X",
					   block->block_base_number + i);
			} else {
				info->flags |= ACPI_GPE_AUTO_ENABLED;
				enabled++;
			}
		}
		if (enabled)
			acpi_info("Enabled %u GPEs in block %02X to %02X", enabled, block->block_base_number,
				  block->block_base_number + block->register_count * 8 - 1);
	}
	return AE_OK;
}

static acpi_status acpi_ev_finish_gpe(u32 number, struct acpi_gpe_event_info *info);

/* Runs in a worker: the GPE's method, then the GPE enabled again (a
 * level-triggered one cleared first, its source now served). */
static void acpi_ev_asynch_execute_gpe_method(void *context)
{
	u32 gpe_number = (u32)(unsigned long)context;
	struct acpi_gpe_event_info *info = acpi_ev_get_gpe_event_info(gpe_number, nullptr);

	if (!info)
		return;
	if (info->flags & ACPI_GPE_DISPATCH_NOTIFY) {
		/* The devices hear of the wake before the GPE comes back on:
		 * leaving the interpreter delivers the notifications. */
		acpi_ex_enter_interpreter();
		for (struct acpi_gpe_notify_info *n = info->notify_list; n; n = n->next)
			if (ACPI_FAILURE(acpi_ev_queue_notify_request(n->device_node, ACPI_NOTIFY_DEVICE_WAKE)))
				break;
		acpi_ex_exit_interpreter();
	} else if (info->method_node) {
		struct acpi_evaluate_info eval = {};

		eval.node = info->method_node;
		eval.flags = ACPI_IGNORE_RETURN_VALUE;
		acpi_status status = acpi_ns_evaluate(&eval);

		if (ACPI_FAILURE(status))
			acpi_exception("evgpe", __LINE__, status, "while evaluating GPE method [%4.4s]",
				       info->method_node->name.ascii);
	}
	unsigned long flags;

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	acpi_ev_finish_gpe(gpe_number, info);
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
}

/* One raised and enabled GPE, at interrupt level: disabled until served,
 * an edge-triggered one cleared now, and its work queued by the caller
 * (true) once the GPE lock is dropped. Caller holds acpi_gbl_gpe_lock. */
static bool acpi_ev_gpe_dispatch(u32 number, struct acpi_gpe_event_info *info)
{
	acpi_gpe_count++;
	if (acpi_gbl_global_event_handler)
		acpi_gbl_global_event_handler(ACPI_EVENT_TYPE_GPE, nullptr, number,
					      acpi_gbl_global_event_handler_context);
	acpi_hw_gpe_enable_write(number, false);
	if (!(info->flags & ACPI_GPE_LEVEL_TRIGGERED))
		acpi_hw_clear_gpe(number);
	info->disable_for_dispatch = true;
	if (info->flags & ACPI_GPE_DISPATCH_MASK)
		return true;
	/* Nothing to serve it: it stays disabled. */
	acpi_error("evgpe", __LINE__, "No handler or method for GPE 0x%02X, disabling event", number);
	info->runtime_count = 0;
	return false;
}

static void acpi_ev_queue_gpe_work(u32 number)
{
	if (ACPI_FAILURE(acpi_os_execute(OSL_GPE_HANDLER, acpi_ev_asynch_execute_gpe_method,
					 (void *)(unsigned long)number)))
		acpi_error("evgpe", __LINE__, "Unable to queue handler for GPE 0x%02X, event is disabled", number);
}

/* Bit of a GPE in its status and enable registers, both read. Caller
 * holds acpi_gbl_gpe_lock. */
static bool acpi_ev_gpe_active(struct acpi_gpe_block_info *block, u32 index)
{
	struct acpi_generic_address st = acpi_gpe_register(block, index / 8, false);
	struct acpi_generic_address en = acpi_gpe_register(block, index / 8, true);
	u64 s, e;

	if (ACPI_FAILURE(acpi_hw_read(&e, &en)) || ACPI_FAILURE(acpi_hw_read(&s, &st)))
		return false;
	return (s & e) >> (index % 8) & 1;
}

/* At interrupt level: every GPE both raised and enabled is dispatched. A
 * GPE beyond the batch stays raised and enabled and comes again with the
 * next SCI. */
u32 acpi_ev_gpe_detect(void)
{
	u32 handled = ACPI_INTERRUPT_NOT_HANDLED;
	u16 queued[64];
	u32 nqueued = 0;

	raw_spin_lock(&acpi_gbl_gpe_lock);
	for (u32 b = 0; b < acpi_gbl_gpe_block_count; b++) {
		struct acpi_gpe_block_info *block = &acpi_gbl_gpe_blocks[b];

		for (u32 r = 0; r < block->register_count; r++) {
			struct acpi_generic_address st = acpi_gpe_register(block, r, false);
			struct acpi_generic_address en = acpi_gpe_register(block, r, true);
			u64 s, e;

			if (ACPI_FAILURE(acpi_hw_read(&s, &st)) || ACPI_FAILURE(acpi_hw_read(&e, &en)))
				continue;
			u8 pending = (u8)(s & e);

			for (u32 bit = 0; bit < 8 && nqueued < 64; bit++) {
				if (!(pending & (1U << bit)))
					continue;
				u32 number = block->block_base_number + r * 8 + bit;

				if (acpi_ev_gpe_dispatch(number, &block->event_info[r * 8 + bit]))
					queued[nqueued++] = (u16)number;
				handled = ACPI_INTERRUPT_HANDLED;
			}
		}
	}
	raw_spin_unlock(&acpi_gbl_gpe_lock);
	for (u32 i = 0; i < nqueued; i++)
		acpi_ev_queue_gpe_work(queued[i]);
	return handled;
}

/* ---- the host's GPE interface ---- */

/* A level-triggered GPE is cleared once served; then it comes back on if
 * it is still wanted. Caller holds acpi_gbl_gpe_lock. */
static acpi_status acpi_ev_finish_gpe(u32 number, struct acpi_gpe_event_info *info)
{
	if (info->flags & ACPI_GPE_LEVEL_TRIGGERED) {
		acpi_status status = acpi_hw_clear_gpe(number);

		if (ACPI_FAILURE(status))
			return status;
	}
	if (info->runtime_count)
		acpi_hw_gpe_enable_write(number, true);
	info->disable_for_dispatch = false;
	return AE_OK;
}

} // extern "C"

/* Runs op on the GPE under acpi_gbl_gpe_lock; AE_BAD_PARAMETER if no
 * such GPE exists. */
template <typename Op> static acpi_status acpi_ev_with_gpe(acpi_handle gpe_device, u32 gpe_number, Op op)
{
	unsigned long flags;
	acpi_status status = AE_BAD_PARAMETER;

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	struct acpi_gpe_block_info *block;
	struct acpi_gpe_event_info *info = acpi_ev_find_gpe(gpe_device, gpe_number, &block);

	if (info)
		status = op(info, block);
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return status;
}

extern "C" {

/* In hardware alone, leaving the references as they are. */
acpi_status acpi_set_gpe(acpi_handle gpe_device, u32 gpe_number, u8 action)
{
	if (action != ACPI_GPE_ENABLE && action != ACPI_GPE_DISABLE)
		return AE_BAD_PARAMETER;
	return acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info, auto *) {
		info->disable_for_dispatch = action == ACPI_GPE_DISABLE;
		return acpi_hw_gpe_enable_write(gpe_number, action == ACPI_GPE_ENABLE);
	});
}

acpi_status acpi_mask_gpe(acpi_handle gpe_device, u32 gpe_number, u8 is_masked)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info, auto *) {
		if (info->masked == !!is_masked)
			return (acpi_status)AE_BAD_PARAMETER;
		if (is_masked) {
			acpi_status status = acpi_hw_gpe_enable_write(gpe_number, false);

			info->masked = true;
			return status;
		}
		info->masked = false;
		if (info->runtime_count && !info->disable_for_dispatch)
			return acpi_hw_gpe_enable_write(gpe_number, true);
		return (acpi_status)AE_OK;
	});
}

acpi_status acpi_mark_gpe_for_wake(acpi_handle gpe_device, u32 gpe_number)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number, [](struct acpi_gpe_event_info *info, auto *) {
		info->flags |= ACPI_GPE_CAN_WAKE;
		return (acpi_status)AE_OK;
	});
}

/* wake_device is woken through the GPE: without a method of its own the
 * GPE tells it (and the other devices it wakes) by notification. */
acpi_status acpi_setup_gpe_for_wake(acpi_handle wake_device, acpi_handle gpe_device, u32 gpe_number)
{
	if (!wake_device)
		return AE_BAD_PARAMETER;
	struct acpi_namespace_node *node = acpi_ns_validate_handle(wake_device);

	if (!node || node->type != ACPI_TYPE_DEVICE)
		return AE_BAD_PARAMETER;
	auto *notify = (struct acpi_gpe_notify_info *)kzalloc(sizeof(struct acpi_gpe_notify_info), GFP_KERNEL);

	if (!notify)
		return AE_NO_MEMORY;
	notify->device_node = node;
	acpi_status status = acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info, auto *) {
		if (!(info->flags & ACPI_GPE_DISPATCH_MASK)) {
			info->flags |= ACPI_GPE_DISPATCH_NOTIFY | ACPI_GPE_LEVEL_TRIGGERED;
		} else if (info->flags & ACPI_GPE_AUTO_ENABLED) {
			info->flags &= ~ACPI_GPE_AUTO_ENABLED;
			if (info->runtime_count && !--info->runtime_count)
				acpi_hw_gpe_enable_write(gpe_number, false);
		}
		acpi_status result = AE_OK;

		if (info->flags & ACPI_GPE_DISPATCH_NOTIFY) {
			for (struct acpi_gpe_notify_info *n = info->notify_list; n; n = n->next)
				if (n->device_node == node)
					result = AE_ALREADY_EXISTS;
			if (ACPI_SUCCESS(result)) {
				notify->next = info->notify_list;
				info->notify_list = notify;
				notify = nullptr;
			}
		}
		info->flags |= ACPI_GPE_CAN_WAKE;
		return result;
	});

	kfree(notify);
	return status;
}

/* Only recorded: the wake enables reach the hardware when the system
 * goes to sleep. */
acpi_status acpi_set_gpe_wake_mask(acpi_handle gpe_device, u32 gpe_number, u8 action)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info, auto *) {
		if (!(info->flags & ACPI_GPE_CAN_WAKE))
			return (acpi_status)AE_TYPE;
		if (action != ACPI_GPE_ENABLE && action != ACPI_GPE_DISABLE) {
			acpi_error("evxfgpe", __LINE__, "%u, Invalid action", action);
			return (acpi_status)AE_BAD_PARAMETER;
		}
		info->wake_enabled = action == ACPI_GPE_ENABLE;
		return (acpi_status)AE_OK;
	});
}

acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number,
				[&](struct acpi_gpe_event_info *, auto *) { return acpi_hw_clear_gpe(gpe_number); });
}

acpi_status acpi_finish_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info, auto *) {
		return acpi_ev_finish_gpe(gpe_number, info);
	});
}

/* Checks one GPE now, as the SCI would. */
u32 acpi_dispatch_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	bool queue = false, active = false;

	acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info, struct acpi_gpe_block_info *block) {
		active = acpi_ev_gpe_active(block, gpe_number - block->block_base_number);
		if (active)
			queue = acpi_ev_gpe_dispatch(gpe_number, info);
		return (acpi_status)AE_OK;
	});
	if (queue)
		acpi_ev_queue_gpe_work(gpe_number);
	return active ? ACPI_INTERRUPT_HANDLED : ACPI_INTERRUPT_NOT_HANDLED;
}

/* Whether any GPE is raised and enabled, leaving out the GPE with index
 * skip (counted over all blocks). */
u32 acpi_any_gpe_status_set(u32 gpe_skip_number)
{
	unsigned long flags;
	u32 index = 0;
	bool any = false;

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	for (u32 b = 0; b < acpi_gbl_gpe_block_count && !any; b++) {
		struct acpi_gpe_block_info *block = &acpi_gbl_gpe_blocks[b];

		for (u32 i = 0; i < block->register_count * 8 && !any; i++, index++)
			any = index != gpe_skip_number && acpi_ev_gpe_active(block, i);
	}
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return any;
}

/* The block device of the index-th GPE: null for the FADT's blocks. */
acpi_status acpi_get_gpe_device(u32 index, acpi_handle *gpe_device)
{
	if (!gpe_device)
		return AE_BAD_PARAMETER;
	if (index >= acpi_current_gpe_count)
		return AE_NOT_EXIST;
	*gpe_device = nullptr;
	return AE_OK;
}

/* ---- extra SCI handlers ---- */

struct acpi_sci_handler_info {
	struct acpi_sci_handler_info *next;
	acpi_sci_handler address;
	void *context;
};

/* Newest first; changed and walked under acpi_gbl_gpe_lock. */
static struct acpi_sci_handler_info *acpi_gbl_sci_handler_list;

acpi_status acpi_install_sci_handler(acpi_sci_handler address, void *context)
{
	unsigned long flags;

	if (!address)
		return AE_BAD_PARAMETER;
	auto *info = (struct acpi_sci_handler_info *)kzalloc(sizeof(struct acpi_sci_handler_info), GFP_KERNEL);

	if (!info)
		return AE_NO_MEMORY;
	info->address = address;
	info->context = context;
	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	for (struct acpi_sci_handler_info *h = acpi_gbl_sci_handler_list; h; h = h->next) {
		if (h->address == address) {
			raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
			kfree(info);
			return AE_ALREADY_EXISTS;
		}
	}
	info->next = acpi_gbl_sci_handler_list;
	acpi_gbl_sci_handler_list = info;
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return AE_OK;
}

acpi_status acpi_remove_sci_handler(acpi_sci_handler address)
{
	unsigned long flags;
	struct acpi_sci_handler_info *found = nullptr;

	if (!address)
		return AE_BAD_PARAMETER;
	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	for (struct acpi_sci_handler_info **link = &acpi_gbl_sci_handler_list; *link; link = &(*link)->next) {
		if ((*link)->address == address) {
			found = *link;
			*link = found->next;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	kfree(found);
	return found ? AE_OK : AE_NOT_EXIST;
}

/* Caller holds acpi_gbl_gpe_lock. */
static u32 acpi_ev_sci_dispatch(void)
{
	u32 handled = ACPI_INTERRUPT_NOT_HANDLED;

	for (struct acpi_sci_handler_info *h = acpi_gbl_sci_handler_list; h; h = h->next)
		handled |= h->address(h->context);
	return handled;
}

acpi_status acpi_ev_install_sci_handler(void)
{
	return acpi_os_install_interrupt_handler(acpi_gbl_FADT.sci_interrupt, acpi_ev_sci_xrupt_handler, nullptr);
}

acpi_status acpi_ev_remove_all_sci_handlers(void)
{
	unsigned long flags;
	acpi_status status = acpi_os_remove_interrupt_handler(acpi_gbl_FADT.sci_interrupt, acpi_ev_sci_xrupt_handler);

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	struct acpi_sci_handler_info *list = acpi_gbl_sci_handler_list;

	acpi_gbl_sci_handler_list = nullptr;
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	while (list) {
		struct acpi_sci_handler_info *next = list->next;

		kfree(list);
		list = next;
	}
	return status;
}

u32 acpi_ev_sci_xrupt_handler(void *context)
{
	u32 handled = acpi_ev_fixed_event_detect();

	handled |= acpi_ev_gpe_detect();
	if (acpi_gbl_sci_handler_list) {
		raw_spin_lock(&acpi_gbl_gpe_lock);
		handled |= acpi_ev_sci_dispatch();
		raw_spin_unlock(&acpi_gbl_gpe_lock);
	}
	acpi_sci_count++;
	return handled;
}

acpi_status acpi_ev_initialize_events(void)
{
	if (acpi_gbl_reduced_hardware)
		return AE_OK;
	acpi_status status = acpi_ev_fixed_event_initialize();

	if (ACPI_FAILURE(status)) {
		acpi_exception("evevent", __LINE__, status, "Unable to initialize fixed events");
		return status;
	}
	/* GPE0 numbers from 0, GPE1 from the FADT's base. */
	status = acpi_ev_create_gpe_block(&acpi_gbl_FADT.xgpe0_block, acpi_gbl_FADT.gpe0_block_length, 0);
	if (ACPI_SUCCESS(status))
		status = acpi_ev_create_gpe_block(&acpi_gbl_FADT.xgpe1_block, acpi_gbl_FADT.gpe1_block_length,
						  acpi_gbl_FADT.gpe1_base);
	if (ACPI_FAILURE(status))
		acpi_exception("evevent", __LINE__, status, "Unable to initialize general purpose events");
	return status;
}

acpi_status acpi_ev_install_xrupt_handlers(void)
{
	if (acpi_gbl_reduced_hardware)
		return AE_OK;
	acpi_status status = acpi_ev_install_sci_handler();

	if (ACPI_FAILURE(status)) {
		acpi_exception("evevent", __LINE__, status, "Unable to install System Control Interrupt handler");
		return status;
	}
	status = acpi_ev_init_global_lock_handler();
	if (ACPI_FAILURE(status)) {
		acpi_exception("evevent", __LINE__, status, "Unable to initialize Global Lock handler");
		return status;
	}
	acpi_gbl_events_initialized = true;
	return AE_OK;
}

/* ACPI mode, then the events and the SCI. */
acpi_status acpi_enable_subsystem(u32 flags)
{
	acpi_status status = acpi_enable();

	if (ACPI_FAILURE(status)) {
		acpi_warning("utxfinit", __LINE__, "AcpiEnable failed");
		return status;
	}
	status = acpi_ev_initialize_events();
	if (ACPI_SUCCESS(status))
		status = acpi_ev_install_xrupt_handlers();
	return status;
}

/* Tears down what the tests set up: handlers and GPE blocks forgotten. */
void acpi_ev_terminate(void)
{
	for (u32 b = 0; b < acpi_gbl_gpe_block_count; b++) {
		kfree(acpi_gbl_gpe_blocks[b].event_info);
		acpi_gbl_gpe_blocks[b] = {};
	}
	acpi_gbl_gpe_block_count = 0;
	acpi_current_gpe_count = 0;
	acpi_gbl_global_event_handler = nullptr;
	for (auto &h : acpi_gbl_fixed_event_handlers)
		h = {};
	acpi_gbl_global_lock_present = false;
	acpi_gbl_events_initialized = false;
}

} // extern "C"
