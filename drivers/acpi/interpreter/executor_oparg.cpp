// The operators by class, over a walk's operand stack: resolved operands
// in operands[0..], each result stored to its target through
// acpi_ex_store and the operator's value left in result_obj. The execute
// pass reaches them through its dispatch table; the load passes compute
// declaration operands with the operators whose operands are values.
#include "dispatch.h"

#include <korvu/acpi.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace {

/* n bytes copied: an empty string or buffer may have no storage. */
void copy_bytes(void *to, const void *from, u32 n)
{
	// memcpy may not be given a null pointer even for a count of zero, so the call itself is
	// skipped.
	if (n)
		memcpy(to, from, n);
}

// An Integer operand is read in place; another type goes through a converted temporary that is
// dropped once its value is copied out. The operand stays on the stack with its reference
// untouched, and *value is written only on success.
acpi_status integer_operand(struct acpi_walk_state *w, u32 index, u64 *value)
{
	// The index is tested before the array is read, so a slot past num_operands ends in the same
	// AE_AML_NO_OPERAND as an empty one.
	struct acpi_operand_object *o = index < w->num_operands ? w->operands[index] : nullptr;

	if (!o || o->descriptor_type != ACPI_DESC_TYPE_OPERAND)
		return AE_AML_NO_OPERAND;
	if (o->type == ACPI_TYPE_INTEGER) {
		*value = o->integer;
		return AE_OK;
	}
	struct acpi_operand_object *conv;
	// The last argument is 1 where an operator implies the conversion, as here and in Concatenate,
	// and 0 for the explicit ToInteger.
	acpi_status status = acpi_ex_convert_to_integer(o, &conv, 1);

	if (ACPI_FAILURE(status))
		return status;
	*value = conv->integer;
	acpi_ut_remove_reference(conv);
	return AE_OK;
}

/* The operator's value as a new Integer, cut for revision-1 tables. */
acpi_status integer_result(struct acpi_walk_state *w, u64 value)
{
	struct acpi_operand_object *r = acpi_ut_create_integer_object(value);

	if (!r)
		return AE_NO_MEMORY;
	// The cut comes before the object is published: the ~0ULL that callers pass for true becomes
	// 0xFFFFFFFF when integers are 32 bits wide.
	acpi_ex_truncate_for32bit_table(r);
	w->result_obj = r;
	return AE_OK;
}

acpi_status unknown(const char *module, u16 opcode)
{
	acpi_error(module, __LINE__, "Unknown AML opcode 0x%X", opcode);
	return AE_AML_BAD_OPCODE;
}

/* Stores a result to the target at index (an omitted target is the
 * constant Zero, which the store ignores). A field written there may hand
 * back what its write gave (a serial bus's transfer buffer): that is
 * Store's value only, as an operator's value is its own, so it goes. */
acpi_status store_result(struct acpi_walk_state *w, struct acpi_operand_object *value, u32 index)
{
	// A missing slot counts as success, so callers can name a target index without checking that
	// the operator was given one.
	if (index >= w->num_operands || !w->operands[index])
		return AE_OK;
	struct acpi_operand_object *before = w->result_obj;
	acpi_status status = acpi_ex_store(value, w->operands[index], w);

	// Comparing pointers tells whether the store left an object of its own. That one is released
	// and the earlier value, possibly null, is put back, so the caller's result_obj is the same
	// before and after.
	if (w->result_obj != before) {
		acpi_ut_remove_reference(w->result_obj);
		w->result_obj = before;
	}
	return status;
}

/* The value as result_obj and in the target, or released on failure. */
acpi_status finish(struct acpi_walk_state *w, acpi_status status, struct acpi_operand_object *value, u32 target)
{
	// The caller's reference on value is taken over here: it moves to result_obj on success and is
	// dropped on failure, so the caller must not release value afterwards. A null value with a
	// good status means its creation failed, which lets callers pass a new object in unchecked.
	if (ACPI_SUCCESS(status) && !value)
		status = AE_NO_MEMORY;
	if (ACPI_SUCCESS(status))
		status = store_result(w, value, target);
	if (ACPI_FAILURE(status)) {
		if (value)
			acpi_ut_remove_reference(value);
		return status;
	}
	// Set only after the store: store_result puts back the result_obj it found, and a value whose
	// store failed must not be left there once it is released.
	w->result_obj = value;
	return AE_OK;
}

// Unlike integer_result, this hands the Integer to the caller, who still has to store it. The cut
// is made first, so the target and the operator's value get the same number.
struct acpi_operand_object *new_integer(u64 value)
{
	struct acpi_operand_object *r = acpi_ut_create_integer_object(value);

	acpi_ex_truncate_for32bit_table(r);
	return r;
}

// AE_TYPE from a conversion becomes the operand error that AML operators report. Other statuses
// pass unchanged, success included, so it can wrap a final return.
acpi_status not_a_conversion(acpi_status status) { return status == AE_TYPE ? AE_AML_OPERAND_TYPE : status; }

/* DerefOf's operand to the object it designates. */
acpi_status deref_of(struct acpi_walk_state *w, struct acpi_operand_object *operand, struct acpi_operand_object **out)
{
	// This works in two stages: a name, Local or Arg is first peeled to what it holds, then that
	// string, node or reference is followed. The operand is only borrowed, while held owns a
	// reference from the peeling. On success *out goes to the caller, who makes it the operator's
	// value.
	struct acpi_operand_object *obj = operand, *held = nullptr;
	acpi_status status = AE_OK;

	if (obj->descriptor_type == ACPI_DESC_TYPE_NAMED) {
		struct acpi_namespace_node *node = (struct acpi_namespace_node *)obj;

		obj = node->object;
		// A name can be dereferenced only if its object itself designates something: a String that
		// holds a path, or a reference.
		if (!obj || (obj->type != ACPI_TYPE_STRING && obj->type != ACPI_TYPE_LOCAL_REFERENCE))
			return AE_AML_OPERAND_TYPE;
	}
	if (obj->type == ACPI_TYPE_LOCAL_REFERENCE) {
		switch (obj->reference.ref_class) {
		case ACPI_REFCLASS_LOCAL:
		case ACPI_REFCLASS_ARG:
			// From here on held may own a reference, so later exits go through out. The returns
			// above have nothing to release.
			status = acpi_ds_method_data_get_value(obj->reference.ref_class, obj->reference.value, w, &held);
			if (ACPI_FAILURE(status))
				return status;
			obj = held;
			break;
		default:
			break;
		}
	} else if (obj->type != ACPI_TYPE_STRING) {
		return AE_AML_OPERAND_TYPE;
	}
	struct acpi_operand_object *r = nullptr;

	// The descriptor type is tested first because a Local or Arg may hold a namespace node, whose
	// type must not be read through the operand layout.
	if (obj->descriptor_type == ACPI_DESC_TYPE_NAMED || obj->type != ACPI_TYPE_LOCAL_REFERENCE) {
		if (obj->descriptor_type == ACPI_DESC_TYPE_OPERAND && obj->type == ACPI_TYPE_STRING) {
			/* A string names the object, from the current scope upward. */
			struct acpi_namespace_node *scope =
				w->scope_info ? w->scope_info->scope.node : acpi_gbl_root_node, *node = nullptr;

			status = acpi_ns_get_node_unlocked(scope, obj->string.pointer, ACPI_NS_SEARCH_PARENT, &node);
			if (ACPI_SUCCESS(status)) {
				// The search gives a node, and r starts as that node; resolving then puts the
				// node's value in its place.
				r = (struct acpi_operand_object *)node;
				status = acpi_ex_resolve_to_value(&r, w);
			}
		} else if (obj->descriptor_type == ACPI_DESC_TYPE_NAMED) {
			struct acpi_namespace_node *node = (struct acpi_namespace_node *)obj;

			// A Device or ThermalZone stands for itself, so the node is the result. Another node
			// gives its attached object with a reference added; one with no object leaves r null
			// and ends as AE_AML_NO_OPERAND.
			if (node->type == ACPI_TYPE_DEVICE || node->type == ACPI_TYPE_THERMAL) {
				r = obj;
			} else {
				r = node->object;
				if (r)
					acpi_ut_add_reference(r);
			}
		} else {
			status = AE_AML_OPERAND_TYPE;
		}
		// What was handled above is not a reference object, so its reference members must not
		// reach the class switch below.
		goto out;
	}
	switch (obj->reference.ref_class) {
	case ACPI_REFCLASS_INDEX: {
		struct acpi_operand_object *c = obj->reference.object;
		u32 i = obj->reference.value;

		// index_reference gives this target type to strings as well as buffers, so the container's
		// own type decides which length and pointer are used.
		if (obj->reference.target_type == ACPI_TYPE_BUFFER_FIELD) {
			u32 len = c->type == ACPI_TYPE_STRING ? c->string.length : c->buffer.length;

			// The index was checked when the reference was made; it is checked again against the
			// length the container has now.
			if (i >= len) {
				status = AE_AML_BUFFER_LIMIT;
				break;
			}
			// The byte is read as unsigned: 0xE9 in a string gives 233, where a signed char would
			// be extended to a huge 64-bit value. The result is a new Integer, not a link to the
			// byte.
			r = acpi_ut_create_integer_object(c->type == ACPI_TYPE_STRING ? (u8)c->string.pointer[i]
										  : c->buffer.pointer[i]);
			if (!r)
				status = AE_NO_MEMORY;
		} else if (obj->reference.target_type == ACPI_TYPE_PACKAGE) {
			/* A table's code reading its own package before the load
			 * ends: the name is looked up now, as the object pass would. */
			if (i < c->package.count)
				acpi_ds_resolve_package_element(&c->package.elements[i]);
			// The slot is read only after the name lookup, which works on the slot itself. An
			// index past the count and an empty element both end as AE_AML_UNINITIALIZED_ELEMENT.
			// The element is shared with the package, not copied.
			r = i < c->package.count ? c->package.elements[i] : nullptr;
			if (!r)
				status = AE_AML_UNINITIALIZED_ELEMENT;
			else
				acpi_ut_add_reference(r);
		} else {
			acpi_error("exoparg1", __LINE__, "Unknown Index TargetType 0x%X in reference object %p",
				   obj->reference.target_type, obj);
			status = AE_AML_OPERAND_TYPE;
		}
		break;
	}
	case ACPI_REFCLASS_REFOF:
	case ACPI_REFCLASS_NAME: {
		struct acpi_namespace_node *node = obj->reference.node;
		struct acpi_operand_object *target = node ? node->object : nullptr;

		// A reference with no node, or to a node with no object, leaves r null and is reported as
		// AE_AML_NO_OPERAND at the end.
		if (!target)
			break;
		// A field unit describes where a value lies, so the value is read now into r. Another
		// object is its own value and is shared with a reference added.
		if (acpi_ex_is_field_unit(target)) {
			status = acpi_ex_read_data_from_field(target, &r);
		} else {
			r = target;
			acpi_ut_add_reference(r);
		}
		break;
	}
	default:
		acpi_error("exoparg1", __LINE__, "Unknown class in reference(%p) - 0x%2.2X", obj,
			   obj->reference.ref_class);
		status = AE_TYPE;
	}
out:
	// Dropped only after r has its own reference: the result may have been reachable only through
	// held, such as an element of a package whose Index reference sits in a Local.
	if (held)
		acpi_ut_remove_reference(held);
	if (ACPI_SUCCESS(status) && !r)
		status = AE_AML_NO_OPERAND;
	if (ACPI_SUCCESS(status))
		*out = r;
	return status;
}

/* An Index reference into a package, buffer or string. */
acpi_status index_reference(struct acpi_operand_object *source, u64 index, struct acpi_operand_object **out)
{
	// Each source type brings its own length and its own error for an index past it; a package
	// counts elements, the others bytes.
	u32 length;
	acpi_status limit;

	switch (source->type) {
	case ACPI_TYPE_STRING:
		length = source->string.length;
		limit = AE_AML_STRING_LIMIT;
		break;
	case ACPI_TYPE_BUFFER:
		length = source->buffer.length;
		limit = AE_AML_BUFFER_LIMIT;
		break;
	case ACPI_TYPE_PACKAGE:
		length = source->package.count;
		limit = AE_AML_PACKAGE_LIMIT;
		break;
	default:
		acpi_error("exoparg2", __LINE__, "Invalid object type: %X", source->type);
		return AE_AML_INTERNAL;
	}
	// Compared in 64 bits before the index is cut to 32 below; otherwise 0x100000000 would pass as
	// 0. With a length of 3, indexes 0 to 2 are accepted and 3 is refused.
	if (index >= length) {
		acpi_bios_exception("exoparg2", __LINE__, limit, "Index (0x%X%8.8X) is beyond end of object (length 0x%X)",
				    (u32)(index >> 32), (u32)index, length);
		return limit;
	}
	struct acpi_operand_object *ref = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);

	if (!ref)
		return AE_NO_MEMORY;
	ref->reference.ref_class = ACPI_REFCLASS_INDEX;
	// This tells deref_of how to read the place: a package yields the element itself, while a
	// string or buffer yields one byte as an Integer.
	ref->reference.target_type = source->type == ACPI_TYPE_PACKAGE ? ACPI_TYPE_PACKAGE : ACPI_TYPE_BUFFER_FIELD;
	ref->reference.value = (u32)index;
	ref->reference.object = source;
	// The reference points into the source, so it holds a count on it and remains usable after the
	// AML drops the source.
	acpi_ut_add_reference(source);
	*out = ref;
	return AE_OK;
}

/* Mid: a String or Buffer of the part of the source from index on. */
acpi_status mid_of(struct acpi_operand_object *source, u64 index, u64 length, struct acpi_operand_object **out)
{
	// The caller has let through only Strings and Buffers, so whatever is not a String is read as
	// a Buffer here.
	bool is_string = source->type == ACPI_TYPE_STRING;
	u32 source_length = is_string ? source->string.length : source->buffer.length;
	u32 n = 0;

	// Example: from a source of 10, index 7 and length 5 leave 10 - 7 = 3 bytes, so n is 3. The
	// subtraction cannot wrap because index is below source_length, whereas index + length could.
	// At index 10 or above n stays 0 and the result is empty.
	if (index < source_length) {
		/* A length past the end, or one that wraps, stops at the end. */
		n = length > source_length - index ? source_length - (u32)index : (u32)length;
	}
	struct acpi_operand_object *r = is_string ? acpi_ut_create_string_object(n) : acpi_ut_create_buffer_object(n);

	if (!r)
		return AE_NO_MEMORY;
	/* An index past the end takes nothing, and makes no pointer past it. */
	if (n)
		memcpy(is_string ? (void *)r->string.pointer : (void *)r->buffer.pointer,
		       (is_string ? (const u8 *)source->string.pointer : source->buffer.pointer) + index, n);
	r->flags |= AOPOBJ_DATA_VALID;
	*out = r;
	return AE_OK;
}

} // namespace

extern "C" {

acpi_status acpi_ex_convert_to_object_type_string(struct acpi_operand_object *obj_desc,
						  struct acpi_operand_object **result_desc)
{
	const char *type_name = acpi_ut_get_object_type_name(obj_desc);
	// The 9 is the opening bracket plus the 8 characters of " Object]". For the type name "Device"
	// that is 6 + 9 = 15, the length of "[Device Object]".
	u32 length = (u32)strlen(type_name) + 9; /* "[" type " Object]" */
	struct acpi_operand_object *r = acpi_ut_create_string_object(length);

	if (!r)
		return AE_NO_MEMORY;
	char *p = r->string.pointer;

	*p++ = '[';
	memcpy(p, type_name, strlen(type_name));
	p += strlen(type_name);
	memcpy(p, " Object]", 8);
	*result_desc = r;
	return AE_OK;
}

acpi_status acpi_ex_do_concatenate(struct acpi_operand_object *operand0, struct acpi_operand_object *operand1,
				   struct acpi_operand_object **actual_return_desc, struct acpi_walk_state *walk_state)
{
	// The first operand's type decides the result: the second is converted to it and both are
	// copied into a new object. ta and tb hold type names standing in for operands that are not
	// data, and cb the converted second operand; the operands themselves are not changed.
	struct acpi_operand_object *a = operand0, *b = operand1, *ta = nullptr, *tb = nullptr, *cb = nullptr;
	acpi_status status = AE_OK;
	auto is_data = [](struct acpi_operand_object *o) {
		return o->descriptor_type == ACPI_DESC_TYPE_OPERAND &&
		       (o->type == ACPI_TYPE_INTEGER || o->type == ACPI_TYPE_STRING || o->type == ACPI_TYPE_BUFFER);
	};

	/* Objects that are not data join as their type's name. */
	if (!is_data(a)) {
		// A failure here may leave a null, so neither a nor b is looked at again until status is
		// known to be good.
		status = acpi_ex_convert_to_object_type_string(a, &ta);
		a = ta;
	}
	if (ACPI_SUCCESS(status) && !is_data(b)) {
		status = acpi_ex_convert_to_object_type_string(b, &tb);
		b = tb;
	}
	if (ACPI_SUCCESS(status)) {
		switch (a->type) {
		case ACPI_TYPE_INTEGER:
			status = acpi_ex_convert_to_integer(b, &cb, 1);
			break;
		case ACPI_TYPE_BUFFER:
			status = acpi_ex_convert_to_buffer(b, &cb);
			break;
		// Only a String is left here: data is one of three types, and a type's name is a String
		// too. In the second switch the default is the Buffer instead.
		default:
			status = acpi_ex_convert_to_string(b, &cb, ACPI_IMPLICIT_CONVERT_HEX);
			break;
		}
	}
	struct acpi_operand_object *r = nullptr;

	if (ACPI_SUCCESS(status)) {
		switch (a->type) {
		case ACPI_TYPE_INTEGER: {
			u32 width = acpi_gbl_integer_byte_width;

			r = acpi_ut_create_buffer_object(2 * width);
			if (r)
				for (u32 i = 0; i < width; i++) {
					// Both integers are laid out lowest byte first, one after the other. With a
					// width of 4, joining 1 and 2 gives the bytes 01 00 00 00 02 00 00 00.
					r->buffer.pointer[i] = (u8)(a->integer >> (8 * i));
					r->buffer.pointer[width + i] = (u8)(cb->integer >> (8 * i));
				}
			break;
		}
		case ACPI_TYPE_STRING:
			r = acpi_ut_create_string_object(a->string.length + cb->string.length);
			if (r) {
				copy_bytes(r->string.pointer, a->string.pointer, a->string.length);
				copy_bytes(r->string.pointer + a->string.length, cb->string.pointer, cb->string.length);
			}
			break;
		default:
			r = acpi_ut_create_buffer_object(a->buffer.length + cb->buffer.length);
			if (r) {
				copy_bytes(r->buffer.pointer, a->buffer.pointer, a->buffer.length);
				copy_bytes(r->buffer.pointer + a->buffer.length, cb->buffer.pointer, cb->buffer.length);
			}
			break;
		}
		if (!r)
			status = AE_NO_MEMORY;
	}
	// The temporaries go on success and failure alike; the result holds copies of their bytes and
	// does not depend on them.
	if (ta)
		acpi_ut_remove_reference(ta);
	if (tb)
		acpi_ut_remove_reference(tb);
	if (cb)
		acpi_ut_remove_reference(cb);
	if (ACPI_SUCCESS(status))
		*actual_return_desc = r;
	return not_a_conversion(status);
}

acpi_status acpi_ex_get_object_reference(struct acpi_operand_object *obj_desc,
					 struct acpi_operand_object **return_desc, struct acpi_walk_state *walk_state)
{
	struct acpi_namespace_node *node;

	switch (obj_desc->descriptor_type) {
	case ACPI_DESC_TYPE_NAMED:
		node = (struct acpi_namespace_node *)obj_desc;
		break;
	case ACPI_DESC_TYPE_OPERAND:
		// An operand that is no reference is a bare value with no place that a reference could
		// name.
		if (obj_desc->type != ACPI_TYPE_LOCAL_REFERENCE)
			return AE_AML_OPERAND_TYPE;
		switch (obj_desc->reference.ref_class) {
		case ACPI_REFCLASS_LOCAL:
		case ACPI_REFCLASS_ARG:
		case ACPI_REFCLASS_DEBUG:
			node = obj_desc->reference.node;
			break;
		default:
			acpi_error("exmisc", __LINE__, "Invalid Reference Class 0x%2.2X", obj_desc->reference.ref_class);
			return AE_AML_OPERAND_TYPE;
		}
		break;
	default:
		acpi_error("exmisc", __LINE__, "Invalid descriptor type 0x%X", obj_desc->descriptor_type);
		return AE_TYPE;
	}
	struct acpi_operand_object *ref = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);

	if (!ref)
		return AE_NO_MEMORY;
	ref->reference.ref_class = ACPI_REFCLASS_REFOF;
	// The reference names the node, not the object it holds at present. DerefOf reads node->object
	// when it runs, and so sees a value stored in between.
	ref->reference.node = node;
	*return_desc = ref;
	return AE_OK;
}

// Tells whether a package element stands in the given relation to the match object: 0 is true for
// anything, 1 is equal, 2 at most, 3 less, 4 at least, 5 greater. Because the match object comes
// first in the comparison, the operators look reversed. A comparison that fails counts as no
// match, also in the negated cases.
u8 acpi_ex_do_match(u32 match_op, struct acpi_operand_object *package_obj, struct acpi_operand_object *match_obj)
{
	u8 r = 0;

	/* The match object is the comparison's first operand: its type
	 * decides the conversion. */
	switch (match_op) {
	case 0:
		return 1;
	case 1:
		return ACPI_SUCCESS(acpi_ex_do_logical_op(AML_LEQUAL_OP, match_obj, package_obj, &r)) && r;
	// Element at most match object is written as not (match < element). Element 5 against match
	// object 7: 7 < 5 is false, so this matches.
	case 2:
		return ACPI_SUCCESS(acpi_ex_do_logical_op(AML_LLESS_OP, match_obj, package_obj, &r)) && !r;
	case 3:
		return ACPI_SUCCESS(acpi_ex_do_logical_op(AML_LGREATER_OP, match_obj, package_obj, &r)) && r;
	case 4:
		return ACPI_SUCCESS(acpi_ex_do_logical_op(AML_LGREATER_OP, match_obj, package_obj, &r)) && !r;
	case 5:
		return ACPI_SUCCESS(acpi_ex_do_logical_op(AML_LLESS_OP, match_obj, package_obj, &r)) && r;
	default:
		return 0;
	}
}

acpi_status acpi_ex_opcode_0A_0T_1R(struct acpi_walk_state *walk_state)
{
	if (walk_state->opcode != AML_TIMER_OP)
		return unknown("exoparg1", walk_state->opcode);
	return integer_result(walk_state, acpi_os_get_timer());
}

acpi_status acpi_ex_opcode_1A_0T_0R(struct acpi_walk_state *walk_state)
{
	// The operand must already be resolved to the kind its operator takes: its integer, event or
	// mutex members are used below without a type test.
	struct acpi_operand_object *op0 = walk_state->operands[0];

	if (!op0)
		return AE_AML_NO_OPERAND;
	switch (walk_state->opcode) {
	case AML_SLEEP_OP:
		return acpi_ex_system_do_sleep(op0->integer);
	case AML_STALL_OP:
		return acpi_ex_system_do_stall((u32)op0->integer);
	case AML_SIGNAL_OP:
		return acpi_ex_system_signal_event(op0);
	case AML_RESET_OP:
		return acpi_ex_system_reset_event(op0);
	case AML_RELEASE_OP:
		return acpi_ex_release_mutex(op0, walk_state->thread);
	case AML_UNLOAD_OP:
		return acpi_ex_unload_table(op0);
	default:
		return unknown("exoparg1", walk_state->opcode);
	}
}

acpi_status acpi_ex_opcode_2A_0T_0R(struct acpi_walk_state *walk_state)
{
	if (walk_state->opcode != AML_NOTIFY_OP)
		return unknown("exoparg2", walk_state->opcode);
	struct acpi_operand_object *op0 = walk_state->operands[0], *op1 = walk_state->operands[1];

	if (!op0 || !op1)
		return AE_AML_NO_OPERAND;
	// The object to notify comes either as the node itself or as a reference whose node is taken.
	// Anything else gives null and is refused below, with the message naming the operand's type
	// instead of the node's.
	struct acpi_namespace_node *node = op0->descriptor_type == ACPI_DESC_TYPE_NAMED
						   ? (struct acpi_namespace_node *)op0
					   : op0->type == ACPI_TYPE_LOCAL_REFERENCE ? op0->reference.node
										    : nullptr;

	if (!node || !acpi_ev_is_notify_object(node)) {
		acpi_error("exoparg2", __LINE__, "Unexpected notify object type [%s]",
			   node ? acpi_ut_get_type_name(node->type) : acpi_ut_get_object_type_name(op0));
		return AE_AML_OPERAND_TYPE;
	}
	// The request is only queued, so Notify returns before a handler has dealt with it.
	return acpi_ev_queue_notify_request(node, (u32)op1->integer);
}

acpi_status acpi_ex_opcode_1A_0T_1R(struct acpi_walk_state *walk_state)
{
	struct acpi_operand_object *op0 = walk_state->operands[0], *r = nullptr;
	acpi_status status = AE_OK;
	u64 v;

	if (!op0)
		return AE_AML_NO_OPERAND;
	switch (walk_state->opcode) {
	case AML_LNOT_OP:
		status = integer_operand(walk_state, 0, &v);
		// LNot is logical, not bitwise: 5 gives 0, and only 0 gives all ones.
		return ACPI_FAILURE(status) ? status : integer_result(walk_state, v ? 0 : ~0ULL);
	case AML_INCREMENT_OP:
	case AML_DECREMENT_OP: {
		/* The value read as LNot reads its operand, the sum stored
		 * back through the operand itself. */
		struct acpi_operand_object *value = op0;

		// Resolving may replace value and give up the reference on what it replaced. The extra one
		// keeps op0 alive, because it is still needed as the target of the store; a node is not
		// counted and gets none.
		if (value->descriptor_type == ACPI_DESC_TYPE_OPERAND)
			acpi_ut_add_reference(value);
		status = acpi_ex_resolve_operands(AML_LNOT_OP, &value, walk_state);
		if (ACPI_FAILURE(status)) {
			acpi_exception("exoparg1", __LINE__, status, "While resolving operands for [%s]",
				       acpi_ps_get_opcode_name(walk_state->opcode));
			if (value && value->descriptor_type == ACPI_DESC_TYPE_OPERAND)
				acpi_ut_remove_reference(value);
			return status;
		}
		// The sum wraps at the integer width: with 32-bit integers 0xFFFFFFFF + 1 is 0x100000000,
		// cut to 0 below, and decrementing 0 gives all ones.
		r = acpi_ut_create_integer_object(walk_state->opcode == AML_INCREMENT_OP ? value->integer + 1
											  : value->integer - 1);
		acpi_ut_remove_reference(value);
		if (r)
			acpi_ex_truncate_for32bit_table(r);
		// Target 0 is the operand itself, still in its unresolved form, so the store reaches the
		// place the value was read from.
		return finish(walk_state, AE_OK, r, 0);
	}
	case AML_OBJECT_TYPE_OP:
	case AML_SIZE_OF_OP: {
		u8 type = 0;
		struct acpi_operand_object *obj = nullptr;

		// References are followed to the object at their end. ObjectType needs only the type and
		// returns before obj is looked at; obj is borrowed and not released here.
		status = acpi_ex_resolve_multiple(walk_state, op0, &type, &obj);
		if (ACPI_FAILURE(status))
			return status;
		if (walk_state->opcode == AML_OBJECT_TYPE_OP)
			return integer_result(walk_state, type);
		switch (type) {
		case ACPI_TYPE_INTEGER:
			// An Integer has no length of its own; its size is the width integers currently have.
			v = acpi_gbl_integer_byte_width;
			break;
		case ACPI_TYPE_STRING:
			v = obj->string.length;
			break;
		case ACPI_TYPE_BUFFER:
			v = obj->buffer.length;
			break;
		case ACPI_TYPE_PACKAGE:
			// A package's size is its number of elements, not of bytes.
			v = obj->package.count;
			break;
		default:
			acpi_error("exoparg1", __LINE__, "Operand must be Buffer/Integer/String/Package - found type %s",
				   acpi_ut_get_type_name(type));
			return AE_AML_OPERAND_TYPE;
		}
		return integer_result(walk_state, v);
	}
	case AML_REF_OF_OP:
		status = acpi_ex_get_object_reference(op0, &r, walk_state);
		if (ACPI_SUCCESS(status))
			walk_state->result_obj = r;
		return status;
	case AML_DEREF_OF_OP:
		status = deref_of(walk_state, op0, &r);
		if (ACPI_SUCCESS(status))
			walk_state->result_obj = r;
		return status;
	default:
		return unknown("exoparg1", walk_state->opcode);
	}
}

acpi_status acpi_ex_opcode_1A_1T_1R(struct acpi_walk_state *walk_state)
{
	u16 opcode = walk_state->opcode;
	struct acpi_operand_object *op0 = walk_state->operands[0], *r = nullptr;
	acpi_status status = AE_OK;
	u64 a, v = 0;

	if (!op0)
		return AE_AML_NO_OPERAND;
	switch (opcode) {
	case AML_NOT_OP:
	case AML_FIND_SET_LEFT_BIT_OP:
	case AML_FIND_SET_RIGHT_BIT_OP:
	case AML_FROM_BCD_OP:
	case AML_TO_BCD_OP:
		status = integer_operand(walk_state, 0, &a);
		if (ACPI_SUCCESS(status))
			status = acpi_ex_do_integer_op(opcode, a, &v);
		if (ACPI_FAILURE(status))
			return status;
		return finish(walk_state, AE_OK, new_integer(v), 1);
	case AML_STORE_OP:
		// This calls acpi_ex_store directly, not store_result, which would throw away the object
		// that a field's write may leave in result_obj. That object is Store's value.
		status = acpi_ex_store(op0, walk_state->operands[1], walk_state);
		if (ACPI_FAILURE(status))
			return status;
		/* The value is the source unless writing a field gave one. */
		if (!walk_state->result_obj) {
			// op0 stays on the operand stack with its own reference, so serving as the result as
			// well takes a second one.
			acpi_ut_add_reference(op0);
			walk_state->result_obj = op0;
		}
		return AE_OK;
	case AML_COPY_OBJECT_OP:
		status = acpi_ut_copy_iobject_to_iobject(op0, &r);
		// r is passed on only when the copy succeeded, so that finish does not release a pointer
		// the copy never set up.
		return finish(walk_state, status, ACPI_SUCCESS(status) ? r : nullptr, 1);
	case AML_COND_REF_OF_OP:
		/* A name that did not resolve stands as the root. */
		if ((struct acpi_namespace_node *)op0 == acpi_gbl_root_node)
			return integer_result(walk_state, 0);
		status = acpi_ex_get_object_reference(op0, &r, walk_state);
		if (ACPI_SUCCESS(status)) {
			// The reference is only stored to the target; the operator's value is Ones or 0. So r
			// is released here whether or not the store worked.
			status = store_result(walk_state, r, 1);
			acpi_ut_remove_reference(r);
		}
		return ACPI_FAILURE(status) ? status : integer_result(walk_state, ~0ULL);
	case AML_TO_DECIMAL_STRING_OP:
		status = acpi_ex_convert_to_string(op0, &r, ACPI_EXPLICIT_CONVERT_DECIMAL);
		break;
	case AML_TO_HEX_STRING_OP:
		status = acpi_ex_convert_to_string(op0, &r, ACPI_EXPLICIT_CONVERT_HEX);
		break;
	case AML_TO_BUFFER_OP:
		status = acpi_ex_convert_to_buffer(op0, &r);
		break;
	case AML_TO_INTEGER_OP:
		status = acpi_ex_convert_to_integer(op0, &r, 0);
		break;
	case AML_LOAD_OP: {
		/* The target must hold an Integer; it gets the result, 0 when
		 * the load failed. */
		struct acpi_operand_object *target = walk_state->operands[1], *held = nullptr;
		u8 type = ACPI_TYPE_INTEGER;

		// The target is examined before the load, so a wrong one fails with no table loaded. A
		// constant Integer, which is how an omitted target appears, passes without being resolved.
		if (target && !(target->descriptor_type == ACPI_DESC_TYPE_OPERAND &&
				target->type == ACPI_TYPE_INTEGER && (target->flags & AOPOBJ_AML_CONSTANT))) {
			status = acpi_ex_resolve_multiple(walk_state, target, &type, &held);
			/* An empty Local or Arg holds no Integer either. */
			if (status == AE_AML_UNINITIALIZED_LOCAL || status == AE_AML_UNINITIALIZED_ARG) {
				status = AE_OK;
				held = nullptr;
			}
			if (ACPI_SUCCESS(status) && (!held || type != ACPI_TYPE_INTEGER)) {
				acpi_error("exconfig", __LINE__, "Type not integer: %X", held ? type : 0);
				status = AE_AML_OPERAND_TYPE;
			}
			if (ACPI_FAILURE(status))
				return status;
		}
		r = acpi_ut_create_integer_object(0);
		if (!r)
			return AE_NO_MEMORY;
		status = acpi_ex_load_op(op0, r);
		// Stored even after a failed load, so that the AML finds 0 in its target. The load's own
		// error is then reported ahead of one from the store.
		acpi_status stored = store_result(walk_state, r, 1);

		if (ACPI_SUCCESS(status))
			status = stored;
		if (ACPI_FAILURE(status)) {
			acpi_ut_remove_reference(r);
			return status;
		}
		walk_state->result_obj = r;
		return AE_OK;
	}
	default:
		return unknown("exoparg1", opcode);
	}
	// Only the explicit conversions break out to this point; the other operators have returned
	// from their own cases.
	if (ACPI_FAILURE(status))
		return not_a_conversion(status);
	return finish(walk_state, AE_OK, r, 1);
}

acpi_status acpi_ex_opcode_2A_0T_1R(struct acpi_walk_state *walk_state)
{
	u16 opcode = walk_state->opcode;
	u8 r = 0;
	acpi_status status;

	if (walk_state->num_operands < 2)
		return AE_AML_NO_OPERAND;
	switch (opcode) {
	case AML_LAND_OP:
	case AML_LOR_OP: {
		u64 a, b;

		// Both operands are read even when the first settles the answer, so LAnd of 0 and
		// something that cannot be converted still fails.
		status = integer_operand(walk_state, 0, &a);
		if (ACPI_SUCCESS(status))
			status = integer_operand(walk_state, 1, &b);
		if (ACPI_SUCCESS(status))
			status = acpi_ex_do_logical_numeric_op(opcode, a, b, &r);
		break;
	}
	case AML_LEQUAL_OP:
	case AML_LGREATER_OP:
	case AML_LLESS_OP:
		// The operands go in as objects, not as integers, because the first one's type decides how
		// the two are compared.
		status = acpi_ex_do_logical_op(opcode, walk_state->operands[0], walk_state->operands[1], &r);
		break;
	case AML_ACQUIRE_OP:
	case AML_WAIT_OP:
		// AML puts the mutex or event first and the timeout second, while both functions take the
		// timeout first; hence the swapped operands.
		status = opcode == AML_ACQUIRE_OP
				 ? acpi_ex_acquire_mutex(walk_state->operands[1], walk_state->operands[0], walk_state->thread)
				 : acpi_ex_system_wait_event(walk_state->operands[1], walk_state->operands[0]);
		/* A time-out is an answer (Ones), not a failure. */
		if (status == AE_TIME)
			return integer_result(walk_state, ~0ULL);
		return ACPI_FAILURE(status) ? status : integer_result(walk_state, 0);
	default:
		return unknown("exoparg2", opcode);
	}
	if (ACPI_FAILURE(status))
		return status;
	// True is all ones, not 1, and integer_result cuts it to the integer width.
	return integer_result(walk_state, r ? ~0ULL : 0);
}

acpi_status acpi_ex_opcode_2A_1T_1R(struct acpi_walk_state *walk_state)
{
	u16 opcode = walk_state->opcode;
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(opcode);
	struct acpi_operand_object *op0 = walk_state->operands[0], *op1 = walk_state->operands[1], *r = nullptr;
	acpi_status status = AE_OK;

	if (walk_state->num_operands < 2 || !op0 || !op1)
		return AE_AML_NO_OPERAND;
	// Mod is kept apart from the other arithmetic because its division can fail, as with a zero
	// divisor, while acpi_ex_do_math_op returns only a value.
	if ((info->flags & AML_MATH) || opcode == AML_MOD_OP) {
		u64 a, b, v;

		status = integer_operand(walk_state, 0, &a);
		if (ACPI_SUCCESS(status))
			status = integer_operand(walk_state, 1, &b);
		if (ACPI_FAILURE(status))
			return status;
		if (opcode == AML_MOD_OP) {
			u64 q;

			// Only the remainder is kept: 17 and 5 give q = 3, which is dropped, and v = 2.
			status = acpi_ut_divide(a, b, &q, &v);
			if (ACPI_FAILURE(status))
				return status;
		} else {
			v = acpi_ex_do_math_op(opcode, a, b);
		}
		return finish(walk_state, AE_OK, new_integer(v), 2);
	}
	switch (opcode) {
	case AML_CONCAT_OP:
		status = acpi_ex_do_concatenate(op0, op1, &r, walk_state);
		break;
	case AML_TO_STRING_OP: {
		if (op0->type != ACPI_TYPE_BUFFER)
			return AE_AML_OPERAND_TYPE;
		// Bytes 41 42 00 43 with a length of 10 stop at the zero and give n = 2, "AB"; a length of
		// 1 gives "A". The buffer's end is tested before the byte is read, and a length of Ones
		// sets no limit of its own.
		u32 n = 0;

		/* Up to the length asked for, the buffer's end or a zero. */
		while (n < op0->buffer.length && n < op1->integer && op0->buffer.pointer[n])
			n++;
		r = acpi_ut_create_string_object(n);
		if (!r)
			return AE_NO_MEMORY;
		copy_bytes(r->string.pointer, op0->buffer.pointer, n);
		break;
	}
	case AML_CONCAT_RES_OP:
		status = acpi_ex_concat_template(op0, op1, &r, walk_state);
		break;
	case AML_INDEX_OP:
		status = index_reference(op0, op1->integer, &r);
		break;
	default:
		return unknown("exoparg2", opcode);
	}
	if (ACPI_FAILURE(status))
		return status;
	return finish(walk_state, AE_OK, r, 2);
}

acpi_status acpi_ex_opcode_2A_2T_1R(struct acpi_walk_state *walk_state)
{
	if (walk_state->opcode != AML_DIVIDE_OP)
		return unknown("exoparg2", walk_state->opcode);
	u64 a, b, q, rem;
	acpi_status status = integer_operand(walk_state, 0, &a);

	if (ACPI_SUCCESS(status))
		status = integer_operand(walk_state, 1, &b);
	if (ACPI_SUCCESS(status))
		status = acpi_ut_divide(a, b, &q, &rem);
	if (ACPI_FAILURE(status))
		return status;
	// Both results are created before either is stored, so running out of memory leaves both
	// targets as they were. For 17 divided by 5, operand 2 gets the remainder 2 and operand 3 the
	// quotient 3.
	struct acpi_operand_object *remainder = new_integer(rem), *quotient = new_integer(q);

	if (!remainder || !quotient)
		status = AE_NO_MEMORY;
	/* The remainder first, then the quotient, which is the value. */
	if (ACPI_SUCCESS(status))
		status = store_result(walk_state, remainder, 2);
	if (ACPI_SUCCESS(status))
		status = store_result(walk_state, quotient, 3);
	// The remainder has only been stored, so its creation reference goes in every case. The
	// quotient's is kept on success and passes to result_obj.
	if (remainder)
		acpi_ut_remove_reference(remainder);
	if (ACPI_FAILURE(status)) {
		if (quotient)
			acpi_ut_remove_reference(quotient);
		return status;
	}
	walk_state->result_obj = quotient;
	return AE_OK;
}

acpi_status acpi_ex_opcode_3A_0T_0R(struct acpi_walk_state *walk_state)
{
	if (walk_state->opcode != AML_FATAL_OP)
		return unknown("exoparg3", walk_state->opcode);
	u64 type, code, arg;
	acpi_status status = integer_operand(walk_state, 0, &type);

	if (ACPI_SUCCESS(status))
		status = integer_operand(walk_state, 1, &code);
	if (ACPI_SUCCESS(status))
		status = integer_operand(walk_state, 2, &arg);
	if (ACPI_FAILURE(status))
		return status;
	acpi_bios_error("exoparg3", __LINE__, "Fatal ACPI BIOS error (Type 0x%X Code 0x%X Arg 0x%X)\n", (u32)type,
			(u32)code, (u32)arg);
	// An error is returned although the message went out as intended, so that the AML does not run
	// on past Fatal as if it had succeeded.
	return AE_ERROR;
}

acpi_status acpi_ex_opcode_3A_1T_1R(struct acpi_walk_state *walk_state)
{
	if (walk_state->opcode != AML_MID_OP)
		return unknown("exoparg3", walk_state->opcode);
	struct acpi_operand_object *source = walk_state->operands[0], *r = nullptr;
	u64 index, length;
	acpi_status status = integer_operand(walk_state, 1, &index);

	if (ACPI_SUCCESS(status))
		status = integer_operand(walk_state, 2, &length);
	// The source is not converted: an Integer is refused, not cut as its text. mid_of relies on
	// this test, as it takes whatever is not a String for a Buffer.
	if (ACPI_SUCCESS(status) && (!source || (source->type != ACPI_TYPE_STRING && source->type != ACPI_TYPE_BUFFER)))
		status = AE_AML_OPERAND_TYPE;
	if (ACPI_SUCCESS(status))
		status = mid_of(source, index, length, &r);
	if (ACPI_FAILURE(status))
		return status;
	return finish(walk_state, AE_OK, r, 3);
}

acpi_status acpi_ex_opcode_6A_0T_1R(struct acpi_walk_state *walk_state)
{
	struct acpi_operand_object **operand = walk_state->operands;

	switch (walk_state->opcode) {
	case AML_MATCH_OP: {
		if (walk_state->num_operands < 6)
			return AE_AML_NO_OPERAND;
		struct acpi_operand_object *pkg = operand[0];
		// The operands are the package, then two pairs of operator and match object (1 with 2, 3
		// with 4), then the index to start from.
		u64 op1 = operand[1]->integer, op2 = operand[3]->integer, start = operand[5]->integer;

		// Checked on the 64-bit values, before the casts below could turn a large number into a
		// valid operator.
		if (op1 > 5 || op2 > 5) {
			acpi_error("exoparg6", __LINE__, "Match operator out of range");
			return AE_AML_OPERAND_VALUE;
		}
		// The start must name an existing element, so an empty package is refused even with start
		// 0.
		if (start >= pkg->package.count) {
			acpi_error("exoparg6", __LINE__, "Index (0x%8.8X%8.8X) beyond package end (0x%X)",
				   (u32)(start >> 32), (u32)start, pkg->package.count);
			return AE_AML_PACKAGE_LIMIT;
		}
		u64 found = ~0ULL;

		for (u64 i = start; i < pkg->package.count; i++) {
			// An empty element is passed over and so never matches, not even under operator 0.
			struct acpi_operand_object *e = pkg->package.elements[i];

			if (!e)
				continue;
			// Both relations must hold for the same element. For { 1, 5, 9, 12 } with operator 5
			// against 5 and operator 3 against 12, the first element above 5 and below 12 is 9, so
			// found is 2.
			if (acpi_ex_do_match((u32)op1, e, operand[2]) && acpi_ex_do_match((u32)op2, e, operand[4])) {
				found = i;
				break;
			}
		}
		// With no match found is still all ones, which no valid index equals after the cut to the
		// integer width.
		return integer_result(walk_state, found);
	}
	case AML_LOAD_TABLE_OP: {
		struct acpi_operand_object *r = nullptr;
		// Names in the operands are taken relative to the scope the AML is running in, or to the
		// root when the walk has none.
		struct acpi_namespace_node *scope = walk_state->scope_info ? walk_state->scope_info->scope.node
									   : acpi_gbl_root_node;
		acpi_status status = acpi_ex_load_table_op(scope, operand, &r);

		if (ACPI_SUCCESS(status))
			walk_state->result_obj = r;
		return status;
	}
	default:
		return unknown("exoparg6", walk_state->opcode);
	}
}

} // extern "C"
