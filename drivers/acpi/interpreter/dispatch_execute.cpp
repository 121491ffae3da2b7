// The execute pass: the walk-state parser's callbacks when it runs a
// method's body. An op's arguments are executed before the op ends; their
// values wait on the walk's result stack until the op takes them as its
// operands. Control ops keep a control state per If and While; a method
// call hands the walk over to a new walk for the callee, whose value the
// caller picks up when it restarts. Caller holds the interpreter mutex.
#include "dispatch.h"
#include "executor.h"

#include <korvu/acpi.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#define ACPI_CONTROL_NORMAL 0xc0
/* Methods call each other at most this deep: a deeper bound lets a
 * method that calls itself twice run for ever. */
#define ACPI_MAX_WALK_NESTING ACPI_MAX_CALL_DEPTH

extern "C" {

acpi_status (*const acpi_gbl_op_type_dispatch[12])(struct acpi_walk_state *walk_state) = {
	acpi_ex_opcode_0A_0T_1R, acpi_ex_opcode_1A_0T_0R, acpi_ex_opcode_1A_0T_1R, nullptr,
	acpi_ex_opcode_1A_1T_1R, acpi_ex_opcode_2A_0T_0R, acpi_ex_opcode_2A_0T_1R, acpi_ex_opcode_2A_1T_1R,
	acpi_ex_opcode_2A_2T_1R, acpi_ex_opcode_3A_0T_0R, acpi_ex_opcode_3A_1T_1R, acpi_ex_opcode_6A_0T_1R,
};

} // extern "C"

namespace {

bool is_method_walk(struct acpi_walk_state *w) { return w->walk_type & ACPI_WALK_METHOD; }

u16 parent_opcode(union acpi_parse_object *op)
{
	return op->common.parent ? op->common.parent->common.aml_opcode : 0;
}

/* A node as a package element: a reference by name. */
struct acpi_operand_object *name_reference(struct acpi_namespace_node *node)
{
	struct acpi_operand_object *r = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);

	if (r) {
		r->reference.ref_class = ACPI_REFCLASS_NAME;
		r->reference.node = node;
	}
	return r;
}

/* A Buffer, Package or VarPackage from its executed arguments: values
 * wait on the result stack, constants and names are read from their
 * ops. The last argument's value lies on top, so they are taken last
 * first. */
acpi_status build_data_object(struct acpi_walk_state *w, union acpi_parse_object *op, struct acpi_operand_object **out)
{
	union acpi_parse_object *count_op = op->common.value.arg;

	if (!count_op)
		return AE_AML_NO_OPERAND;
	u32 n = 0;

	for (union acpi_parse_object *a = count_op->common.next; a; a = a->common.next)
		n++;
	bool is_buffer = op->common.aml_opcode == AML_BUFFER_OP;
	union acpi_parse_object **elements =
		n && !is_buffer ? (union acpi_parse_object **)kcalloc(n, sizeof(*elements), GFP_KERNEL) : nullptr;
	struct acpi_operand_object **values =
		n && !is_buffer ? (struct acpi_operand_object **)kcalloc(n, sizeof(*values), GFP_KERNEL) : nullptr;
	acpi_status status = AE_OK;

	if (n && !is_buffer && (!elements || !values))
		status = AE_NO_MEMORY;
	u32 i = 0;

	if (ACPI_SUCCESS(status) && !is_buffer)
		for (union acpi_parse_object *a = count_op->common.next; a; a = a->common.next)
			elements[i++] = a;
	/* The elements' values, last first, then the count's. */
	for (i = n; ACPI_SUCCESS(status) && !is_buffer && i-- > 0;) {
		union acpi_parse_object *e = elements[i];

		if (e->common.aml_opcode == AML_INT_NAMEPATH_OP && !(e->common.flags & ACPI_PARSEOP_IN_STACK)) {
			/* A name: what it designates now, or a null element. A
			 * table's own packages wait for the whole table, as their
			 * names may come later in it. */
			status = acpi_ds_build_internal_object(w, e, &values[i]);
			if (ACPI_SUCCESS(status) && !(w->parse_flags & ACPI_PARSE_MODULE_LEVEL))
				acpi_ds_resolve_package_element(&values[i]);
			continue;
		}
		w->num_operands = w->operand_index = 0;
		status = acpi_ds_create_operand(w, e, 0);
		if (ACPI_FAILURE(status))
			break;
		struct acpi_operand_object *v = w->operands[0];

		w->operands[0] = nullptr;
		w->num_operands = w->operand_index = 0;
		if (v->descriptor_type == ACPI_DESC_TYPE_NAMED) {
			v = name_reference((struct acpi_namespace_node *)v);
			if (!v)
				status = AE_NO_MEMORY;
		}
		values[i] = v;
	}
	u64 count = 0;

	if (ACPI_SUCCESS(status)) {
		w->num_operands = w->operand_index = 0;
		status = acpi_ds_create_operand(w, count_op, 0);
		if (ACPI_SUCCESS(status))
			status = acpi_ex_resolve_operands(AML_LNOT_OP, &w->operands[0], w);
		if (ACPI_SUCCESS(status))
			count = w->operands[0]->integer;
		acpi_ds_clear_operands(w);
	}
	struct acpi_operand_object *obj = nullptr;

	if (ACPI_SUCCESS(status) && is_buffer) {
		if (count > 0x1000000)
			status = AE_AML_BUFFER_LIMIT;
		else
			status = acpi_ds_build_internal_buffer_obj(w, op, (u32)count, &obj);
	} else if (ACPI_SUCCESS(status)) {
		if (count > 0xffff)
			status = AE_AML_PACKAGE_LIMIT;
		u32 size = (u32)count > n ? (u32)count : n;

		obj = ACPI_SUCCESS(status) ? acpi_ut_create_package_object(size) : nullptr;
		if (ACPI_SUCCESS(status) && !obj)
			status = AE_NO_MEMORY;
		bool unresolved = false;

		for (i = 0; ACPI_SUCCESS(status) && i < n; i++) {
			struct acpi_operand_object *v = values[i];

			if (v && ((v->flags & AOPOBJ_UNRESOLVED_NAME) ||
				  (v->type == ACPI_TYPE_PACKAGE && !(v->flags & AOPOBJ_DATA_VALID))))
				unresolved = true;
			obj->package.elements[i] = v;
			values[i] = nullptr;
		}
		if (obj && n > count) {
			/* More initialisers than elements: the count holds. */
			acpi_info("Actual Package length (%u) is larger than NumElements field (%u), truncated", n,
				  (u32)count);
			for (i = (u32)count; i < n; i++) {
				acpi_ut_remove_reference(obj->package.elements[i]);
				obj->package.elements[i] = nullptr;
			}
			obj->package.count = (u32)count;
		}
		/* A table's package is complete once its names are resolved,
		 * when the namespace is initialised. */
		if (obj && unresolved)
			obj->flags &= ~AOPOBJ_DATA_VALID;
		else if (obj)
			obj->flags |= AOPOBJ_DATA_VALID;
	}
	for (i = 0; values && i < n; i++)
		if (values[i])
			acpi_ut_remove_reference(values[i]);
	kfree(values);
	kfree(elements);
	if (ACPI_FAILURE(status)) {
		if (obj)
			acpi_ut_remove_reference(obj);
		return status;
	}
	*out = obj;
	return AE_OK;
}

/* Local and argument references must not reach a callee: each operand
 * becomes the value it stands for. */
acpi_status resolve_call_operands(struct acpi_walk_state *w)
{
	for (u32 i = 0; i < w->num_operands; i++) {
		acpi_status status = acpi_ex_resolve_to_value(&w->operands[i], w);

		if (ACPI_FAILURE(status))
			return status;
	}
	return AE_OK;
}

/* A buffer field made while a method runs: its buffer, offset and
 * length are the executed operands, which may be locals. */
acpi_status create_field_from_operands(struct acpi_walk_state *w, union acpi_parse_object *op)
{
	acpi_status status = acpi_ds_create_buffer_field(op, w);

	if (ACPI_SUCCESS(status))
		status = acpi_ds_create_operands(w, op->common.value.arg);
	if (ACPI_SUCCESS(status) && w->num_operands)
		status = acpi_ex_resolve_operands(op->common.aml_opcode, &w->operands[w->num_operands - 1], w);
	if (ACPI_SUCCESS(status)) {
		bool with_length = op->common.aml_opcode == AML_CREATE_FIELD_OP;
		struct acpi_namespace_node *node = op->common.node;

		status = w->num_operands < (with_length ? 4u : 3u)
				 ? AE_AML_NO_OPERAND
				 : acpi_ds_init_buffer_field(op->common.aml_opcode, node->object, w->operands[0],
							     w->operands[1], with_length ? w->operands[2] : nullptr,
							     (struct acpi_operand_object *)node);
	}
	acpi_ds_clear_operands(w);
	if (ACPI_FAILURE(status)) {
		/* A field left without its buffer must not be read or written
		 * (table code goes on after the failure). */
		struct acpi_namespace_node *node = op->common.node;

		if (node && node->object && node->object->type == ACPI_TYPE_BUFFER_FIELD &&
		    !(node->object->flags & AOPOBJ_DATA_VALID))
			acpi_ns_attach_object(node, nullptr, ACPI_TYPE_ANY);
		acpi_exception("dsopcode", __LINE__, status, "CreateBufferField failure");
	}
	return status;
}

/* A method with an internal implementation (_OSI) runs at once, admitted
 * and left as any method; its one argument is handed over as it is. */
acpi_status run_internal_method(struct acpi_namespace_node *node, struct acpi_operand_object *m,
				struct acpi_thread_state *thread, struct acpi_operand_object **params, u32 count,
				void *trace_walk, struct acpi_operand_object **out)
{
	acpi_status status = acpi_ds_admit_method(node, m, thread, trace_walk);

	if (ACPI_FAILURE(status))
		return status;
	status = acpi_ut_osi_implementation(count ? params[0] : nullptr, out);
	acpi_ds_leave_method(node, m, thread, trace_walk);
	return status;
}

/* A method's invocation admitted and its walk made, in the execute pass,
 * with params as Arg0-ArgN; on failure nothing stays admitted. */
acpi_status start_method_walk(struct acpi_namespace_node *node, struct acpi_operand_object *m,
			      struct acpi_thread_state *thread, struct acpi_operand_object **params, u32 count,
			      void *trace_walk, struct acpi_walk_state **out)
{
	acpi_status status = acpi_ds_admit_method(node, m, thread, trace_walk);

	if (ACPI_FAILURE(status))
		return status;
	u16 owner_id = 0;

	status = acpi_ut_allocate_owner_id(&owner_id);
	struct acpi_walk_state *w =
		ACPI_SUCCESS(status) ? acpi_ds_create_walk_state(owner_id, nullptr, m, nullptr) : nullptr;

	if (ACPI_SUCCESS(status) && !w)
		status = AE_NO_MEMORY;
	if (ACPI_SUCCESS(status)) {
		status = acpi_ds_init_aml_walk(w, nullptr, node, (u8 *)m->method.aml_start, m->method.aml_length,
					       nullptr, ACPI_DS_EXECUTE);
		if (ACPI_SUCCESS(status))
			status = acpi_ds_method_data_init_args(params, count, w);
	}
	if (ACPI_FAILURE(status)) {
		if (w) {
			acpi_ps_cleanup_scope(&w->parser_state);
			acpi_ds_delete_walk_state(w);
		}
		if (owner_id)
			acpi_ut_release_owner_id(&owner_id);
		acpi_ds_leave_method(node, m, thread, trace_walk);
		return status;
	}
	w->thread = thread;
	*out = w;
	return AE_OK;
}

} // namespace

extern "C" {

acpi_status acpi_ds_resolve_operands(struct acpi_walk_state *walk_state)
{
	return resolve_call_operands(walk_state);
}

acpi_status acpi_ds_evaluate_name_path(struct acpi_walk_state *walk_state)
{
	union acpi_parse_object *op = walk_state->op;

	/* Names a package holds, and the operands that take names as they
	 * are (references, object types and sizes), stay names. */
	switch (parent_opcode(op)) {
	case 0:
	case AML_PACKAGE_OP:
	case AML_VAR_PACKAGE_OP:
	case AML_REF_OF_OP:
	case AML_COND_REF_OF_OP:
	case AML_OBJECT_TYPE_OP:
	case AML_SIZE_OF_OP:
		return AE_OK;
	}
	/* A created field's operands are taken when the field is made. */
	if (acpi_ps_get_opcode_info(parent_opcode(op))->flags & AML_CREATE)
		return AE_OK;
	acpi_status status = acpi_ds_create_operand(walk_state, op, 0);

	if (ACPI_FAILURE(status))
		return status;
	struct acpi_operand_object *new_obj = walk_state->operands[0];

	if (!(op->common.flags & ACPI_PARSEOP_TARGET)) {
		status = acpi_ex_resolve_to_value(&walk_state->operands[0], walk_state);
		if (ACPI_FAILURE(status)) {
			acpi_ds_clear_operands(walk_state);
			return status;
		}
		new_obj = walk_state->operands[0];
		/* A copy: later changes to the name must not alter the value. */
		if (new_obj->descriptor_type == ACPI_DESC_TYPE_OPERAND && new_obj->type == ACPI_TYPE_INTEGER) {
			struct acpi_operand_object *copy = acpi_ut_create_integer_object(new_obj->integer);

			acpi_ut_remove_reference(new_obj);
			walk_state->operands[0] = nullptr;
			if (!copy) {
				acpi_ds_clear_operands(walk_state);
				return AE_NO_MEMORY;
			}
			new_obj = copy;
		}
	}
	acpi_ds_obj_stack_pop(1, walk_state);
	walk_state->result_obj = new_obj;
	status = acpi_ds_result_push(new_obj, walk_state);
	if (ACPI_SUCCESS(status))
		op->common.flags |= ACPI_PARSEOP_IN_STACK;
	return status;
}

acpi_status acpi_ds_get_predicate_value(struct acpi_walk_state *walk_state, struct acpi_operand_object *result_obj)
{
	union acpi_generic_state *cs = walk_state->control_state;
	struct acpi_operand_object *obj = nullptr, *local = nullptr;
	acpi_status status;
	bool popped = false;

	if (cs)
		cs->common.state = 0;
	if (result_obj) {
		status = acpi_ds_result_pop(&obj, walk_state);
		if (ACPI_FAILURE(status)) {
			acpi_exception("dsutils", __LINE__, status, "Could not get result from predicate evaluation");
			return status;
		}
		popped = true;
	} else {
		status = acpi_ds_create_operand(walk_state, walk_state->op, 0);
		if (ACPI_SUCCESS(status))
			status = acpi_ex_resolve_to_value(&walk_state->operands[0], walk_state);
		if (ACPI_FAILURE(status)) {
			acpi_ds_clear_operands(walk_state);
			return status;
		}
		obj = walk_state->operands[0];
	}
	if (!obj) {
		acpi_error("dsutils", __LINE__, "No predicate ObjDesc=%p State=%p", obj, walk_state);
		return AE_AML_NO_OPERAND;
	}
	if (obj->descriptor_type == ACPI_DESC_TYPE_OPERAND)
		status = acpi_ex_convert_to_integer(obj, &local, 1);
	else
		status = AE_TYPE;
	if (ACPI_FAILURE(status) || local->type != ACPI_TYPE_INTEGER) {
		acpi_error("dsutils", __LINE__, "Bad predicate (not an integer) ObjDesc=%p State=%p Type=0x%X", obj,
			   walk_state, obj->descriptor_type == ACPI_DESC_TYPE_OPERAND ? obj->type : 0);
		status = AE_AML_OPERAND_TYPE;
	} else {
		acpi_ex_truncate_for32bit_table(local);
		if (cs)
			cs->common.value = local->integer != 0;
		status = local->integer ? AE_OK : AE_CTRL_FALSE;
		(void)acpi_ds_do_implicit_return(local, walk_state, true);
	}
	if (local)
		acpi_ut_remove_reference(local);
	if (popped)
		acpi_ut_remove_reference(obj);
	else
		acpi_ds_clear_operands(walk_state);
	if (cs)
		cs->common.state = ACPI_CONTROL_NORMAL;
	return status;
}

acpi_status acpi_ds_exec_begin_control_op(struct acpi_walk_state *walk_state, union acpi_parse_object *op)
{
	union acpi_generic_state *cs = walk_state->control_state;
	u8 *start = walk_state->parser_state.aml - 1;

	switch (op->common.aml_opcode) {
	case AML_WHILE_OP:
		/* Back at the predicate of the loop already open. */
		if (cs && cs->control.opcode == AML_WHILE_OP && cs->control.predicate_start == start) {
			cs->common.state = ACPI_CONTROL_CONDITIONAL_EXECUTING;
			return AE_OK;
		}
		[[fallthrough]];
	case AML_IF_OP:
		cs = acpi_ut_create_control_state();
		if (!cs)
			return AE_NO_MEMORY;
		cs->control.predicate_start = start;
		cs->control.package_end = walk_state->parser_state.pkg_end;
		cs->control.opcode = op->common.aml_opcode;
		cs->control.loop_timeout = acpi_os_get_timer() + (u64)acpi_gbl_max_loop_iterations * 10000000ULL;
		acpi_ut_push_generic_state(&walk_state->control_state, cs);
		return AE_OK;
	case AML_ELSE_OP:
		return walk_state->last_predicate ? AE_CTRL_TRUE : AE_OK;
	default:
		return AE_OK;
	}
}

acpi_status acpi_ds_exec_end_control_op(struct acpi_walk_state *walk_state, union acpi_parse_object *op)
{
	union acpi_generic_state *cs = walk_state->control_state;
	acpi_status status = AE_OK;

	switch (op->common.aml_opcode) {
	case AML_IF_OP:
		if (!cs)
			return AE_AML_INTERNAL;
		walk_state->last_predicate = (u8)cs->common.value;
		acpi_ut_delete_generic_state(acpi_ut_pop_generic_state(&walk_state->control_state));
		return AE_OK;
	case AML_ELSE_OP:
		return AE_OK;
	case AML_WHILE_OP:
		if (!cs)
			return AE_AML_INTERNAL;
		if (cs->common.value) {
			if (acpi_os_get_timer() >= cs->control.loop_timeout)
				return AE_AML_LOOP_TIMEOUT;
			walk_state->aml_last_while = (u8 *)cs->control.predicate_start;
			return AE_CTRL_PENDING;
		}
		acpi_ut_delete_generic_state(acpi_ut_pop_generic_state(&walk_state->control_state));
		return AE_OK;
	case AML_RETURN_OP: {
		union acpi_parse_object *arg = op->common.value.arg;

		/* A callee's value kept for passing through gives way. */
		if (walk_state->return_desc) {
			acpi_ut_remove_reference(walk_state->return_desc);
			walk_state->return_desc = nullptr;
		}

		if (arg) {
			acpi_ds_clear_implicit_return(walk_state);
			status = acpi_ds_create_operands(walk_state, arg);
			if (ACPI_SUCCESS(status))
				status = acpi_ex_resolve_to_value(&walk_state->operands[0], walk_state);
			if (ACPI_FAILURE(status)) {
				acpi_ds_clear_operands(walk_state);
				return status;
			}
			walk_state->return_desc = walk_state->operands[0];
			walk_state->operands[0] = nullptr;
			walk_state->num_operands = walk_state->operand_index = 0;
		} else if (walk_state->result_count) {
			acpi_ds_clear_implicit_return(walk_state);
			struct acpi_operand_object *v = nullptr;

			status = acpi_ds_result_pop(&v, walk_state);
			if (ACPI_FAILURE(status))
				return status;
			if (v->descriptor_type == ACPI_DESC_TYPE_OPERAND && v->type == ACPI_TYPE_LOCAL_REFERENCE &&
			    v->reference.ref_class != ACPI_REFCLASS_INDEX) {
				status = acpi_ex_resolve_to_value(&v, walk_state);
				if (ACPI_FAILURE(status))
					return status;
			}
			walk_state->return_desc = v;
		} else {
			acpi_ds_clear_operands(walk_state);
			walk_state->return_desc = nullptr;
		}
		return AE_CTRL_TERMINATE;
	}
	case AML_NOOP_OP:
	case AML_BREAKPOINT_OP:
		/* No debugger listens for breakpoints here. */
		return AE_OK;
	case AML_BREAK_OP:
	case AML_CONTINUE_OP:
		/* Control states of Ifs inside the loop go with it. */
		while (cs && cs->control.opcode != AML_WHILE_OP) {
			acpi_ut_delete_generic_state(acpi_ut_pop_generic_state(&walk_state->control_state));
			cs = walk_state->control_state;
		}
		if (!cs)
			return AE_AML_NO_WHILE;
		walk_state->aml_last_while = (u8 *)cs->control.package_end;
		return op->common.aml_opcode == AML_BREAK_OP ? AE_CTRL_BREAK : AE_CTRL_CONTINUE;
	default:
		acpi_error("dsopcode", __LINE__, "Unknown control opcode=0x%X Op=%p", op->common.aml_opcode, op);
		return AE_AML_BAD_OPCODE;
	}
}

acpi_status acpi_ds_exec_begin_op(struct acpi_walk_state *walk_state, union acpi_parse_object **out_op)
{
	union acpi_parse_object *op = walk_state->op;
	acpi_status status;

	if (!op) {
		/* A named op being built: its node first. */
		status = acpi_ds_load2_begin_op(walk_state, out_op);
		if (ACPI_FAILURE(status))
			return status;
		op = *out_op;
		walk_state->op = op;
		walk_state->opcode = op->common.aml_opcode;
		walk_state->op_info = acpi_ps_get_opcode_info(op->common.aml_opcode);
		if (acpi_ns_opens_scope(walk_state->op_info->object_type)) {
			status = acpi_ds_scope_stack_pop(walk_state);
			if (ACPI_FAILURE(status))
				return status;
		}
	}
	if (out_op)
		*out_op = op;
	if (op == walk_state->origin)
		return AE_OK;
	union acpi_generic_state *cs = walk_state->control_state;

	if (cs && cs->common.state == ACPI_CONTROL_CONDITIONAL_EXECUTING) {
		cs->common.state = ACPI_CONTROL_PREDICATE_EXECUTING;
		cs->control.predicate_op = op;
	}
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(op->common.aml_opcode);

	if (op->common.aml_opcode == AML_INT_NAMEPATH_OP)
		return AE_OK;
	switch (info->op_class) {
	case AML_CLASS_CONTROL:
		return acpi_ds_exec_begin_control_op(walk_state, op);
	case AML_CLASS_NAMED_OBJECT:
		if (!is_method_walk(walk_state))
			return AE_OK;
		if (op->common.aml_opcode == AML_SCOPE_OP)
			return op->common.node ? acpi_ds_scope_stack_push(op->common.node, op->common.node->type,
									  walk_state)
					       : AE_OK;
		/* The node made above opens its scope again for its body. */
		if (op->common.node && acpi_ns_opens_scope(info->object_type))
			return acpi_ds_scope_stack_push(op->common.node, info->object_type, walk_state);
		return AE_OK;
	default:
		return AE_OK;
	}
}

acpi_status acpi_ds_exec_end_op(struct acpi_walk_state *walk_state)
{
	union acpi_parse_object *op = walk_state->op;
	u16 opcode = op->common.aml_opcode;
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(opcode);
	union acpi_parse_object *first_arg = op->common.value.arg;
	acpi_status status = AE_OK;

	walk_state->opcode = opcode;
	if (info->op_class == AML_CLASS_UNKNOWN) {
		acpi_error("dswexec", __LINE__, "Unknown opcode 0x%X", opcode);
		return AE_NOT_IMPLEMENTED;
	}
	walk_state->num_operands = walk_state->operand_index = 0;
	walk_state->result_obj = nullptr;
	switch (info->op_class) {
	case AML_CLASS_ARGUMENT:
		if (opcode == AML_INT_NAMEPATH_OP)
			status = acpi_ds_evaluate_name_path(walk_state);
		break;
	case AML_CLASS_EXECUTE: {
		status = acpi_ds_create_operands(walk_state, first_arg);
		if (ACPI_FAILURE(status))
			break;
		/* An op cut short at the block's end may come with no
		 * operands at all: the resolution refuses it. */
		if (!(info->flags & AML_NO_OPERAND_RESOLVE) && (info->flags & AML_HAS_ARGS))
			status = acpi_ex_resolve_operands(
				opcode,
				walk_state->num_operands ? &walk_state->operands[walk_state->num_operands - 1] : nullptr,
				walk_state);
		if (ACPI_SUCCESS(status)) {
			acpi_status (*routine)(struct acpi_walk_state *) =
				info->type < 12 ? acpi_gbl_op_type_dispatch[info->type] : nullptr;

			status = routine ? routine(walk_state) : AE_AML_BAD_OPCODE;
		} else {
			struct acpi_operand_object *a = walk_state->operands[0], *b = walk_state->operands[1];

			/* Store (Local3, Local3) of an unset local does nothing. */
			if (status == AE_AML_UNINITIALIZED_LOCAL && opcode == AML_STORE_OP && a && b &&
			    a->descriptor_type == ACPI_DESC_TYPE_OPERAND && b->descriptor_type == ACPI_DESC_TYPE_OPERAND &&
			    a->type == ACPI_TYPE_LOCAL_REFERENCE && b->type == ACPI_TYPE_LOCAL_REFERENCE &&
			    a->reference.ref_class == b->reference.ref_class && a->reference.value == b->reference.value)
				status = AE_OK;
			else
				acpi_exception("dswexec", __LINE__, status, "While resolving operands for [%s]",
					       acpi_ps_get_opcode_name(opcode));
		}
		acpi_ds_clear_operands(walk_state);
		if (ACPI_SUCCESS(status) && walk_state->result_obj) {
			status = acpi_ds_result_push(walk_state->result_obj, walk_state);
			if (ACPI_FAILURE(status)) {
				acpi_ut_remove_reference(walk_state->result_obj);
				walk_state->result_obj = nullptr;
			}
		}
		break;
	}
	default:
		switch (info->type) {
		case AML_TYPE_CONTROL:
			status = acpi_ds_exec_end_control_op(walk_state, op);
			break;
		case AML_TYPE_METHOD_CALL: {
			u16 popc = parent_opcode(op);

			if (popc == AML_PACKAGE_OP || popc == AML_VAR_PACKAGE_OP)
				return AE_OK;
			status = acpi_ds_create_operands(walk_state, first_arg ? first_arg->common.next : nullptr);
			if (ACPI_SUCCESS(status))
				status = resolve_call_operands(walk_state);
			if (ACPI_FAILURE(status)) {
				acpi_ds_clear_operands(walk_state);
				return status;
			}
			return AE_CTRL_TRANSFER;
		}
		case AML_TYPE_CREATE_FIELD:
			status = is_method_walk(walk_state) ? create_field_from_operands(walk_state, op)
							    : acpi_ds_load2_end_op(walk_state);
			break;
		case AML_TYPE_CREATE_OBJECT: {
			struct acpi_operand_object *obj = nullptr;

			status = build_data_object(walk_state, op, &obj);
			if (ACPI_FAILURE(status))
				break;
			union acpi_parse_object *parent = op->common.parent;

			if (parent && parent->common.aml_opcode == AML_NAME_OP && parent->common.node) {
				status = acpi_ns_attach_object(parent->common.node, obj, obj->type);
				acpi_ut_remove_reference(obj);
				break;
			}
			walk_state->result_obj = obj;
			status = acpi_ds_result_push(obj, walk_state);
			if (ACPI_FAILURE(status)) {
				acpi_ut_remove_reference(obj);
				walk_state->result_obj = nullptr;
			}
			break;
		}
		case AML_TYPE_NAMED_FIELD:
		case AML_TYPE_NAMED_COMPLEX:
		case AML_TYPE_NAMED_SIMPLE:
		case AML_TYPE_NAMED_NO_OBJ:
			status = acpi_ds_load2_end_op(walk_state);
			/* A region whose operands its declaration took already is not
			 * entered in the address ranges twice. */
			if (ACPI_SUCCESS(status) && (opcode == AML_REGION_OP || opcode == AML_DATA_REGION_OP) &&
			    is_method_walk(walk_state) &&
			    !(op->common.node && op->common.node->object &&
			      (op->common.node->object->flags & AOPOBJ_DATA_VALID))) {
				status = opcode == AML_REGION_OP ? acpi_ds_eval_region_operands(walk_state, op)
								 : acpi_ds_eval_table_region_operands(walk_state, op);
				if (ACPI_SUCCESS(status))
					status = acpi_ds_initialize_region(op->common.node);
			}
			else if (ACPI_SUCCESS(status) && opcode == AML_BANK_FIELD_OP && is_method_walk(walk_state))
				status = acpi_ds_eval_bank_field_operands(walk_state, op);
			break;
		case AML_TYPE_UNDEFINED:
			acpi_error("dswexec", __LINE__, "Undefined opcode type Op=%p", op);
			return AE_NOT_IMPLEMENTED;
		case AML_TYPE_BOGUS:
		case AML_TYPE_RETURN:
			break;
		default:
			acpi_error("dswexec", __LINE__, "Unimplemented opcode, class=0x%X type=0x%X Opcode=0x%X Op=%p",
				   info->op_class, info->type, opcode, op);
			status = AE_NOT_IMPLEMENTED;
			break;
		}
	}
	acpi_ex_truncate_for32bit_table(walk_state->result_obj);
	union acpi_generic_state *cs = walk_state->control_state;

	if (ACPI_SUCCESS(status) && cs && cs->common.state == ACPI_CONTROL_PREDICATE_EXECUTING &&
	    cs->control.predicate_op == op) {
		status = acpi_ds_get_predicate_value(walk_state, walk_state->result_obj);
		walk_state->result_obj = nullptr;
	}
	if (walk_state->result_obj) {
		acpi_ds_delete_result_if_not_used(op, walk_state->result_obj, walk_state);
		walk_state->result_obj = nullptr;
	}
	walk_state->num_operands = 0;
	return status;
}

/* Method calls on the walk-state parser. */

acpi_status acpi_ds_call_control_method(struct acpi_thread_state *thread, struct acpi_walk_state *this_walk_state,
					union acpi_parse_object *op)
{
	struct acpi_namespace_node *node = this_walk_state->method_call_node;
	struct acpi_operand_object *m = node ? node->object : nullptr;

	/* A call refused here releases the arguments made for it, also when
	 * an argument's own code replaced the method (CopyObject to its name). */
	if (!m || m->type != ACPI_TYPE_METHOD) {
		acpi_ds_clear_operands(this_walk_state);
		return node ? AE_NULL_OBJECT : AE_NULL_ENTRY;
	}
	if (this_walk_state->num_operands < m->method.param_count) {
		acpi_error("dsmethod", __LINE__, "Missing argument for method [%4.4s]", node->name.ascii);
		acpi_ds_clear_operands(this_walk_state);
		return AE_AML_UNINITIALIZED_ARG;
	}
	if (this_walk_state->method_nesting_depth + 1 >= ACPI_MAX_WALK_NESTING) {
		acpi_ds_clear_operands(this_walk_state);
		return AE_AML_METHOD_LIMIT;
	}
	struct acpi_operand_object *params[ACPI_METHOD_MAX_ARG + 2] = {};
	u32 n = m->method.param_count <= ACPI_METHOD_MAX_ARG + 1 ? m->method.param_count : ACPI_METHOD_MAX_ARG + 1;

	for (u32 i = 0; i < n; i++)
		params[i] = this_walk_state->operands[i];
	acpi_status status;

	if (!m->method.aml_start) {
		struct acpi_operand_object *result = nullptr;

		status = run_internal_method(node, m, thread, params, n, this_walk_state, &result);
		acpi_ds_clear_operands(this_walk_state);
		if (ACPI_FAILURE(status))
			return status;
		if (result) {
			if (this_walk_state->return_used) {
				status = acpi_ds_result_push(result, this_walk_state);
				if (ACPI_FAILURE(status))
					acpi_ut_remove_reference(result);
			} else {
				acpi_ut_remove_reference(result);
			}
		}
		return ACPI_FAILURE(status) ? status : AE_CTRL_TERMINATE;
	}
	struct acpi_walk_state *next = nullptr;

	status = start_method_walk(node, m, thread, params, n, this_walk_state, &next);
	acpi_ds_clear_operands(this_walk_state);
	if (ACPI_FAILURE(status))
		return status;
	next->method_nesting_depth = this_walk_state->method_nesting_depth + 1;
	acpi_ds_push_walk_state(next, thread);
	return AE_OK;
}

acpi_status acpi_ds_restart_control_method(struct acpi_walk_state *walk_state,
					   struct acpi_operand_object *return_desc)
{
	if (!return_desc)
		return AE_OK;
	if (walk_state->return_used) {
		acpi_status status = acpi_ds_result_push(return_desc, walk_state);

		if (ACPI_FAILURE(status)) {
			acpi_ut_remove_reference(return_desc);
			return status;
		}
		/* Passes through when the caller returns at once. */
		acpi_ut_add_reference(return_desc);
		if (walk_state->return_desc)
			acpi_ut_remove_reference(walk_state->return_desc);
		walk_state->return_desc = return_desc;
		return AE_OK;
	}
	if (!acpi_ds_do_implicit_return(return_desc, walk_state, false) ||
	    walk_state->implicit_return_obj != return_desc)
		acpi_ut_remove_reference(return_desc);
	return AE_OK;
}

/* Runs a method's body on the walk-state parser: its arguments become
 * Arg0-ArgN; its value (or none) goes to *return_object. */
acpi_status acpi_ds_execute_method_on_walk(struct acpi_namespace_node *node, struct acpi_operand_object **params,
					   u32 param_count, struct acpi_thread_state *thread,
					   struct acpi_operand_object **return_object)
{
	struct acpi_operand_object *m = node->object;

	*return_object = nullptr;
	if (!m || m->type != ACPI_TYPE_METHOD)
		return AE_NULL_OBJECT;
	if (!m->method.aml_start)
		return run_internal_method(node, m, thread, params, param_count, nullptr, return_object);
	struct acpi_walk_state *w = nullptr;
	acpi_status status = start_method_walk(node, m, thread, params, param_count, nullptr, &w);

	if (ACPI_FAILURE(status))
		return status;
	w->caller_return_desc = return_object;
	return acpi_ps_parse_aml(w);
}

/* The term runs as the body Return (term) of a method in scope, from a
 * copy: a method it calls or a field it reads runs on the walk, and
 * whatever it declares goes with the invocation, before the copy does.
 * The walk ends at the Return, whatever follows the term. */
acpi_status acpi_ds_eval_term_on_walk(struct acpi_namespace_node *scope, const u8 *aml, const u8 *end,
				      struct acpi_operand_object **out)
{
	*out = nullptr;
	if (aml >= end)
		return AE_AML_NO_OPERAND;
	u32 length = (u32)(end - aml) + 1;
	u8 *code = (u8 *)kmalloc(length, GFP_KERNEL);
	struct acpi_operand_object *m = code ? acpi_ut_create_internal_object(ACPI_TYPE_METHOD) : nullptr;

	if (!m) {
		kfree(code);
		return AE_NO_MEMORY;
	}
	code[0] = AML_RETURN_OP;
	memcpy(code + 1, aml, length - 1);
	m->method.aml_start = code;
	m->method.aml_length = length;
	struct acpi_thread_state own;
	struct acpi_thread_state *thread = acpi_ex_begin_thread(&own);
	struct acpi_walk_state *w = nullptr;
	acpi_status status = start_method_walk(scope ? scope : acpi_gbl_root_node, m, thread, nullptr, 0, nullptr, &w);

	if (ACPI_SUCCESS(status)) {
		/* The scope's node stands for the method: its object is not. */
		w->method_desc = m;
		w->caller_return_desc = out;
		status = acpi_ps_parse_aml(w);
		/* A term that gives no value (a call of a method that
		 * returns none) is no operand. */
		if (ACPI_SUCCESS(status) && !*out)
			status = AE_AML_NO_RETURN_VALUE;
	}
	acpi_ex_end_thread(thread, &own);
	acpi_ut_remove_reference(m);
	kfree(code);
	return status;
}

/* Runs a table's body once on the execute pass, as module-level code:
 * named objects are made as the AML reaches them, under the table's
 * owner ID, and stay. */
acpi_status acpi_ds_execute_table_on_walk(const u8 *aml, u32 length, struct acpi_namespace_node *start, u16 owner_id)
{
	struct acpi_operand_object *m = acpi_ut_create_internal_object(ACPI_TYPE_METHOD);
	union acpi_parse_object *root = m ? acpi_ps_create_scope_op((u8 *)aml) : nullptr;
	struct acpi_walk_state *w = root ? acpi_ds_create_walk_state(owner_id, nullptr, m, nullptr) : nullptr;
	acpi_status status = w ? AE_OK : AE_NO_MEMORY;

	if (!start)
		start = acpi_gbl_root_node;
	if (m) {
		m->method.aml_start = (u8 *)aml;
		m->method.aml_length = length;
		m->method.owner_id = owner_id;
		m->method.info_flags = ACPI_METHOD_MODULE_LEVEL;
	}
	if (w) {
		status = acpi_ds_init_aml_walk(w, root, start, (u8 *)aml, length, nullptr, ACPI_DS_EXECUTE);
		w->method_desc = m;
		w->parse_flags |= ACPI_PARSE_MODULE_LEVEL;
	}
	if (ACPI_FAILURE(status)) {
		if (w) {
			acpi_ps_cleanup_scope(&w->parser_state);
			acpi_ds_delete_walk_state(w);
		}
	} else {
		struct acpi_thread_state own;
		struct acpi_operand_object *value = nullptr;

		w->thread = acpi_ex_begin_thread(&own);
		w->caller_return_desc = &value;
		struct acpi_thread_state *thread = w->thread;

		status = acpi_ps_parse_aml(w);
		acpi_ex_end_thread(thread, &own);
		if (value)
			acpi_ut_remove_reference(value);
	}
	if (root)
		acpi_ps_delete_parse_tree(root);
	if (m)
		acpi_ut_remove_reference(m);
	return status;
}

} // extern "C"
