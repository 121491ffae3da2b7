/* The AML parser's records: one row of facts per opcode, the parse ops
 * that hold a term and its arguments, and the parser's position with its
 * stack of terms whose argument lists are still open. */
#pragma once

#include "internal.h"

/* Opcodes. */
enum : u16 {
	AML_ZERO_OP = 0x00,
	AML_ONE_OP = 0x01,
	AML_ALIAS_OP = 0x06,
	AML_NAME_OP = 0x08,
	AML_BYTE_OP = 0x0a,
	AML_WORD_OP = 0x0b,
	AML_DWORD_OP = 0x0c,
	AML_STRING_OP = 0x0d,
	AML_QWORD_OP = 0x0e,
	AML_SCOPE_OP = 0x10,
	AML_BUFFER_OP = 0x11,
	AML_PACKAGE_OP = 0x12,
	AML_VAR_PACKAGE_OP = 0x13,
	AML_METHOD_OP = 0x14,
	AML_EXTERNAL_OP = 0x15,
	AML_DUAL_NAME_PREFIX = 0x2e,
	AML_MULTI_NAME_PREFIX = 0x2f,
	AML_EXT_OP_PREFIX = 0x5b,
	AML_ROOT_PREFIX = 0x5c,
	AML_PARENT_PREFIX = 0x5e,
	AML_LOCAL0 = 0x60,
	AML_LOCAL7 = 0x67,
	AML_ARG0 = 0x68,
	AML_ARG6 = 0x6e,
	AML_STORE_OP = 0x70,
	AML_REF_OF_OP = 0x71,
	AML_ADD_OP = 0x72,
	AML_CONCAT_OP = 0x73,
	AML_SUBTRACT_OP = 0x74,
	AML_INCREMENT_OP = 0x75,
	AML_DECREMENT_OP = 0x76,
	AML_MULTIPLY_OP = 0x77,
	AML_DIVIDE_OP = 0x78,
	AML_SHIFT_LEFT_OP = 0x79,
	AML_SHIFT_RIGHT_OP = 0x7a,
	AML_AND_OP = 0x7b,
	AML_NAND_OP = 0x7c,
	AML_OR_OP = 0x7d,
	AML_NOR_OP = 0x7e,
	AML_XOR_OP = 0x7f,
	AML_NOT_OP = 0x80,
	AML_FIND_SET_LEFT_BIT_OP = 0x81,
	AML_FIND_SET_RIGHT_BIT_OP = 0x82,
	AML_DEREF_OF_OP = 0x83,
	AML_CONCAT_RES_OP = 0x84,
	AML_MOD_OP = 0x85,
	AML_NOTIFY_OP = 0x86,
	AML_SIZE_OF_OP = 0x87,
	AML_INDEX_OP = 0x88,
	AML_MATCH_OP = 0x89,
	AML_CREATE_DWORD_FIELD_OP = 0x8a,
	AML_CREATE_WORD_FIELD_OP = 0x8b,
	AML_CREATE_BYTE_FIELD_OP = 0x8c,
	AML_CREATE_BIT_FIELD_OP = 0x8d,
	AML_OBJECT_TYPE_OP = 0x8e,
	AML_CREATE_QWORD_FIELD_OP = 0x8f,
	AML_LAND_OP = 0x90,
	AML_LOR_OP = 0x91,
	AML_LNOT_OP = 0x92,
	AML_LEQUAL_OP = 0x93,
	AML_LGREATER_OP = 0x94,
	AML_LLESS_OP = 0x95,
	AML_TO_BUFFER_OP = 0x96,
	AML_TO_DECIMAL_STRING_OP = 0x97,
	AML_TO_HEX_STRING_OP = 0x98,
	AML_TO_INTEGER_OP = 0x99,
	AML_TO_STRING_OP = 0x9c,
	AML_COPY_OBJECT_OP = 0x9d,
	AML_MID_OP = 0x9e,
	AML_CONTINUE_OP = 0x9f,
	AML_IF_OP = 0xa0,
	AML_ELSE_OP = 0xa1,
	AML_WHILE_OP = 0xa2,
	AML_NOOP_OP = 0xa3,
	AML_RETURN_OP = 0xa4,
	AML_BREAK_OP = 0xa5,
	AML_BREAKPOINT_OP = 0xcc,
	AML_ONES_OP = 0xff,
	/* Extended opcodes: 0x5b then the second byte. */
	AML_MUTEX_OP = 0x5b01,
	AML_EVENT_OP = 0x5b02,
	AML_COND_REF_OF_OP = 0x5b12,
	AML_CREATE_FIELD_OP = 0x5b13,
	AML_LOAD_TABLE_OP = 0x5b1f,
	AML_LOAD_OP = 0x5b20,
	AML_STALL_OP = 0x5b21,
	AML_SLEEP_OP = 0x5b22,
	AML_ACQUIRE_OP = 0x5b23,
	AML_SIGNAL_OP = 0x5b24,
	AML_WAIT_OP = 0x5b25,
	AML_RESET_OP = 0x5b26,
	AML_RELEASE_OP = 0x5b27,
	AML_FROM_BCD_OP = 0x5b28,
	AML_TO_BCD_OP = 0x5b29,
	AML_UNLOAD_OP = 0x5b2a,
	AML_REVISION_OP = 0x5b30,
	AML_DEBUG_OP = 0x5b31,
	AML_FATAL_OP = 0x5b32,
	AML_TIMER_OP = 0x5b33,
	AML_REGION_OP = 0x5b80,
	AML_FIELD_OP = 0x5b81,
	AML_DEVICE_OP = 0x5b82,
	AML_PROCESSOR_OP = 0x5b83,
	AML_POWER_RESOURCE_OP = 0x5b84,
	AML_THERMAL_ZONE_OP = 0x5b85,
	AML_INDEX_FIELD_OP = 0x5b86,
	AML_BANK_FIELD_OP = 0x5b87,
	AML_DATA_REGION_OP = 0x5b88,
};

/* Argument kinds read after an opcode, five bits each, first one lowest. */
enum : u8 {
	ARGP_BYTEDATA = 0x01,
	ARGP_BYTELIST = 0x02,
	ARGP_CHARLIST = 0x03,
	ARGP_DATAOBJ = 0x04,
	ARGP_DATAOBJLIST = 0x05,
	ARGP_DWORDDATA = 0x06,
	ARGP_FIELDLIST = 0x07,
	ARGP_NAME = 0x08,
	ARGP_NAMESTRING = 0x09,
	ARGP_OBJLIST = 0x0a,
	ARGP_PKGLENGTH = 0x0b,
	ARGP_SUPERNAME = 0x0c,
	ARGP_TARGET = 0x0d,
	ARGP_TERMARG = 0x0e,
	ARGP_TERMLIST = 0x0f,
	ARGP_WORDDATA = 0x10,
	ARGP_QWORDDATA = 0x11,
	ARGP_SIMPLENAME = 0x12,
	ARGP_NAME_OR_REF = 0x13,
	ARGP_COMMENT = 0x14,
};

/* Property bits of an opcode. */
enum : u16 {
	AML_LOGICAL = 0x0001,
	AML_LOGICAL_NUMERIC = 0x0002,
	AML_MATH = 0x0004,
	AML_CREATE = 0x0008,
	AML_FIELD = 0x0010,
	AML_DEFER = 0x0020,
	AML_NAMED = 0x0040,
	AML_NSNODE = 0x0080,
	AML_NSOPCODE = 0x0100,
	AML_NSOBJECT = 0x0200,
	AML_HAS_RETVAL = 0x0400,
	AML_HAS_TARGET = 0x0800,
	AML_HAS_ARGS = 0x1000,
	AML_CONSTANT = 0x2000,
	AML_NO_OPERAND_RESOLVE = 0x4000,
};

enum : u8 {
	AML_CLASS_EXECUTE,
	AML_CLASS_CREATE,
	AML_CLASS_ARGUMENT,
	AML_CLASS_NAMED_OBJECT,
	AML_CLASS_CONTROL,
	AML_CLASS_ASCII,
	AML_CLASS_PREFIX,
	AML_CLASS_INTERNAL,
	AML_CLASS_RETURN_VALUE,
	AML_CLASS_METHOD_CALL,
	AML_CLASS_UNKNOWN,
};

enum : u8 {
	AML_TYPE_EXEC_0A_0T_1R,
	AML_TYPE_EXEC_1A_0T_0R,
	AML_TYPE_EXEC_1A_0T_1R,
	AML_TYPE_EXEC_1A_1T_0R,
	AML_TYPE_EXEC_1A_1T_1R,
	AML_TYPE_EXEC_2A_0T_0R,
	AML_TYPE_EXEC_2A_0T_1R,
	AML_TYPE_EXEC_2A_1T_1R,
	AML_TYPE_EXEC_2A_2T_1R,
	AML_TYPE_EXEC_3A_0T_0R,
	AML_TYPE_EXEC_3A_1T_1R,
	AML_TYPE_EXEC_6A_0T_1R,
	AML_TYPE_LITERAL,
	AML_TYPE_CONSTANT,
	AML_TYPE_METHOD_ARGUMENT,
	AML_TYPE_LOCAL_VARIABLE,
	AML_TYPE_DATA_TERM,
	AML_TYPE_METHOD_CALL,
	AML_TYPE_CREATE_FIELD,
	AML_TYPE_CREATE_OBJECT,
	AML_TYPE_CONTROL,
	AML_TYPE_NAMED_NO_OBJ,
	AML_TYPE_NAMED_FIELD,
	AML_TYPE_NAMED_SIMPLE,
	AML_TYPE_NAMED_COMPLEX,
	AML_TYPE_RETURN,
	AML_TYPE_UNDEFINED,
	AML_TYPE_BOGUS,
};

/* Opcodes the parser gives the ops it makes itself. */
enum : u16 {
	AML_INT_NAMEPATH_OP = 0x2d,
	AML_INT_NAMEDFIELD_OP = 0x30,
	AML_INT_RESERVEDFIELD_OP = 0x31,
	AML_INT_ACCESSFIELD_OP = 0x32,
	AML_INT_BYTELIST_OP = 0x33,
	AML_INT_METHODCALL_OP = 0x35,
	AML_INT_RETURN_VALUE_OP = 0x36,
	AML_INT_CONNECTION_OP = 0x38,
	AML_INT_EXTACCESSFIELD_OP = 0x39,
};

/* The C++ keyword takes the class field's name. */
struct acpi_opcode_info {
	u32 parse_args;
	u32 runtime_args;
	u16 flags;
	u8 object_type;
	u8 op_class;
	u8 type;
};

extern const struct acpi_opcode_info acpi_gbl_aml_op_info[131];
extern const u8 acpi_gbl_short_op_index[256];
extern const u8 acpi_gbl_long_op_index[137];
extern const u8 acpi_gbl_argument_count[12];

#define ACPI_PARSEOP_GENERIC 0x01
#define ACPI_PARSEOP_NAMED_OBJECT 0x02
#define ACPI_PARSEOP_DEFERRED 0x04
#define ACPI_PARSEOP_BYTELIST 0x08
#define ACPI_PARSEOP_IN_STACK 0x10
#define ACPI_PARSEOP_TARGET 0x20
#define ACPI_DESC_TYPE_PARSER 13
#define ACPI_DESC_TYPE_STATE_RPSCOPE 6
#define ACPI_DESC_TYPE_STATE_PSCOPE 7

union acpi_parse_object;

union acpi_parse_value {
	u64 integer;
	u32 size;
	char *string;
	u8 *buffer;
	char *name;
	union acpi_parse_object *arg;
};

#define ACPI_PARSE_COMMON                                                                                    \
	union acpi_parse_object *parent;                                                                     \
	u8 descriptor_type;                                                                                  \
	u8 flags;                                                                                            \
	u16 aml_opcode;                                                                                      \
	u8 *aml;                                                                                             \
	union acpi_parse_object *next;                                                                       \
	struct acpi_namespace_node *node;                                                                    \
	union acpi_parse_value value;                                                                        \
	u8 arg_list_length;

struct acpi_parse_obj_common {
	ACPI_PARSE_COMMON
};

struct acpi_parse_obj_named {
	ACPI_PARSE_COMMON
	char *path;
	u8 *data;
	u32 length;
	u32 name;
};

union acpi_parse_object {
	struct acpi_parse_obj_common common;
	struct acpi_parse_obj_named named;
};

/* One open term: the kinds of argument still to read and where they end. */
struct acpi_pscope_state {
	struct acpi_pscope_state *next;
	u8 descriptor_type;
	u32 arg_count;
	union acpi_parse_object *op;
	u8 *arg_end;
	u8 *pkg_end;
	u32 arg_list;
};

struct acpi_parse_state {
	u8 *aml_start;
	u8 *aml;
	u8 *aml_end;
	u8 *pkg_start;
	u8 *pkg_end;
	union acpi_parse_object *start_op;
	struct acpi_namespace_node *start_node;
	struct acpi_pscope_state *scope;
	union acpi_parse_object *start_scope;
	u32 aml_size;
};

#define ACPI_VAR_ARGS 0xffffffffU
/* "\\___" as a name segment. */
#define ACPI_ROOT_NAME 0x5f5f5f5cU
/* The kind of argument to read now, and the list after it. */
#define GET_CURRENT_ARG_TYPE(list) ((list) & 0x1f)
#define INCREMENT_ARG_LIST(list) ((list) >>= 5)

/* The last Scope op made, for debugging. */
extern union acpi_parse_object *acpi_gbl_current_scope;

const struct acpi_opcode_info *acpi_ps_get_opcode_info(u16 opcode);
const char *acpi_ps_get_opcode_name(u16 opcode);
u8 acpi_ps_get_argument_count(u32 op_type);
u16 acpi_ps_peek_opcode(struct acpi_parse_state *parser_state);
u32 acpi_ps_get_opcode_size(u32 opcode);
bool acpi_ps_is_leading_char(u32 c);

union acpi_parse_object *acpi_ps_alloc_op(u16 opcode, u8 *aml);
void acpi_ps_init_op(union acpi_parse_object *op, u16 opcode);
void acpi_ps_free_op(union acpi_parse_object *op);
union acpi_parse_object *acpi_ps_create_scope_op(u8 *aml);
u32 acpi_ps_get_name(union acpi_parse_object *op);
void acpi_ps_set_name(union acpi_parse_object *op, u32 name);
union acpi_parse_object *acpi_ps_get_arg(union acpi_parse_object *op, u32 argn);
void acpi_ps_append_arg(union acpi_parse_object *op, union acpi_parse_object *arg);
union acpi_parse_object *acpi_ps_get_depth_next(union acpi_parse_object *origin, union acpi_parse_object *op);
void acpi_ps_delete_parse_tree(union acpi_parse_object *subtree_root);

acpi_status acpi_ps_init_scope(struct acpi_parse_state *parser_state, union acpi_parse_object *root_op);
acpi_status acpi_ps_push_scope(struct acpi_parse_state *parser_state, union acpi_parse_object *op,
			       u32 remaining_args, u32 arg_count);
void acpi_ps_pop_scope(struct acpi_parse_state *parser_state, union acpi_parse_object **op, u32 *arg_list,
		       u32 *arg_count);
union acpi_parse_object *acpi_ps_get_parent_scope(struct acpi_parse_state *parser_state);
bool acpi_ps_has_completed_scope(struct acpi_parse_state *parser_state);
void acpi_ps_cleanup_scope(struct acpi_parse_state *parser_state);

u32 acpi_ps_get_next_package_length(struct acpi_parse_state *parser_state);
u8 *acpi_ps_get_next_package_end(struct acpi_parse_state *parser_state);
char *acpi_ps_get_next_namestring(struct acpi_parse_state *parser_state);
void acpi_ps_get_next_simple_arg(struct acpi_parse_state *parser_state, u32 arg_type, union acpi_parse_object *arg);
