// Repairs of predefined names' results: a value of a wrong simple type
// converted to an expected one, a lone object wrapped into a package, a
// missing element filled with an empty value, null elements squeezed out,
// and the faults firmware is known for in a few names (unsorted lists,
// reversed _PRT entries, bad identifiers, short _FDE buffers).
//
// Every repair sets ACPI_OBJECT_REPAIRED in the evaluation's return_flags;
// the new object takes the old one's place in the slot it was found in.
#include "internal.h"

#include <korvu/string.h>

extern "C" {

// Works on a method result through the slot that holds it: the caller passes a pointer to that
// slot, and a repair puts its replacement there. acpi_ns_simple_repair handles one value or
// package element at a time, trying a converter tied to the name before the general type
// conversions and, last, wrapping in a package. acpi_ns_complex_repairs picks one function by name
// for checks spanning a whole result, such as sorting, and that function's status replaces the
// validation status passed in. The evaluate info carries the shared state: the node, the type
// found, the parent package and the return flags. The wrapped flag matters to later calls, because
// it changes how a replaced element gets its reference count.
static const char nsrepair[] = "nsrepair";
static const char nsrepair2[] = "nsrepair2";
static const char nsconvert[] = "nsconvert";

/* ---- converters: each makes a new object or leaves *out null ---- */

static acpi_status acpi_ns_convert_to_integer(struct acpi_operand_object *original_object,
					      struct acpi_operand_object **return_object)
{
	// Strings go through the 64-bit parser and buffers are read as little-endian numbers. A
	// failure returns before *return_object is written, so the caller can go on to try another
	// type.
	u64 value = 0;

	switch (original_object->type) {
	case ACPI_TYPE_STRING: {
		acpi_status status = acpi_ut_strtoul64(original_object->string.pointer, &value);

		if (ACPI_FAILURE(status))
			return status;
		break;
	}
	case ACPI_TYPE_BUFFER:
		// Eight bytes fill a u64; a longer buffer is refused rather than cut short. An empty
		// buffer passes and gives 0.
		if (original_object->buffer.length > 8)
			return AE_AML_OPERAND_TYPE;
		// Byte i lands at bit 8 * i, so the bytes 34 12 give 0x34 | 0x1200 = 0x1234. The cast to
		// u64 must come before the shift, as shifts of 32 and more would overflow an int.
		for (u32 i = 0; i < original_object->buffer.length; i++)
			value |= (u64)original_object->buffer.pointer[i] << (8 * i);
		break;
	default:
		return AE_AML_OPERAND_TYPE;
	}
	*return_object = acpi_ut_create_integer_object(value);
	return *return_object ? AE_OK : AE_NO_MEMORY;
}

static acpi_status acpi_ns_convert_to_string(struct acpi_operand_object *original_object,
					     struct acpi_operand_object **return_object)
{
	struct acpi_operand_object *s;

	switch (original_object->type) {
	case ACPI_TYPE_INTEGER:
		// Only a nonzero integer is written out as hex digits; zero is treated as no value and
		// becomes an empty string.
		if (original_object->integer)
			return acpi_ex_convert_to_string(original_object, return_object, ACPI_IMPLICIT_CONVERT_HEX);
		s = acpi_ut_create_string_object(0);
		break;
	case ACPI_TYPE_BUFFER: {
		/* The bytes up to the first zero. */
		u32 n = (u32)strnlen((const char *)original_object->buffer.pointer, original_object->buffer.length);

		s = acpi_ut_create_string_object(n);
		// The copy leaves out any terminator, since n counts only the bytes before the first zero;
		// a buffer with no zero byte is copied whole. With n of 0 the new empty string is used as
		// it is.
		if (s && n)
			memcpy(s->string.pointer, original_object->buffer.pointer, n);
		break;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
	*return_object = s;
	return s ? AE_OK : AE_NO_MEMORY;
}

static acpi_status acpi_ns_convert_to_buffer(struct acpi_operand_object *original_object,
					     struct acpi_operand_object **return_object)
{
	struct acpi_operand_object *b;

	switch (original_object->type) {
	case ACPI_TYPE_INTEGER:
		return acpi_ex_convert_to_buffer(original_object, return_object);
	case ACPI_TYPE_STRING:
		b = acpi_ut_create_buffer_object(original_object->string.length);
		if (b)
			memcpy(b->buffer.pointer, original_object->string.pointer, original_object->string.length);
		break;
	case ACPI_TYPE_PACKAGE: {
		/* Integers become their low 32 bits, little-endian, in order. */
		u32 count = original_object->package.count;
		struct acpi_operand_object **e = original_object->package.elements;

		// Every element is checked before the buffer is made, so one null or non-integer element
		// refuses the package with nothing to free.
		for (u32 i = 0; i < count; i++)
			if (!e[i] || e[i]->type != ACPI_TYPE_INTEGER)
				return AE_AML_OPERAND_TYPE;
		b = acpi_ut_create_buffer_object((acpi_size)count * 4);
		// Each element fills four bytes starting at i * 4. An element 0x11223344 at index 1 puts
		// 44 33 22 11 at offsets 4 to 7; bits above the 32nd are dropped.
		if (b)
			for (u32 i = 0; i < count; i++)
				for (u32 k = 0; k < 4; k++)
					b->buffer.pointer[i * 4 + k] = (u8)(e[i]->integer >> (8 * k));
		break;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
	*return_object = b;
	return b ? AE_OK : AE_NO_MEMORY;
}

// Widens a string to two bytes per character. AE_OK with *return_object still null means there is
// nothing to convert, and the caller then goes on to its ordinary type check.
static acpi_status acpi_ns_convert_to_unicode(struct acpi_namespace_node *scope,
					      struct acpi_operand_object *original_object,
					      struct acpi_operand_object **return_object)
{
	if (!original_object)
		return AE_OK;
	// A buffer is taken to be in wide form already and is kept, provided it can hold at least one
	// two-byte character.
	if (original_object->type == ACPI_TYPE_BUFFER)
		return original_object->buffer.length < 2 ? AE_AML_OPERAND_VALUE : AE_OK;
	if (original_object->type != ACPI_TYPE_STRING)
		return AE_OK;
	// The extra character is room for the terminator: "AB" has length 2, so this is 3 and the
	// buffer takes 6 bytes.
	u32 length = original_object->string.length + 1;
	struct acpi_operand_object *b = acpi_ut_create_buffer_object((acpi_size)length * 2);

	if (!b)
		return AE_NO_MEMORY;
	// Stops one character short of the buffer's end. "AB" writes 41 00 42 00 and leaves the last
	// two bytes as they were created, so the terminator depends on a new buffer starting out
	// zeroed.
	for (u32 i = 0; i + 1 < length; i++) {
		b->buffer.pointer[2 * i] = (u8)original_object->string.pointer[i];
		b->buffer.pointer[2 * i + 1] = 0;
	}
	*return_object = b;
	return AE_OK;
}

// Makes sure a resource name yields a non-empty buffer. A missing object, an integer zero and an
// empty buffer all count as "no resources" and share the code below the switch; a nonzero integer
// or a string is an error.
static acpi_status acpi_ns_convert_to_resource(struct acpi_namespace_node *scope,
					       struct acpi_operand_object *original_object,
					       struct acpi_operand_object **return_object)
{
	if (original_object) {
		switch (original_object->type) {
		case ACPI_TYPE_INTEGER:
			if (original_object->integer)
				return AE_AML_OPERAND_TYPE;
			break;
		case ACPI_TYPE_BUFFER:
			// A buffer with content is left alone: *return_object stays null, which tells the
			// caller that no replacement is needed.
			if (original_object->buffer.length)
				return AE_OK;
			break;
		default:
			return AE_AML_OPERAND_TYPE;
		}
	}
	/* Nothing at all: a template holding only its end tag. */
	struct acpi_operand_object *b = acpi_ut_create_buffer_object(2);

	if (!b)
		return AE_NO_MEMORY;
	// 0x79 is the end tag's small descriptor, type 0x0F with a body length of 1, and the second
	// byte is its checksum, where zero means that the sum is not to be checked.
	b->buffer.pointer[0] = 0x79;
	b->buffer.pointer[1] = 0x00;
	*return_object = b;
	return AE_OK;
}

// Resolves a path string to a reference to the named node. It reads the string without checking
// for null or for the type, so it relies on its table entry listing ACPI_RTYPE_STRING alone.
static acpi_status acpi_ns_convert_to_reference(struct acpi_namespace_node *scope,
						struct acpi_operand_object *original_object,
						struct acpi_operand_object **return_object)
{
	struct acpi_namespace_node *node;
	// The search starts at the evaluated node and may climb to its parents, so a bare name
	// declared further up is found too.
	acpi_status status = acpi_ns_lookup_path(scope, original_object->string.pointer, ACPI_NS_SEARCH_PARENT, &node);

	if (ACPI_FAILURE(status)) {
		acpi_ut_prefixed_namespace_error(nsconvert, __LINE__, scope, original_object->string.pointer, status);
		return status;
	}
	struct acpi_operand_object *ref = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);

	if (!ref)
		return AE_NO_MEMORY;
	ref->reference.ref_class = ACPI_REFCLASS_NAME;
	ref->reference.node = node;
	ref->reference.object = acpi_ns_get_attached_object(node);
	// The reference now holds the node's attached object as well, so that object's count must rise
	// before the reference is handed out.
	acpi_ut_add_reference(ref->reference.object);
	*return_object = ref;
	return AE_OK;
}

/* ---- simple repairs ---- */

typedef acpi_status (*acpi_object_converter)(struct acpi_namespace_node *scope,
					     struct acpi_operand_object *original_object,
					     struct acpi_operand_object **converted_object);

// One name-specific conversion. It applies when the type found is among unexpected_btypes and the
// value sits at package_index, which may also stand for the return value itself or for every
// element. A null object_converter ends the table.
struct acpi_simple_repair_info {
	char name[ACPI_NAMESEG_SIZE];
	u32 unexpected_btypes;
	u32 package_index;
	acpi_object_converter object_converter;
};

static const struct acpi_simple_repair_info acpi_object_repair_info[] = {
	{{'_', 'C', 'R', 'S'}, ACPI_RTYPE_NONE | ACPI_RTYPE_INTEGER | ACPI_RTYPE_STRING | ACPI_RTYPE_BUFFER,
	 ACPI_NOT_PACKAGE_ELEMENT, acpi_ns_convert_to_resource},
	{{'_', 'D', 'M', 'A'}, ACPI_RTYPE_NONE | ACPI_RTYPE_INTEGER | ACPI_RTYPE_STRING | ACPI_RTYPE_BUFFER,
	 ACPI_NOT_PACKAGE_ELEMENT, acpi_ns_convert_to_resource},
	{{'_', 'P', 'R', 'S'}, ACPI_RTYPE_NONE | ACPI_RTYPE_INTEGER | ACPI_RTYPE_STRING | ACPI_RTYPE_BUFFER,
	 ACPI_NOT_PACKAGE_ELEMENT, acpi_ns_convert_to_resource},
	{{'_', 'D', 'E', 'P'}, ACPI_RTYPE_STRING, ACPI_ALL_PACKAGE_ELEMENTS, acpi_ns_convert_to_reference},
	{{'_', 'M', 'L', 'S'}, ACPI_RTYPE_STRING, 1, acpi_ns_convert_to_unicode},
	{{'_', 'S', 'T', 'R'}, ACPI_RTYPE_STRING | ACPI_RTYPE_BUFFER, ACPI_NOT_PACKAGE_ELEMENT,
	 acpi_ns_convert_to_unicode},
	{{0, 0, 0, 0}, 0, 0, nullptr},
};

// Finds the table entry for this name, type and position. The first entry with a matching name
// settles the answer, so each name may have only one entry: a second one for the same name would
// not be reached.
static const struct acpi_simple_repair_info *acpi_ns_match_simple_repair(struct acpi_namespace_node *node,
									 u32 return_btype, u32 package_index)
{
	for (const struct acpi_simple_repair_info *r = acpi_object_repair_info; r->object_converter; r++) {
		if (memcmp(r->name, node->name.ascii, ACPI_NAMESEG_SIZE))
			continue;
		// For _MLS only the element at index 1 matches, while _DEP matches at any index through
		// ACPI_ALL_PACKAGE_ELEMENTS.
		if ((r->unexpected_btypes & return_btype) &&
		    (r->package_index == package_index || r->package_index == ACPI_ALL_PACKAGE_ELEMENTS))
			return r;
		return nullptr;
	}
	return nullptr;
}

/* The slot takes the new object; an element keeps its old count, as the
 * references its package's holders took are now this one's. */
static void acpi_ns_replace_object(struct acpi_evaluate_info *info, u32 package_index,
				   struct acpi_operand_object **slot, struct acpi_operand_object *new_object)
{
	struct acpi_operand_object *old = *slot;

	// An element shared through a package with count 2 is replaced by one with count 2, so that
	// later releases through the package balance. An object in a package made by wrapping keeps
	// the count it was created with, and so does one that fills an empty slot.
	if (old && package_index != ACPI_NOT_PACKAGE_ELEMENT && !(info->return_flags & ACPI_OBJECT_WRAPPED))
		new_object->reference_count = old->reference_count;
	acpi_ut_remove_reference(old);
	*slot = new_object;
	info->return_flags |= ACPI_OBJECT_REPAIRED;
}

// Brings one slot to an expected type, or fails. The order is fixed: the name's own converter,
// then the check that the type is already right, then missing values, then general conversions,
// then wrapping.
acpi_status acpi_ns_simple_repair(struct acpi_evaluate_info *info, u32 expected_btypes, u32 package_index,
				  struct acpi_operand_object **return_object_ptr)
{
	struct acpi_operand_object *obj = *return_object_ptr;
	struct acpi_operand_object *new_object = nullptr;
	acpi_status status;
	const struct acpi_simple_repair_info *r = acpi_ns_match_simple_repair(info->node, info->return_btype,
									      package_index);

	// This runs before the type check because a value may have a permitted type and still need
	// work: a _CRS buffer of zero length is a Buffer, yet has to become an end tag.
	if (r) {
		if (!obj)
			acpi_ut_predefined_warning(nsrepair, __LINE__, info->full_pathname, 0,
						   "Missing expected return value");
		status = r->object_converter(info->node, obj, &new_object);
		if (ACPI_FAILURE(status)) {
			acpi_exception(nsrepair, __LINE__, status, "During return object analysis");
			return status;
		}
		// Success without a new object means that the converter accepted the value as it stands,
		// so the ordinary checks below still decide.
		if (new_object)
			goto repaired;
	}
	if (info->return_btype & expected_btypes)
		return AE_OK;
	if (!obj) {
		// Only a package element can be filled with an empty value. A missing top-level result is
		// reported as an error, since nothing was returned at all.
		if (package_index != ACPI_NOT_PACKAGE_ELEMENT) {
			acpi_ut_predefined_warning(nsrepair, __LINE__, info->full_pathname, 0,
						   "Found unexpected NULL package element");
			return acpi_ns_repair_null_element(info, expected_btypes, package_index, return_object_ptr);
		}
		acpi_ut_predefined_warning(nsrepair, __LINE__, info->full_pathname, 0, "Missing expected return value");
		return AE_AML_NO_RETURN_VALUE;
	}
	// The conversions are tried in the order integer, string, buffer, and the first success wins.
	// If both integer and string are expected, a 4-byte buffer becomes an integer, while a 12-byte
	// one is refused there and becomes a string.
	if ((expected_btypes & ACPI_RTYPE_INTEGER) && ACPI_SUCCESS(acpi_ns_convert_to_integer(obj, &new_object)))
		goto repaired;
	if ((expected_btypes & ACPI_RTYPE_STRING) && ACPI_SUCCESS(acpi_ns_convert_to_string(obj, &new_object)))
		goto repaired;
	if ((expected_btypes & ACPI_RTYPE_BUFFER) && ACPI_SUCCESS(acpi_ns_convert_to_buffer(obj, &new_object)))
		goto repaired;
	// Wrapping comes last, so it is used only when no simple type fits. It sets the flags itself,
	// and must not go through the common exit, which would release the original that the new
	// package now holds.
	if (expected_btypes & ACPI_RTYPE_PACKAGE)
		return acpi_ns_wrap_with_package(info, obj, return_object_ptr);
	return AE_AML_OPERAND_TYPE;
repaired:
	acpi_ns_replace_object(info, package_index, return_object_ptr, new_object);
	return AE_OK;
}

// Fills a null slot with 0, an empty string or an empty buffer, in that order of preference. Where
// only a package or a reference is expected there is no neutral value, so the call fails.
acpi_status acpi_ns_repair_null_element(struct acpi_evaluate_info *info, u32 expected_btypes, u32 package_index,
					struct acpi_operand_object **return_object_ptr)
{
	struct acpi_operand_object *obj;

	if (*return_object_ptr)
		return AE_OK;
	if (expected_btypes & ACPI_RTYPE_INTEGER)
		obj = acpi_ut_create_integer_object(0);
	else if (expected_btypes & ACPI_RTYPE_STRING)
		obj = acpi_ut_create_string_object(0);
	else if (expected_btypes & ACPI_RTYPE_BUFFER)
		obj = acpi_ut_create_buffer_object(0);
	else
		return AE_AML_OPERAND_TYPE;
	if (!obj)
		return AE_NO_MEMORY;
	// The holders of the parent package also count as holders of its elements, so the new element
	// starts with the parent's count rather than its own.
	if (info->parent_package)
		obj->reference_count = info->parent_package->reference_count;
	*return_object_ptr = obj;
	info->return_flags |= ACPI_OBJECT_REPAIRED;
	return AE_OK;
}

// Closes the gaps in a package whose layout allows it. Other layouts are left alone, because there
// an element's index gives its meaning and moving it would change what it stands for.
void acpi_ns_remove_null_elements(struct acpi_evaluate_info *info, u8 package_type,
				  struct acpi_operand_object *obj_desc)
{
	/* Lists of one type, and lists of sub-packages: a hole means nothing. */
	switch (package_type) {
	case ACPI_PKG_VARIABLE:
	case ACPI_PKG_LIST_FIXED:
	case ACPI_PKG_LIST_COUNTED:
	case ACPI_PKG_COUNT_THEN_LIST:
	case ACPI_PKG_LIST_BY_ELEMENT:
	case ACPI_PKG_LIST_MIN:
	case ACPI_PKG_REVISION_THEN_LIST:
	case ACPI_PKG_LIST_FIXED_TAIL:
		break;
	default:
		return;
	}
	struct acpi_operand_object **e = obj_desc->package.elements;
	u32 count = obj_desc->package.count, kept = 0;

	// The write index never passes the read index, so compacting in place loses nothing: {A, null,
	// B} becomes {A, B} with a count of 2.
	for (u32 i = 0; i < count; i++)
		if (e[i])
			e[kept++] = e[i];
	if (kept < count) {
		// Terminates the list after the last kept element. The write stays inside the old array
		// because kept is below the old count.
		e[kept] = nullptr;
		obj_desc->package.count = kept;
	}
}

acpi_status acpi_ns_wrap_with_package(struct acpi_evaluate_info *info, struct acpi_operand_object *original_object,
				      struct acpi_operand_object **obj_desc_ptr)
{
	struct acpi_operand_object *pkg = acpi_ut_create_package_object(1);

	if (!pkg)
		return AE_NO_MEMORY;
	// The package takes over the reference the slot held, so no count is raised here, and the
	// caller must not release the original separately.
	pkg->package.elements[0] = original_object;
	*obj_desc_ptr = pkg;
	info->return_flags |= ACPI_OBJECT_REPAIRED | ACPI_OBJECT_WRAPPED;
	return AE_OK;
}

/* ---- repairs of their own for a few names ---- */

static bool acpi_sort_out_of_order(u64 previous, u64 value, bool ascending)
{
	// Equal values are in order in both directions, which makes the checks accept duplicates and
	// keeps the exchange sort stable.
	return ascending ? value < previous : value > previous;
}

/* Sub-packages from start, each at least min_length long with an Integer
 * at sort_index, put in order by it. Every entry is checked before any is
 * compared, so the sort reads only well-formed entries. */
static acpi_status acpi_ns_check_sorted_list(struct acpi_evaluate_info *info, struct acpi_operand_object *obj,
					     u32 start, u32 min_length, u32 sort_index, bool ascending)
{
	if (!obj || obj->type != ACPI_TYPE_PACKAGE)
		return AE_AML_OPERAND_TYPE;
	u32 count = obj->package.count;
	struct acpi_operand_object **e = obj->package.elements;

	// An empty list is an error too: with start at 1, a package holding only its leading count
	// element fails here.
	if (count <= start)
		return AE_AML_PACKAGE_LIMIT;
	for (u32 i = start; i < count; i++) {
		if (!e[i] || e[i]->type != ACPI_TYPE_PACKAGE)
			return AE_AML_OPERAND_TYPE;
		// min_length must be greater than sort_index, or the key read just below could lie past
		// the end of the entry. Every caller in the repair functions keeps to that.
		if (e[i]->package.count < min_length)
			return AE_AML_PACKAGE_LIMIT;
		struct acpi_operand_object *key = e[i]->package.elements[sort_index];

		if (!key || key->type != ACPI_TYPE_INTEGER)
			return AE_AML_OPERAND_TYPE;
	}
	auto key = [&](u32 i) { return e[i]->package.elements[sort_index]->integer; };
	// Starts at the limit that lets the first 32-bit key through: nothing is below 0 when
	// ascending, and no such key is above 0xffffffff when descending.
	u32 previous = ascending ? 0 : 0xffffffffU;
	bool sorted = true;

	for (u32 i = start; i < count && sorted; i++) {
		sorted = !acpi_sort_out_of_order(previous, key(i), ascending);
		previous = (u32)key(i);
	}
	if (sorted)
		return AE_OK;
	/* A stable exchange sort: equal keys keep their order. */
	u32 n = count - start;

	// Each pass carries the smallest remaining key (the largest when descending) to the front.
	// Ascending keys 3, 1, 2 become 1, 3, 2 after the first pass and 1, 2, 3 after the second. As
	// i starts at 1, j stops before it could wrap below zero.
	for (u32 i = 1; i < n; i++)
		for (u32 j = n - 1; j >= i; j--)
			if (acpi_sort_out_of_order(key(start + j - 1), key(start + j), ascending)) {
				// Only the pointers change places, so the entries' reference counts stay as they
				// are.
				struct acpi_operand_object *t = e[start + j - 1];

				e[start + j - 1] = e[start + j];
				e[start + j] = t;
			}
	info->return_flags |= ACPI_OBJECT_REPAIRED;
	return AE_OK;
}

static acpi_status acpi_ns_repair_ALR(struct acpi_evaluate_info *info, struct acpi_operand_object **return_object_ptr)
{
	// Entries need two elements and are sorted upwards by the second.
	return acpi_ns_check_sorted_list(info, *return_object_ptr, 0, 2, 1, true);
}

static acpi_status acpi_ns_repair_PSS(struct acpi_evaluate_info *info, struct acpi_operand_object **return_object_ptr)
{
	struct acpi_operand_object *obj = *return_object_ptr;
	// Sorts by the first element, highest first, which must be done before the power check, as
	// that compares neighbours in the final order. Success also proves that each entry is a
	// package of at least six elements, so the loop below can index them directly.
	acpi_status status = acpi_ns_check_sorted_list(info, obj, 0, 6, 0, false);

	if (ACPI_FAILURE(status))
		return status;
	/* Faster states should not draw less power. */
	u32 previous = 0xffffffffU;

	for (u32 i = 0; i < obj->package.count; i++) {
		struct acpi_operand_object *power = obj->package.elements[i]->package.elements[1];

		if (!power || power->type != ACPI_TYPE_INTEGER)
			continue;
		// Only warns; the values are left unchanged. Power 1000 followed by 1200 is reported. The
		// first entry cannot trigger this, as no 32-bit value exceeds the starting limit, so i - 1
		// is not used with i at 0.
		if ((u32)power->integer > previous)
			acpi_ut_predefined_warning(nsrepair2, __LINE__, info->full_pathname, info->node_flags,
						   "SubPackage[%u,%u] - suspicious power dissipation values", i - 1, i);
		previous = (u32)power->integer;
	}
	return AE_OK;
}

static acpi_status acpi_ns_repair_TSS(struct acpi_evaluate_info *info, struct acpi_operand_object **return_object_ptr)
{
	/* A device with performance states keeps its throttling order. */
	u32 pss;

	// The four characters are copied into a u32 because the scope search takes a name in that
	// packed form.
	memcpy(&pss, "_PSS", ACPI_NAMESEG_SIZE);
	if (info->node->parent && acpi_ns_search_one_scope(info->node->parent, pss))
		return AE_OK;
	return acpi_ns_check_sorted_list(info, *return_object_ptr, 0, 5, 1, false);
}

// Drops unusable entries, corrects the leading count and then sorts the rest by type. Element 0 is
// the count, so entries start at index 1 and the warnings number them from 0.
static acpi_status acpi_ns_repair_CST(struct acpi_evaluate_info *info, struct acpi_operand_object **return_object_ptr)
{
	struct acpi_operand_object *obj = *return_object_ptr;

	if (!obj || obj->type != ACPI_TYPE_PACKAGE || !obj->package.count || !obj->package.elements[0] ||
	    obj->package.elements[0]->type != ACPI_TYPE_INTEGER)
		return AE_AML_OPERAND_TYPE;
	struct acpi_operand_object **e = obj->package.elements;
	u32 kept = 1;

	for (u32 i = 1; i < obj->package.count; i++) {
		struct acpi_operand_object *sub = e[i];
		const char *why = nullptr;

		if (sub && sub->type == ACPI_TYPE_PACKAGE) {
			struct acpi_operand_object *type = sub->package.count > 1 ? sub->package.elements[1] : nullptr;

			if (!sub->package.count)
				why = "zero count";
			else if (type && type->type == ACPI_TYPE_INTEGER && !type->integer)
				why = "invalid Type(0)";
		}
		if (!why) {
			// Entries that are null or not packages are kept here as well; the list check at the
			// end then fails on them.
			e[kept++] = sub;
			continue;
		}
		acpi_ut_predefined_warning(nsrepair2, __LINE__, info->full_pathname, info->node_flags,
					   "SubPackage[%u] - removing entry due to %s", i - 1, why);
		/* The package held the entry's only reference. */
		acpi_ut_remove_reference(sub);
		info->return_flags |= ACPI_OBJECT_REPAIRED;
	}
	if (kept < obj->package.count) {
		e[kept] = nullptr;
		obj->package.count = kept;
	}
	// The count must match what is left: {3, A, B, C} with B removed becomes {2, A, C}. If no
	// entry survives, the sort below finds nothing after index 0 and returns a limit error.
	e[0]->integer = kept - 1;
	return acpi_ns_check_sorted_list(info, obj, 1, 4, 1, true);
}

// Accepts a buffer of 20 bytes or more unchanged, widens one of exactly 5 and refuses every other
// length. The name table uses it for _GTM as well as _FDE.
static acpi_status acpi_ns_repair_FDE(struct acpi_evaluate_info *info, struct acpi_operand_object **return_object_ptr)
{
	struct acpi_operand_object *obj = *return_object_ptr;

	if (!obj || obj->type != ACPI_TYPE_BUFFER)
		return AE_AML_OPERAND_TYPE;
	if (obj->buffer.length >= 20)
		return AE_OK;
	if (obj->buffer.length != 5) {
		acpi_ut_predefined_warning(nsrepair2, __LINE__, info->full_pathname, info->node_flags,
					   "Incorrect return buffer length %u, expected %u", obj->buffer.length, 20);
		return AE_AML_OPERAND_TYPE;
	}
	/* Five bytes stand for five 32-bit values. */
	struct acpi_operand_object *b = acpi_ut_create_buffer_object(20);

	if (!b)
		return AE_NO_MEMORY;
	// Each byte becomes the low byte of a little-endian 32-bit value, at offsets 0, 4, 8, 12 and
	// 16. The bytes between are not written, so they rely on the new buffer being zeroed.
	for (u32 i = 0; i < 5; i++)
		b->buffer.pointer[4 * i] = obj->buffer.pointer[i];
	acpi_ut_remove_reference(obj);
	*return_object_ptr = b;
	info->return_flags |= ACPI_OBJECT_REPAIRED;
	return AE_OK;
}

/* One identifier in upper case without a leading "*". */
static acpi_status acpi_ns_repair_id_string(struct acpi_evaluate_info *info, struct acpi_operand_object **slot,
					    bool element)
{
	struct acpi_operand_object *obj = *slot;

	// Identifiers may also be integers, so anything that is not a string passes through unchanged.
	if (!obj || obj->type != ACPI_TYPE_STRING)
		return AE_OK;
	if (!obj->string.length) {
		acpi_ut_predefined_warning(nsrepair2, __LINE__, info->full_pathname, info->node_flags,
					   "Invalid zero-length _HID or _CID string");
		info->return_flags |= ACPI_OBJECT_REPAIRED;
		return AE_OK;
	}
	const char *src = obj->string.pointer;
	u32 length = obj->string.length;

	if (*src == '*') {
		src++;
		length--;
	}
	struct acpi_operand_object *s = acpi_ut_create_string_object(length);

	if (!s)
		return AE_NO_MEMORY;
	for (u32 i = 0; i < length; i++)
		s->string.pointer[i] = (char)(src[i] >= 'a' && src[i] <= 'z' ? src[i] - 'a' + 'A' : src[i]);
	// An element takes over its predecessor's count, which must be read before the release below.
	// A top-level string keeps the count from its creation.
	if (element)
		s->reference_count = obj->reference_count;
	acpi_ut_remove_reference(obj);
	*slot = s;
	return AE_OK;
}

static acpi_status acpi_ns_repair_HID(struct acpi_evaluate_info *info, struct acpi_operand_object **return_object_ptr)
{
	return acpi_ns_repair_id_string(info, return_object_ptr, false);
}

static acpi_status acpi_ns_repair_CID(struct acpi_evaluate_info *info, struct acpi_operand_object **return_object_ptr)
{
	struct acpi_operand_object *obj = *return_object_ptr;

	if (!obj || obj->type != ACPI_TYPE_PACKAGE)
		return acpi_ns_repair_id_string(info, return_object_ptr, false);
	// Running out of memory is the only way the string repair fails, so the fixed status loses
	// nothing. Elements repaired before the failure stay replaced.
	for (u32 i = 0; i < obj->package.count; i++)
		if (ACPI_FAILURE(acpi_ns_repair_id_string(info, &obj->package.elements[i], true)))
			return AE_NO_MEMORY;
	return AE_OK;
}

static acpi_status acpi_ns_repair_PRT(struct acpi_evaluate_info *info, struct acpi_operand_object **return_object_ptr)
{
	struct acpi_operand_object *obj = *return_object_ptr;

	if (!obj || obj->type != ACPI_TYPE_PACKAGE)
		return AE_OK;
	for (u32 i = 0; i < obj->package.count; i++) {
		struct acpi_operand_object *sub = obj->package.elements[i];

		// A malformed entry is skipped and not reported as an error, so the remaining entries
		// still get their repair.
		if (!sub || sub->type != ACPI_TYPE_PACKAGE || sub->package.count < 4)
			continue;
		struct acpi_operand_object **e = sub->package.elements;

		/* The source index belongs last; a name there means the two
		 * were written the wrong way round. */
		if (e[3] && e[3]->type == ACPI_TYPE_INTEGER)
			continue;
		struct acpi_operand_object *t = e[2];

		// Swapping the two slots needs no reference changes. An entry with a null at index 3 is
		// swapped as well.
		e[2] = e[3];
		e[3] = t;
		info->return_flags |= ACPI_OBJECT_REPAIRED;
		acpi_ut_predefined_warning(nsrepair2, __LINE__, info->full_pathname, info->node_flags,
					   "PRT[%X]: Fixed reversed SourceName and SourceIndex", i);
	}
	return AE_OK;
}

typedef acpi_status (*acpi_repair_function)(struct acpi_evaluate_info *info,
					    struct acpi_operand_object **return_object_ptr);

// Ties a name to its repair function. The table ends at an entry whose name begins with a zero
// byte.
struct acpi_repair_info {
	char name[ACPI_NAMESEG_SIZE];
	acpi_repair_function repair_function;
};

static const struct acpi_repair_info acpi_ns_repairable_names[] = {
	{{'_', 'A', 'L', 'R'}, acpi_ns_repair_ALR}, {{'_', 'C', 'I', 'D'}, acpi_ns_repair_CID},
	{{'_', 'C', 'S', 'T'}, acpi_ns_repair_CST}, {{'_', 'F', 'D', 'E'}, acpi_ns_repair_FDE},
	{{'_', 'G', 'T', 'M'}, acpi_ns_repair_FDE}, {{'_', 'H', 'I', 'D'}, acpi_ns_repair_HID},
	{{'_', 'P', 'R', 'T'}, acpi_ns_repair_PRT}, {{'_', 'P', 'S', 'S'}, acpi_ns_repair_PSS},
	{{'_', 'T', 'S', 'S'}, acpi_ns_repair_TSS}, {{0, 0, 0, 0}, nullptr},
};

// Runs the repair for the node's name, if there is one. Its status then stands in for
// validate_status, so a successful repair can turn a failed validation into success, and a failed
// one can reject a result that had passed. Names without an entry keep the validation status.
acpi_status acpi_ns_complex_repairs(struct acpi_evaluate_info *info, struct acpi_namespace_node *node,
				    acpi_status validate_status, struct acpi_operand_object **return_object_ptr)
{
	for (const struct acpi_repair_info *r = acpi_ns_repairable_names; r->name[0]; r++)
		if (!memcmp(r->name, node->name.ascii, ACPI_NAMESEG_SIZE))
			return r->repair_function(info, return_object_ptr);
	return validate_status;
}

} // extern "C"
