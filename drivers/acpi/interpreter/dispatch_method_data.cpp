// A walk's method data: Arg0-Arg6 and Local0-Local7 as nodes of the walk
// itself, never linked into the namespace, whose attached objects are the
// values. References to them (class Local or Arg) name these nodes, so a
// RefOf of a local follows the local, not the value it held then.
// Caller holds the interpreter mutex.
#include "dispatch.h"

namespace {

struct acpi_namespace_node *slots(u8 type, struct acpi_walk_state *w)
{
	return type == ACPI_REFCLASS_LOCAL ? w->local_variables : w->arguments;
}

void name_node(struct acpi_namespace_node *node, char letter, u32 index, u16 flag)
{
	node->descriptor_type = ACPI_DESC_TYPE_NAMED;
	node->type = ACPI_TYPE_ANY;
	node->flags = flag;
	node->name.ascii[0] = '_';
	node->name.ascii[1] = '_';
	node->name.ascii[2] = letter;
	node->name.ascii[3] = (char)('0' + index);
}

} // namespace

extern "C" {

void acpi_ds_method_data_init(struct acpi_walk_state *walk_state)
{
	for (u32 i = 0; i <= ACPI_METHOD_MAX_ARG; i++)
		name_node(&walk_state->arguments[i], 'A', i, ANOBJ_METHOD_ARG);
	for (u32 i = 0; i <= ACPI_METHOD_MAX_LOCAL; i++)
		name_node(&walk_state->local_variables[i], 'L', i, ANOBJ_METHOD_LOCAL);
}

acpi_status acpi_ds_method_data_init_args(struct acpi_operand_object **params, u32 max_param_count,
					  struct acpi_walk_state *walk_state)
{
	if (!params)
		return AE_OK;
	for (u32 i = 0; i < max_param_count && i <= ACPI_METHOD_MAX_ARG && params[i]; i++) {
		struct acpi_namespace_node *node = &walk_state->arguments[i];

		acpi_ns_attach_object(node, params[i], params[i]->type);
	}
	return AE_OK;
}

void acpi_ds_method_data_delete_all(struct acpi_walk_state *walk_state)
{
	for (u32 i = 0; i <= ACPI_METHOD_MAX_LOCAL; i++)
		if (walk_state->local_variables[i].object)
			acpi_ns_attach_object(&walk_state->local_variables[i], nullptr, ACPI_TYPE_ANY);
	for (u32 i = 0; i <= ACPI_METHOD_MAX_ARG; i++)
		if (walk_state->arguments[i].object)
			acpi_ns_attach_object(&walk_state->arguments[i], nullptr, ACPI_TYPE_ANY);
}

acpi_status acpi_ds_method_data_get_node(u8 type, u32 index, struct acpi_walk_state *walk_state,
					 struct acpi_namespace_node **node)
{
	switch (type) {
	case ACPI_REFCLASS_LOCAL:
		if (index > ACPI_METHOD_MAX_LOCAL) {
			acpi_error("dsmthdat", __LINE__, "Local index %u is invalid (max %u)", index,
				   ACPI_METHOD_MAX_LOCAL);
			return AE_AML_INVALID_INDEX;
		}
		break;
	case ACPI_REFCLASS_ARG:
		if (index > ACPI_METHOD_MAX_ARG) {
			acpi_error("dsmthdat", __LINE__, "Arg index %u is invalid (max %u)", index, ACPI_METHOD_MAX_ARG);
			return AE_AML_INVALID_INDEX;
		}
		break;
	default:
		acpi_error("dsmthdat", __LINE__, "Type %u is invalid", type);
		return AE_TYPE;
	}
	*node = &slots(type, walk_state)[index];
	return AE_OK;
}

acpi_status acpi_ds_method_data_get_value(u8 type, u32 index, struct acpi_walk_state *walk_state,
					  struct acpi_operand_object **dest_desc)
{
	struct acpi_namespace_node *node;

	if (!dest_desc) {
		acpi_error("dsmthdat", __LINE__, "Null object descriptor pointer");
		return AE_BAD_PARAMETER;
	}
	acpi_status status = acpi_ds_method_data_get_node(type, index, walk_state, &node);

	if (ACPI_FAILURE(status))
		return status;
	struct acpi_operand_object *obj = node->object;

	if (!obj) {
		if (acpi_gbl_enable_interpreter_slack) {
			/* Slack: an unset slot reads as 0 and keeps it. */
			obj = acpi_ut_create_integer_object(0);
			if (!obj)
				return AE_NO_MEMORY;
			acpi_ns_attach_object(node, obj, ACPI_TYPE_INTEGER);
			acpi_ut_remove_reference(obj);
		} else if (type == ACPI_REFCLASS_ARG) {
			acpi_error("dsmthdat", __LINE__, "Uninitialized Arg[%u] at node %p", index, node);
			return AE_AML_UNINITIALIZED_ARG;
		} else {
			return AE_AML_UNINITIALIZED_LOCAL;
		}
	}
	acpi_ut_add_reference(obj);
	*dest_desc = obj;
	return AE_OK;
}

acpi_status acpi_ds_store_object_to_local(u8 type, u32 index, struct acpi_operand_object *obj_desc,
					  struct acpi_walk_state *walk_state)
{
	struct acpi_namespace_node *node;

	if (!obj_desc)
		return AE_BAD_PARAMETER;
	acpi_status status = acpi_ds_method_data_get_node(type, index, walk_state, &node);

	if (ACPI_FAILURE(status))
		return status;
	struct acpi_operand_object *held = node->object;

	if (held == obj_desc)
		return AE_OK;
	/* A value others hold too is copied, so that the slot's later
	 * changes stay the slot's own. */
	struct acpi_operand_object *new_desc = obj_desc;
	bool copied = false;

	if (obj_desc->reference_count > 1) {
		status = acpi_ut_copy_iobject_to_iobject(obj_desc, &new_desc);
		if (ACPI_FAILURE(status))
			return status;
		copied = true;
	}
	/* An argument holding a RefOf is written through to what it refers to. */
	if (held && type == ACPI_REFCLASS_ARG && held->descriptor_type == ACPI_DESC_TYPE_OPERAND &&
	    held->type == ACPI_TYPE_LOCAL_REFERENCE && held->reference.ref_class == ACPI_REFCLASS_REFOF) {
		status = acpi_ex_store_object_to_node(new_desc, held->reference.node, walk_state, 0);
		if (copied)
			acpi_ut_remove_reference(new_desc);
		return status;
	}
	acpi_ns_attach_object(node, new_desc, new_desc->type);
	if (copied)
		acpi_ut_remove_reference(new_desc);
	return AE_OK;
}

} // extern "C"
