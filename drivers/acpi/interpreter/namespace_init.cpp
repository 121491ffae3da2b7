// Bringing a loaded namespace to life, in two passes.
//
// The object pass runs after every table load: it completes the objects
// whose values had to wait until every name of the table existed, which
// in this executor are the packages of a table's code that name other
// objects (declarations run as they are reached, so regions, fields and
// buffers are complete from the start).
//
// The device pass runs once at start-up: the root's and \_SB's _INI
// first, then the regions' _REG, then the _INI of every device,
// processor and thermal zone that its _STA says is present, parents
// before children. Neither pass stops at one object's failure.
#include "internal.h"

#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

static const char nsinit[] = "nsinit";

acpi_init_handler acpi_gbl_init_handler;
u8 acpi_gbl_truncate_io_addresses;

/* Set on a node with an _INI of a device, processor or thermal zone at
 * or anywhere below it. */
#define ANOBJ_SUBTREE_HAS_INI 0x10

/* The objects whose _INI the device pass runs. */
static bool acpi_ns_has_ini_type(u8 type)
{
	return type == ACPI_TYPE_DEVICE || type == ACPI_TYPE_PROCESSOR || type == ACPI_TYPE_THERMAL;
}

/* Completes a package of a table's code: each name inside it, in nested
 * packages too, becomes what it designates. Caller holds the interpreter. */
acpi_status acpi_ns_init_one_package(acpi_handle obj_handle, u32 level, void *context, void **return_value)
{
	struct acpi_operand_object *obj = acpi_ns_get_attached_object((struct acpi_namespace_node *)obj_handle);

	if (!obj || obj->type != ACPI_TYPE_PACKAGE || (obj->flags & AOPOBJ_DATA_VALID))
		return AE_OK;
	if (ACPI_SUCCESS(acpi_ut_walk_package_tree(obj, nullptr, acpi_ds_init_package_element, nullptr)))
		obj->flags |= AOPOBJ_DATA_VALID;
	return AE_OK;
}

acpi_status acpi_ns_init_one_object(acpi_handle obj_handle, u32 level, void *context, void **return_value)
{
	struct acpi_init_walk_info *info = (struct acpi_init_walk_info *)context;
	struct acpi_namespace_node *node = (struct acpi_namespace_node *)obj_handle;
	struct acpi_operand_object *obj = acpi_ns_get_attached_object(node);
	u8 type = node->type;
	acpi_status status;

	info->object_count++;
	if (!obj)
		return AE_OK;
	switch (type) {
	case ACPI_TYPE_REGION:
		info->op_region_count++;
		break;
	case ACPI_TYPE_BUFFER_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
		info->field_count++;
		break;
	case ACPI_TYPE_BUFFER:
		info->buffer_count++;
		break;
	case ACPI_TYPE_PACKAGE:
		info->package_count++;
		break;
	default:
		return AE_OK;
	}
	if (obj->flags & AOPOBJ_DATA_VALID)
		return AE_OK;
	acpi_ex_enter_interpreter();
	switch (type) {
	case ACPI_TYPE_LOCAL_BANK_FIELD:
		/* The bank value is evaluated as the declaration runs. */
		info->field_init++;
		obj->flags |= AOPOBJ_DATA_VALID;
		status = AE_OK;
		break;
	case ACPI_TYPE_PACKAGE:
		info->package_init++;
		status = acpi_ns_init_one_package(obj_handle, level, nullptr, nullptr);
		break;
	default:
		status = AE_TYPE;
		acpi_exception(nsinit, __LINE__, status, "Opcode is not deferred [%4.4s] (%s)", node->name.ascii,
			       acpi_ut_get_type_name(type));
		break;
	}
	if (ACPI_FAILURE(status))
		acpi_exception(nsinit, __LINE__, status, "Could not execute arguments for [%4.4s] (%s)",
			       node->name.ascii, acpi_ut_get_type_name(type));
	acpi_ex_exit_interpreter();
	return AE_OK;
}

acpi_status acpi_ns_initialize_objects(void)
{
	struct acpi_init_walk_info info = {};
	acpi_status status = acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, 0xffffffff, acpi_ns_init_one_object,
						 nullptr, &info, nullptr);

	if (ACPI_FAILURE(status))
		acpi_exception(nsinit, __LINE__, status, "During WalkNamespace");
	return AE_OK;
}

/* Counts the devices and marks every node above an _INI of one. */
static acpi_status acpi_ns_find_ini_methods(acpi_handle obj_handle, u32 level, void *context, void **ret)
{
	struct acpi_device_walk_info *info = (struct acpi_device_walk_info *)context;
	struct acpi_namespace_node *node = (struct acpi_namespace_node *)obj_handle;

	if (acpi_ns_has_ini_type(node->type)) {
		info->device_count++;
		return AE_OK;
	}
	if (memcmp(node->name.ascii, "_INI", 4) || !node->parent || !acpi_ns_has_ini_type(node->parent->type))
		return AE_OK;
	for (struct acpi_namespace_node *p = node->parent; p; p = p->parent)
		p->flags |= ANOBJ_SUBTREE_HAS_INI;
	return AE_OK;
}

/* Runs scope's _INI, if it has one, through the pass's one record. */
static void acpi_ns_run_ini(struct acpi_device_walk_info *walk_info, struct acpi_namespace_node *scope)
{
	struct acpi_evaluate_info *info = walk_info->evaluate_info;

	memset(info, 0, sizeof(*info));
	info->prefix_node = scope;
	info->relative_pathname = "_INI";
	info->flags = ACPI_IGNORE_RETURN_VALUE;
	if (ACPI_SUCCESS(acpi_ns_evaluate(info)))
		walk_info->num_INI++;
}

static acpi_status acpi_ns_init_one_device(acpi_handle obj_handle, u32 level, void *context, void **ret)
{
	struct acpi_device_walk_info *walk_info = (struct acpi_device_walk_info *)context;
	struct acpi_namespace_node *node = (struct acpi_namespace_node *)obj_handle;
	u32 sta;

	if (!acpi_ns_has_ini_type(node->type))
		return AE_OK;
	if (!(node->flags & ANOBJ_SUBTREE_HAS_INI))
		return AE_CTRL_DEPTH;
	if (ACPI_FAILURE(acpi_ut_execute_STA(node, &sta)))
		return AE_OK;
	if (sta != 0xffffffff)
		walk_info->num_STA++;
	if (!(sta & ACPI_STA_DEVICE_PRESENT))
		return sta & ACPI_STA_DEVICE_FUNCTIONING ? AE_OK : AE_CTRL_DEPTH;
	/* \_SB's _INI ran before the walk. */
	if (node->parent != acpi_gbl_root_node || memcmp(node->name.ascii, "_SB_", 4))
		acpi_ns_run_ini(walk_info, node);
	if (acpi_gbl_init_handler)
		return acpi_gbl_init_handler(node, ACPI_INIT_DEVICE_INI);
	return AE_OK;
}

acpi_status acpi_ns_initialize_devices(u32 flags)
{
	struct acpi_device_walk_info info = {};
	acpi_status status = AE_OK;

	if (!(flags & ACPI_NO_DEVICE_INIT)) {
		acpi_ex_enter_interpreter();
		status = acpi_ns_walk_namespace(ACPI_TYPE_ANY, acpi_gbl_root_node, 0xffffffff, acpi_ns_find_ini_methods,
						nullptr, &info, nullptr);
		acpi_ex_exit_interpreter();
		if (ACPI_FAILURE(status))
			goto out;
		info.evaluate_info = (struct acpi_evaluate_info *)kzalloc(sizeof(*info.evaluate_info), GFP_KERNEL);
		if (!info.evaluate_info) {
			status = AE_NO_MEMORY;
			goto out;
		}
		/* The root's and \_SB's _INI run before any region hears of
		 * its space. */
		acpi_ns_run_ini(&info, acpi_gbl_root_node);
		struct acpi_namespace_node *sb;

		acpi_ex_enter_interpreter();
		status = acpi_ns_lookup_path(nullptr, "\\_SB", ACPI_NS_NO_UPSEARCH, &sb);
		acpi_ex_exit_interpreter();
		if (ACPI_SUCCESS(status))
			acpi_ns_run_ini(&info, sb);
		status = AE_OK;
	}
	if (!(flags & ACPI_NO_ADDRESS_SPACE_INIT)) {
		status = acpi_ev_initialize_op_regions();
		if (ACPI_FAILURE(status))
			goto out;
	}
	if (!(flags & ACPI_NO_DEVICE_INIT)) {
		acpi_ex_enter_interpreter();
		status = acpi_ns_walk_namespace(ACPI_TYPE_ANY, acpi_gbl_root_node, 0xffffffff, acpi_ns_init_one_device,
						nullptr, &info, nullptr);
		acpi_ex_exit_interpreter();
		/* Firmware that asked for a Windows version may use I/O
		 * addresses above 16 bits that Windows cuts short. */
		if (acpi_gbl_osi_data)
			acpi_gbl_truncate_io_addresses = true;
	}
out:
	kfree(info.evaluate_info);
	if (ACPI_FAILURE(status))
		acpi_exception(nsinit, __LINE__, status, "During device initialization");
	return status;
}

/* Free records go back to the system; the namespace cache is left alone,
 * as the namespace's nodes stay. */
acpi_status acpi_purge_cached_objects(void)
{
	acpi_cache_t *caches[] = {acpi_gbl_state_cache, acpi_gbl_operand_cache, acpi_gbl_ps_node_cache,
				  acpi_gbl_ps_node_ext_cache};

	for (acpi_cache_t *cache : caches)
		if (cache)
			acpi_os_purge_cache(cache);
	return AE_OK;
}

acpi_status acpi_initialize_objects(u32 flags)
{
	if (!(flags & (ACPI_NO_DEVICE_INIT | ACPI_NO_ADDRESS_SPACE_INIT))) {
		acpi_status status = acpi_ns_initialize_devices(flags);

		if (ACPI_FAILURE(status))
			return status;
	}
	return acpi_purge_cached_objects();
}

} // extern "C"
