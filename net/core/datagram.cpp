/* The datagram side of the socket layer: taking or peeking queued buffers,
 * waiting for them, copying them to and from user iterators (with
 * checksum or hash on the way), attaching user pages, and poll. */
#include <korvu/highmem.h>
#include <korvu/mm.h>
#include <korvu/netdevice.h>
#include <korvu/poll.h>
#include <korvu/sched.h>
#include <korvu/sock.h>
#include <korvu/uio.h>
#include <trace/events/skb.h>

/* NAPI ids at or below this are sender CPUs, not NAPI contexts. */
#define MIN_NAPI_ID 8192
#define BUSY_POLL_BUDGET 8

// Moves datagrams between a socket's receive queue, user memory and waiting tasks. A receive tries
// the queue under its lock, may busy-poll, and otherwise sleeps until the queue's tail differs
// from the one last seen; the buffer it returns carries a reference that the caller gives back by
// freeing or killing it. Copying out goes through one walker over the linear part, page fragments
// and frag list, with a callback that copies plainly, hashes or sums. Copying in follows the same
// three-part walk, while the zero-copy path attaches pinned user pages as fragments and charges
// them to the socket. Poll reads the same queues and state without taking the queue lock.
static bool connection_based(const struct sock *sk)
{
	return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM;
}

// A null key carries no event information, so it wakes the reader as well.
extern "C" int receiver_wake_function(wait_queue_entry_t *wait, unsigned int mode, int sync, void *key)
{
	/* Only input or an error is worth waking a reader for. */
	if (key && !((unsigned long)key & (POLLIN | POLLERR)))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

// Sleeps until something may have arrived after skb, the tail the caller saw last. A return of 0
// means try the queue again; 1 means give up, with the reason in *err.
extern "C" int __skb_wait_for_more_packets(struct sock *sk, struct sk_buff_head *queue, int *err, long *timeo_p,
					   const struct sk_buff *skb)
{
	int error;
	DEFINE_WAIT_FUNC(wait, receiver_wake_function);

	// Joining the wait queue comes before the checks below: a packet queued after them then finds
	// this task there and wakes it, so schedule_timeout can't sleep through it. Waiting
	// exclusively avoids waking every reader for one packet.
	prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);

	error = sock_error(sk);
	if (error)
		goto out_err;
	if (READ_ONCE(queue->prev) != skb)
		goto out;
	// Shutdown ends the wait with *err at 0, so the receive returns no buffer and no error, which
	// readers see as end of data.
	if (READ_ONCE(sk->sk_shutdown) & RCV_SHUTDOWN)
		goto out_noerr;

	error = -ENOTCONN;
	if (connection_based(sk) && !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN))
		goto out_err;

	if (signal_pending(current))
		goto interrupted;

	*timeo_p = schedule_timeout(*timeo_p);
out:
	finish_wait(sk_sleep(sk), &wait);
	return 0;
interrupted:
	// The code depends on the time left: an unlimited wait can be restarted after the signal, a
	// limited one reports an interruption.
	error = sock_intr_errno(*timeo_p);
out_err:
	*err = error;
	finish_wait(sk_sleep(sk), &wait);
	return 1;
out_noerr:
	*err = 0;
	finish_wait(sk_sleep(sk), &wait);
	return 1;
}

/* A peeked empty datagram is marked, so that a later peek at offset 0
 * moves past it; a buffer others share is replaced by a private clone
 * first, since the mark lives in the record. */
static struct sk_buff *skb_set_peeked(struct sk_buff *skb)
{
	struct sk_buff *nskb;

	if (skb->peeked)
		return skb;
	if (!skb_shared(skb))
		goto done;

	// The caller holds the queue's spinlock with interrupts off, so the allocation must not sleep.
	nskb = skb_clone(skb, GFP_ATOMIC);
	if (!nskb)
		return (struct sk_buff *)ERR_PTR(-ENOMEM);

	// The clone takes over the original's place between its neighbours, leaving the queue length
	// unchanged. This edits links directly and so needs the queue lock; the consume afterwards
	// drops the reference the queue had on the original.
	skb->prev->next = nskb;
	skb->next->prev = nskb;
	nskb->prev = skb->prev;
	nskb->next = skb->next;
	consume_skb(skb);
	skb = nskb;
done:
	skb->peeked = 1;
	return skb;
}

// Finds the buffer to return, with queue->lock held by the caller. A plain receive unlinks the
// first one; a peek leaves it queued and adds a reference. When nothing is found, *err stays as
// the caller set it, unless marking an empty buffer failed.
extern "C" struct sk_buff *__skb_try_recv_from_queue(struct sock *sk, struct sk_buff_head *queue, unsigned int flags,
						     int *off, int *err, struct sk_buff **last)
{
	bool peek_at_off = false;
	struct sk_buff *skb;
	int _off = 0;

	(void)sk;
	if (unlikely(flags & MSG_PEEK && *off >= 0)) {
		peek_at_off = true;
		_off = *off;
	}

	*last = queue->prev;
	skb_queue_walk(queue, skb)
	{
		if (flags & MSG_PEEK) {
			// Skips buffers that lie wholly before the peek offset. With *off at 5 and lengths 3
			// and 4, the first is skipped and the second returned with *off set to 2. An empty
			// buffer at offset 0 is skipped only once it has been marked as peeked.
			if (peek_at_off && _off >= (int)skb->len && (_off || skb->peeked)) {
				_off -= skb->len;
				continue;
			}
			if (!skb->len) {
				skb = skb_set_peeked(skb);
				if (IS_ERR(skb)) {
					*err = PTR_ERR(skb);
					return nullptr;
				}
			}
			refcount_inc(&skb->users);
		} else {
			__skb_unlink(skb, queue);
		}
		*off = _off;
		return skb;
	}
	return nullptr;
}

static bool sk_can_busy_loop(const struct sock *sk) { return READ_ONCE(sk->sk_ll_usec) && !signal_pending(current); }

static void sk_busy_loop(struct sock *sk, int nonblock)
{
	unsigned int napi_id = READ_ONCE(sk->sk_napi_id);
	u16 budget = READ_ONCE(sk->sk_busy_poll_budget);

	if (napi_id > MIN_NAPI_ID)
		napi_busy_loop(napi_id, nonblock ? nullptr : sk_busy_loop_end, sk, READ_ONCE(sk->sk_prefer_busy_poll),
			       budget ?: BUSY_POLL_BUDGET);
}

// One receive attempt that doesn't sleep waiting for data. *last is the tail as seen under the
// lock, which the caller passes to the wait so that a packet arriving in between is noticed. It
// isn't set when a pending socket error ends the call first.
extern "C" struct sk_buff *__skb_try_recv_datagram(struct sock *sk, struct sk_buff_head *queue, unsigned int flags,
						   int *off, int *err, struct sk_buff **last)
{
	struct sk_buff *skb;
	unsigned long cpu_flags;

	/* A pending error is reported once, before any data. */
	int error = sock_error(sk);

	if (error)
		goto no_packet;

	do {
		spin_lock_irqsave(&queue->lock, cpu_flags);
		skb = __skb_try_recv_from_queue(sk, queue, flags, off, &error, last);
		spin_unlock_irqrestore(&queue->lock, cpu_flags);
		if (error)
			goto no_packet;
		if (skb)
			return skb;

		if (!sk_can_busy_loop(sk))
			break;
		// Polls the device queue directly, then looks again only if the tail moved; an unchanged
		// tail means nothing new arrived and the attempt ends with -EAGAIN.
		sk_busy_loop(sk, flags & MSG_DONTWAIT);
	} while (READ_ONCE(queue->prev) != *last);

	error = -EAGAIN;

no_packet:
	*err = error;
	return nullptr;
}

// Alternates attempts and waits until a buffer, a real error or the end of the timeout. With
// MSG_DONTWAIT timeo is 0, so there is a single attempt. A wait that uses up the timeout is still
// followed by one last attempt.
extern "C" struct sk_buff *__skb_recv_datagram(struct sock *sk, struct sk_buff_head *sk_queue, unsigned int flags,
					       int *off, int *err)
{
	struct sk_buff *skb, *last;
	long timeo;

	timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

	do {
		skb = __skb_try_recv_datagram(sk, sk_queue, flags, off, err, &last);
		if (skb)
			return skb;
		if (*err != -EAGAIN)
			break;
	} while (timeo && !__skb_wait_for_more_packets(sk, sk_queue, err, &timeo, last));

	return nullptr;
}

extern "C" struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int *err)
{
	int off = 0;

	return __skb_recv_datagram(sk, &sk->sk_receive_queue, flags, &off, err);
}

extern "C" void skb_free_datagram(struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	consume_skb(skb);
}

// Removes a buffer the caller holds from the queue and counts a drop. Without MSG_PEEK the receive
// has already unlinked it, so only the counter changes.
extern "C" int __sk_queue_drop_skb(struct sock *sk, struct sk_buff_head *sk_queue, struct sk_buff *skb,
				   unsigned int flags, void (*destructor)(struct sock *sk, struct sk_buff *skb))
{
	int err = 0;

	if (flags & MSG_PEEK) {
		err = -ENOENT;
		spin_lock_bh(&sk_queue->lock);
		// A null next means another reader has unlinked it since the peek, and -ENOENT tells the
		// caller so. Otherwise the queue's reference is dropped here; the peeker still holds its
		// own, so the count reaching zero would be a bug and warns.
		if (skb->next) {
			__skb_unlink(skb, sk_queue);
			WARN_ON_ONCE(refcount_dec_and_test(&skb->users));
			if (destructor)
				destructor(sk, skb);
			err = 0;
		}
		spin_unlock_bh(&sk_queue->lock);
	}

	atomic_inc(&sk->sk_drops);
	return err;
}

// Discards a received or peeked datagram, for instance one with a bad checksum. The caller's
// reference is released whatever the result, so skb must not be used afterwards.
extern "C" int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
	int err = __sk_queue_drop_skb(sk, &sk->sk_receive_queue, skb, flags, nullptr);

	kfree_skb(skb);
	return err;
}

/* ---- copying out ---- */

extern "C" int __skb_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len,
				   bool fault_short, size_t (*cb)(const void *, size_t, void *, struct iov_iter *),
				   void *data)
{
	// start is the position within the datagram where the current part begins, and offset the next
	// byte to copy. With 100 linear bytes, a 200-byte fragment and offset 150, the linear part is
	// skipped and the fragment is read from its byte 50.
	int start = skb_headlen(skb);
	int i, copy = start - offset, start_off = offset, n;
	struct sk_buff *frag_iter;

	/* The linear part. */
	if (copy > 0) {
		if (copy > len)
			copy = len;
		n = (int)cb(skb->data + offset, copy, data, to);
		offset += n;
		if (n != copy)
			goto short_copy;
		if ((len -= copy) == 0)
			return 0;
	}

	// Fragments whose memory the kernel can't read end the copy after the linear part; the bytes
	// still wanted are treated as a short copy.
	if (!skb_frags_readable(skb))
		goto short_copy;

	/* The page fragments. */
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		int end;
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];

		WARN_ON(start > offset + len);

		end = start + skb_frag_size(frag);
		if ((copy = end - offset) > 0) {
			struct page *page;
			u32 p_off, p_len, copied;

			if (copy > len)
				copy = len;
			n = 0;
			// A fragment may span several pages, but a local mapping covers one, so the callback
			// runs once per page piece. The pieces' results are added up, and a shortfall shows
			// when n is compared with copy.
			skb_frag_foreach_page(frag, skb_frag_off(frag) + offset - start, copy, page, p_off, p_len, copied)
			{
				u8 *vaddr = (u8 *)kmap_local_page(page);
				n += (int)cb(vaddr + p_off, p_len, data, to);
				kunmap_local(vaddr);
			}
			offset += n;
			if (n != copy)
				goto short_copy;
			if (!(len -= copy))
				return 0;
		}
		start = end;
	}

	/* The members of the frag list. */
	skb_walk_frags(skb, frag_iter)
	{
		int end;

		WARN_ON(start > offset + len);

		end = start + frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			// Each member is a buffer of its own, walked by recursion with an offset relative to
			// its start. A failing call has already rewound its own bytes, and offset hasn't
			// advanced for it, so the rewind here covers just the earlier parts.
			if (__skb_datagram_iter(frag_iter, offset - start, to, copy, fault_short, cb, data))
				goto fault;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
		}
		start = end;
	}
	if (!len)
		return 0;

	/* Asked for more than the buffer holds. */
fault:
	// Returns the iterator to where this call found it, so a failed copy can be retried or
	// reported without a gap.
	iov_iter_revert(to, offset - start_off);
	return -EFAULT;

short_copy:
	// A short copy is fine if the iterator is simply full and the caller allows it. Space left
	// over means the user memory faulted; with fault_short set, any shortfall fails because a
	// partial sum or hash would be useless.
	if (fault_short || iov_iter_count(to))
		goto fault;
	return 0;
}

extern "C" size_t simple_copy_to_iter(const void *addr, size_t bytes, void *data, struct iov_iter *i)
{
	(void)data;
	// Refuses sizes that wouldn't fit the int in which the walker stores the result.
	if (WARN_ON_ONCE(bytes > (size_t)INT_MAX))
		return 0;
	return copy_to_iter(addr, bytes, i);
}

extern "C" int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len)
{
	trace_skb_copy_datagram_iovec(skb, len);
	return __skb_datagram_iter(skb, offset, to, len, false, simple_copy_to_iter, nullptr);
}

extern "C" size_t hash_and_copy_to_iter(const void *addr, size_t bytes, void *hashp, struct iov_iter *i)
{
	struct datagram_hash *hash = (struct datagram_hash *)hashp;
	size_t copied = copy_to_iter(addr, bytes, i);

	// Covers the bytes really copied, so after a fault the hash doesn't include data the user
	// didn't get.
	hash->update(hash, addr, copied);
	return copied;
}

extern "C" int skb_copy_and_hash_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len,
					       void *hash)
{
	return __skb_datagram_iter(skb, offset, to, len, true, hash_and_copy_to_iter, hash);
}

/* Copies one block while summing it; a fault in a user block stops the
 * copy where it happened. */
static size_t csum_copy_block(const void *from, size_t len, struct iov_iter *i, __wsum *sum)
{
	size_t n = copy_to_iter(from, len, i);

	*sum = csum_partial(from, (int)n, 0);
	return n;
}

// The walker's callback for summing while copying. csstate carries the sum and the number of bytes
// so far from one piece to the next, because a piece starting at an odd offset adds its bytes in
// swapped positions.
extern "C" size_t csum_and_copy_to_iter(const void *addr, size_t bytes, void *_csstate, struct iov_iter *i)
{
	struct csum_state *csstate = (struct csum_state *)_csstate;
	__wsum sum, next;
	size_t done = 0;

	if (WARN_ON_ONCE(i->data_source))
		return 0;
	if (unlikely(iov_iter_is_discard(i))) {
		/* Nothing is stored, but the bytes still count in the sum. */
		csstate->csum = csum_block_add(csstate->csum, csum_partial(addr, (int)bytes, 0), (int)csstate->off);
		csstate->off += bytes;
		return bytes;
	}

	// When off is odd, the running sum is rotated by a byte so that this piece can be summed as if
	// it began at 0; the shift after the loop turns it back. With off 3, blocks added at 0 and
	// 4096 then count as lying at 3 and 4099.
	sum = csum_shift(csstate->csum, (int)csstate->off);
	/* Block by block, so that each block's sum lands at its own offset
	 * even when a later one faults. */
	while (done < bytes) {
		size_t chunk = min_t(size_t, bytes - done, PAGE_SIZE);
		size_t n = csum_copy_block((const u8 *)addr + done, chunk, i, &next);

		sum = csum_block_add(sum, next, (int)(done));
		done += n;
		if (n != chunk)
			break;
	}
	csstate->csum = csum_shift(sum, (int)csstate->off);
	csstate->off += done;
	return done;
}

// *csump is both the starting sum and the result, and it changes only when the whole length was
// copied.
static int skb_copy_and_csum_datagram(const struct sk_buff *skb, int offset, struct iov_iter *to, int len,
				      __wsum *csump)
{
	struct csum_state csdata = {.csum = *csump, .off = 0};
	int ret;

	ret = __skb_datagram_iter(skb, offset, to, len, true, csum_and_copy_to_iter, &csdata);
	if (ret)
		return ret;
	*csump = csdata.csum;
	return 0;
}

// Copies the payload after hlen header bytes and verifies the checksum. -EINVAL means a bad
// checksum, -EFAULT a failed copy; an empty payload returns 0 with no check.
extern "C" int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg)
{
	__wsum csum;
	int chunk = skb->len - hlen;

	if (!chunk)
		return 0;

	// The user's buffer can't take the whole payload, so summing during the copy would miss the
	// tail. The full datagram is verified first, then as much as fits is copied.
	if (msg_data_left(msg) < (size_t)chunk) {
		if (__skb_checksum_complete(skb))
			return -EINVAL;
		if (skb_copy_datagram_msg(skb, hlen, msg, chunk))
			goto fault;
	} else {
		// The header isn't copied out, so its bytes are added to the stored sum first; the
		// payload's follow during the copy.
		csum = csum_partial(skb->data, hlen, skb->csum);
		if (skb_copy_and_csum_datagram(skb, hlen, &msg->msg_iter, chunk, &csum))
			goto fault;

		// A correct datagram folds to zero. Otherwise the data has already reached user memory,
		// and the iterator is rewound so that the caller can receive another datagram into the
		// same space.
		if (csum_fold(csum)) {
			iov_iter_revert(&msg->msg_iter, chunk);
			return -EINVAL;
		}

		// The data summed correctly here although the device's full sum hadn't led to that result
		// beforehand, so the device is reported.
		if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
			netdev_rx_csum_fault(nullptr, skb);
	}
	return 0;
fault:
	return -EFAULT;
}

/* ---- copying in ---- */

extern "C" int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len)
{
	// Fills space that already exists in the buffer, in the same order as the copy out: linear
	// part, fragments, frag list. It doesn't grow the buffer, so a len beyond its end gives
	// -EFAULT. A failure leaves the iterator partly advanced.
	int start = skb_headlen(skb);
	int i, copy = start - offset;
	struct sk_buff *frag_iter;

	if (copy > 0) {
		if (copy > len)
			copy = len;
		if (copy_from_iter(skb->data + offset, copy, from) != (size_t)copy)
			goto fault;
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
	}

	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		int end;
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];

		WARN_ON(start > offset + len);

		end = start + skb_frag_size(frag);
		if ((copy = end - offset) > 0) {
			size_t copied;

			if (copy > len)
				copy = len;
			copied = copy_page_from_iter(skb_frag_page(frag), skb_frag_off(frag) + offset - start, copy,
						     from);
			if (copied != (size_t)copy)
				goto fault;
			if (!(len -= copy))
				return 0;
			offset += copy;
		}
		start = end;
	}

	skb_walk_frags(skb, frag_iter)
	{
		int end;

		WARN_ON(start > offset + len);

		end = start + frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (skb_copy_datagram_from_iter(frag_iter, offset - start, from, copy))
				goto fault;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
		}
		start = end;
	}
	if (!len)
		return 0;

fault:
	return -EFAULT;
}

// All or nothing as far as the iterator goes: on failure it is put back to the saved state, so the
// caller can retry the same data. Bytes already written into the buffer stay there.
extern "C" int skb_copy_datagram_from_iter_full(struct sk_buff *skb, int offset, struct iov_iter *from, int len)
{
	struct iov_iter_state state;
	int ret;

	iov_iter_save_state(from, &state);
	ret = skb_copy_datagram_from_iter(skb, offset, from, len);
	if (ret)
		iov_iter_restore(from, &state);
	return ret;
}

/* ---- attaching user pages ---- */

extern "C" int zerocopy_fill_skb_from_iter(struct sk_buff *skb, struct iov_iter *from, size_t length)
{
	int frag = skb_shinfo(skb)->nr_frags;

	if (!skb_frags_readable(skb))
		return -EFAULT;

	while (length && iov_iter_count(from)) {
		struct page *head, *last_head = nullptr;
		struct page *pages[MAX_SKB_FRAGS];
		int refs, order, n = 0;
		size_t start;
		ssize_t copied;

		if (frag == MAX_SKB_FRAGS)
			return -EMSGSIZE;

		// Pins at most as many pages as there are free fragment slots, returning one reference per
		// page and, in start, the offset into the first. The iterator moves past the bytes
		// obtained.
		copied = iov_iter_get_pages2(from, pages, length, MAX_SKB_FRAGS - frag, &start);
		if (copied < 0)
			return -EFAULT;

		length -= copied;

		skb->data_len += copied;
		skb->len += copied;
		// Whole pages are charged, since they stay pinned however little is used: 5000 bytes from
		// offset 100 count as 8192 with 4096-byte pages.
		skb->truesize += PAGE_ALIGN(copied + start);

		head = compound_head(pages[n]);
		order = compound_order(head);

		for (refs = 0; copied != 0; start = 0) {
			int size = min_t(int, copied, PAGE_SIZE - start);

			// The page isn't part of the current compound page, so its own head is looked up. The
			// unsigned cast also catches a page that lies before head.
			if ((unsigned long)(pages[n] - head) > (1UL << order) - 1) {
				head = compound_head(pages[n]);
				order = compound_order(head);
			}

			// start becomes the offset from the head page, which lets neighbouring pages of one
			// compound page join a single fragment. Only the first page begins at a non-zero
			// offset within itself, hence the reset at each step.
			start += (pages[n] - head) << PAGE_SHIFT;
			copied -= size;
			n++;
			if (frag) {
				skb_frag_t *last = &skb_shinfo(skb)->frags[frag - 1];

				if (head == skb_frag_page(last) &&
				    start == (size_t)(skb_frag_off(last) + skb_frag_size(last))) {
					skb_frag_size_add(last, size);
					/* The fragment already holds a reference
					 * on this head page: the extra one taken
					 * now is dropped on it, even when no
					 * fragment was filled in this round. */
					last_head = head;
					refs++;
					continue;
				}
			}
			// Surplus references gathered for the previous head are released in one go before
			// another fragment starts, instead of touching the shared count once per page.
			if (refs) {
				page_ref_sub(last_head, refs);
				refs = 0;
			}
			skb_fill_page_desc_noacc(skb, frag++, head, start, size);
			last_head = head;
		}
		if (refs)
			page_ref_sub(last_head, refs);
	}
	return 0;
}

// Attaches the pages and charges the growth in truesize. The charge is made even when attaching
// failed midway, because the fragments added by then stay in the buffer and are uncharged when it
// is freed.
extern "C" int __zerocopy_sg_from_iter(struct msghdr *msg, struct sock *sk, struct sk_buff *skb,
				       struct iov_iter *from, size_t length)
{
	int ret;
	int truesize = skb->truesize;

	if (msg && msg->msg_ubuf && msg->sg_from_iter)
		ret = msg->sg_from_iter(skb, from, length);
	else
		ret = zerocopy_fill_skb_from_iter(skb, from, length);

	truesize = skb->truesize - truesize;
	if (sk && sk->sk_type == SOCK_STREAM) {
		sk_wmem_queued_add(sk, truesize);
		if (!skb_zcopy_pure(skb))
			sk_mem_charge(sk, truesize);
	} else {
		// Without a stream socket the growth goes to the write memory of the buffer's owner, so
		// skb->sk must be set.
		refcount_add(truesize, &skb->sk->sk_wmem_alloc);
	}
	return ret;
}

extern "C" int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *from)
{
	// The linear room is filled by copying first; what remains in the iterator is attached as
	// pages. The length passed on is merely a ceiling, so the iterator's end or the fragment limit
	// stops the loop.
	int copy = min_t(int, skb_headlen(skb), iov_iter_count(from));

	if (skb_copy_datagram_from_iter(skb, 0, from, copy))
		return -EFAULT;

	return __zerocopy_sg_from_iter(nullptr, nullptr, skb, from, ~0U);
}

/* ---- poll ---- */

extern "C" __poll_t datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	__poll_t mask;
	u8 shutdown;

	// Registers the waiter before any state is read, so an event arriving after the tests below
	// still wakes the poller.
	sock_poll_wait(file, sock, wait);
	mask = 0;

	if (READ_ONCE(sk->sk_err) || !skb_queue_empty_lockless(&sk->sk_error_queue))
		mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);

	shutdown = READ_ONCE(sk->sk_shutdown);
	// A closed receive side counts as readable, because a read returns at once with end of data.
	// POLLHUP needs both directions shut, or a closed connection below.
	if (shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;

	if (!skb_queue_empty_lockless(&sk->sk_receive_queue))
		mask |= POLLIN | POLLRDNORM;

	if (connection_based(sk)) {
		int state = READ_ONCE(sk->sk_state);

		if (state == TCP_CLOSE)
			mask |= POLLHUP;
		// A connection still being set up can't be written to, so the mask goes back without the
		// write test.
		if (state == TCP_SYN_SENT)
			return mask;
	}

	// When there is no room, the else branch marks the socket as short of space, so that whoever
	// frees write memory knows a writer is waiting.
	if (sock_writeable(sk))
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else
		sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);

	return mask;
}
