// The resource trees: placement and conflict rules, insertion with
// adoption, space search, region claims, RAM walkers and queries, the
// listings, range arrays and memremap.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <host/seq_read.h>

#include <arch/page.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/device.h>
#include <korvu/device/devres.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/io.h>
#include <korvu/ioport.h>
#include <korvu/range.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/user_namespace.h>

namespace resource_test {

extern "C" {
int reserve_setup(char *str);
int strict_iomem(char *str);
}

namespace {

#define RAM_BUSY (IORES_F_SYSTEM_RAM | IORES_F_BUSY)

struct resource node(resource_size_t start, resource_size_t end, const char *name = "n",
		     unsigned long flags = IORES_F_MEM)
{
	struct resource r = {};

	r.start = start;
	r.end = end;
	r.name = name;
	r.flags = flags;
	return r;
}

/* The children of r as "start-end" strings, in list order. */
std::vector<std::string> children(const struct resource *r)
{
	std::vector<std::string> out;
	char buf[64];

	for (const struct resource *c = r->child; c; c = c->sibling) {
		EXPECT_EQ(c->parent, r);
		snprintf(buf, sizeof(buf), "%llx-%llx", (unsigned long long)c->start,
			 (unsigned long long)c->end);
		out.push_back(buf);
	}
	return out;
}

using S = std::vector<std::string>;

std::string render(struct resource *root, bool admin)
{
	struct cred opener = {};

	opener.user_ns = &init_user_ns;
	opener.cap_effective.val = admin ? 1ULL << CAP_SYS_ADMIN : 0;
	return host::seq_read_text(&resource_op, root, &opener);
}

/* Empties the global memory tree between tests that use it. */
struct IomemTest : ::testing::Test {
	void SetUp() override { iomem_resource.child = nullptr; }
	void TearDown() override { iomem_resource.child = nullptr; }
};

TEST(Resource, RequestLinksInOrderOrNamesTheConflict)
{
	struct resource root = node(0, 0xffff, "root");
	struct resource a = node(0x0, 0xfff), b = node(0x2000, 0x2fff);
	struct resource mid = node(0x1000, 0x1fff), clash = node(0x1000, 0x2000);
	struct resource inverted = node(0x10, 0xf), outside = node(0xff00, 0x10000);

	ASSERT_EQ(request_resource(&root, &b), 0);
	ASSERT_EQ(request_resource(&root, &a), 0);
	EXPECT_EQ(request_resource_conflict(&root, &inverted), &root);
	EXPECT_EQ(request_resource_conflict(&root, &outside), &root);
	EXPECT_EQ(request_resource(&root, &mid), 0);
	EXPECT_EQ(request_resource_conflict(&root, &clash), &mid);
	EXPECT_EQ(children(&root), (S{"0-fff", "1000-1fff", "2000-2fff"}));
	EXPECT_EQ(lookup_resource(&root, 0x2000), &b);
	EXPECT_EQ(lookup_resource(&root, 0x2001), nullptr);

	EXPECT_EQ(release_resource(&mid), 0);
	EXPECT_EQ(mid.parent, nullptr);
	EXPECT_EQ(release_resource(&mid), -EINVAL);
	EXPECT_EQ(request_resource(&root, &clash), -EBUSY);
	EXPECT_EQ(children(&root), (S{"0-fff", "2000-2fff"}));
}

TEST(Resource, InsertAdoptsWhatItCovers)
{
	struct resource root = node(0, 0xffff, "root");
	struct resource a = node(0x1000, 0x1fff), b = node(0x2000, 0x2fff), c = node(0x4000, 0x4fff);

	request_resource(&root, &a);
	request_resource(&root, &b);
	request_resource(&root, &c);

	/* Covering a and b: both move below it. */
	struct resource window = node(0x1000, 0x2fff, "window");
	ASSERT_EQ(insert_resource(&root, &window), 0);
	EXPECT_EQ(children(&root), (S{"1000-2fff", "4000-4fff"}));
	EXPECT_EQ(children(&window), (S{"1000-1fff", "2000-2fff"}));

	/* Identical to c: becomes c's parent. */
	struct resource twin = node(0x4000, 0x4fff, "twin");
	ASSERT_EQ(insert_resource(&root, &twin), 0);
	EXPECT_EQ(c.parent, &twin);

	/* Inside a: goes down to the deepest level that holds it. */
	struct resource inner = node(0x1100, 0x11ff, "inner");
	ASSERT_EQ(insert_resource(&root, &inner), 0);
	EXPECT_EQ(inner.parent, &a);

	/* Partly over b: b is the conflict and nothing changes. */
	struct resource partial = node(0x2800, 0x37ff);
	EXPECT_EQ(insert_resource_conflict(&root, &partial), &window);
	struct resource partial2 = node(0x1800, 0x27ff);
	EXPECT_EQ(insert_resource_conflict(&window, &partial2), &a);
	EXPECT_EQ(children(&window), (S{"1000-1fff", "2000-2fff"}));

	/* Removing the window puts its children back in its place. */
	EXPECT_EQ(remove_resource(&window), 0);
	EXPECT_EQ(children(&root), (S{"1000-1fff", "2000-2fff", "4000-4fff"}));
	EXPECT_EQ(a.parent, &root);
}

TEST(Resource, ExpandToFitSwallowsConflicts)
{
	LogCapture log;
	struct resource root = node(0, 0xffff, "root");
	struct resource a = node(0x1000, 0x1fff, "a");
	struct resource grow = node(0x1800, 0x27ff, "grow");

	request_resource(&root, &a);
	insert_resource_expand_to_fit(&root, &grow);
	EXPECT_EQ(grow.start, 0x1000u);
	EXPECT_EQ(grow.end, 0x27ffu);
	EXPECT_EQ(a.parent, &grow);
	EXPECT_NE(log.text().find("resource: Expanded resource grow due to conflict with a\n"),
		  std::string::npos);
}

TEST(Resource, AdjustKeepsSiblingsAndChildrenIntact)
{
	struct resource root = node(0, 0xffff, "root");
	struct resource a = node(0x1000, 0x1fff), b = node(0x3000, 0x3fff), kid = node(0x1100, 0x11ff);

	request_resource(&root, &a);
	request_resource(&root, &b);
	request_resource(&a, &kid);

	/* One byte into b. */
	EXPECT_EQ(adjust_resource(&a, 0x1000, 0x2001), -EBUSY);
	/* Leaving a child outside. */
	EXPECT_EQ(adjust_resource(&a, 0x1200, 0x100), -EBUSY);
	/* Into the previous sibling. */
	EXPECT_EQ(adjust_resource(&b, 0x1fff, 0x100), -EBUSY);
	EXPECT_EQ(a.end, 0x1fffu);
	EXPECT_EQ(adjust_resource(&a, 0x1000, 0x2000), 0);
	EXPECT_EQ(a.end, 0x2fffu);
}

TEST(Resource, ReleaseChildrenKeepsOnlyTheirSizes)
{
	struct resource root = node(0, 0xffff, "root");
	struct resource a = node(0x1000, 0x1fff), kid = node(0x1100, 0x11ff);

	request_resource(&root, &a);
	request_resource(&a, &kid);
	release_child_resources(&root);
	EXPECT_EQ(root.child, nullptr);
	EXPECT_EQ(a.parent, nullptr);
	EXPECT_EQ(a.start, 0u);
	EXPECT_EQ(a.end, 0xfffu);
	EXPECT_EQ(kid.start, 0u);
	EXPECT_EQ(kid.end, 0xffu);
}

resource_size_t align_to_0x300(void *, const struct resource *avail, resource_size_t,
			       resource_size_t)
{
	return (avail->start + 0x2ff) / 0x300 * 0x300;
}

TEST(Resource, AllocateFindsTheFirstFittingGap)
{
	struct resource root = node(0, 0xffff, "root");
	struct resource a = node(0x0, 0xfff), b = node(0x1800, 0x1fff);

	request_resource(&root, &a);
	request_resource(&root, &b);

	/* The gap 0x1000-0x17ff is too small for 0x1000 bytes. */
	struct resource n1 = node(0, 0);
	ASSERT_EQ(allocate_resource(&root, &n1, 0x1000, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
	EXPECT_EQ(n1.start, 0x2000u);
	EXPECT_EQ(n1.end, 0x2fffu);

	/* A placement function moves the start inside the gap. */
	struct resource n2 = node(0, 0);
	ASSERT_EQ(allocate_resource(&root, &n2, 0x100, 0x1000, 0x17ff, 1, align_to_0x300, nullptr), 0);
	EXPECT_EQ(n2.start, 0x1200u);

	/* A minimum above every gap. */
	struct resource n3 = node(0, 0);
	EXPECT_EQ(allocate_resource(&root, &n3, 0x10, 0x10000, 0xffff, 1, nullptr, nullptr), -EBUSY);
	EXPECT_EQ(n3.parent, nullptr);
}

// Reallocating counts the node's own range as free space.
TEST(Resource, ReallocateGrowsInPlaceOrMoves)
{
	struct resource root = node(0, 0x3fff, "root");
	struct resource a = node(0x0, 0xfff), b = node(0x2000, 0x2fff);
	struct resource_constraint whole = {0, 0x3fff, 0x1000, nullptr, nullptr};

	request_resource(&root, &a);
	request_resource(&root, &b);

	/* a's own range plus the gap after it. */
	ASSERT_EQ(reallocate_resource(&root, &a, 0x2000, &whole), 0);
	EXPECT_EQ(a.start, 0x0u);
	EXPECT_EQ(a.end, 0x1fffu);

	/* b cannot grow in place: it moves to the free range above. */
	struct resource_constraint high = {0x3000, 0x3fff, 0x1000, nullptr, nullptr};
	ASSERT_EQ(reallocate_resource(&root, &b, 0x1000, &high), 0);
	EXPECT_EQ(b.start, 0x3000u);
	EXPECT_EQ(children(&root), (S{"0-1fff", "3000-3fff"}));
}

// Busy claims nest into the deepest window; a second claim of the same
// range fails, and only an exact release frees a claim.
TEST(Resource, RegionClaimsNestAndReleaseExactly)
{
	LogCapture log;
	struct resource window = node(0x1000, 0x1fff, "window", IORES_F_IO);

	ASSERT_EQ(request_resource(&ioport_resource, &window), 0);
	struct resource *r = request_region(0x1100, 0x10, "dev");
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->parent, &window);
	EXPECT_EQ(r->flags, (unsigned long)(IORES_F_IO | IORES_F_BUSY));
	EXPECT_EQ(request_region(0x1100, 0x10, "again"), nullptr);
	/* Sticking out of the window conflicts with the window itself. */
	EXPECT_EQ(request_region(0x1ff0, 0x20, "out"), nullptr);

	release_region(0x1100, 0x8);
	EXPECT_NE(log.text().find("resource: Trying to free nonexistent resource <"),
		  std::string::npos);
	EXPECT_EQ(window.child, r);
	release_region(0x1100, 0x10);
	EXPECT_EQ(window.child, nullptr);
	release_resource(&window);
}

// A multiplexed claim over another multiplexed claim waits for its release
// (here: another thread's), then gets the region; a plain claim over a
// multiplexed one still fails at once.
TEST(Resource, MultiplexedClaimWaitsForTheRelease)
{
	struct resource *first = request_muxed_region(0x2e, 2, "first");
	std::atomic<bool> claimed{false};

	ASSERT_NE(first, nullptr);
	EXPECT_EQ(request_region(0x2e, 2, "plain"), nullptr);
	std::thread second([&] {
		struct resource *r = request_muxed_region(0x2e, 2, "second");

		EXPECT_NE(r, nullptr);
		claimed = true;
		release_region(0x2e, 2);
	});
	/* The second claim cannot get in while the first holds the region. */
	for (int i = 0; i < 1000; i++)
		std::this_thread::yield();
	EXPECT_FALSE(claimed);
	release_region(0x2e, 2);
	second.join();
	EXPECT_TRUE(claimed);
}

TEST(Resource, ReserveOptionClaimsPortsOrMemory)
{
	char opt[] = "0x3f8,8,0x100000000,0x1000";

	EXPECT_EQ(reserve_setup(opt), 1);
	struct resource *io = lookup_resource(&ioport_resource, 0x3f8);
	ASSERT_NE(io, nullptr);
	EXPECT_STREQ(io->name, "reserved");
	EXPECT_EQ(io->end, 0x3ffu);
	EXPECT_EQ(io->flags, (unsigned long)(IORES_F_IO | IORES_F_BUSY));
	struct resource *mem = lookup_resource(&iomem_resource, 0x100000000ULL);
	ASSERT_NE(mem, nullptr);
	EXPECT_EQ(mem->flags, (unsigned long)(IORES_F_MEM | IORES_F_BUSY));
	/* The reserved ports are claimed. */
	EXPECT_EQ(request_region(0x3f8, 8, "serial"), nullptr);

	char relaxed[] = "relaxed";
	EXPECT_EQ(strict_iomem(relaxed), 1);
	EXPECT_EQ(strict_iomem_checks, 0);
	char strict[] = "strict";
	strict_iomem(strict);
	EXPECT_EQ(strict_iomem_checks, 1);
}

const char ram_name[] = "System RAM";
std::deque<struct resource> ram_nodes;

struct resource *add_ram(resource_size_t start, resource_size_t end)
{
	struct resource *r = &ram_nodes.emplace_back(node(start, end, ram_name, RAM_BUSY));

	EXPECT_EQ(insert_resource(&iomem_resource, r), 0);
	return r;
}

TEST_F(IomemTest, RegionIntersectsClassifiesRanges)
{
	struct resource *ram = add_ram(0x100000, 0x1fffffff);
	struct resource pci = node(0x20000000, 0x2fffffff, "PCI window");
	insert_resource(&iomem_resource, &pci);
	struct resource dev = node(0xfe000000, 0xfeffffff, "device");
	insert_resource(&iomem_resource, &dev);
	/* RAM nested in a window still counts. */
	struct resource win = node(0x40000000, 0x4fffffff, "window");
	insert_resource(&iomem_resource, &win);
	struct resource inner = node(0x40000000, 0x40ffffff, "System RAM", RAM_BUSY);
	insert_resource(&iomem_resource, &inner);

	EXPECT_EQ(region_intersects(0x200000, 0x1000, IORES_F_SYSTEM_RAM, IORES_DESC_NONE),
		  REGION_INTERSECTS);
	EXPECT_EQ(region_intersects(0xfe000000, 0x1000, IORES_F_SYSTEM_RAM, IORES_DESC_NONE),
		  REGION_DISJOINT);
	/* Half RAM, half device window. */
	EXPECT_EQ(region_intersects(0x1ffff000, 0x2000, IORES_F_SYSTEM_RAM, IORES_DESC_NONE),
		  REGION_MIXED);
	/* A part where no resource lies counts for nothing. */
	EXPECT_EQ(region_intersects(0x80000, 0x100000, IORES_F_SYSTEM_RAM, IORES_DESC_NONE),
		  REGION_INTERSECTS);
	EXPECT_EQ(region_intersects(0x40000000, 0x1000, IORES_F_SYSTEM_RAM, IORES_DESC_NONE),
		  REGION_INTERSECTS);
	EXPECT_EQ(region_intersects(0x40fff000, 0x2000, IORES_F_SYSTEM_RAM, IORES_DESC_NONE),
		  REGION_MIXED);
	EXPECT_TRUE(page_is_ram(0x200));
	EXPECT_FALSE(page_is_ram(0xfe000));
	EXPECT_EQ(release_resource(ram), 0);
}

int collect(struct resource *r, void *arg)
{
	static_cast<std::vector<std::string> *>(arg)->push_back(std::to_string(r->start) + "-" +
								std::to_string(r->end));
	return 0;
}

int collect_pages(unsigned long pfn, unsigned long nr, void *arg)
{
	static_cast<std::vector<std::string> *>(arg)->push_back(std::to_string(pfn) + "+" +
								std::to_string(nr));
	return 0;
}

TEST_F(IomemTest, WalkersClipAndSkipPartialPages)
{
	add_ram(0x1000, 0x1fff);
	add_ram(0x3000, 0x33ff); /* less than a page */
	add_ram(0x5800, 0x9fff);
	std::vector<std::string> seen;

	EXPECT_EQ(walk_system_ram_res(0x1800, 0x6000, &seen, collect), 0);
	EXPECT_EQ(seen, (S{"6144-8191", "12288-13311", "22528-24576"}));

	seen.clear();
	EXPECT_EQ(walk_system_ram_res_rev(0, 0xffff, &seen, collect), 0);
	EXPECT_EQ(seen, (S{"22528-40959", "12288-13311", "4096-8191"}));

	/* Pages: the sub-page node gives nothing, a partial first page is
	 * skipped. */
	seen.clear();
	EXPECT_EQ(walk_system_ram_range(0, 16, &seen, collect_pages), 0);
	EXPECT_EQ(seen, (S{"1+1", "6+4"}));
	EXPECT_EQ(walk_system_ram_range(0x3, 1, &seen, collect_pages), -EINVAL);

	struct resource res;
	EXPECT_EQ(find_next_iomem_res(0x1000, 0x1000, RAM_BUSY, IORES_DESC_NONE, &res), -EINVAL);
	EXPECT_EQ(find_next_iomem_res(0x6000, 0x6fff, RAM_BUSY, IORES_DESC_NONE, &res), 0);
	EXPECT_EQ(res.start, 0x6000u);
	EXPECT_EQ(res.end, 0x6fffu);
	EXPECT_EQ(find_next_iomem_res(0xa000, 0xffff, RAM_BUSY, IORES_DESC_NONE, &res), -ENODEV);
}

// Releasing the middle of a busy RAM node splits it in two; the ends move;
// the whole disappears.
TEST_F(IomemTest, ReleaseAdjustableSplitsRam)
{
	/* The node must come from the allocator so that it can be freed:
	 * claim it as a region in the empty tree. */
	struct resource *r = __request_region(&iomem_resource, 0x100000, 0x400000, ram_name,
					      IORES_F_SYSRAM);
	ASSERT_NE(r, nullptr);

	release_mem_region_adjustable(0x200000, 0x100000);
	EXPECT_EQ(children(&iomem_resource), (S{"100000-1fffff", "300000-4fffff"}));
	EXPECT_STREQ(iomem_resource.child->sibling->name, "System RAM");
	EXPECT_EQ(iomem_resource.child->sibling->flags, r->flags);

	release_mem_region_adjustable(0x100000, 0x10000);
	EXPECT_EQ(children(&iomem_resource), (S{"110000-1fffff", "300000-4fffff"}));
	release_mem_region_adjustable(0x300000, 0x200000);
	EXPECT_EQ(children(&iomem_resource), (S{"110000-1fffff"}));

	/* Merging: an adjacent claim of the same name and flags is absorbed. */
	struct resource *next = __request_region(&iomem_resource, 0x200000, 0x100000, ram_name,
						 IORES_F_SYSRAM);
	ASSERT_NE(next, nullptr);
	iomem_resource.child->flags |= IORES_F_SYSRAM_MERGEABLE;
	merge_system_ram_resource(next);
	EXPECT_EQ(children(&iomem_resource), (S{"110000-2fffff"}));
	release_mem_region_adjustable(0x110000, 0x1f0000);
	EXPECT_EQ(iomem_resource.child, nullptr);
}

TEST_F(IomemTest, ExclusiveRangesAndMappingSanity)
{
	LogCapture log;
	struct resource excl = node(0x100000, 0x1fffff, "System RAM", IORES_F_SYSTEM_RAM | IORES_F_EXCLUSIVE);
	struct resource win = node(0xf0000000, 0xf0ffffff, "window");
	insert_resource(&iomem_resource, &excl);
	insert_resource(&iomem_resource, &win);
	struct resource *claim = request_mem_region(0xf0001000, 0x1000, "driver");
	ASSERT_NE(claim, nullptr);

	EXPECT_TRUE(iomem_is_exclusive(0x100000));
	EXPECT_TRUE(iomem_is_exclusive(0xf0001800));
	EXPECT_FALSE(iomem_is_exclusive(0xf0002000));
	strict_iomem_checks = 0;
	EXPECT_FALSE(iomem_is_exclusive(0xf0001800));
	EXPECT_TRUE(iomem_is_exclusive(0x100000));
	strict_iomem_checks = 1;

	/* Mapping inside a window, or a busy claim, is fine; across the
	 * window's end it is not. */
	EXPECT_EQ(iomem_map_sanity_check(0xf0000000, 0x1000), 0);
	EXPECT_EQ(iomem_map_sanity_check(0xf0ffff00, 0x200), -1);
	EXPECT_NE(log.text().find("resource: resource sanity check: requesting [mem "),
		  std::string::npos);
	release_mem_region(0xf0001000, 0x1000);
}

TEST_F(IomemTest, FreeRegionsAreSearchedFromTheTop)
{
	struct resource base = node(0x100000000ULL, 0x1ffffffffULL, "hotplug");
	insert_resource(&iomem_resource, &base);
	struct resource *taken = request_mem_region(0x1f8000000ULL, 0x8000000, "taken");
	ASSERT_NE(taken, nullptr);

	struct resource *r = request_free_mem_region(&base, 0x100000, "device-private");
	ASSERT_FALSE(IS_ERR(r));
	/* 128 MiB aligned size, below the taken top section. */
	EXPECT_EQ(r->start, 0x1f0000000ULL);
	EXPECT_EQ(r->end, 0x1f7ffffffULL);
	EXPECT_EQ(r->desc, (unsigned long)IORES_DESC_DEVICE_PRIVATE_MEMORY);
	EXPECT_TRUE(r->flags & IORES_F_BUSY);

	struct resource *up = alloc_free_mem_region(&base, 0x1000, 0x10000000, "up");
	ASSERT_FALSE(IS_ERR(up));
	EXPECT_EQ(up->start, 0x100000000ULL);
	EXPECT_EQ(up->parent, &base);
	remove_free_mem_region(up);
	EXPECT_EQ(lookup_resource(&base, 0x100000000ULL), nullptr);
	release_mem_region(r->start, resource_size(r));
	release_mem_region(0x1f8000000ULL, 0x8000000);
	EXPECT_EQ(base.child, nullptr);
}

TEST_F(IomemTest, ReserveWithSplitFillsTheGaps)
{
	LogCapture log;
	struct resource a = node(0x2000, 0x2fff, "a"), b = node(0x5000, 0x5fff, "b");
	insert_resource(&iomem_resource, &a);
	insert_resource(&iomem_resource, &b);

	reserve_region_with_split(&iomem_resource, 0x1000, 0x6fff, "RAM buffer");
	EXPECT_EQ(children(&iomem_resource),
		  (S{"1000-1fff", "2000-2fff", "3000-4fff", "5000-5fff", "6000-6fff"}));
	for (struct resource *r = iomem_resource.child; r; r = r->sibling) {
		if (r != &a && r != &b) {
			EXPECT_STREQ(r->name, "RAM buffer");
		}
	}

	/* A range outside a small root is refused with a report. */
	struct resource small = node(0x0, 0xffff, "small");
	reserve_region_with_split(&small, 0x20000, 0x2ffff, "x");
	EXPECT_EQ(small.child, nullptr);
	EXPECT_NE(log.text().find("resource: requested range [0x20000-0x2ffff] not in root"),
		  std::string::npos);
	reserve_region_with_split(&small, 0xf000, 0x1ffff, "y");
	EXPECT_EQ(children(&small), (S{"f000-ffff"}));
	EXPECT_NE(log.text().find("resource: fixing request to [0xf000-0xffff]\n"), std::string::npos);
}

TEST_F(IomemTest, ListingIndentsAndHidesAddresses)
{
	struct resource ram = node(0x100000, 0x1fffffff, "System RAM", RAM_BUSY);
	struct resource code = node(0x1000000, 0x1ffffff, "Kernel code", RAM_BUSY);
	struct resource noname = node(0xfee00000, 0xfee00fff, nullptr);
	insert_resource(&iomem_resource, &ram);
	insert_resource(&iomem_resource, &code);
	insert_resource(&iomem_resource, &noname);

	EXPECT_EQ(render(&iomem_resource, true), "00100000-1fffffff : System RAM\n"
						 "  01000000-01ffffff : Kernel code\n"
						 "fee00000-fee00fff : <BAD>\n");
	EXPECT_EQ(render(&iomem_resource, false), "00000000-00000000 : System RAM\n"
						  "  00000000-00000000 : Kernel code\n"
						  "00000000-00000000 : <BAD>\n");

	struct resource ports = node(0, 0xffff, "PCI IO", IORES_F_IO);
	struct resource dma = node(0, 0x1f, "dma1", IORES_F_IO);
	request_resource(&ports, &dma);
	EXPECT_EQ(render(&ports, true), "0000-001f : dma1\n");
}

TEST(Range, SubtractAndSort)
{
	LogCapture log;
	struct range r[4] = {{0x1000, 0x4000}, {0x5000, 0x6000}, {0, 0}, {0x8000, 0x9000}};

	subtract_range(r, 4, 0x2000, 0x3000);
	EXPECT_EQ(r[0].start, 0x1000u);
	EXPECT_EQ(r[0].end, 0x2000u);
	EXPECT_EQ(r[2].start, 0x3000u);
	EXPECT_EQ(r[2].end, 0x4000u);
	subtract_range(r, 4, 0x4800, 0x5800); /* the front of a slot */
	EXPECT_EQ(r[1].start, 0x5800u);
	subtract_range(r, 4, 0x8800, 0xa000); /* the back of a slot */
	EXPECT_EQ(r[3].end, 0x8800u);
	subtract_range(r, 4, 0x5000, 0x7000); /* a whole slot */
	EXPECT_EQ(r[1].end, 0u);
	subtract_range(r, 4, 0x3000, 0x3000); /* empty: nothing */

	sort_range(r, 4);
	EXPECT_EQ(r[0].start, 0u);
	EXPECT_EQ(r[1].start, 0x1000u);
	EXPECT_EQ(r[2].start, 0x3000u);
	EXPECT_EQ(r[3].start, 0x8000u);

	/* Full array: the tail is lost, with a message. */
	struct range full[1] = {{0x1000, 0x4000}};
	subtract_range(full, 1, 0x2000, 0x3000);
	EXPECT_EQ(full[0].start, 0x1000u);
	EXPECT_EQ(full[0].end, 0x2000u);
	EXPECT_NE(log.text().find("subtract_range: run out of slot in ranges\n"), std::string::npos);
}

TEST_F(IomemTest, MemremapUsesTheDirectMapForRam)
{
	LogCapture log;
	add_ram(0x100000, 0x1fffffff);
	struct resource pci = node(0x20000000, 0x2fffffff, "PCI window");
	insert_resource(&iomem_resource, &pci);

	void *p = memremap(0x200000, 0x1000, MEMREMAP_WB);
	EXPECT_EQ(p, __va(0x200000));
	memunmap(p);
	EXPECT_EQ(memremap(0x200000, 0x1000, 0), nullptr);
	/* Another kind of mapping of RAM: refused, with one warning. */
	EXPECT_EQ(memremap(0x200000, 0x1000, MEMREMAP_WC), nullptr);
	EXPECT_EQ(memremap(0x300000, 0x1000, MEMREMAP_WC), nullptr);
	const std::string &text = log.text();
	size_t at = text.find("memremap attempted on ram ");
	EXPECT_NE(at, std::string::npos);
	EXPECT_EQ(text.find("memremap attempted on ram ", at + 1), std::string::npos);
	EXPECT_EQ(memremap(0x1ffff000, 0x2000, MEMREMAP_WB), nullptr);
	EXPECT_NE(text.find("memremap attempted on mixed range "), std::string::npos);
}

/* How many times "WARNING:" was printed. */
int warnings(const std::string &text)
{
	int n = 0;

	for (size_t p = 0; (p = text.find("WARNING:", p)) != std::string::npos; p++)
		n++;
	return n;
}

TEST_F(IomemTest, ManagedClaimsGoWithTheDevice)
{
	LogCapture log;
	struct device a = {}, b = {};
	device_initialize(&a);
	device_initialize(&b);
	a.init_name = "dev-a";
	add_ram(0x100000, 0x1fffffff);
	struct resource pci = node(0x20000000, 0x2fffffff, "PCI window");
	insert_resource(&iomem_resource, &pci);
	struct resource hotplug = node(0x100000000ULL, 0x1ffffffffULL, "hotplug");
	insert_resource(&iomem_resource, &hotplug);

	/* A region: the second device's claim of it fails without a record. */
	ASSERT_NE(__devm_request_region(&a, &iomem_resource, 0xf0000000, 0x1000, "a-regs"), nullptr);
	EXPECT_EQ(__devm_request_region(&b, &iomem_resource, 0xf0000000, 0x1000, "b-regs"), nullptr);
	EXPECT_EQ(devres_release_all(&b), 0);

	/* Releasing a range other than the claimed one warns twice and
	 * keeps the claim and its record. */
	__devm_release_region(&a, &iomem_resource, 0xf0000000, 0x800);
	EXPECT_NE(log.text().find("Trying to free nonexistent resource"), std::string::npos);
	EXPECT_EQ(warnings(log.text()), 1);
	EXPECT_NE(lookup_resource(&iomem_resource, 0xf0000000), nullptr);

	/* A whole record, with a child below it; a colliding one is named. */
	struct resource win = node(0xe0000000, 0xefffffff, "win"), sub = node(0xe0000000, 0xe00fffff, "sub");
	struct resource clash = node(0xe8000000, 0xf7ffffff, "clash");
	ASSERT_EQ(devm_request_resource(&a, &iomem_resource, &win), 0);
	ASSERT_EQ(request_resource(&win, &sub), 0);
	EXPECT_EQ(devm_request_resource(&b, &iomem_resource, &clash), -EBUSY);
	EXPECT_NE(log.text().find("resource collision: [mem 0xe8000000-0xf7ffffff] conflicts with win [mem "
				  "0xe0000000-0xefffffff]"),
		  std::string::npos);
	EXPECT_EQ(devres_release_all(&b), 0);

	/* Mappings: RAM through the direct map; a range that cannot be
	 * mapped is an error pointer, not null. */
	void *ram = devm_memremap(&a, 0x200000, 0x1000, MEMREMAP_WB);
	EXPECT_EQ(ram, __va(0x200000));
	void *mixed = devm_memremap(&a, 0x1ffff000, 0x2000, MEMREMAP_WB);
	EXPECT_EQ(mixed, ERR_PTR(-ENXIO));

	/* Free device memory, claimed busy under the root from the top. */
	struct resource *priv = devm_request_free_mem_region(&a, &hotplug, 0x100000);
	ASSERT_FALSE(IS_ERR(priv));
	EXPECT_EQ(priv->start, 0x1f8000000ULL);
	EXPECT_STREQ(priv->name, "dev-a");
	EXPECT_EQ(priv->desc, (unsigned long)IORES_DESC_DEVICE_PRIVATE_MEMORY);

	/* Detaching gives everything back: region, record with its subtree,
	 * mapping and free region. */
	EXPECT_EQ(devres_release_all(&a), 4);
	EXPECT_EQ(lookup_resource(&iomem_resource, 0xf0000000), nullptr);
	/* The subtree left with its record. */
	EXPECT_EQ(win.parent, nullptr);
	EXPECT_EQ(sub.parent, &win);
	EXPECT_EQ(lookup_resource(&iomem_resource, 0xe0000000), nullptr);
	EXPECT_EQ(lookup_resource(&iomem_resource, 0x1f8000000ULL), nullptr);
	EXPECT_EQ(warnings(log.text()), 1);
}

TEST_F(IomemTest, ManagedClaimsGivenBackEarlyLeaveNoRecord)
{
	LogCapture log;
	struct device a = {};
	device_initialize(&a);
	add_ram(0x100000, 0x1fffffff);
	struct resource win = node(0xe0000000, 0xefffffff, "win");

	ASSERT_EQ(devm_request_resource(&a, &iomem_resource, &win), 0);
	void *ram = devm_memremap(&a, 0x200000, 0x1000, MEMREMAP_WB);
	ASSERT_FALSE(IS_ERR(ram));
	ASSERT_NE(__devm_request_region(&a, &iomem_resource, 0xf0000000, 0x1000, "regs"), nullptr);

	devm_release_resource(&a, &win);
	EXPECT_EQ(win.parent, nullptr);
	devm_memunmap(&a, ram);
	__devm_release_region(&a, &iomem_resource, 0xf0000000, 0x1000);
	EXPECT_EQ(lookup_resource(&iomem_resource, 0xf0000000), nullptr);
	EXPECT_EQ(warnings(log.text()), 0);

	/* A second time, nothing is registered: each warns. */
	devm_release_resource(&a, &win);
	devm_memunmap(&a, ram);
	EXPECT_EQ(warnings(log.text()), 2);
	EXPECT_EQ(devres_release_all(&a), 0);
}

} // namespace

#undef RAM_BUSY

} // namespace resource_test
