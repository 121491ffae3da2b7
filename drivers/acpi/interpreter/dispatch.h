/* The walk-state parser: one walk state per parse or run of an AML
 * block, with its operand, result and namespace scope stacks; the parse
 * loop that builds parse ops and hands each to the pass's callbacks; and
 * the load passes that enter a block's names. Caller holds the
 * interpreter mutex. */
#pragma once

#include "parser.h"

/* Tags that tell descriptors apart at run time: 8 and 9 are the two kinds of record in union
   acpi_walk_generic_state, 12 is a walk state. */
#define ACPI_DESC_TYPE_STATE_WSCOPE 8
#define ACPI_DESC_TYPE_STATE_RESULT 9
#define ACPI_DESC_TYPE_WALK 12

/* Values of walk_type. A restarted walk is a caller that was suspended for a method call and goes
   on after it. */
#define ACPI_WALK_METHOD 0x01
#define ACPI_WALK_METHOD_RESTART 0x02

/* Parse flags of a walk. */
#define ACPI_PARSE_DELETE_TREE 0x0001
/* The mode is a two-bit number, not two flags: mask first, then compare. ACPI_PARSE_EXECUTE (0x30)
   contains the bit of ACPI_PARSE_LOAD_PASS1 (0x10), so testing that bit alone would take an
   execute walk for a load pass. */
#define ACPI_PARSE_MODE_MASK 0x0030
#define ACPI_PARSE_LOAD_PASS1 0x0010
#define ACPI_PARSE_EXECUTE 0x0030
/* This and the next two are single bits outside the mode mask, so they can be combined with any
   mode. */
#define ACPI_PARSE_DEFERRED_OP 0x0100
#define ACPI_PARSE_DISASSEMBLE 0x0200
#define ACPI_PARSE_MODULE_LEVEL 0x0400

#define ACPI_IMODE_LOAD_PASS2 2
/* The ACPI_NS_ values are separate bits to be combined in the flags argument of acpi_ns_lookup and
   acpi_ns_search_and_enter. */
#define ACPI_NS_DONT_OPEN_SCOPE 0x02
#define ACPI_NS_TEMPORARY 0x40
#define ACPI_NS_OVERRIDE_IF_FOUND 0x80
#define ACPI_NS_PREFIX_IS_SCOPE 0x10
/* Lies above the low byte, so the flags have to travel as a u32; a u8 would silently drop this
   one. */
#define ACPI_NS_PREFIX_MUST_EXIST 0x200
/* The node was named by an External and is not yet defined. */
#define ANOBJ_IS_EXTERNAL 0x08

#define ACPI_OBJ_NUM_OPERANDS 8
/* A walk's method data: Arg0-Arg6 and Local0-Local7, each a node of its
 * own whose attached object is the value. */
#define ACPI_METHOD_MAX_ARG 6
/* Like the argument limit, the highest index and not a count: 7 means eight locals and 6 means
   seven arguments. Arrays therefore add one and loops include the limit. */
#define ACPI_METHOD_MAX_LOCAL 7
#define ACPI_REFCLASS_MAX 6
#define ANOBJ_METHOD_ARG 0x04
/* The same bit as ANOBJ_IS_EXTERNAL, so it means a local only on a node known to belong to a
   walk's method data. */
#define ANOBJ_METHOD_LOCAL 0x08
/* The result stack grows by whole frames of this many values; nine values take two frames. */
#define ACPI_RESULTS_FRAME_OBJ_NUM 8
/* Bounded by the u8 counters result_size and result_count. 31 frames hold 248 values; a 32nd would
   make the size 256, which a u8 cannot hold. */
#define ACPI_RESULTS_OBJ_NUM_MAX 255
/* A state of the walk's control_state: the condition of an If or While is being evaluated, and its
   value will decide whether the body runs. */
#define ACPI_CONTROL_PREDICATE_EXECUTING 0xc2

/* Passes of a walk. */
#define ACPI_DS_PARSE_ONLY 0
/* The load passes run in order over the same table, and the second makes sense only once the first
   has succeeded, since it works on the names entered there. */
#define ACPI_DS_LOAD_PASS1 1
#define ACPI_DS_LOAD_PASS2 2
#define ACPI_DS_EXECUTE 3

struct acpi_walk_state;
/* Called when an op is begun. It gets the address of the op pointer because the callback may
   itself supply the op, as the load passes do for named ones. */
typedef acpi_status (*acpi_parse_downwards)(struct acpi_walk_state *walk_state, union acpi_parse_object **out_op);
/* Called when an op and its arguments are complete; the op is found in the walk state. */
typedef acpi_status (*acpi_parse_upwards)(struct acpi_walk_state *walk_state);

/* One namespace scope of a walk: the node, its type in the common value. */
struct acpi_scope_state {
	struct acpi_common_state common;
	struct acpi_namespace_node *node;
};

/* One frame of the result stack. */
struct acpi_result_values {
	struct acpi_common_state common;
	struct acpi_operand_object *obj_desc[ACPI_RESULTS_FRAME_OBJ_NUM];
};

/* The scope and result records share the generic states' allocator
 * with a size of their own; each starts with the common header. */
union acpi_walk_generic_state {
	/* Can be read before it is known which of the other two members the record holds. */
	struct acpi_common_state common;
	struct acpi_scope_state scope;
	struct acpi_result_values results;
};

/* Everything one parse or run needs to stop and go on later. The parse loop advances parser_state
   and calls the two callbacks. On the execute pass finished terms leave values on results, which
   become operands of the enclosing op. A method call suspends this state and runs another one
   above it, so nothing about a walk may be kept in C locals across a call. */
struct acpi_walk_state {
	/* The walk below this one on its thread: for a called method, its caller. */
	struct acpi_walk_state *next;
	u8 descriptor_type;
	u8 walk_type;
	/* Sixteen bits because extended opcodes include their 0x5b prefix: Sleep is 0x5b22 and Wait
	   0x5b25. */
	u16 opcode;
	u8 next_op_info;
	/* How many entries of operands are in use. It has to agree with the array, as clearing and
	   popping go by it. */
	u8 num_operands;
	u8 operand_index;
	/* Marks the names this walk enters, so that they can be found and removed together when their
	   table or method goes. */
	u16 owner_id;
	/* The outcome of the latest condition, which tells a following Else whether its If already
	   ran. */
	u8 last_predicate;
	u8 current_result;
	u8 return_used;
	u8 scope_depth;
	u8 pass_number;
	u8 namespace_override;
	/* Capacity of the result stack, against result_count values in use: with nine values the size
	   is 16 and the count 9. The count may not exceed the size. */
	u8 result_size;
	u8 result_count;
	u8 *aml;
	u32 arg_types;
	u32 method_breakpoint;
	u32 user_breakpoint;
	u32 parse_flags;
	struct acpi_parse_state parser_state;
	u32 prev_arg_types;
	u32 arg_count;
	u16 method_nesting_depth;
	u8 method_is_nested;
	/* One slot more than the limit, leaving room for a null end marker after eight operands. A
	   slot may hold a node instead of an operand object, so its descriptor type has to be checked
	   before use. */
	struct acpi_operand_object *operands[ACPI_OBJ_NUM_OPERANDS + 1];
	struct acpi_operand_object **params;
	u8 *aml_last_while;
	/* The address of the outside caller's pointer, through which a method's value leaves the
	   interpreter when no AML caller is waiting for it. */
	struct acpi_operand_object **caller_return_desc;
	union acpi_generic_state *control_state;
	struct acpi_namespace_node *deferred_node;
	/* The latest value computed, kept for a method that ends without a Return. The walk holds a
	   reference to it, to be dropped when a newer value replaces it or the walk ends. */
	struct acpi_operand_object *implicit_return_obj;
	struct acpi_namespace_node *method_call_node;
	union acpi_parse_object *method_call_op;
	struct acpi_operand_object *method_desc;
	struct acpi_namespace_node *method_node;
	char *method_pathname;
	union acpi_parse_object *op;
	const struct acpi_opcode_info *op_info;
	union acpi_parse_object *origin;
	struct acpi_operand_object *result_obj;
	/* The newest frame of the result stack; older frames hang below it. */
	union acpi_walk_generic_state *results;
	struct acpi_operand_object *return_desc;
	/* The innermost open scope, where the search for a relative name starts. */
	union acpi_walk_generic_state *scope_info;
	union acpi_parse_object *prev_op;
	union acpi_parse_object *next_op;
	struct acpi_thread_state *thread;
	/* These nodes are part of the walk state itself, not allocated one by one. Pointers to them,
	   as acpi_ds_method_data_get_node returns, end with the walk, and the state may not be moved
	   or copied meanwhile. */
	struct acpi_namespace_node arguments[ACPI_METHOD_MAX_ARG + 1];
	struct acpi_namespace_node local_variables[ACPI_METHOD_MAX_LOCAL + 1];
	/* This pair is what makes one parse loop serve loading and execution: acpi_ds_init_callbacks
	   chooses it from the pass number. */
	acpi_parse_downwards descending_callback;
	acpi_parse_upwards ascending_callback;
};

/* A namespace error naming an AML name string in its external form,
 * from the walk's scope. */
void acpi_ds_name_error(const char *module_name, u32 line, struct acpi_walk_state *walk_state, const char *internal,
			acpi_status status);
acpi_status acpi_ds_operand_integer(struct acpi_walk_state *walk_state, union acpi_parse_object *op, u64 *value);
/* Where a created field lies in a buffer of buffer_length bytes, and how
 * it is moved; name is for the messages. */
acpi_status acpi_ds_buffer_field_layout(u16 opcode, u64 offset, u64 length, u32 buffer_length, const char *name,
					u32 *bit_offset, u32 *bit_count, u8 *access);

extern "C" {

extern u32 acpi_gbl_ns_lookup_count;
extern bool acpi_gbl_runtime_namespace_override;
extern struct acpi_thread_state *acpi_gbl_current_walk_list;

/* Walk states and their stacks. */
struct acpi_walk_state *acpi_ds_create_walk_state(u16 owner_id, union acpi_parse_object *origin,
						  struct acpi_operand_object *method_desc,
						  struct acpi_thread_state *thread);
/* Prepares a created walk before acpi_ps_parse_aml: sets the AML bounds from the start and length,
   and the callbacks from the pass number. */
acpi_status acpi_ds_init_aml_walk(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
				  struct acpi_namespace_node *method_node, u8 *aml_start, u32 aml_length,
				  struct acpi_evaluate_info *info, u8 pass_number);
void acpi_ds_delete_walk_state(struct acpi_walk_state *walk_state);
/* Puts a walk on top of its thread's list. A called method's walk goes above its caller's, so
   popping the callee makes the caller current again. */
void acpi_ds_push_walk_state(struct acpi_walk_state *walk_state, struct acpi_thread_state *thread);
struct acpi_walk_state *acpi_ds_pop_walk_state(struct acpi_thread_state *thread);
struct acpi_walk_state *acpi_ds_get_current_walk_state(struct acpi_thread_state *thread);
/* Hands a term's value to the op around it. In Add (Add (1, 2), 3) the inner Add pushes 3, and the
   outer one pops it as its first operand. */
acpi_status acpi_ds_result_push(struct acpi_operand_object *object, struct acpi_walk_state *walk_state);
acpi_status acpi_ds_result_pop(struct acpi_operand_object **object, struct acpi_walk_state *walk_state);
/* Releases every value left on the result stack: those of terms a failure
 * abandoned, which nothing will pop. */
void acpi_ds_result_release_all(struct acpi_walk_state *walk_state);
/* Takes a void pointer because a slot accepts either an operand object or a namespace node. */
acpi_status acpi_ds_obj_stack_push(void *object, struct acpi_walk_state *walk_state);
/* Empties the slots without releasing what they held; for operands whose references have passed
   elsewhere. acpi_ds_obj_stack_pop_and_delete also drops the references. */
acpi_status acpi_ds_obj_stack_pop(u32 pop_count, struct acpi_walk_state *walk_state);
void acpi_ds_obj_stack_pop_and_delete(u32 pop_count, struct acpi_walk_state *walk_state);
acpi_status acpi_ds_scope_stack_push(struct acpi_namespace_node *node, u8 type, struct acpi_walk_state *walk_state);
acpi_status acpi_ds_scope_stack_pop(struct acpi_walk_state *walk_state);
void acpi_ds_scope_stack_clear(struct acpi_walk_state *walk_state);
/* Decided from the parent op: a value nobody consumes, as that of an Add standing alone in a
   method body, is unused. */
bool acpi_ds_is_result_used(union acpi_parse_object *op, struct acpi_walk_state *walk_state);
/* An unused value has to leave the result stack as well as being released, or the next op would
   pop it as its own operand. */
void acpi_ds_delete_result_if_not_used(union acpi_parse_object *op, struct acpi_operand_object *result_obj,
				       struct acpi_walk_state *walk_state);
void acpi_ds_clear_operands(struct acpi_walk_state *walk_state);
acpi_status acpi_ds_create_operand(struct acpi_walk_state *walk_state, union acpi_parse_object *arg, u32 arg_index);
acpi_status acpi_ds_create_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *first_arg);
/* add_reference says whether the walk must take a reference of its own, or takes over one the
   caller already has. */
bool acpi_ds_do_implicit_return(struct acpi_operand_object *return_desc, struct acpi_walk_state *walk_state,
				bool add_reference);
void acpi_ds_clear_implicit_return(struct acpi_walk_state *walk_state);

/* Names looked up or entered from a walk. */
acpi_status acpi_ns_lookup(union acpi_walk_generic_state *scope_info, char *pathname, u8 type, u8 interpreter_mode,
			   u32 flags, struct acpi_walk_state *walk_state, struct acpi_namespace_node **return_node);
/* Handles one four-character segment, packed in a u32, within a single scope. acpi_ns_lookup
   splits a path and comes here for each segment: for \_SB_.FZS_ first _SB_ in the root, then FZS_
   below it. */
acpi_status acpi_ns_search_and_enter(u32 target_name, struct acpi_walk_state *walk_state,
				     struct acpi_namespace_node *node, u8 interpreter_mode, u8 type, u32 flags,
				     struct acpi_namespace_node **return_node);

/* The parse loop. */
acpi_status acpi_ps_get_next_namepath(struct acpi_walk_state *walk_state, struct acpi_parse_state *parser_state,
				      union acpi_parse_object *arg, bool possible_method_call);
acpi_status acpi_ps_get_next_arg(struct acpi_walk_state *walk_state, struct acpi_parse_state *parser_state,
				 u32 arg_type, union acpi_parse_object **return_arg);
acpi_status acpi_ps_create_op(struct acpi_walk_state *walk_state, u8 *aml_op_start, union acpi_parse_object **new_op);
/* A named op cannot be made until its name is parsed. Arguments that precede the name gather on
   unnamed_op and move to the real op. */
acpi_status acpi_ps_build_named_op(struct acpi_walk_state *walk_state, u8 *aml_op_start,
				   union acpi_parse_object *unnamed_op, union acpi_parse_object **op);
acpi_status acpi_ps_complete_this_op(struct acpi_walk_state *walk_state, union acpi_parse_object *op);
acpi_status acpi_ps_complete_op(struct acpi_walk_state *walk_state, union acpi_parse_object **op, acpi_status status);
/* Reached at the end of the AML: closes the ops still open, innermost first, so that each gets its
   ascending callback. */
acpi_status acpi_ps_complete_final_op(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
				      acpi_status status);
/* Turns a callback's control status into a parser position; a false If condition, for instance,
   moves the position to the end of the If's package, past its body. */
acpi_status acpi_ps_next_parse_state(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
				     acpi_status callback_status);
acpi_status acpi_ps_parse_loop(struct acpi_walk_state *walk_state);
/* Runs the parse loop on the thread's current walk. When that walk calls a method, it continues
   with the callee's walk and later resumes the caller, so nested AML calls do not nest on the C
   stack. */
acpi_status acpi_ps_parse_aml(struct acpi_walk_state *walk_state);

/* The load passes. */
acpi_status acpi_ds_init_callbacks(struct acpi_walk_state *walk_state, u32 pass_number);
acpi_status acpi_ds_load1_begin_op(struct acpi_walk_state *walk_state, union acpi_parse_object **out_op);
acpi_status acpi_ds_load1_end_op(struct acpi_walk_state *walk_state);
acpi_status acpi_ds_load2_begin_op(struct acpi_walk_state *walk_state, union acpi_parse_object **out_op);
acpi_status acpi_ds_load2_end_op(struct acpi_walk_state *walk_state);
acpi_status acpi_ds_init_field_objects(union acpi_parse_object *op, struct acpi_walk_state *walk_state);
acpi_status acpi_ex_create_method(u8 *aml_start, u32 aml_length, struct acpi_walk_state *walk_state);
/* The address and length operands may depend on values not yet known at load time, so their AML is
   recorded here and evaluated later through acpi_ds_get_region_arguments. */
acpi_status acpi_ex_create_region(u8 *aml_start, u32 aml_length, u8 space_id, struct acpi_walk_state *walk_state);
acpi_status acpi_ex_create_mutex(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_create_event(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_create_processor(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_create_power_resource(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_create_alias(struct acpi_walk_state *walk_state);
/* One pass over an installed table. A full load calls it with 1 and then, if that succeeded, with
   2 for the same table index. */
acpi_status acpi_ns_one_complete_parse(u32 pass_number, u32 table_index, struct acpi_namespace_node *start_node);

/* Name strings from AML, in the bounded form: aml_end is where the
 * block ends, and nothing at or past it is read. */
char *acpi_ex_allocate_name_string(u32 prefix_count, u32 num_name_segs);
/* Moves *in_aml_address past what it read, so the segments of a path can be read by repeated
   calls. */
acpi_status acpi_ex_name_segment(u8 **in_aml_address, u8 *aml_end, char *name_string);
/* The length returned counts the AML bytes consumed, not the characters of the string, so the
   caller can step over the name: a root prefix and one segment take 5 bytes. */
acpi_status acpi_ex_get_name_string(u8 data_type, u8 *in_aml_address, u8 *aml_end, char **out_name_string,
				    u32 *out_name_length);

/* Data objects from ops. */
acpi_status acpi_ds_init_object_from_op(struct acpi_walk_state *walk_state, union acpi_parse_object *op, u16 opcode,
					struct acpi_operand_object **ret_obj_desc);
acpi_status acpi_ds_build_internal_object(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
					  struct acpi_operand_object **obj_desc_ptr);
acpi_status acpi_ds_build_internal_buffer_obj(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
					      u32 buffer_length, struct acpi_operand_object **obj_desc_ptr);
acpi_status acpi_ds_build_internal_package_obj(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
					       u32 element_count, struct acpi_operand_object **obj_desc_ptr);
acpi_status acpi_ds_create_node(struct acpi_walk_state *walk_state, struct acpi_namespace_node *node,
				union acpi_parse_object *op);
/* Runs a stored piece of AML on a walk of its own, for operands whose evaluation was put off at
   declaration. */
acpi_status acpi_ds_execute_arguments(struct acpi_namespace_node *node, struct acpi_namespace_node *scope_node,
				      u32 aml_length, u8 *aml_start);
acpi_status acpi_ds_get_region_arguments(struct acpi_operand_object *obj_desc);
acpi_status acpi_ds_eval_region_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *op);
acpi_status acpi_ds_eval_table_region_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *op);
acpi_status acpi_ds_eval_data_object_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *op,
					      struct acpi_operand_object *obj_desc);

/* Field declarations. */
acpi_status acpi_ds_get_field_names(struct acpi_create_field_info *info, struct acpi_walk_state *walk_state,
				    union acpi_parse_object *arg);
acpi_status acpi_ds_create_field(union acpi_parse_object *op, struct acpi_namespace_node *region_node,
				 struct acpi_walk_state *walk_state);
acpi_status acpi_ds_create_index_field(union acpi_parse_object *op, struct acpi_namespace_node *region_node,
				       struct acpi_walk_state *walk_state);
acpi_status acpi_ds_create_bank_field(union acpi_parse_object *op, struct acpi_namespace_node *region_node,
				      struct acpi_walk_state *walk_state);
acpi_status acpi_ds_eval_bank_field_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *op);
acpi_status acpi_ds_create_buffer_field(union acpi_parse_object *op, struct acpi_walk_state *walk_state);
acpi_status acpi_ds_eval_buffer_field_operands(struct acpi_walk_state *walk_state, union acpi_parse_object *op);
/* length_desc matters to CreateField; the other operators have their width in the opcode. Offsets
   are in bits for CreateField and CreateBitField and in bytes for the rest, so CreateWordField at
   offset 3 starts at bit 24. */
acpi_status acpi_ds_init_buffer_field(u16 aml_opcode, struct acpi_operand_object *obj_desc,
				      struct acpi_operand_object *buffer_desc, struct acpi_operand_object *offset_desc,
				      struct acpi_operand_object *length_desc, struct acpi_operand_object *result_desc);

/* Method data: kind ACPI_REFCLASS_LOCAL or ACPI_REFCLASS_ARG. */
void acpi_ds_method_data_init(struct acpi_walk_state *walk_state);
acpi_status acpi_ds_method_data_init_args(struct acpi_operand_object **params, u32 max_param_count,
					  struct acpi_walk_state *walk_state);
/* Releases the values attached to the arguments and locals; the nodes themselves go with the walk
   state. */
void acpi_ds_method_data_delete_all(struct acpi_walk_state *walk_state);
acpi_status acpi_ds_method_data_get_node(u8 type, u32 index, struct acpi_walk_state *walk_state,
					 struct acpi_namespace_node **node);
acpi_status acpi_ds_method_data_get_value(u8 type, u32 index, struct acpi_walk_state *walk_state,
					  struct acpi_operand_object **dest_desc);
/* Storing to an argument that holds a reference writes through to the object referred to, whereas
   a local is simply replaced. */
acpi_status acpi_ds_store_object_to_local(u8 type, u32 index, struct acpi_operand_object *obj_desc,
					  struct acpi_walk_state *walk_state);

/* The execute pass and method calls on walks. */
extern acpi_status (*const acpi_gbl_op_type_dispatch[12])(struct acpi_walk_state *walk_state);
acpi_status acpi_ds_exec_begin_op(struct acpi_walk_state *walk_state, union acpi_parse_object **out_op);
/* Where an operator takes effect: the completed arguments become operands and are resolved to
   values, the handler is chosen from acpi_gbl_op_type_dispatch, and its result is pushed for the
   parent op. */
acpi_status acpi_ds_exec_end_op(struct acpi_walk_state *walk_state);
acpi_status acpi_ds_exec_begin_control_op(struct acpi_walk_state *walk_state, union acpi_parse_object *op);
acpi_status acpi_ds_exec_end_control_op(struct acpi_walk_state *walk_state, union acpi_parse_object *op);
acpi_status acpi_ds_get_predicate_value(struct acpi_walk_state *walk_state, struct acpi_operand_object *result_obj);
acpi_status acpi_ds_evaluate_name_path(struct acpi_walk_state *walk_state);
acpi_status acpi_ds_resolve_operands(struct acpi_walk_state *walk_state);
/* Turns the caller's collected operands into the parameters of a new walk and puts that walk on
   the thread, leaving the caller suspended. */
acpi_status acpi_ds_call_control_method(struct acpi_thread_state *thread, struct acpi_walk_state *this_walk_state,
					union acpi_parse_object *op);
/* Gives the callee's value to the suspended caller through its result stack, so a method call
   yields its value like any other operator. */
acpi_status acpi_ds_restart_control_method(struct acpi_walk_state *walk_state,
					   struct acpi_operand_object *return_desc);
acpi_status acpi_ds_execute_table_on_walk(const u8 *aml, u32 length, struct acpi_namespace_node *start, u16 owner_id);
/* One term at aml, never read at or past end, evaluated in scope on a
 * walk of its own; its value, if any, in *out. Caller holds the
 * interpreter. */
acpi_status acpi_ds_eval_term_on_walk(struct acpi_namespace_node *scope, const u8 *aml, const u8 *end,
				      struct acpi_operand_object **out);
acpi_status acpi_ds_execute_method_on_walk(struct acpi_namespace_node *node, struct acpi_operand_object **params,
					   u32 param_count, struct acpi_thread_state *thread,
					   struct acpi_operand_object **return_object);
/* Admission and end of one invocation on a thread, for either executor. */
acpi_status acpi_ds_begin_method_execution(struct acpi_namespace_node *method_node,
					   struct acpi_operand_object *obj_desc, struct acpi_walk_state *walk_state);
void acpi_ds_terminate_control_method(struct acpi_operand_object *method_desc, struct acpi_walk_state *walk_state);
/* Each successful admission needs one acpi_ds_leave_method on the same thread, on failure paths
   too; otherwise a serialized method's mutex stays held and its thread count stays too high. */
acpi_status acpi_ds_admit_method(struct acpi_namespace_node *method_node, struct acpi_operand_object *obj_desc,
				 struct acpi_thread_state *thread, void *trace_walk);
void acpi_ds_leave_method(struct acpi_namespace_node *method_node, struct acpi_operand_object *method_desc,
			  struct acpi_thread_state *thread, void *trace_walk);

/* Operand resolution: a stack slot holds an operand object or a node. */
acpi_status acpi_ex_resolve_operands(u16 opcode, struct acpi_operand_object **stack_ptr,
				     struct acpi_walk_state *walk_state);
acpi_status acpi_ex_check_object_type(u32 type_needed, u32 this_type, void *object);
/* Replaces *stack_ptr with the value it stands for, so a copy of the old pointer must not be used
   afterwards. */
acpi_status acpi_ex_resolve_to_value(struct acpi_operand_object **stack_ptr, struct acpi_walk_state *walk_state);
/* Follows a chain of references to the object at its end, where acpi_ex_resolve_to_value serves a
   single operand slot. */
acpi_status acpi_ex_resolve_multiple(struct acpi_walk_state *walk_state, struct acpi_operand_object *operand,
				     u8 *return_type, struct acpi_operand_object **return_desc);

/* Store and the conversions for a target. */
acpi_status acpi_ex_store(struct acpi_operand_object *source_desc, struct acpi_operand_object *dest_desc,
			  struct acpi_walk_state *walk_state);
/* The named objects a store may not overwrite: only CopyObject replaces
 * them. */
static inline bool acpi_ex_node_refuses_store(u8 type)
{
	switch (type) {
	case ACPI_TYPE_DEVICE:
	case ACPI_TYPE_EVENT:
	case ACPI_TYPE_MUTEX:
	case ACPI_TYPE_REGION:
	case ACPI_TYPE_POWER:
	case ACPI_TYPE_PROCESSOR:
	case ACPI_TYPE_THERMAL:
		return true;
	/* Any type not listed is left to the store itself, which converts the value or reports an
	   error. */
	default:
		return false;
	}
}

/* With implicit_conversion the value takes on the node's present type: a Buffer of 0x34, 0x12
   stored in an Integer becomes 0x1234. Without it, as for CopyObject, the node takes the source's
   type. */
acpi_status acpi_ex_store_object_to_node(struct acpi_operand_object *source_desc, struct acpi_namespace_node *node,
					 struct acpi_walk_state *walk_state, u8 implicit_conversion);
/* Element index (below the count) of package becomes value, whose
 * reference passes to the package, or is released when refused. */
acpi_status acpi_ex_set_package_element(struct acpi_operand_object *package, u32 index,
					struct acpi_operand_object *value);
acpi_status acpi_ex_resolve_object(struct acpi_operand_object **source_desc_ptr, u8 target_type,
				   struct acpi_walk_state *walk_state);
/* *new_desc may be a different object from dest_desc, so the caller has to attach what comes back
   rather than assume the target changed in place. */
acpi_status acpi_ex_store_object_to_object(struct acpi_operand_object *source_desc,
					   struct acpi_operand_object *dest_desc,
					   struct acpi_operand_object **new_desc, struct acpi_walk_state *walk_state);
acpi_status acpi_ex_store_buffer_to_buffer(struct acpi_operand_object *source_desc,
					   struct acpi_operand_object *target_desc);
acpi_status acpi_ex_store_string_to_string(struct acpi_operand_object *source_desc,
					   struct acpi_operand_object *target_desc);
/* When no conversion is needed the result can be the source object itself. Compare the two before
   releasing the result, or the source loses a reference. */
acpi_status acpi_ex_convert_to_target_type(u8 destination_type, struct acpi_operand_object *source_desc,
					   struct acpi_operand_object **result_desc, struct acpi_walk_state *walk_state);

/* The operators by class, on the walk's operand stack. */
acpi_status acpi_ex_opcode_0A_0T_1R(struct acpi_walk_state *walk_state);
/* The digits count arguments, targets and results: Add, with two arguments, one target and a
   value, is 2A_1T_1R, and Divide, which stores both remainder and quotient, is 2A_2T_1R. */
acpi_status acpi_ex_opcode_1A_0T_1R(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_opcode_1A_1T_1R(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_opcode_2A_0T_1R(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_opcode_2A_1T_1R(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_opcode_2A_2T_1R(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_opcode_3A_0T_0R(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_opcode_1A_0T_0R(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_opcode_2A_0T_0R(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_opcode_3A_1T_1R(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_opcode_6A_0T_1R(struct acpi_walk_state *walk_state);
acpi_status acpi_ex_get_object_reference(struct acpi_operand_object *obj_desc,
					 struct acpi_operand_object **return_desc, struct acpi_walk_state *walk_state);
/* The first operand decides the type of the result and the second is converted to it, so swapping
   them can change the type as well as the order. */
acpi_status acpi_ex_do_concatenate(struct acpi_operand_object *operand0, struct acpi_operand_object *operand1,
				   struct acpi_operand_object **actual_return_desc, struct acpi_walk_state *walk_state);
acpi_status acpi_ex_convert_to_object_type_string(struct acpi_operand_object *obj_desc,
						  struct acpi_operand_object **result_desc);
/* Tests one element of the package against one condition. Match has two conditions that must both
   hold, so an element takes up to two calls. */
u8 acpi_ex_do_match(u32 match_op, struct acpi_operand_object *package_obj, struct acpi_operand_object *match_obj);


}
