// The parse loop: one iteration per op, with the pass's callbacks called
// when an op is made (descending) and when its arguments are complete
// (ascending). Control statuses of the callbacks move the position;
// completed ops are deleted unless their parent still needs them. Every
// package end is checked against the block before the position moves.
#include "dispatch.h"

#include <korvu/sched.h>
#include <korvu/slab.h>

namespace {

/* Skips the package at the position: its end must lie in the block. */
acpi_status skip_package(struct acpi_parse_state *ps)
{
	u8 *start = ps->aml;
	u32 length = acpi_ps_get_next_package_length(ps);
	u8 *end = start + length;

	if (end > ps->aml_end || end < ps->aml)
		return AE_AML_PACKAGE_LIMIT;
	ps->aml = end;
	return AE_OK;
}

/* After an op closes: a complete scope gives its op back for closing. */
void pop_if_complete(struct acpi_walk_state *w, union acpi_parse_object **op)
{
	if (acpi_ps_has_completed_scope(&w->parser_state))
		acpi_ps_pop_scope(&w->parser_state, op, &w->arg_types, &w->arg_count);
	else
		*op = nullptr;
}

/* Closes a popped op: its ascending callback, whose control statuses
 * only move the position, then its deletion. A failure of the callback
 * is returned: a While that times out when a Continue closes it keeps
 * its control state, and going on would run the code after the loop
 * under that state (a Continue there jumping back to itself for ever). */
acpi_status close_with_callback(struct acpi_walk_state *w, union acpi_parse_object *op)
{
	acpi_status status = AE_OK;

	if (!op)
		return AE_OK;
	w->op = op;
	w->op_info = acpi_ps_get_opcode_info(op->common.aml_opcode);
	w->opcode = op->common.aml_opcode;
	if (w->ascending_callback)
		status = acpi_ps_next_parse_state(w, op, w->ascending_callback(w));
	acpi_status deleted = acpi_ps_complete_this_op(w, op);

	if (ACPI_FAILURE(deleted))
		return deleted;
	return (status & AE_CODE_MASK) == AE_CODE_CONTROL ? AE_OK : status;
}

/* An argument joins its op's list; what is read for an op that keeps no
 * arguments (a Comment's text, or an internal opcode's where a term
 * starts) has no one to hold it, so it goes at once. */
void append_or_drop(union acpi_parse_object *op, union acpi_parse_object *arg)
{
	if (arg && (acpi_ps_get_opcode_info(op->common.aml_opcode)->flags & AML_HAS_ARGS)) {
		acpi_ps_append_arg(op, arg);
		return;
	}
	while (arg) {
		union acpi_parse_object *next = arg->common.next;

		arg->common.next = nullptr;
		acpi_ps_delete_parse_tree(arg);
		arg = next;
	}
}

/* Whether a While's op is among the open scopes. */
bool while_open(struct acpi_parse_state *ps)
{
	for (struct acpi_pscope_state *sc = ps->scope; sc; sc = sc->next)
		if (sc->op && sc->op->common.aml_opcode == AML_WHILE_OP)
			return true;
	return false;
}

/* The control states of a loop that is no longer open, up to its own. */
void drop_loop_states(struct acpi_walk_state *w)
{
	while (union acpi_generic_state *cs = w->control_state) {
		bool loop = cs->control.opcode == AML_WHILE_OP;

		acpi_ut_delete_generic_state(acpi_ut_pop_generic_state(&w->control_state));
		if (loop)
			break;
	}
	w->aml_last_while = nullptr;
}

/* An op failed: every open op is closed without its callback. At
 * module level the load goes on after the failed term. */
acpi_status abandon_scopes(struct acpi_walk_state *walk_state, union acpi_parse_object **op, acpi_status status)
{
	struct acpi_parse_state *ps = &walk_state->parser_state;
	acpi_status s2;

	while (ps->scope && ps->scope->next) {
		acpi_ps_pop_scope(ps, op, &walk_state->arg_types, &walk_state->arg_count);
		if (!*op)
			continue;
		u16 opc = (*op)->common.aml_opcode;

		/* A region left half made goes from the namespace. Ops still
		 * open may name the same node (a second declaration of it
		 * nested in the first): they forget it, so it goes once. */
		if ((opc == AML_REGION_OP || opc == AML_DATA_REGION_OP) && (*op)->common.node) {
			struct acpi_namespace_node *gone = (*op)->common.node;

			for (struct acpi_pscope_state *sc = ps->scope; sc; sc = sc->next)
				if (sc->op && sc->op->common.node == gone)
					sc->op->common.node = nullptr;
			acpi_ns_delete_children(gone);
			acpi_ns_remove_node(gone);
			(*op)->common.node = nullptr;
		}
		s2 = acpi_ps_complete_this_op(walk_state, *op);
		if (ACPI_FAILURE(s2))
			return s2;
	}
	*op = nullptr;
	walk_state->prev_op = nullptr;
	walk_state->prev_arg_types = walk_state->arg_types;
	if (walk_state->parse_flags & ACPI_PARSE_MODULE_LEVEL) {
		/* The parse goes on: nothing may name the ops just deleted,
		 * nor may their Ifs and Whiles stay open (a Break after the
		 * failure jumped back to the end of a loop already closed). */
		walk_state->op = nullptr;
		/* Every op but the root is closed: so is every scope they
		 * opened, one of which may be the region just removed. */
		while (walk_state->scope_info && walk_state->scope_info->common.next)
			acpi_ds_scope_stack_pop(walk_state);
		while (walk_state->control_state)
			acpi_ut_delete_generic_state(acpi_ut_pop_generic_state(&walk_state->control_state));
		acpi_ds_result_release_all(walk_state);
		acpi_info("Ignoring error and continuing table load");
		return AE_OK;
	}
	return status;
}

/* A walk that fails at a call (refused, or failing in the callee) leaves
 * the term that made the call open; a method's walk has no root op to free
 * it with, so its outermost op goes here with the whole subtree. A table's
 * walk has one, which its owner frees. */
void free_open_term(struct acpi_walk_state *walk_state)
{
	union acpi_parse_object *op = nullptr;

	for (struct acpi_pscope_state *sc = walk_state->parser_state.scope; sc && !op; sc = sc->next)
		op = sc->op;
	if (!op)
		return;
	while (op->common.parent)
		op = op->common.parent;
	if (op != walk_state->parser_state.start_op)
		acpi_ps_delete_parse_tree(op);
	walk_state->method_call_op = walk_state->prev_op = nullptr;
}

} // namespace

extern "C" {

acpi_status acpi_ps_next_parse_state(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
				     acpi_status callback_status)
{
	struct acpi_parse_state *ps = &walk_state->parser_state;
	acpi_status status = AE_CTRL_PENDING;

	/* Break, Continue and a pending While go back to a While's start:
	 * with none open the AML is malformed. */
	if ((callback_status == AE_CTRL_BREAK || callback_status == AE_CTRL_CONTINUE ||
	     callback_status == AE_CTRL_PENDING) &&
	    !walk_state->aml_last_while)
		return AE_AML_NO_WHILE;
	switch (callback_status) {
	case AE_CTRL_TERMINATE:
		ps->aml = ps->aml_end;
		return AE_CTRL_TERMINATE;
	case AE_CTRL_BREAK:
	case AE_CTRL_CONTINUE:
		/* The loop's op must still be open: a loop whose op was given
		 * up with a failure leaves no state behind it, or a Break or
		 * Continue after it jumps back for ever (module-level code goes
		 * on after a failed term). */
		if (!while_open(ps)) {
			drop_loop_states(walk_state);
			return AE_AML_NO_WHILE;
		}
		ps->aml = walk_state->aml_last_while;
		if (callback_status == AE_CTRL_CONTINUE)
			return AE_CTRL_CONTINUE;
		if (walk_state->control_state)
			walk_state->control_state->common.value = false;
		return AE_CTRL_BREAK;
	case AE_CTRL_PENDING:
		ps->aml = walk_state->aml_last_while;
		return AE_CTRL_PENDING;
	case AE_CTRL_TRUE:
		/* The Else is skipped whole: none of its arguments is read. */
		walk_state->arg_types = 0;
		status = skip_package(ps);
		return ACPI_FAILURE(status) ? status : AE_CTRL_PENDING;
	case AE_CTRL_FALSE:
		ps->aml = ps->scope ? ps->scope->pkg_end : ps->aml_end;
		if (walk_state->control_state)
			walk_state->control_state->common.value = false;
		return AE_CTRL_END;
	case AE_CTRL_TRANSFER: {
		union acpi_parse_object *name = op ? op->common.value.arg : nullptr;

		walk_state->prev_op = op;
		walk_state->method_call_op = op;
		walk_state->method_call_node = name ? name->common.node : nullptr;
		walk_state->return_used = acpi_ds_is_result_used(op, walk_state);
		return AE_CTRL_TRANSFER;
	}
	default:
		if ((callback_status & AE_CODE_MASK) == AE_CODE_CONTROL)
			return AE_OK;
		return callback_status;
	}
}

acpi_status acpi_ps_complete_this_op(struct acpi_walk_state *walk_state, union acpi_parse_object *op)
{
	if (!op || !(walk_state->parse_flags & ACPI_PARSE_DELETE_TREE))
		return AE_OK;
	/* An argument stays with its parent, which deletes it; one with no
	 * parent (a term of a method's body, whose walk has no root op) is
	 * nobody's and goes now. */
	if (walk_state->op_info && walk_state->op_info->op_class == AML_CLASS_ARGUMENT && op->common.parent)
		return AE_OK;
	/* The walk's current op goes with its tree. */
	for (union acpi_parse_object *o = walk_state->op; o; o = o->common.parent)
		if (o == op) {
			walk_state->op = nullptr;
			break;
		}
	union acpi_parse_object *parent = op->common.parent, *replacement = nullptr;
	bool no_memory = false;

	if (parent) {
		const struct acpi_opcode_info *pinfo = acpi_ps_get_opcode_info(parent->common.aml_opcode);
		u16 popc = parent->common.aml_opcode, opc = op->common.aml_opcode;
		bool placeholder = false, copy = false;

		switch (pinfo->op_class) {
		case AML_CLASS_CONTROL:
			break;
		case AML_CLASS_CREATE:
			placeholder = true;
			break;
		case AML_CLASS_NAMED_OBJECT:
			if (popc == AML_REGION_OP || popc == AML_DATA_REGION_OP || popc == AML_BUFFER_OP ||
			    popc == AML_PACKAGE_OP || popc == AML_BANK_FIELD_OP || popc == AML_VAR_PACKAGE_OP)
				placeholder = true;
			else if (popc == AML_NAME_OP && walk_state->pass_number <= ACPI_DS_LOAD_PASS2 &&
				 (opc == AML_BUFFER_OP || opc == AML_PACKAGE_OP || opc == AML_VAR_PACKAGE_OP))
				copy = true;
			break;
		default:
			placeholder = true;
			break;
		}
		if (placeholder || copy) {
			replacement = acpi_ps_alloc_op(copy ? opc : (u16)AML_INT_RETURN_VALUE_OP, op->common.aml);
			if (!replacement) {
				no_memory = true;
			} else if (copy) {
				replacement->named.data = op->named.data;
				replacement->named.length = op->named.length;
			}
		}
		/* The replacement takes the op's place among its siblings. */
		union acpi_parse_object **link = &parent->common.value.arg;

		while (*link && *link != op)
			link = &(*link)->common.next;
		if (*link) {
			if (replacement) {
				replacement->common.parent = parent;
				replacement->common.node = op->common.node;
				replacement->common.next = op->common.next;
				*link = replacement;
			} else {
				*link = op->common.next;
				parent->common.arg_list_length--;
			}
		} else if (replacement) {
			acpi_ps_free_op(replacement);
		}
		op->common.next = nullptr;
	}
	acpi_ps_delete_parse_tree(op);
	return no_memory ? AE_NO_MEMORY : AE_OK;
}

acpi_status acpi_ps_complete_op(struct acpi_walk_state *walk_state, union acpi_parse_object **op, acpi_status status)
{
	struct acpi_parse_state *ps = &walk_state->parser_state;

	if (ps->scope && ps->scope->arg_count)
		ps->scope->arg_count--;
	acpi_status s2 = acpi_ps_complete_this_op(walk_state, *op);

	if (ACPI_FAILURE(s2))
		return s2;
	*op = nullptr;
	switch (status) {
	case AE_OK:
		break;
	case AE_CTRL_TRANSFER:
		walk_state->prev_op = nullptr;
		walk_state->prev_arg_types = walk_state->arg_types;
		return AE_CTRL_TRANSFER;
	case AE_CTRL_END:
		acpi_ps_pop_scope(ps, op, &walk_state->arg_types, &walk_state->arg_count);
		s2 = close_with_callback(walk_state, *op);
		*op = nullptr;
		if (ACPI_FAILURE(s2))
			return abandon_scopes(walk_state, op, s2);
		break;
	case AE_CTRL_BREAK:
	case AE_CTRL_CONTINUE:
		while (ps->scope && ps->scope->next) {
			acpi_ps_pop_scope(ps, op, &walk_state->arg_types, &walk_state->arg_count);
			if (*op && (*op)->common.aml_opcode == AML_WHILE_OP)
				break;
			s2 = acpi_ps_complete_this_op(walk_state, *op);
			if (ACPI_FAILURE(s2))
				return s2;
			*op = nullptr;
		}
		s2 = close_with_callback(walk_state, *op);
		*op = nullptr;
		if (ACPI_FAILURE(s2))
			return abandon_scopes(walk_state, op, s2);
		break;
	case AE_CTRL_TERMINATE:
		while (ps->scope && ps->scope->next) {
			acpi_ps_pop_scope(ps, op, &walk_state->arg_types, &walk_state->arg_count);
			if (*op) {
				s2 = acpi_ps_complete_this_op(walk_state, *op);
				if (ACPI_FAILURE(s2))
					return s2;
				acpi_ut_delete_generic_state(acpi_ut_pop_generic_state(&walk_state->control_state));
			}
		}
		*op = nullptr;
		return AE_OK;
	default:
		return abandon_scopes(walk_state, op, status);
	}
	pop_if_complete(walk_state, op);
	return AE_OK;
}

acpi_status acpi_ps_complete_final_op(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
				      acpi_status status)
{
	struct acpi_parse_state *ps = &walk_state->parser_state;
	acpi_status kept = status;
	bool callbacks = ACPI_SUCCESS(status);

	do {
		if (op) {
			if (callbacks && walk_state->ascending_callback) {
				walk_state->op = op;
				walk_state->op_info = acpi_ps_get_opcode_info(op->common.aml_opcode);
				walk_state->opcode = op->common.aml_opcode;
				acpi_status s = acpi_ps_next_parse_state(walk_state, op,
									 walk_state->ascending_callback(walk_state));

				if (s == AE_CTRL_PENDING) {
					s = acpi_ps_complete_op(walk_state, &op, AE_OK);
					if (ACPI_FAILURE(s))
						return s;
					continue;
				}
				if (ACPI_FAILURE(s)) {
					kept = s;
					callbacks = false;
				}
			}
			acpi_status s = acpi_ps_complete_this_op(walk_state, op);

			if (ACPI_FAILURE(s) && (ACPI_SUCCESS(kept) || kept == AE_CTRL_TERMINATE))
				kept = s;
		}
		acpi_ps_pop_scope(ps, &op, &walk_state->arg_types, &walk_state->arg_count);
	} while (op);
	return kept;
}

acpi_status acpi_ps_build_named_op(struct acpi_walk_state *walk_state, u8 *aml_op_start,
				   union acpi_parse_object *unnamed_op, union acpi_parse_object **op)
{
	struct acpi_parse_state *ps = &walk_state->parser_state;
	acpi_status status = AE_OK;

	unnamed_op->common.value.arg = nullptr;
	unnamed_op->common.arg_list_length = 0;
	unnamed_op->common.aml_opcode = walk_state->opcode;
	while (GET_CURRENT_ARG_TYPE(walk_state->arg_types) && GET_CURRENT_ARG_TYPE(walk_state->arg_types) != ARGP_NAME) {
		union acpi_parse_object *arg = nullptr;

		walk_state->arg_count = 0;
		status = acpi_ps_get_next_arg(walk_state, ps, GET_CURRENT_ARG_TYPE(walk_state->arg_types), &arg);
		if (ACPI_FAILURE(status))
			return status;
		append_or_drop(unnamed_op, arg);
		INCREMENT_ARG_LIST(walk_state->arg_types);
	}
	if (!GET_CURRENT_ARG_TYPE(walk_state->arg_types))
		return AE_AML_NO_OPERAND;
	INCREMENT_ARG_LIST(walk_state->arg_types);
	walk_state->op = nullptr;
	status = walk_state->descending_callback(walk_state, op);
	if (ACPI_FAILURE(status)) {
		if (status != AE_CTRL_TERMINATE)
			acpi_exception("psobject", __LINE__, status, "During name lookup/catalog");
		return status;
	}
	if (!*op)
		return AE_CTRL_PARSE_CONTINUE;
	status = acpi_ps_next_parse_state(walk_state, *op, status);
	if (ACPI_FAILURE(status))
		return status == AE_CTRL_PENDING ? AE_CTRL_PARSE_PENDING : status;
	/* The arguments before the name move to the named op. */
	union acpi_parse_object *args = unnamed_op->common.value.arg;

	unnamed_op->common.value.arg = nullptr;
	unnamed_op->common.arg_list_length = 0;
	acpi_ps_append_arg(*op, args);
	if ((*op)->common.aml_opcode == AML_REGION_OP || (*op)->common.aml_opcode == AML_DATA_REGION_OP) {
		(*op)->named.data = aml_op_start;
		(*op)->named.length = 0;
	}
	return AE_OK;
}

acpi_status acpi_ps_create_op(struct acpi_walk_state *walk_state, u8 *aml_op_start, union acpi_parse_object **new_op)
{
	struct acpi_parse_state *ps = &walk_state->parser_state;
	acpi_status status = AE_OK;

	walk_state->aml = ps->aml;
	walk_state->opcode = acpi_ps_peek_opcode(ps);
	walk_state->op_info = acpi_ps_get_opcode_info(walk_state->opcode);
	switch (walk_state->op_info->op_class) {
	case AML_CLASS_ASCII:
	case AML_CLASS_PREFIX:
		walk_state->opcode = AML_INT_NAMEPATH_OP;
		walk_state->arg_types = ARGP_NAMESTRING;
		break;
	case AML_CLASS_UNKNOWN:
		if (walk_state->pass_number == ACPI_DS_LOAD_PASS2)
			acpi_error("psobject", __LINE__, "Unknown opcode 0x%.2X at table offset 0x%.4X, ignoring",
				   walk_state->opcode,
				   (u32)(ps->aml - ps->aml_start + sizeof(struct acpi_table_header)));
		/* The unknown value of a lone trailing prefix skips one byte. */
		ps->aml += walk_state->opcode > 0xff && walk_state->opcode != 0xffff ? 2 : 1;
		if (ps->aml > ps->aml_end)
			ps->aml = ps->aml_end;
		return AE_CTRL_PARSE_CONTINUE;
	default:
		ps->aml += acpi_ps_get_opcode_size(walk_state->opcode);
		walk_state->arg_types = walk_state->op_info->parse_args;
		break;
	}
	union acpi_parse_object *op = acpi_ps_alloc_op(walk_state->opcode, aml_op_start);

	if (!op)
		return AE_NO_MEMORY;
	if (walk_state->op_info->flags & AML_NAMED) {
		union acpi_parse_object *named = nullptr;

		status = acpi_ps_build_named_op(walk_state, aml_op_start, op, &named);
		/* Arguments read before a failure stay with the unnamed op. */
		acpi_ps_delete_parse_tree(op);
		if (ACPI_FAILURE(status))
			return status;
		*new_op = named;
		return AE_OK;
	}
	if ((walk_state->op_info->flags & AML_CREATE) || walk_state->opcode == AML_BANK_FIELD_OP) {
		op->named.data = aml_op_start;
		op->named.length = 0;
	}
	union acpi_parse_object *parent = acpi_ps_get_parent_scope(ps);

	acpi_ps_append_arg(parent, op);
	if (parent) {
		const struct acpi_opcode_info *pinfo = acpi_ps_get_opcode_info(parent->common.aml_opcode);

		if (((pinfo->flags & AML_HAS_TARGET) &&
		     parent->common.arg_list_length > acpi_ps_get_argument_count(pinfo->type)) ||
		    parent->common.aml_opcode == AML_INCREMENT_OP || parent->common.aml_opcode == AML_DECREMENT_OP)
			op->common.flags |= ACPI_PARSEOP_TARGET;
	}
	if (walk_state->descending_callback) {
		walk_state->op = *new_op = op;
		status = walk_state->descending_callback(walk_state, &op);
		status = acpi_ps_next_parse_state(walk_state, op, status);
		if (status == AE_CTRL_PENDING)
			status = AE_CTRL_PARSE_PENDING;
	}
	*new_op = op;
	return status;
}

acpi_status acpi_ps_parse_loop(struct acpi_walk_state *walk_state)
{
	struct acpi_parse_state *ps = &walk_state->parser_state;
	union acpi_parse_object *op = nullptr;
	acpi_status status = AE_OK;

	if (!walk_state->descending_callback)
		return AE_BAD_PARAMETER;
	walk_state->arg_types = 0;
	if (walk_state->walk_type & ACPI_WALK_METHOD_RESTART) {
		/* A method call returned: pick up where the caller stopped. */
		if (acpi_ps_has_completed_scope(ps)) {
			acpi_ps_pop_scope(ps, &op, &walk_state->arg_types, &walk_state->arg_count);
		} else if (walk_state->prev_op) {
			op = walk_state->prev_op;
			walk_state->arg_types = walk_state->prev_arg_types;
		}
	}
	while (ps->aml < ps->aml_end || op) {
		u8 *aml_op_start = ps->aml;

		if (!op) {
			status = acpi_ps_create_op(walk_state, aml_op_start, &op);
			if (ACPI_FAILURE(status)) {
				if ((walk_state->parse_flags & ACPI_PARSE_MODULE_LEVEL) &&
				    (status == AE_ALREADY_EXISTS || status == AE_NOT_FOUND))
					status = AE_OK;
				if (status == AE_CTRL_PARSE_CONTINUE) {
					/* An opcode skipped: nothing failed, even at the block's end. */
					op = nullptr;
					status = AE_OK;
					continue;
				}
				if (status == AE_CTRL_PARSE_PENDING)
					status = AE_OK;
				if (status == AE_CTRL_TERMINATE)
					return status;
				if (ACPI_FAILURE(status)) {
					u16 failed = walk_state->opcode;

					op = nullptr;
					status = acpi_ps_complete_op(walk_state, &op, status);
					if (ACPI_FAILURE(status))
						return status;
					if (acpi_ns_opens_scope(walk_state->op_info->object_type)) {
						acpi_info("Skipping parse of AML opcode: %s (0x%4.4X)",
							  acpi_ps_get_opcode_name(failed), failed);
						ps->aml = walk_state->aml + acpi_ps_get_opcode_size(failed);
						if (ps->aml > ps->aml_end)
							ps->aml = ps->aml_end;
						status = skip_package(ps);
						if (ACPI_FAILURE(status))
							return status;
					}
				}
				continue;
			}
			if (!op)
				continue;
			op->common.aml = walk_state->aml;
		}
		walk_state->arg_count = 0;
		if (walk_state->arg_types) {
			switch (op->common.aml_opcode) {
			case AML_BYTE_OP:
			case AML_WORD_OP:
			case AML_DWORD_OP:
			case AML_STRING_OP:
			case AML_QWORD_OP:
				acpi_ps_get_next_simple_arg(ps, GET_CURRENT_ARG_TYPE(walk_state->arg_types), op);
				break;
			case AML_INT_NAMEPATH_OP:
				status = acpi_ps_get_next_namepath(walk_state, ps, op, true);
				walk_state->arg_types = 0;
				break;
			default:
				while (GET_CURRENT_ARG_TYPE(walk_state->arg_types) && !walk_state->arg_count) {
					union acpi_parse_object *arg = nullptr;

					walk_state->aml = ps->aml;
					status = acpi_ps_get_next_arg(walk_state, ps,
								      GET_CURRENT_ARG_TYPE(walk_state->arg_types), &arg);
					if (ACPI_FAILURE(status))
						break;
					append_or_drop(op, arg);
					INCREMENT_ARG_LIST(walk_state->arg_types);
				}
				if (ACPI_FAILURE(status))
					break;
				switch (op->common.aml_opcode) {
				case AML_METHOD_OP:
					/* The body is parsed when the method runs. A package
					 * too short for the name and flags has none. */
					if (ps->pkg_end < ps->aml) {
						status = AE_AML_PACKAGE_LIMIT;
						break;
					}
					op->named.data = ps->aml;
					op->named.length = (u32)(ps->pkg_end - ps->aml);
					ps->aml = ps->pkg_end;
					walk_state->arg_count = 0;
					break;
				case AML_BUFFER_OP:
				case AML_PACKAGE_OP:
				case AML_VAR_PACKAGE_OP:
					/* A Package's element count is inside its package:
					 * one that ends before the count has none. */
					if (op->common.aml_opcode == AML_PACKAGE_OP && ps->pkg_end < ps->aml) {
						status = AE_AML_PACKAGE_LIMIT;
						break;
					}
					if (op->common.parent && op->common.parent->common.aml_opcode == AML_NAME_OP &&
					    walk_state->pass_number <= ACPI_DS_LOAD_PASS2) {
						op->named.data = aml_op_start;
						op->named.length = (u32)(ps->pkg_end - aml_op_start);
						ps->aml = ps->pkg_end;
						walk_state->arg_count = 0;
					}
					break;
				case AML_WHILE_OP:
					if (walk_state->control_state)
						walk_state->control_state->control.package_end = ps->pkg_end;
					break;
				}
				break;
			}
		}
		if (ACPI_FAILURE(status)) {
			status = acpi_ps_complete_op(walk_state, &op, status);
			if (ACPI_FAILURE(status))
				return status;
			union acpi_generic_state *cs = walk_state->control_state;

			if (cs && (cs->control.opcode == AML_IF_OP || cs->control.opcode == AML_WHILE_OP)) {
				ps->aml = (u8 *)cs->control.predicate_start + 1;
				status = skip_package(ps);
				if (ACPI_FAILURE(status))
					return status;
				acpi_error("psloop", __LINE__, "Skipping While/If block");
				if (ps->aml < ps->aml_end && *ps->aml == AML_ELSE_OP) {
					acpi_error("psloop", __LINE__, "Skipping Else block");
					ps->aml++;
					status = skip_package(ps);
					if (ACPI_FAILURE(status))
						return status;
				}
				acpi_ut_delete_generic_state(acpi_ut_pop_generic_state(&walk_state->control_state));
			}
			op = nullptr;
			status = AE_OK;
			continue;
		}
		if (walk_state->arg_count) {
			status = acpi_ps_push_scope(ps, op, walk_state->arg_types, walk_state->arg_count);
			if (ACPI_FAILURE(status)) {
				status = acpi_ps_complete_op(walk_state, &op, status);
				if (ACPI_FAILURE(status))
					return status;
			}
			op = nullptr;
			continue;
		}
		walk_state->op_info = acpi_ps_get_opcode_info(op->common.aml_opcode);
		if (((walk_state->op_info->flags & AML_NAMED) &&
		     (op->common.aml_opcode == AML_REGION_OP || op->common.aml_opcode == AML_DATA_REGION_OP)) ||
		    (walk_state->op_info->flags & AML_CREATE) || op->common.aml_opcode == AML_BANK_FIELD_OP)
			op->named.length = (u32)(ps->aml - op->named.data);
		if (walk_state->ascending_callback) {
			walk_state->op = op;
			walk_state->opcode = op->common.aml_opcode;
			status = walk_state->ascending_callback(walk_state);
			status = acpi_ps_next_parse_state(walk_state, op, status);
			if (status == AE_CTRL_PENDING)
				status = AE_OK;
			else if ((walk_state->parse_flags & ACPI_PARSE_MODULE_LEVEL) &&
				 ((status & AE_CODE_MASK) == AE_CODE_AML || status == AE_ALREADY_EXISTS ||
				  status == AE_NOT_FOUND))
				status = AE_OK;
		}
		status = acpi_ps_complete_op(walk_state, &op, status);
		if (ACPI_FAILURE(status))
			return status;
	}
	return acpi_ps_complete_final_op(walk_state, op, status);
}

acpi_status acpi_ps_parse_aml(struct acpi_walk_state *walk_state)
{
	if (!walk_state->parser_state.aml)
		return AE_BAD_ADDRESS;
	/* A method run comes with its evaluation's thread; a load pass gets
	 * one of its own. */
	struct acpi_thread_state own = {}, *thread = walk_state->thread;
	struct acpi_thread_state *saved = acpi_gbl_current_walk_list;

	if (!thread) {
		thread = &own;
		own.thread_id = (u64)(unsigned long)current;
		if (walk_state->method_desc && walk_state->walk_type & ACPI_WALK_METHOD)
			own.current_sync_level = walk_state->method_desc->method.sync_level;
		walk_state->thread = thread;
	}
	struct acpi_walk_state *saved_list = thread->walk_state_list;

	thread->walk_state_list = nullptr;
	acpi_ds_push_walk_state(walk_state, thread);
	acpi_gbl_current_walk_list = thread;
	acpi_status status = AE_OK;

	while ((walk_state = acpi_ds_get_current_walk_state(thread))) {
		if (ACPI_SUCCESS(status)) {
			status = acpi_ps_parse_loop(walk_state);
			/* Only a walk stopped at a call keeps its term open. */
			if (status != AE_CTRL_TRANSFER)
				walk_state->method_call_op = nullptr;
		}
		if (walk_state->method_pathname && walk_state->method_is_nested) {
			kfree(walk_state->method_pathname);
			walk_state->method_pathname = nullptr;
			walk_state->method_is_nested = false;
		}
		if (status == AE_CTRL_TRANSFER) {
			/* The callee's walk goes on top; the caller waits. */
			status = acpi_ds_call_control_method(thread, walk_state, nullptr);
			if (status == AE_CTRL_TERMINATE) {
				walk_state->walk_type |= ACPI_WALK_METHOD_RESTART;
				status = AE_OK;
				continue;
			}
			if (ACPI_SUCCESS(status))
				continue;
		}
		if (status == AE_CTRL_TERMINATE)
			status = AE_OK;
		walk_state = acpi_ds_pop_walk_state(thread);
		if (ACPI_FAILURE(status) && walk_state->method_call_op)
			free_open_term(walk_state);
		acpi_ds_scope_stack_clear(walk_state);
		acpi_ps_cleanup_scope(&walk_state->parser_state);
		struct acpi_operand_object *value =
			walk_state->implicit_return_obj ? walk_state->implicit_return_obj : walk_state->return_desc;

		/* A reference to the walk's own local or argument would outlive
		 * it: such a value is dropped. */
		if (value && value == walk_state->return_desc && value->type == ACPI_TYPE_LOCAL_REFERENCE &&
		    value->reference.ref_class == ACPI_REFCLASS_REFOF &&
		    ((value->reference.node >= walk_state->arguments &&
		      value->reference.node <= &walk_state->arguments[ACPI_METHOD_MAX_ARG]) ||
		     (value->reference.node >= walk_state->local_variables &&
		      value->reference.node <= &walk_state->local_variables[ACPI_METHOD_MAX_LOCAL]))) {
			acpi_ut_remove_reference(value);
			walk_state->return_desc = value = nullptr;
		}

		if (walk_state->implicit_return_obj && walk_state->return_desc)
			acpi_ut_remove_reference(walk_state->return_desc);
		walk_state->implicit_return_obj = walk_state->return_desc = nullptr;
		if (walk_state->pass_number == ACPI_DS_EXECUTE && (walk_state->walk_type & ACPI_WALK_METHOD) &&
		    (walk_state->parse_flags & ACPI_PARSE_MODULE_LEVEL)) {
			/* A table's code: what it made stays, under the table's owner. */
			acpi_ds_method_data_delete_all(walk_state);
		} else if (walk_state->pass_number == ACPI_DS_EXECUTE && (walk_state->walk_type & ACPI_WALK_METHOD)) {
			/* The invocation ends: its locals, its names, its admission. */
			acpi_ds_method_data_delete_all(walk_state);
			if (walk_state->owner_id) {
				acpi_ns_delete_namespace_by_owner(walk_state->owner_id);
				acpi_ut_release_owner_id(&walk_state->owner_id);
			}
			if (status == AE_ALREADY_EXISTS && walk_state->method_desc &&
			    !(walk_state->method_desc->method.info_flags & ACPI_METHOD_SERIALIZED))
				walk_state->method_desc->method.info_flags |= ACPI_METHOD_SERIALIZED_PENDING;
			acpi_ds_leave_method(walk_state->method_node, walk_state->method_desc, thread, walk_state);
		}
		struct acpi_walk_state *caller = acpi_ds_get_current_walk_state(thread);

		if (walk_state->caller_return_desc) {
			*walk_state->caller_return_desc = ACPI_SUCCESS(status) ? value : nullptr;
			if (ACPI_FAILURE(status) && value)
				acpi_ut_remove_reference(value);
		} else if (caller && ACPI_SUCCESS(status)) {
			/* The caller goes on from the call with the value. */
			caller->walk_type |= ACPI_WALK_METHOD_RESTART;
			status = acpi_ds_restart_control_method(caller, value);
		} else if (value) {
			acpi_ut_remove_reference(value);
		}
		acpi_ds_result_release_all(walk_state);
		acpi_ds_delete_walk_state(walk_state);
	}
	if (thread == &own)
		acpi_ex_release_all_mutexes(&own);
	thread->walk_state_list = saved_list;
	acpi_gbl_current_walk_list = saved;
	return status;
}

} // extern "C"
