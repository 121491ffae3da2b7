/* The resource converters' tables: rows of an operation, a record
 * offset (header included), a descriptor offset (tag byte included) and
 * a value; a table's first row's value is its number of rows. */
#pragma once

#include "internal.h"

struct acpi_rsconvert_info {
	u8 opcode;
	u8 resource_offset;
	u8 aml_offset;
	u8 value;
};

/* Operations; "get" reads AML into a record, "set" writes AML. */
enum : u8 {
	ACPI_RSC_INITGET,
	ACPI_RSC_INITSET,
	ACPI_RSC_FLAGINIT,
	ACPI_RSC_1BITFLAG,
	ACPI_RSC_2BITFLAG,
	ACPI_RSC_3BITFLAG,
	ACPI_RSC_6BITFLAG,
	ACPI_RSC_ADDRESS,
	ACPI_RSC_BITMASK,
	ACPI_RSC_BITMASK16,
	ACPI_RSC_COUNT,
	ACPI_RSC_COUNT16,
	ACPI_RSC_COUNT_GPIO_PIN,
	ACPI_RSC_COUNT_GPIO_RES,
	ACPI_RSC_COUNT_GPIO_VEN,
	ACPI_RSC_COUNT_SERIAL_RES,
	ACPI_RSC_COUNT_SERIAL_VEN,
	ACPI_RSC_DATA8,
	ACPI_RSC_EXIT_EQ,
	ACPI_RSC_EXIT_LE,
	ACPI_RSC_EXIT_NE,
	ACPI_RSC_LENGTH,
	ACPI_RSC_MOVE_GPIO_PIN,
	ACPI_RSC_MOVE_GPIO_RES,
	ACPI_RSC_MOVE_SERIAL_RES,
	ACPI_RSC_MOVE_SERIAL_VEN,
	ACPI_RSC_MOVE8,
	ACPI_RSC_MOVE16,
	ACPI_RSC_MOVE32,
	ACPI_RSC_MOVE64,
	ACPI_RSC_SET8,
	ACPI_RSC_SOURCE,
	ACPI_RSC_SOURCEX,
};

/* What the compare rows compare (their resource_offset). */
#define ACPI_RSC_COMPARE_AML_LENGTH 0
#define ACPI_RSC_COMPARE_VALUE 1

/* The smallest record: the end tag's and end-dependent's. */
#define ACPI_RS_SIZE_MIN 16

/* Small descriptors by item name, large ones from 16 on. */
#define ACPI_RESOURCE_INDEX_COUNT 36
#define ACPI_RESOURCE_INDEX_SERIAL_BUS 30
#define ACPI_RESOURCE_INDEX_END_TAG 15

extern "C" {
extern const struct acpi_rsconvert_info *const acpi_gbl_get_resource_dispatch[ACPI_RESOURCE_INDEX_COUNT];
extern const struct acpi_rsconvert_info *const acpi_gbl_set_resource_dispatch[ACPI_RESOURCE_TYPE_MAX + 1];
extern const struct acpi_rsconvert_info *const acpi_gbl_convert_resource_serial_bus_dispatch[5];

acpi_status acpi_rs_convert_aml_to_resource(struct acpi_resource *resource, u8 *aml,
					    const struct acpi_rsconvert_info *info);
acpi_status acpi_rs_convert_resource_to_aml(struct acpi_resource *resource, u8 *aml,
					    const struct acpi_rsconvert_info *info);
u8 acpi_rs_decode_bitmask(u16 mask, u8 *list);
u16 acpi_rs_encode_bitmask(u8 *list, u8 count);
void acpi_rs_move_data(void *destination, void *source, u16 item_count, u8 move_type);
void acpi_rs_set_resource_length(acpi_size total_length, u8 *aml);
void acpi_rs_set_resource_header(u8 descriptor_type, acpi_size total_length, u8 *aml);
u32 acpi_rs_get_resource_source(u16 resource_length, u32 minimum_length, struct acpi_resource_source *resource_source,
				u8 *aml, char *string_ptr);
acpi_size acpi_rs_set_resource_source(u8 *aml, acpi_size minimum_length, struct acpi_resource_source *resource_source);
bool acpi_rs_get_address_common(struct acpi_resource *resource, u8 *aml);
void acpi_rs_set_address_common(u8 *aml, struct acpi_resource *resource);
}
