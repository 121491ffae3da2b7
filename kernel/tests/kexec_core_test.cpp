// Host tests of kexec images: the page-entry list and its indirection
// pages, staging a segment (zero fill, an offset start, pages that fall
// into a destination), the segment checks, the hole search, the load
// policy's limits and the start of an image that is not there.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <korvu/crash_reserve.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/ioport.h>
#include <korvu/kexec.h>
#include <korvu/mm.h>

namespace kexec_core_test {

namespace {

struct Move {
	unsigned long dest, src;
};

/* The list as the relocation code reads it: destination and source of
 * every page moved, the indirection pages seen, and the slot of each
 * entry in its page. */
struct Walk {
	std::vector<Move> moves;
	std::vector<unsigned long> ind_pages;
	std::vector<unsigned long> last_slot_kinds; // kind bits of slot 511 of each page
	bool done = false;
};

Walk walk(struct kimage *image)
{
	Walk w;
	kimage_entry_t *ptr = &image->head;
	unsigned long dest = 0;

	for (;;) {
		kimage_entry_t e = *ptr;

		if (!e || (e & IND_DONE)) {
			w.done = e & IND_DONE;
			return w;
		}
		if (e & IND_DESTINATION) {
			dest = e & PAGE_MASK;
		} else if (e & IND_INDIRECTION) {
			auto *page = (kimage_entry_t *)__va(e & PAGE_MASK);

			w.ind_pages.push_back(e & PAGE_MASK);
			w.last_slot_kinds.push_back(page[511] & IND_FLAGS);
			ptr = page;
			continue;
		} else if (e & IND_SOURCE) {
			w.moves.push_back({dest, e & PAGE_MASK});
			dest += PAGE_SIZE;
		}
		ptr++;
	}
}

struct ImageDeleter {
	void operator()(struct kimage *image) const { kimage_free(image); }
};

/* A default image in file mode: its segment sources are kernel buffers. */
struct kimage *file_image(std::vector<struct kexec_segment> segs)
{
	struct kimage *image = do_kimage_alloc_init();

	image->file_mode = 1;
	image->nr_segments = segs.size();
	for (size_t i = 0; i < segs.size(); i++)
		image->segment[i] = segs[i];
	return image;
}

/* The bytes the relocation code would leave at a destination page. */
const unsigned char *staged(const Walk &w, unsigned long dest)
{
	for (const Move &m : w.moves)
		if (m.dest == dest)
			return (const unsigned char *)__va(m.src);
	return nullptr;
}

} // namespace

TEST(KexecImage, FreshImage)
{
	struct kimage *image = do_kimage_alloc_init();

	ASSERT_NE(image, nullptr);
	EXPECT_EQ(image->head, 0UL);
	EXPECT_EQ(image->entry, &image->head);
	EXPECT_EQ(image->last_entry, &image->head);
	EXPECT_EQ(image->control_page, ~0UL);
	EXPECT_EQ(image->type, KEXEC_TYPE_DEFAULT);
	EXPECT_EQ(image->elfcorehdr_index, -1);
	EXPECT_FALSE(image->elfcorehdr_updated);
	// A list that is only its done entry moves nothing.
	kimage_terminate(image);
	EXPECT_EQ(image->head, IND_DONE);
	Walk w = walk(image);
	EXPECT_TRUE(w.done);
	EXPECT_TRUE(w.moves.empty());
	kimage_free(image);
}

// 1,100 entries need three indirection pages; each page's last slot holds
// only the link to the next one (or the done entry or 0), never data.
TEST(KexecImage, IndirectionPagesKeepTheirLastSlot)
{
	std::unique_ptr<struct kimage, ImageDeleter> image(do_kimage_alloc_init());
	std::vector<struct page *> pages;

	ASSERT_EQ(kimage_add_entry(image.get(), 0x100000 | IND_DESTINATION), 0);
	for (int i = 0; i < 1100; i++) {
		struct page *p = kimage_alloc_pages(GFP_KERNEL, 0);

		ASSERT_NE(p, nullptr);
		ASSERT_EQ(kimage_add_entry(image.get(), (page_to_pfn(p) << PAGE_SHIFT) | IND_SOURCE), 0);
	}
	kimage_terminate(image.get());
	EXPECT_TRUE(image->head & IND_INDIRECTION);
	Walk w = walk(image.get());
	EXPECT_TRUE(w.done);
	ASSERT_EQ(w.moves.size(), 1100U);
	EXPECT_EQ(w.moves[1099].dest, 0x100000 + 1099 * PAGE_SIZE);
	// 1,101 data entries and the done entry: 511 + 511 + 80.
	ASSERT_EQ(w.ind_pages.size(), 3U);
	EXPECT_EQ(w.last_slot_kinds[0], IND_INDIRECTION);
	EXPECT_EQ(w.last_slot_kinds[1], IND_INDIRECTION);
	EXPECT_EQ(w.last_slot_kinds[2], 0UL);
}

// Staging: a segment of no bytes is two zeroed pages; one that starts
// inside a page has its bytes at that offset and zeros around them.
TEST(KexecImage, SegmentStaging)
{
	static unsigned char src[6000];
	for (size_t i = 0; i < sizeof(src); i++)
		src[i] = (unsigned char)(i * 7 + 1);

	std::vector<struct kexec_segment> segs(2);
	segs[0].buffer = nullptr;
	segs[0].bufsz = 0;
	segs[0].mem = 0x4000000;
	segs[0].memsz = 8192;
	segs[1].buffer = src;
	segs[1].bufsz = sizeof(src);
	segs[1].mem = 0x5000100;
	segs[1].memsz = 0x3000 - 0x100;
	std::unique_ptr<struct kimage, ImageDeleter> image(file_image(segs));

	for (auto &seg : image->segment)
		if (&seg - image->segment < 2)
			ASSERT_EQ(kimage_load_segment(image.get(), &seg), 0);
	kimage_terminate(image.get());
	Walk w = walk(image.get());
	ASSERT_EQ(w.moves.size(), 5U);

	for (unsigned long d : {0x4000000UL, 0x4001000UL}) {
		const unsigned char *p = staged(w, d);

		ASSERT_NE(p, nullptr);
		for (int i = 0; i < 4096; i++)
			ASSERT_EQ(p[i], 0) << std::hex << d << " " << i;
	}
	std::vector<unsigned char> want(0x3000, 0);
	memcpy(want.data() + 0x100, src, sizeof(src));
	for (unsigned long off = 0; off < 0x3000; off += PAGE_SIZE) {
		const unsigned char *p = staged(w, 0x5000000 + off);

		ASSERT_NE(p, nullptr);
		EXPECT_EQ(memcmp(p, want.data() + off, PAGE_SIZE), 0) << std::hex << off;
	}
}

// A page the allocator hands out inside a destination is never left as
// another page's source: when that destination is already staged, its
// bytes move into the page (which is where they belong) and the old source
// stages the page asked for; otherwise the page is kept for its own
// destination. Freed pages come back first, which makes both happen.
TEST(KexecImage, StagingNeverUsesAnotherDestination)
{
	struct page *p[4];
	unsigned long addr[4];
	static unsigned char src[4][4096];
	std::vector<struct kexec_segment> segs(4);

	for (int i = 0; i < 4; i++) {
		p[i] = alloc_pages(GFP_KERNEL, 0);
		ASSERT_NE(p[i], nullptr);
		addr[i] = page_to_pfn(p[i]) << PAGE_SHIFT;
		memset(src[i], 0x41 + i, sizeof(src[i]));
		segs[i].buffer = src[i];
		segs[i].bufsz = segs[i].memsz = 4096;
		segs[i].mem = addr[i];
	}
	std::unique_ptr<struct kimage, ImageDeleter> image(file_image(segs));

	// Destination 0 is staged elsewhere while its page is in use; freed,
	// the page comes back while destination 1 is staged.
	ASSERT_EQ(kimage_load_segment(image.get(), &image->segment[0]), 0);
	__free_pages(p[0], 0);
	ASSERT_EQ(kimage_load_segment(image.get(), &image->segment[1]), 0);
	// Destination 3's page comes back while destination 2 is staged, before
	// 3 has a source: it waits for its own destination.
	__free_pages(p[3], 0);
	ASSERT_EQ(kimage_load_segment(image.get(), &image->segment[2]), 0);
	ASSERT_EQ(kimage_load_segment(image.get(), &image->segment[3]), 0);
	kimage_terminate(image.get());

	Walk w = walk(image.get());
	ASSERT_EQ(w.moves.size(), 4U);
	for (const Move &m : w.moves) {
		int d = -1;

		for (int i = 0; i < 4; i++)
			if (m.dest == addr[i])
				d = i;
		ASSERT_GE(d, 0);
		for (int i = 0; i < 4; i++)
			if (i != d)
				EXPECT_NE(m.src, addr[i]) << "destination " << d << " staged in destination " << i;
		EXPECT_EQ(memcmp(__va(m.src), src[d], PAGE_SIZE), 0) << d;
	}
	EXPECT_EQ(staged(w, addr[0]), __va(addr[0]));
	EXPECT_EQ(staged(w, addr[3]), __va(addr[3]));
	for (unsigned long ind : w.ind_pages)
		for (int i = 0; i < 4; i++)
			EXPECT_NE(ind, addr[i]);
	image.reset();
	__free_pages(p[1], 0);
	__free_pages(p[2], 0);
}

TEST(KexecImage, SegmentChecks)
{
	constexpr unsigned long M = 1UL << 20;
	struct Seg {
		unsigned long mem, memsz, bufsz;
	};
	struct Case {
		const char *what;
		std::vector<Seg> segs;
		int crash;
		int ret;
	} cases[] = {
		{"touching", {{0x1000000, 0x200000, 0}, {0x1200000, 0x200000, 0}}, 0, 0},
		{"overlapping by a page", {{0x1000000, 0x200000, 0}, {0x11ff000, 0x200000, 0}}, 0, -EINVAL},
		{"unaligned start", {{0x1000800, 0x1000, 0}}, 0, -EADDRNOTAVAIL},
		{"unaligned end", {{0x1000000, 0x800, 0}}, 0, -EADDRNOTAVAIL},
		{"wrapping", {{~0UL - 0xfff, 0x2000, 0}}, 0, -EADDRNOTAVAIL},
		{"above the limit", {{(1UL << 46) - 0x1000, 0x1000, 0}}, 0, -EADDRNOTAVAIL},
		{"more bytes than memory", {{0x1000000, 0x1000, 0x2000}}, 0, -EINVAL},
		{"more than half of RAM", {{0x1000000, (totalram_pages() / 2 + 1) * PAGE_SIZE, 0}}, 0, -EINVAL},
		{"crash, filling the region", {{64 * M, 16 * M, 0}}, 1, 0},
		{"crash, one byte beyond", {{64 * M, 16 * M + 0x1000, 0}}, 1, -EADDRNOTAVAIL},
		{"crash, below the region", {{64 * M - 0x1000, 0x2000, 0}}, 1, -EADDRNOTAVAIL},
		{"no segments", {}, 0, 0},
	};
	struct resource saved = crashk_res;
	crashk_res.start = 64 * M;
	crashk_res.end = 80 * M - 1;
	for (const Case &c : cases) {
		std::unique_ptr<struct kimage, ImageDeleter> image(do_kimage_alloc_init());

		image->type = c.crash ? KEXEC_TYPE_CRASH : KEXEC_TYPE_DEFAULT;
		image->nr_segments = c.segs.size();
		for (size_t i = 0; i < c.segs.size(); i++) {
			image->segment[i].mem = c.segs[i].mem;
			image->segment[i].memsz = c.segs[i].memsz;
			image->segment[i].bufsz = c.segs[i].bufsz;
		}
		EXPECT_EQ(sanity_check_segment_list(image.get()), c.ret) << c.what;
		image->nr_segments = 0;
	}
	crashk_res = saved;
}

TEST(KexecImage, HoleSearch)
{
	struct Case {
		const char *what;
		unsigned long res_start, res_end, flags;
		unsigned long memsz, align, min, max;
		bool top_down;
		unsigned long seg_mem, seg_memsz; // a destination already taken
		int ret;
		unsigned long mem;
	} cases[] = {
		{"bottom-up, aligned", 0x1100000, 0x7ffffff, IORES_F_SYSTEM_RAM, 0x1000, 0x200000, 0, ~0UL, false, 0, 0, 1,
		 0x1200000},
		{"bottom-up, past a destination", 0x1100000, 0x7ffffff, IORES_F_SYSTEM_RAM, 0x1000, 0x200000, 0, ~0UL,
		 false, 0x1200000, 0x1000, 1, 0x1400000},
		{"top-down", 0x1100000, 0x7ffffff, IORES_F_SYSTEM_RAM, 0x1000, 0x200000, 0, ~0UL, true, 0, 0, 1, 0x7e00000},
		{"top-down below buf_max", 0x1100000, 0x7ffffff, IORES_F_SYSTEM_RAM, 0x1000, 0x1000, 0, 0x2000fff, true, 0,
		 0, 1, 0x2000000},
		{"top-down, past a destination", 0x1100000, 0x7ffffff, IORES_F_SYSTEM_RAM, 0x1000, 0x1000, 0, 0x2000fff,
		 true, 0x2000000, 0x1000, 1, 0x1fff000},
		{"too small", 0x1000000, 0x1000fff, IORES_F_SYSTEM_RAM, 0x2000, 0x1000, 0, ~0UL, false, 0, 0, 0, 0},
		{"driver-managed", 0x1000000, 0x7ffffff, IORES_F_SYSTEM_RAM | IORES_F_SYSRAM_DRIVER_MANAGED, 0x1000,
		 0x1000, 0, ~0UL, false, 0, 0, 0, 0},
		{"ends below buf_min", 0x1000000, 0x1ffffff, IORES_F_SYSTEM_RAM, 0x1000, 0x1000, 0x2000000, ~0UL, false,
		 0, 0, 0, 0},
		{"starts above buf_max", 0x3000000, 0x3ffffff, IORES_F_SYSTEM_RAM, 0x1000, 0x1000, 0, 0x2ffffff, false,
		 0, 0, 0, 0},
		{"whole range taken", 0x1000000, 0x1001fff, IORES_F_SYSTEM_RAM, 0x1000, 0x1000, 0, ~0UL, false, 0x1000000,
		 0x2000, 0, 0},
	};
	for (const Case &c : cases) {
		std::unique_ptr<struct kimage, ImageDeleter> image(do_kimage_alloc_init());
		struct resource res = {};
		struct kexec_buf kbuf = {};

		res.start = c.res_start;
		res.end = c.res_end;
		res.flags = c.flags;
		if (c.seg_memsz) {
			image->nr_segments = 1;
			image->segment[0].mem = c.seg_mem;
			image->segment[0].memsz = c.seg_memsz;
		}
		kbuf.image = image.get();
		kbuf.memsz = c.memsz;
		kbuf.buf_align = c.align;
		kbuf.buf_min = c.min;
		kbuf.buf_max = c.max;
		kbuf.top_down = c.top_down;
		EXPECT_EQ(locate_mem_hole_callback(&res, &kbuf), c.ret) << c.what;
		if (c.ret == 1)
			EXPECT_EQ(kbuf.mem, c.mem) << c.what;
		image->nr_segments = 0;
	}
}

// Each permitted load counts down a set limit; at 0 loads are refused; the
// two limits are apart; -1 never counts.
TEST(KexecImage, LoadLimits)
{
	int reboot = load_limit_reboot.limit, panic = load_limit_panic.limit;

	load_limit_reboot.limit = 2;
	load_limit_panic.limit = -1;
	EXPECT_TRUE(kexec_load_permitted(KEXEC_TYPE_DEFAULT));
	EXPECT_EQ(load_limit_reboot.limit, 1);
	EXPECT_TRUE(kexec_load_permitted(KEXEC_TYPE_DEFAULT));
	EXPECT_FALSE(kexec_load_permitted(KEXEC_TYPE_DEFAULT));
	EXPECT_EQ(load_limit_reboot.limit, 0);
	EXPECT_TRUE(kexec_load_permitted(KEXEC_TYPE_CRASH));
	EXPECT_EQ(load_limit_panic.limit, -1);
	kexec_load_disabled = 1;
	EXPECT_FALSE(kexec_load_permitted(KEXEC_TYPE_CRASH));
	kexec_load_disabled = 0;
	load_limit_reboot.limit = reboot;
	load_limit_panic.limit = panic;
}

TEST(KexecImage, StartWithoutImageOrWhileBusy)
{
	ASSERT_EQ(kexec_image, nullptr);
	EXPECT_EQ(kernel_kexec(), -EINVAL);
	EXPECT_FALSE(kexec_in_progress);
	ASSERT_TRUE(kexec_trylock());
	EXPECT_EQ(kernel_kexec(), -EBUSY);
	kexec_unlock();
	EXPECT_EQ(kernel_kexec(), -EINVAL);
}

} // namespace kexec_core_test
