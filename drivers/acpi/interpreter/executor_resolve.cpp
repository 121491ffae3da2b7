// Operand resolution on a walk's operand stack: before an operator runs,
// each operand is brought to the form its opcode row asks for. Values
// replace references to locals, arguments, names and package elements;
// fields are read; integers, strings and buffers are converted where the
// operator allows it. Targets and references stay as they are. A stack
// slot holds either an operand object or a namespace node, told apart by
// the descriptor byte both records keep at the same place.
// Caller holds the interpreter mutex.
#include "dispatch.h"

#include <korvu/slab.h>

namespace {

/* Operand type codes of the opcode rows, five bits each, last operand
 * lowest. */
enum : u8 {
	ARGI_ANYTYPE = 0x01,
	ARGI_PACKAGE = 0x02,
	ARGI_EVENT = 0x03,
	ARGI_MUTEX = 0x04,
	ARGI_DDBHANDLE = 0x05,
	ARGI_INTEGER = 0x06,
	ARGI_STRING = 0x07,
	ARGI_BUFFER = 0x08,
	ARGI_BUFFER_OR_STRING = 0x09,
	ARGI_COMPUTEDATA = 0x0a,
	ARGI_INTEGER_REF = 0x0b,
	ARGI_OBJECT_REF = 0x0c,
	ARGI_DEVICE_REF = 0x0d,
	ARGI_REFERENCE = 0x0e,
	ARGI_TARGETREF = 0x0f,
	ARGI_FIXED_TARGET = 0x10,
	ARGI_SIMPLE_TARGET = 0x11,
	ARGI_STORE_TARGET = 0x12,
	ARGI_DATAOBJECT = 0x13,
	ARGI_COMPLEXOBJ = 0x14,
	ARGI_REF_OR_STRING = 0x15,
	ARGI_REGION_OR_BUFFER = 0x16,
	ARGI_DATAREFOBJ = 0x17,
};

u8 descriptor_of(const void *p) { return ((const struct acpi_operand_object *)p)->descriptor_type; }

struct acpi_namespace_node *alias_target(struct acpi_namespace_node *node)
{
	/* An alias keeps a Name reference to what it stands for. */
	for (int i = 0; node && (node->type == ACPI_TYPE_LOCAL_ALIAS || node->type == ACPI_TYPE_LOCAL_METHOD_ALIAS) &&
			node->object && i < 8;
	     i++)
		node = node->object->reference.node;
	return node;
}

bool is_method_data(const struct acpi_namespace_node *node)
{
	return node->flags & (ANOBJ_METHOD_ARG | ANOBJ_METHOD_LOCAL) && !node->parent;
}

/* A node in a slot replaced by its value. */
acpi_status resolve_node_slot(struct acpi_namespace_node **slot, struct acpi_walk_state *walk_state)
{
	struct acpi_namespace_node *node = alias_target(*slot);

	if (!node)
		return AE_AML_UNINITIALIZED_NODE;
	*slot = node;
	u8 type = node->type;

	if (type == ACPI_TYPE_DEVICE || type == ACPI_TYPE_THERMAL || type == ACPI_TYPE_METHOD || is_method_data(node))
		return AE_OK;
	struct acpi_operand_object *obj = node->object;

	if (!obj) {
		acpi_error("exresnte", __LINE__, "No object attached to node [%4.4s] %p", node->name.ascii, node);
		return AE_AML_UNINITIALIZED_NODE;
	}
	switch (type) {
	case ACPI_TYPE_PACKAGE:
	case ACPI_TYPE_BUFFER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_INTEGER:
		if (obj->type != type) {
			acpi_error("exresnte", __LINE__, "Object not a %s, type %s",
				   type == ACPI_TYPE_PACKAGE  ? "Package"
				   : type == ACPI_TYPE_BUFFER ? "Buffer"
				   : type == ACPI_TYPE_STRING ? "String"
							      : "Integer",
				   acpi_ut_get_object_type_name(obj));
			return AE_AML_OPERAND_TYPE;
		}
		break;
	case ACPI_TYPE_BUFFER_FIELD:
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD: {
		struct acpi_operand_object *value = nullptr;
		acpi_status status = acpi_ex_read_data_from_field(obj, &value);

		if (ACPI_FAILURE(status))
			return status;
		*slot = (struct acpi_namespace_node *)value;
		return AE_OK;
	}
	case ACPI_TYPE_MUTEX:
	case ACPI_TYPE_POWER:
	case ACPI_TYPE_PROCESSOR:
	case ACPI_TYPE_EVENT:
	case ACPI_TYPE_REGION:
	case ACPI_TYPE_DDB_HANDLE:
		break;
	case ACPI_TYPE_ANY:
		acpi_error("exresnte", __LINE__, "Untyped entry %p, no attached object!", node);
		return AE_AML_OPERAND_TYPE;
	case ACPI_TYPE_LOCAL_REFERENCE:
		switch (obj->reference.ref_class) {
		case ACPI_REFCLASS_TABLE:
		case ACPI_REFCLASS_REFOF:
		case ACPI_REFCLASS_INDEX:
			break;
		default:
			acpi_error("exresnte", __LINE__, "Unsupported Reference type 0x%X", obj->reference.ref_class);
			return AE_AML_OPERAND_TYPE;
		}
		break;
	default:
		acpi_error("exresnte", __LINE__, "Node %p - Unknown object type 0x%X", node, type);
		return AE_AML_OPERAND_TYPE;
	}
	acpi_ut_add_reference(obj);
	*slot = (struct acpi_namespace_node *)obj;
	return AE_OK;
}

/* An operand object in a slot replaced by its value. */
acpi_status resolve_object_slot(struct acpi_operand_object **slot, struct acpi_walk_state *walk_state)
{
	struct acpi_operand_object *obj = *slot;
	acpi_status status;

	switch (obj->type) {
	case ACPI_TYPE_LOCAL_REFERENCE:
		switch (obj->reference.ref_class) {
		case ACPI_REFCLASS_LOCAL:
		case ACPI_REFCLASS_ARG: {
			struct acpi_operand_object *value = nullptr;

			status = acpi_ds_method_data_get_value(obj->reference.ref_class, obj->reference.value, walk_state,
							       &value);
			if (ACPI_FAILURE(status))
				return status;
			acpi_ut_remove_reference(obj);
			*slot = value;
			return AE_OK;
		}
		case ACPI_REFCLASS_INDEX: {
			if (obj->reference.target_type == ACPI_TYPE_BUFFER_FIELD)
				return AE_OK;
			if (obj->reference.target_type != ACPI_TYPE_PACKAGE) {
				acpi_error("exresolv", __LINE__, "Unknown TargetType 0x%X in Index/Reference object %p",
					   obj->reference.target_type, obj);
				return AE_AML_INTERNAL;
			}
			/* A call and CopyObject take the reference itself. */
			if (walk_state &&
			    (walk_state->opcode == AML_INT_METHODCALL_OP || walk_state->opcode == AML_COPY_OBJECT_OP))
				return AE_OK;
			struct acpi_operand_object *pkg = obj->reference.object;
			struct acpi_operand_object *element =
				pkg && obj->reference.value < pkg->package.count ? pkg->package.elements[obj->reference.value]
										 : nullptr;

			if (!element) {
				acpi_error("exresolv", __LINE__,
					   "Attempt to dereference an Index to NULL package element Idx=%p", obj);
				return AE_AML_UNINITIALIZED_ELEMENT;
			}
			acpi_ut_add_reference(element);
			acpi_ut_remove_reference(obj);
			*slot = element;
			return AE_OK;
		}
		case ACPI_REFCLASS_REFOF:
		case ACPI_REFCLASS_DEBUG:
		case ACPI_REFCLASS_TABLE:
			return AE_OK;
		case ACPI_REFCLASS_NAME: {
			struct acpi_namespace_node *node = obj->reference.node;

			if (!node)
				return AE_AML_UNINITIALIZED_NODE;
			if (node->type == ACPI_TYPE_DEVICE || node->type == ACPI_TYPE_THERMAL) {
				acpi_ut_remove_reference(obj);
				*slot = (struct acpi_operand_object *)node;
				return AE_OK;
			}
			struct acpi_operand_object *value = node->object;

			if (value)
				acpi_ut_add_reference(value);
			acpi_ut_remove_reference(obj);
			*slot = value;
			return AE_OK;
		}
		default:
			acpi_error("exresolv", __LINE__, "Unknown Reference type 0x%X in %p", obj->reference.ref_class, obj);
			return AE_AML_INTERNAL;
		}
	case ACPI_TYPE_BUFFER_FIELD:
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD: {
		struct acpi_operand_object *value = nullptr;

		status = acpi_ex_read_data_from_field(obj, &value);
		if (ACPI_FAILURE(status))
			return status;
		acpi_ut_remove_reference(obj);
		*slot = value;
		return AE_OK;
	}
	default:
		/* Buffers and packages are complete when their declaration is. */
		return AE_OK;
	}
}

/* An implicit conversion of a resolved operand in its slot. */
acpi_status convert_slot(struct acpi_operand_object **slot, u8 to)
{
	struct acpi_operand_object *obj = *slot, *conv = nullptr;
	acpi_status status = to == ACPI_TYPE_INTEGER  ? acpi_ex_convert_to_integer(obj, &conv, 1)
			     : to == ACPI_TYPE_BUFFER ? acpi_ex_convert_to_buffer(obj, &conv)
						      : acpi_ex_convert_to_string(obj, &conv, ACPI_IMPLICIT_CONVERT_HEX);

	if (status == AE_TYPE) {
		acpi_error("exresop", __LINE__, "Needed [Integer/String/Buffer], found [%s] %p",
			   acpi_ut_get_object_type_name(obj), obj);
		return AE_AML_OPERAND_TYPE;
	}
	if (ACPI_FAILURE(status))
		return status;
	acpi_ut_remove_reference(obj);
	*slot = conv;
	return AE_OK;
}

acpi_status needed(const char *what, struct acpi_operand_object *obj)
{
	acpi_error("exresop", __LINE__, "Needed [%s], found [%s] %p", what, acpi_ut_get_object_type_name(obj), obj);
	return AE_AML_OPERAND_TYPE;
}

} // namespace

extern "C" {

acpi_status acpi_ex_check_object_type(u32 type_needed, u32 this_type, void *object)
{
	if (type_needed == ACPI_TYPE_ANY)
		return AE_OK;
	/* A DDB handle is a Table reference. */
	if (type_needed == ACPI_TYPE_LOCAL_REFERENCE && this_type == ACPI_TYPE_INTEGER && object &&
	    descriptor_of(object) == ACPI_DESC_TYPE_OPERAND &&
	    (((struct acpi_operand_object *)object)->flags & AOPOBJ_AML_CONSTANT))
		return AE_OK;
	if (type_needed != this_type) {
		acpi_error("exresop", __LINE__, "Needed type [%s], found [%s] %p", acpi_ut_get_type_name(type_needed),
			   acpi_ut_get_type_name(this_type), object);
		return AE_AML_OPERAND_TYPE;
	}
	return AE_OK;
}

acpi_status acpi_ex_resolve_to_value(struct acpi_operand_object **stack_ptr, struct acpi_walk_state *walk_state)
{
	if (!stack_ptr || !*stack_ptr) {
		acpi_error("exresolv", __LINE__, "Internal - null pointer");
		return AE_AML_NO_OPERAND;
	}
	if (descriptor_of(*stack_ptr) == ACPI_DESC_TYPE_OPERAND) {
		acpi_status status = resolve_object_slot(stack_ptr, walk_state);

		if (ACPI_FAILURE(status))
			return status;
		if (!*stack_ptr) {
			acpi_error("exresolv", __LINE__, "Internal - null pointer");
			return AE_AML_NO_OPERAND;
		}
	}
	if (descriptor_of(*stack_ptr) == ACPI_DESC_TYPE_NAMED)
		return resolve_node_slot((struct acpi_namespace_node **)stack_ptr, walk_state);
	return AE_OK;
}

acpi_status acpi_ex_resolve_multiple(struct acpi_walk_state *walk_state, struct acpi_operand_object *operand,
				     u8 *return_type, struct acpi_operand_object **return_desc)
{
	struct acpi_operand_object *obj = operand;
	struct acpi_namespace_node *node = nullptr;
	u8 type;

	switch (descriptor_of(operand)) {
	case ACPI_DESC_TYPE_OPERAND:
		type = operand->type;
		break;
	case ACPI_DESC_TYPE_NAMED:
		node = (struct acpi_namespace_node *)operand;
		if (node->type == ACPI_TYPE_LOCAL_ALIAS && node->object)
			node = node->object->reference.node;
		type = node->type;
		obj = node->object;
		if (type == ACPI_TYPE_DEVICE || type == ACPI_TYPE_THERMAL) {
			if (return_desc)
				*return_desc = (struct acpi_operand_object *)node;
			goto out;
		}
		if (!obj) {
			acpi_error("exresolv", __LINE__, "[%4.4s] Node is unresolved or uninitialized", node->name.ascii);
			return AE_AML_UNINITIALIZED_NODE;
		}
		break;
	default:
		return AE_AML_OPERAND_TYPE;
	}
	/* A chain of references to the object at its end; a bound keeps a
	 * chain that never ends from running forever. */
	for (u32 steps = 0; obj && obj->type == ACPI_TYPE_LOCAL_REFERENCE; steps++) {
		if (steps > 64)
			return AE_AML_CIRCULAR_REFERENCE;
		switch (obj->reference.ref_class) {
		case ACPI_REFCLASS_REFOF:
		case ACPI_REFCLASS_NAME:
			node = obj->reference.node;
			if (!node || descriptor_of(node) != ACPI_DESC_TYPE_NAMED) {
				acpi_error("exresolv", __LINE__, "Not a namespace node %p [%s]", node,
					   acpi_ut_get_descriptor_name(node));
				return AE_AML_INTERNAL;
			}
			obj = node->object;
			if (!obj) {
				type = node->type;
				goto out;
			}
			if (obj == operand)
				return AE_AML_CIRCULAR_REFERENCE;
			break;
		case ACPI_REFCLASS_INDEX:
			type = obj->reference.target_type;
			if (type != ACPI_TYPE_PACKAGE)
				goto out;
			obj = obj->reference.object && obj->reference.value < obj->reference.object->package.count
				      ? obj->reference.object->package.elements[obj->reference.value]
				      : nullptr;
			if (!obj) {
				type = ACPI_TYPE_ANY;
				goto out;
			}
			break;
		case ACPI_REFCLASS_TABLE:
			type = ACPI_TYPE_DDB_HANDLE;
			goto out;
		case ACPI_REFCLASS_DEBUG:
			type = ACPI_TYPE_DEBUG_OBJECT;
			goto out;
		case ACPI_REFCLASS_LOCAL:
		case ACPI_REFCLASS_ARG: {
			if (return_desc) {
				struct acpi_operand_object *value = nullptr;
				acpi_status status = acpi_ds_method_data_get_value(obj->reference.ref_class,
										   obj->reference.value, walk_state, &value);

				if (ACPI_FAILURE(status))
					return status;
				acpi_ut_remove_reference(value);
				obj = value;
				break;
			}
			struct acpi_namespace_node *slot;
			acpi_status status =
				acpi_ds_method_data_get_node(obj->reference.ref_class, obj->reference.value, walk_state, &slot);

			if (ACPI_FAILURE(status))
				return status;
			obj = slot->object;
			if (!obj) {
				type = ACPI_TYPE_ANY;
				goto out;
			}
			break;
		}
		default:
			acpi_error("exresolv", __LINE__, "Unknown Reference Class 0x%2.2X", obj->reference.ref_class);
			return AE_AML_INTERNAL;
		}
	}
	type = obj->type;
out:
	switch (type) {
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
		type = ACPI_TYPE_FIELD_UNIT;
		break;
	case ACPI_TYPE_LOCAL_SCOPE:
		type = ACPI_TYPE_ANY;
		break;
	}
	*return_type = type;
	if (return_desc && !(node && (node->type == ACPI_TYPE_DEVICE || node->type == ACPI_TYPE_THERMAL) &&
			     *return_desc == (struct acpi_operand_object *)node))
		*return_desc = obj;
	return AE_OK;
}

acpi_status acpi_ex_resolve_operands(u16 opcode, struct acpi_operand_object **stack_ptr,
				     struct acpi_walk_state *walk_state)
{
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(opcode);

	if (info->op_class == AML_CLASS_UNKNOWN)
		return AE_AML_BAD_OPCODE;
	u32 arg_types = info->runtime_args;

	if (arg_types == ACPI_VAR_ARGS) {
		acpi_error("exresop", __LINE__, "Unknown AML opcode 0x%X", opcode);
		return AE_AML_INTERNAL;
	}
	/* Truncated AML can leave an operator fewer operands than its row
	 * names, or none (a null stack pointer): the walk's stack is never
	 * read below its base. */
	u32 wanted = 0;

	for (u32 types = arg_types; GET_CURRENT_ARG_TYPE(types); INCREMENT_ARG_LIST(types))
		wanted++;
	if (walk_state && wanted &&
	    (!stack_ptr || (stack_ptr >= walk_state->operands &&
			    stack_ptr <= &walk_state->operands[ACPI_OBJ_NUM_OPERANDS] &&
			    (u32)(stack_ptr - walk_state->operands) + 1 < wanted))) {
		acpi_error("exresop", __LINE__, "Missing operand for [%s]", acpi_ps_get_opcode_name(opcode));
		return AE_AML_NO_OPERAND;
	}
	bool target_is_debug = false;

	for (u32 this_arg; (this_arg = GET_CURRENT_ARG_TYPE(arg_types)); INCREMENT_ARG_LIST(arg_types), stack_ptr--) {
		if (!stack_ptr || !*stack_ptr) {
			acpi_error("exresop", __LINE__, "Null stack entry at %p", stack_ptr);
			return AE_AML_INTERNAL;
		}
		struct acpi_operand_object *obj = *stack_ptr;
		bool is_node = false;

		switch (descriptor_of(obj)) {
		case ACPI_DESC_TYPE_NAMED: {
			struct acpi_namespace_node *node = (struct acpi_namespace_node *)obj;

			if (node->type == ACPI_TYPE_LOCAL_ALIAS) {
				node = alias_target(node);
				if (!node)
					return AE_AML_UNINITIALIZED_NODE;
				*stack_ptr = (struct acpi_operand_object *)node;
			}
			is_node = true;
			break;
		}
		case ACPI_DESC_TYPE_OPERAND:
			if (!acpi_ut_valid_object_type(obj->type)) {
				acpi_error("exresop", __LINE__, "Bad operand object type [0x%X]", obj->type);
				return AE_AML_OPERAND_TYPE;
			}
			if (obj->type == ACPI_TYPE_LOCAL_REFERENCE) {
				if (obj->reference.ref_class > ACPI_REFCLASS_MAX) {
					acpi_error("exresop", __LINE__, "Unknown Reference Class 0x%2.2X in %p",
						   obj->reference.ref_class, obj);
					return AE_AML_OPERAND_TYPE;
				}
				if (obj->reference.ref_class == ACPI_REFCLASS_DEBUG)
					target_is_debug = true;
			}
			break;
		default:
			acpi_error("exresop", __LINE__, "Invalid descriptor %p [%s]", obj, acpi_ut_get_descriptor_name(obj));
			return AE_AML_OPERAND_TYPE;
		}
		obj = *stack_ptr;
		switch (this_arg) {
		case ARGI_REF_OR_STRING:
			if (!is_node && obj->type == ACPI_TYPE_STRING)
				continue;
			[[fallthrough]];
		case ARGI_OBJECT_REF:
		case ARGI_DEVICE_REF:
		case ARGI_TARGETREF:
		case ARGI_FIXED_TARGET:
		case ARGI_SIMPLE_TARGET:
		case ARGI_STORE_TARGET:
		case ARGI_INTEGER_REF:
		case ARGI_REFERENCE:
			if (is_node)
				continue;
			/* Zero, One and Ones stand as targets a store ignores. */
			if (obj->type == ACPI_TYPE_INTEGER && (obj->flags & AOPOBJ_AML_CONSTANT))
				continue;
			if (ACPI_FAILURE(acpi_ex_check_object_type(ACPI_TYPE_LOCAL_REFERENCE, obj->type, obj)))
				return AE_AML_OPERAND_TYPE;
			continue;
		case ARGI_DATAREFOBJ:
			/* Store of an Index stores the reference, not the element. */
			if (!is_node && opcode == AML_STORE_OP && obj->type == ACPI_TYPE_LOCAL_REFERENCE &&
			    obj->reference.ref_class == ACPI_REFCLASS_INDEX)
				continue;
			break;
		default:
			break;
		}
		acpi_status status = acpi_ex_resolve_to_value(stack_ptr, walk_state);

		if (ACPI_FAILURE(status))
			return status;
		obj = *stack_ptr;
		if (descriptor_of(obj) == ACPI_DESC_TYPE_NAMED) {
			/* Devices, thermal zones and methods stay nodes: only an
			 * operand that takes any object accepts one. */
			u8 type = ((struct acpi_namespace_node *)obj)->type;

			switch (this_arg) {
			case ARGI_ANYTYPE:
			case ARGI_DATAREFOBJ:
				continue;
			case ARGI_MUTEX:
				return acpi_ex_check_object_type(ACPI_TYPE_MUTEX, type, obj);
			case ARGI_EVENT:
				return acpi_ex_check_object_type(ACPI_TYPE_EVENT, type, obj);
			case ARGI_PACKAGE:
				return acpi_ex_check_object_type(ACPI_TYPE_PACKAGE, type, obj);
			default:
				acpi_error("exresop", __LINE__, "Needed [Integer/String/Buffer], found [%s] %p",
					   acpi_ut_get_type_name(type), obj);
				return AE_AML_OPERAND_TYPE;
			}
		}
		u8 type = obj->type;

		switch (this_arg) {
		case ARGI_MUTEX:
			status = acpi_ex_check_object_type(ACPI_TYPE_MUTEX, type, obj);
			break;
		case ARGI_EVENT:
			status = acpi_ex_check_object_type(ACPI_TYPE_EVENT, type, obj);
			break;
		case ARGI_PACKAGE:
			status = acpi_ex_check_object_type(ACPI_TYPE_PACKAGE, type, obj);
			break;
		case ARGI_ANYTYPE:
			break;
		case ARGI_DDBHANDLE:
			/* Load's result is an Integer here; Unload itself tells a
			 * handle from anything else. */
			if (type != ACPI_TYPE_INTEGER)
				status = acpi_ex_check_object_type(ACPI_TYPE_LOCAL_REFERENCE, type, obj);
			break;
		case ARGI_INTEGER:
			status = convert_slot(stack_ptr, ACPI_TYPE_INTEGER);
			break;
		case ARGI_BUFFER:
			status = convert_slot(stack_ptr, ACPI_TYPE_BUFFER);
			break;
		case ARGI_STRING:
			status = convert_slot(stack_ptr, ACPI_TYPE_STRING);
			break;
		case ARGI_COMPUTEDATA:
			if (type != ACPI_TYPE_INTEGER && type != ACPI_TYPE_STRING && type != ACPI_TYPE_BUFFER)
				status = needed("Integer/String/Buffer", obj);
			break;
		case ARGI_BUFFER_OR_STRING:
			if (type == ACPI_TYPE_INTEGER)
				status = convert_slot(stack_ptr, ACPI_TYPE_BUFFER);
			else if (type != ACPI_TYPE_STRING && type != ACPI_TYPE_BUFFER)
				status = needed("Integer/String/Buffer", obj);
			break;
		case ARGI_DATAOBJECT:
			if (type != ACPI_TYPE_PACKAGE && type != ACPI_TYPE_STRING && type != ACPI_TYPE_BUFFER &&
			    type != ACPI_TYPE_LOCAL_REFERENCE)
				status = needed("Buffer/String/Package/Reference", obj);
			break;
		case ARGI_COMPLEXOBJ:
			if (type != ACPI_TYPE_PACKAGE && type != ACPI_TYPE_STRING && type != ACPI_TYPE_BUFFER)
				status = needed("Buffer/String/Package", obj);
			break;
		case ARGI_REGION_OR_BUFFER:
			if (type != ACPI_TYPE_BUFFER && type != ACPI_TYPE_REGION)
				status = needed("Region/Buffer", obj);
			break;
		case ARGI_DATAREFOBJ:
			switch (type) {
			case ACPI_TYPE_INTEGER:
			case ACPI_TYPE_PACKAGE:
			case ACPI_TYPE_STRING:
			case ACPI_TYPE_BUFFER:
			case ACPI_TYPE_BUFFER_FIELD:
			case ACPI_TYPE_LOCAL_REFERENCE:
			case ACPI_TYPE_LOCAL_REGION_FIELD:
			case ACPI_TYPE_LOCAL_BANK_FIELD:
			case ACPI_TYPE_LOCAL_INDEX_FIELD:
			case ACPI_TYPE_DDB_HANDLE:
				break;
			default:
				if (acpi_gbl_enable_interpreter_slack || target_is_debug)
					break;
				acpi_error("exresop", __LINE__,
					   "Needed Integer/Buffer/String/Package/Ref/Ddb], found [%s] %p",
					   acpi_ut_get_object_type_name(obj), obj);
				status = AE_AML_OPERAND_TYPE;
			}
			break;
		default:
			acpi_error("exresop", __LINE__, "Internal - Unknown ARGI (required operand) type 0x%X", this_arg);
			return AE_BAD_PARAMETER;
		}
		if (ACPI_FAILURE(status))
			return status;
	}
	return AE_OK;
}

} // extern "C"
