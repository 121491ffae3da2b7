// The exception-table repair of BPF program loads.
#include <gtest/gtest.h>

#include <cstddef>

#include <arch/ptrace.h>
#include <korvu/bpf.h>
#include <korvu/extable.h>

namespace bpf_jit_comp_test {

TEST(BpfFixup, DestinationReadsZeroAndTheLoadIsSkipped)
{
	struct pt_regs regs = {};
	struct exception_table_entry e = {};

	regs.dx = 0x33;
	regs.ax = 0x11;
	regs.ip = 0x1000;
	e.fixup = (int)((offsetof(struct pt_regs, dx) << 8) | 4);
	EXPECT_TRUE(ex_handler_bpf(&e, &regs));
	EXPECT_EQ(regs.dx, 0UL);
	EXPECT_EQ(regs.ax, 0x11UL);
	EXPECT_EQ(regs.ip, 0x1004UL);

	// Offset 1: no destination register.
	e.fixup = (1 << 8) | 3;
	regs.dx = 0x33;
	EXPECT_TRUE(ex_handler_bpf(&e, &regs));
	EXPECT_EQ(regs.dx, 0x33UL);
	EXPECT_EQ(regs.ip, 0x1007UL);
}

} // namespace bpf_jit_comp_test
