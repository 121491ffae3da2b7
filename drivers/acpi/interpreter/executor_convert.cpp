// Conversions between Integer, String and Buffer objects, and the
// string-to-integer parsers behind them.
//
// Integers are 32 bits wide for tables of revision 1 and 64 bits
// otherwise (acpi_gbl_integer_byte_width).
#include "internal.h"

#include <korvu/slab.h>
#include <korvu/string.h>

static int acpi_hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static u64 acpi_width_mask(void)
{
	return acpi_gbl_integer_byte_width == 4 ? 0xffffffffULL : ~0ULL;
}

/* Digits of base until the first that is not one; an overflowing digit
 * ends the number with what came before it, and is told through overflow. */
static u64 acpi_strtoul_base(const char *s, u32 base, u64 limit = acpi_width_mask(), bool *overflow = nullptr)
{
	u64 value = 0;

	for (; *s; s++) {
		int d = acpi_hex_digit(*s);

		if (d < 0 || (u32)d >= base)
			break;
		if (value > (limit - (u64)d) / base) {
			if (overflow)
				*overflow = true;
			break;
		}
		value = value * base + (u64)d;
	}
	return value;
}

extern "C" {

u64 acpi_ut_implicit_strtoul64(const char *string)
{
	while (*string == ' ' || *string == '\t')
		string++;
	if (string[0] == '0' && (string[1] == 'x' || string[1] == 'X'))
		string += 2;
	return acpi_strtoul_base(string, 16);
}

/* Base 16 after "0x", 8 after a leading zero, else 10; always 64 bits. */
acpi_status acpi_ut_strtoul64(const char *string, u64 *return_value)
{
	u32 base = 10;
	bool overflow = false;

	while (*string == ' ' || *string == '\t')
		string++;
	if (string[0] == '0' && (string[1] == 'x' || string[1] == 'X')) {
		base = 16;
		string += 2;
	} else if (string[0] == '0') {
		base = 8;
	}
	*return_value = acpi_strtoul_base(string, base, ~0ULL, &overflow);
	if (!overflow)
		return AE_OK;
	return base == 16 ? AE_HEX_OVERFLOW : base == 8 ? AE_OCTAL_OVERFLOW : AE_DECIMAL_OVERFLOW;
}

u64 acpi_ut_explicit_strtoul64(const char *string)
{
	while (*string == ' ' || *string == '\t')
		string++;
	if (string[0] == '0' && (string[1] == 'x' || string[1] == 'X'))
		return acpi_strtoul_base(string + 2, 16);
	return acpi_strtoul_base(string, 10);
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
		if (!obj_desc->buffer.length)
			return AE_AML_BUFFER_LIMIT;
		u32 n = obj_desc->buffer.length < acpi_gbl_integer_byte_width ? obj_desc->buffer.length
									       : acpi_gbl_integer_byte_width;

		for (u32 i = 0; i < n; i++)
			value |= (u64)obj_desc->buffer.pointer[i] << (8 * i);
		break;
	}
	default:
		return AE_TYPE;
	}
	*result = acpi_ut_create_integer_object(value & acpi_width_mask());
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
		for (u32 i = 0; i < acpi_gbl_integer_byte_width; i++)
			buf->buffer.pointer[i] = (u8)(obj_desc->integer >> (8 * i));
		break;
	case ACPI_TYPE_STRING:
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
