// Host tests of the 64-bit boot-image loader: the header checks of the
// probe (a table of bad images, each refused with its message), the
// load's own checks (a truncated image, command lines at and past the
// room the header gives), a whole load (where the parts go, the boot
// parameters and the purgatory's registers), and the crash kernel's
// memory map around the dump header.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arch/bootparam.h>
#include <arch/e820.h>
#include <arch/kexec-bzimage64.h>
#include <arch/page.h>
#include <korvu/crash_reserve.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ioport.h>
#include <korvu/kexec.h>

#include <host/kexec_test.h>
#include <host/log_capture.h>

namespace kexec_bzimage64_test {

namespace {

constexpr unsigned long RAM_START = HostKexecRam::start, RAM_END = HostKexecRam::end;
constexpr unsigned int CMDLINE_SIZE = 2047;


/* An image the loader takes: one setup sector after the boot sector,
 * then a small protected-mode part. */
std::vector<char> good_image(size_t pm_size = 0x3000)
{
	std::vector<char> img(1024 + pm_size, 0);
	auto put = [&](size_t off, unsigned long v, size_t n) { memcpy(&img[off], &v, n); };

	put(0x1f1, 1, 1);	       // setup_sects
	put(0x1fe, 0xaa55, 2);	       // boot_flag
	put(0x200, 0xeb, 1);	       // the jump over the header,
	put(0x201, 0x26c - 0x202, 1);  // to its end
	memcpy(&img[0x202], "HdrS", 4);
	put(0x206, 0x020f, 2);	       // version
	put(0x211, 1, 1);	       // loadflags: loaded high
	put(0x230, 0x200000, 4);       // kernel_alignment
	put(0x236, 0x23, 2);	       // xloadflags: 64-bit, above 4 GiB, 5-level
	put(0x238, CMDLINE_SIZE, 4);   // cmdline_size
	put(0x258, 0x1000000, 8);      // pref_address
	put(0x260, 0x10000, 4);	       // init_size
	for (size_t i = 1024; i < img.size(); i++)
		img[i] = (char)(i * 3);
	return img;
}

using Image = HostKimage;

Image file_image()
{
	Image image(do_kimage_alloc_init());

	image->file_mode = 1;
	image->fops = &kexec_bzImage64_ops;
	return image;
}

/* The running kernel's memory map for the kexec load, for one test. */
struct KexecMap {
	struct e820_table *saved = new struct e820_table(*e820_table_kexec);

	explicit KexecMap(std::vector<struct e820_entry> entries)
	{
		e820_table_kexec->nr_entries = (u32)entries.size();
		for (size_t i = 0; i < entries.size(); i++)
			e820_table_kexec->entries[i] = entries[i];
	}
	~KexecMap()
	{
		*e820_table_kexec = *saved;
		delete saved;
	}
};

} // namespace

TEST(BzImage64, ProbeRefusesBadImages)
{
	struct Case {
		const char *what;
		size_t off;
		unsigned long value;
		size_t n;
		const char *message;
	} cases[] = {
		{"no header", 0x202, 0x12345678, 4, "kexec-bzImage64: Not a bzImage\n"},
		{"no boot flag", 0x1fe, 0x55aa, 2, "kexec-bzImage64: No x86 boot sector present\n"},
		{"protocol 2.11", 0x206, 0x020b, 2, "kexec-bzImage64: Must be at least protocol version 2.12\n"},
		{"not loaded high", 0x211, 0, 1, "kexec-bzImage64: zImage not a bzImage\n"},
		{"no 64-bit entry", 0x236, 0x22, 2, "kexec-bzImage64: Not a bzImage64. XLF_KERNEL_64 is not set.\n"},
		{"not above 4 GiB", 0x236, 0x21, 2, "kexec-bzImage64: XLF_CAN_BE_LOADED_ABOVE_4G is not set.\n"},
	};
	for (const Case &c : cases) {
		std::vector<char> img = good_image();
		LogCapture log;

		memcpy(&img[c.off], &c.value, c.n);
		EXPECT_EQ(bzImage64_probe(img.data(), img.size()), -ENOEXEC) << c.what;
		EXPECT_EQ(host_log_without_times(log.text()), c.message) << c.what;
	}

	std::vector<char> img = good_image();
	{
		LogCapture log;

		EXPECT_EQ(bzImage64_probe(img.data(), 1023), -ENOEXEC);
		EXPECT_EQ(host_log_without_times(log.text()), "kexec-bzImage64: File is too short to be a bzImage\n");
	}
	EXPECT_EQ(bzImage64_probe(img.data(), 1024), 0);
	img[0x206] = 0x0c; // protocol 2.12 is enough
	EXPECT_EQ(bzImage64_probe(img.data(), img.size()), 0);

	// Without 5-level support the image is refused only under 5-level
	// paging.
	img[0x236] = 0x03;
	EXPECT_EQ(bzImage64_probe(img.data(), img.size()), 0);
	unsigned int l5 = __pgtable_l5_enabled;
	__pgtable_l5_enabled = 1;
	{
		LogCapture log;

		EXPECT_EQ(bzImage64_probe(img.data(), img.size()), -ENOEXEC);
		EXPECT_EQ(host_log_without_times(log.text()), "kexec-bzImage64: bzImage cannot handle 5-level paging mode.\n");
	}
	img[0x236] = 0x23;
	EXPECT_EQ(bzImage64_probe(img.data(), img.size()), 0);
	__pgtable_l5_enabled = l5;
}

// The probe is the only loader's, and the default probe records it.
TEST(BzImage64, DefaultProbeChoosesTheLoader)
{
	std::vector<char> img = good_image();
	Image image(do_kimage_alloc_init());

	EXPECT_EQ(kexec_file_loaders[0], &kexec_bzImage64_ops);
	EXPECT_EQ(kexec_file_loaders[1], nullptr);
	EXPECT_EQ(kexec_image_probe_default(image.get(), img.data(), img.size()), 0);
	EXPECT_EQ(image->fops, &kexec_bzImage64_ops);
	img[0x202] = 'X';
	image->fops = nullptr;
	EXPECT_EQ(kexec_image_probe_default(image.get(), img.data(), img.size()), -ENOEXEC);
	EXPECT_EQ(image->fops, nullptr);
}

TEST(BzImage64, LoadChecks)
{
	HostKexecRam ram;
	struct Case {
		const char *what;
		unsigned int setup_sects;
		size_t kernel_len;
		unsigned long cmdline_len;
		int ret;
		const char *message;
	} cases[] = {
		// setup_sects 0 stands for 4: a real-mode part of 2,560 bytes.
		{"truncated", 0, 2559, 0, -ENOEXEC, "kexec-bzImage64: bzImage truncated\n"},
		{"command line too long", 1, 0x2000, CMDLINE_SIZE + 1, -EINVAL,
		 "kexec-bzImage64: Kernel command line too long\n"},
		{"no room for elfcorehdr=", 1, 0x2000, CMDLINE_SIZE - 29, -EINVAL,
		 "kexec-bzImage64: Appending elfcorehdr=<addr> to command line exceeds maximum allowed length\n"},
		{"just room for elfcorehdr=", 1, 0x2000, CMDLINE_SIZE - 30, 0, ""},
		{"setup_sects 0, whole", 0, 2560, 0, 0, ""},
	};
	for (const Case &c : cases) {
		std::vector<char> img = good_image();
		std::string cmdline(c.cmdline_len, 'x');
		Image image = file_image();
		LogCapture log;

		img[0x1f1] = (char)c.setup_sects;
		if (c.cmdline_len)
			cmdline.back() = '\0';
		void *ldata = bzImage64_load(image.get(), img.data(), c.kernel_len, nullptr, 0, cmdline.data(),
					     c.cmdline_len);
		EXPECT_EQ(IS_ERR(ldata) ? PTR_ERR(ldata) : 0, c.ret) << c.what;
		EXPECT_EQ(host_log_without_times(log.text()), c.message) << c.what;
		if (!IS_ERR(ldata))
			image->image_loader_data = ldata;
	}
}

TEST(BzImage64, Load)
{
	HostKexecRam ram;
	KexecMap map({{0, 0x80000000, E820_TYPE_RAM}, {RAM_START, RAM_END - RAM_START + 1, E820_TYPE_RAM}});
	std::vector<char> img = good_image(), initrd(0x1800, 'i');
	char cmdline[] = "console=ttyS0 kexec_test";
	Image image = file_image();

	void *ldata = bzImage64_load(image.get(), img.data(), img.size(), initrd.data(), initrd.size(), cmdline,
				     sizeof(cmdline));
	ASSERT_FALSE(IS_ERR(ldata));
	image->image_loader_data = ldata;

	// The purgatory, the boot parameters, the kernel, the initial RAM disk.
	ASSERT_EQ(image->nr_segments, 4UL);
	const struct kexec_segment *bp_seg = &image->segment[1], *kernel = &image->segment[2],
				   *rd = &image->segment[3];
	auto *bp = (const struct boot_params *)((struct bzimage64_data *)ldata)->bootparams_buf;
	EXPECT_EQ(bp_seg->buffer, (void *)bp);
	EXPECT_EQ(kernel->buffer, (void *)(img.data() + 1024));
	EXPECT_EQ(kernel->bufsz, img.size() - 1024);
	EXPECT_EQ(kernel->memsz, 0x10000UL);
	EXPECT_EQ(kernel->mem % 0x200000, 0UL);
	EXPECT_EQ(rd->bufsz, initrd.size());
	EXPECT_EQ(rd->memsz, 0x2000UL);
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		EXPECT_GE(image->segment[i].mem, RAM_START) << i;
		EXPECT_LE(image->segment[i].mem + image->segment[i].memsz - 1, RAM_END) << i;
	}

	// The header copied and changed as a boot loader would.
	EXPECT_EQ(memcmp(&bp->hdr.header, "HdrS", 4), 0);
	EXPECT_EQ(bp->hdr.init_size, 0x10000U);
	EXPECT_EQ(bp->hdr.type_of_loader, 0xd0);
	EXPECT_EQ(bp->hdr.loadflags, 0);
	EXPECT_STREQ((const char *)bp + 4096, cmdline);
	EXPECT_EQ(bp->hdr.cmd_line_ptr, (u32)(bp_seg->mem + 4096));
	EXPECT_EQ(bp->ext_cmd_line_ptr, (u32)((bp_seg->mem + 4096) >> 32));
	EXPECT_EQ(bp->hdr.ramdisk_image, (u32)rd->mem);
	EXPECT_EQ(bp->ext_ramdisk_image, (u32)(rd->mem >> 32));
	EXPECT_EQ(bp->hdr.ramdisk_size, initrd.size());
	EXPECT_EQ(bp->ext_ramdisk_size, 0U);
	ASSERT_EQ(bp->e820_entries, 2);
	EXPECT_EQ(bp->e820_table[1].addr, RAM_START);
	// [0, 2 GiB) gives the old memory-size fields their capped values.
	EXPECT_EQ(bp->screen_info.ext_mem_k, 0xfc00);
	EXPECT_EQ(bp->alt_mem_k, 0x1ffbffU);

	// The purgatory enters the kernel's 64-bit entry with the boot
	// parameters, on its own stack.
	struct kexec_entry64_regs regs;
	ASSERT_EQ(kexec_purgatory_get_set_symbol(image.get(), "entry64_regs", &regs, sizeof(regs), true), 0);
	EXPECT_EQ(regs.rip, kernel->mem + 0x200);
	EXPECT_EQ(regs.rsi, bp_seg->mem);
	EXPECT_EQ(regs.rbx, 0UL);
	EXPECT_EQ(regs.rsp, (unsigned long)kexec_purgatory_get_symbol_addr(image.get(), "stack_end"));
}

// The crash kernel's map ends with the crash region less the dump header:
// a remaining piece of 4,095 bytes is left out, one of 4,096 is usable
// RAM, and a header strictly inside the region (which would split it)
// does not fit the one-range list.
TEST(BzImage64, CrashMemmap)
{
	constexpr unsigned long start = 0x20000000, end = 0x20ffffff;
	struct Case {
		const char *what;
		unsigned long header, header_sz;
		int ret;
		std::vector<std::pair<unsigned long, unsigned long>> crash_entries;
	} cases[] = {
		{"4,096 bytes left", start, end + 1 - start - 4096, 0, {{end + 1 - 4096, 4096}}},
		{"4,095 bytes left", start, end + 1 - start - 4095, 0, {}},
		{"the usual", start, 917680, 0, {{start + 917680, end + 1 - start - 917680}}},
		{"inside the region", start + 0x100000, 0x1000, -ENOMEM, {}},
	};
	struct resource saved = crashk_res;

	crashk_res.start = start;
	crashk_res.end = end;
	for (const Case &c : cases) {
		auto params = std::make_unique<struct boot_params>();
		Image image = file_image();

		image->elf_load_addr = c.header;
		image->elf_headers_sz = c.header_sz;
		EXPECT_EQ(crash_setup_memmap_entries(image.get(), params.get()), c.ret) << c.what;
		std::vector<std::pair<unsigned long, unsigned long>> got;
		for (unsigned int i = 0; i < params->e820_entries; i++)
			if (params->e820_table[i].addr >= start && params->e820_table[i].addr <= end) {
				EXPECT_EQ(params->e820_table[i].type, (u32)E820_TYPE_RAM) << c.what;
				got.emplace_back((unsigned long)params->e820_table[i].addr,
						 (unsigned long)params->e820_table[i].size);
			}
		EXPECT_EQ(got, c.crash_entries) << c.what;
	}

	// A full table takes no more entries.
	auto params = std::make_unique<struct boot_params>();
	Image image = file_image();
	params->e820_entries = 128;
	image->elf_load_addr = start;
	image->elf_headers_sz = 917680;
	EXPECT_EQ(crash_setup_memmap_entries(image.get(), params.get()), 0);
	EXPECT_EQ(params->e820_entries, 128);
	crashk_res = saved;
}

} // namespace kexec_bzimage64_test
