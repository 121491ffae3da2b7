// Packet-buffer geometry against a byte-array model: random sequences of
// put, push, pull, trim, head expansion, clones, copies, splits, merges and
// stores over buffers with linear bytes, page fragments and frag lists,
// each step checked against the bytes the model says the packet holds and
// against the geometry invariants. Then the allocation sizes, the
// fast-clone states and the edge cases of each operation, as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <korvu/bottom_half.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <trace/events/skb.h>

namespace skbuff_test {

namespace {

void init_once()
{
	static bool done;
	if (!done) {
		skb_init();
		done = true;
	}
}

using Bytes = std::vector<u8>;

Bytes contents(const struct sk_buff *skb)
{
	Bytes b(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), (int)b.size()), 0);
	return b;
}

unsigned int frags_len(const struct sk_buff *skb)
{
	unsigned int n = 0;
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		n += skb_frag_size(&skb_shinfo(skb)->frags[i]);
	return n;
}

// Every invariant of the record's geometry.
void validate(const struct sk_buff *skb)
{
	ASSERT_LE(skb->head, skb->data);
	ASSERT_LE(skb->data, skb_tail_pointer(skb));
	ASSERT_LE(skb->tail, skb->end);
	ASSERT_EQ(skb->len - skb->data_len, (unsigned int)(skb_tail_pointer(skb) - skb->data));
	ASSERT_EQ(skb->data_len, frags_len(skb) + skb_frag_list_len(skb));
	ASSERT_LE(skb_shinfo(skb)->nr_frags, MAX_SKB_FRAGS);
	ASSERT_GE(atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK, 1);
	for (const struct sk_buff *it = skb_shinfo(skb)->frag_list; it; it = it->next)
		validate(it);
}

struct sk_buff *linear_skb(std::mt19937 &rng, unsigned int headroom, const Bytes &b, unsigned int tailroom = 0)
{
	struct sk_buff *skb = alloc_skb(headroom + b.size() + tailroom, GFP_KERNEL);
	EXPECT_NE(skb, nullptr);
	skb_reserve(skb, headroom);
	u8 *at = (u8 *)skb_put(skb, b.size());
	if (!b.empty())
		memcpy(at, b.data(), b.size());
	return skb;
}

// Appends a page fragment holding b to skb.
void add_frag(struct sk_buff *skb, const Bytes &b, unsigned int off)
{
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	memcpy((u8 *)page_address(page) + off, b.data(), b.size());
	skb_add_rx_frag_netmem(skb, skb_shinfo(skb)->nr_frags, page_to_netmem(page), off, b.size(), PAGE_SIZE);
}

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
	Bytes b(n);
	for (auto &c : b)
		c = (u8)rng();
	return b;
}

// A buffer of up to three parts: linear bytes, fragments, a frag-list
// member (itself linear or with a fragment); the model gets the same bytes.
struct sk_buff *random_skb(std::mt19937 &rng, Bytes &model)
{
	Bytes head = random_bytes(rng, rng() % 300);
	struct sk_buff *skb = linear_skb(rng, rng() % 128, head, rng() % 64);
	model = head;
	int nfrags = rng() % 4;
	for (int i = 0; i < nfrags; i++) {
		Bytes f = random_bytes(rng, 1 + rng() % 2000);
		add_frag(skb, f, rng() % (PAGE_SIZE - f.size()));
		model.insert(model.end(), f.begin(), f.end());
	}
	if (rng() % 3 == 0) {
		Bytes m = random_bytes(rng, 1 + rng() % 200);
		struct sk_buff *member = linear_skb(rng, 0, m);
		if (rng() % 2) {
			Bytes f = random_bytes(rng, 1 + rng() % 500);
			add_frag(member, f, 0);
			m.insert(m.end(), f.begin(), f.end());
		}
		skb_shinfo(skb)->frag_list = member;
		skb->len += member->len;
		skb->data_len += member->len;
		skb->truesize += member->truesize;
		model.insert(model.end(), m.begin(), m.end());
	}
	return skb;
}

TEST(SkbGeometry, RandomOperationsMatchByteModel)
{
	init_once();
	std::mt19937 rng(20240531);

	for (int round = 0; round < 300; round++) {
		Bytes model;
		struct sk_buff *skb = random_skb(rng, model);
		validate(skb);
		ASSERT_EQ(contents(skb), model);

		for (int step = 0; step < 25; step++) {
			unsigned int op = rng() % 13;
			SCOPED_TRACE(testing::Message() << "round " << round << " step " << step << " op " << op);

			switch (op) {
			case 0: { // put into linear tailroom
				if (skb_is_nonlinear(skb) || skb_cloned(skb))
					break;
				unsigned int n = rng() % (skb_tailroom(skb) + 1);
				Bytes b = random_bytes(rng, n);
				u8 *at = (u8 *)skb_put(skb, n);
				if (n)
					memcpy(at, b.data(), n);
				model.insert(model.end(), b.begin(), b.end());
				break;
			}
			case 1: { // push into headroom
				if (skb_header_cloned(skb))
					break;
				unsigned int n = rng() % (skb_headroom(skb) + 1);
				Bytes b = random_bytes(rng, n);
				u8 *at = (u8 *)skb_push(skb, n);
				if (n)
					memcpy(at, b.data(), n);
				model.insert(model.begin(), b.begin(), b.end());
				break;
			}
			case 2: { // pull linear bytes
				unsigned int n = rng() % (skb_headlen(skb) + 1);
				ASSERT_NE(skb_pull(skb, n), nullptr);
				model.erase(model.begin(), model.begin() + n);
				break;
			}
			case 3: { // pull across the paged data
				unsigned int n = rng() % (skb->len + 1);
				ASSERT_NE(pskb_pull(skb, n), nullptr);
				model.erase(model.begin(), model.begin() + n);
				break;
			}
			case 4: { // make bytes linear
				unsigned int n = rng() % (skb->len + 1);
				ASSERT_TRUE(pskb_may_pull(skb, n));
				ASSERT_GE(skb_headlen(skb), n);
				break;
			}
			case 5: { // trim anywhere
				unsigned int n = rng() % (skb->len + 1);
				ASSERT_EQ(pskb_trim(skb, n), 0);
				model.resize(n);
				break;
			}
			case 6: { // expand the head
				unsigned int old_headroom = skb_headroom(skb);
				unsigned int nhead = rng() % 100, ntail = rng() % 100;
				ASSERT_EQ(pskb_expand_head(skb, nhead, ntail, GFP_KERNEL), 0);
				ASSERT_EQ(skb_headroom(skb), old_headroom + nhead);
				ASSERT_FALSE(skb_cloned(skb));
				break;
			}
			case 7: { // a clone, then a private write into the original
				struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
				ASSERT_NE(clone, nullptr);
				Bytes clone_model = model;
				ASSERT_TRUE(skb_cloned(skb));
				if (skb->len) {
					// Fragments stay shared with the clone: only bytes
					// made private in the linear part may be written.
					ASSERT_EQ(skb_ensure_writable(skb, skb->len), 0);
					unsigned int at = rng() % skb->len;
					u8 v = (u8)rng();
					ASSERT_EQ(skb_store_bits(skb, at, &v, 1), 0);
					model[at] = v;
				}
				validate(clone);
				ASSERT_EQ(contents(clone), clone_model);
				if (rng() % 2) {
					consume_skb(clone);
				} else {
					// Keep the clone instead: the original goes.
					consume_skb(skb);
					skb = clone;
					model = clone_model;
				}
				break;
			}
			case 8: { // full copies
				struct sk_buff *c = (rng() % 2) ? skb_copy(skb, GFP_KERNEL) : pskb_copy(skb, GFP_KERNEL);
				ASSERT_NE(c, nullptr);
				validate(c);
				ASSERT_EQ(contents(c), model);
				struct sk_buff *e = skb_copy_expand(skb, 32, 16, GFP_KERNEL);
				ASSERT_NE(e, nullptr);
				ASSERT_GE(skb_headroom(e), 32u);
				ASSERT_EQ(contents(e), model);
				kfree_skb(e);
				kfree_skb(c);
				break;
			}
			case 9: { // split, keep one half
				if (skb_has_frag_list(skb) || skb_cloned(skb))
					break;
				unsigned int at = rng() % (skb->len + 1);
				struct sk_buff *tail = alloc_skb(skb_headlen(skb) + 64, GFP_KERNEL);
				ASSERT_NE(tail, nullptr);
				skb_split(skb, tail, at);
				validate(skb);
				validate(tail);
				Bytes tail_model(model.begin() + at, model.end());
				model.resize(at);
				ASSERT_EQ(contents(skb), model);
				ASSERT_EQ(contents(tail), tail_model);
				if (rng() % 2) {
					kfree_skb(tail);
				} else {
					kfree_skb(skb);
					skb = tail;
					model = tail_model;
				}
				break;
			}
			case 10: { // merge another buffer into this one
				Bytes b = random_bytes(rng, rng() % 200);
				struct sk_buff *from = linear_skb(rng, 0, b);
				if (rng() % 2) {
					Bytes f = random_bytes(rng, 1 + rng() % 300);
					add_frag(from, f, 0);
					b.insert(b.end(), f.begin(), f.end());
				}
				bool stolen;
				int delta;
				if (skb_try_coalesce(skb, from, &stolen, &delta)) {
					model.insert(model.end(), b.begin(), b.end());
					kfree_skb_partial(from, stolen);
				} else {
					kfree_skb(from);
				}
				break;
			}
			case 11: { // store bytes anywhere
				if (!skb->len)
					break;
				if (skb_cloned(skb)) {
					ASSERT_EQ(pskb_expand_head(skb, 0, 0, GFP_KERNEL), 0);
				}
				unsigned int at = rng() % skb->len;
				unsigned int n = 1 + rng() % (skb->len - at);
				Bytes b = random_bytes(rng, n);
				// Fragments of a private buffer are its own pages.
				ASSERT_EQ(skb_store_bits(skb, at, b.data(), n), 0);
				std::copy(b.begin(), b.end(), model.begin() + at);
				break;
			}
			case 12: { // everything into the linear part
				ASSERT_EQ(skb_linearize(skb), 0);
				ASSERT_FALSE(skb_is_nonlinear(skb));
				break;
			}
			}
			validate(skb);
			ASSERT_EQ(skb->len, model.size());
			ASSERT_EQ(contents(skb), model);
		}
		kfree_skb(skb);
	}
}

TEST(SkbGeometry, AllocationSizes)
{
	init_once();
	const size_t shinfo = SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
	ASSERT_EQ(shinfo, 320u);

	struct {
		unsigned int request;
		unsigned int end, truesize;
	} cases[] = {
		// A zero-byte area is a small-head object.
		{0, 320, 896},
		{320, 320, 896},
		// 1,000 bytes ask the general allocator for 1,344 bytes, which it
		// rounds to its next object size.
		{1000, (unsigned int)kmalloc_size_roundup(1344) - 320, (unsigned int)kmalloc_size_roundup(1344) + 256},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(c.request, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(skb->end, c.end) << c.request;
		EXPECT_EQ(skb->truesize, c.truesize) << c.request;
		EXPECT_EQ(skb->len, 0u);
		EXPECT_EQ(skb_headroom(skb), 0u);
		EXPECT_EQ(skb->mac_header, SKB_HDR_UNSET);
		EXPECT_EQ(skb->transport_header, SKB_HDR_UNSET);
		EXPECT_EQ(refcount_read(&skb->users), 1u);
		EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
		kfree_skb(skb);
	}
}

TEST(SkbGeometry, DeviceAllocationWindows)
{
	init_once();
	struct {
		unsigned int length;
		bool head_frag;
	} cases[] = {
		{256, false}, // padded 320: the slab path
		{257, true},  // padded 321: a page fragment (head 704)
		{3712, true}, // padded 3,776: still a fragment
		{3713, false},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = __netdev_alloc_skb(nullptr, c.length, GFP_ATOMIC);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ((bool)skb->head_frag, c.head_frag) << c.length;
		EXPECT_EQ(skb_headroom(skb), (unsigned int)NET_SKB_PAD) << c.length;
		EXPECT_GE(skb_tailroom(skb), (int)c.length);
		if (c.length == 257) {
			EXPECT_EQ(skb->end + SKB_SHINFO_SIZE, 704u);
		}
		consume_skb(skb);
	}
	// A GFP_KERNEL mask may reclaim: always the slab path.
	struct sk_buff *skb = __netdev_alloc_skb(nullptr, 1000, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	EXPECT_FALSE(skb->head_frag);
	consume_skb(skb);
}

TEST(SkbGeometry, NapiSmallHeadsShareAPage)
{
	init_once();
	struct sk_buff *skbs[5];
	local_bh_disable();
	for (auto &s : skbs) {
		s = napi_alloc_skb(nullptr, 600);
		ASSERT_NE(s, nullptr);
		EXPECT_TRUE(s->head_frag);
		EXPECT_EQ(s->end + SKB_SHINFO_SIZE, 1024u);
	}
	local_bh_enable();
	// Pieces at offsets 3,072, 2,048, 1,024 and 0 of one page, then a new
	// page.
	struct page *p = virt_to_head_page(skbs[0]->head);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(virt_to_head_page(skbs[i]->head), p);
	EXPECT_EQ(skbs[0]->head - (unsigned char *)page_address(p), 3072);
	EXPECT_EQ(skbs[3]->head - (unsigned char *)page_address(p), 0);
	EXPECT_NE(virt_to_head_page(skbs[4]->head), p);
	for (auto &s : skbs)
		consume_skb(s);
}

TEST(SkbGeometry, PullAndTrimEdges)
{
	init_once();
	std::mt19937 rng(7);
	Bytes b = random_bytes(rng, 100);
	struct sk_buff *skb = linear_skb(rng, 16, b);

	// One byte more than len changes nothing.
	EXPECT_EQ(skb_pull(skb, 101), nullptr);
	EXPECT_EQ(skb->len, 100u);
	// Exactly len leaves an empty buffer whose data is at the tail.
	EXPECT_EQ(skb_pull(skb, 100), skb_tail_pointer(skb));
	EXPECT_EQ(skb->len, 0u);
	kfree_skb(skb);

	// Trimming into the third fragment keeps three (more paged bytes
	// than the tailroom, so the buffer is not condensed).
	skb = linear_skb(rng, 0, random_bytes(rng, 10));
	for (int i = 0; i < 5; i++)
		add_frag(skb, random_bytes(rng, 1000), 0);
	ASSERT_EQ(pskb_trim(skb, 10 + 2500), 0);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 3);
	EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[2]), 500u);
	// Trimming inside the linear part drops every fragment.
	ASSERT_EQ(pskb_trim(skb, 5), 0);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
	EXPECT_EQ(skb->data_len, 0u);
	EXPECT_EQ(skb->len, 5u);
	kfree_skb(skb);

	// A pull ending inside fragment 0 shortens it in place.
	skb = linear_skb(rng, 0, random_bytes(rng, 10), 64);
	add_frag(skb, random_bytes(rng, 100), 0);
	add_frag(skb, random_bytes(rng, 100), 0);
	ASSERT_NE(__pskb_pull_tail(skb, 30), nullptr);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
	EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[0]), 70u);
	EXPECT_EQ(skb_headlen(skb), 40u);
	kfree_skb(skb);

	// Copying with offset -16 reads the 16 bytes of headroom first.
	skb = linear_skb(rng, 16, random_bytes(rng, 8));
	memset(skb->head, 0xab, 16);
	u8 out[24];
	ASSERT_EQ(skb_copy_bits(skb, -16, out, 24), 0);
	EXPECT_EQ(out[0], 0xab);
	EXPECT_EQ(out[15], 0xab);
	EXPECT_EQ(memcmp(out + 16, skb->data, 8), 0);
	EXPECT_EQ(skb_copy_bits(skb, 0, out, 9), -EFAULT);
	kfree_skb(skb);
}

// A header read answers the linear bytes in place, copies across the
// paged part, reads the headroom before data, and refuses anything past
// the end, however far.
TEST(SkbGeometry, HeaderPointerBounds)
{
	init_once();
	std::mt19937 rng(11);
	Bytes lin = random_bytes(rng, 20), paged = random_bytes(rng, 30);
	struct sk_buff *skb = linear_skb(rng, 16, lin);
	add_frag(skb, paged, 0);
	u8 buf[64];

	EXPECT_EQ(skb_header_pointer(skb, 4, 8, buf), skb->data + 4);
	const u8 *across = (const u8 *)skb_header_pointer(skb, 16, 8, buf);
	ASSERT_EQ(across, buf);
	EXPECT_EQ(memcmp(across, lin.data() + 16, 4), 0);
	EXPECT_EQ(memcmp(across + 4, paged.data(), 4), 0);
	EXPECT_EQ(skb_header_pointer(skb, -16, 8, buf), skb->data - 16);
	EXPECT_NE(skb_header_pointer(skb, 42, 8, buf), nullptr);
	for (int offset : {43, 50, 51, 1000, 1 << 20})
		EXPECT_EQ(skb_header_pointer(skb, offset, 8, buf), nullptr) << offset;
	kfree_skb(skb);
}

TEST(SkbLifecycle, FastClonePair)
{
	init_once();
	struct sk_buff *skb = alloc_skb_fclone(100, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb->fclone, SKB_FCLONE_ORIG);
	auto *pair = container_of(skb, struct sk_buff_fclones, skb1);

	struct sk_buff *c1 = skb_clone(skb, GFP_KERNEL);
	struct sk_buff *c2 = skb_clone(skb, GFP_KERNEL);
	// The first clone is the pair's second half, the second a fresh record.
	EXPECT_EQ(c1, &pair->skb2);
	EXPECT_EQ(c1->fclone, SKB_FCLONE_CLONE);
	EXPECT_EQ(c2->fclone, SKB_FCLONE_UNAVAILABLE);
	EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 3);
	EXPECT_EQ(refcount_read(&pair->fclone_ref), 2u);

	// Freeing the original keeps the pair alive for its clone.
	consume_skb(skb);
	EXPECT_EQ(refcount_read(&pair->fclone_ref), 1u);
	consume_skb(c2);
	consume_skb(c1);
}

TEST(SkbLifecycle, SharedBufferSurvivesOneConsume)
{
	init_once();
	std::mt19937 rng(3);
	struct sk_buff *skb = linear_skb(rng, 0, random_bytes(rng, 10));
	skb_get(skb);
	consume_skb(skb);
	EXPECT_EQ(refcount_read(&skb->users), 1u);
	EXPECT_EQ(skb->len, 10u);
	consume_skb(skb);
	// None is accepted everywhere.
	consume_skb(nullptr);
	kfree_skb(nullptr);
	kfree_skb_list_reason(nullptr, SKB_DROP_REASON_NOT_SPECIFIED);
}

// A probe that records the reasons buffers are dropped with.
std::vector<int> dropped;
void record_drop(void *, struct sk_buff *, void *, enum skb_drop_reason reason, struct sock *)
{
	dropped.push_back(reason);
}

TEST(SkbLifecycle, FragListMembersDropWithTheReleaseReason)
{
	init_once();
	std::mt19937 rng(5);
	struct sk_buff *skb = linear_skb(rng, 0, random_bytes(rng, 10));
	struct sk_buff *m1 = linear_skb(rng, 0, random_bytes(rng, 10));
	struct sk_buff *m2 = linear_skb(rng, 0, random_bytes(rng, 10));
	m1->next = m2;
	skb_shinfo(skb)->frag_list = m1;
	skb->len += 20;
	skb->data_len += 20;

	dropped.clear();
	ASSERT_EQ(tracepoint_probe_register(&__tracepoint_kfree_skb, (void *)record_drop, nullptr), 0);
	consume_skb(skb);
	tracepoint_probe_unregister(&__tracepoint_kfree_skb, (void *)record_drop, nullptr);
	// A consumed buffer releases its data with NOT_SPECIFIED, which its
	// members are dropped with.
	EXPECT_EQ(dropped, (std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED, SKB_DROP_REASON_NOT_SPECIFIED}));
}

TEST(SkbLifecycle, DropReasonNames)
{
	EXPECT_EQ(drop_reasons[SKB_NOT_DROPPED_YET], nullptr);
	EXPECT_STREQ(drop_reasons[SKB_CONSUMED], "CONSUMED");
	EXPECT_STREQ(drop_reasons[SKB_DROP_REASON_NOT_SPECIFIED], "NOT_SPECIFIED");
	EXPECT_STREQ(drop_reasons[SKB_DROP_REASON_UNIX_SKIP_OOB], "UNIX_SKIP_OOB");
	EXPECT_STREQ(drop_reasons[SKB_DROP_REASON_LOCAL_MAC], "LOCAL_MAC");
	EXPECT_EQ(SKB_DROP_REASON_LOCAL_MAC, 99);
	EXPECT_STREQ(drop_reasons[SKB_DROP_REASON_MAX], "MAX");
	EXPECT_EQ(drop_reasons_core.n_reasons, 101u);
}

TEST(SkbQueues, PurgeAndOrder)
{
	init_once();
	std::mt19937 rng(9);
	struct sk_buff_head q;
	skb_queue_head_init(&q);
	// An empty queue is purged without its lock.
	spin_lock(&q.lock);
	skb_queue_purge(&q);
	spin_unlock(&q.lock);

	struct sk_buff *a = linear_skb(rng, 0, Bytes{1});
	struct sk_buff *b = linear_skb(rng, 0, Bytes{2});
	struct sk_buff *c = linear_skb(rng, 0, Bytes{3});
	skb_queue_tail(&q, b);
	skb_queue_head(&q, a);
	skb_append(b, c, &q);
	EXPECT_EQ(skb_queue_len(&q), 3u);
	EXPECT_EQ(skb_dequeue(&q), a);
	EXPECT_EQ(a->next, nullptr);
	EXPECT_EQ(skb_dequeue_tail(&q), c);
	skb_unlink(b, &q);
	EXPECT_TRUE(skb_queue_empty(&q));
	EXPECT_EQ(skb_dequeue(&q), nullptr);
	kfree_skb(a);
	kfree_skb(b);
	skb_queue_tail(&q, c);
	skb_queue_purge(&q);
	EXPECT_TRUE(skb_queue_empty(&q));

	// The red-black purge returns the truesize of what it dropped.
	struct rb_root root = RB_ROOT;
	unsigned int sum = 0;
	struct rb_node **link = &root.rb_node, *parent = nullptr;
	for (int i = 0; i < 3; i++) {
		struct sk_buff *s = linear_skb(rng, 0, random_bytes(rng, 100 * (i + 1)));
		sum += s->truesize;
		rb_link_node(&s->rbnode, parent, link);
		rb_insert_color(&s->rbnode, &root);
		parent = &s->rbnode;
		link = &s->rbnode.rb_right;
	}
	EXPECT_EQ(skb_rbtree_purge(&root), sum);
	EXPECT_EQ(root.rb_node, nullptr);
}

TEST(SkbSplitMerge, CoalesceTable)
{
	init_once();
	std::mt19937 rng(11);
	// A linear source that fits the tailroom is copied: delta 0.
	struct sk_buff *to = linear_skb(rng, 0, random_bytes(rng, 10), 200);
	struct sk_buff *from = linear_skb(rng, 0, random_bytes(rng, 100));
	bool stolen;
	int delta = -1;
	ASSERT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
	EXPECT_EQ(delta, 0);
	EXPECT_FALSE(stolen);
	kfree_skb_partial(from, stolen);
	kfree_skb(to);

	// A slab head cannot be stolen: refused whatever the counts.
	to = linear_skb(rng, 0, random_bytes(rng, 10));
	add_frag(to, random_bytes(rng, 10), 0);
	from = linear_skb(rng, 0, random_bytes(rng, 100));
	add_frag(from, random_bytes(rng, 10), 0);
	EXPECT_FALSE(skb_try_coalesce(to, from, &stolen, &delta));
	kfree_skb(from);

	// A page-fragment head with 16 fragments into a buffer with one:
	// 17 reached, refused.
	from = __netdev_alloc_skb(nullptr, 300, GFP_ATOMIC);
	ASSERT_TRUE(from->head_frag);
	memset(skb_put(from, 100), 1, 100);
	for (int i = 0; i < 16; i++)
		add_frag(from, random_bytes(rng, 10), 0);
	EXPECT_FALSE(skb_try_coalesce(to, from, &stolen, &delta));
	kfree_skb(from);
	kfree_skb(to);
}

TEST(SkbSplitMerge, CowDataOfAPrivateBuffer)
{
	init_once();
	std::mt19937 rng(13);
	struct sk_buff *skb = linear_skb(rng, 0, random_bytes(rng, 50), 64);
	struct sk_buff *trailer = nullptr;
	unsigned char *head = skb->head;
	EXPECT_EQ(skb_cow_data(skb, 16, &trailer), 1);
	EXPECT_EQ(trailer, skb);
	EXPECT_EQ(skb->head, head);
	kfree_skb(skb);
}

} // namespace

// The Internet checksum of bytes, as the model computes it: 16-bit
// big-endian words summed with end-around carry, then complemented.
u16 model_csum(const u8 *b, size_t n)
{
	u32 sum = 0;
	for (size_t i = 0; i < n; i++)
		sum += (i & 1) ? b[i] : (u32)b[i] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	// Ones' complement has two zeros; the comparisons take them as one.
	return sum == 0xffff || sum == 0 ? 0 : (u16)~sum;
}

// The checksum a folded partial sum stands for, in the model's byte order.
u16 folded(__wsum sum)
{
	u16 f = (u16)csum_fold(sum);
	f = (u16)((f >> 8) | (f << 8));
	return f == 0xffff ? 0 : f;
}

// Checksums over every part of a buffer, from every offset and length
// (odd ones included), equal the model's over the same bytes; copying with
// a checksum copies the bytes and gives the same sum; pulling and trimming
// with a complete checksum keep it equal to the sum of what remains.
TEST(SkbChecksum, HelpersMatchTheModel)
{
	init_once();
	std::mt19937 rng(0x5eed);
	for (int round = 0; round < 300; round++) {
		Bytes model;
		struct sk_buff *skb = random_skb(rng, model);
		if (model.empty()) {
			kfree_skb(skb);
			continue;
		}
		int off = rng() % model.size();
		int len = rng() % (model.size() - off + 1);
		ASSERT_EQ(folded(skb_checksum(skb, off, len, 0)), model_csum(model.data() + off, len))
			<< "round " << round << " off " << off << " len " << len;

		Bytes copy(len + 1); // never an empty vector's null data
		__wsum c = skb_copy_and_csum_bits(skb, off, copy.data(), len);
		ASSERT_EQ(folded(c), model_csum(model.data() + off, len));
		ASSERT_TRUE(std::equal(copy.begin(), copy.begin() + len, model.begin() + off));

		// Two halves joined at an odd offset make the whole.
		int half = len / 2;
		__wsum a = skb_checksum(skb, off, half, 0);
		__wsum b = skb_checksum(skb, off + half, len - half, 0);
		ASSERT_EQ(folded(csum_block_add(a, b, half)), model_csum(model.data() + off, len));

		// A complete checksum follows pulls (of whole 16-bit words, as
		// headers are: the sum keeps the alignment the bytes had) and
		// trims.
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb->csum = skb_checksum(skb, 0, skb->len, 0);
		unsigned int pull = (rng() % (skb_headlen(skb) + 1)) & ~1u;
		ASSERT_NE(skb_pull_rcsum(skb, pull), nullptr);
		ASSERT_EQ(folded(skb->csum), model_csum(model.data() + pull, model.size() - pull));
		unsigned int keep = rng() % (skb->len + 1);
		ASSERT_EQ(pskb_trim_rcsum(skb, keep), 0);
		if (skb->ip_summed == CHECKSUM_COMPLETE) {
			ASSERT_EQ(folded(skb->csum), model_csum(model.data() + pull, keep));
		}
		validate(skb);
		ASSERT_EQ(contents(skb), Bytes(model.begin() + pull, model.begin() + pull + keep));
		kfree_skb(skb);
	}
}

// Folded sums, with the two zeros of ones' complement taken as one.
u16 fold_eq(__wsum sum)
{
	u16 f = (u16)csum_fold(sum);
	return f == 0xffff ? 0 : f;
}

// The folding and combining primitives on their edges.
TEST(SkbChecksum, FoldAndCombineEdges)
{
	static const struct {
		__wsum a, b;
		int offset;
	} cases[] = {
		{ 0, 0, 0 }, { 0xffffffff, 1, 0 }, { 0xffff, 0xffff, 1 }, { 0x12345678, 0x9abcdef0, 3 },
		{ 0x80000000, 0x80000000, 2 },
	};
	for (const auto &c : cases) {
		// Adding then subtracting gives a sum equal modulo the ones'
		// complement (fold equal).
		EXPECT_EQ(fold_eq(csum_sub(csum_add(c.a, c.b), c.b)), fold_eq(c.a));
		// An odd offset swaps the bytes of the added sum.
		__wsum swapped = (c.b << 8 & 0xff00ff00) | (c.b >> 8 & 0x00ff00ff);
		EXPECT_EQ(fold_eq(csum_block_add(c.a, c.b, c.offset)),
			  fold_eq(csum_add(c.a, (c.offset & 1) ? swapped : c.b)));
		EXPECT_EQ(fold_eq(csum_block_sub(csum_block_add(c.a, c.b, c.offset), c.b, c.offset)),
			  fold_eq(c.a));
	}
	// All-ones data folds to zero: its complement sum is 0xffff.
	u8 ones[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	EXPECT_EQ(model_csum(ones, sizeof(ones)), 0);
	EXPECT_EQ((u16)csum_fold(csum_partial(ones, sizeof(ones), 0)), 0);
}

} // namespace skbuff_test
