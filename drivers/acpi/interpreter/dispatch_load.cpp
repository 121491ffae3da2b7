// The load passes over a definition block on the walk-state parser. Pass
// 1 enters every declared name with its type, and makes the methods and
// regions (a region's operands stay in the AML until first use), so that
// later passes can tell method invocations and their argument counts
// from plain names. Pass 2 finds or enters the same names again and
// keeps the namespace scopes in step.
#include "dispatch.h"

#include <korvu/slab.h>
#include <korvu/string.h>

namespace {

// A table load gives its walk no method node, so this tells a load from a walk that runs code.
// Module-level code may run with a node set, which is why some callers also test
// ACPI_PARSE_MODULE_LEVEL.
bool method_executing(struct acpi_walk_state *w) { return w->method_node != nullptr; }

/* A declaration must name something below a scope: a path of prefixes
 * alone would make the declaration the root's (or a parent's) object. */
bool names_a_segment(const char *path)
{
	// Skips the leading prefixes: a lone root prefix, or two parent prefixes, ends at the
	// terminator and gives false, while a parent prefix followed by a segment gives true.
	while (*path == AML_ROOT_PREFIX || *path == AML_PARENT_PREFIX)
		path++;
	/* A multi-name prefix may count no segments. */
	if (*path == AML_MULTI_NAME_PREFIX)
		return path[1] != 0;
	return *path != 0;
}

struct acpi_namespace_node *walk_scope_node(struct acpi_walk_state *w)
{
	// An empty scope stack stands for the root, so the root never has to be pushed before a
	// lookup.
	return w->scope_info ? w->scope_info->scope.node : acpi_gbl_root_node;
}

/* Attaches a new object to a node and drops the creator's reference. */
acpi_status attach_and_drop(struct acpi_namespace_node *node, struct acpi_operand_object *obj, u8 type)
{
	// A null object is accepted so that a creator can pass on the result of its allocation
	// unchecked, as acpi_ex_create_event does.
	if (!obj)
		return AE_NO_MEMORY;
	acpi_status status = acpi_ns_attach_object(node, obj, type);

	// Dropped whether or not the attach succeeded: on success the node's own reference keeps the
	// object, on failure this frees it. Callers must not use obj afterwards.
	acpi_ut_remove_reference(obj);
	return status;
}

/* The field list of a field declaration, and the type of its units. */
union acpi_parse_object *field_list_of(union acpi_parse_object *op, u8 *type)
{
	switch (op->common.aml_opcode) {
	case AML_FIELD_OP:
		*type = ACPI_TYPE_LOCAL_REGION_FIELD;
		// The list is the declaration's last argument. Field has the region name and flags before
		// it, BankField has region, bank, value and flags, and IndexField has index, data and
		// flags, which gives 2, 4 and 3.
		return acpi_ps_get_arg(op, 2);
	case AML_BANK_FIELD_OP:
		*type = ACPI_TYPE_LOCAL_BANK_FIELD;
		return acpi_ps_get_arg(op, 4);
	case AML_INDEX_FIELD_OP:
		*type = ACPI_TYPE_LOCAL_INDEX_FIELD;
		return acpi_ps_get_arg(op, 3);
	default:
		// The type is left unwritten here, so a caller may use it only when a list came back or
		// the opcode is one of the three above.
		return nullptr;
	}
}

/* A Scope's target: a name that can hold names, or a data name that
 * becomes one. */
acpi_status check_scope_target(struct acpi_walk_state *w, struct acpi_namespace_node *node, bool warn)
{
	switch (node->type) {
	case ACPI_TYPE_ANY:
	case ACPI_TYPE_LOCAL_SCOPE:
	case ACPI_TYPE_DEVICE:
	case ACPI_TYPE_POWER:
	case ACPI_TYPE_PROCESSOR:
	case ACPI_TYPE_THERMAL:
		return AE_OK;
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_BUFFER:
		if (warn)
			acpi_warning("dswload2", __LINE__,
				     "Type override - [%4.4s] had invalid type (%s) for Scope operator, changed to type ANY",
				     node->name.ascii, acpi_ut_get_type_name(node->type));
		// The data name is retyped rather than refused, and the scope entry's recorded type is
		// changed along with it so that the two agree.
		node->type = ACPI_TYPE_ANY;
		if (w->scope_info)
			w->scope_info->common.value = ACPI_TYPE_ANY;
		return AE_OK;
	case ACPI_TYPE_METHOD:
		// The root is accepted even when it is typed as a method, but only for module-level code.
		// A real method falls through to the error.
		if (node == acpi_gbl_root_node && (w->parse_flags & ACPI_PARSE_MODULE_LEVEL))
			return AE_OK;
		[[fallthrough]];
	default:
		acpi_error(warn ? "dswload2" : "dswload", __LINE__,
			   "Invalid type (%s) for target of Scope operator [%4.4s] (Cannot override)",
			   acpi_ut_get_type_name(node->type), node->name.ascii);
		return AE_AML_OPERAND_TYPE;
	}
}

/* The op a descending callback returns: the one given, or a new one for
 * the walk's opcode, holding the node and its name. */
acpi_status finish_begin(struct acpi_walk_state *w, union acpi_parse_object *op, struct acpi_namespace_node *node,
			 union acpi_parse_object **out_op)
{
	// A null op means the parser has met a named opcode but has no op for it yet. The new op is
	// hung under the parser's current parent, so the tree owns it.
	if (!op) {
		op = acpi_ps_alloc_op(w->opcode, w->aml);
		if (!op)
			return AE_NO_MEMORY;
		// The node may be null, for a field list declaration or for a name met by pass 1 inside a
		// running method. The op then stays unnamed and its node is recorded as null.
		if (node)
			acpi_ps_set_name(op, node->name.integer);
		acpi_ps_append_arg(acpi_ps_get_parent_scope(&w->parser_state), op);
	}
	op->common.node = node;
	*out_op = op;
	return AE_OK;
}

/* Releases the operands after operand 0, the declaration's node, which
 * holds no reference. */
void clear_operands_after_node(struct acpi_walk_state *w)
{
	// Slot 0 has to be emptied before the call, or the node would be released as though it were a
	// counted operand object.
	w->operands[0] = nullptr;
	acpi_ds_clear_operands(w);
	w->operand_index = 0;
}

/* A declared method's object, made once from its saved body, with the
 * node and the flags byte as operands. */
acpi_status method_object(struct acpi_walk_state *w, union acpi_parse_object *op)
{
	// Both passes call this at the end of an op, so a node that already has an object is left
	// alone. Inside an ordinary running method nothing is made, but module-level code may still
	// declare methods.
	if ((method_executing(w) && !(w->parse_flags & ACPI_PARSE_MODULE_LEVEL)) ||
	    op->common.aml_opcode != AML_METHOD_OP || !op->common.node ||
	    op->common.node->object)
		return AE_OK;
	// The node travels in an operand slot under a cast, and acpi_ex_create_method casts it back.
	// No reference is taken for it.
	w->operands[0] = (struct acpi_operand_object *)op->common.node;
	// Starting both counters at 1 keeps slot 0 for the node and puts the flags byte in slot 1,
	// where acpi_ex_create_method reads it.
	w->num_operands = w->operand_index = 1;
	acpi_status status = acpi_ds_create_operands(w, op->common.value.arg);

	if (ACPI_SUCCESS(status))
		status = acpi_ex_create_method(op->named.data, op->named.length, w);
	clear_operands_after_node(w);
	return status;
}

} // namespace

extern "C" {

acpi_status acpi_ds_init_callbacks(struct acpi_walk_state *walk_state, u32 pass_number)
{
	switch (pass_number) {
	case ACPI_DS_PARSE_ONLY:
		walk_state->parse_flags = ACPI_PARSE_LOAD_PASS1 | ACPI_PARSE_DELETE_TREE | ACPI_PARSE_DISASSEMBLE;
		// With no callbacks the walk builds its tree without entering or looking up a name.
		walk_state->descending_callback = nullptr;
		walk_state->ascending_callback = nullptr;
		return AE_OK;
	case ACPI_DS_LOAD_PASS1:
		walk_state->parse_flags = ACPI_PARSE_LOAD_PASS1 | ACPI_PARSE_DELETE_TREE;
		walk_state->descending_callback = acpi_ds_load1_begin_op;
		walk_state->ascending_callback = acpi_ds_load1_end_op;
		return AE_OK;
	case ACPI_DS_LOAD_PASS2:
		// The parse flags are the same as for pass 1, so they cannot tell the two passes apart.
		// Only the callbacks differ here.
		walk_state->parse_flags = ACPI_PARSE_LOAD_PASS1 | ACPI_PARSE_DELETE_TREE;
		walk_state->descending_callback = acpi_ds_load2_begin_op;
		walk_state->ascending_callback = acpi_ds_load2_end_op;
		return AE_OK;
	case ACPI_DS_EXECUTE:
		// Flags are added, not replaced as in the load passes, so that what was set earlier, such
		// as ACPI_PARSE_MODULE_LEVEL, survives into execution.
		walk_state->parse_flags |= ACPI_PARSE_EXECUTE | ACPI_PARSE_DELETE_TREE;
		walk_state->descending_callback = acpi_ds_exec_begin_op;
		walk_state->ascending_callback = acpi_ds_exec_end_op;
		return AE_OK;
	default:
		return AE_BAD_PARAMETER;
	}
}

// Called as an op is met, before its arguments are complete. It settles which node the op stands
// for, opens that node's scope where the type has one, and returns the op through out_op.
// acpi_ds_load1_end_op later closes the scope.
acpi_status acpi_ds_load1_begin_op(struct acpi_walk_state *walk_state, union acpi_parse_object **out_op)
{
	union acpi_parse_object *op = walk_state->op;
	struct acpi_namespace_node *node = nullptr;
	acpi_status status;

	// An op that declares no name, or already has its node, needs no work. Returning before the
	// name is read matters, since that read moves the parser forward in the AML.
	if (op && (!(walk_state->op_info->flags & AML_NAMED) || op->common.node)) {
		*out_op = op;
		return AE_OK;
	}
	char *path = acpi_ps_get_next_namestring(&walk_state->parser_state);

	if (!path)
		return AE_AML_BAD_NAME;
	u8 type = walk_state->op_info->object_type;

	if (walk_state->opcode == AML_SCOPE_OP) {
		// Scope declares nothing: its target must already exist, and the search may climb to the
		// parent scopes to find it.
		status = acpi_ns_lookup(walk_state->scope_info, path, type, ACPI_IMODE_EXECUTE, ACPI_NS_SEARCH_PARENT,
					walk_state, &node);
		if (ACPI_FAILURE(status)) {
			acpi_ds_name_error("dswload", __LINE__, walk_state, path, status);
			return status;
		}
		status = check_scope_target(walk_state, node, false);
		if (ACPI_FAILURE(status))
			return status;
	} else if (walk_state->deferred_node) {
		// A deferred declaration is being parsed again. Its node was made the first time, so a
		// lookup would find the name as a duplicate.
		node = walk_state->deferred_node;
	} else if (!names_a_segment(path)) {
		acpi_ds_name_error("dswload", __LINE__, walk_state, path, AE_AML_BAD_NAME);
		return AE_AML_BAD_NAME;
	} else if (!method_executing(walk_state)) {
		// A declaration belongs to the scope it names, so an equal name in a parent scope must not
		// be taken for it.
		u32 flags = ACPI_NS_NO_UPSEARCH;

		// An existing name is replaced under override and accepted when a deferred op is parsed
		// again. Otherwise a second declaration fails with AE_ALREADY_EXISTS.
		if (walk_state->namespace_override)
			flags |= ACPI_NS_OVERRIDE_IF_FOUND;
		else if (!(walk_state->parse_flags & ACPI_PARSE_DEFERRED_OP))
			flags |= ACPI_NS_ERROR_IF_FOUND;
		status = acpi_ns_lookup(walk_state->scope_info, path, type, ACPI_IMODE_LOAD_PASS1, flags, walk_state,
					&node);
		if (status == AE_ALREADY_EXISTS && node && (node->flags & ANOBJ_IS_EXTERNAL)) {
			/* Named by an External: this is its definition. */
			node->flags &= ~ANOBJ_IS_EXTERNAL;
			node->type = type;
			status = AE_OK;
			// The lookup ended in an error and so opened no scope. It is pushed by hand here,
			// because the end of this op will pop one.
			if (acpi_ns_opens_scope(type))
				status = acpi_ds_scope_stack_push(node, type, walk_state);
		}
		if (ACPI_FAILURE(status)) {
			acpi_ds_name_error("dswload", __LINE__, walk_state, path, status);
			return status;
		}
	}
	return finish_begin(walk_state, op, node, out_op);
}

// Called when an op's arguments are complete. Outside a running method it enters field units and
// makes regions. It also types Name declarations, makes method objects, and closes the scope
// opened by acpi_ds_load1_begin_op.
acpi_status acpi_ds_load1_end_op(struct acpi_walk_state *walk_state)
{
	union acpi_parse_object *op = walk_state->op;
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(op->common.aml_opcode);
	acpi_status status = AE_OK;

	if (!(info->flags & (AML_NAMED | AML_FIELD)))
		return AE_OK;
	if (info->flags & AML_FIELD) {
		// In a running method the units are entered by acpi_ds_load2_end_op instead, so that they
		// are not declared twice.
		if (!method_executing(walk_state) &&
		    (op->common.aml_opcode == AML_FIELD_OP || op->common.aml_opcode == AML_INDEX_FIELD_OP ||
		     op->common.aml_opcode == AML_BANK_FIELD_OP))
			status = acpi_ds_init_field_objects(op, walk_state);
		return status;
	}
	if (!method_executing(walk_state) &&
	    (op->common.aml_opcode == AML_REGION_OP || op->common.aml_opcode == AML_DATA_REGION_OP)) {
		union acpi_parse_object *space = acpi_ps_get_arg(op, 0);
		// DataTableRegion carries no space argument, so its space is fixed by the opcode. For
		// OperationRegion, argument 0 is the space.
		u8 space_id = op->common.aml_opcode == AML_REGION_OP ? (u8)(space ? space->common.value.integer : 0)
								     : ACPI_ADR_SPACE_DATA_TABLE;

		status = acpi_ex_create_region(op->named.data, op->named.length, space_id, walk_state);
		if (ACPI_FAILURE(status))
			return status;
	}
	// The value is not evaluated yet, but its opcode already tells the type: a Name whose value is
	// a Buffer term makes its node a buffer.
	if (op->common.aml_opcode == AML_NAME_OP && op->common.node) {
		union acpi_parse_object *value = acpi_ps_get_arg(op, 0);

		if (value)
			op->common.node->type = acpi_ps_get_opcode_info(value->common.aml_opcode)->object_type;
	}
	status = method_object(walk_state, op);
	if (ACPI_FAILURE(status))
		return status;
	// Closes the scope opened as the declaration began, so that the next declaration lands beside
	// this object and not inside it.
	if (!method_executing(walk_state) && op->common.aml_opcode != AML_EXTERNAL_OP &&
	    acpi_ns_opens_scope(info->object_type))
		status = acpi_ds_scope_stack_pop(walk_state);
	return status;
}

// Works like the pass 1 callback, but may be given an op whose name was already parsed. The path
// then comes from the op, and only without an op is it read from the AML. It serves the execute
// pass too, where new names are entered under stricter flags.
acpi_status acpi_ds_load2_begin_op(struct acpi_walk_state *walk_state, union acpi_parse_object **out_op)
{
	union acpi_parse_object *op = walk_state->op;
	struct acpi_namespace_node *node = nullptr;
	const struct acpi_opcode_info *info = walk_state->op_info;
	char *path;
	u32 seg;
	char segbuf[ACPI_NAMESEG_SIZE + 1] = {};
	acpi_status status = AE_OK;

	if (op) {
		if (!(info->flags & AML_NAMED) || (!(info->flags & AML_NSOBJECT) &&
						    op->common.aml_opcode != AML_INT_NAMEPATH_OP)) {
			*out_op = op;
			return AE_OK;
		}
		if (op->common.aml_opcode == AML_INT_NAMEPATH_OP) {
			path = op->common.value.name;
			if (!path) {
				*out_op = op;
				return AE_OK;
			}
		} else {
			// The stored name is four bytes with no terminator. The zeroed fifth byte of segbuf
			// ends the string, and segbuf has function scope because path still points to it when
			// an error is reported below.
			seg = acpi_ps_get_name(op);
			memcpy(segbuf, &seg, ACPI_NAMESEG_SIZE);
			path = segbuf;
		}
	} else {
		path = acpi_ps_get_next_namestring(&walk_state->parser_state);
		if (!path)
			return AE_AML_BAD_NAME;
	}
	u8 type = info->object_type;

	switch (walk_state->opcode) {
	// A field list has no node of its own, so node stays null. Its units are dealt with in
	// acpi_ds_load2_end_op.
	case AML_FIELD_OP:
	case AML_INDEX_FIELD_OP:
	case AML_BANK_FIELD_OP:
		break;
	case AML_INT_NAMEPATH_OP:
		// A name used as a reference must already exist. It is searched for upwards and never
		// entered.
		status = acpi_ns_lookup(walk_state->scope_info, path, type, ACPI_IMODE_EXECUTE, ACPI_NS_SEARCH_PARENT,
					walk_state, &node);
		break;
	case AML_SCOPE_OP:
		// The root is already known, so its scope is pushed without a lookup or a check of its
		// type.
		if (op && op->common.node == acpi_gbl_root_node) {
			node = op->common.node;
			status = acpi_ds_scope_stack_push(node, type, walk_state);
			break;
		}
		status = acpi_ns_lookup(walk_state->scope_info, path, type, ACPI_IMODE_EXECUTE, ACPI_NS_SEARCH_PARENT,
					walk_state, &node);
		if (ACPI_SUCCESS(status))
			status = check_scope_target(walk_state, node, true);
		break;
	default:
		// The node was settled earlier. Nothing is entered, but the scope is opened again because
		// the end of the op will close it.
		if (op && op->common.node) {
			node = op->common.node;
			if (acpi_ns_opens_scope(type))
				status = acpi_ds_scope_stack_push(node, type, walk_state);
			if (ACPI_FAILURE(status))
				return status;
			*out_op = op;
			return AE_OK;
		}
		if (walk_state->deferred_node) {
			node = walk_state->deferred_node;
			break;
		}
		if (!names_a_segment(path)) {
			status = AE_AML_BAD_NAME;
			break;
		}
		u32 flags = ACPI_NS_NO_UPSEARCH;

		// Names declared by running code must be new, and outside module-level code they are
		// marked temporary. On the load pass an existing name is expected, since pass 1 entered
		// it.
		if (walk_state->pass_number == ACPI_DS_EXECUTE) {
			flags |= ACPI_NS_ERROR_IF_FOUND;
			if (!(walk_state->parse_flags & ACPI_PARSE_MODULE_LEVEL))
				flags |= ACPI_NS_TEMPORARY;
		}
		// Only the last segment may be created: declaring a name under a device fails when that
		// device is not in the namespace.
		if (info->flags & AML_NAMED)
			flags |= ACPI_NS_PREFIX_MUST_EXIST;
		status = acpi_ns_lookup(walk_state->scope_info, path, type, ACPI_IMODE_LOAD_PASS2, flags, walk_state,
					&node);
		break;
	}
	if (ACPI_FAILURE(status)) {
		acpi_ds_name_error("dswload2", __LINE__, walk_state, path, status);
		return status;
	}
	return finish_begin(walk_state, op, node, out_op);
}

// Completes the object behind a declaration once its arguments are known. Many cases do nothing
// when the node already has an object, so what pass 1 made is kept.
acpi_status acpi_ds_load2_end_op(struct acpi_walk_state *walk_state)
{
	union acpi_parse_object *op = walk_state->op;
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(op->common.aml_opcode);
	acpi_status status = AE_OK;

	if (!(info->flags & AML_NSOBJECT))
		return AE_OK;
	if (op->common.aml_opcode == AML_SCOPE_OP && !op->common.node)
		return AE_OK;
	// The scope is closed before the object is built, so the steps below work in the scope that
	// holds the declaration. A method call is excepted, because it declares nothing.
	if (acpi_ns_opens_scope(info->object_type) && op->common.aml_opcode != AML_INT_METHODCALL_OP &&
	    op->common.node)
		status = acpi_ds_scope_stack_pop(walk_state);
	if (ACPI_FAILURE(status))
		return status;
	struct acpi_namespace_node *node = op->common.node;

	switch (info->type) {
	case AML_TYPE_CREATE_FIELD:
		/* Completed at once from its saved AML, as the executor's load does. */
		status = acpi_ds_create_buffer_field(op, walk_state);
		if (ACPI_SUCCESS(status)) {
			// The field's source buffer and position are evaluated from the saved AML in the
			// current scope, so names in them resolve as at the point of declaration.
			status = acpi_ds_execute_arguments(op->common.node, walk_scope_node(walk_state),
							   op->named.length, op->named.data);
			/* A field left without its buffer must not be read. */
			if (ACPI_FAILURE(status) && op->common.node->object &&
			    !(op->common.node->object->flags & AOPOBJ_DATA_VALID))
				acpi_ns_attach_object(op->common.node, nullptr, ACPI_TYPE_ANY);
		}
		if (ACPI_FAILURE(status))
			acpi_exception("dswload2", __LINE__, status, "CreateBufferField failure");
		return status;
	case AML_TYPE_NAMED_FIELD:
		// Pass 1 entered the units only outside a running method, so here they must be entered
		// before the field objects are built on their nodes.
		if (method_executing(walk_state)) {
			status = acpi_ds_init_field_objects(op, walk_state);
			if (ACPI_FAILURE(status))
				return status;
		}
		switch (op->common.aml_opcode) {
		case AML_INDEX_FIELD_OP:
			return acpi_ds_create_index_field(op, nullptr, walk_state);
		case AML_BANK_FIELD_OP:
			return acpi_ds_create_bank_field(op, nullptr, walk_state);
		case AML_FIELD_OP:
			return acpi_ds_create_field(op, nullptr, walk_state);
		default:
			return AE_OK;
		}
	case AML_TYPE_NAMED_SIMPLE:
		// A repeated pass must not replace an object that is already in use.
		if (!node || node->object)
			return AE_OK;
		walk_state->operands[0] = (struct acpi_operand_object *)node;
		walk_state->num_operands = walk_state->operand_index = 1;
		// The arguments land in the slots after the node: for Processor, slots 1 to 3 hold the ID,
		// block address and block length.
		status = acpi_ds_create_operands(walk_state, op->common.value.arg);
		if (ACPI_FAILURE(status)) {
			// Some operands may have been made before the failure, and they have to be released
			// here too.
			clear_operands_after_node(walk_state);
			return status;
		}
		switch (op->common.aml_opcode) {
		case AML_PROCESSOR_OP:
			status = acpi_ex_create_processor(walk_state);
			break;
		case AML_POWER_RESOURCE_OP:
			status = acpi_ex_create_power_resource(walk_state);
			break;
		case AML_MUTEX_OP:
			status = acpi_ex_create_mutex(walk_state);
			break;
		case AML_EVENT_OP:
			status = acpi_ex_create_event(walk_state);
			break;
		case AML_ALIAS_OP:
			status = acpi_ex_create_alias(walk_state);
			break;
		default:
			break;
		}
		clear_operands_after_node(walk_state);
		return status;
	case AML_TYPE_NAMED_COMPLEX:
		switch (op->common.aml_opcode) {
		case AML_REGION_OP:
		case AML_DATA_REGION_OP:
			// The counterpart of the pass 1 step, which makes regions only outside a running
			// method. If an object exists already, acpi_ex_create_region leaves it alone.
			if (method_executing(walk_state)) {
				union acpi_parse_object *space = acpi_ps_get_arg(op, 0);
				u8 space_id = op->common.aml_opcode == AML_REGION_OP
						      ? (u8)(space ? space->common.value.integer : 0)
						      : ACPI_ADR_SPACE_DATA_TABLE;

				status = acpi_ex_create_region(op->named.data, op->named.length, space_id, walk_state);
				if (ACPI_FAILURE(status))
					return status;
			}
			if (!node || !node->object)
				return AE_OK;
			/* On the execute pass the walk has run a region's operands:
			 * the op's end takes their values. Elsewhere they are taken
			 * now, from the saved AML. */
			if (method_executing(walk_state))
				return AE_OK;
			// Address and length have to be evaluated before the region is announced to its
			// space's handler.
			status = acpi_ds_get_region_arguments(node->object);
			if (ACPI_SUCCESS(status))
				status = acpi_ds_initialize_region(node);
			return status;
		case AML_NAME_OP:
			return node ? acpi_ds_create_node(walk_state, node, op) : AE_OK;
		default:
			// Does nothing for a method that pass 1 completed, and returns success for other
			// opcodes.
			return method_object(walk_state, op);
		}
	default:
		return AE_OK;
	}
}

// Enters the name of each unit in a field list and stores its node on the unit's op. The field
// objects themselves are created later, from those nodes.
acpi_status acpi_ds_init_field_objects(union acpi_parse_object *op, struct acpi_walk_state *walk_state)
{
	// Without a load or execute mode there is no namespace work to do. That is expected for a
	// deferred op and an internal error otherwise.
	if (!(walk_state->parse_flags & ACPI_PARSE_MODE_MASK)) {
		if (walk_state->parse_flags & ACPI_PARSE_DEFERRED_OP)
			return AE_OK;
		acpi_error("dsfield", __LINE__, "Parse deferred mode is not set");
		return AE_AML_INTERNAL;
	}
	u8 type;
	union acpi_parse_object *arg = field_list_of(op, &type);

	// A missing list on a real field declaration means no units, and the loop below is skipped.
	// Other opcodes stop here, so type is set whenever the loop runs.
	if (!arg && op->common.aml_opcode != AML_FIELD_OP && op->common.aml_opcode != AML_BANK_FIELD_OP &&
	    op->common.aml_opcode != AML_INDEX_FIELD_OP)
		return AE_BAD_PARAMETER;
	// Units are leaves, so looking one up must not open a scope, or the next unit would be entered
	// beneath it.
	u32 flags = ACPI_NS_NO_UPSEARCH | ACPI_NS_DONT_OPEN_SCOPE | ACPI_NS_ERROR_IF_FOUND;

	if (method_executing(walk_state) && !(walk_state->parse_flags & ACPI_PARSE_MODULE_LEVEL))
		flags |= ACPI_NS_TEMPORARY;
	for (; arg; arg = arg->common.next) {
		// The list also holds entries that only move the offset or change the access, and these
		// have no name.
		if (arg->common.aml_opcode != AML_INT_NAMEDFIELD_OP)
			continue;
		char seg[ACPI_NAMESEG_SIZE + 1] = {};
		u32 name = acpi_ps_get_name(arg);
		struct acpi_namespace_node *node = nullptr;

		memcpy(seg, &name, ACPI_NAMESEG_SIZE);
		acpi_status status = acpi_ns_lookup(walk_state->scope_info, seg, type, ACPI_IMODE_LOAD_PASS1, flags,
						    walk_state, &node);

		if (ACPI_FAILURE(status)) {
			acpi_ds_name_error("dsfield", __LINE__, walk_state, seg, status);
			// A duplicate is reported but does not end the declaration: with units AAAA, AAAA and
			// BBBB, the second is logged and BBBB is still entered. Other failures stop the loop.
			if (status != AE_ALREADY_EXISTS)
				return status;
		}
		arg->common.node = node;
	}
	return AE_OK;
}

// Takes the node from operand 0 and the flags from operand 1, and consumes the flags whatever the
// outcome. Without a flags object the method has no arguments and is not serialized.
acpi_status acpi_ex_create_method(u8 *aml_start, u32 aml_length, struct acpi_walk_state *walk_state)
{
	auto *node = (struct acpi_namespace_node *)walk_state->operands[0];
	struct acpi_operand_object *flags_obj = walk_state->operands[1];
	u8 flags = flags_obj ? (u8)flags_obj->integer : 0;
	struct acpi_operand_object *m = acpi_ut_create_internal_object(ACPI_TYPE_METHOD);
	acpi_status status = AE_NO_MEMORY;

	if (m) {
		// The body is not copied. The method points into the AML block, which therefore has to
		// stay in memory as long as the method can run.
		m->method.aml_start = aml_start;
		m->method.aml_length = aml_length;
		// Bits 0 to 2 count the arguments, bit 3 asks for serialization and the high four bits are
		// the sync level. Flags of 0x3A give two arguments, serialized, at level 3.
		m->method.param_count = flags & 7;
		m->method.owner_id = walk_state->owner_id;
		if (flags & 8) {
			m->method.info_flags = ACPI_METHOD_SERIALIZED;
			m->method.sync_level = flags >> 4;
		}
		status = attach_and_drop(node, m, ACPI_TYPE_METHOD);
	}
	if (flags_obj)
		acpi_ut_remove_reference(flags_obj);
	// Emptied after the release, so that clearing the operands later does not drop the same
	// reference twice.
	walk_state->operands[1] = nullptr;
	return status;
}

// Unlike the creators further down, this takes the node from the walk's current op and not from
// operand 0.
acpi_status acpi_ex_create_region(u8 *aml_start, u32 aml_length, u8 space_id, struct acpi_walk_state *walk_state)
{
	struct acpi_namespace_node *node = walk_state->op->common.node;

	if (!node || node->object)
		return AE_OK;
	// An unknown space is reported but not refused: the region is still created with the given ID.
	if (!acpi_is_valid_space_id(space_id))
		acpi_error("excreate", __LINE__, "Invalid/unknown Address Space ID: 0x%2.2X", space_id);
	struct acpi_operand_object *r = acpi_ut_create_internal_object(ACPI_TYPE_REGION);

	if (!r)
		return AE_NO_MEMORY;
	r->region.space_id = space_id;
	r->region.node = node;
	/* Address and length are the operands' values, taken on first use. */
	r->next_object->extra.aml_start = aml_start;
	// The extra object that comes with a region keeps the saved AML, from which
	// acpi_ds_get_region_arguments later works out address and length.
	r->next_object->extra.aml_length = aml_length;
	return attach_and_drop(node, r, ACPI_TYPE_REGION);
}

/* The creators below take the new object's node as operand 0 and the
 * declaration's arguments as the operands after it. */
namespace {

// Reads an operand as a number, giving 0 when it is absent or not an integer. With two operands,
// asking for number 3 gives 0 without touching the array.
u64 operand_value(struct acpi_walk_state *w, u32 n)
{
	struct acpi_operand_object *obj = n < w->num_operands ? w->operands[n] : nullptr;

	return obj && obj->descriptor_type == ACPI_DESC_TYPE_OPERAND && obj->type == ACPI_TYPE_INTEGER ? obj->integer
												     : 0;
}

} // namespace

acpi_status acpi_ex_create_mutex(struct acpi_walk_state *walk_state)
{
	auto *node = (struct acpi_namespace_node *)walk_state->operands[0];
	struct acpi_operand_object *m = acpi_ut_create_internal_object(ACPI_TYPE_MUTEX);

	if (!m)
		return AE_NO_MEMORY;
	// Sync levels run from 0 to 15, so only the low four bits are kept: 0x13 becomes 3.
	m->mutex.sync_level = (u8)(operand_value(walk_state, 1) & 0x0f);
	m->mutex.node = node;
	return attach_and_drop(node, m, ACPI_TYPE_MUTEX);
}

acpi_status acpi_ex_create_event(struct acpi_walk_state *walk_state)
{
	auto *node = (struct acpi_namespace_node *)walk_state->operands[0];

	return attach_and_drop(node, acpi_ut_create_internal_object(ACPI_TYPE_EVENT), ACPI_TYPE_EVENT);
}

acpi_status acpi_ex_create_processor(struct acpi_walk_state *walk_state)
{
	auto *node = (struct acpi_namespace_node *)walk_state->operands[0];
	struct acpi_operand_object *p = acpi_ut_create_internal_object(ACPI_TYPE_PROCESSOR);

	if (!p)
		return AE_NO_MEMORY;
	/* Processor ID, block address and block length. */
	p->device.value3 = (u8)operand_value(walk_state, 1);
	// The fields do not follow the argument order: value1 holds the address, value2 the length and
	// value3 the ID.
	p->device.value1 = (u32)operand_value(walk_state, 2);
	p->device.value2 = (u8)operand_value(walk_state, 3);
	return attach_and_drop(node, p, ACPI_TYPE_PROCESSOR);
}

acpi_status acpi_ex_create_power_resource(struct acpi_walk_state *walk_state)
{
	auto *node = (struct acpi_namespace_node *)walk_state->operands[0];
	struct acpi_operand_object *p = acpi_ut_create_internal_object(ACPI_TYPE_POWER);

	if (!p)
		return AE_NO_MEMORY;
	/* System level and resource order. */
	p->device.value1 = (u8)operand_value(walk_state, 1);
	p->device.value2 = (u16)operand_value(walk_state, 2);
	return attach_and_drop(node, p, ACPI_TYPE_POWER);
}

acpi_status acpi_ex_create_alias(struct acpi_walk_state *walk_state)
{
	auto *node = (struct acpi_namespace_node *)walk_state->operands[0];
	// The operand may be a node rather than a value object, so its descriptor type is checked
	// before it is used as one.
	auto *target = walk_state->num_operands > 1 ? (struct acpi_namespace_node *)walk_state->operands[1] : nullptr;

	if (!target || target->descriptor_type != ACPI_DESC_TYPE_NAMED)
		return AE_AML_NO_OPERAND;
	/* One level deep: an alias of an alias names the first's target. */
	if (target->type == ACPI_TYPE_LOCAL_ALIAS && target->object)
		target = target->object->reference.node;
	// An alias can hold an empty reference, which leaves nothing to name.
	if (!target)
		return AE_NULL_OBJECT;
	struct acpi_operand_object *ref = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);

	if (!ref)
		return AE_NO_MEMORY;
	ref->reference.ref_class = ACPI_REFCLASS_NAME;
	ref->reference.node = target;
	// The alias node gets an object of its own that refers to the target node, so the target's
	// object is not shared directly.
	return attach_and_drop(node, ref, ACPI_TYPE_LOCAL_ALIAS);
}

// Runs one load pass over a whole table. It builds a root op and a walk state, sets the starting
// scope and parses the AML under the interpreter lock, then frees the tree. The caller must not
// already hold the interpreter.
acpi_status acpi_ns_one_complete_parse(u32 pass_number, u32 table_index, struct acpi_namespace_node *start_node)
{
	struct acpi_table_header *table;
	u16 owner_id;
	acpi_status status = acpi_get_table_by_index(table_index, &table);

	if (ACPI_FAILURE(status))
		return status;
	// Checked before the subtraction below, which would wrap to a huge AML length for a table
	// shorter than its header.
	if (table->length < sizeof(struct acpi_table_header))
		return AE_BAD_HEADER;
	status = acpi_tb_get_owner_id(table_index, &owner_id);
	if (ACPI_FAILURE(status))
		return status;
	u8 *aml = (u8 *)(table + 1);
	u32 length = table->length - (u32)sizeof(struct acpi_table_header);
	union acpi_parse_object *root = acpi_ps_create_scope_op(aml);

	if (!root)
		return AE_NO_MEMORY;
	struct acpi_walk_state *w = acpi_ds_create_walk_state(owner_id, nullptr, nullptr, nullptr);

	if (!w) {
		acpi_ps_free_op(root);
		return AE_NO_MEMORY;
	}
	// The null method node marks the walk as a load, which is what method_executing tests in the
	// callbacks.
	status = acpi_ds_init_aml_walk(w, root, nullptr, aml, length, nullptr, (u8)pass_number);
	// An OSDT may replace names that exist already. This matters only in pass 1, as pass 2 does
	// not treat a found name as an error.
	if (ACPI_SUCCESS(status) && !memcmp(table->signature, "OSDT", 4) && pass_number == ACPI_DS_LOAD_PASS1)
		w->namespace_override = true;
	// The root needs no push, because an empty scope stack already means the root.
	if (ACPI_SUCCESS(status) && start_node && start_node != acpi_gbl_root_node)
		status = acpi_ds_scope_stack_push(start_node, ACPI_TYPE_METHOD, w);
	if (ACPI_FAILURE(status)) {
		// Parsing has not begun, so the parser's scope, the walk state and the root op are still
		// this function's to release.
		acpi_ps_cleanup_scope(&w->parser_state);
		acpi_ds_delete_walk_state(w);
		acpi_ps_free_op(root);
		return status;
	}
	acpi_ex_enter_interpreter();
	// The parser takes over the walk state and deletes it, so w must not be used after this call.
	// Only the op tree is left to free.
	status = acpi_ps_parse_aml(w);
	acpi_ex_exit_interpreter();
	acpi_ps_delete_parse_tree(root);
	return status;
}

} // extern "C"

/* Name strings read from AML into their internal form: the prefixes,
 * a dual or multi prefix, then the segments. Every read stops at the
 * end of the block the caller gives. */
extern "C" {

// Returns a string holding just the prefixes, with zeroed room for the segments that
// acpi_ex_name_segment appends. The caller must append no more segments than it asked for, and
// owns the memory.
char *acpi_ex_allocate_name_string(u32 prefix_count, u32 num_name_segs)
{
	u32 prefixes = prefix_count == ACPI_UINT32_MAX ? 1 : prefix_count;
	// Prefixes, lead bytes, four bytes a segment and a terminator: two parent prefixes with three
	// segments need 2 + 2 + 12 + 1 = 17 bytes.
	u32 size = prefixes + (num_name_segs > 2 ? 2 : num_name_segs == 2 ? 1 : 0) + ACPI_NAMESEG_SIZE * num_name_segs + 1;
	char *name = (char *)kzalloc(size, GFP_KERNEL);

	if (!name) {
		acpi_error("exnames", __LINE__, "Could not allocate size %u", size);
		return nullptr;
	}
	char *p = name;

	if (prefix_count == ACPI_UINT32_MAX)
		*p++ = AML_ROOT_PREFIX;
	else
		for (u32 i = 0; i < prefix_count; i++)
			*p++ = AML_PARENT_PREFIX;
	// The count byte is stored only for three or more segments, so it is not a zero that would end
	// the string before the segments are appended.
	if (num_name_segs > 2) {
		*p++ = AML_MULTI_NAME_PREFIX;
		*p++ = (char)num_name_segs;
	} else if (num_name_segs == 2) {
		*p++ = AML_DUAL_NAME_PREFIX;
	}
	*p = 0;
	return name;
}

// Checks one four-character segment, appends it to name_string and moves the AML address past it.
// AE_CTRL_PENDING means that no name starts here and leaves the address alone, while
// AE_AML_BAD_NAME means that one began and broke off.
acpi_status acpi_ex_name_segment(u8 **in_aml_address, u8 *aml_end, char *name_string)
{
	u8 *aml = *in_aml_address;
	u32 n = 0;

	if (aml < aml_end && *aml >= '0' && *aml <= '9') {
		acpi_error("exnames", __LINE__, "Invalid leading digit: %c", *aml);
		return AE_CTRL_PENDING;
	}
	while (n < ACPI_NAMESEG_SIZE && aml + n < aml_end && acpi_ut_valid_name_char((char)aml[n], 0))
		n++;
	if (!n)
		return AE_CTRL_PENDING;
	// Two valid characters followed by a zero byte stop at n = 2. The address is then left at the
	// offending byte.
	if (n < ACPI_NAMESEG_SIZE) {
		acpi_error("exnames", __LINE__, "Bad character 0x%02x in name, at %p", aml + n < aml_end ? aml[n] : 0,
			   aml + n);
		*in_aml_address = aml + n;
		return AE_AML_BAD_NAME;
	}
	// A caller that passes no string has the segment checked and skipped without a copy.
	if (name_string)
		strncat(name_string, (const char *)aml, ACPI_NAMESEG_SIZE);
	*in_aml_address = aml + n;
	return AE_OK;
}

// On success the caller owns the returned string, and the length is the count of AML bytes
// consumed, not the string's length. On failure neither output is written.
acpi_status acpi_ex_get_name_string(u8 data_type, u8 *in_aml_address, u8 *aml_end, char **out_name_string,
				    u32 *out_name_length)
{
	u8 *aml = in_aml_address;
	char *name = nullptr;
	bool prefixed = false;
	acpi_status status = AE_OK;

	if (data_type == ACPI_TYPE_LOCAL_REGION_FIELD || data_type == ACPI_TYPE_LOCAL_BANK_FIELD ||
	    data_type == ACPI_TYPE_LOCAL_INDEX_FIELD) {
		// A field unit's name is one bare segment, so prefix bytes are not looked for.
		name = acpi_ex_allocate_name_string(0, 1);
		if (!name)
			return AE_NO_MEMORY;
		status = acpi_ex_name_segment(&aml, aml_end, name);
	} else {
		u32 prefix_count = 0;

		if (aml < aml_end && *aml == AML_ROOT_PREFIX) {
			// The maximum value stands for a root prefix, which acpi_ex_allocate_name_string
			// understands, and keeps it apart from a count of parent prefixes.
			prefix_count = ACPI_UINT32_MAX;
			prefixed = true;
			aml++;
		} else {
			while (aml < aml_end && *aml == AML_PARENT_PREFIX) {
				prefix_count++;
				prefixed = true;
				aml++;
			}
		}
		// At the end of the block 0xff matches no lead byte, so the single-segment case is taken
		// and fails there for lack of characters.
		u8 lead = aml < aml_end ? *aml : 0xff;

		if (lead == AML_DUAL_NAME_PREFIX) {
			prefixed = true;
			aml++;
			name = acpi_ex_allocate_name_string(prefix_count, 2);
			if (!name)
				return AE_NO_MEMORY;
			status = acpi_ex_name_segment(&aml, aml_end, name);
			if (ACPI_SUCCESS(status))
				status = acpi_ex_name_segment(&aml, aml_end, name);
		} else if (lead == AML_MULTI_NAME_PREFIX) {
			prefixed = true;
			aml++;
			u32 count = aml < aml_end ? *aml++ : 0;

			name = acpi_ex_allocate_name_string(prefix_count, count);
			if (!name)
				return AE_NO_MEMORY;
			for (u32 i = 0; i < count && ACPI_SUCCESS(status); i++)
				status = acpi_ex_name_segment(&aml, aml_end, name);
		} else if (lead == 0) {
			/* A null name: only the prefixes. */
			aml++;
			// The terminating zero is consumed but not copied: a root prefix and a zero take two
			// AML bytes and give a string of one character.
			name = acpi_ex_allocate_name_string(prefix_count, 0);
			if (!name)
				return AE_NO_MEMORY;
		} else {
			name = acpi_ex_allocate_name_string(prefix_count, 1);
			if (!name)
				return AE_NO_MEMORY;
			status = acpi_ex_name_segment(&aml, aml_end, name);
		}
	}
	// Once a prefix or lead byte has been read, a missing segment is a malformed name. Without
	// one, AE_CTRL_PENDING is passed on, so the caller learns that no name was there.
	if (status == AE_CTRL_PENDING && prefixed) {
		acpi_error("exnames", __LINE__, "Malformed Name at %p", in_aml_address);
		status = AE_AML_BAD_NAME;
	}
	if (ACPI_FAILURE(status)) {
		kfree(name);
		return status;
	}
	*out_name_string = name;
	*out_name_length = (u32)(aml - in_aml_address);
	return AE_OK;
}

} // extern "C"
