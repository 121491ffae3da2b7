// Data objects from parse ops: constants, strings, buffers with their
// byte lists and packages with their elements, built from the tree a load
// pass or a deferred parse leaves. A Name's buffer or package and a
// region's operands are parsed again from their saved AML when the
// declaration is completed. An operand that calls a method or reads a
// field is evaluated on a walk of its own at its place in the AML,
// bounded by the block's end.
#include "dispatch.h"

#include <korvu/slab.h>
#include <korvu/string.h>

namespace {

bool in_package(union acpi_parse_object *op)
{
	union acpi_parse_object *parent = op->common.parent;

	return parent && (parent->common.aml_opcode == AML_PACKAGE_OP || parent->common.aml_opcode == AML_VAR_PACKAGE_OP);
}

/* The scope names of a walk are looked up in. */
struct acpi_namespace_node *walk_scope(struct acpi_walk_state *w)
{
	return w->scope_info ? w->scope_info->scope.node : acpi_gbl_root_node;
}

/* A package element naming an object, waiting for the object pass: a
 * Reference holding the name's external text and the scope it was
 * written in. */
acpi_status unresolved_name(struct acpi_walk_state *w, const char *internal, struct acpi_operand_object **out)
{
	char *text = nullptr;
	acpi_status status = acpi_ns_externalize_name(ACPI_UINT32_MAX, internal, nullptr, &text);

	if (ACPI_FAILURE(status))
		return status;
	struct acpi_operand_object *str = acpi_ut_create_string_object(strlen(text));
	struct acpi_operand_object *e = str ? acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE) : nullptr;

	if (!e) {
		kfree(text);
		if (str)
			acpi_ut_remove_reference(str);
		return AE_NO_MEMORY;
	}
	memcpy(str->string.pointer, text, str->string.length);
	kfree(text);
	e->reference.ref_class = ACPI_REFCLASS_NAME;
	e->reference.object = str;
	e->reference.scope_node = walk_scope(w);
	e->flags |= AOPOBJ_UNRESOLVED_NAME;
	*out = e;
	return AE_OK;
}

} // namespace

namespace {

/* The operator routine of an opcode's class, for the classes whose
 * values the walk state computes. */
acpi_status (*class_routine(u8 type))(struct acpi_walk_state *)
{
	switch (type) {
	case AML_TYPE_EXEC_0A_0T_1R:
		return acpi_ex_opcode_0A_0T_1R;
	case AML_TYPE_EXEC_1A_0T_1R:
		return acpi_ex_opcode_1A_0T_1R;
	case AML_TYPE_EXEC_1A_1T_1R:
		return acpi_ex_opcode_1A_1T_1R;
	case AML_TYPE_EXEC_2A_0T_1R:
		return acpi_ex_opcode_2A_0T_1R;
	case AML_TYPE_EXEC_2A_1T_1R:
		return acpi_ex_opcode_2A_1T_1R;
	case AML_TYPE_EXEC_2A_2T_1R:
		return acpi_ex_opcode_2A_2T_1R;
	default:
		return nullptr;
	}
}

/* Operators whose operands are all values and whose targets, if any,
 * are omitted: the ones computed here from their arguments' values.
 * References, waits and stores are the executor's. */
bool values_only(union acpi_parse_object *op, const struct acpi_opcode_info *info)
{
	u32 values = acpi_ps_get_argument_count(info->type), n = 0;

	switch (op->common.aml_opcode) {
	case AML_INDEX_OP:
	case AML_CONCAT_RES_OP:
	case AML_MATCH_OP:
	case AML_LOAD_TABLE_OP:
		return false;
	}
	for (union acpi_parse_object *arg = op->common.value.arg; arg; arg = arg->common.next, n++) {
		if (n < values)
			continue;
		/* A target: only an omitted one (a null name) or Zero. */
		if (!(arg->common.aml_opcode == AML_INT_NAMEPATH_OP && !arg->common.value.name) &&
		    arg->common.aml_opcode != AML_ZERO_OP)
			return false;
	}
	for (u32 types = info->runtime_args; GET_CURRENT_ARG_TYPE(types); INCREMENT_ARG_LIST(types)) {
		switch (GET_CURRENT_ARG_TYPE(types)) {
		case 0x06: /* Integer */
		case 0x07: /* String */
		case 0x08: /* Buffer */
		case 0x09: /* BufferOrString */
		case 0x0a: /* ComputeData */
		case 0x0f: /* TargetRef */
		case 0x10: /* FixedTarget */
			break;
		default:
			return false;
		}
	}
	return true;
}

/* The value of an argument op: data ops built, names resolved to their
 * objects' values, operators computed on a walk of their own from their
 * arguments' values. AE_SUPPORT for what only the executor runs. */
acpi_status eval_op(struct acpi_walk_state *w, union acpi_parse_object *op, u32 depth,
		    struct acpi_operand_object **out)
{
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(op->common.aml_opcode);

	if (depth > 16)
		return AE_SUPPORT;
	if (op->common.aml_opcode == AML_INT_NAMEPATH_OP) {
		if (!op->common.value.name) {
			/* An omitted target. */
			*out = acpi_ut_create_integer_object(0);
			if (!*out)
				return AE_NO_MEMORY;
			(*out)->flags |= AOPOBJ_AML_CONSTANT;
			return AE_OK;
		}
		struct acpi_namespace_node *node = nullptr;
		acpi_status status = acpi_ns_lookup(w->scope_info, op->common.value.name, ACPI_TYPE_ANY,
						    ACPI_IMODE_EXECUTE, ACPI_NS_SEARCH_PARENT | ACPI_NS_DONT_OPEN_SCOPE,
						    nullptr, &node);

		if (ACPI_FAILURE(status))
			return status;
		/* Fields and methods are read or run by the executor. */
		if (node->type != ACPI_TYPE_INTEGER && node->type != ACPI_TYPE_STRING && node->type != ACPI_TYPE_BUFFER)
			return AE_SUPPORT;
		return acpi_ex_resolve_node_to_value(node, out);
	}
	if (info->op_class == AML_CLASS_ARGUMENT &&
	    (info->type == AML_TYPE_CONSTANT || info->type == AML_TYPE_LITERAL) &&
	    (info->object_type == ACPI_TYPE_INTEGER || info->object_type == ACPI_TYPE_STRING))
		return acpi_ds_build_internal_object(w, op, out);
	acpi_status (*routine)(struct acpi_walk_state *) =
		info->op_class == AML_CLASS_EXECUTE ? class_routine(info->type) : nullptr;

	if (!routine || !values_only(op, info))
		return AE_SUPPORT;
	struct acpi_walk_state *ew = acpi_ds_create_walk_state(w->owner_id, nullptr, nullptr, nullptr);

	if (!ew)
		return AE_NO_MEMORY;
	ew->scope_info = nullptr;
	acpi_status status = AE_OK;
	u32 n = 0;

	for (union acpi_parse_object *arg = op->common.value.arg; arg && ACPI_SUCCESS(status); arg = arg->common.next) {
		struct acpi_operand_object *v = nullptr;

		if (n >= ACPI_OBJ_NUM_OPERANDS) {
			status = AE_BAD_DATA;
			break;
		}
		status = eval_op(w, arg, depth + 1, &v);
		if (ACPI_SUCCESS(status))
			status = acpi_ds_obj_stack_push(v, ew);
		if (ACPI_FAILURE(status) && v && status != AE_STACK_OVERFLOW)
			acpi_ut_remove_reference(v);
		n++;
	}
	if (ACPI_SUCCESS(status)) {
		ew->opcode = op->common.aml_opcode;
		status = routine(ew);
	}
	if (ACPI_SUCCESS(status))
		*out = ew->result_obj;
	else if (ew->result_obj)
		acpi_ut_remove_reference(ew->result_obj);
	acpi_ds_clear_operands(ew);
	acpi_ds_delete_walk_state(ew);
	return status;
}

} // namespace

/* The integer an operand op stands for: a constant or literal taken as
 * it is, an expression computed from its parse ops, or evaluated on a
 * walk of its own where a method is called or a field read. */
acpi_status acpi_ds_operand_integer(struct acpi_walk_state *walk_state, union acpi_parse_object *op, u64 *value)
{
	if (!op)
		return AE_AML_NO_OPERAND;
	struct acpi_operand_object *obj = nullptr;
	acpi_status status = eval_op(walk_state, op, 0, &obj);

	if (status == AE_SUPPORT)
		status = acpi_ds_eval_term_on_walk(walk_scope(walk_state), op->common.aml,
						   walk_state->parser_state.aml_end, &obj);
	if (ACPI_SUCCESS(status) && obj->type != ACPI_TYPE_INTEGER)
		status = AE_AML_OPERAND_TYPE;
	if (ACPI_SUCCESS(status))
		*value = obj->integer;
	if (obj)
		acpi_ut_remove_reference(obj);
	return status;
}

extern "C" {

acpi_status acpi_ds_init_object_from_op(struct acpi_walk_state *walk_state, union acpi_parse_object *op, u16 opcode,
					struct acpi_operand_object **ret_obj_desc)
{
	struct acpi_operand_object *obj = *ret_obj_desc;
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(opcode);

	if (info->op_class == AML_CLASS_UNKNOWN)
		return AE_TYPE;
	switch (obj->type) {
	case ACPI_TYPE_PACKAGE:
	case ACPI_TYPE_BUFFER:
	case ACPI_TYPE_METHOD:
		/* Their contents come from their own builders. */
		return AE_OK;
	case ACPI_TYPE_STRING: {
		/* A copy: the object may outlive the table's AML. */
		const char *s = op->common.value.string ? op->common.value.string : "";
		size_t n = strlen(s);
		char *copy = (char *)kzalloc(n + 1, GFP_KERNEL);

		if (!copy)
			return AE_NO_MEMORY;
		memcpy(copy, s, n);
		obj->string.pointer = copy;
		obj->string.length = (u32)n;
		return AE_OK;
	}
	case ACPI_TYPE_INTEGER:
		if (info->type == AML_TYPE_CONSTANT) {
			obj->flags |= AOPOBJ_AML_CONSTANT;
			switch (opcode) {
			case AML_ZERO_OP:
				obj->integer = 0;
				break;
			case AML_ONE_OP:
				obj->integer = 1;
				break;
			case AML_ONES_OP:
				obj->integer = ~0ULL;
				acpi_ex_truncate_for32bit_table(obj);
				break;
			case AML_REVISION_OP:
				obj->integer = ACPI_CA_VERSION;
				break;
			default:
				acpi_error("dsobject", __LINE__, "Unknown constant opcode 0x%X", opcode);
				return AE_AML_OPERAND_TYPE;
			}
			return AE_OK;
		}
		if (info->type == AML_TYPE_LITERAL) {
			u64 v = op->common.value.integer;

			obj->integer = v;
			if (acpi_gbl_integer_byte_width == 4 && v > 0xffffffffULL) {
				acpi_warning("dsobject", __LINE__,
					     "Truncated 64-bit constant found in 32-bit table: %8.8X%8.8X => %8.8X",
					     (u32)(v >> 32), (u32)v, (u32)v);
				obj->integer = (u32)v;
			}
			return AE_OK;
		}
		acpi_error("dsobject", __LINE__, "Unknown Integer type 0x%X", info->type);
		return AE_AML_OPERAND_TYPE;
	case ACPI_TYPE_LOCAL_REFERENCE:
		if (opcode == AML_INT_NAMEPATH_OP) {
			obj->reference.ref_class = ACPI_REFCLASS_NAME;
			obj->reference.node = op->common.node;
			return AE_OK;
		}
		if (opcode == AML_DEBUG_OP) {
			obj->reference.ref_class = ACPI_REFCLASS_DEBUG;
			return AE_OK;
		}
		if (info->type == AML_TYPE_LOCAL_VARIABLE || info->type == AML_TYPE_METHOD_ARGUMENT) {
			/* The slot of the walk's method data, never its value of now. */
			u8 ref_class = info->type == AML_TYPE_LOCAL_VARIABLE ? ACPI_REFCLASS_LOCAL : ACPI_REFCLASS_ARG;
			u32 index = opcode - (ref_class == ACPI_REFCLASS_LOCAL ? AML_LOCAL0 : AML_ARG0);
			struct acpi_namespace_node *node;
			acpi_status status = acpi_ds_method_data_get_node(ref_class, index, walk_state, &node);

			if (ACPI_FAILURE(status))
				return status;
			obj->reference.ref_class = ref_class;
			obj->reference.value = index;
			obj->reference.node = node;
			return AE_OK;
		}
		acpi_error("dsobject", __LINE__, "Unimplemented reference type for AML opcode: 0x%4.4X", opcode);
		return AE_AML_OPERAND_TYPE;
	default:
		acpi_error("dsobject", __LINE__, "Unimplemented data type: 0x%X", obj->type);
		return AE_AML_OPERAND_TYPE;
	}
}

acpi_status acpi_ds_build_internal_object(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
					  struct acpi_operand_object **obj_desc_ptr)
{
	u16 opcode = op->common.aml_opcode;

	if (opcode == AML_INT_NAMEPATH_OP && !op->common.node) {
		const char *path = op->common.value.name;

		/* Package elements may name what a later table declares. */
		if (in_package(op))
			return path ? unresolved_name(walk_state, path, obj_desc_ptr) : AE_AML_NO_OPERAND;
		struct acpi_namespace_node *node = nullptr;
		acpi_status status = acpi_ns_lookup(walk_state->scope_info, (char *)path, ACPI_TYPE_ANY, ACPI_IMODE_EXECUTE,
						    ACPI_NS_SEARCH_PARENT | ACPI_NS_DONT_OPEN_SCOPE, nullptr, &node);

		if (ACPI_FAILURE(status)) {
			acpi_ds_name_error("dsobject", __LINE__, walk_state, path, status);
			return status;
		}
		op->common.node = node;
	}
	if (opcode == AML_BUFFER_OP || opcode == AML_PACKAGE_OP || opcode == AML_VAR_PACKAGE_OP) {
		u64 count = 0;
		acpi_status status = acpi_ds_operand_integer(walk_state, op->common.value.arg, &count);

		if (ACPI_FAILURE(status))
			return status;
		*obj_desc_ptr = nullptr;
		if (opcode == AML_BUFFER_OP)
			return acpi_ds_build_internal_buffer_obj(walk_state, op, (u32)count, obj_desc_ptr);
		if (count > 0xffff)
			return AE_AML_PACKAGE_LIMIT;
		return acpi_ds_build_internal_package_obj(walk_state, op, (u32)count, obj_desc_ptr);
	}
	u8 type = acpi_ps_get_opcode_info(opcode)->object_type;
	struct acpi_operand_object *obj = acpi_ut_create_internal_object(type);

	if (!obj)
		return AE_NO_MEMORY;
	acpi_status status = acpi_ds_init_object_from_op(walk_state, op, opcode, &obj);

	if (ACPI_FAILURE(status)) {
		acpi_ut_remove_reference(obj);
		return status;
	}
	*obj_desc_ptr = obj;
	return AE_OK;
}

acpi_status acpi_ds_build_internal_buffer_obj(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
					      u32 buffer_length, struct acpi_operand_object **obj_desc_ptr)
{
	union acpi_parse_object *arg = op->common.value.arg ? op->common.value.arg->common.next : nullptr;
	u32 list_length = 0;

	if (arg) {
		if (arg->common.aml_opcode != AML_INT_BYTELIST_OP) {
			acpi_error("dsobject", __LINE__, "Expecting bytelist, found AML opcode 0x%X in op %p",
				   arg->common.aml_opcode, arg);
			if (*obj_desc_ptr)
				acpi_ut_remove_reference(*obj_desc_ptr);
			*obj_desc_ptr = nullptr;
			return AE_TYPE;
		}
		list_length = arg->common.value.size;
	}
	u32 length = buffer_length > list_length ? buffer_length : list_length;

	if (length > 0x1000000)
		return AE_AML_BUFFER_LIMIT;
	struct acpi_operand_object *buf = acpi_ut_create_buffer_object(length);

	if (!buf)
		return AE_NO_MEMORY;
	if (list_length)
		memcpy(buf->buffer.pointer, arg->named.data, list_length);
	buf->flags |= AOPOBJ_DATA_VALID;
	if (*obj_desc_ptr)
		acpi_ut_remove_reference(*obj_desc_ptr);
	*obj_desc_ptr = buf;
	return AE_OK;
}

acpi_status acpi_ds_build_internal_package_obj(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
					       u32 element_count, struct acpi_operand_object **obj_desc_ptr)
{
	struct acpi_operand_object *pkg = *obj_desc_ptr;

	if (pkg && (pkg->flags & AOPOBJ_DATA_VALID))
		return AE_OK;
	if (!pkg) {
		pkg = acpi_ut_create_package_object(element_count);
		if (!pkg)
			return AE_NO_MEMORY;
		*obj_desc_ptr = pkg;
	}
	u32 given = 0;
	bool unresolved = false;
	acpi_status status = AE_OK;

	for (union acpi_parse_object *arg = op->common.value.arg ? op->common.value.arg->common.next : nullptr; arg;
	     arg = arg->common.next, given++) {
		if (given >= element_count)
			continue;
		struct acpi_operand_object *e = nullptr;

		if (arg->common.aml_opcode == AML_INT_RETURN_VALUE_OP) {
			acpi_exception("dspkginit", __LINE__, AE_SUPPORT,
				       "Expressions within package elements are not supported");
			status = AE_SUPPORT;
			break;
		}
		status = acpi_ds_build_internal_object(walk_state, arg, &e);
		if (status == AE_NOT_FOUND)
			acpi_error("dspkginit", __LINE__, "%-48s", "****DS namepath not found");
		if (ACPI_FAILURE(status))
			break;
		if ((e->flags & AOPOBJ_UNRESOLVED_NAME) ||
		    (e->type == ACPI_TYPE_PACKAGE && !(e->flags & AOPOBJ_DATA_VALID)))
			unresolved = true;
		pkg->package.elements[given] = e;
	}
	if (ACPI_SUCCESS(status) && given > element_count)
		acpi_info("Actual Package length (%u) is larger than NumElements field (%u), truncated", given,
			  element_count);
	if (ACPI_FAILURE(status)) {
		acpi_ut_remove_reference(pkg);
		*obj_desc_ptr = nullptr;
		return status;
	}
	/* Names wait for the object pass that follows the load. */
	if (unresolved)
		pkg->flags &= ~AOPOBJ_DATA_VALID;
	else
		pkg->flags |= AOPOBJ_DATA_VALID;
	return AE_OK;
}

acpi_status acpi_ds_create_node(struct acpi_walk_state *walk_state, struct acpi_namespace_node *node,
				union acpi_parse_object *op)
{
	union acpi_parse_object *value = op->common.value.arg;

	if (node->object || !value)
		return AE_OK;
	u16 opcode = value->common.aml_opcode;

	/* A load pass leaves a Name's buffer or package as its AML range. */
	if ((opcode == AML_BUFFER_OP || opcode == AML_PACKAGE_OP || opcode == AML_VAR_PACKAGE_OP) &&
	    !value->common.value.arg && value->named.data)
		return acpi_ds_execute_arguments(node, walk_scope(walk_state), value->named.length, value->named.data);
	struct acpi_operand_object *obj = nullptr;
	acpi_status status = acpi_ds_build_internal_object(walk_state, value, &obj);

	if (ACPI_FAILURE(status))
		return status;
	/* A name standing as the value is the named object's value. */
	if (obj->type == ACPI_TYPE_LOCAL_REFERENCE && obj->reference.ref_class == ACPI_REFCLASS_NAME &&
	    obj->reference.node && obj->reference.node->object) {
		struct acpi_operand_object *target = obj->reference.node->object;

		acpi_ut_add_reference(target);
		acpi_ut_remove_reference(obj);
		obj = target;
	}
	status = acpi_ns_attach_object(node, obj, obj->type);
	acpi_ut_remove_reference(obj);
	return status;
}

acpi_status acpi_ds_eval_region_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *op)
{
	struct acpi_operand_object *region = op->common.node ? op->common.node->object : nullptr;
	union acpi_parse_object *space = op->common.value.arg;
	u64 address = 0, length = 0;

	if (!space || !space->common.next || !space->common.next->common.next)
		return AE_AML_NO_OPERAND;
	acpi_status status;

	if (!walk_state->deferred_node) {
		/* The walk has run the operands' terms: their values are its
		 * results, taken here, so none is run twice or left behind. */
		status = acpi_ds_create_operands(walk_state, space->common.next);
		if (ACPI_SUCCESS(status) && walk_state->num_operands != 2)
			status = AE_AML_NO_OPERAND;
		if (ACPI_SUCCESS(status))
			status = acpi_ex_resolve_operands(AML_REGION_OP, &walk_state->operands[1], walk_state);
		if (ACPI_SUCCESS(status)) {
			address = walk_state->operands[0]->integer;
			length = walk_state->operands[1]->integer;
		}
		acpi_ds_clear_operands(walk_state);
	} else {
		status = acpi_ds_operand_integer(walk_state, space->common.next, &address);
		if (ACPI_SUCCESS(status))
			status = acpi_ds_operand_integer(walk_state, space->common.next->common.next, &length);
	}
	if (ACPI_FAILURE(status))
		return status;
	if (!region || region->type != ACPI_TYPE_REGION)
		return AE_NOT_EXIST;
	region->region.length = (u32)length;
	if (!region->region.length && region->region.space_id < ACPI_NUM_PREDEFINED_REGIONS)
		acpi_warning("dsopcode", __LINE__, "Operation Region [%4.4s] has zero length (SpaceId %X)",
			     op->common.node->name.ascii, region->region.space_id);
	region->region.address = address;
	region->flags |= AOPOBJ_DATA_VALID;
	if (region->region.length)
		return acpi_ut_add_address_range(region->region.space_id, address, region->region.length,
						 op->common.node);
	return AE_OK;
}

acpi_status acpi_ds_eval_table_region_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *op)
{
	struct acpi_operand_object *text[3] = {};
	union acpi_parse_object *arg = op->common.value.arg;
	acpi_status status = AE_OK;

	/* Signature, OEM ID and OEM table ID, each a string. */
	if (!walk_state->deferred_node) {
		/* The walk has run the three terms: their values are its
		 * results, taken here, so none is run twice or left behind. */
		status = acpi_ds_create_operands(walk_state, arg);
		if (ACPI_SUCCESS(status) && walk_state->num_operands != 3)
			status = AE_AML_NO_OPERAND;
		if (ACPI_SUCCESS(status))
			status = acpi_ex_resolve_operands(AML_DATA_REGION_OP, &walk_state->operands[2], walk_state);
		for (u32 i = 0; i < 3 && ACPI_SUCCESS(status); i++) {
			text[i] = walk_state->operands[i];
			walk_state->operands[i] = nullptr;
			if (text[i]->type != ACPI_TYPE_STRING)
				status = AE_AML_OPERAND_TYPE;
		}
		acpi_ds_clear_operands(walk_state);
	}
	for (u32 i = 0; walk_state->deferred_node && i < 3 && ACPI_SUCCESS(status);
	     i++, arg = arg ? arg->common.next : nullptr) {
		if (!arg) {
			status = AE_AML_NO_OPERAND;
			break;
		}
		status = eval_op(walk_state, arg, 0, &text[i]);
		if (status == AE_SUPPORT)
			status = acpi_ds_eval_term_on_walk(walk_scope(walk_state), arg->common.aml,
							   walk_state->parser_state.aml_end, &text[i]);
		if (ACPI_SUCCESS(status) && text[i]->type != ACPI_TYPE_STRING)
			status = AE_AML_OPERAND_TYPE;
	}
	u32 index = 0;

	if (ACPI_SUCCESS(status)) {
		status = acpi_tb_find_table(text[0]->string.pointer, text[1]->string.pointer, text[2]->string.pointer,
					    &index);
		if (status == AE_NOT_FOUND)
			acpi_error("dsopcode", __LINE__, "ACPI Table [%4.4s] OEM:(%s, %s) not found in RSDT/XSDT",
				   text[0]->string.pointer, text[1]->string.pointer, text[2]->string.pointer);
	}
	struct acpi_table_header *table = nullptr;

	if (ACPI_SUCCESS(status))
		status = acpi_get_table_by_index(index, &table);
	struct acpi_operand_object *region = op->common.node ? op->common.node->object : nullptr;

	if (ACPI_SUCCESS(status) && (!region || region->type != ACPI_TYPE_REGION))
		status = AE_NOT_EXIST;
	if (ACPI_SUCCESS(status)) {
		region->region.address = (u64)(uintptr_t)table;
		region->region.length = table->length;
		region->flags |= AOPOBJ_DATA_VALID;
	}
	for (struct acpi_operand_object *t : text)
		if (t)
			acpi_ut_remove_reference(t);
	return status;
}

acpi_status acpi_ds_eval_data_object_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
					      struct acpi_operand_object *obj_desc)
{
	if (!op->common.value.arg) {
		acpi_error("dsopcode", __LINE__, "Missing child while evaluating opcode %4.4X, Op %p",
			   op->common.aml_opcode, op);
		return AE_OK;
	}
	switch (op->common.aml_opcode) {
	case AML_BUFFER_OP:
	case AML_PACKAGE_OP:
	case AML_VAR_PACKAGE_OP: {
		struct acpi_operand_object *obj = nullptr;
		acpi_status status = acpi_ds_build_internal_object(walk_state, op, &obj);

		if (ACPI_FAILURE(status))
			return status;
		if (obj_desc && obj_desc->type == obj->type && !(obj_desc->flags & AOPOBJ_DATA_VALID)) {
			/* The node's placeholder takes the built contents. */
			status = acpi_ns_attach_object(op->common.node, obj, obj->type);
		} else if (op->common.node && !op->common.node->object) {
			status = acpi_ns_attach_object(op->common.node, obj, obj->type);
		}
		acpi_ut_remove_reference(obj);
		return status;
	}
	default:
		return AE_AML_BAD_OPCODE;
	}
}

acpi_status acpi_ds_execute_arguments(struct acpi_namespace_node *node, struct acpi_namespace_node *scope_node,
				      u32 aml_length, u8 *aml_start)
{
	union acpi_parse_object *root = acpi_ps_alloc_op(0x37, aml_start);

	if (!root)
		return AE_NO_MEMORY;
	root->common.node = scope_node;
	struct acpi_walk_state *w = acpi_ds_create_walk_state(0, nullptr, nullptr, nullptr);

	if (!w) {
		acpi_ps_free_op(root);
		return AE_NO_MEMORY;
	}
	acpi_status status = acpi_ds_init_aml_walk(w, root, nullptr, aml_start, aml_length, nullptr,
						   ACPI_DS_LOAD_PASS1);

	if (ACPI_FAILURE(status)) {
		acpi_ps_cleanup_scope(&w->parser_state);
		acpi_ds_delete_walk_state(w);
		acpi_ps_free_op(root);
		return status;
	}
	/* The tree is kept whole: the object is completed from it. */
	w->parse_flags = ACPI_PARSE_DEFERRED_OP;
	w->deferred_node = node;
	u8 *end = w->parser_state.aml_end;

	status = acpi_ps_parse_aml(w);
	union acpi_parse_object *decl = root->common.value.arg;

	if (ACPI_SUCCESS(status) && !decl)
		status = AE_AML_NO_OPERAND;
	if (ACPI_SUCCESS(status)) {
		struct acpi_walk_state *ew = acpi_ds_create_walk_state(0, nullptr, nullptr, nullptr);

		if (!ew) {
			status = AE_NO_MEMORY;
		} else {
			ew->parser_state.aml_end = end;
			ew->deferred_node = node;
			status = acpi_ds_scope_stack_push(scope_node, scope_node->type, ew);
			if (ACPI_SUCCESS(status)) {
				decl->common.node = node;
				switch (decl->common.aml_opcode) {
				case AML_REGION_OP:
					status = acpi_ds_eval_region_operands(ew, decl);
					break;
				case AML_DATA_REGION_OP:
					status = acpi_ds_eval_table_region_operands(ew, decl);
					break;
				case AML_BANK_FIELD_OP:
					status = acpi_ds_eval_bank_field_operands(ew, decl);
					break;
				case AML_CREATE_FIELD_OP:
				case AML_CREATE_BIT_FIELD_OP:
				case AML_CREATE_BYTE_FIELD_OP:
				case AML_CREATE_WORD_FIELD_OP:
				case AML_CREATE_DWORD_FIELD_OP:
				case AML_CREATE_QWORD_FIELD_OP:
					status = acpi_ds_eval_buffer_field_operands(ew, decl);
					break;
				default:
					status = acpi_ds_eval_data_object_operands(ew, decl, node->object);
					break;
				}
			}
			acpi_ds_delete_walk_state(ew);
		}
	}
	acpi_ps_delete_parse_tree(root);
	return status;
}

acpi_status acpi_ds_get_region_arguments(struct acpi_operand_object *obj_desc)
{
	if (obj_desc->flags & AOPOBJ_DATA_VALID)
		return AE_OK;
	struct acpi_namespace_node *node = obj_desc->region.node;
	struct acpi_operand_object *extra = acpi_ns_get_secondary_object(obj_desc);

	if (!node || !extra || !extra->extra.aml_start)
		return AE_NOT_EXIST;
	return acpi_ds_execute_arguments(node, node->parent, extra->extra.aml_length, (u8 *)extra->extra.aml_start);
}

} // extern "C"
