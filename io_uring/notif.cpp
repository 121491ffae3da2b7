// Notifications of zero-copy sends. A zero-copy send hands the user's
// pages to the socket together with a completion record (ubuf_info) that
// lives in the command area of a second request, the notification. Every
// packet that holds the pages holds a reference on the record, and the
// sending request one more until it completes; when the last reference
// goes, the notification's completion (IORING_CQEF_NOTIF, the send's
// user_data) is posted through task work, telling the program its memory
// is free again. Packets of one socket may carry the data of several
// sends: a packet already owned by another notification of the same ring
// and task takes the newcomer into that notification's chain, and the
// whole chain completes together, head first.
#include <korvu/bio.h>
#include <korvu/errno.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/uio.h>

#include "notif.h"

namespace {

/* Zero-copy enabled, shared fragments, never orphaned at transmit. */
constexpr u8 IO_NOTIF_UBUF_FLAGS = SKBFL_ZEROCOPY_FRAG | SKBFL_DONT_ORPHAN;

struct io_notif_data *uarg_to_nd(struct ubuf_info *uarg) { return container_of(uarg, struct io_notif_data, uarg); }

} // namespace

extern "C" {

static const struct ubuf_info_ops io_ubuf_ops = {
	.complete = io_tx_ubuf_complete,
	.link_skb = io_link_skb,
};

/* Runs in the submitter's task with uring_lock held: every member of the
 * chain posts its completion, with the usage report when asked for, and
 * gives back the locked memory its send was charged. */
void io_notif_tw_complete(struct io_kiocb *notif, struct io_tw_state *ts)
{
	struct io_notif_data *nd = io_notif_to_data(notif);
	struct io_ring_ctx *ctx = notif->ctx;

	while (nd) {
		struct io_notif_data *next = nd->next;

		notif = cmd_to_io_kiocb(nd);
		if (WARN_ON_ONCE(notif->ctx != ctx))
			return;
		if (nd->zc_report && (nd->zc_copied || !nd->zc_used))
			notif->cqe.res |= (s32)IORING_NOTIFF_ZC_COPIED;
		if (nd->account_pages && ctx->user) {
			__io_unaccount_mem(ctx->user, nd->account_pages);
			nd->account_pages = 0;
		}
		io_req_task_complete(notif, ts);
		nd = next;
	}
}

/* A packet let go of the pages (skb), or the send dropped its own
 * reference (no skb, success). The last reference of a chain's head
 * completes the chain. May run in any context: only atomics and task
 * work here. */
void io_tx_ubuf_complete(struct sk_buff *skb, struct ubuf_info *uarg, bool success)
{
	struct io_notif_data *nd = uarg_to_nd(uarg);

	if (nd->zc_report) {
		if (success && skb && !nd->zc_used)
			WRITE_ONCE(nd->zc_used, true);
		else if (!success && !nd->zc_copied)
			WRITE_ONCE(nd->zc_copied, true);
	}
	if (!refcount_dec_and_test(&uarg->refcnt))
		return;
	if (nd->head != nd) {
		io_tx_ubuf_complete(skb, &nd->head->uarg, success);
		return;
	}
	struct io_kiocb *notif = cmd_to_io_kiocb(nd);

	notif->io_task_work.func = io_notif_tw_complete;
	__io_req_task_work_add(notif, nd->next ? 0 : IOU_F_TWQ_LAZY_WAKE);
}

/* The socket attaches uarg to skb; -EEXIST makes it start a fresh packet
 * when skb belongs to a record this one cannot join. */
int io_link_skb(struct sk_buff *skb, struct ubuf_info *uarg)
{
	struct ubuf_info *owner = skb_zcopy(skb);
	struct io_notif_data *nd = uarg_to_nd(uarg), *owner_nd;
	struct io_kiocb *notif, *owner_notif;

	if (!owner) {
		net_zcopy_get(uarg);
		skb_zcopy_init(skb, uarg);
		return 0;
	}
	if (owner == uarg)
		return 0;
	/* A member of a chain already, or a record of another kind. */
	if (nd->head != nd || nd->next || owner->ops != &io_ubuf_ops)
		return -EEXIST;
	owner_nd = uarg_to_nd(owner);
	notif = cmd_to_io_kiocb(nd);
	owner_notif = cmd_to_io_kiocb(owner_nd);
	/* The chain completes in one task-work run of one ring. */
	if (notif->ctx != owner_notif->ctx || notif->task != owner_notif->task)
		return -EEXIST;
	nd->head = owner_nd->head;
	nd->next = owner_nd->next;
	owner_nd->next = nd;
	net_zcopy_get(&nd->head->uarg);
	return 0;
}

/* Caller holds uring_lock (preparation). */
struct io_kiocb *io_alloc_notif(struct io_ring_ctx *ctx)
{
	struct io_kiocb *notif = io_alloc_task_req(ctx);
	struct io_notif_data *nd;

	if (!notif)
		return nullptr;
	notif->opcode = IORING_OP_NOP;
	notif->flags = 0;
	notif->file = nullptr;
	notif->rsrc_node = nullptr;
	nd = io_notif_to_data(notif);
	nd->zc_report = false;
	nd->zc_used = false;
	nd->zc_copied = false;
	nd->account_pages = 0;
	nd->next = nullptr;
	nd->head = nd;
	nd->uarg.flags = IO_NOTIF_UBUF_FLAGS;
	nd->uarg.ops = &io_ubuf_ops;
	refcount_set(&nd->uarg.refcnt, 1);
	return notif;
}

/* Fills a packet's fragments from a registered buffer's pages. The buffer
 * holds its pages for as long as the notification lives, so fragments take
 * no page references of their own (managed); a packet that already has
 * ordinary fragments is filled the ordinary way. One fragment per page
 * touched, at most MAX_SKB_FRAGS in all. */
int io_sg_from_iter(struct sk_buff *skb, struct iov_iter *from, size_t length)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	size_t want = min(iov_iter_count(from), length), done = 0, truesize = 0;
	const struct bio_vec *bv = from->bvec;
	size_t skip = from->iov_offset;
	int frag = shinfo->nr_frags;

	if (!frag)
		shinfo->flags |= SKBFL_MANAGED_FRAG_REFS;
	else if (!skb_zcopy_managed(skb))
		return zerocopy_fill_skb_from_iter(skb, from, length);

	while (done < want && frag < MAX_SKB_FRAGS) {
		size_t at = bv->bv_offset + skip;
		size_t in_page = PAGE_SIZE - offset_in_page(at);
		size_t len = min(min(bv->bv_len - skip, want - done), in_page);

		__skb_fill_page_desc_noacc(shinfo, frag++, bv->bv_page + at / PAGE_SIZE, (int)offset_in_page(at),
					   (int)len);
		truesize += PAGE_ALIGN(offset_in_page(at) + len);
		done += len;
		skip += len;
		if (skip == bv->bv_len) {
			bv++;
			skip = 0;
		}
	}
	shinfo->nr_frags = (u8)frag;
	iov_iter_advance(from, done);
	skb->len += (unsigned int)done;
	skb->data_len += (unsigned int)done;
	skb->truesize += (unsigned int)truesize;
	return done < want ? -EMSGSIZE : 0;
}

/* User memory: ordinary fragments holding page references. */
int io_sg_from_iter_iovec(struct sk_buff *skb, struct iov_iter *from, size_t length)
{
	skb_zcopy_downgrade_managed(skb);
	return zerocopy_fill_skb_from_iter(skb, from, length);
}

} // extern "C"
