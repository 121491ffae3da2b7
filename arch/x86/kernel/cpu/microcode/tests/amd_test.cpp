// AMD microcode from the RAM disk: the container and patch checks, the
// scan for the boot processor's patch, the cut-off and digest rules, the
// cache for secondary processors, and loading on the boot processor,
// secondaries and resume, against a simulated processor whose patch level
// follows the patch loader register.
#include <gtest/gtest.h>
#include <host/log_capture.h>
#include <host/platform.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <arch/processor.h>
#include <arch/setup.h>
#include <crypto/sha2.h>
#include <korvu/errno.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>

#include "../internal.h"
#include "initrd_cpio.h"

namespace microcode_amd_test {
using microcode_test::cpio;
namespace {

constexpr u32 ZEN3 = 0x00a00f11;	  /* family 0x19, model 1, stepping 1 */
constexpr u32 ZEN3_BASE = 0x0a001100; /* its patch ID at revision 0 */
constexpr u16 ZEN3_PROC = 0xa011;
constexpr u32 ZEN3_CUTOFF = 0x0a0011da;
constexpr u32 FAM10 = 0x00100f42; /* family 0x10, model 4, stepping 2 */
constexpr u16 FAM10_EQ = 0x1042;

struct Patch {
	u32 patch_id;
	u16 proc_id;
	u32 size = 96;
	u32 type = 1;
	u32 nb_dev_id = 0;
};

void put32(std::vector<u8> &b, u32 v)
{
	for (int i = 0; i < 4; i++)
		b.push_back((u8)(v >> (8 * i)));
}

/* The patch itself: the header, then filler that differs per patch. */
std::vector<u8> patch_bytes(const Patch &p)
{
	struct microcode_header_amd h = {};
	std::vector<u8> b(std::max<u32>(p.size, sizeof(h)), 0);

	h.data_code = 0x20240101;
	h.patch_id = p.patch_id;
	h.nb_dev_id = p.nb_dev_id;
	h.processor_rev_id = p.proc_id;
	memcpy(b.data(), &h, sizeof(h));
	for (size_t i = sizeof(h); i < b.size(); i++)
		b[i] = (u8)(p.patch_id + i);
	b.resize(p.size);
	return b;
}

std::vector<u8> section(const Patch &p)
{
	std::vector<u8> b;

	put32(b, p.type);
	put32(b, p.size);
	auto body = patch_bytes(p);
	b.insert(b.end(), body.begin(), body.end());
	return b;
}

struct Equiv {
	u32 sig;
	u16 id;
};

std::vector<u8> container(std::vector<Equiv> table, std::vector<Patch> patches)
{
	std::vector<u8> b;

	put32(b, UCODE_MAGIC);
	put32(b, 0);
	put32(b, (u32)(16 * table.size()));
	for (const auto &e : table) {
		put32(b, e.sig);
		put32(b, 0);
		put32(b, 0);
		put32(b, e.id | 0u);
	}
	for (const auto &p : patches) {
		auto s = section(p);
		b.insert(b.end(), s.begin(), s.end());
	}
	return b;
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> b;

	for (const auto &p : parts)
		b.insert(b.end(), p.begin(), p.end());
	return b;
}

/* The simulated processor: a write of a patch's address to the loader
 * makes the patch level that patch's ID, unless the processor refuses. */
bool refuse_patches;

void loader_hook(unsigned int msr, u64 value)
{
	if (msr != MSR_AMD64_PATCH_LOADER || refuse_patches || !value)
		return;
	host_msr_set(MSR_IA32_UCODE_REV, ((const struct microcode_header_amd *)(uintptr_t)value)->patch_id);
}

u32 patch_level()
{
	u64 v = 0;

	host_msr_get(MSR_IA32_UCODE_REV, &v);
	return (u32)v;
}

u64 loader_writes()
{
	u64 v = 0;

	host_msr_get(MSR_AMD64_PATCH_LOADER, &v);
	return v;
}

class Amd : public testing::Test {
protected:
	void SetUp() override
	{
		host_cpuid_clear();
		host_msr_clear();
		host_msr_set_write_hook(loader_hook);
		host_msr_set(MSR_AMD64_PATCH_LOADER, 0);
		saved_start = initrd_start;
		saved_end = initrd_end;
		sha_check = true;
		refuse_patches = false;
		digests.clear();
		phashes = nullptr;
		phashes_nr = 0;
		early_data = {};
		boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
		dis_ucode_ldr = false;
	}
	void TearDown() override
	{
		exit_amd_microcode();
		host_msr_set_write_hook(nullptr);
		initrd_start = saved_start;
		initrd_end = saved_end;
		ucode_cpu_info[0] = {};
	}
	/* The boot processor's signature and patch level. */
	void cpu(u32 sig, u32 level)
	{
		host_cpuid_set(0, 0, 0x10, 0x68747541, 0x444d4163, 0x69746e65);
		host_cpuid_set(1, 0, sig, 0, 0, 0);
		host_msr_set(MSR_IA32_UCODE_REV, level);
		bsp_cpuid_1_eax = sig;
		boot_cpu_data.x86 = (u8)x86_family(sig);
		ucode_cpu_info[0].cpu_sig.sig = sig;
	}
	void use(const std::vector<u8> &file)
	{
		archive = cpio(UCODE_PATH_AMD, file);
		initrd_start = (unsigned long)archive.data();
		initrd_end = initrd_start + archive.size();
	}
	/* Makes the digest of each patch known, sorted by ID. */
	void know(std::vector<Patch> patches)
	{
		std::sort(patches.begin(), patches.end(),
			  [](const Patch &a, const Patch &b) { return a.patch_id < b.patch_id; });
		for (const auto &p : patches) {
			struct patch_digest d = {.patch_id = p.patch_id, .sha256 = {}};
			auto b = patch_bytes(p);

			sha256(b.data(), (unsigned)b.size(), d.sha256);
			digests.push_back(d);
		}
		phashes = digests.data();
		phashes_nr = (unsigned)digests.size();
	}
	std::vector<u8> archive;
	std::vector<struct patch_digest> digests;
	unsigned long saved_start, saved_end;
};

TEST(AmdFormat, PatchIdAndSignature)
{
	EXPECT_EQ(cpuid_to_ucode_rev(ZEN3), ZEN3_BASE);
	EXPECT_EQ(ucode_rev_to_cpuid(0x0a0011d5), ZEN3);
	/* Extended model and family: family 0x1a model 0x44 stepping 0. */
	EXPECT_EQ(ucode_rev_to_cpuid(0x0b404032), 0x00b40f40u);
	EXPECT_EQ(cpuid_to_ucode_rev(0x00b40f40), 0x0b404000u);

	EXPECT_EQ(get_cutoff_revision(0x0a0011d0), ZEN3_CUTOFF);
	EXPECT_EQ(get_cutoff_revision(0x08001250), 0x8001277u);
	EXPECT_EQ(get_cutoff_revision(0x0b700031), 0xb700031u);
	EXPECT_EQ(get_cutoff_revision(0x0a0013ff), 0u);
	EXPECT_EQ(get_cutoff_revision(0), 0u);
}

struct EquivCase {
	const char *name;
	u32 sig;
	std::vector<u8> (*make)();
	bool ok;
	const char *log;
};

TEST_F(Amd, EquivalenceTable)
{
	const EquivCase cases[] = {
		{"valid", FAM10, [] { return container({{FAM10, FAM10_EQ}}, {}); }, true, nullptr},
		{"short header", FAM10, [] { return std::vector<u8>(12, 0); }, false, nullptr},
		{"bad magic", FAM10,
		 [] {
			 auto c = container({{FAM10, FAM10_EQ}}, {});
			 c[0] ^= 1;
			 return c;
		 },
		 false, nullptr},
		{"wrong table type", FAM10,
		 [] {
			 auto c = container({{FAM10, FAM10_EQ}}, {});
			 c[4] = 1;
			 return c;
		 },
		 false, nullptr},
		{"table under one entry", FAM10,
		 [] {
			 auto c = container({{FAM10, FAM10_EQ}}, {});
			 c[8] = 8;
			 return c;
		 },
		 false, nullptr},
		{"table past the end", FAM10,
		 [] {
			 auto c = container({{FAM10, FAM10_EQ}}, {});
			 c[8] = 32;
			 return c;
		 },
		 false, nullptr},
		/* Later families check only the magic. */
		{"zen wrong type", ZEN3,
		 [] {
			 auto c = container({}, {});
			 c[4] = 1;
			 c.push_back(0);
			 return c;
		 },
		 true, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		cpu(c.sig, 0);
		auto b = c.make();
		EXPECT_EQ(verify_equivalence_table(b.data(), b.size()), c.ok);
	}
}

struct PatchCase {
	const char *name;
	u32 sig, level;
	Patch patch;
	int room_cut; /* bytes taken off the section's room */
	int ret;
	const char *log;
};

TEST_F(Amd, VerifyPatch)
{
	const PatchCase cases[] = {
		{"usable", ZEN3, 0x0a0011d0, {0x0a0011d5, ZEN3_PROC}, 0, 0, nullptr},
		{"too short", ZEN3, 0, {0x0a0011d5, ZEN3_PROC, 40}, 0, -1, nullptr},
		{"truncated", ZEN3, 0, {0x0a0011d5, ZEN3_PROC}, 1, -1, nullptr},
		{"not a patch section", ZEN3, 0, {0x0a0011d5, ZEN3_PROC, 96, 2}, 0, -1, nullptr},
		{"chipset code", ZEN3, 0, {0x0a0011d5, ZEN3_PROC, 96, 1, 0x1022}, 0, -1,
		 "Patch-ID 0x0a0011d5: chipset-specific code unsupported."},
		{"other family", ZEN3, 0, {0x08001250, 0x8012}, 0, 1, nullptr},
		/* The running level at or below the cut-off, the patch above it. */
		{"across the cut-off", ZEN3, 0x0a0011d0, {0x0a0011db, ZEN3_PROC}, 0, 1, nullptr},
		{"at the cut-off", ZEN3, 0x0a0011d0, {ZEN3_CUTOFF, ZEN3_PROC}, 0, 0, nullptr},
		{"both above it", ZEN3, 0x0a0011db, {0x0a0011dc, ZEN3_PROC}, 0, 0, nullptr},
		{"family 0x10 at its limit", FAM10, 0, {0x010000db, FAM10_EQ, 2048}, 0, 0, nullptr},
		{"family 0x10 over it", FAM10, 0, {0x010000db, FAM10_EQ, 2052}, 0, -1, nullptr},
		{"family 0x14 over its limit", 0x00500f20, 0, {0x05000119, 0x5020, 1828}, 0, -1, nullptr},
		{"family 0x14 at it", 0x00500f20, 0, {0x05000119, 0x5020, 1824}, 0, 0, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		cpu(c.sig, c.level);
		auto s = section(c.patch);
		u32 psize = 0;

		EXPECT_EQ(verify_patch(s.data(), s.size() - c.room_cut, &psize), c.ret);
		if (c.ret >= 0)
			EXPECT_EQ(psize, c.patch.size);
		if (c.log)
			EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
	}
	/* Under a section header's eight bytes. */
	u8 tiny[7] = {1};
	u32 psize = 0;
	EXPECT_EQ(verify_patch(tiny, sizeof(tiny), &psize), -1);
}

TEST_F(Amd, UnknownFamilyWarns)
{
	LogCapture log;
	cpu(0x00300f10, 0); /* family 0x12 is fine; 0x13 is no family */
	auto ok = section({0x03000027, 0x3010, 64});
	u32 psize;
	EXPECT_EQ(verify_patch(ok.data(), ok.size(), &psize), 0);
	cpu(0x00400f10, 0);
	auto odd = section({0x04000001, 0x4010, 64});
	EXPECT_EQ(verify_patch(odd.data(), odd.size(), &psize), -1);
	EXPECT_NE(log.text().find("__verify_patch_size: WTF family: 0x13"), std::string::npos) << log.text();
}

TEST_F(Amd, ScanTakesLastMatchOfFirstContainerWithOne)
{
	cpu(ZEN3, 0x0a0011d0);
	/* The first container's patch is for another stepping. */
	auto file = cat({container({}, {{0x0a001250, 0xa012}}),
			 container({}, {{0x0a0011d3, ZEN3_PROC}, {0x0a0011d1, ZEN3_PROC}, {0x0a001251, 0xa012}}),
			 container({}, {{0x0a0011d9, ZEN3_PROC}})});
	struct cont_desc desc = {};

	scan_containers(file.data(), file.size(), &desc);
	ASSERT_NE(desc.mc, nullptr);
	EXPECT_EQ(desc.mc->hdr.patch_id, 0x0a0011d1u);
	EXPECT_EQ(desc.psize, 96u);
	size_t first = container({}, {{0x0a001250, 0xa012}}).size();
	EXPECT_EQ(desc.data, file.data() + first);
	EXPECT_EQ(desc.size, 12 + 3 * (8 + 96u));
}

/* A patch section of 40 bytes ends its container, not the scan. */
TEST_F(Amd, ShortPatchStopsOnlyItsContainer)
{
	cpu(ZEN3, 0x0a0011d0);
	auto bad = container({}, {{0x0a0011d4, ZEN3_PROC, 40}, {0x0a0011d8, ZEN3_PROC}});
	auto file = cat({bad, container({}, {{0x0a0011d5, ZEN3_PROC}})});
	struct cont_desc desc = {};

	scan_containers(file.data(), file.size(), &desc);
	ASSERT_NE(desc.mc, nullptr);
	EXPECT_EQ(desc.mc->hdr.patch_id, 0x0a0011d5u);

	/* The patch after the short one in its container is never taken. */
	auto alone = container({}, {{0x0a0011d4, ZEN3_PROC, 40}, {0x0a0011d8, ZEN3_PROC}});
	struct cont_desc none = {};
	scan_containers(alone.data(), alone.size(), &none);
	EXPECT_EQ(none.mc, nullptr);
}

/* A later family's header is not checked for its table length: one that
 * points past the file ends the scan instead of reading beyond it. */
TEST_F(Amd, TableLengthPastTheFileEndsTheScan)
{
	cpu(ZEN3, 0);
	auto file = container({}, {{0x0a0011d5, ZEN3_PROC}});
	file[8] = 0xf0;
	file[9] = 0xff;
	std::vector<u8> exact(file.begin(), file.end());
	struct cont_desc desc = {};

	scan_containers(exact.data(), exact.size(), &desc);
	EXPECT_EQ(desc.mc, nullptr);
	EXPECT_EQ(_load_microcode_amd(exact.data(), exact.size()), -EINVAL);
}

TEST_F(Amd, OlderFamilyMatchesByEquivalenceId)
{
	cpu(FAM10, 0x010000c8);
	auto file = container({{0x00100f22, 0x1022}, {FAM10, FAM10_EQ}},
			      {{0x010000d9, 0x1022}, {0x010000db, FAM10_EQ}});
	struct cont_desc desc = {};

	scan_containers(file.data(), file.size(), &desc);
	ASSERT_NE(desc.mc, nullptr);
	EXPECT_EQ(desc.mc->hdr.patch_id, 0x010000dbu);

	/* A signature missing from the table takes nothing. */
	cpu(0x00100f43, 0x010000c8);
	struct cont_desc none = {};
	scan_containers(file.data(), file.size(), &none);
	EXPECT_EQ(none.mc, nullptr);
}

/* A Zen 3 at or below its cut-off: a patch above the cut-off is refused
 * by the scan; the one below is taken only with a matching digest. */
TEST_F(Amd, CutoffAndDigest)
{
	Patch above = {0x0a0011db, ZEN3_PROC}, below = {0x0a0011d5, ZEN3_PROC};
	auto file = container({}, {above, below});

	cpu(ZEN3, 0x0a0011d0);
	use(file);
	{
		LogCapture log;
		load_ucode_amd_bsp(&early_data, ZEN3);
		EXPECT_EQ(early_data.old_rev, 0x0a0011d0u);
		EXPECT_EQ(early_data.new_rev, 0u);
		EXPECT_EQ(loader_writes(), 0u);
		EXPECT_NE(log.text().find("microcode: No sha256 digest for patch ID: 0xa0011d5 found"), std::string::npos)
			<< log.text();
	}
	/* A digest of other bytes. */
	know({{0x0a0011d5, ZEN3_PROC, 100}});
	{
		LogCapture log;
		load_ucode_amd_bsp(&early_data, ZEN3);
		EXPECT_EQ(early_data.new_rev, 0u);
		EXPECT_NE(log.text().find("microcode: Patch 0xa0011d5 SHA256 digest mismatch!"), std::string::npos)
			<< log.text();
		EXPECT_NE(log.text().find("0x"), std::string::npos);
	}
	digests.clear();
	know({below});
	load_ucode_amd_bsp(&early_data, ZEN3);
	EXPECT_EQ(early_data.new_rev, 0x0a0011d5u);
	EXPECT_EQ(patch_level(), 0x0a0011d5u);

	/* Above the cut-off the processor checks patches itself. */
	digests.clear();
	phashes_nr = 0;
	host_msr_set(MSR_IA32_UCODE_REV, 0x0a0011db);
	auto newer = container({}, {{0x0a0011dc, ZEN3_PROC}});
	use(newer);
	load_ucode_amd_bsp(&early_data, ZEN3);
	EXPECT_EQ(early_data.new_rev, 0x0a0011dcu);
}

TEST_F(Amd, DigestRulesByFamily)
{
	Patch p = {0x0a0011d5, ZEN3_PROC};
	auto b = patch_bytes(p);

	/* Family 0x10 is not covered. */
	cpu(FAM10, 0);
	EXPECT_TRUE(verify_sha256_digest(0x010000db, 0x010000c8, b.data(), (unsigned)b.size()));
	/* Family 0x1a model 0x30 is not covered; model 0x44 is. */
	cpu(0x00b30f00, 0);
	EXPECT_TRUE(verify_sha256_digest(0x0b300000, 0x0b300001, b.data(), (unsigned)b.size()));
	cpu(0x00b40f40, 0);
	EXPECT_FALSE(verify_sha256_digest(0x0b404032, 0x0b404031, b.data(), (unsigned)b.size()));
	/* No running revision: the lowest for the signature stands in. */
	cpu(ZEN3, 0);
	know({p});
	{
		LogCapture log;
		EXPECT_TRUE(verify_sha256_digest(p.patch_id, 0, b.data(), (unsigned)b.size()));
		EXPECT_NE(log.text().find("No current revision, generating the lowest one: 0xa001100"), std::string::npos)
			<< log.text();
	}
	/* A revision with no known cut-off is reported, and still checked. */
	{
		LogCapture log;
		EXPECT_TRUE(verify_sha256_digest(p.patch_id, 0x0a0013ff, b.data(), (unsigned)b.size()));
		EXPECT_NE(log.text().find("microcode: CPUID(1).EAX: 0xa00f11, current revision: 0xa0013ff"),
			  std::string::npos)
			<< log.text();
		b[70] ^= 1;
		EXPECT_FALSE(verify_sha256_digest(p.patch_id, 0x0a0013ff, b.data(), (unsigned)b.size()));
		b[70] ^= 1;
	}
	/* With the check off anything passes, below the cut-off too. */
	sha_check = false;
	phashes_nr = 0;
	EXPECT_TRUE(verify_sha256_digest(p.patch_id, 0x0a0011d0, b.data(), (unsigned)b.size()));
}

TEST_F(Amd, CacheKeepsHigherRevisionPerProcessor)
{
	/* Above the cut-off, so that every patch above it may load. */
	cpu(ZEN3, 0x0a0011db);
	auto file = container({}, {{0x0a0011dc, ZEN3_PROC}, {0x0a0011de, ZEN3_PROC}, {0x0a0011dd, ZEN3_PROC},
				   {0x0a001231, 0xa012}, {0x08001250, 0x8012}});
	use(file);
	boot_cpu_data.x86 = 0x19;
	ASSERT_EQ(save_microcode_in_initrd(), 0);

	std::vector<u32> ids;
	struct ucode_patch *p;
	list_for_each_entry(p, &microcode_cache, plist)
		ids.push_back(p->patch_id);
	EXPECT_EQ(ids, (std::vector<u32>{0x0a0011de, 0x0a001231}));
	/* The cache holds copies: the RAM disk may go. */
	p = list_first_entry(&microcode_cache, struct ucode_patch, plist);
	EXPECT_EQ(p->size, 96u);
	EXPECT_EQ(memcmp(p->data, patch_bytes({0x0a0011de, ZEN3_PROC}).data(), 96), 0);
	EXPECT_EQ(p->equiv_cpu, ZEN3_PROC);

	/* A secondary at the old level takes the cached patch. */
	archive.assign(archive.size(), 0);
	host_msr_set(MSR_IA32_UCODE_REV, 0x0a0011db);
	load_ucode_amd_ap(ZEN3);
	EXPECT_EQ(patch_level(), 0x0a0011deu);
	EXPECT_EQ(ucode_cpu_info[0].cpu_sig.rev, 0x0a0011deu);
	EXPECT_EQ(boot_cpu_data.microcode, 0x0a0011deu);
	EXPECT_EQ(ucode_cpu_info[0].mc, p->data);
	/* One already at it is left alone. */
	host_msr_set(MSR_AMD64_PATCH_LOADER, 0);
	EXPECT_EQ(apply_microcode_amd(0), UCODE_OK);
	EXPECT_EQ(loader_writes(), 0u);
}

TEST_F(Amd, SaveFailsWholeOnABadPatch)
{
	cpu(ZEN3, 0x0a0011d0);
	boot_cpu_data.x86 = 0x19;
	/* No file: nothing found. */
	initrd_start = initrd_end = 0;
	EXPECT_EQ(save_microcode_in_initrd(), -EINVAL);

	auto good = container({}, {{0x0a0011d5, ZEN3_PROC}, {0x0a001231, 0xa012}});
	auto chipset = section({0x0a001232, 0xa012, 96, 1, 0x1022});
	auto file = cat({good, chipset});
	EXPECT_EQ(_load_microcode_amd(file.data(), file.size()), -EINVAL);
	EXPECT_TRUE(list_empty(&microcode_cache));

	/* The first section of a container must be a patch. */
	auto notype = container({}, {{0x0a0011d5, ZEN3_PROC, 96, 3}});
	EXPECT_EQ(_load_microcode_amd(notype.data(), notype.size()), -EINVAL);
	EXPECT_EQ(_load_microcode_amd(good.data(), good.size()), 0);
	EXPECT_FALSE(list_empty(&microcode_cache));
}

/* Family 0x10: the table is kept, and secondaries find their patch by it. */
TEST_F(Amd, OlderFamilyCacheAndFailedApply)
{
	cpu(FAM10, 0x010000c8);
	boot_cpu_data.x86 = 0x10;
	auto file = container({{FAM10, FAM10_EQ}, {0x00100f22, 0x1022}},
			      {{0x010000d9, FAM10_EQ}, {0x010000db, FAM10_EQ}, {0x010000d0, 0x1022}});
	use(file);
	ASSERT_EQ(save_microcode_in_initrd(), 0);
	ASSERT_EQ(equiv_table.num_entries, 2u);
	EXPECT_EQ(equiv_table.entry[0].installed_cpu, FAM10);

	struct ucode_patch *p = find_patch(0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->patch_id, 0x010000dbu);

	/* The processor keeps its level: the update failed. */
	refuse_patches = true;
	LogCapture log;
	EXPECT_EQ(apply_microcode_amd(0), UCODE_ERROR);
	EXPECT_NE(log.text().find("microcode: CPU0: update failed for patch_level=0x010000db"), std::string::npos)
		<< log.text();
	refuse_patches = false;

	/* Resume reapplies the newer cached patch. */
	log.clear();
	reload_ucode_amd(0);
	EXPECT_EQ(patch_level(), 0x010000dbu);
	EXPECT_NE(log.text().find("microcode: reload revision: 0x010000db"), std::string::npos) << log.text();

	/* The online step finds the cached patch at the running level. */
	struct cpu_signature sig = {};
	ucode_cpu_info[0] = {};
	EXPECT_EQ(collect_cpu_info_amd(0, &sig), 0);
	EXPECT_EQ(sig.sig, FAM10);
	EXPECT_EQ(sig.rev, 0x010000dbu);
	EXPECT_EQ(ucode_cpu_info[0].mc, p->data);
	microcode_fini_cpu_amd(0);
	EXPECT_EQ(ucode_cpu_info[0].mc, nullptr);

	/* A signature missing from the table finds nothing. */
	ucode_cpu_info[0].cpu_sig.sig = 0x00100f43;
	EXPECT_EQ(find_patch(0), nullptr);
	EXPECT_EQ(apply_microcode_amd(0), UCODE_NFOUND);
}

TEST_F(Amd, BootProcessorSkipsAnOlderPatch)
{
	cpu(ZEN3, 0x0a0011db);
	sha_check = false;
	use(container({}, {{0x0a0011d9, ZEN3_PROC}}));
	load_ucode_amd_bsp(&early_data, ZEN3);
	EXPECT_EQ(early_data.old_rev, 0x0a0011dbu);
	EXPECT_EQ(early_data.new_rev, 0u);
	EXPECT_EQ(loader_writes(), 0u);
}

TEST_F(Amd, OperationsByFamily)
{
	LogCapture log;

	boot_cpu_data.x86 = 0xf;
	EXPECT_EQ(init_amd_microcode(), nullptr);
	EXPECT_NE(log.text().find("microcode: AMD CPU family 0xf not supported"), std::string::npos) << log.text();
	boot_cpu_data.x86 = 0x19;
	const struct microcode_ops *ops = init_amd_microcode();
	ASSERT_NE(ops, nullptr);
	EXPECT_EQ(ops->apply_microcode, apply_microcode_amd);

	/* No file is ever loaded at run time. */
	force_minrev = true;
	log.clear();
	EXPECT_EQ(request_microcode_amd(0, nullptr), UCODE_NFOUND);
	EXPECT_EQ(log.text(), "");
	force_minrev = false;
	EXPECT_EQ(request_microcode_amd(0, nullptr), UCODE_NFOUND);
	EXPECT_NE(log.text().find("microcode: Missing Free firmware (non-Free firmware loading is disabled)"),
		  std::string::npos)
		<< log.text();
}

/* The option taints even when no patch loads; its warning is once per
 * boot, so the case runs in a process of its own. */
class AmdShaCheckFresh : public Amd {};

TEST_F(AmdShaCheckFresh, OffTaints)
{
	char saved[COMMAND_LINE_SIZE];

	memcpy(saved, boot_command_line, sizeof(saved));
	strcpy(boot_command_line, "console=ttyS0 microcode.amd_sha_check=off");
	cpu(ZEN3, 0x0a0011d0);
	initrd_start = initrd_end = 0;
	EXPECT_FALSE(test_taint(TAINT_CPU_OUT_OF_SPEC));
	LogCapture log;
	load_ucode_amd_bsp(&early_data, ZEN3);
	EXPECT_FALSE(sha_check);
	EXPECT_TRUE(test_taint(TAINT_CPU_OUT_OF_SPEC));
	EXPECT_EQ(early_data.new_rev, 0u);
	EXPECT_NE(log.text().find("microcode: It is a very very bad idea to disable the blobs SHA check!"),
		  std::string::npos)
		<< log.text();

	/* Any other value keeps the check. */
	sha_check = true;
	strcpy(boot_command_line, "microcode.amd_sha_check=on");
	load_ucode_amd_bsp(&early_data, ZEN3);
	EXPECT_TRUE(sha_check);
	memcpy(boot_command_line, saved, sizeof(saved));
	tainted_mask = 0;
}

} // namespace
} // namespace microcode_amd_test
