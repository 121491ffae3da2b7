/*
 * Checks two steps of taking over boot parameters: clearing the fields a loader left unset, and
 * copying the block with its command line into kernel globals. The first tests work on heap blocks
 * of their own. The copy tests read the results from boot_params and boot_command_line, which keep
 * their contents from one test to the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <arch/bootparam.h>
#include <arch/setup.h>
#include <host/low_mem.h>

namespace bootdata_test {

namespace {

TEST(SanitizeBootParams, UntouchedWithoutSentinel)
{
	auto bp = std::make_unique<struct boot_params>();
	memset(bp.get(), 0x5a, sizeof(*bp));
	bp->sentinel = 0;
	auto copy = *bp;
	sanitize_boot_params(bp.get());
	EXPECT_EQ(memcmp(bp.get(), &copy, sizeof(copy)), 0);
}

TEST(SanitizeBootParams, SentinelClearsFieldsTheLoaderDidNotFill)
{
	auto bp = std::make_unique<struct boot_params>();
	// The fill also makes the sentinel 0x5a, and that nonzero value triggers the clearing.
	memset(bp.get(), 0x5a, sizeof(*bp));
	sanitize_boot_params(bp.get());

	// Cleared: the ACPI root pointer, high halves of 64-bit pointers, the
	// keyboard status, the EDID block and the sentinel itself.
	EXPECT_EQ(bp->acpi_rsdp_addr, 0u);
	EXPECT_EQ(bp->ext_ramdisk_image, 0u);
	EXPECT_EQ(bp->ext_ramdisk_size, 0u);
	EXPECT_EQ(bp->ext_cmd_line_ptr, 0u);
	EXPECT_EQ(bp->kbd_status, 0u);
	EXPECT_EQ(bp->edid_info[0], 0u);
	EXPECT_EQ(bp->sentinel, 0u);

	// Kept: screen information, the setup header, the memory map, EDD data
	// and the confidential-computing blob.
	EXPECT_EQ(bp->screen_info.orig_video_isVGA, 0x5a);
	EXPECT_EQ(bp->tboot_addr, 0x5a5a5a5a5a5a5a5aULL);
	EXPECT_EQ(bp->hdr.cmd_line_ptr, 0x5a5a5a5au);
	EXPECT_EQ(bp->e820_entries, 0x5a);
	EXPECT_EQ(bp->e820_table[127].type, 0x5a5a5a5au);
	EXPECT_EQ(bp->eddbuf[6 * 82 - 1], 0x5a);
	EXPECT_EQ(bp->cc_blob_address, 0x5a5a5a5au);
	EXPECT_EQ(bp->secure_boot, 0x5a);
}

TEST(CopyBootdata, CopiesBlockAndCommandLine)
{
	LowMem mem(2 * 4096 + COMMAND_LINE_SIZE);
	ASSERT_NE(mem.get(), nullptr);
	auto *bp = (struct boot_params *)mem.get();
	char *cmdline = mem.get() + 2 * 4096;

	strcpy(cmdline, "console=ttyS0 root=/dev/x");
	bp->hdr.version = 0x020c;
	// The field holds 32 bits, so the cast keeps the address only below 4 GiB; hence LowMem rather
	// than the heap.
	bp->hdr.cmd_line_ptr = (u32)(uintptr_t)cmdline;
	copy_bootdata((char *)bp);

	EXPECT_EQ(boot_params.hdr.version, 0x020c);
	EXPECT_STREQ(boot_command_line, "console=ttyS0 root=/dev/x");
}

TEST(CopyBootdata, UnterminatedLineIsCutToFit)
{
	LowMem mem(2 * 4096 + COMMAND_LINE_SIZE);
	ASSERT_NE(mem.get(), nullptr);
	auto *bp = (struct boot_params *)mem.get();
	char *cmdline = mem.get() + 2 * 4096;

	// No NUL in the whole buffer: the copy has to give up the last character for its terminator,
	// leaving COMMAND_LINE_SIZE - 1.
	memset(cmdline, 'a', COMMAND_LINE_SIZE);
	bp->hdr.cmd_line_ptr = (u32)(uintptr_t)cmdline;
	copy_bootdata((char *)bp);
	EXPECT_EQ(strlen(boot_command_line), (size_t)COMMAND_LINE_SIZE - 1);
}

TEST(CopyBootdata, NoCommandLineKeepsTheOldOne)
{
	// make_unique zeroes the block, so cmd_line_ptr is 0, meaning no command line.
	auto bp = std::make_unique<struct boot_params>();
	strcpy(boot_command_line, "previous");
	copy_bootdata((char *)bp.get());
	EXPECT_STREQ(boot_command_line, "previous");
}

} // namespace

} // namespace bootdata_test
