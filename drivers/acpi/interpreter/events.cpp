// ACPI events: the fixed events of the PM1 registers (timer, global lock,
// power and sleep buttons, RTC alarm), the dispatch of general-purpose
// events to their methods, handlers and wake notifications with the
// host's interface to single GPEs, and the SCI that signals both.
//
// The SCI handler runs at interrupt level: it reads and clears status
// bits under acpi_gbl_hardware_lock and acpi_gbl_gpe_lock only, calls the
// fixed-event and GPE handlers there (the GPE lock dropped), and hands
// each GPE that has a method or wakes devices to acpi_os_execute, which
// serves it in a worker with the GPE disabled until then.
#include "events_gpe.h"

#include <korvu/acpi.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

extern "C" {


// Describes one fixed event in two ways: the ids go to the helpers that work on a single bit, the
// masks are tested against whole PM1 registers read at interrupt level.
struct acpi_fixed_event_info {
	u8 status_register_id;
	u8 enable_register_id;
	u16 status_bit_mask;
	u16 enable_bit_mask;
	const char *name;
};

// Indexed by event number, so the order of the rows matters: event 2 is the power button, with
// mask 0x0100 in both registers.
static const struct acpi_fixed_event_info acpi_gbl_fixed_event_info[ACPI_NUM_FIXED_EVENTS] = {
	{ACPI_BITREG_TIMER_STATUS, ACPI_BITREG_TIMER_ENABLE, 0x0001, 0x0001, "PM_Timer"},
	{ACPI_BITREG_GLOBAL_LOCK_STATUS, ACPI_BITREG_GLOBAL_LOCK_ENABLE, 0x0020, 0x0020, "GlobalLock"},
	{ACPI_BITREG_POWER_BUTTON_STATUS, ACPI_BITREG_POWER_BUTTON_ENABLE, 0x0100, 0x0100, "PowerButton"},
	{ACPI_BITREG_SLEEP_BUTTON_STATUS, ACPI_BITREG_SLEEP_BUTTON_ENABLE, 0x0200, 0x0200, "SleepButton"},
	{ACPI_BITREG_RT_CLOCK_STATUS, ACPI_BITREG_RT_CLOCK_ENABLE, 0x0400, 0x0400, "RealTimeClock"},
};

// A null handler marks the slot as free.
struct acpi_fixed_event_handler {
	acpi_event_handler handler;
	void *context;
};

// Installing and removing change a slot under acpi_gbl_hardware_lock; the interrupt path reads it
// without that lock.
static struct acpi_fixed_event_handler acpi_gbl_fixed_event_handlers[ACPI_NUM_FIXED_EVENTS];
u32 acpi_fixed_event_count[ACPI_NUM_FIXED_EVENTS];
u32 acpi_sci_count;
u32 acpi_gpe_count;
/* Told of every GPE and fixed event, at interrupt level. */
static acpi_gbl_event_handler acpi_gbl_global_event_handler;
static void *acpi_gbl_global_event_handler_context;

// Set once both the SCI and the global lock handlers are in place, and cleared by
// acpi_ev_terminate.
u8 acpi_gbl_events_initialized;

// There is room for one handler, and a second caller gets AE_ALREADY_EXISTS.
acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context)
{
	if (!handler)
		return AE_BAD_PARAMETER;
	if (acpi_gbl_global_event_handler)
		return AE_ALREADY_EXISTS;
	// The context is stored first because the interrupt code tests the handler pointer before it
	// uses the context.
	acpi_gbl_global_event_handler_context = context;
	acpi_gbl_global_event_handler = handler;
	return AE_OK;
}

/* Writes an event's enable bit and checks that it took. */
static acpi_status acpi_ev_set_fixed_enable(u32 event, u32 value, const char *failure)
{
	u32 now;

	if (event >= ACPI_NUM_FIXED_EVENTS)
		return AE_BAD_PARAMETER;
	// Reduced hardware has no PM1 event registers, so there is nothing to write and the request
	// counts as done.
	if (acpi_gbl_reduced_hardware)
		return AE_OK;
	u8 reg = acpi_gbl_fixed_event_info[event].enable_register_id;
	acpi_status status = acpi_write_bit_register(reg, value);

	// The bit is read back, as a write that succeeds does not prove that the hardware took it.
	if (ACPI_SUCCESS(status))
		status = acpi_read_bit_register(reg, &now);
	if (ACPI_FAILURE(status))
		return status;
	// A single bit is compared, so value must be 0 or 1. The failure text is a format that takes
	// the event's name.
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

// Status bits are cleared by writing 1 to them, hence the 1 here.
acpi_status acpi_clear_event(u32 event)
{
	if (event >= ACPI_NUM_FIXED_EVENTS)
		return AE_BAD_PARAMETER;
	if (acpi_gbl_reduced_hardware)
		return AE_OK;
	return acpi_write_bit_register(acpi_gbl_fixed_event_info[event].status_register_id, 1);
}

// Combines the two hardware bits with the handler table. The output is written only after both
// reads succeed.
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

// Claims the slot, drops an old status, then enables the event. If enabling fails the slot is
// given back, so the caller can try again.
acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context)
{
	unsigned long flags;

	if (event >= ACPI_NUM_FIXED_EVENTS || !handler)
		return AE_BAD_PARAMETER;
	raw_spin_lock_irqsave(&acpi_gbl_hardware_lock, flags);
	// The test and the claim share one hold of the lock, so two callers cannot both find the slot
	// free.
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
	// The enable comes after the slot is filled: an event arriving with no handler would be
	// switched off again by acpi_ev_fixed_event_detect.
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

// The handler passed in must be the one installed, otherwise the slot is left alone and
// AE_NOT_EXIST is returned.
acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler)
{
	unsigned long flags;

	if (event >= ACPI_NUM_FIXED_EVENTS || !handler)
		return AE_BAD_PARAMETER;
	// The event is turned off before the slot is emptied, so that it does not arrive and find no
	// handler.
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
	// Each bit of the result comes from a handler, so an event that nobody serves leaves the
	// interrupt reported as not handled.
	u32 status_reg, enable_reg, handled = ACPI_INTERRUPT_NOT_HANDLED;

	if (ACPI_FAILURE(acpi_hw_register_read(ACPI_REGISTER_PM1_STATUS, &status_reg)) ||
	    ACPI_FAILURE(acpi_hw_register_read(ACPI_REGISTER_PM1_ENABLE, &enable_reg)))
		return handled;
	for (u32 i = 0; i < ACPI_NUM_FIXED_EVENTS; i++) {
		const struct acpi_fixed_event_info *info = &acpi_gbl_fixed_event_info[i];

		// Both bits must be set. With status 0x0120 and enable 0x0100 the power button is served,
		// while the global lock bit 0x0020 is raised but skipped.
		if (!(status_reg & info->status_bit_mask) || !(enable_reg & info->enable_bit_mask))
			continue;
		acpi_fixed_event_count[i]++;
		if (acpi_gbl_global_event_handler)
			acpi_gbl_global_event_handler(ACPI_EVENT_TYPE_FIXED, nullptr, i,
						      acpi_gbl_global_event_handler_context);
		// The status is cleared before the handler runs, so an event that comes during the handler
		// sets the bit again and is not lost.
		acpi_write_bit_register(info->status_register_id, 1);
		// The test and the call use one copy of the slot, so a removal between them cannot turn
		// the call into one through a null pointer.
		struct acpi_fixed_event_handler h = acpi_gbl_fixed_event_handlers[i];

		if (h.handler) {
			handled |= h.handler(h.context);
		} else {
			// With nobody to serve it the event could keep interrupting, so it is disabled until a
			// handler is installed.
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
	// Stale status bits are cleared after the loop has disabled the events, so nothing is left
	// pending when one is enabled later.
	return acpi_hw_clear_acpi_status();
}

/* ---- GPE references, masks and dispatch ---- */

acpi_status acpi_ev_update_gpe_enable_mask(struct acpi_gpe_event_info *gpe_event_info)
{
	// Rebuilds this GPE's bit in the register's software masks from its reference count. Nothing
	// is written to hardware here.
	struct acpi_gpe_register_info *reg = gpe_event_info->register_info;

	if (!reg)
		return AE_NOT_EXIST;
	u8 bit = (u8)acpi_hw_get_gpe_register_bit(gpe_event_info);

	// The bit is dropped and then set again only if references exist. For bit 0x04 with one
	// reference, 0x11 stays 0x11 and becomes 0x15; the enable mask follows it.
	reg->enable_for_run &= (u8)~bit;
	if (gpe_event_info->runtime_count)
		reg->enable_for_run |= bit;
	reg->enable_mask = reg->enable_for_run;
	return AE_OK;
}

acpi_status acpi_ev_enable_gpe(struct acpi_gpe_event_info *gpe_event_info)
{
	return acpi_hw_low_set_gpe(gpe_event_info, ACPI_GPE_ENABLE);
}

// Masking holds a GPE off without touching its references, so unmasking can tell whether it should
// come back on.
acpi_status acpi_ev_mask_gpe(struct acpi_gpe_event_info *gpe_event_info, u8 is_masked)
{
	struct acpi_gpe_register_info *reg = gpe_event_info->register_info;

	if (!reg)
		return AE_NOT_EXIST;
	u8 bit = (u8)acpi_hw_get_gpe_register_bit(gpe_event_info);

	// Masking twice, or unmasking what is not masked, is refused; both sides are reduced to 0 or 1
	// before the comparison.
	if (!!(reg->mask_for_run & bit) == !!is_masked)
		return AE_BAD_PARAMETER;
	if (is_masked) {
		acpi_hw_low_set_gpe(gpe_event_info, ACPI_GPE_DISABLE);
		reg->mask_for_run |= bit;
	} else {
		reg->mask_for_run &= (u8)~bit;
		// A GPE that is still being served stays off here; acpi_ev_finish_gpe brings it back when
		// the service is done.
		if (gpe_event_info->runtime_count && !gpe_event_info->disable_for_dispatch)
			acpi_hw_low_set_gpe(gpe_event_info, ACPI_GPE_ENABLE);
	}
	return AE_OK;
}

// Only the first reference touches the hardware; later ones just count. With clear_on_enable, a
// status raised earlier is thrown away before the GPE is turned on.
acpi_status acpi_ev_add_gpe_reference(struct acpi_gpe_event_info *gpe_event_info, u8 clear_on_enable)
{
	// The count stops at 255, and a further request fails instead of moving it.
	if (gpe_event_info->runtime_count == 255)
		return AE_LIMIT;
	if (++gpe_event_info->runtime_count == 1) {
		if (clear_on_enable)
			acpi_hw_clear_gpe(gpe_event_info);
		acpi_status status = acpi_ev_update_gpe_enable_mask(gpe_event_info);

		if (ACPI_SUCCESS(status))
			status = acpi_ev_enable_gpe(gpe_event_info);
		if (ACPI_FAILURE(status)) {
			// The count goes back to 0 and the mask is rebuilt from it, so a failed first enable
			// leaves no trace in the records.
			gpe_event_info->runtime_count--;
			acpi_ev_update_gpe_enable_mask(gpe_event_info);
			return status;
		}
	}
	return AE_OK;
}

// The mirror of acpi_ev_add_gpe_reference: going from 2 to 1 changes only the count, going from 1
// to 0 disables the GPE. With no reference left it returns AE_LIMIT.
acpi_status acpi_ev_remove_gpe_reference(struct acpi_gpe_event_info *gpe_event_info)
{
	if (!gpe_event_info->runtime_count)
		return AE_LIMIT;
	if (--gpe_event_info->runtime_count == 0) {
		acpi_status status = acpi_ev_update_gpe_enable_mask(gpe_event_info);

		if (ACPI_SUCCESS(status))
			status = acpi_hw_low_set_gpe(gpe_event_info, ACPI_GPE_DISABLE);
		if (ACPI_FAILURE(status)) {
			// The GPE may still be on, so the reference is restored to keep count and mask in step
			// with that.
			gpe_event_info->runtime_count++;
			acpi_ev_update_gpe_enable_mask(gpe_event_info);
			return status;
		}
	}
	return AE_OK;
}

/* An edge from before the first enable would be lost without one check. */
bool acpi_ev_gpe_needs_polling(const struct acpi_gpe_event_info *gpe_event_info)
{
	// A count of 1 means that the first reference has just been taken; with more, the GPE was on
	// already and its edges came through the interrupt.
	return gpe_event_info->runtime_count == 1 && (gpe_event_info->flags & ACPI_GPE_INITIALIZED) &&
	       (gpe_event_info->flags & ACPI_GPE_XRUPT_TYPE_MASK) == ACPI_GPE_EDGE_TRIGGERED;
}

/* A level-triggered GPE is cleared once served; then it comes back on if
 * it is still referenced. */
acpi_status acpi_ev_finish_gpe(struct acpi_gpe_event_info *gpe_event_info)
{
	// An edge-triggered GPE was cleared before its service began; clearing it again here could
	// lose an edge that came meanwhile.
	if ((gpe_event_info->flags & ACPI_GPE_XRUPT_TYPE_MASK) == ACPI_GPE_LEVEL_TRIGGERED) {
		acpi_status status = acpi_hw_clear_gpe(gpe_event_info);

		if (ACPI_FAILURE(status))
			return status;
	}
	// The status is cleared before this point because turning on a GPE whose old status is still
	// set would raise it again at once.
	acpi_hw_low_set_gpe(gpe_event_info, ACPI_GPE_CONDITIONAL_ENABLE);
	gpe_event_info->disable_for_dispatch = false;
	return AE_OK;
}

/* The FADT's blocks belong to \_GPE, but callers name them by a null
 * device. */
static acpi_handle acpi_ev_gpe_caller_device(struct acpi_namespace_node *gpe_device)
{
	// acpi_ev_get_gpe_event_info and the handlers are given this form, so a stored block node has
	// to pass through here first.
	return gpe_device == acpi_gbl_fadt_gpe_device ? nullptr : gpe_device;
}

/* Deferred work of one GPE: found again by its device and number when it
 * runs, as its block may have gone meanwhile. */
struct acpi_gpe_work {
	struct acpi_namespace_node *gpe_device;
	u32 gpe_number;
};

// Runs in a worker for a GPE that acpi_ev_gpe_dispatch has disabled. It queues wake notifications
// or runs the method, then finishes the GPE and frees the work record.
static void acpi_ev_asynch_execute_gpe_method(void *context)
{
	auto *work = (struct acpi_gpe_work *)context;
	acpi_handle device = acpi_ev_gpe_caller_device(work->gpe_device);
	struct acpi_namespace_node *method = nullptr;
	unsigned long flags;

	/* Blocks change only with the interpreter held: the record stays
	 * while the notify list is walked. Leaving the interpreter delivers
	 * the notifications, before the GPE comes back on. */
	acpi_ex_enter_interpreter();
	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	struct acpi_gpe_event_info *info = acpi_ev_get_gpe_event_info(device, work->gpe_number);
	// A block that has gone counts as having no dispatch, so nothing is notified or run and only
	// the work record is freed.
	u8 dispatch = info ? ACPI_GPE_DISPATCH_TYPE(info->flags) : ACPI_GPE_DISPATCH_NONE;
	struct acpi_gpe_notify_info *notify = dispatch == ACPI_GPE_DISPATCH_NOTIFY ? info->dispatch.notify_list : nullptr;

	if (dispatch == ACPI_GPE_DISPATCH_METHOD)
		method = info->dispatch.method_node;
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	for (; notify; notify = notify->next)
		if (ACPI_FAILURE(acpi_ev_queue_notify_request(notify->device_node, ACPI_NOTIFY_DEVICE_WAKE)))
			break;
	char name[ACPI_NAMESEG_SIZE];

	// The name is copied for the error message while the interpreter is still held, as the node
	// may change once it is left.
	if (method)
		memcpy(name, method->name.ascii, sizeof(name));
	acpi_ex_exit_interpreter();
	if (method) {
		struct acpi_evaluate_info eval = {};

		eval.node = method;
		// A GPE method is run for its effects, so any value it returns is dropped.
		eval.flags = ACPI_IGNORE_RETURN_VALUE;
		acpi_status status = acpi_ns_evaluate(&eval);

		if (ACPI_FAILURE(status))
			acpi_exception("evgpe", __LINE__, status, "while evaluating GPE method [%4.4s]", name);
	}
	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	// Looked up afresh, since the lock was not held while the method ran and the block may have
	// been deleted. A method that failed does not stop the GPE from coming back on.
	info = acpi_ev_get_gpe_event_info(device, work->gpe_number);
	if (info)
		acpi_ev_finish_gpe(info);
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	kfree(work);
}

/* One raised and enabled GPE: disabled until served, an edge-triggered
 * one cleared now. Caller holds acpi_gbl_gpe_lock, which a handler is
 * called without. */
static u32 acpi_ev_gpe_dispatch(struct acpi_namespace_node *gpe_device, struct acpi_gpe_event_info *gpe_event_info,
				u32 gpe_number, unsigned long *flags)
{
	// Disabled first: a level-triggered source stays raised until it is served and would otherwise
	// interrupt again at once.
	acpi_status status = acpi_hw_low_set_gpe(gpe_event_info, ACPI_GPE_DISABLE);

	if (ACPI_FAILURE(status)) {
		acpi_exception("evgpe", __LINE__, status, "Unable to disable GPE %02X", gpe_number);
		return ACPI_INTERRUPT_NOT_HANDLED;
	}
	if ((gpe_event_info->flags & ACPI_GPE_XRUPT_TYPE_MASK) == ACPI_GPE_EDGE_TRIGGERED) {
		status = acpi_hw_clear_gpe(gpe_event_info);
		if (ACPI_FAILURE(status)) {
			acpi_exception("evgpe", __LINE__, status, "Unable to clear GPE %02X", gpe_number);
			// The GPE could not be cleared and is not served now, so it goes back to enabled if it
			// is still referenced.
			acpi_hw_low_set_gpe(gpe_event_info, ACPI_GPE_CONDITIONAL_ENABLE);
			return ACPI_INTERRUPT_NOT_HANDLED;
		}
	}
	// Tells acpi_ev_mask_gpe that an unmask in the meantime must not turn the GPE on.
	gpe_event_info->disable_for_dispatch = true;
	switch (ACPI_GPE_DISPATCH_TYPE(gpe_event_info->flags)) {
	case ACPI_GPE_DISPATCH_HANDLER: {
		// Copied while the lock is held, because the record may be removed and freed once the lock
		// is dropped for the call.
		struct acpi_gpe_handler_info h = *gpe_event_info->dispatch.handler;

		raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, *flags);
		u32 result = h.address(acpi_ev_gpe_caller_device(gpe_device), gpe_number, h.context);

		raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, *flags);
		// Without this bit from the handler the GPE stays disabled, until acpi_finish_gpe, for
		// example, is called for it.
		if (result & ACPI_REENABLE_GPE) {
			/* The record may have gone while the lock was dropped. */
			struct acpi_gpe_event_info *info =
				acpi_ev_get_gpe_event_info(acpi_ev_gpe_caller_device(gpe_device), gpe_number);

			if (info)
				acpi_ev_finish_gpe(info);
		}
		break;
	}
	case ACPI_GPE_DISPATCH_METHOD:
	case ACPI_GPE_DISPATCH_NOTIFY: {
		// GFP_ATOMIC because this runs at interrupt level with a raw spinlock held.
		auto *work = (struct acpi_gpe_work *)kzalloc(sizeof(struct acpi_gpe_work), GFP_ATOMIC);

		status = work ? AE_OK : AE_NO_MEMORY;
		if (work) {
			// The work keeps device and number, not the event record, which may be freed before
			// the worker runs.
			work->gpe_device = gpe_device;
			work->gpe_number = gpe_number;
			/* The work may start at once, and it takes the lock. */
			raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, *flags);
			status = acpi_os_execute(OSL_GPE_HANDLER, acpi_ev_asynch_execute_gpe_method, work);
			raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, *flags);
			// The worker frees the record when it runs; if it was not queued, the record is still
			// owned here.
			if (ACPI_FAILURE(status))
				kfree(work);
		}
		if (ACPI_FAILURE(status))
			acpi_exception("evgpe", __LINE__, status, "Unable to queue handler for GPE %02X - event disabled",
				       gpe_number);
		break;
	}
	default:
		/* Nothing to serve it: it stays disabled. */
		acpi_error("evgpe", __LINE__, "No handler or method for GPE %02X, disabling event", gpe_number);
		break;
	}
	return ACPI_INTERRUPT_HANDLED;
}

/* Caller holds acpi_gbl_gpe_lock, which a raw handler is called without. */
static u32 acpi_ev_detect_gpe_locked(struct acpi_namespace_node *gpe_device, struct acpi_gpe_event_info *gpe_event_info,
				     u32 gpe_number, unsigned long *flags)
{
	// Callers that know only device and number pass null and have the record looked up under the
	// lock.
	if (!gpe_event_info)
		gpe_event_info = acpi_ev_get_gpe_event_info(acpi_ev_gpe_caller_device(gpe_device), gpe_number);
	if (!gpe_event_info || !gpe_event_info->register_info)
		return ACPI_INTERRUPT_NOT_HANDLED;
	// The enable bit is read from the hardware, not from the software masks, so a GPE disabled for
	// its service is not dispatched twice.
	struct acpi_gpe_register_info *reg = gpe_event_info->register_info;
	u64 in_enable, in_status;

	if (ACPI_FAILURE(acpi_hw_gpe_read(&in_enable, &reg->enable_address)) ||
	    ACPI_FAILURE(acpi_hw_gpe_read(&in_status, &reg->status_address)))
		return ACPI_INTERRUPT_NOT_HANDLED;
	// With enable 0x05 and status 0x06, bit 0x04 passes. Bit 0x02 is raised but not enabled, and
	// bit 0x01 is enabled but not raised.
	if (!(in_enable & in_status & acpi_hw_get_gpe_register_bit(gpe_event_info)))
		return ACPI_INTERRUPT_NOT_HANDLED;
	acpi_gpe_count++;
	if (acpi_gbl_global_event_handler)
		acpi_gbl_global_event_handler(ACPI_EVENT_TYPE_GPE, gpe_device, gpe_number,
					      acpi_gbl_global_event_handler_context);
	// Raw handlers branch off before the dispatch, which would disable and clear the GPE on their
	// behalf.
	if (ACPI_GPE_DISPATCH_TYPE(gpe_event_info->flags) == ACPI_GPE_DISPATCH_RAW_HANDLER) {
		/* The raw handler enables and clears by itself. */
		struct acpi_gpe_handler_info h = *gpe_event_info->dispatch.handler;

		raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, *flags);
		u32 result = h.address(acpi_ev_gpe_caller_device(gpe_device), gpe_number, h.context);

		// Taken again because the caller expects to hold the lock on return, whichever way the GPE
		// was served.
		raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, *flags);
		return result;
	}
	return acpi_ev_gpe_dispatch(gpe_device, gpe_event_info, gpe_number, flags);
}

u32 acpi_ev_detect_gpe(struct acpi_namespace_node *gpe_device, struct acpi_gpe_event_info *gpe_event_info,
		       u32 gpe_number)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	// The saved interrupt flags go along by address, so the inner functions can drop the lock
	// around a handler and take it back.
	u32 handled = acpi_ev_detect_gpe_locked(gpe_device, gpe_event_info, gpe_number, &flags);

	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return handled;
}

/* At interrupt level: every GPE of the interrupt's blocks both raised and
 * enabled is dispatched. Registers with neither a run-time nor a wake GPE
 * are not read. */
u32 acpi_ev_gpe_detect(struct acpi_gpe_xrupt_info *gpe_xrupt_list)
{
	u32 handled = ACPI_INTERRUPT_NOT_HANDLED;
	unsigned long flags;

	// Null means that no GPE blocks are recorded for the interrupt, which is not an error.
	if (!gpe_xrupt_list)
		return handled;
	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	// Serving a GPE may drop the lock in the middle of the walk, so the walk is marked from begin
	// to end and the two calls must stay paired.
	acpi_ev_gpe_detect_begin();
	for (struct acpi_gpe_block_info *b = gpe_xrupt_list->gpe_block_list_head; b; b = b->next) {
		for (u32 i = 0; i < b->register_count; i++) {
			struct acpi_gpe_register_info *reg = &b->register_info[i];

			// The check looks at the software masks, which saves two register reads for each of
			// the eight GPEs.
			if (!reg->enable_for_run && !reg->enable_for_wake)
				continue;
			// Eight GPEs share a register: i = 2 and j = 3 give event record 19, and the GPE
			// number is the register's base plus 3.
			for (u32 j = 0; j < 8; j++)
				handled |= acpi_ev_detect_gpe_locked(b->node, &b->event_info[i * 8 + j],
								     reg->base_gpe_number + j, &flags);
		}
	}
	acpi_ev_gpe_detect_end();
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return handled;
}

// Interrupt entry for a GPE block list; the context must be the interrupt's acpi_gpe_xrupt_info.
u32 acpi_ev_gpe_xrupt_handler(void *context)
{
	return acpi_ev_gpe_detect((struct acpi_gpe_xrupt_info *)context);
}

/* ---- the host's GPE interface ---- */

} // extern "C"

/* Runs op on the GPE under acpi_gbl_gpe_lock; AE_BAD_PARAMETER if no
 * such GPE exists. */
template <typename Op> static acpi_status acpi_ev_with_gpe(acpi_handle gpe_device, u32 gpe_number, Op op)
{
	// The op runs with a raw spinlock held and interrupts off, so it must not sleep or take the
	// lock again. Callers allocate before the call and free after it.
	unsigned long flags;
	acpi_status status = AE_BAD_PARAMETER;

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	struct acpi_gpe_event_info *info = acpi_ev_get_gpe_event_info(gpe_device, gpe_number);

	if (info)
		status = op(info);
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return status;
}

extern "C" {

// Takes one reference on the GPE and, for the first one on an edge-triggered GPE, checks once for
// an edge that is already there.
acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	bool poll = false;
	acpi_status status = acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info) {
		/* A GPE is never turned on without a way to serve it. */
		if (ACPI_GPE_DISPATCH_TYPE(info->flags) == ACPI_GPE_DISPATCH_NONE)
			return (acpi_status)AE_NO_HANDLER;
		// A status left from before the first enable is cleared, so it does not count as a new
		// event.
		acpi_status s = acpi_ev_add_gpe_reference(info, true);

		poll = ACPI_SUCCESS(s) && acpi_ev_gpe_needs_polling(info);
		return s;
	});

	// Done outside the op because acpi_ev_detect_gpe takes the same lock.
	if (poll)
		acpi_ev_detect_gpe((struct acpi_namespace_node *)gpe_device, nullptr, gpe_number);
	return status;
}

// Drops one reference; the hardware bit goes off with the last one, so other users of the GPE are
// not cut off.
acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number, acpi_ev_remove_gpe_reference);
}

/* In hardware alone, leaving the references as they are. */
acpi_status acpi_set_gpe(acpi_handle gpe_device, u32 gpe_number, u8 action)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info) {
		if (action != ACPI_GPE_ENABLE && action != ACPI_GPE_DISABLE)
			return (acpi_status)AE_BAD_PARAMETER;
		// Recorded so that an unmask does not turn on a GPE that was disabled here.
		info->disable_for_dispatch = action == ACPI_GPE_DISABLE;
		return acpi_hw_low_set_gpe(info, action);
	});
}

acpi_status acpi_mask_gpe(acpi_handle gpe_device, u32 gpe_number, u8 is_masked)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number,
				[&](struct acpi_gpe_event_info *info) { return acpi_ev_mask_gpe(info, is_masked); });
}

// Sets the flag that acpi_set_gpe_wake_mask asks for; the dispatch and references stay as they
// were.
acpi_status acpi_mark_gpe_for_wake(acpi_handle gpe_device, u32 gpe_number)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number, [](struct acpi_gpe_event_info *info) {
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
	// Allocated before the lock is taken, since GFP_KERNEL may sleep. The record may turn out not
	// to be needed.
	auto *notify = (struct acpi_gpe_notify_info *)kzalloc(sizeof(struct acpi_gpe_notify_info), GFP_KERNEL);

	if (!notify)
		return AE_NO_MEMORY;
	notify->device_node = node;
	acpi_status status = acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info) {
		u8 dispatch = ACPI_GPE_DISPATCH_TYPE(info->flags);

		// A GPE with nothing to serve it becomes a level-triggered notify GPE with an empty list,
		// to which the device is added below.
		if (dispatch == ACPI_GPE_DISPATCH_NONE) {
			info->flags = (u8)((info->flags & ~(ACPI_GPE_DISPATCH_MASK | ACPI_GPE_XRUPT_TYPE_MASK)) |
					   ACPI_GPE_DISPATCH_NOTIFY | ACPI_GPE_LEVEL_TRIGGERED);
			info->dispatch.notify_list = nullptr;
		} else if (info->flags & ACPI_GPE_AUTO_ENABLED) {
			info->flags &= (u8)~ACPI_GPE_AUTO_ENABLED;
			acpi_ev_remove_gpe_reference(info);
		}
		acpi_status result = AE_OK;

		// A GPE with a method or handler is only marked as able to wake, and its device gets no
		// entry in a list.
		if (ACPI_GPE_DISPATCH_TYPE(info->flags) == ACPI_GPE_DISPATCH_NOTIFY) {
			for (struct acpi_gpe_notify_info *n = info->dispatch.notify_list; n; n = n->next)
				if (n->device_node == node)
					result = AE_ALREADY_EXISTS;
			if (ACPI_SUCCESS(result)) {
				notify->next = info->dispatch.notify_list;
				info->dispatch.notify_list = notify;
				// The list owns the record now; null keeps the free below from taking it away.
				notify = nullptr;
			}
		}
		// Set even when the device was already listed, so a repeated call still leaves the GPE
		// able to wake.
		info->flags |= ACPI_GPE_CAN_WAKE;
		return result;
	});

	// Frees the record if it was not linked: no such GPE, a device already listed, or a GPE that
	// is not served by notification.
	kfree(notify);
	return status;
}

/* Only recorded: the wake enables reach the hardware when the system
 * goes to sleep. */
acpi_status acpi_set_gpe_wake_mask(acpi_handle gpe_device, u32 gpe_number, u8 action)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info) {
		// The GPE must first have been marked by acpi_mark_gpe_for_wake or
		// acpi_setup_gpe_for_wake.
		if (!(info->flags & ACPI_GPE_CAN_WAKE))
			return (acpi_status)AE_TYPE;
		struct acpi_gpe_register_info *reg = info->register_info;

		if (!reg)
			return (acpi_status)AE_NOT_EXIST;
		u8 bit = (u8)acpi_hw_get_gpe_register_bit(info);

		if (action == ACPI_GPE_ENABLE) {
			// Unlike the run-time bit this one has no count behind it: a single disable undoes any
			// number of enables.
			reg->enable_for_wake |= bit;
		} else if (action == ACPI_GPE_DISABLE) {
			reg->enable_for_wake &= (u8)~bit;
		} else {
			acpi_error("evxfgpe", __LINE__, "%u, Invalid action", action);
			return (acpi_status)AE_BAD_PARAMETER;
		}
		return (acpi_status)AE_OK;
	});
}

// The hardware helper fills event_status while the GPE lock is held.
acpi_status acpi_get_gpe_status(acpi_handle gpe_device, u32 gpe_number, acpi_event_status *event_status)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info) {
		return acpi_hw_get_gpe_status(info, event_status);
	});
}

acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number, acpi_hw_clear_gpe);
}

// For a handler that did not ask for the GPE to be re-enabled: its later work calls this when the
// event has been served.
acpi_status acpi_finish_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	return acpi_ev_with_gpe(gpe_device, gpe_number, acpi_ev_finish_gpe);
}

/* Checks one GPE now, as its interrupt would. */
u32 acpi_dispatch_gpe(acpi_handle gpe_device, u32 gpe_number)
{
	return acpi_ev_detect_gpe((struct acpi_namespace_node *)gpe_device, nullptr, gpe_number);
}

/* Enables the method GPEs of blocks not yet initialised, then serves once
 * the edges of the SCI's blocks that came before. */
acpi_status acpi_update_all_gpes(void)
{
	u8 polling_needed = false;
	acpi_status status = AE_OK;

	acpi_ex_enter_interpreter();
	// The flag is set only after a successful walk, so a failed one can be tried again by the next
	// call, and a repeat after success does nothing.
	if (!acpi_gbl_all_gpes_initialized) {
		status = acpi_ev_walk_gpe_list(acpi_ev_initialize_gpe_block, &polling_needed);
		if (ACPI_SUCCESS(status))
			acpi_gbl_all_gpes_initialized = true;
	}
	acpi_ex_exit_interpreter();
	// The detection comes after the interpreter is left, since it may call handlers directly.
	if (polling_needed && acpi_gbl_all_gpes_initialized)
		acpi_ev_gpe_detect(acpi_gbl_gpe_xrupt_list_head);
	return status;
}

/* A whole-block operation over every block, which stay meanwhile. */
static acpi_status acpi_ev_all_blocks(acpi_status (*operation)(void))
{
	// Blocks are added and removed with the interpreter held, so holding it keeps the list steady
	// during the operation.
	acpi_ex_enter_interpreter();
	acpi_status status = operation();

	acpi_ex_exit_interpreter();
	return status;
}

acpi_status acpi_enable_all_runtime_gpes(void) { return acpi_ev_all_blocks(acpi_hw_enable_all_runtime_gpes); }

acpi_status acpi_enable_all_wakeup_gpes(void) { return acpi_ev_all_blocks(acpi_hw_enable_all_wakeup_gpes); }

acpi_status acpi_disable_all_gpes(void) { return acpi_ev_all_blocks(acpi_hw_disable_all_gpes); }

// Called for each block of a walk, with a running total in the context. For blocks of 32 and 16
// GPEs and index 40, the total 32 is too small and 48 ends the search at the second block.
acpi_status acpi_ev_get_gpe_device(struct acpi_gpe_xrupt_info *, struct acpi_gpe_block_info *gpe_block, void *context)
{
	auto *info = (struct acpi_gpe_device_info *)context;

	info->next_block_base_index += gpe_block->gpe_count;
	if (info->index >= info->next_block_base_index)
		return AE_OK;
	/* The FADT's blocks belong to \_GPE, which is no device. */
	info->gpe_device = gpe_block->node && gpe_block->node->type == ACPI_TYPE_DEVICE ? gpe_block->node : nullptr;
	info->status = AE_OK;
	// Ends the walk early; the answer is already in the context.
	return AE_CTRL_END;
}

/* The block device of the index-th GPE counted over all blocks. */
acpi_status acpi_get_gpe_device(u32 index, acpi_handle *gpe_device)
{
	struct acpi_gpe_device_info info = {};

	if (!gpe_device)
		return AE_BAD_PARAMETER;
	if (index >= acpi_current_gpe_count)
		return AE_NOT_EXIST;
	info.index = index;
	// Stays in place if the walk ends without reaching the index, so the caller gets an error and
	// not a stale device.
	info.status = AE_NOT_EXIST;
	acpi_status status = acpi_ev_walk_gpe_list(acpi_ev_get_gpe_device, &info);

	if (ACPI_FAILURE(status))
		return status;
	*gpe_device = info.gpe_device;
	return info.status;
}

/* Whether any enabled GPE is raised, leaving out the GPE with index skip
 * (counted over all blocks). */
u32 acpi_any_gpe_status_set(u32 gpe_skip_number)
{
	acpi_handle device = nullptr;

	// An index that fits no GPE is no failure here; the check then runs with a null device.
	if (ACPI_FAILURE(acpi_get_gpe_device(gpe_skip_number, &device)))
		device = nullptr;
	return acpi_hw_check_all_gpes(device, gpe_skip_number);
}

/* ---- GPE handlers ---- */

static acpi_status acpi_ev_install_gpe_handler(acpi_handle gpe_device, u32 gpe_number, u32 type, u8 is_raw_handler,
					       acpi_gpe_handler address, void *context)
{
	// Type may hold trigger bits and nothing else, because it is merged into the flags below.
	if (!address || (type & ~ACPI_GPE_XRUPT_TYPE_MASK))
		return AE_BAD_PARAMETER;
	// Allocated before the lock is taken, as GFP_KERNEL may sleep.
	auto *handler = (struct acpi_gpe_handler_info *)kzalloc(sizeof(struct acpi_gpe_handler_info), GFP_KERNEL);

	if (!handler)
		return AE_NO_MEMORY;
	bool mismatch = false;

	// Held because the worker walks a notify list under the interpreter alone, and this call
	// replaces the pointer to that list.
	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info) {
		u8 dispatch = ACPI_GPE_DISPATCH_TYPE(info->flags);

		// A GPE takes one handler, raw or not; the new record is then still owned here and is
		// freed below.
		if (dispatch == ACPI_GPE_DISPATCH_HANDLER || dispatch == ACPI_GPE_DISPATCH_RAW_HANDLER)
			return (acpi_status)AE_ALREADY_EXISTS;
		handler->address = address;
		handler->context = context;
		// Kept with the old flags so that removal can put the former dispatch back. The same saved
		// pointer serves a method and a notify list.
		handler->method_node = info->dispatch.method_node;
		handler->original_flags = (u8)(info->flags & (ACPI_GPE_XRUPT_TYPE_MASK | ACPI_GPE_DISPATCH_MASK));
		/* A method GPE may have been enabled at start-up: the handler
		 * takes it over disabled, and the host enables it. */
		if ((dispatch == ACPI_GPE_DISPATCH_METHOD || dispatch == ACPI_GPE_DISPATCH_NOTIFY) &&
		    info->runtime_count) {
			handler->originally_enabled = true;
			// Drops a single reference; acpi_remove_gpe_handler takes it again if
			// originally_enabled is set.
			acpi_ev_remove_gpe_reference(info);
			mismatch = (info->flags & ACPI_GPE_XRUPT_TYPE_MASK) != type;
		}
		info->dispatch.handler = handler;
		// The old trigger and dispatch bits are cleared before the new ones are merged in, else
		// the two types would mix.
		info->flags &= (u8) ~(ACPI_GPE_XRUPT_TYPE_MASK | ACPI_GPE_DISPATCH_MASK);
		info->flags |= (u8)(type | (is_raw_handler ? ACPI_GPE_DISPATCH_RAW_HANDLER : ACPI_GPE_DISPATCH_HANDLER));
		// The GPE owns the record from here on, so the free at the end gets null.
		handler = nullptr;
		return (acpi_status)AE_OK;
	});

	acpi_ex_exit_interpreter();
	// Reported only now, with the lock dropped. The handler is installed all the same, with the
	// caller's type.
	if (mismatch)
		acpi_warning("evxface", __LINE__, "GPE type mismatch (level/edge)");
	kfree(handler);
	return status;
}

acpi_status acpi_install_gpe_handler(acpi_handle gpe_device, u32 gpe_number, u32 type, acpi_gpe_handler address,
				     void *context)
{
	return acpi_ev_install_gpe_handler(gpe_device, gpe_number, type, false, address, context);
}

acpi_status acpi_install_gpe_raw_handler(acpi_handle gpe_device, u32 gpe_number, u32 type, acpi_gpe_handler address,
					 void *context)
{
	return acpi_ev_install_gpe_handler(gpe_device, gpe_number, type, true, address, context);
}

// Puts back what the handler replaced: dispatch pointer, trigger type and, if there was one, the
// start-up reference. The address must match the installed handler.
acpi_status acpi_remove_gpe_handler(acpi_handle gpe_device, u32 gpe_number, acpi_gpe_handler address)
{
	struct acpi_gpe_handler_info *handler = nullptr;
	bool poll = false;

	if (!address)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ev_with_gpe(gpe_device, gpe_number, [&](struct acpi_gpe_event_info *info) {
		u8 dispatch = ACPI_GPE_DISPATCH_TYPE(info->flags);

		if (dispatch != ACPI_GPE_DISPATCH_HANDLER && dispatch != ACPI_GPE_DISPATCH_RAW_HANDLER)
			return (acpi_status)AE_NOT_EXIST;
		if (info->dispatch.handler->address != address)
			return (acpi_status)AE_BAD_PARAMETER;
		handler = info->dispatch.handler;
		info->dispatch.method_node = handler->method_node;
		info->flags &= (u8) ~(ACPI_GPE_XRUPT_TYPE_MASK | ACPI_GPE_DISPATCH_MASK);
		info->flags |= handler->original_flags;
		u8 restored = ACPI_GPE_DISPATCH_TYPE(info->flags);

		if ((restored == ACPI_GPE_DISPATCH_METHOD || restored == ACPI_GPE_DISPATCH_NOTIFY) &&
		    handler->originally_enabled) {
			// Passing false keeps a status that is already raised, so an edge that came during the
			// change can still be found by the poll.
			acpi_ev_add_gpe_reference(info, false);
			poll = acpi_ev_gpe_needs_polling(info);
		}
		return (acpi_status)AE_OK;
	});

	// The interpreter must be left before the wait below: queued GPE work enters it and could
	// otherwise not finish.
	acpi_ex_exit_interpreter();
	if (poll)
		acpi_ev_detect_gpe((struct acpi_namespace_node *)gpe_device, nullptr, gpe_number);
	/* Work queued before the removal may still be about to call it. */
	if (handler)
		acpi_os_wait_events_complete();
	// Freed last, after the wait; it is still null if the removal was refused.
	kfree(handler);
	return status;
}

/* ---- extra SCI handlers ---- */

struct acpi_sci_handler_info {
	struct acpi_sci_handler_info *next;
	acpi_sci_handler address;
	void *context;
};

/* Newest first; changed and walked under acpi_gbl_gpe_lock. */
static struct acpi_sci_handler_info *acpi_gbl_sci_handler_list;

// The handler will be called at interrupt level with acpi_gbl_gpe_lock held, so it must not sleep
// or call functions that take that lock.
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
	// The search and the insertion share one hold of the lock, so the same address cannot be added
	// twice by two callers.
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
	// Walking by the address of the link lets the head and later entries be unlinked in the same
	// way.
	for (struct acpi_sci_handler_info **link = &acpi_gbl_sci_handler_list; *link; link = &(*link)->next) {
		if ((*link)->address == address) {
			found = *link;
			*link = found->next;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	// The dispatch holds the lock while it calls handlers, so after the unlink under that lock no
	// call to this one can still be running from the list.
	kfree(found);
	return found ? AE_OK : AE_NOT_EXIST;
}

/* Caller holds acpi_gbl_gpe_lock. */
static u32 acpi_ev_sci_dispatch(void)
{
	// Every handler is called even if an earlier one claimed the interrupt, as several sources may
	// share it.
	u32 handled = ACPI_INTERRUPT_NOT_HANDLED;

	for (struct acpi_sci_handler_info *h = acpi_gbl_sci_handler_list; h; h = h->next)
		handled |= h->address(h->context);
	return handled;
}

acpi_status acpi_ev_install_sci_handler(void)
{
	return acpi_os_install_interrupt_handler(acpi_gbl_FADT.sci_interrupt, acpi_ev_sci_xrupt_handler, nullptr);
}

// Takes the interrupt away first, then detaches the list under the lock and frees it outside. The
// status is that of the interrupt removal; the list is freed either way.
acpi_status acpi_ev_remove_all_sci_handlers(void)
{
	unsigned long flags;
	acpi_status status = acpi_os_remove_interrupt_handler(acpi_gbl_FADT.sci_interrupt, acpi_ev_sci_xrupt_handler);

	raw_spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	struct acpi_sci_handler_info *list = acpi_gbl_sci_handler_list;

	acpi_gbl_sci_handler_list = nullptr;
	raw_spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	while (list) {
		// Read before the free, as the link lies in the record being freed.
		struct acpi_sci_handler_info *next = list->next;

		kfree(list);
		list = next;
	}
	return status;
}

/* The record of the SCI's GPE blocks, found when the SCI comes: block
 * devices may add it after the SCI's handler was installed. Records are
 * appended and unlinked under acpi_gbl_gpe_lock only, so the list can be
 * searched without it. */
static struct acpi_gpe_xrupt_info *acpi_ev_sci_gpe_xrupt(void)
{
	for (struct acpi_gpe_xrupt_info *x = acpi_gbl_gpe_xrupt_list_head; x; x = x->next)
		if (x->interrupt_number == acpi_gbl_FADT.sci_interrupt)
			return x;
	// Null is a normal answer for a system without GPE blocks on the SCI; acpi_ev_gpe_detect
	// accepts it.
	return nullptr;
}

// Asks three sources in turn: fixed events, GPEs and the extra handlers. Their answers are joined,
// so one claim is enough to report the interrupt as handled.
u32 acpi_ev_sci_xrupt_handler(void *context)
{
	u32 handled = acpi_ev_fixed_event_detect();

	handled |= acpi_ev_gpe_detect(acpi_ev_sci_gpe_xrupt());
	// A look without the lock spares taking it when the list is empty; the dispatch reads the list
	// again under the lock.
	if (acpi_gbl_sci_handler_list) {
		// The plain lock is enough here because the handler runs at interrupt level.
		raw_spin_lock(&acpi_gbl_gpe_lock);
		handled |= acpi_ev_sci_dispatch();
		raw_spin_unlock(&acpi_gbl_gpe_lock);
	}
	// Counts each call of the handler, including those that found nothing to serve.
	acpi_sci_count++;
	return handled;
}

// Fixed events are cleared and disabled before the GPE blocks are set up; both happen before the
// SCI handler is installed.
acpi_status acpi_ev_initialize_events(void)
{
	if (acpi_gbl_reduced_hardware)
		return AE_OK;
	acpi_status status = acpi_ev_fixed_event_initialize();

	if (ACPI_FAILURE(status)) {
		acpi_exception("evevent", __LINE__, status, "Unable to initialize fixed events");
		return status;
	}
	// Setting up GPE blocks changes the block list, which requires the interpreter to be held.
	acpi_ex_enter_interpreter();
	status = acpi_ev_gpe_initialize();
	acpi_ex_exit_interpreter();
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
	// Reached only when both handlers were installed.
	acpi_gbl_events_initialized = true;
	return AE_OK;
}

/* ACPI mode, then the events and the SCI. */
acpi_status acpi_enable_subsystem(u32 flags)
{
	// ACPI mode comes first: the event registers are prepared and the SCI is connected only after
	// the switch has succeeded.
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
	// Deleting blocks needs the interpreter, since workers depend on blocks staying while they
	// hold it.
	acpi_ex_enter_interpreter();
	acpi_ev_delete_all_gpe_blocks();
	acpi_ex_exit_interpreter();
	acpi_gbl_global_event_handler = nullptr;
	// Takes no lock, so no fixed-event interrupt should still be expected. The SCI handler and its
	// extra list are removed by acpi_ev_remove_all_sci_handlers, not here.
	for (auto &h : acpi_gbl_fixed_event_handlers)
		h = {};
	acpi_gbl_global_lock_present = false;
	acpi_gbl_events_initialized = false;
}

} // extern "C"
