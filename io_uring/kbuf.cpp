// Provided buffers: groups of buffers, named by a 16-bit id, that an
// entry with IOSQE_BUFFER_SELECT picks from only when its data is ready.
// A legacy group is a kernel list filled and emptied by entries; a
// ring-mapped group is a ring of descriptors shared with the program,
// which refills it by moving the tail while the kernel consumes at its
// private head. The completion says which buffer was used.
//
// Locking: the group table, legacy lists, ring heads and selection run
// under the ring's uring_lock; an issue without it takes the lock for
// the selection only, and so commits a ring buffer at once. mmap finds
// a group under RCU and pins it with refs; records are freed after a
// grace period.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>
#include <korvu/xarray.h>

#include "io_uring.h"

constexpr unsigned int MAX_BIDS_PER_BGID = 1u << 16;

enum {
	IOBL_BUF_RING = 1,
	IOBL_MMAP = 2,
	IOBL_INC = 4,
};

struct io_buffer_list {
	union {
		struct list_head buf_list;
		struct {
			struct page **buf_pages;
			struct io_uring_buf_ring *buf_ring;
		};
		struct rcu_head rcu;
	};
	u16 bgid;
	u16 buf_nr_pages;
	u16 nr_entries;
	u16 head;
	u16 mask;
	u16 flags;
	atomic_t refs;
	u32 min_left_sub_one;
};

struct io_buffer {
	struct list_head list;
	u64 addr;
	u32 len;
	u16 bid;
	u16 bgid;
};

struct io_provide_buf {
	struct file *file;
	u64 addr;
	u32 len;
	u32 bgid;
	u32 nbufs;
	u16 bid;
};

static_assert(sizeof(struct io_uring_buf) == 16);
static_assert(sizeof(struct io_uring_buf_reg) == 40);
static_assert(sizeof(struct io_uring_buf_status) == 40);
static_assert(offsetof(struct io_uring_buf_ring, tail) == 14);

static struct io_buffer_list *io_buffer_get_list(struct io_ring_ctx *ctx, unsigned int bgid)
{
	lockdep_assert_held(&ctx->uring_lock);
	return (struct io_buffer_list *)xa_load(&ctx->io_bl_xa, bgid);
}

static int io_buffer_add_list(struct io_ring_ctx *ctx, struct io_buffer_list *bl, unsigned int bgid)
{
	/* Published whole: mmap looks groups up under RCU. */
	bl->bgid = (u16)bgid;
	atomic_set(&bl->refs, 1);
	return xa_err(xa_store(&ctx->io_bl_xa, bgid, bl, GFP_KERNEL));
}

/* Empties a group: unmaps its ring or frees its legacy buffers. */
static void __io_remove_buffers(struct io_buffer_list *bl)
{
	if (bl->flags & IOBL_BUF_RING) {
		if (bl->flags & IOBL_MMAP) {
			io_pages_unmap(bl->buf_ring, &bl->buf_pages, &bl->buf_nr_pages, true);
		} else {
			vunmap(bl->buf_ring);
			unpin_user_pages(bl->buf_pages, bl->buf_nr_pages);
			kvfree(bl->buf_pages);
		}
		bl->buf_pages = nullptr;
		bl->buf_ring = nullptr;
		bl->buf_nr_pages = 0;
		bl->flags &= ~(IOBL_BUF_RING | IOBL_MMAP);
		INIT_LIST_HEAD(&bl->buf_list);
		return;
	}
	while (!list_empty(&bl->buf_list)) {
		struct io_buffer *buf = list_first_entry(&bl->buf_list, struct io_buffer, list);

		list_del(&buf->list);
		kfree(buf);
	}
}

/* Removes up to nbufs legacy buffers; the number removed. */
static int io_remove_legacy(struct io_buffer_list *bl, unsigned int nbufs)
{
	unsigned int i = 0;

	while (i < nbufs && !list_empty(&bl->buf_list)) {
		struct io_buffer *buf = list_first_entry(&bl->buf_list, struct io_buffer, list);

		list_del(&buf->list);
		kfree(buf);
		i++;
	}
	return (int)i;
}

extern "C" {

void io_put_bl(struct io_ring_ctx *ctx, struct io_buffer_list *bl)
{
	if (atomic_dec_and_test(&bl->refs)) {
		__io_remove_buffers(bl);
		kfree_rcu(bl, rcu);
	}
}

void io_destroy_buffers(struct io_ring_ctx *ctx)
{
	unsigned long index;
	void *entry;

	xa_for_each(&ctx->io_bl_xa, index, entry)
	{
		xa_erase(&ctx->io_bl_xa, index);
		io_put_bl(ctx, (struct io_buffer_list *)entry);
	}
	xa_destroy(&ctx->io_bl_xa);
}

} // extern "C"

/* ---- legacy groups ---- */

int io_provide_buffers_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_provide_buf *p = io_kiocb_to_cmd<struct io_provide_buf>(req);
	unsigned long size, end;
	u32 tmp;

	if (sqe->rw_flags || sqe->file_index)
		return -EINVAL;
	tmp = (u32)READ_ONCE(sqe->fd);
	if (!tmp || tmp > MAX_BIDS_PER_BGID)
		return -E2BIG;
	p->nbufs = tmp;
	p->addr = READ_ONCE(sqe->addr);
	p->len = READ_ONCE(sqe->len);
	if (!p->len)
		return -EINVAL;
	if (__builtin_mul_overflow((unsigned long)p->len, (unsigned long)p->nbufs, &size))
		return -EOVERFLOW;
	if (__builtin_add_overflow((unsigned long)p->addr, size, &end))
		return -EOVERFLOW;
	if (!access_ok((void __user *)(uintptr_t)p->addr, size))
		return -EFAULT;
	p->bgid = READ_ONCE(sqe->buf_group);
	tmp = (u32)READ_ONCE(sqe->off);
	if (tmp > 0xffff)
		return -E2BIG;
	if (tmp + p->nbufs > MAX_BIDS_PER_BGID)
		return -EINVAL;
	p->bid = (u16)tmp;
	return 0;
}

int io_provide_buffers(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_provide_buf *p = io_kiocb_to_cmd<struct io_provide_buf>(req);
	struct io_ring_ctx *ctx = req->ctx;
	struct io_buffer_list *bl;
	u64 addr = p->addr;
	int ret = 0;
	u32 i;

	io_ring_submit_lock(ctx, issue_flags);
	bl = io_buffer_get_list(ctx, p->bgid);
	if (!bl) {
		bl = (struct io_buffer_list *)kzalloc(sizeof(*bl), GFP_KERNEL_ACCOUNT);
		if (!bl) {
			ret = -ENOMEM;
			goto out;
		}
		INIT_LIST_HEAD(&bl->buf_list);
		ret = io_buffer_add_list(ctx, bl, p->bgid);
		if (ret) {
			kfree_rcu(bl, rcu);
			goto out;
		}
	}
	if (bl->flags & IOBL_BUF_RING) {
		ret = -EINVAL;
		goto out;
	}
	for (i = 0; i < p->nbufs; i++) {
		struct io_buffer *buf = (struct io_buffer *)kmalloc(sizeof(*buf), GFP_KERNEL_ACCOUNT);

		if (!buf)
			break;
		list_add_tail(&buf->list, &bl->buf_list);
		buf->addr = addr;
		/* The longest transfer one buffer is trusted with. */
		buf->len = p->len < (u32)MAX_RW_COUNT ? p->len : (u32)MAX_RW_COUNT;
		buf->bid = (u16)(p->bid + i);
		buf->bgid = (u16)p->bgid;
		addr += p->len;
	}
	ret = i ? 0 : -ENOMEM;
out:
	io_ring_submit_unlock(ctx, issue_flags);
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

int io_remove_buffers_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_provide_buf *p = io_kiocb_to_cmd<struct io_provide_buf>(req);
	u32 tmp;

	if (sqe->rw_flags || sqe->addr || sqe->len || sqe->off || sqe->file_index)
		return -EINVAL;
	tmp = (u32)READ_ONCE(sqe->fd);
	if (!tmp || tmp > MAX_BIDS_PER_BGID)
		return -EINVAL;
	memset(p, 0, sizeof(*p));
	p->nbufs = tmp;
	p->bgid = READ_ONCE(sqe->buf_group);
	return 0;
}

int io_remove_buffers(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_provide_buf *p = io_kiocb_to_cmd<struct io_provide_buf>(req);
	struct io_ring_ctx *ctx = req->ctx;
	struct io_buffer_list *bl;
	int ret;

	io_ring_submit_lock(ctx, issue_flags);
	bl = io_buffer_get_list(ctx, p->bgid);
	if (!bl)
		ret = -ENOENT;
	else if (bl->flags & IOBL_BUF_RING)
		ret = -EINVAL;
	else
		ret = io_remove_legacy(bl, p->nbufs);
	io_ring_submit_unlock(ctx, issue_flags);
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

extern "C" {

/* ---- ring-mapped groups ---- */

/* The registration record, its reserved words zero. */
static int io_copy_buf_reg(struct io_uring_buf_reg *reg, void __user *arg)
{
	if (copy_from_user(reg, arg, sizeof(*reg)))
		return -EFAULT;
	for (unsigned int i = 0; i < ARRAY_SIZE(reg->resv); i++)
		if (reg->resv[i])
			return -EINVAL;
	return 0;
}

int io_register_pbuf_ring(struct io_ring_ctx *ctx, void __user *arg)
{
	struct io_uring_buf_reg reg;
	struct io_buffer_list *bl, *old;
	size_t ring_size;
	int ret;

	lockdep_assert_held(&ctx->uring_lock);
	ret = io_copy_buf_reg(&reg, arg);
	if (ret)
		return ret;
	if (reg.flags & ~(IOU_PBUF_RING_MMAP | IOU_PBUF_RING_INC))
		return -EINVAL;
	if (!(reg.flags & IOU_PBUF_RING_MMAP)) {
		if (!reg.ring_addr)
			return -EFAULT;
		if (reg.ring_addr & ~PAGE_MASK)
			return -EINVAL;
	} else if (reg.ring_addr) {
		return -EINVAL;
	}
	if (!reg.ring_entries || reg.ring_entries >= 65536 || !is_power_of_2(reg.ring_entries))
		return -EINVAL;
	if (reg.min_left && !(reg.flags & IOU_PBUF_RING_INC))
		return -EINVAL;

	old = io_buffer_get_list(ctx, reg.bgid);
	if (old) {
		if ((old->flags & IOBL_BUF_RING) || !list_empty(&old->buf_list))
			return -EEXIST;
		/* An emptied legacy group gives way to the ring. */
		xa_erase(&ctx->io_bl_xa, reg.bgid);
		io_put_bl(ctx, old);
	}

	bl = (struct io_buffer_list *)kzalloc(sizeof(*bl), GFP_KERNEL_ACCOUNT);
	if (!bl)
		return -ENOMEM;
	ring_size = (size_t)reg.ring_entries * sizeof(struct io_uring_buf);
	if (reg.flags & IOU_PBUF_RING_MMAP) {
		void *ptr = io_pages_map(&bl->buf_pages, &bl->buf_nr_pages, ring_size);

		if (IS_ERR(ptr)) {
			ret = -ENOMEM;
			goto fail;
		}
		bl->buf_ring = (struct io_uring_buf_ring *)ptr;
		bl->flags = IOBL_BUF_RING | IOBL_MMAP;
	} else {
		struct page **pages;
		int nr_pages = 0;

		pages = io_pin_pages((unsigned long)reg.ring_addr, ring_size, &nr_pages);
		if (IS_ERR(pages)) {
			ret = (int)PTR_ERR(pages);
			goto fail;
		}
		bl->buf_ring = (struct io_uring_buf_ring *)vmap(pages, (unsigned int)nr_pages, VM_VMAP, PAGE_KERNEL);
		if (!bl->buf_ring) {
			unpin_user_pages(pages, nr_pages);
			kvfree(pages);
			ret = -ENOMEM;
			goto fail;
		}
		bl->buf_pages = pages;
		bl->buf_nr_pages = (u16)nr_pages;
		bl->flags = IOBL_BUF_RING;
	}
	bl->nr_entries = (u16)reg.ring_entries;
	bl->mask = (u16)(reg.ring_entries - 1);
	bl->head = 0;
	if (reg.min_left)
		bl->min_left_sub_one = reg.min_left - 1;
	if (reg.flags & IOU_PBUF_RING_INC)
		bl->flags |= IOBL_INC;
	ret = io_buffer_add_list(ctx, bl, reg.bgid);
	if (!ret)
		return 0;
	__io_remove_buffers(bl);
fail:
	kfree_rcu(bl, rcu);
	return ret;
}

int io_unregister_pbuf_ring(struct io_ring_ctx *ctx, void __user *arg)
{
	struct io_uring_buf_reg reg;
	struct io_buffer_list *bl;
	int ret;

	lockdep_assert_held(&ctx->uring_lock);
	ret = io_copy_buf_reg(&reg, arg);
	if (ret)
		return ret;
	if (reg.flags)
		return -EINVAL;
	bl = io_buffer_get_list(ctx, reg.bgid);
	if (!bl)
		return -ENOENT;
	if (!(bl->flags & IOBL_BUF_RING))
		return -EINVAL;
	xa_erase(&ctx->io_bl_xa, bl->bgid);
	io_put_bl(ctx, bl);
	return 0;
}

int io_register_pbuf_status(struct io_ring_ctx *ctx, void __user *arg)
{
	struct io_uring_buf_status buf_status;
	struct io_buffer_list *bl;

	if (copy_from_user(&buf_status, arg, sizeof(buf_status)))
		return -EFAULT;
	for (unsigned int i = 0; i < ARRAY_SIZE(buf_status.resv); i++)
		if (buf_status.resv[i])
			return -EINVAL;
	bl = io_buffer_get_list(ctx, buf_status.buf_group);
	if (!bl)
		return -ENOENT;
	if (!(bl->flags & IOBL_BUF_RING))
		return -EINVAL;
	buf_status.head = bl->head;
	if (copy_to_user(arg, &buf_status, sizeof(buf_status)))
		return -EFAULT;
	return 0;
}

/* A kernel-allocated ring by its group, pinned; NULL when there is none
 * to map. Runs under the mapping lock, where uring_lock may not be
 * taken. */
struct io_buffer_list *io_pbuf_get_bl(struct io_ring_ctx *ctx, unsigned long bgid)
{
	struct io_buffer_list *bl;
	bool got = false;

	rcu_read_lock();
	bl = (struct io_buffer_list *)xa_load(&ctx->io_bl_xa, bgid);
	if (bl && (bl->flags & IOBL_MMAP))
		got = atomic_inc_not_zero(&bl->refs);
	rcu_read_unlock();
	return got ? bl : nullptr;
}

/* Maps a kernel-allocated ring, named by the group id in bits 16 to 26
 * of the offset. */
int io_pbuf_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct io_ring_ctx *ctx = (struct io_ring_ctx *)file->private_data;
	unsigned long long offset = (unsigned long long)vma->vm_pgoff << PAGE_SHIFT;
	unsigned long vm_pages = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	struct io_buffer_list *bl;
	unsigned long nr_pages;
	int ret;

	bl = io_pbuf_get_bl(ctx, (unsigned long)((offset & ~IORING_MMAP_MASK) >> IORING_MMAP_PBUF_SHIFT));
	if (!bl)
		return -EINVAL;
	nr_pages = vm_pages < bl->buf_nr_pages ? vm_pages : bl->buf_nr_pages;
	vm_flags_set(vma, VM_DONTEXPAND);
	ret = vm_insert_pages(vma, vma->vm_start, bl->buf_pages, &nr_pages);
	io_put_bl(ctx, bl);
	return ret;
}

/* ---- selection, commit and release ---- */

/* Advances a ring group's head past what a transfer of len bytes over nr
 * buffers used; false when an incremental buffer keeps a remainder. */
bool io_kbuf_commit(struct io_kiocb *req, struct io_buffer_list *bl, int len, int nr)
{
	if (!(req->flags & REQ_F_BUFFERS_COMMIT))
		return true;
	req->flags &= ~REQ_F_BUFFERS_COMMIT;
	if (len < 0)
		return true;
	if (!(bl->flags & IOBL_INC)) {
		bl->head = (u16)(bl->head + nr);
		return true;
	}
	if (!len)
		return false;
	while (len) {
		struct io_uring_buf *buf = &bl->buf_ring->bufs[bl->head & bl->mask];
		u32 buf_len = READ_ONCE(buf->len);
		u32 this_len = (u32)len < buf_len ? (u32)len : buf_len;

		buf_len -= this_len;
		/* Kept while more than the registered minimum is left. */
		if (buf_len > bl->min_left_sub_one || !this_len) {
			WRITE_ONCE(buf->addr, READ_ONCE(buf->addr) + this_len);
			WRITE_ONCE(buf->len, buf_len);
			return false;
		}
		WRITE_ONCE(buf->len, 0);
		bl->head++;
		len -= (int)this_len;
	}
	return true;
}

static void __user *io_provided_buffer_select(struct io_kiocb *req, size_t *len, struct io_buffer_list *bl)
{
	struct io_buffer *kbuf;

	if (list_empty(&bl->buf_list))
		return nullptr;
	kbuf = list_first_entry(&bl->buf_list, struct io_buffer, list);
	list_del(&kbuf->list);
	if (*len == 0 || *len > kbuf->len)
		*len = kbuf->len;
	if (list_empty(&bl->buf_list))
		req->flags |= REQ_F_BL_EMPTY;
	req->flags |= REQ_F_BUFFER_SELECTED;
	req->kbuf = kbuf;
	req->kbuf_bgid = kbuf->bgid;
	req->buf_index = kbuf->bid;
	return (void __user *)(uintptr_t)kbuf->addr;
}

static struct io_br_sel io_ring_buffer_select(struct io_kiocb *req, size_t *len, struct io_buffer_list *bl,
					      unsigned int issue_flags)
{
	struct io_uring_buf_ring *br = bl->buf_ring;
	u16 tail, head = bl->head;
	struct io_br_sel sel = {};
	struct io_uring_buf *buf;
	u32 buf_len;

	/* The entries are the program's until the tail covers them. */
	tail = smp_load_acquire(&br->tail);
	if (unlikely(tail == head))
		return sel;
	if (head + 1 == tail)
		req->flags |= REQ_F_BL_EMPTY;
	buf = &br->bufs[head & bl->mask];
	buf_len = READ_ONCE(buf->len);
	if (*len == 0 || *len > buf_len)
		*len = buf_len;
	req->flags |= REQ_F_BUFFER_RING | REQ_F_BUFFERS_COMMIT;
	req->kbuf_bgid = bl->bgid;
	req->buf_index = READ_ONCE(buf->bid);
	sel.addr = (void __user *)(uintptr_t)READ_ONCE(buf->addr);
	/* Without the lock to its completion, or with no readiness to wait
	 * for, the buffer is consumed now. */
	if ((issue_flags & IO_URING_F_UNLOCKED) || !io_file_can_poll(req)) {
		if (!io_kbuf_commit(req, bl, (int)*len, 1))
			req->flags |= REQ_F_BUF_MORE;
	} else {
		sel.buf_list = bl;
	}
	return sel;
}

struct io_br_sel io_buffer_select(struct io_kiocb *req, size_t *len, unsigned int issue_flags)
{
	struct io_ring_ctx *ctx = req->ctx;
	struct io_br_sel sel = {};
	struct io_buffer_list *bl;

	io_ring_submit_lock(ctx, issue_flags);
	bl = io_buffer_get_list(ctx, req->buf_index);
	if (likely(bl)) {
		if (bl->flags & IOBL_BUF_RING)
			sel = io_ring_buffer_select(req, len, bl, issue_flags);
		else
			sel.addr = io_provided_buffer_select(req, len, bl);
	}
	io_ring_submit_unlock(ctx, issue_flags);
	return sel;
}

/* Fills arg's vectors from a ring group's entries from its head, without
 * consuming them; the number filled or -ENOBUFS / -ENOMEM. */
static int io_ring_buffers_peek(struct io_kiocb *req, struct buf_sel_arg *arg, struct io_buffer_list *bl)
{
	struct io_uring_buf_ring *br = bl->buf_ring;
	u16 head = bl->head, tail = smp_load_acquire(&br->tail);
	int nr_avail = (u16)(tail - head), cap = arg->nr_iovs, filled = 0;
	struct io_uring_buf *buf = &br->bufs[head & bl->mask];
	size_t max_len;

	if (nr_avail > 1024)
		nr_avail = 1024;
	if (!nr_avail)
		return -ENOBUFS;
	if (arg->max_len) {
		u32 first = READ_ONCE(buf->len);
		size_t needed;

		if (!first)
			return -ENOBUFS;
		needed = arg->max_len / first + (arg->max_len % first ? 1 : 0);
		if (needed > 256)
			needed = 256;
		if ((size_t)nr_avail > needed)
			nr_avail = (int)needed;
	}
	if ((arg->mode & KBUF_MODE_EXPAND) && nr_avail > cap) {
		struct iovec *iov = (struct iovec *)kmalloc_array((size_t)nr_avail, sizeof(*iov), GFP_KERNEL);

		if (!iov)
			return -ENOMEM;
		if (arg->mode & KBUF_MODE_FREE)
			kfree(arg->iovs);
		arg->iovs = iov;
		arg->mode |= KBUF_MODE_FREE;
		arg->nr_iovs = (u16)nr_avail;
		cap = nr_avail;
	} else if (nr_avail < cap) {
		cap = nr_avail;
	}
	max_len = arg->max_len ? arg->max_len : INT_MAX;
	req->buf_index = READ_ONCE(buf->bid);
	while (filled < cap) {
		u32 len = READ_ONCE(buf->len);

		if (len > max_len) {
			/* A whole entry or none, but for the first and for
			 * groups consumed bit by bit. */
			if (!(bl->flags & IOBL_INC)) {
				arg->partial_map = 1;
				if (filled)
					break;
			}
			len = (u32)max_len;
		}
		arg->iovs[filled].iov_base = (void __user *)(uintptr_t)READ_ONCE(buf->addr);
		arg->iovs[filled].iov_len = len;
		filled++;
		arg->out_len += len;
		max_len -= len;
		if (!max_len)
			break;
		buf = &br->bufs[(u16)(head + filled) & bl->mask];
	}
	if ((u16)(head + filled) == tail)
		req->flags |= REQ_F_BL_EMPTY;
	req->flags |= REQ_F_BUFFER_RING;
	return filled;
}

/* A legacy group yields one buffer to a bundle, up to max_len bytes. */
static int io_legacy_buffers_select(struct io_kiocb *req, struct buf_sel_arg *arg, struct io_buffer_list *bl)
{
	size_t len = arg->max_len;
	void __user *addr = io_provided_buffer_select(req, &len, bl);

	if (!addr)
		return -ENOBUFS;
	arg->iovs[0].iov_base = addr;
	arg->iovs[0].iov_len = len;
	arg->out_len = len;
	return 1;
}

/* Several buffers for a send, consumed at once. */
int io_buffers_select(struct io_kiocb *req, struct buf_sel_arg *arg, struct io_br_sel *sel, unsigned int issue_flags)
{
	struct io_ring_ctx *ctx = req->ctx;
	struct io_buffer_list *bl;
	int ret = -ENOENT;

	io_ring_submit_lock(ctx, issue_flags);
	sel->buf_list = nullptr;
	bl = io_buffer_get_list(ctx, req->buf_index);
	if (likely(bl)) {
		if (bl->flags & IOBL_BUF_RING) {
			ret = io_ring_buffers_peek(req, arg, bl);
			if (ret > 0) {
				req->flags |= REQ_F_BUFFERS_COMMIT | REQ_F_BL_NO_RECYCLE;
				if (!io_kbuf_commit(req, bl, (int)arg->out_len, ret))
					req->flags |= REQ_F_BUF_MORE;
			}
		} else {
			ret = io_legacy_buffers_select(req, arg, bl);
		}
	}
	io_ring_submit_unlock(ctx, issue_flags);
	return ret;
}

/* Several buffers for a receive, consumed when it finishes (the caller
 * holds uring_lock, so the group stays). */
int io_buffers_peek(struct io_kiocb *req, struct buf_sel_arg *arg, struct io_br_sel *sel)
{
	struct io_buffer_list *bl;
	int ret;

	lockdep_assert_held(&req->ctx->uring_lock);
	sel->buf_list = nullptr;
	bl = io_buffer_get_list(req->ctx, req->buf_index);
	if (unlikely(!bl))
		return -ENOENT;
	if (!(bl->flags & IOBL_BUF_RING))
		return io_legacy_buffers_select(req, arg, bl);
	ret = io_ring_buffers_peek(req, arg, bl);
	if (ret > 0) {
		req->flags |= REQ_F_BUFFERS_COMMIT;
		sel->buf_list = bl;
	}
	return ret;
}

unsigned int __io_put_kbufs(struct io_kiocb *req, struct io_buffer_list *bl, int len, int nbufs)
{
	unsigned int ret = IORING_CQEF_BUFFER | ((unsigned int)req->buf_index << IORING_CQE_BUFFER_SHIFT);

	if (req->flags & REQ_F_BUFFER_RING) {
		bool more = false;

		if (bl)
			more = !io_kbuf_commit(req, bl, len, nbufs);
		req->buf_index = req->kbuf_bgid;
		if (req->flags & REQ_F_BUF_MORE)
			more = true;
		req->flags &= ~(REQ_F_BUFFER_RING | REQ_F_BUF_MORE);
		if (more)
			ret |= IORING_CQEF_BUF_MORE;
		return ret;
	}
	if (WARN_ON_ONCE(!(req->flags & REQ_F_BUFFER_SELECTED)))
		return 0;
	req->flags &= ~REQ_F_BUFFER_SELECTED;
	req->buf_index = req->kbuf->bgid;
	kfree(req->kbuf);
	req->kbuf = nullptr;
	return ret;
}

/* Gives a buffer selected for an attempt that must wait back to its
 * group, so the retry selects afresh. */
void io_kbuf_recycle(struct io_kiocb *req, unsigned int issue_flags)
{
	if (req->flags & REQ_F_BL_NO_RECYCLE)
		return;
	if (req->flags & REQ_F_BUFFER_RING) {
		/* Consumed already: it stays with the request. */
		if (!(req->flags & REQ_F_BUFFERS_COMMIT))
			return;
		req->flags &= ~(REQ_F_BUFFER_RING | REQ_F_BUFFERS_COMMIT);
		req->buf_index = req->kbuf_bgid;
		return;
	}
	if (req->flags & REQ_F_BUFFER_SELECTED)
		io_kbuf_recycle_legacy(req, issue_flags);
}

void io_kbuf_recycle_legacy(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_ring_ctx *ctx = req->ctx;
	struct io_buffer *buf = req->kbuf;
	struct io_buffer_list *bl;

	io_ring_submit_lock(ctx, issue_flags);
	req->buf_index = buf->bgid;
	/* First in line again; freed if its group went or became a ring. */
	bl = io_buffer_get_list(ctx, buf->bgid);
	if (bl && !(bl->flags & IOBL_BUF_RING))
		list_add(&buf->list, &bl->buf_list);
	else
		kfree(buf);
	req->flags &= ~REQ_F_BUFFER_SELECTED;
	req->kbuf = nullptr;
	io_ring_submit_unlock(ctx, issue_flags);
}

/* Frees a legacy buffer a request still holds at its end, without giving
 * it back. */
void io_kbuf_drop_legacy(struct io_kiocb *req)
{
	if (!(req->flags & REQ_F_BUFFER_SELECTED))
		return;
	req->flags &= ~REQ_F_BUFFER_SELECTED;
	kfree(req->kbuf);
	req->kbuf = nullptr;
}

} // extern "C"
