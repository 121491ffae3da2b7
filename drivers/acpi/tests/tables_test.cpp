// The ACPI table code over the tables QEMU gives its q35 and pc machines
// and over tables built to show a fault: the root pointer search, the root
// table and the table list, the FADT in its local form, references and
// duplicates, the entry walkers, status names and message formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>

#include <arch/setup.h>
#include <korvu/acpi.h>
#include <korvu/errno.h>

#include "firmware.h"

namespace tables_test {

using acpi_firmware::append;
using acpi_firmware::FirmwareMemory;

/* The table manager's state back to the boot values. */
void reset_tables()
{
	// The table list goes first, then the globals that sit beside it. Cases change the XSDT,
	// 32-bit address, validation and disable switches, so a value left behind would alter the next
	// boot: with acpi_gbl_do_not_use_xsdt still 1, a revision-2 pointer would lead to the RSDT.
	acpi_tb_terminate();
	acpi_gbl_fadt_index = acpi_gbl_dsdt_index = ACPI_INVALID_TABLE_INDEX;
	acpi_gbl_facs_index = acpi_gbl_xfacs_index = ACPI_INVALID_TABLE_INDEX;
	// Validation is on after a reset, and boot() turns it off again. A test that wants verified
	// tables therefore sets up the root pointer itself and does not go through boot().
	acpi_gbl_enable_table_validation = 1;
	acpi_gbl_do_not_use_xsdt = 0;
	acpi_gbl_use32_bit_fadt_addresses = 0;
	acpi_disabled = 0;
}

// Fixture for the tests that need memory with tables in it. The state under test is global, so it
// is reset on both sides of a test. The descriptor array belongs to the fixture and serves as the
// list's storage after boot(), so the list has to be dropped in TearDown, before the array is
// destroyed.
struct Tables : ::testing::Test {
	FirmwareMemory fw;
	struct acpi_table_desc initial[ACPI_MAX_TABLES];

	void SetUp() override { reset_tables(); }
	void TearDown() override { reset_tables(); }

	/* As early boot does it: a static array, checksums not verified. */
	acpi_status boot(u64 rsdp)
	{
		boot_params.acpi_rsdp_addr = rsdp;
		acpi_gbl_enable_table_validation = 0;
		// The last argument forbids resizing: the list stays within the given array until
		// acpi_reallocate_root_table moves it to allocated memory.
		return acpi_initialize_tables(initial, ACPI_MAX_TABLES, 0);
	}

	// Joins the signatures in list order, so a word's position is the table's index: in "FACP DSDT
	// FACS APIC" the APIC table is index 3, which other tests use directly. A signature is four
	// characters with no terminator, hence the explicit length in the append.
	std::string signatures()
	{
		std::string s;

		for (u32 i = 0; i < acpi_gbl_root_table_list.current_table_count; i++) {
			if (!s.empty())
				s += ' ';
			s.append(acpi_gbl_root_table_list.tables[i].signature.ascii, 4);
		}
		return s;
	}
};

// ---- the root pointer ----

TEST_F(Tables, RootPointerFoundInTheBiosArea)
{
	acpi_physical_address pa = 0;

	fw.place(qemu_tables::q35);
	// The pointer at 0xf59e0 lies in the BIOS area from 0xe0000 to 0xfffff, on one of the 16-byte
	// boundaries that the search steps through.
	ASSERT_EQ(acpi_find_root_pointer(&pa), (acpi_status)AE_OK);
	EXPECT_EQ(pa, 0xf59e0u);
	/* Without a word from the boot loader the search is what counts. */
	EXPECT_EQ(acpi_os_get_root_pointer(), 0xf59e0u);
	// The pointer in the BIOS area is still there, so getting the other address back shows that
	// the boot loader's value takes precedence over the search.
	boot_params.acpi_rsdp_addr = 0x12345670;
	EXPECT_EQ(acpi_os_get_root_pointer(), 0x12345670u);
}

/* Where the extended BIOS data area says it is, and what is searched. */
TEST_F(Tables, RootPointerSearchWindows)
{
	struct {
		const char *what;
		// A real-mode segment, so the area starts at the value times 16: 0x9fc0 gives 0x9fc00. At
		// most 1 KiB from there is searched, and nothing from 0xa0000 up. Segment 0x9ff0 leaves
		// 0x9ff00 to 0x9ffff: a 20-byte pointer at 0x9ffe0 has 32 bytes and fits, one at 0x9fff0
		// has 16 and does not. With segment 0x9000, address 0x90400 is the first byte past the
		// window.
		u16 ebda_segment;
		u64 rsdp; /* 0: none placed */
		bool in_bios_area_too;
		// Address expected from the search; 0 means that AE_NOT_FOUND and the logged error are
		// expected.
		u64 found;
	} cases[] = {
		{"in the EBDA, found before the BIOS area", 0x9fc0, 0x9fc10, true, 0x9fc10},
		{"EBDA segment 0x40 (start 0x400) is not searched", 0x40, 0x410, false, 0},
		{"EBDA at 0xa0000 is not searched", 0xa000, 0xa0010, false, 0},
		{"256 bytes below 0xa0000: only those are searched", 0x9ff0, 0x9ffe0, false, 0x9ffe0},
		{"a pointer that does not fit the window is not read", 0x9ff0, 0x9fff0, false, 0},
		{"past the 1 KiB window of the EBDA", 0x9000, 0x90400, true, 0xe0100},
		{"nothing anywhere", 0x9fc0, 0, false, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Pointers of the previous case must go: the one the first case leaves at 0xe0100 would
		// otherwise be found by the second, which expects nothing.
		memset(fw.at(0), 0, 0x100000);
		// The BIOS data area keeps the segment of the extended area in the word at 0x40e. It is
		// written after the clearing, which covers that address too.
		memcpy(fw.at(0x40e), &c.ebda_segment, 2);
		if (c.rsdp)
			fw.rsdp(c.rsdp, 0, 0x1000, 0);
		if (c.in_bios_area_too)
			fw.rsdp(0xe0100, 0, 0x2000, 0);

		LogCapture log;
		acpi_physical_address pa = 0;
		acpi_status status = acpi_find_root_pointer(&pa);

		if (c.found) {
			EXPECT_EQ(status, (acpi_status)AE_OK);
			EXPECT_EQ(pa, c.found);
		} else {
			EXPECT_EQ(status, (acpi_status)AE_NOT_FOUND);
			// The expected text stops at the module name, so moving code within that module does
			// not break the test.
			EXPECT_NE(log.text().find("ACPI BIOS Error (bug): A valid RSDP was not found (20240827/tbxfroot-"),
				  std::string::npos)
				<< log.text();
		}
	}
}

TEST_F(Tables, RootPointerValidation)
{
	struct {
		const char *what;
		u8 revision;
		// Offsets into the pointer structure: 3 is in the signature, 12 in the OEM ID and 30 in
		// the XSDT address, beyond the 20 bytes of revision 0. Changing byte 3 spoils the checksum
		// as well, so AE_BAD_SIGNATURE also shows that the signature is checked first.
		int corrupt; /* byte to change, -1 none */
		acpi_status status;
	} cases[] = {
		{"revision 0", 0, -1, AE_OK},
		{"revision 2", 2, -1, AE_OK},
		{"bad signature", 0, 3, AE_BAD_SIGNATURE},
		{"bad checksum over the first 20 bytes", 0, 12, AE_BAD_CHECKSUM},
		{"revision 0 ignores the extended part", 0, 30, AE_OK},
		{"bad extended checksum", 2, 30, AE_BAD_CHECKSUM},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Rebuilt for each case, which undoes the byte changed by the previous one.
		fw.rsdp(0x2000, c.revision, 0x1000, 0x3000);
		if (c.corrupt >= 0)
			fw.at(0x2000)[c.corrupt] ^= 0x40;
		EXPECT_EQ(acpi_tb_validate_rsdp((const struct acpi_table_rsdp *)fw.at(0x2000)), c.status);
	}
	fw.rsdp(0x2000, 0, 0x1000, 0);
	// The revision decides the length: revision 0 ends after 20 bytes, while revision 2 adds the
	// length, the XSDT address and the extended checksum, 36 in all.
	EXPECT_EQ(acpi_tb_get_rsdp_length((const struct acpi_table_rsdp *)fw.at(0x2000)), 20u);
	fw.rsdp(0x2000, 2, 0x1000, 0);
	EXPECT_EQ(acpi_tb_get_rsdp_length((const struct acpi_table_rsdp *)fw.at(0x2000)), 36u);
	/* A pointer with a bad checksum is skipped by the search. */
	fw.at(0x2000)[12] ^= 1;
	EXPECT_EQ(acpi_tb_scan_memory_for_rsdp(fw.at(0x2000), 64), nullptr);
}

// ---- the root table and the list ----

struct QemuMachine {
	const char *name;
	const qemu_tables::blob *blobs;
	size_t count;
	u64 rsdp;
	// Expected list order. The root table does not list the DSDT and the FACS; they are installed
	// from the FADT's addresses as soon as it is met, so they follow it at once. The q35 RSDT of
	// 0x38 bytes holds (56 - 36) / 4 = 5 entries and yields 7 tables; the pc one of 0x34 bytes
	// holds 4 and yields 6.
	const char *signatures;
	const char *rsdt_line;
	// Length in the firmware's table, as kept in the list entry. The local copy in acpi_gbl_FADT
	// has its own length, 276 for both machines.
	u32 fadt_length;
};

const QemuMachine machines[] = {
	{"q35", qemu_tables::q35, std::size(qemu_tables::q35), 0xf59e0, "FACP DSDT FACS APIC HPET MCFG WAET",
	 "ACPI: RSDT 0x000000001FFE233C 000038 (v01 BOCHS  BXPC     00000001 BXPC 00000001)\n", 244},
	{"pc", qemu_tables::pc, std::size(qemu_tables::pc), 0xf59d0, "FACP DSDT FACS APIC HPET WAET",
	 "ACPI: RSDT 0x000000001FFE1B33 000034 (v01 BOCHS  BXPC     00000001 BXPC 00000001)\n", 116},
};

TEST_F(Tables, QemuTablesInstalled)
{
	for (const QemuMachine &m : machines) {
		SCOPED_TRACE(m.name);
		// The second machine needs an empty list. The first one's tables may stay in memory, since
		// boot() is told which root pointer to use.
		reset_tables();
		for (size_t i = 0; i < m.count; i++)
			fw.put(m.blobs[i].phys, m.blobs[i].bytes, m.blobs[i].size);

		LogCapture log;
		ASSERT_EQ(boot(m.rsdp), (acpi_status)AE_OK);
		EXPECT_EQ(signatures(), m.signatures);
		EXPECT_NE(log.text().find(m.rsdt_line), std::string::npos) << log.text();
		// The FACS lacks the standard table header, so its line has only the address and length,
		// with no revision or OEM fields.
		EXPECT_NE(log.text().find("ACPI: FACS 0x000000001FFE0000 000040\n"), std::string::npos) << log.text();
		EXPECT_EQ(acpi_gbl_fadt_index, 0u);
		EXPECT_EQ(acpi_gbl_dsdt_index, 1u);
		EXPECT_EQ(acpi_gbl_facs_index, 2u);
		EXPECT_EQ(acpi_gbl_root_table_list.tables[0].length, m.fadt_length);
		/* Nothing is left mapped or verified at boot. */
		for (u32 i = 0; i < acpi_gbl_root_table_list.current_table_count; i++) {
			EXPECT_EQ(acpi_gbl_root_table_list.tables[i].pointer, nullptr);
			EXPECT_FALSE(acpi_gbl_root_table_list.tables[i].flags & ACPI_TABLE_IS_VERIFIED);
		}
		/* The DSDT's revision 1 sets 32-bit integers. */
		EXPECT_EQ(acpi_gbl_integer_bit_width, 32);
	}
}

/* The same tables behind a revision-2 pointer whose XSDT lists only two of
 * them: which root table is used shows in what gets installed. */
TEST_F(Tables, XsdtPreferredOverRsdt)
{
	struct {
		const char *what;
		u64 xsdt;
		bool do_not_use_xsdt;
		const char *signatures;
	} cases[] = {
		{"the XSDT", 0x100000, false, "FACP DSDT FACS APIC"},
		{"acpi=rsdt takes the RSDT", 0x100000, true, "FACP DSDT FACS APIC HPET MCFG WAET"},
		{"no XSDT address: the RSDT", 0, false, "FACP DSDT FACS APIC HPET MCFG WAET"},
	};

	fw.place(qemu_tables::q35);
	// The two entries are the FADT and the MADT. The DSDT and FACS come in through the FADT, which
	// makes four tables, against seven by way of the RSDT.
	fw.root_table(0x100000, ACPI_SIG_XSDT, {0x1ffe212c, 0x1ffe2220});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		reset_tables();
		// Set between the reset, which clears the switch, and boot(), which reads it when choosing
		// the root table.
		acpi_gbl_do_not_use_xsdt = c.do_not_use_xsdt;
		fw.rsdp(0x200000, 2, 0x1ffe233c, c.xsdt);
		ASSERT_EQ(boot(0x200000), (acpi_status)AE_OK);
		EXPECT_EQ(signatures(), c.signatures);
	}
}

TEST_F(Tables, RootTableLength)
{
	fw.place(qemu_tables::q35);

	/* One byte short of a single entry: nothing is installed. */
	fw.root_table(0x100000, ACPI_SIG_RSDT, {});
	*(u32 *)fw.at(0x100004) = 39;
	fw.rsdp(0x200000, 0, 0x100000, 0);
	{
		LogCapture log;

		// A header of 36 bytes and one 4-byte entry need 40, so 39 (0x27) is refused and the boot
		// call fails as a whole.
		EXPECT_EQ(boot(0x200000), (acpi_status)AE_INVALID_TABLE_LENGTH);
		EXPECT_NE(log.text().find("ACPI BIOS Error (bug): Invalid table length 0x27 in RSDT/XSDT (20240827/tbutils-"),
			  std::string::npos)
			<< log.text();
		EXPECT_EQ(acpi_gbl_root_table_list.current_table_count, 0u);
	}

	/* An XSDT of 44 bytes holds one entry. */
	reset_tables();
	fw.root_table(0x100000, ACPI_SIG_XSDT, {0x1ffe2220});
	// The RSDT address is 0 here, so the entry can only come from the XSDT: 36 + 8 = 44 bytes. It
	// names the MADT and no FADT, hence no DSDT or FACS in the list.
	fw.rsdp(0x200000, 2, 0, 0x100000);
	ASSERT_EQ(boot(0x200000), (acpi_status)AE_OK);
	EXPECT_EQ(signatures(), "APIC");
}

/* A stale checksum is reported and tolerated, as firmware errors are. */
TEST_F(Tables, BadChecksumReportedNotRejected)
{
	fw.place(qemu_tables::q35);
	fw.at(0x1ffe2220 + 40)[0] ^= 1; /* the MADT's flags: its byte sum is now 0xff */
	LogCapture log;

	// boot() is not used because it would switch validation off, and the checksum would go
	// unreported. In the message, the flags byte dropped from 1 to 0, so the checksum has to rise
	// by one, from 0x77 to 0x78, for the sum to be zero again.
	acpi_gbl_enable_table_validation = 1;
	boot_params.acpi_rsdp_addr = 0xf59e0;
	ASSERT_EQ(acpi_initialize_tables(initial, ACPI_MAX_TABLES, 0), (acpi_status)AE_OK);
	EXPECT_NE(log.text().find("ACPI BIOS Warning (bug): Incorrect checksum in table [APIC] - 0x77, should be 0x78 "
				  "(20240827/utcksum-"),
		  std::string::npos)
		<< log.text();
	EXPECT_EQ(signatures(), "FACP DSDT FACS APIC HPET MCFG WAET");
	/* With validation on, installed tables are verified. */
	EXPECT_TRUE(acpi_gbl_root_table_list.tables[3].flags & ACPI_TABLE_IS_VERIFIED);
}

TEST_F(Tables, GetAndPutCountUsers)
{
	struct acpi_table_header *a, *b;

	fw.place(qemu_tables::q35);
	ASSERT_EQ(boot(0xf59e0), (acpi_status)AE_OK);
	struct acpi_table_desc *madt = &acpi_gbl_root_table_list.tables[3];

	ASSERT_EQ(acpi_get_table(ACPI_SIG_MADT, 0, &a), (acpi_status)AE_OK);
	// Instances count from 1, and 0 also means the first. Both calls thus return the same mapping
	// and add two users to one descriptor.
	ASSERT_EQ(acpi_get_table(ACPI_SIG_MADT, 1, &b), (acpi_status)AE_OK);
	EXPECT_EQ(a, b);
	EXPECT_EQ(a, (struct acpi_table_header *)fw.at(0x1ffe2220));
	EXPECT_EQ(madt->validation_count, 2);
	EXPECT_EQ(acpi_get_table(ACPI_SIG_MADT, 2, &b), (acpi_status)AE_NOT_FOUND);
	// A failed get clears the caller's pointer, so b no longer holds the MADT. Both references are
	// therefore given back through a, which has the same address.
	EXPECT_EQ(b, nullptr);
	EXPECT_EQ(acpi_get_table(nullptr, 1, &b), (acpi_status)AE_BAD_PARAMETER);
	// Seven tables are installed, at indices 0 to 6, so 7 is the first index out of range.
	EXPECT_EQ(acpi_get_table_by_index(7, &b), (acpi_status)AE_BAD_PARAMETER);

	acpi_put_table(a);
	acpi_put_table(a);
	EXPECT_EQ(madt->validation_count, 0);
	// The last put drops the mapping, not just the count; a must not be used after this.
	EXPECT_EQ(madt->pointer, nullptr);

	/* One put too many pins the table for good. */
	LogCapture log;
	// With no mapped pointer left to pass to acpi_put_table, the descriptor goes straight to the
	// inner function. The count is already 0, and instead of wrapping it goes to the maximum,
	// where later gets and puts leave it. The mapping then stays for good, which avoids unmapping
	// a table still in use.
	acpi_tb_put_table(madt);
	EXPECT_NE(log.text().find("Validation count underflows"), std::string::npos) << log.text();
	EXPECT_EQ(madt->validation_count, ACPI_MAX_TABLE_VALIDATIONS);
	ASSERT_EQ(acpi_get_table(ACPI_SIG_MADT, 1, &a), (acpi_status)AE_OK);
	acpi_put_table(a);
	EXPECT_EQ(madt->validation_count, ACPI_MAX_TABLE_VALIDATIONS);

	// This call fills in a header owned by the caller, so there is no put to match it.
	struct acpi_table_header header;
	ASSERT_EQ(acpi_get_table_header(ACPI_SIG_HPET, 0, &header), (acpi_status)AE_OK);
	// The unary plus makes an integer value of the field, so that EXPECT_EQ is not handed a
	// reference into a packed structure. The FADT checks do the same.
	EXPECT_EQ(+header.length, 56u);
}

/* Identical copies: an unloaded one is reused, a loaded one refused. */
TEST_F(Tables, DuplicatesAndReallocation)
{
	u32 index = 99;

	fw.place(qemu_tables::q35);
	fw.put(0x300000, qemu_tables::q35_hpet, sizeof(qemu_tables::q35_hpet));
	fw.put(0x400000, qemu_tables::q35_hpet, sizeof(qemu_tables::q35_hpet));
	// The list names the original HPET and the copy at 0x300000. The copy at 0x400000 is left out
	// and installed by hand below.
	fw.root_table(0x100000, ACPI_SIG_RSDT, {0x1ffe2220, 0x1ffe22a0, 0x300000});
	fw.rsdp(0x200000, 0, 0x100000, 0);
	ASSERT_EQ(boot(0x200000), (acpi_status)AE_OK);
	/* Without validation the copy is not recognised. */
	EXPECT_EQ(signatures(), "APIC HPET HPET");

	/* Reallocation verifies what was skipped and drops the copy. */
	ASSERT_EQ(acpi_reallocate_root_table(), (acpi_status)AE_OK);
	EXPECT_EQ(signatures(), "APIC HPET");
	// The list now lives in allocated memory and may grow, which the installs at the end of this
	// test depend on.
	EXPECT_TRUE(acpi_gbl_root_table_list.flags & ACPI_ROOT_ORIGIN_ALLOCATED);

	ASSERT_EQ(acpi_tb_install_standard_table(0x400000, ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL, nullptr, false, false,
						 &index),
		  (acpi_status)AE_OK);
	// Success here adds nothing: the caller gets the index of the equal table already present,
	// HPET at 1 after APIC at 0.
	EXPECT_EQ(index, 1u);
	EXPECT_EQ(signatures(), "APIC HPET");

	// The same install is repeated with only the loaded flag changed, so the flag alone turns
	// reuse into AE_ALREADY_EXISTS.
	acpi_tb_set_table_loaded_flag(1, true);
	LogCapture log;
	EXPECT_EQ(acpi_tb_install_standard_table(0x400000, ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL, nullptr, false, false,
						 &index),
		  (acpi_status)AE_ALREADY_EXISTS);
	EXPECT_NE(log.text().find("ACPI Error: AE_ALREADY_EXISTS, HPET 0x0000000000400000 Table is already loaded"),
		  std::string::npos)
		<< log.text();

	/* New tables grow the allocated list past its first size. */
	for (u32 i = 0; i < 6; i++) {
		u64 pa = 0x600000 + 0x1000 * i;

		fw.put(pa, qemu_tables::q35_waet, sizeof(qemu_tables::q35_waet));
		// The first byte after the 36-byte header gets a different value in each round, 1 to 6.
		// Identical tables would be taken for duplicates and share one index. The checksum must be
		// renewed after the change, as validation is on by now.
		fw.at(pa)[36] = (u8)(i + 1);
		fw.seal(pa, sizeof(qemu_tables::q35_waet), offsetof(struct acpi_table_header, checksum));
		ASSERT_EQ(acpi_tb_install_standard_table(pa, ACPI_TABLE_ORIGIN_INTERNAL_PHYSICAL, nullptr, false, false,
							 &index),
			  (acpi_status)AE_OK);
		// New entries go to the end, after APIC at 0 and HPET at 1: indices 2 to 7, eight tables
		// in all.
		EXPECT_EQ(index, 2 + i);
	}
	EXPECT_EQ(acpi_gbl_root_table_list.current_table_count, 8u);
	EXPECT_GE(acpi_gbl_root_table_list.max_table_count, 8u);
}

TEST_F(Tables, FindByOemIds)
{
	u32 index = 99;

	fw.place(qemu_tables::q35);
	ASSERT_EQ(boot(0xf59e0), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_tb_find_table("HPET", "", "", &index), (acpi_status)AE_OK);
	EXPECT_EQ(index, 4u);
	// OEM IDs are compared over their full fields, 6 and 8 characters, so the padding blanks in
	// the table are part of the match.
	EXPECT_EQ(acpi_tb_find_table("HPET", "BOCHS ", "BXPC    ", &index), (acpi_status)AE_OK);
	/* Short IDs are filled with zero bytes, not blanks. */
	EXPECT_EQ(acpi_tb_find_table("HPET", "BOCHS", "", &index), (acpi_status)AE_NOT_FOUND);
	EXPECT_EQ(acpi_tb_find_table("HPET", "BOCHS ", "OTHER", &index), (acpi_status)AE_NOT_FOUND);
	// Seven characters exceed the 6-byte OEM ID and are refused, not cut. Lower-case letters are
	// likewise refused as a signature and not reported as a table that was not found.
	EXPECT_EQ(acpi_tb_find_table("HPET", "SEVENCH", "", &index), (acpi_status)AE_AML_STRING_LIMIT);
	EXPECT_EQ(acpi_tb_find_table("hpet", "", "", &index), (acpi_status)AE_BAD_SIGNATURE);
}

// ---- the FADT ----

TEST_F(Tables, QemuFadtLocalForm)
{
	for (const QemuMachine &m : machines) {
		SCOPED_TRACE(m.name);
		reset_tables();
		for (size_t i = 0; i < m.count; i++)
			fw.put(m.blobs[i].phys, m.blobs[i].bytes, m.blobs[i].size);
		ASSERT_EQ(boot(m.rsdp), (acpi_status)AE_OK);

		// The local form has one fixed size whatever the firmware supplies, 244 bytes on q35 and
		// 116 on pc. The pc table ends before the 64-bit fields, so its Xdsdt and generic
		// addresses below are filled in from the 32-bit ones.
		EXPECT_EQ(+acpi_gbl_FADT.header.length, 276u);
		EXPECT_EQ(+acpi_gbl_FADT.sci_interrupt, 9);
		EXPECT_EQ(+acpi_gbl_FADT.Xdsdt, 0x1ffe0040u);
		/* The PM timer and the PM1 blocks as generic addresses. */
		struct acpi_generic_address t = acpi_gbl_FADT.xpm_timer_block;
		EXPECT_EQ(+t.space_id, ACPI_ADR_SPACE_SYSTEM_IO);
		EXPECT_EQ(+t.bit_width, 32);
		EXPECT_EQ(+t.address, 0x608u);
		// The PM1a event block at 0x600 is 4 bytes long and is split in half: the status register
		// takes the first 16 bits, the enable register the 16 at 0x602.
		struct acpi_generic_address s = acpi_gbl_xpm1a_status, e = acpi_gbl_xpm1a_enable;
		EXPECT_EQ(+s.address, 0x600u);
		EXPECT_EQ(+s.bit_width, 16);
		EXPECT_EQ(+e.address, 0x602u);
		EXPECT_EQ(+e.bit_width, 16);
		EXPECT_FALSE(acpi_gbl_reduced_hardware);
	}
}

/* A FADT built from a QEMU one with the given changes, installed alone. */
struct FadtCase {
	const char *what;
	// Length of the whole table, header included. It may be below or above sizeof(struct
	// acpi_table_fadt), which is 276.
	u32 length;
	void (*change)(struct acpi_table_fadt *f);
	u8 use32;
	const char *message; /* expected, or nullptr for none of the kind */
	void (*check)(void);
};

TEST_F(Tables, FadtConversion)
{
	static const FadtCase cases[] = {
		{"ACPI 1.0 length zeroes the later fields", 116,
		 [](struct acpi_table_fadt *f) {
			 // Both fields lie within the first 116 bytes, so they are copied along with the rest.
			 // ACPI 1.0 had nothing defined there, which is why a table of that length must have
			 // them zeroed.
			 f->preferred_profile = 3;
			 f->boot_flags = 7;
		 },
		 0, nullptr,
		 [] {
			 EXPECT_EQ(+acpi_gbl_FADT.preferred_profile, 0);
			 EXPECT_EQ(+acpi_gbl_FADT.boot_flags, 0);
			 EXPECT_EQ(+acpi_gbl_FADT.header.length, 276u);
		 }},
		{"longer than known: truncated", 300, [](struct acpi_table_fadt *f) {}, 0,
		 "ACPI BIOS Warning (bug): FADT (revision 3) is longer than ACPI 6.1 (FADT version 6) length, truncating length 300 to 276",
		 [] { EXPECT_EQ(+acpi_gbl_FADT.header.length, 276u); }},
		{"32/64 mismatch: the 64-bit address wins", 276,
		 [](struct acpi_table_fadt *f) {
			 f->pm1a_event_block = 0x400;
			 // The initialiser gives space (1 is system I/O), bit width, bit offset, access size
			 // and address.
			 f->xpm1a_event_block = {1, 32, 0, 0, 0x800};
		 },
		 0, "ACPI BIOS Warning (bug): 32/64X address mismatch in FADT/Pm1aEventBlock: 0x00000400/0x0000000000000800, using 64-bit address",
		 [] { EXPECT_EQ(+acpi_gbl_FADT.xpm1a_event_block.address, 0x800u); }},
		{"32/64 mismatch with the 32-bit switch", 276,
		 [](struct acpi_table_fadt *f) {
			 f->pm1a_event_block = 0x400;
			 f->xpm1a_event_block = {1, 32, 0, 0, 0x800};
		 },
		 1, "using 32-bit address", [] { EXPECT_EQ(+acpi_gbl_FADT.xpm1a_event_block.address, 0x400u); }},
		{"a 48-bit PM1 event block is corrected to 32", 276,
		 [](struct acpi_table_fadt *f) {
			 // Six bytes are 48 bits, so the length and the generic address agree with each other;
			 // what is reported is their departure from the 32 bits expected of this block.
			 f->pm1_event_length = 6;
			 f->xpm1a_event_block = {1, 48, 0, 0, 0x600};
		 },
		 0, "ACPI BIOS Warning (bug): Invalid length for FADT/Pm1aEventBlock: 48, using default 32",
		 [] { EXPECT_EQ(+acpi_gbl_FADT.xpm1a_event_block.bit_width, 32); }},
		{"a 40-byte GPE0 block: width 255, no error", 276,
		 [](struct acpi_table_fadt *f) {
			 f->gpe0_block = 0x620;
			 // 40 bytes are 320 bits, more than the 8-bit width field can hold, so the width stops
			 // at 255. The byte length stays in gpe0_block_length.
			 f->gpe0_block_length = 40;
			 f->xgpe0_block = {};
		 },
		 0, nullptr, [] { EXPECT_EQ(+acpi_gbl_FADT.xgpe0_block.bit_width, 255); }},
		{"a required block with no address", 276,
		 [](struct acpi_table_fadt *f) {
			 // Both forms are cleared, since a 32-bit address would be used to fill an empty
			 // generic one. The length of 2 remains and shows in the message. The problem is only
			 // logged; boot still returns AE_OK.
			 f->pm1a_control_block = 0;
			 f->xpm1a_control_block = {};
		 },
		 0, "ACPI BIOS Error (bug): Required FADT field Pm1aControlBlock has zero address and/or length: 0x0000000000000000/0x2",
		 [] {}},
		{"hardware-reduced: no conversion, the split still runs", 276,
		 [](struct acpi_table_fadt *f) {
			 f->flags |= ACPI_FADT_HW_REDUCED;
			 // The same missing control block as in the case before, but silent here. The timer's
			 // generic address stays 0 although its 32-bit address is set, while the enable
			 // register is still derived from the event block: 0x600 + 2.
			 f->pm1a_control_block = 0;
			 f->xpm1a_control_block = {};
			 f->xpm_timer_block = {};
		 },
		 0, nullptr,
		 [] {
			 EXPECT_TRUE(acpi_gbl_reduced_hardware);
			 EXPECT_EQ(+acpi_gbl_FADT.xpm_timer_block.address, 0u);
			 EXPECT_EQ(+acpi_gbl_xpm1a_enable.address, 0x602u);
		 }},
	};

	for (const FadtCase &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<u8> body(c.length - sizeof(struct acpi_table_header), 0);
		struct acpi_table_fadt f = {};

		/* The q35 FADT, extended with zeros. */
		memcpy(&f, qemu_tables::q35_fadt, sizeof(qemu_tables::q35_fadt));
		c.change(&f);
		// The header is left out because the firmware helper writes its own. Of the 240 bytes
		// after it, length 116 takes 80; length 300 takes all of them and leaves 24 zeros at the
		// end.
		memcpy(body.data(), (u8 *)&f + sizeof(f.header),
		       std::min(body.size(), sizeof(f) - sizeof(f.header)));

		reset_tables();
		fw.place(qemu_tables::q35);
		fw.table(0x100000, ACPI_SIG_FADT, 3, body);
		fw.root_table(0x200000, ACPI_SIG_RSDT, {0x100000});
		fw.rsdp(0x300000, 0, 0x200000, 0);
		// Has to come after reset_tables(), which clears it, and before boot(), which converts the
		// FADT while installing it.
		acpi_gbl_use32_bit_fadt_addresses = c.use32;

		LogCapture log;
		ASSERT_EQ(boot(0x300000), (acpi_status)AE_OK);
		if (c.message) {
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		} else {
			EXPECT_EQ(log.text().find("(bug): "), std::string::npos) << log.text();
			EXPECT_EQ(log.text().find("ACPI Error"), std::string::npos) << log.text();
		}
		c.check();
	}
}

// ---- the walkers ----

struct Walk {
	std::vector<int> types;
	// Position, counted from 0, of the recorded entry at which the handler fails. With -1 it does
	// not fail, as at least one entry has been recorded when the comparison is made.
	int fail_at = -1;
};
// The handler type has no context argument, so record_entry finds its results through this global.
// It must point to a live Walk before a walk starts.
Walk *walk;

int record_entry(union acpi_subtable_headers *header, const unsigned long end)
{
	walk->types.push_back(header->common.type);
	// The entry is recorded before the result is chosen, so the failing one counts too: fail_at =
	// 1 leaves two types.
	return (int)walk->types.size() - 1 == walk->fail_at ? -EINVAL : 0;
}

TEST_F(Tables, MadtEntriesWalked)
{
	Walk w;

	walk = &w;
	fw.place(qemu_tables::q35);
	ASSERT_EQ(boot(0xf59e0), (acpi_status)AE_OK);

	// The last argument limits the entries handled, 0 meaning no limit; the result is the number
	// handled. A limit of 3 stops after 3 of the 5 overrides, and a type that does not occur gives
	// 0, not an error.
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, record_entry, 0), 2);
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, record_entry, 0), 5);
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, record_entry, 3), 3);
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC, record_entry, 0), 0);

	/* Two types in one pass, in table order, counted apart. */
	struct acpi_subtable_proc procs[] = {
		{ACPI_MADT_TYPE_IO_APIC, record_entry, 0},
		{ACPI_MADT_TYPE_LOCAL_APIC, record_entry, 0},
	};
	w.types.clear();
	EXPECT_EQ(acpi_table_parse_entries_array(ACPI_SIG_MADT, sizeof(struct acpi_table_madt), procs, 2, 0), 3);
	// The I/O APIC handler is listed first, yet the local APICs (type 0) come first, because the
	// order is that of the table.
	EXPECT_EQ(w.types, (std::vector<int>{0, 0, 1}));
	EXPECT_EQ(procs[0].count, 1);
	EXPECT_EQ(procs[1].count, 2);

	/* A handler's failure ends the walk. */
	w.types.clear();
	// The position is taken from the size of types, so the vector has to be empty before this
	// walk.
	w.fail_at = 1;
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, record_entry, 0), -EINVAL);
	EXPECT_EQ(w.types.size(), 2u);

	// Without a handler the entries are merely counted. acpi_table_parse, in contrast, refuses a
	// null handler with -EINVAL, and it ignores what its handler returns: -1 still gives 0.
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, nullptr, 0), 2);
	EXPECT_EQ(acpi_table_parse("BOOT", [](struct acpi_table_header *) { return 0; }), -ENODEV);
	EXPECT_EQ(acpi_table_parse(ACPI_SIG_MADT, nullptr), -EINVAL);
	EXPECT_EQ(acpi_table_parse(ACPI_SIG_MADT, [](struct acpi_table_header *) { return -1; }), 0);
	acpi_disabled = 1;
	EXPECT_EQ(acpi_table_parse(ACPI_SIG_MADT, [](struct acpi_table_header *) { return 0; }), -ENODEV);
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, record_entry, 0), -ENODEV);
	acpi_disabled = 0;

	/* An entry too short for its own header stops the walk: it would
	 * never advance. */
	LogCapture log;
	// The entries start after the 44-byte MADT header, and the first is 8 bytes long, so this is
	// the length byte of the second entry, a local APIC. The walk looks for I/O APICs, yet fails:
	// lengths matter for entries of other types too, as they lead to the next one.
	fw.at(0x1ffe2220 + 44 + 8 + 1)[0] = 0;
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, record_entry, 0), -EINVAL);
	EXPECT_NE(log.text().find("ACPI: [APIC:0x00] Invalid entry length 0\n"), std::string::npos) << log.text();
	/* Every walk puts its table back. */
	EXPECT_EQ(acpi_gbl_root_table_list.tables[3].validation_count, 0);
}

// ---- status codes and messages ----

TEST(AcpiStatus, Names)
{
	struct {
		acpi_status status;
		const char *name;
	} cases[] = {
		{AE_OK, "AE_OK"},
		{AE_END_OF_TABLE, "AE_END_OF_TABLE"},
		{AE_BAD_ADDRESS, "AE_BAD_ADDRESS"},
		{AE_INVALID_TABLE_LENGTH, "AE_INVALID_TABLE_LENGTH"},
		{0x300f, "AE_AML_INTERNAL"},
		{AE_AML_BUFFER_LENGTH, "AE_AML_BUFFER_LENGTH"},
		{AE_CTRL_PARSE_PENDING, "AE_CTRL_PARSE_PENDING"},
	};

	for (const auto &c : cases)
		EXPECT_STREQ(acpi_format_exception(c.status), c.name);
	// Bits 12 to 15 of a status select the class and the rest the code in it. 0x5000 names no
	// class, 0x1000 is a class with no code 0, and 0x0024 and 0x2006 lie past the last code of
	// theirs. 0x10000 has a bit above both parts and must not pass for AE_OK.
	for (acpi_status unknown : {0x1000u, 0x5000u, 0x0024u, 0x2006u, 0x10000u}) {
		LogCapture log;

		EXPECT_STREQ(acpi_format_exception(unknown), "UNKNOWN_STATUS_CODE");
		EXPECT_EQ(acpi_ut_validate_exception(unknown), nullptr);
		EXPECT_NE(log.text().find("ACPI Error: Unknown exception code: 0x"), std::string::npos);
	}
}

// Removes the leading "[...] " from the lines of a log, so that a test can compare whole messages
// without depending on the time. Newlines are kept, and a last line without one is handled as
// well.
std::string without_timestamps(const std::string &text)
{
	std::string out;
	size_t pos = 0;

	while (pos < text.size()) {
		size_t eol = text.find('\n', pos);
		std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos + 1);
		size_t stamp = line.find("] ");

		// Only a bracket at the very start counts as a stamp; one inside a message, as in "ACPI:
		// [APIC:0x00]", stays. The line has at least one character here, because pos is below the
		// size of the text.
		if (line[0] == '[' && stamp != std::string::npos)
			line.erase(0, stamp + 2);
		out += line;
		pos = eol == std::string::npos ? text.size() : eol + 1;
	}
	return out;
}

TEST(AcpiStatus, MessageForms)
{
	LogCapture log;

	acpi_exception("nsinit", 75, AE_NOT_FOUND, "During WalkNamespace");
	// With AE_OK there is no status name to report, so the message stands alone after the prefix.
	acpi_exception("nsinit", 76, AE_OK, "plain");
	acpi_bios_warning("tbfadt", 3, "x=%d", 5);
	acpi_info("%s", "info");
	/* Whole lines, each after the time stamp. */
	EXPECT_EQ(without_timestamps(log.text()),
		  "ACPI Error: AE_NOT_FOUND, During WalkNamespace (20240827/nsinit-75)\n"
		  "ACPI Error: plain (20240827/nsinit-76)\n"
		  "ACPI BIOS Warning (bug): x=5 (20240827/tbfadt-3)\n"
		  "ACPI: info\n");
	// Space IDs from 0x80 up belong to the user-defined range and share one name. 0x7f is named
	// apart from the low, consecutive IDs, and 12 falls in the gap between them.
	EXPECT_STREQ(acpi_ut_get_region_name(0x80), "UserDefinedRegion");
	EXPECT_STREQ(acpi_ut_get_region_name(0x7f), "FunctionalFixedHW");
	EXPECT_STREQ(acpi_ut_get_region_name(12), "InvalidSpaceId");
	EXPECT_STREQ(acpi_ut_get_mutex_name(2), "ACPI_MTX_Tables");
	// The fixed events are numbered 0 to 4, so 5 is the first invalid one. The name functions
	// answer with a fixed string for such values, which keeps them usable in messages.
	EXPECT_STREQ(acpi_ut_get_event_name(5), "InvalidEventID");
}

} // namespace tables_test
