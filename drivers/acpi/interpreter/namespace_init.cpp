// The devices' initialisation once the namespace is loaded: the root's
// and \_SB's _INI first, then the _INI of every device, processor and
// thermal zone that its _STA says is present, parents before children.
#include "internal.h"

#include <korvu/string.h>

extern "C" {

/* Set on a node with an _INI at or anywhere below it. */
#define ANOBJ_SUBTREE_HAS_INI 0x10

static void acpi_ns_run_ini(struct acpi_namespace_node *scope, u32 *count)
{
	struct acpi_evaluate_info info = {};

	info.prefix_node = scope;
	info.relative_pathname = "_INI";
	info.flags = ACPI_IGNORE_RETURN_VALUE;
	if (ACPI_SUCCESS(acpi_ns_evaluate(&info)))
		(*count)++;
}

/* An _INI marks its device and every node above it. */
static acpi_status acpi_ns_find_ini_methods(acpi_handle obj_handle, u32 level, void *context, void **ret)
{
	struct acpi_namespace_node *node = (struct acpi_namespace_node *)obj_handle;

	if (memcmp(node->name.ascii, "_INI", 4) || !node->parent || !acpi_ns_is_device_like(node->parent->type))
		return AE_OK;
	for (struct acpi_namespace_node *p = node->parent; p; p = p->parent)
		p->flags |= ANOBJ_SUBTREE_HAS_INI;
	return AE_OK;
}

static acpi_status acpi_ns_init_one_device(acpi_handle obj_handle, u32 level, void *context, void **ret)
{
	struct acpi_namespace_node *node = (struct acpi_namespace_node *)obj_handle;
	u32 sta;

	if (node->type != ACPI_TYPE_DEVICE && node->type != ACPI_TYPE_PROCESSOR && node->type != ACPI_TYPE_THERMAL)
		return AE_OK;
	if (!(node->flags & ANOBJ_SUBTREE_HAS_INI))
		return AE_CTRL_DEPTH;
	if (ACPI_FAILURE(acpi_ut_execute_STA(node, &sta)))
		return AE_OK;
	if (!(sta & 0x01))
		return sta & 0x08 ? AE_OK : AE_CTRL_DEPTH;
	/* \_SB's _INI ran before the walk. */
	if (node->parent == acpi_gbl_root_node && !memcmp(node->name.ascii, "_SB_", 4))
		return AE_OK;
	acpi_ns_run_ini(node, (u32 *)context);
	return AE_OK;
}

acpi_status acpi_initialize_objects(u32 flags)
{
	u32 count = 0;

	if (flags & ACPI_NO_DEVICE_INIT)
		return AE_OK;
	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ns_walk_namespace(ACPI_TYPE_ANY, acpi_gbl_root_node, 0xffffffff,
						    acpi_ns_find_ini_methods, nullptr, nullptr, nullptr);

	acpi_ex_exit_interpreter();
	if (ACPI_FAILURE(status))
		goto out;
	acpi_ns_run_ini(acpi_gbl_root_node, &count);
	struct acpi_namespace_node *sb;

	acpi_ex_enter_interpreter();
	status = acpi_ns_lookup_path(nullptr, "\\_SB_", ACPI_NS_NO_UPSEARCH, &sb);

	acpi_ex_exit_interpreter();
	if (ACPI_SUCCESS(status))
		acpi_ns_run_ini(sb, &count);
	/* Regions hear of their spaces after \_SB's _INI, before any device's. */
	if (!(flags & ACPI_NO_ADDRESS_SPACE_INIT)) {
		status = acpi_ev_initialize_op_regions();
		if (ACPI_FAILURE(status))
			goto out;
	}
	acpi_ex_enter_interpreter();
	status = acpi_ns_walk_namespace(ACPI_TYPE_ANY, acpi_gbl_root_node, 0xffffffff, acpi_ns_init_one_device,
					nullptr, &count, nullptr);
	acpi_ex_exit_interpreter();
out:
	if (ACPI_FAILURE(status))
		acpi_exception("nsinit", __LINE__, status, "During device initialization");
	return status;
}

} // extern "C"
