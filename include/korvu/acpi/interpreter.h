/* The ACPI interpreter's interface: status codes, messages, the table
 * manager and the fixed description table in its local form. */
#pragma once

#include <korvu/acpi/tables.h>
#include <korvu/compiler.h>
#include <korvu/types.h>

#include <korvu/stdarg.h>

typedef u32 acpi_status;
typedef u64 acpi_physical_address;
typedef unsigned long acpi_size;
typedef void *acpi_handle; /* a namespace node */

/* Called for each object a namespace walk finds. */
typedef acpi_status (*acpi_walk_callback)(acpi_handle object, u32 nesting_level, void *context,
					  void **return_value);

/* Decoded resource descriptors: records laid end to end, each a header
 * (type, length) and its type's data, packed without padding; the
 * variable parts (interrupt lists, strings, pins, vendor bytes) lie in
 * the record's own tail, where the pointers point. */
#define ACPI_RESOURCE_TYPE_IRQ 0
#define ACPI_RESOURCE_TYPE_DMA 1
#define ACPI_RESOURCE_TYPE_START_DEPENDENT 2
#define ACPI_RESOURCE_TYPE_END_DEPENDENT 3
#define ACPI_RESOURCE_TYPE_IO 4
#define ACPI_RESOURCE_TYPE_FIXED_IO 5
#define ACPI_RESOURCE_TYPE_VENDOR 6
#define ACPI_RESOURCE_TYPE_END_TAG 7
#define ACPI_RESOURCE_TYPE_MEMORY24 8
#define ACPI_RESOURCE_TYPE_MEMORY32 9
#define ACPI_RESOURCE_TYPE_FIXED_MEMORY32 10
#define ACPI_RESOURCE_TYPE_ADDRESS16 11
#define ACPI_RESOURCE_TYPE_ADDRESS32 12
#define ACPI_RESOURCE_TYPE_ADDRESS64 13
#define ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64 14
#define ACPI_RESOURCE_TYPE_EXTENDED_IRQ 15
#define ACPI_RESOURCE_TYPE_GENERIC_REGISTER 16
#define ACPI_RESOURCE_TYPE_GPIO 17
#define ACPI_RESOURCE_TYPE_FIXED_DMA 18
#define ACPI_RESOURCE_TYPE_SERIAL_BUS 19
#define ACPI_RESOURCE_TYPE_PIN_FUNCTION 20
#define ACPI_RESOURCE_TYPE_PIN_CONFIG 21
#define ACPI_RESOURCE_TYPE_PIN_GROUP 22
#define ACPI_RESOURCE_TYPE_PIN_GROUP_FUNCTION 23
#define ACPI_RESOURCE_TYPE_PIN_GROUP_CONFIG 24
#define ACPI_RESOURCE_TYPE_CLOCK_INPUT 25
#define ACPI_RESOURCE_TYPE_MAX 25
#define ACPI_MEMORY_RANGE 0
#define ACPI_IO_RANGE 1
#define ACPI_BUS_NUMBER_RANGE 2
#define ACPI_RESOURCE_SERIAL_TYPE_I2C 1
#define ACPI_RESOURCE_SERIAL_TYPE_SPI 2
#define ACPI_RESOURCE_SERIAL_TYPE_UART 3
#define ACPI_RESOURCE_SERIAL_TYPE_CSI2 4

struct acpi_resource_source {
	u8 index;
	u16 string_length; /* with the NUL; 0 when there is none */
	char *string_ptr;
} __packed;

struct acpi_resource_label {
	u16 string_length;
	char *string_ptr;
} __packed;

struct acpi_resource_irq {
	u8 descriptor_length;
	u8 triggering;
	u8 polarity;
	u8 shareable;
	u8 wake_capable;
	u8 interrupt_count;
	u8 interrupts[1]; /* interrupt_count of them */
} __packed;

struct acpi_resource_dma {
	u8 type;
	u8 bus_master;
	u8 transfer;
	u8 channel_count;
	u8 channels[1];
} __packed;

struct acpi_resource_start_dependent {
	u8 descriptor_length;
	u8 compatibility_priority;
	u8 performance_robustness;
} __packed;

struct acpi_resource_io {
	u8 io_decode;
	u8 alignment;
	u8 address_length;
	u16 minimum;
	u16 maximum;
} __packed;

struct acpi_resource_fixed_io {
	u16 address;
	u8 address_length;
} __packed;

struct acpi_resource_fixed_dma {
	u16 request_lines;
	u16 channels;
	u8 width;
} __packed;

struct acpi_resource_end_tag {
	u8 checksum;
} __packed;

struct acpi_resource_memory24 {
	u8 write_protect;
	u16 minimum;
	u16 maximum;
	u16 alignment;
	u16 address_length;
} __packed;

struct acpi_resource_memory32 {
	u8 write_protect;
	u32 minimum;
	u32 maximum;
	u32 alignment;
	u32 address_length;
} __packed;

struct acpi_resource_fixed_memory32 {
	u8 write_protect;
	u32 address;
	u32 address_length;
} __packed;

struct acpi_address16_attribute {
	u16 granularity;
	u16 minimum;
	u16 maximum;
	u16 translation_offset;
	u16 address_length;
} __packed;

struct acpi_address32_attribute {
	u32 granularity;
	u32 minimum;
	u32 maximum;
	u32 translation_offset;
	u32 address_length;
} __packed;

struct acpi_address64_attribute {
	u64 granularity;
	u64 minimum;
	u64 maximum;
	u64 translation_offset;
	u64 address_length;
} __packed;

/* The flags every address descriptor shares; info reads, for memory,
 * write_protect, caching, range_type, translation; for I/O range_type,
 * translation, translation_type; otherwise the type-specific byte. */
#define ACPI_RESOURCE_ADDRESS_COMMON \
	u8 resource_type;            \
	u8 producer_consumer;        \
	u8 decode;                   \
	u8 min_address_fixed;        \
	u8 max_address_fixed;        \
	u8 info[4];

struct acpi_resource_address {
	ACPI_RESOURCE_ADDRESS_COMMON
} __packed;

struct acpi_resource_address16 {
	ACPI_RESOURCE_ADDRESS_COMMON
	struct acpi_address16_attribute address;
	struct acpi_resource_source resource_source;
} __packed;

struct acpi_resource_address32 {
	ACPI_RESOURCE_ADDRESS_COMMON
	struct acpi_address32_attribute address;
	struct acpi_resource_source resource_source;
} __packed;

struct acpi_resource_address64 {
	ACPI_RESOURCE_ADDRESS_COMMON
	struct acpi_address64_attribute address;
	struct acpi_resource_source resource_source;
} __packed;

struct acpi_resource_extended_address64 {
	ACPI_RESOURCE_ADDRESS_COMMON
	u8 revision_ID;
	struct acpi_address64_attribute address;
	u64 type_specific;
} __packed;

struct acpi_resource_extended_irq {
	u8 producer_consumer;
	u8 triggering;
	u8 polarity;
	u8 shareable;
	u8 wake_capable;
	u8 interrupt_count;
	struct acpi_resource_source resource_source;
	u32 interrupts[1]; /* interrupt_count of them, in the record's tail */
} __packed;

/* Vendor-defined bytes; the typed view reads them as a subtype and a
 * UUID, then the data. */
struct acpi_resource_vendor {
	u16 byte_length;
	u8 byte_data[0];
} __packed;

struct acpi_resource_vendor_typed {
	u16 byte_length;
	u8 uuid_subtype;
	u8 uuid[16];
	u8 byte_data[0];
} __packed;

struct acpi_vendor_uuid {
	u8 subtype;
	u8 data[16];
};

struct acpi_resource_generic_register {
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	u8 access_size;
	u64 address;
} __packed;

struct acpi_resource_gpio {
	u8 revision_id;
	u8 connection_type;
	u8 producer_consumer;
	u8 pin_config;
	u8 shareable;
	u8 wake_capable;
	u8 io_restriction;
	u8 triggering;
	u8 polarity;
	u16 drive_strength;
	u16 debounce_timeout;
	u16 pin_table_length;
	u16 vendor_length;
	struct acpi_resource_source resource_source;
	u16 *pin_table;
	u8 *vendor_data;
} __packed;

#define ACPI_RESOURCE_SERIAL_COMMON \
	u8 revision_id;             \
	u8 type;                    \
	u8 producer_consumer;       \
	u8 slave_mode;              \
	u8 connection_sharing;      \
	u8 type_revision_id;        \
	u16 type_data_length;       \
	u16 vendor_length;          \
	struct acpi_resource_source resource_source; \
	u8 *vendor_data;

struct acpi_resource_common_serialbus {
	ACPI_RESOURCE_SERIAL_COMMON
} __packed;

struct acpi_resource_i2c_serialbus {
	ACPI_RESOURCE_SERIAL_COMMON
	u8 access_mode;
	u16 slave_address;
	u32 connection_speed;
} __packed;

struct acpi_resource_spi_serialbus {
	ACPI_RESOURCE_SERIAL_COMMON
	u8 wire_mode;
	u8 device_polarity;
	u8 data_bit_length;
	u8 clock_phase;
	u8 clock_polarity;
	u16 device_selection;
	u32 connection_speed;
} __packed;

struct acpi_resource_uart_serialbus {
	ACPI_RESOURCE_SERIAL_COMMON
	u8 endian;
	u8 data_bits;
	u8 stop_bits;
	u8 flow_control;
	u8 parity;
	u8 lines_enabled;
	u16 rx_fifo_size;
	u16 tx_fifo_size;
	u32 default_baud_rate;
} __packed;

struct acpi_resource_csi2_serialbus {
	ACPI_RESOURCE_SERIAL_COMMON
	u8 local_port_instance;
	u8 phy_type;
} __packed;

struct acpi_resource_pin_function {
	u8 revision_id;
	u8 pin_config;
	u8 shareable;
	u16 function_number;
	u16 pin_table_length;
	u16 vendor_length;
	struct acpi_resource_source resource_source;
	u16 *pin_table;
	u8 *vendor_data;
} __packed;

struct acpi_resource_pin_config {
	u8 revision_id;
	u8 producer_consumer;
	u8 shareable;
	u8 pin_config_type;
	u32 pin_config_value;
	u16 pin_table_length;
	u16 vendor_length;
	struct acpi_resource_source resource_source;
	u16 *pin_table;
	u8 *vendor_data;
} __packed;

struct acpi_resource_pin_group {
	u8 revision_id;
	u8 producer_consumer;
	u16 pin_table_length;
	u16 vendor_length;
	u16 *pin_table;
	struct acpi_resource_label resource_label;
	u8 *vendor_data;
} __packed;

struct acpi_resource_pin_group_function {
	u8 revision_id;
	u8 producer_consumer;
	u8 shareable;
	u16 function_number;
	u16 vendor_length;
	struct acpi_resource_source resource_source;
	struct acpi_resource_label resource_source_label;
	u8 *vendor_data;
} __packed;

struct acpi_resource_pin_group_config {
	u8 revision_id;
	u8 producer_consumer;
	u8 shareable;
	u8 pin_config_type;
	u32 pin_config_value;
	u16 vendor_length;
	struct acpi_resource_source resource_source;
	struct acpi_resource_label resource_source_label;
	u8 *vendor_data;
} __packed;

struct acpi_resource_clock_input {
	u8 revision_id;
	u8 mode;
	u8 scale;
	u16 frequency_divisor;
	u32 frequency_numerator;
	struct acpi_resource_source resource_source;
} __packed;

struct acpi_resource {
	u32 type;
	u32 length; /* of the whole record, tail included */
	union {
		struct acpi_resource_irq irq;
		struct acpi_resource_dma dma;
		struct acpi_resource_start_dependent start_dpf;
		struct acpi_resource_io io;
		struct acpi_resource_fixed_io fixed_io;
		struct acpi_resource_fixed_dma fixed_dma;
		struct acpi_resource_vendor vendor;
		struct acpi_resource_vendor_typed vendor_typed;
		struct acpi_resource_end_tag end_tag;
		struct acpi_resource_memory24 memory24;
		struct acpi_resource_memory32 memory32;
		struct acpi_resource_fixed_memory32 fixed_memory32;
		struct acpi_resource_address address;
		struct acpi_resource_address16 address16;
		struct acpi_resource_address32 address32;
		struct acpi_resource_address64 address64;
		struct acpi_resource_extended_address64 ext_address64;
		struct acpi_resource_extended_irq extended_irq;
		struct acpi_resource_generic_register generic_reg;
		struct acpi_resource_gpio gpio;
		struct acpi_resource_common_serialbus common_serial_bus;
		struct acpi_resource_i2c_serialbus i2c_serial_bus;
		struct acpi_resource_spi_serialbus spi_serial_bus;
		struct acpi_resource_uart_serialbus uart_serial_bus;
		struct acpi_resource_csi2_serialbus csi2_serial_bus;
		struct acpi_resource_pin_function pin_function;
		struct acpi_resource_pin_config pin_config;
		struct acpi_resource_pin_group pin_group;
		struct acpi_resource_pin_group_function pin_group_function;
		struct acpi_resource_pin_group_config pin_group_config;
		struct acpi_resource_clock_input clock_input;
	} data;
} __packed;

/* Header and data of a record of the given data type, without its tail. */
#define ACPI_RS_SIZE_NO_DATA 8
#define ACPI_RS_SIZE(type) ((u32)(sizeof(type) + ACPI_RS_SIZE_NO_DATA))

typedef acpi_status (*acpi_walk_resource_callback)(struct acpi_resource *resource, void *context);

/* An object returned to the host by an evaluation; the caller frees it
 * with ACPI_FREE. */
#define ACPI_TYPE_ANY 0
#define ACPI_TYPE_INTEGER 1
#define ACPI_TYPE_STRING 2
#define ACPI_TYPE_BUFFER 3
#define ACPI_TYPE_PACKAGE 4
#define ACPI_TYPE_DEVICE 6
#define ACPI_TYPE_POWER 11
#define ACPI_TYPE_PROCESSOR 12
#define ACPI_TYPE_THERMAL 13
#define ACPI_TYPE_LOCAL_REFERENCE 20

union acpi_object {
	u32 type;
	struct {
		u32 type;
		u32 actual_type;
		acpi_handle handle;
	} reference;
	struct {
		u32 type;
		u32 proc_id;
		acpi_physical_address pblk_address;
		u32 pblk_length;
	} processor;
	struct {
		u32 type;
		u32 system_level;
		u32 resource_order;
	} power_resource;
	struct {
		u32 type;
		u64 value;
	} integer;
	struct {
		u32 type;
		u32 length;
		char *pointer;
	} string;
	struct {
		u32 type;
		u32 length;
		u8 *pointer;
	} buffer;
	struct {
		u32 type;
		u32 count;
		union acpi_object *elements;
	} package;
};

#define ACPI_FREE(a) kfree(a)

/* The interpreter release messages name. */
#define ACPI_CA_VERSION 0x20240827

/* Status groups, told apart by bits 12-15. */
#define AE_CODE_ENVIRONMENTAL 0x0000
#define AE_CODE_PROGRAMMER 0x1000
#define AE_CODE_ACPI_TABLES 0x2000
#define AE_CODE_AML 0x3000
#define AE_CODE_CONTROL 0x4000
#define AE_CODE_MASK 0xf000

#define ACPI_SUCCESS(a) (!(a))
#define ACPI_FAILURE(a) (a)

#define AE_OK 0x0000
#define AE_ERROR 0x0001
#define AE_NO_ACPI_TABLES 0x0002
#define AE_NO_NAMESPACE 0x0003
#define AE_NO_MEMORY 0x0004
#define AE_NOT_FOUND 0x0005
#define AE_NOT_EXIST 0x0006
#define AE_ALREADY_EXISTS 0x0007
#define AE_TYPE 0x0008
#define AE_NULL_OBJECT 0x0009
#define AE_NULL_ENTRY 0x000a
#define AE_BUFFER_OVERFLOW 0x000b
#define AE_STACK_OVERFLOW 0x000c
#define AE_STACK_UNDERFLOW 0x000d
#define AE_NOT_IMPLEMENTED 0x000e
#define AE_SUPPORT 0x000f
#define AE_LIMIT 0x0010
#define AE_TIME 0x0011
#define AE_ACQUIRE_DEADLOCK 0x0012
#define AE_RELEASE_DEADLOCK 0x0013
#define AE_NOT_ACQUIRED 0x0014
#define AE_ALREADY_ACQUIRED 0x0015
#define AE_NO_HARDWARE_RESPONSE 0x0016
#define AE_NO_GLOBAL_LOCK 0x0017
#define AE_ABORT_METHOD 0x0018
#define AE_SAME_HANDLER 0x0019
#define AE_NO_HANDLER 0x001a
#define AE_OWNER_ID_LIMIT 0x001b
#define AE_NOT_CONFIGURED 0x001c
#define AE_ACCESS 0x001d
#define AE_IO_ERROR 0x001e
#define AE_NUMERIC_OVERFLOW 0x001f
#define AE_HEX_OVERFLOW 0x0020
#define AE_DECIMAL_OVERFLOW 0x0021
#define AE_OCTAL_OVERFLOW 0x0022
#define AE_END_OF_TABLE 0x0023

#define AE_BAD_PARAMETER 0x1001
#define AE_BAD_CHARACTER 0x1002
#define AE_BAD_PATHNAME 0x1003
#define AE_BAD_DATA 0x1004
#define AE_BAD_HEX_CONSTANT 0x1005
#define AE_BAD_OCTAL_CONSTANT 0x1006
#define AE_BAD_DECIMAL_CONSTANT 0x1007
#define AE_MISSING_ARGUMENTS 0x1008
#define AE_BAD_ADDRESS 0x1009

#define AE_BAD_SIGNATURE 0x2001
#define AE_BAD_HEADER 0x2002
#define AE_BAD_CHECKSUM 0x2003
#define AE_BAD_VALUE 0x2004
#define AE_INVALID_TABLE_LENGTH 0x2005

#define AE_AML_BAD_OPCODE 0x3001
#define AE_AML_NO_OPERAND 0x3002
#define AE_AML_OPERAND_TYPE 0x3003
#define AE_AML_OPERAND_VALUE 0x3004
#define AE_AML_UNINITIALIZED_LOCAL 0x3005
#define AE_AML_UNINITIALIZED_ARG 0x3006
#define AE_AML_UNINITIALIZED_ELEMENT 0x3007
#define AE_AML_NUMERIC_OVERFLOW 0x3008
#define AE_AML_REGION_LIMIT 0x3009
#define AE_AML_BUFFER_LIMIT 0x300a
#define AE_AML_PACKAGE_LIMIT 0x300b
#define AE_AML_DIVIDE_BY_ZERO 0x300c
#define AE_AML_BAD_NAME 0x300d
#define AE_AML_NAME_NOT_FOUND 0x300e
#define AE_AML_INTERNAL 0x300f
#define AE_AML_INVALID_SPACE_ID 0x3010
#define AE_AML_STRING_LIMIT 0x3011
#define AE_AML_NO_RETURN_VALUE 0x3012
#define AE_AML_METHOD_LIMIT 0x3013
#define AE_AML_NOT_OWNER 0x3014
#define AE_AML_MUTEX_ORDER 0x3015
#define AE_AML_MUTEX_NOT_ACQUIRED 0x3016
#define AE_AML_INVALID_RESOURCE_TYPE 0x3017
#define AE_AML_INVALID_INDEX 0x3018
#define AE_AML_REGISTER_LIMIT 0x3019
#define AE_AML_NO_WHILE 0x301a
#define AE_AML_ALIGNMENT 0x301b
#define AE_AML_NO_RESOURCE_END_TAG 0x301c
#define AE_AML_BAD_RESOURCE_VALUE 0x301d
#define AE_AML_CIRCULAR_REFERENCE 0x301e
#define AE_AML_BAD_RESOURCE_LENGTH 0x301f
#define AE_AML_ILLEGAL_ADDRESS 0x3020
#define AE_AML_LOOP_TIMEOUT 0x3021
#define AE_AML_UNINITIALIZED_NODE 0x3022
#define AE_AML_TARGET_TYPE 0x3023
#define AE_AML_PROTOCOL 0x3024
#define AE_AML_BUFFER_LENGTH 0x3025

#define AE_CTRL_RETURN_VALUE 0x4001
#define AE_CTRL_PENDING 0x4002
#define AE_CTRL_TERMINATE 0x4003
#define AE_CTRL_TRUE 0x4004
#define AE_CTRL_FALSE 0x4005
#define AE_CTRL_DEPTH 0x4006
#define AE_CTRL_END 0x4007
#define AE_CTRL_TRANSFER 0x4008
#define AE_CTRL_BREAK 0x4009
#define AE_CTRL_CONTINUE 0x400a
#define AE_CTRL_PARSE_CONTINUE 0x400b
#define AE_CTRL_PARSE_PENDING 0x400c

struct acpi_exception_info {
	const char *name;
};

/* One known table. */
struct acpi_table_desc {
	acpi_physical_address address;
	struct acpi_table_header *pointer;
	u32 length;
	union {
		char ascii[4];
		u32 integer;
	} signature;
	u16 owner_id;
	u8 flags;
	u16 validation_count;
};

/* Where a table came from, in bits 0-1 of its flags. */
#define ACPI_TABLE_ORIGIN_EXTERNAL_VIRTUAL 0
#define ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL 1
#define ACPI_TABLE_ORIGIN_INTERNAL_VIRTUAL 2
#define ACPI_TABLE_ORIGIN_MASK 3
#define ACPI_TABLE_IS_VERIFIED 4
#define ACPI_TABLE_IS_LOADED 8

/* A count this high pins the table's mapping for good. */
#define ACPI_MAX_TABLE_VALIDATIONS 0xffff

struct acpi_table_list {
	struct acpi_table_desc *tables;
	u32 current_table_count;
	u32 max_table_count;
	u8 flags;
};

#define ACPI_ROOT_ORIGIN_ALLOCATED 1
#define ACPI_ROOT_ALLOW_RESIZE 2
#define ACPI_ROOT_TABLE_SIZE_INCREMENT 4

#define ACPI_INVALID_TABLE_INDEX 0xffffffffU

/* Events the table handler hears of. */
#define ACPI_TABLE_EVENT_LOAD 0
#define ACPI_TABLE_EVENT_UNLOAD 1
#define ACPI_TABLE_EVENT_INSTALL 2
#define ACPI_TABLE_EVENT_UNINSTALL 3

typedef acpi_status (*acpi_table_handler)(u32 event, void *table, void *context);

#define ACPI_FADT_V6_SIZE ((u32)sizeof(struct acpi_table_fadt))
/* An ACPI 1.0 table ends before the extended addresses. */
#define ACPI_FADT_V1_SIZE ((u32)offsetof(struct acpi_table_fadt, Xfacs))

extern "C" {

/* Status codes and messages. */
const char *acpi_format_exception(acpi_status status);
const struct acpi_exception_info *acpi_ut_validate_exception(acpi_status status);
__printf(3, 4) void acpi_error(const char *module_name, u32 line_number, const char *format, ...);
__printf(4, 5) void acpi_exception(const char *module_name, u32 line_number, acpi_status status,
				   const char *format, ...);
__printf(3, 4) void acpi_warning(const char *module_name, u32 line_number, const char *format, ...);
__printf(1, 2) void acpi_info(const char *format, ...);
__printf(3, 4) void acpi_bios_error(const char *module_name, u32 line_number, const char *format, ...);
__printf(4, 5) void acpi_bios_exception(const char *module_name, u32 line_number, acpi_status status,
					const char *format, ...);
__printf(3, 4) void acpi_bios_warning(const char *module_name, u32 line_number, const char *format, ...);
const char *acpi_ut_get_region_name(u8 space_id);
const char *acpi_ut_get_event_name(u32 event_id);
const char *acpi_ut_get_mutex_name(u32 mutex_id);
extern const char *const acpi_gbl_sleep_state_names[6];
extern const char *const acpi_gbl_highest_dstate_names[4];
extern const char *const acpi_gbl_lowest_dstate_names[5];

/* Small utilities. */
extern u8 acpi_gbl_integer_bit_width;
extern u8 acpi_gbl_integer_byte_width;
extern u8 acpi_gbl_integer_nybble_width;
void acpi_ut_set_integer_width(u8 revision);
bool acpi_ut_valid_name_char(char character, u32 position);
bool acpi_ut_valid_nameseg(const char *name);
u8 acpi_ut_checksum(const u8 *buffer, u32 length);
u8 acpi_ut_generate_checksum(const void *table, u32 length, u8 original_checksum);
acpi_status acpi_ut_verify_checksum(const struct acpi_table_header *table, u32 length);
/* How many SystemMemory or SystemIO regions overlap a range (others: 0);
 * warn reports each of them. */
u32 acpi_check_address_range(u8 space_id, acpi_physical_address address, acpi_size length, u8 warn);
/* An AML Mutex held by a caller outside AML (timeout in milliseconds,
 * 0xFFFF: no limit), found at pathname below handle or as handle. */
acpi_status acpi_acquire_mutex(acpi_handle handle, const char *pathname, u16 timeout);
acpi_status acpi_release_mutex(acpi_handle handle, const char *pathname);

/* The table manager's state. */
extern struct acpi_table_list acpi_gbl_root_table_list;
extern u32 acpi_gbl_fadt_index, acpi_gbl_dsdt_index, acpi_gbl_facs_index, acpi_gbl_xfacs_index;
extern struct acpi_table_header *acpi_gbl_DSDT;
extern struct acpi_table_header acpi_gbl_original_dsdt_header;
extern struct acpi_table_facs *acpi_gbl_FACS;
extern acpi_table_handler acpi_gbl_table_handler;
extern void *acpi_gbl_table_handler_context;
extern u8 acpi_gbl_enable_table_validation;
extern u8 acpi_gbl_do_not_use_xsdt;
extern u8 acpi_gbl_disable_ssdt_table_install;
/* Methods that create named objects are marked serialised as they load;
 * "acpi_no_auto_serialize" turns it off. */
extern u8 acpi_gbl_auto_serialize_methods;
extern u8 acpi_gbl_copy_dsdt_locally;
extern u8 acpi_gbl_use32_bit_facs_addresses;

/* The FADT in its local form and what is derived from it. */
extern struct acpi_table_fadt acpi_gbl_FADT;
extern struct acpi_generic_address acpi_gbl_xpm1a_status, acpi_gbl_xpm1a_enable;
extern struct acpi_generic_address acpi_gbl_xpm1b_status, acpi_gbl_xpm1b_enable;
extern u8 acpi_gbl_reduced_hardware;
extern u8 acpi_gbl_use32_bit_fadt_addresses;
/* No check or repair of predefined names' results. */
extern u8 acpi_gbl_disable_auto_repair;
extern u8 acpi_gbl_use_default_register_widths;
/* Whether \_OSI is made at start-up. */
extern u8 acpi_gbl_create_osi_method;

/* The interface strings \_OSI answers. An update action names the strings
 * it applies to; without ACPI_DISABLE_INTERFACES it enables them. */
#define ACPI_VENDOR_STRINGS 0x01
#define ACPI_FEATURE_STRINGS 0x02
#define ACPI_DISABLE_INTERFACES 0x04
#define ACPI_ENABLE_INTERFACES 0x00
#define ACPI_DISABLE_ALL_VENDOR_STRINGS (ACPI_DISABLE_INTERFACES | ACPI_VENDOR_STRINGS)
#define ACPI_DISABLE_ALL_FEATURE_STRINGS (ACPI_DISABLE_INTERFACES | ACPI_FEATURE_STRINGS)
#define ACPI_DISABLE_ALL_STRINGS (ACPI_DISABLE_INTERFACES | ACPI_VENDOR_STRINGS | ACPI_FEATURE_STRINGS)
#define ACPI_ENABLE_ALL_VENDOR_STRINGS (ACPI_ENABLE_INTERFACES | ACPI_VENDOR_STRINGS)
#define ACPI_ENABLE_ALL_FEATURE_STRINGS (ACPI_ENABLE_INTERFACES | ACPI_FEATURE_STRINGS)
/* Sees every query with its answer; non-zero makes the answer supported. */
typedef u32 (*acpi_interface_handler)(const char *interface_name, u32 supported);
acpi_status acpi_install_interface(const char *interface_name);
acpi_status acpi_remove_interface(const char *interface_name);
acpi_status acpi_update_interfaces(u8 action);
acpi_status acpi_install_interface_handler(acpi_interface_handler handler);
extern u8 acpi_gbl_osi_data;

/* The root pointer. */
acpi_status acpi_find_root_pointer(acpi_physical_address *rsdp_address);
u8 *acpi_tb_scan_memory_for_rsdp(u8 *start_address, u32 length);
acpi_status acpi_tb_validate_rsdp(const struct acpi_table_rsdp *rsdp);
u32 acpi_tb_get_rsdp_length(const struct acpi_table_rsdp *rsdp);

/* Start-up and the root table. */
acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_table_array, u32 initial_table_count,
				   u8 allow_resize);
acpi_status acpi_allocate_root_table(u32 initial_table_count);
acpi_status acpi_reallocate_root_table(void);
acpi_status acpi_tb_parse_root_table(acpi_physical_address rsdp_address);
acpi_status acpi_tb_initialize_facs(void);

/* Lookup and references. */
acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table);
acpi_status acpi_get_table_by_index(u32 table_index, struct acpi_table_header **out_table);
void acpi_put_table(struct acpi_table_header *table);
acpi_status acpi_get_table_header(const char *signature, u32 instance, struct acpi_table_header *out_table_header);
acpi_status acpi_tb_find_table(const char *signature, const char *oem_id, const char *oem_table_id,
			       u32 *table_index);
acpi_status acpi_tb_get_table(struct acpi_table_desc *table_desc, struct acpi_table_header **out_table);
void acpi_tb_put_table(struct acpi_table_desc *table_desc);

/* Descriptors and installation. */
void acpi_tb_init_table_descriptor(struct acpi_table_desc *table_desc, acpi_physical_address address, u8 flags,
				   struct acpi_table_header *table);
acpi_status acpi_tb_acquire_temp_table(struct acpi_table_desc *table_desc, acpi_physical_address address,
				       u8 flags, struct acpi_table_header *table);
acpi_status acpi_tb_acquire_table(struct acpi_table_desc *table_desc, struct acpi_table_header **table_ptr,
				  u32 *table_length, u8 *table_flags);
void acpi_tb_release_table(struct acpi_table_header *table, u32 table_length, u8 table_flags);
acpi_status acpi_tb_validate_table(struct acpi_table_desc *table_desc);
void acpi_tb_invalidate_table(struct acpi_table_desc *table_desc);
acpi_status acpi_tb_validate_temp_table(struct acpi_table_desc *table_desc);
void acpi_tb_release_temp_table(struct acpi_table_desc *table_desc);
acpi_status acpi_tb_verify_temp_table(struct acpi_table_desc *table_desc, const char *signature,
				      u32 *table_index);
acpi_status acpi_tb_get_next_table_descriptor(u32 *table_index, struct acpi_table_desc **table_desc);
acpi_status acpi_tb_resize_root_table_list(void);
acpi_status acpi_tb_install_standard_table(acpi_physical_address address, u8 flags,
					   struct acpi_table_header *table, u8 reload, u8 override,
					   u32 *table_index);
void acpi_tb_install_table_with_override(struct acpi_table_desc *new_table_desc, u8 override,
					 u32 *table_index);
void acpi_tb_override_table(struct acpi_table_desc *old_table_desc);
void acpi_tb_uninstall_table(struct acpi_table_desc *table_desc);
struct acpi_table_header *acpi_tb_copy_dsdt(u32 table_index);
void acpi_tb_check_dsdt_header(void);
u8 acpi_tb_is_table_loaded(u32 table_index);
void acpi_tb_set_table_loaded_flag(u32 table_index, u8 is_loaded);
acpi_status acpi_tb_get_owner_id(u32 table_index, u16 *owner_id);
void acpi_tb_notify_table(u32 event, void *table);
void acpi_tb_terminate(void);
acpi_status acpi_install_table_handler(acpi_table_handler handler, void *context);
acpi_status acpi_remove_table_handler(acpi_table_handler handler);
void acpi_tb_print_table_header(acpi_physical_address address, const struct acpi_table_header *header);

/* The fixed description table. */
void acpi_tb_parse_fadt(void);
void acpi_tb_create_local_fadt(struct acpi_table_header *table, u32 length);

} // extern "C"

/* Caller buffers: a length of ACPI_ALLOCATE_BUFFER asks the interpreter
 * to allocate the result, which the caller frees with ACPI_FREE. */
struct acpi_buffer {
	acpi_size length;
	void *pointer;
};
#define ACPI_NO_BUFFER 0
#define ACPI_ALLOCATE_BUFFER ((acpi_size)-1)
#define ACPI_ALLOCATE_LOCAL_BUFFER ((acpi_size)-2)

/* A list of argument objects for an evaluation. */
struct acpi_object_list {
	u32 count;
	union acpi_object *pointer;
};

/* The namespace root as a handle. */
#define ACPI_ROOT_OBJECT ((acpi_handle)(~(unsigned long)0))

/* Notify handlers: which notifications they hear. */
#define ACPI_SYSTEM_NOTIFY 0x1
#define ACPI_DEVICE_NOTIFY 0x2
#define ACPI_ALL_NOTIFY (ACPI_SYSTEM_NOTIFY | ACPI_DEVICE_NOTIFY)
#define ACPI_MAX_SYS_NOTIFY 0x7f
typedef void (*acpi_notify_handler)(acpi_handle device, u32 value, void *context);

/* Address-space handlers: function 0 reads, 1 writes. */
typedef acpi_status (*acpi_adr_space_handler)(u32 function, acpi_physical_address address, u32 bit_width,
					      u64 *value, void *handler_context, void *region_context);
typedef acpi_status (*acpi_adr_space_setup)(acpi_handle region_handle, u32 function, void *handler_context,
					    void **region_context);
#define ACPI_DEFAULT_HANDLER ((acpi_adr_space_handler)nullptr)

/* What the handlers of GenericSerialBus and GeneralPurposeIo regions
 * find in their context before each access through a field: the field's
 * Connection template and its access length. */
struct acpi_connection_info {
	u8 *connection;
	u16 length;
	u8 access_length;
};

/* A PCC region's context: the subspace and the field's shared buffer. */
struct acpi_pcc_info {
	u8 subspace_id;
	u16 length;
	u8 *internal_buffer;
};

/* A FunctionalFixedHW region's context. */
struct acpi_ffh_info {
	u64 offset;
	u64 length;
};

/* Fixed events, and what their handlers answer. */
#define ACPI_EVENT_PMTIMER 0
#define ACPI_EVENT_GLOBAL 1
#define ACPI_EVENT_POWER_BUTTON 2
#define ACPI_EVENT_SLEEP_BUTTON 3
#define ACPI_EVENT_RTC 4
#define ACPI_NUM_FIXED_EVENTS 5
#define ACPI_INTERRUPT_NOT_HANDLED 0x00
#define ACPI_INTERRUPT_HANDLED 0x01
typedef u32 (*acpi_event_handler)(void *context);

/* Bit registers of the PM1 and PM2 blocks. */
#define ACPI_BITREG_TIMER_STATUS 0
#define ACPI_BITREG_BUS_MASTER_STATUS 1
#define ACPI_BITREG_GLOBAL_LOCK_STATUS 2
#define ACPI_BITREG_POWER_BUTTON_STATUS 3
#define ACPI_BITREG_SLEEP_BUTTON_STATUS 4
#define ACPI_BITREG_RT_CLOCK_STATUS 5
#define ACPI_BITREG_WAKE_STATUS 6
#define ACPI_BITREG_PCIEXP_WAKE_STATUS 7
#define ACPI_BITREG_TIMER_ENABLE 8
#define ACPI_BITREG_GLOBAL_LOCK_ENABLE 9
#define ACPI_BITREG_POWER_BUTTON_ENABLE 10
#define ACPI_BITREG_SLEEP_BUTTON_ENABLE 11
#define ACPI_BITREG_RT_CLOCK_ENABLE 12
#define ACPI_BITREG_PCIEXP_WAKE_DISABLE 13
#define ACPI_BITREG_SCI_ENABLE 14
#define ACPI_BITREG_BUS_MASTER_RLD 15
#define ACPI_BITREG_GLOBAL_LOCK_RELEASE 16
#define ACPI_BITREG_SLEEP_TYPE 17
#define ACPI_BITREG_SLEEP_ENABLE 18
#define ACPI_BITREG_ARB_DISABLE 19
#define ACPI_BITREG_MAX 19

/* PCI interrupt routing entries, as _PRT gives them. */
struct acpi_pci_routing_table {
	u32 length;
	u32 pin;
	u64 address;
	u32 source_index;
	char source[4]; /* the link device's path, NUL-terminated; longer entries grow */
};

/* The sleep states. */
#define ACPI_STATE_S0 0
#define ACPI_STATE_S1 1
#define ACPI_STATE_S2 2
#define ACPI_STATE_S3 3
#define ACPI_STATE_S4 4
#define ACPI_STATE_S5 5
#define ACPI_S_STATES_MAX 5

extern "C" {
/* Evaluation and the namespace. */
acpi_status acpi_evaluate_object(acpi_handle handle, const char *pathname, struct acpi_object_list *external_params,
				 struct acpi_buffer *return_buffer);
acpi_status acpi_evaluate_object_typed(acpi_handle handle, const char *pathname,
				       struct acpi_object_list *external_params, struct acpi_buffer *return_buffer,
				       u32 return_type);
acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname, struct acpi_object_list *arguments,
				  unsigned long long *data);
acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret_handle);
/* Caller data kept on a node, one item per handler; the handler hears
 * of the node's deletion with its data. */
typedef void (*acpi_object_handler)(acpi_handle object, void *data);
acpi_status acpi_attach_data(acpi_handle obj_handle, acpi_object_handler handler, void *data);
acpi_status acpi_detach_data(acpi_handle obj_handle, acpi_object_handler handler);
acpi_status acpi_get_data_full(acpi_handle obj_handle, acpi_object_handler handler, void **data,
			       void (*callback)(void *));
acpi_status acpi_get_data(acpi_handle obj_handle, acpi_object_handler handler, void **data);
acpi_status acpi_get_name(acpi_handle handle, u32 name_type, struct acpi_buffer *buffer);
#define ACPI_FULL_PATHNAME 0
#define ACPI_SINGLE_NAME 1
acpi_status acpi_get_type(acpi_handle handle, u32 *ret_type);
acpi_status acpi_get_parent(acpi_handle handle, acpi_handle *ret_handle);
acpi_status acpi_get_next_object(u32 type, acpi_handle parent, acpi_handle child, acpi_handle *ret_handle);
acpi_status acpi_walk_namespace(u32 type, acpi_handle start_object, u32 max_depth,
				acpi_walk_callback descending_callback, acpi_walk_callback ascending_callback,
				void *context, void **return_value);
acpi_status acpi_get_devices(const char *hid, acpi_walk_callback user_function, void *context,
			     void **return_value);
/* A device identifier: length counts the NUL; freed with ACPI_FREE. */
struct acpi_pnp_device_id {
	u32 length;
	char *string;
};
#define ACPI_EISAID_STRING_SIZE 8
/* IDs in one block: the records, then their strings. */
struct acpi_pnp_device_id_list {
	u32 count;
	u32 list_size; /* of the whole block */
	struct acpi_pnp_device_id ids[];
};
static_assert(sizeof(struct acpi_pnp_device_id) == 16);
static_assert(sizeof(struct acpi_pnp_device_id_list) == 8);

/* Everything a driver asks of a node at once, in one block with its
 * strings; valid says which fields hold something. */
struct acpi_device_info {
	u32 info_size;
	u32 name;
	u32 type;
	u8 param_count;
	u16 valid;
	u8 flags;
	u8 highest_dstates[4]; /* _S1D to _S4D */
	u8 lowest_dstates[5];  /* _S0W to _S4W */
	u64 address;	       /* _ADR */
	struct acpi_pnp_device_id hardware_id;
	struct acpi_pnp_device_id unique_id;
	struct acpi_pnp_device_id class_code;
	struct acpi_pnp_device_id_list compatible_id_list;
};
#define ACPI_VALID_ADR 0x0002
#define ACPI_VALID_HID 0x0004
#define ACPI_VALID_UID 0x0008
#define ACPI_VALID_CID 0x0020
#define ACPI_VALID_CLS 0x0040
#define ACPI_VALID_SXDS 0x0100
#define ACPI_VALID_SXWS 0x0200
/* flags: the hardware ID or a compatible ID names a PCI host bridge. */
#define ACPI_PCI_ROOT_BRIDGE 0x01

/* A device's physical location, as _PLD packs it. */
struct acpi_pld_info {
	u8 revision;
	u8 ignore_color;
	u8 red;
	u8 green;
	u8 blue;
	u16 width;
	u16 height;
	u8 user_visible;
	u8 dock;
	u8 lid;
	u8 panel;
	u8 vertical_position;
	u8 horizontal_position;
	u8 shape;
	u8 group_orientation;
	u8 group_token;
	u8 group_position;
	u8 bay;
	u8 ejectable;
	u8 ospm_eject_required;
	u8 cabinet_number;
	u8 card_cage_number;
	u8 reference;
	u8 rotation;
	u8 order;
	u8 reserved;
	u16 vertical_offset;
	u16 horizontal_offset;
};

struct acpi_namespace_node;
acpi_status acpi_ut_execute_HID(struct acpi_namespace_node *device_node, struct acpi_pnp_device_id **return_id);
acpi_status acpi_ut_execute_UID(struct acpi_namespace_node *device_node, struct acpi_pnp_device_id **return_id);
acpi_status acpi_ut_execute_CLS(struct acpi_namespace_node *device_node, struct acpi_pnp_device_id **return_id);
acpi_status acpi_ut_execute_CID(struct acpi_namespace_node *device_node,
				struct acpi_pnp_device_id_list **return_cid_list);
u8 acpi_ut_is_pci_root_bridge(const char *id);
acpi_status acpi_get_object_info(acpi_handle handle, struct acpi_device_info **return_buffer);
acpi_status acpi_decode_pld_buffer(const u8 *in_buffer, acpi_size length, struct acpi_pld_info **return_buffer);
acpi_status acpi_install_method(u8 *buffer);

/* Start-up and table loading. */
acpi_status acpi_initialize_subsystem(void);
acpi_status acpi_load_tables(void);
acpi_status acpi_load_table(struct acpi_table_header *table, u32 *table_idx);
acpi_status acpi_install_table(struct acpi_table_header *table);
acpi_status acpi_install_physical_table(acpi_physical_address address);
acpi_status acpi_unload_table(u32 table_index);
acpi_status acpi_unload_parent_table(acpi_handle object);
acpi_status acpi_enable_subsystem(u32 flags);
acpi_status acpi_initialize_objects(u32 flags);
#define ACPI_NO_DEVICE_INIT 0x40
acpi_status acpi_purge_cached_objects(void);
/* Told of each device the start-up initialisation has handled, with
 * ACPI_INIT_DEVICE_INI; a failure ends the initialisation. */
typedef acpi_status (*acpi_init_handler)(acpi_handle object, u32 function);
#define ACPI_INIT_DEVICE_INI 1
extern acpi_init_handler acpi_gbl_init_handler;
/* _STA bits. */
#define ACPI_STA_DEVICE_PRESENT 0x01
#define ACPI_STA_DEVICE_FUNCTIONING 0x08
/* Debug output. A store to the Debug object prints the value when
 * acpi_gbl_enable_aml_debug_object is set ("acpi.aml_debug_output") or
 * the debug level has ACPI_LV_DEBUG_OBJECT. */
extern u8 acpi_gbl_enable_aml_debug_object;
extern u8 acpi_gbl_display_debug_timer;
extern u32 acpi_dbg_level;
extern u32 acpi_dbg_layer;
#define ACPI_LV_DEBUG_OBJECT 0x02
#define ACPI_LV_TABLES 0x2000
#define ACPI_DEBUG_DEFAULT 0x0c
/* Method tracing: acpi_debug_trace flags, and the level and layer a
 * traced method runs with (0 asks for all). */
#define ACPI_TRACE_OPCODE 0x01
#define ACPI_TRACE_ONESHOT 0x02
#define ACPI_TRACE_ENABLED 0x04
#define ACPI_TRACE_LEVEL_DEFAULT 0x10
#define ACPI_TRACE_LAYER_DEFAULT 0x80
#define ACPI_TRACE_LEVEL_ALL 0x00ffff5f
#define ACPI_TRACE_LAYER_ALL 0x1ff
extern u32 acpi_gbl_trace_flags;
extern const char *acpi_gbl_trace_method_name;
extern u32 acpi_gbl_trace_dbg_level;
extern u32 acpi_gbl_trace_dbg_layer;
acpi_status acpi_debug_trace(const char *name, u32 debug_level, u32 debug_layer, u32 flags);
/* Set at start-up when the firmware asked for a Windows version: I/O
 * addresses are then cut to 16 bits. */
extern u8 acpi_gbl_truncate_io_addresses;
acpi_status acpi_terminate(void);
extern u8 acpi_gbl_namespace_initialized;

/* Handlers. */
acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler,
					void *context);
acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type, acpi_notify_handler handler);
acpi_status acpi_install_address_space_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler,
					       acpi_adr_space_setup setup, void *context);
acpi_status acpi_install_address_space_handler_no_reg(acpi_handle device, u8 space_id,
						      acpi_adr_space_handler handler, acpi_adr_space_setup setup,
						      void *context);
acpi_status acpi_remove_address_space_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler);
/* _REG(space, ACPI_REG_CONNECT) for the regions of a space below device. */
acpi_status acpi_execute_reg_methods(acpi_handle device, u32 max_depth, u8 space_id);
#define ACPI_UINT32_MAX 0xffffffffU
#define ACPI_REG_DISCONNECT 0
#define ACPI_REG_CONNECT 1
#define ACPI_NO_ADDRESS_SPACE_INIT 0x80

/* Fixed hardware and events. */
acpi_status acpi_enable(void);
acpi_status acpi_read_bit_register(u32 register_id, u32 *return_value);
acpi_status acpi_write_bit_register(u32 register_id, u32 value);
acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context);
/* The firmware's global lock, shared with this system's AML through \_GL_. */
extern u8 acpi_gbl_use_global_lock;
acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle);
acpi_status acpi_release_global_lock(u32 handle);
acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler);
acpi_status acpi_enable_event(u32 event, u32 flags);
acpi_status acpi_disable_event(u32 event, u32 flags);
acpi_status acpi_clear_event(u32 event);
acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_update_all_gpes(void);
extern u32 acpi_fixed_event_count[ACPI_NUM_FIXED_EVENTS];
extern u32 acpi_sci_count;
/* GPEs found raised, and GPEs there are in all blocks. */
extern u32 acpi_gpe_count;
extern u32 acpi_current_gpe_count;
/* One event's state: enabled, its status and enable bits, a handler. */
typedef u32 acpi_event_status;
#define ACPI_EVENT_FLAG_ENABLED 0x01
#define ACPI_EVENT_FLAG_WAKE_ENABLED 0x02
#define ACPI_EVENT_FLAG_STATUS_SET 0x04
#define ACPI_EVENT_FLAG_ENABLE_SET 0x08
#define ACPI_EVENT_FLAG_HAS_HANDLER 0x10
#define ACPI_EVENT_FLAG_MASKED 0x20
/* GPE actions of acpi_set_gpe and acpi_set_gpe_wake_mask. */
#define ACPI_NOTIFY_DEVICE_WAKE 2
#define ACPI_GPE_ENABLE 0
#define ACPI_GPE_DISABLE 1
acpi_status acpi_set_gpe(acpi_handle gpe_device, u32 gpe_number, u8 action);
acpi_status acpi_mask_gpe(acpi_handle gpe_device, u32 gpe_number, u8 is_masked);
acpi_status acpi_mark_gpe_for_wake(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_setup_gpe_for_wake(acpi_handle wake_device, acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_set_gpe_wake_mask(acpi_handle gpe_device, u32 gpe_number, u8 action);
acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_finish_gpe(acpi_handle gpe_device, u32 gpe_number);
u32 acpi_dispatch_gpe(acpi_handle gpe_device, u32 gpe_number);
u32 acpi_any_gpe_status_set(u32 gpe_skip_number);
acpi_status acpi_get_gpe_device(u32 index, acpi_handle *gpe_device);
acpi_status acpi_enable_all_runtime_gpes(void);
acpi_status acpi_enable_all_wakeup_gpes(void);
acpi_status acpi_disable_all_gpes(void);
/* GPE block devices: a block of register_count status/enable pairs at
 * gpe_block_address (an I/O port, or memory the host has mapped), its
 * GPEs numbered from 0 below the device. */
acpi_status acpi_install_gpe_block(acpi_handle gpe_device, struct acpi_generic_address *gpe_block_address,
				   u32 register_count, u32 interrupt_number);
acpi_status acpi_remove_gpe_block(acpi_handle gpe_device);
/* A host handler of one GPE, at interrupt level; bit 31 of its result
 * asks for the GPE to be finished at once. A raw handler also clears and
 * enables the GPE itself. Types: edge-triggered 0, level-triggered 8. */
typedef u32 (*acpi_gpe_handler)(acpi_handle gpe_device, u32 gpe_number, void *context);
#define ACPI_REENABLE_GPE 0x80000000U
#define ACPI_GPE_EDGE_TRIGGERED 0x00
#define ACPI_GPE_LEVEL_TRIGGERED 0x08
acpi_status acpi_install_gpe_handler(acpi_handle gpe_device, u32 gpe_number, u32 type, acpi_gpe_handler address,
				     void *context);
acpi_status acpi_install_gpe_raw_handler(acpi_handle gpe_device, u32 gpe_number, u32 type, acpi_gpe_handler address,
					 void *context);
acpi_status acpi_remove_gpe_handler(acpi_handle gpe_device, u32 gpe_number, acpi_gpe_handler address);
/* Handlers that hear every SCI after the interpreter's own. */
typedef u32 (*acpi_sci_handler)(void *context);
acpi_status acpi_install_sci_handler(acpi_sci_handler address, void *context);
acpi_status acpi_remove_sci_handler(acpi_sci_handler address);
acpi_status acpi_get_event_status(u32 event, acpi_event_status *event_status);
acpi_status acpi_get_gpe_status(acpi_handle gpe_device, u32 gpe_number, acpi_event_status *event_status);
/* A host callback told of every GPE (type 0) and fixed event (type 1). */
#define ACPI_EVENT_TYPE_GPE 0
#define ACPI_EVENT_TYPE_FIXED 1
typedef void (*acpi_gbl_event_handler)(u32 event_type, acpi_handle device, u32 event_number, void *context);
acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context);
extern u8 acpi_gbl_events_initialized;

/* Sleep states: prepared while the system runs, entered with interrupts
 * off on the last processor, and left in two steps on resume. */
acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *sleep_type_a, u8 *sleep_type_b);
#define ACPI_SLEEP_TYPE_MAX 7
#define ACPI_SLEEP_TYPE_INVALID 0xff
extern u8 acpi_gbl_sleep_type_a, acpi_gbl_sleep_type_b, acpi_gbl_sleep_type_a_s0, acpi_gbl_sleep_type_b_s0;
/* False from the start of a sleep until the wake. */
extern u8 acpi_gbl_system_awake_and_running;
acpi_status acpi_enter_sleep_state_prep(u8 sleep_state);
acpi_status acpi_enter_sleep_state(u8 sleep_state);
acpi_status acpi_enter_sleep_state_s4bios(void);
acpi_status acpi_leave_sleep_state_prep(u8 sleep_state);
acpi_status acpi_leave_sleep_state(u8 sleep_state);
acpi_status acpi_set_firmware_waking_vector(acpi_physical_address physical_address,
					    acpi_physical_address physical_address64);
void acpi_hw_execute_sleep_method(const char *method_pathname, u32 integer_argument);

/* Resources and routing. */
acpi_status acpi_get_possible_resources(acpi_handle device_handle, struct acpi_buffer *ret_buffer);
acpi_status acpi_get_event_resources(acpi_handle device_handle, struct acpi_buffer *ret_buffer);
acpi_status acpi_walk_resource_buffer(struct acpi_buffer *buffer, acpi_walk_resource_callback user_function,
				      void *context);
acpi_status acpi_walk_resources(acpi_handle device_handle, const char *name,
				acpi_walk_resource_callback user_function, void *context);
acpi_status acpi_get_current_resources(acpi_handle device_handle, struct acpi_buffer *ret_buffer);
acpi_status acpi_set_current_resources(acpi_handle device_handle, struct acpi_buffer *in_buffer);
acpi_status acpi_resource_to_address64(struct acpi_resource *resource, struct acpi_resource_address64 *out);
acpi_status acpi_get_vendor_resource(acpi_handle device_handle, const char *name, struct acpi_vendor_uuid *uuid,
				     struct acpi_buffer *ret_buffer);
acpi_status acpi_get_irq_routing_table(acpi_handle device_handle, struct acpi_buffer *ret_buffer);
}
