// Packet buffers: the object and per-CPU caches they come from, every
// allocation entry point, the release paths with their trace points, the
// deferred free to the allocating processor and the drop-reason names.
//
// A record lives until its last `users` reference goes; its data area until
// the last share of `dataref` goes. The two lives are separate because
// clones share one area between several records. Every release path skips
// the atomic operation when its holder can see it owns the last reference.
//
// The NAPI caches (napi_alloc_cache) are touched only with bottom halves
// disabled on their own processor; netdev_alloc_cache only in hard-interrupt
// context or with interrupts disabled. Nothing else protects them.
#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/gfp.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/topology.h>
#include <trace/events/skb.h>

#undef pr_fmt
#define pr_fmt(fmt) "skbuff: " fmt

extern "C" {

// The three cache pointers for buffer memory start out null here and are filled by skb_init, so no
// buffer can be allocated before that has run.
struct net_hotdata net_hotdata = {
	.sysctl_max_skb_frags = MAX_SKB_FRAGS,
	.sysctl_skb_defer_max = 64,
	.sysctl_mem_pcpu_rsv = 256,
	.max_backlog = 1000,
	.tstamp_prequeue = 1,
	.netdev_budget = 300,
	.netdev_budget_usecs = 8000,
	.dev_rx_weight = 64,
	.gro_normal_batch = 8,
	.dev_tx_weight = 64,
};
struct kmem_cache *skbuff_ext_cache;

#define __SKB_DROP_NAME(x) #x,
// Indexed by the reason's numeric value: slot 0 has no name, slot 1 is the consumed case, then
// come the generated names and a closing "MAX". The order must follow the enum exactly.
const char *const drop_reasons[] = {
	nullptr,
	"CONSUMED",
	DEFINE_DROP_REASON(__SKB_DROP_NAME, __SKB_DROP_NAME) "MAX",
};
#undef __SKB_DROP_NAME
// Catches a name list that has drifted in length from the enum, which would make a lookup by
// reason run past the table or miss entries.
static_assert(ARRAY_SIZE(drop_reasons) == SKB_DROP_REASON_MAX + 1);

struct drop_reason_list drop_reasons_core = {
	.reasons = drop_reasons,
	.n_reasons = ARRAY_SIZE(drop_reasons),
};

// Readers reach these lists under RCU. The core entry is fixed at build time; the other slots stay
// null until drop_reasons_register_subsys fills them.
const struct drop_reason_list __rcu *drop_reasons_by_subsys[SKB_DROP_REASON_SUBSYS_NUM] = {
	[SKB_DROP_REASON_SUBSYS_CORE] = &drop_reasons_core,
};

} // extern "C"

static DEFINE_PER_CPU(struct page_frag_cache, netdev_alloc_cache);
static DEFINE_PER_CPU(struct napi_alloc_cache, napi_alloc_cache);

/* An atomic, quiet allocation: high priority, kswapd wake-up, no direct
 * reclaim, no warning. */
#define SKB_ATOMIC_QUIET (GFP_ATOMIC | __GFP_NOWARN)

static bool skb_needs_memalloc(void) { return static_branch_unlikely(&memalloc_socks_key); }

static inline struct sk_buff_fclones *skb_fclones_of(struct sk_buff *skb, bool clone)
{
	return clone ? container_of(skb, struct sk_buff_fclones, skb2) : container_of(skb, struct sk_buff_fclones, skb1);
}

extern "C" {

// Prints the record's geometry before BUG() ends the path, so the message survives the crash. Head
// and data are pointers, while tail and end are offsets from head, hence the different formats.
void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[])
{
	pr_emerg("%s: text:%px len:%d put:%d head:%px data:%px tail:%#lx end:%#lx dev:%s\n", msg, addr, skb->len,
		 sz, skb->head, skb->data, (unsigned long)skb->tail, (unsigned long)skb->end,
		 skb->dev ? skb->dev->name : "<NULL>");
	BUG();
}

/* ---- data areas ---- */

void *kmalloc_reserve(unsigned int *size, gfp_t flags, int node, bool *pfmemalloc)
{
	// On entry *size counts payload room only. The aligned sum adds the shared information, and
	// *size is rewritten to that larger total, which __finalize_skb_around later takes apart
	// again.
	unsigned int obj_size = SKB_HEAD_ALIGN(*size);
	bool ret_pfmemalloc = false;
	void *obj;

	// DMA, reclaimable and accounted requests need memory of their own kind, which the shared
	// small-head cache does not provide, so they go to kmalloc even when small.
	if (obj_size <= SKB_SMALL_HEAD_SIZE && !(flags & (GFP_DMA | __GFP_RECLAIMABLE | __GFP_ACCOUNT))) {
		obj = kmem_cache_alloc_node(net_hotdata.skb_small_head_cache,
					    flags | __GFP_NOMEMALLOC | __GFP_NOWARN, node);
		*size = SKB_SMALL_HEAD_SIZE;
		// The first try is barred from the emergency reserves. Stop here if it worked, or if the
		// caller's flags give no right to those reserves anyway.
		if (obj || !gfp_pfmemalloc_allowed(flags))
			goto out;
		obj = kmem_cache_alloc_node(net_hotdata.skb_small_head_cache, flags, node);
		// A success on the second try is reported as reserve memory, because the try without
		// reserves had just failed.
		ret_pfmemalloc = obj != nullptr;
		goto out;
	}
	// Rounding up to the real slab object size first lets the record use the slack as tailroom
	// instead of wasting it.
	obj_size = kmalloc_size_roundup(obj_size);
	*size = obj_size;
	obj = kmalloc_node(obj_size, flags | __GFP_NOMEMALLOC | __GFP_NOWARN, node);
	if (obj || !gfp_pfmemalloc_allowed(flags))
		goto out;
	/* The second try may dip into the emergency reserves. */
	obj = kmalloc_node(obj_size, flags, node);
	ret_pfmemalloc = obj != nullptr;
out:
	if (pfmemalloc)
		*pfmemalloc = ret_pfmemalloc;
	return obj;
}

} // extern "C"

/* Sets a cleared record up around an area of size bytes (shared
 * information included). */
static void __finalize_skb_around(struct sk_buff *skb, void *data, unsigned int size)
{
	// The area is laid out as data room followed by the shared information. The size passed in
	// covers both, so the shared part is subtracted before end is set, while truesize charges for
	// the room, the shared part and the record.
	struct skb_shared_info *shinfo;

	size -= SKB_SHINFO_SIZE;
	skb->truesize = SKB_TRUESIZE(size);
	refcount_set(&skb->users, 1);
	skb->head = (unsigned char *)data;
	skb->data = (unsigned char *)data;
	skb_reset_tail_pointer(skb);
	skb->end = size;
	skb->mac_header = SKB_HDR_UNSET;
	skb->transport_header = SKB_HDR_UNSET;
	// Remembered so that skb_attempt_defer_free can send the record back to the processor that
	// allocated it.
	skb->alloc_cpu = raw_smp_processor_id();

	// skb_shinfo finds the shared information through head and end, so both must be set before
	// this line. Only the fields in front of dataref are zeroed; what follows keeps old memory
	// contents, so a fragment slot means nothing until nr_frags covers it.
	shinfo = skb_shinfo(skb);
	memset(shinfo, 0, offsetof(struct skb_shared_info, dataref));
	atomic_set(&shinfo->dataref, 1);
}

static inline void __build_skb_around(struct sk_buff *skb, void *data, unsigned int frag_size)
{
	unsigned int size = frag_size;

	/* A zero size means the area is a slab object of its real size. */
	if (WARN_ONCE(size == 0, "Use slab_build_skb() instead"))
		size = ksize(data);
	__finalize_skb_around(skb, data, size);
}

// Clears the fields in front of tail and leaves the rest to __finalize_skb_around. Callers clear
// first and finalize afterwards, so that the values set there survive.
static inline void skb_clear_record(struct sk_buff *skb) { memset(skb, 0, offsetof(struct sk_buff, tail)); }

extern "C" {

// Allocates the record first and the data area second, and undoes the first if the second fails.
// The size is payload room; __finalize_skb_around receives the real, larger size that
// kmalloc_reserve hands back.
struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp_mask, int flags, int node)
{
	struct kmem_cache *cache;
	struct sk_buff *skb;
	bool pfmemalloc;
	u8 *data;

	cache = (flags & SKB_ALLOC_FCLONE) ? net_hotdata.skbuff_fclone_cache : net_hotdata.skbuff_cache;
	if ((flags & SKB_ALLOC_RX) && skb_needs_memalloc())
		gfp_mask |= __GFP_MEMALLOC;

	// The per-CPU cache holds plain records of the local memory node, so fast-clone requests and
	// requests for another node bypass it. The caller must have bottom halves disabled when it
	// passes SKB_ALLOC_NAPI.
	if ((flags & (SKB_ALLOC_FCLONE | SKB_ALLOC_NAPI)) == SKB_ALLOC_NAPI &&
	    (node == -1 || node == numa_mem_id()))
		skb = napi_skb_cache_get();
	else
		skb = (struct sk_buff *)kmem_cache_alloc_node(cache, gfp_mask & ~GFP_DMA, node);
	if (unlikely(!skb))
		return nullptr;

	data = (u8 *)kmalloc_reserve(&size, gfp_mask, node, &pfmemalloc);
	if (unlikely(!data)) {
		// Right for a record from the per-CPU cache too: that cache is stocked from skbuff_cache,
		// which is what the variable names for a request without the fast-clone flag.
		kmem_cache_free(cache, skb);
		return nullptr;
	}

	skb_clear_record(skb);
	__finalize_skb_around(skb, data, size);
	skb->pfmemalloc = pfmemalloc;

	if (flags & SKB_ALLOC_FCLONE) {
		struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);

		skb->fclone = SKB_FCLONE_ORIG;
		// Counts the records of the pair in use. It starts at 1 for the original alone, which is
		// what lets kfree_skbmem free an uncloned pair without an atomic decrement.
		refcount_set(&fclones->fclone_ref, 1);
	}
	return skb;
}

// Wraps an area the caller already owns. On failure the area is left untouched and still belongs
// to the caller, as the clean-up in __netdev_alloc_skb shows.
struct sk_buff *__build_skb(void *data, unsigned int frag_size)
{
	struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(net_hotdata.skbuff_cache, SKB_ATOMIC_QUIET);

	if (unlikely(!skb))
		return nullptr;
	skb_clear_record(skb);
	__build_skb_around(skb, data, frag_size);
	return skb;
}

struct sk_buff *build_skb(void *data, unsigned int frag_size)
{
	struct sk_buff *skb = __build_skb(data, frag_size);

	// A nonzero size means a page fragment, so head_frag must be set for skb_free_head to return
	// it with page_frag_free. With size 0 the area is a slab object and goes back through kfree.
	if (likely(skb && frag_size)) {
		skb->head_frag = 1;
		skb->pfmemalloc = page_is_pfmemalloc(virt_to_head_page(data));
	}
	return skb;
}

// Unlike the other builders this one does not clear the record, so fields that
// __finalize_skb_around does not set keep the values the caller left in them.
struct sk_buff *build_skb_around(struct sk_buff *skb, void *data, unsigned int frag_size)
{
	if (unlikely(!skb))
		return nullptr;
	__build_skb_around(skb, data, frag_size);
	if (frag_size) {
		skb->head_frag = 1;
		skb->pfmemalloc = page_is_pfmemalloc(virt_to_head_page(data));
	}
	return skb;
}

struct sk_buff *slab_build_skb(void *data)
{
	struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(net_hotdata.skbuff_cache, SKB_ATOMIC_QUIET);

	if (unlikely(!skb))
		return nullptr;
	skb_clear_record(skb);
	__finalize_skb_around(skb, data, ksize(data));
	return skb;
}

struct sk_buff *__napi_build_skb(void *data, unsigned int frag_size)
{
	struct sk_buff *skb = napi_skb_cache_get();

	if (unlikely(!skb))
		return nullptr;
	skb_clear_record(skb);
	__build_skb_around(skb, data, frag_size);
	return skb;
}

struct sk_buff *napi_build_skb(void *data, unsigned int frag_size)
{
	struct sk_buff *skb = __napi_build_skb(data, frag_size);

	if (likely(skb) && frag_size) {
		skb->head_frag = 1;
		skb->pfmemalloc = page_is_pfmemalloc(virt_to_head_page(data));
	}
	return skb;
}

/* ---- page-fragment heads ---- */

void *__netdev_alloc_frag_align(unsigned int fragsz, unsigned int align_mask)
{
	void *data;

	fragsz = SKB_DATA_ALIGN(fragsz);
	// Disabling bottom halves does not keep out a hard interrupt, so code in that context uses a
	// separate cache. Sharing the NAPI one could let an interrupt change it halfway through an
	// allocation.
	if (in_hardirq() || irqs_disabled()) {
		struct page_frag_cache *nc = this_cpu_ptr(&netdev_alloc_cache);

		data = __page_frag_alloc_align(nc, fragsz, SKB_ATOMIC_QUIET, align_mask);
	} else {
		local_bh_disable();
		struct napi_alloc_cache *nc = this_cpu_ptr(&napi_alloc_cache);
		data = __page_frag_alloc_align(&nc->page, fragsz, SKB_ATOMIC_QUIET, align_mask);
		local_bh_enable();
	}
	return data;
}

// Takes no protection of its own: the caller must already have bottom halves disabled.
void *__napi_alloc_frag_align(unsigned int fragsz, unsigned int align_mask)
{
	struct napi_alloc_cache *nc = this_cpu_ptr(&napi_alloc_cache);

	fragsz = SKB_DATA_ALIGN(fragsz);
	return __page_frag_alloc_align(&nc->page, fragsz, SKB_ATOMIC_QUIET, align_mask);
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp_mask)
{
	struct page_frag_cache *nc;
	struct sk_buff *skb;
	bool pfmemalloc;
	void *data;

	len += NET_SKB_PAD;

	/* Small heads fit the small-head cache, large ones no page
	 * fragment; a mask that may sleep or wants DMA memory takes the slab
	 * path too. */
	if (len <= SKB_WITH_OVERHEAD(SKB_SMALL_HEAD_SIZE) || len > SKB_WITH_OVERHEAD(PAGE_SIZE) ||
	    (gfp_mask & (__GFP_DIRECT_RECLAIM | GFP_DMA))) {
		// This path picks the head's origin itself, so head_frag stays 0 and the reserve flag is
		// already set by __alloc_skb. Both paths meet at skb_success for the headroom and the
		// device.
		skb = __alloc_skb(len, gfp_mask, SKB_ALLOC_RX, -1);
		if (!skb)
			return nullptr;
		goto skb_success;
	}

	// From here len is the whole fragment, shared information included, which is the size
	// __build_skb expects.
	len = SKB_HEAD_ALIGN(len);
	if (skb_needs_memalloc())
		gfp_mask |= __GFP_MEMALLOC;

	if (in_hardirq() || irqs_disabled()) {
		nc = this_cpu_ptr(&netdev_alloc_cache);
		data = page_frag_alloc(nc, len, gfp_mask);
		pfmemalloc = nc->pfmemalloc;
	} else {
		local_bh_disable();
		nc = &this_cpu_ptr(&napi_alloc_cache)->page;
		data = page_frag_alloc(nc, len, gfp_mask);
		// Read before bottom halves are enabled again: after that, a softirq on this processor
		// could refill the cache and change the flag to describe another page.
		pfmemalloc = nc->pfmemalloc;
		local_bh_enable();
	}
	if (unlikely(!data))
		return nullptr;

	skb = __build_skb(data, len);
	if (unlikely(!skb)) {
		// The record could not be allocated, so the fragment's page reference is still ours to
		// drop.
		page_frag_free(data);
		return nullptr;
	}
	if (pfmemalloc)
		skb->pfmemalloc = 1;
	skb->head_frag = 1;

skb_success:
	skb_reserve(skb, NET_SKB_PAD);
	skb->dev = dev;
	return skb;
}

} // extern "C"

/* A 1 KiB head from the per-CPU small-piece page: four pieces per page,
 * handed out from the top down. */
static void *page_frag_alloc_1k(struct page_frag_1k *nc, gfp_t gfp)
{
	// With 4 KiB pages the pieces start at 3072, 2048, 1024 and 0. The next step gives -1024 and
	// forces a new page, as does the zeroed state of a cache not used before.
	int offset = nc->offset - 1024;

	if (likely(offset >= 0) && nc->va)
		goto out;
	{
		struct page *page = alloc_pages_node(numa_mem_id(), gfp, 0);

		// The stored offset is not changed on failure, so the next call tries for a page again.
		if (!page)
			return nullptr;
		nc->va = page_address(page);
		/* One reference per 1 KiB piece. */
		page_ref_add(page, 3);
		// The page comes with one reference and gains three, one for each piece; the cache itself
		// holds none. An exhausted page is therefore simply forgotten, and it is freed when its
		// last piece is. The old address may then be stale, but an offset of 0 keeps it from being
		// used.
		nc->pfmemalloc = page_is_pfmemalloc(page);
		offset = PAGE_SIZE - 1024;
	}
out:
	nc->offset = offset;
	return (char *)nc->va + offset;
}

/* Heads up to this padded length come from the 1 KiB pieces. */
#define SKB_SMALL_FRAG_MAX SKB_WITH_OVERHEAD(1024)

extern "C" {

// Must run with bottom halves disabled, since both the head and the record come from the per-CPU
// NAPI caches. The napi pointer may be null, in which case the record gets no device.
struct sk_buff *napi_alloc_skb(struct napi_struct *napi, unsigned int len)
{
	gfp_t gfp_mask = SKB_ATOMIC_QUIET;
	struct napi_alloc_cache *nc;
	struct sk_buff *skb;
	bool pfmemalloc;
	void *data;

	len += NET_SKB_PAD + NET_IP_ALIGN;
	if (len > SKB_WITH_OVERHEAD(PAGE_SIZE)) {
		skb = __alloc_skb(len, gfp_mask, SKB_ALLOC_RX | SKB_ALLOC_NAPI, -1);
		if (!skb)
			return nullptr;
		goto skb_success;
	}

	nc = this_cpu_ptr(&napi_alloc_cache);
	if (skb_needs_memalloc())
		gfp_mask |= __GFP_MEMALLOC;

	if (len <= SKB_SMALL_FRAG_MAX) {
		// The record is told about the whole piece rather than the length asked for, so the
		// remainder becomes tailroom and the shared information sits at the end of the piece.
		len = 1024;
		data = page_frag_alloc_1k(&nc->page_small, gfp_mask);
		pfmemalloc = nc->page_small.pfmemalloc;
	} else {
		len = SKB_HEAD_ALIGN(len);
		data = page_frag_alloc(&nc->page, len, gfp_mask);
		pfmemalloc = nc->page.pfmemalloc;
	}
	if (unlikely(!data))
		return nullptr;

	skb = __napi_build_skb(data, len);
	if (unlikely(!skb)) {
		page_frag_free(data);
		return nullptr;
	}
	if (pfmemalloc)
		skb->pfmemalloc = 1;
	skb->head_frag = 1;

skb_success:
	skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN);
	skb->dev = napi ? napi->dev : nullptr;
	return skb;
}

// Builds a record with a linear part for the headers and page fragments for the data. Neither len
// nor data_len is raised here, so the caller has to account for the bytes it fills in. errcode is
// meaningful only when null is returned.
struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int order, int *errcode,
				     gfp_t gfp_mask)
{
	unsigned long chunk;
	struct sk_buff *skb;
	struct page *page;
	int nr_frags = 0;

	*errcode = -EMSGSIZE;
	if (unlikely(data_len > MAX_SKB_FRAGS * (PAGE_SIZE << order)))
		return nullptr;

	*errcode = -ENOBUFS;
	skb = alloc_skb(header_len, gfp_mask);
	if (!skb)
		return nullptr;

	while (data_len) {
		// The size check above assumed pages of the full order. If smaller ones had to be used,
		// the slots can run out before the data does.
		if (nr_frags == MAX_SKB_FRAGS)
			goto failure;
		// Lowers the order until a block no longer exceeds what is left. With 4 KiB pages, order 3
		// and 20000 bytes, order 2 supplies 16384, then order 0 holds the last 3616, and truesize
		// grows by 20480.
		while (order && PAGE_ALIGN(data_len) < (PAGE_SIZE << order))
			order--;

		if (order) {
			// Large blocks are optional, so this try neither reclaims nor warns; failure retries
			// one order lower. Order 0 uses the caller's full mask, and its failure ends the
			// build.
			page = alloc_pages((gfp_mask & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN, order);
			if (!page) {
				order--;
				continue;
			}
		} else {
			page = alloc_page(gfp_mask);
			if (!page)
				goto failure;
		}
		chunk = min_t(unsigned long, data_len, PAGE_SIZE << order);
		skb_frag_fill_page_desc(&skb_shinfo(skb)->frags[nr_frags], page, 0, chunk);
		if (page_is_pfmemalloc(page))
			skb->pfmemalloc = 1;
		nr_frags++;
		// Kept current in each round so that kfree_skb on the failure path releases exactly the
		// pages attached so far.
		skb_shinfo(skb)->nr_frags = nr_frags;
		skb->truesize += (PAGE_SIZE << order);
		data_len -= chunk;
	}
	return skb;

failure:
	kfree_skb(skb);
	return nullptr;
}

} // extern "C"

extern "C" {

// Makes an empty head that carries first on its frag_list. Equal len and data_len say that no byte
// is linear. Releasing the head also drops a reference on first, through skb_release_data.
struct sk_buff *alloc_skb_for_msg(struct sk_buff *first)
{
	struct sk_buff *n = alloc_skb(0, GFP_ATOMIC);

	if (!n)
		return nullptr;
	n->len = first->len;
	n->data_len = first->len;
	n->truesize = first->truesize;
	skb_shinfo(n)->frag_list = first;
	__copy_skb_header(n, first);
	n->destructor = nullptr;
	return n;
}

// Takes over the caller's reference on the memory; none is added here. Slots must be filled in
// order, because nr_frags becomes i + 1. size counts payload, truesize the memory behind it.
void skb_add_rx_frag_netmem(struct sk_buff *skb, int i, netmem_ref netmem, int off, int size, unsigned int truesize)
{
	DEBUG_NET_WARN_ON_ONCE(size > (int)truesize);
	skb_frag_fill_netmem_desc(&skb_shinfo(skb)->frags[i], netmem, off, size);
	if (netmem_is_net_iov(netmem))
		skb->unreadable = 1;
	else if (page_is_pfmemalloc(netmem_to_page(netmem)))
		skb->pfmemalloc = 1;
	skb_shinfo(skb)->nr_frags = i + 1;
	skb->len += size;
	skb->data_len += size;
	skb->truesize += truesize;
}

// Grows a fragment whose new bytes directly follow the old ones. The slot keeps its single
// reference, so the caller must dispose of any extra one it holds.
void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize)
{
	skb_frag_t *frag = &skb_shinfo(skb)->frags[i];

	skb_frag_size_add(frag, size);
	skb->len += size;
	skb->data_len += size;
	skb->truesize += truesize;
}

int skb_append_pagefrags(struct sk_buff *skb, struct page *page, int offset, size_t size, size_t max_frags)
{
	int i = skb_shinfo(skb)->nr_frags;

	if (!skb_zcopy(skb) && i) {
		skb_frag_t *last = &skb_shinfo(skb)->frags[i - 1];

		// Bytes that continue the last fragment extend it: after offset 0 and size 1000, an offset
		// of 1000 on the same page merges. The slot already holds a page reference, so none is
		// taken. In both cases len and truesize are left to the caller.
		if (skb_frag_page(last) == page && (int)(skb_frag_off(last) + skb_frag_size(last)) == offset) {
			skb_frag_size_add(last, size);
			return 0;
		}
	}
	if ((size_t)i < max_frags) {
		skb_zcopy_downgrade_managed(skb);
		get_page(page);
		skb_frag_fill_page_desc(&skb_shinfo(skb)->frags[i], page, offset, size);
		skb_shinfo(skb)->nr_frags = i + 1;
		return 0;
	}
	return -EMSGSIZE;
}

/* ---- the per-CPU record cache ---- */

struct sk_buff *napi_skb_cache_get(void)
{
	struct napi_alloc_cache *nc = this_cpu_ptr(&napi_alloc_cache);

	// Refilled in bulk only when empty, then served last in, first out. Records come out
	// uncleared, so each user must run skb_clear_record before building on one.
	if (unlikely(!nc->skb_count)) {
		nc->skb_count = kmem_cache_alloc_bulk(net_hotdata.skbuff_cache, SKB_ATOMIC_QUIET, NAPI_SKB_CACHE_BULK,
						      nc->skb_cache);
		if (unlikely(!nc->skb_count))
			return nullptr;
	}
	return (struct sk_buff *)nc->skb_cache[--nc->skb_count];
}

void napi_skb_cache_put(struct sk_buff *skb)
{
	struct napi_alloc_cache *nc = this_cpu_ptr(&napi_alloc_cache);

	// The record must come from skbuff_cache with its state and data already released. The slot
	// exists because a full array is halved at once below, never left full between calls.
	nc->skb_cache[nc->skb_count++] = skb;
	if (unlikely(nc->skb_count == NAPI_SKB_CACHE_SIZE)) {
		kmem_cache_free_bulk(net_hotdata.skbuff_cache, NAPI_SKB_CACHE_HALF, nc->skb_cache + NAPI_SKB_CACHE_HALF);
		nc->skb_count = NAPI_SKB_CACHE_HALF;
	}
}

/* ---- releasing ---- */

bool napi_pp_put_page(netmem_ref netmem)
{
	struct page *page;

	if (netmem_is_net_iov(netmem))
		return false;
	page = compound_head(netmem_to_page(netmem));
	/* A page-pool page carries the pool's signature; no other does. */
	if ((page->pp_magic & PP_MAGIC_MASK) != PP_SIGNATURE)
		return false;
	// A count of 1 means this holder is the last, so the atomic subtraction can be skipped.
	if (atomic_long_read(&page->pp_ref_count) != 1) {
		long ret = atomic_long_sub_return(1, &page->pp_ref_count);

		WARN_ON(ret < 0);
		if (ret)
			return true;
		// The count has just reached zero. It goes back to 1 so the page returns to its pool in
		// the same state as one released through the shortcut.
		atomic_long_set(&page->pp_ref_count, 1);
	}
	page_pool_put_unrefed_netmem((struct page_pool *)page->pp, page_to_netmem(page), -1, false);
	return true;
}

} // extern "C"

static void skb_frag_unref_at(struct sk_buff *skb, int i)
{
	netmem_ref netmem = skb_shinfo(skb)->frags[i].netmem;

	if (skb->pp_recycle && napi_pp_put_page(netmem))
		return;
	if (!netmem_is_net_iov(netmem))
		put_page(netmem_to_page(netmem));
}

extern "C" {

void skb_free_head(struct sk_buff *skb)
{
	unsigned char *head = skb->head;

	// head_frag tells where the head came from: a page fragment, possibly owned by a page pool, or
	// a slab object. A wrong flag would hand the memory to the wrong allocator.
	if (skb->head_frag) {
		if (skb->pp_recycle && napi_pp_put_page(page_to_netmem(virt_to_page(head))))
			return;
		page_frag_free(head);
	} else {
		kfree(head);
	}
}

void skb_release_data(struct sk_buff *skb, enum skb_drop_reason reason)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	// dataref packs two counts into one word. A record with nohdr set holds a share in the upper
	// as well as the lower part, so it must drop both in one step.
	int bias = skb->nohdr ? (1 << SKB_DATAREF_SHIFT) + 1 : 1;

	if (!skb->cloned || atomic_read(&shinfo->dataref) == bias)
		goto exit;
	if (atomic_sub_return(bias, &shinfo->dataref))
		goto out;
exit:
	if (skb_zcopy(skb)) {
		// Read before skb_zcopy_clear, which ends the zero-copy state. With managed references the
		// fragments' pages are not this record's to put, so the loop below is skipped.
		bool skip_unref = shinfo->flags & SKBFL_MANAGED_FRAG_REFS;

		skb_zcopy_clear(skb, true);
		if (skip_unref)
			goto free_head;
	}
	for (int i = 0; i < shinfo->nr_frags; i++)
		skb_frag_unref_at(skb, i);
free_head:
	if (shinfo->frag_list)
		kfree_skb_list_reason(shinfo->frag_list, reason);
	skb_free_head(skb);
out:
	/* Of several records sharing one area, only the last may recycle. */
	skb->pp_recycle = 0;
}

// Frees the record memory alone; state and data must be gone already. A fast-clone pair is one
// object, so it can be freed only when neither half is in use.
void kfree_skbmem(struct sk_buff *skb)
{
	struct sk_buff_fclones *fclones;

	switch (skb->fclone) {
	case SKB_FCLONE_UNAVAILABLE:
		kmem_cache_free(net_hotdata.skbuff_cache, skb);
		return;
	case SKB_FCLONE_ORIG:
		fclones = container_of(skb, struct sk_buff_fclones, skb1);
		/* Alone: no atomic needed. */
		if (refcount_read(&fclones->fclone_ref) == 1)
			goto fastpath;
		break;
	default: /* SKB_FCLONE_CLONE */
		fclones = container_of(skb, struct sk_buff_fclones, skb2);
		break;
	}
	if (!refcount_dec_and_test(&fclones->fclone_ref))
		return;
fastpath:
	kmem_cache_free(net_hotdata.skbuff_fclone_cache, fclones);
}

} // extern "C"

static inline void nf_reset_ct(struct sk_buff *skb)
{
	// _nfct holds a pointer with other bits packed beside it; the mask isolates the pointer, and a
	// null one has nothing to put.
	if (skb->_nfct & NFCT_PTRMASK)
		nf_conntrack_put(skb->_nfct & NFCT_PTRMASK);
	skb->_nfct = 0;
}

extern "C" {

void skb_release_head_state(struct sk_buff *skb)
{
	skb_dst_drop(skb);
	if (skb->destructor) {
		DEBUG_NET_WARN_ON_ONCE(in_hardirq());
		skb->destructor(skb);
	}
	nf_reset_ct(skb);
	skb_ext_put(skb);
}

} // extern "C"

static void skb_release_all(struct sk_buff *skb, enum skb_drop_reason reason)
{
	skb_release_head_state(skb);
	// A record may have no data area attached, in which case only its head state needs releasing.
	if (likely(skb->head))
		skb_release_data(skb, reason);
}

extern "C" {

// Does not touch users: the caller must already have dropped the last reference.
void __kfree_skb(struct sk_buff *skb)
{
	skb_release_all(skb, SKB_DROP_REASON_NOT_SPECIFIED);
	kfree_skbmem(skb);
}

} // extern "C"

/* Emits the trace point of a release; false when this is not the last
 * reference. */
static bool __sk_skb_reason_drop(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason reason)
{
	if (unlikely(!skb_unref(skb)))
		return false;
	DEBUG_NET_WARN_ON_ONCE(reason == SKB_NOT_DROPPED_YET);
	if (reason == SKB_CONSUMED)
		trace_consume_skb(skb, __builtin_return_address(0));
	else
		trace_kfree_skb(skb, __builtin_return_address(0), reason, sk);
	return true;
}

static void kfree_skb_add_bulk(struct sk_buff *skb, struct skb_free_array *sa, enum skb_drop_reason reason)
{
	/* A fast-clone record is freed alone: its pair decides. */
	if (unlikely(skb->fclone != SKB_FCLONE_UNAVAILABLE)) {
		__kfree_skb(skb);
		return;
	}
	skb_release_all(skb, reason);
	// State and data are released at once, while the bare record waits for a bulk free. Flushing
	// as soon as the array is full keeps the index in range.
	sa->skb_array[sa->skb_count++] = skb;
	if (unlikely(sa->skb_count == KFREE_SKB_BULK_SIZE)) {
		kmem_cache_free_bulk(net_hotdata.skbuff_cache, KFREE_SKB_BULK_SIZE, sa->skb_array);
		sa->skb_count = 0;
	}
}

extern "C" {

void sk_skb_reason_drop(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason reason)
{
	if (__sk_skb_reason_drop(sk, skb, reason))
		__kfree_skb(skb);
}

void consume_skb(struct sk_buff *skb)
{
	if (!skb_unref(skb))
		return;
	trace_consume_skb(skb, __builtin_return_address(0));
	__kfree_skb(skb);
}

void kfree_skb_list_reason(struct sk_buff *segs, enum skb_drop_reason reason)
{
	struct skb_free_array sa;

	sa.skb_count = 0;
	while (segs) {
		// Saved first, because the record may be freed before the loop moves on.
		struct sk_buff *next = segs->next;

		if (__sk_skb_reason_drop(nullptr, segs, reason)) {
			kfree_skb_add_bulk(segs, &sa, reason);
		}
		segs = next;
	}
	// Frees the records left over from the last, partly filled batch.
	if (sa.skb_count)
		kmem_cache_free_bulk(net_hotdata.skbuff_cache, sa.skb_count, sa.skb_array);
}

// Drops no reference and releases no head state, so the caller must own the record alone and it
// must carry no route, destructor, conntrack entry or extensions.
void __consume_stateless_skb(struct sk_buff *skb)
{
	trace_consume_skb(skb, __builtin_return_address(0));
	skb_release_data(skb, SKB_CONSUMED);
	kfree_skbmem(skb);
}

// Drops no reference and does not look at fclone: the caller must hold the last reference to a
// plain record, with bottom halves disabled.
void __napi_kfree_skb(struct sk_buff *skb, enum skb_drop_reason reason)
{
	skb_release_all(skb, reason);
	napi_skb_cache_put(skb);
}

void napi_skb_free_stolen_head(struct sk_buff *skb)
{
	// The data area now belongs to another record, so it is not released here. slow_gro marks a
	// record that may still hold head state; without it, that work is skipped.
	if (unlikely(skb->slow_gro)) {
		nf_reset_ct(skb);
		skb_dst_drop(skb);
		skb_ext_put(skb);
		skb_orphan(skb);
		skb->slow_gro = 0;
	}
	napi_skb_cache_put(skb);
}

void napi_consume_skb(struct sk_buff *skb, int budget)
{
	/* Budget 0: not inside a NAPI poll, so the per-CPU cache may not be
	 * used. */
	if (unlikely(!budget)) {
		dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
		return;
	}
	DEBUG_NET_WARN_ON_ONCE(!in_softirq());
	if (!skb_unref(skb))
		return;
	trace_consume_skb(skb, __builtin_return_address(0));
	if (skb->fclone != SKB_FCLONE_UNAVAILABLE) {
		__kfree_skb(skb);
		return;
	}
	skb_release_all(skb, SKB_CONSUMED);
	napi_skb_cache_put(skb);
}

// With the head stolen, the data area lives on elsewhere, so only the state and the bare record
// are freed, and the record must come from the plain cache.
void kfree_skb_partial(struct sk_buff *skb, bool head_stolen)
{
	if (head_stolen) {
		skb_release_head_state(skb);
		kmem_cache_free(net_hotdata.skbuff_cache, skb);
	} else {
		__kfree_skb(skb);
	}
}

void napi_get_frags_check(struct napi_struct *napi)
{
	struct sk_buff *skb;

	local_bh_disable();
	skb = napi_get_frags(napi);
	kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
	// The record was just freed, so the NAPI instance must not keep pointing to it.
	napi->skb = nullptr;
	local_bh_enable();
}

} // extern "C"

/* ---- deferred free ---- */

static void skb_free_local(struct sk_buff *skb)
{
	if (skb->fclone != SKB_FCLONE_UNAVAILABLE) {
		__kfree_skb(skb);
		return;
	}
	local_bh_disable();
	skb_release_all(skb, SKB_CONSUMED);
	napi_skb_cache_put(skb);
	local_bh_enable();
}

extern "C" {

void skb_attempt_defer_free(struct sk_buff *skb)
{
	int cpu = skb->alloc_cpu;
	struct softnet_data *sd;
	unsigned int defer_max;
	bool kick;

	if (cpu == raw_smp_processor_id() || WARN_ON_ONCE(cpu >= (int)nr_cpu_ids) || !cpu_online(cpu))
		goto nodefer;
	sd = &per_cpu(softnet_data, cpu);
	defer_max = READ_ONCE(net_hotdata.sysctl_skb_defer_max);
	// Read without the lock, so processors racing here can push the list slightly over the limit.
	// A limit of 0 turns deferring off, since the test then holds even for an empty list.
	if (READ_ONCE(sd->defer_count) >= (int)defer_max)
		goto nodefer;

	spin_lock_bh(&sd->defer_lock);
	/* The owner is kicked once per half-full list. */
	kick = sd->defer_count == (int)(defer_max >> 1);
	// The kick test saw the count without this record: with the default limit of 64, the record
	// that finds 32 waiting triggers it. Later ones find a different count and stay silent until a
	// flush resets it.
	WRITE_ONCE(sd->defer_count, sd->defer_count + 1);
	skb->next = sd->defer_list;
	WRITE_ONCE(sd->defer_list, skb);
	spin_unlock_bh(&sd->defer_lock);

	if (unlikely(kick))
		kick_defer_list_purge(sd, cpu);
	return;

nodefer:
	skb_free_local(skb);
}

void skb_defer_free_flush(void)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	struct sk_buff *skb, *next;

	// A cheap look without the lock; a record added at the same moment is picked up by a later
	// flush.
	if (!READ_ONCE(sd->defer_list))
		return;
	spin_lock(&sd->defer_lock);
	// The whole list is detached under the lock and freed outside it, so other processors can go
	// on adding meanwhile. The plain lock and the per-CPU cache used below both need bottom halves
	// disabled by the caller.
	skb = sd->defer_list;
	sd->defer_list = nullptr;
	sd->defer_count = 0;
	spin_unlock(&sd->defer_lock);

	while (skb) {
		next = skb->next;
		/* A fast clone goes back to its own cache with its twin, never
		 * to the plain buffer cache. */
		if (skb->fclone != SKB_FCLONE_UNAVAILABLE) {
			__kfree_skb(skb);
		} else {
			skb_release_all(skb, SKB_CONSUMED);
			napi_skb_cache_put(skb);
		}
		skb = next;
	}
}

/* ---- reason sets ---- */

void drop_reasons_register_subsys(enum skb_drop_reason_subsys subsys, const struct drop_reason_list *list)
{
	if (WARN(subsys <= SKB_DROP_REASON_SUBSYS_CORE || subsys >= ARRAY_SIZE(drop_reasons_by_subsys),
		 "invalid subsystem %d\n", subsys))
		return;
	// Publishes the list only after its contents are visible to readers. The list must stay valid
	// until it is unregistered.
	rcu_assign_pointer(drop_reasons_by_subsys[subsys], list);
}

void drop_reasons_unregister_subsys(enum skb_drop_reason_subsys subsys)
{
	if (WARN(subsys <= SKB_DROP_REASON_SUBSYS_CORE || subsys >= ARRAY_SIZE(drop_reasons_by_subsys),
		 "invalid subsystem %d\n", subsys))
		return;
	RCU_INIT_POINTER(drop_reasons_by_subsys[subsys], nullptr);
	// Waits until every reader that might still see the old list has finished, so the caller may
	// free it after this returns.
	synchronize_rcu();
}

/* ---- start-up ---- */

void skb_init(void)
{
	/* Only cb may be copied to or from user memory. */
	net_hotdata.skbuff_cache =
		kmem_cache_create_usercopy("skbuff_head_cache", sizeof(struct sk_buff), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_NO_MERGE,
					   offsetof(struct sk_buff, cb), sizeof(((struct sk_buff *)0)->cb), nullptr);
	// SLAB_PANIC halts the boot if a cache cannot be created, which is why no result is checked
	// here.
	net_hotdata.skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(struct sk_buff_fclones),
							    0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	// Only the first SKB_SMALL_HEAD_HEADROOM bytes may be copied to or from user memory, which
	// keeps the shared information at the end of the head out of reach of such copies.
	net_hotdata.skb_small_head_cache =
		kmem_cache_create_usercopy("skbuff_small_head", SKB_SMALL_HEAD_SIZE, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					   0, SKB_SMALL_HEAD_HEADROOM, nullptr);
	skbuff_ext_cache = kmem_cache_create("skbuff_ext_cache", SKB_EXT_CACHE_SIZE, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					     nullptr);
}

} // extern "C"
