// Walk states: the record one parse or run of an AML block works in, the
// thread's list of them, and the walk's three stacks (operands, results
// in frames of eight, namespace scopes). Every push and pop checks its
// bound and reports, never writing outside the fixed arrays.
#include "dispatch.h"

#include <arch/irqflags.h>
#include <korvu/slab.h>

namespace {

// With interrupts off an allocation must not sleep, so GFP_ATOMIC is used there, at the price of
// failing more readily.
gfp_t walk_gfp(void) { return irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL; }

// Returns null when no record can be had, so each caller tests the result before it fills in or
// links the state.
union acpi_walk_generic_state *new_state(u8 type)
{
	auto *s = (union acpi_walk_generic_state *)acpi_ut_take_record(acpi_gbl_state_cache,
									  sizeof(union acpi_walk_generic_state));

	if (s)
		s->common.descriptor_type = type;
	return s;
}

// The list head is the top of the stack. The link is stored under the generic state type, and
// pop_state casts it back.
void push_state(union acpi_walk_generic_state **list, union acpi_walk_generic_state *s)
{
	s->common.next = (union acpi_generic_state *)*list;
	*list = s;
}

// Gives null on an empty list, which is what ends the draining loops in this file. The popped
// state belongs to the caller, and its link still points at the state below it.
union acpi_walk_generic_state *pop_state(union acpi_walk_generic_state **list)
{
	union acpi_walk_generic_state *s = *list;

	if (s)
		*list = (union acpi_walk_generic_state *)s->common.next;
	return s;
}

} // namespace

extern "C" {

struct acpi_thread_state *acpi_gbl_current_walk_list;

// Without a thread the walk is built but put on no list. With one it becomes that thread's current
// walk at once. Null means no memory, and nothing has been linked then.
struct acpi_walk_state *acpi_ds_create_walk_state(u16 owner_id, union acpi_parse_object *origin,
						  struct acpi_operand_object *method_desc,
						  struct acpi_thread_state *thread)
{
	// Zeroed memory is the starting state of the three stacks: no operands, no result frames and
	// no scopes, with their counts at 0.
	auto *w = (struct acpi_walk_state *)kzalloc(sizeof(struct acpi_walk_state), walk_gfp());

	if (!w)
		return nullptr;
	w->descriptor_type = ACPI_DESC_TYPE_WALK;
	w->owner_id = owner_id;
	w->origin = origin;
	w->parser_state.start_op = origin;
	w->method_desc = method_desc;
	w->thread = thread;
	// The method data is set up before the walk goes on the thread's list, so the current walk
	// found there is fully initialised.
	acpi_ds_method_data_init(w);
	if (thread)
		acpi_ds_push_walk_state(w, thread);
	return w;
}

// Points a created walk at its AML and start scope. Steps run in order: block bounds, parser
// scope, namespace scope, callbacks. A failure returns at once with the earlier steps in place, so
// the caller still has the walk to delete.
acpi_status acpi_ds_init_aml_walk(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
				  struct acpi_namespace_node *method_node, u8 *aml_start, u32 aml_length,
				  struct acpi_evaluate_info *info, u8 pass_number)
{
	struct acpi_parse_state *ps = &walk_state->parser_state;
	acpi_status status;

	// With length 0 all four pointers stay equal, which reads as an empty block. Otherwise a start
	// of 0x1000 and a length of 0x20 put both ends at 0x1020, one past the last byte.
	ps->aml = ps->aml_start = ps->aml_end = ps->pkg_end = aml_start;
	ps->aml_size = aml_length;
	if (aml_length) {
		ps->aml_end += aml_length;
		ps->pkg_end += aml_length;
	}
	walk_state->next_op = nullptr;
	walk_state->pass_number = pass_number;
	if (info) {
		walk_state->params = info->parameters;
		// The address inside info is kept, not a copy, so info must live as long as the walk may
		// hand back a value.
		walk_state->caller_return_desc = &info->return_object;
	}
	status = acpi_ps_init_scope(ps, op);
	if (ACPI_FAILURE(status))
		return status;
	if (method_node) {
		ps->start_node = method_node;
		walk_state->walk_type = ACPI_WALK_METHOD;
		walk_state->method_node = method_node;
		// The node's own object replaces whatever method descriptor was given at creation.
		walk_state->method_desc = method_node->object;
		status = acpi_ds_scope_stack_push(method_node, ACPI_TYPE_METHOD, walk_state);
		if (ACPI_FAILURE(status))
			return status;
	} else {
		/* The scope is the nearest op upward that names a node. */
		union acpi_parse_object *scope = ps->start_op;

		// The climb stops at the topmost op even if that names no node. Then no scope is pushed
		// and start_node is null.
		while (scope && scope->common.parent && !scope->common.node)
			scope = scope->common.parent;
		struct acpi_namespace_node *node = scope ? scope->common.node : nullptr;

		ps->start_node = node;
		if (node) {
			status = acpi_ds_scope_stack_push(node, node->type, walk_state);
			if (ACPI_FAILURE(status))
				return status;
		}
	}
	return acpi_ds_init_callbacks(walk_state, pass_number);
}

// Frees the walk with what it still holds. It does not take the walk off a thread's list, so
// acpi_ds_pop_walk_state must come first or the list would point at freed memory.
void acpi_ds_delete_walk_state(struct acpi_walk_state *walk_state)
{
	if (!walk_state)
		return;
	// The tag written at creation is tested before any other field is used, so a pointer to some
	// other kind of record is reported and left alone.
	if (walk_state->descriptor_type != ACPI_DESC_TYPE_WALK) {
		acpi_error("dswstate", __LINE__, "%p is not a valid walk state", walk_state);
		return;
	}
	// A finished walk should have no parser scopes. Leftovers are reported, then released so that
	// they do not leak.
	if (walk_state->parser_state.scope) {
		acpi_error("dswstate", __LINE__, "%p walk still has a scope list", walk_state);
		acpi_ps_cleanup_scope(&walk_state->parser_state);
	}
	acpi_ds_method_data_delete_all(walk_state);
	while (union acpi_generic_state *s = acpi_ut_pop_generic_state(&walk_state->control_state))
		acpi_ut_delete_generic_state(s);
	while (union acpi_walk_generic_state *s = pop_state(&walk_state->scope_info))
		kfree(s);
	// This frees the frames, not the references held in them; acpi_ds_result_release_all must have
	// run before if results may be left.
	while (union acpi_walk_generic_state *s = pop_state(&walk_state->results))
		kfree(s);
	kfree(walk_state);
}

// The newest walk goes to the head, so a nested walk hides the one that started it until it is
// popped.
void acpi_ds_push_walk_state(struct acpi_walk_state *walk_state, struct acpi_thread_state *thread)
{
	walk_state->next = thread->walk_state_list;
	thread->walk_state_list = walk_state;
}

// Unlinks the current walk without freeing it, and clears its link so that it no longer leads into
// the list. An empty list gives null.
struct acpi_walk_state *acpi_ds_pop_walk_state(struct acpi_thread_state *thread)
{
	struct acpi_walk_state *w = thread->walk_state_list;

	if (w) {
		thread->walk_state_list = w->next;
		w->next = nullptr;
	}
	return w;
}

// Looks at the head without removing it; a null thread is accepted and has no current walk.
struct acpi_walk_state *acpi_ds_get_current_walk_state(struct acpi_thread_state *thread)
{
	return thread ? thread->walk_state_list : nullptr;
}

// The stack takes over the caller's reference: none is added here, and a later pop hands the same
// one on. On failure the object stays with the caller.
acpi_status acpi_ds_result_push(struct acpi_operand_object *object, struct acpi_walk_state *walk_state)
{
	// The count may reach the size but not pass it; anything beyond means the bookkeeping of the
	// stack is broken.
	if (walk_state->result_count > walk_state->result_size) {
		acpi_error("dswstate", __LINE__, "Result stack is full");
		return AE_AML_INTERNAL;
	}
	// Equal means every slot is taken. With count 8 and size 8, a second frame makes the size 16
	// and the object lands in slot 8 % 8 = 0 of it.
	if (walk_state->result_count == walk_state->result_size) {
		/* A new frame, unless it would pass the stack's capacity. */
		if (walk_state->result_size + ACPI_RESULTS_FRAME_OBJ_NUM > ACPI_RESULTS_OBJ_NUM_MAX) {
			acpi_error("dswstate", __LINE__, "Result stack overflow: State=%p Num=%u", walk_state,
				   walk_state->result_size);
			acpi_error("dswstate", __LINE__, "Failed to extend the result stack");
			return AE_STACK_OVERFLOW;
		}
		union acpi_walk_generic_state *frame = new_state(ACPI_DESC_TYPE_STATE_RESULT);

		if (!frame) {
			acpi_error("dswstate", __LINE__, "Failed to extend the result stack");
			return AE_NO_MEMORY;
		}
		push_state(&walk_state->results, frame);
		walk_state->result_size += ACPI_RESULTS_FRAME_OBJ_NUM;
	}
	if (!walk_state->results) {
		acpi_error("dswstate", __LINE__, "No result stack frame during push");
		return AE_AML_INTERNAL;
	}
	if (!object) {
		acpi_error("dswstate", __LINE__, "Null Object! State=%p Num=%u", walk_state, walk_state->result_count);
		return AE_BAD_PARAMETER;
	}
	// The newest frame is the head of the list, so the remainder alone finds the slot: count 11
	// gives slot 3 of the second frame.
	u32 index = walk_state->result_count % ACPI_RESULTS_FRAME_OBJ_NUM;

	walk_state->results->results.obj_desc[index] = object;
	walk_state->result_count++;
	return AE_OK;
}

// Undoes one push and passes the stored reference to the caller, who must release it or hand it
// on.
acpi_status acpi_ds_result_pop(struct acpi_operand_object **object, struct acpi_walk_state *walk_state)
{
	union acpi_walk_generic_state *frame = walk_state->results;

	if (!frame) {
		if (walk_state->result_count) {
			acpi_error("dswstate", __LINE__, "No result state for result stack");
			return AE_AML_INTERNAL;
		}
		acpi_error("dswstate", __LINE__, "Result stack is empty! State=%p", walk_state);
		return AE_AML_NO_RETURN_VALUE;
	}
	if (!walk_state->result_count) {
		acpi_error("dswstate", __LINE__, "No results on result stack");
		return AE_AML_INTERNAL;
	}
	walk_state->result_count--;
	u32 index = walk_state->result_count % ACPI_RESULTS_FRAME_OBJ_NUM;

	*object = frame->results.obj_desc[index];
	if (!*object) {
		acpi_error("dswstate", __LINE__, "No result objects on result stack, State=%p", walk_state);
		return AE_AML_NO_RETURN_VALUE;
	}
	frame->results.obj_desc[index] = nullptr;
	// Slot 0 was the last one used in this frame, so the frame goes too. Popping at count 9 leaves
	// count 8, index 0, and the size drops from 16 to 8.
	if (!index) {
		if (walk_state->result_size < ACPI_RESULTS_FRAME_OBJ_NUM) {
			acpi_error("dswstate", __LINE__, "Insufficient result stack size");
			return AE_AML_INTERNAL;
		}
		kfree(pop_state(&walk_state->results));
		walk_state->result_size -= ACPI_RESULTS_FRAME_OBJ_NUM;
	}
	return AE_OK;
}

void acpi_ds_result_release_all(struct acpi_walk_state *walk_state)
{
	struct acpi_operand_object *obj;

	// The loop also ends when a pop fails, so a damaged stack cannot make it run forever.
	while (walk_state->result_count && ACPI_SUCCESS(acpi_ds_result_pop(&obj, walk_state)))
		acpi_ut_remove_reference(obj);
}

// Takes a void pointer because namespace nodes are pushed as well as operand objects. No reference
// is added.
acpi_status acpi_ds_obj_stack_push(void *object, struct acpi_walk_state *walk_state)
{
	if (walk_state->num_operands >= ACPI_OBJ_NUM_OPERANDS) {
		acpi_error("dswstate", __LINE__, "Object stack overflow! Obj=%p State=%p #Ops=%u", object, walk_state,
			   walk_state->num_operands);
		return AE_STACK_OVERFLOW;
	}
	// The slot comes from operand_index, not from the count: acpi_ds_create_operands sets the
	// index itself to fill slots from the highest down.
	walk_state->operands[walk_state->operand_index] = (struct acpi_operand_object *)object;
	walk_state->num_operands++;
	walk_state->operand_index++;
	return AE_OK;
}

// Empties slots from the top without releasing what they held, so the caller must already have
// taken or released the objects.
acpi_status acpi_ds_obj_stack_pop(u32 pop_count, struct acpi_walk_state *walk_state)
{
	for (u32 i = 0; i < pop_count; i++) {
		if (!walk_state->num_operands) {
			acpi_error("dswstate", __LINE__, "Object stack underflow! Count=%X State=%p #Ops=%u", pop_count,
				   walk_state, walk_state->num_operands);
			return AE_STACK_UNDERFLOW;
		}
		walk_state->num_operands--;
		walk_state->operands[walk_state->num_operands] = nullptr;
	}
	walk_state->operand_index = walk_state->num_operands;
	return AE_OK;
}

void acpi_ds_obj_stack_pop_and_delete(u32 pop_count, struct acpi_walk_state *walk_state)
{
	if (!pop_count)
		return;
	for (s32 i = (s32)pop_count - 1; i >= 0; i--) {
		if (!walk_state->num_operands)
			break;
		walk_state->num_operands--;
		/* Nodes stand as operands too; only objects are counted. */
		struct acpi_operand_object *obj = walk_state->operands[i];

		if (obj && obj->descriptor_type == ACPI_DESC_TYPE_OPERAND)
			acpi_ut_remove_reference(obj);
		walk_state->operands[i] = nullptr;
	}
	walk_state->operand_index = walk_state->num_operands;
}

// Makes node the innermost scope; acpi_ds_create_operand starts its name lookups there.
acpi_status acpi_ds_scope_stack_push(struct acpi_namespace_node *node, u8 type, struct acpi_walk_state *walk_state)
{
	if (!node) {
		acpi_error("dswscope", __LINE__, "Null scope parameter");
		return AE_BAD_PARAMETER;
	}
	// An unknown type is only warned about; the scope is still pushed.
	if (type > ACPI_TYPE_INVALID)
		acpi_warning("dswscope", __LINE__, "Invalid object type: 0x%X", type);
	union acpi_walk_generic_state *s = new_state(ACPI_DESC_TYPE_STATE_WSCOPE);

	if (!s)
		return AE_NO_MEMORY;
	s->scope.node = node;
	s->common.value = type;
	push_state(&walk_state->scope_info, s);
	walk_state->scope_depth++;
	return AE_OK;
}

// Frees the innermost scope record; the node it names is left alone.
acpi_status acpi_ds_scope_stack_pop(struct acpi_walk_state *walk_state)
{
	union acpi_walk_generic_state *s = pop_state(&walk_state->scope_info);

	if (!s)
		return AE_STACK_UNDERFLOW;
	walk_state->scope_depth--;
	kfree(s);
	return AE_OK;
}

void acpi_ds_scope_stack_clear(struct acpi_walk_state *walk_state)
{
	while (union acpi_walk_generic_state *s = pop_state(&walk_state->scope_info))
		kfree(s);
}

// Decides from the parent op whether somebody will consume the value of op. It also has a side
// effect: the walk's current result is first recorded as a possible implicit return.
bool acpi_ds_is_result_used(union acpi_parse_object *op, struct acpi_walk_state *walk_state)
{
	if (!op) {
		acpi_error("dsutils", __LINE__, "Null Op");
		// With no op to judge by, the answer is the one that keeps the result on the stack.
		return true;
	}
	/* The last value stands as the method's value if no Return comes. */
	acpi_ds_do_implicit_return(walk_state->result_obj, walk_state, true);
	union acpi_parse_object *parent = op->common.parent;

	// A statement at the top level or directly in a Scope has no consumer for its value.
	if (!parent || parent->common.aml_opcode == AML_SCOPE_OP)
		return false;
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(parent->common.aml_opcode);

	switch (info->op_class) {
	case AML_CLASS_UNKNOWN:
		acpi_error("dsutils", __LINE__, "Unknown parent opcode Op=%p", op);
		return false;
	case AML_CLASS_CONTROL:
		switch (parent->common.aml_opcode) {
		case AML_RETURN_OP:
			return true;
		case AML_IF_OP:
		case AML_WHILE_OP: {
			// Under If and While only the predicate's value is used. An op in the body has the
			// same parent, so the control state must be running its predicate and name this very
			// op.
			union acpi_generic_state *cs = walk_state->control_state;

			return cs && cs->common.state == ACPI_CONTROL_PREDICATE_EXECUTING &&
			       cs->control.predicate_op == op;
		}
		default:
			return false;
		}
	// Among the ops that declare objects, those listed here read their arguments as values; the
	// rest do not.
	case AML_CLASS_NAMED_OBJECT:
		switch (parent->common.aml_opcode) {
		case AML_REGION_OP:
		case AML_DATA_REGION_OP:
		case AML_PACKAGE_OP:
		case AML_VAR_PACKAGE_OP:
		case AML_BUFFER_OP:
		case AML_BANK_FIELD_OP:
		case 0x37:
			return true;
		default:
			return false;
		}
	// Parents of other classes take their arguments as operands, so the value is needed.
	default:
		return true;
	}
}

// result_obj serves only as a sign that a result was produced. What gets released is the object
// popped from the result stack, so the unused result must still be on top.
void acpi_ds_delete_result_if_not_used(union acpi_parse_object *op, struct acpi_operand_object *result_obj,
				       struct acpi_walk_state *walk_state)
{
	if (!op) {
		acpi_error("dsutils", __LINE__, "Null Op");
		return;
	}
	if (!result_obj)
		return;
	if (!acpi_ds_is_result_used(op, walk_state)) {
		struct acpi_operand_object *obj;

		if (ACPI_SUCCESS(acpi_ds_result_pop(&obj, walk_state)))
			acpi_ut_remove_reference(obj);
	}
}

// Releases the objects, skips the nodes, and sets both count and index to 0 so that the next push
// starts at slot 0.
void acpi_ds_clear_operands(struct acpi_walk_state *walk_state)
{
	for (u32 i = 0; i < walk_state->num_operands; i++) {
		struct acpi_operand_object *obj = walk_state->operands[i];

		if (obj && obj->descriptor_type == ACPI_DESC_TYPE_OPERAND)
			acpi_ut_remove_reference(obj);
		walk_state->operands[i] = nullptr;
	}
	walk_state->num_operands = 0;
	walk_state->operand_index = 0;
}

// Returns true when return_desc is now the remembered value. With interpreter slack off or a null
// value nothing is kept and the caller's reference is untouched.
bool acpi_ds_do_implicit_return(struct acpi_operand_object *return_desc, struct acpi_walk_state *walk_state,
				bool add_reference)
{
	if (!acpi_gbl_enable_interpreter_slack || !return_desc)
		return false;
	if (walk_state->implicit_return_obj) {
		// Recording the same object again adds no second reference, since a clear releases just
		// one.
		if (walk_state->implicit_return_obj == return_desc)
			return true;
		acpi_ds_clear_implicit_return(walk_state);
	}
	walk_state->implicit_return_obj = return_desc;
	if (add_reference)
		acpi_ut_add_reference(return_desc);
	return true;
}

void acpi_ds_clear_implicit_return(struct acpi_walk_state *walk_state)
{
	if (!acpi_gbl_enable_interpreter_slack)
		return;
	if (walk_state->implicit_return_obj) {
		acpi_ut_remove_reference(walk_state->implicit_return_obj);
		walk_state->implicit_return_obj = nullptr;
	}
}

} // extern "C"

extern "C" {

// Makes one operand in one of three ways: a name is looked up and its node pushed, a computed
// value is popped from the result stack, or a constant is built from the op.
acpi_status acpi_ds_create_operand(struct acpi_walk_state *walk_state, union acpi_parse_object *arg, u32 arg_index)
{
	u16 opcode = arg->common.aml_opcode;
	acpi_status status;

	// An op marked as in the stack was evaluated before, so its value is taken from the result
	// stack below instead of looking up the name.
	if (opcode == AML_INT_NAMEPATH_OP && arg->common.value.name && !(arg->common.flags & ACPI_PARSEOP_IN_STACK)) {
		char *path;
		u32 length;

		/* The name as the AML has it, read no further than the block. */
		status = acpi_ex_get_name_string(ACPI_TYPE_ANY, arg->common.aml, walk_state->parser_state.aml_end, &path,
						 &length);
		/* The op was made for a name: bytes that are none are bad AML. */
		if (status == AE_CTRL_PENDING)
			status = AE_AML_BAD_NAME;
		if (ACPI_FAILURE(status))
			return status;
		union acpi_parse_object *parent = arg->common.parent;
		const struct acpi_opcode_info *pinfo = parent ? acpi_ps_get_opcode_info(parent->common.aml_opcode)
							      : nullptr;
		u16 popc = parent ? parent->common.aml_opcode : 0;
		// Load mode is for parents that work on a namespace node, leaving out method calls,
		// regions and plain name paths, whose names are looked up in execute mode.
		u8 mode = pinfo && (pinfo->flags & AML_NSNODE) && popc != AML_INT_METHODCALL_OP &&
					  popc != AML_REGION_OP && popc != AML_INT_NAMEPATH_OP
				  ? ACPI_IMODE_LOAD_PASS2
				  : ACPI_IMODE_EXECUTE;
		struct acpi_namespace_node *node = nullptr;

		status = acpi_ns_lookup(walk_state->scope_info, path, ACPI_TYPE_ANY, mode,
					ACPI_NS_SEARCH_PARENT | ACPI_NS_DONT_OPEN_SCOPE, walk_state, &node);
		if (status == AE_NOT_FOUND) {
			if (popc == AML_COND_REF_OF_OP) {
				/* CondRefOf a missing name: the root, which it answers False for. */
				node = acpi_gbl_root_node;
				status = AE_OK;
			} else if (popc == AML_EXTERNAL_OP) {
				status = AE_AML_BAD_OPCODE;
			} else {
				status = AE_AML_NAME_NOT_FOUND;
			}
		}
		if (ACPI_FAILURE(status))
			acpi_ds_name_error("dsutils", __LINE__, walk_state, path, status);
		// Freed only now because the error report above still prints the path.
		kfree(path);
		if (ACPI_FAILURE(status))
			return status;
		return acpi_ds_obj_stack_push(node, walk_state);
	}
	/* An omitted optional target stands as Zero. */
	if (opcode == AML_INT_NAMEPATH_OP)
		opcode = AML_ZERO_OP;
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(opcode);

	if (info->object_type == ACPI_TYPE_INVALID)
		return AE_NOT_IMPLEMENTED;
	struct acpi_operand_object *obj = nullptr;

	// Ops that yield a value have already run and left it on the result stack; popping it moves
	// its reference to the operand.
	if ((info->flags & AML_HAS_RETVAL) || (arg->common.flags & ACPI_PARSEOP_IN_STACK)) {
		status = acpi_ds_result_pop(&obj, walk_state);
		if (ACPI_FAILURE(status)) {
			acpi_exception("dsutils", __LINE__, status, "Missing or null operand");
			return status;
		}
	} else {
		obj = acpi_ut_create_internal_object(info->object_type);
		if (!obj)
			return AE_NO_MEMORY;
		status = acpi_ds_init_object_from_op(walk_state, arg, opcode, &obj);
		if (ACPI_FAILURE(status)) {
			acpi_ut_remove_reference(obj);
			return status;
		}
	}
	status = acpi_ds_obj_stack_push(obj, walk_state);
	// The operand stack did not take the object, so its reference would be lost if not dropped
	// here.
	if (ACPI_FAILURE(status))
		acpi_ut_remove_reference(obj);
	return status;
}

acpi_status acpi_ds_create_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *first_arg)
{
	union acpi_parse_object *args[ACPI_OBJ_NUM_OPERANDS];
	// Operands already present stay below the new ones. With prev 1 and three arguments, slots 3,
	// 2 and 1 are filled in that order and the count ends at 4.
	u32 prev = walk_state->num_operands, count = 0;

	for (union acpi_parse_object *arg = first_arg; arg; arg = arg->common.next) {
		if (prev + count >= ACPI_OBJ_NUM_OPERANDS)
			return AE_BAD_DATA;
		args[count++] = arg;
	}
	/* Last first: earlier arguments' values lie deeper on the result
	 * stack, so they are popped last. */
	for (u32 i = count; i-- > 0;) {
		walk_state->operand_index = (u8)(prev + i);
		acpi_status status = acpi_ds_create_operand(walk_state, args[i], i);

		if (ACPI_FAILURE(status)) {
			// Slots are filled from the top down, so the count does not tell which are in use.
			// Everything from prev to the end is swept, and older operands are kept.
			for (u32 j = prev; j < ACPI_OBJ_NUM_OPERANDS; j++) {
				struct acpi_operand_object *obj = walk_state->operands[j];

				if (obj && obj->descriptor_type == ACPI_DESC_TYPE_OPERAND)
					acpi_ut_remove_reference(obj);
				walk_state->operands[j] = nullptr;
			}
			walk_state->num_operands = (u8)prev;
			walk_state->operand_index = (u8)prev;
			acpi_exception("dsutils", __LINE__, status, "While creating Arg %u", i);
			return status;
		}
	}
	walk_state->num_operands = (u8)(prev + count);
	// The index was left just above the lowest new slot, so it is moved back to the top for the
	// next push.
	walk_state->operand_index = walk_state->num_operands;
	return AE_OK;
}

} // extern "C"
