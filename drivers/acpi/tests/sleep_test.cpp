// Host tests of ACPI reset and soft-off: the S5 sleep types evaluated
// from AML as a table of cases, and the register writes of a reset and of a
// sleep-state entry as the chipset's ports see them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <host/platform.h>

#include "aml.h"

#include <korvu/acpi.h>
#include <korvu/acpi/interpreter.h>
#include <korvu/errno.h>

namespace sleep_test {

struct AcpiS5 : aml::Namespace {};

TEST_F(AcpiS5, SleepTypesFromEvaluatingTheObject)
{
	using namespace aml;
	const struct {
		const char *what;
		bytes aml;
		acpi_status status;
		u8 a, b;
	} cases[] = {
		{"zero ops (QEMU)", name("_S5_", package(4, zero + zero + zero + zero)), AE_OK, 0, 0},
		{"byte constants from the root", name("\\_S5_", package(4, byte_const(7) + byte_const(5) + zero + zero)),
		 AE_OK, 7, 5},
		{"one op and a word", name("_S5_", package(2, one + word(6))), AE_OK, 1, 6},
		{"only the low bytes count", name("_S5_", package(2, word(0x102) + word(0x304))), AE_OK, 2, 4},
		{"one element holds both", name("_S5_", package(1, word(0x0507))), AE_OK, 7, 5},
		{"a method's result", method("_S5_", 0, ret(package(2, byte_const(3) + byte_const(3)))), AE_OK, 3, 3},
		{"two-byte package length", name("_S5_", package(70, byte_const(2) + byte_const(4) + bytes(68, '\0'))), AE_OK,
		 2, 4},
		{"a lone value is wrapped into a package", name("_S5_", byte_const(5)), AE_OK, 5, 0},
		{"not a package", name("_S5_", buffer(bytes(9, '\1'))), AE_AML_OPERAND_TYPE, 9, 9},
		{"strings are read as numbers", name("_S5_", package(2, str("0x7") + str("5"))), AE_OK, 7, 5},
		{"elements that are not integers",
		 name("_S5_", package(2, buffer(bytes(9, '\1')) + buffer(bytes(9, '\1')))), AE_AML_OPERAND_TYPE, 9, 9},
		{"an empty package", name("_S5_", package(0, bytes())), AE_AML_PACKAGE_LIMIT, 9, 9},
		{"no S5", name("_S4_", package(4, zero + zero + zero + zero)), AE_NOT_FOUND, 9, 9},
	};

	for (const auto &c : cases) {
		u8 a = 9, b = 9;

		ASSERT_EQ(load(c.aml), (acpi_status)AE_OK) << c.what;
		EXPECT_EQ(acpi_get_sleep_type_data(ACPI_STATE_S5, &a, &b), c.status) << c.what;
		EXPECT_EQ(a, c.a) << c.what;
		EXPECT_EQ(b, c.b) << c.what;
		acpi_terminate();
	}
	u8 a, b;
	EXPECT_EQ(acpi_get_sleep_type_data(6, &a, &b), (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_get_sleep_type_data(5, nullptr, &b), (acpi_status)AE_BAD_PARAMETER);
}

/* Records port writes; reads of the PM1 control give its current value. */
struct Ports : host_port_handler {
	std::vector<std::pair<u16, u32>> writes;
	u16 pm1_value = 0x0001; /* SCI_EN set by the firmware */

	u32 in(u16 port, int size) override { return port == 0x604 ? pm1_value : 0; }
	void out(u16 port, u32 value, int size) override { writes.push_back({port, value}); }
};

class AcpiPorts : public testing::Test {
protected:
	void SetUp() override
	{
		saved_ = acpi_gbl_FADT;
		saved_disabled_ = acpi_disabled;
		acpi_disabled = 0;
		acpi_gbl_FADT = {};
		host_set_port_handler(&ports_);
	}
	void TearDown() override
	{
		host_set_port_handler(nullptr);
		acpi_gbl_FADT = saved_;
		acpi_disabled = saved_disabled_;
	}

	Ports ports_;
	struct acpi_table_fadt saved_;
	int saved_disabled_;
};

TEST_F(AcpiPorts, EnteringSleepWritesTheTypeThenTheEnableBit)
{
	acpi_gbl_FADT.xpm1a_control_block = aml::io_register(0x604, 16);
	ports_.pm1_value = 0x1c01; /* a stale type is replaced */

	acpi_enter_sleep_type(5, 0);
	ASSERT_EQ(ports_.writes.size(), 2U);
	EXPECT_EQ(ports_.writes[0], (std::pair<u16, u32>{0x604, 0x1401}));
	EXPECT_EQ(ports_.writes[1], (std::pair<u16, u32>{0x604, 0x3401}));
}

TEST_F(AcpiPorts, ResetRegisterOnlyWhenTheFadtOffersIt)
{
	acpi_gbl_FADT.reset_register = aml::io_register(0xcf9, 8);
	acpi_gbl_FADT.reset_value = 0x06;

	/* Revision 1 tables have no reset register; nor does a table
	 * without the flag. */
	acpi_gbl_FADT.header.revision = 1;
	acpi_gbl_FADT.flags = ACPI_FADT_RESET_REGISTER;
	acpi_reboot();
	acpi_gbl_FADT.header.revision = 3;
	acpi_gbl_FADT.flags = 0;
	acpi_reboot();
	EXPECT_TRUE(ports_.writes.empty());

	acpi_gbl_FADT.flags = ACPI_FADT_RESET_REGISTER;
	acpi_reboot();
	ASSERT_EQ(ports_.writes.size(), 1U);
	EXPECT_EQ(ports_.writes[0], (std::pair<u16, u32>{0xcf9, 0x06}));

	/* With ACPI switched off nothing is touched. */
	ports_.writes.clear();
	acpi_disabled = 1;
	acpi_reboot();
	EXPECT_TRUE(ports_.writes.empty());
}


/* What a generic address may describe: the spaces the hardware code
 * reaches, access sizes up to 64 bits, and bits that fit the caller's
 * width once rounded to whole accesses. */
TEST(AcpiRegisters, ValidationRefusesWhatCannotBeAccessed)
{
	auto reg = [](u8 space, u8 width, u8 offset, u8 access, u64 address) {
		struct acpi_generic_address g = {};

		g.space_id = space;
		g.bit_width = width;
		g.bit_offset = offset;
		g.access_width = access;
		g.address = address;
		return g;
	};
	const struct {
		const char *what;
		struct acpi_generic_address reg;
		u8 max;
		acpi_status status;
	} cases[] = {
		{"a 16-bit port", reg(ACPI_ADR_SPACE_SYSTEM_IO, 16, 0, 0, 0x604), 32, AE_OK},
		{"no address: an absent register", reg(ACPI_ADR_SPACE_SYSTEM_IO, 16, 0, 0, 0), 32, AE_BAD_ADDRESS},
		{"configuration space", reg(ACPI_ADR_SPACE_PCI_CONFIG, 32, 0, 0, 0x10), 64, AE_SUPPORT},
		{"access size 5", reg(ACPI_ADR_SPACE_SYSTEM_MEMORY, 32, 0, 5, 0x1000), 64, AE_SUPPORT},
		{"64 bits of memory", reg(ACPI_ADR_SPACE_SYSTEM_MEMORY, 64, 0, 0, 0x1000), 64, AE_OK},
		{"64 bits of memory for a 32-bit caller", reg(ACPI_ADR_SPACE_SYSTEM_MEMORY, 64, 0, 0, 0x1000), 32,
		 AE_SUPPORT},
		{"64 bits of ports, two accesses", reg(ACPI_ADR_SPACE_SYSTEM_IO, 64, 0, 0, 0x700), 64, AE_OK},
		{"24 bits in 16-bit accesses round to 32", reg(ACPI_ADR_SPACE_SYSTEM_IO, 24, 0, 2, 0x700), 32, AE_OK},
		{"40 bits in 32-bit accesses round to 64", reg(ACPI_ADR_SPACE_SYSTEM_IO, 40, 0, 3, 0x700), 32,
		 AE_SUPPORT},
	};
	for (const auto &c : cases) {
		u64 address = 1;

		EXPECT_EQ(acpi_hw_validate_register(&c.reg, c.max, &address), c.status) << c.what;
		EXPECT_EQ(address, c.reg.address) << c.what;
	}
	u64 address;
	EXPECT_EQ(acpi_hw_validate_register(nullptr, 64, &address), (acpi_status)AE_BAD_PARAMETER);

	const struct {
		const char *what;
		struct acpi_generic_address reg;
		u8 width;
	} widths[] = {
		{"the register's own width", reg(ACPI_ADR_SPACE_SYSTEM_MEMORY, 32, 0, 1, 0x1001), 32},
		{"the declared access size", reg(ACPI_ADR_SPACE_SYSTEM_MEMORY, 24, 0, 1, 0x1000), 8},
		{"bits at an offset, aligned address", reg(ACPI_ADR_SPACE_SYSTEM_MEMORY, 8, 4, 0, 0x1002), 16},
		{"bits at an offset, odd address", reg(ACPI_ADR_SPACE_SYSTEM_MEMORY, 8, 4, 0, 0x1001), 8},
		{"more than 128 bits", reg(ACPI_ADR_SPACE_SYSTEM_MEMORY, 200, 0, 0, 0x1000), 8},
		{"ports at most 32 bits", reg(ACPI_ADR_SPACE_SYSTEM_IO, 64, 0, 0, 0x700), 32},
	};
	for (const auto &w : widths)
		EXPECT_EQ(acpi_hw_get_access_bit_width(w.reg.address, &w.reg, 64), w.width) << w.what;
}

/* Registers wider than one access, or with bits at an offset, are
 * accessed piece by piece; pieces wholly below the offset are left. */
TEST_F(AcpiPorts, RegistersGoPieceByPiece)
{
	struct acpi_generic_address wide = aml::io_register(0x700, 64);
	EXPECT_EQ(acpi_write(0x1122334455667788ULL, &wide), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.writes, (std::vector<std::pair<u16, u32>>{{0x700, 0x55667788}, {0x704, 0x11223344}}));

	struct acpi_generic_address high = aml::io_register(0x710, 8);
	high.bit_offset = 8;
	high.access_width = 1;
	ports_.writes.clear();
	EXPECT_EQ(acpi_write(0xabcd, &high), (acpi_status)AE_OK);
	EXPECT_EQ(ports_.writes, (std::vector<std::pair<u16, u32>>{{0x711, 0xab}}));

	/* The raw bits, the offset not shifted out: 0x604 reads 0x01. */
	struct acpi_generic_address around = aml::io_register(0x603, 16);
	around.bit_offset = 8;
	around.access_width = 1;
	u64 value = ~0ULL;
	EXPECT_EQ(acpi_read(&value, &around), (acpi_status)AE_OK);
	EXPECT_EQ(value, 0x100U);
}

} // namespace sleep_test
