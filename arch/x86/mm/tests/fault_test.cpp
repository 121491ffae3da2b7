// Host tests of the page-fault handler's decisions: which half takes a
// fault, the flags and signal error codes it derives, spurious kernel
// faults, the report's words, the fault-result outcomes and the errata.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../fault.h"

namespace fault_test {

TEST(PageFault, KernelSpaceStartsAtTheUserLimitExceptTheVsyscallPage)
{
	const struct {
		unsigned long address;
		bool kernel;
	} cases[] = {
		{0, false},
		{TASK_SIZE_MAX - 1, false},
		{TASK_SIZE_MAX, true},
		{0xffff800000000000UL, true},
		{VSYSCALL_ADDR, false},
		{VSYSCALL_ADDR + 0xfff, false},
		{VSYSCALL_ADDR + 0x1000, true},
		{VSYSCALL_ADDR - 1, true},
	};

	for (const auto &c : cases)
		EXPECT_EQ(fault_in_kernel_space(c.address), c.kernel) << std::hex << c.address;
}

TEST(PageFault, FlagsForTheGenericPath)
{
	const struct {
		unsigned long error_code;
		bool user;
		unsigned int flags;
	} cases[] = {
		{0, false, 0x214},
		{X86_PF_USER, true, 0x214 | FAULT_FLAG_USER},
		{X86_PF_WRITE | X86_PF_USER, true, 0x214 | FAULT_FLAG_WRITE | FAULT_FLAG_USER},
		/* A shadow-stack access breaks copy-on-write like a write. */
		{X86_PF_SHSTK | X86_PF_USER, true, 0x214 | FAULT_FLAG_WRITE | FAULT_FLAG_USER},
		{X86_PF_INSTR | X86_PF_USER | X86_PF_PROT, true, 0x214 | FAULT_FLAG_INSTRUCTION | FAULT_FLAG_USER},
		/* A kernel write to user memory is not a user fault. */
		{X86_PF_WRITE, false, 0x214 | FAULT_FLAG_WRITE},
	};

	for (const auto &c : cases)
		EXPECT_EQ(pf_fault_flags(c.error_code, c.user), c.flags) << std::hex << c.error_code;
}

TEST(PageFault, SignalsHideTheKernelLayout)
{
	const struct {
		unsigned long address, error_code, reported;
	} cases[] = {
		{0x1000, 0, X86_PF_USER},
		{0x1000, X86_PF_WRITE | X86_PF_USER, X86_PF_WRITE | X86_PF_USER},
		/* A kernel address is always a protection fault, whatever the
		 * hardware said. */
		{TASK_SIZE_MAX, X86_PF_USER, X86_PF_USER | X86_PF_PROT},
		{0xffffffff81000000UL, X86_PF_WRITE, X86_PF_WRITE | X86_PF_USER | X86_PF_PROT},
	};

	for (const auto &c : cases)
		EXPECT_EQ(pf_signal_error_code(c.address, c.error_code), c.reported) << std::hex << c.address;
}

TEST(PageFault, SpuriousKernelFaultsNeedTheEntryToAllowTheAccess)
{
	const unsigned long write = X86_PF_WRITE | X86_PF_PROT, fetch = X86_PF_INSTR | X86_PF_PROT;
	const pteval_t rw = _PAGE_PRESENT | _PAGE_RW, ro = _PAGE_PRESENT, dirty_ro = _PAGE_PRESENT | _PAGE_DIRTY;
	const struct {
		unsigned long error_code;
		pteval_t entry;
		bool shstk;
		bool allows;
	} cases[] = {
		{write, rw, false, true},
		{write, ro, false, false},
		/* Dirty without RW is a shadow-stack entry: writable by the
		 * processor only where shadow stacks exist. */
		{write, dirty_ro, true, true},
		{write, dirty_ro, false, false},
		{fetch, rw, false, true},
		{fetch, rw | _PAGE_NX, false, false},
		/* Only those two error codes can be spurious at all. */
		{X86_PF_WRITE, rw, false, false},
		{X86_PF_PROT, rw, false, false},
		{write | X86_PF_USER, rw, false, false},
	};

	for (const auto &c : cases) {
		EXPECT_EQ(pf_may_be_spurious(c.error_code) && pf_entry_allows(c.error_code, c.entry, c.shstk), c.allows)
			<< std::hex << c.error_code << " " << c.entry << " " << c.shstk;
	}
}

TEST(PageFault, RegionRightsDecideTheAccess)
{
	const unsigned long r = VM_READ, w = VM_WRITE, x = VM_EXEC, ss = VM_SHADOW_STACK;
	const unsigned long read = X86_PF_USER, write = X86_PF_USER | X86_PF_WRITE, fetch = X86_PF_USER | X86_PF_INSTR;
	const struct {
		unsigned long error_code, vm_flags;
		bool refused;
	} cases[] = {
		{read, r, false},
		{read, w, false},
		{read, x, false},
		{read, 0, true},
		/* A read that hit a present page was refused by its rights. */
		{read | X86_PF_PROT, r | w, true},
		{write, r, true},
		{write, r | w, false},
		{write | X86_PF_PROT, r | w, false},
		{write, r | w | ss, true},
		{X86_PF_USER | X86_PF_SHSTK, r | w | ss, false},
		{X86_PF_USER | X86_PF_SHSTK, r | w, true},
		{X86_PF_USER | X86_PF_SHSTK, r | ss, true},
		{fetch, x, false},
		{fetch, 0, true},
		{read | X86_PF_PK, r | w, true},
		{read | X86_PF_SGX, r | w, true},
	};

	for (const auto &c : cases)
		EXPECT_EQ(pf_access_error(c.error_code, c.vm_flags, 0, true), c.refused)
			<< std::hex << c.error_code << " " << c.vm_flags;
}

TEST(PageFault, ProtectionKeysRefuseByTheRegionsKey)
{
	const unsigned long key5 = 5UL << VM_PKEY_SHIFT, rw = VM_READ | VM_WRITE;
	const u32 ad5 = 1u << 10, wd5 = 1u << 11, ad0 = 1u;
	const struct {
		unsigned long error_code, vm_flags;
		u32 pkru;
		bool check;
		bool refused;
	} cases[] = {
		{X86_PF_USER, rw | key5, ad5, true, true},
		{X86_PF_USER, rw | key5, wd5, true, false},
		{X86_PF_USER | X86_PF_WRITE, rw | key5, wd5, true, true},
		/* Another key's bits do not matter. */
		{X86_PF_USER | X86_PF_WRITE, rw | key5, ad0, true, false},
		{X86_PF_USER, rw, ad0, true, true},
		/* Fetches, and regions of another address space, skip keys. */
		{X86_PF_USER | X86_PF_INSTR, rw | VM_EXEC | key5, ad5, true, false},
		{X86_PF_USER, rw | key5, ad5, false, false},
	};

	for (const auto &c : cases)
		EXPECT_EQ(pf_access_error(c.error_code, c.vm_flags, c.pkru, c.check), c.refused)
			<< std::hex << c.error_code << " " << c.vm_flags << " " << c.pkru;
}

TEST(PageFault, ReportWords)
{
	const struct {
		unsigned long error_code;
		const char *access, *reason;
	} cases[] = {
		{0, "read access", "not-present page"},
		{X86_PF_WRITE, "write access", "not-present page"},
		{X86_PF_INSTR | X86_PF_WRITE, "instruction fetch", "not-present page"},
		{X86_PF_PROT | X86_PF_RSVD | X86_PF_PK, "read access", "reserved bit violation"},
		{X86_PF_PROT | X86_PF_PK | X86_PF_RMP, "read access", "protection keys violation"},
		{X86_PF_PROT | X86_PF_RMP | X86_PF_WRITE, "write access", "RMP violation"},
		{X86_PF_PROT | X86_PF_WRITE, "write access", "permissions violation"},
		/* Without PROT the other bits do not name the reason. */
		{X86_PF_RSVD, "read access", "not-present page"},
	};

	for (const auto &c : cases) {
		EXPECT_STREQ(pf_access_text(c.error_code), c.access) << std::hex << c.error_code;
		EXPECT_STREQ(pf_error_text(c.error_code), c.reason) << std::hex << c.error_code;
	}
}

TEST(PageFault, ResultOutcomes)
{
	const struct {
		vm_fault_t fault;
		pf_outcome outcome;
	} cases[] = {
		{0, pf_outcome::done},
		{VM_FAULT_MAJOR | VM_FAULT_NOPAGE | VM_FAULT_LOCKED, pf_outcome::done},
		{VM_FAULT_OOM, pf_outcome::oom},
		{VM_FAULT_OOM | VM_FAULT_SIGBUS, pf_outcome::oom},
		{VM_FAULT_SIGBUS, pf_outcome::sigbus},
		{VM_FAULT_HWPOISON, pf_outcome::sigbus},
		{VM_FAULT_HWPOISON_LARGE | VM_FAULT_SET_HINDEX(3), pf_outcome::sigbus},
		{VM_FAULT_SIGSEGV, pf_outcome::sigsegv},
		{VM_FAULT_SIGSEGV | VM_FAULT_SIGBUS, pf_outcome::sigbus},
		{VM_FAULT_FALLBACK, pf_outcome::inconsistent},
	};

	for (const auto &c : cases)
		EXPECT_EQ(pf_result_outcome(c.fault), c.outcome) << std::hex << c.fault;
}

TEST(PageFault, AmdErrata)
{
	const unsigned long text_start = 0xffffffff81000000UL, text_end = 0xffffffff81800000UL;

	/* 93: a kernel fetch reported without its upper half. */
	EXPECT_EQ(pf_amd_erratum_93_target(0x81000100UL, 0x81000100UL, true, text_start, text_end),
		  0xffffffff81000100UL);
	EXPECT_EQ(pf_amd_erratum_93_target(0xc0001000UL, 0xc0001000UL, true, text_start, text_end),
		  0xffffffffc0001000UL);
	EXPECT_EQ(pf_amd_erratum_93_target(0x81000100UL, 0x81000100UL, false, text_start, text_end), 0UL);
	EXPECT_EQ(pf_amd_erratum_93_target(0x81000100UL, 0x81000104UL, true, text_start, text_end), 0UL);
	EXPECT_EQ(pf_amd_erratum_93_target(0x90000000UL, 0x90000000UL, true, text_start, text_end), 0UL);
	EXPECT_EQ(pf_amd_erratum_93_target(0x181000100UL, 0x181000100UL, true, text_start, text_end), 0UL);

	/* 100: 32-bit code (or an LDT segment) with a wide address. */
	EXPECT_TRUE(pf_amd_erratum_100(PF_USER32_CS, 0x100000000UL));
	EXPECT_TRUE(pf_amd_erratum_100(0x07, 0x100000000UL));
	EXPECT_FALSE(pf_amd_erratum_100(PF_USER32_CS, 0xfffff000UL));
	EXPECT_FALSE(pf_amd_erratum_100(PF_USER_CS, 0x100000000UL));
}

TEST(PageFault, PrefetchScan)
{
	const struct {
		std::vector<unsigned char> bytes;
		bool rex_ok;
		bool prefetch;
	} cases[] = {
		{{0x0f, 0x18, 0x00}, false, true},
		{{0x0f, 0x0d, 0x08}, false, true},
		{{0x0f, 0x1f, 0x00}, false, false},  /* a multi-byte nop */
		{{0x2e, 0x3e, 0x0f, 0x18}, false, true},
		{{0x26, 0x64, 0x67, 0xf3, 0x0f, 0x0d}, false, true},
		{{0x2f, 0x0f, 0x18}, false, false},  /* not a segment prefix */
		{{0x48, 0x0f, 0x18}, true, true},
		{{0x48, 0x0f, 0x18}, false, false},  /* REX outside 64-bit code */
		{{0xf1, 0x0f, 0x18}, false, false},
		{{0x8b, 0x07}, false, false},
		{{0x0f}, false, false},              /* the second byte unreadable */
		/* Fifteen prefixes leave no room for the opcode. */
		{std::vector<unsigned char>(15, 0x3e), false, false},
	};

	for (const auto &c : cases) {
		const unsigned long base = 0x1000;
		auto read = [&](unsigned long at, unsigned char *byte) {
			if (at < base || at - base >= c.bytes.size())
				return false;
			*byte = c.bytes[at - base];
			return true;
		};

		EXPECT_EQ(pf_instruction_is_prefetch(read, base, c.rex_ok), c.prefetch) << testing::PrintToString(c.bytes);
	}
}

TEST(PageFault, SystemDescriptorFields)
{
	/* A TSS descriptor for base 0xfffffe0000001000, limit 0x4087. */
	const unsigned char desc[16] = {0x87, 0x40, 0x00, 0x10, 0x00, 0x89, 0x00, 0x00,
					0x00, 0xfe, 0xff, 0xff, 0, 0, 0, 0};
	unsigned char wide[16];

	EXPECT_EQ(pf_desc_base(desc), 0xfffffe0000001000UL);
	EXPECT_EQ(pf_desc_limit(desc), 0x4087u);
	memcpy(wide, desc, sizeof(wide));
	wide[6] = 0x8f; /* granularity flag and limit bits 16-19 */
	wide[4] = 0x34;
	wide[7] = 0x12;
	EXPECT_EQ(pf_desc_limit(wide), 0xf4087u);
	EXPECT_EQ(pf_desc_base(wide), 0xfffffe0012341000UL);
}

} // namespace fault_test
