/*
 * Tests iov_iter, the cursor that copies data or hands out pages over user vectors, kernel
 * vectors, single buffers, page vectors, folio queues and xarrays. The model tests build scattered
 * memory and a flat copy of its bytes, then exercise() applies the same random steps to both and
 * compares counts and data. The other tests fix exact positions, limits, warnings and reference
 * counts for chosen inputs. Iterators point into the vectors and pages a test builds, so those
 * must outlive them. Fault windows act for their scope, which is why they sit in blocks of their
 * own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <host/user_memory.h>
#include <korvu/bvec.h>
#include <korvu/errno.h>
#include <korvu/err.h>
#include <korvu/folio_queue.h>
#include <korvu/gfp.h>
#include <korvu/kernel.h>
#include <korvu/uaccess.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/uio.h>
#include <korvu/xarray.h>

#include "folio_range.h"

namespace iov_iter_test {

namespace {

/* Page-backed memory from the page pool, freed at the end of a test. */
struct Pages {
	struct page *page;
	unsigned int order;
	// Order o gives 2^o adjacent zeroed pages. Without __GFP_COMP in extra they are separate
	// pages; with it they form one folio, which the bounds and reference checks depend on.
	Pages(unsigned int o, gfp_t extra = 0) : order(o)
	{
		page = alloc_pages(GFP_KERNEL | __GFP_ZERO | extra, o);
		EXPECT_NE(page, nullptr);
	}
	// Drops the reference taken at allocation, so a test must first give back each reference or
	// pin it took, or the pages stay allocated.
	~Pages() { __free_pages(page, order); }
	char *addr() const { return (char *)page_address(page); }
};

template <typename T> T smin(T a, T b) { return a < b ? a : b; }

/* A flat model of the iterator's bytes and its position. */
struct Model {
	std::vector<unsigned char> bytes;
	size_t pos = 0;
};

// Neighbouring bytes differ by 7 modulo 256 and the run repeats only after 256 bytes, so a copy
// shifted by a little is noticed. Seed 1 starts 131, 138, 145.
void fill_pattern(char *p, size_t n, unsigned seed)
{
	for (size_t k = 0; k < n; k++)
		p[k] = (char)((seed * 131 + k * 7) & 0xff);
}

/*
 * Random copies, advances and reverts against the flat model. source says
 * whether the iterator is read from (copy_from) or written to (copy_to);
 * in the latter case bytes written through it are checked through read().
 */
template <typename Read>
void exercise(struct iov_iter *it, Model &m, bool source, Read read, unsigned seed)
{
	// A fixed seed makes a failing step repeatable. The ASSERT macros leave just this function;
	// the calling test goes on.
	std::mt19937 rng(seed);
	const size_t total = m.bytes.size();
	for (int step = 0; step < 200; step++) {
		ASSERT_EQ(iov_iter_count(it), total - m.pos) << "step " << step;
		size_t left = total - m.pos;
		int op = rng() % 4;
		// Up to 19 bytes more than are left, so short copies and steps past the end happen too.
		size_t n = rng() % (left + 20);
		if (op == 0) {
			std::vector<unsigned char> buf(n + 1);
			size_t got;
			if (source) {
				got = copy_from_iter(buf.data(), n, it);
				ASSERT_EQ(got, smin(n, left));
				ASSERT_EQ(memcmp(buf.data(), &m.bytes[m.pos], got), 0) << "step " << step;
			} else {
				for (size_t k = 0; k < n; k++)
					buf[k] = (unsigned char)rng();
				got = copy_to_iter(buf.data(), n, it);
				ASSERT_EQ(got, smin(n, left));
				memcpy(&m.bytes[m.pos], buf.data(), got);
			}
			m.pos += got;
		} else if (op == 1) {
			// An advance beyond the end stops at the end, so the model moves by the smaller of the
			// two.
			iov_iter_advance(it, n);
			m.pos += smin(n, left);
		} else if (op == 2 && m.pos) {
			// Goes back to the start at most; an xarray or single-buffer iterator dies with a BUG
			// if reverted further. With pos 0 the last branch runs instead of this one.
			size_t back = rng() % (m.pos + 1);
			iov_iter_revert(it, back);
			m.pos -= back;
		} else {
			struct iov_iter_state st;
			iov_iter_save_state(it, &st);
			// Limited to what is left, because the revert below must undo exactly the distance
			// moved. The model stays put, and the count check of the next step shows whether the
			// iterator came back.
			size_t adv = smin(n, left);
			iov_iter_advance(it, adv);
			// Only vectors and single buffers restore a saved state.
			if (iov_iter_type(it) != ITER_FOLIOQ && iov_iter_type(it) != ITER_XARRAY)
				iov_iter_restore(it, &st);
			else
				iov_iter_revert(it, adv);
		}
	}
	if (!source)
		read(m);
}

// About a third of the lengths are 0 and the rest run from 1 to maxlen, so iterators have to step
// over empty entries at varying places.
std::vector<size_t> random_lengths(std::mt19937 &rng, int n, size_t maxlen)
{
	std::vector<size_t> lens;
	for (int k = 0; k < n; k++)
		lens.push_back(rng() % 3 == 0 ? 0 : rng() % maxlen + 1);
	return lens;
}

TEST(IovIter, KvecModel)
{
	for (unsigned seed = 1; seed <= 20; seed++) {
		std::mt19937 rng(seed);
		auto lens = random_lengths(rng, 6, 300);
		std::vector<std::vector<char>> bufs;
		std::vector<struct kvec> vec;
		Model m;
		for (size_t len : lens) {
			// The spare byte gives empty segments a real address. Growing bufs moves the inner
			// vectors but not their heap storage, so pointers already in vec stay valid.
			bufs.emplace_back(len + 1);
			fill_pattern(bufs.back().data(), len, (unsigned)bufs.size() + seed);
			vec.push_back({bufs.back().data(), len});
			m.bytes.insert(m.bytes.end(), bufs.back().begin(), bufs.back().begin() + len);
		}
		bool source = seed % 2;
		struct iov_iter it;
		iov_iter_kvec(&it, source ? ITER_SOURCE : ITER_DEST, vec.data(), vec.size(), m.bytes.size());
		exercise(&it, m, source,
			 [&](Model &mm) {
				 std::vector<unsigned char> flat;
				 for (size_t k = 0; k < lens.size(); k++)
					 flat.insert(flat.end(), bufs[k].begin(), bufs[k].begin() + lens[k]);
				 EXPECT_EQ(flat, mm.bytes);
			 },
			 seed);
	}
}

TEST(IovIter, UserVectorAndSingleBufferModel)
{
	for (unsigned seed = 1; seed <= 20; seed++) {
		std::mt19937 rng(seed);
		auto lens = random_lengths(rng, 5, 500);
		std::vector<std::vector<char>> bufs;
		std::vector<struct iovec> vec;
		Model m;
		for (size_t len : lens) {
			bufs.emplace_back(len + 1);
			fill_pattern(bufs.back().data(), len, (unsigned)bufs.size() * 3 + seed);
			vec.push_back({bufs.back().data(), len});
			m.bytes.insert(m.bytes.end(), bufs.back().begin(), bufs.back().begin() + len);
		}
		struct iov_iter it;
		iov_iter_init(&it, ITER_SOURCE, vec.data(), vec.size(), m.bytes.size());
		exercise(&it, m, true, [](Model &) {}, seed);

		std::vector<char> one(m.bytes.begin(), m.bytes.end());
		one.push_back(0);
		Model m1;
		m1.bytes = m.bytes;
		ASSERT_EQ(import_ubuf(ITER_SOURCE, one.data(), m1.bytes.size(), &it), 0);
		EXPECT_TRUE(iter_is_ubuf(&it));
		exercise(&it, m1, true, [](Model &) {}, seed + 100);
	}
}

TEST(IovIter, BvecModelAcrossPageBoundaries)
{
	Pages mem(4); // 16 pages
	for (unsigned seed = 1; seed <= 20; seed++) {
		std::mt19937 rng(seed);
		std::vector<struct bio_vec> vec;
		Model m;
		// Offset in the 16 pages where the last entry ended. It only grows, so entries cannot
		// overlap and a write through one cannot change another.
		size_t at = 0;
		for (int k = 0; k < 5; k++) {
			size_t off = rng() % 5000;
			size_t len = rng() % 3 == 0 ? 0 : rng() % 7000 + 1;
			at += off;
			if (at + len > 16 * PAGE_SIZE)
				break;
			// The entry names the page where it starts and an offset within that page, but may run
			// on into later pages: at = 5000 gives page 1, offset 904, and 7000 bytes from there
			// end in page 2.
			struct page *pg = mem.page + at / PAGE_SIZE;
			fill_pattern(mem.addr() + at, len, k + seed);
			vec.push_back({pg, (unsigned)len, (unsigned)(at % PAGE_SIZE)});
			m.bytes.insert(m.bytes.end(), mem.addr() + at, mem.addr() + at + len);
			at += len;
		}
		bool source = seed % 2;
		struct iov_iter it;
		iov_iter_bvec(&it, source ? ITER_SOURCE : ITER_DEST, vec.data(), vec.size(), m.bytes.size());
		exercise(&it, m, source,
			 [&](Model &mm) {
				 std::vector<unsigned char> flat;
				 for (auto &bv : vec) {
					 char *p = (char *)page_address(bv.bv_page) + bv.bv_offset;
					 flat.insert(flat.end(), p, p + bv.bv_len);
				 }
				 EXPECT_EQ(flat, mm.bytes);
			 },
			 seed);
	}
}

/* Two queue segments: a full one of 31 folios and a short one. */
struct FolioChain {
	// The two segments point at each other inside this object, so it must not be copied or moved.
	struct folio_queue q[2];
	std::vector<struct page *> pages;
	Model m;
	FolioChain(unsigned seed)
	{
		std::mt19937 rng(seed);
		folioq_init(&q[0]);
		folioq_init(&q[1]);
		q[0].next = &q[1];
		q[1].prev = &q[0];
		for (int k = 0; k < 34; k++) {
			unsigned order = rng() % 3 == 0 ? 1 : 0;
			// __GFP_COMP joins an order-1 pair into one folio. Slots therefore hold one page or
			// two, and a byte position cannot be worked out from the slot number alone.
			struct page *pg = alloc_pages(GFP_KERNEL | __GFP_COMP, order);
			pages.push_back(pg);
			struct folio *f = page_folio(pg);
			fill_pattern((char *)folio_address(f), folio_size(f), k + seed);
			folioq_append(k < 31 ? &q[0] : &q[1], f);
			m.bytes.insert(m.bytes.end(), (char *)folio_address(f), (char *)folio_address(f) + folio_size(f));
		}
	}
	~FolioChain()
	{
		for (auto *pg : pages)
			put_page(pg);
	}
};

TEST(IovIter, FolioQueueModelAcrossSegments)
{
	for (unsigned seed = 1; seed <= 6; seed++) {
		FolioChain c(seed);
		struct iov_iter it;
		iov_iter_folio_queue(&it, ITER_SOURCE, &c.q[0], 0, 0, c.m.bytes.size());
		exercise(&it, c.m, true, [](Model &) {}, seed);
	}
}

TEST(IovIter, FolioQueueSlot31StartsInTheNextSegment)
{
	FolioChain c(9);
	size_t first = 0;
	// Bytes held by q[0], which is also the model offset where q[1] begins.
	for (unsigned s = 0; s < 31; s++)
		first += folioq_folio_size(&c.q[0], s);
	struct iov_iter it;
	// Slot 31 is one past the last slot. The iterator accepts it as a start and has moved to q[1],
	// slot 0, once the first copy is done.
	iov_iter_folio_queue(&it, ITER_SOURCE, &c.q[0], 31, 0, c.m.bytes.size() - first);
	unsigned char b[8];
	ASSERT_EQ(copy_from_iter(b, 8, &it), 8u);
	EXPECT_EQ(memcmp(b, &c.m.bytes[first], 8), 0);
	EXPECT_EQ(it.folioq, &c.q[1]);
	EXPECT_EQ(it.folioq_slot, 0);

	// Advance across the segment boundary and back.
	struct iov_iter it2;
	iov_iter_folio_queue(&it2, ITER_SOURCE, &c.q[0], 30, 0, c.m.bytes.size() - first + folioq_folio_size(&c.q[0], 30));
	size_t adv = folioq_folio_size(&c.q[0], 30) + 100;
	iov_iter_advance(&it2, adv);
	EXPECT_EQ(it2.folioq, &c.q[1]);
	EXPECT_EQ(it2.iov_offset, 100u);
	iov_iter_revert(&it2, adv);
	EXPECT_EQ(it2.folioq, &c.q[0]);
	EXPECT_EQ(it2.folioq_slot, 30);
	EXPECT_EQ(it2.iov_offset, 0u);
}

constexpr size_t P = PAGE_SIZE;

/* Holes before and after; between file pages 2 and 16, folios of orders 0
 * to 2 end to end. */
#define MIXED_RANGE {{2, 1}, {4, 2}, {8, 0}, {9, 0}, {10, 1}, {12, 2}, {17, 0}}

// The pairs in MIXED_RANGE are page index and order: {4, 2} covers pages 4 to 7 and {12, 2} pages
// 12 to 15, while page 16 is a hole. The second case thus starts in the second page of one folio
// and ends 7 bytes into the last page of another.
TEST(IovIter, XarrayModelFromAnyStart)
{
	struct Case {
		size_t start, end;
	} cases[] = {
		{2 * P, 16 * P},	   // the whole range
		{5 * P + 123, 15 * P + 7}, // from inside an order-2 folio to inside another
		{11 * P + 1, 13 * P},	   // from the second page of an order-1 folio
	};
	unsigned seed = 1;
	for (const Case &c : cases) {
		for (bool source : {true, false}) {
			FolioRange r(MIXED_RANGE, seed);
			Model m;
			m.bytes = r.bytes(c.start, c.end - c.start);
			struct iov_iter it;
			iov_iter_xarray(&it, source ? ITER_SOURCE : ITER_DEST, &r.xa, c.start, c.end - c.start);
			EXPECT_TRUE(iov_iter_is_xarray(&it));
			exercise(&it, m, source, [&](Model &mm) { EXPECT_EQ(r.bytes(c.start, c.end - c.start), mm.bytes); },
				 seed);
			seed++;
		}
	}
}

TEST(IovIter, XarrayPassesOverAbsentAndReservedIndices)
{
	FolioRange r({{0, 0}, {2, 0}, {4, 0}});
	ASSERT_EQ(xa_reserve(&r.xa, 1, GFP_KERNEL), 0); // a zero entry
	struct iov_iter it;
	// The three pages of data are found at indices 0, 2 and 4. Gaps are skipped without using up
	// the count, so iov_offset ends as bytes copied, not as distance in the file.
	iov_iter_xarray(&it, ITER_SOURCE, &r.xa, 0, 3 * P);
	std::vector<unsigned char> out(3 * P);
	EXPECT_EQ(copy_from_iter(out.data(), 3 * P, &it), 3 * P);
	std::vector<unsigned char> want;
	for (unsigned long idx : {0, 2, 4}) {
		auto b = r.bytes(idx * P, P);
		want.insert(want.end(), b.begin(), b.end());
	}
	EXPECT_EQ(out, want);
	EXPECT_EQ(it.iov_offset, 3 * P);
}

/* A value entry or a huge-TLB folio at page 1 of three order-0 folios. */
struct XarrayStop {
	const char *name;
	// True puts a value entry in place of the folio at index 1; false leaves the folio there but
	// marks it as huge-TLB.
	bool value;
};

void PrintTo(const XarrayStop &s, std::ostream *os) { *os << s.name; }

class XarrayStopAt : public testing::TestWithParam<XarrayStop> {
protected:
	FolioRange r{{{0, 0}, {1, 0}, {2, 0}}};
	void SetUp() override
	{
		if (GetParam().value)
			xa_store(&r.xa, 1, xa_mk_value(3), GFP_KERNEL);
		else
			r.at(1)->page.page_type = (unsigned int)PGTY_hugetlb << 24;
	}
	// r is a member and is destroyed after this, so the page type is put back first and the folio
	// is an ordinary one again by then.
	void TearDown() override { r.at(1)->page.page_type = PAGE_TYPE_NONE; }
};

TEST_P(XarrayStopAt, CopiesEndThereWithAWarning)
{
	struct iov_iter it;
	// Page 0 supplies P - 100 = 3996 bytes and page 1 stops the copy, so of the 3P - 100 bytes 2P
	// remain.
	iov_iter_xarray(&it, ITER_SOURCE, &r.xa, 100, 3 * P - 100);
	std::vector<unsigned char> out(3 * P);
	LogCapture log;
	EXPECT_EQ(copy_from_iter(out.data(), 3 * P, &it), P - 100);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	EXPECT_EQ(iov_iter_count(&it), 2 * P);
	EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + P - 100), r.bytes(100, P - 100));

	// Getting pages: a huge-TLB folio gives its first page; a value entry
	// holds none, so the run ends before it.
	iov_iter_xarray(&it, ITER_SOURCE, &r.xa, 100, 3 * P - 100);
	struct page *pages[3];
	size_t start;
	ssize_t got = iov_iter_get_pages2(&it, pages, 3 * P, 3, &start);
	EXPECT_EQ(start, 100u);
	const size_t npages = GetParam().value ? 1 : 3;
	EXPECT_EQ(got, (ssize_t)(npages * P - 100));
	EXPECT_EQ(pages[0], &r.at(0)->page);
	if (npages == 3) {
		EXPECT_EQ(pages[1], &r.at(1)->page);
	}
	for (size_t k = 0; k < npages; k++)
		put_page(pages[k]);
}

INSTANTIATE_TEST_SUITE_P(IovIter, XarrayStopAt,
			 testing::Values(XarrayStop{"ValueEntry", true}, XarrayStop{"HugeTlbFolio", false}),
			 [](const testing::TestParamInfo<XarrayStop> &p) { return std::string(p.param.name); });

TEST(IovIter, XarrayPositionAndQueries)
{
	FolioRange r(MIXED_RANGE);
	struct iov_iter it;
	iov_iter_xarray(&it, ITER_DEST, &r.xa, 5 * P + 123, 10 * P);
	EXPECT_EQ(iov_iter_rw(&it), ITER_DEST);
	EXPECT_EQ(it.nofault, false);
	// For an xarray the position is just iov_offset, measured from a fixed xarray_start: 10P less
	// 3P + 5 leaves 7P - 5.
	iov_iter_advance(&it, 3 * P + 5);
	EXPECT_EQ(it.iov_offset, 3 * P + 5);
	EXPECT_EQ(iov_iter_count(&it), 7 * P - 5);
	iov_iter_revert(&it, 3 * P + 5);
	EXPECT_EQ(it.iov_offset, 0u);
	EXPECT_EQ(iov_iter_count(&it), 10 * P);
	EXPECT_EQ(it.xarray_start, (loff_t)(5 * P + 123));

	// Alignment is the OR of start position and length, so a low bit set in either shows up. The
	// masks below are for address and length, in that order: the 123 in the start fails 0x1ff,
	// while 10P passes it.
	EXPECT_EQ(iov_iter_alignment(&it), (5 * P + 123) | 10 * P);
	EXPECT_FALSE(iov_iter_is_aligned(&it, 0x1ff, 0));
	EXPECT_TRUE(iov_iter_is_aligned(&it, 0, 0x1ff));
	EXPECT_EQ(iov_iter_npages(&it, 100), 11);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 10 * P);
	struct iov_iter copy;
	EXPECT_EQ(dup_iter(&copy, &it, GFP_KERNEL), nullptr);
	EXPECT_EQ(fault_in_iov_iter_writeable(&it, P), 0u);

	// Only vectors and single buffers go back to a saved state (the
	// warning is once per call site, so it may have been given already).
	struct iov_iter_state st;
	iov_iter_save_state(&it, &st);
	iov_iter_advance(&it, 100);
	{
		LogCapture log;
		iov_iter_restore(&it, &st);
	}
	EXPECT_EQ(it.iov_offset, 100u);
}

TEST(IovIterDeath, RevertingAnXarrayRangePastItsStartIsABug)
{
	// An empty xarray will do, as advance and revert change the offset without looking anything
	// up. Each death statement runs in a child process, so the iterator here stays at 10.
	struct xarray xa;
	xa_init(&xa);
	struct iov_iter it;
	iov_iter_xarray(&it, ITER_SOURCE, &xa, 4 * P, P);
	iov_iter_advance(&it, 10);
	EXPECT_DEATH(iov_iter_revert(&it, 11), "kernel BUG");
	EXPECT_DEATH(iov_iter_xarray(&it, 2, &xa, 0, P), "kernel BUG");
}

TEST(IovIter, EmptyEntriesAndExactBoundaries)
{
	char a[4] = "abc", b[4] = "def";
	struct kvec vec[] = {{a, 0}, {a, 3}, {b, 0}, {b, 3}, {a, 0}};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_SOURCE, vec, 5, 6);
	char out[8] = {};
	EXPECT_EQ(copy_from_iter(out, 3, &it), 3u);
	// Exactly the first non-empty entry: now at the following entry.
	EXPECT_EQ(it.kvec, &vec[2]);
	// The position rests on the empty entry rather than skipping it, so nr_segs still counts it:
	// entries 2, 3 and 4.
	EXPECT_EQ(it.iov_offset, 0u);
	EXPECT_EQ(it.nr_segs, 3u);
	EXPECT_EQ(copy_from_iter(out + 3, 10, &it), 3u);
	EXPECT_STREQ(out, "abcdef");
	EXPECT_EQ(copy_from_iter(out, 10, &it), 0u);
	// Advancing an exhausted vector iterator changes nothing.
	const struct kvec *before = it.kvec;
	iov_iter_advance(&it, 5);
	EXPECT_EQ(it.kvec, before);
	EXPECT_EQ(iov_iter_count(&it), 0u);
}

TEST(IovIter, UserFaultInTheSecondVectorStopsThere)
{
	std::vector<char> v1(100, 'a'), v2(100, 'b'), v3(100, 'c');
	struct iovec vec[] = {{v1.data(), 100}, {v2.data(), 100}, {v3.data(), 100}};
	struct iov_iter it;
	iov_iter_init(&it, ITER_SOURCE, vec, 3, 300);
	std::vector<char> out(300, 0);
	{
		UserFaultWindow fault(v2.data() + 50, 50);
		EXPECT_EQ(copy_from_iter(out.data(), 300, &it), 150u);
	}
	EXPECT_EQ(it.__iov, &vec[1]);
	EXPECT_EQ(it.iov_offset, 50u);
	EXPECT_EQ(iov_iter_count(&it), 150u);
	// A later copy goes on from the fault.
	EXPECT_EQ(copy_from_iter(out.data() + 150, 150, &it), 150u);
	EXPECT_EQ(out[149], 'b');
	EXPECT_EQ(out[299], 'c');
}

TEST(IovIter, WrongDirectionDiscardAndZero)
{
	char buf[16] = "data";
	struct kvec v = {buf, 16};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_SOURCE, &v, 1, 16);
	{
		LogCapture log;
		EXPECT_EQ(copy_to_iter("x", 1, &it), 0u);
		EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	}
	EXPECT_EQ(iov_iter_count(&it), 16u);
	EXPECT_EQ(iov_iter_zero(4, &it), 4u); // no direction check
	EXPECT_EQ(buf[0], 0);

	struct iov_iter d;
	iov_iter_discard(&d, ITER_DEST, 10);
	EXPECT_EQ(copy_to_iter("0123456789abc", 13, &d), 10u);
	EXPECT_EQ(iov_iter_count(&d), 0u);
	EXPECT_EQ(copy_to_iter("x", 1, &d), 0u);
}

TEST(IovIter, PageCopiesRespectFolioBounds)
{
	Pages single(0);
	std::vector<char> dst(300);
	struct iovec v = {dst.data(), 300};
	struct iov_iter it;
	iov_iter_init(&it, ITER_DEST, &v, 1, 300);
	{
		LogCapture log;
		// 4000 + 200 passes the end of a 4096-byte page that stands alone, so the whole copy is
		// refused, not cut short.
		EXPECT_EQ(copy_page_to_iter(single.page, 4000, 200, &it), 0u);
		EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	}
	// As one folio of 8192 bytes, 4000 + 200 fits. From the second page, 4096 + 4000 + 100 = 8196
	// does not, while 4096 + 10 + 100 does.
	Pages two(1, __GFP_COMP);
	fill_pattern(two.addr(), 2 * PAGE_SIZE, 5);
	EXPECT_EQ(copy_page_to_iter(two.page, 4000, 200, &it), 200u);
	EXPECT_EQ(memcmp(dst.data(), two.addr() + 4000, 200), 0);
	// The second page of the folio, counted from itself.
	EXPECT_EQ(copy_page_to_iter(two.page + 1, 4000, 100, &it), 0u); // past the folio
	EXPECT_EQ(copy_page_to_iter(two.page + 1, 10, 100, &it), 100u);

	// Into a page from an iterator, and the atomic form.
	std::vector<char> src(64, 'z');
	struct iovec sv = {src.data(), 64};
	iov_iter_init(&it, ITER_SOURCE, &sv, 1, 64);
	// Ten bytes end the first page and 22 begin the second, so the last one lands at PAGE_SIZE +
	// 21. The other 32 bytes of src serve the atomic copy.
	EXPECT_EQ(copy_page_from_iter(two.page, PAGE_SIZE - 10, 32, &it), 32u);
	EXPECT_EQ(two.addr()[PAGE_SIZE + 21], 'z');
	EXPECT_EQ(copy_page_from_iter_atomic(two.page, 0, 32, &it), 32u);
	EXPECT_EQ(two.addr()[31], 'z');
	EXPECT_EQ(current->pagefault_disabled, 0);

	// A faulting user destination counts as not copied at all.
	std::vector<char> d2(64);
	struct iovec dv = {d2.data(), 64};
	iov_iter_init(&it, ITER_DEST, &dv, 1, 64);
	{
		// Just the last 4 of 64 bytes fault, yet the result is 0 and the iterator does not move,
		// so the same copy can be repeated in full.
		UserFaultWindow fault(d2.data() + 60, 4);
		EXPECT_EQ(copy_page_to_iter_nofault(two.page, 0, 64, &it), 0u);
	}
	EXPECT_EQ(copy_page_to_iter_nofault(two.page, 0, 64, &it), 64u);
}

TEST(IovIter, QueriesAlignmentAndSegments)
{
	struct iov_iter it;
	// The addresses are invented. The queries in this test do arithmetic on them and read no
	// memory there.
	iov_iter_ubuf(&it, ITER_SOURCE, (void *)0x1000, 512);
	EXPECT_EQ(iov_iter_alignment(&it), 0x1200u);
	EXPECT_EQ(iov_iter_gap_alignment(&it), 0u);
	EXPECT_EQ(iov_iter_npages(&it, 100), 1);
	iov_iter_ubuf(&it, ITER_SOURCE, (void *)0xfff, 2);
	EXPECT_EQ(iov_iter_npages(&it, 100), 2);
	EXPECT_FALSE(iov_iter_is_aligned(&it, 0, 3));
	EXPECT_FALSE(iov_iter_is_aligned(&it, 1, 0));
	EXPECT_TRUE(iov_iter_is_aligned(&it, 0, 1));

	struct iovec vec[] = {{(void *)0x10000, 100}, {(void *)0x20000, 0}, {(void *)0x30200, 0x200}};
	iov_iter_init(&it, ITER_SOURCE, vec, 3, 300);
	// The count of 300 cuts the third entry to 200 bytes. After this step the first has 90 bytes
	// left from 0x1000a, and the empty second one adds nothing.
	iov_iter_advance(&it, 10);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 90u);
	EXPECT_EQ(iov_iter_alignment(&it), (0x1000aUL | 90 | 0x30200 | 200));
	// Gap alignment looks at inner borders: the end of the first entry, 0x10000 + 100 = 0x10064,
	// and the start of the next non-empty one.
	EXPECT_EQ(iov_iter_gap_alignment(&it), (0x30200UL | 0x10064));
	EXPECT_EQ(iov_iter_npages(&it, 100), 2);
	EXPECT_FALSE(iov_iter_is_aligned(&it, 0x1ff, 0));
	iov_iter_advance(&it, 90);
	EXPECT_TRUE(iov_iter_is_aligned(&it, 0x1ff, 0x7));
	// A fully consumed vector iterator looks at no entry.
	iov_iter_advance(&it, 200);
	EXPECT_EQ(iov_iter_alignment(&it), 0u);

	struct kvec k = {(void *)0x5000, 8};
	iov_iter_kvec(&it, ITER_SOURCE, &k, 1, 8);
	{
		LogCapture log;
		EXPECT_EQ(iov_iter_gap_alignment(&it), 0xffffffffUL);
	}
}

TEST(IovIter, RevertLimitsAndRestoreOfKvecs)
{
	char a[8];
	struct kvec k[] = {{a, 4}, {a + 4, 4}};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_SOURCE, k, 2, 8);
	iov_iter_advance(&it, 6);
	{
		LogCapture log;
		// One more than MAX_RW_COUNT, 0x7ffff000, so the revert is refused and the iterator stays
		// at byte 6.
		iov_iter_revert(&it, 0x7ffff001);
		EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	}
	EXPECT_EQ(iov_iter_count(&it), 2u);
	iov_iter_revert(&it, 6);
	EXPECT_EQ(it.kvec, &k[0]);
	EXPECT_EQ(it.iov_offset, 0u);
	EXPECT_EQ(it.nr_segs, 2u);

	struct iov_iter_state st;
	iov_iter_save_state(&it, &st);
	iov_iter_advance(&it, 5);
	iov_iter_restore(&it, &st);
	EXPECT_EQ(it.kvec, &k[0]);
	EXPECT_EQ(iov_iter_count(&it), 8u);
}

TEST(IovIterDeath, RevertingASingleBufferPastItsStartIsABug)
{
	char a[8];
	struct iov_iter it;
	iov_iter_ubuf(&it, ITER_SOURCE, a, 8);
	iov_iter_advance(&it, 4);
	EXPECT_DEATH(iov_iter_revert(&it, 5), "kernel BUG");
}

TEST(IovIter, DupAndFaultIn)
{
	char a[8];
	struct kvec k[] = {{a, 4}, {a + 4, 4}};
	struct iov_iter it, copy;
	iov_iter_kvec(&it, ITER_SOURCE, k, 2, 8);
	// The entry array is copied, not the buffers. The caller owns the new array and frees it,
	// after which copy must be set up again before use.
	const void *dup = dup_iter(&copy, &it, GFP_KERNEL);
	ASSERT_NE(dup, nullptr);
	EXPECT_NE(copy.kvec, k);
	EXPECT_EQ(copy.kvec[1].iov_base, a + 4);
	kfree(dup);
	struct iov_iter d;
	iov_iter_discard(&d, ITER_DEST, 4);
	EXPECT_EQ(dup_iter(&copy, &d, GFP_KERNEL), nullptr);

	Pages mem(1);
	iov_iter_ubuf(&it, ITER_SOURCE, mem.addr(), 2 * PAGE_SIZE);
	{
		UserFaultWindow fault(mem.addr() + PAGE_SIZE, PAGE_SIZE);
		// The result is the number of bytes not faulted in. The second page fails, leaving
		// PAGE_SIZE; asking for a third page beyond the iterator's count adds that page to the
		// remainder.
		EXPECT_EQ(fault_in_iov_iter_readable(&it, 2 * PAGE_SIZE), PAGE_SIZE);
		EXPECT_EQ(fault_in_iov_iter_readable(&it, 3 * PAGE_SIZE), 2 * PAGE_SIZE);
	}
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 2 * PAGE_SIZE), 0u);
	struct iovec uv[] = {{mem.addr(), 100}, {mem.addr() + PAGE_SIZE, 200}};
	iov_iter_init(&it, ITER_DEST, uv, 2, 300);
	{
		UserFaultWindow fault(mem.addr() + PAGE_SIZE, PAGE_SIZE);
		EXPECT_EQ(fault_in_iov_iter_writeable(&it, 300), 200u);
	}
	EXPECT_EQ(fault_in_iov_iter_readable(&d, 10), 0u);
}

TEST(ImportIovec, SingleZeroAndClamped)
{
	struct iovec fast[UIO_FASTIOV];
	struct iovec *iov = fast;
	struct iov_iter it;
	// 2 GiB is cut to MAX_RW_COUNT, 0x7ffff000. A single entry becomes a plain buffer iterator,
	// and iov is set to null so that a caller can pass it to kfree() without a check.
	struct iovec one = {(void *)0x10000, 0x80000000UL};
	EXPECT_EQ(import_iovec(ITER_DEST, &one, 1, UIO_FASTIOV, &iov, &it), (ssize_t)MAX_RW_COUNT);
	EXPECT_EQ(iov, nullptr);
	EXPECT_TRUE(iter_is_ubuf(&it));

	iov = fast;
	EXPECT_EQ(import_iovec(ITER_DEST, nullptr, 0, UIO_FASTIOV, &iov, &it), 0);
	EXPECT_TRUE(iter_is_iovec(&it));
	EXPECT_EQ(iov, nullptr);

	struct iovec three[] = {{(void *)0x10000000, 0x40000000}, {(void *)0x50000000, 0x40000000},
				{(void *)0x90000000, 0x40000000}};
	iov = fast;
	// The total is clamped entry by entry: the first keeps 0x40000000, the second gets 0x7ffff000
	// - 0x40000000 = 0x3ffff000, the third 0. Null in iov means that fast holds the entries and
	// there is nothing to free.
	EXPECT_EQ(import_iovec(ITER_SOURCE, three, 3, UIO_FASTIOV, &iov, &it), (ssize_t)MAX_RW_COUNT);
	EXPECT_EQ(iov, nullptr);
	EXPECT_EQ(fast[1].iov_len, 0x3ffff000u);
	EXPECT_EQ(fast[2].iov_len, 0u);
}

TEST(ImportIovec, LimitsErrorsAndAllocation)
{
	// One above the limit of 1024 entries. Exactly 1024 are accepted, but need an allocated array,
	// which the caller must free.
	std::vector<struct iovec> many(1025, {(void *)0x10000, 1});
	struct iovec fast[UIO_FASTIOV];
	struct iovec *iov = fast;
	struct iov_iter it;
	EXPECT_EQ(import_iovec(ITER_SOURCE, many.data(), 1025, UIO_FASTIOV, &iov, &it), -EINVAL);
	EXPECT_EQ(iov, nullptr);
	iov = fast;
	EXPECT_EQ(import_iovec(ITER_SOURCE, many.data(), 1024, UIO_FASTIOV, &iov, &it), 1024);
	ASSERT_NE(iov, nullptr);
	EXPECT_NE(iov, fast);
	kfree(iov);

	struct iovec bad[] = {{(void *)0x1000, 1}, {(void *)(USER_PTR_MAX - 1), 16}};
	iov = fast;
	EXPECT_EQ(import_iovec(ITER_SOURCE, bad, 2, UIO_FASTIOV, &iov, &it), -EFAULT);
	EXPECT_EQ(iov, nullptr);

	// A compat array whose fourth length is negative.
	struct compat_vec {
		// Same layout as an iovec of a 32-bit process, which the final true argument selects.
		u32 base, len;
	} cv[10];
	for (auto &c : cv)
		c = {0x1000, 8};
	cv[3].len = 0x80000000u;
	iov = fast;
	EXPECT_EQ(__import_iovec(ITER_SOURCE, (const struct iovec *)cv, 10, UIO_FASTIOV, &iov, &it, true), -EINVAL);
	EXPECT_EQ(iov, nullptr); // the allocated array was freed (checked by ASan)
	cv[3].len = 8;
	iov = fast;
	// Ten entries of 8 bytes each; ten is more than fast can hold, so iov is an allocated array.
	EXPECT_EQ(__import_iovec(ITER_SOURCE, (const struct iovec *)cv, 10, UIO_FASTIOV, &iov, &it, true), 80);
	EXPECT_EQ(iov[9].iov_base, (void *)0x1000);
	kfree(iov);

	// An unreadable user array.
	struct iovec good[2] = {{(void *)0x1000, 1}, {(void *)0x2000, 1}};
	iov = fast;
	{
		UserFaultWindow fault(&good[1], sizeof(good[1]));
		EXPECT_EQ(import_iovec(ITER_SOURCE, good, 2, UIO_FASTIOV, &iov, &it), -EFAULT);
	}
}

TEST(IovIterPages, GetPagesFromVectorsAndPageVectors)
{
	Pages mem(2, __GFP_COMP); // user memory comes in folios
	// 5000 bytes from offset 100 end at 5100, inside the second page, so two pages are returned.
	// One call covers one non-empty vector, which leaves 100 bytes in the iterator.
	struct iovec vec[] = {{mem.addr(), 0}, {mem.addr() + 100, 5000}, {mem.addr() + 3 * PAGE_SIZE, 100}};
	struct iov_iter it;
	iov_iter_init(&it, ITER_DEST, vec, 3, 5100);
	struct page *pages[8];
	size_t start;
	// The empty first vector is passed over; the third is never reached.
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100000, 8, &start), 5000);
	EXPECT_EQ(start, 100u);
	EXPECT_EQ(pages[0], mem.page);
	EXPECT_EQ(pages[1], mem.page + 1);
	EXPECT_EQ(page_ref_count(mem.page), 3); // one per page, on the folio
	put_page(pages[0]);
	put_page(pages[1]);
	EXPECT_EQ(page_ref_count(mem.page), 1);
	EXPECT_EQ(iov_iter_count(&it), 100u);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 0, &start), 0);

	struct bio_vec bv[] = {{mem.page, 6000, 3000}, {mem.page + 3, 10, 0}};
	iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 6010);
	struct page **alloc;
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &alloc, 100000, &start), 6000);
	EXPECT_EQ(start, 3000u);
	EXPECT_EQ(alloc[0], mem.page);
	EXPECT_EQ(alloc[2], mem.page + 2);
	for (int k = 0; k < 3; k++)
		put_page(alloc[k]);
	kvfree(alloc);
	EXPECT_EQ(it.bvec, &bv[1]);

	char kbuf[16];
	struct kvec kv = {kbuf, 16};
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 16);
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &alloc, 16, &start), -EFAULT);
	EXPECT_EQ(alloc, nullptr);

	// A user page that cannot be had is reported, the iterator unchanged.
	iov_iter_ubuf(&it, ITER_DEST, mem.addr(), 100);
	{
		UserFaultWindow fault(mem.addr(), PAGE_SIZE);
		EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 8, &start), -EFAULT);
	}
	EXPECT_EQ(iov_iter_count(&it), 100u);
}

TEST(IovIterPages, ExtractPinsUserPagesOnly)
{
	Pages mem(2, __GFP_COMP); // user memory comes in folios
	struct iov_iter it;
	iov_iter_ubuf(&it, ITER_DEST, mem.addr() + 10, 3 * PAGE_SIZE);
	struct page *arr[4];
	struct page **p = arr;
	size_t off;
	EXPECT_EQ(iov_iter_extract_pages(&it, &p, 100000, 2, 0, &off), (ssize_t)(2 * PAGE_SIZE - 10));
	EXPECT_EQ(off, 10u);
	// A large folio counts pins apart, but each pin also takes a reference: 1 + 2 = 3.
	EXPECT_EQ(atomic_read(&page_folio(mem.page)->_pincount), 2);
	EXPECT_EQ(page_ref_count(mem.page), 3);
	unpin_user_page(arr[0]);
	unpin_user_page(arr[1]);
	EXPECT_EQ(page_ref_count(mem.page), 1);

	struct kvec kv[] = {{mem.addr(), 0}, {mem.addr() + 4000, 200}};
	iov_iter_kvec(&it, ITER_SOURCE, kv, 2, 200);
	p = arr;
	EXPECT_EQ(iov_iter_extract_pages(&it, &p, 1000, 4, 0, &off), 200);
	EXPECT_EQ(off, 4000u);
	EXPECT_EQ(arr[1], mem.page + 1);
	EXPECT_EQ(page_ref_count(mem.page), 1); // no references for kernel pages

	iov_iter_ubuf(&it, ITER_DEST, mem.addr(), 100);
	p = arr;
	{
		LogCapture log;
		EXPECT_EQ(iov_iter_extract_pages(&it, &p, 100, 0, 0, &off), -ENOMEM);
	}
	struct iov_iter d;
	iov_iter_discard(&d, ITER_DEST, 10);
	EXPECT_EQ(iov_iter_extract_pages(&d, &p, 10, 4, 0, &off), -EFAULT);
}

TEST(IovIterPages, SmallFolioPinsCountInTheReferencesAndFreePagesAreRefused)
{
	// Declared outside the block so that the page can be looked at after mem has freed it. This
	// relies on nothing else allocating the page in between.
	struct page *pg = nullptr;
	{
		Pages mem(0);
		EXPECT_EQ(pin_user_pages_fast((unsigned long)mem.addr(), 1, FOLL_WRITE, &pg), 1);
		EXPECT_EQ(pg, mem.page);
		EXPECT_TRUE(folio_maybe_dma_pinned(page_folio(pg)));
		// A one-page folio has no separate pin count, so a pin adds GUP_PIN_COUNTING_BIAS to the
		// references.
		EXPECT_EQ(page_ref_count(pg), 1 + (int)GUP_PIN_COUNTING_BIAS);
		unpin_user_page(pg);
		EXPECT_FALSE(folio_maybe_dma_pinned(page_folio(pg)));
		EXPECT_EQ(page_ref_count(pg), 1);
	}
	// The page is back with the allocator: no reference can be taken.
	EXPECT_EQ(page_ref_count(pg), 0);
	EXPECT_EQ(get_user_pages_fast((unsigned long)page_address(pg), 1, 0, &pg), -EFAULT);
}

TEST(IovIterPages, FolioQueuePagesWithReferences)
{
	FolioChain c(3);
	struct iov_iter it;
	iov_iter_folio_queue(&it, ITER_SOURCE, &c.q[0], 0, 100, 3 * PAGE_SIZE);
	struct page **pages = nullptr;
	size_t start;
	ssize_t got = iov_iter_get_pages_alloc2(&it, &pages, 3 * PAGE_SIZE, &start);
	EXPECT_EQ(start, 100u);
	EXPECT_EQ((size_t)got, 3 * PAGE_SIZE);
	// Three pages of bytes starting at offset 100 touch 4 pages, each with its own reference to
	// put.
	int n = (int)DIV_ROUND_UP(got + start, PAGE_SIZE);
	for (int k = 0; k < n; k++)
		put_page(pages[k]);
	kvfree(pages);

	// Slot 31 with a non-zero offset is refused.
	iov_iter_folio_queue(&it, ITER_SOURCE, &c.q[0], 31, 5, 100);
	// Slot 31 merely stands for the start of the next segment, so it has no folio of its own for
	// an offset to point into.
	struct page *arr[2];
	struct page **p = arr;
	size_t off;
	LogCapture log;
	EXPECT_EQ(iov_iter_extract_pages(&it, &p, 100, 2, 0, &off), -EIO);
}

TEST(IovIterPages, XarrayPagesCarryReferencesOnlyWhenGot)
{
	FolioRange r(MIXED_RANGE);
	struct folio *f4 = r.at(4), *f8 = r.at(8), *f12 = r.at(12);
	struct iov_iter it;
	iov_iter_xarray(&it, ITER_DEST, &r.xa, 5 * P + 10, 11 * P - 10);
	struct page *pages[4];
	size_t start;
	// From inside an order-2 folio into the next folio.
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100 * P, 4, &start), (ssize_t)(4 * P - 10));
	EXPECT_EQ(start, 10u);
	EXPECT_EQ(pages[0], folio_page(f4, 1));
	EXPECT_EQ(pages[2], folio_page(f4, 3));
	EXPECT_EQ(pages[3], &f8->page);
	// Three pages of f4 and one of f8 add to the one reference each folio had before.
	EXPECT_EQ(folio_ref_count(f4), 4);
	EXPECT_EQ(folio_ref_count(f8), 2);
	for (struct page *pg : pages)
		put_page(pg);
	EXPECT_EQ(iov_iter_count(&it), 7 * P);

	// Extraction takes no references; the array is allocated here.
	struct page **arr = nullptr;
	// Seven pages are left, 9 to 15, so arr[6] is page 15, the last of f12. With no references
	// taken, the array is all there is to free.
	EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 100 * P, 100, 0, &start), (ssize_t)(7 * P));
	ASSERT_NE(arr, nullptr);
	EXPECT_EQ(start, 0u);
	EXPECT_EQ(arr[0], &r.at(9)->page);
	EXPECT_EQ(arr[2], folio_page(r.at(10), 1));
	EXPECT_EQ(arr[6], folio_page(f12, 3));
	EXPECT_EQ(folio_ref_count(f12), 1);
	EXPECT_EQ(iov_iter_count(&it), 0u);
	kvfree(arr);

	// An absent index ends the run; none at all gives 0 and no array.
	iov_iter_xarray(&it, ITER_DEST, &r.xa, 15 * P + 1, 2 * P);
	// The caller's array is used as it is, so this run leaves nothing to kvfree(). Page 16 is a
	// hole, which leaves the P - 1 bytes of page 15.
	arr = pages;
	EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 2 * P, 4, 0, &start), (ssize_t)(P - 1));
	EXPECT_EQ(pages[0], folio_page(f12, 3));
	iov_iter_xarray(&it, ITER_DEST, &r.xa, P, P);
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &arr, P, &start), 0);
	EXPECT_EQ(arr, nullptr);
	EXPECT_EQ(iov_iter_count(&it), P);
}

} // namespace

#undef MIXED_RANGE

} // namespace iov_iter_test
