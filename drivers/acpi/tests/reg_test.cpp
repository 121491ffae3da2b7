// Host tests of _REG: configuration-space regions are told once the
// namespace is initialised and before any device's _INI, other spaces when
// their handler comes and goes, a device without a region of the space
// through its own _REG, and a region made later when it is made; never
// twice in a row, and never for memory or I/O.
#include "aml.h"

namespace reg_test {

using namespace aml;

acpi_status ec_handler(u32 function, acpi_physical_address, u32, u64 *value, void *, void *)
{
	if (function == ACPI_READ)
		*value = 0;
	return AE_OK;
}

inline bytes op_region(const std::string &n, u8 space, u32 address, u32 length)
{
	return b({0x5b, 0x80}) + n + b({space}) + dword(address) + dword(length);
}

/* _REG(Arg0, Arg1) that counts its calls in counter and keeps its last
 * arguments as counter * 0x100 + space * 0x10 + function in \LAST. */
inline bytes reg_method(const std::string &counter)
{
	return method("_REG", 2,
		      b({0x75}) + counter +
			      store(op2(0x72, op2(0x72, op2(0x77, counter, word(0x100)), op2(0x77, arg(0), byte_const(0x10))),
					arg(1)),
				    "\\LAST"));
}

class Reg : public Namespace {
protected:
	void SetUp() override
	{
		ASSERT_EQ(load(name("LAST", zero) + name("CEC0", zero) + name("CEC1", zero) + name("CPCI", zero) +
			       name("CMEM", zero) + name("CDYN", zero) + name("SEEN", ones) +
			       aml::device("EC0_", op_region("ECR_", ACPI_ADR_SPACE_EC, 0, 0x100) + reg_method("\\CEC0")) +
			       aml::device("EC1_", reg_method("\\CEC1")) +
			       aml::device("PCI0", op_region("PCR_", ACPI_ADR_SPACE_PCI_CONFIG, 0, 0x100) +
							   reg_method("\\CPCI") +
							   method("_INI", 0, store("\\CPCI", "\\SEEN"))) +
			       aml::device("MEM_", op_region("MR__", ACPI_ADR_SPACE_SYSTEM_MEMORY, 0x1000, 0x10) +
							   op_region("IOR_", ACPI_ADR_SPACE_SYSTEM_IO, 0x80, 1) +
							   reg_method("\\CMEM")) +
			       aml::device("DYN_", method("MK__", 0, scope("\\DYN_", op_region("DR__", ACPI_ADR_SPACE_EC, 0, 8))) +
							   reg_method("\\CDYN"))),
			  (acpi_status)AE_OK);
	}
	void TearDown() override
	{
		acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_EC, ec_handler);
		Namespace::TearDown();
	}
	acpi_handle handle(const char *path)
	{
		acpi_handle h = nullptr;

		EXPECT_EQ(acpi_get_handle(nullptr, path, &h), (acpi_status)AE_OK) << path;
		return h;
	}
};

TEST_F(Reg, ConfigurationRegionsHearBeforeTheDevicesInitialise)
{
	acpi_gbl_namespace_initialized = 1;
	/* Either flag keeps the host's start-up call from initialising. */
	ASSERT_EQ(acpi_initialize_objects(ACPI_NO_ADDRESS_SPACE_INIT), (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\SEEN"), ~0ULL);
	ASSERT_EQ(acpi_ns_initialize_devices(ACPI_NO_ADDRESS_SPACE_INIT), (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CPCI"), 0U);
	EXPECT_EQ(integer("\\SEEN"), 0U) << "_INI ran without _REG before it";

	ASSERT_EQ(acpi_initialize_objects(0), (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CPCI"), 1U);
	EXPECT_EQ(integer("\\SEEN"), 1U) << "_REG ran before _INI";
	EXPECT_EQ(integer("\\LAST"), 0x121U);
	EXPECT_EQ(integer("\\CMEM"), 0U) << "memory and I/O are always there";
	EXPECT_EQ(integer("\\CEC0"), 0U) << "no handler for the embedded controller";

	/* Connected already: not told again. */
	ASSERT_EQ(acpi_ev_initialize_op_regions(), (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CPCI"), 1U);
}

TEST_F(Reg, AHandlerConnectsAndDisconnectsItsRegions)
{
	/* Before the namespace is initialised nothing is told. */
	ASSERT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_EC, ec_handler, nullptr, nullptr),
		  (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CEC0"), 0U);
	ASSERT_EQ(acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_EC, ec_handler),
		  (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CEC0"), 0U) << "never connected, so not disconnected";

	acpi_gbl_namespace_initialized = 1;
	ASSERT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_EC, ec_handler, nullptr, nullptr),
		  (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CEC0"), 1U);
	EXPECT_EQ(integer("\\LAST"), 0x131U);
	EXPECT_EQ(integer("\\CEC1"), 0U) << "its own _REG only where the handler is installed";
	EXPECT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_EC, ec_handler, nullptr, nullptr),
		  (acpi_status)AE_SAME_HANDLER);
	EXPECT_EQ(acpi_execute_reg_methods(ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, ACPI_ADR_SPACE_EC), (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CEC0"), 1U) << "connected already";

	/* A region a method makes in the device's scope is told at once. */
	ASSERT_EQ(eval("\\DYN_.MK__"), (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CDYN"), 1U);
	EXPECT_EQ(integer("\\LAST"), 0x131U);

	ASSERT_EQ(acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_EC, ec_handler),
		  (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CEC0"), 2U);
	EXPECT_EQ(integer("\\LAST"), 0x230U);
	EXPECT_EQ(acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_EC, ec_handler),
		  (acpi_status)AE_NOT_EXIST);
	EXPECT_EQ(integer("\\CEC0"), 2U);
	EXPECT_EQ(integer("\\CDYN"), 1U) << "its region went with the method that made it";
	EXPECT_EQ(integer("\\CMEM"), 0U);
}

TEST_F(Reg, ADeviceWithoutARegionOfTheSpaceHearsThroughItsOwnReg)
{
	acpi_gbl_namespace_initialized = 1;
	ASSERT_EQ(acpi_install_address_space_handler_no_reg(handle("\\EC1_"), ACPI_ADR_SPACE_EC, ec_handler, nullptr,
							    nullptr),
		  (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CEC1"), 0U) << "installed without _REG";
	ASSERT_EQ(acpi_execute_reg_methods(handle("\\EC1_"), ACPI_UINT32_MAX, ACPI_ADR_SPACE_EC), (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\CEC1"), 1U);
	EXPECT_EQ(integer("\\LAST"), 0x131U);
	EXPECT_EQ(integer("\\CEC0"), 0U) << "not below the device";

	/* Handlers go on devices, processors, thermal zones or the root. */
	EXPECT_EQ(acpi_install_address_space_handler(handle("\\CEC0"), ACPI_ADR_SPACE_EC, ec_handler, nullptr, nullptr),
		  (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_install_address_space_handler(nullptr, ACPI_ADR_SPACE_EC, ec_handler, nullptr, nullptr),
		  (acpi_status)AE_BAD_PARAMETER);
}

} // namespace reg_test
