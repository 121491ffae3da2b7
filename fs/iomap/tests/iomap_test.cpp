// The iomap walk against a file system that records its callbacks: how
// far each step may go, when the walk ends, maps again or fails, and what
// iomap_end is told; then which completed write-back records merge and
// how they sort.
#include <korvu/bio.h>
#include <korvu/iomap.h>
#include <korvu/list.h>

#include <vector>

namespace iomap_test {

/* A file of extents of EXTENT bytes; srcmap_len makes a copy-on-write
 * source that ends sooner; begin_err and end_err fail the callbacks. */
struct fake_fs {
	loff_t extent = 4096;
	u64 srcmap_len = 0;
	int begin_err = 0;
	int end_err = 0;
	struct call {
		loff_t pos;
		loff_t len;
		ssize_t written;
	};
	std::vector<call> begins, ends;
};

fake_fs *cur;

int fake_begin(struct inode *, loff_t pos, loff_t length, unsigned, struct iomap *iomap, struct iomap *srcmap)
{
	cur->begins.push_back({pos, length, 0});
	if (cur->begin_err)
		return cur->begin_err;
	iomap->offset = pos - pos % cur->extent;
	iomap->length = (u64)cur->extent;
	iomap->type = IOMAP_MAPPED;
	if (cur->srcmap_len) {
		srcmap->offset = pos;
		srcmap->length = cur->srcmap_len;
		srcmap->type = IOMAP_MAPPED;
	}
	return 0;
}

int fake_end(struct inode *, loff_t pos, loff_t length, ssize_t written, unsigned, struct iomap *)
{
	cur->ends.push_back({pos, length, written});
	return cur->end_err;
}

const struct iomap_ops ops = {.iomap_begin = fake_begin, .iomap_end = fake_end};

/* What a step does with its usable length: all of it, a fixed amount, or
 * a fixed amount while flagging the mapping stale once. */
struct step_plan {
	s64 processed; /* < 0: an error; INT64_MAX: the whole length */
	bool stale_once;
};

struct walk_result {
	int ret;
	loff_t end_pos;
	std::vector<u64> lengths;
};

walk_result walk(fake_fs &fs, loff_t pos, u64 len, step_plan plan)
{
	cur = &fs;
	struct iomap_iter iter = {};
	iter.pos = pos;
	iter.len = len;
	walk_result r;
	bool staled = false;
	while ((r.ret = iomap_iter(&iter, &ops)) > 0) {
		u64 usable = iomap_length(&iter);
		r.lengths.push_back(usable);
		if (plan.stale_once && !staled) {
			staled = true;
			iter.iomap.flags |= IOMAP_F_STALE;
			iter.processed = 0;
			continue;
		}
		iter.processed = plan.processed == INT64_MAX ? (s64)usable : plan.processed;
		if (r.lengths.size() > 64)
			break;
	}
	r.end_pos = iter.pos;
	return r;
}

TEST(IomapIter, WholeStepsWalkExtentByExtentAndTellEachEnd)
{
	fake_fs fs;
	auto r = walk(fs, 1000, 10000, {INT64_MAX, false});
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.end_pos, 11000);
	/* Cut at each extent's end and at the end of the walk. */
	EXPECT_EQ(r.lengths, (std::vector<u64>{3096, 4096, 2808}));
	ASSERT_EQ(fs.begins.size(), 3u);
	EXPECT_EQ(fs.begins[1].pos, 4096);
	EXPECT_EQ(fs.begins[1].len, 10000 - 3096);
	ASSERT_EQ(fs.ends.size(), 3u);
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(fs.ends[i].pos, fs.begins[i].pos);
		EXPECT_EQ(fs.ends[i].written, (ssize_t)r.lengths[i]);
	}
}

TEST(IomapIter, EndsAndErrorsTable)
{
	struct tcase {
		const char *what;
		u64 len;
		step_plan plan;
		int begin_err, end_err;
		int ret;
		size_t begins, ends;
		loff_t end_pos;
		ssize_t last_written;
	} cases[] = {
		/* An empty walk still maps once. */
		{"empty", 0, {INT64_MAX, false}, 0, 0, 0, 1, 1, 0, 0},
		{"a step consuming nothing ends it", 10000, {0, false}, 0, 0, 0, 1, 1, 0, 0},
		{"a stale step maps the same place again", 4096, {INT64_MAX, true}, 0, 0, 0, 2, 2, 4096, 4096},
		{"a step's error, told as nothing written", 10000, {-5, false}, 0, 0, -5, 1, 1, 0, 0},
		{"a step claiming more than it had", 10000, {5000, false}, 0, 0, -EIO, 1, 1, 0, 5000},
		{"a failed map gets no end", 10000, {INT64_MAX, false}, -ENOSPC, 0, -ENOSPC, 1, 0, 0, -1},
		{"an end error after nothing done", 10000, {0, false}, 0, -EROFS, -EROFS, 1, 1, 0, 0},
		{"an end error after progress is ignored", 8192, {INT64_MAX, false}, 0, -EROFS, 0, 2, 2, 8192, 4096},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake_fs fs;
		fs.begin_err = c.begin_err;
		fs.end_err = c.end_err;
		auto r = walk(fs, 0, c.len, c.plan);
		EXPECT_EQ(r.ret, c.ret);
		EXPECT_EQ(fs.begins.size(), c.begins);
		EXPECT_EQ(fs.ends.size(), c.ends);
		EXPECT_EQ(r.end_pos, c.end_pos);
		if (!fs.ends.empty() && c.last_written >= 0) {
			EXPECT_EQ(fs.ends.back().written, c.last_written);
		}
		if (c.plan.stale_once) {
			EXPECT_EQ(fs.begins[1].pos, fs.begins[0].pos);
		}
	}
}

TEST(IomapIter, SourceShorterThanDestinationLimitsTheStep)
{
	fake_fs fs;
	fs.srcmap_len = 1000;
	auto r = walk(fs, 0, 3000, {INT64_MAX, false});
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.lengths, (std::vector<u64>{1000, 1000, 1000}));
}

/* Records as completion would hand them to a file system. */
struct ioend_set {
	std::vector<struct iomap_ioend> recs;
	struct list_head list;

	explicit ioend_set(size_t n) : recs(n) { INIT_LIST_HEAD(&list); }
	struct iomap_ioend &at(size_t i, loff_t off, size_t size, sector_t sector, u16 type = IOMAP_MAPPED)
	{
		struct iomap_ioend &e = recs[i];
		e.io_offset = off;
		e.io_size = size;
		e.io_sector = sector;
		e.io_type = type;
		INIT_LIST_HEAD(&e.io_list);
		return e;
	}
};

TEST(IomapIoend, MergesOnlyNeighboursOnDiskOfOneKind)
{
	struct tcase {
		const char *what;
		loff_t off;
		sector_t sector;
		u16 type, flags;
		u8 status;
		bool merges;
	} cases[] = {
		{"next in the file and on the disk", 4096, 8, IOMAP_MAPPED, 0, 0, true},
		{"a gap in the file", 8192, 8, IOMAP_MAPPED, 0, 0, false},
		{"elsewhere on the disk", 4096, 100, IOMAP_MAPPED, 0, 0, false},
		{"unwritten after written", 4096, 8, IOMAP_UNWRITTEN, 0, 0, false},
		{"shared after not shared", 4096, 8, IOMAP_MAPPED, IOMAP_F_SHARED, 0, false},
		{"a failed one after a good one", 4096, 8, IOMAP_MAPPED, 0, BLK_STS_IOERR, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ioend_set s(3);
		struct iomap_ioend &first = s.at(0, 0, 4096, 0);
		struct iomap_ioend &next = s.at(1, c.off, 4096, c.sector, c.type);
		next.io_flags = c.flags;
		next.io_bio.bi_status = c.status;
		/* The third always follows the second. */
		struct iomap_ioend &third = s.at(2, c.off + 4096, 4096, c.sector + 8, c.type);
		third.io_flags = c.flags;
		third.io_bio.bi_status = c.status;
		list_add_tail(&next.io_list, &s.list);
		list_add_tail(&third.io_list, &s.list);
		iomap_ioend_try_merge(&first, &s.list);
		EXPECT_EQ(first.io_size, c.merges ? 3 * 4096u : 4096u);
		EXPECT_EQ(list_empty(&s.list), c.merges);
		EXPECT_EQ(list_empty(&first.io_list), !c.merges);
	}
}

TEST(IomapIoend, SortsByFileOffset)
{
	const loff_t offs[] = {40960, 0, 8192, 4096, 81920};
	ioend_set s(5);
	for (size_t i = 0; i < 5; i++)
		list_add_tail(&s.at(i, offs[i], 4096, 0).io_list, &s.list);
	iomap_sort_ioends(&s.list);
	std::vector<loff_t> got;
	struct iomap_ioend *e;
	list_for_each_entry(e, &s.list, io_list) got.push_back(e->io_offset);
	EXPECT_EQ(got, (std::vector<loff_t>{0, 4096, 8192, 40960, 81920}));
}

} // namespace iomap_test
