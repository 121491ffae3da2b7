/* Zero-copy transmission: packets that carry the sender's own pages, and
 * the notifications that tell the sender when the system let go of them.
 *
 * Each send that attaches pages takes a number from the socket
 * (sk_zckey). Consecutive numbers share one notification record, which
 * lives in the control block of a packet allocated for it; every packet
 * holding the pages holds a reference on it, and the last put turns that
 * carrier into an entry of the socket's error queue, merged into the
 * queued tail entry when their ranges touch. The pages of a notification
 * are charged to the sending user's locked memory until then.
 *
 * msg_zerocopy_realloc relies on the socket lock for len, bytelen and
 * sk_zckey; sk_zckey still changes atomically because completions, in
 * any context, read it. The tail merge happens under the error queue's
 * lock. */
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errqueue.h>
#include <korvu/gfp.h>
#include <korvu/highmem.h>
#include <korvu/mm.h>
#include <korvu/net.h>
#include <korvu/printk.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/user.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <uapi/korvu/resource.h>

namespace {

/* What one notification may cover. */
constexpr u32 ZEROCOPY_BYTE_LIMIT = 1u << 19;
constexpr u16 ZEROCOPY_MAX_RUN = 65534;

static_assert(sizeof(struct ubuf_info_msgzc) <= sizeof(((struct sk_buff *)0)->cb), "fits the control block");

struct sk_buff *skb_from_uarg(struct ubuf_info_msgzc *uarg) { return container_of((void *)uarg, struct sk_buff, cb); }

struct ubuf_info *msg_zerocopy_alloc(struct sock *sk, size_t size)
{
	struct ubuf_info_msgzc *uarg;
	struct sk_buff *skb;

	WARN_ON_ONCE(!in_task());
	skb = sock_omalloc(sk, 0, GFP_KERNEL);
	if (!skb)
		return nullptr;

	uarg = (struct ubuf_info_msgzc *)(void *)skb->cb;
	uarg->mmp.user = nullptr;
	if (mm_account_pinned_pages(&uarg->mmp, size)) {
		kfree_skb(skb);
		return nullptr;
	}
	uarg->ubuf.ops = &msg_zerocopy_ubuf_ops;
	uarg->id = (u32)atomic_inc_return(&sk->sk_zckey) - 1;
	uarg->len = 1;
	uarg->bytelen = (u32)size;
	uarg->zerocopy = 1;
	uarg->ubuf.flags = SKBFL_ZEROCOPY_FRAG | SKBFL_DONT_ORPHAN;
	refcount_set(&uarg->ubuf.refcnt, 1);
	sock_hold(sk);
	return &uarg->ubuf;
}

/* The queued tail entry absorbs the range lo .. lo + len - 1 when it ends
 * right before it and the sum still fits the 32-bit count. */
bool skb_zerocopy_notify_extend(struct sk_buff *skb, u32 lo, u16 len)
{
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	u32 old_lo = serr->ee.ee_info, old_hi = serr->ee.ee_data;
	u64 sum_len = (u64)(old_hi - old_lo) + 1 + len;

	if (sum_len >= (1ULL << 32))
		return false;
	if (lo != old_hi + 1)
		return false;
	serr->ee.ee_data += len;
	return true;
}

void __msg_zerocopy_callback(struct ubuf_info_msgzc *uarg)
{
	struct sk_buff *tail, *skb = skb_from_uarg(uarg);
	struct sock_exterr_skb *serr;
	struct sock *sk = skb->sk;
	struct sk_buff_head *q;
	unsigned long flags;
	bool is_zerocopy;
	u32 lo, hi;
	u16 len;

	mm_unaccount_pinned_pages(&uarg->mmp);

	/* Every send of the record was aborted, or nobody will read it. */
	if (!uarg->len || sock_flag(sk, SOCK_DEAD))
		goto release;

	len = uarg->len;
	lo = uarg->id;
	hi = uarg->id + len - 1;
	is_zerocopy = uarg->zerocopy;

	/* The record is read out: the carrier becomes the report. */
	memset(skb->cb, 0, sizeof(skb->cb));
	serr = SKB_EXT_ERR(skb);
	serr->ee.ee_errno = 0;
	serr->ee.ee_origin = SO_EE_ORIGIN_ZEROCOPY;
	serr->ee.ee_data = hi;
	serr->ee.ee_info = lo;
	if (!is_zerocopy)
		serr->ee.ee_code |= SO_EE_CODE_ZEROCOPY_COPIED;

	q = &sk->sk_error_queue;
	spin_lock_irqsave(&q->lock, flags);
	tail = skb_peek_tail(q);
	if (!tail || SKB_EXT_ERR(tail)->ee.ee_origin != SO_EE_ORIGIN_ZEROCOPY ||
	    !skb_zerocopy_notify_extend(tail, lo, len)) {
		__skb_queue_tail(q, skb);
		skb = nullptr;
	}
	spin_unlock_irqrestore(&q->lock, flags);

	sk_error_report(sk);

release:
	consume_skb(skb);
	sock_put(sk);
}

void skb_frag_ref(struct sk_buff *skb, int i) { get_page(skb_frag_page(&skb_shinfo(skb)->frags[i])); }
void skb_frag_unref(struct sk_buff *skb, int i) { put_page(skb_frag_page(&skb_shinfo(skb)->frags[i])); }

} // namespace

extern "C" {

const struct ubuf_info_ops msg_zerocopy_ubuf_ops = {
	.complete = msg_zerocopy_complete,
	.link_skb = nullptr,
};

void net_zcopy_get(struct ubuf_info *uarg) { refcount_inc(&uarg->refcnt); }

void skb_zcopy_clear(struct sk_buff *skb, bool zerocopy_success)
{
	struct ubuf_info *uarg = skb_zcopy(skb);

	if (uarg) {
		if (!skb_zcopy_is_nouarg(skb))
			uarg->ops->complete(skb, uarg, zerocopy_success);
		skb_shinfo(skb)->flags &= ~SKBFL_ALL_ZEROCOPY;
	}
}

int mm_account_pinned_pages(struct mmpin *mmp, size_t size)
{
	unsigned long max_pg, num_pg, new_pg, old_pg, rlim;
	struct user_struct *user;

	if (capable(CAP_IPC_LOCK) || !size)
		return 0;
	rlim = rlimit(RLIMIT_MEMLOCK);
	if (rlim == RLIM_INFINITY)
		return 0;

	num_pg = (size >> PAGE_SHIFT) + 2; /* worst case: both ends cross a page */
	max_pg = rlim >> PAGE_SHIFT;
	user = mmp->user ? mmp->user : current_user();

	old_pg = (unsigned long)atomic_long_read(&user->locked_vm);
	do {
		new_pg = old_pg + num_pg;
		if (new_pg > max_pg)
			return -ENOBUFS;
	} while (!atomic_long_try_cmpxchg(&user->locked_vm, (long *)&old_pg, (long)new_pg));

	if (!mmp->user) {
		mmp->user = get_uid(user);
		mmp->num_pg = (unsigned int)num_pg;
	} else {
		mmp->num_pg += (unsigned int)num_pg;
	}
	return 0;
}

void mm_unaccount_pinned_pages(struct mmpin *mmp)
{
	if (mmp->user) {
		atomic_long_sub(mmp->num_pg, &mmp->user->locked_vm);
		free_uid(mmp->user);
	}
}

struct ubuf_info *msg_zerocopy_realloc(struct sock *sk, size_t size, struct ubuf_info *uarg)
{
	if (uarg) {
		struct ubuf_info_msgzc *uarg_zc;
		const u32 byte_limit = ZEROCOPY_BYTE_LIMIT;
		u32 bytelen, next;

		/* Another kind of zero-copy user owns the packet. */
		if (uarg->ops != &msg_zerocopy_ubuf_ops)
			return nullptr;
		/* len and sk_zckey are the socket lock's. */
		if (!sock_owned_by_user(sk)) {
			WARN_ON_ONCE(1);
			return nullptr;
		}

		uarg_zc = uarg_to_msgzc(uarg);
		bytelen = uarg_zc->bytelen + (u32)size;
		if (uarg_zc->len == ZEROCOPY_MAX_RUN || bytelen > byte_limit) {
			/* A stream can put a fresh record on a fresh packet. */
			if (sk->sk_type == SOCK_STREAM)
				goto new_alloc;
			return nullptr;
		}

		next = (u32)atomic_read(&sk->sk_zckey);
		if ((u32)(uarg_zc->id + uarg_zc->len) == next) {
			if (mm_account_pinned_pages(&uarg_zc->mmp, size))
				return nullptr;
			uarg_zc->len++;
			uarg_zc->bytelen = bytelen;
			atomic_set(&sk->sk_zckey, (int)++next);
			/* Each stream packet holds its own reference. */
			if (sk->sk_type == SOCK_STREAM)
				net_zcopy_get(uarg);
			return uarg;
		}
	}

new_alloc:
	return msg_zerocopy_alloc(sk, size);
}

void msg_zerocopy_complete(struct sk_buff *skb, struct ubuf_info *uarg, bool success)
{
	struct ubuf_info_msgzc *uarg_zc = uarg_to_msgzc(uarg);

	uarg_zc->zerocopy = uarg_zc->zerocopy & success;
	if (refcount_dec_and_test(&uarg->refcnt))
		__msg_zerocopy_callback(uarg_zc);
}

void msg_zerocopy_put_abort(struct ubuf_info *uarg, bool have_uref)
{
	struct sock *sk = skb_from_uarg(uarg_to_msgzc(uarg))->sk;

	atomic_dec(&sk->sk_zckey);
	uarg_to_msgzc(uarg)->len--;
	if (have_uref)
		msg_zerocopy_complete(nullptr, uarg, true);
}

int skb_zerocopy_iter_stream(struct sock *sk, struct sk_buff *skb, struct msghdr *msg, int len,
			     struct ubuf_info *uarg)
{
	int err, orig_len = (int)skb->len;

	if (uarg->ops->link_skb) {
		err = uarg->ops->link_skb(skb, uarg);
		if (err)
			return err;
	} else {
		struct ubuf_info *orig_uarg = skb_zcopy(skb);

		/* A packet holds one completion only. */
		if (orig_uarg && uarg != orig_uarg)
			return -EEXIST;
	}

	err = __zerocopy_sg_from_iter(msg, sk, skb, &msg->msg_iter, (size_t)len);
	if (err == -EFAULT || (err == -EMSGSIZE && (int)skb->len == orig_len)) {
		struct sock *save_sk = skb->sk;

		/* Streams must not leave data the caller did not count. */
		iov_iter_revert(&msg->msg_iter, skb->len - (unsigned int)orig_len);
		skb->sk = sk;
		___pskb_trim(skb, (unsigned int)orig_len);
		skb->sk = save_sk;
		return err;
	}

	skb_zcopy_set(skb, uarg, nullptr);
	return (int)skb->len - orig_len;
}

int skb_zerocopy_clone(struct sk_buff *nskb, struct sk_buff *orig, gfp_t gfp_mask)
{
	struct ubuf_info *orig_uarg = skb_zcopy(orig);

	if (orig_uarg) {
		struct ubuf_info *uarg = skb_zcopy(nskb);

		if (uarg) {
			/* Copying nskb's pages away needs an allocation. */
			if (!gfp_mask) {
				WARN_ON_ONCE(1);
				return -ENOMEM;
			}
			if (uarg == orig_uarg)
				return 0;
			if (skb_copy_ubufs(nskb, GFP_ATOMIC))
				return -EIO;
		}
		skb_zcopy_set(nskb, orig_uarg, nullptr);
	}
	return 0;
}

int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask)
{
	int num_frags = skb_shinfo(skb)->nr_frags;
	struct page *page, *head = nullptr;
	int i, order, psize, new_frags;
	unsigned int pagelen;
	u32 d_off;

	if (skb_shared(skb) || skb_unclone(skb, gfp_mask))
		return -EINVAL;
	if (!skb_frags_readable(skb))
		return -EFAULT;
	if (!num_frags)
		goto release;

	/* Pages large enough that the copy fits the fragment slots. */
	pagelen = skb_pagelen(skb) - skb_headlen(skb);
	order = 0;
	while ((PAGE_SIZE << order) * MAX_SKB_FRAGS < pagelen)
		order++;
	psize = (int)(PAGE_SIZE << order);
	new_frags = (int)((pagelen + psize - 1) >> (PAGE_SHIFT + order));
	for (i = 0; i < new_frags; i++) {
		page = alloc_pages(gfp_mask | __GFP_COMP, (unsigned int)order);
		if (!page) {
			while (head) {
				struct page *next = (struct page *)page_private(head);

				set_page_private(head, 0);
				put_page(head);
				head = next;
			}
			return -ENOMEM;
		}
		set_page_private(page, (unsigned long)head);
		head = page;
	}

	page = head;
	d_off = 0;
	for (i = 0; i < num_frags; i++) {
		skb_frag_t *f = &skb_shinfo(skb)->frags[i];
		u32 p_off, p_len, copied;
		struct page *p;
		u8 *vaddr;

		skb_frag_foreach_page(f, skb_frag_off(f), skb_frag_size(f), p, p_off, p_len, copied) {
			u32 copy, done = 0;

			vaddr = (u8 *)kmap_local_page(p);
			while (done < p_len) {
				if (d_off == (u32)psize) {
					d_off = 0;
					page = (struct page *)page_private(page);
				}
				copy = min_t(u32, (u32)psize - d_off, p_len - done);
				memcpy((u8 *)page_address(page) + d_off, vaddr + p_off + done, copy);
				done += copy;
				d_off += copy;
			}
			kunmap_local(vaddr);
		}
	}

	/* The user's pages go; managed fragments hold no references. */
	if (!skb_zcopy_managed(skb))
		for (i = 0; i < num_frags; i++)
			skb_frag_unref(skb, i);

	for (i = 0; i < new_frags; i++) {
		struct page *next = (struct page *)page_private(head);

		set_page_private(head, 0);
		skb_frag_fill_page_desc(&skb_shinfo(skb)->frags[i], head, 0, i == new_frags - 1 ? (int)d_off : psize);
		if (page_is_pfmemalloc(head))
			skb->pfmemalloc = true;
		head = next;
	}
	skb_shinfo(skb)->nr_frags = (u8)new_frags;

release:
	skb_zcopy_clear(skb, false);
	return 0;
}

void __skb_zcopy_downgrade_managed(struct sk_buff *skb)
{
	int i;

	skb_shinfo(skb)->flags &= ~SKBFL_MANAGED_FRAG_REFS;
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		skb_frag_ref(skb, i);
}

void skb_tx_error(struct sk_buff *skb)
{
	if (!skb || skb_cloned(skb))
		return;
	skb_zcopy_downgrade_managed(skb);
	skb_zcopy_clear(skb, true);
}

int skb_zerocopy_headlen(const struct sk_buff *from)
{
	int hlen = 0;

	if (!from->head_frag || skb_headlen(from) < 64 || skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS) {
		hlen = (int)skb_headlen(from);
		if (!hlen)
			hlen = (int)from->len;
	}
	if (skb_has_frag_list(from))
		hlen = (int)from->len;
	return hlen;
}

int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen)
{
	int i, j = 0;
	int plen = 0; /* length of the head page fragment */
	int ret;
	struct page *page;
	unsigned int offset;

	BUG_ON(!from->head_frag && !hlen);

	/* It all fits in the destination's tail room: copy. */
	if (len <= skb_tailroom(to))
		return skb_copy_bits(from, 0, skb_put(to, (unsigned int)len), len);

	if (hlen) {
		ret = skb_copy_bits(from, 0, skb_put(to, (unsigned int)hlen), hlen);
		if (unlikely(ret))
			return ret;
		len -= hlen;
	} else {
		plen = min_t(int, (int)skb_headlen(from), len);
		if (plen) {
			page = virt_to_head_page(from->head);
			offset = (unsigned int)(from->data - (unsigned char *)page_address(page));
			skb_frag_fill_page_desc(&skb_shinfo(to)->frags[0], page, (int)offset, plen);
			get_page(page);
			j = 1;
			len -= plen;
		}
	}

	skb_len_add(to, len + plen);

	if (unlikely(skb_orphan_frags(from, GFP_ATOMIC))) {
		skb_tx_error(from);
		return -ENOMEM;
	}
	skb_zerocopy_clone(to, from, GFP_ATOMIC);

	for (i = 0; i < skb_shinfo(from)->nr_frags; i++) {
		int size;

		if (!len)
			break;
		skb_shinfo(to)->frags[j] = skb_shinfo(from)->frags[i];
		size = min_t(int, (int)skb_frag_size(&skb_shinfo(to)->frags[j]), len);
		skb_frag_size_set(&skb_shinfo(to)->frags[j], (unsigned int)size);
		len -= size;
		get_page(skb_frag_page(&skb_shinfo(to)->frags[j]));
		j++;
	}
	skb_shinfo(to)->nr_frags = (u8)j;
	return 0;
}

} // extern "C"
