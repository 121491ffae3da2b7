// Field declarations from parse ops: the running record of a field list
// (position, access rules, connection) turned into one field unit per
// named element, over a region, a bank or an index and data pair.
#include "dispatch.h"

#include <korvu/slab.h>
#include <korvu/string.h>

namespace {

/* A name argument of a declaration, looked up from the walk's scope. */
acpi_status named_arg(struct acpi_walk_state *w, union acpi_parse_object *arg, u8 type,
		      struct acpi_namespace_node **node)
{
	if (!arg || arg->common.aml_opcode != AML_INT_NAMEPATH_OP || !arg->common.value.name)
		return AE_AML_NO_OPERAND;
	acpi_status status = acpi_ns_lookup(w->scope_info, arg->common.value.name, type, ACPI_IMODE_EXECUTE,
					    ACPI_NS_SEARCH_PARENT | ACPI_NS_DONT_OPEN_SCOPE, w, node);

	if (ACPI_FAILURE(status))
		acpi_ds_name_error("dsfield", __LINE__, w, arg->common.value.name, status);
	return status;
}

/* Index, data and bank registers are moved as fields are. */
bool is_register(struct acpi_namespace_node *node)
{
	return node && node->object && acpi_ex_is_field_unit(node->object);
}

} // namespace

extern "C" {

acpi_status acpi_ds_get_field_names(struct acpi_create_field_info *info, struct acpi_walk_state *walk_state,
				    union acpi_parse_object *arg)
{
	u64 position = 0;

	for (; arg; arg = arg->common.next) {
		switch (arg->common.aml_opcode) {
		case AML_INT_RESERVEDFIELD_OP:
			position += arg->common.value.size;
			if (position > 0xffffffffULL) {
				acpi_error("dsfield", __LINE__, "Bit offset within field too large (> 0xFFFFFFFF)");
				return AE_SUPPORT;
			}
			break;
		case AML_INT_ACCESSFIELD_OP:
		case AML_INT_EXTACCESSFIELD_OP: {
			u64 v = arg->common.value.integer;

			info->field_flags = (u8)((info->field_flags & ~AML_FIELD_ACCESS_TYPE_MASK) | (v & 0x07));
			info->attribute = (u8)(v >> 8);
			info->access_length = (u8)(v >> 16);
			break;
		}
		case AML_INT_CONNECTION_OP: {
			union acpi_parse_object *child = arg->common.value.arg;

			info->resource_buffer = nullptr;
			info->resource_length = 0;
			info->connection_node = nullptr;
			info->pin_number_index = 0;
			if (child && child->common.aml_opcode == AML_INT_BYTELIST_OP) {
				info->resource_buffer = child->named.data;
				info->resource_length = (u16)child->common.value.size;
			} else if (child) {
				acpi_status status = acpi_ns_lookup(walk_state->scope_info, child->common.value.name,
								    ACPI_TYPE_ANY, ACPI_IMODE_EXECUTE,
								    ACPI_NS_SEARCH_PARENT | ACPI_NS_DONT_OPEN_SCOPE,
								    walk_state, &info->connection_node);

				if (ACPI_FAILURE(status)) {
					acpi_ds_name_error("dsfield", __LINE__, walk_state, child->common.value.name,
							   status);
					return status;
				}
			}
			break;
		}
		case AML_INT_NAMEDFIELD_OP: {
			char seg[ACPI_NAMESEG_SIZE + 1] = {};
			u32 name = acpi_ps_get_name(arg);

			memcpy(seg, &name, ACPI_NAMESEG_SIZE);
			acpi_status status = acpi_ns_lookup(walk_state->scope_info, seg, info->field_type,
							    ACPI_IMODE_EXECUTE, ACPI_NS_DONT_OPEN_SCOPE, walk_state,
							    &info->field_node);

			if (ACPI_FAILURE(status)) {
				acpi_ds_name_error("dsfield", __LINE__, walk_state, seg, status);
				return status;
			}
			arg->common.node = info->field_node;
			info->field_bit_length = arg->common.value.size;
			if (position + info->field_bit_length > 0xffffffffULL) {
				acpi_error("dsfield", __LINE__, "Field [%4.4s] bit offset too large (> 0xFFFFFFFF)", seg);
				return AE_SUPPORT;
			}
			info->field_bit_position = (u32)position;
			if (!info->field_node->object) {
				status = acpi_ex_prep_field_value(info);
				if (ACPI_FAILURE(status))
					return status;
			}
			position += info->field_bit_length;
			info->pin_number_index++;
			break;
		}
		default:
			acpi_error("dsfield", __LINE__, "Invalid opcode in field list: 0x%X", arg->common.aml_opcode);
			return AE_AML_BAD_OPCODE;
		}
	}
	return AE_OK;
}

acpi_status acpi_ds_create_field(union acpi_parse_object *op, struct acpi_namespace_node *region_node,
				 struct acpi_walk_state *walk_state)
{
	union acpi_parse_object *arg = op->common.value.arg;
	struct acpi_create_field_info info = {};
	acpi_status status;

	if (!region_node) {
		status = named_arg(walk_state, arg, ACPI_TYPE_REGION, &region_node);
		if (ACPI_FAILURE(status))
			return status;
	}
	if (!region_node->object || region_node->object->type != ACPI_TYPE_REGION)
		return AE_AML_OPERAND_TYPE;
	arg = arg->common.next;
	if (!arg)
		return AE_AML_NO_OPERAND;
	info.field_flags = (u8)arg->common.value.integer;
	info.field_type = ACPI_TYPE_LOCAL_REGION_FIELD;
	info.region_node = region_node;
	/* PCC fields are staged in shared memory as long as the region, at
	 * least a datum: the handler is given it as one. */
	struct acpi_operand_object *region = region_node->object;

	if (region->region.space_id == ACPI_ADR_SPACE_PLATFORM_COMM && !region->region.pcc_buffer) {
		region->region.pcc_buffer = (u8 *)kzalloc(region->region.length > 8 ? region->region.length : 8,
							  GFP_KERNEL);
		if (!region->region.pcc_buffer)
			return AE_NO_MEMORY;
	}
	return acpi_ds_get_field_names(&info, walk_state, arg->common.next);
}

acpi_status acpi_ds_create_index_field(union acpi_parse_object *op, struct acpi_namespace_node *region_node,
				       struct acpi_walk_state *walk_state)
{
	union acpi_parse_object *arg = op->common.value.arg;
	struct acpi_create_field_info info = {};
	acpi_status status = named_arg(walk_state, arg, ACPI_TYPE_ANY, &info.register_node);

	if (ACPI_SUCCESS(status))
		status = named_arg(walk_state, arg->common.next, ACPI_TYPE_ANY, &info.data_register_node);
	if (ACPI_FAILURE(status))
		return status;
	if (!is_register(info.register_node) || !is_register(info.data_register_node))
		return AE_AML_OPERAND_TYPE;
	arg = arg->common.next->common.next;
	if (!arg)
		return AE_AML_NO_OPERAND;
	info.field_flags = (u8)arg->common.value.integer;
	info.field_type = ACPI_TYPE_LOCAL_INDEX_FIELD;
	info.region_node = region_node;
	return acpi_ds_get_field_names(&info, walk_state, arg->common.next);
}

acpi_status acpi_ds_create_bank_field(union acpi_parse_object *op, struct acpi_namespace_node *region_node,
				      struct acpi_walk_state *walk_state)
{
	union acpi_parse_object *arg = op->common.value.arg;
	struct acpi_create_field_info info = {};
	acpi_status status = AE_OK;

	if (!region_node)
		status = named_arg(walk_state, arg, ACPI_TYPE_REGION, &region_node);
	if (ACPI_SUCCESS(status))
		status = named_arg(walk_state, arg ? arg->common.next : nullptr, ACPI_TYPE_ANY, &info.register_node);
	if (ACPI_FAILURE(status))
		return status;
	if (!region_node->object || region_node->object->type != ACPI_TYPE_REGION ||
	    !is_register(info.register_node))
		return AE_AML_OPERAND_TYPE;
	union acpi_parse_object *bank = arg->common.next->common.next;

	if (!bank || !bank->common.next)
		return AE_AML_NO_OPERAND;
	info.field_flags = (u8)bank->common.next->common.value.integer;
	info.field_type = ACPI_TYPE_LOCAL_BANK_FIELD;
	info.region_node = region_node;
	status = acpi_ds_get_field_names(&info, walk_state, bank->common.next->common.next);
	if (ACPI_SUCCESS(status))
		status = acpi_ds_eval_bank_field_operands(walk_state, op);
	return status;
}

acpi_status acpi_ds_eval_bank_field_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *op)
{
	union acpi_parse_object *arg = op->common.value.arg;

	if (!arg || !arg->common.next || !arg->common.next->common.next)
		return AE_AML_NO_OPERAND;
	union acpi_parse_object *bank = arg->common.next->common.next;
	u64 value;
	acpi_status status = acpi_ds_operand_integer(walk_state, bank, &value);

	if (ACPI_FAILURE(status))
		return status;
	/* Every named field of the declaration selects its bank with it. */
	for (union acpi_parse_object *e = bank->common.next ? bank->common.next->common.next : nullptr; e;
	     e = e->common.next)
		if (e->common.aml_opcode == AML_INT_NAMEDFIELD_OP && e->common.node && e->common.node->object &&
		    e->common.node->object->type == ACPI_TYPE_LOCAL_BANK_FIELD)
			e->common.node->object->field.value = (u32)value;
	return AE_OK;
}

} // extern "C"
