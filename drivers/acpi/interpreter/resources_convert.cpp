// One resource descriptor into one acpi_resource record and back, by
// conversion tables: each row names an operation, a record offset, a
// descriptor offset and a value, so both directions read the same table.
//
// Every read from the descriptor stays inside its own length, and every
// count the descriptor claims is checked against it: the record's room
// was sized from the same bytes (resources.cpp), so a count that does not
// fit the descriptor would also overrun the record.
#include "internal.h"
#include "resources.h"

#include <korvu/string.h>
#include <korvu/unaligned.h>

namespace {

const char rsmisc[] = "rsmisc";

// Offsets count from the start of the record, so a row can reach the field directly. The cast to
// u8 cuts anything past 255 without a word, so a field named in a table must start within the
// first 256 bytes.
#define R(field) ((u8)offsetof(struct acpi_resource, data.field))

/* The common flags of the address descriptors: general flags from byte
 * 4, then the type-specific flags of byte 5 for memory and I/O ranges. */
const struct acpi_rsconvert_info general_flags[] = {
	{ACPI_RSC_FLAGINIT, 0, 4, 6},
	{ACPI_RSC_MOVE8, R(address.resource_type), 3, 1},
	{ACPI_RSC_1BITFLAG, R(address.producer_consumer), 4, 0},
	{ACPI_RSC_1BITFLAG, R(address.decode), 4, 1},
	{ACPI_RSC_1BITFLAG, R(address.min_address_fixed), 4, 2},
	{ACPI_RSC_1BITFLAG, R(address.max_address_fixed), 4, 3},
};
// Runs after general_flags, which has already handled the type byte. The meaning of info[0] to
// info[3] depends on that type: here info[1] is caching, while in io_flags it is translation.
const struct acpi_rsconvert_info memory_flags[] = {
	{ACPI_RSC_FLAGINIT, 0, 5, 5},
	{ACPI_RSC_1BITFLAG, R(address.info[0]), 5, 0}, /* write protect */
	{ACPI_RSC_2BITFLAG, R(address.info[1]), 5, 1}, /* caching */
	{ACPI_RSC_2BITFLAG, R(address.info[2]), 5, 3}, /* range type */
	{ACPI_RSC_1BITFLAG, R(address.info[3]), 5, 5}, /* translation */
};

// Only three info slots are used for an I/O range. The first row counts itself, so its value is 4
// for three flags, and in the set direction it clears byte 5 before the flags are ORed in.
const struct acpi_rsconvert_info io_flags[] = {
	{ACPI_RSC_FLAGINIT, 0, 5, 4},
	{ACPI_RSC_2BITFLAG, R(address.info[0]), 5, 0}, /* range type */
	{ACPI_RSC_1BITFLAG, R(address.info[1]), 5, 4}, /* translation */
	{ACPI_RSC_1BITFLAG, R(address.info[2]), 5, 5}, /* translation type */
};

// Tests offset first so that total - offset can't wrap, and never adds the two, which could
// overflow. Offset 10 with 4 bytes in a total of 12 fails, since only 2 bytes remain.
bool aml_fits(u32 offset, u32 bytes, u32 total) { return offset <= total && bytes <= total - offset; }

} // namespace

extern "C" {

/* Tables by kind, named for the record they make or read. */
const struct acpi_rsconvert_info acpi_rs_get_irq[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_IRQ, (u8)ACPI_RS_SIZE(struct acpi_resource_irq), 9},
	{ACPI_RSC_BITMASK16, R(irq.interrupts[0]), 1, R(irq.interrupt_count)},
	{ACPI_RSC_SET8, R(irq.triggering), 1, 1}, /* edge without a flags byte */
	{ACPI_RSC_2BITFLAG, R(irq.descriptor_length), 0, 0},
	{ACPI_RSC_EXIT_NE, ACPI_RSC_COMPARE_AML_LENGTH, 0, 3},
	{ACPI_RSC_1BITFLAG, R(irq.triggering), 3, 0},
	{ACPI_RSC_1BITFLAG, R(irq.polarity), 3, 3},
	{ACPI_RSC_1BITFLAG, R(irq.shareable), 3, 4},
	{ACPI_RSC_1BITFLAG, R(irq.wake_capable), 3, 5},
};

/* The flags byte stays when the record asks for it, or when the flags
 * are not the defaults a two-byte body stands for. */
const struct acpi_rsconvert_info acpi_rs_set_irq[] = {
	{ACPI_RSC_INITSET, 0x20, 4, 14},
	{ACPI_RSC_BITMASK16, R(irq.interrupts[0]), 1, R(irq.interrupt_count)},
	{ACPI_RSC_1BITFLAG, R(irq.triggering), 3, 0},
	{ACPI_RSC_1BITFLAG, R(irq.polarity), 3, 3},
	{ACPI_RSC_1BITFLAG, R(irq.shareable), 3, 4},
	{ACPI_RSC_1BITFLAG, R(irq.wake_capable), 3, 5},
	{ACPI_RSC_EXIT_EQ, ACPI_RSC_COMPARE_VALUE, R(irq.descriptor_length), 3},
	{ACPI_RSC_LENGTH, 0, 0, 3},
	{ACPI_RSC_EXIT_EQ, ACPI_RSC_COMPARE_VALUE, R(irq.descriptor_length), 2},
	{ACPI_RSC_LENGTH, 0, 0, 4},
	{ACPI_RSC_EXIT_NE, ACPI_RSC_COMPARE_VALUE, R(irq.triggering), 1},
	{ACPI_RSC_EXIT_NE, ACPI_RSC_COMPARE_VALUE, R(irq.polarity), 0},
	{ACPI_RSC_EXIT_NE, ACPI_RSC_COMPARE_VALUE, R(irq.shareable), 0},
	{ACPI_RSC_LENGTH, 0, 0, 3},
};

// Serves both directions, so it opens with both init rows; each direction skips the other's. The
// row count of 6 covers both of them and must change with any row added or removed.
const struct acpi_rsconvert_info acpi_rs_convert_dma[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_DMA, (u8)ACPI_RS_SIZE(struct acpi_resource_dma), 6},
	{ACPI_RSC_INITSET, 0x28, 3, 0},
	{ACPI_RSC_BITMASK, R(dma.channels[0]), 1, R(dma.channel_count)},
	{ACPI_RSC_2BITFLAG, R(dma.transfer), 2, 0},
	{ACPI_RSC_1BITFLAG, R(dma.bus_master), 2, 2},
	{ACPI_RSC_2BITFLAG, R(dma.type), 2, 5},
};

// The word row moves two items, so descriptor bytes 1 to 4 fill request_lines and the word after
// it in the record. The field order in the record is therefore part of the table.
const struct acpi_rsconvert_info acpi_rs_convert_fixed_dma[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_FIXED_DMA, (u8)ACPI_RS_SIZE(struct acpi_resource_fixed_dma), 4},
	{ACPI_RSC_INITSET, 0x50, 6, 0},
	{ACPI_RSC_MOVE16, R(fixed_dma.request_lines), 1, 2},
	{ACPI_RSC_MOVE8, R(fixed_dma.width), 5, 1},
};

// The priority byte is optional. The set row fills two record bytes with 1 from
// compatibility_priority on, and the exit row keeps those defaults when the body is not one byte
// long.
const struct acpi_rsconvert_info acpi_rs_get_start_dpf[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_START_DEPENDENT, (u8)ACPI_RS_SIZE(struct acpi_resource_start_dependent),
	 6},
	{ACPI_RSC_SET8, R(start_dpf.compatibility_priority), 1, 2}, /* both acceptable */
	{ACPI_RSC_1BITFLAG, R(start_dpf.descriptor_length), 0, 0},
	{ACPI_RSC_EXIT_NE, ACPI_RSC_COMPARE_AML_LENGTH, 0, 1},
	{ACPI_RSC_2BITFLAG, R(start_dpf.compatibility_priority), 1, 0},
	{ACPI_RSC_2BITFLAG, R(start_dpf.performance_robustness), 1, 2},
};

// Both priorities are written to byte 1 first, then the length is settled. A descriptor_length of
// 1 keeps 2 bytes in total and 0 cuts it to 1; with another value the byte is dropped only if both
// priorities are 1. The output needs room for 2 bytes in each case.
const struct acpi_rsconvert_info acpi_rs_set_start_dpf[] = {
	{ACPI_RSC_INITSET, 0x30, 2, 10},
	{ACPI_RSC_2BITFLAG, R(start_dpf.compatibility_priority), 1, 0},
	{ACPI_RSC_2BITFLAG, R(start_dpf.performance_robustness), 1, 2},
	{ACPI_RSC_EXIT_EQ, ACPI_RSC_COMPARE_VALUE, R(start_dpf.descriptor_length), 1},
	{ACPI_RSC_LENGTH, 0, 0, 1},
	{ACPI_RSC_EXIT_EQ, ACPI_RSC_COMPARE_VALUE, R(start_dpf.descriptor_length), 0},
	{ACPI_RSC_LENGTH, 0, 0, 2},
	{ACPI_RSC_EXIT_NE, ACPI_RSC_COMPARE_VALUE, R(start_dpf.compatibility_priority), 1},
	{ACPI_RSC_EXIT_NE, ACPI_RSC_COMPARE_VALUE, R(start_dpf.performance_robustness), 1},
	{ACPI_RSC_LENGTH, 0, 0, 1},
};

// There is nothing to convert beyond the header: the record is the smallest one and the descriptor
// is its tag byte alone, with a body length of 0.
const struct acpi_rsconvert_info acpi_rs_convert_end_dpf[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_END_DEPENDENT, ACPI_RS_SIZE_MIN, 2},
	{ACPI_RSC_INITSET, 0x38, 1, 0},
};

// Each move row covers two neighbouring fields: words at bytes 2 and 4, then bytes 6 and 7, which
// ends the 8-byte descriptor. The fields after minimum and alignment must stay adjacent in the
// record.
const struct acpi_rsconvert_info acpi_rs_convert_io[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_IO, (u8)ACPI_RS_SIZE(struct acpi_resource_io), 5},
	{ACPI_RSC_INITSET, 0x40, 8, 0},
	{ACPI_RSC_1BITFLAG, R(io.io_decode), 1, 0},
	{ACPI_RSC_MOVE16, R(io.minimum), 2, 2},
	{ACPI_RSC_MOVE8, R(io.alignment), 6, 2},
};

// One tag byte, the address word at 1 and the length byte at 3 give the total of 4 in the set row.
const struct acpi_rsconvert_info acpi_rs_convert_fixed_io[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_FIXED_IO, (u8)ACPI_RS_SIZE(struct acpi_resource_fixed_io), 4},
	{ACPI_RSC_INITSET, 0x48, 4, 0},
	{ACPI_RSC_MOVE16, R(fixed_io.address), 1, 1},
	{ACPI_RSC_MOVE8, R(fixed_io.address_length), 3, 1},
};

/* Small or large by the tag; the bytes follow the header either way.
 * The record's byte_data holds none of its own, hence the extra byte
 * over the count row's count - 1. */
const struct acpi_rsconvert_info acpi_rs_get_vendor[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_VENDOR, (u8)ACPI_RS_SIZE(struct acpi_resource_vendor), 6},
	{ACPI_RSC_COUNT16, R(vendor.byte_length), 0, 1},
	{ACPI_RSC_LENGTH, 0, 0, 1},
	{ACPI_RSC_MOVE8, R(vendor.byte_data[0]), 1, 0},
	{ACPI_RSC_EXIT_NE, ACPI_RSC_COMPARE_VALUE, 0, 0x84},
	{ACPI_RSC_MOVE8, R(vendor.byte_data[0]), 3, 0},
};

/* Small up to 7 bytes, else large. */
const struct acpi_rsconvert_info acpi_rs_set_vendor[] = {
	{ACPI_RSC_INITSET, 0x70, 1, 7},
	{ACPI_RSC_COUNT16, R(vendor.byte_length), 0, 1},
	{ACPI_RSC_MOVE8, R(vendor.byte_data[0]), 1, 0},
	{ACPI_RSC_EXIT_LE, 0, 0, 7},
	{ACPI_RSC_INITSET, 0x84, 3, 0},
	{ACPI_RSC_COUNT16, R(vendor.byte_length), 0, 1},
	{ACPI_RSC_MOVE8, R(vendor.byte_data[0]), 3, 0},
};

const struct acpi_rsconvert_info acpi_rs_convert_end_tag[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_END_TAG, ACPI_RS_SIZE_MIN, 2},
	{ACPI_RSC_INITSET, 0x78, 2, 0}, /* checksum 0: the template is never summed */
};

// Four words from byte 4 on end at byte 12, the set row's total. They are taken as one run, so the
// record needs four consecutive u16 fields starting at minimum.
const struct acpi_rsconvert_info acpi_rs_convert_memory24[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_MEMORY24, (u8)ACPI_RS_SIZE(struct acpi_resource_memory24), 4},
	{ACPI_RSC_INITSET, 0x81, 12, 0},
	{ACPI_RSC_1BITFLAG, R(memory24.write_protect), 3, 0},
	{ACPI_RSC_MOVE16, R(memory24.minimum), 4, 4},
};

// Same layout as the 24-bit kind but with four 32-bit items: 4 + 4 * 4 = 20 bytes in total.
const struct acpi_rsconvert_info acpi_rs_convert_memory32[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_MEMORY32, (u8)ACPI_RS_SIZE(struct acpi_resource_memory32), 4},
	{ACPI_RSC_INITSET, 0x85, 20, 0},
	{ACPI_RSC_1BITFLAG, R(memory32.write_protect), 3, 0},
	{ACPI_RSC_MOVE32, R(memory32.minimum), 4, 4},
};

// Just the address and the 32-bit field behind it are moved, 4 + 2 * 4 = 12 bytes, because a fixed
// range has no minimum, maximum or alignment.
const struct acpi_rsconvert_info acpi_rs_convert_fixed_memory32[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_FIXED_MEMORY32, (u8)ACPI_RS_SIZE(struct acpi_resource_fixed_memory32), 4},
	{ACPI_RSC_INITSET, 0x86, 12, 0},
	{ACPI_RSC_1BITFLAG, R(fixed_memory32.write_protect), 3, 0},
	{ACPI_RSC_MOVE32, R(fixed_memory32.address), 4, 2},
};

// Four single bytes from space_id on fill bytes 3 to 6, so the 64-bit address starts unaligned at
// byte 7 and ends the descriptor at 15.
const struct acpi_rsconvert_info acpi_rs_convert_generic_reg[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_GENERIC_REGISTER,
	 (u8)ACPI_RS_SIZE(struct acpi_resource_generic_register), 4},
	{ACPI_RSC_INITSET, 0x82, 15, 0},
	{ACPI_RSC_MOVE8, R(generic_reg.space_id), 3, 4},
	{ACPI_RSC_MOVE64, R(generic_reg.address), 7, 1},
};

// The address row handles bytes 3 to 5, then five words run from byte 6 to 16. The source row's
// value repeats that 16, since the optional source begins where the fixed part ends; the two must
// be changed together.
const struct acpi_rsconvert_info acpi_rs_convert_address16[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_ADDRESS16, (u8)ACPI_RS_SIZE(struct acpi_resource_address16), 5},
	{ACPI_RSC_INITSET, 0x88, 16, 0},
	{ACPI_RSC_ADDRESS, 0, 0, 0},
	{ACPI_RSC_MOVE16, R(address16.address.granularity), 6, 5},
	{ACPI_RSC_SOURCE, R(address16.resource_source), 0, 16},
};

// Five 32-bit items from byte 6 make 6 + 5 * 4 = 26, used both as the fixed size and as the start
// of the optional source.
const struct acpi_rsconvert_info acpi_rs_convert_address32[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_ADDRESS32, (u8)ACPI_RS_SIZE(struct acpi_resource_address32), 5},
	{ACPI_RSC_INITSET, 0x87, 26, 0},
	{ACPI_RSC_ADDRESS, 0, 0, 0},
	{ACPI_RSC_MOVE32, R(address32.address.granularity), 6, 5},
	{ACPI_RSC_SOURCE, R(address32.resource_source), 0, 26},
};

// Five 64-bit items from byte 6 make 6 + 5 * 8 = 46, again both the fixed size and the start of
// the source.
const struct acpi_rsconvert_info acpi_rs_convert_address64[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_ADDRESS64, (u8)ACPI_RS_SIZE(struct acpi_resource_address64), 5},
	{ACPI_RSC_INITSET, 0x8a, 46, 0},
	{ACPI_RSC_ADDRESS, 0, 0, 0},
	{ACPI_RSC_MOVE64, R(address64.address.granularity), 6, 5},
	{ACPI_RSC_SOURCE, R(address64.resource_source), 0, 46},
};

// A revision byte at 6 pushes the 64-bit items to byte 8, and there are six of them: 8 + 6 * 8 =
// 56. This kind has no resource source row, so bytes beyond that are not converted.
const struct acpi_rsconvert_info acpi_rs_convert_ext_address64[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64,
	 (u8)ACPI_RS_SIZE(struct acpi_resource_extended_address64), 5},
	{ACPI_RSC_INITSET, 0x8b, 56, 0},
	{ACPI_RSC_ADDRESS, 0, 0, 0},
	{ACPI_RSC_MOVE8, R(ext_address64.revision_ID), 6, 1},
	{ACPI_RSC_MOVE64, R(ext_address64.address.granularity), 8, 6},
};

// The fixed size of 9 already includes one 4-byte interrupt, so the count row adds 4 for each one
// beyond the first. The move row's value of 0 means "as many as just counted". In the last row the
// descriptor column holds a record offset, the start of the interrupt list, from which the place
// of the string is worked out.
const struct acpi_rsconvert_info acpi_rs_convert_ext_irq[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_EXTENDED_IRQ, (u8)ACPI_RS_SIZE(struct acpi_resource_extended_irq), 10},
	{ACPI_RSC_INITSET, 0x89, 9, 0},
	{ACPI_RSC_1BITFLAG, R(extended_irq.producer_consumer), 3, 0},
	{ACPI_RSC_1BITFLAG, R(extended_irq.triggering), 3, 1},
	{ACPI_RSC_1BITFLAG, R(extended_irq.polarity), 3, 2},
	{ACPI_RSC_1BITFLAG, R(extended_irq.shareable), 3, 3},
	{ACPI_RSC_1BITFLAG, R(extended_irq.wake_capable), 3, 4},
	{ACPI_RSC_COUNT, R(extended_irq.interrupt_count), 4, 4},
	{ACPI_RSC_MOVE32, R(extended_irq.interrupts[0]), 5, 0},
	{ACPI_RSC_SOURCEX, R(extended_irq.resource_source), R(extended_irq.interrupts[0]), 9},
};

/* Pins, resource string and vendor bytes lie where the descriptor's
 * offset words say, each up to the next one. */
const struct acpi_rsconvert_info acpi_rs_convert_gpio[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_GPIO, (u8)ACPI_RS_SIZE(struct acpi_resource_gpio), 19},
	{ACPI_RSC_INITSET, 0x8c, 23, 0},
	{ACPI_RSC_MOVE8, R(gpio.revision_id), 3, 1},
	{ACPI_RSC_MOVE8, R(gpio.connection_type), 4, 1},
	{ACPI_RSC_1BITFLAG, R(gpio.producer_consumer), 5, 0},
	{ACPI_RSC_1BITFLAG, R(gpio.triggering), 7, 0},
	{ACPI_RSC_2BITFLAG, R(gpio.polarity), 7, 1},
	{ACPI_RSC_2BITFLAG, R(gpio.io_restriction), 7, 0},
	{ACPI_RSC_1BITFLAG, R(gpio.shareable), 7, 3},
	{ACPI_RSC_1BITFLAG, R(gpio.wake_capable), 7, 4},
	{ACPI_RSC_MOVE8, R(gpio.pin_config), 9, 1},
	{ACPI_RSC_MOVE16, R(gpio.drive_strength), 10, 2},
	{ACPI_RSC_COUNT_GPIO_PIN, R(gpio.pin_table_length), 14, 17},
	{ACPI_RSC_MOVE_GPIO_PIN, R(gpio.pin_table), 14, 0},
	{ACPI_RSC_MOVE8, R(gpio.resource_source.index), 16, 1},
	{ACPI_RSC_COUNT_GPIO_RES, R(gpio.resource_source.string_length), 17, 19},
	{ACPI_RSC_MOVE_GPIO_RES, R(gpio.resource_source.string_ptr), 17, 0},
	{ACPI_RSC_COUNT_GPIO_VEN, R(gpio.vendor_length), 21, 1},
	{ACPI_RSC_MOVE_GPIO_RES, R(gpio.vendor_data), 19, 0},
};

// Fixed part of 12 bytes: the divisor word at 6 and the numerator at 8 to 11. The optional source
// follows at 12, so the source row's value must match the set row's size.
const struct acpi_rsconvert_info acpi_rs_convert_clock_input[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_CLOCK_INPUT, (u8)ACPI_RS_SIZE(struct acpi_resource_clock_input), 8},
	{ACPI_RSC_INITSET, 0x93, 12, 0},
	{ACPI_RSC_MOVE8, R(clock_input.revision_id), 3, 1},
	{ACPI_RSC_1BITFLAG, R(clock_input.mode), 4, 0},
	{ACPI_RSC_2BITFLAG, R(clock_input.scale), 4, 1},
	{ACPI_RSC_MOVE16, R(clock_input.frequency_divisor), 6, 1},
	{ACPI_RSC_MOVE32, R(clock_input.frequency_numerator), 8, 1},
	{ACPI_RSC_SOURCE, R(clock_input.resource_source), 0, 12},
};

// Offset words sit at 9 (pins), 12 (source string) and 14 (vendor bytes), with the vendor length
// at 16. Each count row names its own word and the one that ends its range, and the move row after
// it relies on the count just made.
const struct acpi_rsconvert_info acpi_rs_convert_pin_function[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_PIN_FUNCTION, (u8)ACPI_RS_SIZE(struct acpi_resource_pin_function), 13},
	{ACPI_RSC_INITSET, 0x8d, 18, 0},
	{ACPI_RSC_MOVE8, R(pin_function.revision_id), 3, 1},
	{ACPI_RSC_1BITFLAG, R(pin_function.shareable), 4, 0},
	{ACPI_RSC_MOVE8, R(pin_function.pin_config), 6, 1},
	{ACPI_RSC_MOVE16, R(pin_function.function_number), 7, 1},
	{ACPI_RSC_COUNT_GPIO_PIN, R(pin_function.pin_table_length), 9, 12},
	{ACPI_RSC_MOVE_GPIO_PIN, R(pin_function.pin_table), 9, 0},
	{ACPI_RSC_MOVE8, R(pin_function.resource_source.index), 11, 1},
	{ACPI_RSC_COUNT_GPIO_RES, R(pin_function.resource_source.string_length), 12, 14},
	{ACPI_RSC_MOVE_GPIO_RES, R(pin_function.resource_source.string_ptr), 12, 0},
	{ACPI_RSC_COUNT_GPIO_VEN, R(pin_function.vendor_length), 16, 1},
	{ACPI_RSC_MOVE_GPIO_RES, R(pin_function.vendor_data), 14, 0},
};

// Offset words are at 11, 14 and 16 and the vendor length at 18, so the variable data starts at 20
// at the earliest. The 32-bit value at 7 is unaligned in the descriptor.
const struct acpi_rsconvert_info acpi_rs_convert_pin_config[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_PIN_CONFIG, (u8)ACPI_RS_SIZE(struct acpi_resource_pin_config), 14},
	{ACPI_RSC_INITSET, 0x8f, 20, 0},
	{ACPI_RSC_MOVE8, R(pin_config.revision_id), 3, 1},
	{ACPI_RSC_1BITFLAG, R(pin_config.shareable), 4, 0},
	{ACPI_RSC_1BITFLAG, R(pin_config.producer_consumer), 4, 1},
	{ACPI_RSC_MOVE8, R(pin_config.pin_config_type), 6, 1},
	{ACPI_RSC_MOVE32, R(pin_config.pin_config_value), 7, 1},
	{ACPI_RSC_COUNT_GPIO_PIN, R(pin_config.pin_table_length), 11, 14},
	{ACPI_RSC_MOVE_GPIO_PIN, R(pin_config.pin_table), 11, 0},
	{ACPI_RSC_MOVE8, R(pin_config.resource_source.index), 13, 1},
	{ACPI_RSC_COUNT_GPIO_RES, R(pin_config.resource_source.string_length), 14, 16},
	{ACPI_RSC_MOVE_GPIO_RES, R(pin_config.resource_source.string_ptr), 14, 0},
	{ACPI_RSC_COUNT_GPIO_VEN, R(pin_config.vendor_length), 18, 1},
	{ACPI_RSC_MOVE_GPIO_RES, R(pin_config.vendor_data), 16, 0},
};

// The label takes the place of the source string and has no index byte, so the words at 6, 8, 10
// and 12 follow one another without a gap and the fixed part ends at 14.
const struct acpi_rsconvert_info acpi_rs_convert_pin_group[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_PIN_GROUP, (u8)ACPI_RS_SIZE(struct acpi_resource_pin_group), 10},
	{ACPI_RSC_INITSET, 0x90, 14, 0},
	{ACPI_RSC_MOVE8, R(pin_group.revision_id), 3, 1},
	{ACPI_RSC_1BITFLAG, R(pin_group.producer_consumer), 4, 0},
	{ACPI_RSC_COUNT_GPIO_PIN, R(pin_group.pin_table_length), 6, 8},
	{ACPI_RSC_MOVE_GPIO_PIN, R(pin_group.pin_table), 6, 0},
	{ACPI_RSC_COUNT_GPIO_RES, R(pin_group.resource_label.string_length), 8, 10},
	{ACPI_RSC_MOVE_GPIO_RES, R(pin_group.resource_label.string_ptr), 8, 0},
	{ACPI_RSC_COUNT_GPIO_VEN, R(pin_group.vendor_length), 12, 1},
	{ACPI_RSC_MOVE_GPIO_RES, R(pin_group.vendor_data), 10, 0},
};

// There are two strings and no pin list: the source ends where the label starts (word 11), and the
// label ends where the vendor bytes start (word 13). The strings must be counted in that order,
// since in the set direction each count row writes the next one's start.
const struct acpi_rsconvert_info acpi_rs_convert_pin_group_function[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_PIN_GROUP_FUNCTION,
	 (u8)ACPI_RS_SIZE(struct acpi_resource_pin_group_function), 13},
	{ACPI_RSC_INITSET, 0x91, 17, 0},
	{ACPI_RSC_MOVE8, R(pin_group_function.revision_id), 3, 1},
	{ACPI_RSC_1BITFLAG, R(pin_group_function.shareable), 4, 0},
	{ACPI_RSC_1BITFLAG, R(pin_group_function.producer_consumer), 4, 1},
	{ACPI_RSC_MOVE16, R(pin_group_function.function_number), 6, 1},
	{ACPI_RSC_MOVE8, R(pin_group_function.resource_source.index), 8, 1},
	{ACPI_RSC_COUNT_GPIO_RES, R(pin_group_function.resource_source.string_length), 9, 11},
	{ACPI_RSC_MOVE_GPIO_RES, R(pin_group_function.resource_source.string_ptr), 9, 0},
	{ACPI_RSC_COUNT_GPIO_RES, R(pin_group_function.resource_source_label.string_length), 11, 13},
	{ACPI_RSC_MOVE_GPIO_RES, R(pin_group_function.resource_source_label.string_ptr), 11, 0},
	{ACPI_RSC_COUNT_GPIO_VEN, R(pin_group_function.vendor_length), 15, 1},
	{ACPI_RSC_MOVE_GPIO_RES, R(pin_group_function.vendor_data), 13, 0},
};

// Differs from the function kind in its fixed fields, which move the offset words to 12, 14 and 16
// and the vendor length to 18.
const struct acpi_rsconvert_info acpi_rs_convert_pin_group_config[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_PIN_GROUP_CONFIG,
	 (u8)ACPI_RS_SIZE(struct acpi_resource_pin_group_config), 14},
	{ACPI_RSC_INITSET, 0x92, 20, 0},
	{ACPI_RSC_MOVE8, R(pin_group_config.revision_id), 3, 1},
	{ACPI_RSC_1BITFLAG, R(pin_group_config.shareable), 4, 0},
	{ACPI_RSC_1BITFLAG, R(pin_group_config.producer_consumer), 4, 1},
	{ACPI_RSC_MOVE8, R(pin_group_config.pin_config_type), 6, 1},
	{ACPI_RSC_MOVE32, R(pin_group_config.pin_config_value), 7, 1},
	{ACPI_RSC_MOVE8, R(pin_group_config.resource_source.index), 11, 1},
	{ACPI_RSC_COUNT_GPIO_RES, R(pin_group_config.resource_source.string_length), 12, 14},
	{ACPI_RSC_MOVE_GPIO_RES, R(pin_group_config.resource_source.string_ptr), 12, 0},
	{ACPI_RSC_COUNT_GPIO_RES, R(pin_group_config.resource_source_label.string_length), 14, 16},
	{ACPI_RSC_MOVE_GPIO_RES, R(pin_group_config.resource_source_label.string_ptr), 14, 0},
	{ACPI_RSC_COUNT_GPIO_VEN, R(pin_group_config.vendor_length), 18, 1},
	{ACPI_RSC_MOVE_GPIO_RES, R(pin_group_config.vendor_data), 16, 0},
};

/* The serial buses share their first part: flags, the type data's
 * length (vendor bytes follow the type's fixed data), the resource
 * source after all of the type data. The type data length is written
 * last, from the vendor count. */
#define SERIAL_HEAD(fixed)                                                   \
	{ACPI_RSC_INITSET, 0x8e, fixed, 0},                                  \
		{ACPI_RSC_MOVE8, R(common_serial_bus.revision_id), 3, 1},    \
		{ACPI_RSC_MOVE8, R(common_serial_bus.type), 5, 1},           \
		{ACPI_RSC_1BITFLAG, R(common_serial_bus.slave_mode), 6, 0},  \
		{ACPI_RSC_1BITFLAG, R(common_serial_bus.producer_consumer), 6, 1}, \
		{ACPI_RSC_MOVE8, R(common_serial_bus.type_revision_id), 9, 1}
// "fixed" is the descriptor size before the vendor bytes and "extra" the part of it that belongs
// to the bus type, so fixed = 12 + extra: 18 and 6 for I2C. Vendor bytes come before the source
// string because the set direction appends each at the current end. The five rows here count
// towards the table's total.
#define SERIAL_TAIL(fixed, extra)                                                                  \
	{ACPI_RSC_COUNT_SERIAL_VEN, R(common_serial_bus.vendor_length), 10, extra},                \
		{ACPI_RSC_MOVE_SERIAL_VEN, R(common_serial_bus.vendor_data), 0, fixed},            \
		{ACPI_RSC_MOVE8, R(common_serial_bus.resource_source.index), 4, 1},                \
		{ACPI_RSC_COUNT_SERIAL_RES, R(common_serial_bus.resource_source.string_length), 10, 12}, \
		{ACPI_RSC_MOVE_SERIAL_RES, R(common_serial_bus.resource_source.string_ptr), 10, 12}
// Must stand before SERIAL_TAIL: when writing AML, the length copied from the record is then
// replaced by the one computed from the vendor count, so an outdated type_data_length in a record
// does no harm.
#define SERIAL_SHARING_AND_LENGTH                                                    \
	{ACPI_RSC_1BITFLAG, R(common_serial_bus.connection_sharing), 6, 2},            \
		{ACPI_RSC_MOVE16, R(common_serial_bus.type_data_length), 10, 1}

// The row count of 17 is taken after the macros expand: 1 for the get row, 6 for the head, 2 for
// sharing and length, 5 for the tail and 3 of its own.
const struct acpi_rsconvert_info acpi_rs_convert_i2c_serial_bus[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_SERIAL_BUS, (u8)ACPI_RS_SIZE(struct acpi_resource_i2c_serialbus), 17},
	SERIAL_HEAD(18),
	SERIAL_SHARING_AND_LENGTH,
	SERIAL_TAIL(18, 6),
	{ACPI_RSC_1BITFLAG, R(i2c_serial_bus.access_mode), 7, 0},
	{ACPI_RSC_MOVE32, R(i2c_serial_bus.connection_speed), 12, 1},
	{ACPI_RSC_MOVE16, R(i2c_serial_bus.slave_address), 16, 1},
};

// The bus-specific bytes run from 12 to 20: speed, three single bytes, then the selection word at
// 19. That is 9 bytes, the tail's second argument.
const struct acpi_rsconvert_info acpi_rs_convert_spi_serial_bus[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_SERIAL_BUS, (u8)ACPI_RS_SIZE(struct acpi_resource_spi_serialbus), 19},
	SERIAL_HEAD(21),
	SERIAL_SHARING_AND_LENGTH,
	SERIAL_TAIL(21, 9),
	{ACPI_RSC_1BITFLAG, R(spi_serial_bus.wire_mode), 7, 0},
	{ACPI_RSC_1BITFLAG, R(spi_serial_bus.device_polarity), 7, 1},
	{ACPI_RSC_MOVE32, R(spi_serial_bus.connection_speed), 12, 1},
	{ACPI_RSC_MOVE8, R(spi_serial_bus.data_bit_length), 16, 3},
	{ACPI_RSC_MOVE16, R(spi_serial_bus.device_selection), 19, 1},
};

// Byte 7 is packed full: 2 bits of flow control, 2 of stop bits, 3 of data bits and 1 of
// endianness. Bytes 12 to 21 hold the remaining fields, which gives the 10 in the tail row.
const struct acpi_rsconvert_info acpi_rs_convert_uart_serial_bus[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_SERIAL_BUS, (u8)ACPI_RS_SIZE(struct acpi_resource_uart_serialbus), 22},
	SERIAL_HEAD(22),
	SERIAL_SHARING_AND_LENGTH,
	SERIAL_TAIL(22, 10),
	{ACPI_RSC_2BITFLAG, R(uart_serial_bus.flow_control), 7, 0},
	{ACPI_RSC_2BITFLAG, R(uart_serial_bus.stop_bits), 7, 2},
	{ACPI_RSC_3BITFLAG, R(uart_serial_bus.data_bits), 7, 4},
	{ACPI_RSC_1BITFLAG, R(uart_serial_bus.endian), 7, 7},
	{ACPI_RSC_MOVE32, R(uart_serial_bus.default_baud_rate), 12, 1},
	{ACPI_RSC_MOVE16, R(uart_serial_bus.rx_fifo_size), 16, 2},
	{ACPI_RSC_MOVE8, R(uart_serial_bus.parity), 20, 1},
	{ACPI_RSC_MOVE8, R(uart_serial_bus.lines_enabled), 21, 1},
};

/* CSI-2 keeps no sharing flag and no type data length in its record:
 * the vendor count stands for the length. */
const struct acpi_rsconvert_info acpi_rs_convert_csi2_serial_bus[] = {
	{ACPI_RSC_INITGET, ACPI_RESOURCE_TYPE_SERIAL_BUS, (u8)ACPI_RS_SIZE(struct acpi_resource_csi2_serialbus), 14},
	SERIAL_HEAD(12),
	SERIAL_TAIL(12, 0),
	{ACPI_RSC_2BITFLAG, R(csi2_serial_bus.phy_type), 7, 0},
	{ACPI_RSC_6BITFLAG, R(csi2_serial_bus.local_port_instance), 7, 2},
};

/* AML to record, by resource index (small item names, then 16 + large). */
const struct acpi_rsconvert_info *const acpi_gbl_get_resource_dispatch[ACPI_RESOURCE_INDEX_COUNT] = {
	nullptr, nullptr, nullptr, nullptr, acpi_rs_get_irq, acpi_rs_convert_dma, acpi_rs_get_start_dpf,
	acpi_rs_convert_end_dpf, acpi_rs_convert_io, acpi_rs_convert_fixed_io, acpi_rs_convert_fixed_dma, nullptr,
	nullptr, nullptr, acpi_rs_get_vendor, acpi_rs_convert_end_tag,
	nullptr, acpi_rs_convert_memory24, acpi_rs_convert_generic_reg, nullptr, acpi_rs_get_vendor,
	acpi_rs_convert_memory32, acpi_rs_convert_fixed_memory32, acpi_rs_convert_address32, acpi_rs_convert_address16,
	acpi_rs_convert_ext_irq, acpi_rs_convert_address64, acpi_rs_convert_ext_address64, acpi_rs_convert_gpio,
	acpi_rs_convert_pin_function, nullptr /* serial bus: by bus type */, acpi_rs_convert_pin_config,
	acpi_rs_convert_pin_group, acpi_rs_convert_pin_group_function, acpi_rs_convert_pin_group_config,
	acpi_rs_convert_clock_input,
};

/* Record to AML, by record type. */
const struct acpi_rsconvert_info *const acpi_gbl_set_resource_dispatch[ACPI_RESOURCE_TYPE_MAX + 1] = {
	acpi_rs_set_irq, acpi_rs_convert_dma, acpi_rs_set_start_dpf, acpi_rs_convert_end_dpf, acpi_rs_convert_io,
	acpi_rs_convert_fixed_io, acpi_rs_set_vendor, acpi_rs_convert_end_tag, acpi_rs_convert_memory24,
	acpi_rs_convert_memory32, acpi_rs_convert_fixed_memory32, acpi_rs_convert_address16, acpi_rs_convert_address32,
	acpi_rs_convert_address64, acpi_rs_convert_ext_address64, acpi_rs_convert_ext_irq, acpi_rs_convert_generic_reg,
	acpi_rs_convert_gpio, acpi_rs_convert_fixed_dma, nullptr /* serial bus: by bus type */,
	acpi_rs_convert_pin_function, acpi_rs_convert_pin_config, acpi_rs_convert_pin_group,
	acpi_rs_convert_pin_group_function, acpi_rs_convert_pin_group_config, acpi_rs_convert_clock_input,
};

/* Serial buses by bus type (1 I2C .. 4 CSI-2), both directions. */
const struct acpi_rsconvert_info *const acpi_gbl_convert_resource_serial_bus_dispatch[5] = {
	nullptr, acpi_rs_convert_i2c_serial_bus, acpi_rs_convert_spi_serial_bus, acpi_rs_convert_uart_serial_bus,
	acpi_rs_convert_csi2_serial_bus,
};

// Lists the numbers of the set bits in ascending order and returns how many there are: 0x0210
// gives 4, 9 and a count of 2. The list must have room for one byte per set bit, up to 16; an
// empty mask writes nothing.
u8 acpi_rs_decode_bitmask(u16 mask, u8 *list)
{
	u8 count = 0;

	for (u8 i = 0; i < 16; i++)
		if (mask & (1U << i))
			list[count++] = i;
	return count;
}

// The inverse of the decoding: 4 and 9 give 0x0210. Order and duplicates don't matter, since bits
// are ORed. The & 15 keeps the shift in range but would turn 16 into bit 0, so the set conversion
// rejects such entries beforehand.
u16 acpi_rs_encode_bitmask(u8 *list, u8 count)
{
	u16 mask = 0;

	for (u8 i = 0; i < count; i++)
		mask = (u16)(mask | (1U << (list[i] & 15)));
	return mask;
}

void acpi_rs_move_data(void *destination, void *source, u16 item_count, u8 move_type)
{
	u32 size;

	// The row's opcode picks the item size. Pins are words; the strings, vendor bytes and plain
	// byte moves take the default of 1.
	switch (move_type) {
	case ACPI_RSC_MOVE_GPIO_PIN:
	case ACPI_RSC_MOVE16:
		size = 2;
		break;
	case ACPI_RSC_MOVE32:
		size = 4;
		break;
	case ACPI_RSC_MOVE64:
		size = 8;
		break;
	default:
		size = 1;
		break;
	}
	/* Both sides may be unaligned: a byte copy of the whole. */
	if (item_count)
		memcpy(destination, source, (size_t)item_count * size);
}

// Takes the total with the header included and stores only the body. The header size and the form
// of the length field come from the tag, so aml[0] must be set before. A total below the header
// size would wrap.
void acpi_rs_set_resource_length(acpi_size total_length, u8 *aml)
{
	acpi_size body = total_length - acpi_ut_get_resource_header_length(aml);

	// A large item keeps its body length in the two bytes after the tag; a small one has just the
	// low three bits of the tag. Tag 0x20 with a total of 3 becomes 0x22.
	if (aml[0] & 0x80)
		put_unaligned_le16((u16)body, aml + 1);
	else
		aml[0] = (u8)((aml[0] & ~7) | (body & 7));
}

void acpi_rs_set_resource_header(u8 descriptor_type, acpi_size total_length, u8 *aml)
{
	// The tag goes first because the length routine reads it to choose between the small and the
	// large form.
	aml[0] = descriptor_type;
	acpi_rs_set_resource_length(total_length, aml);
}

/* The optional resource source after minimum_length bytes: its index
 * and string into the record, the string at string_ptr or right after
 * the source record. Gives the bytes the string takes in the record. */
u32 acpi_rs_get_resource_source(u16 resource_length, u32 minimum_length, struct acpi_resource_source *resource_source,
				u8 *aml, char *string_ptr)
{
	// The 3 is the header of a large descriptor, so this must not be used on a small one.
	u32 total = (u32)resource_length + 3;

	// Needs more than the index byte: with a minimum of 16, totals of 16 and 17 both count as
	// having no source. This also guarantees at least one byte of room below.
	if (total <= minimum_length + 1) {
		resource_source->index = 0;
		resource_source->string_length = 0;
		resource_source->string_ptr = nullptr;
		return 0;
	}
	resource_source->index = aml[minimum_length];
	// Without a place from the caller the string goes directly behind the source structure. The
	// extended interrupt passes its own place, because its interrupt list lies there instead.
	char *str = string_ptr ? string_ptr : (char *)(resource_source + 1);
	const u8 *src = aml + minimum_length + 1;
	u32 room = total - minimum_length - 1; /* bytes after the index */
	u32 n = 0;

	while (n < room && src[n])
		n++;
	// Can't go below zero, as room is at least 1 here. An unterminated string of 5 bytes thus
	// keeps 4 characters plus the terminator.
	if (n == room)
		n--; /* no NUL inside: the last byte makes room for one */
	// Counts the terminator and rounds up to 8: three characters take 8 bytes, eight take 16.
	u32 total_length = (n + 1 + 7) & ~7U;

	// Clearing the padded size first supplies both the terminator and the padding, so the copy
	// needs only the characters.
	memset(str, 0, total_length);
	memcpy(str, src, n);
	resource_source->string_ptr = str;
	// The stored length includes the terminator, which the set direction depends on when it copies
	// one byte less.
	resource_source->string_length = (u16)(n + 1);
	return total_length;
}

/* The resource source after minimum_length bytes of AML; gives the
 * descriptor's new total length. */
acpi_size acpi_rs_set_resource_source(u8 *aml, acpi_size minimum_length, struct acpi_resource_source *resource_source)
{
	// An empty string means no source, and then the index isn't written either; the descriptor
	// ends at its fixed part.
	if (!resource_source->string_length)
		return minimum_length;
	aml[minimum_length] = resource_source->index;
	// The terminator is written separately, so the result ends in NUL whatever the record's last
	// byte holds. With a minimum of 16 and a length of 4, the index is at 16, the characters at 17
	// to 19, the NUL at 20 and the total is 21.
	memcpy(aml + minimum_length + 1, resource_source->string_ptr, resource_source->string_length - 1U);
	aml[minimum_length + resource_source->string_length] = 0;
	return minimum_length + resource_source->string_length + 1;
}

bool acpi_rs_get_address_common(struct acpi_resource *resource, u8 *aml)
{
	u8 type = aml[3];

	// Types 0 to 2, 0x0a and 0xc0 upwards pass; the caller turns a refusal into an invalid
	// resource type error.
	if (type > 2 && type < 0xc0 && type != 0x0a)
		return false;
	// Runs the converter again on the same record with a flags table. Such a table starts with the
	// flag init row, so the record is neither cleared nor has its length rounded.
	acpi_rs_convert_aml_to_resource(resource, aml, general_flags);
	// Decides how byte 5 is unpacked: into separate fields for memory and I/O, or whole into
	// info[0] for the remaining types. The set direction has to make the same choice.
	if (type == ACPI_MEMORY_RANGE)
		acpi_rs_convert_aml_to_resource(resource, aml, memory_flags);
	else if (type == ACPI_IO_RANGE)
		acpi_rs_convert_aml_to_resource(resource, aml, io_flags);
	else
		resource->data.address.info[0] = aml[5];
	return true;
}

void acpi_rs_set_address_common(u8 *aml, struct acpi_resource *resource)
{
	// Writes the type byte and byte 4. The nested tables clear only their own flags byte, so the
	// header and size set up by the outer table survive.
	acpi_rs_convert_resource_to_aml(resource, aml, general_flags);
	if (resource->data.address.resource_type == ACPI_MEMORY_RANGE)
		acpi_rs_convert_resource_to_aml(resource, aml, memory_flags);
	else if (resource->data.address.resource_type == ACPI_IO_RANGE)
		acpi_rs_convert_resource_to_aml(resource, aml, io_flags);
	else
		aml[5] = resource->data.address.info[0];
}

// Walks the table once, using resource->length as a running end mark: the init row sets the fixed
// size, count rows extend it, and move rows place variable data in the space just added. The
// caller must supply a record big enough for the final, rounded length.
acpi_status acpi_rs_convert_aml_to_resource(struct acpi_resource *resource, u8 *aml,
					    const struct acpi_rsconvert_info *info)
{
	if (!info)
		return AE_BAD_PARAMETER;
	// Only a warning; the conversion goes on with the misaligned record.
	if ((uintptr_t)resource & 3)
		acpi_warning(rsmisc, __LINE__, "Misaligned resource pointer (get): %p Type 0x%2.2X Length %u", resource,
			     resource->type, resource->length);
	// aml_length is the body alone, as the length comparisons need it; total adds the header,
	// since descriptor offsets in the rows count from the tag.
	u16 aml_length = acpi_ut_get_resource_length(aml);
	u32 total = aml_length + acpi_ut_get_resource_header_length(aml);
	u8 *record = (u8 *)resource;
	// Read before the loop because info moves on and later rows use value for other things.
	u32 count = info->value;
	// Carries the result of a count row to the moves after it, so those rows must not be separated
	// by another count or bitmask row.
	u16 item_count = 0;
	bool flags_only = false;

	for (; count; count--, info++) {
		u8 *dest = record + info->resource_offset;
		u8 *src = aml + info->aml_offset;
		u32 width = 1;

		switch (info->opcode) {
		// In this row the columns hold the record type and its fixed size. Clearing the record
		// leaves fields that an early exit skips at zero or null.
		case ACPI_RSC_INITGET:
			memset(resource, 0, info->aml_offset);
			resource->type = info->resource_offset;
			resource->length = info->aml_offset;
			break;
		case ACPI_RSC_INITSET:
			break;
		case ACPI_RSC_FLAGINIT:
			flags_only = true;
			break;
		case ACPI_RSC_1BITFLAG:
		case ACPI_RSC_2BITFLAG:
		case ACPI_RSC_3BITFLAG:
		case ACPI_RSC_6BITFLAG: {
			// Indexed by the distance from the 1-bit opcode, so the four flag opcodes must stay
			// consecutive and in this order in the enum. For the 3-bit row at bit 4, 0x35 gives 3.
			static const u8 masks[] = {1, 3, 7, 0x3f};

			if (!aml_fits(info->aml_offset, 1, total))
				return AE_AML_BAD_RESOURCE_LENGTH;
			*dest = (u8)((*src >> info->value) & masks[info->opcode - ACPI_RSC_1BITFLAG]);
			break;
		}
		case ACPI_RSC_ADDRESS:
			if (!acpi_rs_get_address_common(resource, aml))
				return AE_AML_INVALID_RESOURCE_TYPE;
			break;
		case ACPI_RSC_BITMASK:
		case ACPI_RSC_BITMASK16: {
			u16 mask = info->opcode == ACPI_RSC_BITMASK ? *src : get_unaligned_le16(src);

			item_count = acpi_rs_decode_bitmask(mask, dest);
			// The fixed record size already holds one list entry, so 4 interrupts add 3. The test
			// keeps an empty mask from subtracting.
			if (item_count)
				resource->length += item_count - 1U;
			record[info->value] = (u8)item_count;
			break;
		}
		case ACPI_RSC_COUNT:
			item_count = *src;
			*dest = (u8)item_count;
			// The value is the record size of one item, the first being part of the fixed size.
			// The signed product lets a count of 0 take one item off again, while 3 interrupts add
			// 8 bytes.
			resource->length += (u32)((int)info->value * ((int)item_count - 1));
			break;
		case ACPI_RSC_COUNT16:
			// The count is the body length itself, not a field in the descriptor, so each byte
			// after the header counts as data.
			item_count = aml_length;
			put_unaligned_le16(item_count, dest);
			resource->length += (u32)((int)info->value * ((int)item_count - 1));
			break;
		case ACPI_RSC_COUNT_GPIO_PIN:
		case ACPI_RSC_COUNT_GPIO_RES:
		case ACPI_RSC_COUNT_GPIO_VEN:
		case ACPI_RSC_COUNT_SERIAL_RES:
		case ACPI_RSC_COUNT_SERIAL_VEN: {
			// This word means different things by row: an offset for pins and strings, a count for
			// vendor bytes of the pin kinds, and the type data length for the serial buses.
			u32 start = get_unaligned_le16(src), n;

			if (info->opcode == ACPI_RSC_COUNT_GPIO_VEN) {
				n = (u32)info->value * start;
			} else if (info->opcode == ACPI_RSC_COUNT_SERIAL_VEN) {
				// The type data includes the bus's own fixed bytes; less than those would make the
				// subtraction wrap. For I2C, a length of 8 minus 6 leaves 2 vendor bytes.
				if (start < info->value)
					return AE_AML_BAD_RESOURCE_LENGTH;
				n = start - info->value;
			} else if (info->opcode == ACPI_RSC_COUNT_SERIAL_RES) {
				// The string starts 12 bytes past the type data length and runs to the end. With a
				// total of 30 and a length of 8, 30 - 8 - 12 leaves 10 bytes.
				if (start + info->value > total)
					return AE_AML_BAD_RESOURCE_LENGTH;
				n = total - start - info->value;
			} else {
				// A range normally ends at the next offset word. For a string, if the word two
				// bytes beyond that one is 0, the end of the descriptor is used instead; for the
				// last string that word is the vendor length.
				u32 end = info->opcode == ACPI_RSC_COUNT_GPIO_RES &&
							  !get_unaligned_le16(aml + info->value + 2)
						  ? total
						  : get_unaligned_le16(aml + info->value);

				// Offsets out of order or past the end are refused before the subtraction, which
				// could otherwise wrap to a huge size.
				if (start > end || end > total)
					return AE_AML_BAD_RESOURCE_LENGTH;
				n = end - start;
			}
			resource->length += n;
			// The record grows by bytes but stores pins as a number of words: a range of 8 bytes
			// is 4 pins.
			item_count = (u16)(info->opcode == ACPI_RSC_COUNT_GPIO_PIN ? n / 2 : n);
			put_unaligned_le16(item_count, dest);
			break;
		}
		case ACPI_RSC_DATA8:
			item_count = get_unaligned_le16(record + info->value);
			if (!aml_fits(info->aml_offset, item_count, total))
				return AE_AML_BAD_RESOURCE_LENGTH;
			memcpy(dest, src, item_count);
			break;
		case ACPI_RSC_EXIT_NE:
			if (info->resource_offset == ACPI_RSC_COMPARE_AML_LENGTH) {
				if (aml_length != info->value)
					goto done;
			} else if (info->resource_offset == ACPI_RSC_COMPARE_VALUE) {
				// Here the value is compared with a byte of the descriptor, in the set direction
				// with a byte of the record. The vendor table uses it on the tag: a small item
				// stops after the copy from byte 1, a large one is copied over from byte 3.
				if (*src != info->value)
					goto done;
			} else {
				acpi_error(rsmisc, __LINE__, "Invalid conversion sub-opcode");
				return AE_BAD_PARAMETER;
			}
			break;
		case ACPI_RSC_LENGTH:
			// Adds to the record's length; the same row in the set direction replaces the
			// descriptor's length instead.
			resource->length += info->value;
			break;
		case ACPI_RSC_MOVE_GPIO_PIN:
		case ACPI_RSC_MOVE_GPIO_RES:
		case ACPI_RSC_MOVE_SERIAL_RES:
		case ACPI_RSC_MOVE_SERIAL_VEN: {
			u32 bytes = info->opcode == ACPI_RSC_MOVE_GPIO_PIN ? 2U * item_count : item_count;
			// The vendor bytes of a serial bus start at a fixed offset given in the row. The other
			// kinds read theirs from the descriptor, and the serial string adds the row's 12 to
			// the type data length.
			u32 from = info->opcode == ACPI_RSC_MOVE_SERIAL_VEN ? info->value : get_unaligned_le16(src);

			if (info->opcode == ACPI_RSC_MOVE_SERIAL_RES)
				from += info->value;
			if (!aml_fits(from, bytes, total) || bytes > resource->length)
				return AE_AML_BAD_RESOURCE_LENGTH;
			// The data fills the last bytes of the record as extended so far, so its count row
			// must come right before. If 4 pins raised the length from 72 to 80, they land at 72.
			u8 *to = record + resource->length - bytes;

			// An empty list gives a null pointer rather than one to the end of the record.
			void *ptr = bytes ? to : nullptr;

			// The row only knows a byte offset, so the pointer is stored as bytes, whatever its
			// type in the record.
			memcpy(dest, &ptr, sizeof(ptr));
			acpi_rs_move_data(to, aml + from, (u16)(bytes / (info->opcode == ACPI_RSC_MOVE_GPIO_PIN ? 2 : 1)),
					  info->opcode);
			break;
		}
		// Each case doubles the width and falls into the next: 64 bits pass three doublings to 8,
		// 32 bits two to 4, 16 bits one to 2.
		case ACPI_RSC_MOVE64:
			width *= 2;
			[[fallthrough]];
		case ACPI_RSC_MOVE32:
			width *= 2;
			[[fallthrough]];
		case ACPI_RSC_MOVE16:
			width *= 2;
			[[fallthrough]];
		case ACPI_RSC_MOVE8: {
			// A value of 0 stands for the number from the last count row; a fixed number of items
			// is given in the row itself.
			u16 n = info->value ? info->value : item_count;

			if (!aml_fits(info->aml_offset, (u32)n * width, total))
				return AE_AML_BAD_RESOURCE_LENGTH;
			acpi_rs_move_data(dest, src, n, info->opcode);
			break;
		}
		case ACPI_RSC_SET8:
			// The descriptor column is the fill byte here and the value the number of bytes;
			// nothing is read from the AML.
			memset(dest, info->aml_offset, info->value);
			break;
		case ACPI_RSC_SOURCE:
			resource->length += acpi_rs_get_resource_source(
				aml_length, info->value, (struct acpi_resource_source *)dest, aml, nullptr);
			break;
		case ACPI_RSC_SOURCEX: {
			// Where the source starts after a list of variable size: 3 interrupts give 9 + 4 * 2 =
			// 17, none gives 5. The string then goes behind the last interrupt in the record.
			u32 minimum = (u32)((int)info->value + 4 * ((int)item_count - 1));

			resource->length += acpi_rs_get_resource_source(
				aml_length, minimum, (struct acpi_resource_source *)dest, aml,
				(char *)record + info->aml_offset + 4U * item_count);
			break;
		}
		default:
			acpi_error(rsmisc, __LINE__, "Invalid conversion opcode");
			return AE_BAD_PARAMETER;
		}
	}
done:
	// Rounds the record up to a multiple of 8, 45 to 48 for instance. A nested flags table skips
	// this, as the outer table is still adding to the length and rounds it at its own end.
	if (!flags_only)
		resource->length = (resource->length + 7) & ~7U;
	return AE_OK;
}

// Builds the descriptor in place and returns only a status; its length is left in the header,
// which the rows rewrite as the descriptor grows. Room for the finished descriptor is the caller's
// duty, as nothing here checks the output size.
acpi_status acpi_rs_convert_resource_to_aml(struct acpi_resource *resource, u8 *aml,
					    const struct acpi_rsconvert_info *info)
{
	if (!info)
		return AE_BAD_PARAMETER;
	u8 *record = (u8 *)resource;
	u32 count = info->value;
	u16 item_count = 0;
	acpi_size aml_length = 0;

	for (; count; count--, info++) {
		u8 *src = record + info->resource_offset;
		u8 *dest = aml + info->aml_offset;
		u32 width = 1;

		switch (info->opcode) {
		case ACPI_RSC_INITGET:
			break;
		case ACPI_RSC_INITSET:
			// The flag rows OR their bits in, so the fixed part has to start at zero; reserved
			// bytes stay zero as well. A second such row, as in the vendor table, starts the
			// descriptor anew with another tag.
			memset(aml, 0, info->aml_offset);
			aml_length = info->aml_offset;
			acpi_rs_set_resource_header(info->resource_offset, aml_length, aml);
			break;
		case ACPI_RSC_FLAGINIT:
			*dest = 0;
			break;
		case ACPI_RSC_1BITFLAG:
		case ACPI_RSC_2BITFLAG:
		case ACPI_RSC_3BITFLAG:
		case ACPI_RSC_6BITFLAG: {
			// Relies on the same opcode order as the get direction. Extra high bits in the record
			// are masked off, so they can't spill into neighbouring flags: a sharing flag of 1 at
			// bit 2 adds 0x04.
			static const u8 masks[] = {1, 3, 7, 0x3f};

			*dest = (u8)(*dest | ((*src & masks[info->opcode - ACPI_RSC_1BITFLAG]) << info->value));
			break;
		}
		case ACPI_RSC_ADDRESS:
			acpi_rs_set_address_common(aml, resource);
			break;
		case ACPI_RSC_BITMASK:
		case ACPI_RSC_BITMASK16: {
			u8 n = record[info->value];
			u8 limit = info->opcode == ACPI_RSC_BITMASK ? 8 : 16;

			// The count comes from the record, so the list it claims must lie within the record's
			// length before it is read.
			if (resource->length < info->resource_offset + (u32)n)
				return AE_AML_BAD_RESOURCE_LENGTH;
			// Checked before encoding, which would otherwise lose such entries silently: channel 9
			// would fall out of the 8-bit mask, and interrupt 16 would become 0.
			for (u8 i = 0; i < n; i++)
				if (src[i] >= limit)
					return AE_AML_BAD_RESOURCE_VALUE;
			u16 mask = acpi_rs_encode_bitmask(src, n);

			if (info->opcode == ACPI_RSC_BITMASK)
				*dest = (u8)mask;
			else
				put_unaligned_le16(mask, dest);
			break;
		}
		case ACPI_RSC_COUNT:
			item_count = *src;
			*dest = (u8)item_count;
			// Only the running total changes, from 9 to 17 for 3 interrupts; the header is brought
			// up to date by the source row, which must therefore follow even when there is no
			// source.
			aml_length = (acpi_size)((long)aml_length + (long)info->value * ((long)item_count - 1));
			break;
		case ACPI_RSC_COUNT16:
			item_count = get_unaligned_le16(src);
			// No first item is taken off here, since the vendor descriptor's starting size is the
			// bare header.
			aml_length += item_count;
			acpi_rs_set_resource_length(aml_length, aml);
			break;
		case ACPI_RSC_COUNT_GPIO_PIN:
		case ACPI_RSC_COUNT_GPIO_RES:
			item_count = get_unaligned_le16(src);
			// The data begins at the current end, and its new end becomes the next range's start.
			// In the pin function, 4 pins put 18 in the word at 9 and 26 in the word at 12.
			put_unaligned_le16((u16)aml_length, dest);
			aml_length += info->opcode == ACPI_RSC_COUNT_GPIO_PIN ? 2U * item_count : item_count;
			put_unaligned_le16((u16)aml_length, aml + info->value);
			acpi_rs_set_resource_length(aml_length, aml);
			break;
		case ACPI_RSC_COUNT_GPIO_VEN:
			item_count = get_unaligned_le16(src);
			// Stores only the count; the vendor offset was already written by the string row
			// before it, as the end of that string.
			put_unaligned_le16(item_count, dest);
			aml_length += (acpi_size)info->value * item_count;
			acpi_rs_set_resource_length(aml_length, aml);
			break;
		case ACPI_RSC_COUNT_SERIAL_RES:
			item_count = get_unaligned_le16(src);
			// No offset is stored for the string, because a reader finds it from the type data
			// length.
			aml_length += item_count;
			acpi_rs_set_resource_length(aml_length, aml);
			break;
		case ACPI_RSC_COUNT_SERIAL_VEN:
			item_count = get_unaligned_le16(src);
			// The bus's fixed bytes are added back: 2 vendor bytes on I2C give a type data length
			// of 8.
			put_unaligned_le16((u16)(item_count + info->value), dest);
			aml_length += item_count;
			acpi_rs_set_resource_length(aml_length, aml);
			break;
		case ACPI_RSC_EXIT_EQ:
			// The descriptor column is a record offset in the exit rows of this direction, for the
			// choice depends on what the record asks for.
			if (record[info->aml_offset] == info->value)
				goto done;
			break;
		case ACPI_RSC_EXIT_LE:
			// Uses the count from the row before. A vendor item of 10 bytes is first laid out as
			// small, with only the low bits of its length kept; it doesn't stop here, and the next
			// rows rebuild it as large.
			if (item_count <= info->value)
				goto done;
			break;
		case ACPI_RSC_EXIT_NE:
			// Comparing the descriptor's length makes sense only when reading, as here it is still
			// being produced.
			if (info->resource_offset != ACPI_RSC_COMPARE_VALUE) {
				acpi_error(rsmisc, __LINE__, "Invalid conversion sub-opcode");
				return AE_BAD_PARAMETER;
			}
			if (record[info->aml_offset] != info->value)
				goto done;
			break;
		case ACPI_RSC_LENGTH:
			// The value is a total with the header, so 3 gives a small item a body of 2. Only the
			// header changes; bytes already written beyond it stay in the buffer.
			acpi_rs_set_resource_length(info->value, aml);
			break;
		case ACPI_RSC_MOVE_GPIO_PIN:
		case ACPI_RSC_MOVE_GPIO_RES:
		case ACPI_RSC_MOVE_SERIAL_RES:
		case ACPI_RSC_MOVE_SERIAL_VEN: {
			u32 bytes = info->opcode == ACPI_RSC_MOVE_GPIO_PIN ? 2U * item_count : item_count;
			void *from;

			memcpy(&from, src, sizeof(from));
			// The serial buses append at the end, which the count row has just moved on by this
			// many bytes. The pin kinds go to the offset that their count row stored in the
			// descriptor.
			u8 *to = info->opcode == ACPI_RSC_MOVE_SERIAL_RES || info->opcode == ACPI_RSC_MOVE_SERIAL_VEN
					 ? aml + aml_length - bytes
					 : aml + get_unaligned_le16(dest);

			// Comes before the pointer test, so an empty list with a null pointer is valid and
			// only missing data is an error.
			if (!bytes)
				break;
			if (!from)
				return AE_BAD_DATA;
			acpi_rs_move_data(to, from, (u16)(bytes / (info->opcode == ACPI_RSC_MOVE_GPIO_PIN ? 2 : 1)),
					  info->opcode);
			break;
		}
		case ACPI_RSC_MOVE64:
			width *= 2;
			[[fallthrough]];
		case ACPI_RSC_MOVE32:
			width *= 2;
			[[fallthrough]];
		case ACPI_RSC_MOVE16:
			width *= 2;
			[[fallthrough]];
		case ACPI_RSC_MOVE8: {
			u16 n = info->value ? info->value : item_count;

			// Here the record is the side being read, so the run of items is checked against its
			// length, not the descriptor's.
			if (resource->length < info->resource_offset + (u32)n * width)
				return AE_AML_BAD_RESOURCE_LENGTH;
			acpi_rs_move_data(dest, src, n, info->opcode);
			break;
		}
		case ACPI_RSC_SOURCE: {
			struct acpi_resource_source *rs = (struct acpi_resource_source *)src;

			if (rs->string_length && !rs->string_ptr)
				return AE_BAD_DATA;
			// The fixed size from the row is the starting point, so this replaces the running
			// total instead of adding to it.
			aml_length = acpi_rs_set_resource_source(aml, info->value, rs);
			acpi_rs_set_resource_length(aml_length, aml);
			break;
		}
		case ACPI_RSC_SOURCEX: {
			struct acpi_resource_source *rs = (struct acpi_resource_source *)src;

			if (rs->string_length && !rs->string_ptr)
				return AE_BAD_DATA;
			// Starts at the running total, since the interrupt list before it varies in size.
			aml_length = acpi_rs_set_resource_source(aml, aml_length, rs);
			// Needed without a source too, because this is where the interrupts added by the count
			// row reach the header.
			acpi_rs_set_resource_length(aml_length, aml);
			break;
		}
		default:
			acpi_error(rsmisc, __LINE__, "Invalid conversion opcode");
			return AE_BAD_PARAMETER;
		}
	}
done:
	// An early exit is a normal end: the header already holds the length chosen by the last row
	// that set it.
	return AE_OK;
}

} // extern "C"
