// Reading the encodings that follow an opcode: package lengths, name
// strings with their prefixes and inline data. Every read stops at the
// end of the block; short input gives a zero or truncated value, never a
// read past it.
#include "parser.h"

#include <korvu/string.h>

u32 acpi_ps_get_next_package_length(struct acpi_parse_state *parser_state)
{
	u8 *aml = parser_state->aml;

	if (aml >= parser_state->aml_end)
		return 0;
	u32 left = (u32)(parser_state->aml_end - aml);
	u32 follow = *aml >> 6;

	if (follow >= left) {
		parser_state->aml = parser_state->aml_end;
		return 0;
	}
	/* With following bytes only the lead byte's low four bits count. */
	u32 length = follow ? (*aml & 0x0f) : (*aml & 0x3f);

	for (u32 i = 1; i <= follow; i++)
		length |= (u32)aml[i] << (8 * i - 4);
	parser_state->aml = aml + follow + 1;
	return length;
}

u8 *acpi_ps_get_next_package_end(struct acpi_parse_state *parser_state)
{
	u8 *start = parser_state->aml;

	return start + acpi_ps_get_next_package_length(parser_state);
}

char *acpi_ps_get_next_namestring(struct acpi_parse_state *parser_state)
{
	u8 *start = parser_state->aml, *end = start, *limit = parser_state->aml_end;

	while (end < limit && (*end == AML_ROOT_PREFIX || *end == AML_PARENT_PREFIX))
		end++;
	if (end >= limit) {
		parser_state->aml = limit;
		return nullptr;
	}
	switch (*end) {
	case 0:
		/* A null name: nothing to return, one byte to skip. */
		if (end == start) {
			parser_state->aml = end + 1;
			return nullptr;
		}
		end++;
		break;
	case AML_DUAL_NAME_PREFIX:
		end += 1 + 2 * ACPI_NAMESEG_SIZE;
		break;
	case AML_MULTI_NAME_PREFIX:
		if (end + 1 >= limit) {
			parser_state->aml = limit;
			return nullptr;
		}
		end += 2 + (u32)end[1] * ACPI_NAMESEG_SIZE;
		break;
	default:
		end += ACPI_NAMESEG_SIZE;
		break;
	}
	if (end > limit) {
		parser_state->aml = limit;
		return nullptr;
	}
	parser_state->aml = end;
	return (char *)start;
}

void acpi_ps_get_next_simple_arg(struct acpi_parse_state *parser_state, u32 arg_type, union acpi_parse_object *arg)
{
	u8 *aml = parser_state->aml;
	u32 left = (u32)(parser_state->aml_end - aml), width;
	u16 opcode;

	switch (arg_type) {
	case ARGP_BYTEDATA:
		width = 1;
		opcode = AML_BYTE_OP;
		break;
	case ARGP_WORDDATA:
		width = 2;
		opcode = AML_WORD_OP;
		break;
	case ARGP_DWORDDATA:
		width = 4;
		opcode = AML_DWORD_OP;
		break;
	case ARGP_QWORDDATA:
		width = 8;
		opcode = AML_QWORD_OP;
		break;
	case ARGP_CHARLIST: {
		acpi_ps_init_op(arg, AML_STRING_OP);
		arg->common.value.string = (char *)aml;
		u8 *nul = (u8 *)memchr(aml, 0, left);

		if (nul) {
			parser_state->aml = nul + 1;
			return;
		}
		acpi_warning("psargs", __LINE__, "Invalid AML string: no null terminator, truncating at offset %u",
			     (u32)(aml - parser_state->aml_start));
		if (left)
			parser_state->aml_end[-1] = 0;
		parser_state->aml = parser_state->aml_end;
		return;
	}
	case ARGP_NAME:
	case ARGP_NAMESTRING:
		acpi_ps_init_op(arg, AML_INT_NAMEPATH_OP);
		arg->common.value.name = acpi_ps_get_next_namestring(parser_state);
		return;
	default:
		acpi_error("psargs", __LINE__, "Invalid ArgType 0x%X", arg_type);
		return;
	}
	/* Short input: the bytes there are, as the low bytes of a zero. */
	u32 n = width < left ? width : left;
	u64 v = 0;

	for (u32 i = 0; i < n; i++)
		v |= (u64)aml[i] << (8 * i);
	acpi_ps_init_op(arg, opcode);
	arg->common.value.integer = v;
	parser_state->aml = aml + n;
}
