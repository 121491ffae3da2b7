// Conversions between Integer, String and Buffer objects (the string
// parsers are the utilities' own).
//
// Integers are 32 bits wide for tables of revision 1 and 64 bits
// otherwise (acpi_gbl_integer_byte_width).
#include "internal.h"

#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

// Each object conversion hands back one reference through result: an object already of the wanted
// type is returned itself with its count raised, and any other source gives a new object, so the
// caller releases the result the same way in both cases. Types other than Integer, String and
// Buffer get AE_TYPE. The global integer width decides how many buffer bytes or digits an Integer
// stands for, and text output goes through one shared digit routine.
bool acpi_ex_truncate_for32bit_table(struct acpi_operand_object *obj_desc)
{
	if (!obj_desc || obj_desc->descriptor_type != ACPI_DESC_TYPE_OPERAND || obj_desc->type != ACPI_TYPE_INTEGER)
		return false;
	if (acpi_gbl_integer_byte_width != 4 || obj_desc->integer <= 0xffffffffULL)
		return false;
	obj_desc->integer &= 0xffffffffULL;
	return true;
}

acpi_status acpi_ex_convert_to_integer(struct acpi_operand_object *obj_desc, struct acpi_operand_object **result,
				       u32 implicit_conversion)
{
	u64 value = 0;

	switch (obj_desc->type) {
	case ACPI_TYPE_INTEGER:
		acpi_ut_add_reference(obj_desc);
		*result = obj_desc;
		return AE_OK;
	case ACPI_TYPE_STRING:
		value = implicit_conversion ? acpi_ut_implicit_strtoul64(obj_desc->string.pointer)
					    : acpi_ut_explicit_strtoul64(obj_desc->string.pointer);
		break;
	case ACPI_TYPE_BUFFER: {
		// An empty buffer has no byte to make a number from, so it is refused rather than read as
		// zero.
		if (!obj_desc->buffer.length)
			return AE_AML_BUFFER_LIMIT;
		u32 n = obj_desc->buffer.length < acpi_gbl_integer_byte_width ? obj_desc->buffer.length
									       : acpi_gbl_integer_byte_width;

		// The lowest byte comes first: 34 12 gives 0x1234. Bytes past the integer width are
		// ignored, and a shorter buffer leaves the high bits zero. The cast to u64 comes before
		// the shift because i reaches 7, a shift of 56.
		for (u32 i = 0; i < n; i++)
			value |= (u64)obj_desc->buffer.pointer[i] << (8 * i);
		break;
	}
	default:
		return AE_TYPE;
	}
	*result = acpi_ut_create_integer_object(value);
	// A string may parse to more than 32 bits, so the result is cut here. The call accepts null,
	// which is why the allocation is checked only afterwards.
	acpi_ex_truncate_for32bit_table(*result);
	return *result ? AE_OK : AE_NO_MEMORY;
}

acpi_status acpi_ex_convert_to_buffer(struct acpi_operand_object *obj_desc, struct acpi_operand_object **result)
{
	struct acpi_operand_object *buf;

	switch (obj_desc->type) {
	case ACPI_TYPE_BUFFER:
		acpi_ut_add_reference(obj_desc);
		*result = obj_desc;
		return AE_OK;
	case ACPI_TYPE_INTEGER:
		buf = acpi_ut_create_buffer_object(acpi_gbl_integer_byte_width);
		if (!buf)
			return AE_NO_MEMORY;
		// Lowest byte first, the inverse of the buffer case above: 0x1234 at width 4 becomes 34 12
		// 00 00.
		for (u32 i = 0; i < acpi_gbl_integer_byte_width; i++)
			buf->buffer.pointer[i] = (u8)(obj_desc->integer >> (8 * i));
		break;
	case ACPI_TYPE_STRING:
		// The extra byte is room for a terminating null; the copy below fills only the characters
		// before it.
		buf = acpi_ut_create_buffer_object(obj_desc->string.length + 1);
		if (!buf)
			return AE_NO_MEMORY;
		memcpy(buf->buffer.pointer, obj_desc->string.pointer, obj_desc->string.length);
		break;
	default:
		return AE_TYPE;
	}
	*result = buf;
	return AE_OK;
}

/* Digits of value in base 10 or 16, most significant first. */
u32 acpi_ex_convert_to_ascii(u64 integer, u16 base, u8 *string, u8 data_width, u8 leading_zeros)
{
	// The most digits a value of that width can need: in decimal 3 for 255, 10 for 4294967295 and
	// 20 for a 64-bit value. With the final null, string needs up to 21 bytes.
	u32 digits = base == 16 ? 2U * data_width : data_width == 1 ? 3 : data_width == 4 ? 10 : 20;
	u32 k = 0;
	bool started = leading_zeros;

	if (base != 10 && base != 16)
		return 0;
	for (u32 i = digits; i-- > 0;) {
		u64 div = 1;

		for (u32 j = 0; j < i; j++)
			div *= base;
		u32 d = (u32)((integer / div) % base);

		// Zeros ahead of the first nonzero digit are dropped unless leading_zeros is set, but the
		// last digit is written regardless, so 0 gives "0". In base 16 at width 4, 0x1F gives
		// "1F", or "0000001F" with leading zeros.
		if (d || started || i == 0) {
			started = true;
			string[k++] = (u8)(d < 10 ? '0' + d : 'A' + d - 10);
		}
	}
	string[k] = 0;
	return k;
}

acpi_status acpi_ex_convert_to_string(struct acpi_operand_object *obj_desc, struct acpi_operand_object **result,
				      u32 type)
{
	struct acpi_operand_object *str;
	u8 digits[24];

	switch (obj_desc->type) {
	case ACPI_TYPE_STRING:
		acpi_ut_add_reference(obj_desc);
		*result = obj_desc;
		return AE_OK;
	case ACPI_TYPE_INTEGER: {
		u32 n;

		// 0x1F at width 4 becomes "31" for decimal, "0x1F" for explicit hex and "0000001F" for
		// implicit hex.
		if (type == ACPI_EXPLICIT_CONVERT_DECIMAL)
			n = acpi_ex_convert_to_ascii(obj_desc->integer, 10, digits, acpi_gbl_integer_byte_width, 0);
		else
			n = acpi_ex_convert_to_ascii(obj_desc->integer, 16, digits, acpi_gbl_integer_byte_width,
						     type == ACPI_IMPLICIT_CONVERT_HEX);
		bool prefix = type == ACPI_EXPLICIT_CONVERT_HEX;

		str = acpi_ut_create_string_object(n + (prefix ? 2 : 0));
		if (!str)
			return AE_NO_MEMORY;
		if (prefix)
			memcpy(str->string.pointer, "0x", 2);
		memcpy(str->string.pointer + (prefix ? 2 : 0), digits, n);
		break;
	}
	case ACPI_TYPE_BUFFER: {
		bool decimal = type == ACPI_EXPLICIT_CONVERT_DECIMAL;
		char sep = type == ACPI_IMPLICIT_CONVERT_HEX ? ' ' : ',';
		u32 len = 0;

		if (type != ACPI_EXPLICIT_CONVERT_DECIMAL && type != ACPI_EXPLICIT_CONVERT_HEX &&
		    type != ACPI_IMPLICIT_CONVERT_HEX)
			return AE_BAD_PARAMETER;
		// This pass must count exactly what the second one writes: four characters a byte in hex,
		// one to three in decimal, and a separator after all but the last. Bytes 1 and 200 in
		// decimal take 1 + 1 + 3 = 5, for "1,200". An empty buffer gives an empty string.
		for (u32 i = 0; i < obj_desc->buffer.length; i++)
			len += (decimal ? acpi_ex_convert_to_ascii(obj_desc->buffer.pointer[i], 10, digits, 1, 0) : 4) +
			       (i + 1 < obj_desc->buffer.length);
		str = acpi_ut_create_string_object(len);
		if (!str)
			return AE_NO_MEMORY;
		char *p = str->string.pointer;

		for (u32 i = 0; i < obj_desc->buffer.length; i++) {
			u8 b = obj_desc->buffer.pointer[i];

			if (decimal) {
				u32 n = acpi_ex_convert_to_ascii(b, 10, digits, 1, 0);

				memcpy(p, digits, n);
				p += n;
			} else {
				*p++ = '0';
				*p++ = 'x';
				// Width 1 with leading zeros yields exactly two digits, which the fixed four
				// characters counted above rely on.
				acpi_ex_convert_to_ascii(b, 16, digits, 1, 1);
				*p++ = (char)digits[0];
				*p++ = (char)digits[1];
			}
			if (i + 1 < obj_desc->buffer.length)
				*p++ = sep;
		}
		break;
	}
	default:
		return AE_TYPE;
	}
	*result = str;
	return AE_OK;
}

} // extern "C"
