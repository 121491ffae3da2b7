// Several programs at one attach point: the order managers ask for, the
// revision that catches stale views, the limits, removal by program, link
// or position, references let go only at commit, and the query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/bpf.h>
#include <korvu/bpf_mprog.h>
#include <korvu/errno.h>

extern "C" {
extern struct bpf_prog *(*bpf_host_prog_by_id)(u32 id);
extern struct bpf_link *(*bpf_host_link_by_id)(u32 id);
}

namespace {

constexpr u32 PROGS = 70;

/* Programs with ids 1..PROGS (type classifier; id PROGS + 1 an XDP
 * program), and links with ids 1000 + n owning program n. */
struct Objects {
	std::vector<struct bpf_prog *> progs;
	std::vector<struct bpf_link> links = std::vector<struct bpf_link>(PROGS + 2);

	Objects()
	{
		progs.push_back(nullptr);
		for (u32 i = 1; i <= PROGS + 1; i++) {
			struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size(1), 0);

			p->type = i == PROGS + 1 ? BPF_PROG_TYPE_XDP : BPF_PROG_TYPE_SCHED_CLS;
			p->aux->id = i;
			atomic64_set(&p->aux->refcnt, 1);
			progs.push_back(p);
			links[i].id = 1000 + i;
			links[i].prog = p;
		}
		self = this;
		bpf_host_prog_by_id = [](u32 id) { return id <= PROGS + 1 ? self->progs[id] : nullptr; };
		bpf_host_link_by_id = [](u32 id) {
			return id > 1000 && id <= 1001 + PROGS ? &self->links[id - 1000] : nullptr;
		};
	}
	~Objects()
	{
		bpf_host_prog_by_id = nullptr;
		bpf_host_link_by_id = nullptr;
		for (struct bpf_prog *p : progs)
			if (p)
				bpf_prog_free(p);
	}
	static Objects *self;
};

Objects *Objects::self;

struct Point {
	struct bpf_mprog_bundle bundle;
	struct bpf_mprog_entry *entry = &bundle.a;

	Point() { bpf_mprog_bundle_init(&bundle); }

	/* The published order as program ids, checking the null end. */
	std::vector<u32> order() const
	{
		std::vector<u32> ids;
		u32 i = 0;

		for (; i < MAX_BPF_MPROG_SLOTS && entry->fp_items[i].prog; i++)
			ids.push_back(entry->fp_items[i].prog->aux->id);
		EXPECT_EQ(i, bpf_mprog_total(entry));
		return ids;
	}

	int attach(struct bpf_prog *p, u32 flags = 0, u32 rel = 0, struct bpf_link *link = nullptr,
		   struct bpf_prog *old = nullptr, u64 revision = 0)
	{
		struct bpf_mprog_entry *next = nullptr;
		int err = bpf_mprog_attach(entry, &next, p, link, old, flags, rel, revision);

		if (!err)
			publish(next);
		return err;
	}

	int detach(struct bpf_prog *p, u32 flags = 0, u32 rel = 0, struct bpf_link *link = nullptr, u64 revision = 0)
	{
		struct bpf_mprog_entry *next = nullptr;
		int err = bpf_mprog_detach(entry, &next, p, link, flags, rel, revision);

		if (!err)
			publish(next);
		return err;
	}

	void publish(struct bpf_mprog_entry *next)
	{
		entry = next;
		bpf_mprog_commit(entry);
	}
};

} // namespace

TEST(BpfMprog, ProgramsTakeThePlacesTheirManagersName)
{
	Objects o;
	Point pt;
	const struct {
		u32 prog, flags, rel;
		std::vector<u32> order;
	} steps[] = {
		{1, 0, 0, {1}},
		{2, BPF_F_BEFORE, 0, {2, 1}},
		{3, BPF_F_AFTER, 0, {2, 1, 3}},
		{4, BPF_F_BEFORE | BPF_F_ID, 1, {2, 4, 1, 3}},
		{5, BPF_F_AFTER | BPF_F_ID, 2, {2, 5, 4, 1, 3}},
		{6, BPF_F_AFTER | BPF_F_ID, 4, {2, 5, 4, 6, 1, 3}},
	};
	u64 revision = 1;

	for (const auto &s : steps) {
		EXPECT_EQ(pt.attach(o.progs[s.prog], s.flags, s.rel), 0) << s.prog;
		EXPECT_EQ(pt.order(), s.order) << s.prog;
		EXPECT_EQ(bpf_mprog_revision(pt.entry), ++revision);
	}
	/* Refusals change nothing, not even the revision. */
	const struct {
		u32 prog, flags, rel;
		u64 revision;
		int err;
	} refused[] = {
		{7, 0, 0, 3, -ESTALE},			     /* a stale view */
		{1, 0, 0, 0, -EEXIST},			     /* already there */
		{7, BPF_F_ID, 1, 0, -EINVAL},		     /* a relative program without a side */
		{7, BPF_F_BEFORE | BPF_F_ID, 69, 0, -ENOENT}, /* a relative program not attached */
		{7, BPF_F_BEFORE | BPF_F_ID, 99, 0, -ENOENT}, /* no such program */
		{7, BPF_F_BEFORE | BPF_F_ID, PROGS + 1, 0, -EINVAL}, /* a program of another type */
		{7, BPF_F_BEFORE | BPF_F_AFTER | BPF_F_ID, 2, 0, -ERANGE}, /* two gaps */
		{7, BPF_F_REPLACE | BPF_F_BEFORE | BPF_F_ID, 1, 0, -ENOENT}, /* nothing to replace */
		{7, BPF_F_BEFORE | BPF_F_LINK, 0, 0, -EINVAL}, /* a link by descriptor 0 */
	};
	for (const auto &r : refused) {
		EXPECT_EQ(pt.attach(o.progs[r.prog], r.flags, r.rel, nullptr, nullptr, r.revision), r.err) << r.prog;
		EXPECT_EQ(bpf_mprog_revision(pt.entry), revision);
		EXPECT_EQ(pt.order().size(), 6u);
	}
	/* The relative program's reference is given back. */
	EXPECT_EQ(atomic64_read(&o.progs[4]->aux->refcnt), 1);
	EXPECT_EQ(atomic64_read(&o.progs[PROGS + 1]->aux->refcnt), 1);
	/* A replace that also names a side must name the same place: 4 is
	 * in front of 6, not of 1. */
	EXPECT_EQ(pt.attach(o.progs[8], BPF_F_REPLACE | BPF_F_BEFORE | BPF_F_ID, 1, nullptr, o.progs[4]), -ERANGE);
	EXPECT_EQ(pt.attach(o.progs[8], BPF_F_REPLACE | BPF_F_BEFORE | BPF_F_ID, 6, nullptr, o.progs[4]), 0);
	EXPECT_EQ(pt.order(), (std::vector<u32>{2, 5, 8, 6, 1, 3}));
	revision++;
	/* The current revision is accepted. */
	EXPECT_EQ(pt.attach(o.progs[7], 0, 0, nullptr, nullptr, revision), 0);
}

TEST(BpfMprog, SixtyThreeProgramsFitAndAReplaceStillWorks)
{
	Objects o;
	Point pt;

	for (u32 i = 1; i <= MAX_BPF_MPROG_CNT; i++)
		ASSERT_EQ(pt.attach(o.progs[i]), 0) << i;
	EXPECT_EQ(pt.attach(o.progs[64]), -ERANGE);
	EXPECT_EQ(pt.attach(o.progs[64], BPF_F_BEFORE), -ERANGE);
	/* Replace in place: the published entry itself changes, and the
	 * replaced program's reference is dropped at once. */
	struct bpf_mprog_entry *before = pt.entry;
	EXPECT_EQ(pt.attach(o.progs[64], BPF_F_REPLACE, 0, nullptr, o.progs[10]), 0);
	EXPECT_EQ(pt.entry, before);
	EXPECT_EQ(pt.order()[9], 64u);
	EXPECT_EQ(atomic64_read(&o.progs[10]->aux->refcnt), 0);
	EXPECT_EQ(pt.attach(o.progs[65], BPF_F_REPLACE, 0, nullptr, o.progs[10]), -ENOENT);
}

TEST(BpfMprog, RemovalTakesTheNamedOrTheLastAndLinksKeepTheirOwn)
{
	Objects o;
	Point pt;

	/* 1, 2 directly; 3 through its link. */
	ASSERT_EQ(pt.attach(o.progs[1]), 0);
	ASSERT_EQ(pt.attach(o.progs[2]), 0);
	ASSERT_EQ(pt.attach(o.progs[3], 0, 0, &o.links[3]), 0);
	/* The last belongs to a link: not without it. */
	EXPECT_EQ(pt.detach(nullptr), -EBUSY);
	EXPECT_EQ(pt.detach(o.progs[3]), -EBUSY);
	EXPECT_EQ(pt.detach(nullptr, BPF_F_REPLACE), -EINVAL);
	EXPECT_EQ(pt.detach(nullptr, 0, 0, nullptr, 1), -ESTALE);
	EXPECT_EQ(pt.detach(o.progs[3], 0, 0, &o.links[3]), 0);
	EXPECT_EQ(pt.order(), (std::vector<u32>{1, 2}));
	/* No arguments: the last. Its reference goes at commit only. */
	struct bpf_mprog_entry *next = nullptr;
	ASSERT_EQ(bpf_mprog_detach(pt.entry, &next, nullptr, nullptr, 0, 0, 0), 0);
	EXPECT_EQ(atomic64_read(&o.progs[2]->aux->refcnt), 1);
	pt.publish(next);
	EXPECT_EQ(atomic64_read(&o.progs[2]->aux->refcnt), 0);
	EXPECT_EQ(pt.order(), (std::vector<u32>{1}));
	/* Before a program: the one in front of it; after nothing: the
	 * last. */
	ASSERT_EQ(pt.attach(o.progs[4]), 0);
	EXPECT_EQ(pt.detach(nullptr, BPF_F_BEFORE | BPF_F_ID, 4), 0);
	EXPECT_EQ(pt.order(), (std::vector<u32>{4}));
	EXPECT_EQ(pt.detach(nullptr, BPF_F_BEFORE | BPF_F_ID, 9), -ENOENT);
	EXPECT_EQ(pt.detach(nullptr, BPF_F_AFTER), 0);
	EXPECT_EQ(pt.order(), (std::vector<u32>{}));
	EXPECT_EQ(pt.detach(nullptr), -ENOENT);
}

TEST(BpfMprog, AQuerySaysWhatFitsAndHowManyThereAre)
{
	Objects o;
	Point pt;
	union bpf_attr attr = {}, out = {};
	u32 ids[3] = {}, lids[3] = {};

	EXPECT_EQ(bpf_mprog_query(&attr, &out, nullptr), 0);
	EXPECT_EQ(out.query.revision, 1u);
	EXPECT_EQ(out.query.count, 0u);
	ASSERT_EQ(pt.attach(o.progs[5]), 0);
	ASSERT_EQ(pt.attach(o.progs[6], 0, 0, &o.links[6]), 0);
	ASSERT_EQ(pt.attach(o.progs[7]), 0);
	attr.query.prog_ids = (u64)(unsigned long)ids;
	attr.query.link_ids = (u64)(unsigned long)lids;
	attr.query.count = 2;
	EXPECT_EQ(bpf_mprog_query(&attr, &out, pt.entry), -ENOSPC);
	EXPECT_EQ(out.query.count, 3u);
	EXPECT_EQ(out.query.revision, 4u);
	EXPECT_EQ(ids[0], 5u);
	EXPECT_EQ(ids[1], 6u);
	EXPECT_EQ(ids[2], 0u);
	EXPECT_EQ(lids[0], 0u);
	EXPECT_EQ(lids[1], 1006u);
	attr.query.count = 3;
	EXPECT_EQ(bpf_mprog_query(&attr, &out, pt.entry), 0);
	EXPECT_EQ(ids[2], 7u);
	attr.query.query_flags = 1;
	EXPECT_EQ(bpf_mprog_query(&attr, &out, pt.entry), -EINVAL);
}
