// Host tests of the file load's generic pieces: placing buffers (the
// segment limit, file mode, memory sizes and alignment, a window above
// every RAM range), loading the built-in purgatory where it was placed
// (its relocations, entry point and symbols), and the digest the
// purgatory checks (zero fill up to a segment's memory size, the crash
// header and the purgatory's own segment left out).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <crypto/sha2.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ioport.h>
#include <korvu/kexec.h>

#include <host/kexec_test.h>
#include <host/log_capture.h>
#include <uapi/korvu/module_elf.h>

namespace kexec_file_test {

namespace {

/* The test's System RAM range, for the hole search. */
constexpr unsigned long RAM_START = HostKexecRam::start, RAM_END = HostKexecRam::end;


using Image = HostKimage;

Image file_image(int type = KEXEC_TYPE_DEFAULT)
{
	Image image(do_kimage_alloc_init());

	image->file_mode = 1;
	image->type = type;
	return image;
}

/* A buffer request in the test's RAM range. */
struct kexec_buf in_ram(struct kimage *image, void *buffer, unsigned long bufsz, unsigned long memsz,
			bool top_down = true)
{
	struct kexec_buf kbuf = {};

	kbuf.image = image;
	kbuf.buffer = buffer;
	kbuf.bufsz = bufsz;
	kbuf.memsz = memsz;
	kbuf.buf_min = RAM_START;
	kbuf.buf_max = RAM_END;
	kbuf.top_down = top_down;
	return kbuf;
}

/* The purgatory loaded top-down in the test's RAM. */
Image with_purgatory(struct kexec_buf *pbuf)
{
	Image image = file_image();

	*pbuf = in_ram(image.get(), nullptr, 0, 0);
	EXPECT_EQ(kexec_load_purgatory(image.get(), pbuf), 0);
	return image;
}

unsigned long symbol_addr(struct kimage *image, const char *name)
{
	void *addr = kexec_purgatory_get_symbol_addr(image, name);

	EXPECT_FALSE(IS_ERR(addr)) << name;
	return (unsigned long)addr;
}

/* The purgatory's loaded bytes at a final address. */
const unsigned char *loaded_at(struct kimage *image, struct kexec_buf *pbuf, unsigned long addr)
{
	return (const unsigned char *)image->purgatory_info.purgatory_buf + (addr - pbuf->mem);
}

} // namespace

TEST(KexecFile, AddBuffer)
{
	HostKexecRam ram;
	char bytes[16] = "segment";

	// Memory size and alignment go up to whole pages; top-down takes the
	// highest place of the window.
	Image image = file_image();
	struct kexec_buf kbuf = in_ram(image.get(), bytes, sizeof(bytes), 0x1001);
	kbuf.buf_align = 16;
	ASSERT_EQ(kexec_add_buffer(&kbuf), 0);
	EXPECT_EQ(kbuf.memsz, 0x2000UL);
	EXPECT_EQ(kbuf.buf_align, 0x1000UL);
	EXPECT_EQ(kbuf.mem, RAM_END + 1 - 0x2000);
	ASSERT_EQ(image->nr_segments, 1UL);
	EXPECT_EQ(image->segment[0].buffer, (void *)bytes);
	EXPECT_EQ(image->segment[0].bufsz, sizeof(bytes));
	EXPECT_EQ(image->segment[0].mem, kbuf.mem);
	EXPECT_EQ(image->segment[0].memsz, 0x2000UL);

	// The next one goes below the first; bottom-up starts at the window.
	kbuf = in_ram(image.get(), bytes, sizeof(bytes), 0x1000);
	ASSERT_EQ(kexec_add_buffer(&kbuf), 0);
	EXPECT_EQ(kbuf.mem, RAM_END + 1 - 0x3000);
	kbuf = in_ram(image.get(), bytes, sizeof(bytes), 0x1000, false);
	ASSERT_EQ(kexec_add_buffer(&kbuf), 0);
	EXPECT_EQ(kbuf.mem, RAM_START);

	// A chosen address is kept as it is.
	kbuf = in_ram(image.get(), bytes, sizeof(bytes), 0x1000);
	kbuf.mem = RAM_START + 0x10000;
	ASSERT_EQ(kexec_add_buffer(&kbuf), 0);
	EXPECT_EQ(image->segment[3].mem, RAM_START + 0x10000);
}

TEST(KexecFile, AddBufferRefusals)
{
	HostKexecRam ram;
	struct Case {
		const char *what;
		bool file_mode;
		unsigned long segments, buf_min, buf_max;
		int ret;
	} cases[] = {
		{"not a file load", false, 0, RAM_START, RAM_END, -EINVAL},
		{"16 segments already", true, KEXEC_SEGMENT_MAX, RAM_START, RAM_END, -EINVAL},
		{"15 segments: room for one more", true, KEXEC_SEGMENT_MAX - 1, RAM_START, RAM_END, 0},
		{"a window above every RAM range", true, 0, 1UL << 62, ~0UL, -EADDRNOTAVAIL},
		{"a window between RAM ranges", true, 0, RAM_END + 1, RAM_END + 0x100000, -EADDRNOTAVAIL},
	};
	for (const Case &c : cases) {
		Image image = file_image();
		struct kexec_buf kbuf = in_ram(image.get(), nullptr, 0, 0x1000);

		image->file_mode = c.file_mode;
		image->nr_segments = c.segments;
		for (unsigned long i = 0; i < c.segments; i++) {
			// Out of the window's way.
			image->segment[i].mem = 0x100000 + i * 0x1000;
			image->segment[i].memsz = 0x1000;
		}
		kbuf.buf_min = c.buf_min;
		kbuf.buf_max = c.buf_max;
		EXPECT_EQ(kexec_add_buffer(&kbuf), c.ret) << c.what;
		EXPECT_EQ(image->nr_segments, c.segments + (c.ret ? 0 : 1)) << c.what;
		image->nr_segments = 0;
	}
}

// The purgatory's sections are laid out at the place found for them and
// their relocations applied there: absolute addresses and PC-relative
// displacements both name the final addresses.
TEST(KexecFile, PurgatoryRelocated)
{
	HostKexecRam ram;
	struct kexec_buf pbuf;
	Image image = with_purgatory(&pbuf);
	struct purgatory_info *pi = &image->purgatory_info;

	ASSERT_NE(pi->purgatory_buf, nullptr);
	ASSERT_EQ(image->nr_segments, 1UL);
	EXPECT_EQ(image->segment[0].mem, pbuf.mem);
	EXPECT_EQ(pbuf.mem % 4096, 0UL);
	EXPECT_GE(pbuf.mem, RAM_START);
	EXPECT_LE(pbuf.mem + pbuf.memsz - 1, RAM_END);
	// The 4 KiB stack (zero-initialised) follows the bytes, and is not
	// among them.
	EXPECT_LT(pbuf.bufsz, pbuf.memsz);
	EXPECT_EQ(symbol_addr(image.get(), "stack_end"), pbuf.mem + pbuf.memsz);

	unsigned long start = symbol_addr(image.get(), "purgatory_start");
	EXPECT_EQ(image->start, start);
	EXPECT_GE(start, pbuf.mem);
	EXPECT_LT(start, pbuf.mem + pbuf.bufsz);

	// The descriptor-table pointer holds the table's final address (a
	// 64-bit absolute relocation).
	unsigned long gdt = symbol_addr(image.get(), "purgatory_gdt"), stored;
	memcpy(&stored, loaded_at(image.get(), &pbuf, symbol_addr(image.get(), "purgatory_gdt_ptr")) + 2, 8);
	EXPECT_EQ(stored, gdt);

	// purgatory_start's first instruction, "lea stack_end(%rip), %rsp",
	// reaches the stack's end from where it now runs (PC-relative).
	const unsigned char *insn = loaded_at(image.get(), &pbuf, start);
	int32_t disp;
	ASSERT_EQ(insn[0], 0x48);
	ASSERT_EQ(insn[1], 0x8d);
	ASSERT_EQ(insn[2], 0x25);
	memcpy(&disp, insn + 3, 4);
	EXPECT_EQ(start + 7 + disp, pbuf.mem + pbuf.memsz);
}

TEST(KexecFile, PurgatorySymbols)
{
	HostKexecRam ram;
	struct kexec_buf pbuf;
	Image image = with_purgatory(&pbuf);
	unsigned char regs[136], back[136];

	for (unsigned int i = 0; i < sizeof(regs); i++)
		regs[i] = (unsigned char)(i * 7 + 1);
	ASSERT_EQ(kexec_purgatory_get_set_symbol(image.get(), "entry64_regs", regs, sizeof(regs), false), 0);
	ASSERT_EQ(kexec_purgatory_get_set_symbol(image.get(), "entry64_regs", back, sizeof(back), true), 0);
	EXPECT_EQ(memcmp(regs, back, sizeof(regs)), 0);
	EXPECT_EQ(memcmp(loaded_at(image.get(), &pbuf, symbol_addr(image.get(), "entry64_regs")), regs, sizeof(regs)),
		  0);

	struct Case {
		const char *name;
		unsigned int size;
		bool get;
		const char *message;
	} cases[] = {
		{"entry64_regs", 135, true, "kexec_file: symbol entry64_regs size mismatch: expected 136 actual 135\n"},
		{"purgatory_sha256_digest", 64, false,
		 "kexec_file: symbol purgatory_sha256_digest size mismatch: expected 32 actual 64\n"},
		{"stack_end", 0, true, "kexec_file: symbol stack_end is in a bss section. Cannot get\n"},
		{"stack_end", 0, false, "kexec_file: symbol stack_end is in a bss section. Cannot set\n"},
		{"no_such_symbol", 8, true, ""},
		// Local symbols are not looked at.
		{"purgatory_stack", 4096, true, ""},
	};
	for (const Case &c : cases) {
		LogCapture log;

		EXPECT_EQ(kexec_purgatory_get_set_symbol(image.get(), c.name, back, c.size, c.get), -EINVAL) << c.name;
		EXPECT_EQ(host_log_without_times(log.text()), c.message) << c.name;
	}
	EXPECT_TRUE(IS_ERR(kexec_purgatory_get_symbol_addr(image.get(), "no_such_symbol")));
	EXPECT_TRUE(IS_ERR(kexec_purgatory_get_symbol_addr(image.get(), "purgatory_stack")));
}

// Without a place for it the purgatory is not loaded and leaves nothing.
TEST(KexecFile, PurgatoryWithoutRoom)
{
	Image image = file_image();
	struct kexec_buf pbuf = in_ram(image.get(), nullptr, 0, 0);

	pbuf.buf_min = 1UL << 62;
	pbuf.buf_max = ~0UL;
	EXPECT_EQ(kexec_load_purgatory(image.get(), &pbuf), -EADDRNOTAVAIL);
	EXPECT_EQ(image->purgatory_info.purgatory_buf, nullptr);
	EXPECT_EQ(image->purgatory_info.sechdrs, nullptr);
	EXPECT_EQ(image->nr_segments, 0UL);
}

// A segment of 8 KiB whose buffer holds 4 KiB is digested as its bytes
// and 4 KiB of zeroes; the crash header segment (rewritten in place on
// hot-plug) and the purgatory's own are neither digested nor listed.
TEST(KexecFile, Digest)
{
	HostKexecRam ram;
	struct kexec_buf pbuf;
	Image image = with_purgatory(&pbuf);
	std::vector<unsigned char> kernel(4096), header(4096, 0xee), expected(8192, 0);

	for (size_t i = 0; i < kernel.size(); i++)
		kernel[i] = expected[i] = (unsigned char)(i * 13);
	struct kexec_buf kbuf = in_ram(image.get(), header.data(), header.size(), header.size());
	ASSERT_EQ(kexec_add_buffer(&kbuf), 0);
	image->elfcorehdr_index = (int)image->nr_segments - 1;
	unsigned long header_mem = kbuf.mem;
	kbuf = in_ram(image.get(), kernel.data(), kernel.size(), 8192);
	ASSERT_EQ(kexec_add_buffer(&kbuf), 0);
	unsigned long kernel_mem = kbuf.mem;

	ASSERT_EQ(kexec_calculate_store_digests(image.get()), 0);
	struct kexec_sha_region regions[KEXEC_SHA_REGIONS];
	u8 digest[SHA256_DIGEST_SIZE], want[SHA256_DIGEST_SIZE];
	ASSERT_EQ(kexec_purgatory_get_set_symbol(image.get(), "purgatory_sha_regions", regions, sizeof(regions), true),
		  0);
	ASSERT_EQ(kexec_purgatory_get_set_symbol(image.get(), "purgatory_sha256_digest", digest, sizeof(digest), true),
		  0);
	EXPECT_EQ(regions[0].start, kernel_mem);
	EXPECT_EQ(regions[0].len, 8192UL);
	for (unsigned int i = 1; i < KEXEC_SHA_REGIONS; i++)
		EXPECT_EQ(regions[i].len, 0UL) << i;
	EXPECT_NE(regions[0].start, header_mem);
	sha256(expected.data(), (unsigned int)expected.size(), want);
	EXPECT_EQ(memcmp(digest, want, sizeof(want)), 0);

	// Rewriting the header leaves the digest as it was.
	memset(header.data(), 0x11, header.size());
	ASSERT_EQ(kexec_calculate_store_digests(image.get()), 0);
	ASSERT_EQ(kexec_purgatory_get_set_symbol(image.get(), "purgatory_sha256_digest", digest, sizeof(digest), true),
		  0);
	EXPECT_EQ(memcmp(digest, want, sizeof(want)), 0);
}

} // namespace kexec_file_test
