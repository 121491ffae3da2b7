// The arithmetic, logic and comparison routines the operators of the
// execute pass compute with, and the joining of resource templates.
#include "dispatch.h"
#include "executor.h"

#include <korvu/slab.h>
#include <korvu/string.h>

namespace {


/* Compares a with b converted to a's type: <0, 0 or >0 in *cmp. */
acpi_status compare(struct acpi_operand_object *a, struct acpi_operand_object *b, int *cmp)
{
	struct acpi_operand_object *conv;
	acpi_status status;

	switch (a->type) {
	case ACPI_TYPE_INTEGER:
		status = acpi_ex_convert_to_integer(b, &conv, 1);
		break;
	case ACPI_TYPE_STRING:
		status = acpi_ex_convert_to_string(b, &conv, ACPI_IMPLICIT_CONVERT_HEX);
		break;
	case ACPI_TYPE_BUFFER:
		status = acpi_ex_convert_to_buffer(b, &conv);
		break;
	default:
		return AE_AML_OPERAND_TYPE;
	}
	if (ACPI_FAILURE(status))
		return status == AE_TYPE ? AE_AML_OPERAND_TYPE : status;
	if (a->type == ACPI_TYPE_INTEGER) {
		*cmp = a->integer < conv->integer ? -1 : a->integer > conv->integer;
	} else {
		const u8 *x = a->type == ACPI_TYPE_STRING ? (const u8 *)a->string.pointer : a->buffer.pointer;
		const u8 *y = a->type == ACPI_TYPE_STRING ? (const u8 *)conv->string.pointer : conv->buffer.pointer;
		u32 lx = a->type == ACPI_TYPE_STRING ? a->string.length : a->buffer.length;
		u32 ly = a->type == ACPI_TYPE_STRING ? conv->string.length : conv->buffer.length;
		u32 common = lx < ly ? lx : ly;
		/* An empty string or buffer may have no storage at all. */
		int c = common ? memcmp(x, y, common) : 0;

		*cmp = c ? c : (lx < ly ? -1 : lx > ly);
	}
	acpi_ut_remove_reference(conv);
	return AE_OK;
}

} // namespace

extern "C" {

/* The descriptors of both templates up to their end tags, then one end
 * tag whose zero checksum says it is not checked. */
acpi_status acpi_ex_concat_template(struct acpi_operand_object *operand0, struct acpi_operand_object *operand1,
				    struct acpi_operand_object **actual_return_desc, void *walk_state)
{
	u8 *end0, *end1;
	acpi_status status = acpi_ut_get_resource_end_tag(operand0, &end0);

	if (ACPI_SUCCESS(status))
		status = acpi_ut_get_resource_end_tag(operand1, &end1);
	if (ACPI_FAILURE(status))
		return status;
	u32 length0 = (u32)(end0 - operand0->buffer.pointer), length1 = (u32)(end1 - operand1->buffer.pointer);
	struct acpi_operand_object *r = acpi_ut_create_buffer_object(length0 + length1 + 2);

	if (!r)
		return AE_NO_MEMORY;
	memcpy(r->buffer.pointer, operand0->buffer.pointer, length0);
	memcpy(r->buffer.pointer + length0, operand1->buffer.pointer, length1);
	r->buffer.pointer[length0 + length1] = 0x79;
	r->buffer.pointer[length0 + length1 + 1] = 0;
	*actual_return_desc = r;
	return AE_OK;
}

} // extern "C"

extern "C" {

acpi_status acpi_ex_do_integer_op(u16 opcode, u64 a, u64 *result)
{
	u64 r = 0;

	switch (opcode) {
	case AML_NOT_OP:
		r = ~a;
		break;
	case AML_FIND_SET_LEFT_BIT_OP:
		for (u32 i = 64; i > 0; i--)
			if (a & (1ULL << (i - 1))) {
				r = i;
				break;
			}
		break;
	case AML_FIND_SET_RIGHT_BIT_OP:
		for (u32 i = 0; i < 64; i++)
			if (a & (1ULL << i)) {
				r = i + 1;
				break;
			}
		break;
	case AML_FROM_BCD_OP: {
		u64 m = 1;

		for (u32 i = 0; i < acpi_gbl_integer_nybble_width && a; i++, a >>= 4, m *= 10) {
			if ((a & 0xf) > 9) {
				acpi_error("exoparg1", __LINE__, "BCD digit too large (not decimal): 0x%X", (u32)(a & 0xf));
				return AE_AML_NUMERIC_OVERFLOW;
			}
			r += (a & 0xf) * m;
		}
		break;
	}
	case AML_TO_BCD_OP: {
		u64 q = a;

		for (u32 i = 0; i < acpi_gbl_integer_nybble_width && q; i++, q /= 10)
			r |= (q % 10) << (4 * i);
		if (q) {
			acpi_error("exoparg1", __LINE__, "Integer too large to convert to BCD: 0x%8.8X%8.8X", (u32)(a >> 32),
				   (u32)a);
			return AE_AML_NUMERIC_OVERFLOW;
		}
		break;
	}
	default:
		return AE_AML_BAD_OPCODE;
	}
	*result = r;
	return AE_OK;
}

u64 acpi_ex_do_math_op(u16 opcode, u64 integer0, u64 integer1)
{
	switch (opcode) {
	case AML_ADD_OP:
		return integer0 + integer1;
	case AML_SUBTRACT_OP:
		return integer0 - integer1;
	case AML_MULTIPLY_OP:
		return integer0 * integer1;
	case AML_AND_OP:
		return integer0 & integer1;
	case AML_NAND_OP:
		return ~(integer0 & integer1);
	case AML_OR_OP:
		return integer0 | integer1;
	case AML_NOR_OP:
		return ~(integer0 | integer1);
	case AML_XOR_OP:
		return integer0 ^ integer1;
	case AML_SHIFT_LEFT_OP:
		return integer1 >= acpi_gbl_integer_bit_width ? 0 : integer0 << integer1;
	case AML_SHIFT_RIGHT_OP:
		return integer1 >= acpi_gbl_integer_bit_width ? 0 : integer0 >> integer1;
	default:
		return 0;
	}
}

acpi_status acpi_ex_do_logical_numeric_op(u16 opcode, u64 integer0, u64 integer1, u8 *logical_result)
{
	switch (opcode) {
	case AML_LAND_OP:
		*logical_result = integer0 && integer1;
		return AE_OK;
	case AML_LOR_OP:
		*logical_result = integer0 || integer1;
		return AE_OK;
	default:
		acpi_error("exoparg2", __LINE__, "Invalid numeric logical opcode: %X", opcode);
		return AE_AML_INTERNAL;
	}
}

acpi_status acpi_ex_do_logical_op(u16 opcode, struct acpi_operand_object *operand0,
				  struct acpi_operand_object *operand1, u8 *logical_result)
{
	if (operand0->type != ACPI_TYPE_INTEGER && operand0->type != ACPI_TYPE_STRING &&
	    operand0->type != ACPI_TYPE_BUFFER) {
		acpi_error("exoparg2", __LINE__, "Invalid object type for logical operator: %X", operand0->type);
		return AE_AML_INTERNAL;
	}
	if (opcode != AML_LEQUAL_OP && opcode != AML_LGREATER_OP && opcode != AML_LLESS_OP) {
		acpi_error("exoparg2", __LINE__, "Invalid comparison opcode: %X", opcode);
		return AE_AML_INTERNAL;
	}
	int cmp = 0;
	acpi_status status = compare(operand0, operand1, &cmp);

	if (ACPI_FAILURE(status))
		return status;
	*logical_result = opcode == AML_LEQUAL_OP ? cmp == 0 : opcode == AML_LGREATER_OP ? cmp > 0 : cmp < 0;
	return AE_OK;
}

} // extern "C"
