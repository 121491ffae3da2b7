// Walking a user program's frame-pointer chain.
#include <gtest/gtest.h>

#include <vector>

#include <host/user_memory.h>

#include <arch/ptrace.h>
#include <korvu/stacktrace.h>

namespace stacktrace_test {

namespace {

bool collect(void *cookie, unsigned long addr)
{
	auto *v = static_cast<std::vector<unsigned long> *>(cookie);
	v->push_back(addr);
	return v->size() < 16;
}

} // namespace

// A user stack of three frames, each (saved frame pointer, return
// address), above the stack pointer at mem[8]; the outermost frame points
// at address 0, which faults.
TEST(StackWalkUser, FollowsTheFramePointerChain)
{
	unsigned long mem[16] = {};
	unsigned long *frame = &mem[8];
	struct pt_regs regs = {};
	std::vector<unsigned long> addrs;

	auto walk = [&]() {
		addrs.clear();
		UserFaultWindow null_page(nullptr, 4096);
		arch_stack_walk_user(collect, &addrs, &regs);
	};

	frame[0] = (unsigned long)&frame[2];
	frame[1] = 0x401100;
	frame[2] = (unsigned long)&frame[4];
	frame[3] = 0x401200;
	frame[4] = 0;
	frame[5] = 0x401300;
	regs.ip = 0x401000;
	regs.sp = (unsigned long)&frame[0];
	regs.bp = (unsigned long)&frame[0];

	walk();
	EXPECT_EQ(addrs, (std::vector<unsigned long>{0x401000, 0x401100, 0x401200, 0x401300}));

	// A frame below the stack pointer ends the chain.
	frame[2] = (unsigned long)&mem[0];
	walk();
	EXPECT_EQ(addrs, (std::vector<unsigned long>{0x401000, 0x401100, 0x401200}));

	// So does a zero return address.
	frame[2] = (unsigned long)&frame[4];
	frame[3] = 0;
	walk();
	EXPECT_EQ(addrs, (std::vector<unsigned long>{0x401000, 0x401100}));
}

TEST(StackWalkUser, UnreadableFrameEndsTheChain)
{
	unsigned long frame[4] = {(unsigned long)&frame[2], 0x401100, 0, 0x401200};
	struct pt_regs regs = {};
	std::vector<unsigned long> addrs;

	regs.ip = 0x401000;
	regs.sp = regs.bp = (unsigned long)&frame[0];
	{
		UserFaultWindow fault(&frame[2], 2 * sizeof(long));
		arch_stack_walk_user(collect, &addrs, &regs);
	}
	EXPECT_EQ(addrs, (std::vector<unsigned long>{0x401000, 0x401100}));
}

} // namespace stacktrace_test
