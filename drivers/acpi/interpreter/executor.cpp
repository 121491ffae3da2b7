// The AML executor: decodes each term of a table or a method body and
// carries it out at once, creating named objects as their declarations
// are reached and running methods when their names are called.
//
// A walk is one table body or one method invocation: its arguments,
// locals, current scope and the owner ID of the objects it creates
// (a method's objects go away when it returns). Recursion is bounded:
// terms nest at most ACPI_MAX_NESTING deep across all walks of one
// evaluation and methods call each other at most ACPI_MAX_CALL_DEPTH
// deep, so malformed or hostile AML ends with a status, never with an
// overrun stack. Caller holds the interpreter mutex.
#include "executor.h"
#include "dispatch.h"

#include <korvu/acpi.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>



/* The interpreter's revision as the Revision operator gives it. */
#define ACPI_AML_REVISION 0x20240827

extern "C" {
u32 acpi_gbl_max_loop_iterations = 30;
u8 acpi_gbl_auto_serialize_methods = 1;
}

namespace acpi_ex {

void drop_target(struct target *t)
{
	put(t->ref);
	t->ref = nullptr;
}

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

u32 seg_at(const struct aml_name *n, u32 i)
{
	u32 v;

	memcpy(&v, n->segs + 4 * i, 4);
	return v;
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

/* A name in its external form, "\\", "^" and dotted segments, cut to
 * fit size; the length written, without the terminator. */
u32 name_text(const struct aml_name *n, char *buf, u32 size)
{
	u32 k = 0;

	if (n->root && k + 1 < size)
		buf[k++] = '\\';
	for (u32 i = 0; i < n->parents && k + 1 < size; i++)
		buf[k++] = '^';
	for (u32 i = 0; i < n->count && k + 5 < size; i++) {
		if (i)
			buf[k++] = '.';
		memcpy(buf + k, n->segs + 4 * i, 4);
		k += 4;
	}
	buf[k] = 0;
	return k;
}

void report_name(const char *what, const struct aml_name *n, acpi_status status)
{
	char path[64];

	name_text(n, path, sizeof(path));
	acpi_exception("dswload", __LINE__, status, "%s [%s]", what, path);
}

/* A name string at p and the node it names; a name that is not there is
 * reported with what. */
acpi_status resolve(struct walk *w, const u8 *&p, const u8 *end, const char *what,
		    struct acpi_namespace_node **node)
{
	struct aml_name n;
	acpi_status status = parse_name(p, end, &n);

	if (ACPI_FAILURE(status))
		return status;
	status = lookup(w, &n, node);
	if (ACPI_FAILURE(status))
		report_name(what, &n, status);
	return status;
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

acpi_status eval_integer(struct walk *w, const u8 *&p, const u8 *end, u64 *value)
{
	struct acpi_operand_object *obj, *i;
	acpi_status status = eval(w, p, end, &obj);

	if (ACPI_FAILURE(status))
		return status;
	status = acpi_ex_convert_to_integer(obj, &i, 1);
	put(obj);
	if (ACPI_FAILURE(status))
		return status == AE_TYPE ? AE_AML_OPERAND_TYPE : status;
	*value = i->integer;
	put(i);
	return AE_OK;
}

/* A package element that names an object, before the name is looked up:
 * a Reference holding the name's text and the scope it was written in. */
static acpi_status name_element(struct walk *w, const struct aml_name *n, struct acpi_operand_object **out)
{
	u32 size = 1 + n->parents + 5 * n->count + 1;
	struct acpi_operand_object *text = acpi_ut_create_string_object(size);

	if (!text)
		return AE_NO_MEMORY;
	text->string.length = name_text(n, text->string.pointer, size);
	struct acpi_operand_object *e = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);

	if (!e) {
		put(text);
		return AE_NO_MEMORY;
	}
	e->reference.ref_class = ACPI_REFCLASS_NAME;
	e->reference.object = text;
	e->reference.scope_node = w->scope;
	e->flags |= AOPOBJ_UNRESOLVED_NAME;
	*out = e;
	return AE_OK;
}

/* Package elements: data objects, or names. A method's package resolves
 * its names at once; a table's code may name objects declared further on
 * or in a later table, so there the names wait for the object pass that
 * follows the load, and the package is not data-valid until then. */
acpi_status package_elements(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object *pkg)
{
	bool deferred = !w->method_node;
	u32 given = 0;

	for (; p < end; given++) {
		struct acpi_operand_object *e;
		acpi_status status;

		if (is_name_start(*p)) {
			struct aml_name n;

			status = parse_name(p, end, &n);
			if (ACPI_SUCCESS(status))
				status = name_element(w, &n, &e);
		} else {
			status = eval(w, p, end, &e);
		}
		if (ACPI_FAILURE(status))
			return status;
		if (given >= pkg->package.count) {
			put(e); /* more elements than declared: extras are dropped */
			continue;
		}
		pkg->package.elements[given] = e;
		if (!deferred)
			acpi_ds_resolve_package_element(&pkg->package.elements[given]);
	}
	if (given > pkg->package.count)
		acpi_info("Actual Package length (%u) is larger than NumElements field (%u), truncated", given,
			  pkg->package.count);
	if (deferred)
		pkg->flags &= ~AOPOBJ_DATA_VALID;
	return AE_OK;
}

acpi_status op_package(struct walk *w, bool var, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	const u8 *pend;
	acpi_status status = pkg_end(p, end, &pend);
	u64 count;

	if (ACPI_FAILURE(status))
		return status;
	if (var) {
		status = eval_integer(w, p, pend, &count);
		if (ACPI_FAILURE(status))
			return status;
		if (count > 0xffff)
			return AE_AML_PACKAGE_LIMIT;
	} else {
		if (p >= pend)
			return AE_AML_BAD_OPCODE;
		count = *p++;
	}
	struct acpi_operand_object *pkg = acpi_ut_create_package_object((u32)count);

	if (!pkg)
		return AE_NO_MEMORY;
	status = package_elements(w, p, pend, pkg);
	if (ACPI_FAILURE(status)) {
		put(pkg);
		return status;
	}
	p = pend;
	*out = pkg;
	return AE_OK;
}

acpi_status op_buffer(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	const u8 *pend;
	u64 size;
	acpi_status status = pkg_end(p, end, &pend);

	if (ACPI_SUCCESS(status))
		status = eval_integer(w, p, pend, &size);
	if (ACPI_FAILURE(status))
		return status;
	u32 init = (u32)(pend - p);

	/* The initialiser may be longer than the declared size. */
	if (size < init)
		size = init;
	if (size > 0x1000000)
		return AE_AML_BUFFER_LIMIT;
	struct acpi_operand_object *buf = acpi_ut_create_buffer_object((acpi_size)size);

	if (!buf)
		return AE_NO_MEMORY;
	memcpy(buf->buffer.pointer, p, init);
	p = pend;
	*out = buf;
	return AE_OK;
}

acpi_status osi_method(struct walk *w, struct acpi_operand_object **out)
{
	return acpi_ut_osi_implementation(w->args[0], out);
}

void release_walk(struct walk *w)
{
	for (auto &a : w->args)
		put(a);
	for (auto &l : w->locals)
		put(l);
}

/* Out of line: its path stays off the recursion's stack. */
noinline void report_abort(struct acpi_namespace_node *node, acpi_status status)
{
	acpi_ut_method_error("psparse", __LINE__, "Aborting method", node, nullptr, status);
}

acpi_status run_method(struct acpi_namespace_node *node, struct acpi_operand_object **args, u32 nargs,
		       struct walk *caller, u32 *nesting, struct acpi_thread_state *thread,
		       struct acpi_operand_object **out)
{
	struct acpi_operand_object *m = node->object;
	struct walk w = {};
	acpi_status status;

	if (!m || m->type != ACPI_TYPE_METHOD)
		return AE_NULL_OBJECT;
	w.caller = caller;
	w.method_node = node;
	w.scope = node;
	w.nesting = nesting;
	w.thread = thread;
	w.call_depth = caller ? caller->call_depth + 1 : 0;
	if (w.call_depth >= ACPI_MAX_CALL_DEPTH)
		return AE_AML_METHOD_LIMIT;
	for (u32 i = 0; i < nargs && i < ACPI_METHOD_NUM_ARGS; i++) {
		acpi_ut_add_reference(args[i]);
		w.args[i] = args[i];
	}
	/* The byte code stays while it runs, even if the method is replaced,
	 * and so does the mutex a serialized method waits on. */
	acpi_ut_add_reference(m);
	status = acpi_ds_begin_method_execution(node, m, &w);
	if (ACPI_FAILURE(status)) {
		put(m);
		release_walk(&w);
		return status;
	}
	if (!m->method.aml_start) {
		status = osi_method(&w, out);
		acpi_ds_terminate_control_method(m, &w);
		put(m);
		release_walk(&w);
		return status;
	}
	status = acpi_ut_allocate_owner_id(&w.owner_id);
	if (ACPI_SUCCESS(status))
		status = exec_list(&w, m->method.aml_start, m->method.aml_start + m->method.aml_length);
	if (status == AE_CTRL_RETURN_VALUE || status == AE_OK) {
		status = AE_OK;
		*out = w.return_value;
		w.return_value = nullptr;
	} else if (status == AE_CTRL_BREAK || status == AE_CTRL_CONTINUE) {
		status = AE_AML_NO_WHILE;
	}
	/* Two invocations declared the same name: from now on the method
	 * admits one at a time. */
	if (status == AE_ALREADY_EXISTS && !(m->method.info_flags & ACPI_METHOD_SERIALIZED))
		m->method.info_flags |= ACPI_METHOD_SERIALIZED_PENDING;
	put(w.return_value);
	release_walk(&w);
	/* Objects the method created go with it. */
	if (w.owner_id) {
		acpi_ns_delete_namespace_by_owner(w.owner_id);
		acpi_ut_release_owner_id(&w.owner_id);
	}
	acpi_ds_terminate_control_method(m, &w);
	put(m);
	if (ACPI_FAILURE(status))
		report_abort(node, status);
	return status;
}

acpi_status call_method(struct walk *w, struct acpi_namespace_node *node, const u8 *&p, const u8 *end,
			struct acpi_operand_object **out)
{
	struct acpi_operand_object *args[ACPI_METHOD_NUM_ARGS] = {};
	u32 n = node->object->method.param_count;
	acpi_status status = AE_OK;

	for (u32 i = 0; i < n && ACPI_SUCCESS(status); i++)
		status = eval(w, p, end, &args[i]);
	if (ACPI_SUCCESS(status)) {
		*out = nullptr;
		status = run_method(node, args, n, w, w->nesting, w->thread, out);
	}
	for (u32 i = 0; i < n; i++)
		put(args[i]);
	if (ACPI_SUCCESS(status) && !*out) {
		/* A method without Return gives Zero to an expression. */
		*out = new_integer(0);
		if (!*out)
			status = AE_NO_MEMORY;
	}
	return status;
}

/* A name in a TermArg: a call, a field read, or the object's value;
 * objects that hold no data are passed on as references to their nodes. */
acpi_status eval_name(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct acpi_namespace_node *node;
	acpi_status status = resolve(w, p, end, "Could not resolve symbol", &node);

	if (ACPI_FAILURE(status))
		return status;
	if (node->type == ACPI_TYPE_METHOD)
		return call_method(w, node, p, end, out);
	switch (node->type) {
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_BUFFER:
	case ACPI_TYPE_PACKAGE:
	case ACPI_TYPE_BUFFER_FIELD:
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
	case ACPI_TYPE_DDB_HANDLE:
		return acpi_ex_resolve_node_to_value(node, out);
	}
	struct acpi_operand_object *ref = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);

	if (!ref)
		return AE_NO_MEMORY;
	ref->reference.ref_class = ACPI_REFCLASS_NAME;
	ref->reference.node = node;
	*out = ref;
	return AE_OK;
}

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

acpi_status constant(const u8 *&p, const u8 *end, u32 size, struct acpi_operand_object **out)
{
	u64 v = 0;

	if ((u32)(end - p) < size)
		return AE_AML_BAD_OPCODE;
	for (u32 i = 0; i < size; i++)
		v |= (u64)p[i] << (8 * i);
	p += size;
	*out = new_integer(v);
	return *out ? AE_OK : AE_NO_MEMORY;
}

acpi_status op_string(const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	const u8 *s = p;

	while (p < end && *p)
		p++;
	if (p >= end)
		return AE_AML_BAD_OPCODE;
	u32 len = (u32)(p - s);

	p++;
	*out = acpi_ut_create_string_object(len);
	if (!*out)
		return AE_NO_MEMORY;
	memcpy((*out)->string.pointer, s, len);
	return AE_OK;
}

acpi_status op_store(struct walk *w, bool copy, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	struct acpi_operand_object *v;
	struct target t = {};
	acpi_status status = eval(w, p, end, &v);

	if (ACPI_FAILURE(status))
		return status;
	status = super_name(w, p, end, &t);
	if (ACPI_SUCCESS(status))
		status = store(w, v, &t, copy);
	drop_target(&t);
	if (ACPI_FAILURE(status)) {
		put(v);
		return status;
	}
	*out = v;
	return AE_OK;
}

/* Evaluates one TermArg into a new reference to its value. */
acpi_status eval(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out)
{
	nest_guard guard(w);
	u16 op;
	acpi_status status;

	*out = nullptr;
	if (!guard.ok)
		return AE_AML_METHOD_LIMIT;
	if (p >= end)
		return AE_AML_NO_OPERAND;
	if (is_name_start(*p))
		return eval_name(w, p, end, out);
	status = read_opcode(p, end, &op);
	if (ACPI_FAILURE(status))
		return status;
	switch (op) {
	case AML_ZERO_OP:
		*out = new_integer(0);
		return *out ? AE_OK : AE_NO_MEMORY;
	case AML_ONE_OP:
		*out = new_integer(1);
		return *out ? AE_OK : AE_NO_MEMORY;
	case AML_ONES_OP:
		*out = new_integer(~0ULL);
		return *out ? AE_OK : AE_NO_MEMORY;
	case AML_REVISION_OP:
		*out = new_integer(ACPI_AML_REVISION);
		return *out ? AE_OK : AE_NO_MEMORY;
	case AML_BYTE_OP:
		return constant(p, end, 1, out);
	case AML_WORD_OP:
		return constant(p, end, 2, out);
	case AML_DWORD_OP:
		return constant(p, end, 4, out);
	case AML_QWORD_OP:
		return constant(p, end, 8, out);
	case AML_STRING_OP:
		return op_string(p, end, out);
	case AML_BUFFER_OP:
		return op_buffer(w, p, end, out);
	case AML_PACKAGE_OP:
		return op_package(w, false, p, end, out);
	case AML_VAR_PACKAGE_OP:
		return op_package(w, true, p, end, out);
	case AML_TIMER_OP:
		*out = new_integer(acpi_os_get_timer());
		return *out ? AE_OK : AE_NO_MEMORY;
	case AML_STORE_OP:
		return op_store(w, false, p, end, out);
	case AML_COPY_OBJECT_OP:
		return op_store(w, true, p, end, out);
	case AML_REF_OF_OP:
		return op_ref_of(w, false, p, end, out);
	case AML_COND_REF_OF_OP:
		return op_ref_of(w, true, p, end, out);
	case AML_DEREF_OF_OP:
		return op_deref(w, p, end, out);
	case AML_ADD_OP:
	case AML_SUBTRACT_OP:
	case AML_MULTIPLY_OP:
	case AML_SHIFT_LEFT_OP:
	case AML_SHIFT_RIGHT_OP:
	case AML_AND_OP:
	case AML_NAND_OP:
	case AML_OR_OP:
	case AML_NOR_OP:
	case AML_XOR_OP:
	case AML_MOD_OP:
		return op_binary(w, op, p, end, out);
	case AML_DIVIDE_OP:
		return op_divide(w, p, end, out);
	case AML_NOT_OP:
	case AML_FIND_SET_LEFT_BIT_OP:
	case AML_FIND_SET_RIGHT_BIT_OP:
	case AML_FROM_BCD_OP:
	case AML_TO_BCD_OP:
		return op_unary(w, op, p, end, out);
	case AML_INCREMENT_OP:
	case AML_DECREMENT_OP:
		return op_incdec(w, op, p, end, out);
	case AML_LAND_OP:
	case AML_LOR_OP:
	case AML_LNOT_OP:
	case AML_LEQUAL_OP:
	case AML_LGREATER_OP:
	case AML_LLESS_OP:
		return op_logical(w, op, p, end, out);
	case AML_CONCAT_OP:
	case AML_CONCAT_RES_OP:
		return op_concat(w, op, p, end, out);
	case AML_TO_INTEGER_OP:
	case AML_TO_BUFFER_OP:
	case AML_TO_DECIMAL_STRING_OP:
	case AML_TO_HEX_STRING_OP:
		return op_convert(w, op, p, end, out);
	case AML_TO_STRING_OP:
		return op_to_string(w, p, end, out);
	case AML_MID_OP:
		return op_mid(w, p, end, out);
	case AML_INDEX_OP:
		return op_index(w, p, end, out);
	case AML_MATCH_OP:
		return op_match(w, p, end, out);
	case AML_SIZE_OF_OP:
	case AML_OBJECT_TYPE_OP:
		return op_size_type(w, op, p, end, out);
	case AML_ACQUIRE_OP:
	case AML_WAIT_OP:
		return op_sync(w, op, p, end, out);
	case AML_LOAD_TABLE_OP:
		return op_load_table(w, p, end, out);
	}
	if (op >= AML_LOCAL0 && op <= AML_LOCAL7) {
		struct acpi_operand_object *o = w->locals[op - AML_LOCAL0];

		if (!o)
			return AE_AML_UNINITIALIZED_LOCAL;
		acpi_ut_add_reference(o);
		*out = o;
		return AE_OK;
	}
	if (op >= AML_ARG0 && op <= AML_ARG6) {
		struct acpi_operand_object *o = w->args[op - AML_ARG0];

		if (!o)
			return AE_AML_UNINITIALIZED_ARG;
		/* An argument holding a RefOf of a name reads the name. */
		if (o->type == ACPI_TYPE_LOCAL_REFERENCE && o->reference.ref_class == ACPI_REFCLASS_REFOF)
			return acpi_ex_resolve_node_to_value(o->reference.node, out);
		acpi_ut_add_reference(o);
		*out = o;
		return AE_OK;
	}
	acpi_error("psargs", __LINE__, "Invalid AML opcode 0x%X in a term argument", op);
	return AE_AML_BAD_OPCODE;
}

/* Decodes a SuperName or Target. */
acpi_status super_name(struct walk *w, const u8 *&p, const u8 *end, struct target *t)
{
	*t = {};
	if (p >= end)
		return AE_AML_NO_OPERAND;
	u8 c = *p;

	if (c == AML_ZERO_OP) {
		p++;
		return AE_OK;
	}
	if (c >= AML_LOCAL0 && c <= AML_LOCAL7) {
		p++;
		t->kind = target_kind::local;
		t->index = (u8)(c - AML_LOCAL0);
		return AE_OK;
	}
	if (c >= AML_ARG0 && c <= AML_ARG6) {
		p++;
		t->kind = target_kind::arg;
		t->index = (u8)(c - AML_ARG0);
		return AE_OK;
	}
	if (c == AML_EXT_OP_PREFIX && end - p >= 2 && p[1] == (AML_DEBUG_OP & 0xff)) {
		p += 2;
		t->kind = target_kind::debug;
		return AE_OK;
	}
	if (is_name_start(c)) {
		acpi_status status = resolve(w, p, end, "Could not resolve symbol", &t->node);

		if (ACPI_SUCCESS(status))
			t->kind = target_kind::node;
		return status;
	}
	if (c == AML_INDEX_OP || c == AML_REF_OF_OP || c == AML_DEREF_OF_OP ||
	    (c == AML_EXT_OP_PREFIX && end - p >= 2 && p[1] == (AML_COND_REF_OF_OP & 0xff))) {
		acpi_status status = eval(w, p, end, &t->ref);

		if (ACPI_FAILURE(status))
			return status;
		t->kind = target_kind::reference;
		/* DerefOf of a RefOf lands on the name itself. */
		if (t->ref->type == ACPI_TYPE_LOCAL_REFERENCE && t->ref->reference.ref_class != ACPI_REFCLASS_INDEX) {
			t->kind = target_kind::node;
			t->node = t->ref->reference.node;
			drop_target(t);
		}
		return AE_OK;
	}
	/* A method call's result as a target is a reference it returned. */
	acpi_status status = eval(w, p, end, &t->ref);

	if (ACPI_FAILURE(status))
		return status;
	t->kind = target_kind::reference;
	return AE_OK;
}

acpi_status attach_new(struct acpi_namespace_node *node, struct acpi_operand_object *obj)
{
	if (!obj)
		return AE_NO_MEMORY;
	acpi_ns_attach_object(node, obj, node->type);
	put(obj);
	return AE_OK;
}

acpi_status declare(struct walk *w, const struct aml_name *n, u8 type, struct acpi_namespace_node **node)
{
	acpi_status status = create(w, n, type, node);

	if (ACPI_FAILURE(status))
		report_name(status == AE_ALREADY_EXISTS ? "Failure creating named object" : "During name lookup", n,
			    status);
	return status;
}

acpi_status op_name(struct walk *w, const u8 *&p, const u8 *end)
{
	struct aml_name n;
	struct acpi_namespace_node *node;
	struct acpi_operand_object *v;
	acpi_status status = parse_name(p, end, &n);

	if (ACPI_SUCCESS(status))
		status = eval(w, p, end, &v);
	if (ACPI_FAILURE(status))
		return status;
	status = declare(w, &n, v->type, &node);
	if (ACPI_SUCCESS(status))
		acpi_ns_attach_object(node, v, v->type);
	put(v);
	return status;
}

acpi_status op_scope_like(struct walk *w, u16 op, const u8 *&p, const u8 *end)
{
	const u8 *pend;
	struct aml_name n;
	struct acpi_namespace_node *node;
	acpi_status status = pkg_end(p, end, &pend);

	if (ACPI_SUCCESS(status))
		status = parse_name(p, pend, &n);
	if (ACPI_FAILURE(status))
		return status;
	if (op == AML_SCOPE_OP) {
		status = lookup(w, &n, &node);
		if (ACPI_FAILURE(status)) {
			report_name("During name lookup/catalog", &n, status);
			return status;
		}
	} else {
		u8 type = op == AML_DEVICE_OP	      ? ACPI_TYPE_DEVICE
			  : op == AML_PROCESSOR_OP    ? ACPI_TYPE_PROCESSOR
			  : op == AML_POWER_RESOURCE_OP ? ACPI_TYPE_POWER
						      : ACPI_TYPE_THERMAL;

		status = declare(w, &n, type, &node);
		if (ACPI_FAILURE(status))
			return status;
		struct acpi_operand_object *obj = acpi_ut_create_internal_object(type);

		if (!obj)
			return AE_NO_MEMORY;
		if (op == AML_PROCESSOR_OP) {
			if (pend - p < 6) {
				put(obj);
				return AE_AML_BAD_OPCODE;
			}
			obj->device.value3 = p[0];
			obj->device.value1 = (u64)p[1] | (u64)p[2] << 8 | (u64)p[3] << 16 | (u64)p[4] << 24;
			obj->device.value2 = p[5];
			p += 6;
		} else if (op == AML_POWER_RESOURCE_OP) {
			if (pend - p < 3) {
				put(obj);
				return AE_AML_BAD_OPCODE;
			}
			obj->device.value1 = p[0];
			obj->device.value2 = (u64)p[1] | (u64)p[2] << 8;
			p += 3;
		}
		attach_new(node, obj);
	}
	struct acpi_namespace_node *saved = w->scope;

	w->scope = node;
	status = exec_list(w, p, pend);
	w->scope = saved;
	p = pend;
	return status;
}

acpi_status op_method(struct walk *w, const u8 *&p, const u8 *end)
{
	const u8 *pend;
	struct aml_name n;
	struct acpi_namespace_node *node;
	acpi_status status = pkg_end(p, end, &pend);

	if (ACPI_SUCCESS(status))
		status = parse_name(p, pend, &n);
	if (ACPI_SUCCESS(status) && p >= pend)
		status = AE_AML_BAD_OPCODE;
	if (ACPI_FAILURE(status))
		return status;
	u8 flags = *p++;

	status = declare(w, &n, ACPI_TYPE_METHOD, &node);
	if (ACPI_FAILURE(status)) {
		p = pend;
		return status;
	}
	struct acpi_operand_object *m = acpi_ut_create_internal_object(ACPI_TYPE_METHOD);

	if (m) {
		m->method.param_count = flags & 7;
		m->method.info_flags = flags & 8 ? ACPI_METHOD_SERIALIZED : 0;
		m->method.sync_level = flags >> 4;
		m->method.aml_start = p;
		m->method.aml_length = (u32)(pend - p);
		m->method.owner_id = w->owner_id;
	}
	p = pend;
	return attach_new(node, m);
}

acpi_status op_simple_named(struct walk *w, u16 op, const u8 *&p, const u8 *end)
{
	struct aml_name n;
	struct acpi_namespace_node *node;
	acpi_status status = parse_name(p, end, &n);

	if (ACPI_FAILURE(status))
		return status;
	u8 sync = 0;

	if (op == AML_MUTEX_OP) {
		if (p >= end)
			return AE_AML_BAD_OPCODE;
		sync = *p++ & 0x0f;
	}
	u8 type = op == AML_MUTEX_OP ? ACPI_TYPE_MUTEX : ACPI_TYPE_EVENT;

	status = declare(w, &n, type, &node);
	if (ACPI_FAILURE(status))
		return status;
	struct acpi_operand_object *o = acpi_ut_create_internal_object(type);

	if (o && type == ACPI_TYPE_MUTEX) {
		o->mutex.sync_level = sync;
		o->mutex.node = node;
	}
	return attach_new(node, o);
}

acpi_status op_alias(struct walk *w, const u8 *&p, const u8 *end)
{
	struct aml_name src, alias;
	struct acpi_namespace_node *target, *node;
	acpi_status status = parse_name(p, end, &src);

	if (ACPI_SUCCESS(status))
		status = parse_name(p, end, &alias);
	if (ACPI_FAILURE(status))
		return status;
	status = lookup(w, &src, &target);
	if (ACPI_FAILURE(status)) {
		report_name("During name lookup/catalog", &src, status);
		return status;
	}
	status = declare(w, &alias, ACPI_TYPE_LOCAL_ALIAS, &node);
	if (ACPI_FAILURE(status))
		return status;
	struct acpi_operand_object *ref = acpi_ut_create_internal_object(ACPI_TYPE_LOCAL_REFERENCE);

	if (ref) {
		ref->reference.ref_class = ACPI_REFCLASS_NAME;
		ref->reference.node = target;
	}
	return attach_new(node, ref);
}

acpi_status op_region(struct walk *w, const u8 *&p, const u8 *end)
{
	struct aml_name n;
	struct acpi_namespace_node *node;
	u64 address, length;
	acpi_status status = parse_name(p, end, &n);

	if (ACPI_SUCCESS(status) && p >= end)
		status = AE_AML_BAD_OPCODE;
	if (ACPI_FAILURE(status))
		return status;
	u8 space = *p++;

	status = eval_integer(w, p, end, &address);
	if (ACPI_SUCCESS(status))
		status = eval_integer(w, p, end, &length);
	if (ACPI_FAILURE(status))
		return status;
	status = declare(w, &n, ACPI_TYPE_REGION, &node);
	if (ACPI_FAILURE(status))
		return status;
	/* Made all the same: an access to it fails later, with no handler. */
	if (!acpi_is_valid_space_id(space))
		acpi_error("excreate", __LINE__, "Invalid/unknown Address Space ID: 0x%2.2X", space);
	struct acpi_operand_object *r = acpi_ut_create_internal_object(ACPI_TYPE_REGION);

	if (r) {
		r->region.space_id = space;
		r->region.address = address;
		r->region.length = (u32)length;
		r->region.node = node;
		r->flags |= AOPOBJ_DATA_VALID;
	}
	status = attach_new(node, r);
	/* Drivers claiming these addresses learn that AML reaches them. */
	if (ACPI_SUCCESS(status) && length)
		status = acpi_ut_add_address_range(space, address, (u32)length, node);
	if (ACPI_SUCCESS(status))
		acpi_ds_initialize_region(node);
	return status;
}

/* The fields of a field list, one node each, built from the running
 * record of the declaration: position, access type and attribute, and
 * the Connection with the pin index since it. */
acpi_status field_list(struct walk *w, const u8 *&p, const u8 *end, struct acpi_create_field_info *info)
{
	u64 bit = 0;
	struct acpi_operand_object *conn_buffer = nullptr;
	acpi_status status = AE_OK;

	while (p < end && ACPI_SUCCESS(status)) {
		u32 len;

		switch (*p) {
		case 0x00: /* reserved: skips bits */
			p++;
			status = pkg_length(p, end, &len);
			bit += len;
			continue;
		case 0x01: /* access type and attribute */
		case 0x03: /* extended access: type, attribute and length */
			if (end - p < (*p == 0x01 ? 3 : 4)) {
				status = AE_AML_BAD_OPCODE;
				continue;
			}
			/* The declaration's lock and update rules stay. */
			info->field_flags = (u8)((info->field_flags & ~AML_FIELD_ACCESS_TYPE_MASK) | (p[1] & 0x07));
			info->attribute = p[2];
			if (*p == 0x03) {
				info->access_length = p[3];
				p += 4;
			} else {
				p += 3;
			}
			continue;
		case 0x02: /* connection: a resource template or a name of one */
			p++;
			put(conn_buffer);
			conn_buffer = nullptr;
			info->resource_buffer = nullptr;
			info->resource_length = 0;
			info->connection_node = nullptr;
			info->pin_number_index = 0;
			if (p < end && *p == AML_BUFFER_OP) {
				p++;
				status = op_buffer(w, p, end, &conn_buffer);
				if (ACPI_SUCCESS(status)) {
					info->resource_buffer = conn_buffer->buffer.pointer;
					info->resource_length = (u16)(conn_buffer->buffer.length > 0xffff
									      ? 0xffff
									      : conn_buffer->buffer.length);
				}
			} else {
				status = resolve(w, p, end, "During name lookup/catalog", &info->connection_node);
			}
			continue;
		}
		if (end - p < 4 || !valid_seg(p)) {
			status = AE_AML_BAD_NAME;
			continue;
		}
		struct aml_name n = {false, 0, 1, p, p};

		p += 4;
		status = pkg_length(p, end, &len);
		if (ACPI_FAILURE(status))
			continue;
		if (bit + len > 0xffffffffULL) {
			acpi_error("dsfield", __LINE__, "Field [%4.4s] bit offset too large (> 0xFFFFFFFF)",
				   (const char *)n.segs);
			status = AE_SUPPORT;
			continue;
		}
		status = declare(w, &n, info->field_type, &info->field_node);
		if (ACPI_FAILURE(status))
			continue;
		info->field_bit_position = (u32)bit;
		info->field_bit_length = len;
		status = acpi_ex_prep_field_value(info);
		bit += len;
		info->pin_number_index++;
	}
	put(conn_buffer);
	return status;
}

acpi_status named_node(struct walk *w, const u8 *&p, const u8 *end, u8 type, struct acpi_namespace_node **out)
{
	acpi_status status = resolve(w, p, end, "During name lookup/catalog", out);

	if (ACPI_FAILURE(status))
		return status;
	if (!(*out)->object || (type && (*out)->type != type))
		return AE_AML_OPERAND_TYPE;
	return AE_OK;
}

acpi_status op_field(struct walk *w, u16 op, const u8 *&p, const u8 *end)
{
	const u8 *pend;
	struct acpi_create_field_info info = {};
	u64 bank_value = 0;
	acpi_status status = pkg_end(p, end, &pend);

	if (ACPI_FAILURE(status))
		return status;
	if (op == AML_FIELD_OP) {
		info.field_type = ACPI_TYPE_LOCAL_REGION_FIELD;
		status = named_node(w, p, pend, ACPI_TYPE_REGION, &info.region_node);
	} else if (op == AML_INDEX_FIELD_OP) {
		info.field_type = ACPI_TYPE_LOCAL_INDEX_FIELD;
		status = named_node(w, p, pend, 0, &info.register_node);
		if (ACPI_SUCCESS(status))
			status = named_node(w, p, pend, 0, &info.data_register_node);
	} else {
		info.field_type = ACPI_TYPE_LOCAL_BANK_FIELD;
		status = named_node(w, p, pend, ACPI_TYPE_REGION, &info.region_node);
		if (ACPI_SUCCESS(status))
			status = named_node(w, p, pend, 0, &info.register_node);
		if (ACPI_SUCCESS(status))
			status = eval_integer(w, p, pend, &bank_value);
	}
	if (ACPI_SUCCESS(status) && p >= pend)
		status = AE_AML_BAD_OPCODE;
	/* The index, data and bank registers are moved as fields are. */
	if (ACPI_SUCCESS(status) &&
	    ((info.register_node && !acpi_ex_is_field_unit(info.register_node->object)) ||
	     (info.data_register_node && !acpi_ex_is_field_unit(info.data_register_node->object))))
		status = AE_AML_OPERAND_TYPE;
	if (ACPI_FAILURE(status))
		return status;
	info.bank_value = (u32)bank_value;
	info.field_flags = *p++;
	/* PCC fields are staged in shared memory as long as the region. */
	struct acpi_operand_object *region = info.region_node ? info.region_node->object : nullptr;

	if (region && region->region.space_id == ACPI_ADR_SPACE_PLATFORM_COMM && !region->region.pcc_buffer) {
		/* At least a datum: the handler is given it as one. */
		region->region.pcc_buffer =
			(u8 *)kzalloc(region->region.length > 8 ? region->region.length : 8, GFP_KERNEL);
		if (!region->region.pcc_buffer)
			return AE_NO_MEMORY;
	}
	status = field_list(w, p, pend, &info);
	p = pend;
	return status;
}

acpi_status op_create_field(struct walk *w, u16 op, const u8 *&p, const u8 *end)
{
	struct acpi_operand_object *buf;
	u64 index, bits = 0;
	struct aml_name n;
	struct acpi_namespace_node *node;
	acpi_status status = eval(w, p, end, &buf);

	if (ACPI_FAILURE(status))
		return status;
	status = eval_integer(w, p, end, &index);
	if (ACPI_SUCCESS(status) && op == AML_CREATE_FIELD_OP)
		status = eval_integer(w, p, end, &bits);
	if (ACPI_SUCCESS(status))
		status = parse_name(p, end, &n);
	if (ACPI_SUCCESS(status) && !n.count)
		status = AE_AML_BAD_NAME;
	if (ACPI_SUCCESS(status) && buf->type != ACPI_TYPE_BUFFER)
		status = AE_AML_OPERAND_TYPE;
	u32 bit_offset = 0, bit_count = 0;
	u8 access = AML_FIELD_ACCESS_BYTE;

	if (ACPI_SUCCESS(status))
		status = acpi_ds_buffer_field_layout(op, index, bits, buf->buffer.length,
						     (const char *)n.segs + 4 * (n.count - 1), &bit_offset, &bit_count,
						     &access);
	if (ACPI_SUCCESS(status))
		status = declare(w, &n, ACPI_TYPE_BUFFER_FIELD, &node);
	if (ACPI_FAILURE(status)) {
		put(buf);
		return status;
	}
	struct acpi_operand_object *f = acpi_ut_create_internal_object(ACPI_TYPE_BUFFER_FIELD);

	if (!f) {
		put(buf);
		return AE_NO_MEMORY;
	}
	f->flags |= AOPOBJ_DATA_VALID;
	f->field.node = node;
	f->field.region_obj = buf; /* the buffer reference passes to the field */
	f->field.is_create_field = op == AML_CREATE_FIELD_OP;
	acpi_ex_prep_common_field_object(f, access, 0, bit_offset, bit_count);
	return attach_new(node, f);
}

acpi_status op_if(struct walk *w, const u8 *&p, const u8 *end)
{
	const u8 *pend;
	u64 pred;
	acpi_status status = pkg_end(p, end, &pend);

	if (ACPI_SUCCESS(status))
		status = eval_integer(w, p, pend, &pred);
	if (ACPI_FAILURE(status))
		return status;
	const u8 *body = p;

	p = pend;
	/* An Else belongs to the If just before it. */
	const u8 *else_start = nullptr, *else_end = nullptr;

	if (p < end && *p == AML_ELSE_OP) {
		p++;
		status = pkg_end(p, end, &else_end);
		if (ACPI_FAILURE(status))
			return status;
		else_start = p;
		p = else_end;
	}
	if (pred)
		return exec_list(w, body, pend);
	if (else_start)
		return exec_list(w, else_start, else_end);
	return AE_OK;
}

acpi_status op_while(struct walk *w, const u8 *&p, const u8 *end)
{
	const u8 *pend;
	acpi_status status = pkg_end(p, end, &pend);

	if (ACPI_FAILURE(status))
		return status;
	const u8 *pred_start = p;
	u64 deadline = acpi_os_get_timer() + (u64)acpi_gbl_max_loop_iterations * 10000000ULL;

	p = pend;
	for (;;) {
		const u8 *q = pred_start;
		u64 pred;

		status = eval_integer(w, q, pend, &pred);
		if (ACPI_FAILURE(status) || !pred)
			return status;
		status = exec_list(w, q, pend);
		if (status == AE_CTRL_BREAK)
			return AE_OK;
		if (status != AE_OK && status != AE_CTRL_CONTINUE)
			return status;
		/* A loop still running at its deadline has run away. */
		if (acpi_os_get_timer() >= deadline) {
			acpi_error("dscontrol", __LINE__, "Infinite loop detected, aborting method");
			return AE_AML_LOOP_TIMEOUT;
		}
	}
}

acpi_status op_return(struct walk *w, const u8 *&p, const u8 *end)
{
	struct acpi_operand_object *v;
	acpi_status status;

	if (!w->method_node)
		return AE_AML_BAD_OPCODE;
	status = eval(w, p, end, &v);
	if (ACPI_FAILURE(status))
		return status;
	/* A returned Index stays a reference to the element; a name reference
	 * is read. */
	put(w->return_value);
	w->return_value = v;
	return AE_CTRL_RETURN_VALUE;
}

acpi_status op_notify(struct walk *w, const u8 *&p, const u8 *end)
{
	struct target t = {};
	struct acpi_operand_object *o;
	struct acpi_namespace_node *node;
	u64 value;
	acpi_status status = super_name(w, p, end, &t);

	if (ACPI_SUCCESS(status))
		status = target_object(w, &t, &o, &node);
	drop_target(&t);
	if (ACPI_SUCCESS(status))
		status = eval_integer(w, p, end, &value);
	if (ACPI_FAILURE(status))
		return status;
	if (!node || !acpi_ev_is_notify_object(node)) {
		acpi_error("exoparg2", __LINE__, "Unexpected notify object type [%s]",
			   acpi_ut_get_type_name(node ? node->type : 0));
		return AE_AML_OPERAND_TYPE;
	}
	return acpi_ev_queue_notify_request(node, (u32)value);
}

acpi_status op_external(const u8 *&p, const u8 *end)
{
	struct aml_name n;
	acpi_status status = parse_name(p, end, &n);

	if (ACPI_SUCCESS(status) && end - p < 2)
		status = AE_AML_BAD_OPCODE;
	if (ACPI_SUCCESS(status))
		p += 2;
	return status;
}

/* One term of a list: a statement, a declaration, or an expression whose
 * value is dropped. */
acpi_status exec_term(struct walk *w, const u8 *&p, const u8 *end)
{
	nest_guard guard(w);
	const u8 *start = p;
	u16 op;
	acpi_status status;

	if (!guard.ok)
		return AE_AML_METHOD_LIMIT;
	if (is_name_start(*p))
		goto expression;
	status = read_opcode(p, end, &op);
	if (ACPI_FAILURE(status))
		return status;
	switch (op) {
	case AML_NAME_OP:
		return op_name(w, p, end);
	case AML_SCOPE_OP:
	case AML_DEVICE_OP:
	case AML_PROCESSOR_OP:
	case AML_POWER_RESOURCE_OP:
	case AML_THERMAL_ZONE_OP:
		return op_scope_like(w, op, p, end);
	case AML_METHOD_OP:
		return op_method(w, p, end);
	case AML_MUTEX_OP:
	case AML_EVENT_OP:
		return op_simple_named(w, op, p, end);
	case AML_ALIAS_OP:
		return op_alias(w, p, end);
	case AML_REGION_OP:
		return op_region(w, p, end);
	case AML_FIELD_OP:
	case AML_INDEX_FIELD_OP:
	case AML_BANK_FIELD_OP:
		return op_field(w, op, p, end);
	case AML_CREATE_BIT_FIELD_OP:
	case AML_CREATE_BYTE_FIELD_OP:
	case AML_CREATE_WORD_FIELD_OP:
	case AML_CREATE_DWORD_FIELD_OP:
	case AML_CREATE_QWORD_FIELD_OP:
	case AML_CREATE_FIELD_OP:
		return op_create_field(w, op, p, end);
	case AML_EXTERNAL_OP:
		return op_external(p, end);
	case AML_IF_OP:
		return op_if(w, p, end);
	case AML_ELSE_OP: {
		/* An Else without its If. */
		const u8 *pend;

		status = pkg_end(p, end, &pend);
		if (ACPI_SUCCESS(status))
			p = pend;
		return status;
	}
	case AML_WHILE_OP:
		return op_while(w, p, end);
	case AML_BREAK_OP:
		return AE_CTRL_BREAK;
	case AML_CONTINUE_OP:
		return AE_CTRL_CONTINUE;
	case AML_RETURN_OP:
		return op_return(w, p, end);
	case AML_NOOP_OP:
	case AML_BREAKPOINT_OP:
		return AE_OK;
	case AML_NOTIFY_OP:
		return op_notify(w, p, end);
	case AML_RELEASE_OP:
	case AML_SIGNAL_OP:
	case AML_RESET_OP: {
		struct acpi_operand_object *ignored = nullptr;

		return op_sync(w, op, p, end, &ignored);
	}
	case AML_SLEEP_OP:
	case AML_STALL_OP: {
		u64 t;

		status = eval_integer(w, p, end, &t);
		if (ACPI_FAILURE(status))
			return status;
		if (op == AML_SLEEP_OP)
			return acpi_ex_system_do_sleep(t);
		return acpi_ex_system_do_stall(t > 0xffffffffULL ? 0xffffffffU : (u32)t);
	}
	case AML_FATAL_OP: {
		u64 arg;

		if (end - p < 5)
			return AE_AML_BAD_OPCODE;
		u8 type = p[0];
		u32 code = (u32)p[1] | (u32)p[2] << 8 | (u32)p[3] << 16 | (u32)p[4] << 24;

		p += 5;
		status = eval_integer(w, p, end, &arg);
		if (ACPI_FAILURE(status))
			return status;
		acpi_bios_error("exoparg3", __LINE__, "Fatal ACPI BIOS error (Type 0x%X Code 0x%X Arg 0x%llX)", type,
				code, (unsigned long long)arg);
		return AE_OK;
	}
	case AML_LOAD_OP:
		return op_load(w, p, end);
	case AML_UNLOAD_OP:
		return op_unload(w, p, end);
	case AML_DATA_REGION_OP:
		acpi_error("psloop", __LINE__, "AML opcode 0x%X is not supported", op);
		return AE_NOT_IMPLEMENTED;
	}
expression:
	p = start;
	struct acpi_operand_object *v;

	status = eval(w, p, end, &v);
	if (ACPI_SUCCESS(status))
		put(v);
	return status;
}

acpi_status exec_list(struct walk *w, const u8 *p, const u8 *end)
{
	while (p < end) {
		acpi_status status = exec_term(w, p, end);

		if (status != AE_OK)
			return status;
	}
	return AE_OK;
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
