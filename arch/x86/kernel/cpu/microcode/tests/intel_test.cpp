// Intel microcode from the RAM disk: the checks of an update's layout and
// checksums, signature matching, the scan for the newest update, and
// early loading on the boot processor and from the saved copy, against a
// simulated processor whose revision follows the update-trigger register.
#include <gtest/gtest.h>
#include <host/log_capture.h>
#include <host/platform.h>

#include <cstring>
#include <string>
#include <vector>

#include <arch/msr-index.h>
#include <arch/processor.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/slab.h>

#include "../internal.h"
#include "initrd_cpio.h"

namespace microcode_intel_test {
using microcode_test::cpio;
namespace {

constexpr u32 SIG = 0x000906ea; /* family 6, model 0x9e */
constexpr u32 PF = 1u << 1;	/* platform ID 1 */

struct Ext {
	u32 sig, pf;
};

/* One update: header, datawords of data, an optional extended table;
 * every checksum made right. */
std::vector<u32> update(u32 sig, u32 pf, u32 rev, size_t datawords = 4, std::vector<Ext> ext = {})
{
	size_t ext_words = ext.empty() ? 0 : 5 + 3 * ext.size();
	std::vector<u32> w(12 + datawords + ext_words, 0);
	u32 sum = 0;

	w[0] = 1, w[1] = rev, w[2] = 0x20240101, w[3] = sig, w[5] = 1, w[6] = pf;
	w[7] = (u32)(datawords * 4);
	w[8] = (u32)(w.size() * 4);
	for (size_t i = 0; i < datawords; i++)
		w[12 + i] = (u32)(0x1000 * rev + i);
	for (size_t i = 0; i < 12 + datawords; i++)
		sum += w[i];
	w[4] = -sum;
	if (!ext.empty()) {
		size_t base = 12 + datawords;
		u32 tsum = 0;

		w[base] = (u32)ext.size();
		for (size_t i = 0; i < ext.size(); i++) {
			w[base + 5 + 3 * i] = ext[i].sig;
			w[base + 6 + 3 * i] = ext[i].pf;
			w[base + 7 + 3 * i] = w[3] + w[6] + w[4] - ext[i].sig - ext[i].pf;
		}
		for (size_t i = base; i < w.size(); i++)
			tsum += w[i];
		w[base + 1] = -tsum;
	}
	return w;
}

std::vector<u8> bytes(std::initializer_list<std::vector<u32>> updates, size_t tail = 0)
{
	std::vector<u8> b;

	for (const auto &u : updates) {
		size_t at = b.size();
		b.resize(at + u.size() * 4);
		memcpy(b.data() + at, u.data(), u.size() * 4);
	}
	b.resize(b.size() + tail, 0);
	return b;
}

struct SanityCase {
	const char *name;
	std::vector<u32> (*make)();
	int ret;
	const char *log;
};

std::vector<u32> good() { return update(SIG, PF, 5, 4, {{0x000906eb, 4}}); }
std::vector<u32> small_total()
{
	auto u = update(SIG, PF, 5);
	u[8] = 40;
	return u;
}
std::vector<u32> bad_loader()
{
	auto u = update(SIG, PF, 5);
	u[5] = 2;
	return u;
}
/* 28 bytes of table: 8 past its header is not a whole signature. */
std::vector<u32> truncated()
{
	auto u = update(SIG, PF, 5);
	u.resize(u.size() + 7, 0);
	u[8] = (u32)(u.size() * 4);
	return u;
}
/* 32 bytes hold a header and exactly one signature: with a count of 0 the
 * table is whole but its size does not match. */
std::vector<u32> table_of_32()
{
	auto u = update(SIG, PF, 5);
	u.resize(u.size() + 8, 0);
	u[8] = (u32)(u.size() * 4);
	return u;
}
/* ...while two signatures' room with a count of 1 is a mismatch. */
std::vector<u32> count_mismatch()
{
	auto u = update(SIG, PF, 5, 4, {{1, 1}, {2, 2}});
	u[12 + 4] = 1;
	return u;
}
std::vector<u32> table_cksum()
{
	auto u = good();
	u[12 + 4 + 1] ^= 1;
	return u;
}
std::vector<u32> data_cksum()
{
	auto u = update(SIG, PF, 5);
	u[13] ^= 0x10;
	return u;
}
std::vector<u32> ext_sig_cksum()
{
	auto u = good();
	/* Keep the table's sum while breaking the signature's own. */
	u[12 + 4 + 7] += 1;
	u[12 + 4 + 1] -= 1;
	return u;
}

const SanityCase sanity_cases[] = {
	{"good", good, 0, ""},
	{"small_total", small_total, -EINVAL, "microcode: Error: bad microcode data file size.\n"},
	{"bad_loader", bad_loader, -EINVAL, "microcode: Error: invalid/unknown microcode update format. Header type 1\n"},
	{"truncated_table", truncated, -EINVAL, "microcode: Error: truncated extended signature table.\n"},
	{"table_of_32_bytes", table_of_32, -EFAULT, "microcode: Error: extended signature table size mismatch.\n"},
	{"count_mismatch", count_mismatch, -EFAULT, "microcode: Error: extended signature table size mismatch.\n"},
	{"table_checksum", table_cksum, -EINVAL, "microcode: Bad extended signature table checksum, aborting.\n"},
	{"data_checksum", data_cksum, -EINVAL, "microcode: Bad microcode data checksum, aborting.\n"},
	{"ext_signature_checksum", ext_sig_cksum, -EINVAL, "microcode: Bad extended signature checksum, aborting.\n"},
};

class Sanity : public testing::TestWithParam<SanityCase> {};

TEST_P(Sanity, ResultAndMessage)
{
	const SanityCase &c = GetParam();
	std::vector<u32> u = c.make();
	std::string printed;

	{
		LogCapture log;
		EXPECT_EQ(intel_microcode_sanity_check(u.data(), true, MC_HEADER_TYPE_MICROCODE), c.ret);
		printed = log.untimed();
	}
	EXPECT_EQ(printed, c.log);
	/* Quietly, the same answer. */
	LogCapture log;
	EXPECT_EQ(intel_microcode_sanity_check(u.data(), false, MC_HEADER_TYPE_MICROCODE), c.ret);
	EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Sanity, testing::ValuesIn(sanity_cases),
			 [](const testing::TestParamInfo<SanityCase> &i) { return std::string(i.param.name); });

TEST(IntelMicrocode, SignatureMatching)
{
	static const struct {
		u32 sig, pf;
		bool match;
	} cases[] = {
		{SIG, PF, true},	  /* the header's */
		{SIG, PF | 1, true},	  /* one shared flag is enough */
		{SIG, 1, false},	  /* no shared flag */
		{SIG, 0, false},	  /* flags on one side only */
		{0x000906eb, 4, true},	  /* an extended signature */
		{0x000906eb, 2, false},
		{0x000906ec, 4, false},
	};
	auto u = update(SIG, PF, 5, 4, {{0x000906eb, 4}});
	auto bare = update(SIG, 0, 5);

	for (const auto &c : cases) {
		struct cpu_signature s = {c.sig, c.pf, 0};
		EXPECT_EQ(intel_find_matching_signature(u.data(), &s), c.match) << std::hex << c.sig << " " << c.pf;
	}
	struct cpu_signature none = {SIG, 0, 0};
	EXPECT_TRUE(intel_find_matching_signature(bare.data(), &none));
}

struct ucode_cpu_info cpu_at(u32 rev)
{
	struct ucode_cpu_info uci = {};

	uci.cpu_sig = {SIG, PF, rev};
	return uci;
}

u32 rev_of(const struct microcode_header_intel *mc) { return mc ? mc->rev : 0; }

TEST(IntelMicrocode, ScanTakesNewestMatching)
{
	auto b = bytes({update(SIG, PF, 7), update(0x50654, 1, 0x99), update(SIG, PF, 9), update(SIG, PF, 8)});
	struct ucode_cpu_info uci = cpu_at(6);

	EXPECT_EQ(rev_of(scan_microcode(b.data(), b.size(), &uci, false)), 9u);
	uci = cpu_at(9);
	/* Already at the newest: nothing to load. */
	EXPECT_EQ(scan_microcode(b.data(), b.size(), &uci, false), nullptr);
	/* Saving takes the running revision's update. */
	EXPECT_EQ(rev_of(scan_microcode(b.data(), b.size(), &uci, true)), 9u);
	uci = cpu_at(8);
	EXPECT_EQ(rev_of(scan_microcode(b.data(), b.size(), &uci, true)), 8u);
}

TEST(IntelMicrocode, ScanRefusesMalformedFiles)
{
	struct ucode_cpu_info uci = cpu_at(1);
	auto tail = bytes({update(SIG, PF, 7)}, 10);
	auto broken = update(0x50654, 1, 3);
	broken[13] ^= 1;
	auto bad_sum = bytes({update(SIG, PF, 7), broken});
	auto too_long = update(SIG, PF, 7);
	too_long[8] += 4;
	auto overrun = bytes({too_long});

	EXPECT_EQ(scan_microcode(tail.data(), tail.size(), &uci, false), nullptr);
	/* A bad update stops the scan, even one for another processor. */
	EXPECT_EQ(scan_microcode(bad_sum.data(), bad_sum.size(), &uci, false), nullptr);
	EXPECT_EQ(scan_microcode(overrun.data(), overrun.size(), &uci, false), nullptr);
}

/* The simulated processor: CPUID(1) reports the revision of the update
 * whose data address was last written to the trigger register. */
std::vector<u8> *ramdisk;
u32 base_rev;

bool cpuid_hook(unsigned int leaf, unsigned int, unsigned int[4])
{
	u64 addr = 0, cur = 0;

	if (leaf != 1)
		return false;
	host_msr_get(MSR_IA32_UCODE_REV, &cur);
	u32 rev = base_rev;
	if (host_msr_get(MSR_IA32_UCODE_WRITE, &addr) && addr)
		rev = ((const struct microcode_header_intel *)(addr - MC_HEADER_SIZE))->rev;
	host_msr_set(MSR_IA32_UCODE_REV, (u64)rev << 32);
	return false;
}

class EarlyLoad : public testing::Test {
protected:
	void SetUp() override
	{
		host_cpuid_clear();
		host_cpuid_set(0, 0, 0xd, 0x756e6547, 0x6c65746e, 0x49656e69);
		host_cpuid_set(1, 0, SIG, 0, 0, 0);
		host_msr_clear();
		host_msr_set(MSR_IA32_PLATFORM_ID, 1ULL << 50);
		host_msr_set(MSR_IA32_UCODE_REV, 0);
		host_msr_set(MSR_IA32_UCODE_WRITE, 0);
		host_cpuid_set_hook(cpuid_hook);
		saved_start = initrd_start;
		saved_end = initrd_end;
		ucode_patch_va = nullptr;
		early_data = {};
	}
	void TearDown() override
	{
		host_cpuid_set_hook(nullptr);
		initrd_start = saved_start;
		initrd_end = saved_end;
		ucode_patch_va = nullptr;
	}
	void use(const std::vector<u8> &file)
	{
		archive = cpio(UCODE_PATH_INTEL, file);
		initrd_start = (unsigned long)archive.data();
		initrd_end = initrd_start + archive.size();
	}
	std::vector<u8> archive;
	unsigned long saved_start, saved_end;
};

TEST_F(EarlyLoad, BootProcessorThenSavedCopyForSecondaries)
{
	use(bytes({update(SIG, PF, 0x20), update(SIG, PF, 0x30), update(SIG, 1, 0x40)}));
	base_rev = 0x10;
	EXPECT_EQ(load_ucode_intel_bsp(&early_data), UCODE_UPDATED);
	EXPECT_EQ(early_data.old_rev, 0x10u);
	EXPECT_EQ(early_data.new_rev, 0x30u);
	EXPECT_EQ(ucode_patch_va, (struct microcode_header_intel *)1UL);

	/* The copy outlives the RAM disk. */
	boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
	dis_ucode_ldr = false;
	EXPECT_EQ(save_builtin_microcode(), 0);
	ASSERT_NE(ucode_patch_va, nullptr);
	ASSERT_NE(ucode_patch_va, (struct microcode_header_intel *)1UL);
	EXPECT_EQ(ucode_patch_va->rev, 0x30u);
	EXPECT_LT((unsigned long)ucode_patch_va - initrd_start, 0UL - archive.size());
	initrd_start = initrd_end = 0;

	/* A secondary at the old revision loads the copy. */
	host_msr_set(MSR_IA32_UCODE_WRITE, 0);
	load_ucode_intel_ap();
	u64 written = 0;
	host_msr_get(MSR_IA32_UCODE_WRITE, &written);
	EXPECT_EQ(written, (u64)(unsigned long)ucode_patch_va + MC_HEADER_SIZE);
	/* One already at it is left alone. */
	host_msr_set(MSR_IA32_UCODE_WRITE, 0);
	base_rev = 0x30;
	load_ucode_intel_ap();
	host_msr_get(MSR_IA32_UCODE_WRITE, &written);
	EXPECT_EQ(written, 0u);
	kfree(ucode_patch_va);
}

TEST_F(EarlyLoad, AtTheNewestNothingHappens)
{
	use(bytes({update(SIG, PF, 0x20)}));
	base_rev = 0x20;
	EXPECT_EQ(load_ucode_intel_bsp(&early_data), UCODE_NFOUND);
	EXPECT_EQ(early_data.old_rev, 0x20u);
	EXPECT_EQ(early_data.new_rev, 0u);
	EXPECT_EQ(ucode_patch_va, nullptr);
	/* Nothing to save either. */
	EXPECT_EQ(save_builtin_microcode(), 0);
	EXPECT_EQ(ucode_patch_va, nullptr);
}

TEST_F(EarlyLoad, NoFileOrNoRamDisk)
{
	base_rev = 0x10;
	archive = cpio("kernel/x86/microcode/AuthenticAMD.bin", bytes({update(SIG, PF, 0x20)}));
	initrd_start = (unsigned long)archive.data();
	initrd_end = initrd_start + archive.size();
	EXPECT_EQ(load_ucode_intel_bsp(&early_data), UCODE_NFOUND);
	initrd_start = initrd_end = 0;
	EXPECT_EQ(find_microcode_in_initrd(UCODE_PATH_INTEL).data, nullptr);
}

/* The update did not take: the revision read back differs. */
TEST_F(EarlyLoad, RevisionNotTakenIsAnError)
{
	auto u = update(SIG, PF, 0x20);
	struct ucode_cpu_info uci = cpu_at(0x10);
	u32 cur = 0;

	base_rev = 0x10;
	host_cpuid_set_hook(nullptr);
	host_msr_set(MSR_IA32_UCODE_REV, 0x10ULL << 32);
	EXPECT_EQ(__apply_microcode(&uci, (struct microcode_header_intel *)u.data(), &cur), UCODE_ERROR);
	EXPECT_EQ(__apply_microcode(&uci, nullptr, &cur), UCODE_NFOUND);
}

TEST_F(EarlyLoad, LoaderDisabledUnderHypervisorOrFinalAmdLevel)
{
	dis_ucode_ldr = false;
	EXPECT_FALSE(microcode_loader_disabled());
	EXPECT_EQ(x86_cpuid_vendor(), (unsigned)X86_VENDOR_INTEL_UCODE);
	host_cpuid_set(1, 0, SIG, 0, 1u << 31, 0);
	EXPECT_TRUE(microcode_loader_disabled());
	EXPECT_TRUE(dis_ucode_ldr);

	dis_ucode_ldr = false;
	host_cpuid_set_hook(nullptr);
	host_cpuid_set(0, 0, 0xd, 0x68747541, 0x444d4163, 0x69746e65);
	host_cpuid_set(1, 0, 0x00a00f11, 0, 0, 0);
	EXPECT_EQ(x86_cpuid_vendor(), (unsigned)X86_VENDOR_AMD_UCODE);
	host_msr_set(MSR_IA32_UCODE_REV, 0x010000ae);
	EXPECT_FALSE(microcode_loader_disabled());
	host_msr_set(MSR_IA32_UCODE_REV, 0x010000af);
	EXPECT_TRUE(microcode_loader_disabled());
	dis_ucode_ldr = false;

	host_cpuid_set(0, 0, 0xd, 0x746e6543, 0x736c7561, 0x48727561);
	EXPECT_EQ(x86_cpuid_vendor(), 0xffu);
}

} // namespace
} // namespace microcode_intel_test
