// Strings, digits and small arithmetic shared by the interpreter: the
// three string-to-integer conversions (general, implicit and explicit),
// hexadecimal digits, 64-bit divide, multiply and shifts, name repair,
// case conversion, a quoted-string printer, the address ranges claimed by
// operation regions, and the hex dump.
#include "internal.h"

#include <korvu/acpi.h>
#include <korvu/ctype.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

namespace {

const char utstrsuppt[] = "utstrsuppt";
const char utaddress[] = "utaddress";

/* accumulated * base + digit within width bits, or an overflow that
 * leaves the accumulated value as it was. */
acpi_status insert_digit(u64 *accumulated, u32 base, int ascii_digit, u32 width)
{
	u64 limit = width == 32 ? 0xffffffffULL : ~0ULL;
	u64 digit = acpi_ut_ascii_char_to_hex(ascii_digit);

	if (!*accumulated) {
		*accumulated = digit;
		return AE_OK;
	}
	if (*accumulated > ~0ULL / base)
		return AE_NUMERIC_OVERFLOW;
	u64 product = *accumulated * base;

	if (product > limit || product + digit < product || product + digit > limit)
		return AE_NUMERIC_OVERFLOW;
	*accumulated = product + digit;
	return AE_OK;
}

bool is_digit_of(char c, u32 base)
{
	if (base == 16)
		return isxdigit((unsigned char)c);
	return c >= '0' && c < (char)('0' + base);
}

/* Digits of base until the first that is not one; an overflowing digit
 * ends the number with what came before it. */
acpi_status convert_string(const char *string, u32 base, u32 width, u64 *return_value, acpi_status overflow)
{
	u64 value = 0;
	acpi_status status = AE_OK;

	for (; *string && is_digit_of(*string, base); string++) {
		if (ACPI_FAILURE(insert_digit(&value, base, *string, width))) {
			status = overflow;
			break;
		}
	}
	*return_value = value;
	return status;
}

acpi_status convert_base(const char *string, u32 base, u32 width, u64 *return_value)
{
	acpi_status overflow = base == 16 ? AE_HEX_OVERFLOW : base == 8 ? AE_OCTAL_OVERFLOW : AE_DECIMAL_OVERFLOW;

	return convert_string(string, base, width, return_value, overflow);
}

struct acpi_address_range *acpi_gbl_address_range_list[2];

} // namespace

extern "C" {

const char acpi_gbl_hex_to_ascii[] = "0123456789ABCDEF";

u32 acpi_ut_dword_byte_swap(u32 value)
{
	return (value >> 24) | ((value >> 8) & 0xff00) | ((value << 8) & 0xff0000) | (value << 24);
}

char acpi_ut_remove_whitespace(const char **string)
{
	while (isspace((unsigned char)**string))
		(*string)++;
	return **string;
}

char acpi_ut_remove_leading_zeros(const char **string)
{
	while (**string == '0')
		(*string)++;
	return **string;
}

bool acpi_ut_detect_hex_prefix(const char **string)
{
	const char *s = *string;

	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		*string += 2;
		return true;
	}
	return false;
}

void acpi_ut_remove_hex_prefix(const char **string) { acpi_ut_detect_hex_prefix(string); }

bool acpi_ut_detect_octal_prefix(const char **string)
{
	if (**string != '0')
		return false;
	(*string)++;
	return true;
}

acpi_status acpi_ut_insert_digit(u64 *accumulated_value, u32 base, int ascii_digit)
{
	return insert_digit(accumulated_value, base, ascii_digit, acpi_gbl_integer_bit_width);
}

acpi_status acpi_ut_convert_hex_string(const char *string, u64 *return_value_ptr)
{
	return convert_base(string, 16, acpi_gbl_integer_bit_width, return_value_ptr);
}

acpi_status acpi_ut_convert_decimal_string(const char *string, u64 *return_value_ptr)
{
	return convert_base(string, 10, acpi_gbl_integer_bit_width, return_value_ptr);
}

acpi_status acpi_ut_convert_octal_string(const char *string, u64 *return_value_ptr)
{
	return convert_base(string, 8, acpi_gbl_integer_bit_width, return_value_ptr);
}

/* Base 16 after "0x", 8 after a leading zero, else 10; always within 64
 * bits whatever the tables' integer width. */
acpi_status acpi_ut_strtoul64(const char *string, u64 *return_value)
{
	u32 base = 10;

	*return_value = 0;
	if (!acpi_ut_remove_whitespace(&string))
		return AE_OK;
	if (acpi_ut_detect_hex_prefix(&string))
		base = 16;
	else if (acpi_ut_detect_octal_prefix(&string))
		base = 8;
	if (!acpi_ut_remove_leading_zeros(&string))
		return AE_OK;
	return convert_base(string, base, 64, return_value);
}

/* What AML's implicit String-to-Integer conversion reads: hexadecimal,
 * an overflowing digit ending the number. */
u64 acpi_ut_implicit_strtoul64(const char *string)
{
	u64 value = 0;

	if (!acpi_ut_remove_whitespace(&string))
		return 0;
	acpi_ut_remove_hex_prefix(&string);
	if (!acpi_ut_remove_leading_zeros(&string))
		return 0;
	acpi_ut_convert_hex_string(string, &value);
	return value;
}

/* ToInteger: hexadecimal after "0x", else decimal; never octal. */
u64 acpi_ut_explicit_strtoul64(const char *string)
{
	u64 value = 0;
	bool hex;

	if (!acpi_ut_remove_whitespace(&string))
		return 0;
	hex = acpi_ut_detect_hex_prefix(&string);
	if (!acpi_ut_remove_leading_zeros(&string))
		return 0;
	if (hex)
		acpi_ut_convert_hex_string(string, &value);
	else
		acpi_ut_convert_decimal_string(string, &value);
	return value;
}

char acpi_ut_hex_to_ascii_char(u64 integer, u32 position)
{
	return acpi_gbl_hex_to_ascii[(integer >> position) & 0xf];
}

u8 acpi_ut_ascii_char_to_hex(int hex_char)
{
	if (hex_char <= '9')
		return (u8)(hex_char - '0');
	return (u8)((hex_char | 0x20) - 'a' + 10);
}

acpi_status acpi_ut_ascii_to_hex_byte(const char *two_ascii_chars, u8 *return_byte)
{
	if (!isxdigit((unsigned char)two_ascii_chars[0]) || !isxdigit((unsigned char)two_ascii_chars[1]))
		return AE_BAD_HEX_CONSTANT;
	*return_byte = (u8)(acpi_ut_ascii_char_to_hex(two_ascii_chars[0]) << 4 |
			    acpi_ut_ascii_char_to_hex(two_ascii_chars[1]));
	return AE_OK;
}

acpi_status acpi_ut_short_divide(u64 dividend, u32 divisor, u64 *out_quotient, u32 *out_remainder)
{
	u64 remainder;
	acpi_status status = acpi_ut_divide(dividend, divisor, out_quotient, &remainder);

	if (ACPI_SUCCESS(status) && out_remainder)
		*out_remainder = (u32)remainder;
	return status;
}

acpi_status acpi_ut_divide(u64 in_dividend, u64 in_divisor, u64 *out_quotient, u64 *out_remainder)
{
	if (!in_divisor) {
		acpi_error("utmath", __LINE__, "Divide by zero");
		return AE_AML_DIVIDE_BY_ZERO;
	}
	if (out_quotient)
		*out_quotient = in_dividend / in_divisor;
	if (out_remainder)
		*out_remainder = in_dividend % in_divisor;
	return AE_OK;
}

acpi_status acpi_ut_short_multiply(u64 multiplicand, u32 multiplier, u64 *out_product)
{
	if (out_product)
		*out_product = multiplicand * multiplier;
	return AE_OK;
}

acpi_status acpi_ut_short_shift_left(u64 operand, u32 count, u64 *out_result)
{
	if (out_result)
		*out_result = count < 64 ? operand << count : 0;
	return AE_OK;
}

acpi_status acpi_ut_short_shift_right(u64 operand, u32 count, u64 *out_result)
{
	if (out_result)
		*out_result = count < 64 ? operand >> count : 0;
	return AE_OK;
}

/* Invalid characters become '_'; the root's name stays as it is. */
void acpi_ut_repair_name(char *name)
{
	u32 original;
	bool found_bad = false;

	if (!memcmp(name, "\\___", 4))
		return;
	memcpy(&original, name, 4);
	for (u32 i = 0; i < 4; i++) {
		if (acpi_ut_valid_name_char(name[i], i))
			continue;
		name[i] = '_';
		found_bad = true;
	}
	if (found_bad && !acpi_gbl_enable_interpreter_slack)
		acpi_warning(utstrsuppt, __LINE__, "Invalid character(s) in name (0x%.8X) %p, repaired: [%4.4s]", original,
			     name, name);
}

/* Up to count characters for a message, stopping after a NUL; what
 * cannot be printed becomes a blank. */
void acpi_ut_check_and_repair_ascii(const u8 *name, char *repaired_name, u32 count)
{
	for (u32 i = 0; i < count; i++) {
		repaired_name[i] = isprint(name[i]) || !name[i] ? (char)name[i] : ' ';
		if (!name[i])
			return;
	}
}

void acpi_ut_strupr(char *src_string)
{
	for (char *s = src_string; s && *s; s++)
		*s = (char)toupper((unsigned char)*s);
}

void acpi_ut_strlwr(char *src_string)
{
	for (char *s = src_string; s && *s; s++)
		*s = (char)tolower((unsigned char)*s);
}

int acpi_ut_stricmp(const char *string1, const char *string2)
{
	int c1, c2;

	do {
		c1 = tolower((unsigned char)*string1++);
		c2 = tolower((unsigned char)*string2++);
	} while (c1 == c2 && c1);
	return c1 - c2;
}

void acpi_ut_print_string(const char *string, u16 max_length)
{
	static const char escapes[] = "abtnvfr"; /* for 7 to 13 */
	char out[8];
	u32 i;

	if (!string) {
		acpi_os_printf("<\"NULL STRING PTR\">");
		return;
	}
	acpi_os_printf("\"");
	for (i = 0; string[i] && i < max_length; i++) {
		unsigned char c = (unsigned char)string[i];

		if (c >= 7 && c <= 13)
			scnprintf(out, sizeof(out), "\\%c", escapes[c - 7]);
		else if (c == '"' || c == '\'' || c == '\\')
			scnprintf(out, sizeof(out), "\\%c", c);
		else if (isprint(c))
			scnprintf(out, sizeof(out), "%c", c);
		else
			scnprintf(out, sizeof(out), "\\x%2.2X", c);
		acpi_os_printf("%s", out);
	}
	acpi_os_printf("\"");
	if (i == max_length && string[i])
		acpi_os_printf("...");
}

/* CDAT tables carry their checksum as ACPI tables do, under a header of
 * their own; the right value is written back after the report. */
acpi_status acpi_ut_verify_cdat_checksum(struct acpi_table_cdat *cdat_table, u32 length)
{
	u32 table_length = cdat_table->length;

	if (table_length > length)
		table_length = length;
	u8 sum = acpi_ut_checksum((const u8 *)cdat_table, table_length);

	if (sum) {
		u8 correct = acpi_ut_generate_checksum(cdat_table, table_length, cdat_table->checksum);

		acpi_bios_warning("utcksum", __LINE__, "Incorrect checksum in table [%4.4s] - 0x%2.2X, should be 0x%2.2X",
				  "CDAT", cdat_table->checksum, correct);
		cdat_table->checksum = correct;
	}
	return AE_OK;
}

/* Address ranges of SystemMemory and SystemIO regions, so that a driver
 * claiming addresses can learn which regions cover them. Caller holds the
 * interpreter. */
acpi_status acpi_ut_add_address_range(u8 space_id, acpi_physical_address address, u32 length,
				      struct acpi_namespace_node *region_node)
{
	if (space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && space_id != ACPI_ADR_SPACE_SYSTEM_IO)
		return AE_OK;
	struct acpi_address_range *range = (struct acpi_address_range *)kzalloc(sizeof(*range), GFP_KERNEL);

	if (!range)
		return AE_NO_MEMORY;
	range->start_address = address;
	range->end_address = address + length - 1;
	range->region_node = region_node;
	range->next = acpi_gbl_address_range_list[space_id];
	acpi_gbl_address_range_list[space_id] = range;
	return AE_OK;
}

void acpi_ut_remove_address_range(u8 space_id, struct acpi_namespace_node *region_node)
{
	if (space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && space_id != ACPI_ADR_SPACE_SYSTEM_IO)
		return;
	for (struct acpi_address_range **link = &acpi_gbl_address_range_list[space_id]; *link;
	     link = &(*link)->next) {
		if ((*link)->region_node != region_node)
			continue;
		struct acpi_address_range *range = *link;

		*link = range->next;
		kfree(range);
		return;
	}
}

u32 acpi_ut_check_address_range(u8 space_id, acpi_physical_address address, u32 length, bool warn)
{
	u32 count = 0;

	if (space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && space_id != ACPI_ADR_SPACE_SYSTEM_IO)
		return 0;
	acpi_physical_address end = address + length - 1;

	for (struct acpi_address_range *range = acpi_gbl_address_range_list[space_id]; range; range = range->next) {
		if (range->end_address < address || range->start_address > end)
			continue;
		count++;
		if (!warn)
			continue;
		char path[128];

		if (ACPI_FAILURE(acpi_ns_get_pathname(range->region_node, path, sizeof(path))))
			strscpy(path, "????", sizeof(path));
		acpi_warning(utaddress, __LINE__,
			     "%s range 0x%8.8X%8.8X-0x%8.8X%8.8X conflicts with OpRegion 0x%8.8X%8.8X-0x%8.8X%8.8X (%s)",
			     acpi_ut_get_region_name(space_id), (u32)(address >> 32), (u32)address, (u32)(end >> 32),
			     (u32)end, (u32)(range->start_address >> 32), (u32)range->start_address,
			     (u32)(range->end_address >> 32), (u32)range->end_address, path);
	}
	return count;
}

u32 acpi_check_address_range(u8 space_id, acpi_physical_address address, acpi_size length, u8 warn)
{
	acpi_ex_enter_interpreter();
	u32 count = acpi_ut_check_address_range(space_id, address, (u32)length, warn);

	acpi_ex_exit_interpreter();
	return count;
}

void acpi_ut_delete_address_lists(void)
{
	for (struct acpi_address_range *&head : acpi_gbl_address_range_list) {
		while (head) {
			struct acpi_address_range *next = head->next;

			kfree(head);
			head = next;
		}
	}
}

void acpi_ut_dump_buffer(const u8 *buffer, u32 count, u32 display, u32 base_offset)
{
	char line[160];

	if (!buffer) {
		acpi_os_printf("Null Buffer Pointer in DumpBuffer!\n");
		return;
	}
	if (count < 4 || (count & 1))
		display = DB_BYTE_DISPLAY | (display & DB_DISPLAY_DATA_ONLY);
	bool data_only = display & DB_DISPLAY_DATA_ONLY;
	u32 width = display & ~DB_DISPLAY_DATA_ONLY;

	if (width != DB_WORD_DISPLAY && width != DB_DWORD_DISPLAY && width != DB_QWORD_DISPLAY)
		width = DB_BYTE_DISPLAY;
	for (u32 i = 0; i < count; i += 16) {
		int n = 0;

		if (!data_only)
			n += scnprintf(line + n, sizeof(line) - n, "%8.4X: ", base_offset + i);
		for (u32 j = 0; j < 16; j += width) {
			if (i + j >= count) {
				if (data_only)
					break;
				/* Blanks as wide as the values they stand for, keeping
				 * the character column in place. */
				u32 blanks = width == DB_QWORD_DISPLAY ? 17 : 2 * width + 1;

				n += scnprintf(line + n, sizeof(line) - n, "%*s", (int)blanks, "");
				continue;
			}
			const u8 *p = buffer + i + j;
			u32 avail = count - (i + j);
			u64 v = 0;

			memcpy(&v, p, avail < width ? avail : width);
			switch (width) {
			case DB_BYTE_DISPLAY:
				n += scnprintf(line + n, sizeof(line) - n, "%02X ", (u32)v);
				break;
			case DB_WORD_DISPLAY:
				n += scnprintf(line + n, sizeof(line) - n, "%04X ", (u32)v);
				break;
			case DB_DWORD_DISPLAY:
				n += scnprintf(line + n, sizeof(line) - n, "%08X ", (u32)v);
				break;
			default:
				n += scnprintf(line + n, sizeof(line) - n, "%08X%08X ", (u32)v, (u32)(v >> 32));
				break;
			}
		}
		if (!data_only) {
			n += scnprintf(line + n, sizeof(line) - n, " // ");
			for (u32 j = 0; j < 16 && i + j < count; j++) {
				u8 c = buffer[i + j];

				n += scnprintf(line + n, sizeof(line) - n, "%c", isprint(c) ? c : '.');
			}
			acpi_os_printf("%s\n", line);
		} else {
			acpi_os_printf("%s", line);
		}
	}
}

void acpi_ut_debug_dump_buffer(const u8 *buffer, u32 count, u32 display, u32 component_id)
{
	if (!(acpi_dbg_level & ACPI_LV_TABLES) || !(acpi_dbg_layer & component_id))
		return;
	acpi_ut_dump_buffer(buffer, count, display, 0);
}

} // extern "C"
