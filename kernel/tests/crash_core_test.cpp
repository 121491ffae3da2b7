// Host tests of the crash-dump core: removing ranges from a dump's memory
// list, the ELF core header built from it, the note writer, the
// vmcoreinfo text and its crash-time update through the safe copy, the
// per-processor register note, and when a crash hands over to the loaded
// crash kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arch/page.h>
#include <arch/ptrace.h>
#include <arch/sections.h>
#include <korvu/cpumask.h>
#include <korvu/crash_core.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/kexec.h>
#include <korvu/memory.h>
#include <korvu/mm.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

#include <uapi/korvu/elf.h>
#include <uapi/korvu/elfcore.h>

#include <host/kexec_host.h>

namespace crash_core_test {

namespace {

struct Range {
	unsigned long long start, end;
	bool operator==(const Range &o) const { return start == o.start && end == o.end; }
};

struct MemList {
	std::vector<unsigned char> bytes;

	MemList(unsigned int capacity, const std::vector<Range> &ranges)
	    : bytes(sizeof(struct crash_mem) + capacity * 16)
	{
		mem()->max_nr_ranges = capacity;
		for (const Range &r : ranges) {
			mem()->ranges[mem()->nr_ranges].start = r.start;
			mem()->ranges[mem()->nr_ranges].end = r.end;
			mem()->nr_ranges++;
		}
	}
	struct crash_mem *mem() { return (struct crash_mem *)bytes.data(); }
	std::vector<Range> list()
	{
		std::vector<Range> out;
		for (unsigned int i = 0; i < mem()->nr_ranges; i++)
			out.push_back({mem()->ranges[i].start, mem()->ranges[i].end});
		return out;
	}
};

struct ExcludeCase {
	const char *what;
	unsigned int capacity;
	std::vector<Range> before;
	Range cut;
	int ret;
	std::vector<Range> after;
};

} // namespace

TEST(CrashExclude, Table)
{
	const ExcludeCase cases[] = {
		{"split inside", 2, {{0, 0xffff}}, {0x1000, 0x1fff}, 0, {{0, 0xfff}, {0x2000, 0xffff}}},
		{"split without room", 1, {{0, 0xffff}}, {0x1000, 0x1fff}, -ENOMEM, {{0, 0xffff}}},
		{"touches nothing", 4, {{0, 9}, {30, 39}}, {15, 25}, 0, {{0, 9}, {30, 39}}},
		{"across two and into a gap", 4, {{0, 9}, {10, 19}, {30, 39}}, {5, 20}, 0, {{0, 4}, {30, 39}}},
		{"the low end", 2, {{10, 19}}, {5, 12}, 0, {{13, 19}}},
		{"the high end", 2, {{10, 19}}, {15, 25}, 0, {{10, 14}}},
		{"exactly one range", 3, {{0, 9}, {10, 19}, {20, 29}}, {10, 19}, 0, {{0, 9}, {20, 29}}},
		{"everything", 3, {{0, 9}, {10, 19}, {20, 29}}, {0, 100}, 0, {}},
		// A split of the first range with room left must keep the later
		// ones behind the new piece, in order.
		{"split then more", 4, {{0, 99}, {200, 299}}, {10, 19}, 0, {{0, 9}, {20, 99}, {200, 299}}},
		{"single-byte ends", 3, {{0, 2}}, {1, 1}, 0, {{0, 0}, {2, 2}}},
	};

	for (const ExcludeCase &c : cases) {
		MemList m(c.capacity, c.before);

		EXPECT_EQ(crash_exclude_mem_range(m.mem(), c.cut.start, c.cut.end), c.ret) << c.what;
		EXPECT_EQ(m.list(), c.after) << c.what;
	}
}

namespace {

/* Each case sets which processors count as possible (eight at most:
 * the crash notes are allocated for eight), so the header's note count
 * follows the case; the notes it points at are allocated before. */
class CrashHeader : public ::testing::Test {
protected:
	struct cpumask saved_possible;
	note_buf_t *saved_notes;

	void SetUp() override
	{
		saved_possible = *cpu_possible_mask;
		saved_notes = crash_notes;
		// Buffers exist for the processors possible at allocation.
		possible(8);
		crash_notes = (note_buf_t *)__alloc_percpu(sizeof(note_buf_t), 512);
		ASSERT_NE(crash_notes, nullptr);
	}
	void TearDown() override
	{
		free_percpu(crash_notes);
		crash_notes = saved_notes;
		cpumask_copy(&__cpu_possible_mask, &saved_possible);
	}
	void possible(unsigned int n)
	{
		cpumask_clear(&__cpu_possible_mask);
		for (unsigned int cpu = 0; cpu < n; cpu++)
			set_cpu_possible(cpu, true);
	}
};

} // namespace

TEST_F(CrashHeader, FourProcessorsThreeRangesAndTheKernel)
{
	MemList m(3, {{0x100000, 0x1fffff}, {0x400000, 0x4fffff}, {0x10000000, 0x1fffffff}});
	void *addr = nullptr;
	unsigned long sz = 0;

	possible(4);
	ASSERT_EQ(crash_prepare_elf64_headers(m.mem(), 1, &addr, &sz), 0);
	ASSERT_NE(addr, nullptr);
	EXPECT_EQ(sz, 4096UL); // 64 + 56 * 9 = 568, rounded up

	auto *ehdr = (const Elf64_Ehdr *)addr;
	const unsigned char ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
	EXPECT_EQ(memcmp(ehdr->e_ident, ident, 16), 0);
	EXPECT_EQ(ehdr->e_type, 4);
	EXPECT_EQ(ehdr->e_machine, 62);
	EXPECT_EQ(ehdr->e_version, 1U);
	EXPECT_EQ(ehdr->e_entry, 0UL);
	EXPECT_EQ(ehdr->e_phoff, 64UL);
	EXPECT_EQ(ehdr->e_shoff, 0UL);
	EXPECT_EQ(ehdr->e_ehsize, 64);
	EXPECT_EQ(ehdr->e_phentsize, 56);
	EXPECT_EQ(ehdr->e_phnum, 9);
	EXPECT_EQ(ehdr->e_shnum, 0);

	auto *phdr = (const Elf64_Phdr *)((const char *)addr + 64);
	for (unsigned int cpu = 0; cpu < 4; cpu++, phdr++) {
		EXPECT_EQ(phdr->p_type, (unsigned)PT_NOTE) << cpu;
		EXPECT_EQ(phdr->p_flags, 0U) << cpu;
		EXPECT_EQ(phdr->p_offset, per_cpu_ptr_to_phys(per_cpu_ptr(crash_notes, cpu))) << cpu;
		EXPECT_EQ(phdr->p_paddr, phdr->p_offset) << cpu;
		EXPECT_EQ(phdr->p_vaddr, 0UL) << cpu;
		EXPECT_EQ(phdr->p_filesz, 368UL) << cpu;
		EXPECT_EQ(phdr->p_memsz, 368UL) << cpu;
	}
	EXPECT_EQ(phdr->p_type, (unsigned)PT_NOTE);
	EXPECT_EQ(phdr->p_offset, paddr_vmcoreinfo_note());
	EXPECT_EQ(phdr->p_filesz, 0x1024UL);
	phdr++;
	EXPECT_EQ(phdr->p_type, (unsigned)PT_LOAD);
	EXPECT_EQ(phdr->p_flags, 7U);
	EXPECT_EQ(phdr->p_vaddr, (unsigned long)_text);
	EXPECT_EQ(phdr->p_paddr, __pa(_text));
	EXPECT_EQ(phdr->p_filesz, (unsigned long)(_end - _text));
	phdr++;
	for (unsigned int i = 0; i < 3; i++, phdr++) {
		EXPECT_EQ(phdr->p_type, (unsigned)PT_LOAD) << i;
		EXPECT_EQ(phdr->p_flags, 7U) << i;
		EXPECT_EQ(phdr->p_offset, m.mem()->ranges[i].start) << i;
		EXPECT_EQ(phdr->p_paddr, m.mem()->ranges[i].start) << i;
		EXPECT_EQ(phdr->p_vaddr, (unsigned long)__va(m.mem()->ranges[i].start)) << i;
		EXPECT_EQ(phdr->p_filesz, m.mem()->ranges[i].end - m.mem()->ranges[i].start + 1) << i;
		EXPECT_EQ(phdr->p_memsz, phdr->p_filesz) << i;
		EXPECT_EQ(phdr->p_align, 0UL) << i;
	}
	// The rest of the rounded buffer stays zero.
	for (const char *p = (const char *)phdr; p < (const char *)addr + sz; p++)
		ASSERT_EQ(*p, 0) << p - (const char *)addr;
	kvfree(addr);
}

// The two extra slots are counted even without the kernel's header, so
// the size steps to two pages where 64 + 56 * (cpus + ranges + 2) passes
// 4096.
TEST_F(CrashHeader, SizeCountsBothExtraSlots)
{
	struct {
		unsigned int cpus, ranges;
		int kernel;
		unsigned long size;
		unsigned int phnum;
	} cases[] = {
		{4, 3, 0, 4096, 8},
		{1, 69, 0, 4096, 71},  // 64 + 56 * 72 = 4096
		{1, 70, 0, 8192, 72},  // 64 + 56 * 73 = 4152
		{2, 69, 1, 8192, 73},
	};

	for (const auto &c : cases) {
		std::vector<Range> ranges;
		for (unsigned int i = 0; i < c.ranges; i++)
			ranges.push_back({0x100000ULL * (i + 1), 0x100000ULL * (i + 1) + 0xfff});
		MemList m(c.ranges, ranges);
		void *addr;
		unsigned long sz;

		possible(c.cpus);
		ASSERT_EQ(crash_prepare_elf64_headers(m.mem(), c.kernel, &addr, &sz), 0);
		EXPECT_EQ(sz, c.size) << c.cpus << " " << c.ranges;
		EXPECT_EQ(((const Elf64_Ehdr *)addr)->e_phnum, c.phnum) << c.cpus << " " << c.ranges;
		kvfree(addr);
	}
}

TEST(ElfNote, LayoutAndPadding)
{
	struct {
		const char *name;
		size_t desc_len;
		u32 namesz;
		size_t bytes; // header, padded name, padded description
	} cases[] = {
		{"abc", 8, 4, 12 + 4 + 8},
		{"abcd", 8, 5, 12 + 8 + 8},
		{"CORE", 336, 5, 12 + 8 + 336},
		{"VMCOREINFO", 4096, 11, 12 + 12 + 4096},
		{"x", 3, 2, 12 + 4 + 4},
	};

	for (const auto &c : cases) {
		std::vector<u32> buf(2048, 0xa5a5a5a5);
		std::vector<unsigned char> desc(c.desc_len);
		for (size_t i = 0; i < desc.size(); i++)
			desc[i] = (unsigned char)(i * 7 + 1);

		u32 *end = append_elf_note(buf.data(), c.name, 0x1234, desc.data(), desc.size());
		EXPECT_EQ((size_t)((char *)end - (char *)buf.data()), c.bytes) << c.name;
		EXPECT_EQ(buf[0], c.namesz) << c.name;
		EXPECT_EQ(buf[1], (u32)c.desc_len) << c.name;
		EXPECT_EQ(buf[2], 0x1234U) << c.name;
		const char *name = (const char *)&buf[3];
		EXPECT_STREQ(name, c.name);
		const unsigned char *d = (const unsigned char *)&buf[3] + ALIGN(c.namesz, 4);
		EXPECT_EQ(memcmp(d, desc.data(), desc.size()), 0) << c.name;
		// Padding is left as the buffer had it.
		const unsigned char *pad = (const unsigned char *)&buf[3] + c.namesz;
		for (; pad < d; pad++)
			EXPECT_EQ(*pad, 0xa5) << c.name;
		for (pad = d + desc.size(); pad < (const unsigned char *)end; pad++)
			EXPECT_EQ(*pad, 0xa5) << c.name;

		final_note(end);
		EXPECT_EQ(end[0] | end[1] | end[2], 0U) << c.name;
		EXPECT_EQ(end[3], 0xa5a5a5a5U) << c.name;
	}
}

namespace {

/* The vmcoreinfo globals, saved and restored around each test. */
class Vmcoreinfo : public ::testing::Test {
protected:
	unsigned char *saved_data;
	size_t saved_size;
	u32 *saved_note;

	void SetUp() override
	{
		saved_data = vmcoreinfo_data;
		saved_size = vmcoreinfo_size;
		saved_note = vmcoreinfo_note;
	}
	void TearDown() override
	{
		crash_update_vmcoreinfo_safecopy(nullptr);
		vmcoreinfo_data = saved_data;
		vmcoreinfo_size = saved_size;
		vmcoreinfo_note = saved_note;
	}
	static std::string text() { return std::string((const char *)vmcoreinfo_data, vmcoreinfo_size); }
	static std::string note_text()
	{
		const u32 *n = vmcoreinfo_note;
		return std::string((const char *)(n + 3) + 12, n[1]);
	}
};

} // namespace

TEST_F(Vmcoreinfo, LinesInOrderAndTheNote)
{
	ASSERT_EQ(crash_save_vmcoreinfo_init(), 0);
	std::string t = text();
	std::vector<std::string> lines;
	for (size_t at = 0; at < t.size();) {
		size_t nl = t.find('\n', at);
		ASSERT_NE(nl, std::string::npos) << "unterminated line at " << at;
		lines.push_back(t.substr(at, nl - at));
		at = nl + 1;
	}
	ASSERT_GE(lines.size(), 4U);
	EXPECT_EQ(lines[0].rfind("OSRELEASE=", 0), 0U) << lines[0];
	// The host's note section carries the bytes 1 to 20 as build-id.
	EXPECT_EQ(lines[1], "BUILD-ID=0102030405060708090a0b0c0d0e0f1011121314");
	EXPECT_EQ(lines[2], "PAGESIZE=4096");
	EXPECT_EQ(lines[3].rfind("SYMBOL(init_uts_ns)=", 0), 0U);

	// Each fixed value, and the order of the lines that have one.
	const char *fixed[] = {
		"LENGTH(mem_section)=2048",
		"NUMBER(SECTION_SIZE_BITS)=27",
		"NUMBER(MAX_PHYSMEM_BITS)=46",
		"LENGTH(zone.free_area)=11",
		"SYMBOL(prb)=",
		"LENGTH(free_area.free_list)=5",
		"NUMBER(NR_FREE_PAGES)=0",
		"NUMBER(PG_lru)=5",
		"NUMBER(PG_private)=14",
		"NUMBER(PG_swapcache)=10",
		"NUMBER(PG_swapbacked)=17",
		"NUMBER(PAGE_SLAB_MAPCOUNT_VALUE)=-184549376",
		"NUMBER(PG_hwpoison)=20",
		"NUMBER(PG_head_mask)=64",
		"NUMBER(PAGE_BUDDY_MAPCOUNT_VALUE)=-268435456",
		"NUMBER(PAGE_HUGETLB_MAPCOUNT_VALUE)=-201326592",
		"NUMBER(PAGE_OFFLINE_MAPCOUNT_VALUE)=-251658240",
		"SYMBOL(kallsyms_names)=",
		"SYMBOL(kallsyms_relative_base)=",
	};
	size_t at = 0;
	for (const char *want : fixed) {
		size_t i = at;
		while (i < lines.size() && lines[i].rfind(want, 0) != 0)
			i++;
		ASSERT_LT(i, lines.size()) << want << " missing or out of order";
		if (want[strlen(want) - 1] != '=')
			EXPECT_EQ(lines[i], want);
		at = i + 1;
	}
	EXPECT_EQ(t.find("CRASHTIME="), std::string::npos);

	// The note: "VMCOREINFO", type 0, the text, then the empty header.
	const u32 *n = vmcoreinfo_note;
	EXPECT_EQ(n[0], 11U);
	EXPECT_EQ(n[1], (u32)vmcoreinfo_size);
	EXPECT_EQ(n[2], 0U);
	EXPECT_STREQ((const char *)(n + 3), "VMCOREINFO");
	EXPECT_EQ(note_text(), t);
	const u32 *end = n + 3 + 3 + ALIGN(vmcoreinfo_size, 4) / 4;
	EXPECT_EQ(end[0] | end[1] | end[2], 0U);
}

TEST_F(Vmcoreinfo, AppendTruncatesAtAPage)
{
	std::vector<unsigned char> page(4096 + 64, 0xee);

	vmcoreinfo_data = page.data();
	vmcoreinfo_size = 0;
	// A line is cut to 79 characters.
	vmcoreinfo_append_str("%s\n", std::string(100, 'a').c_str());
	EXPECT_EQ(vmcoreinfo_size, 79U);
	for (int i = 0; i < 60; i++)
		vmcoreinfo_append_str("NUMBER(x%02d)=%060d\n", i, i);
	EXPECT_EQ(vmcoreinfo_size, 4096U);
	vmcoreinfo_append_str("more\n");
	EXPECT_EQ(vmcoreinfo_size, 4096U);
	for (size_t i = 4096; i < page.size(); i++)
		ASSERT_EQ(page[i], 0xee) << i;
}

// At crash time the text in the crash image's copy gets the time stamp;
// the page built at start-up is left as it was.
TEST_F(Vmcoreinfo, CrashTimeGoesToTheSafeCopy)
{
	std::vector<unsigned char> original(4096, 0), copy(4096, 0);
	std::vector<u32> note(VMCOREINFO_NOTE_SIZE / 4 + 1, 0);
	const char start[] = "OSRELEASE=test\n";

	memcpy(original.data(), start, sizeof(start) - 1);
	vmcoreinfo_data = original.data();
	vmcoreinfo_size = sizeof(start) - 1;
	vmcoreinfo_note = note.data();

	crash_update_vmcoreinfo_safecopy(copy.data());
	EXPECT_EQ(memcmp(copy.data(), start, sizeof(start) - 1), 0);
	crash_save_vmcoreinfo();

	EXPECT_EQ(vmcoreinfo_data, copy.data());
	EXPECT_EQ(std::string((const char *)original.data()), start);
	std::string t = note_text();
	EXPECT_EQ(t.rfind(start, 0), 0U);
	ASSERT_NE(t.find("\nCRASHTIME="), std::string::npos);
	EXPECT_EQ(t.back(), '\n');
	EXPECT_EQ(std::string((const char *)copy.data(), vmcoreinfo_size), t);
}

TEST_F(Vmcoreinfo, NoNoteNoUpdate)
{
	std::vector<unsigned char> page(4096, 0);

	vmcoreinfo_data = page.data();
	vmcoreinfo_size = 0;
	vmcoreinfo_note = nullptr;
	crash_save_vmcoreinfo();
	EXPECT_EQ(vmcoreinfo_size, 0U);
}

// A default image loads without a safe copy.
TEST_F(Vmcoreinfo, DefaultImageKeepsNoCopy)
{
	struct kimage *image = do_kimage_alloc_init();
	std::vector<unsigned char> page(4096, 0);

	ASSERT_NE(image, nullptr);
	vmcoreinfo_data = page.data();
	vmcoreinfo_size = 0;
	EXPECT_EQ(kimage_crash_copy_vmcoreinfo(image), 0);
	EXPECT_EQ(image->vmcoreinfo_data_copy, nullptr);
	vmcoreinfo_note = nullptr;
	crash_save_vmcoreinfo();
	EXPECT_EQ(vmcoreinfo_data, page.data());
	kimage_free(image);
}

TEST_F(CrashHeader, SaveCpuWritesOneCoreNote)
{
	struct pt_regs regs;
	u64 *words = (u64 *)&regs;

	possible(2);
	for (size_t i = 0; i < sizeof(regs) / 8; i++)
		words[i] = 0x1000 + i;
	memset(per_cpu_ptr(crash_notes, 0), 0x5a, sizeof(note_buf_t));

	// Out of range: nothing is written anywhere.
	crash_save_cpu(&regs, -1);
	crash_save_cpu(&regs, (int)nr_cpu_ids);
	for (size_t i = 0; i < sizeof(note_buf_t); i++)
		ASSERT_EQ(((const unsigned char *)per_cpu_ptr(crash_notes, 0))[i], 0x5a) << i;

	// The host program has per-processor memory for processor 0 only.
	crash_save_cpu(&regs, 0);
	const u32 *n = (const u32 *)per_cpu_ptr(crash_notes, 0);
	EXPECT_EQ(n[0], 5U);
	EXPECT_EQ(n[1], 336U);
	EXPECT_EQ(n[2], (u32)NT_PRSTATUS);
	EXPECT_STREQ((const char *)(n + 3), "CORE");
	// The record sits at a 4-byte boundary: read a copy.
	struct elf_prstatus st;
	memcpy(&st, (const char *)(n + 3) + 8, sizeof(st));
	EXPECT_EQ(st.pr_pid, current->pid);
	EXPECT_EQ(st.pr_ppid, 0);
	// The saved registers in their order: r15 first, ss last.
	EXPECT_EQ(st.pr_reg[0], regs.r15);
	EXPECT_EQ(st.pr_reg[10], regs.ax);
	EXPECT_EQ(st.pr_reg[15], regs.orig_ax);
	EXPECT_EQ(st.pr_reg[16], regs.ip);
	EXPECT_EQ(st.pr_reg[20], regs.ss);
	const u32 *end = (const u32 *)((const char *)(n + 3) + 8 + 336);
	EXPECT_EQ(end[0] | end[1] | end[2], 0U);
	EXPECT_EQ((const char *)(end + 3) - (const char *)n, CRASH_NOTE_BYTES);
}

TEST(CrashHandOver, WhoseDeathStartsTheCrashKernel)
{
	struct task_struct idle = {}, init = {}, other = {};
	bool saved_post = crash_kexec_post_notifiers;
	int saved_oops = panic_on_oops;

	idle.pid = 0;
	init.pid = init.tgid = 1;
	other.pid = other.tgid = 42;
	struct {
		bool post_notifiers;
		int panic_on_oops;
		struct task_struct *task;
		int want;
	} cases[] = {
		{false, 0, &idle, 1},  {false, 0, &init, 1},  {false, 0, &other, 0}, {false, 1, &other, 1},
		{true, 0, &init, 0},   {true, 1, &idle, 0},   {true, 1, &other, 0},
	};
	for (const auto &c : cases) {
		crash_kexec_post_notifiers = c.post_notifiers;
		panic_on_oops = c.panic_on_oops;
		EXPECT_EQ(kexec_should_crash(c.task), c.want)
			<< "post " << c.post_notifiers << " oops " << c.panic_on_oops << " pid " << c.task->pid;
	}
	crash_kexec_post_notifiers = saved_post;
	panic_on_oops = saved_oops;
}

// Without a crash image the hand-over gives the lock back and the panic
// goes on; with the lock held or another processor panicking it returns
// before looking at the image.
TEST(CrashHandOver, ReturnsWhenItCannotGo)
{
	struct pt_regs regs = {};

	ASSERT_EQ(kexec_crash_image, nullptr);
	EXPECT_FALSE(kexec_crash_loaded());
	__crash_kexec(&regs);
	EXPECT_EQ(atomic_read(&__kexec_lock), 0);
	crash_kexec(&regs);
	EXPECT_EQ(atomic_read(&panic_cpu), -1);
	EXPECT_EQ(atomic_read(&__kexec_lock), 0);
}

TEST(CrashHandOverDeath, StartsTheLoadedImageOnlyWhenFree)
{
	struct pt_regs regs = {};
	struct kimage *image = do_kimage_alloc_init();

	ASSERT_NE(image, nullptr);
	image->type = KEXEC_TYPE_CRASH;
	kexec_crash_image = image;
	EXPECT_TRUE(kexec_crash_loaded());

	// Held lock: a load is in progress, nothing starts.
	ASSERT_TRUE(kexec_trylock());
	__crash_kexec(&regs);
	EXPECT_EQ(atomic_read(&__kexec_lock), 1);
	kexec_unlock();

	// Another processor owns the panic.
	atomic_set(&panic_cpu, (int)raw_smp_processor_id() + 1);
	crash_kexec(&regs);
	EXPECT_EQ(atomic_read(&panic_cpu), (int)raw_smp_processor_id() + 1);
	atomic_set(&panic_cpu, -1);

	// Free to go: the crash shutdown runs (and ends the host program).
	EXPECT_DEATH(crash_kexec(&regs), "");

	kexec_crash_image = nullptr;
	kimage_free(image);
}

namespace {

struct HotplugCall {
	int hp_action;
	void *arg;
	int elfcorehdr_index;
};
std::vector<HotplugCall> hotplug_calls;

/* The platform's header rewrite, seen from the generic handler: what it
 * was asked to do. */
void record_hotplug(struct kimage *image, void *arg)
{
	hotplug_calls.push_back({image->hp_action, arg, image->elfcorehdr_index});
}

/* A loaded crash image whose segments' destination pages start with the
 * given bytes. */
class CrashHotplug : public ::testing::Test {
protected:
	struct kimage *image = nullptr;
	std::vector<struct page *> pages;

	void load(bool support, std::vector<bool> elf_magic)
	{
		image = do_kimage_alloc_init();
		ASSERT_NE(image, nullptr);
		image->type = KEXEC_TYPE_CRASH;
		image->hotplug_support = support;
		for (size_t i = 0; i < elf_magic.size(); i++) {
			struct page *p = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);

			ASSERT_NE(p, nullptr);
			pages.push_back(p);
			if (elf_magic[i])
				memcpy(page_address(p), ELFMAG, SELFMAG);
			image->segment[i].mem = page_to_phys(p);
			image->segment[i].memsz = PAGE_SIZE;
		}
		image->nr_segments = elf_magic.size();
		kexec_crash_image = image;
	}
	void SetUp() override
	{
		hotplug_calls.clear();
		host_crash_hotplug_hook = record_hotplug;
	}
	void TearDown() override
	{
		host_crash_hotplug_hook = nullptr;
		kexec_crash_image = nullptr;
		if (image)
			kimage_free(image);
		for (struct page *p : pages)
			__free_pages(p, 0);
	}
};

} // namespace

TEST_F(CrashHotplug, NoImageOrNoSupportNeverTouched)
{
	ASSERT_EQ(kexec_crash_image, nullptr);
	EXPECT_EQ(crash_check_hotplug_support(), 0);
	EXPECT_EQ(crash_cpuhp_online(1), 0);
	EXPECT_TRUE(hotplug_calls.empty());

	load(false, {true});
	EXPECT_EQ(crash_check_hotplug_support(), 0);
	EXPECT_EQ(crash_cpuhp_online(1), 0);
	EXPECT_EQ(crash_memhp_notifier(nullptr, MEM_ONLINE, nullptr), NOTIFY_OK);
	EXPECT_TRUE(hotplug_calls.empty());
	EXPECT_EQ(image->elfcorehdr_index, -1);
	EXPECT_FALSE(image->elfcorehdr_updated);
}

// The dump header is found as the last segment beginning with an ELF
// identification; each event is handed to the platform with the image's
// hot-plug action set, and the action is cleared once it returns.
TEST_F(CrashHotplug, EventsFindTheHeaderAndReachThePlatform)
{
	int data;

	load(true, {false, true, false, true, false});
	EXPECT_EQ(crash_check_hotplug_support(), 1);

	EXPECT_EQ(crash_cpuhp_online(3), 0);
	EXPECT_EQ(crash_cpuhp_offline(3), 0);
	EXPECT_EQ(crash_memhp_notifier(nullptr, MEM_ONLINE, &data), NOTIFY_OK);
	EXPECT_EQ(crash_memhp_notifier(nullptr, MEM_GOING_OFFLINE, &data), NOTIFY_OK);
	EXPECT_EQ(crash_memhp_notifier(nullptr, MEM_OFFLINE, &data), NOTIFY_OK);

	ASSERT_EQ(hotplug_calls.size(), 4U);
	const int actions[] = {KEXEC_CRASH_HP_ADD_CPU, KEXEC_CRASH_HP_REMOVE_CPU, KEXEC_CRASH_HP_ADD_MEMORY,
			       KEXEC_CRASH_HP_REMOVE_MEMORY};
	for (size_t i = 0; i < 4; i++) {
		EXPECT_EQ(hotplug_calls[i].hp_action, actions[i]) << i;
		EXPECT_EQ(hotplug_calls[i].elfcorehdr_index, 3) << i;
		EXPECT_EQ(hotplug_calls[i].arg, i < 2 ? nullptr : (void *)&data) << i;
	}
	EXPECT_TRUE(image->elfcorehdr_updated);
	EXPECT_EQ(image->hp_action, KEXEC_CRASH_HP_NONE);
}

TEST_F(CrashHotplug, NoHeaderSegment)
{
	load(true, {false, false});
	crash_cpuhp_online(1);
	EXPECT_TRUE(hotplug_calls.empty());
	EXPECT_EQ(image->elfcorehdr_index, -1);
	EXPECT_FALSE(image->elfcorehdr_updated);
}

// A load in progress holds the lock: the event is lost and the query
// answers 0.
TEST_F(CrashHotplug, BusyLockLosesTheEvent)
{
	load(true, {true});
	ASSERT_TRUE(kexec_trylock());
	EXPECT_EQ(crash_check_hotplug_support(), 0);
	crash_memhp_notifier(nullptr, MEM_ONLINE, nullptr);
	EXPECT_TRUE(hotplug_calls.empty());
	EXPECT_EQ(atomic_read(&__kexec_lock), 1);
	kexec_unlock();
	EXPECT_EQ(crash_check_hotplug_support(), 1);
	EXPECT_EQ(atomic_read(&__kexec_lock), 0);
}

} // namespace crash_core_test
