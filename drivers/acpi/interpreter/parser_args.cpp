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

/* The routines below read on behalf of a walk: names are looked up to
 * tell method invocations from plain names, and argument kinds that
 * stand for whole terms leave them to the parse loop. */
#include "dispatch.h"

namespace {

/* A PkgLength at the position and the end it gives, checked against the
 * block: never past its end, never before the encoding. */
acpi_status package_end_at(struct acpi_parse_state *ps, u8 **end)
{
	u8 *start = ps->aml;
	u32 length = acpi_ps_get_next_package_length(ps);
	u8 *e = start + length;

	if (e > ps->aml_end || e < ps->aml)
		return AE_AML_PACKAGE_LIMIT;
	*end = e;
	return AE_OK;
}

void free_field_list(union acpi_parse_object *first)
{
	while (first) {
		union acpi_parse_object *next = first->common.next;

		if (first->common.value.arg && first->common.aml_opcode == AML_INT_CONNECTION_OP)
			acpi_ps_free_op(first->common.value.arg);
		acpi_ps_free_op(first);
		first = next;
	}
}

/* One element of a field list, or null when it cannot be had or runs
 * past the block (AE_NO_MEMORY) or names no name (AE_AML_BAD_NAME). */
union acpi_parse_object *field_element(struct acpi_parse_state *ps, acpi_status *status)
{
	*status = AE_NO_MEMORY;
	u8 *start = ps->aml, *end = ps->aml_end;
	u16 opcode;

	switch (*start) {
	case 0x00:
		opcode = AML_INT_RESERVEDFIELD_OP;
		break;
	case 0x01:
		opcode = AML_INT_ACCESSFIELD_OP;
		break;
	case 0x02:
		opcode = AML_INT_CONNECTION_OP;
		break;
	case 0x03:
		opcode = AML_INT_EXTACCESSFIELD_OP;
		break;
	default:
		opcode = AML_INT_NAMEDFIELD_OP;
		break;
	}
	union acpi_parse_object *field = acpi_ps_alloc_op(opcode, start);

	if (!field)
		return nullptr;
	switch (opcode) {
	case AML_INT_NAMEDFIELD_OP: {
		if (end - start < ACPI_NAMESEG_SIZE)
			break;
		/* One bare segment: prefix bytes here would be read as a path. */
		bool valid = true;

		for (u32 i = 0; i < ACPI_NAMESEG_SIZE; i++)
			valid = valid && acpi_ut_valid_name_char((char)start[i], i);
		if (!valid) {
			*status = AE_AML_BAD_NAME;
			break;
		}
		u32 name;

		memcpy(&name, start, ACPI_NAMESEG_SIZE);
		acpi_ps_set_name(field, name);
		ps->aml = start + ACPI_NAMESEG_SIZE;
		if (ps->aml >= end)
			break;
		field->common.value.size = acpi_ps_get_next_package_length(ps);
		return field;
	}
	case AML_INT_RESERVEDFIELD_OP:
		ps->aml = start + 1;
		if (ps->aml >= end)
			break;
		field->common.value.size = acpi_ps_get_next_package_length(ps);
		return field;
	case AML_INT_ACCESSFIELD_OP:
		if (end - start < 3)
			break;
		field->common.value.integer = (u64)start[1] | (u64)start[2] << 8;
		ps->aml = start + 3;
		return field;
	case AML_INT_EXTACCESSFIELD_OP:
		if (end - start < 4)
			break;
		field->common.value.integer = (u64)start[1] | (u64)start[2] << 8 | (u64)start[3] << 16;
		ps->aml = start + 4;
		return field;
	case AML_INT_CONNECTION_OP: {
		ps->aml = start + 1;
		if (ps->aml >= end)
			break;
		if (*ps->aml == AML_BUFFER_OP) {
			ps->aml++;
			if (ps->aml >= end)
				break;
			u8 *buf_end;

			if (ACPI_FAILURE(package_end_at(ps, &buf_end)))
				break;
			u32 size = 0;
			u8 *p = ps->aml;

			if (p < buf_end) {
				u32 width = *p == AML_BYTE_OP ? 1 : *p == AML_WORD_OP ? 2 : *p == AML_DWORD_OP ? 4 : 0;

				p++;
				if (p + width > buf_end)
					break;
				for (u32 i = 0; i < width; i++)
					size |= (u32)p[i] << (8 * i);
				p += width;
			}
			if (p < buf_end) {
				union acpi_parse_object *bytes = acpi_ps_alloc_op(AML_INT_BYTELIST_OP, p);

				if (!bytes)
					break;
				/* Never more than the bytes there: a field copies them. */
				if (size > (u32)(buf_end - p))
					size = (u32)(buf_end - p);
				bytes->common.value.size = size;
				bytes->named.data = p;
				field->common.value.arg = bytes;
				bytes->common.parent = field;
			}
			ps->aml = buf_end;
			return field;
		}
		union acpi_parse_object *name = acpi_ps_alloc_op(AML_INT_NAMEPATH_OP, ps->aml);

		if (!name)
			break;
		name->common.value.name = acpi_ps_get_next_namestring(ps);
		if (!name->common.value.name) {
			acpi_ps_free_op(name);
			break;
		}
		field->common.value.arg = name;
		name->common.parent = field;
		return field;
	}
	}
	acpi_ps_free_op(field);
	return nullptr;
}

} // namespace

extern "C" {

acpi_status acpi_ps_get_next_namepath(struct acpi_walk_state *walk_state, struct acpi_parse_state *parser_state,
				      union acpi_parse_object *arg, bool possible_method_call)
{
	u8 *start = parser_state->aml;
	char *path = acpi_ps_get_next_namestring(parser_state);

	acpi_ps_init_op(arg, AML_INT_NAMEPATH_OP);
	if (!path) {
		arg->common.value.name = nullptr;
		return AE_OK;
	}
	struct acpi_namespace_node *node = nullptr;
	acpi_status status = acpi_ns_lookup(walk_state->scope_info, path, ACPI_TYPE_ANY, ACPI_IMODE_EXECUTE,
					    ACPI_NS_SEARCH_PARENT | ACPI_NS_DONT_OPEN_SCOPE, nullptr, &node);

	if (ACPI_SUCCESS(status) && possible_method_call && node && node->type == ACPI_TYPE_METHOD) {
		u32 kind = GET_CURRENT_ARG_TYPE(walk_state->arg_types);

		if (kind == ARGP_SUPERNAME || kind == ARGP_TARGET) {
			parser_state->aml = start;
			walk_state->arg_count = 1;
		}
		acpi_ps_init_op(arg, AML_INT_METHODCALL_OP);
		union acpi_parse_object *name_op = acpi_ps_alloc_op(AML_INT_NAMEPATH_OP, start);

		if (!name_op)
			return AE_NO_MEMORY;
		name_op->common.value.name = path;
		name_op->common.node = node;
		acpi_ps_append_arg(arg, name_op);
		if (!node->object) {
			acpi_error("psargs", __LINE__, "Control Method %p has no attached object", node);
			return AE_AML_INTERNAL;
		}
		walk_state->arg_count = node->object->method.param_count;
		return AE_OK;
	}
	if (status == AE_NOT_FOUND) {
		bool execute = (walk_state->parse_flags & ACPI_PARSE_MODE_MASK) == ACPI_PARSE_EXECUTE;
		union acpi_parse_object *parent = arg->common.parent;

		/* Forward references in load passes; CondRefOf and package
		 * elements settle a missing name later. */
		if (!execute || (walk_state->op && walk_state->op->common.aml_opcode == AML_COND_REF_OF_OP) ||
		    (parent && (parent->common.aml_opcode == AML_PACKAGE_OP ||
				parent->common.aml_opcode == AML_VAR_PACKAGE_OP)))
			status = AE_OK;
	}
	if (ACPI_FAILURE(status))
		acpi_ds_name_error("psargs", __LINE__, walk_state, path, status);
	arg->common.value.name = path;
	return status;
}

acpi_status acpi_ps_get_next_arg(struct acpi_walk_state *walk_state, struct acpi_parse_state *parser_state,
				 u32 arg_type, union acpi_parse_object **return_arg)
{
	union acpi_parse_object *arg = nullptr;
	acpi_status status = AE_OK;

	switch (arg_type) {
	case ARGP_BYTEDATA:
	case ARGP_WORDDATA:
	case ARGP_DWORDDATA:
	case ARGP_CHARLIST:
	case ARGP_NAME:
	case ARGP_NAMESTRING:
		arg = acpi_ps_alloc_op(AML_BYTE_OP, parser_state->aml);
		if (!arg)
			return AE_NO_MEMORY;
		acpi_ps_get_next_simple_arg(parser_state, arg_type, arg);
		break;
	case ARGP_PKGLENGTH: {
		u8 *end;

		status = package_end_at(parser_state, &end);
		if (ACPI_FAILURE(status))
			return status;
		parser_state->pkg_end = end;
		break;
	}
	case ARGP_FIELDLIST: {
		union acpi_parse_object *first = nullptr, **tail = &first;

		while (parser_state->aml < parser_state->pkg_end) {
			acpi_status bad;
			union acpi_parse_object *field = field_element(parser_state, &bad);

			if (!field || parser_state->aml > parser_state->pkg_end) {
				if (field)
					free_field_list(field);
				free_field_list(first);
				return field ? AE_NO_MEMORY : bad;
			}
			*tail = field;
			tail = &field->common.next;
		}
		parser_state->aml = parser_state->pkg_end;
		arg = first;
		break;
	}
	case ARGP_BYTELIST:
		if (parser_state->aml < parser_state->pkg_end) {
			arg = acpi_ps_alloc_op(AML_INT_BYTELIST_OP, parser_state->aml);
			if (!arg)
				return AE_NO_MEMORY;
			arg->common.value.size = (u32)(parser_state->pkg_end - parser_state->aml);
			arg->named.data = parser_state->aml;
			parser_state->aml = parser_state->pkg_end;
		}
		break;
	case ARGP_SIMPLENAME:
	case ARGP_NAME_OR_REF:
	case ARGP_TARGET:
	case ARGP_SUPERNAME: {
		u16 next = acpi_ps_peek_opcode(parser_state);

		if (next == 0 || acpi_ps_is_leading_char(next) || next == AML_ROOT_PREFIX ||
		    next == AML_PARENT_PREFIX) {
			arg = acpi_ps_alloc_op(AML_INT_NAMEPATH_OP, parser_state->aml);
			if (!arg)
				return AE_NO_MEMORY;
			bool detect = arg_type == ARGP_TARGET || arg_type == ARGP_SUPERNAME;

			status = acpi_ps_get_next_namepath(walk_state, parser_state, arg, detect);
			if (ACPI_FAILURE(status)) {
				acpi_ps_delete_parse_tree(arg);
				return status;
			}
			if (arg->common.aml_opcode == AML_INT_METHODCALL_OP) {
				/* The invocation is parsed as a whole term next. */
				acpi_ps_delete_parse_tree(arg);
				arg = nullptr;
				walk_state->arg_count = 1;
			}
		} else {
			walk_state->arg_count = 1;
		}
		break;
	}
	case ARGP_DATAOBJ:
	case ARGP_TERMARG:
		walk_state->arg_count = 1;
		break;
	case ARGP_DATAOBJLIST:
	case ARGP_TERMLIST:
	case ARGP_OBJLIST:
		if (parser_state->aml < parser_state->pkg_end)
			walk_state->arg_count = ACPI_VAR_ARGS;
		break;
	default:
		acpi_error("psargs", __LINE__, "Invalid ArgType: 0x%X", arg_type);
		return AE_AML_OPERAND_TYPE;
	}
	*return_arg = arg;
	return status;
}

} // extern "C"
