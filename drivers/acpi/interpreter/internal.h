/* The interpreter's own records: operand objects, namespace nodes and the
 * state of one method's execution, shared by the files of this directory
 * and its host tests only.
 *
 * Locking: one interpreter mutex (acpi_ex_enter_interpreter) serialises
 * all AML execution, namespace changes and handler tables; the public
 * entry points take it, the internal acpi_ns_ and acpi_ex_ functions
 * expect it held. */
#pragma once

#include <korvu/acpi/interpreter.h>
#include <korvu/spinlock.h>
#include <arch/io.h>

/* One access of width bits (8, 16, 32 or 64) to mapped memory, and of
 * 8, 16 or 32 bits to an I/O port: the region handlers and the hardware
 * registers reach both spaces the same way. */
static inline u64 acpi_mem_read_width(const volatile void *va, u32 width)
{
	return width == 8 ? readb(va) : width == 16 ? readw(va) : width == 32 ? readl(va) : readq(va);
}

static inline void acpi_mem_write_width(volatile void *va, u32 width, u64 value)
{
	if (width == 8)
		writeb((u8)value, va);
	else if (width == 16)
		writew((u16)value, va);
	else if (width == 32)
		writel((u32)value, va);
	else
		writeq(value, va);
}

static inline u32 acpi_port_read_width(u16 port, u32 width)
{
	return width == 8 ? inb(port) : width == 16 ? inw(port) : inl(port);
}

static inline void acpi_port_write_width(u16 port, u32 width, u32 value)
{
	if (width == 8)
		outb((u8)value, port);
	else if (width == 16)
		outw((u16)value, port);
	else
		outl(value, port);
}

/* Descriptor types: the byte that tells a node from an object. */
#define ACPI_DESC_TYPE_OPERAND 14
#define ACPI_DESC_TYPE_NAMED 15

/* Object types beyond the caller-visible ones. */
#define ACPI_TYPE_FIELD_UNIT 5
#define ACPI_TYPE_DEVICE 6
#define ACPI_TYPE_EVENT 7
#define ACPI_TYPE_METHOD 8
#define ACPI_TYPE_MUTEX 9
#define ACPI_TYPE_REGION 10
#define ACPI_TYPE_POWER 11
#define ACPI_TYPE_PROCESSOR 12
#define ACPI_TYPE_THERMAL 13
#define ACPI_TYPE_BUFFER_FIELD 14
#define ACPI_TYPE_DDB_HANDLE 15
#define ACPI_TYPE_DEBUG_OBJECT 16
#define ACPI_TYPE_EXTERNAL_MAX 16
#define ACPI_TYPE_LOCAL_REGION_FIELD 17
#define ACPI_TYPE_LOCAL_BANK_FIELD 18
#define ACPI_TYPE_LOCAL_INDEX_FIELD 19
#define ACPI_TYPE_LOCAL_REFERENCE 20
#define ACPI_TYPE_LOCAL_ALIAS 21
#define ACPI_TYPE_LOCAL_METHOD_ALIAS 22
#define ACPI_TYPE_LOCAL_RESOURCE 25
#define ACPI_TYPE_LOCAL_RESOURCE_FIELD 26
#define ACPI_TYPE_LOCAL_SCOPE 27
#define ACPI_TYPE_LOCAL_EXTRA 28
#define ACPI_TYPE_LOCAL_DATA 29
#define ACPI_TYPE_INVALID 30

/* Object flags. */
/* An Integer made from an AML constant (Zero, One, Ones, Revision). */
#define AOPOBJ_AML_CONSTANT 0x01
#define AOPOBJ_STATIC_POINTER 0x02
#define AOPOBJ_DATA_VALID 0x04
/* A Reference to a package element's name that was not looked up yet:
 * a table's packages may name objects declared after them, so their
 * names are resolved once the table is loaded. */
#define AOPOBJ_UNRESOLVED_NAME 0x08
/* A region whose _REG was told its space is connected. */
#define AOPOBJ_REG_CONNECTED 0x10
/* A method whose byte code is its own copy, freed with the object. */
#define AOPOBJ_AML_OWNED 0x20
/* A region its handler's setup has activated. */
#define AOPOBJ_SETUP_COMPLETE 0x40
/* Seen by the walk that looks for a cycle; cleared when it ends. */
#define AOPOBJ_CYCLE_SEEN 0x80

/* Reference classes. */
enum {
	ACPI_REFCLASS_LOCAL = 0,
	ACPI_REFCLASS_ARG = 1,
	ACPI_REFCLASS_REFOF = 2,
	ACPI_REFCLASS_INDEX = 3,
	ACPI_REFCLASS_TABLE = 4,
	ACPI_REFCLASS_NAME = 5,
	ACPI_REFCLASS_DEBUG = 6,
};

/* Field flags byte of a field declaration. */
#define AML_FIELD_ACCESS_TYPE_MASK 0x0f
#define AML_FIELD_LOCK_RULE_MASK 0x10
#define AML_FIELD_UPDATE_RULE_MASK 0x60
#define AML_FIELD_ACCESS_ANY 0
#define AML_FIELD_ACCESS_BYTE 1
#define AML_FIELD_ACCESS_WORD 2
#define AML_FIELD_ACCESS_DWORD 3
#define AML_FIELD_ACCESS_QWORD 4
#define AML_FIELD_ACCESS_BUFFER 5
#define AML_FIELD_UPDATE_PRESERVE 0x00
#define AML_FIELD_UPDATE_WRITE_AS_ONES 0x20
#define AML_FIELD_UPDATE_WRITE_AS_ZEROS 0x40

/* Address-space handler functions. */
#define ACPI_READ 0
#define ACPI_WRITE 1
#define ACPI_NUM_PREDEFINED_REGIONS 12

/* Method info flags. */
#define ACPI_METHOD_MODULE_LEVEL 0x01
#define ACPI_METHOD_INTERNAL_ONLY 0x02
#define ACPI_METHOD_SERIALIZED 0x04
#define ACPI_METHOD_SERIALIZED_PENDING 0x08
#define ACPI_METHOD_IGNORE_SYNC_LEVEL 0x10
#define ACPI_METHOD_MODIFIED_NAMESPACE 0x20
/* Time-outs of AML waits, in milliseconds; the longest Sleep. */
#define ACPI_WAIT_FOREVER 0xffff
#define ACPI_MAX_SLEEP 2000
/* Concurrent invocations one method admits. */
#define ACPI_MAX_METHOD_THREADS 255

struct semaphore;
struct acpi_namespace_node;
struct acpi_gpe_block_info;
struct acpi_gpe_xrupt_info;
struct acpi_address_handler;

struct acpi_operand_object {
	struct acpi_operand_object *next_object;
	u8 descriptor_type;
	u8 type;
	u16 reference_count;
	u8 flags;
	union {
		u64 integer;
		struct {
			char *pointer;
			u32 length;
		} string;
		struct {
			u8 *pointer;
			u32 length;
		} buffer;
		struct {
			struct acpi_operand_object **elements;
			u32 count;
		} package;
		struct {
			const u8 *aml_start;
			u32 aml_length;
			u8 param_count;
			u8 sync_level;
			u8 info_flags; /* ACPI_METHOD_* */
			u16 owner_id;
			u8 thread_count; /* invocations in progress */
			/* Serialized methods: the mutex that admits one thread,
			 * made at the first invocation. */
			struct acpi_operand_object *mutex;
		} method;
		struct {
			u8 space_id;
			u64 address;
			u32 length;
			struct acpi_namespace_node *node;
			/* The handler serving it and the next region it serves;
			 * what the handler's setup made for this region is in
			 * the region's Extra object. */
			struct acpi_address_handler *handler;
			struct acpi_operand_object *next_region;
			/* PCC regions: the shared memory their fields are
			 * staged in, made by the first Field over the region. */
			u8 *pcc_buffer;
		} region;
		/* The second object of a region, a buffer field or a bank
		 * field, behind it through next_object: what the handler's setup
		 * made for a region, and the AML of a region's address and
		 * length operands (made by a load pass, evaluated on first
		 * use). */
		struct {
			struct acpi_namespace_node *method_REG;
			struct acpi_namespace_node *scope_node;
			void *region_context;
			const u8 *aml_start;
			u32 aml_length;
		} extra;
		/* Region, bank and index fields and buffer fields. */
		struct {
			u8 field_flags;
			u8 attribute; /* access attribute or serial protocol */
			u8 access_byte_width;
			u8 access_length;
			u8 start_field_bit_offset; /* in the first datum */
			bool is_create_field;
			u16 resource_length;
			u16 pin_number_index;
			u32 base_byte_offset; /* of the first datum */
			struct acpi_namespace_node *node;
			u32 bit_length;
			/* The Connection's resource template (region fields): the
			 * field's own copy. */
			u8 *resource_buffer;
			/* The region (region and bank fields), the data field (index
			 * fields) or the buffer (buffer fields). */
			struct acpi_operand_object *region_obj;
			/* The bank register or the index field. */
			struct acpi_operand_object *aux_obj;
			u64 value; /* the bank's value */
		} field;
		struct {
			u8 ref_class;
			u8 target_type;
			u32 value;
			struct acpi_namespace_node *node;
			/* Index: the container; a package element's name that is
			 * not resolved yet (AOPOBJ_UNRESOLVED_NAME): its path as a
			 * String, looked up from scope_node. */
			struct acpi_operand_object *object;
			struct acpi_namespace_node *scope_node;
		} reference;
		/* AML mutexes, \_GL_ and serialized methods' mutexes. The
		 * semaphore's one unit is the mutex being free; thread_id is
		 * the owner's (0 when free), owner_thread and the links are
		 * set for AML's own acquisitions, which its thread releases
		 * when its outermost method ends. */
		struct {
			u8 sync_level;
			u8 original_sync_level;
			u16 acquisition_depth;
			struct semaphore *os_mutex;
			u64 thread_id;
			struct acpi_thread_state *owner_thread;
			struct acpi_operand_object *prev;
			struct acpi_operand_object *next;
			struct acpi_namespace_node *node; /* for messages */
		} mutex;
		struct {
			struct semaphore *os_semaphore; /* one unit per Signal */
		} event;
		/* Devices, processors, thermal zones and power resources: their
		 * notify handlers and a few declared values. */
		struct {
			acpi_notify_handler handler[2];
			void *context[2];
			u64 value1, value2;
			u32 value3;
			/* A GPE block device's block, installed by the host. */
			struct acpi_gpe_block_info *gpe_block;
			/* The address-space handlers installed on the node. */
			struct acpi_address_handler *address_handlers;
		} device;
		struct {
			struct acpi_table_header *table;
			u32 table_index;
		} ddb;
		/* Caller data on a node (ACPI_TYPE_LOCAL_DATA). */
		struct {
			acpi_object_handler handler;
			void *pointer;
		} data;
	};
};

struct acpi_namespace_node {
	struct acpi_operand_object *object;
	u8 descriptor_type;
	u8 type;
	u16 flags;
	u16 owner_id;
	union {
		char ascii[4];
		u32 integer;
	} name;
	struct acpi_namespace_node *parent;
	struct acpi_namespace_node *child;
	struct acpi_namespace_node *peer;
	/* Caller data objects, linked through next_object. */
	struct acpi_operand_object *data;
};

/* Node flags. */
#define ANOBJ_TEMPORARY 0x01
#define ANOBJ_METHOD_NO_RETVAL 0x08
/* A fault of this predefined name was reported: later reports are quiet. */
#define ANOBJ_EVALUATED 0x20

/* Lookup flags. */
#define ACPI_NS_SEARCH_PARENT 0x01
#define ACPI_NS_NO_UPSEARCH 0x00
#define ACPI_NS_ERROR_IF_FOUND 0x08

/* Interpreter modes of a lookup. */
#define ACPI_IMODE_LOAD_PASS1 1
#define ACPI_IMODE_EXECUTE 3

/* What a system-memory region has mapped, newest first. */
struct acpi_mem_mapping {
	acpi_physical_address physical_address;
	u8 *logical_address;
	acpi_size length;
	struct acpi_mem_mapping *next_mm;
};

struct acpi_mem_space_context {
	u32 length;
	acpi_physical_address address;
	struct acpi_mem_mapping *cur_mm;
	struct acpi_mem_mapping *first_mm;
};

/* Region, bank, index and buffer fields: what field reads and writes move. */
static inline bool acpi_ex_is_field_unit(const struct acpi_operand_object *obj)
{
	return obj->type == ACPI_TYPE_LOCAL_REGION_FIELD || obj->type == ACPI_TYPE_LOCAL_BANK_FIELD ||
	       obj->type == ACPI_TYPE_LOCAL_INDEX_FIELD || obj->type == ACPI_TYPE_BUFFER_FIELD;
}

extern "C" {

extern struct acpi_namespace_node acpi_gbl_root_node_struct;
extern struct acpi_namespace_node *acpi_gbl_root_node;
extern u8 acpi_gbl_namespace_initialized;
extern u32 acpi_gbl_max_loop_iterations;

/* Object caches: fixed-size records taken zero-filled. */
typedef struct kmem_cache acpi_cache_t;
acpi_status acpi_os_create_cache(const char *cache_name, u16 object_size, u16 max_depth, acpi_cache_t **return_cache);
acpi_status acpi_os_delete_cache(acpi_cache_t *cache);
acpi_status acpi_os_purge_cache(acpi_cache_t *cache);
void *acpi_os_acquire_object(acpi_cache_t *cache);
acpi_status acpi_os_release_object(acpi_cache_t *cache, void *object);
extern acpi_cache_t *acpi_gbl_namespace_cache, *acpi_gbl_state_cache, *acpi_gbl_ps_node_cache,
	*acpi_gbl_ps_node_ext_cache, *acpi_gbl_operand_cache;
acpi_status acpi_ut_create_caches(void);
void acpi_ut_delete_caches(void);
/* A record from the cache, or, before the caches are made (a handler
 * installed ahead of the interpreter's start), from the general
 * allocator; either is given back with acpi_os_release_object. */
void *acpi_ut_take_record(acpi_cache_t *cache, size_t size);

/* Objects. */
#define REF_INCREMENT 0
#define REF_DECREMENT 1
/* Counts above it are reported: a likely leak of references. */
#define ACPI_MAX_REFERENCE_COUNT 0x4000
/* Guards every object's reference_count. */
extern raw_spinlock_t acpi_gbl_reference_count_lock;
acpi_status acpi_ut_update_object_reference(struct acpi_operand_object *object, u16 action);
struct acpi_operand_object *acpi_ut_create_internal_object(u8 type);
struct acpi_operand_object *acpi_ut_create_internal_object_dbg(const char *module_name, u32 line_number,
							      u32 component_id, u8 type);
struct acpi_operand_object *acpi_ut_allocate_object_desc_dbg(const char *module_name, u32 line_number,
							     u32 component_id);
void acpi_ut_delete_object_desc(struct acpi_operand_object *object);
void acpi_ut_delete_internal_object_list(struct acpi_operand_object **obj_list);
acpi_status acpi_ut_get_simple_object_size(struct acpi_operand_object *internal_object, acpi_size *obj_length);
acpi_status acpi_ut_validate_buffer(struct acpi_buffer *buffer);
struct acpi_operand_object *acpi_ut_create_integer_object(u64 value);
struct acpi_operand_object *acpi_ut_create_string_object(acpi_size length);
struct acpi_operand_object *acpi_ut_create_buffer_object(acpi_size length);
struct acpi_operand_object *acpi_ut_create_package_object(u32 count);
void acpi_ut_add_reference(struct acpi_operand_object *object);
void acpi_ut_remove_reference(struct acpi_operand_object *object);
acpi_status acpi_ut_get_object_size(struct acpi_operand_object *object, acpi_size *obj_length);
const char *acpi_ut_get_type_name(u32 type);

/* Copies and conversions. */
acpi_status acpi_ut_copy_iobject_to_iobject(struct acpi_operand_object *source, struct acpi_operand_object **dest);
acpi_status acpi_ut_copy_iobject_to_eobject(struct acpi_operand_object *object, struct acpi_buffer *ret_buffer);
acpi_status acpi_ut_copy_eobject_to_iobject(union acpi_object *object, struct acpi_operand_object **internal);
acpi_status acpi_ex_convert_to_integer(struct acpi_operand_object *obj_desc, struct acpi_operand_object **result,
				       u32 implicit_conversion);
acpi_status acpi_ex_convert_to_buffer(struct acpi_operand_object *obj_desc, struct acpi_operand_object **result);
acpi_status acpi_ex_convert_to_string(struct acpi_operand_object *obj_desc, struct acpi_operand_object **result,
				      u32 type);
#define ACPI_EXPLICIT_CONVERT_HEX 1
#define ACPI_IMPLICIT_CONVERT_HEX 2
#define ACPI_EXPLICIT_CONVERT_DECIMAL 3
u32 acpi_ex_convert_to_ascii(u64 integer, u16 base, u8 *string, u8 data_width, u8 leading_zeros);
/* Cuts an Integer to 32 bits when the tables' integers are 32 bits wide;
 * whether it had to. */
bool acpi_ex_truncate_for32bit_table(struct acpi_operand_object *obj_desc);
u64 acpi_ut_implicit_strtoul64(const char *string);
u64 acpi_ut_explicit_strtoul64(const char *string);
/* The digit routines under the conversions: white space, zeros and
 * prefixes skipped through the cursor, digits added within the integer
 * width (AE_NUMERIC_OVERFLOW leaves the value), strings of one base. */
char acpi_ut_remove_whitespace(const char **string);
char acpi_ut_remove_leading_zeros(const char **string);
bool acpi_ut_detect_hex_prefix(const char **string);
void acpi_ut_remove_hex_prefix(const char **string);
bool acpi_ut_detect_octal_prefix(const char **string);
acpi_status acpi_ut_insert_digit(u64 *accumulated_value, u32 base, int ascii_digit);
acpi_status acpi_ut_convert_hex_string(const char *string, u64 *return_value_ptr);
acpi_status acpi_ut_convert_decimal_string(const char *string, u64 *return_value_ptr);
acpi_status acpi_ut_convert_octal_string(const char *string, u64 *return_value_ptr);
u32 acpi_ut_dword_byte_swap(u32 value);
extern const char acpi_gbl_hex_to_ascii[];
char acpi_ut_hex_to_ascii_char(u64 integer, u32 position);
u8 acpi_ut_ascii_char_to_hex(int hex_char);
acpi_status acpi_ut_ascii_to_hex_byte(const char *two_ascii_chars, u8 *return_byte);
acpi_status acpi_ut_short_divide(u64 dividend, u32 divisor, u64 *out_quotient, u32 *out_remainder);
acpi_status acpi_ut_divide(u64 in_dividend, u64 in_divisor, u64 *out_quotient, u64 *out_remainder);
/* The operators' arithmetic and comparisons, shared by the executors. */
u64 acpi_ex_do_math_op(u16 opcode, u64 integer0, u64 integer1);
/* Not, the bit searches and the BCD conversions of one integer. */
acpi_status acpi_ex_do_integer_op(u16 opcode, u64 a, u64 *result);
acpi_status acpi_ex_do_logical_numeric_op(u16 opcode, u64 integer0, u64 integer1, u8 *logical_result);
acpi_status acpi_ex_do_logical_op(u16 opcode, struct acpi_operand_object *operand0,
				  struct acpi_operand_object *operand1, u8 *logical_result);
acpi_status acpi_ut_short_multiply(u64 multiplicand, u32 multiplier, u64 *out_product);
acpi_status acpi_ut_short_shift_left(u64 operand, u32 count, u64 *out_result);
acpi_status acpi_ut_short_shift_right(u64 operand, u32 count, u64 *out_result);
void acpi_ut_repair_name(char *name);
void acpi_ut_check_and_repair_ascii(const u8 *name, char *repaired_name, u32 count);
void acpi_ut_strupr(char *src_string);
void acpi_ut_strlwr(char *src_string);
int acpi_ut_stricmp(const char *string1, const char *string2);
void acpi_ut_print_string(const char *string, u16 max_length);

/* A CDAT table's header: its checksum is kept as an ACPI table's is. */
struct acpi_table_cdat {
	u32 length;
	u8 revision;
	u8 checksum;
	u8 reserved[6];
	u32 sequence;
} __packed;
acpi_status acpi_ut_verify_cdat_checksum(struct acpi_table_cdat *cdat_table, u32 length);

/* The addresses of SystemMemory and SystemIO regions, newest first per
 * space; end_address is inclusive. */
struct acpi_address_range {
	struct acpi_address_range *next;
	struct acpi_namespace_node *region_node;
	acpi_physical_address start_address;
	acpi_physical_address end_address;
};
acpi_status acpi_ut_add_address_range(u8 space_id, acpi_physical_address address, u32 length,
				      struct acpi_namespace_node *region_node);
void acpi_ut_remove_address_range(u8 space_id, struct acpi_namespace_node *region_node);
u32 acpi_ut_check_address_range(u8 space_id, acpi_physical_address address, u32 length, bool warn);
void acpi_ut_delete_address_lists(void);

/* Hex dumps: values of 1, 2, 4 or 8 bytes, optionally without offsets
 * and characters. */
#define DB_BYTE_DISPLAY 0x01
#define DB_WORD_DISPLAY 0x02
#define DB_DWORD_DISPLAY 0x04
#define DB_QWORD_DISPLAY 0x08
#define DB_DISPLAY_DATA_ONLY 0x10
void acpi_ut_dump_buffer(const u8 *buffer, u32 count, u32 display, u32 base_offset);
void acpi_ut_debug_dump_buffer(const u8 *buffer, u32 count, u32 display, u32 component_id);
acpi_status acpi_ut_initialize_buffer(struct acpi_buffer *buffer, acpi_size required_length);

/* Namespace. */
acpi_status acpi_ns_create_node(u32 name, struct acpi_namespace_node **out);
void acpi_ns_install_node(struct acpi_namespace_node *parent, struct acpi_namespace_node *node, u8 type);
void acpi_ns_delete_node(struct acpi_namespace_node *node);
void acpi_ns_delete_namespace_by_owner(u16 owner_id);
struct acpi_namespace_node *acpi_ns_search_one_scope(struct acpi_namespace_node *scope, u32 name);
acpi_status acpi_ns_lookup_path(struct acpi_namespace_node *scope, const char *path, u32 flags,
				struct acpi_namespace_node **out);
acpi_status acpi_ns_attach_object(struct acpi_namespace_node *node, struct acpi_operand_object *object, u8 type);
struct acpi_operand_object *acpi_ns_get_attached_object(struct acpi_namespace_node *node);
struct acpi_operand_object *acpi_ns_get_secondary_object(struct acpi_operand_object *obj_desc);
struct acpi_namespace_node *acpi_ns_validate_handle(acpi_handle handle);
acpi_status acpi_ns_get_pathname(struct acpi_namespace_node *node, char *buf, u32 size);

/* The global mutexes by number, and the reader/writer lock of public
 * namespace walks (readers) against table unloading (the writer). */
#define ACPI_MTX_INTERPRETER 0
#define ACPI_MTX_NAMESPACE 1
#define ACPI_MTX_TABLES 2
#define ACPI_MTX_EVENTS 3
#define ACPI_MTX_CACHES 4
#define ACPI_MTX_MEMORY 5
#define ACPI_NUM_MUTEX 6
struct acpi_mutex_info {
	struct semaphore *mutex;
	u32 use_count;
	u64 thread_id; /* the holder, 0 when free */
};
struct acpi_rw_lock {
	struct semaphore *writer_mutex;
	struct semaphore *reader_mutex;
	u32 num_readers;
};
extern struct acpi_mutex_info acpi_gbl_mutex_info[ACPI_NUM_MUTEX];
extern struct acpi_rw_lock acpi_gbl_namespace_rw_lock;
acpi_status acpi_ut_mutex_initialize(void);
void acpi_ut_mutex_terminate(void);
acpi_status acpi_ut_acquire_mutex(u32 mutex_id);
acpi_status acpi_ut_release_mutex(u32 mutex_id);
acpi_status acpi_ut_create_rw_lock(struct acpi_rw_lock *lock);
void acpi_ut_delete_rw_lock(struct acpi_rw_lock *lock);
acpi_status acpi_ut_acquire_read_lock(struct acpi_rw_lock *lock);
acpi_status acpi_ut_release_read_lock(struct acpi_rw_lock *lock);
acpi_status acpi_ut_acquire_write_lock(struct acpi_rw_lock *lock);
void acpi_ut_release_write_lock(struct acpi_rw_lock *lock);
void acpi_ut_subsystem_shutdown(void);
extern bool acpi_gbl_shutdown;

/* Names in both forms, and pathnames for callers and messages. */
struct acpi_namestring_info {
	const char *external_name;
	const char *next_external_char;
	char *internal_name;
	u32 length;
	u32 num_segments;
	u32 num_carats;
	bool fully_qualified;
};
acpi_status acpi_ns_get_internal_name_length(struct acpi_namestring_info *info);
acpi_status acpi_ns_build_internal_name(struct acpi_namestring_info *info);
acpi_status acpi_ns_internalize_name(const char *external_name, char **converted_name);
acpi_status acpi_ns_externalize_name(u32 internal_name_length, const char *internal_name, u32 *converted_name_length,
				     char **converted_name);
u32 acpi_ns_build_normalized_path(struct acpi_namespace_node *node, char *full_path, u32 path_size,
				  bool no_trailing);
u32 acpi_ns_get_pathname_length(struct acpi_namespace_node *node);
char *acpi_ns_get_normalized_pathname(struct acpi_namespace_node *node, bool no_trailing);
char *acpi_ns_get_external_pathname(struct acpi_namespace_node *node);
acpi_status acpi_ns_handle_to_pathname(acpi_handle target_handle, struct acpi_buffer *buffer, bool no_trailing);
acpi_status acpi_ns_handle_to_name(acpi_handle target_handle, struct acpi_buffer *buffer);
void acpi_ns_normalize_pathname(char *original_path);
char *acpi_ns_build_prefixed_pathname(struct acpi_namespace_node *prefix_scope, const char *internal_path);
void acpi_ns_print_node_pathname(struct acpi_namespace_node *node, const char *message);
void acpi_ut_method_error(const char *module_name, u32 line_number, const char *message,
			  struct acpi_namespace_node *prefix_node, const char *path, acpi_status method_status);
const char *acpi_ut_get_node_name(void *object);
const char *acpi_ut_get_descriptor_name(void *object);
bool acpi_ut_valid_object_type(u32 type);
u32 acpi_ns_opens_scope(u32 type);
u32 acpi_ns_local(u32 type);
u8 acpi_ns_get_type(struct acpi_namespace_node *node);
struct acpi_namespace_node *acpi_ns_get_next_node(struct acpi_namespace_node *parent_node,
						  struct acpi_namespace_node *child_node);
struct acpi_namespace_node *acpi_ns_get_next_node_typed(u32 type, struct acpi_namespace_node *parent_node,
							struct acpi_namespace_node *child_node);
void acpi_ns_remove_node(struct acpi_namespace_node *node);
void acpi_ns_delete_children(struct acpi_namespace_node *parent_node);
void acpi_ns_delete_namespace_subtree(struct acpi_namespace_node *parent_node);
acpi_status acpi_ns_attach_data(struct acpi_namespace_node *node, acpi_object_handler handler, void *data);
acpi_status acpi_ns_detach_data(struct acpi_namespace_node *node, acpi_object_handler handler);
acpi_status acpi_ns_get_attached_data(struct acpi_namespace_node *node, acpi_object_handler handler, void **data);
acpi_status acpi_ns_get_node_unlocked(struct acpi_namespace_node *prefix_node, const char *pathname, u32 flags,
				      struct acpi_namespace_node **return_node);
acpi_status acpi_ns_get_node(struct acpi_namespace_node *prefix_node, const char *pathname, u32 flags,
			     struct acpi_namespace_node **return_node);
acpi_status acpi_ns_root_initialize(void);
acpi_status acpi_ns_parse_table(u32 table_index, struct acpi_namespace_node *start_node);
bool acpi_ns_is_device_like(u8 type);
acpi_status acpi_ns_walk_namespace(u8 type, struct acpi_namespace_node *start, u32 max_depth,
				   acpi_walk_callback descending, acpi_walk_callback ascending, void *context,
				   void **return_value);
void acpi_ns_terminate(void);

/* Predefined names: what each takes and returns. Result type bits: */
#define ACPI_RTYPE_NONE 0x01
#define ACPI_RTYPE_INTEGER 0x02
#define ACPI_RTYPE_STRING 0x04
#define ACPI_RTYPE_BUFFER 0x08
#define ACPI_RTYPE_PACKAGE 0x10
#define ACPI_RTYPE_REFERENCE 0x20
#define ACPI_RTYPE_ALL 0x3f

/* Seven bytes a row: a name row, or the package row that follows a name
 * returning a package, read in one of four layouts by its kind. */
struct __attribute__((packed)) acpi_name_info {
	char name[ACPI_NAMESEG_SIZE];
	u16 argument_list; /* count in bits 0-2, four 3-bit types, bit 15: at least */
	u8 expected_btypes;
};
struct __attribute__((packed)) acpi_package_info {
	u8 type;
	u8 object_type1;
	u8 count1;
	u8 object_type2;
	u8 count2;
	u16 reserved;
};
struct __attribute__((packed)) acpi_package_info2 {
	u8 type;
	u8 count;
	u8 object_type[4];
	u8 reserved;
};
struct __attribute__((packed)) acpi_package_info3 {
	u8 type;
	u8 count;
	u8 object_type[2];
	u8 tail_object_type;
	u16 reserved;
};
struct __attribute__((packed)) acpi_package_info4 {
	u8 type;
	u8 object_type1;
	u8 count1;
	u8 sub_object_types;
	u8 pkg_count;
	u16 reserved;
};
union acpi_predefined_info {
	struct acpi_name_info info;
	struct acpi_package_info ret_info;
	struct acpi_package_info2 ret_info2;
	struct acpi_package_info3 ret_info3;
	struct acpi_package_info4 ret_info4;
};
#define ACPI_ARG_COUNT_IS_MINIMUM 0x8000
/* Package kinds: how the elements of a package result are laid out. */
enum : u8 {
	ACPI_PKG_FIXED = 1,		/* count1 of type1, then count2 of type2 */
	ACPI_PKG_VARIABLE = 2,		/* any number of type1 */
	ACPI_PKG_OPTIONAL_TAIL = 3,	/* typed prefix, then any number of the tail type */
	ACPI_PKG_LIST_FIXED = 4,	/* sub-packages as kind 1 */
	ACPI_PKG_LIST_COUNTED = 5,	/* sub-packages that start with their own count */
	ACPI_PKG_COUNT_THEN_LIST = 6,	/* an Integer count, then that many sub-packages */
	ACPI_PKG_LIST_BY_ELEMENT = 7,	/* sub-packages typed element by element */
	ACPI_PKG_LIST_MIN = 8,		/* sub-packages of at least count1 of type1 */
	ACPI_PKG_REVISION_THEN_LIST = 9, /* an Integer revision, then sub-packages */
	ACPI_PKG_LIST_FIXED_TAIL = 10,	/* sub-packages: count1 of type1, the rest type2 */
	ACPI_PKG_LIST_UNCHECKED = 11,
	ACPI_PKG_UUID_PAIRS = 12,	/* 16-byte UUID Buffers, each with its value */
	ACPI_PKG_CUSTOM = 13,		/* _BIX */
};

/* Evaluation. */
struct acpi_evaluate_info {
	struct acpi_namespace_node *prefix_node;
	const char *relative_pathname;
	struct acpi_operand_object **parameters;
	struct acpi_namespace_node *node;
	struct acpi_operand_object *obj_desc;
	char *full_pathname;
	const union acpi_predefined_info *predefined;
	struct acpi_operand_object *return_object;
	struct acpi_operand_object *parent_package;
	u32 return_flags;
	u32 return_btype;
	u16 param_count;
	u16 node_flags;
	u8 flags;
};
#define ACPI_IGNORE_RETURN_VALUE 0x01
/* return_flags: the result was repaired, and wrapped into a package. */
#define ACPI_OBJECT_REPAIRED 0x01
#define ACPI_OBJECT_WRAPPED 0x02
/* The package index of a check of the result itself, and of any element. */
#define ACPI_NOT_PACKAGE_ELEMENT 0xffffffffU
#define ACPI_ALL_PACKAGE_ELEMENTS 0xfffffffeU

extern const union acpi_predefined_info acpi_gbl_predefined_methods[];
const union acpi_predefined_info *acpi_ut_match_predefined_method(const char *name);
const union acpi_predefined_info *acpi_ut_get_next_predefined_method(const union acpi_predefined_info *this_name);
void acpi_ut_get_expected_return_types(char *buffer, u32 expected_btypes);
/* Argument checks of an evaluation: reported, never refused. */
void acpi_ns_check_acpi_compliance(const char *pathname, struct acpi_namespace_node *node,
				   const union acpi_predefined_info *predefined);
void acpi_ns_check_argument_count(const char *pathname, struct acpi_namespace_node *node, u32 user_param_count,
				  const union acpi_predefined_info *predefined);
void acpi_ns_check_argument_types(struct acpi_evaluate_info *info);
acpi_status acpi_ns_check_return_value(struct acpi_namespace_node *node, struct acpi_evaluate_info *info,
				       u32 user_param_count, acpi_status return_status,
				       struct acpi_operand_object **return_object_ptr);
acpi_status acpi_ns_check_object_type(struct acpi_evaluate_info *info, struct acpi_operand_object **return_object_ptr,
				      u32 expected_btypes, u32 package_index);
acpi_status acpi_ns_check_package(struct acpi_evaluate_info *info, struct acpi_operand_object **return_object_ptr);
acpi_status acpi_ns_check_package_list(struct acpi_evaluate_info *info, const union acpi_predefined_info *package,
				       struct acpi_operand_object **elements, u32 count);
acpi_status acpi_ns_check_package_elements(struct acpi_evaluate_info *info, struct acpi_operand_object **elements,
					   u8 type1, u32 count1, u8 type2, u32 count2, u32 start_index);
/* Repairs of predefined names' results. */
acpi_status acpi_ns_simple_repair(struct acpi_evaluate_info *info, u32 expected_btypes, u32 package_index,
				  struct acpi_operand_object **return_object_ptr);
acpi_status acpi_ns_repair_null_element(struct acpi_evaluate_info *info, u32 expected_btypes, u32 package_index,
					struct acpi_operand_object **return_object_ptr);
void acpi_ns_remove_null_elements(struct acpi_evaluate_info *info, u8 package_type,
				  struct acpi_operand_object *obj_desc);
acpi_status acpi_ns_wrap_with_package(struct acpi_evaluate_info *info, struct acpi_operand_object *original_object,
				      struct acpi_operand_object **obj_desc_ptr);
acpi_status acpi_ns_complex_repairs(struct acpi_evaluate_info *info, struct acpi_namespace_node *node,
				    acpi_status validate_status, struct acpi_operand_object **return_object_ptr);
/* Reports about a predefined name, quiet once ANOBJ_EVALUATED is in node_flags. */
__printf(5, 6) void acpi_ut_predefined_warning(const char *module_name, u32 line_number, const char *pathname,
					       u16 node_flags, const char *format, ...);
__printf(5, 6) void acpi_ut_predefined_info(const char *module_name, u32 line_number, const char *pathname,
					    u16 node_flags, const char *format, ...);
__printf(5, 6) void acpi_ut_predefined_bios_error(const char *module_name, u32 line_number, const char *pathname,
						  u16 node_flags, const char *format, ...);
void acpi_ut_prefixed_namespace_error(const char *module_name, u32 line_number, struct acpi_namespace_node *prefix_scope,
				      const char *internal_path, acpi_status lookup_status);
const char *acpi_ut_get_object_type_name(struct acpi_operand_object *obj_desc);
acpi_status acpi_ut_strtoul64(const char *string, u64 *return_value);

acpi_status acpi_ns_evaluate(struct acpi_evaluate_info *info);
acpi_status acpi_ut_evaluate_object(struct acpi_namespace_node *prefix_node, const char *path, u32 expected_btypes,
				    struct acpi_operand_object **return_desc);
void acpi_release_object(struct acpi_operand_object *obj);
acpi_status acpi_ut_evaluate_numeric_object(const char *object_name, struct acpi_namespace_node *device_node,
					    u64 *value);
acpi_status acpi_ut_execute_STA(struct acpi_namespace_node *device_node, u32 *flags);
#define ACPI_BTYPE_INTEGER 0x01
#define ACPI_BTYPE_STRING 0x02
#define ACPI_BTYPE_BUFFER 0x04
#define ACPI_BTYPE_PACKAGE 0x08

/* Execution. The quiet forms leave queued notifications alone. */
void acpi_ex_enter_interpreter(void);
void acpi_ex_exit_interpreter(void);
void acpi_ex_enter_interpreter_quiet(void);
void acpi_ex_exit_interpreter_quiet(void);
/* Whether the running task holds the interpreter mutex. */
bool acpi_ex_interpreter_held(void);
void acpi_ex_eisa_id_to_string(char *out_string, u64 compressed_id);
void acpi_ex_integer_to_string(char *out_string, u64 value);
char *acpi_ns_copy_device_id(struct acpi_pnp_device_id *dest, const struct acpi_pnp_device_id *source,
			     char *string_area);
acpi_status acpi_ut_execute_power_methods(struct acpi_namespace_node *device_node, const char **method_names,
					  u8 method_count, u8 *out_values);
acpi_status acpi_ps_execute_method(struct acpi_evaluate_info *info);
acpi_status acpi_ns_execute_table(const u8 *aml, u32 length, struct acpi_namespace_node *start, u16 owner_id);
acpi_status acpi_ex_resolve_node_to_value(struct acpi_namespace_node *node, struct acpi_operand_object **result);
acpi_status acpi_ex_read_data_from_field(struct acpi_operand_object *obj_desc,
					 struct acpi_operand_object **ret_buffer_desc);
/* A serial-bus write hands back the transfer buffer in *result_desc when
 * the caller gives a place for it. */
acpi_status acpi_ex_write_data_to_field(struct acpi_operand_object *source_desc,
					struct acpi_operand_object *obj_desc,
					struct acpi_operand_object **result_desc = nullptr);
/* field_obj: the field the access comes through, or null. */
acpi_status acpi_ev_address_space_dispatch(struct acpi_operand_object *region_obj,
					   struct acpi_operand_object *field_obj, u32 function,
					   u32 region_offset, u32 bit_width, u64 *value);
void acpi_ev_install_region_handlers(void);
/* Address-space handlers on nodes and the regions they serve. Callers
 * hold the interpreter. */
#define ACPI_REGION_ACTIVATE 0
#define ACPI_REGION_DEACTIVATE 1
acpi_status acpi_ev_install_space_handler(struct acpi_namespace_node *node, u8 space_id,
					  acpi_adr_space_handler handler, acpi_adr_space_setup setup, void *context);
acpi_status acpi_ev_attach_region(struct acpi_address_handler *handler_obj, struct acpi_operand_object *region_obj);
void acpi_ev_detach_region(struct acpi_operand_object *region_obj);
bool acpi_ev_region_has_handler(struct acpi_operand_object *region_obj);
bool acpi_ev_has_default_handler(struct acpi_namespace_node *node, u8 space_id);
void acpi_ev_delete_address_handlers(struct acpi_address_handler **list);
void acpi_ev_terminate_region_handlers(void);
/* The PCI ID of a configuration region, from the namespace above it. */
acpi_status acpi_ex_pci_region_id(struct acpi_operand_object *region, struct acpi_pci_id *id);
/* _REG: callers do not hold the interpreter, except for a new region's. */
acpi_status acpi_ev_execute_reg_method(struct acpi_operand_object *region_obj, u32 function);
void acpi_ev_execute_reg_methods(struct acpi_namespace_node *node, u32 max_depth, u8 space_id, u32 function);
acpi_status acpi_ev_initialize_op_regions(void);
acpi_status acpi_ev_initialize_region(struct acpi_operand_object *region_obj);
u8 acpi_ev_is_pci_root_bridge(struct acpi_namespace_node *node);

/* Region space IDs the interpreter knows, and a _CLS class code as text. */
bool acpi_is_valid_space_id(u8 space_id);
void acpi_ex_pci_cls_to_string(char *out_string, u8 class_code[3]);

/* Notify: queued while AML runs, delivered from the notify work queue. */
bool acpi_ev_is_notify_object(struct acpi_namespace_node *node);
acpi_status acpi_ev_queue_notify_request(struct acpi_namespace_node *node, u32 notify_value);
void acpi_ev_notify_dispatch(void *context);
acpi_status acpi_ev_queue_notify_work(void);
void acpi_ev_forget_notifies(struct acpi_namespace_node *node);

/* Loading. */
acpi_status acpi_ns_load_table(u32 table_index, struct acpi_namespace_node *node);
acpi_status acpi_tb_load_namespace(void);
acpi_status acpi_tb_load_table(u32 table_index, struct acpi_namespace_node *parent_node);
acpi_status acpi_tb_unload_table(u32 table_index);
acpi_status acpi_tb_install_and_load_table(acpi_physical_address address, u8 flags, struct acpi_table_header *table,
					   u8 override, u32 *table_index);
/* The Load, LoadTable and Unload operators; caller holds the interpreter,
 * which they leave around every call into the table manager. */
acpi_status acpi_ex_load_op(struct acpi_operand_object *obj_desc, struct acpi_operand_object *target);
acpi_status acpi_ex_load_table_op(struct acpi_namespace_node *scope, struct acpi_operand_object **operand,
				  struct acpi_operand_object **return_desc);
acpi_status acpi_ex_unload_table(struct acpi_operand_object *ddb_handle);

/* Hardware registers. */
#define ACPI_REGISTER_PM1_STATUS 0x01
#define ACPI_REGISTER_PM1_ENABLE 0x02
#define ACPI_REGISTER_PM1_CONTROL 0x03
#define ACPI_REGISTER_PM2_CONTROL 0x04
#define ACPI_REGISTER_PM_TIMER 0x05
#define ACPI_REGISTER_SMI_COMMAND_BLOCK 0x07
#define ACPI_BITMASK_ALL_FIXED_STATUS 0xc731
#define ACPI_SYS_MODE_LEGACY 0
#define ACPI_SYS_MODE_ACPI 1
/* Guards the PM1 registers' read-modify-write cycles. */
extern raw_spinlock_t acpi_gbl_hardware_lock;
/* Port I/O for AML, with the legacy ports the system owns left alone. */
typedef u64 acpi_io_address;
acpi_status acpi_hw_validate_io_request(acpi_io_address address, u32 bit_width);
acpi_status acpi_hw_validate_io_block(acpi_io_address address, u32 bit_width, u32 count);
acpi_status acpi_hw_read_port(acpi_io_address address, u32 *value, u32 width);
u8 acpi_hw_get_access_bit_width(u64 address, const struct acpi_generic_address *reg, u8 max_bit_width);
acpi_status acpi_hw_validate_register(const struct acpi_generic_address *reg, u8 max_bit_width, u64 *address);
acpi_status acpi_hw_write_port(acpi_io_address address, u32 value, u32 width);
struct acpi_bit_register_info;
const struct acpi_bit_register_info *acpi_hw_get_bit_register_info(u32 register_id);
acpi_status acpi_read(u64 *value, struct acpi_generic_address *reg);
acpi_status acpi_write(u64 value, struct acpi_generic_address *reg);
acpi_status acpi_reset(void);
/* Resource templates: the walk over their descriptors and its checks. */
typedef acpi_status (*acpi_walk_aml_callback)(u8 *aml, u32 length, u32 offset, u8 resource_index, void **context);
u8 acpi_ut_get_resource_type(void *aml);
u16 acpi_ut_get_resource_length(void *aml);
u8 acpi_ut_get_resource_header_length(void *aml);
u32 acpi_ut_get_descriptor_length(void *aml);
acpi_status acpi_ut_validate_resource(void *walk_state, void *aml, u8 *return_index);
acpi_status acpi_ut_walk_aml_resources(void *walk_state, u8 *aml, acpi_size aml_length,
				       acpi_walk_aml_callback user_function, void **context);
acpi_status acpi_ut_get_resource_end_tag(struct acpi_operand_object *obj_desc, u8 **end_tag);
acpi_status acpi_rs_get_list_length(u8 *aml_buffer, u32 aml_buffer_length, acpi_size *size_needed);
acpi_status acpi_rs_convert_aml_to_resources(u8 *aml, u32 length, u32 offset, u8 resource_index, void **context);
acpi_status acpi_rs_create_resource_list(struct acpi_operand_object *aml_buffer, struct acpi_buffer *output_buffer);
acpi_status acpi_rs_get_aml_length(struct acpi_resource *resource, acpi_size resource_list_size, acpi_size *size_needed);
acpi_status acpi_rs_convert_resources_to_aml(struct acpi_resource *resource, acpi_size aml_size_needed,
					     u8 *output_buffer);
acpi_status acpi_rs_create_aml_resources(struct acpi_buffer *resource_list, struct acpi_buffer *output_buffer);
struct acpi_resource;
acpi_status acpi_buffer_to_resource(u8 *aml_buffer, u16 aml_buffer_length, struct acpi_resource **resource_ptr);
acpi_status acpi_ex_concat_template(struct acpi_operand_object *operand0, struct acpi_operand_object *operand1,
				    struct acpi_operand_object **actual_return_desc, void *walk_state);

/* Field access below the field units: one datum, the update rule, and
 * the bits of a whole field. Caller holds the interpreter. */
acpi_status acpi_ex_field_datum_io(struct acpi_operand_object *obj_desc, u32 field_datum_byte_offset, u64 *value,
				   u32 read_write);
acpi_status acpi_ex_write_with_update_rule(struct acpi_operand_object *obj_desc, u64 mask, u64 field_value,
					   u32 field_datum_byte_offset);
acpi_status acpi_ex_extract_from_field(struct acpi_operand_object *obj_desc, void *buffer, u32 buffer_length);
acpi_status acpi_ex_insert_into_field(struct acpi_operand_object *obj_desc, void *buffer, u32 buffer_length);

/* What a field declaration gives to build one field unit. register_node is
 * the index register or the bank register, data_register_node the index
 * field's data register. */
struct acpi_create_field_info {
	struct acpi_namespace_node *region_node;
	struct acpi_namespace_node *field_node;
	struct acpi_namespace_node *register_node;
	struct acpi_namespace_node *data_register_node;
	struct acpi_namespace_node *connection_node;
	u8 *resource_buffer;
	u32 bank_value;
	u32 field_bit_position;
	u32 field_bit_length;
	u16 resource_length;
	u16 pin_number_index;
	u8 field_flags;
	u8 attribute;
	u8 field_type;
	u8 access_length;
};

acpi_status acpi_ex_prep_common_field_object(struct acpi_operand_object *obj_desc, u8 field_flags,
					     u8 field_attribute, u32 field_bit_position, u32 field_bit_length);
acpi_status acpi_ex_prep_field_value(struct acpi_create_field_info *info);
acpi_status acpi_ex_access_region(struct acpi_operand_object *obj_desc, u32 field_datum_byte_offset, u64 *value,
				  u32 function);
acpi_status acpi_ex_get_protocol_buffer_length(u32 protocol_id, u32 *return_length);
acpi_status acpi_ex_read_serial_bus(struct acpi_operand_object *obj_desc, struct acpi_operand_object **return_buffer);
acpi_status acpi_ex_write_serial_bus(struct acpi_operand_object *source_desc, struct acpi_operand_object *obj_desc,
				     struct acpi_operand_object **return_buffer);
acpi_status acpi_ex_read_gpio(struct acpi_operand_object *obj_desc, void *buffer);
acpi_status acpi_ex_write_gpio(struct acpi_operand_object *source_desc, struct acpi_operand_object *obj_desc,
			       struct acpi_operand_object **return_buffer);
extern bool acpi_gbl_enable_interpreter_slack;
acpi_status acpi_hw_read(u64 *value, const struct acpi_generic_address *reg);
acpi_status acpi_hw_write(u64 value, const struct acpi_generic_address *reg);
acpi_status acpi_hw_register_read(u32 register_id, u32 *return_value);
acpi_status acpi_hw_register_write(u32 register_id, u32 value);
acpi_status acpi_hw_write_pm1_control(u32 pm1a_control, u32 pm1b_control);
acpi_status acpi_hw_clear_acpi_status(void);
u32 acpi_hw_get_mode(void);
acpi_status acpi_hw_set_mode(u32 mode);

/* Events and the SCI. */
u32 acpi_ev_fixed_event_detect(void);
u32 acpi_ev_gpe_detect(struct acpi_gpe_xrupt_info *gpe_xrupt_list);
void acpi_ev_gpe_detect_begin(void);
void acpi_ev_gpe_detect_end(void);
/* Caller holds the interpreter. */
acpi_status acpi_ev_delete_gpe_block(struct acpi_gpe_block_info *gpe_block);
void acpi_ev_delete_all_gpe_blocks(void);
u32 acpi_ev_sci_xrupt_handler(void *context);
acpi_status acpi_ev_initialize_events(void);
acpi_status acpi_ev_install_xrupt_handlers(void);
void acpi_ev_terminate(void);
/* The global lock. Caller holds the interpreter, except for set-up. */
extern u8 acpi_gbl_global_lock_present;
extern u8 acpi_gbl_global_lock_acquired;
extern u16 acpi_gbl_global_lock_handle;
u32 acpi_ev_global_lock_handler(void *context);
acpi_status acpi_ev_init_global_lock_handler(void);
acpi_status acpi_ev_remove_global_lock_handler(void);
acpi_status acpi_ev_acquire_global_lock(u16 timeout);
acpi_status acpi_ev_release_global_lock(void);
struct acpi_operand_object *acpi_ev_global_lock_mutex(void);
/* One thread of AML execution: an outermost evaluation (a method run
 * from outside, or a table's code) with the methods it calls. It owns
 * the AML mutexes it acquired, most recent first, and gives back what
 * it still holds when it ends. */
struct acpi_walk_state;
struct acpi_thread_state {
	u64 thread_id;
	u8 current_sync_level;
	struct acpi_operand_object *acquired_mutex_list;
	/* The walk-state parser's walks on this thread, newest first. */
	struct acpi_walk_state *walk_state_list;
};
/* The thread running AML under the interpreter, or none; cleared while
 * it waits with the interpreter left and set again when it comes back. */
extern struct acpi_thread_state *acpi_gbl_current_thread;
/* The owner values of \_GL_ held by the host and of a field access
 * under the lock rule made outside any AML thread. */
#define ACPI_GLOBAL_LOCK_HOST_OWNER (~0ULL)
#define ACPI_GLOBAL_LOCK_FIELD_OWNER (~0ULL - 1)
/* The thread an outermost evaluation runs on: own, or the one running
 * already when AML evaluates more AML under the interpreter. */
struct acpi_thread_state *acpi_ex_begin_thread(struct acpi_thread_state *own);
void acpi_ex_end_thread(struct acpi_thread_state *thread, struct acpi_thread_state *own);
/* Leaves the interpreter for a wait inside AML and comes back to it,
 * the running thread kept across. */
struct acpi_thread_state *acpi_ex_leave_interpreter(void);
void acpi_ex_return_to_interpreter(struct acpi_thread_state *thread);
/* Leaves it to run more AML on the same task (a table's code, a
 * region's _REG): that AML runs on the thread that left. */
struct acpi_thread_lend {
	struct acpi_thread_state *thread;
	struct acpi_thread_state *saved_thread;
	const void *saved_task;
};
void acpi_ex_lend_thread(struct acpi_thread_lend *lend);
void acpi_ex_take_back_thread(struct acpi_thread_lend *lend);
/* Mutexes and events. Caller holds the interpreter; blocking waits
 * leave it. */
acpi_status acpi_ex_create_mutex_semaphore(struct acpi_operand_object *obj);
void acpi_ex_delete_sync_object(struct acpi_operand_object *obj);
acpi_status acpi_ex_acquire_mutex(struct acpi_operand_object *time_desc, struct acpi_operand_object *obj_desc,
				  struct acpi_thread_state *thread);
acpi_status acpi_ex_acquire_mutex_object(u16 timeout, struct acpi_operand_object *obj_desc, u64 thread_id);
acpi_status acpi_ex_release_mutex(struct acpi_operand_object *obj_desc, struct acpi_thread_state *thread);
acpi_status acpi_ex_release_mutex_object(struct acpi_operand_object *obj_desc);
void acpi_ex_release_all_mutexes(struct acpi_thread_state *thread);
void acpi_ex_unlink_mutex(struct acpi_operand_object *obj_desc);
acpi_status acpi_ex_system_wait_semaphore(struct semaphore *semaphore, u16 timeout);
acpi_status acpi_ex_system_wait_mutex(struct semaphore *mutex, u16 timeout);
acpi_status acpi_ex_system_do_stall(u32 how_long_us);
acpi_status acpi_ex_system_do_sleep(u64 how_long_ms);
acpi_status acpi_ex_system_signal_event(struct acpi_operand_object *obj_desc);
acpi_status acpi_ex_system_wait_event(struct acpi_operand_object *time_desc, struct acpi_operand_object *obj_desc);
acpi_status acpi_ex_system_reset_event(struct acpi_operand_object *obj_desc);
/* The lock rule of a field's flags: the global lock around one whole
 * access. Failures are reported, not returned. Caller holds the
 * interpreter. */
void acpi_ex_acquire_global_lock(u32 field_flags);
void acpi_ex_release_global_lock(u32 field_flags);
acpi_status acpi_ev_install_sci_handler(void);
acpi_status acpi_ev_remove_all_sci_handlers(void);
void acpi_ev_update_gpes(u16 table_owner_id);
void acpi_ev_delete_gpe_methods(u16 table_owner_id);

/* The _OSI strings. All but the initialisation, termination, the answer
 * and the public calls expect acpi_gbl_osi_mutex held. */
struct acpi_interface_info;
acpi_status acpi_ut_initialize_interfaces(void);
acpi_status acpi_ut_interface_terminate(void);
acpi_status acpi_ut_install_interface(const char *interface_name);
acpi_status acpi_ut_remove_interface(const char *interface_name);
acpi_status acpi_ut_update_interfaces(u8 action);
struct acpi_interface_info *acpi_ut_get_interface(const char *interface_name);
acpi_status acpi_ut_osi_implementation(struct acpi_operand_object *argument, struct acpi_operand_object **return_desc);

/* State records. A package walk keeps one per package level on a
 * push-down list, so that deep nesting costs no stack. */
#define ACPI_DESC_TYPE_STATE 2
#define ACPI_DESC_TYPE_STATE_UPDATE 3
#define ACPI_DESC_TYPE_STATE_PACKAGE 4
#define ACPI_DESC_TYPE_STATE_CONTROL 5
#define ACPI_DESC_TYPE_STATE_THREAD 11
/* A control state's condition: executing the body of an If or While. */
#define ACPI_CONTROL_CONDITIONAL_EXECUTING 0xc1
union acpi_generic_state;
struct acpi_common_state {
	union acpi_generic_state *next;
	u8 descriptor_type;
	u8 flags;
	u16 value;
	u16 state;
};
struct acpi_pkg_state {
	struct acpi_common_state common;
	u32 index;
	struct acpi_operand_object *source_object;
	void *dest_object;
	void *walk_state;
	/* The slot of the element the walk is at. */
	void *this_target_obj;
	u32 num_packages;
};
/* An object whose count is still to be changed by a reference walk. */
struct acpi_update_state {
	struct acpi_common_state common;
	struct acpi_operand_object *object;
};
/* An If or While being run: its predicate's place and the end of its
 * package. */
union acpi_parse_object;
struct acpi_control_state {
	struct acpi_common_state common;
	u16 opcode;
	/* The walk-state parser's predicate op. */
	union acpi_parse_object *predicate_op;
	const u8 *predicate_start;
	const u8 *package_end;
	u64 loop_timeout;
};
struct acpi_thread_gstate {
	struct acpi_common_state common;
	u8 current_sync_level;
	struct acpi_operand_object *acquired_mutex_list;
	u64 thread_id;
};
union acpi_generic_state {
	struct acpi_common_state common;
	struct acpi_pkg_state pkg;
	struct acpi_update_state update;
	struct acpi_control_state control;
	struct acpi_thread_gstate thread;
};
union acpi_generic_state *acpi_ut_create_thread_state(void);
union acpi_generic_state *acpi_ut_create_update_state(struct acpi_operand_object *object, u16 action);
union acpi_generic_state *acpi_ut_create_control_state(void);
acpi_status acpi_ut_create_update_state_and_push(struct acpi_operand_object *object, u16 action,
						 union acpi_generic_state **state_list);
union acpi_generic_state *acpi_ut_create_generic_state(void);
union acpi_generic_state *acpi_ut_create_pkg_state(void *internal_object, void *external_object, u32 index);
void acpi_ut_push_generic_state(union acpi_generic_state **list_head, union acpi_generic_state *state);
union acpi_generic_state *acpi_ut_pop_generic_state(union acpi_generic_state **list_head);
void acpi_ut_delete_generic_state(union acpi_generic_state *state);

/* A package walk's callback: object type 0 for an element that is not a
 * package (null included), 1 for a sub-package, entered next. */
#define ACPI_COPY_TYPE_SIMPLE 0
#define ACPI_COPY_TYPE_PACKAGE 1
typedef acpi_status (*acpi_pkg_callback)(u8 object_type, struct acpi_operand_object *source_object,
					 union acpi_generic_state *state, void *context);
acpi_status acpi_ut_walk_package_tree(struct acpi_operand_object *source_object, void *target_object,
				      acpi_pkg_callback walk_callback, void *context);

/* Copying between the internal and external forms. The copy out's walk
 * keeps where the next data go and how much the copy took. */
struct acpi_pkg_info {
	u8 *free_space;
	acpi_size length;
	u32 object_space;
	u32 num_packages;
};
acpi_status acpi_ut_copy_isimple_to_esimple(struct acpi_operand_object *internal_object,
					    union acpi_object *external_object, u8 *data_space,
					    acpi_size *buffer_space_used);
acpi_status acpi_ut_copy_ielement_to_eelement(u8 object_type, struct acpi_operand_object *source_object,
					      union acpi_generic_state *state, void *context);
acpi_status acpi_ut_copy_ielement_to_ielement(u8 object_type, struct acpi_operand_object *source_object,
					      union acpi_generic_state *state, void *context);
acpi_status acpi_ut_copy_simple_object(struct acpi_operand_object *source_desc, struct acpi_operand_object *dest_desc);
acpi_status acpi_ut_get_element_length(u8 object_type, struct acpi_operand_object *source_object,
				       union acpi_generic_state *state, void *context);

/* Package elements that name objects. Caller holds the interpreter. */
acpi_status acpi_ds_init_package_element(u8 object_type, struct acpi_operand_object *source_object,
					 union acpi_generic_state *state, void *context);
void acpi_ds_resolve_package_element(struct acpi_operand_object **element_ptr);
extern u8 acpi_gbl_ignore_package_resolution_errors;

/* What the object pass after a load counts. */
struct acpi_init_walk_info {
	u32 table_index;
	u32 object_count;
	u32 method_count;
	u32 serial_method_count;
	u32 non_serial_method_count;
	u32 serialized_method_count;
	u32 device_count;
	u32 op_region_count;
	u32 field_count;
	u32 buffer_count;
	u32 package_count;
	u32 op_region_init;
	u32 field_init;
	u32 buffer_init;
	u32 package_init;
	u16 owner_id;
};
/* What the device pass counts; one evaluation record serves every _INI. */
struct acpi_device_walk_info {
	struct acpi_table_desc *table_desc;
	struct acpi_evaluate_info *evaluate_info;
	u32 device_count;
	u32 num_STA;
	u32 num_INI;
};
acpi_status acpi_ns_initialize_objects(void);
/* Counting and serializing a loaded table's methods. */
acpi_status acpi_ds_initialize_objects(u32 table_index, struct acpi_namespace_node *start_node);
acpi_status acpi_ds_init_one_object(acpi_handle obj_handle, u32 level, void *context, void **return_value);
acpi_status acpi_ds_auto_serialize_method(struct acpi_namespace_node *node, struct acpi_operand_object *obj_desc);
acpi_status acpi_ds_initialize_region(struct acpi_namespace_node *node);
extern u32 acpi_method_count;
acpi_status acpi_ns_init_one_object(acpi_handle obj_handle, u32 level, void *context, void **return_value);
acpi_status acpi_ns_init_one_package(acpi_handle obj_handle, u32 level, void *context, void **return_value);
acpi_status acpi_ns_initialize_devices(u32 flags);

/* The Debug object and method tracing. Caller holds the interpreter. */
void acpi_ex_do_debug_object(struct acpi_operand_object *source_desc, u32 level, u32 index);
void acpi_ex_start_trace_method(struct acpi_namespace_node *method_node, struct acpi_operand_object *obj_desc,
				void *walk_state);
void acpi_ex_stop_trace_method(struct acpi_namespace_node *method_node, struct acpi_operand_object *obj_desc,
			       void *walk_state);
void acpi_ex_trace_point(u32 type, u8 begin, u8 *aml, char *pathname);
void acpi_ex_start_trace_opcode(void *op, void *walk_state);
void acpi_ex_stop_trace_opcode(void *op, void *walk_state);
void acpi_ds_dump_method_stack(acpi_status status, void *walk_state, void *op);
extern struct acpi_operand_object *acpi_gbl_trace_method_object;
bool acpi_ut_valid_internal_object(void *object);
const char *acpi_ut_get_reference_name(struct acpi_operand_object *object);

/* Owner IDs of tables and method instances. */
acpi_status acpi_ut_allocate_owner_id(u16 *owner_id);
void acpi_ut_release_owner_id(u16 *owner_id);

} // extern "C"
