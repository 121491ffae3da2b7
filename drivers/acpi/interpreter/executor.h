/* The executor's own pieces, shared by executor.cpp (decoding, names,
 * methods and statements) and executor_operators.cpp (the operators and
 * Store). Caller holds the interpreter mutex. */
#pragma once

#include "parser.h"

/* Terms nest at most this deep and methods call at most this deep, over
 * all walks of one evaluation: some 12 KiB of stack at the most. */
#define ACPI_MAX_NESTING 40
#define ACPI_MAX_CALL_DEPTH 16
#define ACPI_METHOD_NUM_ARGS 7
#define ACPI_METHOD_NUM_LOCALS 8

namespace acpi_ex {

inline u64 width_mask(void) { return acpi_gbl_integer_byte_width == 4 ? 0xffffffffULL : ~0ULL; }
/* An Integer result, cut to 32 bits for tables of revision 1. */
inline struct acpi_operand_object *new_integer(u64 v)
{
	struct acpi_operand_object *obj = acpi_ut_create_integer_object(v);

	acpi_ex_truncate_for32bit_table(obj);
	return obj;
}
inline void put(struct acpi_operand_object *o) { acpi_ut_remove_reference(o); }

struct walk {
	struct walk *caller;
	struct acpi_namespace_node *method_node;
	struct acpi_namespace_node *scope;
	struct acpi_operand_object *args[ACPI_METHOD_NUM_ARGS];
	struct acpi_operand_object *locals[ACPI_METHOD_NUM_LOCALS];
	struct acpi_operand_object *return_value;
	u16 owner_id;
	u32 call_depth;
	u32 *nesting; /* shared by all walks of one evaluation */
	struct acpi_thread_state *thread; /* shared by all walks of one thread */
};

/* A name string as it stands in the AML: the root or a number of parent
 * prefixes, then count segments of four bytes. */
struct aml_name {
	bool root;
	u8 parents;
	u32 count;
	const u8 *segs;
	const u8 *start; /* the whole string, prefixes first */
};

/* Where a store goes. */
enum class target_kind : u8 { none, local, arg, node, debug, reference };
struct target {
	target_kind kind;
	u8 index;
	struct acpi_namespace_node *node;
	struct acpi_operand_object *ref; /* owned */
};

/* Takes the nesting budget for one term; the guard gives it back. */
struct nest_guard {
	u32 *n;
	bool ok;
	explicit nest_guard(struct walk *w) : n(w->nesting), ok(++*n <= ACPI_MAX_NESTING) {}
	~nest_guard() { --*n; }
};

void drop_target(struct target *t);
acpi_status pkg_length(const u8 *&p, const u8 *end, u32 *len);
acpi_status pkg_end(const u8 *&p, const u8 *end, const u8 **out);
bool valid_seg(const u8 *s);
u32 seg_at(const struct aml_name *n, u32 i);
acpi_status parse_name(const u8 *&p, const u8 *end, struct aml_name *n);
bool is_name_start(u8 c);
struct acpi_namespace_node *follow_alias(struct acpi_namespace_node *node);
acpi_status lookup(struct walk *w, const struct aml_name *n, struct acpi_namespace_node **out);
acpi_status create(struct walk *w, const struct aml_name *n, u8 type, struct acpi_namespace_node **out);
u32 name_text(const struct aml_name *n, char *buf, u32 size);
void report_name(const char *what, const struct aml_name *n, acpi_status status);
acpi_status resolve(struct walk *w, const u8 *&p, const u8 *end, const char *what,
		    struct acpi_namespace_node **node);
acpi_status deref(struct acpi_operand_object *ref, struct acpi_operand_object **out);
acpi_status eval_integer(struct walk *w, const u8 *&p, const u8 *end, u64 *value);
acpi_status package_elements(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object *pkg);
acpi_status op_package(struct walk *w, bool var, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status op_buffer(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status osi_method(struct walk *w, struct acpi_operand_object **out);
void release_walk(struct walk *w);
void report_abort(struct acpi_namespace_node *node, acpi_status status);
acpi_status run_method(struct acpi_namespace_node *node, struct acpi_operand_object **args, u32 nargs,
		struct walk *caller, u32 *nesting, struct acpi_thread_state *thread, struct acpi_operand_object **out);
acpi_status call_method(struct walk *w, struct acpi_namespace_node *node, const u8 *&p, const u8 *end,
		struct acpi_operand_object **out);
acpi_status eval_name(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status read_opcode(const u8 *&p, const u8 *end, u16 *op);
acpi_status constant(const u8 *&p, const u8 *end, u32 size, struct acpi_operand_object **out);
acpi_status op_string(const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status op_store(struct walk *w, bool copy, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status eval(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status super_name(struct walk *w, const u8 *&p, const u8 *end, struct target *t);
acpi_status attach_new(struct acpi_namespace_node *node, struct acpi_operand_object *obj);
acpi_status declare(struct walk *w, const struct aml_name *n, u8 type, struct acpi_namespace_node **node);
acpi_status op_name(struct walk *w, const u8 *&p, const u8 *end);
acpi_status op_scope_like(struct walk *w, u16 op, const u8 *&p, const u8 *end);
acpi_status op_method(struct walk *w, const u8 *&p, const u8 *end);
acpi_status op_simple_named(struct walk *w, u16 op, const u8 *&p, const u8 *end);
acpi_status op_alias(struct walk *w, const u8 *&p, const u8 *end);
acpi_status op_region(struct walk *w, const u8 *&p, const u8 *end);
acpi_status field_list(struct walk *w, const u8 *&p, const u8 *end, struct acpi_create_field_info *info);
acpi_status named_node(struct walk *w, const u8 *&p, const u8 *end, u8 type, struct acpi_namespace_node **out);
acpi_status op_field(struct walk *w, u16 op, const u8 *&p, const u8 *end);
acpi_status op_create_field(struct walk *w, u16 op, const u8 *&p, const u8 *end);
acpi_status op_if(struct walk *w, const u8 *&p, const u8 *end);
acpi_status op_while(struct walk *w, const u8 *&p, const u8 *end);
acpi_status op_return(struct walk *w, const u8 *&p, const u8 *end);
acpi_status op_notify(struct walk *w, const u8 *&p, const u8 *end);
acpi_status op_external(const u8 *&p, const u8 *end);
acpi_status exec_term(struct walk *w, const u8 *&p, const u8 *end);
acpi_status exec_list(struct walk *w, const u8 *p, const u8 *end);
acpi_status finish(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object *result,
		struct acpi_operand_object **out);
acpi_status op_binary(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status op_divide(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status op_unary(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status compare(struct acpi_operand_object *a, struct acpi_operand_object *b, int *cmp);
acpi_status op_logical(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
const u8 *bytes_of(struct acpi_operand_object *o, u32 *len);
acpi_status op_concat(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status op_convert(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status op_to_string(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status op_mid(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status op_index(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
bool match_one(u8 op, struct acpi_operand_object *e, u64 v);
acpi_status op_match(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status target_object(struct walk *w, struct target *t, struct acpi_operand_object **obj,
		struct acpi_namespace_node **node);
acpi_status op_size_type(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status op_ref_of(struct walk *w, bool conditional, const u8 *&p, const u8 *end,
		struct acpi_operand_object **out);
acpi_status op_deref(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status op_incdec(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status store_to_data(struct acpi_namespace_node *node, struct acpi_operand_object *v);
acpi_status store_to_node(struct acpi_namespace_node *node, struct acpi_operand_object *v, bool copy);
acpi_status store_to_index(struct acpi_operand_object *ref, struct acpi_operand_object *v);
acpi_status store_to_slot(struct acpi_operand_object **slot, struct acpi_operand_object *v, bool is_arg);
acpi_status store(struct walk *w, struct acpi_operand_object *v, struct target *t, bool copy);
acpi_status op_sync(struct walk *w, u16 op, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status op_load(struct walk *w, const u8 *&p, const u8 *end);
acpi_status op_load_table(struct walk *w, const u8 *&p, const u8 *end, struct acpi_operand_object **out);
acpi_status op_unload(struct walk *w, const u8 *&p, const u8 *end);

} // namespace acpi_ex

extern "C" {
/* Admission and termination of one invocation, on its walk. */
acpi_status acpi_ds_begin_method_execution(struct acpi_namespace_node *method_node,
					   struct acpi_operand_object *obj_desc, struct acpi_ex::walk *walk_state);
void acpi_ds_terminate_control_method(struct acpi_operand_object *method_desc, struct acpi_ex::walk *walk_state);
}
