// Host tests of loading and unloading definition blocks: the boot-time
// load of the DSDT and the SSDTs, the Load, LoadTable and Unload
// operators, and the host's load and unload calls over a table list in
// host memory.
#include <host/log_capture.h>

#include <utility>

#include "aml.h"

namespace load_test {

using namespace aml;

/* System memory from 0x10000 up, as a region handler serves it. */
constexpr u64 kMemoryBase = 0x10000;
// The byte at index 0 answers for address 0x10000, and the size sets where the memory ends. Tests
// fill it with a table image before AML reads the region.
std::string g_memory;

// Serves region accesses from g_memory. Reads return data; any other function is accepted once it
// is in range and changes nothing.
acpi_status memory_handler(u32 function, acpi_physical_address address, u32 bit_width, u64 *value, void *, void *)
{
	// The lower bound is tested first because the subtraction is unsigned and would wrap. With 100
	// bytes of memory a 32-bit access at 0x10060 ends at 96 + 4 = 100 and passes, while one at
	// 0x10061 is refused.
	if (address < kMemoryBase || address - kMemoryBase + bit_width / 8 > g_memory.size())
		return AE_AML_REGION_LIMIT;
	if (function == ACPI_READ) {
		*value = 0;
		// Fills just the low bytes of the value on a little-endian host, so the value is cleared
		// beforehand to keep the upper bytes from holding old data.
		memcpy(value, g_memory.data() + (address - kMemoryBase), bit_width / 8);
	}
	return AE_OK;
}

// The table events in order of arrival, each with the OEM table ID. SetUp empties it, as it
// outlives a single test.
std::vector<std::pair<u32, std::string>> g_table_events;

acpi_status record_table_event(u32 event, void *table, void *)
{
	// The ID is copied, so an entry stays readable after its table goes. The field has 8 bytes and
	// no terminator, hence the explicit length.
	g_table_events.push_back({event, std::string(((struct acpi_table_header *)table)->oem_table_id, 8)});
	return AE_OK;
}

// Encodes an OperationRegion: opcode, name, space, offset, length. The last two are written as
// dwords, so the address has to fit in 32 bits.
inline bytes op_region(const std::string &n, u8 space, u64 address, u32 length)
{
	return b({0x5b, 0x80}) + n + b({space}) + dword(address) + dword(length);
}
// Encodes the Load operator. The source goes in as raw name bytes, so it must be a well-formed AML
// name such as "TBUF"; the target is a name or a Local.
inline bytes load_op(const std::string &source, const bytes &target) { return b({0x5b, 0x20}) + source + target; }
// Encodes LoadTable with its six operands in the order AML expects. The operator yields a value,
// so callers wrap it in ret().
inline bytes load_table(const std::string &sig, const std::string &oem, const std::string &oem_table,
			const std::string &root, const std::string &param, const bytes &data)
{
	return b({0x5b, 0x1f}) + str(sig) + str(oem) + str(oem_table) + str(root) + str(param) + data;
}

// Fixture that gives each test an empty root table list and takes it down again, together with the
// handlers a test may have installed.
class Load : public Namespace {
protected:
	void SetUp() override
	{
		ASSERT_EQ(acpi_allocate_root_table(4), (acpi_status)AE_OK);
		g_table_events.clear();
		g_memory.clear();
	}
	void TearDown() override
	{
		// The results of both removals are ignored, since many tests install neither handler.
		acpi_remove_table_handler(record_table_event);
		acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY, memory_handler);
		Namespace::TearDown();
		// The list refers to table images in tables_, so it is dropped here, while that member
		// still exists. The DSDT index is a global and would otherwise point the next test at a
		// slot of the old list.
		acpi_tb_terminate();
		acpi_gbl_dsdt_index = ACPI_INVALID_TABLE_INDEX;
	}

	/* A table kept alive for the list, which refers to it in place. */
	struct acpi_table_header *keep(const bytes &t)
	{
		// The pointers returned earlier survive growth of the vector: moving a string keeps its
		// heap buffer, and a table, with its 36-byte header, is too long to be stored inside the
		// string object.
		tables_.push_back(t);
		return (struct acpi_table_header *)tables_.back().data();
	}

	// Counts slots, not loaded tables: an unloaded table keeps its slot.
	u32 table_count() const { return acpi_gbl_root_table_list.current_table_count; }

	std::vector<bytes> tables_;
};

TEST_F(Load, TheLoadOperatorTakesItsTableFromABufferOrARegion)
{
	// The two tables define different names and carry different OEM table IDs, so neither passes
	// for a duplicate of the other.
	bytes from_buffer = table("SSDT", name("SSXV", byte_const(42)), "FROMBUF ");
	bytes from_region = table("SSDT", scope("\\_SB_", name("SSRV", byte_const(7))), "FROMREG ");

	g_memory = from_region;
	ASSERT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY, memory_handler,
						     nullptr, nullptr),
		  (acpi_status)AE_OK);
	// LDB_ loads from a buffer into a named Integer, LDR_ from the region into Local0, which is
	// the byte 0x60.
	ASSERT_EQ(load(name("HNDL", zero) + name("TBUF", buffer(from_buffer)) +
		       op_region("TREG", ACPI_ADR_SPACE_SYSTEM_MEMORY, kMemoryBase, (u32)from_region.size()) +
		       method("LDB_", 0, load_op("TBUF", "HNDL") + ret("HNDL")) +
		       method("LDR_", 0, load_op("TREG", b({0x60})) + ret(local(0)))),
		  (acpi_status)AE_OK);
	LogCapture log;

	// On success Load stores all ones in its target.
	EXPECT_EQ(integer("\\LDB_"), ~0ULL);
	EXPECT_EQ(integer("\\SSXV"), 42U);
	// The block given to load() takes no slot in the list, so the one counted here is the table
	// from the buffer.
	EXPECT_EQ(table_count(), 1U);
	EXPECT_NE(log.text().find("ACPI: Dynamic OEM Table Load:"), std::string::npos) << log.text();

	/* The same table again: refused, and the target is left 0. */
	EXPECT_EQ(eval("\\LDB_"), (acpi_status)AE_ALREADY_EXISTS);
	EXPECT_EQ(integer("\\HNDL"), 0U);
	EXPECT_EQ(table_count(), 1U);

	/* A Local starts out empty, and Load only fills an Integer. */
	EXPECT_EQ(eval("\\LDR_"), (acpi_status)AE_AML_OPERAND_TYPE);
}

/* A table's code runs on the thread that loaded it: a mutex its loader
 * holds is acquired again, not waited for. */
TEST_F(Load, ATableLoadedByAmlRunsOnTheLoadersThread)
{
	// Acquire with the timeout 0xffff, which waits forever: were the table's code run as another
	// thread, the test would hang here, not fail.
	bytes acquire = b({0x5b, 0x23}) + "\\MTX_" + b({0xfe, 0xff});
	// GOT_ starts as all ones, so the 0 that Acquire returns on success can be told from a store
	// that did not happen.
	bytes loaded = table("SSDT", name("GOT_", ones) + store(acquire, bytes("\\GOT_")) + b({0x5b, 0x27}) + "\\MTX_",
			     "LOADER  ");

	// LDHD holds the mutex across the Load. The mutex is thus acquired twice, and the table and
	// LDHD each release it once.
	ASSERT_EQ(load(b({0x5b, 0x01}) + "MTX_" + b({0}) + name("HNDL", zero) + name("TBUF", buffer(loaded)) +
		       method("LDHD", 0, acquire + load_op("TBUF", "HNDL") + b({0x5b, 0x27}) + "MTX_" + ret(bytes("HNDL")))),
		  (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\LDHD"), ~0ULL);
	EXPECT_EQ(integer("\\GOT_"), 0U) << "acquired by the table's code without waiting";
}

TEST_F(Load, ATableInARegionLoadsThroughTheRegionsHandler)
{
	bytes t = table("SSDT", scope("\\_SB_", name("SSRV", byte_const(7))), "FROMREG ");

	g_memory = t;
	ASSERT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY, memory_handler,
						     nullptr, nullptr),
		  (acpi_status)AE_OK);
	// The store of zero makes Local0 an Integer before Load writes to it; an empty Local is
	// refused as a target.
	ASSERT_EQ(load(name("HNDL", zero) +
		       op_region("TREG", ACPI_ADR_SPACE_SYSTEM_MEMORY, kMemoryBase, (u32)t.size()) +
		       method("LDR_", 0, store(zero, local(0)) + load_op("TREG", local(0)) + ret(local(0)))),
		  (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\LDR_"), ~0ULL);
	EXPECT_EQ(integer("\\_SB_.SSRV"), 7U);
}

/* Each source the operator refuses, with the status the AML sees. */
TEST_F(Load, LoadRefusesBadSourcesWithAStatus)
{
	bytes good = table("SSDT", name("SSXV", byte_const(42)));
	bytes longer = good;
	bytes shorter = good;
	/* A table whose code opens a scope running past its end. */
	bytes broken = table("SSDT", name("PART", one) + b({0x10, 0x3f}) + "\\", "BROKEN  ");

	// Byte 4 is the low byte of the little-endian length field. The good table has 43 bytes, so
	// the sum 44 fits without a carry; 20 is less than the 36 bytes of the header itself.
	longer[4] = (char)(good.size() + 1);
	shorter[4] = 20;
	g_memory = good;
	ASSERT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY, memory_handler,
						     nullptr, nullptr),
		  (acpi_status)AE_OK);
	/* The source's type is checked before Load runs, so a source that is
	 * neither region nor buffer leaves the target as it was; every other
	 * refusal leaves it 0. */
	const struct {
		const char *what;
		// Goes inside the case's own device, so each case can call its source SRC_.
		bytes declarations;
		bytes target;
		acpi_status status;
		// HNDL holds 1 before each case: a 0 shows that Load wrote to it, a 1 that it did not get
		// that far.
		u64 target_after;
	} cases[] = {
		{"a buffer shorter than a header", name("SRC_", buffer(good.substr(0, 35))), "HNDL",
		 AE_INVALID_TABLE_LENGTH, 0},
		{"a header longer than its buffer", name("SRC_", buffer(longer)), "HNDL", AE_AML_BUFFER_LIMIT, 0},
		{"a header shorter than itself", name("SRC_", buffer(shorter)), "HNDL", AE_INVALID_TABLE_LENGTH, 0},
		{"a table longer than its region",
		 op_region("SRC_", ACPI_ADR_SPACE_SYSTEM_MEMORY, kMemoryBase, (u32)good.size() - 1), "HNDL",
		 AE_AML_REGION_LIMIT, 0},
		{"a region in the I/O space", op_region("SRC_", ACPI_ADR_SPACE_SYSTEM_IO, 0x100, 0x100), "HNDL",
		 AE_AML_OPERAND_TYPE, 0},
		{"an Integer source", name("SRC_", one), "HNDL", AE_AML_OPERAND_TYPE, 1},
		{"a String target", name("SRC_", buffer(good)), "STRG", AE_AML_OPERAND_TYPE, 0},
		{"a table whose code fails", name("SRC_", buffer(broken)), "HNDL",
		 AE_AML_PACKAGE_LIMIT, 0},
	};
	// STRG is the target of the wrong type, and SET1 restores HNDL to 1 between the cases.
	bytes body = name("HNDL", one) + name("STRG", str("x")) + method("SET1", 0, store(one, "HNDL"));

	for (size_t i = 0; i < std::size(cases); i++) {
		// A name segment has four characters, so the single digit leaves room for ten cases at
		// most.
		std::string scope_name = "C00" + std::to_string(i);

		body += aml::device(scope_name, cases[i].declarations +
						  method("LOAD", 0, load_op("SRC_", cases[i].target)));
	}
	ASSERT_EQ(load(body), (acpi_status)AE_OK);
	for (size_t i = 0; i < std::size(cases); i++) {
		std::string path = "\\C00" + std::to_string(i) + ".LOAD";

		// Must come before each LOAD, or the 0 left by one case would satisfy the next.
		ASSERT_EQ(eval("\\SET1"), (acpi_status)AE_OK);
		EXPECT_EQ(eval(path.c_str()), cases[i].status) << cases[i].what;
		// STRG is a String and cannot be read back as an Integer.
		if (cases[i].target == bytes("HNDL")) {
			EXPECT_EQ(integer("\\HNDL"), cases[i].target_after) << cases[i].what;
		}
		EXPECT_EQ(eval("\\SSXV"), (acpi_status)AE_NOT_FOUND) << cases[i].what;
		// The broken table creates PART before its code reaches the bad scope: the scope claims 63
		// bytes where 2 are left. The failed load has to take that name away again.
		EXPECT_EQ(eval("\\PART"), (acpi_status)AE_NOT_FOUND) << cases[i].what << ": nothing of it stays";
	}
}

/* A table whose code loads the next one, depth tables deep; the last
 * one declares only its name. With validation off, a table that loads its
 * own buffer again. */
bytes load_chain(int level, int depth)
{
	// The name is declared ahead of the Load, so a level leaves its mark even when the table
	// inside it is refused.
	std::string n = "L" + std::to_string(level) + "__";
	bytes body = name(n, one);

	if (level < depth) {
		std::string buf = "B" + std::to_string(level) + "__";

		// The inner tables are built first and embedded whole in this one's buffer. load_chain(1,
		// 4) gives table 1 holding table 2, down to table 4, which loads nothing.
		body += name(buf, buffer(load_chain(level + 1, depth))) + load_op(buf, "HNDL");
	}
	return table("SSDT", body, "CHAIN   ");
}

TEST_F(Load, TablesLoadingTablesNestFourDeepAtMost)
{
	/* As module-level code the refused Load is reported and skipped,
	 * and the tables around it load. */
	const struct {
		const char *what;
		bytes source;
		// Decides whether a table already in the list is recognized. Without it a table loading
		// itself goes on until the nesting limit stops it.
		bool validate;
		acpi_status status;
		// How many of the names L1__ to L5__ must exist afterwards, counted from L1__.
		int names;
		bool overflow;
	} cases[] = {
		{"a chain of four", load_chain(1, 4), true, AE_OK, 4, false},
		{"a chain of five", load_chain(1, 5), true, AE_OK, 4, true},
		{"a table that loads itself", table("SSDT", load_op("\\SRC_", "HNDL") + name("L1__", one), "SELF    "),
		 false, AE_OK, 1, true},
		/* While its code runs the table counts as loaded: its own slot
		 * and copy are not taken again. */
		{"a table that loads itself, checked",
		 table("SSDT", load_op("\\SRC_", "HNDL") + name("L1__", one), "SELF    "), true, AE_OK, 1, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Set before the block is loaded, and put back to 1 at the end of each round because it is
		// a global.
		acpi_gbl_enable_table_validation = c.validate;
		ASSERT_EQ(load(name("HNDL", zero) + name("SRC_", buffer(c.source)) +
			       method("LDC_", 0, load_op("SRC_", "HNDL") + ret("HNDL"))),
			  (acpi_status)AE_OK);
		LogCapture log;

		EXPECT_EQ(eval("\\LDC_"), c.status);
		// Goes one past the limit, so the chain of five also proves that its last table left
		// nothing.
		for (int i = 1; i <= 5; i++) {
			std::string path = "\\L" + std::to_string(i) + "__";

			EXPECT_EQ(eval(path.c_str()), i <= c.names ? (acpi_status)AE_OK : (acpi_status)AE_NOT_FOUND) << path;
		}
		if (c.overflow) {
			EXPECT_NE(log.text().find("Table loads nested 5 deep, refused"), std::string::npos) << log.text();
		}
		acpi_gbl_enable_table_validation = 1;
		// Each case declares HNDL, SRC_ and LDC_ anew and needs a fresh namespace and list, so the
		// round ends with a teardown and the allocation that SetUp makes.
		acpi_terminate();
		acpi_tb_terminate();
		ASSERT_EQ(acpi_allocate_root_table(4), (acpi_status)AE_OK);
	}
}

TEST_F(Load, LoadTableFindsAnInstalledTableAndStoresItsParameter)
{
	// Installed but not loaded: the table is in the list for LoadTable to find, while its names do
	// not exist yet.
	ASSERT_EQ(acpi_install_table(keep(table("SSDT", name("SSXV", byte_const(42)), "LDTABLE "))),
		  (acpi_status)AE_OK);
	// The paths given as strings may have short segments: "\\_SB" and "\\PRM" reach _SB_ and PRM_.
	// LL__ passes an OEM ID of 7 characters where the header field holds 6.
	ASSERT_EQ(load(name("PRM_", zero) + scope("\\_SB_", name("SBPR", zero)) +
		       method("LT__", 0, ret(load_table("SSDT", "KORVU ", "LDTABLE ", "\\_SB", "\\PRM", byte_const(0x55)))) +
		       method("LTR_", 0, ret(load_table("SSDT", "KORVU ", "LDTABLE ", "\\_SB", "SBPR", byte_const(0x66)))) +
		       method("LN__", 0, ret(load_table("SSDT", "KORVU ", "NOSUCH", "", "", zero))) +
		       method("LL__", 0, ret(load_table("SSDT", "KORVU78", "LDTABLE", "", "", zero))) +
		       method("LP__", 0, ret(load_table("SSDT", "", "", "\\NONE", "", zero)))),
		  (acpi_status)AE_OK);
	LogCapture log;

	// These calls run while the table is still unloaded; after LT__ succeeds, a further request
	// for it ends in AE_ALREADY_EXISTS.
	EXPECT_EQ(integer("\\LN__"), 0U) << "no such table is no error";
	EXPECT_EQ(eval("\\LL__"), (acpi_status)AE_AML_STRING_LIMIT);
	EXPECT_EQ(eval("\\LP__"), (acpi_status)AE_NOT_FOUND) << "a root path that names nothing";

	EXPECT_EQ(integer("\\LT__"), ~0ULL);
	EXPECT_EQ(integer("\\_SB_.SSXV"), 42U) << "loaded under its root path";
	EXPECT_EQ(eval("\\SSXV"), (acpi_status)AE_NOT_FOUND);
	EXPECT_EQ(integer("\\PRM_"), 0x55U);
	EXPECT_NE(log.text().find("ACPI: Dynamic OEM Table Load:"), std::string::npos) << log.text();

	/* Loaded already; a relative parameter path starts at the root path. */
	EXPECT_EQ(eval("\\LTR_"), (acpi_status)AE_ALREADY_EXISTS);
	// A refused LoadTable does not store its parameter either.
	EXPECT_EQ(integer("\\_SB_.SBPR"), 0U);
	u32 index;
	// Unloading by index frees the table for another load, so the same LTR_ now succeeds and
	// stores 0x66.
	ASSERT_EQ(acpi_tb_find_table("SSDT", "KORVU ", "LDTABLE ", &index), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_unload_table(index), (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\LTR_"), ~0ULL);
	EXPECT_EQ(integer("\\_SB_.SBPR"), 0x66U);
}

TEST_F(Load, UnloadedTablesLeaveTheNamespaceAndLoadAgainIntoTheirSlot)
{
	// Adds one name at the root and one inside a scope that the first block also fills, so the
	// unload has to tell apart who made what.
	bytes ssdt = table("SSDT", name("SSXV", byte_const(42)) + scope("\\_SB_", aml::device("DEVX", bytes())), "UNLOADME");
	// 99 is no index of this list, so the comparison of the two later cannot pass on values that
	// were not written.
	u32 index = 99, again = 99;

	ASSERT_EQ(load(name("HNDL", zero) + scope("\\_SB_", name("KEEP", one)) +
		       method("UNLD", 0, b({0x5b, 0x2a}) + "HNDL")),
		  (acpi_status)AE_OK);
	// In place before the first load, so that the install event is recorded too.
	ASSERT_EQ(acpi_install_table_handler(record_table_event, nullptr), (acpi_status)AE_OK);
	ASSERT_EQ(acpi_load_table(keep(ssdt), &index), (acpi_status)AE_OK);
	EXPECT_EQ(integer("\\SSXV"), 42U);
	acpi_handle dev;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.DEVX", &dev), (acpi_status)AE_OK);

	ASSERT_EQ(acpi_unload_table(index), (acpi_status)AE_OK);
	EXPECT_EQ(eval("\\SSXV"), (acpi_status)AE_NOT_FOUND);
	EXPECT_EQ(acpi_get_handle(nullptr, "\\_SB_.DEVX", &dev), (acpi_status)AE_NOT_FOUND);
	EXPECT_EQ(integer("\\_SB_.KEEP"), 1U) << "what the other table made in the same scope stays";
	// The slot is still there, but its table is no longer loaded; 77 lies beyond the list. Both
	// give the same status.
	EXPECT_EQ(acpi_unload_table(index), (acpi_status)AE_NOT_EXIST);
	EXPECT_EQ(acpi_unload_table(77), (acpi_status)AE_NOT_EXIST);

	/* An identical table at another address takes the old slot. */
	ASSERT_EQ(acpi_load_table(keep(ssdt), &again), (acpi_status)AE_OK);
	EXPECT_EQ(again, index);
	EXPECT_EQ(table_count(), 1U);
	EXPECT_EQ(integer("\\SSXV"), 42U);
	// One install and two loads: the second load reuses the slot and so reports no new install.
	EXPECT_EQ(g_table_events, (std::vector<std::pair<u32, std::string>>{{ACPI_TABLE_EVENT_INSTALL, "UNLOADME"},
									    {ACPI_TABLE_EVENT_LOAD, "UNLOADME"},
									    {ACPI_TABLE_EVENT_UNLOAD, "UNLOADME"},
									    {ACPI_TABLE_EVENT_LOAD, "UNLOADME"}}));

	/* By one of its objects. */
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.DEVX", &dev), (acpi_status)AE_OK);
	// Any object a table created leads back to it, here a device, and the whole table goes, SSXV
	// included.
	EXPECT_EQ(acpi_unload_parent_table(dev), (acpi_status)AE_OK);
	EXPECT_EQ(eval("\\SSXV"), (acpi_status)AE_NOT_FOUND);
	EXPECT_EQ(acpi_unload_parent_table(nullptr), (acpi_status)AE_BAD_PARAMETER);
	acpi_handle keep_handle;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.KEEP", &keep_handle), (acpi_status)AE_OK);
	// KEEP came from the block given to load(), which has an owner but no slot. The call succeeds
	// and unloads nothing.
	EXPECT_EQ(acpi_unload_parent_table(keep_handle), (acpi_status)AE_OK) << "no table in the list owns it";
	EXPECT_EQ(acpi_unload_parent_table(acpi_gbl_root_node), (acpi_status)AE_TYPE) << "the root has no owner";

	/* The DSDT is never unloaded. */
	ASSERT_EQ(acpi_load_table(keep(table("DSDT", name("DSXV", one))), &index), (acpi_status)AE_OK);
	// dev is looked up again because its old node went away with the table it belonged to.
	ASSERT_EQ(acpi_get_handle(nullptr, "\\DSXV", &dev), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_unload_parent_table(dev), (acpi_status)AE_TYPE);
	EXPECT_EQ(integer("\\DSXV"), 1U);

	/* The operator says it is unsupported, and no handle reaches AML. */
	LogCapture log;
	// HNDL is a plain Integer and no table handle, so the operand is refused; the two messages are
	// logged all the same.
	EXPECT_EQ(eval("\\UNLD"), (acpi_status)AE_AML_OPERAND_TYPE);
	EXPECT_NE(log.text().find("ACPI Warning: Received request to unload an ACPI table"), std::string::npos)
		<< log.text();
	EXPECT_NE(log.text().find("AE_NOT_IMPLEMENTED, AML Unload operator is not supported"), std::string::npos)
		<< log.text();
}

TEST_F(Load, BootLoadCountsFailuresAndGoesOn)
{
	// The two strings are equal byte for byte, and each gets its own address when it is kept.
	bytes good = table("SSDT", name("GOOD", one), "GOODTBL ");
	bytes copy = good;
	u32 index, copy_index;

	struct acpi_table_header *dsdt = keep(table("DSDT", name("DSXV", one)));

	// This call hands back the slot's index, which acpi_install_table does not: for the DSDT it
	// goes into the global index, for the SSDTs below into locals to be compared.
	ASSERT_EQ(acpi_tb_install_standard_table((acpi_physical_address)(uintptr_t)dsdt,
						 ACPI_TABLE_ORIGIN_EXTERNAL_VIRTUAL, dsdt, false, false,
						 &acpi_gbl_dsdt_index),
		  (acpi_status)AE_OK);
	// PART is created before the scope that overruns the table, so this is the table that fails in
	// the boot load.
	ASSERT_EQ(acpi_install_table(keep(table("SSDT", name("PART", one) + b({0x10, 0x3f}) + "\\", "FAILTBL "))),
		  (acpi_status)AE_OK);
	/* An opcode that does not exist is skipped, at the table's end too. */
	ASSERT_EQ(acpi_install_table(keep(table("SSDT", name("SKIP", one) + b({0x5b, 0xff}), "SKIPTBL "))),
		  (acpi_status)AE_OK);
	struct acpi_table_header *g = keep(good), *c = keep(copy);
	ASSERT_EQ(acpi_tb_install_standard_table((acpi_physical_address)(uintptr_t)g, ACPI_TABLE_ORIGIN_EXTERNAL_VIRTUAL,
						 g, false, false, &index),
		  (acpi_status)AE_OK);
	/* An identical SSDT is not installed a second time. */
	ASSERT_EQ(acpi_tb_install_standard_table((acpi_physical_address)(uintptr_t)c, ACPI_TABLE_ORIGIN_EXTERNAL_VIRTUAL,
						 c, false, false, &copy_index),
		  (acpi_status)AE_OK);
	EXPECT_EQ(copy_index, index);
	// The DSDT, FAILTBL, SKIPTBL and one GOODTBL; the copy took no slot.
	EXPECT_EQ(table_count(), 4U);

	LogCapture log;

	// A table that fails does not make the call fail: it is logged and counted, and the remaining
	// tables are loaded.
	EXPECT_EQ(acpi_load_tables(), (acpi_status)AE_OK);
	EXPECT_TRUE(acpi_gbl_namespace_initialized);
	EXPECT_NE(log.text().find("(SSDT:FAILTBL ) while loading table"), std::string::npos) << log.text();
	// The three are the DSDT, SKIPTBL and GOODTBL, which comes after the failing table in the
	// list.
	EXPECT_NE(log.text().find("ACPI Error: 1 table load failures, 3 successful"), std::string::npos) << log.text();
	EXPECT_EQ(integer("\\DSXV"), 1U);
	EXPECT_EQ(integer("\\GOOD"), 1U);
	// As with the Load operator, a failed table takes back the names it had made, while a skipped
	// opcode costs SKIPTBL nothing.
	EXPECT_EQ(eval("\\PART"), (acpi_status)AE_NOT_FOUND);
	EXPECT_EQ(integer("\\SKIP"), 1U);
}

} // namespace load_test
