// Ring buffer maps: variable-length records from programs on any
// processor to one consumer in user space, reserved in place, filled,
// then committed or discarded; and the user-produced kind, which carries
// records from one user-space producer to programs that drain it.
//
// The buffer is one virtual area built page by page: page 0 is the
// kernel's (wait queue, notification work, mask, the page array, the
// producers' lock), page 1 holds the consumer position, page 2 the
// producer and pending positions, and the data pages follow twice, back
// to back, so that a record wrapping past the end of the data is still
// contiguous for the kernel and for user space alike. Positions are
// free-running byte counters; a position's place is position & mask.
//
// Producers serialise on the lock only to place a header and move the
// producer position (NMI producers only try it); commit takes no lock.
// The consumer position is written by the consumer only, the producer and
// pending positions by producers under the lock. A user-produced buffer
// has user space as its producer and the kernel as its single consumer
// (the busy flag); everything it reads from the shared pages is read once
// and checked, as user space may rewrite it at any time.
#include <korvu/bpf.h>
#include <korvu/bpf_dynptr.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/irq_work.h>
#include <korvu/bitops.h>
#include <korvu/mm.h>
#include <korvu/poll.h>
#include <korvu/preempt.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>
#include <korvu/wait.h>
#include <uapi/korvu/poll.h>

#define RINGBUF_CREATE_FLAG_MASK BPF_F_NUMA_NODE
/* Page 0 (kernel only), the consumer page and the producer page. */
#define RINGBUF_NR_META_PAGES 3
/* The mapping seen by user space starts at the consumer page. */
#define RINGBUF_PGOFF 1
/* A record's length field keeps two bits for its state. */
#define RINGBUF_MAX_RECORD_SZ (UINT32_MAX / 4)
/* Producers' lock and the consumer flag each on a line of its own. */
#define RINGBUF_LINE 64

struct bpf_ringbuf {
	wait_queue_head_t waitq;
	struct irq_work work;
	u64 mask;
	struct page **pages;
	int nr_pages;
	/* Producers: placing a header and moving producer_pos. */
	raw_spinlock_t spinlock __aligned(RINGBUF_LINE);
	/* The single consumer of a user-produced buffer. */
	atomic_t busy __aligned(RINGBUF_LINE);
	unsigned long consumer_pos __aligned(PAGE_SIZE);
	unsigned long producer_pos __aligned(PAGE_SIZE);
	unsigned long pending_pos;
	char data[] __aligned(PAGE_SIZE);
};
static_assert(offsetof(struct bpf_ringbuf, consumer_pos) == PAGE_SIZE);
static_assert(offsetof(struct bpf_ringbuf, producer_pos) == 2 * PAGE_SIZE);
static_assert(offsetof(struct bpf_ringbuf, data) == RINGBUF_NR_META_PAGES * PAGE_SIZE);

struct bpf_ringbuf_map {
	struct bpf_map map;
	struct bpf_ringbuf *rb;
};

static_assert(sizeof(struct bpf_ringbuf_hdr) == BPF_RINGBUF_HDR_SZ);

static struct bpf_ringbuf *bpf_ringbuf_area_alloc(size_t data_sz, int numa_node)
{
	const gfp_t flags = GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL | __GFP_NOWARN | __GFP_ZERO;
	const int nr_data_pages = (int)(data_sz >> PAGE_SHIFT);
	const int nr_pages = RINGBUF_NR_META_PAGES + nr_data_pages;
	/* The data pages' pointers twice: the second mapping. */
	const size_t array_size = (size_t)(RINGBUF_NR_META_PAGES + 2 * nr_data_pages) * sizeof(struct page *);
	struct bpf_ringbuf *rb;
	struct page **pages;
	int i;

	pages = (struct page **)bpf_map_area_alloc(array_size, numa_node);
	if (!pages)
		return nullptr;
	for (i = 0; i < nr_pages; i++) {
		struct page *page = alloc_pages_node(numa_node, flags, 0);

		if (!page)
			goto err_free_pages;
		pages[i] = page;
		if (i >= RINGBUF_NR_META_PAGES)
			pages[nr_data_pages + i] = page;
	}
	rb = (struct bpf_ringbuf *)vmap(pages, (unsigned int)(RINGBUF_NR_META_PAGES + 2 * nr_data_pages),
					VM_VMAP | VM_USER, PAGE_KERNEL);
	if (rb) {
		rb->pages = pages;
		rb->nr_pages = nr_pages;
		return rb;
	}
err_free_pages:
	while (i-- > 0)
		__free_page(pages[i]);
	bpf_map_area_free(pages);
	return nullptr;
}

/* Wakes the consumer from interrupt work, so that a commit is safe in any
 * context, wait-queue and scheduler locks held included. */
static void bpf_ringbuf_notify(struct irq_work *work)
{
	struct bpf_ringbuf *rb = container_of(work, struct bpf_ringbuf, work);

	wake_up_all(&rb->waitq);
}

static struct bpf_ringbuf *bpf_ringbuf_alloc(size_t data_sz, int numa_node)
{
	struct bpf_ringbuf *rb = bpf_ringbuf_area_alloc(data_sz, numa_node);

	if (!rb)
		return nullptr;
	raw_spin_lock_init(&rb->spinlock);
	atomic_set(&rb->busy, 0);
	init_waitqueue_head(&rb->waitq);
	init_irq_work(&rb->work, bpf_ringbuf_notify);
	rb->mask = data_sz - 1;
	rb->consumer_pos = 0;
	rb->producer_pos = 0;
	rb->pending_pos = 0;
	return rb;
}

static void bpf_ringbuf_free(struct bpf_ringbuf *rb)
{
	/* The area and the page array go together: read what is needed
	 * before unmapping. */
	struct page **pages = rb->pages;
	int nr_pages = rb->nr_pages;

	irq_work_sync(&rb->work);
	vunmap(rb);
	for (int i = 0; i < nr_pages; i++)
		__free_page(pages[i]);
	bpf_map_area_free(pages);
}

static struct bpf_ringbuf_map *ringbuf_map(struct bpf_map *map) { return container_of(map, struct bpf_ringbuf_map, map); }

static u64 ringbuf_avail_data_sz(struct bpf_ringbuf *rb)
{
	unsigned long cons_pos = smp_load_acquire(&rb->consumer_pos);
	unsigned long prod_pos = smp_load_acquire(&rb->producer_pos);

	return prod_pos - cons_pos;
}

static u64 ringbuf_total_data_sz(const struct bpf_ringbuf *rb) { return rb->mask + 1; }

extern "C" {

static struct bpf_map *ringbuf_map_alloc(union bpf_attr *attr)
{
	struct bpf_ringbuf_map *rb_map;

	if (attr->map_flags & ~RINGBUF_CREATE_FLAG_MASK)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	if (attr->key_size || attr->value_size || !is_power_of_2(attr->max_entries) ||
	    !PAGE_ALIGNED(attr->max_entries))
		return (struct bpf_map *)ERR_PTR(-EINVAL);

	rb_map = (struct bpf_ringbuf_map *)bpf_map_area_alloc(sizeof(*rb_map), NUMA_NO_NODE);
	if (!rb_map)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	memset(rb_map, 0, sizeof(*rb_map));
	bpf_map_init_from_attr(&rb_map->map, attr);
	rb_map->rb = bpf_ringbuf_alloc(attr->max_entries, rb_map->map.numa_node);
	if (!rb_map->rb) {
		bpf_map_area_free(rb_map);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	return &rb_map->map;
}

static void ringbuf_map_free(struct bpf_map *map)
{
	struct bpf_ringbuf_map *rb_map = ringbuf_map(map);

	bpf_ringbuf_free(rb_map->rb);
	bpf_map_area_free(rb_map);
}

/* Records are not addressed by key. */
static void *ringbuf_map_lookup_elem(struct bpf_map *map, void *key) { return ERR_PTR(-ENOTSUPP); }

static long ringbuf_map_update_elem(struct bpf_map *map, void *key, void *value, u64 flags) { return -ENOTSUPP; }

static long ringbuf_map_delete_elem(struct bpf_map *map, void *key) { return -ENOTSUPP; }

static int ringbuf_map_get_next_key(struct bpf_map *map, void *key, void *next_key) { return -ENOTSUPP; }

/* User space may write the consumer position only: one page at the
 * mapping's start. */
static int ringbuf_map_mmap_kern(struct bpf_map *map, struct vm_area_struct *vma)
{
	struct bpf_ringbuf_map *rb_map = ringbuf_map(map);

	if (vma->vm_flags & VM_WRITE) {
		if (vma->vm_pgoff != 0 || vma->vm_end - vma->vm_start != PAGE_SIZE)
			return -EPERM;
	}
	return remap_vmalloc_range(vma, rb_map->rb, vma->vm_pgoff + RINGBUF_PGOFF);
}

/* The consumer position is the kernel's: user space may write the
 * producer page and the data, never the page before them. */
static int ringbuf_map_mmap_user(struct bpf_map *map, struct vm_area_struct *vma)
{
	struct bpf_ringbuf_map *rb_map = ringbuf_map(map);

	if ((vma->vm_flags & VM_WRITE) && vma->vm_pgoff == 0)
		return -EPERM;
	return remap_vmalloc_range(vma, rb_map->rb, vma->vm_pgoff + RINGBUF_PGOFF);
}

static unsigned int ringbuf_map_poll_kern(struct bpf_map *map, struct file *filp, struct poll_table_struct *pts)
{
	struct bpf_ringbuf *rb = ringbuf_map(map)->rb;

	poll_wait(filp, &rb->waitq, pts);
	if (ringbuf_avail_data_sz(rb))
		return POLLIN | POLLRDNORM;
	return 0;
}

/* Writable while the producer has room left. */
static unsigned int ringbuf_map_poll_user(struct bpf_map *map, struct file *filp, struct poll_table_struct *pts)
{
	struct bpf_ringbuf *rb = ringbuf_map(map)->rb;

	poll_wait(filp, &rb->waitq, pts);
	if (ringbuf_avail_data_sz(rb) < ringbuf_total_data_sz(rb))
		return POLLOUT | POLLWRNORM;
	return 0;
}

static u64 ringbuf_map_mem_usage(const struct bpf_map *map)
{
	const struct bpf_ringbuf *rb = container_of(map, const struct bpf_ringbuf_map, map)->rb;
	u64 nr_data_pages = (u64)(rb->nr_pages - RINGBUF_NR_META_PAGES);

	return sizeof(struct bpf_ringbuf_map) + (u64)rb->nr_pages * PAGE_SIZE +
	       (RINGBUF_NR_META_PAGES + 2 * nr_data_pages) * sizeof(struct page *);
}

const struct bpf_map_ops ringbuf_map_ops = {
	.map_alloc = ringbuf_map_alloc,
	.map_free = ringbuf_map_free,
	.map_get_next_key = ringbuf_map_get_next_key,
	.map_lookup_elem = ringbuf_map_lookup_elem,
	.map_update_elem = ringbuf_map_update_elem,
	.map_delete_elem = ringbuf_map_delete_elem,
	.map_mmap = ringbuf_map_mmap_kern,
	.map_poll = ringbuf_map_poll_kern,
	.map_mem_usage = ringbuf_map_mem_usage,
};

const struct bpf_map_ops user_ringbuf_map_ops = {
	.map_alloc = ringbuf_map_alloc,
	.map_free = ringbuf_map_free,
	.map_get_next_key = ringbuf_map_get_next_key,
	.map_lookup_elem = ringbuf_map_lookup_elem,
	.map_update_elem = ringbuf_map_update_elem,
	.map_delete_elem = ringbuf_map_delete_elem,
	.map_mmap = ringbuf_map_mmap_user,
	.map_poll = ringbuf_map_poll_user,
	.map_mem_usage = ringbuf_map_mem_usage,
};

} // extern "C"

/* ---- producing ---- */

/* The header's page in the area, from which commit finds the buffer. */
static u32 bpf_ringbuf_rec_pg_off(const struct bpf_ringbuf *rb, const struct bpf_ringbuf_hdr *hdr)
{
	return (u32)(((const char *)hdr - (const char *)rb) >> PAGE_SHIFT);
}

static struct bpf_ringbuf *bpf_ringbuf_restore_from_rec(const struct bpf_ringbuf_hdr *hdr)
{
	unsigned long addr = (unsigned long)(const void *)hdr;
	unsigned long off = (unsigned long)hdr->pg_off << PAGE_SHIFT;

	return (struct bpf_ringbuf *)((addr & PAGE_MASK) - off);
}

static u32 record_space(u32 len) { return round_up(len + BPF_RINGBUF_HDR_SZ, 8); }

static void *__bpf_ringbuf_reserve(struct bpf_ringbuf *rb, u64 size)
{
	unsigned long cons_pos, prod_pos, new_prod_pos, pend_pos, flags;
	struct bpf_ringbuf_hdr *hdr;
	u32 len;

	if (unlikely(size > RINGBUF_MAX_RECORD_SZ))
		return nullptr;
	len = record_space((u32)size);
	if (len > ringbuf_total_data_sz(rb))
		return nullptr;

	cons_pos = smp_load_acquire(&rb->consumer_pos);
	if (in_nmi()) {
		/* An NMI never spins on a lock the code it interrupted may
		 * hold. */
		local_irq_save(flags);
		if (!raw_spin_trylock(&rb->spinlock)) {
			local_irq_restore(flags);
			return nullptr;
		}
	} else {
		raw_spin_lock_irqsave(&rb->spinlock, flags);
	}

	/* Past the records already committed: pend_pos names the oldest one
	 * still busy, which a wrapping producer must not overwrite. */
	pend_pos = rb->pending_pos;
	prod_pos = rb->producer_pos;
	while (pend_pos != prod_pos) {
		hdr = (struct bpf_ringbuf_hdr *)(rb->data + (pend_pos & rb->mask));
		u32 hdr_len = READ_ONCE(hdr->len);

		if (hdr_len & BPF_RINGBUF_BUSY_BIT)
			break;
		pend_pos += record_space(hdr_len & ~BPF_RINGBUF_DISCARD_BIT);
	}
	rb->pending_pos = pend_pos;

	new_prod_pos = prod_pos + len;
	if (new_prod_pos - cons_pos > rb->mask || new_prod_pos - pend_pos > rb->mask) {
		raw_spin_unlock_irqrestore(&rb->spinlock, flags);
		return nullptr;
	}
	hdr = (struct bpf_ringbuf_hdr *)(rb->data + (prod_pos & rb->mask));
	hdr->len = (u32)size | BPF_RINGBUF_BUSY_BIT;
	hdr->pg_off = bpf_ringbuf_rec_pg_off(rb, hdr);
	/* Pairs with the consumer's acquire of the producer position. */
	smp_store_release(&rb->producer_pos, new_prod_pos);
	raw_spin_unlock_irqrestore(&rb->spinlock, flags);
	return (char *)hdr + BPF_RINGBUF_HDR_SZ;
}

static void bpf_ringbuf_commit(void *sample, u64 flags, bool discard)
{
	struct bpf_ringbuf_hdr *hdr = (struct bpf_ringbuf_hdr *)((char *)sample - BPF_RINGBUF_HDR_SZ);
	struct bpf_ringbuf *rb = bpf_ringbuf_restore_from_rec(hdr);
	u32 new_len = hdr->len & ~BPF_RINGBUF_BUSY_BIT;
	unsigned long rec_pos, cons_pos;

	if (discard)
		new_len |= BPF_RINGBUF_DISCARD_BIT;
	/* A full barrier: the record's contents are seen before its
	 * cleared busy bit. */
	__atomic_exchange_n(&hdr->len, new_len, __ATOMIC_SEQ_CST);

	rec_pos = (unsigned long)((char *)hdr - rb->data);
	cons_pos = smp_load_acquire(&rb->consumer_pos) & rb->mask;
	/* The consumer waits when it has caught up with this record. */
	if (flags & BPF_RB_FORCE_WAKEUP)
		irq_work_queue(&rb->work);
	else if (cons_pos == rec_pos && !(flags & BPF_RB_NO_WAKEUP))
		irq_work_queue(&rb->work);
}

/* ---- helpers ---- */

extern "C" {

static u64 bpf_ringbuf_reserve(u64 map, u64 size, u64 flags, u64, u64)
{
	struct bpf_ringbuf_map *rb_map = ringbuf_map((struct bpf_map *)(unsigned long)map);

	if (unlikely(flags))
		return 0;
	return (unsigned long)__bpf_ringbuf_reserve(rb_map->rb, size);
}

const struct bpf_func_proto bpf_ringbuf_reserve_proto = {
	.func = bpf_ringbuf_reserve,
	.ret_type = RET_PTR_TO_RINGBUF_MEM_OR_NULL,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_CONST_ALLOC_SIZE_OR_ZERO,
	.arg3_type = ARG_ANYTHING,
};

static u64 bpf_ringbuf_submit(u64 sample, u64 flags, u64, u64, u64)
{
	bpf_ringbuf_commit((void *)(unsigned long)sample, flags, false);
	return 0;
}

const struct bpf_func_proto bpf_ringbuf_submit_proto = {
	.func = bpf_ringbuf_submit,
	.ret_type = RET_VOID,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_RINGBUF_MEM | OBJ_RELEASE),
	.arg2_type = ARG_ANYTHING,
};

static u64 bpf_ringbuf_discard(u64 sample, u64 flags, u64, u64, u64)
{
	bpf_ringbuf_commit((void *)(unsigned long)sample, flags, true);
	return 0;
}

const struct bpf_func_proto bpf_ringbuf_discard_proto = {
	.func = bpf_ringbuf_discard,
	.ret_type = RET_VOID,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_RINGBUF_MEM | OBJ_RELEASE),
	.arg2_type = ARG_ANYTHING,
};

static u64 bpf_ringbuf_output(u64 map, u64 data, u64 size, u64 flags, u64)
{
	struct bpf_ringbuf_map *rb_map = ringbuf_map((struct bpf_map *)(unsigned long)map);
	void *rec;

	if (unlikely(flags & ~(BPF_RB_NO_WAKEUP | BPF_RB_FORCE_WAKEUP)))
		return (u64)(s64)-EINVAL;
	rec = __bpf_ringbuf_reserve(rb_map->rb, size);
	if (!rec)
		return (u64)(s64)-EAGAIN;
	memcpy(rec, (const void *)(unsigned long)data, size);
	bpf_ringbuf_commit(rec, flags, false);
	return 0;
}

const struct bpf_func_proto bpf_ringbuf_output_proto = {
	.func = bpf_ringbuf_output,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MEM | MEM_RDONLY),
	.arg3_type = ARG_CONST_SIZE_OR_ZERO,
	.arg4_type = ARG_ANYTHING,
};

static u64 bpf_ringbuf_query(u64 map, u64 flags, u64, u64, u64)
{
	struct bpf_ringbuf *rb = ringbuf_map((struct bpf_map *)(unsigned long)map)->rb;

	switch (flags) {
	case BPF_RB_AVAIL_DATA:
		return ringbuf_avail_data_sz(rb);
	case BPF_RB_RING_SIZE:
		return ringbuf_total_data_sz(rb);
	case BPF_RB_CONS_POS:
		return smp_load_acquire(&rb->consumer_pos);
	case BPF_RB_PROD_POS:
		return smp_load_acquire(&rb->producer_pos);
	default:
		return 0;
	}
}

const struct bpf_func_proto bpf_ringbuf_query_proto = {
	.func = bpf_ringbuf_query,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_ANYTHING,
};

static u64 bpf_ringbuf_reserve_dynptr(u64 map, u64 size, u64 flags, u64 ptr, u64)
{
	struct bpf_ringbuf_map *rb_map = ringbuf_map((struct bpf_map *)(unsigned long)map);
	struct bpf_dynptr_kern *dp = (struct bpf_dynptr_kern *)(unsigned long)ptr;
	void *sample;
	int err;

	if (unlikely(flags)) {
		err = -EINVAL;
		goto err_null;
	}
	err = size > U32_MAX ? -E2BIG : bpf_dynptr_check_size((u32)size);
	if (err)
		goto err_null;
	sample = __bpf_ringbuf_reserve(rb_map->rb, size);
	if (!sample) {
		err = -EINVAL;
		goto err_null;
	}
	bpf_dynptr_init(dp, sample, BPF_DYNPTR_TYPE_RINGBUF, 0, (u32)size);
	return 0;

err_null:
	/* Later calls on a pointer that was never made fail cleanly. */
	bpf_dynptr_set_null(dp);
	return (u64)(s64)err;
}

const struct bpf_func_proto bpf_ringbuf_reserve_dynptr_proto = {
	.func = bpf_ringbuf_reserve_dynptr,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_ANYTHING,
	.arg4_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_DYNPTR | DYNPTR_TYPE_RINGBUF | MEM_UNINIT),
};

} // extern "C"

/* Submit and discard: the record starts at data whatever window an
 * adjustment left. */
template <bool discard> static u64 bpf_ringbuf_commit_dynptr(u64 ptr, u64 flags, u64, u64, u64)
{
	struct bpf_dynptr_kern *dp = (struct bpf_dynptr_kern *)(unsigned long)ptr;

	if (dp->data) {
		bpf_ringbuf_commit(dp->data, flags, discard);
		bpf_dynptr_set_null(dp);
	}
	return 0;
}

extern "C" {

const struct bpf_func_proto bpf_ringbuf_submit_dynptr_proto = {
	.func = bpf_ringbuf_commit_dynptr<false>,
	.ret_type = RET_VOID,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_DYNPTR | DYNPTR_TYPE_RINGBUF | OBJ_RELEASE),
	.arg2_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_ringbuf_discard_dynptr_proto = {
	.func = bpf_ringbuf_commit_dynptr<true>,
	.ret_type = RET_VOID,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_DYNPTR | DYNPTR_TYPE_RINGBUF | OBJ_RELEASE),
	.arg2_type = ARG_ANYTHING,
};

} // extern "C"

/* ---- draining a user-produced buffer ---- */

/* A drain hands out at most this many samples, so that a producer
 * refilling the buffer as fast as it drains cannot hold the program. */
#define BPF_MAX_USER_RINGBUF_SAMPLES (128 * 1024)

enum class user_rec { sample, discarded, empty };

/* The record at the consumer position, read once and checked against
 * the positions and the buffer's size. Caller holds busy. */
static int __bpf_user_ringbuf_peek(struct bpf_ringbuf *rb, void **sample, u32 *size, u32 *space, user_rec *kind)
{
	unsigned long cons_pos, prod_pos;
	u32 hdr_len, sample_len, total_len, state;
	const u32 *hdr;

	prod_pos = smp_load_acquire(&rb->producer_pos);
	if (prod_pos % 8)
		return -EINVAL;
	cons_pos = smp_load_acquire(&rb->consumer_pos);
	if (cons_pos >= prod_pos) {
		*kind = user_rec::empty;
		return 0;
	}
	hdr = (const u32 *)(rb->data + (cons_pos & rb->mask));
	/* Pairs with the producer's release of the header. */
	hdr_len = smp_load_acquire(hdr);
	state = hdr_len & (BPF_RINGBUF_BUSY_BIT | BPF_RINGBUF_DISCARD_BIT);
	sample_len = hdr_len & ~state;
	total_len = record_space(sample_len);
	if (total_len > prod_pos - cons_pos)
		return -EINVAL;
	if (total_len > ringbuf_total_data_sz(rb) || bpf_dynptr_check_size(sample_len))
		return -E2BIG;
	*space = total_len;
	if (state & BPF_RINGBUF_DISCARD_BIT) {
		*kind = user_rec::discarded;
		return 0;
	}
	if (state & BPF_RINGBUF_BUSY_BIT) {
		*kind = user_rec::empty;
		return 0;
	}
	*sample = rb->data + ((cons_pos + BPF_RINGBUF_HDR_SZ) & rb->mask);
	*size = sample_len;
	*kind = user_rec::sample;
	return 0;
}

static void __bpf_user_ringbuf_consume(struct bpf_ringbuf *rb, u32 space)
{
	/* Only the drain holding busy writes the consumer position. */
	smp_store_release(&rb->consumer_pos, rb->consumer_pos + space);
}

extern "C" {

typedef u64 (*bpf_user_ringbuf_callback_t)(u64, u64, u64, u64, u64);

static u64 bpf_user_ringbuf_drain(u64 map, u64 callback_fn, u64 callback_ctx, u64 flags, u64)
{
	struct bpf_ringbuf *rb = ringbuf_map((struct bpf_map *)(unsigned long)map)->rb;
	bpf_user_ringbuf_callback_t callback = (bpf_user_ringbuf_callback_t)(unsigned long)callback_fn;
	long samples = 0;
	int err = 0;

	if (unlikely(flags & ~(BPF_RB_NO_WAKEUP | BPF_RB_FORCE_WAKEUP)))
		return (u64)(s64)-EINVAL;
	if (atomic_cmpxchg(&rb->busy, 0, 1) != 0)
		return (u64)(s64)-EBUSY;

	for (int i = 0; i < BPF_MAX_USER_RINGBUF_SAMPLES; i++) {
		struct bpf_dynptr_kern dynptr;
		void *sample = nullptr;
		u32 size = 0, space = 0;
		user_rec kind;
		u64 ret;

		err = __bpf_user_ringbuf_peek(rb, &sample, &size, &space, &kind);
		if (err || kind == user_rec::empty)
			break;
		if (kind == user_rec::discarded) {
			__bpf_user_ringbuf_consume(rb, space);
			continue;
		}
		bpf_dynptr_init(&dynptr, sample, BPF_DYNPTR_TYPE_LOCAL, 0, size);
		ret = callback((u64)(unsigned long)&dynptr, callback_ctx, 0, 0, 0);
		__bpf_user_ringbuf_consume(rb, space);
		samples++;
		if (ret)
			break;
	}

	atomic_set_release(&rb->busy, 0);
	/* A producer waiting in poll for room learns of it. */
	if (flags & BPF_RB_FORCE_WAKEUP)
		irq_work_queue(&rb->work);
	else if (!(flags & BPF_RB_NO_WAKEUP) && samples > 0)
		irq_work_queue(&rb->work);
	return err ? (u64)(s64)err : (u64)samples;
}

const struct bpf_func_proto bpf_user_ringbuf_drain_proto = {
	.func = bpf_user_ringbuf_drain,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_FUNC,
	.arg3_type = ARG_PTR_TO_STACK_OR_NULL,
	.arg4_type = ARG_ANYTHING,
};

} // extern "C"
