// Notifications: the handlers a host installs on devices, processors,
// thermal zones and power resources (or on the root, for every object),
// and the delivery of the values AML passes with Notify.
//
// Notify only queues the request: handlers run from the notify work
// queue, never in the thread that executed the Notify, and without the
// interpreter mutex, since they commonly evaluate objects in turn. Values
// up to 0x7f go to system handlers, the rest to device handlers.
//
// The requests wait in a list of their own (a node deleted meanwhile
// takes its requests with it), which the queued work empties. Host
// programs run queued work at once in the queueing thread, which may
// hold the interpreter: the work then leaves the list alone, and the
// holder queues it again as it lets the interpreter go.
#include "internal.h"

#include <korvu/acpi.h>

#include <korvu/slab.h>
#include <korvu/spinlock.h>

namespace {

struct notify_request {
	struct notify_request *next;
	struct acpi_namespace_node *node;
	u32 value;
};

/* The queue, in arrival order, and whether work to empty it is queued
 * and not yet started; guarded by acpi_gbl_notify_lock. */
struct notify_request *acpi_gbl_notify_head, **acpi_gbl_notify_tail = &acpi_gbl_notify_head;
bool acpi_gbl_notify_work_queued;
DEFINE_SPINLOCK(acpi_gbl_notify_lock);

/* Root handlers hear of every object's notifications. */
acpi_notify_handler acpi_gbl_global_notify[2];
void *acpi_gbl_global_context[2];

int handler_slot(u32 value) { return value <= ACPI_MAX_SYS_NOTIFY ? 0 : 1; }

/* The queued requests for node, or only the one given. */
void drop_requests(struct acpi_namespace_node *node, struct notify_request *only)
{
	spin_lock(&acpi_gbl_notify_lock);
	struct notify_request **link = &acpi_gbl_notify_head;

	while (*link) {
		struct notify_request *r = *link;

		if (r->node == node && (!only || r == only)) {
			*link = r->next;
			kfree(r);
		} else {
			link = &r->next;
		}
	}
	acpi_gbl_notify_tail = link;
	spin_unlock(&acpi_gbl_notify_lock);
}

} // namespace

extern "C" {

/* Devices, processors and thermal zones hear notifications. */
bool acpi_ev_is_notify_object(struct acpi_namespace_node *node)
{
	return node->type == ACPI_TYPE_DEVICE || node->type == ACPI_TYPE_PROCESSOR || node->type == ACPI_TYPE_THERMAL;
}

acpi_status acpi_ev_queue_notify_request(struct acpi_namespace_node *node, u32 notify_value)
{
	if (!acpi_ev_is_notify_object(node))
		return AE_TYPE;
	int slot = handler_slot(notify_value);

	/* Nobody to tell: dropped at once. */
	if (!acpi_gbl_global_notify[slot] && !(node->object && node->object->device.handler[slot]))
		return AE_OK;
	struct notify_request *r = (struct notify_request *)kzalloc(sizeof(*r), GFP_KERNEL);

	if (!r)
		return AE_NO_MEMORY;
	r->node = node;
	r->value = notify_value;
	spin_lock(&acpi_gbl_notify_lock);
	*acpi_gbl_notify_tail = r;
	acpi_gbl_notify_tail = &r->next;
	spin_unlock(&acpi_gbl_notify_lock);
	acpi_status status = acpi_ev_queue_notify_work();

	if (ACPI_FAILURE(status))
		drop_requests(node, r);
	return status;
}

/* A node going away takes its pending requests with it. Caller holds
 * the interpreter mutex. */
void acpi_ev_forget_notifies(struct acpi_namespace_node *node) { drop_requests(node, nullptr); }

/* One queued notification: the root handler of its kind, then the
 * object's own, as installed now; the request goes with it. Called with
 * the interpreter mutex free. */
void acpi_ev_notify_dispatch(void *context)
{
	struct notify_request *r = (struct notify_request *)context;
	int slot = handler_slot(r->value);

	acpi_ex_enter_interpreter_quiet();
	acpi_notify_handler global = acpi_gbl_global_notify[slot], local = nullptr;
	void *global_context = acpi_gbl_global_context[slot], *local_context = nullptr;
	struct acpi_operand_object *obj = r->node->object;

	if (obj && acpi_ev_is_notify_object(r->node)) {
		local = obj->device.handler[slot];
		local_context = obj->device.context[slot];
	}
	acpi_ex_exit_interpreter_quiet();
	if (global)
		global(r->node, r->value, global_context);
	if (local)
		local(r->node, r->value, local_context);
	kfree(r);
}

/* The notify work: every queued request in turn. */
static void acpi_ev_notify_work(void *context)
{
	spin_lock(&acpi_gbl_notify_lock);
	acpi_gbl_notify_work_queued = false;
	spin_unlock(&acpi_gbl_notify_lock);
	/* Run in place by a thread that holds the interpreter (host
	 * programs only): the requests wait for it to let go. */
	if (acpi_ex_interpreter_held())
		return;
	for (;;) {
		spin_lock(&acpi_gbl_notify_lock);
		struct notify_request *r = acpi_gbl_notify_head;

		if (r) {
			acpi_gbl_notify_head = r->next;
			if (!acpi_gbl_notify_head)
				acpi_gbl_notify_tail = &acpi_gbl_notify_head;
		}
		spin_unlock(&acpi_gbl_notify_lock);
		if (!r)
			return;
		acpi_ev_notify_dispatch(r);
	}
}

/* Work to empty the queue, unless some is queued and not yet started. */
acpi_status acpi_ev_queue_notify_work(void)
{
	spin_lock(&acpi_gbl_notify_lock);
	bool queue = acpi_gbl_notify_head && !acpi_gbl_notify_work_queued;

	if (queue)
		acpi_gbl_notify_work_queued = true;
	spin_unlock(&acpi_gbl_notify_lock);
	if (!queue)
		return AE_OK;
	acpi_status status = acpi_os_execute(OSL_NOTIFY_HANDLER, acpi_ev_notify_work, nullptr);

	if (ACPI_FAILURE(status)) {
		spin_lock(&acpi_gbl_notify_lock);
		acpi_gbl_notify_work_queued = false;
		spin_unlock(&acpi_gbl_notify_lock);
	}
	return status;
}

acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler,
					void *context)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(device);

	if (!device || !handler || !node || !handler_type || handler_type > ACPI_ALL_NOTIFY)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	acpi_status status = AE_OK;

	/* A device declared without an object of its own (the walk's load
	 * makes none) gets one to hold its handlers. */
	if (node != acpi_gbl_root_node && acpi_ev_is_notify_object(node) && !node->object) {
		struct acpi_operand_object *o = acpi_ut_create_internal_object(node->type);

		status = o ? acpi_ns_attach_object(node, o, node->type) : AE_NO_MEMORY;
		if (o)
			acpi_ut_remove_reference(o);
	}
	for (int slot = 0; slot < 2 && ACPI_SUCCESS(status); slot++) {
		if (!(handler_type & (1U << slot)))
			continue;
		acpi_notify_handler *h;
		void **c;

		if (node == acpi_gbl_root_node) {
			h = &acpi_gbl_global_notify[slot];
			c = &acpi_gbl_global_context[slot];
		} else if (node->object && acpi_ev_is_notify_object(node)) {
			h = &node->object->device.handler[slot];
			c = &node->object->device.context[slot];
		} else {
			status = AE_TYPE;
			break;
		}
		if (*h) {
			status = AE_ALREADY_EXISTS;
			break;
		}
		*h = handler;
		*c = context;
	}
	acpi_ex_exit_interpreter();
	return status;
}

acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(device);

	if (!device || !handler || !node || !handler_type || handler_type > ACPI_ALL_NOTIFY)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	acpi_status status = AE_OK;

	for (int slot = 0; slot < 2; slot++) {
		if (!(handler_type & (1U << slot)))
			continue;
		acpi_notify_handler *h = nullptr;

		if (node == acpi_gbl_root_node)
			h = &acpi_gbl_global_notify[slot];
		else if (node->object && acpi_ev_is_notify_object(node))
			h = &node->object->device.handler[slot];
		if (!h || *h != handler) {
			status = AE_NOT_EXIST;
			continue;
		}
		*h = nullptr;
	}
	acpi_ex_exit_interpreter();
	/* Work already queued may still call it: done once this returns. */
	acpi_os_wait_events_complete();
	return status;
}

} // extern "C"
