// The operators by class, over a walk's operand stack: resolved values
// in operands[0..], the operator's value left in result_obj. The walk-
// state parser evaluates expressions in declarations with them; stores
// to a written target, and the operators that wait, load or call, stay
// with the one-pass executor, which answers them for now (AE_SUPPORT
// here, so that the caller hands the term to it).
#include "dispatch.h"

#include <korvu/acpi.h>

namespace {

/* A target the operator need not write: omitted (Zero) or absent. */
bool omitted_target(struct acpi_walk_state *w, u32 index)
{
	struct acpi_operand_object *t = index < w->num_operands ? w->operands[index] : nullptr;

	return !t || (t->descriptor_type == ACPI_DESC_TYPE_OPERAND && t->type == ACPI_TYPE_INTEGER && !t->integer &&
		      (t->flags & AOPOBJ_AML_CONSTANT));
}

acpi_status integer_operand(struct acpi_walk_state *w, u32 index, u64 *value)
{
	struct acpi_operand_object *o = index < w->num_operands ? w->operands[index] : nullptr;

	if (!o || o->descriptor_type != ACPI_DESC_TYPE_OPERAND)
		return AE_AML_NO_OPERAND;
	if (o->type == ACPI_TYPE_INTEGER) {
		*value = o->integer;
		return AE_OK;
	}
	struct acpi_operand_object *conv;
	acpi_status status = acpi_ex_convert_to_integer(o, &conv, 1);

	if (ACPI_FAILURE(status))
		return status;
	*value = conv->integer;
	acpi_ut_remove_reference(conv);
	return AE_OK;
}

/* The operator's value as a new Integer, cut for revision-1 tables. */
acpi_status integer_result(struct acpi_walk_state *w, u64 value)
{
	struct acpi_operand_object *r = acpi_ut_create_integer_object(value);

	if (!r)
		return AE_NO_MEMORY;
	acpi_ex_truncate_for32bit_table(r);
	w->result_obj = r;
	return AE_OK;
}

acpi_status unknown(const char *module, u16 opcode)
{
	acpi_error(module, __LINE__, "Unknown AML opcode 0x%X", opcode);
	return AE_AML_BAD_OPCODE;
}

} // namespace

extern "C" {

acpi_status acpi_ex_opcode_0A_0T_1R(struct acpi_walk_state *walk_state)
{
	if (walk_state->opcode != AML_TIMER_OP)
		return unknown("exoparg1", walk_state->opcode);
	return integer_result(walk_state, acpi_os_get_timer());
}

acpi_status acpi_ex_opcode_1A_0T_1R(struct acpi_walk_state *walk_state)
{
	u64 v;
	acpi_status status;

	switch (walk_state->opcode) {
	case AML_LNOT_OP:
		status = integer_operand(walk_state, 0, &v);
		return ACPI_FAILURE(status) ? status : integer_result(walk_state, v ? 0 : ~0ULL);
	case AML_INCREMENT_OP:
	case AML_DECREMENT_OP:
	case AML_OBJECT_TYPE_OP:
	case AML_SIZE_OF_OP:
	case AML_REF_OF_OP:
	case AML_DEREF_OF_OP:
		/* They act on the operand's object, not on a value. */
		return AE_SUPPORT;
	default:
		return unknown("exoparg1", walk_state->opcode);
	}
}

acpi_status acpi_ex_opcode_1A_1T_1R(struct acpi_walk_state *walk_state)
{
	u16 opcode = walk_state->opcode;
	u64 a, r = 0;

	switch (opcode) {
	case AML_NOT_OP:
	case AML_FIND_SET_LEFT_BIT_OP:
	case AML_FIND_SET_RIGHT_BIT_OP:
	case AML_FROM_BCD_OP:
	case AML_TO_BCD_OP:
		break;
	case AML_LOAD_OP:
	case AML_COND_REF_OF_OP:
	case AML_STORE_OP:
	case AML_COPY_OBJECT_OP:
	case AML_TO_DECIMAL_STRING_OP:
	case AML_TO_HEX_STRING_OP:
	case AML_TO_BUFFER_OP:
	case AML_TO_INTEGER_OP:
		return AE_SUPPORT;
	default:
		return unknown("exoparg1", opcode);
	}
	if (!omitted_target(walk_state, 1))
		return AE_SUPPORT;
	acpi_status status = integer_operand(walk_state, 0, &a);

	if (ACPI_FAILURE(status))
		return status;
	status = acpi_ex_do_integer_op(opcode, a, &r);
	if (ACPI_FAILURE(status))
		return status;
	return integer_result(walk_state, r);
}

acpi_status acpi_ex_opcode_2A_0T_1R(struct acpi_walk_state *walk_state)
{
	u16 opcode = walk_state->opcode;
	u8 r = 0;
	acpi_status status;

	switch (opcode) {
	case AML_LAND_OP:
	case AML_LOR_OP: {
		u64 a, b;

		status = integer_operand(walk_state, 0, &a);
		if (ACPI_SUCCESS(status))
			status = integer_operand(walk_state, 1, &b);
		if (ACPI_SUCCESS(status))
			status = acpi_ex_do_logical_numeric_op(opcode, a, b, &r);
		break;
	}
	case AML_LEQUAL_OP:
	case AML_LGREATER_OP:
	case AML_LLESS_OP:
		if (walk_state->num_operands < 2)
			return AE_AML_NO_OPERAND;
		status = acpi_ex_do_logical_op(opcode, walk_state->operands[0], walk_state->operands[1], &r);
		break;
	case AML_ACQUIRE_OP:
	case AML_WAIT_OP:
		return AE_SUPPORT;
	default:
		return unknown("exoparg2", opcode);
	}
	if (ACPI_FAILURE(status))
		return status;
	return integer_result(walk_state, r ? ~0ULL : 0);
}

acpi_status acpi_ex_opcode_2A_1T_1R(struct acpi_walk_state *walk_state)
{
	u16 opcode = walk_state->opcode;
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(opcode);

	if (!(info->flags & AML_MATH) && opcode != AML_MOD_OP) {
		switch (opcode) {
		case AML_CONCAT_OP:
		case AML_TO_STRING_OP:
		case AML_CONCAT_RES_OP:
		case AML_INDEX_OP:
			return AE_SUPPORT;
		default:
			return unknown("exoparg2", opcode);
		}
	}
	if (!omitted_target(walk_state, 2))
		return AE_SUPPORT;
	u64 a, b, r;
	acpi_status status = integer_operand(walk_state, 0, &a);

	if (ACPI_SUCCESS(status))
		status = integer_operand(walk_state, 1, &b);
	if (ACPI_FAILURE(status))
		return status;
	if (opcode == AML_MOD_OP) {
		u64 q;

		status = acpi_ut_divide(a, b, &q, &r);
		if (ACPI_FAILURE(status))
			return status;
	} else {
		r = acpi_ex_do_math_op(opcode, a, b);
	}
	return integer_result(walk_state, r);
}

acpi_status acpi_ex_opcode_2A_2T_1R(struct acpi_walk_state *walk_state)
{
	if (walk_state->opcode != AML_DIVIDE_OP)
		return unknown("exoparg2", walk_state->opcode);
	if (!omitted_target(walk_state, 2) || !omitted_target(walk_state, 3))
		return AE_SUPPORT;
	u64 a, b, q, r;
	acpi_status status = integer_operand(walk_state, 0, &a);

	if (ACPI_SUCCESS(status))
		status = integer_operand(walk_state, 1, &b);
	if (ACPI_SUCCESS(status))
		status = acpi_ut_divide(a, b, &q, &r);
	if (ACPI_FAILURE(status))
		return status;
	return integer_result(walk_state, q);
}

acpi_status acpi_ex_opcode_3A_0T_0R(struct acpi_walk_state *walk_state)
{
	if (walk_state->opcode != AML_FATAL_OP)
		return unknown("exoparg3", walk_state->opcode);
	u64 type, code, arg;
	acpi_status status = integer_operand(walk_state, 0, &type);

	if (ACPI_SUCCESS(status))
		status = integer_operand(walk_state, 1, &code);
	if (ACPI_SUCCESS(status))
		status = integer_operand(walk_state, 2, &arg);
	if (ACPI_FAILURE(status))
		return status;
	acpi_bios_error("exoparg3", __LINE__, "Fatal ACPI BIOS error (Type 0x%X Code 0x%X Arg 0x%X)\n", (u32)type,
			(u32)code, (u32)arg);
	return AE_ERROR;
}

} // extern "C"
