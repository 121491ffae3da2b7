// The interpreter's entry points around the walk-state parser: a table's
// code and a method run on its execute pass; the value a name or a
// reference stands for; package elements that name objects, resolved
// once their names can be found; and the decoding of AML name strings,
// for the scan that serializes methods and for a method installed from a
// table image. Caller holds the interpreter mutex.
#include "executor.h"
#include "dispatch.h"

#include <korvu/acpi.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {
u32 acpi_gbl_max_loop_iterations = 30;
u8 acpi_gbl_auto_serialize_methods = 1;
}

namespace acpi_ex {

/* The parser's state over [p, end), for its readers. */
static struct acpi_parse_state over(const u8 *p, const u8 *end)
{
	struct acpi_parse_state ps = {};

	ps.aml_start = ps.aml = (u8 *)p;
	ps.aml_end = ps.pkg_end = (u8 *)end;
	return ps;
}

/* A PkgLength; one whose encoding runs past the end is refused. */
acpi_status pkg_length(const u8 *&p, const u8 *end, u32 *len)
{
	if (p >= end || (u32)(end - p) <= (u32)(*p >> 6))
		return AE_AML_BAD_OPCODE;
	struct acpi_parse_state ps = over(p, end);

	*len = acpi_ps_get_next_package_length(&ps);
	p = ps.aml;
	return AE_OK;
}

/* A package's end: its length counts from the PkgLength's first byte. */
acpi_status pkg_end(const u8 *&p, const u8 *end, const u8 **out)
{
	const u8 *start = p;
	u32 len;
	acpi_status status = pkg_length(p, end, &len);

	if (ACPI_FAILURE(status))
		return status;
	if (len < (u32)(p - start) || len > (u32)(end - start))
		return AE_AML_BAD_OPCODE;
	*out = start + len;
	return AE_OK;
}

bool valid_seg(const u8 *s)
{
	for (u32 i = 0; i < 4; i++)
		if (!acpi_ut_valid_name_char((char)s[i], i))
			return false;
	return true;
}

/* A name string: the parser finds its extent, then its prefixes and
 * segments are taken apart; a root prefix may not mix with parent ones. */
acpi_status parse_name(const u8 *&p, const u8 *end, struct aml_name *n)
{
	struct acpi_parse_state ps = over(p, end);
	const u8 *s = (const u8 *)acpi_ps_get_next_namestring(&ps);

	*n = {};
	if (!s) {
		/* A lone null name is a name with no segments. */
		if (ps.aml == p + 1 && *p == 0) {
			p++;
			return AE_OK;
		}
		return AE_AML_BAD_NAME;
	}
	n->start = s;
	if (*s == AML_ROOT_PREFIX) {
		n->root = true;
		s++;
	}
	while (*s == AML_PARENT_PREFIX) {
		n->parents++;
		s++;
	}
	if (n->root && n->parents)
		return AE_AML_BAD_NAME;
	if (*s == 0) {
		s++;
	} else if (*s == AML_DUAL_NAME_PREFIX) {
		n->count = 2;
		s++;
	} else if (*s == AML_MULTI_NAME_PREFIX) {
		n->count = s[1];
		if (!n->count)
			return AE_AML_BAD_NAME;
		s += 2;
	} else {
		n->count = 1;
	}
	n->segs = s;
	for (u32 i = 0; i < n->count; i++)
		if (!valid_seg(s + 4 * i))
			return AE_AML_BAD_NAME;
	p = ps.aml;
	return AE_OK;
}

/* What the opcode table calls a name's first byte: a character or a prefix. */
bool is_name_start(u8 c)
{
	u8 cls = acpi_ps_get_opcode_info(c)->op_class;

	return cls == AML_CLASS_ASCII || cls == AML_CLASS_PREFIX;
}

/* An opcode of one or two bytes; one the table does not know is refused. */
acpi_status read_opcode(const u8 *&p, const u8 *end, u16 *op)
{
	if (p >= end)
		return AE_AML_NO_OPERAND;
	struct acpi_parse_state ps = over(p, end);

	*op = acpi_ps_peek_opcode(&ps);
	if (*op == 0xffff)
		return AE_AML_BAD_OPCODE;
	p += acpi_ps_get_opcode_size(*op);
	return AE_OK;
}

struct acpi_namespace_node *follow_alias(struct acpi_namespace_node *node)
{
	/* An alias whose object is not made yet (its table still loading)
	 * leads nowhere. */
	for (int i = 0; node && node->type == ACPI_TYPE_LOCAL_ALIAS && i < 8; i++)
		node = node->object ? (struct acpi_namespace_node *)node->object->reference.node : nullptr;
	return node;
}

/* The scope prefixes apply to; a single plain segment searches upward
 * from there. */
acpi_status lookup(struct walk *w, const struct aml_name *n, struct acpi_namespace_node **out)
{
	union acpi_walk_generic_state scope = {};
	struct acpi_namespace_node *node;

	scope.scope.node = w->scope;
	/* The walk's scope is taken as it is: a method's names live there. */
	acpi_status status = acpi_ns_lookup(&scope, (char *)n->start, ACPI_TYPE_ANY, ACPI_IMODE_EXECUTE,
					    ACPI_NS_SEARCH_PARENT | ACPI_NS_DONT_OPEN_SCOPE | ACPI_NS_PREFIX_IS_SCOPE,
					    nullptr, &node);

	if (ACPI_FAILURE(status))
		return status;
	*out = follow_alias(node);
	return *out ? AE_OK : AE_AML_UNINITIALIZED_NODE;
}

/* A new node for a declaration; every segment before the last must
 * exist, and the last must not. */
acpi_status create(struct walk *w, const struct aml_name *n, u8 type, struct acpi_namespace_node **out)
{
	union acpi_walk_generic_state scope = {};
	struct acpi_namespace_node *node;

	if (!n->count)
		return AE_AML_BAD_NAME;
	scope.scope.node = w->scope;
	acpi_status status = acpi_ns_lookup(&scope, (char *)n->start, type, ACPI_IMODE_LOAD_PASS2,
					    ACPI_NS_NO_UPSEARCH | ACPI_NS_ERROR_IF_FOUND | ACPI_NS_PREFIX_MUST_EXIST |
						    ACPI_NS_DONT_OPEN_SCOPE | ACPI_NS_PREFIX_IS_SCOPE,
					    nullptr, &node);

	if (ACPI_FAILURE(status))
		return status;
	node->owner_id = w->owner_id;
	*out = node;
	return AE_OK;
}

/* The value a Reference designates: the object of a node, a package
 * element, or the integer of a buffer byte. */
acpi_status deref(struct acpi_operand_object *ref, struct acpi_operand_object **out)
{
	if (ref->type != ACPI_TYPE_LOCAL_REFERENCE) {
		acpi_ut_add_reference(ref);
		*out = ref;
		return AE_OK;
	}
	switch (ref->reference.ref_class) {
	case ACPI_REFCLASS_REFOF:
	case ACPI_REFCLASS_NAME:
		return acpi_ex_resolve_node_to_value(ref->reference.node, out);
	case ACPI_REFCLASS_INDEX: {
		struct acpi_operand_object *c = ref->reference.object;

		if (c->type == ACPI_TYPE_PACKAGE) {
			if (ref->reference.value >= c->package.count)
				return AE_AML_UNINITIALIZED_ELEMENT;
			/* A table's code reading its own package before the load
			 * ends: the name is looked up now, as the object pass would. */
			acpi_ds_resolve_package_element(&c->package.elements[ref->reference.value]);
			struct acpi_operand_object *e = c->package.elements[ref->reference.value];

			if (!e)
				return AE_AML_UNINITIALIZED_ELEMENT;
			acpi_ut_add_reference(e);
			*out = e;
			return AE_OK;
		}
		u32 len = c->type == ACPI_TYPE_STRING ? c->string.length : c->buffer.length;
		const u8 *bytes = c->type == ACPI_TYPE_STRING ? (const u8 *)c->string.pointer : c->buffer.pointer;

		if (ref->reference.value >= len)
			return AE_AML_BUFFER_LIMIT;
		*out = new_integer(bytes[ref->reference.value]);
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	}
	return AE_AML_OPERAND_TYPE;
}

} // namespace acpi_ex

using namespace acpi_ex;

extern "C" {

acpi_status acpi_ns_execute_table(const u8 *aml, u32 length, struct acpi_namespace_node *start, u16 owner_id)
{
	return acpi_ds_execute_table_on_walk(aml, length, start, owner_id);
}

/* Runs info->node's method with info->parameters; the result, if any, in
 * info->return_object. */
acpi_status acpi_ps_execute_method(struct acpi_evaluate_info *info)
{
	struct acpi_operand_object *result = nullptr;
	struct acpi_thread_state own, *thread = acpi_ex_begin_thread(&own);
	acpi_status status =
		acpi_ds_execute_method_on_walk(info->node, info->parameters, info->param_count, thread, &result);

	acpi_ex_end_thread(thread, &own);

	if (ACPI_FAILURE(status))
		return status;
	/* A reference to a name goes out as the name's value. */
	if (result && result->type == ACPI_TYPE_LOCAL_REFERENCE &&
	    result->reference.ref_class == ACPI_REFCLASS_INDEX) {
		struct acpi_operand_object *v;

		status = deref(result, &v);
		put(result);
		if (ACPI_FAILURE(status))
			return status;
		result = v;
	}
	info->return_object = result;
	return result ? AE_CTRL_RETURN_VALUE : AE_OK;
}

acpi_status acpi_ex_resolve_node_to_value(struct acpi_namespace_node *node, struct acpi_operand_object **result)
{
	node = follow_alias(node);
	if (!node)
		return AE_AML_UNINITIALIZED_NODE;
	struct acpi_operand_object *o = node->object;

	switch (node->type) {
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_BUFFER:
	case ACPI_TYPE_PACKAGE:
	case ACPI_TYPE_DDB_HANDLE:
		if (!o)
			return AE_AML_UNINITIALIZED_NODE;
		acpi_ut_add_reference(o);
		*result = o;
		return AE_OK;
	case ACPI_TYPE_BUFFER_FIELD:
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
		if (!o)
			return AE_AML_UNINITIALIZED_NODE;
		return acpi_ex_read_data_from_field(o, result);
	}
	/* Methods are called, never read: a method read as a value is refused. */
	return AE_TYPE;
}

u8 acpi_gbl_ignore_package_resolution_errors;

/* A package element that names an object becomes what the name
 * designates. Devices, thermal zones and methods stay named references,
 * and so do mutexes, power resources, processors, events and regions,
 * which have no value; a package stays a reference too, so that a
 * package naming itself makes no cycle of objects. Integers, strings and
 * buffers are copied in, a field is read. An element whose name is not
 * there, or names an object without a type, becomes null. */
void acpi_ds_resolve_package_element(struct acpi_operand_object **element_ptr)
{
	struct acpi_operand_object *e = *element_ptr;
	struct acpi_namespace_node *node;

	if (!e || e->type != ACPI_TYPE_LOCAL_REFERENCE || !(e->flags & AOPOBJ_UNRESOLVED_NAME))
		return;
	const char *path = e->reference.object->string.pointer;
	acpi_status status = acpi_ns_lookup_path(e->reference.scope_node, path, ACPI_NS_SEARCH_PARENT, &node);

	if (ACPI_FAILURE(status)) {
		if (status != AE_NOT_FOUND || !acpi_gbl_ignore_package_resolution_errors)
			acpi_exception("dspkginit", __LINE__, status,
				       "While resolving a named reference package element - %s", path);
		goto gone;
	}
	node = follow_alias(node);
	if (!node)
		goto gone;
	if (node->type == ACPI_TYPE_ANY) {
		acpi_error("dspkginit", __LINE__, "Could not resolve named package element [%4.4s] in [%4.4s]",
			   node->name.ascii, e->reference.scope_node->name.ascii);
		goto gone;
	}
	e->flags &= ~AOPOBJ_UNRESOLVED_NAME;
	e->reference.node = node;
	e->reference.scope_node = nullptr;
	put(e->reference.object);
	e->reference.object = nullptr;
	switch (node->type) {
	case ACPI_TYPE_DEVICE:
	case ACPI_TYPE_THERMAL:
	case ACPI_TYPE_METHOD:
	case ACPI_TYPE_MUTEX:
	case ACPI_TYPE_POWER:
	case ACPI_TYPE_PROCESSOR:
	case ACPI_TYPE_EVENT:
	case ACPI_TYPE_REGION:
	case ACPI_TYPE_PACKAGE:
		return;
	}
	struct acpi_operand_object *value;

	if (ACPI_FAILURE(acpi_ex_resolve_node_to_value(node, &value)))
		return;
	if (value == node->object) {
		/* The name's own object: stores to the name must not reach
		 * into the package. */
		struct acpi_operand_object *copy;

		status = acpi_ut_copy_iobject_to_iobject(value, &copy);
		put(value);
		if (ACPI_FAILURE(status))
			return;
		value = copy;
	}
	put(e);
	*element_ptr = value;
	return;
gone:
	put(e);
	*element_ptr = nullptr;
}

/* A package walk's step: named elements are resolved in their slot (the
 * context's, or the walk's current one), packages become data-valid. */
acpi_status acpi_ds_init_package_element(u8 object_type, struct acpi_operand_object *source_object,
					 union acpi_generic_state *state, void *context)
{
	if (!source_object)
		return AE_OK;
	if (source_object->type == ACPI_TYPE_LOCAL_REFERENCE)
		acpi_ds_resolve_package_element(context ? (struct acpi_operand_object **)context
							: (struct acpi_operand_object **)state->pkg.this_target_obj);
	else if (source_object->type == ACPI_TYPE_PACKAGE)
		source_object->flags |= AOPOBJ_DATA_VALID;
	return AE_OK;
}

} // extern "C"
