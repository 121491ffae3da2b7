// Evaluation of names and the public namespace interfaces: evaluating
// objects into caller buffers, handles and names, walks and the device
// search, and the interpreter lock they all take.
#include "internal.h"

#include <korvu/mutex.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

/* Serialises all AML execution and every namespace change. */
static DEFINE_MUTEX(acpi_gbl_interpreter_mutex);

void acpi_ex_enter_interpreter(void) { mutex_lock(&acpi_gbl_interpreter_mutex); }

/* No AML thread runs without the interpreter: one left for a wait is
 * set again by acpi_ex_return_to_interpreter. */
void acpi_ex_exit_interpreter(void)
{
	acpi_gbl_current_thread = nullptr;
	mutex_unlock(&acpi_gbl_interpreter_mutex);
	acpi_ev_queue_notify_work();
}

bool acpi_ex_interpreter_held(void) { return __mutex_owner(&acpi_gbl_interpreter_mutex) == current; }

/* The notify delivery takes the lock alone, without queueing again. */
void acpi_ex_enter_interpreter_quiet(void) { mutex_lock(&acpi_gbl_interpreter_mutex); }
void acpi_ex_exit_interpreter_quiet(void)
{
	acpi_gbl_current_thread = nullptr;
	mutex_unlock(&acpi_gbl_interpreter_mutex);
}

static u32 acpi_count_params(struct acpi_operand_object **params)
{
	u32 n = 0;

	while (params && params[n])
		n++;
	return n;
}

/* The node's path for messages, each name without its padding: "\\_SB.PCI0._S5". */
static void acpi_ns_message_pathname(struct acpi_namespace_node *node, char *buf, u32 size)
{
	if (ACPI_FAILURE(acpi_ns_get_pathname(node, buf, size))) {
		strscpy(buf, "?", size);
		return;
	}
	u32 out = 0, segment = 0;

	for (u32 in = 0;; in++) {
		char c = buf[in];

		if (c == '.' || !c) {
			while (out > segment + 1 && buf[out - 1] == '_')
				out--;
			segment = out + 1;
		}
		buf[out++] = c;
		if (!c)
			break;
	}
}

acpi_status acpi_ns_evaluate(struct acpi_evaluate_info *info)
{
	acpi_status status;
	char pathname[128];

	if (!info)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	if (!info->node) {
		status = acpi_ns_lookup_path(info->prefix_node, info->relative_pathname, ACPI_NS_NO_UPSEARCH,
					     &info->node);
		if (ACPI_FAILURE(status)) {
			acpi_ex_exit_interpreter();
			return status;
		}
	}
	info->return_object = nullptr;
	info->node_flags = info->node->flags;
	info->predefined = acpi_ut_match_predefined_method(info->node->name.ascii);
	acpi_ns_message_pathname(info->node, pathname, sizeof(pathname));
	info->full_pathname = pathname;
	info->param_count = (u16)acpi_count_params(info->parameters);
	if (info->param_count > 7) {
		acpi_warning("nseval", __LINE__, "Excess arguments (%u) - using only %u", info->param_count, 7);
		info->param_count = 7;
	}
	struct acpi_namespace_node *node = info->node;

	acpi_ns_check_acpi_compliance(pathname, node, info->predefined);
	acpi_ns_check_argument_count(pathname, node, info->param_count, info->predefined);
	acpi_ns_check_argument_types(info);

	switch (node->type) {
	case ACPI_TYPE_ANY:
	case ACPI_TYPE_DEVICE:
	case ACPI_TYPE_EVENT:
	case ACPI_TYPE_MUTEX:
	case ACPI_TYPE_REGION:
	case ACPI_TYPE_THERMAL:
	case ACPI_TYPE_LOCAL_SCOPE: {
		char path[128];

		if (ACPI_FAILURE(acpi_ns_get_pathname(node, path, sizeof(path))))
			strcpy(path, "?");
		acpi_error("nseval", __LINE__, "%s: This object type [%s] never contains data and cannot be evaluated",
			   path, acpi_ut_get_type_name(node->type));
		status = AE_TYPE;
		break;
	}
	case ACPI_TYPE_METHOD:
		info->obj_desc = node->object;
		status = node->object ? acpi_ps_execute_method(info) : AE_NULL_OBJECT;
		break;
	default:
		status = acpi_ex_resolve_node_to_value(node, &info->return_object);
		if (ACPI_SUCCESS(status))
			status = AE_CTRL_RETURN_VALUE;
		else
			info->return_object = nullptr;
	}
	/* What firmware gets wrong in a predefined name's result is repaired
	 * or reported; the evaluation's own status stands either way. */
	acpi_ns_check_return_value(node, info, info->param_count, status, &info->return_object);
	info->full_pathname = nullptr;
	if (status == AE_CTRL_RETURN_VALUE) {
		status = AE_OK;
		if (info->flags & ACPI_IGNORE_RETURN_VALUE) {
			acpi_ut_remove_reference(info->return_object);
			info->return_object = nullptr;
		}
	} else if (ACPI_FAILURE(status)) {
		acpi_ut_remove_reference(info->return_object);
		info->return_object = nullptr;
	}
	acpi_ex_exit_interpreter();
	return status;
}

acpi_status acpi_evaluate_object(acpi_handle handle, const char *pathname, struct acpi_object_list *external_params,
				 struct acpi_buffer *return_buffer)
{
	struct acpi_evaluate_info info = {};
	struct acpi_operand_object *params[8] = {};
	acpi_status status;
	u32 count = 0;

	info.prefix_node = acpi_ns_validate_handle(handle);
	if (!info.prefix_node)
		return AE_BAD_PARAMETER;
	if (pathname && pathname[0] == '\\') {
		info.prefix_node = nullptr;
	} else if (!handle) {
		return AE_BAD_PARAMETER;
	}
	info.relative_pathname = pathname ? pathname : "";
	if (external_params && external_params->count) {
		count = external_params->count;
		if (count > 7) {
			acpi_warning("nsxfeval", __LINE__, "Excess arguments (%u) - using only %u", count, 7);
			count = 7;
		}
		for (u32 i = 0; i < count; i++) {
			status = acpi_ut_copy_eobject_to_iobject(&external_params->pointer[i], &params[i]);
			if (ACPI_FAILURE(status))
				goto out;
		}
		info.parameters = params;
	}
	status = acpi_ns_evaluate(&info);
	if (return_buffer) {
		if (!info.return_object) {
			return_buffer->length = 0;
		} else if (ACPI_SUCCESS(status)) {
			status = acpi_ut_copy_iobject_to_eobject(info.return_object, return_buffer);
		}
	}
	if (info.return_object) {
		acpi_ex_enter_interpreter();
		acpi_ut_remove_reference(info.return_object);
		acpi_ex_exit_interpreter();
	}
out:
	for (u32 i = 0; i < count; i++)
		acpi_ut_remove_reference(params[i]);
	return status;
}

acpi_status acpi_evaluate_object_typed(acpi_handle handle, const char *pathname,
				       struct acpi_object_list *external_params, struct acpi_buffer *return_buffer,
				       u32 return_type)
{
	if (!return_buffer)
		return AE_BAD_PARAMETER;
	bool allocated = return_buffer->length == ACPI_ALLOCATE_BUFFER;
	acpi_status status = acpi_evaluate_object(handle, pathname, external_params, return_buffer);

	if (ACPI_FAILURE(status) || return_type == ACPI_TYPE_ANY)
		return status;
	if (!return_buffer->length) {
		acpi_error("nsxfeval", __LINE__, "%s did not return any object", pathname ? pathname : "?");
		return AE_NULL_OBJECT;
	}
	union acpi_object *o = (union acpi_object *)return_buffer->pointer;

	if (o->type == return_type)
		return AE_OK;
	acpi_error("nsxfeval", __LINE__, "Incorrect return type from %s - received [%s], requested [%s]",
		   pathname ? pathname : "?", acpi_ut_get_type_name(o->type), acpi_ut_get_type_name(return_type));
	if (allocated) {
		ACPI_FREE(return_buffer->pointer);
		return_buffer->pointer = nullptr;
	}
	return_buffer->length = 0;
	return AE_TYPE;
}

acpi_status acpi_ut_evaluate_object(struct acpi_namespace_node *prefix_node, const char *path, u32 expected_btypes,
				    struct acpi_operand_object **return_desc)
{
	struct acpi_evaluate_info info = {};

	info.prefix_node = prefix_node;
	info.relative_pathname = path;
	acpi_status status = acpi_ns_evaluate(&info);

	if (ACPI_FAILURE(status))
		return status;
	if (!info.return_object)
		return expected_btypes ? AE_NOT_EXIST : AE_OK;
	u32 bit = 0;

	switch (info.return_object->type) {
	case ACPI_TYPE_INTEGER:
		bit = ACPI_BTYPE_INTEGER;
		break;
	case ACPI_TYPE_STRING:
		bit = ACPI_BTYPE_STRING;
		break;
	case ACPI_TYPE_BUFFER:
		bit = ACPI_BTYPE_BUFFER;
		break;
	case ACPI_TYPE_PACKAGE:
		bit = ACPI_BTYPE_PACKAGE;
		break;
	}
	if (!(bit & expected_btypes)) {
		acpi_error("uteval", __LINE__, "Type returned from %s was incorrect: %s, expected Btypes: 0x%X", path,
			   acpi_ut_get_type_name(info.return_object->type), expected_btypes);
		acpi_ex_enter_interpreter();
		acpi_ut_remove_reference(info.return_object);
		acpi_ex_exit_interpreter();
		return AE_TYPE;
	}
	*return_desc = info.return_object;
	return AE_OK;
}

/* Drops a result an evaluation gave a caller outside the interpreter. */
void acpi_release_object(struct acpi_operand_object *obj)
{
	acpi_ex_enter_interpreter();
	acpi_ut_remove_reference(obj);
	acpi_ex_exit_interpreter();
}

acpi_status acpi_ut_evaluate_numeric_object(const char *object_name, struct acpi_namespace_node *device_node,
					    u64 *value)
{
	struct acpi_operand_object *obj;
	acpi_status status = acpi_ut_evaluate_object(device_node, object_name, ACPI_BTYPE_INTEGER, &obj);

	if (ACPI_FAILURE(status))
		return status;
	*value = obj->integer;
	acpi_release_object(obj);
	return AE_OK;
}

acpi_status acpi_ut_execute_STA(struct acpi_namespace_node *device_node, u32 *flags)
{
	u64 v;
	acpi_status status = acpi_ut_evaluate_numeric_object("_STA", device_node, &v);

	if (status == AE_NOT_FOUND) {
		*flags = 0xffffffff;
		return AE_OK;
	}
	if (ACPI_SUCCESS(status))
		*flags = (u32)v;
	return status;
}

acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname, struct acpi_object_list *arguments,
				  unsigned long long *data)
{
	union acpi_object obj;
	struct acpi_buffer buffer = {sizeof(obj), &obj};

	if (!data)
		return AE_BAD_PARAMETER;
	acpi_status status = acpi_evaluate_object(handle, pathname, arguments, &buffer);

	if (ACPI_FAILURE(status))
		return status;
	if (!buffer.length || obj.type != ACPI_TYPE_INTEGER)
		return AE_BAD_DATA;
	*data = obj.integer.value;
	return AE_OK;
}

acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret_handle)
{
	struct acpi_namespace_node *prefix = nullptr, *node;

	if (!ret_handle || !pathname)
		return AE_BAD_PARAMETER;
	if (parent) {
		prefix = acpi_ns_validate_handle(parent);
		if (!prefix)
			return AE_BAD_PARAMETER;
	}
	if (pathname[0] == '\\') {
		if (!pathname[1]) {
			*ret_handle = acpi_gbl_root_node;
			return AE_OK;
		}
	} else if (!prefix) {
		return AE_BAD_PARAMETER;
	}
	acpi_status status = acpi_ns_get_node(prefix, pathname, ACPI_NS_NO_UPSEARCH, &node);

	if (ACPI_SUCCESS(status))
		*ret_handle = node;
	return status;
}

acpi_status acpi_get_name(acpi_handle handle, u32 name_type, struct acpi_buffer *buffer)
{
	struct acpi_namespace_node *node = acpi_ns_validate_handle(handle);
	char path[256];

	if (!node || !buffer || name_type > ACPI_SINGLE_NAME)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	acpi_status status = AE_OK;

	if (name_type == ACPI_SINGLE_NAME) {
		memcpy(path, node->name.ascii, 4);
		path[4] = 0;
	} else {
		status = acpi_ns_get_pathname(node, path, sizeof(path));
	}
	acpi_ex_exit_interpreter();
	if (ACPI_FAILURE(status))
		return status;
	size_t len = strlen(path) + 1;

	status = acpi_ut_initialize_buffer(buffer, len);
	if (ACPI_SUCCESS(status))
		memcpy(buffer->pointer, path, len);
	return status;
}

acpi_status acpi_get_type(acpi_handle handle, u32 *ret_type)
{
	if (!ret_type)
		return AE_BAD_PARAMETER;
	if (handle == ACPI_ROOT_OBJECT) {
		*ret_type = ACPI_TYPE_ANY;
		return AE_OK;
	}
	struct acpi_namespace_node *node = acpi_ns_validate_handle(handle);

	if (!node || !handle)
		return AE_BAD_PARAMETER;
	*ret_type = node->type;
	return AE_OK;
}

acpi_status acpi_get_parent(acpi_handle handle, acpi_handle *ret_handle)
{
	if (!ret_handle)
		return AE_BAD_PARAMETER;
	struct acpi_namespace_node *node = acpi_ns_validate_handle(handle);

	if (!node)
		return AE_BAD_PARAMETER;
	if (!node->parent)
		return AE_NULL_ENTRY;
	*ret_handle = node->parent;
	return AE_OK;
}

acpi_status acpi_get_next_object(u32 type, acpi_handle parent, acpi_handle child, acpi_handle *ret_handle)
{
	if (type > ACPI_TYPE_EXTERNAL_MAX)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	struct acpi_namespace_node *node;

	if (!child) {
		struct acpi_namespace_node *p = acpi_ns_validate_handle(parent);

		node = p ? p->child : nullptr;
		if (!p) {
			acpi_ex_exit_interpreter();
			return AE_BAD_PARAMETER;
		}
	} else {
		struct acpi_namespace_node *c = acpi_ns_validate_handle(child);

		if (!c) {
			acpi_ex_exit_interpreter();
			return AE_BAD_PARAMETER;
		}
		node = c->peer;
	}
	while (node && type && node->type != type)
		node = node->peer;
	acpi_ex_exit_interpreter();
	if (!node)
		return AE_NOT_FOUND;
	if (ret_handle)
		*ret_handle = node;
	return AE_OK;
}

acpi_status acpi_attach_data(acpi_handle obj_handle, acpi_object_handler handler, void *data)
{
	struct acpi_namespace_node *node = obj_handle ? acpi_ns_validate_handle(obj_handle) : nullptr;

	if (!node || !handler || !data)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ns_attach_data(node, handler, data);

	acpi_ex_exit_interpreter();
	return status;
}

acpi_status acpi_detach_data(acpi_handle obj_handle, acpi_object_handler handler)
{
	struct acpi_namespace_node *node = obj_handle ? acpi_ns_validate_handle(obj_handle) : nullptr;

	if (!node || !handler)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ns_detach_data(node, handler);

	acpi_ex_exit_interpreter();
	return status;
}

/* callback sees the data while the node cannot go. */
acpi_status acpi_get_data_full(acpi_handle obj_handle, acpi_object_handler handler, void **data,
			       void (*callback)(void *))
{
	struct acpi_namespace_node *node = obj_handle ? acpi_ns_validate_handle(obj_handle) : nullptr;

	if (!node || !handler || !data)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ns_get_attached_data(node, handler, data);

	if (ACPI_SUCCESS(status) && callback)
		callback(*data);
	acpi_ex_exit_interpreter();
	return status;
}

acpi_status acpi_get_data(acpi_handle obj_handle, acpi_object_handler handler, void **data)
{
	return acpi_get_data_full(obj_handle, handler, data, nullptr);
}

acpi_status acpi_walk_namespace(u32 type, acpi_handle start_object, u32 max_depth,
				acpi_walk_callback descending_callback, acpi_walk_callback ascending_callback,
				void *context, void **return_value)
{
	if (type >= ACPI_TYPE_INVALID || !max_depth || (!descending_callback && !ascending_callback))
		return AE_BAD_PARAMETER;
	struct acpi_namespace_node *start = acpi_ns_validate_handle(start_object);

	if (!start)
		return AE_BAD_PARAMETER;
	/* No table's nodes go while the walk may stand on them. */
	bool locked = ACPI_SUCCESS(acpi_ut_acquire_read_lock(&acpi_gbl_namespace_rw_lock));

	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ns_walk_namespace((u8)type, start, max_depth, descending_callback,
						    ascending_callback, context, return_value);

	acpi_ex_exit_interpreter();
	if (locked)
		acpi_ut_release_read_lock(&acpi_gbl_namespace_rw_lock);
	return status;
}

static bool acpi_cid_matches(struct acpi_namespace_node *node, const char *hid)
{
	struct acpi_pnp_device_id_list *cid;
	bool found = false;

	if (ACPI_FAILURE(acpi_ut_execute_CID(node, &cid)))
		return false;
	for (u32 i = 0; i < cid->count && !found; i++)
		found = !strcmp(cid->ids[i].string, hid);
	ACPI_FREE(cid);
	return found;
}

struct acpi_get_devices_info {
	acpi_walk_callback user_function;
	void *context;
	const char *hid;
};

static acpi_status acpi_ns_get_device_callback(acpi_handle obj_handle, u32 nesting_level, void *context,
					       void **return_value)
{
	struct acpi_get_devices_info *info = (struct acpi_get_devices_info *)context;
	struct acpi_namespace_node *node = (struct acpi_namespace_node *)obj_handle;

	if (info->hid) {
		struct acpi_pnp_device_id *hid;
		acpi_status status = acpi_ut_execute_HID(node, &hid);

		if (status == AE_NOT_FOUND)
			return AE_OK;
		if (ACPI_FAILURE(status))
			return AE_CTRL_DEPTH;
		bool other = strcmp(hid->string, info->hid);

		ACPI_FREE(hid);
		if (other && !acpi_cid_matches(node, info->hid))
			return AE_OK;
	}
	u32 flags;

	if (ACPI_FAILURE(acpi_ut_execute_STA(node, &flags)))
		return AE_CTRL_DEPTH;
	if (!(flags & 0x01) && !(flags & 0x08))
		return AE_CTRL_DEPTH;
	return info->user_function(obj_handle, nesting_level, info->context, return_value);
}

acpi_status acpi_get_devices(const char *hid, acpi_walk_callback user_function, void *context,
			     void **return_value)
{
	struct acpi_get_devices_info info = {user_function, context, hid};

	if (!user_function)
		return AE_BAD_PARAMETER;
	acpi_ex_enter_interpreter();
	acpi_status status = acpi_ns_walk_namespace(ACPI_TYPE_DEVICE, acpi_gbl_root_node, 0xffffffff,
						    acpi_ns_get_device_callback, nullptr, &info, return_value);

	acpi_ex_exit_interpreter();
	return status;
}

/* "PNP0A03" from the compressed form: three letters of five bits and
 * four hex digits, stored big-endian in the integer's low 32 bits. */
void acpi_ex_eisa_id_to_string(char *out_string, u64 compressed_id)
{
	static const char hex[] = "0123456789ABCDEF";
	u32 id = (u32)compressed_id;

	id = (id >> 24) | ((id >> 8) & 0xff00) | ((id << 8) & 0xff0000) | (id << 24);
	out_string[0] = (char)('@' + ((id >> 26) & 0x1f));
	out_string[1] = (char)('@' + ((id >> 21) & 0x1f));
	out_string[2] = (char)('@' + ((id >> 16) & 0x1f));
	out_string[3] = hex[(id >> 12) & 0xf];
	out_string[4] = hex[(id >> 8) & 0xf];
	out_string[5] = hex[(id >> 4) & 0xf];
	out_string[6] = hex[id & 0xf];
	out_string[7] = 0;
}

} // extern "C"
