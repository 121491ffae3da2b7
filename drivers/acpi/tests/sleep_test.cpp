// Host tests of ACPI reset and soft-off: the S5 sleep types read from
// AML as a table of cases, and the register writes of a reset and of a
// sleep-state entry as the chipset's ports see them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <host/platform.h>

#include <korvu/acpi.h>
#include <korvu/acpi/interpreter.h>
#include <korvu/errno.h>

namespace sleep_test {

TEST(AcpiS5, SleepTypesFromTheNamePackage)
{
	const struct {
		const char *what;
		std::string aml;
		int ret;
		u8 a, b;
	} cases[] = {
		{"zero ops (QEMU)", std::string("\x08_S5_\x12\x06\x04\x00\x00\x00\x00", 11), 0, 0, 0},
		{"byte prefixes from the root", std::string("\x08\\_S5_\x12\x0a\x04\x0a\x07\x0a\x05\x00\x00", 14), 0, 7, 5},
		{"one op and a word", std::string("\x08_S5_\x12\x07\x02\x01\x0b\x06\x00", 12), 0, 1, 6},
		{"a use before the declaration",
		 std::string("\x70_S5_\x60", 6) +
			 std::string("\x08_S5_\x12\x06\x02\x0a\x03\x0a\x03", 12),
		 0, 3, 3},
		{"two-byte package length", std::string("\x08_S5_\x12\x40\x06\x02\x0a\x02\x0a\x04", 13), 0, 2, 4},
		{"not a package", std::string("\x08_S5_\x0a\x05", 7), -ENOENT, 9, 9},
		{"elements that are not constants", std::string("\x08_S5_\x12\x06\x02\x70\x71", 10), -ENOENT, 9, 9},
		{"cut short", std::string("\x08_S5_\x12\x06\x04\x0a", 9), -ENOENT, 9, 9},
		{"no S5", std::string("\x08_S4_\x12\x06\x04\x00\x00\x00\x00", 11), -ENOENT, 9, 9},
	};

	for (const auto &c : cases) {
		u8 a = 9, b = 9;
		EXPECT_EQ(acpi_find_s5_sleep_type((const u8 *)c.aml.data(), c.aml.size(), &a, &b), c.ret) << c.what;
		EXPECT_EQ(a, c.a) << c.what;
		EXPECT_EQ(b, c.b) << c.what;
	}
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

	static struct acpi_generic_address io(u64 port, u8 width)
	{
		struct acpi_generic_address g = {};
		g.space_id = ACPI_ADR_SPACE_SYSTEM_IO;
		g.bit_width = width;
		g.address = port;
		return g;
	}

	Ports ports_;
	struct acpi_table_fadt saved_;
	int saved_disabled_;
};

TEST_F(AcpiPorts, EnteringSleepWritesTheTypeThenTheEnableBit)
{
	acpi_gbl_FADT.xpm1a_control_block = io(0x604, 16);
	ports_.pm1_value = 0x1c01; /* a stale type is replaced */

	acpi_enter_sleep_type(5, 0);
	ASSERT_EQ(ports_.writes.size(), 2U);
	EXPECT_EQ(ports_.writes[0], (std::pair<u16, u32>{0x604, 0x1401}));
	EXPECT_EQ(ports_.writes[1], (std::pair<u16, u32>{0x604, 0x3401}));
}

TEST_F(AcpiPorts, ResetRegisterOnlyWhenTheFadtOffersIt)
{
	acpi_gbl_FADT.reset_register = io(0xcf9, 8);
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

} // namespace sleep_test
