// The index arithmetic of the shared rings: fetching SQEs from the
// submission ring, reserving CQE slots in the completion ring, and the
// overflow list that keeps completions the completion ring has no room
// for, oldest first.
//
// Positions are free-running 32-bit counters; the slot of position n is
// n AND (entries - 1). The kernel owns the SQ head and the CQ tail, user
// space the SQ tail and the CQ head; the user's values are read once and
// bounded, never trusted to be sane.
#include <korvu/atomic.h>
#include <korvu/bitops.h>
#include <korvu/compiler.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "io_uring.h"
#include <trace/events/io_uring.h>

extern "C" {

size_t rings_size(unsigned int flags, unsigned int sq_entries, unsigned int cq_entries, size_t *sq_offset)
{
	size_t off = sizeof(struct io_rings) + (size_t)cq_entries * sizeof(struct io_uring_cqe);

	if (flags & IORING_SETUPF_CQE32)
		off *= 2;
	off = (off + 63) & ~(size_t)63;
	if (sq_offset)
		*sq_offset = off;
	if (flags & IORING_SETUPF_NO_SQ_ARRAY)
		return off;
	return off + (size_t)sq_entries * sizeof(u32);
}

unsigned int io_sqring_entries(struct io_ring_ctx *ctx)
{
	/* The tail is read before the entries it covers. */
	unsigned int tail = smp_load_acquire(&ctx->rings->sq.tail);
	unsigned int n = tail - ctx->cached_sq_head;

	return n < ctx->sq_entries ? n : ctx->sq_entries;
}

/* Takes the SQE at cached_sq_head; false (and the entry dropped) when
 * the index array names a slot that does not exist. */
bool io_get_sqe(struct io_ring_ctx *ctx, const struct io_uring_sqe **sqe)
{
	unsigned int mask = ctx->sq_entries - 1;
	unsigned int head = ctx->cached_sq_head++ & mask;

	if (!(ctx->flags & IORING_SETUPF_NO_SQ_ARRAY)) {
		head = READ_ONCE(ctx->sq_array[head]);
		if (unlikely(head >= ctx->sq_entries)) {
			spin_lock(&ctx->completion_lock);
			ctx->cq_extra--;
			spin_unlock(&ctx->completion_lock);
			WRITE_ONCE(ctx->rings->sq_dropped, READ_ONCE(ctx->rings->sq_dropped) + 1);
			return false;
		}
	}
	if (ctx->flags & IORING_SETUPF_SQE128)
		head <<= 1;
	*sqe = &ctx->sq_sqes[head];
	return true;
}

/* Finds the next run of free CQE slots that does not wrap. While the
 * overflow list holds entries, new completions queue behind them unless
 * the caller is the one moving them (overflow). */
bool io_cqe_cache_refill(struct io_ring_ctx *ctx, bool overflow)
{
	struct io_rings *rings = ctx->rings;
	unsigned int off = ctx->cached_cq_tail & (ctx->cq_entries - 1);
	unsigned int queued, free, len;

	if (!overflow && test_bit(IO_CHECK_CQ_OVERFLOW_BIT, &ctx->check_cq))
		return false;
	queued = ctx->cached_cq_tail - READ_ONCE(rings->cq.head);
	if (queued > ctx->cq_entries)
		queued = ctx->cq_entries;
	free = ctx->cq_entries - queued;
	len = ctx->cq_entries - off;
	if (free < len)
		len = free;
	if (!len)
		return false;
	if (io_cqe32(ctx)) {
		off <<= 1;
		len <<= 1;
	}
	ctx->cqe_cached = &rings->cqes[off];
	ctx->cqe_sentinel = ctx->cqe_cached + len;
	return true;
}

static void io_store_cqe(struct io_ring_ctx *ctx, struct io_uring_cqe *cqe, u64 user_data, s32 res, u32 cflags,
			 u64 extra1, u64 extra2)
{
	WRITE_ONCE(cqe->user_data, user_data);
	WRITE_ONCE(cqe->res, res);
	WRITE_ONCE(cqe->flags, cflags);
	if (io_cqe32(ctx)) {
		WRITE_ONCE(cqe->big_cqe[0], extra1);
		WRITE_ONCE(cqe->big_cqe[1], extra2);
	}
}

bool io_fill_cqe_aux(struct io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags)
{
	struct io_uring_cqe *cqe = io_get_cqe(ctx);

	trace_io_uring_complete(ctx, nullptr, user_data, res, cflags, 0, 0);
	ctx->cq_extra++;
	if (!cqe)
		return false;
	io_store_cqe(ctx, cqe, user_data, res, cflags, 0, 0);
	return true;
}

/* Keeps a completion the CQ has no room for; caller holds
 * completion_lock. False when it is lost for good. */
bool io_cqring_event_overflow(struct io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags, u64 extra1,
			      u64 extra2)
{
	size_t size = sizeof(struct io_overflow_cqe) + (io_cqe32(ctx) ? 2 * sizeof(u64) : 0);
	struct io_overflow_cqe *ocqe = (struct io_overflow_cqe *)kmalloc(size, GFP_ATOMIC | __GFP_ACCOUNT);

	/* A lost completion is reported with no entry. */
	trace_io_uring_cqe_overflow(ctx, user_data, res, cflags, ocqe);
	if (!ocqe) {
		/* The user learns of the loss once, from the next wait. */
		WRITE_ONCE(ctx->rings->cq_overflow, READ_ONCE(ctx->rings->cq_overflow) + 1);
		ctx->cq_extra--;
		set_bit(IO_CHECK_CQ_DROPPED_BIT, &ctx->check_cq);
		return false;
	}
	if (list_empty(&ctx->cq_overflow_list)) {
		set_bit(IO_CHECK_CQ_OVERFLOW_BIT, &ctx->check_cq);
		atomic_or(IORING_SQF_CQ_OVERFLOW, &ctx->rings->sq_flags);
	}
	ocqe->cqe.user_data = user_data;
	ocqe->cqe.res = res;
	ocqe->cqe.flags = cflags;
	if (io_cqe32(ctx)) {
		ocqe->cqe.big_cqe[0] = extra1;
		ocqe->cqe.big_cqe[1] = extra2;
	}
	list_add_tail(&ocqe->list, &ctx->cq_overflow_list);
	return true;
}

bool io_fill_cqe_req(struct io_ring_ctx *ctx, struct io_kiocb *req)
{
	struct io_uring_cqe *cqe = io_get_cqe(ctx);

	trace_io_uring_complete(ctx, req, req->cqe.user_data, req->cqe.res, req->cqe.flags, req->big_cqe.extra1,
				req->big_cqe.extra2);
	if (!cqe)
		return false;
	io_store_cqe(ctx, cqe, req->cqe.user_data, req->cqe.res, req->cqe.flags, req->big_cqe.extra1,
		     req->big_cqe.extra2);
	req->big_cqe.extra1 = req->big_cqe.extra2 = 0;
	return true;
}

void io_req_cqe_overflow(struct io_kiocb *req)
{
	io_cqring_event_overflow(req->ctx, req->cqe.user_data, req->cqe.res, req->cqe.flags, req->big_cqe.extra1,
				 req->big_cqe.extra2);
	req->big_cqe.extra1 = req->big_cqe.extra2 = 0;
}

/* Moves overflowed completions into the CQ while it has room (or frees
 * them all when the ring is dying). Caller holds uring_lock and
 * completion_lock; true when the list was emptied. */
bool __io_cqring_overflow_move(struct io_ring_ctx *ctx, bool dying)
{
	size_t cqe_size = sizeof(struct io_uring_cqe) * (io_cqe32(ctx) ? 2 : 1);

	while (!list_empty(&ctx->cq_overflow_list)) {
		struct io_overflow_cqe *ocqe = list_first_entry(&ctx->cq_overflow_list, struct io_overflow_cqe, list);

		if (!dying) {
			struct io_uring_cqe *cqe = io_get_cqe_overflow(ctx, true);

			if (!cqe)
				break;
			memcpy(cqe, &ocqe->cqe, cqe_size);
		}
		list_del(&ocqe->list);
		kfree(ocqe);
	}
	if (!list_empty(&ctx->cq_overflow_list))
		return false;
	clear_bit(IO_CHECK_CQ_OVERFLOW_BIT, &ctx->check_cq);
	atomic_and(~(int)(IORING_SQF_CQ_OVERFLOW), &ctx->rings->sq_flags);
	return true;
}

/* Publishes the CQEs written so far: the entries before the tail. */
void io_commit_cqring(struct io_ring_ctx *ctx) { smp_store_release(&ctx->rings->cq.tail, ctx->cached_cq_tail); }

} // extern "C"
