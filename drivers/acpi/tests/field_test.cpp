// Host tests of field declaration and access: the geometry a declaration
// gives a field (first datum, bit within it, access width), the datum walk
// and update rules over a modelled region, region limits, the embedded
// controller's whole-field transfers, register overflow of index fields,
// and the spaces moved as whole buffers or pins (serial buses, GPIO, PCC)
// through a handler that records what it was given.
#include <host/log_capture.h>
#include <host/platform.h>

#include <string>
#include <vector>

#include "aml.h"

namespace field_test {

using namespace aml;

/* A user-defined space modelled as 64 bytes of memory. */
constexpr u8 kSpace = 0x80;

struct access {
	u32 function;
	u64 address;
	u32 bits;
};

u8 g_memory[64];
std::vector<access> g_log;
struct acpi_connection_info g_conn;
bytes g_seen_connection;
struct acpi_pcc_info g_pcc;
bytes g_transfer; /* a buffer-mode access's buffer as the handler saw it */

acpi_status memory_handler(u32 function, acpi_physical_address address, u32 bits, u64 *value, void *, void *)
{
	g_log.push_back({function, address, bits});
	if (address + bits / 8 > sizeof(g_memory))
		return AE_AML_REGION_LIMIT;
	if (function == ACPI_READ)
		memcpy(value, g_memory + address, bits / 8);
	else
		memcpy(g_memory + address, value, bits / 8);
	return AE_OK;
}

/* Serial buses, GPIO: the handler sees the buffer (or pins) and the
 * connection. A read answers 0x5A in every data byte. */
acpi_status connection_handler(u32 function, acpi_physical_address address, u32 bits, u64 *value,
			       void *handler_context, void *)
{
	auto *conn = (struct acpi_connection_info *)handler_context;

	g_log.push_back({function, address, bits});
	g_seen_connection.assign((const char *)conn->connection, conn->connection ? conn->length : 0);
	*conn = {}; /* filled again before each access that has one */
	g_transfer.assign((const char *)value, bits / 8);
	if ((function & 1) == ACPI_READ && bits >= 8)
		memset((u8 *)value + 2, 0x5a, bits / 8 - 2);
	return AE_OK;
}

acpi_status pcc_handler(u32 function, acpi_physical_address address, u32 bits, u64 *value, void *, void *)
{
	g_log.push_back({function, address, bits});
	g_transfer.assign((const char *)value, bits / 8);
	return AE_OK;
}

acpi_status plain_setup(acpi_handle, u32 function, void *handler_context, void **region_context)
{
	*region_context = function == ACPI_REGION_ACTIVATE ? handler_context : nullptr;
	return AE_OK;
}

inline bytes op_region(const std::string &n, u8 space, u32 address, u32 length)
{
	return b({0x5b, 0x80}) + n + b({space}) + dword(address) + dword(length);
}
/* Field(region, flags) { list } */
inline bytes field(const std::string &region, int flags, const bytes &list)
{
	return b({0x5b, 0x81}) + pkg(bytes(region) + b({flags}) + list);
}
inline bytes unit(const std::string &n, unsigned bits) { return bytes(n) + length(bits); }
inline bytes skip(unsigned bits) { return b({0x00}) + length(bits); }
inline bytes access_as(int type, int attribute) { return b({0x01, type, attribute}); }
inline bytes connection(const bytes &templ) { return b({0x02}) + buffer(templ); }

constexpr int kByte = 1, kWord = 2, kDword = 3, kQword = 4, kBuffer = 5;
constexpr int kPreserve = 0x00, kOnes = 0x20, kZeros = 0x40;

class Fields : public Namespace {
protected:
	void SetUp() override
	{
		memset(g_memory, 0, sizeof(g_memory));
		g_log.clear();
		g_conn = {};
		g_pcc = {};
		g_seen_connection.clear();
		g_transfer.clear();
	}
	void TearDown() override
	{
		acpi_gbl_enable_interpreter_slack = false;
		Namespace::TearDown();
	}
	void serve(u8 space, acpi_adr_space_handler handler, void *context = nullptr)
	{
		ASSERT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, space, handler, plain_setup, context),
			  (acpi_status)AE_OK);
	}
	/* Loads body over region R in kSpace of len bytes. */
	acpi_status load_over(const bytes &body, u32 len = sizeof(g_memory), u8 revision = 2)
	{
		acpi_status status = load(op_region("R___", kSpace, 0, len) + body, revision);

		if (ACPI_SUCCESS(status))
			serve(kSpace, memory_handler);
		return status;
	}
	struct acpi_operand_object *object(const char *path)
	{
		acpi_handle h = nullptr;

		EXPECT_EQ(acpi_get_handle(nullptr, path, &h), (acpi_status)AE_OK) << path;
		return h ? ((struct acpi_namespace_node *)h)->object : nullptr;
	}
};

/* Where each declaration puts its first datum and first bit. */
TEST_F(Fields, DeclarationsGiveTheFirstDatumAndBit)
{
	struct {
		int flags;
		unsigned skip_bits, bits;
		u32 base, start;
		u8 width;
	} cases[] = {
		{kByte, 13, 3, 1, 5, 1},   {kWord, 20, 8, 2, 4, 2},  {kDword, 8, 8, 0, 8, 4},
		{kQword, 70, 12, 8, 6, 8}, {0, 9, 1, 1, 1, 1},       {5, 16, 8, 2, 0, 1},
	};
	for (const auto &c : cases) {
		bytes list = (c.skip_bits ? skip(c.skip_bits) : bytes()) + unit("F___", c.bits);

		ASSERT_EQ(load_over(field("R___", c.flags, list)), (acpi_status)AE_OK) << c.flags;
		struct acpi_operand_object *f = object("\\F___");

		ASSERT_NE(f, nullptr);
		EXPECT_EQ(f->field.base_byte_offset, c.base) << c.flags << "/" << c.skip_bits;
		EXPECT_EQ(f->field.start_field_bit_offset, c.start) << c.flags << "/" << c.skip_bits;
		EXPECT_EQ(f->field.access_byte_width, c.width) << c.flags << "/" << c.skip_bits;
		EXPECT_EQ(f->field.bit_length, c.bits);
		acpi_terminate();
	}
	/* The reserved access types refuse the declaration: as module-level
	 * code the declaration is skipped and the table's code goes on. */
	LogCapture log;

	EXPECT_EQ(load_over(field("R___", 6, unit("F___", 8)) + name("AFTR", one)), (acpi_status)AE_OK);
	EXPECT_NE(log.text().find("Unknown field access type 0x6"), std::string::npos) << log.text();
	EXPECT_EQ(object("\\F___"), nullptr) << "a name without a field";
	EXPECT_EQ(eval("\\AFTR"), (acpi_status)AE_OK);
}

/* Reads and writes by rule: a 3-bit field at bit 13 reads one byte shifted
 * by 5 and keeps bits 0-4 of it on a write; a 12-bit field at bit 4 spans
 * two bytes. */
TEST_F(Fields, DatumsFollowTheUpdateRule)
{
	struct {
		int flags;
		unsigned skip_bits, bits;
		u64 written;
		u8 before[2], after[2];
		u64 read_back;
	} cases[] = {
		{kByte | kPreserve, 13, 3, 0, {0xff, 0xff}, {0xff, 0x1f}, 0},
		{kByte | kPreserve, 13, 3, 5, {0x00, 0x00}, {0x00, 0xa0}, 5},
		{kByte | kZeros, 4, 12, 0xabc, {0xff, 0xff}, {0xc0, 0xab}, 0xabc},
		{kByte | kOnes, 4, 12, 0xabc, {0x00, 0x00}, {0xcf, 0xab}, 0xabc},
		{kByte | kPreserve, 4, 12, 0xabc, {0x05, 0x00}, {0xc5, 0xab}, 0xabc},
		{kWord | kPreserve, 4, 8, 0x7e, {0x0f, 0xf0}, {0xef, 0xf7}, 0x7e},
	};
	for (const auto &c : cases) {
		bytes list = skip(c.skip_bits) + unit("F___", c.bits);

		ASSERT_EQ(load_over(field("R___", c.flags, list) + method("WR__", 1, store(arg(0), bytes("F___"))) +
				    method("RD__", 0, ret(bytes("F___")))),
			  (acpi_status)AE_OK);
		memcpy(g_memory, c.before, 2);
		union acpi_object a = {};
		a.type = ACPI_TYPE_INTEGER;
		a.integer.value = c.written;
		struct acpi_object_list args = {1, &a};

		ASSERT_EQ(eval("\\WR__", &args), (acpi_status)AE_OK);
		EXPECT_EQ(g_memory[0], c.after[0]) << c.flags << "/" << c.skip_bits;
		EXPECT_EQ(g_memory[1], c.after[1]) << c.flags << "/" << c.skip_bits;
		EXPECT_EQ(integer("\\RD__"), c.read_back);
		acpi_terminate();
	}
}

/* A datum past the region's end is refused, unless slack covers it by
 * rounding the region up to the access width. */
TEST_F(Fields, DatumsPastTheRegionEndAreRefused)
{
	/* 16 bits from byte 0x0f: datums at 14 and 16. */
	bytes word_at_0f = field("R___", kWord, skip(0x0f * 8) + unit("F___", 16)) + method("RD__", 0, ret(bytes("F___")));
	{
		LogCapture log;

		ASSERT_EQ(load_over(word_at_0f, 0x10), (acpi_status)AE_OK);
		EXPECT_EQ(eval("\\RD__"), (acpi_status)AE_AML_REGION_LIMIT);
		EXPECT_NE(log.text().find("Field [F___] Base+Offset+Width 14+2+2 is beyond end of region [R___] (length 16)"),
			  std::string::npos)
			<< log.text();
		EXPECT_EQ(log.text().find("too large for region"), std::string::npos);
		acpi_terminate();
	}
	acpi_gbl_enable_interpreter_slack = true;
	ASSERT_EQ(load_over(word_at_0f, 0x10), (acpi_status)AE_OK);
	EXPECT_EQ(eval("\\RD__"), (acpi_status)AE_AML_REGION_LIMIT) << "16 bytes round up to 16";
	acpi_terminate();
	ASSERT_EQ(load_over(word_at_0f, 0x11), (acpi_status)AE_OK);
	EXPECT_EQ(eval("\\RD__"), (acpi_status)AE_OK) << "17 bytes round up to 18";
	acpi_terminate();
	acpi_gbl_enable_interpreter_slack = false;

	LogCapture log;

	ASSERT_EQ(load_over(field("R___", kDword, unit("F___", 8)) + method("RD__", 0, ret(bytes("F___"))), 1),
		  (acpi_status)AE_OK);
	EXPECT_EQ(eval("\\RD__"), (acpi_status)AE_AML_REGION_LIMIT);
	EXPECT_NE(log.text().find("Field [F___] access width (4 bytes) too large for region [R___] (length 1)"),
		  std::string::npos)
		<< log.text();
	EXPECT_NE(log.text().find("is beyond end of region"), std::string::npos);
}

/* Results by size: an Integer up to the integer width, else a Buffer; a
 * short Buffer written to a wider field writes zeros above it. */
TEST_F(Fields, ResultsAndSourcesBySize)
{
	for (u8 revision : {2, 1}) {
		ASSERT_EQ(load_over(field("R___", kByte, unit("F___", 40)) + method("RD__", 0, ret(bytes("F___"))),
				    sizeof(g_memory), revision),
			  (acpi_status)AE_OK);
		for (int i = 0; i < 5; i++)
			g_memory[i] = (u8)(0x11 * (i + 1));
		ASSERT_EQ(eval("\\RD__"), (acpi_status)AE_OK);
		if (revision == 2) {
			ASSERT_EQ(out()->type, (u32)ACPI_TYPE_INTEGER);
			EXPECT_EQ(out()->integer.value, 0x5544332211ULL);
		} else {
			ASSERT_EQ(out()->type, (u32)ACPI_TYPE_BUFFER);
			ASSERT_EQ(out()->buffer.length, 5U);
			EXPECT_EQ(out()->buffer.pointer[4], 0x55);
		}
		acpi_terminate();
	}
	ASSERT_EQ(load_over(field("R___", kDword, unit("F___", 32)) +
			    method("WR__", 0, store(buffer(b({0x34, 0x12})), bytes("F___")))),
		  (acpi_status)AE_OK);
	memset(g_memory, 0xff, 8);
	g_log.clear();
	ASSERT_EQ(eval("\\WR__"), (acpi_status)AE_OK);
	EXPECT_EQ(bytes((const char *)g_memory, 5), b({0x34, 0x12, 0, 0, 0xff}));
	ASSERT_EQ(g_log.size(), 1U) << "one dword write";
	EXPECT_EQ(g_log[0].bits, 32U);
}

/* Embedded-controller fields longer than a byte are one transfer of the
 * whole field; beyond eight bytes a write falls back to 8-byte datums. */
TEST_F(Fields, EmbeddedControllerFieldsAreOneTransfer)
{
	ASSERT_EQ(load(op_region("EC__", ACPI_ADR_SPACE_EC, 0, 0x40) +
		       field("EC__", kByte, unit("F32_", 32) + unit("F128", 128)) +
		       method("RD32", 0, ret(bytes("F32_"))) + method("RD16", 0, ret(bytes("F128"))) +
		       method("WR16", 0, store(buffer(bytes(16, '\x77')), bytes("F128")))),
		  (acpi_status)AE_OK);
	serve(ACPI_ADR_SPACE_EC, memory_handler);
	EXPECT_EQ(object("\\F32_")->field.access_byte_width, 4);
	EXPECT_EQ(object("\\F128")->field.access_byte_width, 16);
	g_memory[0] = 0x78;
	g_memory[3] = 0x12;
	EXPECT_EQ(integer("\\RD32"), 0x12000078U);
	ASSERT_EQ(g_log.size(), 1U);
	EXPECT_EQ(g_log[0].bits, 32U);
	g_log.clear();
	memset(g_memory + 4, 0x42, 16);
	ASSERT_EQ(eval("\\RD16"), (acpi_status)AE_OK);
	ASSERT_EQ(g_log.size(), 1U) << "one 16-byte transfer";
	EXPECT_EQ(g_log[0].bits, 128U);
	EXPECT_EQ(g_log[0].address, 4U);
	ASSERT_EQ(out()->type, (u32)ACPI_TYPE_BUFFER);
	EXPECT_EQ(bytes((const char *)out()->buffer.pointer, out()->buffer.length), bytes(16, '\x42'));
	g_log.clear();
	ASSERT_EQ(eval("\\WR16"), (acpi_status)AE_OK);
	ASSERT_EQ(g_log.size(), 2U);
	EXPECT_EQ(g_log[0].bits, 64U);
	EXPECT_EQ(g_log[1].address, 12U);
	EXPECT_EQ(object("\\F128")->field.access_byte_width, 8) << "for good";
	EXPECT_EQ(bytes((const char *)g_memory + 4, 16), bytes(16, '\x77'));
}

/* The index register takes the field's offset plus the datum's; one that
 * does not fit the register is refused before anything is written. */
TEST_F(Fields, IndexValuesMustFitTheIndexRegister)
{
	auto index_field = [](unsigned skip_bits) {
		return b({0x5b, 0x86}) + pkg(bytes("IDX_") + "DAT_" + b({kByte}) + skip(skip_bits) + unit("F___", 8));
	};
	bytes regs = field("R___", kByte, unit("IDX_", 8) + unit("DAT_", 8));

	ASSERT_EQ(load_over(regs + index_field(0x20 * 8) + method("RD__", 0, ret(bytes("F___")))), (acpi_status)AE_OK);
	g_memory[1] = 0x99;
	EXPECT_EQ(integer("\\RD__"), 0x99U);
	EXPECT_EQ(g_memory[0], 0x20) << "index of the field's byte";
	acpi_terminate();

	LogCapture log;

	ASSERT_EQ(load_over(regs + index_field(0x100 * 8) + method("RD__", 0, ret(bytes("F___")))), (acpi_status)AE_OK);
	g_log.clear();
	EXPECT_EQ(eval("\\RD__"), (acpi_status)AE_AML_REGISTER_LIMIT);
	EXPECT_NE(log.text().find("Index value 0x0000000000000100 overflows field width 0x8"), std::string::npos)
		<< log.text();
	EXPECT_TRUE(g_log.empty());
}

/* Serial-bus fields move one transfer buffer per access, sized by space
 * and protocol, with the protocol above the read/write bit, and the
 * handler finds the field's Connection. */
TEST_F(Fields, SerialBusFieldsMoveWholeBuffers)
{
	const bytes templ = b({0x8e, 0x05, 0x00, 0x01, 0x00, 0x01, 0x02, 0x79, 0x00});
	struct {
		u8 space;
		int protocol;
		u32 bytes_moved;
		u32 function_high;
	} cases[] = {
		{ACPI_ADR_SPACE_GSBUS, 8, 4, 8},    /* word: status, length, 2 data bytes */
		{ACPI_ADR_SPACE_GSBUS, 6, 3, 6},    /* byte */
		{ACPI_ADR_SPACE_GSBUS, 11, 257, 11}, /* bytes: variable, 255 */
		{ACPI_ADR_SPACE_SMBUS, 8, 34, 8},  {ACPI_ADR_SPACE_IPMI, 1, 66, 0},
		{ACPI_ADR_SPACE_PLATFORM_RT, 0, 26, 0}, {ACPI_ADR_SPACE_FIXED_HARDWARE, 0, 256, 0},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(load(op_region("SB__", c.space, 0, 0x100) +
			       field("SB__", kBuffer, connection(templ) + access_as(kBuffer, c.protocol) +
							    unit("F___", 8)) +
			       method("RD__", 0, ret(bytes("F___"))) +
			       method("WR__", 0, store(buffer(b({0xaa, 0xbb, 0xcc})), bytes("F___")))),
			  (acpi_status)AE_OK)
			<< (int)c.space;
		serve(c.space, connection_handler, &g_conn);
		g_log.clear();
		ASSERT_EQ(eval("\\RD__"), (acpi_status)AE_OK) << (int)c.space;
		ASSERT_EQ(out()->type, (u32)ACPI_TYPE_BUFFER);
		EXPECT_EQ(out()->buffer.length, c.bytes_moved) << (int)c.space << "/" << c.protocol;
		ASSERT_EQ(g_log.size(), 1U);
		EXPECT_EQ(g_log[0].function, ACPI_READ | c.function_high << 16) << (int)c.space;
		if (c.space == ACPI_ADR_SPACE_GSBUS)
			EXPECT_EQ(g_seen_connection, templ);
		g_log.clear();
		ASSERT_EQ(eval("\\WR__"), (acpi_status)AE_OK);
		ASSERT_EQ(g_log.size(), 1U);
		EXPECT_EQ(g_log[0].function, ACPI_WRITE | c.function_high << 16);
		EXPECT_EQ(g_transfer.substr(0, 3), b({0xaa, 0xbb, 0xcc}).substr(0, c.bytes_moved));
		EXPECT_EQ(g_transfer.size(), c.bytes_moved);
		acpi_terminate();
	}
}

/* Protocols that cannot be moved, and writes of what is not a Buffer. */
TEST_F(Fields, SerialBusRefusals)
{
	struct {
		int protocol;
		const char *method;
		acpi_status status;
		const char *message;
	} cases[] = {
		{15, "\\RD__", AE_AML_PROTOCOL, "Invalid direct read using bidirectional write-then-read protocol"},
		{15, "\\WR__", AE_OK, nullptr},
		{3, "\\RD__", AE_AML_PROTOCOL, "Invalid protocol ID for GSBus: 0x0003"},
		{0x20, "\\WR__", AE_AML_PROTOCOL, "Invalid Field/AccessAs protocol ID: 0x0020"},
		{8, "\\WI__", AE_AML_OPERAND_TYPE, "SMBus/IPMI/GenericSerialBus write requires Buffer, found type Integer"},
	};
	for (const auto &c : cases) {
		LogCapture log;

		ASSERT_EQ(load(op_region("SB__", ACPI_ADR_SPACE_GSBUS, 0, 0x100) +
			       field("SB__", kBuffer, access_as(kBuffer, c.protocol) + unit("F___", 8)) +
			       method("RD__", 0, ret(bytes("F___"))) +
			       method("WR__", 0, store(buffer(b({1, 2})), bytes("F___"))) +
			       method("WI__", 0, store(one, bytes("F___")))),
			  (acpi_status)AE_OK);
		serve(ACPI_ADR_SPACE_GSBUS, connection_handler, &g_conn);
		EXPECT_EQ(eval(c.method), c.status) << c.protocol << c.method;
		if (c.message)
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		acpi_terminate();
	}
}

/* A transfer its handler fails gives the handler's status and no buffer:
 * the teardown's cache check sees one left behind. */
TEST_F(Fields, FailedSerialTransfersLeaveNoBuffer)
{
	ASSERT_EQ(load(op_region("SB__", ACPI_ADR_SPACE_SMBUS, 0, 0x100) +
		       field("SB__", kBuffer, access_as(kBuffer, 8) + unit("F___", 8)) +
		       method("RD__", 0, ret(bytes("F___"))) + method("RS__", 0, store(bytes("F___"), local(0))) +
		       method("WR__", 0, store(buffer(b({1, 2})), bytes("F___")))),
		  (acpi_status)AE_OK);
	serve(ACPI_ADR_SPACE_SMBUS, [](u32, acpi_physical_address, u32, u64 *, void *, void *) -> acpi_status {
		return AE_ERROR;
	});
	for (const char *method : {"\\RD__", "\\RS__", "\\WR__"})
		EXPECT_EQ(eval(method), (acpi_status)AE_ERROR) << method;
}

/* A serial-bus field as an operator's target: the transfer's buffer is
 * Store's value only, an operator's value is its own, and the buffer
 * goes (the teardown's cache check sees one left), in a method and in
 * the table's code. */
TEST_F(Fields, SerialTransfersToAnOperatorsTargetLeaveNoBuffer)
{
	const bytes mid = b({0x9e}) + buffer(b({1, 2, 3})) + zero + byte_const(2) + "F___";

	serve(ACPI_ADR_SPACE_SMBUS, [](u32, acpi_physical_address, u32, u64 *, void *, void *) -> acpi_status {
		return AE_OK;
	});
	ASSERT_EQ(load(op_region("SB__", ACPI_ADR_SPACE_SMBUS, 0, 0x100) +
		       field("SB__", kBuffer, access_as(kBuffer, 8) + unit("F___", 8)) + mid +
		       method("MID_", 0, ret(mid)) +
		       method("STO_", 0, ret(store(buffer(b({1, 2})), bytes("F___"))))),
		  (acpi_status)AE_OK);
	ASSERT_EQ(eval("\\MID_"), (acpi_status)AE_OK);
	ASSERT_EQ(out()->type, (u32)ACPI_TYPE_BUFFER);
	EXPECT_EQ(bytes((const char *)out()->buffer.pointer, out()->buffer.length), b({1, 2}));
	ASSERT_EQ(eval("\\STO_"), (acpi_status)AE_OK);
	ASSERT_EQ(out()->type, (u32)ACPI_TYPE_BUFFER);
	EXPECT_GT(out()->buffer.length, 2U) << "the transfer's buffer";
}

/* GPIO fields are addressed by pin: the handler gets the pin index since
 * the last Connection and the pin count, and the Connection itself. */
TEST_F(Fields, GpioFieldsAreAddressedByPin)
{
	const bytes first = b({0x8c, 0x01}), second = b({0x8c, 0x02, 0x03});

	ASSERT_EQ(load(op_region("GP__", ACPI_ADR_SPACE_GPIO, 0, 0x10) +
		       field("GP__", kByte, connection(first) + unit("P0__", 1) + unit("P1__", 3) +
						    connection(second) + unit("P2__", 2)) +
		       method("RD1_", 0, ret(bytes("P1__"))) + method("WR2_", 0, store(byte_const(2), bytes("P2__"))) +
		       method("WRB_", 0, store(buffer(b({1})), bytes("P2__")))),
		  (acpi_status)AE_OK);
	serve(ACPI_ADR_SPACE_GPIO, connection_handler, &g_conn);
	ASSERT_EQ(eval("\\RD1_"), (acpi_status)AE_OK);
	ASSERT_EQ(g_log.size(), 1U);
	EXPECT_EQ(g_log[0].address, 1U) << "second pin of its connection";
	EXPECT_EQ(g_log[0].bits, 3U) << "three pins";
	EXPECT_EQ(g_seen_connection, first);
	g_log.clear();
	ASSERT_EQ(eval("\\WR2_"), (acpi_status)AE_OK);
	ASSERT_EQ(g_log.size(), 1U);
	EXPECT_EQ(g_log[0].address, 0U) << "the pin index restarts at a Connection";
	EXPECT_EQ(g_log[0].bits, 2U);
	EXPECT_EQ(g_seen_connection, second);
	EXPECT_EQ(eval("\\WRB_"), (acpi_status)AE_AML_OPERAND_TYPE) << "pins take an Integer";
}

/* PCC fields are staged in the region's shared buffer; only a write to
 * the command field (bytes 12-15) calls the handler, with the buffer. */
TEST_F(Fields, PccFieldsStageTheSharedBuffer)
{
	ASSERT_EQ(load(op_region("PC__", ACPI_ADR_SPACE_PLATFORM_COMM, 3, 0x20) +
		       field("PC__", kByte, unit("SIG_", 32) + skip(64) + unit("CMD_", 16) + skip(16) + unit("DAT_", 32)) +
		       method("WSIG", 0, store(dword(0x504343aa), bytes("SIG_"))) +
		       method("WDAT", 0, store(dword(0x11223344), bytes("DAT_"))) +
		       method("RDAT", 0, ret(bytes("DAT_"))) + method("WCMD", 0, store(byte_const(1), bytes("CMD_")))),
		  (acpi_status)AE_OK);
	serve(ACPI_ADR_SPACE_PLATFORM_COMM, pcc_handler, &g_pcc);
	ASSERT_EQ(eval("\\WSIG"), (acpi_status)AE_OK);
	ASSERT_EQ(eval("\\WDAT"), (acpi_status)AE_OK);
	EXPECT_TRUE(g_log.empty()) << "no command yet";
	EXPECT_EQ(integer("\\RDAT"), 0x11223344U);
	EXPECT_TRUE(g_log.empty());
	ASSERT_EQ(eval("\\WCMD"), (acpi_status)AE_OK);
	ASSERT_EQ(g_log.size(), 1U);
	EXPECT_EQ(g_log[0].function, (u32)ACPI_WRITE);
	EXPECT_EQ(g_pcc.subspace_id, 3) << "the region's address";
	EXPECT_EQ(g_pcc.length, 0x20);
	ASSERT_NE(g_pcc.internal_buffer, nullptr);
	EXPECT_EQ(bytes((const char *)g_pcc.internal_buffer, 4), b({0xaa, 0x43, 0x43, 0x50}));
	EXPECT_EQ(bytes((const char *)g_pcc.internal_buffer + 12, 2), b({0x01, 0x00}));
	EXPECT_EQ(bytes((const char *)g_pcc.internal_buffer + 16, 4), b({0x44, 0x33, 0x22, 0x11}));
}

/* A Field over what is not a region never reaches field preparation's
 * region checks by AML; called directly they refuse. */
TEST_F(Fields, PreparationRefusesMissingRegionsAndRegisters)
{
	ASSERT_EQ(load_over(name("NOTR", one) + field("R___", kByte, unit("F___", 8))), (acpi_status)AE_OK);
	acpi_handle f = nullptr, notr = nullptr;

	ASSERT_EQ(acpi_get_handle(nullptr, "\\F___", &f), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_get_handle(nullptr, "\\NOTR", &notr), (acpi_status)AE_OK);
	struct acpi_create_field_info info = {};

	info.field_node = (struct acpi_namespace_node *)f;
	info.field_type = ACPI_TYPE_LOCAL_REGION_FIELD;
	info.field_bit_length = 8;
	LogCapture log;

	acpi_ex_enter_interpreter();
	EXPECT_EQ(acpi_ex_prep_field_value(&info), (acpi_status)AE_AML_NO_OPERAND);
	info.region_node = (struct acpi_namespace_node *)notr;
	EXPECT_EQ(acpi_ex_prep_field_value(&info), (acpi_status)AE_AML_OPERAND_TYPE);
	info.field_type = ACPI_TYPE_LOCAL_INDEX_FIELD;
	info.register_node = (struct acpi_namespace_node *)notr;
	EXPECT_EQ(acpi_ex_prep_field_value(&info), (acpi_status)AE_AML_INTERNAL);
	acpi_ex_exit_interpreter();
	EXPECT_NE(log.text().find("Null RegionNode"), std::string::npos);
	EXPECT_NE(log.text().find("Needed Region, found type 0x1 (Integer)"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("Null Index Object during field prep"), std::string::npos);
}

} // namespace field_test
