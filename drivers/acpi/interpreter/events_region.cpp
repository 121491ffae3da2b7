// _REG: how the firmware learns that an address space it declares regions
// in has become usable (connect) or stops being so (disconnect).
//
// System memory, system I/O and data tables are always there, so their
// regions never get _REG. Configuration-space regions are told once the
// namespace is initialised, other spaces when their handler is installed
// or removed, and a region made later by a method when it is made. Each
// region remembers whether it is connected, so that neither call is made
// twice in a row.
//
// Callers do not hold the interpreter: every _REG is an evaluation of its
// own. The region flag changes under the interpreter.
#include "internal.h"

#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

static bool acpi_ev_space_always_usable(u8 space_id)
{
	return space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY || space_id == ACPI_ADR_SPACE_SYSTEM_IO ||
	       space_id == ACPI_ADR_SPACE_DATA_TABLE;
}

/* Evaluates method (a _REG) with the space and the function. */
static acpi_status acpi_ev_call_reg(struct acpi_namespace_node *method, u8 space_id, u32 function)
{
	struct acpi_operand_object *args[3] = {acpi_ut_create_integer_object(space_id),
					       acpi_ut_create_integer_object(function), nullptr};
	struct acpi_evaluate_info info = {};
	acpi_status status = AE_NO_MEMORY;

	if (args[0] && args[1]) {
		info.node = method;
		info.parameters = args;
		info.flags = ACPI_IGNORE_RETURN_VALUE;
		status = acpi_ns_evaluate(&info);
	}
	acpi_ex_enter_interpreter();
	acpi_ut_remove_reference(args[0]);
	acpi_ut_remove_reference(args[1]);
	if (info.return_object)
		acpi_ut_remove_reference(info.return_object);
	acpi_ex_exit_interpreter();
	return status;
}

/* The _REG method beside node, if there is one. Caller holds the
 * interpreter. */
static struct acpi_namespace_node *acpi_ev_find_reg(struct acpi_namespace_node *scope)
{
	u32 seg;

	memcpy(&seg, "_REG", 4);
	struct acpi_namespace_node *reg = scope ? acpi_ns_search_one_scope(scope, seg) : nullptr;

	return reg && reg->type == ACPI_TYPE_METHOD ? reg : nullptr;
}

acpi_status acpi_ev_execute_reg_method(struct acpi_operand_object *region_obj, u32 function)
{
	if (!region_obj || !acpi_gbl_namespace_initialized)
		return AE_OK;
	acpi_ex_enter_interpreter();
	struct acpi_namespace_node *node = region_obj->region.node;
	u8 space_id = region_obj->region.space_id;
	struct acpi_namespace_node *reg = nullptr;
	bool connected = region_obj->flags & AOPOBJ_REG_CONNECTED;

	if (node && acpi_ev_region_has_handler(region_obj) && connected != (function == ACPI_REG_CONNECT))
		reg = acpi_ev_find_reg(node->parent);
	if (!reg) {
		acpi_ex_exit_interpreter();
		return AE_OK;
	}
	/* The region may go with its table while _REG runs. */
	acpi_ut_add_reference(region_obj);
	acpi_ex_exit_interpreter();
	acpi_status status = acpi_ev_call_reg(reg, space_id, function);

	acpi_ex_enter_interpreter();
	if (ACPI_SUCCESS(status)) {
		if (function == ACPI_REG_CONNECT)
			region_obj->flags |= AOPOBJ_REG_CONNECTED;
		else
			region_obj->flags &= ~AOPOBJ_REG_CONNECTED;
	}
	acpi_ut_remove_reference(region_obj);
	acpi_ex_exit_interpreter();
	return status;
}

struct acpi_reg_walk_info {
	u8 space_id;
	u32 function;
};

/* Walk callback, run without the interpreter held. */
static acpi_status acpi_ev_reg_run(acpi_handle obj_handle, u32 level, void *context, void **return_value)
{
	auto *info = (struct acpi_reg_walk_info *)context;
	auto *node = (struct acpi_namespace_node *)obj_handle;

	acpi_ex_enter_interpreter();
	struct acpi_operand_object *region = node->type == ACPI_TYPE_REGION ? node->object : nullptr;

	if (region && region->region.space_id == info->space_id)
		acpi_ut_add_reference(region);
	else
		region = nullptr;
	acpi_ex_exit_interpreter();
	if (!region)
		return AE_OK;
	/* One region's failing _REG does not keep the others from theirs. */
	acpi_ev_execute_reg_method(region, info->function);
	acpi_ex_enter_interpreter();
	acpi_ut_remove_reference(region);
	acpi_ex_exit_interpreter();
	return AE_OK;
}

/* A device that declares no region of the space may still want to know
 * of it: its own _REG is told of the connection. */
static void acpi_ev_execute_orphan_reg_method(struct acpi_namespace_node *device, u8 space_id)
{
	acpi_ex_enter_interpreter();
	struct acpi_namespace_node *reg = acpi_ev_find_reg(device);

	for (struct acpi_namespace_node *n = device->child; reg && n; n = n->peer)
		if (n->type == ACPI_TYPE_REGION && n->object && n->object->region.space_id == space_id)
			reg = nullptr;
	acpi_ex_exit_interpreter();
	if (reg)
		acpi_ev_call_reg(reg, space_id, ACPI_REG_CONNECT);
}

void acpi_ev_execute_reg_methods(struct acpi_namespace_node *node, u32 max_depth, u8 space_id, u32 function)
{
	struct acpi_reg_walk_info info = {space_id, function};

	if (acpi_ev_space_always_usable(space_id))
		return;
	if (!node)
		node = acpi_gbl_root_node;
	acpi_ex_enter_interpreter();
	acpi_ns_walk_namespace(ACPI_TYPE_ANY, node, max_depth, acpi_ev_reg_run, nullptr, &info, nullptr);
	acpi_ex_exit_interpreter();
	if ((space_id == ACPI_ADR_SPACE_EC || space_id == ACPI_ADR_SPACE_GPIO) && function == ACPI_REG_CONNECT)
		acpi_ev_execute_orphan_reg_method(node, space_id);
}

acpi_status acpi_execute_reg_methods(acpi_handle device, u32 max_depth, u8 space_id)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(device);

	if (!device || !node)
		return AE_BAD_PARAMETER;
	acpi_ev_execute_reg_methods(node, max_depth, space_id, ACPI_REG_CONNECT);
	return AE_OK;
}

/* Once the namespace is initialised: the default spaces whose handler is
 * still the interpreter's own. Only configuration space has _REG here. */
acpi_status acpi_ev_initialize_op_regions(void)
{
	static const u8 default_spaces[] = {ACPI_ADR_SPACE_SYSTEM_MEMORY, ACPI_ADR_SPACE_SYSTEM_IO,
					    ACPI_ADR_SPACE_PCI_CONFIG, ACPI_ADR_SPACE_DATA_TABLE};

	for (u8 space_id : default_spaces) {
		acpi_ex_enter_interpreter();
		bool is_default = acpi_ev_has_default_handler(acpi_gbl_root_node, space_id);

		acpi_ex_exit_interpreter();
		if (is_default)
			acpi_ev_execute_reg_methods(acpi_gbl_root_node, ACPI_UINT32_MAX, space_id, ACPI_REG_CONNECT);
	}
	return AE_OK;
}

/* A region made once the namespace is initialised is told of its space
 * at once, if that space has a handler. Caller holds the interpreter,
 * which is left while _REG runs. */
acpi_status acpi_ev_initialize_region(struct acpi_operand_object *region_obj)
{
	if (!region_obj)
		return AE_BAD_PARAMETER;
	if (!acpi_gbl_namespace_initialized || acpi_ev_space_always_usable(region_obj->region.space_id) ||
	    !acpi_ev_region_has_handler(region_obj))
		return AE_OK;
	acpi_ut_add_reference(region_obj);
	struct acpi_thread_lend lend;

	acpi_ex_lend_thread(&lend);
	acpi_ev_execute_reg_method(region_obj, ACPI_REG_CONNECT);
	acpi_ex_take_back_thread(&lend);
	acpi_ut_remove_reference(region_obj);
	return AE_OK;
}

/* A host bridge: its _HID, else one of its _CID entries, names PCI or
 * PCI Express. Caller does not hold the interpreter. */
u8 acpi_ev_is_pci_root_bridge(struct acpi_namespace_node *node)
{
	struct acpi_pnp_device_id *hid;
	struct acpi_pnp_device_id_list *cid;
	bool found = false;

	if (ACPI_SUCCESS(acpi_ut_execute_HID(node, &hid))) {
		found = acpi_ut_is_pci_root_bridge(hid->string);
		ACPI_FREE(hid);
		if (found)
			return true;
	}
	if (ACPI_SUCCESS(acpi_ut_execute_CID(node, &cid))) {
		for (u32 i = 0; i < cid->count && !found; i++)
			found = acpi_ut_is_pci_root_bridge(cid->ids[i].string);
		ACPI_FREE(cid);
	}
	return found;
}

} // extern "C"
