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
	/* On the execute pass the op's end sets the bank values, from the
	 * value the walk computed. */
	if (ACPI_SUCCESS(status) && !walk_state->method_node)
		status = acpi_ds_eval_bank_field_operands(walk_state, op);
	return status;
}

acpi_status acpi_ds_eval_bank_field_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *op)
{
	union acpi_parse_object *arg = op->common.value.arg;

	if (!arg || !arg->common.next || !arg->common.next->common.next)
		return AE_AML_NO_OPERAND;
	union acpi_parse_object *bank = arg->common.next->common.next;
	u64 value = 0;
	acpi_status status;

	if (walk_state->method_node) {
		/* The walk has run the bank value's term: its value is the
		 * walk's result, taken here, so it is neither run twice nor
		 * left behind. */
		walk_state->num_operands = walk_state->operand_index = 0;
		status = acpi_ds_create_operand(walk_state, bank, 0);
		if (ACPI_SUCCESS(status))
			status = acpi_ex_resolve_to_value(&walk_state->operands[0], walk_state);
		if (ACPI_SUCCESS(status) && walk_state->operands[0]->type != ACPI_TYPE_INTEGER)
			status = AE_AML_OPERAND_TYPE;
		if (ACPI_SUCCESS(status))
			value = walk_state->operands[0]->integer;
		acpi_ds_clear_operands(walk_state);
	} else {
		status = acpi_ds_operand_integer(walk_state, bank, &value);
	}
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

acpi_status acpi_ds_buffer_field_layout(u16 opcode, u64 offset, u64 length, u32 buffer_length, const char *name,
					u32 *bit_offset, u32 *bit_count, u8 *access)
{
	u64 start = (u32)offset, count;

	*access = AML_FIELD_ACCESS_BYTE;
	switch (opcode) {
	case AML_CREATE_FIELD_OP:
		count = (u32)length;
		if (!count) {
			acpi_bios_error("dsopcode", __LINE__, "Attempt to CreateField of length zero");
			return AE_AML_OPERAND_VALUE;
		}
		break;
	case AML_CREATE_BIT_FIELD_OP:
		count = 1;
		break;
	case AML_CREATE_BYTE_FIELD_OP:
		start *= 8;
		count = 8;
		break;
	case AML_CREATE_WORD_FIELD_OP:
		start *= 8;
		count = 16;
		*access = AML_FIELD_ACCESS_WORD;
		break;
	case AML_CREATE_DWORD_FIELD_OP:
		start *= 8;
		count = 32;
		*access = AML_FIELD_ACCESS_DWORD;
		break;
	case AML_CREATE_QWORD_FIELD_OP:
		start *= 8;
		count = 64;
		*access = AML_FIELD_ACCESS_QWORD;
		break;
	default:
		acpi_error("dsopcode", __LINE__, "Unknown field creation opcode 0x%02X", opcode);
		return AE_AML_BAD_OPCODE;
	}
	/* In 64 bits: offset and count are at most 35 bits each. */
	if (start + count > (u64)buffer_length * 8) {
		acpi_exception("dsopcode", __LINE__, AE_AML_BUFFER_LIMIT,
			       "Field [%4.4s] at bit offset/length %u/%u exceeds size of target Buffer (%u bits)", name,
			       (u32)start, (u32)count, buffer_length * 8);
		return AE_AML_BUFFER_LIMIT;
	}
	*bit_offset = (u32)start;
	*bit_count = (u32)count;
	return AE_OK;
}

extern "C" {

acpi_status acpi_ds_init_buffer_field(u16 aml_opcode, struct acpi_operand_object *obj_desc,
				      struct acpi_operand_object *buffer_desc, struct acpi_operand_object *offset_desc,
				      struct acpi_operand_object *length_desc, struct acpi_operand_object *result_desc)
{
	auto *node = (struct acpi_namespace_node *)result_desc;

	if (buffer_desc->type != ACPI_TYPE_BUFFER) {
		acpi_error("dsopcode", __LINE__, "Target of Create Field is not a Buffer object - %s",
			   acpi_ut_get_object_type_name(buffer_desc));
		return AE_AML_OPERAND_TYPE;
	}
	if (!node || node->descriptor_type != ACPI_DESC_TYPE_NAMED) {
		acpi_error("dsopcode", __LINE__, "(%s) destination not a NS Node [%s]", acpi_ps_get_opcode_name(aml_opcode),
			   acpi_ut_get_descriptor_name(result_desc));
		return AE_AML_OPERAND_TYPE;
	}
	u32 bit_offset, bit_count;
	u8 access;
	acpi_status status = acpi_ds_buffer_field_layout(aml_opcode, offset_desc->integer,
							 length_desc ? length_desc->integer : 0, buffer_desc->buffer.length,
							 node->name.ascii, &bit_offset, &bit_count, &access);

	if (ACPI_SUCCESS(status))
		status = acpi_ex_prep_common_field_object(obj_desc, access, 0, bit_offset, bit_count);
	if (ACPI_FAILURE(status))
		return status;
	/* The field holds the buffer it moves bits in. */
	acpi_ut_add_reference(buffer_desc);
	obj_desc->field.region_obj = buffer_desc;
	obj_desc->field.is_create_field = aml_opcode == AML_CREATE_FIELD_OP;
	obj_desc->flags |= AOPOBJ_DATA_VALID;
	return AE_OK;
}

acpi_status acpi_ds_create_buffer_field(union acpi_parse_object *op, struct acpi_walk_state *walk_state)
{
	union acpi_parse_object *arg = acpi_ps_get_arg(op, op->common.aml_opcode == AML_CREATE_FIELD_OP ? 3 : 2);
	struct acpi_namespace_node *node = nullptr;

	if (!arg || !arg->common.value.name)
		return AE_AML_NO_OPERAND;
	/* Prefixes alone, or a multi-name of no segments, name a scope
	 * (the root itself, perhaps), never the new field. */
	const char *p = arg->common.value.name;

	while (*p == AML_ROOT_PREFIX || *p == AML_PARENT_PREFIX)
		p++;
	if ((!*p || (*p == AML_MULTI_NAME_PREFIX && !p[1])) && !walk_state->deferred_node)
		return AE_AML_BAD_NAME;
	if (walk_state->deferred_node) {
		node = walk_state->deferred_node;
	} else {
		if (!(walk_state->parse_flags & ACPI_PARSE_MODE_MASK)) {
			acpi_error("dsfield", __LINE__, "Parse execute mode is not set");
			return AE_AML_INTERNAL;
		}
		u32 flags = ACPI_NS_NO_UPSEARCH | ACPI_NS_DONT_OPEN_SCOPE | ACPI_NS_ERROR_IF_FOUND;

		if (walk_state->method_node && !(walk_state->parse_flags & ACPI_PARSE_MODULE_LEVEL))
			flags |= ACPI_NS_TEMPORARY;
		acpi_status status = acpi_ns_lookup(walk_state->scope_info, arg->common.value.name,
						    ACPI_TYPE_BUFFER_FIELD, ACPI_IMODE_LOAD_PASS1, flags, walk_state, &node);

		if (status == AE_ALREADY_EXISTS && (walk_state->parse_flags & ACPI_PARSE_DISASSEMBLE))
			status = AE_OK;
		if (ACPI_FAILURE(status)) {
			acpi_ds_name_error("dsfield", __LINE__, walk_state, arg->common.value.name, status);
			return status;
		}
	}
	op->common.node = node;
	if (node->object)
		return AE_OK;
	struct acpi_operand_object *f = acpi_ut_create_internal_object(ACPI_TYPE_BUFFER_FIELD);

	if (!f)
		return AE_NO_MEMORY;
	f->field.node = node;
	acpi_status status = acpi_ns_attach_object(node, f, ACPI_TYPE_BUFFER_FIELD);

	acpi_ut_remove_reference(f);
	return status;
}

acpi_status acpi_ds_eval_buffer_field_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *op)
{
	struct acpi_namespace_node *node = op->common.node;
	union acpi_parse_object *source = op->common.value.arg;
	union acpi_parse_object *index = source ? source->common.next : nullptr;
	union acpi_parse_object *length = op->common.aml_opcode == AML_CREATE_FIELD_OP && index ? index->common.next
											       : nullptr;

	if (!node || !node->object)
		return AE_NOT_EXIST;
	if (!index || (op->common.aml_opcode == AML_CREATE_FIELD_OP && !length))
		return AE_AML_NO_OPERAND;
	/* The named buffer itself, so that the field moves its bits. */
	struct acpi_operand_object *buffer = nullptr;
	acpi_status status = AE_OK;

	if (source->common.aml_opcode == AML_INT_NAMEPATH_OP && source->common.value.name) {
		struct acpi_namespace_node *bn = nullptr;

		status = acpi_ns_lookup(walk_state->scope_info, source->common.value.name, ACPI_TYPE_ANY,
					ACPI_IMODE_EXECUTE, ACPI_NS_SEARCH_PARENT | ACPI_NS_DONT_OPEN_SCOPE, nullptr, &bn);
		if (ACPI_SUCCESS(status)) {
			buffer = bn->object;
			if (buffer)
				acpi_ut_add_reference(buffer);
			else
				status = AE_AML_OPERAND_TYPE;
		}
	} else {
		status = acpi_ds_build_internal_object(walk_state, source, &buffer);
	}
	u64 offset = 0, bits = 0;

	if (ACPI_SUCCESS(status))
		status = acpi_ds_operand_integer(walk_state, index, &offset);
	if (ACPI_SUCCESS(status) && length)
		status = acpi_ds_operand_integer(walk_state, length, &bits);
	if (ACPI_FAILURE(status)) {
		acpi_error("dsopcode", __LINE__, "(%s) bad operand(s), status 0x%X",
			   acpi_ps_get_opcode_name(op->common.aml_opcode), status);
	} else {
		struct acpi_operand_object off = {}, len = {};

		off.descriptor_type = len.descriptor_type = ACPI_DESC_TYPE_OPERAND;
		off.type = len.type = ACPI_TYPE_INTEGER;
		off.integer = offset;
		len.integer = bits;
		status = acpi_ds_init_buffer_field(op->common.aml_opcode, node->object, buffer, &off, length ? &len : nullptr,
						   (struct acpi_operand_object *)node);
	}
	if (buffer)
		acpi_ut_remove_reference(buffer);
	return status;
}

} // extern "C"
