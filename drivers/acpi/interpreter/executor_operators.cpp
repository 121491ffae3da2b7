// The AML operators that compute values: arithmetic and logic,
// comparisons, conversions, strings and buffers, references and Index,
// Match, SizeOf and ObjectType, Increment and Decrement; Store with its
// implicit conversions; and the mutex and event operators.
#include "dispatch.h"
#include "executor.h"

#include <korvu/slab.h>
#include <korvu/string.h>

namespace acpi_ex {

/* The result of an operator goes to its target (if any), and out. */
acpi_status finish(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object *result,
		   struct acpi_operand_object **out)
{
	struct target t = {};
	acpi_status status;

	if (!result)
		return AE_NO_MEMORY;
	status = super_name(w, p, end, &t);
	if (ACPI_SUCCESS(status))
		status = store(w, result, &t, false);
	drop_target(&t);
	if (ACPI_FAILURE(status)) {
		put(result);
		return status;
	}
	*out = result;
	return AE_OK;
}

acpi_status op_binary(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	u64 a, b, r = 0;
	acpi_status status = eval_integer(w, p, end, &a);

	if (ACPI_SUCCESS(status))
		status = eval_integer(w, p, end, &b);
	if (ACPI_FAILURE(status))
		return status;
	if (op == AML_MOD_OP) {
		u64 q;

		status = acpi_ut_divide(a, b, &q, &r);
		if (ACPI_FAILURE(status))
			return status;
	} else {
		r = acpi_ex_do_math_op(op, a, b);
	}
	return finish(w, p, end, new_integer(r), out);
}

acpi_status op_divide(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	u64 a, b;
	acpi_status status = eval_integer(w, p, end, &a);

	if (ACPI_SUCCESS(status))
		status = eval_integer(w, p, end, &b);
	if (ACPI_FAILURE(status))
		return status;
	if (!b)
		return AE_AML_DIVIDE_BY_ZERO;
	struct acpi_operand_object *rem;

	status = finish(w, p, end, new_integer(a % b), &rem);
	if (ACPI_FAILURE(status))
		return status;
	put(rem);
	return finish(w, p, end, new_integer(a / b), out);
}

acpi_status op_unary(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	u64 a, r = 0;
	acpi_status status = eval_integer(w, p, end, &a);

	if (ACPI_FAILURE(status))
		return status;
	status = acpi_ex_do_integer_op(op, a & width_mask(), &r);
	if (ACPI_FAILURE(status))
		return status;
	return finish(w, p, end, new_integer(r), out);
}

/* Compares a with b converted to a's type: <0, 0 or >0 in *cmp. */
acpi_status compare(struct acpi_operand_object *a, struct acpi_operand_object *b, int *cmp)
{
	struct acpi_operand_object *conv;
	acpi_status status;

	switch (a->type) {
	case ACPI_TYPE_INTEGER:
		status = acpi_ex_convert_to_integer(b, &conv, 1);
		break;
	case ACPI_TYPE_STRING:
		status = acpi_ex_convert_to_string(b, &conv, ACPI_IMPLICIT_CONVERT_HEX);
		break;
	case ACPI_TYPE_BUFFER:
		status = acpi_ex_convert_to_buffer(b, &conv);
		break;
	default:
		return AE_AML_OPERAND_TYPE;
	}
	if (ACPI_FAILURE(status))
		return status == AE_TYPE ? AE_AML_OPERAND_TYPE : status;
	if (a->type == ACPI_TYPE_INTEGER) {
		*cmp = a->integer < conv->integer ? -1 : a->integer > conv->integer;
	} else {
		const u8 *x = a->type == ACPI_TYPE_STRING ? (const u8 *)a->string.pointer : a->buffer.pointer;
		const u8 *y = a->type == ACPI_TYPE_STRING ? (const u8 *)conv->string.pointer : conv->buffer.pointer;
		u32 lx = a->type == ACPI_TYPE_STRING ? a->string.length : a->buffer.length;
		u32 ly = a->type == ACPI_TYPE_STRING ? conv->string.length : conv->buffer.length;
		u32 common = lx < ly ? lx : ly;
		/* An empty string or buffer may have no storage at all. */
		int c = common ? memcmp(x, y, common) : 0;

		*cmp = c ? c : (lx < ly ? -1 : lx > ly);
	}
	put(conv);
	return AE_OK;
}

acpi_status op_logical(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct acpi_operand_object *a, *b;
	bool r = false;
	acpi_status status;

	if (op == AML_LNOT_OP) {
		u64 v;

		status = eval_integer(w, p, end, &v);
		if (ACPI_FAILURE(status))
			return status;
		*out = new_integer(v ? 0 : ~0ULL);
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	if (op == AML_LAND_OP || op == AML_LOR_OP) {
		u64 x, y;

		status = eval_integer(w, p, end, &x);
		if (ACPI_SUCCESS(status))
			status = eval_integer(w, p, end, &y);
		if (ACPI_FAILURE(status))
			return status;
		u8 v = 0;

		status = acpi_ex_do_logical_numeric_op(op, x, y, &v);
		if (ACPI_FAILURE(status))
			return status;
		r = v;
	} else {
		status = eval(w, p, end, &a);
		if (ACPI_FAILURE(status))
			return status;
		status = eval(w, p, end, &b);
		if (ACPI_FAILURE(status)) {
			put(a);
			return status;
		}
		u8 v = 0;

		status = acpi_ex_do_logical_op(op, a, b, &v);
		put(a);
		put(b);
		if (ACPI_FAILURE(status))
			return status;
		r = v;
	}
	*out = new_integer(r ? ~0ULL : 0);
	return *out ? AE_OK : AE_NO_MEMORY;
}

/* Bytes of a data object for Concatenate and ConcatenateResTemplate. */
const u8 *bytes_of(struct acpi_operand_object *o, u32 *len)
{
	if (o->type == ACPI_TYPE_STRING) {
		*len = o->string.length;
		return (const u8 *)o->string.pointer;
	}
	*len = o->buffer.length;
	return o->buffer.pointer;
}

acpi_status op_concat(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct acpi_operand_object *a, *b, *cb = nullptr, *r = nullptr;
	acpi_status status = eval(w, p, end, &a);

	if (ACPI_FAILURE(status))
		return status;
	status = eval(w, p, end, &b);
	if (ACPI_FAILURE(status)) {
		put(a);
		return status;
	}
	u8 first_type = a->type;

	if (op == AML_CONCAT_RES_OP) {
		if (a->type != ACPI_TYPE_BUFFER || b->type != ACPI_TYPE_BUFFER) {
			status = AE_AML_OPERAND_TYPE;
			goto out;
		}
		status = acpi_ex_concat_template(a, b, &r, w);
		goto out;
	}
	if (first_type == ACPI_TYPE_INTEGER || first_type == ACPI_TYPE_BUFFER) {
		struct acpi_operand_object *ca;

		status = acpi_ex_convert_to_buffer(a, &ca);
		if (ACPI_FAILURE(status))
			goto out;
		put(a);
		a = ca;
		status = b->type == ACPI_TYPE_STRING || b->type == ACPI_TYPE_BUFFER || b->type == ACPI_TYPE_INTEGER
				 ? acpi_ex_convert_to_buffer(b, &cb)
				 : AE_AML_OPERAND_TYPE;
	} else if (first_type == ACPI_TYPE_STRING) {
		status = acpi_ex_convert_to_string(b, &cb, ACPI_IMPLICIT_CONVERT_HEX);
	} else {
		status = AE_AML_OPERAND_TYPE;
	}
	if (ACPI_FAILURE(status)) {
		if (status == AE_TYPE)
			status = AE_AML_OPERAND_TYPE;
		goto out;
	}
	{
		u32 la, lb;
		const u8 *xa = bytes_of(a, &la), *xb = bytes_of(cb, &lb);

		/* Strings from a String keep no terminator between the parts. */
		if (first_type == ACPI_TYPE_STRING)
			r = acpi_ut_create_string_object(la + lb);
		else
			r = acpi_ut_create_buffer_object(la + lb);
		if (!r) {
			status = AE_NO_MEMORY;
			goto out;
		}
		u8 *dst = first_type == ACPI_TYPE_STRING ? (u8 *)r->string.pointer : r->buffer.pointer;

		memcpy(dst, xa, la);
		memcpy(dst + la, xb, lb);
	}
out:
	put(a);
	put(b);
	put(cb);
	if (ACPI_FAILURE(status)) {
		put(r);
		return status;
	}
	return finish(w, p, end, r, out);
}

acpi_status op_convert(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct acpi_operand_object *a, *r = nullptr;
	acpi_status status = eval(w, p, end, &a);

	if (ACPI_FAILURE(status))
		return status;
	switch (op) {
	case AML_TO_INTEGER_OP:
		status = acpi_ex_convert_to_integer(a, &r, 0);
		break;
	case AML_TO_BUFFER_OP:
		status = acpi_ex_convert_to_buffer(a, &r);
		break;
	case AML_TO_DECIMAL_STRING_OP:
		status = acpi_ex_convert_to_string(a, &r, ACPI_EXPLICIT_CONVERT_DECIMAL);
		break;
	case AML_TO_HEX_STRING_OP:
		status = acpi_ex_convert_to_string(a, &r, ACPI_EXPLICIT_CONVERT_HEX);
		break;
	}
	put(a);
	if (ACPI_FAILURE(status))
		return status == AE_TYPE ? AE_AML_OPERAND_TYPE : status;
	return finish(w, p, end, r, out);
}

acpi_status op_to_string(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct acpi_operand_object *a;
	u64 len;
	acpi_status status = eval(w, p, end, &a);

	if (ACPI_FAILURE(status))
		return status;
	status = eval_integer(w, p, end, &len);
	if (ACPI_SUCCESS(status) && a->type != ACPI_TYPE_BUFFER)
		status = AE_AML_OPERAND_TYPE;
	if (ACPI_FAILURE(status)) {
		put(a);
		return status;
	}
	u32 n = 0;

	while (n < a->buffer.length && n < len && a->buffer.pointer[n])
		n++;
	struct acpi_operand_object *r = acpi_ut_create_string_object(n);

	if (r && n)
		memcpy(r->string.pointer, a->buffer.pointer, n);
	put(a);
	return finish(w, p, end, r, out);
}

acpi_status op_mid(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct acpi_operand_object *a, *r;
	u64 index, length;
	acpi_status status = eval(w, p, end, &a);

	if (ACPI_FAILURE(status))
		return status;
	status = eval_integer(w, p, end, &index);
	if (ACPI_SUCCESS(status))
		status = eval_integer(w, p, end, &length);
	if (ACPI_SUCCESS(status) && a->type != ACPI_TYPE_STRING && a->type != ACPI_TYPE_BUFFER)
		status = AE_AML_OPERAND_TYPE;
	if (ACPI_FAILURE(status)) {
		put(a);
		return status;
	}
	u32 len;
	const u8 *src = bytes_of(a, &len);
	u32 n = index >= len ? 0 : (length > len - index ? len - (u32)index : (u32)length);

	r = a->type == ACPI_TYPE_STRING ? acpi_ut_create_string_object(n) : acpi_ut_create_buffer_object(n);
	if (r && n)
		memcpy(a->type == ACPI_TYPE_STRING ? (u8 *)r->string.pointer : r->buffer.pointer, src + index, n);
	put(a);
	return finish(w, p, end, r, out);
}

acpi_status op_index(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct acpi_operand_object *c;
	u64 index;
	acpi_status status = eval(w, p, end, &c);

	if (ACPI_FAILURE(status))
		return status;
	status = eval_integer(w, p, end, &index);
	if (ACPI_FAILURE(status)) {
		put(c);
		return status;
	}
	u32 limit = c->type == ACPI_TYPE_PACKAGE  ? c->package.count
		    : c->type == ACPI_TYPE_BUFFER ? c->buffer.length
		    : c->type == ACPI_TYPE_STRING ? c->string.length
						  : 0;

	if (c->type != ACPI_TYPE_PACKAGE && c->type != ACPI_TYPE_BUFFER && c->type != ACPI_TYPE_STRING) {
		put(c);
		return AE_AML_OPERAND_TYPE;
	}
	if (index >= limit) {
		acpi_error("exoparg2", __LINE__, "Index (0x%llX) is beyond end of object (length 0x%X)",
			   (unsigned long long)index, limit);
		put(c);
		return AE_AML_PACKAGE_LIMIT;
	}
	struct acpi_operand_object *ref = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);

	if (!ref) {
		put(c);
		return AE_NO_MEMORY;
	}
	ref->reference.ref_class = ACPI_REFCLASS_INDEX;
	ref->reference.target_type = c->type == ACPI_TYPE_PACKAGE ? ACPI_TYPE_PACKAGE : ACPI_TYPE_BUFFER_FIELD;
	ref->reference.value = (u32)index;
	ref->reference.object = c; /* the container reference passes to ref */
	return finish(w, p, end, ref, out);
}

bool match_one(u8 op, struct acpi_operand_object *e, u64 v)
{
	struct acpi_operand_object *ei;

	if (op == 0)
		return true;
	if (!e || ACPI_FAILURE(acpi_ex_convert_to_integer(e, &ei, 1)))
		return false;
	u64 x = ei->integer;

	put(ei);
	switch (op) {
	case 1:
		return x == v;
	case 2:
		return x <= v;
	case 3:
		return x < v;
	case 4:
		return x >= v;
	case 5:
		return x > v;
	}
	return false;
}

acpi_status op_match(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct acpi_operand_object *pkg;
	u64 v1 = 0, v2 = 0, start = 0;
	acpi_status status = eval(w, p, end, &pkg);

	if (ACPI_FAILURE(status))
		return status;
	if (p >= end) {
		put(pkg);
		return AE_AML_BAD_OPCODE;
	}
	u8 op1 = *p++;

	status = eval_integer(w, p, end, &v1);
	if (ACPI_SUCCESS(status) && p >= end)
		status = AE_AML_BAD_OPCODE;
	u8 op2 = ACPI_SUCCESS(status) ? *p++ : 0;

	if (ACPI_SUCCESS(status))
		status = eval_integer(w, p, end, &v2);
	if (ACPI_SUCCESS(status))
		status = eval_integer(w, p, end, &start);
	if (ACPI_SUCCESS(status) && (op1 > 5 || op2 > 5))
		status = AE_AML_OPERAND_VALUE;
	if (ACPI_SUCCESS(status) && pkg->type != ACPI_TYPE_PACKAGE)
		status = AE_AML_OPERAND_TYPE;
	if (ACPI_SUCCESS(status) && start >= pkg->package.count)
		status = AE_AML_PACKAGE_LIMIT;
	u64 r = ~0ULL;

	for (u64 i = start; ACPI_SUCCESS(status) && i < pkg->package.count; i++) {
		struct acpi_operand_object *e = pkg->package.elements[i];

		if (match_one(op1, e, v1) && match_one(op2, e, v2)) {
			r = i;
			break;
		}
	}
	put(pkg);
	if (ACPI_FAILURE(status))
		return status;
	*out = new_integer(r);
	return *out ? AE_OK : AE_NO_MEMORY;
}

/* The object a SuperName designates, for SizeOf, ObjectType, DerefOf and
 * the synchronisation operators: references are followed once. */
acpi_status target_object(struct walk *w, struct target *t, struct acpi_operand_object **obj,
			  struct acpi_namespace_node **node)
{
	struct acpi_operand_object *o = nullptr;

	*node = nullptr;
	switch (t->kind) {
	case target_kind::local:
		o = w->locals[t->index];
		break;
	case target_kind::arg:
		o = w->args[t->index];
		break;
	case target_kind::node:
		*node = t->node;
		o = t->node->object;
		break;
	case target_kind::reference:
		o = t->ref;
		break;
	default:
		return AE_AML_OPERAND_TYPE;
	}
	if (o && o->type == ACPI_TYPE_LOCAL_REFERENCE &&
	    (o->reference.ref_class == ACPI_REFCLASS_REFOF || o->reference.ref_class == ACPI_REFCLASS_NAME)) {
		*node = o->reference.node;
		o = o->reference.node->object;
	}
	*obj = o;
	return AE_OK;
}

acpi_status op_size_type(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct target t = {};
	struct acpi_operand_object *o;
	struct acpi_namespace_node *node;
	acpi_status status = super_name(w, p, end, &t);

	if (ACPI_SUCCESS(status))
		status = target_object(w, &t, &o, &node);
	if (ACPI_FAILURE(status)) {
		drop_target(&t);
		return status;
	}
	u64 r = 0;

	if (op == AML_OBJECT_TYPE_OP) {
		if (t.kind == target_kind::debug)
			r = ACPI_TYPE_DEBUG_OBJECT;
		else if (o && o->type == ACPI_TYPE_LOCAL_REFERENCE && o->reference.ref_class == ACPI_REFCLASS_INDEX) {
			struct acpi_operand_object *e;

			r = ACPI_SUCCESS(deref(o, &e)) ? e->type : 0;
			if (r)
				put(e);
		} else {
			r = node ? node->type : o ? o->type : 0;
		}
		if (r == ACPI_TYPE_LOCAL_REGION_FIELD || r == ACPI_TYPE_LOCAL_BANK_FIELD ||
		    r == ACPI_TYPE_LOCAL_INDEX_FIELD)
			r = ACPI_TYPE_FIELD_UNIT;
	} else if (!o) {
		status = AE_AML_UNINITIALIZED_LOCAL;
	} else if (o->type == ACPI_TYPE_STRING) {
		r = o->string.length;
	} else if (o->type == ACPI_TYPE_BUFFER) {
		r = o->buffer.length;
	} else if (o->type == ACPI_TYPE_PACKAGE) {
		r = o->package.count;
	} else {
		status = AE_AML_OPERAND_TYPE;
	}
	drop_target(&t);
	if (ACPI_FAILURE(status))
		return status;
	*out = new_integer(r);
	return *out ? AE_OK : AE_NO_MEMORY;
}

acpi_status op_ref_of(struct walk *w, bool conditional, const u8 *&p, const u8 *end,
		      struct acpi_operand_object **out)
{
	struct target t = {};
	acpi_status status;
	const u8 *start = p;

	if (conditional) {
		/* A name that does not exist is the answer False, not an error. */
		struct aml_name n;
		struct acpi_namespace_node *node;

		if (p < end && is_name_start(*p)) {
			status = parse_name(p, end, &n);
			if (ACPI_FAILURE(status))
				return status;
			if (ACPI_FAILURE(lookup(w, &n, &node))) {
				/* The target is still decoded, and left alone. */
				status = super_name(w, p, end, &t);
				drop_target(&t);
				if (ACPI_FAILURE(status))
					return status;
				*out = new_integer(0);
				return *out ? AE_OK : AE_NO_MEMORY;
			}
			p = start;
		}
	}
	status = super_name(w, p, end, &t);
	if (ACPI_FAILURE(status))
		return status;
	struct acpi_operand_object *ref = nullptr;

	if (t.kind == target_kind::node) {
		ref = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);
		if (ref) {
			ref->reference.ref_class = ACPI_REFCLASS_REFOF;
			ref->reference.node = t.node;
		}
	} else if (t.kind == target_kind::reference) {
		ref = t.ref;
		t.ref = nullptr;
	} else if (t.kind == target_kind::local || t.kind == target_kind::arg) {
		/* A reference to what the local or argument holds now. */
		struct acpi_operand_object *o = t.kind == target_kind::local ? w->locals[t.index] : w->args[t.index];

		if (!o) {
			drop_target(&t);
			return AE_AML_UNINITIALIZED_LOCAL;
		}
		acpi_ut_add_reference(o);
		ref = o;
	} else {
		drop_target(&t);
		return AE_AML_OPERAND_TYPE;
	}
	drop_target(&t);
	if (!ref)
		return AE_NO_MEMORY;
	if (conditional) {
		struct acpi_operand_object *stored;

		status = finish(w, p, end, ref, &stored);
		if (ACPI_FAILURE(status))
			return status;
		put(stored);
		*out = new_integer(~0ULL);
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	*out = ref;
	return AE_OK;
}

acpi_status op_deref(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct acpi_operand_object *r;
	acpi_status status = eval(w, p, end, &r);

	if (ACPI_FAILURE(status))
		return status;
	if (r->type == ACPI_TYPE_STRING) {
		/* A string names the object. */
		struct acpi_namespace_node *node;

		status = acpi_ns_lookup_path(w->scope, r->string.pointer, ACPI_NS_SEARCH_PARENT, &node);
		put(r);
		if (ACPI_FAILURE(status))
			return status;
		return acpi_ex_resolve_node_to_value(node, out);
	}
	if (r->type != ACPI_TYPE_LOCAL_REFERENCE) {
		/* A RefOf of a local is the object itself. */
		*out = r;
		return AE_OK;
	}
	status = deref(r, out);
	put(r);
	return status;
}

acpi_status op_incdec(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct target t = {};
	struct acpi_operand_object *v = nullptr, *iv = nullptr, *r;
	acpi_status status = super_name(w, p, end, &t);

	if (ACPI_FAILURE(status))
		return status;
	switch (t.kind) {
	case target_kind::local:
	case target_kind::arg: {
		struct acpi_operand_object *o = t.kind == target_kind::local ? w->locals[t.index] : w->args[t.index];

		if (!o) {
			status = AE_AML_UNINITIALIZED_LOCAL;
			break;
		}
		status = deref(o, &v);
		break;
	}
	case target_kind::node:
		status = acpi_ex_resolve_node_to_value(t.node, &v);
		break;
	case target_kind::reference:
		status = deref(t.ref, &v);
		break;
	default:
		status = AE_AML_OPERAND_TYPE;
	}
	if (ACPI_SUCCESS(status))
		status = acpi_ex_convert_to_integer(v, &iv, 1);
	put(v);
	if (ACPI_FAILURE(status)) {
		drop_target(&t);
		return status == AE_TYPE ? AE_AML_OPERAND_TYPE : status;
	}
	r = new_integer(op == AML_INCREMENT_OP ? iv->integer + 1 : iv->integer - 1);
	put(iv);
	status = r ? store(w, r, &t, false) : AE_NO_MEMORY;
	drop_target(&t);
	if (ACPI_FAILURE(status)) {
		put(r);
		return status;
	}
	*out = r;
	return AE_OK;
}

/* Implicit conversion into an existing named data object. */
acpi_status store_to_data(struct acpi_namespace_node *node, struct acpi_operand_object *v)
{
	struct acpi_operand_object *dst = node->object, *conv = nullptr;
	acpi_status status;

	switch (dst->type) {
	case ACPI_TYPE_INTEGER:
		status = acpi_ex_convert_to_integer(v, &conv, 1);
		if (ACPI_SUCCESS(status))
			dst->integer = conv->integer & width_mask();
		break;
	case ACPI_TYPE_STRING: {
		status = acpi_ex_convert_to_string(v, &conv, ACPI_IMPLICIT_CONVERT_HEX);
		if (ACPI_FAILURE(status))
			break;
		char *s = (char *)kzalloc(conv->string.length + 1, GFP_KERNEL);

		if (!s) {
			status = AE_NO_MEMORY;
			break;
		}
		memcpy(s, conv->string.pointer, conv->string.length);
		if (!(dst->flags & AOPOBJ_STATIC_POINTER))
			kfree(dst->string.pointer);
		dst->flags &= ~AOPOBJ_STATIC_POINTER;
		dst->string.pointer = s;
		dst->string.length = conv->string.length;
		break;
	}
	case ACPI_TYPE_BUFFER: {
		status = acpi_ex_convert_to_buffer(v, &conv);
		if (ACPI_FAILURE(status))
			break;
		if (!dst->buffer.length) {
			u8 *b = (u8 *)kzalloc(conv->buffer.length + 1, GFP_KERNEL);

			if (!b) {
				status = AE_NO_MEMORY;
				break;
			}
			kfree(dst->buffer.pointer);
			dst->buffer.pointer = b;
			dst->buffer.length = conv->buffer.length;
		}
		u32 n = conv->buffer.length < dst->buffer.length ? conv->buffer.length : dst->buffer.length;

		memset(dst->buffer.pointer, 0, dst->buffer.length);
		memcpy(dst->buffer.pointer, conv->buffer.pointer, n);
		break;
	}
	default:
		return AE_AML_TARGET_TYPE;
	}
	put(conv);
	return status == AE_TYPE ? AE_AML_OPERAND_TYPE : status;
}

acpi_status store_to_node(struct acpi_namespace_node *node, struct acpi_operand_object *v, bool copy)
{
	struct acpi_operand_object *c;
	acpi_status status;

	if (!copy && acpi_ex_node_refuses_store(node->type))
		return AE_AML_TARGET_TYPE;
	switch (node->type) {
	case ACPI_TYPE_BUFFER_FIELD:
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD: {
		struct acpi_operand_object *val;

		status = deref(v, &val);
		if (ACPI_FAILURE(status))
			return status;
		status = acpi_ex_write_data_to_field(val, node->object);
		put(val);
		return status;
	}
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_BUFFER:
		if (!copy) {
			struct acpi_operand_object *val;

			status = deref(v, &val);
			if (ACPI_FAILURE(status))
				return status;
			if (val->type != ACPI_TYPE_INTEGER && val->type != ACPI_TYPE_STRING &&
			    val->type != ACPI_TYPE_BUFFER) {
				put(val);
				return AE_AML_OPERAND_TYPE;
			}
			status = store_to_data(node, val);
			put(val);
			return status;
		}
		break;
	case ACPI_TYPE_PACKAGE:
		if (!copy && v->type != ACPI_TYPE_PACKAGE)
			return AE_AML_TARGET_TYPE;
		break;
	}
	status = acpi_ut_copy_iobject_to_iobject(v, &c);
	if (ACPI_FAILURE(status))
		return status;
	acpi_ns_attach_object(node, c, c->type);
	put(c);
	return AE_OK;
}

acpi_status store_to_index(struct acpi_operand_object *ref, struct acpi_operand_object *v)
{
	struct acpi_operand_object *c = ref->reference.object;
	u32 i = ref->reference.value;

	if (c->type == ACPI_TYPE_PACKAGE) {
		struct acpi_operand_object *copy;
		acpi_status status = acpi_ut_copy_iobject_to_iobject(v, &copy);

		if (ACPI_FAILURE(status))
			return status;
		if (i >= c->package.count) {
			put(copy);
			return AE_AML_PACKAGE_LIMIT;
		}
		return acpi_ex_set_package_element(c, i, copy);
	}
	u8 byte;

	if (v->type == ACPI_TYPE_INTEGER)
		byte = (u8)v->integer;
	else if ((v->type == ACPI_TYPE_STRING && v->string.length) || (v->type == ACPI_TYPE_BUFFER && v->buffer.length))
		byte = v->type == ACPI_TYPE_STRING ? (u8)v->string.pointer[0] : v->buffer.pointer[0];
	else
		return AE_AML_OPERAND_TYPE;
	u32 len = c->type == ACPI_TYPE_STRING ? c->string.length : c->buffer.length;

	if (i >= len)
		return AE_AML_BUFFER_LIMIT;
	if (c->type == ACPI_TYPE_STRING)
		c->string.pointer[i] = (char)byte;
	else
		c->buffer.pointer[i] = byte;
	return AE_OK;
}

acpi_status store_to_slot(struct acpi_operand_object **slot, struct acpi_operand_object *v, bool is_arg)
{
	struct acpi_operand_object *old = *slot, *c;

	/* An argument that holds a reference to a name is written through. */
	if (is_arg && old && old->type == ACPI_TYPE_LOCAL_REFERENCE &&
	    (old->reference.ref_class == ACPI_REFCLASS_REFOF || old->reference.ref_class == ACPI_REFCLASS_NAME))
		return store_to_node(old->reference.node, v, false);
	if (is_arg && old && old->type == ACPI_TYPE_LOCAL_REFERENCE && old->reference.ref_class == ACPI_REFCLASS_INDEX)
		return store_to_index(old, v);
	if (v->type == ACPI_TYPE_LOCAL_REFERENCE) {
		acpi_ut_add_reference(v);
		c = v;
	} else {
		acpi_status status = acpi_ut_copy_iobject_to_iobject(v, &c);

		if (ACPI_FAILURE(status))
			return status;
	}
	*slot = c;
	put(old);
	return AE_OK;
}

acpi_status store(struct walk *w, struct acpi_operand_object *v, struct target *t, bool copy)
{
	switch (t->kind) {
	case target_kind::none:
		return AE_OK;
	case target_kind::debug:
		acpi_ex_do_debug_object(v, 0, 0);
		return AE_OK;
	case target_kind::local:
		return store_to_slot(&w->locals[t->index], v, false);
	case target_kind::arg:
		return store_to_slot(&w->args[t->index], v, true);
	case target_kind::node:
		return store_to_node(t->node, v, copy);
	case target_kind::reference:
		/* A constant as the target: the value goes nowhere. */
		if (t->ref->type == ACPI_TYPE_INTEGER)
			return AE_OK;
		if (t->ref->type != ACPI_TYPE_LOCAL_REFERENCE)
			return AE_AML_OPERAND_TYPE;
		if (t->ref->reference.ref_class == ACPI_REFCLASS_INDEX)
			return store_to_index(t->ref, v);
		return store_to_node(t->ref->reference.node, v, copy);
	}
	return AE_AML_INTERNAL;
}

/* Mutexes and events: Acquire and Wait give Ones when they time out,
 * Zero when they got the mutex or the signal. */
acpi_status op_sync(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct target t = {};
	struct acpi_operand_object *o;
	struct acpi_namespace_node *node;
	struct acpi_operand_object timeout = {};
	acpi_status status = super_name(w, p, end, &t);

	timeout.descriptor_type = ACPI_DESC_TYPE_OPERAND;
	timeout.type = ACPI_TYPE_INTEGER;
	if (ACPI_SUCCESS(status))
		status = target_object(w, &t, &o, &node);
	if (ACPI_SUCCESS(status)) {
		if (op == AML_ACQUIRE_OP) {
			if ((u32)(end - p) < 2)
				status = AE_AML_BAD_OPCODE;
			else {
				timeout.integer = (u64)p[0] | (u64)p[1] << 8;
				p += 2;
			}
		} else if (op == AML_WAIT_OP) {
			status = eval_integer(w, p, end, &timeout.integer);
		}
	}
	u8 want = op == AML_ACQUIRE_OP || op == AML_RELEASE_OP ? ACPI_TYPE_MUTEX : ACPI_TYPE_EVENT;

	if (ACPI_SUCCESS(status) && (!o || o->type != want))
		status = AE_AML_OPERAND_TYPE;
	/* The object stays while a wait leaves the interpreter. */
	if (ACPI_SUCCESS(status))
		acpi_ut_add_reference(o);
	drop_target(&t);
	if (ACPI_FAILURE(status))
		return status;
	switch (op) {
	case AML_ACQUIRE_OP:
		status = acpi_ex_acquire_mutex(&timeout, o, w->thread);
		break;
	case AML_RELEASE_OP:
		status = acpi_ex_release_mutex(o, w->thread);
		break;
	case AML_SIGNAL_OP:
		status = acpi_ex_system_signal_event(o);
		break;
	case AML_RESET_OP:
		status = acpi_ex_system_reset_event(o);
		break;
	case AML_WAIT_OP:
		status = acpi_ex_system_wait_event(&timeout, o);
		break;
	}
	put(o);
	if (op != AML_ACQUIRE_OP && op != AML_WAIT_OP)
		return status;
	if (ACPI_FAILURE(status) && status != AE_TIME)
		return status;
	*out = new_integer(status == AE_TIME ? ~0ULL : 0);
	return *out ? AE_OK : AE_NO_MEMORY;
}

/* Named objects. */

} // namespace acpi_ex

extern "C" {

/* The descriptors of both templates up to their end tags, then one end
 * tag whose zero checksum says it is not checked. */
acpi_status acpi_ex_concat_template(struct acpi_operand_object *operand0, struct acpi_operand_object *operand1,
				    struct acpi_operand_object **actual_return_desc, void *walk_state)
{
	u8 *end0, *end1;
	acpi_status status = acpi_ut_get_resource_end_tag(operand0, &end0);

	if (ACPI_SUCCESS(status))
		status = acpi_ut_get_resource_end_tag(operand1, &end1);
	if (ACPI_FAILURE(status))
		return status;
	u32 length0 = (u32)(end0 - operand0->buffer.pointer), length1 = (u32)(end1 - operand1->buffer.pointer);
	struct acpi_operand_object *r = acpi_ut_create_buffer_object(length0 + length1 + 2);

	if (!r)
		return AE_NO_MEMORY;
	memcpy(r->buffer.pointer, operand0->buffer.pointer, length0);
	memcpy(r->buffer.pointer + length0, operand1->buffer.pointer, length1);
	r->buffer.pointer[length0 + length1] = 0x79;
	r->buffer.pointer[length0 + length1 + 1] = 0;
	*actual_return_desc = r;
	return AE_OK;
}

} // extern "C"

extern "C" {

acpi_status acpi_ex_do_integer_op(u16 opcode, u64 a, u64 *result)
{
	u64 r = 0;

	switch (opcode) {
	case AML_NOT_OP:
		r = ~a;
		break;
	case AML_FIND_SET_LEFT_BIT_OP:
		for (u32 i = 64; i > 0; i--)
			if (a & (1ULL << (i - 1))) {
				r = i;
				break;
			}
		break;
	case AML_FIND_SET_RIGHT_BIT_OP:
		for (u32 i = 0; i < 64; i++)
			if (a & (1ULL << i)) {
				r = i + 1;
				break;
			}
		break;
	case AML_FROM_BCD_OP: {
		u64 m = 1;

		for (u32 i = 0; i < acpi_gbl_integer_nybble_width && a; i++, a >>= 4, m *= 10) {
			if ((a & 0xf) > 9) {
				acpi_error("exoparg1", __LINE__, "BCD digit too large (not decimal): 0x%X", (u32)(a & 0xf));
				return AE_AML_NUMERIC_OVERFLOW;
			}
			r += (a & 0xf) * m;
		}
		break;
	}
	case AML_TO_BCD_OP: {
		u64 q = a;

		for (u32 i = 0; i < acpi_gbl_integer_nybble_width && q; i++, q /= 10)
			r |= (q % 10) << (4 * i);
		if (q) {
			acpi_error("exoparg1", __LINE__, "Integer too large to convert to BCD: 0x%8.8X%8.8X", (u32)(a >> 32),
				   (u32)a);
			return AE_AML_NUMERIC_OVERFLOW;
		}
		break;
	}
	default:
		return AE_AML_BAD_OPCODE;
	}
	*result = r;
	return AE_OK;
}

u64 acpi_ex_do_math_op(u16 opcode, u64 integer0, u64 integer1)
{
	switch (opcode) {
	case AML_ADD_OP:
		return integer0 + integer1;
	case AML_SUBTRACT_OP:
		return integer0 - integer1;
	case AML_MULTIPLY_OP:
		return integer0 * integer1;
	case AML_AND_OP:
		return integer0 & integer1;
	case AML_NAND_OP:
		return ~(integer0 & integer1);
	case AML_OR_OP:
		return integer0 | integer1;
	case AML_NOR_OP:
		return ~(integer0 | integer1);
	case AML_XOR_OP:
		return integer0 ^ integer1;
	case AML_SHIFT_LEFT_OP:
		return integer1 >= acpi_gbl_integer_bit_width ? 0 : integer0 << integer1;
	case AML_SHIFT_RIGHT_OP:
		return integer1 >= acpi_gbl_integer_bit_width ? 0 : integer0 >> integer1;
	default:
		return 0;
	}
}

acpi_status acpi_ex_do_logical_numeric_op(u16 opcode, u64 integer0, u64 integer1, u8 *logical_result)
{
	switch (opcode) {
	case AML_LAND_OP:
		*logical_result = integer0 && integer1;
		return AE_OK;
	case AML_LOR_OP:
		*logical_result = integer0 || integer1;
		return AE_OK;
	default:
		acpi_error("exoparg2", __LINE__, "Invalid numeric logical opcode: %X", opcode);
		return AE_AML_INTERNAL;
	}
}

acpi_status acpi_ex_do_logical_op(u16 opcode, struct acpi_operand_object *operand0,
				  struct acpi_operand_object *operand1, u8 *logical_result)
{
	if (operand0->type != ACPI_TYPE_INTEGER && operand0->type != ACPI_TYPE_STRING &&
	    operand0->type != ACPI_TYPE_BUFFER) {
		acpi_error("exoparg2", __LINE__, "Invalid object type for logical operator: %X", operand0->type);
		return AE_AML_INTERNAL;
	}
	if (opcode != AML_LEQUAL_OP && opcode != AML_LGREATER_OP && opcode != AML_LLESS_OP) {
		acpi_error("exoparg2", __LINE__, "Invalid comparison opcode: %X", opcode);
		return AE_AML_INTERNAL;
	}
	int cmp = 0;
	acpi_status status = acpi_ex::compare(operand0, operand1, &cmp);

	if (ACPI_FAILURE(status))
		return status;
	*logical_result = opcode == AML_LEQUAL_OP ? cmp == 0 : opcode == AML_LGREATER_OP ? cmp > 0 : cmp < 0;
	return AE_OK;
}

} // extern "C"
