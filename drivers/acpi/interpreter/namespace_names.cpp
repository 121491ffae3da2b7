// Names of the namespace in their two forms (AML's NameString, the dotted
// form callers use), pathnames of nodes for callers and messages, the
// scope properties of object types, and stepping through and deleting a
// node's children. Caller holds the interpreter unless said otherwise.
#include "internal.h"
#include "parser.h"

#include <korvu/acpi.h>
#include <korvu/ctype.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace {

const char nsutils[] = "nsutils";

constexpr u8 ACPI_NS_NEWSCOPE = 0x01, ACPI_NS_LOCAL = 0x02;

/* By type code: which types open a scope, and which are local (outside
 * the search rules). */
constexpr u8 S = ACPI_NS_NEWSCOPE, L = ACPI_NS_LOCAL;
const u8 acpi_gbl_ns_properties[ACPI_TYPE_INVALID] = {
	0, 0, 0, 0, 0, 0, S /* Device */, 0, S /* Method */, 0, 0, S /* Power */, S /* Processor */,
	S /* Thermal */, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, S | L /* ResourceDesc */, S | L /* ResourceFld */,
	S /* Scope */, 0, 0,
};

u8 ns_property(u32 type)
{
	if (type >= ACPI_TYPE_INVALID) {
		acpi_warning(nsutils, __LINE__, "Invalid Object Type 0x%X", type);
		return 0;
	}
	return acpi_gbl_ns_properties[type];
}

/* Characters of a segment in a pathname: four, or without its trailing
 * underscores. */
u32 segment_length(const struct acpi_namespace_node *node, bool no_trailing)
{
	u32 n = 4;

	while (no_trailing && n && node->name.ascii[n - 1] == '_')
		n--;
	return n;
}

const char *const acpi_gbl_desc_type_names[] = {
	"Not a Descriptor", "Cached Object", "State-Generic", "State-Update", "State-Package", "State-Control",
	"State-RootParseScope", "State-ParseScope", "State-WalkScope", "State-Result", "State-Notify",
	"State-Thread", "Tree Walk State", "Parse Tree Op", "Operand Object", "Namespace Node",
};

} // namespace

extern "C" {

u32 acpi_ns_opens_scope(u32 type) { return ns_property(type) & ACPI_NS_NEWSCOPE; }

u32 acpi_ns_local(u32 type) { return ns_property(type) & ACPI_NS_LOCAL; }

u8 acpi_ns_get_type(struct acpi_namespace_node *node)
{
	if (!node) {
		acpi_warning(nsutils, __LINE__, "Null Node parameter");
		return ACPI_TYPE_ANY;
	}
	return node->type;
}

bool acpi_ut_valid_object_type(u32 type) { return type < ACPI_TYPE_INVALID; }

const char *acpi_ut_get_descriptor_name(void *object)
{
	if (!object)
		return "NULL OBJECT";
	u8 type = ((struct acpi_operand_object *)object)->descriptor_type;

	if (type >= ARRAY_SIZE(acpi_gbl_desc_type_names))
		return "Not a Descriptor";
	return acpi_gbl_desc_type_names[type];
}

/* Four characters, not terminated; invalid ones are repaired in place. */
const char *acpi_ut_get_node_name(void *object)
{
	struct acpi_namespace_node *node = (struct acpi_namespace_node *)object;

	if (!object)
		return "NULL";
	if (object == ACPI_ROOT_OBJECT || node == acpi_gbl_root_node)
		return "\"\\\" ";
	if (node->descriptor_type != ACPI_DESC_TYPE_NAMED)
		return "####";
	acpi_ut_repair_name(node->name.ascii);
	return node->name.ascii;
}

/* The pathname of node into full_path (never past path_size); the length
 * the whole pathname needs with its terminator. */
u32 acpi_ns_build_normalized_path(struct acpi_namespace_node *node, char *full_path, u32 path_size,
				  bool no_trailing)
{
	u32 length = 1; /* the terminator */

	if (full_path && path_size)
		full_path[0] = 0;
	if (!node || node->descriptor_type != ACPI_DESC_TYPE_NAMED)
		return 1;
	if (node == acpi_gbl_root_node) {
		if (full_path && path_size >= 2)
			memcpy(full_path, "\\", 2);
		return 2;
	}
	u32 segments = 0;

	for (struct acpi_namespace_node *n = node; n && n != acpi_gbl_root_node; n = n->parent, segments++)
		length += segment_length(n, no_trailing);
	length += 1 + segments - 1; /* the backslash and the dots */
	if (!full_path || path_size < length)
		return length;
	u32 pos = length - 1;

	full_path[pos] = 0;
	for (struct acpi_namespace_node *n = node; n && n != acpi_gbl_root_node; n = n->parent) {
		u32 len = segment_length(n, no_trailing);

		pos -= len;
		memcpy(full_path + pos, n->name.ascii, len);
		full_path[--pos] = n->parent && n->parent != acpi_gbl_root_node ? '.' : '\\';
	}
	return length;
}

u32 acpi_ns_get_pathname_length(struct acpi_namespace_node *node)
{
	if (node && node->descriptor_type != ACPI_DESC_TYPE_NAMED) {
		acpi_error(nsutils, __LINE__, "Invalid/cached reference target node: %p, descriptor type %d", node,
			   node->descriptor_type);
		return 0;
	}
	return acpi_ns_build_normalized_path(node, nullptr, 0, false);
}

char *acpi_ns_get_normalized_pathname(struct acpi_namespace_node *node, bool no_trailing)
{
	u32 size = acpi_ns_build_normalized_path(node, nullptr, 0, no_trailing);
	char *path = (char *)kzalloc(size, GFP_KERNEL);

	if (!path) {
		acpi_error(nsutils, __LINE__, "Could not allocate %u bytes", size);
		return nullptr;
	}
	acpi_ns_build_normalized_path(node, path, size, no_trailing);
	return path;
}

char *acpi_ns_get_external_pathname(struct acpi_namespace_node *node)
{
	return acpi_ns_get_normalized_pathname(node, false);
}

acpi_status acpi_ns_handle_to_pathname(acpi_handle target_handle, struct acpi_buffer *buffer, bool no_trailing)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(target_handle);

	if (!node)
		return AE_BAD_PARAMETER;
	u32 required = acpi_ns_build_normalized_path(node, nullptr, 0, no_trailing);
	acpi_status status = acpi_ut_initialize_buffer(buffer, required);

	if (ACPI_FAILURE(status))
		return status;
	acpi_ns_build_normalized_path(node, (char *)buffer->pointer, required, no_trailing);
	return AE_OK;
}

acpi_status acpi_ns_handle_to_name(acpi_handle target_handle, struct acpi_buffer *buffer)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(target_handle);

	if (!node)
		return AE_BAD_PARAMETER;
	acpi_status status = acpi_ut_initialize_buffer(buffer, 5);

	if (ACPI_FAILURE(status))
		return status;
	memcpy(buffer->pointer, acpi_ut_get_node_name(node), 4);
	((char *)buffer->pointer)[4] = 0;
	return AE_OK;
}

acpi_status acpi_ns_get_internal_name_length(struct acpi_namestring_info *info)
{
	const char *next = info->external_name;

	info->length = 0;
	info->num_segments = 0;
	info->num_carats = 0;
	info->fully_qualified = false;
	if (*next == '\\') {
		info->fully_qualified = true;
		while (*next == '\\')
			next++;
	} else {
		while (*next == '^') {
			info->num_carats++;
			next++;
		}
	}
	if (*next) {
		info->num_segments = 1;
		for (const char *p = next; *p; p++)
			if (*p == '.')
				info->num_segments++;
	}
	info->length = 4 * info->num_segments + 4 + info->num_carats;
	info->next_external_char = next;
	return AE_OK;
}

acpi_status acpi_ns_build_internal_name(struct acpi_namestring_info *info)
{
	char *out = info->internal_name;
	const char *next = info->next_external_char;

	if (info->fully_qualified)
		*out++ = '\\';
	for (u32 i = 0; i < info->num_carats; i++)
		*out++ = '^';
	if (info->num_segments == 2) {
		*out++ = AML_DUAL_NAME_PREFIX;
	} else if (info->num_segments > 2) {
		*out++ = AML_MULTI_NAME_PREFIX;
		*out++ = (char)info->num_segments;
	}
	for (u32 seg = 0; seg < info->num_segments; seg++) {
		u32 i = 0;

		for (; *next && *next != '.'; next++, i++) {
			if (i >= 4)
				return AE_BAD_PATHNAME;
			out[i] = (char)toupper((unsigned char)*next);
		}
		for (; i < 4; i++)
			out[i] = '_';
		out += 4;
		if (*next == '.')
			next++;
	}
	*out = 0;
	return AE_OK;
}

acpi_status acpi_ns_internalize_name(const char *external_name, char **converted_name)
{
	struct acpi_namestring_info info = {};

	if (!external_name || !*external_name || !converted_name)
		return AE_BAD_PARAMETER;
	info.external_name = external_name;
	acpi_ns_get_internal_name_length(&info);
	info.internal_name = (char *)kzalloc(info.length, GFP_KERNEL);
	if (!info.internal_name)
		return AE_NO_MEMORY;
	acpi_status status = acpi_ns_build_internal_name(&info);

	if (ACPI_FAILURE(status)) {
		kfree(info.internal_name);
		return status;
	}
	*converted_name = info.internal_name;
	return AE_OK;
}

acpi_status acpi_ns_externalize_name(u32 internal_name_length, const char *internal_name, u32 *converted_name_length,
				     char **converted_name)
{
	u32 prefix_length = 0, names_index, num_segments = 0;

	if (!internal_name_length || !internal_name || !converted_name)
		return AE_BAD_PARAMETER;
	if (internal_name[0] == '\\') {
		prefix_length = 1;
	} else {
		while (prefix_length < internal_name_length && internal_name[prefix_length] == '^')
			prefix_length++;
	}
	names_index = prefix_length;
	if (names_index < internal_name_length) {
		switch ((u8)internal_name[names_index]) {
		case AML_MULTI_NAME_PREFIX:
			num_segments = names_index + 1 < internal_name_length ? (u8)internal_name[names_index + 1] : 0;
			names_index += 2;
			break;
		case AML_DUAL_NAME_PREFIX:
			num_segments = 2;
			names_index += 1;
			break;
		case 0:
			names_index += 1;
			break;
		default:
			num_segments = 1;
			break;
		}
	}
	u32 required = prefix_length + 4 * num_segments + (num_segments ? num_segments - 1 : 0) + 1;

	/* Callers that do not know the length pass all ones: the segments
	 * must still end before a terminator. */
	bool short_input = required > internal_name_length;

	for (u32 i = 0; !short_input && i < 4 * num_segments; i++)
		if (!internal_name[names_index + i])
			short_input = true;
	if (short_input) {
		acpi_error(nsutils, __LINE__, "Invalid internal name");
		return AE_BAD_PATHNAME;
	}
	char *out = (char *)kzalloc(required, GFP_KERNEL);

	if (!out)
		return AE_NO_MEMORY;
	memcpy(out, internal_name, prefix_length);
	char *p = out + prefix_length;

	for (u32 seg = 0; seg < num_segments; seg++) {
		if (seg)
			*p++ = '.';
		memcpy(p, internal_name + names_index + 4 * seg, 4);
		acpi_ut_repair_name(p);
		p += 4;
	}
	*p = 0;
	if (converted_name_length)
		*converted_name_length = required;
	*converted_name = out;
	return AE_OK;
}

/* In place: each segment keeps its first character and loses the
 * underscores after it. */
void acpi_ns_normalize_pathname(char *original_path)
{
	char *in = original_path, *out = original_path;

	if (*in == '\\')
		*out++ = *in++;
	while (*in == '^')
		*out++ = *in++;
	while (*in) {
		*out++ = *in++; /* a segment's first character stays */
		while (*in && *in != '.') {
			if (*in != '_')
				*out++ = *in;
			in++;
		}
		if (*in == '.')
			*out++ = *in++;
	}
	*out = 0;
}

/* The pathname a message shows for internal_path found from prefix_scope;
 * the caller frees it. */
char *acpi_ns_build_prefixed_pathname(struct acpi_namespace_node *prefix_scope, const char *internal_path)
{
	char *external = nullptr, *prefix = nullptr, *full;

	if (ACPI_FAILURE(acpi_ns_externalize_name(ACPI_UINT32_MAX, internal_path, nullptr, &external)))
		return nullptr;
	if (prefix_scope && internal_path[0] != '\\' && internal_path[0] != '^') {
		prefix = acpi_ns_get_normalized_pathname(prefix_scope, true);
		if (!prefix) {
			kfree(external);
			return nullptr;
		}
	}
	size_t size = (prefix ? strlen(prefix) + 1 : 0) + strlen(external) + 1;

	full = (char *)kzalloc(size, GFP_KERNEL);
	if (full) {
		if (prefix) {
			strscpy(full, prefix, size);
			if (strcmp(prefix, "\\"))
				strlcat(full, ".", size);
		}
		acpi_ns_normalize_pathname(external);
		strlcat(full, external, size);
	}
	kfree(prefix);
	kfree(external);
	return full;
}

void acpi_ns_print_node_pathname(struct acpi_namespace_node *node, const char *message)
{
	if (!node) {
		acpi_os_printf("[NULL NAME]");
		return;
	}
	char *path = acpi_ns_get_normalized_pathname(node, true);

	if (!path)
		return;
	if (message)
		acpi_os_printf("%s ", message);
	acpi_os_printf("%s", path);
	kfree(path);
}

/* "ACPI Error: ", the message with the method's path, and the status that
 * ended it, in one line. */
void acpi_ut_method_error(const char *module_name, u32 line_number, const char *message,
			  struct acpi_namespace_node *prefix_node, const char *path, acpi_status method_status)
{
	struct acpi_namespace_node *node = prefix_node;
	const char *lost = "";

	if (path && ACPI_FAILURE(acpi_ns_lookup_path(prefix_node, path, ACPI_NS_NO_UPSEARCH, &node))) {
		lost = "[Could not get node by pathname]";
		node = nullptr;
	}
	char *pathname = node ? acpi_ns_get_normalized_pathname(node, true) : nullptr;

	acpi_error(module_name, line_number, "%s%s %s due to previous error (%s)", lost, message,
		   pathname ? pathname : "[NULL NAME]", acpi_format_exception(method_status));
	kfree(pathname);
}

struct acpi_namespace_node *acpi_ns_get_next_node(struct acpi_namespace_node *parent_node,
						  struct acpi_namespace_node *child_node)
{
	return child_node ? child_node->peer : parent_node->child;
}

struct acpi_namespace_node *acpi_ns_get_next_node_typed(u32 type, struct acpi_namespace_node *parent_node,
							struct acpi_namespace_node *child_node)
{
	struct acpi_namespace_node *next = acpi_ns_get_next_node(parent_node, child_node);

	while (next && type != ACPI_TYPE_ANY && next->type != type)
		next = next->peer;
	return next;
}

/* Unlinks node from its parent and deletes it with what is below it. */
void acpi_ns_remove_node(struct acpi_namespace_node *node)
{
	if (node)
		acpi_ns_delete_node(node);
}

void acpi_ns_delete_children(struct acpi_namespace_node *parent_node)
{
	if (!parent_node)
		return;
	while (parent_node->child) {
		struct acpi_namespace_node *child = parent_node->child;

		if (child->child)
			acpi_error(nsutils, __LINE__, "Found a grandchild! P=%p C=%p", parent_node, child);
		acpi_ns_delete_node(child);
	}
}

/* Everything below parent_node goes; the node itself stays. */
void acpi_ns_delete_namespace_subtree(struct acpi_namespace_node *parent_node)
{
	if (!parent_node)
		return;
	while (parent_node->child)
		acpi_ns_delete_node(parent_node->child);
}

} // extern "C"
