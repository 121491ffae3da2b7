// Operand objects: creation, reference counts and deletion, the size
// and copy of an object in the caller's external form, caller buffers,
// the state records of package walks and owner IDs.
//
// An object is freed when its count drops to zero; a package holds one
// reference on each element, a field one on its region and its index or
// bank register, an Index reference one on its container.
#include "dispatch.h"

#include <arch/irqflags.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

extern "C" {

acpi_cache_t *acpi_gbl_namespace_cache, *acpi_gbl_state_cache, *acpi_gbl_ps_node_cache, *acpi_gbl_ps_node_ext_cache,
	*acpi_gbl_operand_cache;

void acpi_ut_delete_caches(void)
{
	acpi_cache_t **caches[] = {&acpi_gbl_namespace_cache, &acpi_gbl_state_cache, &acpi_gbl_ps_node_cache,
				   &acpi_gbl_ps_node_ext_cache, &acpi_gbl_operand_cache};

	for (acpi_cache_t **cache : caches) {
		acpi_os_delete_cache(*cache);
		*cache = nullptr;
	}
}

acpi_status acpi_ut_create_caches(void)
{
	/* One state record holds every kind of state, the walk's and the
	 * parser's scopes included. */
	size_t state = sizeof(union acpi_generic_state);

	if (sizeof(union acpi_walk_generic_state) > state)
		state = sizeof(union acpi_walk_generic_state);
	if (sizeof(struct acpi_pscope_state) > state)
		state = sizeof(struct acpi_pscope_state);
	const struct {
		const char *name;
		size_t size;
		acpi_cache_t **cache;
	} caches[] = {
		{"Acpi-Namespace", sizeof(struct acpi_namespace_node), &acpi_gbl_namespace_cache},
		{"Acpi-State", state, &acpi_gbl_state_cache},
		{"Acpi-Parse", sizeof(struct acpi_parse_obj_common), &acpi_gbl_ps_node_cache},
		{"Acpi-ParseExt", sizeof(struct acpi_parse_obj_named), &acpi_gbl_ps_node_ext_cache},
		{"Acpi-Operand", sizeof(struct acpi_operand_object), &acpi_gbl_operand_cache},
	};

	for (const auto &c : caches) {
		acpi_status status = acpi_os_create_cache(c.name, (u16)c.size, 96, c.cache);

		if (ACPI_FAILURE(status)) {
			acpi_ut_delete_caches();
			return status;
		}
	}
	return AE_OK;
}


void *acpi_ut_take_record(acpi_cache_t *cache, size_t size)
{
	if (cache)
		return acpi_os_acquire_object(cache);
	return kzalloc(size, irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
}

/* The caller's module and line name it in the message of a failure. */
struct acpi_operand_object *acpi_ut_allocate_object_desc_dbg(const char *module_name, u32 line_number,
							     u32 component_id)
{
	auto *obj = (struct acpi_operand_object *)acpi_ut_take_record(acpi_gbl_operand_cache,
								      sizeof(struct acpi_operand_object));

	if (!obj) {
		acpi_error(module_name, line_number, "Could not allocate an object descriptor");
		return nullptr;
	}
	obj->descriptor_type = ACPI_DESC_TYPE_OPERAND;
	return obj;
}

void acpi_ut_delete_object_desc(struct acpi_operand_object *object)
{
	if (!object)
		return;
	if (object->descriptor_type != ACPI_DESC_TYPE_OPERAND) {
		acpi_error("utobject", __LINE__, "%p is not an ACPI Operand object [%s]", object,
			   acpi_ut_get_descriptor_name(object));
		return;
	}
	acpi_os_release_object(acpi_gbl_operand_cache, object);
}

/* Mutexes and events come with their semaphore; regions, buffer fields
 * and bank fields with their Extra object. */
struct acpi_operand_object *acpi_ut_create_internal_object_dbg(const char *module_name, u32 line_number,
							      u32 component_id, u8 type)
{
	struct acpi_operand_object *obj = acpi_ut_allocate_object_desc_dbg(module_name, line_number, component_id);

	if (!obj)
		return nullptr;
	obj->type = type;
	obj->reference_count = 1;
	if (type == ACPI_TYPE_REGION || type == ACPI_TYPE_BUFFER_FIELD || type == ACPI_TYPE_LOCAL_BANK_FIELD) {
		struct acpi_operand_object *extra =
			acpi_ut_allocate_object_desc_dbg(module_name, line_number, component_id);

		if (!extra) {
			acpi_ut_delete_object_desc(obj);
			return nullptr;
		}
		extra->type = ACPI_TYPE_LOCAL_EXTRA;
		extra->reference_count = 1;
		obj->next_object = extra;
	}
	if ((type == ACPI_TYPE_MUTEX || type == ACPI_TYPE_EVENT) && ACPI_FAILURE(acpi_ex_create_mutex_semaphore(obj))) {
		acpi_ut_delete_object_desc(obj);
		return nullptr;
	}
	return obj;
}

struct acpi_operand_object *acpi_ut_create_internal_object(u8 type)
{
	return acpi_ut_create_internal_object_dbg("utobject", __LINE__, 0, type);
}

/* One reference less on every object of a null-terminated list, then the
 * list itself goes. */
void acpi_ut_delete_internal_object_list(struct acpi_operand_object **obj_list)
{
	if (!obj_list)
		return;
	for (struct acpi_operand_object **p = obj_list; *p; p++)
		if (acpi_ut_valid_internal_object(*p))
			acpi_ut_remove_reference(*p);
	kfree(obj_list);
}

struct acpi_operand_object *acpi_ut_create_integer_object(u64 value)
{
	struct acpi_operand_object *obj = acpi_ut_create_internal_object(ACPI_TYPE_INTEGER);

	if (obj)
		obj->integer = value;
	return obj;
}

/* Room for the terminating NUL is always there. */
struct acpi_operand_object *acpi_ut_create_string_object(acpi_size length)
{
	struct acpi_operand_object *obj = acpi_ut_create_internal_object(ACPI_TYPE_STRING);

	if (!obj)
		return nullptr;
	obj->string.pointer = (char *)kzalloc(length + 1, GFP_KERNEL);
	if (!obj->string.pointer) {
		kfree(obj);
		return nullptr;
	}
	obj->string.length = (u32)length;
	return obj;
}

struct acpi_operand_object *acpi_ut_create_buffer_object(acpi_size length)
{
	struct acpi_operand_object *obj = acpi_ut_create_internal_object(ACPI_TYPE_BUFFER);

	if (!obj)
		return nullptr;
	/* Storage even for an empty buffer, so its pointer is never null. */
	obj->buffer.pointer = (u8 *)kzalloc(length ? length : 1, GFP_KERNEL);
	if (!obj->buffer.pointer) {
		kfree(obj);
		return nullptr;
	}
	obj->buffer.length = (u32)length;
	obj->flags |= AOPOBJ_DATA_VALID;
	return obj;
}

struct acpi_operand_object *acpi_ut_create_package_object(u32 count)
{
	struct acpi_operand_object *obj = acpi_ut_create_internal_object(ACPI_TYPE_PACKAGE);

	if (!obj)
		return nullptr;
	/* One slot more, so an empty package still has storage. */
	obj->package.elements =
		(struct acpi_operand_object **)kcalloc(count + 1, sizeof(struct acpi_operand_object *), GFP_KERNEL);
	if (!obj->package.elements) {
		kfree(obj);
		return nullptr;
	}
	obj->package.count = count;
	obj->flags |= AOPOBJ_DATA_VALID;
	return obj;
}

union acpi_generic_state *acpi_ut_create_generic_state(void)
{
	auto *state = (union acpi_generic_state *)acpi_ut_take_record(acpi_gbl_state_cache,
								     sizeof(union acpi_generic_state));

	if (state)
		state->common.descriptor_type = ACPI_DESC_TYPE_STATE;
	return state;
}

union acpi_generic_state *acpi_ut_create_pkg_state(void *internal_object, void *external_object, u32 index)
{
	union acpi_generic_state *state = acpi_ut_create_generic_state();

	if (!state)
		return nullptr;
	state->common.descriptor_type = ACPI_DESC_TYPE_STATE_PACKAGE;
	state->pkg.source_object = (struct acpi_operand_object *)internal_object;
	state->pkg.dest_object = external_object;
	state->pkg.index = index;
	state->pkg.num_packages = 1;
	return state;
}

void acpi_ut_push_generic_state(union acpi_generic_state **list_head, union acpi_generic_state *state)
{
	state->common.next = *list_head;
	*list_head = state;
}

union acpi_generic_state *acpi_ut_pop_generic_state(union acpi_generic_state **list_head)
{
	union acpi_generic_state *state = *list_head;

	if (state)
		*list_head = state->common.next;
	return state;
}

void acpi_ut_delete_generic_state(union acpi_generic_state *state)
{
	if (state)
		acpi_os_release_object(acpi_gbl_state_cache, state);
}

union acpi_generic_state *acpi_ut_create_thread_state(void)
{
	union acpi_generic_state *state = acpi_ut_create_generic_state();

	if (!state)
		return nullptr;
	state->common.descriptor_type = ACPI_DESC_TYPE_STATE_THREAD;
	state->thread.thread_id = (u64)(unsigned long)current;
	if (!state->thread.thread_id) {
		acpi_error("utstate", __LINE__, "Invalid zero ID from AcpiOsGetThreadId");
		state->thread.thread_id = 1;
	}
	return state;
}

union acpi_generic_state *acpi_ut_create_update_state(struct acpi_operand_object *object, u16 action)
{
	union acpi_generic_state *state = acpi_ut_create_generic_state();

	if (!state)
		return nullptr;
	state->common.descriptor_type = ACPI_DESC_TYPE_STATE_UPDATE;
	state->update.object = object;
	state->common.value = action;
	return state;
}

union acpi_generic_state *acpi_ut_create_control_state(void)
{
	union acpi_generic_state *state = acpi_ut_create_generic_state();

	if (!state)
		return nullptr;
	state->common.descriptor_type = ACPI_DESC_TYPE_STATE_CONTROL;
	state->common.state = ACPI_CONTROL_CONDITIONAL_EXECUTING;
	return state;
}

acpi_status acpi_ut_create_update_state_and_push(struct acpi_operand_object *object, u16 action,
						 union acpi_generic_state **state_list)
{
	if (!object)
		return AE_OK;
	union acpi_generic_state *state = acpi_ut_create_update_state(object, action);

	if (!state)
		return AE_NO_MEMORY;
	acpi_ut_push_generic_state(state_list, state);
	return AE_OK;
}

/* Depth first over a package and every package inside it, with one state
 * record per level on a list instead of recursion. The callback sees
 * every element with its slot in this_target_obj; a sub-package is
 * entered after its own call, its state's dest_object being the slot the
 * callback was given for it. */
acpi_status acpi_ut_walk_package_tree(struct acpi_operand_object *source_object, void *target_object,
				      acpi_pkg_callback walk_callback, void *context)
{
	union acpi_generic_state *state_list = nullptr;
	union acpi_generic_state *state;
	acpi_status status = AE_OK;

	if (!source_object->package.count)
		return AE_OK;
	state = acpi_ut_create_pkg_state(source_object, target_object, 0);
	if (!state)
		return AE_NO_MEMORY;
	for (;;) {
		struct acpi_operand_object *pkg = state->pkg.source_object;
		struct acpi_operand_object **slot = &pkg->package.elements[state->pkg.index];
		struct acpi_operand_object *element = *slot;

		state->pkg.this_target_obj = slot;
		if (!element || element->descriptor_type != ACPI_DESC_TYPE_OPERAND || element->type != ACPI_TYPE_PACKAGE) {
			status = walk_callback(ACPI_COPY_TYPE_SIMPLE, element, state, context);
			if (ACPI_FAILURE(status))
				goto out;
			state->pkg.index++;
		} else {
			status = walk_callback(ACPI_COPY_TYPE_PACKAGE, element, state, context);
			if (ACPI_FAILURE(status))
				goto out;
			acpi_ut_push_generic_state(&state_list, state);
			state = acpi_ut_create_pkg_state(element, state->pkg.this_target_obj, 0);
			if (!state) {
				status = AE_NO_MEMORY;
				goto out;
			}
		}
		/* Levels whose elements are all visited are left, each parent
		 * going on after the package just finished. */
		while (state->pkg.index >= state->pkg.source_object->package.count) {
			acpi_ut_delete_generic_state(state);
			state = acpi_ut_pop_generic_state(&state_list);
			if (!state)
				return AE_OK;
			state->pkg.index++;
		}
	}
out:
	acpi_ut_delete_generic_state(state);
	while ((state = acpi_ut_pop_generic_state(&state_list)))
		acpi_ut_delete_generic_state(state);
	return status;
}

/* Only the count itself is changed under it; deletion and messages come
 * after it is dropped. */
DEFINE_RAW_SPINLOCK(acpi_gbl_reference_count_lock);

} // extern "C"

namespace {

/* The sub-objects of an object whose count reached zero: each held one
 * reference of its own, which the reference walk removes. */
template <typename Visit> void for_each_sub_object(struct acpi_operand_object *obj, Visit visit)
{
	switch (obj->type) {
	case ACPI_TYPE_PACKAGE:
		for (u32 i = 0; i < obj->package.count; i++)
			visit(obj->package.elements[i]);
		break;
	case ACPI_TYPE_BUFFER_FIELD:
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
		visit(obj->field.region_obj);
		visit(obj->field.aux_obj);
		break;
	case ACPI_TYPE_LOCAL_REFERENCE:
		visit(obj->reference.object);
		break;
	case ACPI_TYPE_METHOD:
		visit(obj->method.mutex);
		break;
	}
}

/* What an object owns besides its sub-objects, then the record. */
void delete_object(struct acpi_operand_object *obj)
{
	switch (obj->type) {
	case ACPI_TYPE_STRING:
		if (!(obj->flags & AOPOBJ_STATIC_POINTER))
			kfree(obj->string.pointer);
		break;
	case ACPI_TYPE_BUFFER:
		if (!(obj->flags & AOPOBJ_STATIC_POINTER))
			kfree(obj->buffer.pointer);
		break;
	case ACPI_TYPE_PACKAGE:
		kfree(obj->package.elements);
		break;
	case ACPI_TYPE_BUFFER_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
		if (struct acpi_operand_object *extra = acpi_ns_get_secondary_object(obj))
			acpi_ut_delete_object_desc(extra);
		[[fallthrough]];
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
		kfree(obj->field.resource_buffer);
		break;
	case ACPI_TYPE_METHOD:
		if (obj->flags & AOPOBJ_AML_OWNED)
			kfree((void *)obj->method.aml_start);
		break;
	case ACPI_TYPE_MUTEX:
	case ACPI_TYPE_EVENT:
		acpi_ex_delete_sync_object(obj);
		break;
	case ACPI_TYPE_DEVICE:
		/* A block device that goes takes its GPE block along. */
		if (obj->device.gpe_block)
			acpi_ev_delete_gpe_block(obj->device.gpe_block);
		[[fallthrough]];
	case ACPI_TYPE_PROCESSOR:
	case ACPI_TYPE_THERMAL:
		acpi_ev_delete_address_handlers(&obj->device.address_handlers);
		break;
	case ACPI_TYPE_REGION:
		acpi_ev_detach_region(obj);
		if (obj->region.node)
			acpi_ut_remove_address_range(obj->region.space_id, obj->region.node);
		kfree(obj->region.pcc_buffer);
		if (struct acpi_operand_object *extra = acpi_ns_get_secondary_object(obj))
			acpi_ut_delete_object_desc(extra);
		break;
	}
	acpi_ut_delete_object_desc(obj);
}

/* One object's count; true when a decrement took it to zero. A saturated
 * count pins the object for good rather than wrap. */
bool update_ref_count(struct acpi_operand_object *obj, u32 action)
{
	unsigned long flags;
	u16 old, count;

	raw_spin_lock_irqsave(&acpi_gbl_reference_count_lock, flags);
	old = count = obj->reference_count;
	if (action == REF_INCREMENT && old != 0xffff)
		obj->reference_count = count = old + 1;
	else if (action == REF_DECREMENT && old != 0 && old != 0xffff)
		obj->reference_count = count = old - 1;
	raw_spin_unlock_irqrestore(&acpi_gbl_reference_count_lock, flags);

	switch (action) {
	case REF_INCREMENT:
		if (!old) {
			acpi_warning("utdelete", __LINE__, "Obj %p, Reference Count was zero before increment\n", obj);
			return false;
		}
		break;
	case REF_DECREMENT:
		if (!old) {
			acpi_warning("utdelete", __LINE__, "Obj %p, Reference Count is already zero, cannot decrement\n",
				     obj);
			return false;
		}
		if (!count)
			return true;
		break;
	default:
		acpi_error("utdelete", __LINE__, "Unknown Reference Count action (0x%X)", action);
		return false;
	}
	if (count > ACPI_MAX_REFERENCE_COUNT)
		acpi_warning("utdelete", __LINE__, "Large Reference Count (0x%X) in object %p, Type=0x%.2X Operation=%s",
			     count, obj, obj->type, action == REF_INCREMENT ? "Incremement" : "Decrement");
	return false;
}

} // namespace

extern "C" {

/* A container holds one reference on each of its sub-objects, so an
 * increment changes the object alone; a decrement that frees an object
 * goes on to its sub-objects. The objects still to visit wait on a list
 * of update states rather than on the stack, so that nesting of any depth
 * is freed in constant stack. Strings, buffers and integers own no
 * sub-objects and are done on the spot. */
acpi_status acpi_ut_update_object_reference(struct acpi_operand_object *object, u16 action)
{
	union acpi_generic_state *state_list = nullptr;
	acpi_status status = AE_OK;

	while (object) {
		if (object->descriptor_type == ACPI_DESC_TYPE_OPERAND && update_ref_count(object, action)) {
			for_each_sub_object(object, [&](struct acpi_operand_object *sub) {
				if (!sub || sub->descriptor_type != ACPI_DESC_TYPE_OPERAND || ACPI_FAILURE(status))
					return;
				if (sub->type == ACPI_TYPE_INTEGER || sub->type == ACPI_TYPE_STRING ||
				    sub->type == ACPI_TYPE_BUFFER) {
					if (update_ref_count(sub, action))
						delete_object(sub);
					return;
				}
				status = acpi_ut_create_update_state_and_push(sub, action, &state_list);
			});
			delete_object(object);
			if (ACPI_FAILURE(status))
				break;
		}
		union acpi_generic_state *state = acpi_ut_pop_generic_state(&state_list);

		object = state ? state->update.object : nullptr;
		acpi_ut_delete_generic_state(state);
	}
	if (ACPI_FAILURE(status)) {
		acpi_exception("utdelete", __LINE__, status, "Could not update object reference count");
		while (union acpi_generic_state *state = acpi_ut_pop_generic_state(&state_list))
			acpi_ut_delete_generic_state(state);
	}
	return status;
}

void acpi_ut_add_reference(struct acpi_operand_object *object)
{
	if (acpi_ut_valid_internal_object(object))
		acpi_ut_update_object_reference(object, REF_INCREMENT);
}

void acpi_ut_remove_reference(struct acpi_operand_object *object)
{
	if (acpi_ut_valid_internal_object(object))
		acpi_ut_update_object_reference(object, REF_DECREMENT);
}

static const char *const acpi_gbl_ns_type_names[] = {
	"Untyped",    "Integer",   "String",      "Buffer",    "Package",  "FieldUnit", "Device",
	"Event",      "Method",    "Mutex",       "Region",    "Power",    "Processor", "Thermal",
	"BufferField", "DdbHandle", "DebugObject", "RegionField", "BankField", "IndexField", "Reference",
	"Alias",      "MethodAlias", "Notify",    "AddrHandler", "ResourceDesc", "ResourceFld", "Scope",
	"Extra",      "Data",      "Invalid",
};

const char *acpi_ut_get_type_name(u32 type)
{
	if (type > ACPI_TYPE_INVALID)
		return "UNDEFINED";
	return acpi_gbl_ns_type_names[type];
}

const char *acpi_ut_get_object_type_name(struct acpi_operand_object *obj_desc)
{
	if (!obj_desc)
		return "[NULL Object Descriptor]";
	if (obj_desc->descriptor_type != ACPI_DESC_TYPE_OPERAND && obj_desc->descriptor_type != ACPI_DESC_TYPE_NAMED)
		return "Invalid object";
	u8 type = obj_desc->descriptor_type == ACPI_DESC_TYPE_NAMED ? ((struct acpi_namespace_node *)obj_desc)->type
								   : obj_desc->type;

	return acpi_ut_get_type_name(type);
}

static acpi_size acpi_round_up_8(acpi_size n) { return (n + 7) & ~(acpi_size)7; }

/* The bytes one object that is not a package takes once copied out: the
 * record and, after it, the data it points at, rounded up to 8. */
acpi_status acpi_ut_get_simple_object_size(struct acpi_operand_object *internal_object, acpi_size *obj_length)
{
	acpi_size length = sizeof(union acpi_object);

	if (!internal_object) {
		*obj_length = length;
		return AE_OK;
	}
	if (internal_object->descriptor_type == ACPI_DESC_TYPE_NAMED) {
		acpi_error("utcopy", __LINE__, "Received a namespace node [%4.4s] where an operand object is required",
			   ((struct acpi_namespace_node *)internal_object)->name.ascii);
		return AE_AML_INTERNAL;
	}
	switch (internal_object->type) {
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_PROCESSOR:
	case ACPI_TYPE_POWER:
		break;
	case ACPI_TYPE_STRING:
		length += acpi_round_up_8(internal_object->string.length + 1);
		break;
	case ACPI_TYPE_BUFFER:
		length += acpi_round_up_8(internal_object->buffer.length);
		break;
	case ACPI_TYPE_LOCAL_REFERENCE: {
		u8 ref_class = internal_object->reference.ref_class;

		if (ref_class != ACPI_REFCLASS_NAME && ref_class != ACPI_REFCLASS_REFOF) {
			acpi_error("utcopy", __LINE__,
				   "Cannot convert to external object - unsupported Reference Class [%s] 0x%X in object %p",
				   acpi_ut_get_reference_name(internal_object), ref_class, internal_object);
			return AE_TYPE;
		}
		/* Room for the name's path, should the caller want it. */
		u32 path = acpi_ns_get_pathname_length(internal_object->reference.node);

		if (!path)
			return AE_BAD_PARAMETER;
		length += acpi_round_up_8(path);
		break;
	}
	default:
		acpi_error("utcopy", __LINE__, "Cannot convert to external object - unsupported type [%s] 0x%X in object %p",
			   acpi_ut_get_object_type_name(internal_object), internal_object->type, internal_object);
		return AE_TYPE;
	}
	*obj_length = length;
	return AE_OK;
}

/* The package walk's callback of the sizing: simple elements add their
 * size, packages are counted for their records. */
acpi_status acpi_ut_get_element_length(u8 object_type, struct acpi_operand_object *source_object,
				       union acpi_generic_state *state, void *context)
{
	struct acpi_pkg_info *info = (struct acpi_pkg_info *)context;
	acpi_size length;

	switch (object_type) {
	case ACPI_COPY_TYPE_SIMPLE: {
		acpi_status status = acpi_ut_get_simple_object_size(source_object, &length);

		if (ACPI_FAILURE(status))
			return status;
		info->length += length;
		return AE_OK;
	}
	case ACPI_COPY_TYPE_PACKAGE:
		info->num_packages++;
		state->pkg.this_target_obj = nullptr;
		return AE_OK;
	}
	return AE_BAD_PARAMETER;
}

acpi_status acpi_ut_get_object_size(struct acpi_operand_object *object, acpi_size *obj_length)
{
	if (!object || object->descriptor_type != ACPI_DESC_TYPE_OPERAND || object->type != ACPI_TYPE_PACKAGE)
		return acpi_ut_get_simple_object_size(object, obj_length);
	struct acpi_pkg_info info = {};

	info.num_packages = 1;
	acpi_status status = acpi_ut_walk_package_tree(object, nullptr, acpi_ut_get_element_length, &info);

	if (ACPI_SUCCESS(status))
		*obj_length = info.length + sizeof(union acpi_object) * info.num_packages;
	return status;
}

/* One simple object into *external, its data (if any) at data_space;
 * *buffer_space_used tells how much of that space it took. */
acpi_status acpi_ut_copy_isimple_to_esimple(struct acpi_operand_object *internal_object,
					    union acpi_object *external_object, u8 *data_space,
					    acpi_size *buffer_space_used)
{
	*buffer_space_used = 0;
	/* An empty package slot stays a zeroed record of type 0. */
	if (!internal_object)
		return AE_OK;
	memset(external_object, 0, sizeof(*external_object));
	external_object->type = internal_object->type;
	switch (internal_object->type) {
	case ACPI_TYPE_INTEGER:
		external_object->integer.value = internal_object->integer;
		break;
	case ACPI_TYPE_STRING:
		external_object->string.length = internal_object->string.length;
		external_object->string.pointer = (char *)data_space;
		memcpy(data_space, internal_object->string.pointer, internal_object->string.length);
		data_space[internal_object->string.length] = 0;
		*buffer_space_used = acpi_round_up_8(internal_object->string.length + 1);
		break;
	case ACPI_TYPE_BUFFER:
		external_object->buffer.length = internal_object->buffer.length;
		external_object->buffer.pointer = data_space;
		if (internal_object->buffer.length)
			memcpy(data_space, internal_object->buffer.pointer, internal_object->buffer.length);
		*buffer_space_used = acpi_round_up_8(internal_object->buffer.length);
		break;
	case ACPI_TYPE_LOCAL_REFERENCE:
		/* Only references to names leave the interpreter (RefOf
		 * designates a node here as a name does). */
		if (internal_object->reference.ref_class != ACPI_REFCLASS_NAME &&
		    internal_object->reference.ref_class != ACPI_REFCLASS_REFOF)
			return AE_TYPE;
		external_object->reference.handle = internal_object->reference.node;
		external_object->reference.actual_type =
			internal_object->reference.node ? internal_object->reference.node->type : 0;
		break;
	case ACPI_TYPE_PROCESSOR:
		external_object->processor.proc_id = internal_object->device.value3;
		external_object->processor.pblk_address = internal_object->device.value1;
		external_object->processor.pblk_length = (u32)internal_object->device.value2;
		break;
	case ACPI_TYPE_POWER:
		external_object->power_resource.system_level = (u32)internal_object->device.value1;
		external_object->power_resource.resource_order = (u32)internal_object->device.value2;
		break;
	default:
		acpi_error("utcopy", __LINE__, "Unsupported object type, cannot convert to external object: %s",
			   acpi_ut_get_type_name(internal_object->type));
		return AE_SUPPORT;
	}
	return AE_OK;
}

/* The package walk's callback of the copy out: a simple element goes to
 * its slot with its data at the free space; a sub-package gets its
 * element records there and becomes the next level's target. */
acpi_status acpi_ut_copy_ielement_to_eelement(u8 object_type, struct acpi_operand_object *source_object,
					      union acpi_generic_state *state, void *context)
{
	struct acpi_pkg_info *info = (struct acpi_pkg_info *)context;
	union acpi_object *target = &((union acpi_object *)state->pkg.dest_object)->package.elements[state->pkg.index];
	acpi_size used;

	if (object_type == ACPI_COPY_TYPE_SIMPLE) {
		acpi_status status = acpi_ut_copy_isimple_to_esimple(source_object, target, info->free_space, &used);

		if (ACPI_FAILURE(status))
			return status;
	} else {
		memset(target, 0, sizeof(*target));
		target->type = ACPI_TYPE_PACKAGE;
		target->package.count = source_object->package.count;
		target->package.elements = (union acpi_object *)info->free_space;
		used = acpi_round_up_8(source_object->package.count * sizeof(union acpi_object));
		state->pkg.this_target_obj = target;
		info->num_packages++;
	}
	info->free_space += used;
	info->length += used;
	return AE_OK;
}

acpi_status acpi_ut_validate_buffer(struct acpi_buffer *buffer)
{
	if (!buffer)
		return AE_BAD_PARAMETER;
	if (buffer->length != ACPI_NO_BUFFER && buffer->length != ACPI_ALLOCATE_BUFFER &&
	    buffer->length != ACPI_ALLOCATE_LOCAL_BUFFER && !buffer->pointer)
		return AE_BAD_PARAMETER;
	return AE_OK;
}

acpi_status acpi_ut_initialize_buffer(struct acpi_buffer *buffer, acpi_size required_length)
{
	if (!buffer)
		return AE_BAD_PARAMETER;
	if (buffer->length == ACPI_NO_BUFFER) {
		buffer->length = required_length;
		return AE_BUFFER_OVERFLOW;
	}
	if (buffer->length == ACPI_ALLOCATE_BUFFER || buffer->length == ACPI_ALLOCATE_LOCAL_BUFFER) {
		buffer->pointer = kzalloc(required_length, GFP_KERNEL);
		if (!buffer->pointer)
			return AE_NO_MEMORY;
		buffer->length = required_length;
		return AE_OK;
	}
	if (!buffer->pointer)
		return AE_BAD_PARAMETER;
	if (buffer->length < required_length) {
		buffer->length = required_length;
		return AE_BUFFER_OVERFLOW;
	}
	buffer->length = required_length;
	memset(buffer->pointer, 0, required_length);
	return AE_OK;
}

/* Packages go out as a record, then their element records, then the
 * elements' data in the order the walk meets them, so one allocation
 * holds the whole tree. */
acpi_status acpi_ut_copy_iobject_to_eobject(struct acpi_operand_object *object, struct acpi_buffer *ret_buffer)
{
	acpi_size length, used;
	acpi_status status = acpi_ut_get_object_size(object, &length);

	if (ACPI_FAILURE(status))
		return status;
	status = acpi_ut_initialize_buffer(ret_buffer, length);
	if (ACPI_FAILURE(status))
		return status;
	union acpi_object *ext = (union acpi_object *)ret_buffer->pointer;
	u8 *data = (u8 *)ret_buffer->pointer + sizeof(union acpi_object);

	if (!object || object->type != ACPI_TYPE_PACKAGE) {
		status = acpi_ut_copy_isimple_to_esimple(object, ext, data, &used);
		if (ACPI_SUCCESS(status))
			ret_buffer->length = sizeof(union acpi_object) + used;
		return status;
	}
	struct acpi_pkg_info info = {};

	ext->type = ACPI_TYPE_PACKAGE;
	ext->package.count = object->package.count;
	ext->package.elements = (union acpi_object *)data;
	info.length = sizeof(union acpi_object) + acpi_round_up_8(object->package.count * sizeof(union acpi_object));
	info.free_space = (u8 *)ret_buffer->pointer + info.length;
	status = acpi_ut_walk_package_tree(object, ext, acpi_ut_copy_ielement_to_eelement, &info);
	if (ACPI_SUCCESS(status))
		ret_buffer->length = info.length;
	return status;
}

acpi_status acpi_ut_copy_eobject_to_iobject(union acpi_object *ext, struct acpi_operand_object **internal)
{
	struct acpi_operand_object *obj = nullptr;

	switch (ext->type) {
	case ACPI_TYPE_ANY: /* an empty package element */
		*internal = nullptr;
		return AE_OK;
	case ACPI_TYPE_INTEGER:
		obj = acpi_ut_create_integer_object(ext->integer.value);
		break;
	case ACPI_TYPE_STRING:
		obj = acpi_ut_create_string_object(ext->string.length);
		if (obj)
			memcpy(obj->string.pointer, ext->string.pointer, ext->string.length);
		break;
	case ACPI_TYPE_BUFFER:
		obj = acpi_ut_create_buffer_object(ext->buffer.length);
		if (obj && ext->buffer.length)
			memcpy(obj->buffer.pointer, ext->buffer.pointer, ext->buffer.length);
		if (obj)
			obj->flags |= AOPOBJ_DATA_VALID;
		break;
	case ACPI_TYPE_PACKAGE:
		obj = acpi_ut_create_package_object(ext->package.count);
		if (!obj)
			return AE_NO_MEMORY;
		for (u32 i = 0; i < ext->package.count; i++) {
			acpi_status status =
				acpi_ut_copy_eobject_to_iobject(&ext->package.elements[i], &obj->package.elements[i]);

			if (ACPI_FAILURE(status)) {
				/* Only what was converted goes with the package. */
				obj->package.count = i;
				acpi_ut_remove_reference(obj);
				return status;
			}
		}
		obj->flags |= AOPOBJ_DATA_VALID;
		break;
	case ACPI_TYPE_LOCAL_REFERENCE:
		obj = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);
		if (obj) {
			obj->reference.ref_class = ACPI_REFCLASS_NAME;
			obj->reference.node = acpi_ns_validate_handle(ext->reference.handle);
			if (!obj->reference.node) {
				acpi_ut_remove_reference(obj);
				return AE_BAD_PARAMETER;
			}
		}
		break;
	default:
		acpi_error("utcopy", __LINE__, "Unsupported object type, cannot convert to internal object: %s",
			   acpi_ut_get_type_name(ext->type));
		return AE_SUPPORT;
	}
	if (!obj)
		return AE_NO_MEMORY;
	*internal = obj;
	return AE_OK;
}

/* The record of source over dest, which keeps its own link and count and
 * gets its own copy of what source points at. */
acpi_status acpi_ut_copy_simple_object(struct acpi_operand_object *source_desc, struct acpi_operand_object *dest_desc)
{
	struct acpi_operand_object *next = dest_desc->next_object;
	u16 count = dest_desc->reference_count;

	memcpy(dest_desc, source_desc, sizeof(*dest_desc));
	dest_desc->next_object = next;
	dest_desc->reference_count = count;
	dest_desc->flags &= ~AOPOBJ_STATIC_POINTER;
	switch (dest_desc->type) {
	case ACPI_TYPE_BUFFER:
		dest_desc->buffer.pointer = nullptr;
		if (source_desc->buffer.pointer && source_desc->buffer.length) {
			dest_desc->buffer.pointer = (u8 *)kmemdup(source_desc->buffer.pointer, source_desc->buffer.length,
								  GFP_KERNEL);
			if (!dest_desc->buffer.pointer) {
				dest_desc->buffer.length = 0;
				return AE_NO_MEMORY;
			}
		}
		break;
	case ACPI_TYPE_STRING:
		dest_desc->string.pointer = nullptr;
		if (source_desc->string.pointer) {
			dest_desc->string.pointer =
				(char *)kmemdup(source_desc->string.pointer, source_desc->string.length + 1, GFP_KERNEL);
			if (!dest_desc->string.pointer) {
				dest_desc->string.length = 0;
				return AE_NO_MEMORY;
			}
		}
		break;
	case ACPI_TYPE_LOCAL_REFERENCE:
		/* The designated object (an Index's container, an unresolved
		 * name's path) is held by every reference to it. */
		acpi_ut_add_reference(dest_desc->reference.object);
		break;
	}
	return AE_OK;
}

/* Data objects are copied; the others (methods, mutexes, events, regions,
 * devices, fields) own what cannot be copied and are shared. */
static bool acpi_ut_is_copied(const struct acpi_operand_object *obj)
{
	return obj->type == ACPI_TYPE_INTEGER || obj->type == ACPI_TYPE_STRING || obj->type == ACPI_TYPE_BUFFER ||
	       obj->type == ACPI_TYPE_LOCAL_REFERENCE;
}

static acpi_status acpi_ut_copy_one(struct acpi_operand_object *source, struct acpi_operand_object **dest)
{
	if (!acpi_ut_is_copied(source)) {
		acpi_ut_add_reference(source);
		*dest = source;
		return AE_OK;
	}
	struct acpi_operand_object *obj = acpi_ut_create_internal_object(source->type);

	if (!obj)
		return AE_NO_MEMORY;
	acpi_status status = acpi_ut_copy_simple_object(source, obj);

	if (ACPI_FAILURE(status)) {
		acpi_ut_remove_reference(obj);
		return status;
	}
	*dest = obj;
	return AE_OK;
}

/* The package walk's callback of the deep copy: each element into the
 * target package's slot of the same index; a sub-package becomes the
 * next level's target. */
acpi_status acpi_ut_copy_ielement_to_ielement(u8 object_type, struct acpi_operand_object *source_object,
					      union acpi_generic_state *state, void *context)
{
	struct acpi_operand_object *target = (struct acpi_operand_object *)state->pkg.dest_object;
	struct acpi_operand_object **slot = &target->package.elements[state->pkg.index];

	if (object_type == ACPI_COPY_TYPE_SIMPLE) {
		if (!source_object) {
			*slot = nullptr;
			return AE_OK;
		}
		return acpi_ut_copy_one(source_object, slot);
	}
	struct acpi_operand_object *pkg = acpi_ut_create_package_object(source_object->package.count);

	if (!pkg)
		return AE_NO_MEMORY;
	pkg->flags = source_object->flags;
	*slot = pkg;
	state->pkg.this_target_obj = pkg;
	return AE_OK;
}

acpi_status acpi_ut_copy_iobject_to_iobject(struct acpi_operand_object *source, struct acpi_operand_object **dest)
{
	if (source->type != ACPI_TYPE_PACKAGE)
		return acpi_ut_copy_one(source, dest);
	struct acpi_operand_object *pkg = acpi_ut_create_package_object(source->package.count);

	if (!pkg) {
		acpi_error("utcopy", __LINE__, "Package allocation failure");
		return AE_NO_MEMORY;
	}
	pkg->flags = source->flags;
	acpi_status status = acpi_ut_walk_package_tree(source, pkg, acpi_ut_copy_ielement_to_ielement, nullptr);

	if (ACPI_FAILURE(status)) {
		acpi_ut_remove_reference(pkg);
		return status;
	}
	*dest = pkg;
	return AE_OK;
}

/* Owner IDs 1-4095, one bit each; 0 is never handed out. */
static u32 acpi_gbl_owner_id_mask[128];

acpi_status acpi_ut_allocate_owner_id(u16 *owner_id)
{
	if (*owner_id)
		return AE_AML_INTERNAL;
	for (u32 id = 1; id < 4096; id++) {
		u32 *word = &acpi_gbl_owner_id_mask[id / 32];

		if (!(*word & (1U << (id % 32)))) {
			*word |= 1U << (id % 32);
			*owner_id = (u16)id;
			return AE_OK;
		}
	}
	acpi_error("utownerid", __LINE__, "Could not allocate new OwnerId (4095 max), AE_OWNER_ID_LIMIT");
	return AE_OWNER_ID_LIMIT;
}

void acpi_ut_release_owner_id(u16 *owner_id)
{
	u16 id = *owner_id;

	*owner_id = 0;
	if (!id || id >= 4096) {
		acpi_error("utownerid", __LINE__, "Invalid OwnerId: 0x%3.3X", id);
		return;
	}
	if (!(acpi_gbl_owner_id_mask[id / 32] & (1U << (id % 32)))) {
		acpi_error("utownerid", __LINE__, "Attempted release of non-allocated OwnerId: 0x%3.3X", id);
		return;
	}
	acpi_gbl_owner_id_mask[id / 32] &= ~(1U << (id % 32));
}

} // extern "C"
