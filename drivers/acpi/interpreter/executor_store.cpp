// Store on a walk: every operator with a target delivers its value here.
// The target decides what happens. A named data object keeps its type and
// takes the value converted; a field is written; a local or argument is
// replaced; a package element or a byte of a buffer or string is set;
// the Debug object prints the value; a constant ignores it.
// Caller holds the interpreter mutex.
#include "dispatch.h"

#include <korvu/slab.h>
#include <korvu/string.h>

namespace {

// Routes a value by its destination: acpi_ex_store picks the path, named nodes go through
// acpi_ex_store_object_to_node, and Index references go through store_to_index. On the node path
// the source is first resolved, then converted to the type the node already holds, and the result
// is either written into the existing object or attached in its place. The helpers share reference
// counting as their contract, so who drops a reference matters at every return. CopyObject skips
// the conversion, which is why the opcode of the walk is looked up in several places.
u8 descriptor_of(const void *p) { return ((const struct acpi_operand_object *)p)->descriptor_type; }

// Without a walk the store is treated as a plain Store, so callers outside a running method get
// Store's conversion and checks.
u16 walk_opcode(struct acpi_walk_state *w) { return w ? w->opcode : (u16)AML_STORE_OP; }

/* A copy of the source given a node as its new value, with its type. */
acpi_status attach_copy(struct acpi_operand_object *source_desc, struct acpi_namespace_node *node)
{
	// The node gets an object of its own, so later changes to the source do not show through the
	// name. Passing copy->type means the node takes the type of the value, whatever it held
	// before.
	struct acpi_operand_object *copy;
	acpi_status status = acpi_ut_copy_iobject_to_iobject(source_desc, &copy);

	if (ACPI_FAILURE(status))
		return status;
	status = acpi_ns_attach_object(node, copy, copy->type);
	// Drops the reference that came with making the copy; from here the object lives by the one
	// the node holds. It is dropped whether or not the attach worked, so a failed attach leaves
	// nothing behind.
	acpi_ut_remove_reference(copy);
	return status;
}

/* Whether package can be reached from value through package elements and
 * the objects references designate. Every object seen is marked and kept
 * in one list, which serves as the queue and to clear the marks. */
acpi_status reaches(struct acpi_operand_object *value, struct acpi_operand_object *package, bool *found)
{
	// Starts with room for 16 objects and doubles when full: the 17th object seen grows the list
	// to 32.
	u32 size = 16, count = 0;
	auto **seen = (struct acpi_operand_object **)kmalloc_array(size, sizeof(void *), GFP_KERNEL);
	acpi_status status = AE_OK;

	*found = false;
	if (!seen)
		return AE_NO_MEMORY;
	auto visit = [&](struct acpi_operand_object *obj) {
		// The descriptor test comes before anything else is read as an operand, since a reference
		// may designate a namespace node. Nodes are not followed, so a path that runs through a
		// name is not searched. The mark keeps an object reached twice from being queued twice,
		// which also ends the walk on data that is already circular.
		if (!obj || descriptor_of(obj) != ACPI_DESC_TYPE_OPERAND || (obj->flags & AOPOBJ_CYCLE_SEEN))
			return;
		if (count == size) {
			// A separate pointer is needed because a failed krealloc leaves the old block
			// allocated, and that block is still used below to clear the marks and is then freed.
			auto **more = (struct acpi_operand_object **)krealloc(seen, 2 * size * sizeof(void *), GFP_KERNEL);
			if (!more) {
				status = AE_NO_MEMORY;
				return;
			}
			seen = more;
			size *= 2;
		}
		obj->flags |= AOPOBJ_CYCLE_SEEN;
		seen[count++] = obj;
	};

	visit(value);
	// The bound is read again on each pass, as visit appends while the loop runs. The search is
	// therefore breadth first and uses no recursion, so deep nesting costs heap and not kernel
	// stack.
	for (u32 i = 0; i < count && ACPI_SUCCESS(status) && !*found; i++) {
		struct acpi_operand_object *obj = seen[i];

		if (obj == package)
			*found = true;
		else if (obj->type == ACPI_TYPE_PACKAGE)
			for (u32 e = 0; e < obj->package.count; e++)
				visit(obj->package.elements[e]);
		else if (obj->type == ACPI_TYPE_LOCAL_REFERENCE)
			visit(obj->reference.object);
	}
	// Runs after success, a match and a failed allocation alike. A mark left behind would make a
	// later search skip that object and miss a cycle.
	for (u32 i = 0; i < count; i++)
		seen[i]->flags &= ~AOPOBJ_CYCLE_SEEN;
	kfree(seen);
	return status;
}

/* Store through an Index reference: a package element or one byte. */
acpi_status store_to_index(struct acpi_operand_object *source_desc, struct acpi_operand_object *ref)
{
	// For an Index reference, object is the container and value is the position in it.
	struct acpi_operand_object *target = ref->reference.object;
	u32 index = ref->reference.value;

	switch (ref->reference.target_type) {
	case ACPI_TYPE_PACKAGE: {
		if (!target || target->type != ACPI_TYPE_PACKAGE || index >= target->package.count)
			return AE_AML_PACKAGE_LIMIT;
		struct acpi_operand_object *value = source_desc;

		/* A DDB handle is shared; anything else is copied in. */
		if (source_desc->type == ACPI_TYPE_LOCAL_REFERENCE &&
		    source_desc->reference.ref_class == ACPI_REFCLASS_TABLE) {
			// The added reference stands in for the one a fresh copy would have, so both branches
			// hand over a value that the package can own.
			acpi_ut_add_reference(source_desc);
		} else {
			// Copying keeps the element independent of the source: changing the source variable
			// later does not alter the package.
			acpi_status status = acpi_ut_copy_iobject_to_iobject(source_desc, &value);

			if (ACPI_FAILURE(status))
				return status;
		}
		// Ownership of value passes on here, on failure too, so it must not be released after this
		// call.
		return acpi_ex_set_package_element(target, index, value);
	}
	case ACPI_TYPE_BUFFER_FIELD: {
		if (!target || (target->type != ACPI_TYPE_BUFFER && target->type != ACPI_TYPE_STRING))
			return AE_AML_OPERAND_TYPE;
		u8 byte;

		switch (source_desc->type) {
		case ACPI_TYPE_INTEGER:
			// Keeps the low eight bits: storing 0x1234 writes 0x34.
			byte = (u8)source_desc->integer;
			break;
		case ACPI_TYPE_BUFFER:
		case ACPI_TYPE_STRING:
			/* Nothing to take the byte from: the store is refused. */
			if (source_desc->type == ACPI_TYPE_BUFFER ? !source_desc->buffer.length
								  : !source_desc->string.length)
				return AE_AML_OPERAND_TYPE;
			byte = source_desc->type == ACPI_TYPE_BUFFER ? source_desc->buffer.pointer[0]
								     : (u8)source_desc->string.pointer[0];
			break;
		default:
			acpi_error("exstore", __LINE__, "Source must be type [Integer/Buffer/String], found [%s]",
				   acpi_ut_get_object_type_name(source_desc));
			return AE_AML_OPERAND_TYPE;
		}
		// The string length leaves out the terminator, so a store cannot overwrite it: for "ABC"
		// the indexes 0 to 2 are accepted and 3 gives AE_AML_BUFFER_LIMIT.
		u32 length = target->type == ACPI_TYPE_BUFFER ? target->buffer.length : target->string.length;

		if (index >= length)
			return AE_AML_BUFFER_LIMIT;
		if (target->type == ACPI_TYPE_BUFFER)
			target->buffer.pointer[index] = byte;
		else
			target->string.pointer[index] = (char)byte;
		return AE_OK;
	}
	default:
		acpi_error("exstore", __LINE__, "Target is not of type [Package/BufferField]");
		return AE_AML_TARGET_TYPE;
	}
}

} // namespace

extern "C" {

// Consumes the caller's reference on value whether it succeeds or fails. The index is not checked
// here, so the caller must have compared it with the package's count, and value must not be null.
// Because value arrives with a reference of its own, releasing the old element first does no harm
// even when both are the same object.
acpi_status acpi_ex_set_package_element(struct acpi_operand_object *package, u32 index,
					struct acpi_operand_object *value)
{
	/* A package that came to hold itself, through a reference in one of
	 * its elements, would never be freed: such a store is refused. */
	if (value->type == ACPI_TYPE_PACKAGE || value->type == ACPI_TYPE_LOCAL_REFERENCE) {
		// Only packages and references can lead to other objects in this search, so other types
		// skip it.
		bool cycle;
		acpi_status status = reaches(value, package, &cycle);

		if (ACPI_SUCCESS(status) && cycle) {
			acpi_error("exstore", __LINE__, "Package would hold a reference to itself");
			status = AE_AML_CIRCULAR_REFERENCE;
		}
		// Running out of memory during the search also refuses the store, as the absence of a
		// cycle was not established.
		if (ACPI_FAILURE(status)) {
			acpi_ut_remove_reference(value);
			return status;
		}
	}
	/* A package holds one reference on each element, whoever holds the
	 * package. */
	acpi_ut_remove_reference(package->package.elements[index]);
	package->package.elements[index] = value;
	return AE_OK;
}

acpi_status acpi_ex_store(struct acpi_operand_object *source_desc, struct acpi_operand_object *dest_desc,
			  struct acpi_walk_state *walk_state)
{
	if (!source_desc || !dest_desc) {
		acpi_error("exstore", __LINE__, "Null parameter");
		return AE_AML_NO_OPERAND;
	}
	// Must come before the tests on type and flags: the destination may be a namespace node passed
	// through an operand pointer, and its fields are not those of an operand.
	if (descriptor_of(dest_desc) == ACPI_DESC_TYPE_NAMED)
		return acpi_ex_store_object_to_node(source_desc, (struct acpi_namespace_node *)dest_desc, walk_state, 1);
	// Reports success, so an operator whose target is a constant such as Zero simply discards its
	// result.
	if (dest_desc->type == ACPI_TYPE_INTEGER && (dest_desc->flags & AOPOBJ_AML_CONSTANT))
		return AE_OK;
	if (dest_desc->type != ACPI_TYPE_LOCAL_REFERENCE) {
		acpi_error("exstore", __LINE__, "Target is not a Reference or Constant object - [%s] %p",
			   acpi_ut_get_object_type_name(dest_desc), dest_desc);
		return AE_AML_OPERAND_TYPE;
	}
	switch (dest_desc->reference.ref_class) {
	case ACPI_REFCLASS_REFOF:
		return acpi_ex_store_object_to_node(source_desc, dest_desc->reference.node, walk_state, 1);
	case ACPI_REFCLASS_INDEX:
		return store_to_index(source_desc, dest_desc);
	case ACPI_REFCLASS_LOCAL:
	case ACPI_REFCLASS_ARG:
		// For locals and arguments, reference.value is the number of the slot.
		return acpi_ds_store_object_to_local(dest_desc->reference.ref_class, dest_desc->reference.value,
						     source_desc, walk_state);
	case ACPI_REFCLASS_DEBUG:
		acpi_ex_do_debug_object(source_desc, 0, 0);
		return AE_OK;
	default:
		acpi_error("exstore", __LINE__, "Unknown Reference Class 0x%2.2X", dest_desc->reference.ref_class);
		return AE_AML_INTERNAL;
	}
}

// Prepares a source for a target of the given type. On return *source_desc_ptr is either the
// caller's own object or a different one whose reference the caller must drop. On failure it is
// put back to the caller's object, so there is nothing to release.
acpi_status acpi_ex_resolve_object(struct acpi_operand_object **source_desc_ptr, u8 target_type,
				   struct acpi_walk_state *walk_state)
{
	struct acpi_operand_object *source_desc = *source_desc_ptr;

	switch (target_type) {
	case ACPI_TYPE_BUFFER_FIELD:
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_BUFFER: {
		// A namespace node has no operand type to read, so it counts as ACPI_TYPE_ANY; CopyObject
		// lets it pass, while other operators refuse it.
		u8 original = descriptor_of(source_desc) == ACPI_DESC_TYPE_OPERAND ? source_desc->type : ACPI_TYPE_ANY;
		bool ddb = original == ACPI_TYPE_LOCAL_REFERENCE &&
			   source_desc->reference.ref_class == ACPI_REFCLASS_TABLE;

		if (original == ACPI_TYPE_LOCAL_REFERENCE && !ddb) {
			/* The slot's value becomes the source; the caller's
			 * reference stays the caller's. A reference that
			 * resolves to itself (an Index into a buffer, a RefOf)
			 * gives back the hold taken for it, as the caller
			 * releases only a value that differs from its own. */
			acpi_ut_add_reference(source_desc);
			acpi_status status = acpi_ex_resolve_to_value(source_desc_ptr, walk_state);

			if (*source_desc_ptr == source_desc)
				acpi_ut_remove_reference(source_desc);
			if (ACPI_FAILURE(status)) {
				if (*source_desc_ptr != source_desc &&
				    descriptor_of(*source_desc_ptr) == ACPI_DESC_TYPE_OPERAND)
					acpi_ut_remove_reference(*source_desc_ptr);
				*source_desc_ptr = source_desc;
				return status;
			}
		}
		// CopyObject replaces the target along with its type, so the source need not be
		// convertible.
		if (walk_opcode(walk_state) == AML_COPY_OBJECT_OP)
			return AE_OK;
		if (original != ACPI_TYPE_INTEGER && original != ACPI_TYPE_BUFFER && original != ACPI_TYPE_STRING &&
		    !ddb) {
			acpi_error("exstoren", __LINE__, "Cannot assign type [%s] to [%s] (must be type Int/Str/Buf)",
				   acpi_ut_get_type_name(original), acpi_ut_get_type_name(target_type));
			if (*source_desc_ptr != source_desc &&
			    descriptor_of(*source_desc_ptr) == ACPI_DESC_TYPE_OPERAND)
				acpi_ut_remove_reference(*source_desc_ptr);
			*source_desc_ptr = source_desc;
			return AE_AML_OPERAND_TYPE;
		}
		return AE_OK;
	}
	case ACPI_TYPE_LOCAL_ALIAS:
	case ACPI_TYPE_LOCAL_METHOD_ALIAS:
		acpi_error("exstoren", __LINE__, "Store into an unresolved Alias object");
		return AE_AML_INTERNAL;
	// Other target types take the source as it stands, with references left unresolved.
	default:
		return AE_OK;
	}
}

acpi_status acpi_ex_store_object_to_node(struct acpi_operand_object *source_desc, struct acpi_namespace_node *node,
					 struct acpi_walk_state *walk_state, u8 implicit_conversion)
{
	// Type and object are read before the store, because attaching a new value can change both.
	u8 target_type = node->type;
	struct acpi_operand_object *target_desc = node->object;
	bool copy_object = walk_opcode(walk_state) == AML_COPY_OBJECT_OP;

	// A Package name accepts a whole package, and from Store alone: another operator with such a
	// target is refused even if its result is a package.
	if (!copy_object && target_type == ACPI_TYPE_PACKAGE &&
	    (source_desc->type != ACPI_TYPE_PACKAGE || walk_opcode(walk_state) != AML_STORE_OP)) {
		acpi_error("exstore", __LINE__, "Cannot assign type [%s] to [Package] (source must be type Pkg)",
			   acpi_ut_get_object_type_name(source_desc));
		return AE_AML_TARGET_TYPE;
	}
	if (!copy_object && acpi_ex_node_refuses_store(target_type)) {
		acpi_error("exstore", __LINE__, "Target must be [Buffer/Integer/String/Reference], found [%s] (%4.4s)",
			   acpi_ut_get_type_name(target_type), node->name.ascii);
		return AE_AML_TARGET_TYPE;
	}
	// Kept apart from source_desc so that the end of the method can tell a resolved value, which
	// must be released, from the caller's object, which must not.
	struct acpi_operand_object *value = source_desc;
	acpi_status status = acpi_ex_resolve_object(&value, target_type, walk_state);

	if (ACPI_FAILURE(status))
		return status;
	switch (target_type) {
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_BUFFER:
		// With no object attached yet there is no type to convert to through an existing value, so
		// the source's type is taken, as with CopyObject.
		if (copy_object || !implicit_conversion || !target_desc) {
			status = attach_copy(value, node);
			break;
		}
		{
			struct acpi_operand_object *new_desc = nullptr;

			// Gives back target_desc itself when the value was written in place, and then the node
			// needs no change. A different object has to be attached, and the reference held on it
			// here is dropped even if attaching failed.
			status = acpi_ex_store_object_to_object(value, target_desc, &new_desc, walk_state);
			if (ACPI_SUCCESS(status) && new_desc != target_desc)
				status = acpi_ns_attach_object(node, new_desc, new_desc->type);
			if (new_desc && new_desc != target_desc)
				acpi_ut_remove_reference(new_desc);
		}
		break;
	// The opcode is not consulted here: CopyObject into a field also writes the field and leaves
	// the node's type alone.
	case ACPI_TYPE_BUFFER_FIELD:
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD: {
		struct acpi_operand_object *result = nullptr;

		if (!target_desc) {
			status = AE_AML_UNINITIALIZED_NODE;
			break;
		}
		status = acpi_ex_write_data_to_field(value, target_desc, &result);
		// The write may produce a result object. It goes to the walk if its result slot is free,
		// and the reference moves with it; otherwise it is released here, so an earlier result is
		// not overwritten.
		if (result) {
			if (walk_state && !walk_state->result_obj)
				walk_state->result_obj = result;
			else
				acpi_ut_remove_reference(result);
		}
		break;
	}
	default:
		status = attach_copy(value, node);
		break;
	}
	if (value != source_desc)
		acpi_ut_remove_reference(value);
	return status;
}

// On success *new_desc is either dest_desc, changed in place, or a separate object whose reference
// belongs to the caller. Callers must compare the two pointers to know which.
acpi_status acpi_ex_store_object_to_object(struct acpi_operand_object *source_desc,
					   struct acpi_operand_object *dest_desc,
					   struct acpi_operand_object **new_desc, struct acpi_walk_state *walk_state)
{
	if (!dest_desc)
		return acpi_ut_copy_iobject_to_iobject(source_desc, new_desc);
	struct acpi_operand_object *actual = source_desc;
	acpi_status status;

	if (source_desc->type != dest_desc->type) {
		status = acpi_ex_convert_to_target_type(dest_desc->type, source_desc, &actual, walk_state);
		if (ACPI_FAILURE(status))
			return status;
		if (actual == source_desc) {
			/* Nothing converted: the source's own copy is the value. */
			acpi_ut_remove_reference(actual);
			return acpi_ut_copy_iobject_to_iobject(source_desc, new_desc);
		}
	} else {
		// Matches the reference that a converted value carries, so the single release after the
		// switch fits both paths.
		acpi_ut_add_reference(actual);
	}
	switch (dest_desc->type) {
	case ACPI_TYPE_INTEGER:
		dest_desc->integer = actual->integer;
		// Applied to the destination after the assignment, so the source keeps its full value.
		acpi_ex_truncate_for32bit_table(dest_desc);
		status = AE_OK;
		break;
	case ACPI_TYPE_STRING:
		status = acpi_ex_store_string_to_string(actual, dest_desc);
		break;
	case ACPI_TYPE_BUFFER:
		status = acpi_ex_store_buffer_to_buffer(actual, dest_desc);
		break;
	case ACPI_TYPE_PACKAGE: {
		struct acpi_operand_object *copy;

		/* A full copy replaces the destination's elements. */
		status = acpi_ut_copy_iobject_to_iobject(actual, &copy);
		if (ACPI_SUCCESS(status)) {
			// Leaves without reaching the common ending, which would report dest_desc as the
			// result instead of the copy.
			acpi_ut_remove_reference(actual);
			*new_desc = copy;
			return AE_OK;
		}
		break;
	}
	default:
		acpi_warning("exstoren", __LINE__, "Store into type [%s] not implemented",
			     acpi_ut_get_object_type_name(dest_desc));
		status = AE_NOT_IMPLEMENTED;
		break;
	}
	acpi_ut_remove_reference(actual);
	if (ACPI_SUCCESS(status))
		*new_desc = dest_desc;
	return status;
}

acpi_status acpi_ex_store_buffer_to_buffer(struct acpi_operand_object *source_desc,
					   struct acpi_operand_object *target_desc)
{
	// Storing a buffer into itself must stop here, as the clearing below would wipe the data
	// before it was copied.
	if (source_desc == target_desc)
		return AE_OK;
	u32 length = source_desc->buffer.length;

	// An empty target, or one whose bytes it does not own, takes a new block and the length of the
	// source. A static target of 8 bytes given 3 bytes becomes an owned buffer of 3.
	if (!target_desc->buffer.length || (target_desc->flags & AOPOBJ_STATIC_POINTER)) {
		// Allocated before the old block is let go, so running out of memory leaves the target
		// unchanged. The extra byte keeps the request above zero for an empty source.
		u8 *storage = (u8 *)kzalloc(length + 1, GFP_KERNEL);

		if (!storage)
			return AE_NO_MEMORY;
		if (!(target_desc->flags & AOPOBJ_STATIC_POINTER))
			kfree(target_desc->buffer.pointer);
		target_desc->buffer.pointer = storage;
		target_desc->buffer.length = length;
	}
	/* The target keeps its length: a shorter source is zero-padded, a
	 * longer one cut. */
	u32 n = length < target_desc->buffer.length ? length : target_desc->buffer.length;

	// Clearing first provides the padding: a 4-byte target given 01 02 ends as 01 02 00 00, and
	// given six bytes it keeps the first four.
	memset(target_desc->buffer.pointer, 0, target_desc->buffer.length);
	/* An empty source may have no storage at all. */
	if (n)
		memcpy(target_desc->buffer.pointer, source_desc->buffer.pointer, n);
	// The target takes the source's flags except the static mark, since its storage is now its own
	// and must be freed with it.
	target_desc->flags = (u8)(source_desc->flags & ~AOPOBJ_STATIC_POINTER);
	return AE_OK;
}

acpi_status acpi_ex_store_string_to_string(struct acpi_operand_object *source_desc,
					   struct acpi_operand_object *target_desc)
{
	if (source_desc == target_desc)
		return AE_OK;
	u32 length = source_desc->string.length;

	// A shorter string reuses the block: "XY" stored over "ABCDE" clears six bytes, copies two and
	// sets the length to 2. The clearing also supplies the terminator. Equal or longer strings,
	// and static storage, take the other branch.
	if (length < target_desc->string.length && !(target_desc->flags & AOPOBJ_STATIC_POINTER)) {
		memset(target_desc->string.pointer, 0, target_desc->string.length + 1);
		memcpy(target_desc->string.pointer, source_desc->string.pointer, length);
	} else {
		if (!(target_desc->flags & AOPOBJ_STATIC_POINTER))
			kfree(target_desc->string.pointer);
		// Cleared before the allocation, as the target no longer points at static storage
		// whichever way that turns out.
		target_desc->flags &= ~AOPOBJ_STATIC_POINTER;
		char *storage = (char *)kzalloc(length + 1, GFP_KERNEL);

		target_desc->string.pointer = storage;
		if (!storage) {
			// The old storage is already gone, so a null pointer is paired with length 0 to keep
			// the object consistent.
			target_desc->string.length = 0;
			return AE_NO_MEMORY;
		}
		memcpy(storage, source_desc->string.pointer, length);
	}
	target_desc->string.length = length;
	return AE_OK;
}

// Chooses a conversion from the running operator as well as the destination type. A source handed
// back unconverted carries an added reference, so the caller releases the result without asking
// where it came from.
acpi_status acpi_ex_convert_to_target_type(u8 destination_type, struct acpi_operand_object *source_desc,
					   struct acpi_operand_object **result_desc, struct acpi_walk_state *walk_state)
{
	u16 opcode = walk_opcode(walk_state);
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(opcode);
	// An operator with variable arguments yields 0, which matches no case below and ends in
	// AE_AML_INTERNAL.
	u32 last = info->runtime_args == ACPI_VAR_ARGS ? 0 : GET_CURRENT_ARG_TYPE(info->runtime_args);
	acpi_status status = AE_OK;

	/* The operand type of the operator's target says what converts. */
	switch (last) {
	case 0x10: /* FixedTarget */
	case 0x11: /* SimpleTarget */
	case 0x0b: /* IntegerRef */
	case 0x0e: /* Reference */
		// These operand types ask for no implicit conversion, so the source itself is the result.
		acpi_ut_add_reference(source_desc);
		*result_desc = source_desc;
		return AE_OK;
	case 0x0f: /* TargetRef */
	case 0x12: /* StoreTarget */
		switch (destination_type) {
		case ACPI_TYPE_INTEGER:
		case ACPI_TYPE_BUFFER_FIELD:
		case ACPI_TYPE_LOCAL_BANK_FIELD:
		case ACPI_TYPE_LOCAL_INDEX_FIELD:
			status = acpi_ex_convert_to_integer(source_desc, result_desc, 1);
			break;
		case ACPI_TYPE_STRING:
			status = acpi_ex_convert_to_string(source_desc, result_desc, ACPI_IMPLICIT_CONVERT_HEX);
			break;
		case ACPI_TYPE_BUFFER:
			status = acpi_ex_convert_to_buffer(source_desc, result_desc);
			break;
		default:
			acpi_error("exconvrt", __LINE__, "Bad destination type during conversion: 0x%X",
				   destination_type);
			return AE_AML_INTERNAL;
		}
		// The caller recognises the unchanged pointer and stores a copy of the source, so the
		// target changes type instead of the store failing.
		if (status == AE_TYPE) {
			/* What cannot be converted is stored as it is. */
			acpi_ut_add_reference(source_desc);
			*result_desc = source_desc;
			status = AE_OK;
		}
		return status;
	default:
		acpi_error("exconvrt", __LINE__, "Unknown Target type ID 0x%X AmlOpcode 0x%X DestType %s", last, opcode,
			   acpi_ut_get_type_name(destination_type));
		return AE_AML_INTERNAL;
	}
}

} // extern "C"
