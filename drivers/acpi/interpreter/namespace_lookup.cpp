// Lookups of AML name strings from a walk: the prefixes and segment
// counts of the string, the upward search of a lone segment, the entry
// of a new name in load passes, and the scope a found node opens.
#include "dispatch.h"

#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

/* An alias node holds a name reference to its target. */
static struct acpi_namespace_node *alias_target(struct acpi_namespace_node *node)
{
	struct acpi_operand_object *ref = node->object;

	return ref && ref->type == ACPI_TYPE_LOCAL_REFERENCE ? ref->reference.node : nullptr;
}

void acpi_ds_name_error(const char *module_name, u32 line, struct acpi_walk_state *walk_state, const char *internal,
			acpi_status status)
{
	char *ext = nullptr;
	struct acpi_namespace_node *scope = walk_state && walk_state->scope_info ? walk_state->scope_info->scope.node
									   : acpi_gbl_root_node;

	if (internal && ACPI_SUCCESS(acpi_ns_externalize_name(ACPI_UINT32_MAX, internal, nullptr,
							      &ext)) && ext) {
		acpi_ut_prefixed_namespace_error(module_name, line, scope, ext, status);
		kfree(ext);
		return;
	}
	acpi_ut_prefixed_namespace_error(module_name, line, scope, "", status);
}

extern "C" {

u32 acpi_gbl_ns_lookup_count;
bool acpi_gbl_runtime_namespace_override = true;

acpi_status acpi_ns_search_and_enter(u32 target_name, struct acpi_walk_state *walk_state,
				     struct acpi_namespace_node *node, u8 interpreter_mode, u8 type, u32 flags,
				     struct acpi_namespace_node **return_node)
{
	if (!node || !target_name || !return_node) {
		acpi_error("nssearch", __LINE__, "Null parameter: Node %p Name 0x%X ReturnNode %p", node, target_name,
			   return_node);
		return AE_BAD_PARAMETER;
	}
	union {
		char ascii[4];
		u32 integer;
	} name;

	name.integer = target_name;
	acpi_ut_repair_name(name.ascii);
	struct acpi_namespace_node *found = acpi_ns_search_one_scope(node, name.integer);

	if (found && found->type == ACPI_TYPE_LOCAL_METHOD_ALIAS && alias_target(found))
		found = alias_target(found);
	if (found) {
		if (flags & ACPI_NS_OVERRIDE_IF_FOUND) {
			acpi_ns_delete_children(found);
			if (acpi_gbl_runtime_namespace_override) {
				acpi_ns_attach_object(found, nullptr, ACPI_TYPE_ANY);
				found->owner_id = walk_state ? walk_state->owner_id : 0;
			}
			*return_node = found;
			return AE_OK;
		}
		*return_node = found;
		if (flags & ACPI_NS_ERROR_IF_FOUND)
			return AE_ALREADY_EXISTS;
		return AE_OK;
	}
	if (interpreter_mode != ACPI_IMODE_LOAD_PASS1 && (flags & ACPI_NS_SEARCH_PARENT) && node->parent &&
	    !acpi_ns_local(type)) {
		for (struct acpi_namespace_node *up = node->parent; up; up = up->parent) {
			struct acpi_namespace_node *hit = acpi_ns_search_one_scope(up, name.integer);

			if (hit) {
				if (hit->type == ACPI_TYPE_LOCAL_METHOD_ALIAS && alias_target(hit))
					hit = alias_target(hit);
				*return_node = hit;
				return AE_OK;
			}
		}
	}
	if (interpreter_mode == ACPI_IMODE_EXECUTE)
		return AE_NOT_FOUND;
	struct acpi_namespace_node *fresh;
	acpi_status status = acpi_ns_create_node(name.integer, &fresh);

	if (ACPI_FAILURE(status))
		return status;
	fresh->owner_id = walk_state ? walk_state->owner_id : 0;
	if (flags & ACPI_NS_TEMPORARY)
		fresh->flags |= ANOBJ_TEMPORARY;
	acpi_ns_install_node(node, fresh, type);
	*return_node = fresh;
	return AE_OK;
}

acpi_status acpi_ns_lookup(union acpi_walk_generic_state *scope_info, char *pathname, u8 type, u8 interpreter_mode,
			   u32 flags, struct acpi_walk_state *walk_state, struct acpi_namespace_node **return_node)
{
	if (!return_node)
		return AE_BAD_PARAMETER;
	acpi_gbl_ns_lookup_count++;
	*return_node = nullptr;
	if (!acpi_gbl_root_node)
		return AE_NO_NAMESPACE;
	struct acpi_namespace_node *node = acpi_gbl_root_node;

	if (scope_info && scope_info->scope.node) {
		node = scope_info->scope.node;
		if (node->descriptor_type != ACPI_DESC_TYPE_NAMED) {
			acpi_error("nsaccess", __LINE__, "%p is not a namespace node [%s]", node,
				   acpi_ut_get_descriptor_name(node));
			return AE_AML_INTERNAL;
		}
		if (!(flags & ACPI_NS_PREFIX_IS_SCOPE))
			while (node->parent && !acpi_ns_opens_scope(node->type) && node->type != ACPI_TYPE_ANY)
				node = node->parent;
	}
	u32 segments = 0;
	bool search_rules = true;
	const u8 *path = (const u8 *)pathname;
	u8 this_type = type;

	if (!path) {
		node = acpi_gbl_root_node;
	} else {
		if (*path == AML_ROOT_PREFIX) {
			node = acpi_gbl_root_node;
			search_rules = false;
			path++;
		} else {
			while (*path == AML_PARENT_PREFIX) {
				search_rules = false;
				path++;
				if (!node->parent) {
					char *ext = nullptr;

					acpi_ns_externalize_name(ACPI_UINT32_MAX, pathname, nullptr, &ext);
					acpi_error("nsaccess", __LINE__, "%s: Path has too many parent prefixes (^)",
						   ext ? ext : "");
					kfree(ext);
					return AE_NOT_FOUND;
				}
				node = node->parent;
			}
		}
		switch (*path) {
		case 0:
			segments = 0;
			this_type = node->type;
			break;
		case AML_DUAL_NAME_PREFIX:
			search_rules = false;
			segments = 2;
			path++;
			break;
		case AML_MULTI_NAME_PREFIX:
			search_rules = false;
			path++;
			segments = *path++;
			break;
		default:
			segments = 1;
			break;
		}
	}
	struct acpi_namespace_node *scope_node = node;

	for (u32 i = 0; i < segments; i++) {
		bool last = i + 1 == segments;
		u32 local_flags = flags & ~(ACPI_NS_SEARCH_PARENT | ACPI_NS_ERROR_IF_FOUND | ACPI_NS_OVERRIDE_IF_FOUND);
		u8 mode = interpreter_mode;

		this_type = ACPI_TYPE_ANY;
		if (!last) {
			if (flags & ACPI_NS_PREFIX_MUST_EXIST)
				mode = ACPI_IMODE_EXECUTE;
		} else {
			this_type = type;
			if ((flags & ACPI_NS_SEARCH_PARENT) && search_rules)
				local_flags |= ACPI_NS_SEARCH_PARENT;
			local_flags |= flags & (ACPI_NS_ERROR_IF_FOUND | ACPI_NS_OVERRIDE_IF_FOUND);
		}
		u32 seg;

		memcpy(&seg, path, 4);
		node = nullptr;
		acpi_status status = acpi_ns_search_and_enter(seg, walk_state, scope_node, mode, this_type, local_flags,
							      &node);

		if (ACPI_FAILURE(status)) {
			if (status == AE_NOT_FOUND && (flags & ACPI_NS_PREFIX_MUST_EXIST))
				printk(KERN_ERR "ACPI BIOS Error (bug): Object does not exist: %4.4s\n", (const char *)path);
			*return_node = node;
			return status;
		}
		if (!last && node->type == ACPI_TYPE_LOCAL_ALIAS) {
			struct acpi_namespace_node *target = alias_target(node);

			if (!target)
				return AE_NOT_EXIST;
			if (acpi_ns_opens_scope(target->type))
				node = target;
		}
		path += 4;
		scope_node = node;
	}
	if (segments) {
		if (type != ACPI_TYPE_ANY && type != ACPI_TYPE_LOCAL_ALIAS && type != ACPI_TYPE_LOCAL_METHOD_ALIAS &&
		    type != ACPI_TYPE_LOCAL_SCOPE && node->type != ACPI_TYPE_ANY && node->type != type)
			acpi_warning("nsaccess", __LINE__, "NsLookup: Type mismatch on %4.4s (%s), searching for (%s)",
				     node->name.ascii, acpi_ut_get_type_name(node->type), acpi_ut_get_type_name(type));
		this_type = type == ACPI_TYPE_ANY ? node->type : type;
	}
	if (!(flags & ACPI_NS_DONT_OPEN_SCOPE) && walk_state && acpi_ns_opens_scope(this_type)) {
		acpi_status status = acpi_ds_scope_stack_push(node, this_type, walk_state);

		if (ACPI_FAILURE(status))
			return status;
	}
	*return_node = node;
	return AE_OK;
}

} // extern "C"
