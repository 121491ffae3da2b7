// Host tests of the resource converters: descriptors written from their
// byte layouts decode into records and encode back, the records carry
// what the bytes say, and malformed templates and lists are refused with
// a status.
#include "aml.h"

#include "../interpreter/resources.h"

#include <korvu/unaligned.h>

namespace resources_test {

using namespace aml;

// Each check runs one of two ways. List takes template bytes, has the converter size and decode
// them, and owns the resulting chain of records; encode takes such a chain, or one built by hand
// in OneRecord, and returns the template bytes. The round_trips rows serve twice: the first test
// loops over them, and later tests pick single rows by index to look at fields or to damage a
// copy. The table holds bare descriptors, so end_tag has to be appended before decoding. The last
// test instead goes through a loaded namespace and a device's _PRS and _SRS.
const bytes end_tag = b({0x79, 0x00}), nul = bytes(1, '\0');

// The least significant byte comes first. The wider helpers split their value in half and put the
// low half first, so le32(0x12345678) gives 78 56 34 12.
inline bytes le16(unsigned v) { return b({(int)(v & 0xff), (int)((v >> 8) & 0xff)}); }
inline bytes le32(unsigned long v) { return le16((unsigned)(v & 0xffff)) + le16((unsigned)(v >> 16)); }
inline bytes le64(unsigned long long v) { return le32((unsigned long)(v & 0xffffffff)) + le32((unsigned long)(v >> 32)); }

/* A large descriptor: tag, body length, body. */
inline bytes large(int tag, const bytes &body) { return b({tag}) + le16((unsigned)body.size()) + body; }

/* A decoded list and its length, freed with the test. */
struct List {
	// Stays null when sizing or decoding fails, which the tests of refused templates rely on. A
	// List must not be copied, as both copies would free the same block.
	struct acpi_resource *first = nullptr;
	// Room the sizing pass asked for, which may be more than the records take up. It is also the
	// length handed on to encode.
	acpi_size length = 0;
	acpi_status status = AE_OK;

	// Sizing runs first and decoding only if it succeeds, so status holds the first failure. The
	// bytes must already end with the end tag for a good template.
	explicit List(const bytes &aml)
	{
		status = acpi_rs_get_list_length((u8 *)aml.data(), (u32)aml.size(), &length);
		if (ACPI_SUCCESS(status))
			status = acpi_buffer_to_resource((u8 *)aml.data(), (u16)aml.size(), &first);
	}
	~List() { kfree(first); }
	// Records differ in size, so the i-th is reached by adding up the length of each one before
	// it. Nothing checks the end: i must be from 0 up to the end record's index, and the list must
	// have decoded.
	struct acpi_resource *at(int i) const
	{
		u8 *p = (u8 *)first;

		while (i--)
			p += ((struct acpi_resource *)p)->length;
		return (struct acpi_resource *)p;
	}
};

/* A list encoded into a template; the status, or the bytes in out. */
acpi_status encode(struct acpi_resource *list, acpi_size length, bytes *out)
{
	// ACPI_ALLOCATE_BUFFER asks the callee to allocate the template, so the caller needs no size
	// in advance. The bytes are copied into out before that block is freed; on failure out keeps
	// what it had.
	struct acpi_buffer in = {length, list}, aml = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status status = acpi_rs_create_aml_resources(&in, &aml);

	if (ACPI_SUCCESS(status))
		*out = bytes((const char *)aml.pointer, aml.length);
	ACPI_FREE(aml.pointer);
	return status;
}

// One descriptor and the record type it must decode to. Tests below pick rows by position, such as
// 16, 17, 24 and 35, so a new row belongs at the end: one put in earlier would shift those
// indices.
struct RoundTrip {
	const char *what;
	// The descriptor alone, without an end tag, so that rows can be joined into longer templates.
	bytes aml;
	u32 type;
};

/* One of each kind this system converts, as firmware writes them. */
const RoundTrip round_trips[] = {
	{"IRQ without flags", b({0x22, 0x20, 0x04}), ACPI_RESOURCE_TYPE_IRQ},
	{"IRQ, level, low, shared, wake", b({0x23, 0x00, 0x0a, 0x38}), ACPI_RESOURCE_TYPE_IRQ},
	{"IRQ with an empty mask", b({0x23, 0x00, 0x00, 0x01}), ACPI_RESOURCE_TYPE_IRQ},
	{"DMA", b({0x2a, 0x06, 0x65}), ACPI_RESOURCE_TYPE_DMA},
	{"start dependent, no flags", b({0x30}), ACPI_RESOURCE_TYPE_START_DEPENDENT},
	{"start dependent, flags", b({0x31, 0x09}), ACPI_RESOURCE_TYPE_START_DEPENDENT},
	{"end dependent", b({0x38}), ACPI_RESOURCE_TYPE_END_DEPENDENT},
	{"I/O", b({0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x01, 0x08}), ACPI_RESOURCE_TYPE_IO},
	{"fixed I/O", b({0x4b, 0x60, 0x00, 0x01}), ACPI_RESOURCE_TYPE_FIXED_IO},
	{"fixed DMA", b({0x55, 0x03, 0x00, 0x02, 0x00, 0x02}), ACPI_RESOURCE_TYPE_FIXED_DMA},
	{"small vendor", b({0x73, 0xaa, 0xbb, 0xcc}), ACPI_RESOURCE_TYPE_VENDOR},
	{"large vendor", large(0x84, b({1, 2, 3, 4, 5, 6, 7, 8, 9})), ACPI_RESOURCE_TYPE_VENDOR},
	{"memory24", large(0x81, b({0x01}) + le16(0x10) + le16(0x1f) + le16(1) + le16(0x10)),
	 ACPI_RESOURCE_TYPE_MEMORY24},
	{"memory32", large(0x85, b({0x00}) + le32(0xfed00000) + le32(0xfed003ff) + le32(4) + le32(0x400)),
	 ACPI_RESOURCE_TYPE_MEMORY32},
	{"fixed memory32", large(0x86, b({0x01}) + le32(0xfec00000) + le32(0x1000)), ACPI_RESOURCE_TYPE_FIXED_MEMORY32},
	{"generic register", large(0x82, b({0x01, 0x10, 0x00, 0x02}) + le64(0xb2)), ACPI_RESOURCE_TYPE_GENERIC_REGISTER},
	{"Word bus numbers", large(0x88, b({0x02, 0x0c, 0x00}) + le16(0) + le16(0) + le16(0xff) + le16(0) + le16(0x100)),
	 ACPI_RESOURCE_TYPE_ADDRESS16},
	{"Word I/O with a source",
	 large(0x88, b({0x01, 0x0c, 0x33}) + le16(0) + le16(0xd00) + le16(0xffff) + le16(0) + le16(0xf300) + b({0x02}) +
			     "\\_SB.PCI0" + bytes(1, '\0')),
	 ACPI_RESOURCE_TYPE_ADDRESS16},
	{"DWord memory", large(0x87, b({0x00, 0x0c, 0x2f}) + le32(0) + le32(0xa0000) + le32(0xbffff) + le32(0) +
					      le32(0x20000)),
	 ACPI_RESOURCE_TYPE_ADDRESS32},
	{"QWord memory", large(0x8a, b({0x00, 0x0d, 0x03}) + le64(0) + le64(0x800000000ULL) + le64(0xfffffffffULL) +
					      le64(0) + le64(0x800000000ULL)),
	 ACPI_RESOURCE_TYPE_ADDRESS64},
	{"QWord of a vendor range type", large(0x8a, b({0xc5, 0x00, 0x5a}) + le64(1) + le64(2) + le64(3) + le64(4) + le64(5)),
	 ACPI_RESOURCE_TYPE_ADDRESS64},
	{"extended address", large(0x8b, b({0x00, 0x0c, 0x03, 0x01, 0x00}) + le64(0) + le64(0x1000) + le64(0x1fff) +
						 le64(0) + le64(0x1000) + le64(0x8)),
	 ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64},
	{"extended IRQ", large(0x89, b({0x0d, 0x01}) + le32(16)), ACPI_RESOURCE_TYPE_EXTENDED_IRQ},
	{"extended IRQ, three lines and a source",
	 large(0x89, b({0x0f, 0x03}) + le32(5) + le32(10) + le32(11) + b({0x01}) + "LNKA" + bytes(1, '\0')),
	 ACPI_RESOURCE_TYPE_EXTENDED_IRQ},
	{"GPIO interrupt with pins, a source and vendor bytes",
	 large(0x8c, b({0x01, 0x00, 0x01, 0x00}) + le16(0x0019) + b({0x01}) + le16(0x0100) + le16(500) + le16(23) +
			     b({0x00}) + le16(27) + le16(35) + le16(3) + le16(2) + le16(7) + "\\_SB.G0" + bytes(1, '\0') +
			     b({0xde, 0xad, 0xbe})),
	 ACPI_RESOURCE_TYPE_GPIO},
	{"GPIO I/O without vendor bytes",
	 large(0x8c, b({0x01, 0x01, 0x00, 0x00}) + le16(0x0002) + b({0x03}) + le16(0) + le16(0) + le16(23) + b({0x00}) +
			     le16(25) + le16(28) + le16(0) + le16(9) + "GP" + bytes(1, '\0')),
	 ACPI_RESOURCE_TYPE_GPIO},
	{"clock input", large(0x93, b({0x01, 0x03, 0x00}) + le16(4) + le32(48000000)), ACPI_RESOURCE_TYPE_CLOCK_INPUT},
	{"clock input with a source",
	 large(0x93, b({0x01, 0x00, 0x00}) + le16(1) + le32(1000) + b({0x00}) + "CLK0" + bytes(1, '\0')),
	 ACPI_RESOURCE_TYPE_CLOCK_INPUT},
	/* Vendor bytes that fill a record's 8-byte rounding exactly. */
	{"small vendor of 7 bytes", b({0x77, 1, 2, 3, 4, 5, 6, 7}), ACPI_RESOURCE_TYPE_VENDOR},
	{"large vendor of 15 bytes", large(0x84, bytes(15, '\x5a')), ACPI_RESOURCE_TYPE_VENDOR},
	{"pin function", large(0x8d, b({0x01, 0x01, 0x00, 0x02}) + le16(5) + le16(18) + b({0}) + le16(22) + le16(26) +
					 le16(2) + le16(3) + le16(4) + "\\GP" + nul + b({0xaa, 0xbb})),
	 ACPI_RESOURCE_TYPE_PIN_FUNCTION},
	{"pin configuration", large(0x8f, b({0x01, 0x03, 0x00, 0x0a}) + le32(0x1234) + le16(20) + b({0}) + le16(22) +
					      le16(27) + le16(0) + le16(7) + "PINC" + nul),
	 ACPI_RESOURCE_TYPE_PIN_CONFIG},
	{"pin group", large(0x90, b({0x01, 0x01, 0x00}) + le16(14) + le16(18) + le16(22) + le16(1) + le16(1) + le16(2) +
				      "GRP" + nul + b({0x55})),
	 ACPI_RESOURCE_TYPE_PIN_GROUP},
	{"pin group function", large(0x91, b({0x01, 0x02, 0x00}) + le16(9) + b({0}) + le16(17) + le16(22) + le16(26) +
					       le16(0) + "PCTL" + nul + "GRP" + nul),
	 ACPI_RESOURCE_TYPE_PIN_GROUP_FUNCTION},
	{"pin group configuration",
	 large(0x92, b({0x01, 0x01, 0x00, 0x05}) + le32(100) + b({0}) + le16(20) + le16(25) + le16(29) + le16(2) + "PCTL" +
			     nul + "GRP" + nul + b({1, 2})),
	 ACPI_RESOURCE_TYPE_PIN_GROUP_CONFIG},
	{"I2C", large(0x8e, b({2, 0, 1, 0x02, 0x00, 0x00, 1}) + le16(6) + le32(400000) + le16(0x50) + "\\_SB.I2C0" + nul),
	 ACPI_RESOURCE_TYPE_SERIAL_BUS},
	{"SPI with vendor bytes", large(0x8e, b({1, 0, 2, 0x00, 0x03, 0x00, 1}) + le16(11) + le32(1000000) +
						  b({8, 0, 1}) + le16(0) + b({0xc0, 0xde}) + "SPI0" + nul),
	 ACPI_RESOURCE_TYPE_SERIAL_BUS},
	{"UART", large(0x8e, b({1, 0, 3, 0x00, 0x35, 0x00, 1}) + le16(10) + le32(115200) + le16(64) + le16(64) +
				 b({0, 0xc0}) + "COM1" + nul),
	 ACPI_RESOURCE_TYPE_SERIAL_BUS},
	{"CSI-2", large(0x8e, b({1, 0, 4, 0x02, 0x0d, 0x00, 1}) + le16(0) + "CSI" + nul), ACPI_RESOURCE_TYPE_SERIAL_BUS},
};

TEST(Resources, EveryKindDecodesAndEncodesBackByteForByte)
{
	for (const RoundTrip &c : round_trips) {
		SCOPED_TRACE(c.what);
		// With the end tag added, the list has exactly two records: the descriptor's at index 0
		// and the end record at index 1.
		bytes aml = c.aml + end_tag;
		List list(aml);

		ASSERT_EQ(list.status, (acpi_status)AE_OK);
		EXPECT_EQ(list.first->type, c.type);
		// Each record starts where the one before it ends, so a length that is not a multiple of 8
		// would misalign the 64-bit fields of the next.
		EXPECT_EQ(list.first->length % 8, 0U);
		/* The sizing leaves room for what the decoding wrote. */
		EXPECT_LE((acpi_size)((u8 *)list.at(1) - (u8 *)list.first) + list.at(1)->length, list.length);
		EXPECT_EQ(list.at(1)->type, (u32)ACPI_RESOURCE_TYPE_END_TAG);
		acpi_size aml_length = 0;
		EXPECT_EQ(acpi_rs_get_aml_length(list.first, list.length, &aml_length), (acpi_status)AE_OK);
		// Unlike the record sizing, which only has to be large enough, the template size must be
		// exact, here the descriptor's bytes plus two for the end tag.
		EXPECT_EQ(aml_length, aml.size());
		bytes back;
		ASSERT_EQ(encode(list.first, list.length, &back), (acpi_status)AE_OK);
		// Comparing whole templates also catches a field that is decoded wrongly but has no check
		// of its own, as long as the encoder does not make the same mistake in reverse.
		EXPECT_EQ(back, aml);
	}
}

TEST(Resources, RecordsCarryTheDescriptorsFields)
{
	// Rows 17, 24, 23 and 1 of the table, joined in that order under a single end tag, so the
	// records are at indices 0 to 3.
	bytes word_io = round_trips[17].aml, gpio = round_trips[24].aml, ext = round_trips[23].aml;
	List list(word_io + gpio + ext + round_trips[1].aml + end_tag);
	ASSERT_EQ(list.status, (acpi_status)AE_OK);

	const struct acpi_resource_address16 *w = &list.at(0)->data.address16;
	EXPECT_EQ(w->resource_type, ACPI_IO_RANGE);
	// The flags byte is 0x0c: bit 2 fixes the minimum address and bit 3 the maximum.
	EXPECT_EQ(w->min_address_fixed, 1);
	EXPECT_EQ(w->max_address_fixed, 1);
	// The type-specific byte is 0x33. For an I/O range it is split up: its low two bits give 3
	// here, and the translation bit goes to info[1].
	EXPECT_EQ(w->info[0], 3) << "range type";
	EXPECT_EQ(w->info[1], 1) << "translation";
	EXPECT_EQ(w->address.minimum, 0xd00);
	EXPECT_EQ(w->address.address_length, 0xf300);
	EXPECT_EQ(w->resource_source.index, 2);
	// Nine characters and the NUL, which string_length counts.
	ASSERT_EQ(w->resource_source.string_length, 10);
	EXPECT_STREQ(w->resource_source.string_ptr, "\\_SB.PCI0");
	EXPECT_GT((u8 *)w->resource_source.string_ptr, (u8 *)w) << "in the record's tail";
	EXPECT_LT((u8 *)w->resource_source.string_ptr, (u8 *)list.at(1));
	struct acpi_resource_address64 wide;
	ASSERT_EQ(acpi_resource_to_address64(list.at(0), &wide), (acpi_status)AE_OK);
	EXPECT_EQ(wide.address.maximum, 0xffffU);
	// The widened copy shares the string with the record it came from, so it must not be used
	// after the list is freed.
	EXPECT_EQ(wide.resource_source.string_ptr, w->resource_source.string_ptr);

	const struct acpi_resource_gpio *g = &list.at(1)->data.gpio;
	EXPECT_EQ(g->connection_type, 0) << "interrupt";
	EXPECT_EQ(g->producer_consumer, 1);
	// The interrupt flags are 0x0019: bit 0 gives triggering 1, bits 1 and 2 give polarity 0, and
	// bit 3 gives shareable 1.
	EXPECT_EQ(g->triggering, 1);
	EXPECT_EQ(g->polarity, 0);
	EXPECT_EQ(g->shareable, 1);
	EXPECT_EQ(g->debounce_timeout, 500);
	// The descriptor has no pin count. It follows from the offsets: the pins start at 23 and the
	// source string at 27, so there are (27 - 23) / 2 = 2 pins.
	ASSERT_EQ(g->pin_table_length, 2);
	EXPECT_EQ(g->pin_table[0], 2);
	EXPECT_EQ(g->pin_table[1], 7);
	EXPECT_STREQ(g->resource_source.string_ptr, "\\_SB.G0");
	ASSERT_EQ(g->vendor_length, 3);
	EXPECT_EQ(bytes((const char *)g->vendor_data, 3), b({0xde, 0xad, 0xbe}));

	const struct acpi_resource_extended_irq *x = &list.at(2)->data.extended_irq;
	ASSERT_EQ(x->interrupt_count, 3);
	EXPECT_EQ(x->interrupts[2], 11U);
	EXPECT_EQ(x->shareable, 1);
	EXPECT_STREQ(x->resource_source.string_ptr, "LNKA");
	// The array of interrupts varies in length, so the string's place depends on the count: with
	// three lines it starts where interrupts[3] would be.
	EXPECT_EQ((u8 *)x->resource_source.string_ptr, (u8 *)&x->interrupts[3]) << "right after the interrupts";

	const struct acpi_resource_irq *irq = &list.at(3)->data.irq;
	// The low three bits of the tag 0x23, that is the count of bytes after the tag. A value of 3
	// means that a flags byte followed the two mask bytes.
	EXPECT_EQ(irq->descriptor_length, 3);
	// The flags byte is 0x38: bit 0 clear for level, then bits 3, 4 and 5 set for active low,
	// shared and wake.
	EXPECT_EQ(irq->triggering, 0) << "level";
	EXPECT_EQ(irq->polarity, 1) << "active low";
	EXPECT_EQ(irq->shareable, 1);
	EXPECT_EQ(irq->wake_capable, 1);
	ASSERT_EQ(irq->interrupt_count, 2);
	// The mask bytes 00 0a read as 0x0a00, whose set bits 9 and 11 become the line numbers in
	// rising order.
	EXPECT_EQ(irq->interrupts[0], 9);
	EXPECT_EQ(irq->interrupts[1], 11);
}

TEST(Resources, SerialBusAndPinRecordsCarryTheirFields)
{
	// Rows 35, 37, 38, 36, 33 and 30: I2C, UART, CSI-2, SPI, pin group function and pin function.
	// The index passed to at() below is the place in this order, not the row number.
	List list(round_trips[35].aml + round_trips[37].aml + round_trips[38].aml + round_trips[36].aml +
		  round_trips[33].aml + round_trips[30].aml + end_tag);
	ASSERT_EQ(list.status, (acpi_status)AE_OK);

	const struct acpi_resource_i2c_serialbus *i2c = &list.at(0)->data.i2c_serial_bus;
	EXPECT_EQ(i2c->type, ACPI_RESOURCE_SERIAL_TYPE_I2C);
	EXPECT_EQ(i2c->producer_consumer, 1);
	EXPECT_EQ(i2c->slave_mode, 0);
	EXPECT_EQ(i2c->type_data_length, 6);
	// The type data length of 6 is used up by the four-byte speed and the two-byte address, which
	// leaves no vendor bytes.
	EXPECT_EQ(i2c->vendor_length, 0);
	EXPECT_EQ(i2c->connection_speed, 400000U);
	EXPECT_EQ(i2c->slave_address, 0x50);
	EXPECT_STREQ(i2c->resource_source.string_ptr, "\\_SB.I2C0");

	const struct acpi_resource_uart_serialbus *uart = &list.at(1)->data.uart_serial_bus;
	// The type-specific flags are 0x35: bits 0 and 1 give flow control 1, bits 2 and 3 stop bits
	// 1, bits 4 to 6 data bits 3, and bit 7 endian 0.
	EXPECT_EQ(uart->flow_control, 1);
	EXPECT_EQ(uart->stop_bits, 1);
	EXPECT_EQ(uart->data_bits, 3);
	EXPECT_EQ(uart->endian, 0);
	EXPECT_EQ(uart->default_baud_rate, 115200U);
	EXPECT_EQ(uart->rx_fifo_size, 64);
	EXPECT_EQ(uart->lines_enabled, 0xc0);
	EXPECT_STREQ(uart->resource_source.string_ptr, "COM1");

	const struct acpi_resource_csi2_serialbus *csi = &list.at(2)->data.csi2_serial_bus;
	// The type-specific flags are 0x0d: the low two bits give PHY type 1 and the bits above them
	// port instance 3.
	EXPECT_EQ(csi->phy_type, 1);
	EXPECT_EQ(csi->local_port_instance, 3);
	EXPECT_EQ(csi->type_data_length, 0) << "not kept for CSI-2";

	const struct acpi_resource_spi_serialbus *spi = &list.at(3)->data.spi_serial_bus;
	EXPECT_EQ(spi->wire_mode, 1);
	EXPECT_EQ(spi->device_polarity, 1);
	EXPECT_EQ(spi->data_bit_length, 8);
	EXPECT_EQ(spi->clock_polarity, 1);
	// SPI's own fields take 9 bytes: speed 4, bit length, phase and polarity 1 each, device
	// selection 2. A type data length of 11 thus leaves 2 for the vendor.
	ASSERT_EQ(spi->vendor_length, 2) << "type data past the SPI fields";
	EXPECT_EQ(bytes((const char *)spi->vendor_data, 2), b({0xc0, 0xde}));
	EXPECT_STREQ(spi->resource_source.string_ptr, "SPI0");

	const struct acpi_resource_pin_group_function *pgf = &list.at(4)->data.pin_group_function;
	EXPECT_EQ(pgf->producer_consumer, 1);
	EXPECT_EQ(pgf->shareable, 0);
	EXPECT_EQ(pgf->function_number, 9);
	EXPECT_STREQ(pgf->resource_source.string_ptr, "PCTL");
	// The label starts at offset 22 and the vendor offset is 26, which is also the descriptor's
	// end, so the label is the four bytes of "GRP" and its NUL.
	EXPECT_STREQ(pgf->resource_source_label.string_ptr, "GRP") << "runs to the end without vendor bytes";
	EXPECT_EQ(pgf->vendor_length, 0);

	const struct acpi_resource_pin_function *pf = &list.at(5)->data.pin_function;
	EXPECT_EQ(pf->shareable, 1);
	EXPECT_EQ(pf->pin_config, 2);
	ASSERT_EQ(pf->pin_table_length, 2);
	EXPECT_EQ(pf->pin_table[1], 4);
	EXPECT_STREQ(pf->resource_source.string_ptr, "\\GP");
	ASSERT_EQ(pf->vendor_length, 2);
	EXPECT_EQ(pf->vendor_data[1], 0xbb);
}

/* A one-record list closed by an end record, the record filled in. */
struct OneRecord {
	// Zeroed, so a field that a test does not set reads as 0 or null, and aligned as records need.
	// The record's length plus the end record has to fit in here.
	alignas(8) u8 space[4 * sizeof(struct acpi_resource)] = {};
	// Points into this object's own space, so a copied OneRecord would still refer to the
	// original's bytes.
	struct acpi_resource *res = (struct acpi_resource *)space;

	OneRecord(u32 type, u32 length)
	{
		res->type = type;
		res->length = length;
		// The end record goes exactly length bytes in, where a walk of the list looks next. The
		// length should be a multiple of 8 to keep it aligned.
		auto *end = (struct acpi_resource *)(space + length);
		end->type = ACPI_RESOURCE_TYPE_END_TAG;
		end->length = ACPI_RS_SIZE_MIN;
	}
	// Computed from the record's current length, so it changes if a test alters that after
	// construction.
	acpi_size size() const { return res->length + ACPI_RS_SIZE_MIN; }
};

/* The IRQ's flags byte goes out as the record asks, or, when it does not
 * say, only when the flags are not the defaults. */
TEST(Resources, IrqFlagsByteAsTheRecordAsks)
{
	// The bytes column counts the descriptor without its end tag: 3 for the tag and mask, 4 with
	// flags. {3, 1, 0, 0} has default flags but asks for them and gets 4; {2, 0, 1, 1} has others
	// but asks for the short form and gets 3. With 0 the flags decide, and only edge, active high
	// and exclusive (1, 0, 0) gives 3.
	struct {
		u8 descriptor_length, triggering, polarity, shareable;
		size_t bytes;
	} cases[] = {
		{3, 1, 0, 0, 4}, {2, 0, 1, 1, 3}, {0, 1, 0, 0, 3}, {0, 0, 0, 0, 4}, {0, 1, 1, 0, 4}, {5, 1, 0, 1, 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "length " << (int)c.descriptor_length << " trig " << (int)c.triggering
						<< " pol " << (int)c.polarity << " share " << (int)c.shareable);
		OneRecord one(ACPI_RESOURCE_TYPE_IRQ, 16);
		auto *irq = &one.res->data.irq;
		irq->descriptor_length = c.descriptor_length;
		irq->triggering = c.triggering;
		irq->polarity = c.polarity;
		irq->shareable = c.shareable;
		irq->interrupt_count = 1;
		irq->interrupts[0] = 4;
		bytes aml;
		ASSERT_EQ(encode(one.res, one.size(), &aml), (acpi_status)AE_OK);
		ASSERT_EQ(aml.size(), c.bytes + 2);
		// The tag's low bits count the bytes that follow it: a four-byte descriptor has the tag
		// 0x23, a three-byte one 0x22.
		EXPECT_EQ((u8)aml[0], 0x20 | (c.bytes - 1));
		EXPECT_EQ(get_unaligned_le16(aml.data() + 1), 0x10);
		// Only the long form has a byte here; in the short form index 3 is already the end tag.
		// For {5, 1, 0, 1} the flags are 1 | 1 << 4 = 0x11.
		if (c.bytes == 4)
			EXPECT_EQ((u8)aml[3], c.triggering | c.polarity << 3 | c.shareable << 4);
	}
}

TEST(Resources, VendorBytesGoSmallUpToSevenThenLarge)
{
	// 7 and 8 lie on either side of the switch, since a small descriptor has just three bits for
	// its length; 0 shows that an empty vendor record still yields a descriptor.
	for (u16 n : {0, 7, 8, 40}) {
		SCOPED_TRACE(n);
		// The fixed part and the data, rounded up to a multiple of 8 so that the end record behind
		// them is aligned.
		OneRecord one(ACPI_RESOURCE_TYPE_VENDOR, (ACPI_RS_SIZE(struct acpi_resource_vendor) + n + 7) & ~7U);
		one.res->data.vendor.byte_length = n;
		for (u16 i = 0; i < n; i++)
			one.res->data.vendor.byte_data[i] = (u8)(0x40 + i);
		bytes aml;
		ASSERT_EQ(encode(one.res, one.size(), &aml), (acpi_status)AE_OK);
		bytes data;
		for (u16 i = 0; i < n; i++)
			data.push_back((char)(0x40 + i));
		// Seven bytes give the single header byte 0x77; eight give 84 08 00.
		EXPECT_EQ(aml, (n <= 7 ? b({0x70 | n}) : b({0x84}) + le16(n)) + data + end_tag);
	}
}

/* A resource source is there only when the descriptor has bytes past
 * its fixed part; a clock input without one is a 32-byte record. */
TEST(Resources, ResourceSourcesOnlyPastTheFixedPart)
{
	bytes word = round_trips[16].aml;
	// Three header bytes and thirteen of body are exactly the fixed part, so nothing is left that
	// could be a source.
	ASSERT_EQ(word.size(), 16U);
	List plain(word + end_tag);
	ASSERT_EQ(plain.status, (acpi_status)AE_OK);
	EXPECT_EQ(plain.first->data.address16.resource_source.string_length, 0);
	EXPECT_EQ(plain.first->data.address16.resource_source.string_ptr, nullptr);
	EXPECT_EQ(plain.first->length, 40U);

	/* A string without its NUL keeps all but its last byte. */
	bytes cut = large(0x88, word.substr(3) + b({0x07}) + "ABCD");
	// Dropping the old header with substr(3) lets large() count the body anew: 13 fixed bytes, the
	// index and four characters make 18.
	List cut_list(cut + end_tag);
	ASSERT_EQ(cut_list.status, (acpi_status)AE_OK);
	EXPECT_EQ(cut_list.first->data.address16.resource_source.index, 7);
	EXPECT_STREQ(cut_list.first->data.address16.resource_source.string_ptr, "ABC");

	List clock(round_trips[26].aml + end_tag);
	ASSERT_EQ(clock.status, (acpi_status)AE_OK);
	EXPECT_EQ(clock.first->length, 32U);
	EXPECT_EQ(clock.first->data.clock_input.resource_source.string_length, 0);
	EXPECT_EQ(clock.first->data.clock_input.frequency_numerator, 48000000U);
	// The flags are 0x0003: bit 0 is the mode and the bits above it the scale, so both read 1.
	EXPECT_EQ(clock.first->data.clock_input.scale, 1);
	EXPECT_EQ(clock.first->data.clock_input.mode, 1);
	bytes back;
	ASSERT_EQ(encode(clock.first, clock.length, &back), (acpi_status)AE_OK);
	// Twelve bytes of descriptor and two of end tag: the missing source must not come back as an
	// index byte or an empty string.
	EXPECT_EQ(back.size(), 14U);
}

TEST(Resources, TemplatesAreSizedAsTheirRecordsNeed)
{
	acpi_size size = 0;
	// The short form with each of the 16 mask bits set, the most lines an IRQ descriptor can name
	// and so its largest record.
	bytes all16 = b({0x22, 0xff, 0xff}) + end_tag;
	ASSERT_EQ(acpi_rs_get_list_length((u8 *)all16.data(), (u32)all16.size(), &size), (acpi_status)AE_OK);
	EXPECT_EQ(size, 32U + ACPI_RS_SIZE_MIN) << "15 + 16 bytes for the IRQ, rounded up";
	List list(all16);
	ASSERT_EQ(list.status, (acpi_status)AE_OK);
	EXPECT_EQ(list.first->data.irq.interrupt_count, 16);
	EXPECT_EQ(list.first->data.irq.interrupts[15], 15);

	OneRecord one(ACPI_RESOURCE_TYPE_IRQ, 16);
	// This asks for the form without flags. The mask has a fixed width, so the interrupt count,
	// left at 0 here, does not affect the size.
	one.res->data.irq.descriptor_length = 2;
	EXPECT_EQ(acpi_rs_get_aml_length(one.res, one.size(), &size), (acpi_status)AE_OK);
	EXPECT_EQ(size, 5U) << "three bytes and the end tag";
}

/* Bad templates are refused with the status that says why, before any
 * record is written past its room. */
TEST(Resources, MalformedTemplatesAreRefused)
{
	const bytes gpio = round_trips[24].aml;
	// Offsets count from the tag, and the good descriptor is 38 bytes long. Each copy gets one low
	// byte changed: the string offset becomes 240, past the end; the pin table offset becomes 30,
	// behind the string at 27; the vendor length becomes 40, which from offset 35 would reach 75.
	bytes gpio_pins_past_end = gpio, gpio_out_of_order = gpio, gpio_vendor_past_end = gpio;
	gpio_pins_past_end[17] = (char)0xf0; /* resource string offset beyond the descriptor */
	gpio_out_of_order[14] = 30;	     /* pin table after the string */
	gpio_vendor_past_end[21] = 40;	     /* vendor length past the end */
	struct {
		const char *what;
		bytes aml;
		// Rows without end_tag are those whose bytes run out, and they expect
		// AE_AML_BUFFER_LENGTH. The others are closed properly, so a refusal comes from the
		// descriptor itself and not from a missing end.
		acpi_status status;
	} cases[] = {
		{"one byte", b({0x79}), AE_AML_BUFFER_LENGTH},
		{"no byte", b({}), AE_AML_BUFFER_LENGTH},
		{"a lone byte at the end", b({0x38, 0x22}), AE_AML_BUFFER_LENGTH},
		{"a large header cut short", b({0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x01, 0x08, 0x86, 0x09, 0x00}),
		 AE_AML_BUFFER_LENGTH},
		{"a descriptor past the end", large(0x86, b({0x01}) + le32(0xfec00000) + le32(0x1000)).substr(0, 10),
		 AE_AML_BUFFER_LENGTH},
		{"an I/O descriptor one byte short", b({0x46, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x01}) + end_tag,
		 AE_AML_BAD_RESOURCE_LENGTH},
		{"an unknown large type", large(0x94, b({0, 0, 0})) + end_tag, AE_AML_INVALID_RESOURCE_TYPE},
		{"a reserved small type", b({0x58, 0x00}) + end_tag, AE_AML_INVALID_RESOURCE_TYPE},
		{"serial bus type 0", large(0x8e, b({1, 0, 0, 0, 0, 1}) + le16(6) + bytes(12, '\0')) + end_tag,
		 AE_AML_INVALID_RESOURCE_TYPE},
		{"serial bus type 5", large(0x8e, b({1, 0, 5, 0, 0, 1}) + le16(6) + bytes(12, '\0')) + end_tag,
		 AE_AML_INVALID_RESOURCE_TYPE},
		{"an address of range type 3", large(0x88, b({0x03, 0, 0}) + bytes(10, '\0')) + end_tag,
		 AE_AML_INVALID_RESOURCE_TYPE},
		{"extended IRQ counting more lines than it has", large(0x89, b({0x01, 0x02}) + le32(16)) + end_tag,
		 AE_AML_BAD_RESOURCE_LENGTH},
		{"extended IRQ with no line", large(0x89, b({0x01, 0x00}) + le32(16)) + end_tag, AE_AML_BAD_RESOURCE_LENGTH},
		{"GPIO string past its end", gpio_pins_past_end + end_tag, AE_AML_BAD_RESOURCE_LENGTH},
		{"GPIO offsets out of order", gpio_out_of_order + end_tag, AE_AML_BAD_RESOURCE_LENGTH},
		{"GPIO vendor bytes past its end", gpio_vendor_past_end + end_tag, AE_AML_BAD_RESOURCE_LENGTH},
		{"a pin function with its offsets in the fixed part", large(0x8d, bytes(15, '\0')) + end_tag,
		 AE_AML_BAD_RESOURCE_LENGTH},
		{"an I2C bus shorter than its fixed part", large(0x8e, b({1, 0, 1, 0, 0, 0, 1}) + le16(6) + bytes(4, '\0')) +
								 end_tag,
		 AE_AML_BAD_RESOURCE_LENGTH},
		{"a serial bus whose type data runs past its end",
		 large(0x8e, b({1, 0, 4, 0, 0, 0, 1}) + le16(9) + "CSI" + nul) + end_tag, AE_AML_BAD_RESOURCE_LENGTH},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		List list(c.aml);
		EXPECT_EQ(list.status, c.status);
		// A refusal at either stage must leave no partly decoded list with the caller.
		EXPECT_EQ(list.first, nullptr);
	}
	/* Range types 0x0A and from 0xC0 on are the firmware's own. */
	for (int type : {0x0a, 0xc0, 0xff}) {
		List list(large(0x88, b({type, 0, 0x42}) + bytes(10, '\0')) + end_tag);
		EXPECT_EQ(list.status, (acpi_status)AE_OK) << type;
		// The check above does not stop the test, so a failed decode would otherwise lead to a
		// null pointer here.
		if (list.first)
			EXPECT_EQ(list.first->data.address16.info[0], 0x42) << "the type-specific byte whole";
	}
}

TEST(Resources, MalformedListsAreRefused)
{
	// Every record starts out well formed and closed; the lines below then spoil one thing in
	// each, apart from bad_type, whose type 26 is the fault.
	OneRecord bad_type(26, 16), zero(ACPI_RESOURCE_TYPE_IO, 16), irq16(ACPI_RESOURCE_TYPE_IRQ, 16),
		bus5(ACPI_RESOURCE_TYPE_SERIAL_BUS, 48), no_string(ACPI_RESOURCE_TYPE_ADDRESS16, 40);
	bus5.res->data.common_serial_bus.type = 5;
	// Set after construction, so the end record stays 16 bytes in. That is why encode gets a plain
	// 16 below: size() would now count only the end record.
	zero.res->length = 0;
	irq16.res->data.irq.interrupt_count = 1;
	irq16.res->data.irq.interrupts[0] = 16;
	// The pointer stays null from the zeroed space, so the record promises four bytes it does not
	// have.
	no_string.res->data.address16.resource_source.string_length = 4;
	bytes aml;
	EXPECT_EQ(encode(bad_type.res, bad_type.size(), &aml), (acpi_status)AE_AML_INVALID_RESOURCE_TYPE);
	u8 out[64];
	// Given straight to the converter, the bad type yields AE_BAD_DATA, not the status that encode
	// returns for the same record.
	EXPECT_EQ(acpi_rs_convert_resources_to_aml(bad_type.res, sizeof(out), out), (acpi_status)AE_BAD_DATA);
	EXPECT_EQ(encode(zero.res, 16, &aml), (acpi_status)AE_AML_BAD_RESOURCE_LENGTH);
	// The same record cut to 16 bytes reports the missing end record further down, so that is
	// found before the line number is looked at.
	EXPECT_EQ(encode(irq16.res, irq16.size(), &aml), (acpi_status)AE_AML_BAD_RESOURCE_VALUE) << "line 16";
	EXPECT_EQ(encode(bus5.res, bus5.size(), &aml), (acpi_status)AE_AML_INVALID_RESOURCE_TYPE) << "bus type 5";
	EXPECT_EQ(encode(no_string.res, no_string.size(), &aml), (acpi_status)AE_BAD_DATA) << "a length, no string";
	/* A list that stops before its end record. */
	EXPECT_EQ(encode(irq16.res, 16, &aml), (acpi_status)AE_AML_NO_RESOURCE_END_TAG);
}

TEST(Resources, ConversionTablesWithBadRowsAreRefused)
{
	// The first row's last number counts the rows of the table, itself included. Opcode 40 is one
	// that neither direction accepts.
	static const struct acpi_rsconvert_info bad_opcode[] = {{ACPI_RSC_INITGET, 0, 16, 2}, {40, 0, 0, 0}};
	// The opcode is valid here, but 7 is not a comparison the converters know.
	static const struct acpi_rsconvert_info bad_compare[] = {{ACPI_RSC_INITGET, 0, 16, 2}, {ACPI_RSC_EXIT_NE, 7, 0, 0}};
	// The opening row suits encoding, but ACPI_RSC_DATA8 is refused in that direction, so this
	// table is tried only there.
	static const struct acpi_rsconvert_info get_only[] = {{ACPI_RSC_INITSET, 0x48, 4, 2}, {ACPI_RSC_DATA8, 8, 1, 8}};
	alignas(8) u8 record[64] = {};
	// A well-formed fixed I/O descriptor, so that the refusals come from the tables and not from
	// the bytes.
	u8 aml[16] = {0x4b, 0x60, 0x00, 0x01};
	auto *res = (struct acpi_resource *)record;
	EXPECT_EQ(acpi_rs_convert_aml_to_resource(res, aml, nullptr), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_rs_convert_aml_to_resource(res, aml, bad_opcode), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_rs_convert_aml_to_resource(res, aml, bad_compare), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_rs_convert_resource_to_aml(res, aml, bad_opcode), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_rs_convert_resource_to_aml(res, aml, bad_compare), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_rs_convert_resource_to_aml(res, aml, get_only), (acpi_status)AE_BAD_PARAMETER);
}

class SetResources : public Namespace {};

/* The list given goes to the device's _SRS as the template it encodes
 * to; _SRS here keeps it where the test can read it back. */
TEST_F(SetResources, TheListReachesSrsAsATemplate)
{
	bytes prs = b({0x23, 0x20, 0x04, 0x18}) + end_tag;
	// SEEN starts as a single zero byte. _SRS uses CopyObject, 0x9d, which replaces the object
	// outright, so the whole template can be read back whatever SEEN's earlier size.
	ASSERT_EQ(load(device("LNKA", name("_PRS", buffer(prs)) + name("SEEN", buffer(b({0}))) +
					      method("_SRS", 1, b({0x9d}) + arg(0) + "SEEN")) +
		       name("NDEV", zero)),
		  (acpi_status)AE_OK);
	acpi_handle link, ndev;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\LNKA", &link), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_get_handle(nullptr, "\\NDEV", &ndev), (acpi_status)AE_OK);

	// The callee allocates the list and fills in its length, so the same buffer can be edited and
	// passed on to _SRS. It is freed at the end of the test.
	struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	ASSERT_EQ(acpi_get_possible_resources(link, &buf), (acpi_status)AE_OK);
	auto *irq = &((struct acpi_resource *)buf.pointer)->data.irq;
	ASSERT_EQ(irq->interrupt_count, 2);
	// Only the count shrinks. The record's length stays, so the end record is still found where it
	// was.
	irq->interrupt_count = 1;
	irq->interrupts[0] = 10;
	ASSERT_EQ(acpi_set_current_resources(link, &buf), (acpi_status)AE_OK);
	ASSERT_EQ(eval("\\LNKA.SEEN"), (acpi_status)AE_OK);
	ASSERT_EQ(out()->type, (u32)ACPI_TYPE_BUFFER);
	EXPECT_EQ(bytes((const char *)out()->buffer.pointer, out()->buffer.length),
		  b({0x23, 0x00, 0x04, 0x18}) + end_tag);

	// NDEV is an integer and not a device, so the handle is valid but of the wrong type.
	EXPECT_EQ(acpi_set_current_resources(ndev, &buf), (acpi_status)AE_TYPE);
	EXPECT_EQ(acpi_set_current_resources(nullptr, &buf), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_set_current_resources(link, nullptr), (acpi_status)AE_BAD_PARAMETER);
	// The pointer is good, so the zero length alone causes the refusal.
	struct acpi_buffer empty = {0, buf.pointer};
	EXPECT_EQ(acpi_set_current_resources(link, &empty), (acpi_status)AE_BAD_PARAMETER);
	/* A list the encoder refuses never reaches _SRS. */
	irq->interrupts[0] = 20;
	EXPECT_EQ(acpi_set_current_resources(link, &buf), (acpi_status)AE_AML_BAD_RESOURCE_VALUE);
	ASSERT_EQ(eval("\\LNKA.SEEN"), (acpi_status)AE_OK);
	EXPECT_EQ((u8)out()->buffer.pointer[2], 0x04);
	ACPI_FREE(buf.pointer);
}

} // namespace resources_test
