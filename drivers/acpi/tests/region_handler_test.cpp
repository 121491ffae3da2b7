// Host tests of address-space handlers installed on namespace nodes: each
// region is served by the nearest handler of its space above it, a
// handler installed later takes the regions below it except those of a
// device with its own, setups activate a region on its first access and
// deactivate it when it leaves its handler, and system-memory regions keep
// their mappings.
#include <host/platform.h>

#include <string>
#include <vector>

#include "aml.h"

namespace region_handler_test {

using namespace aml;

inline bytes op_region(const std::string &n, u8 space, u32 address, u32 length)
{
	return b({0x5b, 0x80}) + n + b({space}) + dword(address) + dword(length);
}
/* A byte field F at the start of region R. */
inline bytes byte_field(const std::string &r, const std::string &f)
{
	return b({0x5b, 0x81}) + pkg(bytes(r) + b({0x01}) + f + length(8));
}

/* Which handler served an access, by its context's name, and the setup
 * calls as (handler, function). */
std::vector<std::string> g_served;
std::vector<std::pair<std::string, u32>> g_setups;

acpi_status named_handler(u32 function, acpi_physical_address, u32, u64 *value, void *handler_context,
			  void *region_context)
{
	g_served.push_back((const char *)handler_context);
	if (function == ACPI_READ)
		*value = region_context == handler_context ? 0x5a : 0;
	return AE_OK;
}
acpi_status other_handler(u32, acpi_physical_address, u32, u64 *, void *, void *) { return AE_OK; }

acpi_status named_setup(acpi_handle, u32 function, void *handler_context, void **region_context)
{
	g_setups.push_back({(const char *)handler_context, function});
	*region_context = function == 0 ? handler_context : nullptr;
	return AE_OK;
}

char kRoot[] = "root", kOuter[] = "outer", kInner[] = "inner";

class RegionHandlers : public Namespace {
protected:
	void SetUp() override
	{
		g_served.clear();
		g_setups.clear();
	}
	acpi_handle handle(const char *path)
	{
		acpi_handle h = nullptr;

		EXPECT_EQ(acpi_get_handle(nullptr, path, &h), (acpi_status)AE_OK) << path;
		return h;
	}
	void read(const char *method) { EXPECT_EQ(eval(method), (acpi_status)AE_OK) << method; }
};

TEST_F(RegionHandlers, EachRegionIsServedByTheNearestHandlerAbove)
{
	ASSERT_EQ(load(aml::device("EC0_", op_region("R0__", ACPI_ADR_SPACE_EC, 0, 8) + byte_field("R0__", "F0__") +
						   aml::device("SUB_", op_region("R1__", ACPI_ADR_SPACE_EC, 0, 8) +
									       byte_field("R1__", "F1__"))) +
		       aml::device("EC2_", op_region("R2__", ACPI_ADR_SPACE_EC, 0, 8) + byte_field("R2__", "F2__")) +
		       name("NDEV", zero) + method("RD0_", 0, ret(b({'\\', 0x2e}) + "EC0_F0__")) +
		       method("RD1_", 0, ret(b({'\\', 0x2f, 3}) + "EC0_SUB_F1__")) +
		       method("RD2_", 0, ret(b({'\\', 0x2e}) + "EC2_F2__"))),
		  (acpi_status)AE_OK);
	EXPECT_EQ(eval("\\RD0_"), (acpi_status)AE_NOT_EXIST) << "no handler yet";

	ASSERT_EQ(acpi_install_address_space_handler(handle("\\EC0_.SUB_"), ACPI_ADR_SPACE_EC, named_handler,
						     named_setup, kInner),
		  (acpi_status)AE_OK);
	read("\\RD1_");
	EXPECT_EQ(g_served, std::vector<std::string>{"inner"});
	/* A device above: its regions move to it, the inner device keeps its own. */
	ASSERT_EQ(acpi_install_address_space_handler(handle("\\EC0_"), ACPI_ADR_SPACE_EC, named_handler, named_setup,
						     kOuter),
		  (acpi_status)AE_OK);
	ASSERT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_EC, named_handler, named_setup,
						     kRoot),
		  (acpi_status)AE_OK);
	g_served.clear();
	read("\\RD0_");
	read("\\RD1_");
	read("\\RD2_");
	EXPECT_EQ(g_served, (std::vector<std::string>{"outer", "inner", "root"}));
	EXPECT_EQ(integer("\\RD0_"), 0x5aU) << "the setup's region context reaches the handler";

	EXPECT_EQ(acpi_install_address_space_handler(handle("\\EC0_"), ACPI_ADR_SPACE_EC, named_handler, named_setup,
						     kOuter),
		  (acpi_status)AE_SAME_HANDLER);
	EXPECT_EQ(acpi_install_address_space_handler(handle("\\EC0_"), ACPI_ADR_SPACE_EC, other_handler, nullptr,
						     nullptr),
		  (acpi_status)AE_ALREADY_EXISTS);
	EXPECT_EQ(acpi_install_address_space_handler(handle("\\NDEV"), ACPI_ADR_SPACE_EC, other_handler, nullptr,
						     nullptr),
		  (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_remove_address_space_handler(handle("\\EC0_"), ACPI_ADR_SPACE_EC, other_handler),
		  (acpi_status)AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_remove_address_space_handler(handle("\\EC2_"), ACPI_ADR_SPACE_EC, named_handler),
		  (acpi_status)AE_NOT_EXIST);

	/* Removed: its regions are deactivated and fall to the root's. */
	g_setups.clear();
	ASSERT_EQ(acpi_remove_address_space_handler(handle("\\EC0_"), ACPI_ADR_SPACE_EC, named_handler),
		  (acpi_status)AE_OK);
	EXPECT_EQ(g_setups, (std::vector<std::pair<std::string, u32>>{{"outer", 1}}));
	g_served.clear();
	g_setups.clear();
	read("\\RD0_");
	read("\\RD0_");
	EXPECT_EQ(g_served, (std::vector<std::string>{"root", "root"}));
	EXPECT_EQ(g_setups, (std::vector<std::pair<std::string, u32>>{{"root", 0}})) << "activated once";
	acpi_remove_address_space_handler(handle("\\EC0_.SUB_"), ACPI_ADR_SPACE_EC, named_handler);
	acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_EC, named_handler);
}

/* System memory through the interpreter's own handler: a region keeps the
 * mappings it made, at most a page each. */
TEST_F(RegionHandlers, SystemMemoryRegionsKeepTheirMappings)
{
	constexpr u64 kBase = 0x7000000;
	static u8 memory[3 * 4096];

	memset(memory, 0, sizeof(memory));
	memory[100] = 0x11;
	memory[5000] = 0x22;
	host_set_firmware_memory(kBase, sizeof(memory), memory);
	auto field_at = [](const char *n, unsigned byte) {
		return b({0x5b, 0x81}) + pkg(bytes("MEM_") + b({0x01}) + b({0x00}) + length(byte * 8) + n + length(8));
	};
	ASSERT_EQ(load(op_region("MEM_", ACPI_ADR_SPACE_SYSTEM_MEMORY, (u32)kBase, sizeof(memory)) +
		       field_at("B100", 100) + field_at("B200", 200) + field_at("B5K_", 5000) +
		       method("R100", 0, ret("B100")) + method("R200", 0, ret("B200")) + method("R5K_", 0, ret("B5K_"))),
		  (acpi_status)AE_OK);
	acpi_ex_enter_interpreter();
	struct acpi_namespace_node *node;
	ASSERT_EQ(acpi_ns_lookup_path(nullptr, "\\MEM_", ACPI_NS_NO_UPSEARCH, &node), (acpi_status)AE_OK);
	struct acpi_operand_object *region = node->object;
	acpi_ex_exit_interpreter();
	auto mappings = [&] {
		auto *ctx = (struct acpi_mem_space_context *)acpi_ns_get_secondary_object(region)->extra.region_context;
		unsigned n = 0;

		for (struct acpi_mem_mapping *mm = ctx ? ctx->first_mm : nullptr; mm; mm = mm->next_mm)
			n++;
		return n;
	};

	EXPECT_EQ(integer("\\R100"), 0x11U);
	EXPECT_EQ(mappings(), 1U);
	EXPECT_EQ(integer("\\R200"), 0U);
	EXPECT_EQ(mappings(), 1U) << "within the first page: the same mapping";
	EXPECT_EQ(integer("\\R5K_"), 0x22U);
	EXPECT_EQ(mappings(), 2U) << "past it: a second one";
	EXPECT_EQ(integer("\\R100"), 0x11U);
	EXPECT_EQ(mappings(), 2U) << "the first one found again";
	acpi_terminate();
	host_set_firmware_memory(0, 0, nullptr);
}

} // namespace region_handler_test
