// Host tests of the vDSO's exception-table search: a faulting instruction
// listed in the table continues at its fix-up with the fault's details in
// the argument registers; anything else is left alone.
#include <arch/ptrace.h>
#include <arch/vdso.h>

#include "../vdso_internal.h"

namespace {

/* Two entries, offsets relative to the table as the linker writes them. */
const struct vdso_exception_table_entry table[] = {
	{0x100, 0x140},
	{-0x20, 0x10},
};

struct vdso_image image_with_table()
{
	struct vdso_image img = {};

	img.size = 8192;
	img.extable_base = 0x1700;
	img.extable_len = sizeof(table);
	img.extable = table;
	return img;
}

TEST(VdsoExtable, ListedInstructionGoesToItsFixupWithTheFaultDetails)
{
	struct vdso_image img = image_with_table();
	const unsigned long base = 0x7fff0000UL + img.extable_base;
	struct {
		long insn, fixup;
	} cases[] = {{0x100, 0x140}, {-0x20, 0x10}};

	for (auto &c : cases) {
		struct pt_regs regs = {};

		regs.ip = base + c.insn;
		ASSERT_TRUE(vdso_search_extable(&img, base, &regs, 13, 0x18, 0xdead000)) << c.insn;
		EXPECT_EQ(regs.ip, base + c.fixup);
		EXPECT_EQ(regs.di, 13UL);
		EXPECT_EQ(regs.si, 0x18UL);
		EXPECT_EQ(regs.dx, 0xdead000UL);
	}
}

TEST(VdsoExtable, OtherInstructionsAndEmptyTablesAreNotFixedUp)
{
	struct vdso_image img = image_with_table();
	const unsigned long base = 0x7fff0000UL + img.extable_base;

	for (long off : {0x0L, 0x101L, 0xffL, -0x1fL, 0x140L}) {
		struct pt_regs regs = {};

		regs.ip = base + off;
		regs.di = 7;
		EXPECT_FALSE(vdso_search_extable(&img, base, &regs, 6, 0, 0)) << off;
		EXPECT_EQ(regs.ip, base + off);
		EXPECT_EQ(regs.di, 7UL);
	}

	struct vdso_image empty = {};
	struct pt_regs regs = {};
	regs.ip = base + 0x100;
	EXPECT_FALSE(vdso_search_extable(&empty, base, &regs, 6, 0, 0));
}

} // namespace
