// Fragment-queue insertion against a byte model: random fragments of one
// datagram go into a queue; an insertion is accepted exactly when the
// fragment shares no byte with what is queued, refused as a duplicate
// exactly when one run already holds all of its bytes, and as an overlap
// otherwise. After each step the tree is checked: runs in offset order,
// disjoint, each contiguous with its length recorded in its first buffer,
// the tail the fragment that ends furthest, and the bytes read through the
// runs those the model holds. Then the queue is emptied from its head,
// which comes out in offset order, and the memory count goes back to 0.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <korvu/errno.h>
#include <korvu/inet_frag.h>
#include <korvu/skbuff.h>

namespace inet_fragment_test {

namespace {

void init_once()
{
	static bool done;
	if (!done) {
		skb_init();
		done = true;
	}
}

constexpr int DGRAM = 600;

u8 pattern(int i) { return (u8)(i * 7 + 3); }

struct sk_buff *fragment(int off, int len)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u8 *d = (u8 *)skb_put(skb, len);
	for (int i = 0; i < len; i++)
		d[i] = pattern(off + i);
	return skb;
}

struct queue {
	struct fqdir dir = {};
	struct inet_frag_queue q = {};
	queue()
	{
		q.rb_fragments = RB_ROOT;
		q.fqdir = &dir;
	}
	~queue() { inet_frag_rbtree_purge(&q.rb_fragments, SKB_DROP_REASON_NOT_SPECIFIED); }
};

struct run {
	int start, end;
};

// The runs as the tree holds them, checking each run's buffers on the way
// against the model's bytes; empty when a check failed.
std::vector<run> check_tree(struct inet_frag_queue *q, const std::vector<int> &have)
{
	std::vector<run> runs;
	int max_end = -1;
	struct sk_buff *tail = nullptr;
	for (struct sk_buff *head = skb_rb_first(&q->rb_fragments); head; head = skb_rb_next(head)) {
		int start = FRAG_CB(head)->ip_defrag_offset, pos = start;
		for (struct sk_buff *skb = head; skb; skb = FRAG_CB(skb)->next_frag) {
			EXPECT_EQ(FRAG_CB(skb)->ip_defrag_offset, pos);
			std::vector<u8> b(skb->len);
			EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), (int)b.size()), 0);
			for (unsigned int i = 0; i < skb->len; i++) {
				EXPECT_EQ(have[pos + i], 1) << "byte " << pos + i << " queued twice or never";
				EXPECT_EQ(b[i], pattern(pos + (int)i));
			}
			pos += (int)skb->len;
			if (pos > max_end) {
				max_end = pos;
				tail = skb;
			}
		}
		EXPECT_EQ(FRAG_CB(head)->frag_run_len, pos - start);
		if (!runs.empty()) {
			EXPECT_LE(runs.back().end, start) << "runs out of order or overlapping";
		}
		runs.push_back({start, pos});
	}
	EXPECT_EQ(q->fragments_tail, tail);
	int queued = 0;
	for (int v : have)
		queued += v;
	int in_runs = 0;
	for (const run &r : runs)
		in_runs += r.end - r.start;
	EXPECT_EQ(in_runs, queued);
	return runs;
}

} // namespace

TEST(InetFragQueue, InsertionMatchesByteModel)
{
	init_once();
	std::mt19937 rng(74);
	for (int round = 0; round < 60; round++) {
		queue qu;
		std::vector<int> have(DGRAM, 0);
		std::vector<run> runs;
		// Mostly fragments of eight-byte multiples, as senders cut them,
		// with some odd ones for the edges.
		for (int step = 0; step < 80; step++) {
			bool aligned = rng() % 4 != 0;
			int off = aligned ? (int)(rng() % (DGRAM / 8)) * 8 : (int)(rng() % DGRAM);
			int len = aligned ? (int)(rng() % 8 + 1) * 8 : (int)(rng() % 40 + 1);
			if (off + len > DGRAM)
				len = DGRAM - off;
			bool disjoint = true, contained = false;
			for (int i = off; i < off + len; i++)
				disjoint &= have[i] == 0;
			for (const run &r : runs)
				contained |= r.start <= off && off + len <= r.end;

			struct sk_buff *skb = fragment(off, len);
			ASSERT_NE(skb, nullptr);
			int ret = inet_frag_queue_insert(&qu.q, skb, off, off + len);
			if (disjoint) {
				ASSERT_EQ(ret, IPFRAG_OK) << "round " << round << " step " << step << " [" << off << ", "
							  << off + len << ")";
				for (int i = off; i < off + len; i++)
					have[i] = 1;
			} else {
				ASSERT_EQ(ret, contained ? IPFRAG_DUP : IPFRAG_OVERLAP)
					<< "round " << round << " step " << step << " [" << off << ", " << off + len << ")";
				kfree_skb(skb);
			}
			runs = check_tree(&qu.q, have);
			if (::testing::Test::HasFailure())
				return;
		}

		// Taken from the head, fragments come in offset order and give
		// their memory back.
		long truesize = 0;
		for (struct sk_buff *h = skb_rb_first(&qu.q.rb_fragments); h; h = skb_rb_next(h))
			for (struct sk_buff *s = h; s; s = FRAG_CB(s)->next_frag)
				truesize += s->truesize;
		atomic_long_set(&qu.dir.mem, truesize);
		int last = -1;
		while (struct sk_buff *head = inet_frag_pull_head(&qu.q)) {
			EXPECT_GT(FRAG_CB(head)->ip_defrag_offset, last);
			last = FRAG_CB(head)->ip_defrag_offset;
			for (unsigned int i = 0; i < head->len; i++)
				have[last + i] = 0;
			kfree_skb(head);
		}
		EXPECT_EQ(atomic_long_read(&qu.dir.mem), 0);
		for (int v : have)
			EXPECT_EQ(v, 0);
	}
}

// Fragments arriving in order join one run: a single tree node however
// many there are, so each arrival costs the same.
TEST(InetFragQueue, InOrderFragmentsFormOneRun)
{
	init_once();
	queue qu;
	std::vector<int> have(DGRAM, 0);
	for (int off = 0; off < DGRAM; off += 40) {
		struct sk_buff *skb = fragment(off, 40);
		ASSERT_NE(skb, nullptr);
		ASSERT_EQ(inet_frag_queue_insert(&qu.q, skb, off, off + 40), IPFRAG_OK);
		for (int i = off; i < off + 40; i++)
			have[i] = 1;
	}
	std::vector<run> runs = check_tree(&qu.q, have);
	ASSERT_EQ(runs.size(), 1u);
	EXPECT_EQ(runs[0].start, 0);
	EXPECT_EQ(runs[0].end, DGRAM);
	EXPECT_EQ(qu.q.rb_fragments.rb_node->rb_left, nullptr);
	EXPECT_EQ(qu.q.rb_fragments.rb_node->rb_right, nullptr);
	// A gap starts a run of its own; a piece spanning two runs is an
	// overlap even though every byte of it is queued; one inside a run
	// that grew by appending is a duplicate.
	queue q2;
	std::vector<int> h2(DGRAM, 0);
	const struct {
		int off, end, ret;
	} steps[] = {
		{100, 140, IPFRAG_OK}, {0, 40, IPFRAG_OK},	     {40, 100, IPFRAG_OK},
		{20, 120, IPFRAG_OVERLAP}, {100, 120, IPFRAG_DUP}, {140, 148, IPFRAG_OK},
		{136, 144, IPFRAG_DUP}, {144, 152, IPFRAG_OVERLAP},
	};
	for (const auto &s : steps) {
		struct sk_buff *skb = fragment(s.off, s.end - s.off);
		ASSERT_NE(skb, nullptr);
		int ret = inet_frag_queue_insert(&q2.q, skb, s.off, s.end);
		EXPECT_EQ(ret, s.ret) << "[" << s.off << ", " << s.end << ")";
		if (ret == IPFRAG_OK) {
			for (int i = s.off; i < s.end; i++)
				h2[i] = 1;
		} else {
			kfree_skb(skb);
		}
	}
	EXPECT_EQ(check_tree(&q2.q, h2).size(), 3u);
}

// The datagram length both families derive from fragment ends: a final
// fragment fixes it and may neither cut what came nor disagree with an
// earlier final one; later fragments may not reach past it.
TEST(InetFragQueue, FragmentEndsFixTheLength)
{
	const struct step {
		int end;
		bool last, ok;
		int len_after;
	} in_order[] = {
		{80, false, true, 80},	 {40, false, true, 80},	  {120, true, true, 120}, {120, true, true, 120},
		{128, true, false, 120}, {112, true, false, 120}, {160, false, false, 120}, {120, false, true, 120},
	},
	  final_too_short[] = {
		  {200, false, true, 200},
		  {100, true, false, 200},
		  {200, true, true, 200},
	  };
	for (const auto &steps : {std::vector<step>(std::begin(in_order), std::end(in_order)),
				  std::vector<step>(std::begin(final_too_short), std::end(final_too_short))}) {
		queue qu;
		for (const step &st : steps) {
			EXPECT_EQ(inet_frag_note_end(&qu.q, st.end, st.last), st.ok) << "end " << st.end;
			EXPECT_EQ(qu.q.len, st.len_after) << "end " << st.end;
		}
		EXPECT_TRUE(qu.q.flags & INET_FRAG_LAST_IN);
	}
}

// A fragment is cut to its payload and filed; the device it arrived on is
// taken before the tree node overwrites it, and the accounting that follows
// makes the datagram whole exactly when its bytes are all in.
TEST(InetFragQueue, CutInsertAndCompletion)
{
	init_once();
	queue qu;
	auto *const fake_dev = (struct net_device *)0x5a5a5a5a0ul;
	constexpr unsigned int HDR = 8;
	auto framed = [&](int off, int len) {
		struct sk_buff *skb = alloc_skb(HDR + len + 4, GFP_KERNEL);
		u8 *d = (u8 *)skb_put(skb, HDR + len + 4);
		memset(d, 0xee, HDR + len + 4);
		for (int i = 0; i < len; i++)
			d[HDR + i] = pattern(off + i);
		skb->dev = fake_dev;
		return skb;
	};

	struct net_device *dev = nullptr;
	struct sk_buff *prev_tail = (struct sk_buff *)1;
	struct sk_buff *first = framed(0, 40);
	ASSERT_EQ(inet_frag_queue_cut_insert(&qu.q, first, HDR, 0, 40, &dev, &prev_tail), 0);
	EXPECT_EQ(dev, fake_dev);
	EXPECT_EQ(prev_tail, nullptr);
	EXPECT_EQ(first->len, 40u);
	u8 b[40];
	ASSERT_EQ(skb_copy_bits(first, 0, b, 40), 0);
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(b[i], pattern(i)) << i;
	qu.q.flags |= INET_FRAG_FIRST_IN;
	inet_frag_note_queued(&qu.q, first);
	EXPECT_EQ(qu.q.meat, 40);
	EXPECT_EQ(frag_mem_limit(&qu.dir), (long)first->truesize);
	ASSERT_TRUE(inet_frag_note_end(&qu.q, 40, false));
	EXPECT_FALSE(inet_frag_all_in(&qu.q));

	struct sk_buff *dup = framed(0, 40);
	EXPECT_EQ(inet_frag_queue_cut_insert(&qu.q, dup, HDR, 0, 40, &dev, &prev_tail), IPFRAG_DUP);
	EXPECT_EQ(prev_tail, first);
	kfree_skb(dup);

	struct sk_buff *short_skb = framed(40, 4);
	EXPECT_EQ(inet_frag_queue_cut_insert(&qu.q, short_skb, HDR + 64, 40, 44, &dev, &prev_tail), -ENOMEM);
	kfree_skb(short_skb);

	struct sk_buff *last = framed(40, 24);
	ASSERT_EQ(inet_frag_queue_cut_insert(&qu.q, last, HDR, 40, 64, &dev, &prev_tail), 0);
	EXPECT_EQ(prev_tail, first);
	inet_frag_note_queued(&qu.q, last);
	EXPECT_FALSE(inet_frag_all_in(&qu.q));
	ASSERT_TRUE(inet_frag_note_end(&qu.q, 64, true));
	EXPECT_TRUE(inet_frag_all_in(&qu.q));
	EXPECT_EQ(check_tree(&qu.q, std::vector<int>(64, 1)).size(), 1u);
	sub_frag_mem_limit(&qu.dir, frag_mem_limit(&qu.dir));
}

} // namespace inet_fragment_test
