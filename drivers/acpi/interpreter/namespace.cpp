// The namespace: a tree of four-character names under the root "\",
// each node with its type, the owner ID of the table or method that
// created it, and its attached object.
//
// Children of a node are a singly linked list in order of creation.
// Caller holds the interpreter mutex for every function here.
#include "internal.h"

#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

struct acpi_namespace_node acpi_gbl_root_node_struct = {
	.object = nullptr,
	.descriptor_type = ACPI_DESC_TYPE_NAMED,
	.type = ACPI_TYPE_DEVICE,
	.flags = 0,
	.owner_id = 0,
	.name = {{'\\', '_', '_', '_'}},
	.parent = nullptr,
	.child = nullptr,
	.peer = nullptr,
};
struct acpi_namespace_node *acpi_gbl_root_node = &acpi_gbl_root_node_struct;

bool acpi_ns_is_device_like(u8 type)
{
	return type == ACPI_TYPE_DEVICE || type == ACPI_TYPE_PROCESSOR || type == ACPI_TYPE_THERMAL ||
	       type == ACPI_TYPE_POWER;
}

acpi_status acpi_ns_create_node(u32 name, struct acpi_namespace_node **out)
{
	auto *node = (struct acpi_namespace_node *)acpi_ut_take_record(acpi_gbl_namespace_cache,
								       sizeof(struct acpi_namespace_node));

	if (!node)
		return AE_NO_MEMORY;
	node->descriptor_type = ACPI_DESC_TYPE_NAMED;
	node->name.integer = name;
	*out = node;
	return AE_OK;
}

/* Appends node as the last child of parent. */
void acpi_ns_install_node(struct acpi_namespace_node *parent, struct acpi_namespace_node *node, u8 type)
{
	struct acpi_namespace_node **link = &parent->child;

	while (*link)
		link = &(*link)->peer;
	*link = node;
	node->parent = parent;
	node->peer = nullptr;
	node->type = type;
}

static void acpi_ns_detach_object(struct acpi_namespace_node *node)
{
	struct acpi_operand_object *obj = node->object;

	node->object = nullptr;
	if (!obj)
		return;
	/* A region's object names its node; the node goes away first. */
	if (obj->type == ACPI_TYPE_REGION && obj->region.node == node) {
		acpi_ut_remove_address_range(obj->region.space_id, node);
		obj->region.node = nullptr;
	}
	acpi_ut_remove_reference(obj);
}

/* The caller data of a node that goes: each handler hears of it. */
static void acpi_ns_delete_data(struct acpi_namespace_node *node)
{
	while (node->data) {
		struct acpi_operand_object *obj = node->data;

		node->data = obj->next_object;
		obj->next_object = nullptr;
		if (obj->data.handler)
			obj->data.handler(node, obj->data.pointer);
		acpi_ut_remove_reference(obj);
	}
}

acpi_status acpi_ns_attach_data(struct acpi_namespace_node *node, acpi_object_handler handler, void *data)
{
	struct acpi_operand_object **link = &node->data;

	for (; *link; link = &(*link)->next_object)
		if ((*link)->data.handler == handler)
			return AE_ALREADY_EXISTS;
	struct acpi_operand_object *obj = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_DATA);

	if (!obj)
		return AE_NO_MEMORY;
	obj->data.handler = handler;
	obj->data.pointer = data;
	*link = obj;
	return AE_OK;
}

acpi_status acpi_ns_detach_data(struct acpi_namespace_node *node, acpi_object_handler handler)
{
	for (struct acpi_operand_object **link = &node->data; *link; link = &(*link)->next_object) {
		struct acpi_operand_object *obj = *link;

		if (obj->data.handler != handler)
			continue;
		*link = obj->next_object;
		obj->next_object = nullptr;
		acpi_ut_remove_reference(obj);
		return AE_OK;
	}
	return AE_NOT_FOUND;
}

acpi_status acpi_ns_get_attached_data(struct acpi_namespace_node *node, acpi_object_handler handler, void **data)
{
	for (struct acpi_operand_object *obj = node->data; obj; obj = obj->next_object) {
		if (obj->data.handler == handler) {
			*data = obj->data.pointer;
			return AE_OK;
		}
	}
	return AE_NOT_FOUND;
}

/* Unlinks node and frees it with its whole subtree. */
void acpi_ns_delete_node(struct acpi_namespace_node *node)
{
	while (node->child)
		acpi_ns_delete_node(node->child);
	if (node->parent) {
		struct acpi_namespace_node **link = &node->parent->child;

		while (*link && *link != node)
			link = &(*link)->peer;
		if (*link)
			*link = node->peer;
	}
	acpi_ns_detach_object(node);
	acpi_ns_delete_data(node);
	if (node != acpi_gbl_root_node) {
		acpi_ev_forget_notifies(node);
		acpi_os_release_object(acpi_gbl_namespace_cache, node);
	}
}

static void acpi_ns_delete_children_by_owner(struct acpi_namespace_node *parent, u16 owner_id)
{
	struct acpi_namespace_node *node = parent->child;

	while (node) {
		struct acpi_namespace_node *next = node->peer;

		if (node->owner_id == owner_id)
			acpi_ns_delete_node(node);
		else
			acpi_ns_delete_children_by_owner(node, owner_id);
		node = next;
	}
}

void acpi_ns_delete_namespace_by_owner(u16 owner_id)
{
	if (owner_id)
		acpi_ns_delete_children_by_owner(acpi_gbl_root_node, owner_id);
}

void acpi_ns_terminate(void)
{
	acpi_ns_delete_namespace_subtree(acpi_gbl_root_node);
	acpi_ns_detach_object(acpi_gbl_root_node);
	acpi_ns_delete_data(acpi_gbl_root_node);
}

/* A null pathname is the prefix node itself (the root without one). */
acpi_status acpi_ns_get_node_unlocked(struct acpi_namespace_node *prefix_node, const char *pathname, u32 flags,
				      struct acpi_namespace_node **return_node)
{
	if (!return_node)
		return AE_BAD_PARAMETER;
	if (!pathname) {
		*return_node = prefix_node ? prefix_node : acpi_gbl_root_node;
		return AE_OK;
	}
	return acpi_ns_lookup_path(prefix_node, pathname, flags, return_node);
}

acpi_status acpi_ns_get_node(struct acpi_namespace_node *prefix_node, const char *pathname, u32 flags,
			     struct acpi_namespace_node **return_node)
{
	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ns_get_node_unlocked(prefix_node, pathname, flags, return_node);

	acpi_ex_exit_interpreter();
	return status;
}

struct acpi_namespace_node *acpi_ns_search_one_scope(struct acpi_namespace_node *scope, u32 name)
{
	for (struct acpi_namespace_node *n = scope->child; n; n = n->peer)
		if (n->name.integer == name)
			return n;
	return nullptr;
}

/* A textual path: "\" for the root, "^" per parent, segments of up to
 * four characters (padded with '_') separated by dots. A single segment
 * without prefix is searched upwards when the flags ask for it. */
acpi_status acpi_ns_lookup_path(struct acpi_namespace_node *scope, const char *path, u32 flags,
				struct acpi_namespace_node **out)
{
	struct acpi_namespace_node *node = scope ? scope : acpi_gbl_root_node;
	bool prefixed = false;
	u32 segs = 0;

	if (!path)
		return AE_BAD_PARAMETER;
	if (*path == '\\') {
		node = acpi_gbl_root_node;
		path++;
		prefixed = true;
	}
	while (*path == '^') {
		if (!node->parent)
			return AE_NOT_FOUND;
		node = node->parent;
		path++;
		prefixed = true;
	}
	if (!*path) {
		*out = node;
		return AE_OK;
	}
	for (const char *p = path; *p; p++)
		if (*p == '.')
			segs++;
	bool search_up = (flags & ACPI_NS_SEARCH_PARENT) && !prefixed && segs == 0;

	while (*path) {
		char seg[4] = {'_', '_', '_', '_'};
		u32 len = 0;
		u32 name;

		while (path[len] && path[len] != '.') {
			if (len >= 4 || !acpi_ut_valid_name_char(path[len], len))
				return AE_BAD_PATHNAME;
			seg[len] = path[len];
			len++;
		}
		if (!len)
			return AE_BAD_PATHNAME;
		path += len;
		if (*path == '.' && !*++path)
			return AE_BAD_PATHNAME;
		memcpy(&name, seg, 4);
		struct acpi_namespace_node *found = acpi_ns_search_one_scope(node, name);

		while (!found && search_up && node->parent) {
			node = node->parent;
			found = acpi_ns_search_one_scope(node, name);
		}
		if (!found)
			return AE_NOT_FOUND;
		node = found;
	}
	*out = node;
	return AE_OK;
}

acpi_status acpi_ns_attach_object(struct acpi_namespace_node *node, struct acpi_operand_object *object, u8 type)
{
	if (!node)
		return AE_BAD_PARAMETER;
	if (node->object == object)
		return AE_OK;
	acpi_ns_detach_object(node);
	if (object)
		acpi_ut_add_reference(object);
	node->object = object;
	node->type = type;
	return AE_OK;
}

struct acpi_operand_object *acpi_ns_get_attached_object(struct acpi_namespace_node *node)
{
	return node ? node->object : nullptr;
}

/* Caller data is never anyone's second object. */
struct acpi_operand_object *acpi_ns_get_secondary_object(struct acpi_operand_object *obj_desc)
{
	if (!obj_desc || obj_desc->type == ACPI_TYPE_LOCAL_DATA || !obj_desc->next_object ||
	    obj_desc->next_object->type == ACPI_TYPE_LOCAL_DATA)
		return nullptr;
	return obj_desc->next_object;
}

/* A handle is a node; null and the root object both mean the root. */
struct acpi_namespace_node *acpi_ns_validate_handle(acpi_handle handle)
{
	if (!handle || handle == ACPI_ROOT_OBJECT)
		return acpi_gbl_root_node;
	struct acpi_namespace_node *node = (struct acpi_namespace_node *)handle;

	if (node->descriptor_type != ACPI_DESC_TYPE_NAMED)
		return nullptr;
	return node;
}

/* "\_SB_.PCI0" form, or "\" for the root (also for a null node). */
acpi_status acpi_ns_get_pathname(struct acpi_namespace_node *node, char *buf, u32 size)
{
	u32 need = acpi_ns_build_normalized_path(node ? node : acpi_gbl_root_node, buf, size, false);

	return need > size ? AE_BUFFER_OVERFLOW : AE_OK;
}

/* One callback of a walk, with the interpreter mutex released so that
 * it may evaluate objects. */
static acpi_status acpi_ns_walk_call(acpi_walk_callback cb, struct acpi_namespace_node *node, u32 level,
				     void *context, void **return_value)
{
	acpi_ex_exit_interpreter();
	acpi_status status = cb(node, level, context, return_value);

	acpi_ex_enter_interpreter();
	return status;
}

/* Depth-first, parents before children; the descending callback may
 * answer AE_CTRL_DEPTH to skip a subtree and AE_CTRL_TERMINATE to end the
 * walk (which then succeeds). */
acpi_status acpi_ns_walk_namespace(u8 type, struct acpi_namespace_node *start, u32 max_depth,
				   acpi_walk_callback descending, acpi_walk_callback ascending, void *context,
				   void **return_value)
{
	struct acpi_namespace_node *parent = start ? start : acpi_gbl_root_node;
	struct acpi_namespace_node *child = parent->child;
	u32 level = 1;

	while (level > 0 && child) {
		acpi_status status = AE_OK;
		bool match = type == ACPI_TYPE_ANY || child->type == type;

		if (descending && match) {
			status = acpi_ns_walk_call(descending, child, level, context, return_value);
			if (status == AE_CTRL_TERMINATE)
				return AE_OK;
			if (status != AE_CTRL_DEPTH && ACPI_FAILURE(status))
				return status;
		}
		if (status != AE_CTRL_DEPTH && level < max_depth && child->child) {
			level++;
			parent = child;
			child = child->child;
			continue;
		}
		/* Leaving child: its ascending call, then up until a node has a
		 * next sibling, with the ascending call of each node left. */
		for (;;) {
			if (ascending && (type == ACPI_TYPE_ANY || child->type == type)) {
				status = acpi_ns_walk_call(ascending, child, level, context, return_value);
				if (status == AE_CTRL_TERMINATE)
					return AE_OK;
				if (ACPI_FAILURE(status) && status != AE_CTRL_DEPTH)
					return status;
			}
			if (child->peer)
				break;
			child = parent;
			parent = parent->parent;
			if (--level == 0)
				return AE_OK;
		}
		child = child->peer;
	}
	return AE_OK;
}

} // extern "C"
