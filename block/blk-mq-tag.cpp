/* Tag maps: a normal and a reserved scalable bitmap over preallocated
 * request slots, fair shares of a map among the queues that use it, and
 * lookup and iteration over busy tags. */
#include <korvu/blk-mq.h>
#include <korvu/bug.h>
#include <korvu/delay.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/topology.h>

#include "blk.h"

namespace {

/* Whether the context may take one more normal tag under fair sharing. */
bool hctx_may_queue(struct blk_mq_hw_ctx *hctx, struct sbitmap_queue *bt)
{
	if (!hctx || !(hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED))
		return true;
	if (bt->sb.depth == 1)
		return true;
	if (blk_mq_is_shared_tags(hctx->flags)) {
		if (!test_bit(QUEUE_FLAG_HCTX_ACTIVE, &hctx->queue->queue_flags))
			return true;
	} else if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state)) {
		return true;
	}
	unsigned int users = READ_ONCE(hctx->tags->active_queues);
	if (!users)
		return true;
	unsigned int depth = (bt->sb.depth + users - 1) / users;
	if (depth < 4)
		depth = 4;
	return (unsigned int)blk_mq_active_requests(hctx) < depth;
}

int __blk_mq_get_tag(struct blk_mq_alloc_data *data, struct sbitmap_queue *bt)
{
	if (!data->q->elevator && !(data->flags & BLK_MQ_REQ_RESERVED) && !hctx_may_queue(data->hctx, bt))
		return BLK_MQ_NO_TAG;
	if (data->shallow_depth)
		return sbitmap_queue_get_shallow(bt, data->shallow_depth);
	return __sbitmap_queue_get(bt);
}

struct sbitmap_queue *tag_bitmap(struct blk_mq_alloc_data *data, struct blk_mq_tags *tags, unsigned int *offset)
{
	if (data->flags & BLK_MQ_REQ_RESERVED) {
		*offset = 0;
		return &tags->breserved_tags;
	}
	*offset = tags->nr_reserved_tags;
	return &tags->bitmap_tags;
}

/* Visits the set bits of a bitmap in increasing order, word by word,
 * ignoring bits whose clearing is only deferred, until fn says stop. */
void sbitmap_for_each_set(struct sbitmap *sb, bool (*fn)(struct sbitmap *, unsigned int, void *), void *data)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned long word = READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared);
		unsigned int base = i << sb->shift;
		while (word) {
			unsigned int bit = __builtin_ctzl(word);
			word &= word - 1;
			if (base + bit >= sb->depth)
				break;
			if (!fn(sb, base + bit, data))
				return;
		}
	}
}

#define BT_TAG_ITER_RESERVED (1u << 0)
#define BT_TAG_ITER_STARTED (1u << 1)
#define BT_TAG_ITER_STATIC_RQS (1u << 2)

void bt_for_each(struct blk_mq_hw_ctx *hctx, struct request_queue *q, struct sbitmap_queue *bt, busy_tag_iter_fn *fn,
		 void *data, bool reserved)
{
	struct bt_iter_data iter_data = {hctx, q, fn, data, reserved};
	sbitmap_for_each_set(&bt->sb, bt_iter, &iter_data);
}

void __blk_mq_all_tag_iter(struct blk_mq_tags *tags, busy_tag_iter_fn *fn, void *priv, unsigned int flags)
{
	if (!tags->rqs)
		return;
	struct bt_tags_iter_data iter_data = {tags, fn, priv, flags | BT_TAG_ITER_RESERVED};
	if (tags->nr_reserved_tags)
		sbitmap_for_each_set(&tags->breserved_tags.sb, bt_tags_iter, &iter_data);
	iter_data.flags &= ~BT_TAG_ITER_RESERVED;
	sbitmap_for_each_set(&tags->bitmap_tags.sb, bt_tags_iter, &iter_data);
}

unsigned int slot_size(struct blk_mq_tag_set *set)
{
	return (unsigned int)ALIGN(sizeof(struct request) + set->cmd_size, BLK_SLOT_ALIGN);
}

} // namespace

extern "C" {

void __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
	struct blk_mq_tags *tags = hctx->tags;
	if (blk_mq_is_shared_tags(hctx->flags)) {
		struct request_queue *q = hctx->queue;
		if (test_bit(QUEUE_FLAG_HCTX_ACTIVE, &q->queue_flags) ||
		    test_and_set_bit(QUEUE_FLAG_HCTX_ACTIVE, &q->queue_flags))
			return;
	} else {
		if (test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state) || test_and_set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
			return;
	}
	Guard<spinlock_t, IrqSave> g(&tags->lock);
	unsigned int users = tags->active_queues + 1;
	WRITE_ONCE(tags->active_queues, users);
	sbitmap_queue_recalculate_wake_batch(&tags->bitmap_tags, users);
	sbitmap_queue_recalculate_wake_batch(&tags->breserved_tags, users);
}

void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
	struct blk_mq_tags *tags = hctx->tags;
	if (blk_mq_is_shared_tags(hctx->flags)) {
		if (!test_and_clear_bit(QUEUE_FLAG_HCTX_ACTIVE, &hctx->queue->queue_flags))
			return;
	} else if (!test_and_clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state)) {
		return;
	}
	{
		Guard<spinlock_t, IrqSave> g(&tags->lock);
		unsigned int users = tags->active_queues - 1;
		WRITE_ONCE(tags->active_queues, users);
		if (users) {
			sbitmap_queue_recalculate_wake_batch(&tags->bitmap_tags, users);
			sbitmap_queue_recalculate_wake_batch(&tags->breserved_tags, users);
		}
	}
	/* Their fair share grew. */
	sbitmap_queue_wake_all(&tags->bitmap_tags);
}

unsigned long blk_mq_get_tags(struct blk_mq_alloc_data *data, int nr_tags, unsigned int *offset)
{
	struct blk_mq_tags *tags = blk_mq_tags_from_data(data);
	if (data->shallow_depth || (data->flags & BLK_MQ_REQ_RESERVED) ||
	    (data->hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED))
		return 0;
	unsigned long ret = __sbitmap_queue_get_batch(&tags->bitmap_tags, nr_tags, offset);
	*offset += tags->nr_reserved_tags;
	return ret;
}

unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data)
{
	struct blk_mq_tags *tags = blk_mq_tags_from_data(data);
	unsigned int tag_offset;
	if (data->flags & BLK_MQ_REQ_RESERVED) {
		if (WARN_ON_ONCE(!tags->nr_reserved_tags))
			return BLK_MQ_NO_TAG;
	}
	struct sbitmap_queue *bt = tag_bitmap(data, tags, &tag_offset);
	int tag = __blk_mq_get_tag(data, bt);
	if (tag != BLK_MQ_NO_TAG)
		goto found_tag;
	if (data->flags & BLK_MQ_REQ_NOWAIT)
		return BLK_MQ_NO_TAG;

	{
		struct sbq_wait_state *ws = sbq_wait_ptr(bt, data->hctx ? &data->hctx->wait_index : nullptr);
		struct sbq_wait wait = {};
		init_wait(&wait.wait);
		wait.wait.func = autoremove_wake_function;
		do {
			/* The driver may free tags when its queue runs. */
			blk_mq_run_hw_queue(data->hctx, false);
			tag = __blk_mq_get_tag(data, bt);
			if (tag != BLK_MQ_NO_TAG)
				break;
			sbitmap_prepare_to_wait(bt, ws, &wait, TASK_UNINTERRUPTIBLE);
			tag = __blk_mq_get_tag(data, bt);
			if (tag != BLK_MQ_NO_TAG)
				break;
			struct sbitmap_queue *bt_prev = bt;
			io_schedule();
			sbitmap_finish_wait(bt, ws, &wait);
			/* The task may have moved to a CPU of another context. */
			data->ctx = blk_mq_get_ctx_on(data->q, raw_smp_processor_id());
			data->hctx = blk_mq_map_queue(data->cmd_flags, data->ctx);
			tags = blk_mq_tags_from_data(data);
			bt = tag_bitmap(data, tags, &tag_offset);
			/* A wake-up meant for the old bitmap is passed on. */
			if (bt != bt_prev)
				sbitmap_queue_wake_up(bt_prev, 1);
			ws = sbq_wait_ptr(bt, &data->hctx->wait_index);
		} while (1);
		sbitmap_finish_wait(bt, ws, &wait);
	}

found_tag:
	/* A tag taken on a context that went inactive goes back; the
	 * allocator retries on a live one. */
	if (unlikely(test_bit(BLK_MQ_S_INACTIVE, &data->hctx->state))) {
		blk_mq_put_tag(tags, data->ctx, (unsigned int)tag + tag_offset);
		return BLK_MQ_NO_TAG;
	}
	return (unsigned int)tag + tag_offset;
}

void blk_mq_put_tag(struct blk_mq_tags *tags, struct blk_mq_ctx *ctx, unsigned int tag)
{
	if (!blk_mq_tag_is_reserved(tags, tag)) {
		unsigned int real_tag = tag - tags->nr_reserved_tags;
		BUG_ON(real_tag >= tags->nr_tags);
		sbitmap_queue_clear(&tags->bitmap_tags, real_tag, ctx->cpu);
	} else {
		sbitmap_queue_clear(&tags->breserved_tags, tag, ctx->cpu);
	}
}

void blk_mq_put_tags(struct blk_mq_tags *tags, int *tag_array, int nr_tags)
{
	sbitmap_queue_clear_batch(&tags->bitmap_tags, (int)tags->nr_reserved_tags, tag_array, nr_tags);
}

bool __blk_mq_alloc_driver_tag(struct request *rq)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	struct sbitmap_queue *bt = &hctx->tags->bitmap_tags;
	unsigned int tag_offset = hctx->tags->nr_reserved_tags;
	if (hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
		__blk_mq_tag_busy(hctx);
	if (blk_mq_tag_is_reserved(hctx->sched_tags, (unsigned int)rq->internal_tag)) {
		bt = &hctx->tags->breserved_tags;
		tag_offset = 0;
	} else if (!hctx_may_queue(hctx, bt)) {
		return false;
	}
	int tag = __sbitmap_queue_get(bt);
	if (tag == BLK_MQ_NO_TAG)
		return false;
	rq->tag = tag + (int)tag_offset;
	blk_mq_inc_active_requests(hctx);
	return true;
}

bool blk_mq_get_budget_and_tag(struct request *rq)
{
	int budget_token = blk_mq_get_dispatch_budget(rq->q);
	if (budget_token < 0)
		return false;
	blk_mq_set_rq_budget_token(rq, budget_token);
	if (!blk_mq_get_driver_tag(rq)) {
		blk_mq_put_dispatch_budget(rq->q, budget_token);
		return false;
	}
	return true;
}

int blk_mq_init_bitmaps(struct sbitmap_queue *bitmap_tags, struct sbitmap_queue *breserved_tags, unsigned int queue_depth,
			unsigned int reserved, int node, int alloc_policy)
{
	unsigned int depth = queue_depth - reserved;
	bool round_robin = alloc_policy == BLK_TAG_ALLOC_RR;
	if (sbitmap_queue_init_node(bitmap_tags, depth, -1, round_robin, GFP_KERNEL, node))
		return -ENOMEM;
	if (sbitmap_queue_init_node(breserved_tags, reserved, -1, round_robin, GFP_KERNEL, node)) {
		sbitmap_queue_free(bitmap_tags);
		return -ENOMEM;
	}
	return 0;
}

struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node, int alloc_policy)
{
	if (total_tags > UINT32_MAX - 1) {
		pr_err("blk-mq: tag depth too large\n");
		return nullptr;
	}
	struct blk_mq_tags *tags = static_cast<struct blk_mq_tags *>(kzalloc_node(sizeof(*tags), GFP_KERNEL, node));
	if (!tags)
		return nullptr;
	tags->nr_tags = total_tags;
	tags->nr_reserved_tags = reserved_tags;
	spin_lock_init(&tags->lock);
	INIT_LIST_HEAD(&tags->page_list);
	if (blk_mq_init_bitmaps(&tags->bitmap_tags, &tags->breserved_tags, total_tags, reserved_tags, node,
				alloc_policy) < 0) {
		kfree(tags);
		return nullptr;
	}
	return tags;
}

void blk_mq_free_tags(struct blk_mq_tags *tags)
{
	sbitmap_queue_free(&tags->bitmap_tags);
	sbitmap_queue_free(&tags->breserved_tags);
	kfree(tags);
}

int blk_mq_hw_queue_to_node(struct blk_mq_queue_map *qmap, unsigned int index)
{
	unsigned int i;
	for_each_possible_cpu(i) {
		if (index == qmap->mq_map[i])
			return cpu_to_node((int)i);
	}
	return NUMA_NO_NODE;
}

int blk_mq_get_hctx_node(struct blk_mq_tag_set *set, unsigned int hctx_idx)
{
	enum hctx_type type = HCTX_TYPE_DEFAULT;
	for (unsigned int i = 0; i < set->nr_maps; i++) {
		if (!set->map[i].nr_queues)
			continue;
		if (hctx_idx >= set->map[i].queue_offset && hctx_idx < set->map[i].queue_offset + set->map[i].nr_queues) {
			type = (enum hctx_type)i;
			break;
		}
	}
	return blk_mq_hw_queue_to_node(&set->map[type], hctx_idx);
}

void blk_mq_free_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx)
{
	if (list_empty(&tags->page_list))
		return;
	if (tags->static_rqs && set->ops->exit_request) {
		for (unsigned int i = 0; i < tags->nr_tags; i++) {
			struct request *rq = tags->static_rqs[i];
			if (!rq)
				continue;
			set->ops->exit_request(set, rq, hctx_idx);
			tags->static_rqs[i] = nullptr;
		}
	}
	/* A scheduler map's slots may still be named by the driver map. */
	struct blk_mq_tags *drv_tags = blk_mq_is_shared_tags(set->flags) ? set->shared_tags
					: (hctx_idx < set->nr_hw_queues ? set->tags[hctx_idx] : nullptr);
	if (drv_tags && drv_tags != tags && drv_tags->rqs) {
		struct page *page;
		list_for_each_entry(page, &tags->page_list, lru) {
			unsigned long start = (unsigned long)page_address(page);
			unsigned long end = start + (PAGE_SIZE << page_private(page));
			for (unsigned int i = 0; i < drv_tags->nr_tags; i++) {
				struct request *rq = drv_tags->rqs[i];
				unsigned long addr = (unsigned long)rq;
				if (addr >= start && addr < end) {
					WARN_ON_ONCE(atomic_read(&rq->ref) != 0);
					__atomic_compare_exchange_n(&drv_tags->rqs[i], &rq, nullptr, false, __ATOMIC_ACQ_REL,
								    __ATOMIC_RELAXED);
				}
			}
		}
		Guard<spinlock_t, IrqSave> g(&drv_tags->lock);
	}
	while (!list_empty(&tags->page_list)) {
		struct page *page = list_first_entry(&tags->page_list, struct page, lru);
		list_del_init(&page->lru);
		__free_pages(page, (unsigned int)page_private(page));
	}
}

void blk_mq_free_rq_map(struct blk_mq_tags *tags)
{
	kfree(tags->rqs);
	tags->rqs = nullptr;
	kfree(tags->static_rqs);
	tags->static_rqs = nullptr;
	blk_mq_free_tags(tags);
}

struct blk_mq_tags *blk_mq_alloc_map_and_rqs(struct blk_mq_tag_set *set, unsigned int hctx_idx, unsigned int depth)
{
	int node = blk_mq_get_hctx_node(set, hctx_idx);
	if (node == NUMA_NO_NODE)
		node = set->numa_node;
	struct blk_mq_tags *tags = blk_mq_init_tags(depth, set->reserved_tags, node,
						    BLK_MQ_FLAG_TO_ALLOC_POLICY(set->flags));
	if (!tags)
		return nullptr;
	const gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
	tags->rqs = static_cast<struct request **>(kzalloc_node((size_t)(depth) * (sizeof(struct request *)), gfp, node));
	tags->static_rqs = static_cast<struct request **>(kzalloc_node((size_t)(depth) * (sizeof(struct request *)), gfp, node));
	if (!tags->rqs || !tags->static_rqs)
		goto fail;
	{
		size_t rq_size = slot_size(set);
		size_t left = rq_size * depth;
		unsigned int i = 0;
		while (i < depth) {
			int this_order = 4;
			while (this_order > 0 && left < (PAGE_SIZE << this_order))
				this_order--;
			struct page *page;
			do {
				page = alloc_pages_node(node, gfp | __GFP_ZERO, (unsigned int)this_order);
				if (page)
					break;
				if (!this_order--)
					break;
				if ((PAGE_SIZE << this_order) < rq_size)
					break;
			} while (1);
			if (!page)
				goto fail_rqs;
			set_page_private(page, (unsigned long)this_order);
			list_add_tail(&page->lru, &tags->page_list);
			char *p = static_cast<char *>(page_address(page));
			size_t entries_per_page = (PAGE_SIZE << this_order) / rq_size;
			size_t to_do = entries_per_page < depth - i ? entries_per_page : depth - i;
			left -= to_do * rq_size;
			for (size_t j = 0; j < to_do; j++) {
				struct request *rq = reinterpret_cast<struct request *>(p);
				tags->static_rqs[i] = rq;
				if (set->ops->init_request && set->ops->init_request(set, rq, hctx_idx, (unsigned int)node)) {
					tags->static_rqs[i] = nullptr;
					goto fail_rqs;
				}
				WRITE_ONCE(rq->state, MQ_RQ_IDLE);
				p += rq_size;
				i++;
			}
		}
	}
	return tags;

fail_rqs:
	blk_mq_free_rqs(set, tags, hctx_idx);
fail:
	blk_mq_free_rq_map(tags);
	return nullptr;
}

void blk_mq_free_map_and_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx)
{
	if (tags) {
		blk_mq_free_rqs(set, tags, hctx_idx);
		blk_mq_free_rq_map(tags);
	}
}

bool __blk_mq_alloc_map_and_rqs(struct blk_mq_tag_set *set, int hctx_idx)
{
	if (blk_mq_is_shared_tags(set->flags)) {
		set->tags[hctx_idx] = set->shared_tags;
		return true;
	}
	set->tags[hctx_idx] = blk_mq_alloc_map_and_rqs(set, (unsigned int)hctx_idx, set->queue_depth);
	return set->tags[hctx_idx] != nullptr;
}

void __blk_mq_free_map_and_rqs(struct blk_mq_tag_set *set, unsigned int hctx_idx)
{
	if (!blk_mq_is_shared_tags(set->flags))
		blk_mq_free_map_and_rqs(set, set->tags[hctx_idx], hctx_idx);
	set->tags[hctx_idx] = nullptr;
}

struct request *blk_mq_find_and_get_req(struct blk_mq_tags *tags, unsigned int bitnr)
{
	Guard<spinlock_t, IrqSave> g(&tags->lock);
	struct request *rq = tags->rqs[bitnr];
	if (!rq || rq->tag != (int)bitnr)
		return nullptr;
	/* A reference that refuses zero: a freed request is never handed out. */
	int old = atomic_read(&rq->ref);
	do {
		if (!old)
			return nullptr;
	} while (!atomic_try_cmpxchg(&rq->ref, &old, old + 1));
	return rq;
}

void blk_mq_queue_tag_busy_iter(struct request_queue *q, busy_tag_iter_fn *fn, void *priv)
{
	/* A frozen or dying queue has no busy requests worth walking. */
	if (!percpu_ref_tryget(&q->q_usage_counter))
		return;
	if (blk_mq_is_shared_tags(q->tag_set->flags)) {
		struct blk_mq_tags *tags = q->tag_set->shared_tags;
		if (tags->nr_reserved_tags)
			bt_for_each(nullptr, q, &tags->breserved_tags, fn, priv, true);
		bt_for_each(nullptr, q, &tags->bitmap_tags, fn, priv, false);
	} else {
		struct blk_mq_hw_ctx *hctx;
		unsigned int i;
		queue_for_each_hw_ctx(q, hctx, i) {
			if (!blk_mq_hw_queue_mapped(hctx))
				continue;
			if (hctx->tags->nr_reserved_tags)
				bt_for_each(hctx, q, &hctx->tags->breserved_tags, fn, priv, true);
			bt_for_each(hctx, q, &hctx->tags->bitmap_tags, fn, priv, false);
		}
	}
	blk_queue_exit(q);
}

bool bt_iter(struct sbitmap *bitmap, unsigned int bitnr, void *data)
{
	struct bt_iter_data *iter_data = static_cast<struct bt_iter_data *>(data);
	struct blk_mq_hw_ctx *hctx = iter_data->hctx;
	struct request_queue *q = iter_data->q;
	struct blk_mq_tag_set *set = q->tag_set;
	struct blk_mq_tags *tags = blk_mq_is_shared_tags(set->flags) ? set->shared_tags : hctx->tags;
	if (!iter_data->reserved)
		bitnr += tags->nr_reserved_tags;
	struct request *rq = blk_mq_find_and_get_req(tags, bitnr);
	if (!rq)
		return true;
	bool ret = true;
	if (rq->q == q && (!hctx || rq->mq_hctx == hctx))
		ret = iter_data->fn(rq, iter_data->data);
	blk_mq_put_rq_ref(rq);
	return ret;
}

bool bt_tags_iter(struct sbitmap *bitmap, unsigned int bitnr, void *data)
{
	struct bt_tags_iter_data *iter_data = static_cast<struct bt_tags_iter_data *>(data);
	struct blk_mq_tags *tags = iter_data->tags;
	if (!(iter_data->flags & BT_TAG_ITER_RESERVED))
		bitnr += tags->nr_reserved_tags;
	struct request *rq;
	if (iter_data->flags & BT_TAG_ITER_STATIC_RQS)
		rq = tags->static_rqs[bitnr];
	else
		rq = blk_mq_find_and_get_req(tags, bitnr);
	if (!rq)
		return true;
	bool ret = true;
	if (!(iter_data->flags & BT_TAG_ITER_STARTED) || blk_mq_request_started(rq))
		ret = iter_data->fn(rq, iter_data->data);
	if (!(iter_data->flags & BT_TAG_ITER_STATIC_RQS))
		blk_mq_put_rq_ref(rq);
	return ret;
}

void blk_mq_all_tag_iter(struct blk_mq_tags *tags, busy_tag_iter_fn *fn, void *priv)
{
	__blk_mq_all_tag_iter(tags, fn, priv, BT_TAG_ITER_STATIC_RQS);
}

void blk_mq_tagset_busy_iter(struct blk_mq_tag_set *tagset, busy_tag_iter_fn *fn, void *priv)
{
	unsigned int nr_tags = blk_mq_is_shared_tags(tagset->flags) ? 1 : tagset->nr_hw_queues;
	for (unsigned int i = 0; i < nr_tags; i++) {
		if (tagset->tags && tagset->tags[i])
			__blk_mq_all_tag_iter(tagset->tags[i], fn, priv, BT_TAG_ITER_STARTED);
	}
}

bool blk_mq_tagset_count_completed_rqs(struct request *rq, void *data)
{
	unsigned int *count = static_cast<unsigned int *>(data);
	if (blk_mq_rq_state(rq) == MQ_RQ_COMPLETE)
		(*count)++;
	return true;
}

void blk_mq_tagset_wait_completed_request(struct blk_mq_tag_set *tagset)
{
	for (;;) {
		unsigned int count = 0;
		blk_mq_tagset_busy_iter(tagset, blk_mq_tagset_count_completed_rqs, &count);
		if (!count)
			break;
		msleep(5);
	}
}

int blk_mq_tag_update_depth(struct blk_mq_hw_ctx *hctx, struct blk_mq_tags **tagsptr, unsigned int tdepth,
			    bool can_grow)
{
	struct blk_mq_tags *tags = *tagsptr;
	if (tdepth <= tags->nr_reserved_tags)
		return -EINVAL;
	if (tdepth > tags->nr_tags) {
		struct blk_mq_tag_set *set = hctx->queue->tag_set;
		if (!can_grow || tdepth > BLKDEV_MAX_SCHED_DEPTH)
			return -EINVAL;
		/* The shared map was made at its largest. */
		if (blk_mq_is_shared_tags(set->flags))
			return 0;
		struct blk_mq_tags *new_tags = blk_mq_alloc_map_and_rqs(set, hctx->queue_num, tdepth);
		if (!new_tags)
			return -ENOMEM;
		blk_mq_free_map_and_rqs(set, *tagsptr, hctx->queue_num);
		*tagsptr = new_tags;
	} else {
		sbitmap_queue_resize(&tags->bitmap_tags, tdepth - tags->nr_reserved_tags);
	}
	return 0;
}

void blk_mq_tag_resize_shared_tags(struct blk_mq_tag_set *set, unsigned int size)
{
	struct blk_mq_tags *tags = set->shared_tags;
	sbitmap_queue_resize(&tags->bitmap_tags, size - set->reserved_tags);
}

void blk_mq_tag_update_sched_shared_tags(struct request_queue *q)
{
	sbitmap_queue_resize(&q->sched_shared_tags->bitmap_tags, (unsigned int)q->nr_requests - q->tag_set->reserved_tags);
}

void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve)
{
	sbitmap_queue_wake_all(&tags->bitmap_tags);
	if (include_reserve)
		sbitmap_queue_wake_all(&tags->breserved_tags);
}

u32 blk_mq_unique_tag(struct request *rq)
{
	return (rq->mq_hctx->queue_num << 16) | ((u32)rq->tag & 0xffff);
}

} // extern "C"
