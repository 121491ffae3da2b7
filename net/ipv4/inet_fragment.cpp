/* Reassembly queues shared by the IP families.
 *
 * A queue is created on a datagram's first fragment with two references,
 * the hash table's and the timer's, and no others are ever taken: whoever
 * kills a queue (complete, bad fragment, expiry, namespace teardown) learns
 * through inet_frag_kill how many of them it now owns and drops them after
 * releasing q->lock. The record is freed after a grace period, so lookups
 * under RCU never see it freed.
 *
 * Fragments sit in q->rb_fragments as runs of contiguous payload: a run's
 * first buffer is the tree node and carries the run's length; the rest of
 * the run is reached through FRAG_CB(skb)->next_frag. In-order arrivals
 * append to the last run in constant time.
 *
 * Locking: q->lock guards the queue; fqdir->mem is atomic; high_thresh and
 * dead are read once without locks. Lock order: q->lock, then the hash
 * table's lock. Directory teardown runs on "inet_frag_wq", the final free
 * on the system work queue after every pending RCU callback ran. */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/inet_frag.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>

static struct workqueue_struct *inet_frag_wq;

/* Directories whose tables are gone, freed together after a grace period. */
static struct llist_head fqdir_free_list;
static void fqdir_free_fn(struct work_struct *work);
static DECLARE_DELAYED_WORK(fqdir_free_work, fqdir_free_fn);

static int __init inet_frag_wq_init(void)
{
	inet_frag_wq = alloc_workqueue("inet_frag_wq", WQ_UNBOUND | WQ_MEM_RECLAIM, 1);
	if (!inet_frag_wq)
		panic("Could not create inet frag workq");
	return 0;
}
pure_initcall(inet_frag_wq_init);

/* The next buffer of skb's run. A queued buffer's tree node overlays its
 * list links and device, so a queued buffer has no device. */
static struct sk_buff *frag_run_next(struct sk_buff *skb) { return FRAG_CB(skb)->next_frag; }

static void fragrun_append_to_last(struct inet_frag_queue *q, struct sk_buff *skb)
{
	RB_CLEAR_NODE(&skb->rbnode);
	FRAG_CB(skb)->next_frag = nullptr;
	FRAG_CB(q->last_run_head)->frag_run_len += skb->len;
	FRAG_CB(q->fragments_tail)->next_frag = skb;
	q->fragments_tail = skb;
}

/* A new run after every other: the last run's head has the highest
 * offset of the tree, so its right link is free. */
static void fragrun_create(struct inet_frag_queue *q, struct sk_buff *skb)
{
	FRAG_CB(skb)->next_frag = nullptr;
	FRAG_CB(skb)->frag_run_len = skb->len;
	if (q->last_run_head)
		rb_link_node(&skb->rbnode, &q->last_run_head->rbnode, &q->last_run_head->rbnode.rb_right);
	else
		rb_link_node(&skb->rbnode, nullptr, &q->rb_fragments.rb_node);
	rb_insert_color(&skb->rbnode, &q->rb_fragments);
	q->fragments_tail = skb;
	q->last_run_head = skb;
}

extern "C" {

int inet_frags_init(struct inet_frags *f)
{
	f->frags_cachep = kmem_cache_create(f->frags_cache_name, f->qsize, 0, 0, nullptr);
	if (!f->frags_cachep)
		return -ENOMEM;
	refcount_set(&f->refcnt, 1);
	init_completion(&f->completion);
	return 0;
}

void inet_frags_fini(struct inet_frags *f)
{
	if (refcount_dec_and_test(&f->refcnt))
		complete(&f->completion);
	wait_for_completion(&f->completion);
	kmem_cache_destroy(f->frags_cachep);
	f->frags_cachep = nullptr;
}

int fqdir_init(struct fqdir **fqdirp, struct inet_frags *f, struct net *net)
{
	struct fqdir *fqdir = (struct fqdir *)kzalloc(sizeof(*fqdir), GFP_KERNEL);
	int res;

	if (!fqdir)
		return -ENOMEM;
	fqdir->f = f;
	fqdir->net = net;
	res = rhashtable_init(&fqdir->rhashtable, &f->rhash_params);
	if (res < 0) {
		kfree(fqdir);
		return res;
	}
	refcount_inc(&f->refcnt);
	*fqdirp = fqdir;
	return 0;
}

} // extern "C"

/* Runs fn on every queue of the table. The walk is an RCU reader, so
 * the queues it returns stay readable while fn takes their locks and
 * unhashes them; across a resize a queue may come twice, which fn
 * tolerates (a killed queue is only flushed again). */
static void fqdir_for_each(struct fqdir *fqdir, void (*fn)(struct inet_frag_queue *q))
{
	struct rhashtable_iter hti;
	void *obj;

	rhashtable_walk_enter(&fqdir->rhashtable, &hti);
	rhashtable_walk_start(&hti);
	while ((obj = rhashtable_walk_next(&hti))) {
		if (!IS_ERR(obj))
			fn((struct inet_frag_queue *)obj);
	}
	rhashtable_walk_stop(&hti);
	rhashtable_walk_exit(&hti);
}

static void fqdir_pre_exit_one(struct inet_frag_queue *fq)
{
	int count = 0;

	{
		Guard<spinlock_t, Bh> g(&fq->lock);
		if (!(fq->flags & INET_FRAG_COMPLETE))
			inet_frag_kill(fq, &count);
		if (fq->flags & INET_FRAG_HASH_DEAD)
			inet_frag_queue_flush(fq, SKB_DROP_REASON_NOT_SPECIFIED);
	}
	inet_frag_putn(fq, count);
}

static void inet_frags_free_cb(void *ptr, void *arg)
{
	struct inet_frag_queue *fq = (struct inet_frag_queue *)ptr;
	int count;

	(void)arg;
	count = timer_delete_sync(&fq->timer) ? 1 : 0;
	{
		Guard<spinlock_t, Bh> g(&fq->lock);
		fq->flags |= INET_FRAG_DROP;
		if (!(fq->flags & INET_FRAG_COMPLETE)) {
			fq->flags |= INET_FRAG_COMPLETE;
			count++;
		} else if (fq->flags & INET_FRAG_HASH_DEAD) {
			count++;
		}
	}
	inet_frag_putn(fq, count);
}

static void fqdir_free_fn(struct work_struct *work)
{
	struct llist_node *kill_list = llist_del_all(&fqdir_free_list);
	struct fqdir *fqdir, *tmp;

	(void)work;
	/* Queue destruction after a grace period reads the directory. */
	rcu_barrier();
	llist_for_each_entry_safe(fqdir, tmp, kill_list, free_list) {
		struct inet_frags *f = fqdir->f;

		if (refcount_dec_and_test(&f->refcnt))
			complete(&f->completion);
		kfree(fqdir);
	}
}

static void fqdir_work_fn(struct work_struct *work)
{
	struct fqdir *fqdir = container_of(work, struct fqdir, destroy_work);

	rhashtable_free_and_destroy(&fqdir->rhashtable, inet_frags_free_cb, nullptr);
	if (llist_add(&fqdir->free_list, &fqdir_free_list))
		queue_delayed_work(system_wq, &fqdir_free_work, HZ);
}

extern "C" {

void fqdir_pre_exit(struct fqdir *fqdir)
{
	/* Prevents new queues, then makes every kill leave the table to
	 * this teardown. */
	WRITE_ONCE(fqdir->high_thresh, 0);
	WRITE_ONCE(fqdir->dead, true);
	rcu_read_lock();
	fqdir_for_each(fqdir, fqdir_pre_exit_one);
	rcu_read_unlock();
}

void fqdir_exit(struct fqdir *fqdir)
{
	INIT_WORK(&fqdir->destroy_work, fqdir_work_fn);
	queue_work(inet_frag_wq, &fqdir->destroy_work);
}

void inet_frag_kill(struct inet_frag_queue *fq, int *refs)
{
	if (timer_delete(&fq->timer))
		(*refs)++;

	if (!(fq->flags & INET_FRAG_COMPLETE)) {
		struct fqdir *fqdir = fq->fqdir;

		fq->flags |= INET_FRAG_COMPLETE;
		rcu_read_lock();
		/* Teardown owns the table reference once the directory is
		 * dead: it walks the table itself. */
		if (!READ_ONCE(fqdir->dead)) {
			rhashtable_remove_fast(&fqdir->rhashtable, &fq->node, fqdir->f->rhash_params);
			(*refs)++;
		} else {
			fq->flags |= INET_FRAG_HASH_DEAD;
		}
		rcu_read_unlock();
	}
}

} // extern "C"

static void inet_frag_destroy_rcu(struct rcu_head *head)
{
	struct inet_frag_queue *q = container_of(head, struct inet_frag_queue, rcu);
	struct inet_frags *f = q->fqdir->f;

	if (f->destructor)
		f->destructor(q);
	kmem_cache_free(f->frags_cachep, q);
}

extern "C" {

unsigned int inet_frag_rbtree_purge(struct rb_root *root, enum skb_drop_reason reason)
{
	struct rb_node *p = rb_first(root);
	unsigned int sum = 0;

	while (p) {
		struct sk_buff *skb = rb_entry(p, struct sk_buff, rbnode);

		p = rb_next(p);
		rb_erase(&skb->rbnode, root);
		while (skb) {
			struct sk_buff *next = frag_run_next(skb);

			sum += skb->truesize;
			kfree_skb_reason(skb, reason);
			skb = next;
		}
	}
	return sum;
}

void inet_frag_queue_flush(struct inet_frag_queue *q, enum skb_drop_reason reason)
{
	unsigned int sum;

	reason = reason ? reason : SKB_DROP_REASON_FRAG_REASM_TIMEOUT;
	sum = inet_frag_rbtree_purge(&q->rb_fragments, reason);
	sub_frag_mem_limit(q->fqdir, sum);
	q->rb_fragments = RB_ROOT;
	q->fragments_tail = nullptr;
	q->last_run_head = nullptr;
}

void inet_frag_destroy(struct inet_frag_queue *q)
{
	struct fqdir *fqdir = q->fqdir;
	unsigned int sum, sum_truesize;
	enum skb_drop_reason reason;

	WARN_ON(!(q->flags & INET_FRAG_COMPLETE));
	reason = (q->flags & INET_FRAG_DROP) ? SKB_DROP_REASON_FRAG_REASM_TIMEOUT : SKB_CONSUMED;
	WARN_ON(timer_delete(&q->timer) != 0);

	sum_truesize = inet_frag_rbtree_purge(&q->rb_fragments, reason);
	sum = sum_truesize + fqdir->f->qsize;
	call_rcu(&q->rcu, inet_frag_destroy_rcu);
	sub_frag_mem_limit(fqdir, sum);
}

} // extern "C"

static struct inet_frag_queue *inet_frag_alloc(struct fqdir *fqdir, struct inet_frags *f, void *arg)
{
	struct inet_frag_queue *q = (struct inet_frag_queue *)kmem_cache_zalloc(f->frags_cachep, GFP_ATOMIC);

	if (!q)
		return nullptr;
	q->fqdir = fqdir;
	f->constructor(q, arg);
	add_frag_mem_limit(fqdir, f->qsize);
	timer_setup(&q->timer, f->frag_expire, 0);
	spin_lock_init(&q->lock);
	q->rb_fragments = RB_ROOT;
	refcount_set(&q->refcnt, 2);
	return q;
}

static struct inet_frag_queue *inet_frag_create(struct fqdir *fqdir, void *arg, struct inet_frag_queue **prev)
{
	struct inet_frags *f = fqdir->f;
	struct inet_frag_queue *q = inet_frag_alloc(fqdir, f, arg);
	int err;

	if (!q) {
		*prev = (struct inet_frag_queue *)ERR_PTR(-ENOMEM);
		return nullptr;
	}
	spin_lock_bh(&q->lock);
	err = rhashtable_lookup_insert_fast(&fqdir->rhashtable, &q->node, f->rhash_params);
	if (err) {
		/* Lost a race with another creator, or the table is full:
		 * this record never became visible. */
		*prev = err == -EEXIST ? (struct inet_frag_queue *)rhashtable_lookup_fast(&fqdir->rhashtable, arg,
										      f->rhash_params)
				       : (struct inet_frag_queue *)ERR_PTR(err);
		q->flags |= INET_FRAG_COMPLETE;
		spin_unlock_bh(&q->lock);
		inet_frag_putn(q, 2);
		return nullptr;
	}
	mod_timer(&q->timer, jiffies + fqdir->timeout);
	spin_unlock_bh(&q->lock);
	return q;
}

extern "C" {

struct inet_frag_queue *inet_frag_find(struct fqdir *fqdir, void *key)
{
	long high_thresh = READ_ONCE(fqdir->high_thresh);
	struct inet_frag_queue *fq = nullptr, *prev;

	if (!high_thresh || frag_mem_limit(fqdir) > high_thresh)
		return nullptr;

	prev = (struct inet_frag_queue *)rhashtable_lookup_fast(&fqdir->rhashtable, key, fqdir->f->rhash_params);
	if (!prev)
		fq = inet_frag_create(fqdir, key, &prev);
	if (!IS_ERR_OR_NULL(prev))
		fq = prev;
	return fq;
}

const u8 ip_frag_ecn_table[16] = {
	0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 3, 0xff, 3, 0xff, 3, 0xff,
};

bool inet_frag_note_end(struct inet_frag_queue *q, int end, bool last)
{
	if (last) {
		/* The final fragment fixes the length; it may neither cut
		 * what came nor disagree with an earlier final one. */
		if (end < q->len || ((q->flags & INET_FRAG_LAST_IN) && end != q->len))
			return false;
		q->flags |= INET_FRAG_LAST_IN;
		q->len = end;
	} else if (end > q->len) {
		if (q->flags & INET_FRAG_LAST_IN)
			return false;
		q->len = end;
	}
	return true;
}

int inet_frag_queue_cut_insert(struct inet_frag_queue *q, struct sk_buff *skb, unsigned int pull, int offset,
			       int end, struct net_device **dev, struct sk_buff **prev_tail)
{
	if (!pskb_pull(skb, pull))
		return -ENOMEM;
	const int err = pskb_trim_rcsum(skb, end - offset);
	if (err)
		return err;

	*dev = skb->dev;
	barrier();
	*prev_tail = q->fragments_tail;
	return inet_frag_queue_insert(q, skb, offset, end);
}

void inet_frag_note_queued(struct inet_frag_queue *q, const struct sk_buff *skb)
{
	q->stamp = skb->tstamp;
	q->tstamp_type = skb->tstamp_type;
	q->meat += skb->len;
	add_frag_mem_limit(q->fqdir, skb->truesize);
}

bool inet_frag_expire_claim(struct inet_frag_queue *q, int *refs)
{
	if (q->flags & INET_FRAG_COMPLETE)
		return false;
	q->flags |= INET_FRAG_DROP;
	inet_frag_kill(q, refs);
	/* A dying namespace reports nothing: it only frees. */
	if (READ_ONCE(q->fqdir->dead)) {
		inet_frag_queue_flush(q, SKB_DROP_REASON_NOT_SPECIFIED);
		return false;
	}
	return true;
}

int inet_frag_queue_insert(struct inet_frag_queue *q, struct sk_buff *skb, int offset, int end)
{
	struct sk_buff *last = q->fragments_tail;

	/* A reassembled datagram is never segmented again by its parts. */
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_segs = 0;
	skb_shinfo(skb)->gso_type = 0;

	if (!last) {
		fragrun_create(q, skb);
	} else if (FRAG_CB(last)->ip_defrag_offset + (int)last->len < end) {
		int last_end = FRAG_CB(last)->ip_defrag_offset + (int)last->len;

		if (offset < last_end)
			return IPFRAG_OVERLAP;
		if (offset == last_end)
			fragrun_append_to_last(q, skb);
		else
			fragrun_create(q, skb);
	} else {
		/* Before or inside what is queued: a binary search over runs;
		 * it never becomes the tail. */
		struct rb_node **rbn = &q->rb_fragments.rb_node, *parent = nullptr;

		do {
			struct sk_buff *curr;
			int curr_run_end;

			parent = *rbn;
			curr = rb_entry(parent, struct sk_buff, rbnode);
			curr_run_end = FRAG_CB(curr)->ip_defrag_offset + FRAG_CB(curr)->frag_run_len;
			if (end <= FRAG_CB(curr)->ip_defrag_offset)
				rbn = &parent->rb_left;
			else if (offset >= curr_run_end)
				rbn = &parent->rb_right;
			else if (offset >= FRAG_CB(curr)->ip_defrag_offset && end <= curr_run_end)
				return IPFRAG_DUP;
			else
				return IPFRAG_OVERLAP;
		} while (*rbn);
		FRAG_CB(skb)->next_frag = nullptr;
		FRAG_CB(skb)->frag_run_len = skb->len;
		rb_link_node(&skb->rbnode, parent, rbn);
		rb_insert_color(&skb->rbnode, &q->rb_fragments);
	}
	FRAG_CB(skb)->ip_defrag_offset = offset;
	return IPFRAG_OK;
}

} // extern "C"

static bool skb_owned_by_wmem(const struct sk_buff *skb)
{
	return skb->sk && (skb->destructor == sock_wfree || skb->destructor == tcp_wfree);
}

extern "C" {

void *inet_frag_reasm_prepare(struct inet_frag_queue *q, struct sk_buff *skb, struct sk_buff *parent)
{
	struct sk_buff *fp, *head = skb_rb_first(&q->rb_fragments);
	void (*destructor)(struct sk_buff *) = nullptr;
	unsigned int orig_truesize = 0;
	struct sk_buff **nextp = nullptr;
	struct sock *sk = skb->sk;
	int delta;

	if (sk && skb_owned_by_wmem(skb)) {
		orig_truesize = skb->truesize;
		destructor = skb->destructor;
	} else {
		sk = nullptr;
	}

	if (head != skb) {
		fp = skb_clone(skb, GFP_ATOMIC);
		if (!fp) {
			head = skb;
			goto out_restore_sk;
		}
		FRAG_CB(fp)->next_frag = FRAG_CB(skb)->next_frag;
		if (RB_EMPTY_NODE(&skb->rbnode))
			FRAG_CB(parent)->next_frag = fp;
		else
			rb_replace_node(&skb->rbnode, &fp->rbnode, &q->rb_fragments);
		if (q->fragments_tail == skb)
			q->fragments_tail = fp;

		if (orig_truesize) {
			/* The head takes the socket back at the end. */
			skb->sk = nullptr;
			skb->destructor = nullptr;
		}
		skb_morph(skb, head);
		FRAG_CB(skb)->next_frag = FRAG_CB(head)->next_frag;
		rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
		consume_skb(head);
		head = skb;
	}
	WARN_ON(FRAG_CB(head)->ip_defrag_offset != 0);

	delta = -(int)head->truesize;
	if (skb_unclone(head, GFP_ATOMIC))
		goto out_restore_sk;
	delta += head->truesize;
	if (delta)
		add_frag_mem_limit(q->fqdir, delta);

	/* A head with a frag list of its own: move the list into an empty
	 * buffer so that the fragments can be chained after it. */
	if (skb_has_frag_list(head)) {
		struct sk_buff *clone;
		int i, plen = 0;

		clone = alloc_skb(0, GFP_ATOMIC);
		if (!clone)
			goto out_restore_sk;
		skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
		skb_frag_list_init(head);
		for (i = 0; i < skb_shinfo(head)->nr_frags; i++)
			plen += skb_frag_size(&skb_shinfo(head)->frags[i]);
		clone->data_len = head->data_len - plen;
		clone->len = clone->data_len;
		head->truesize += clone->truesize;
		clone->csum = 0;
		clone->ip_summed = head->ip_summed;
		add_frag_mem_limit(q->fqdir, clone->truesize);
		skb_shinfo(head)->frag_list = clone;
		nextp = &clone->next;
	} else {
		nextp = &skb_shinfo(head)->frag_list;
	}

out_restore_sk:
	if (sk) {
		head->sk = sk;
		head->destructor = destructor;
		refcount_add(head->truesize - orig_truesize, &sk->sk_wmem_alloc);
	}
	return nextp;
}

void inet_frag_reasm_finish(struct inet_frag_queue *q, struct sk_buff *head, void *reasm_data, bool try_coalesce)
{
	struct sock *sk = skb_owned_by_wmem(head) ? head->sk : nullptr;
	const unsigned int head_truesize = head->truesize;
	struct sk_buff **nextp = (struct sk_buff **)reasm_data;
	struct rb_node *rbn;
	struct sk_buff *fp;
	int sum_truesize;

	skb_push(head, head->data - skb_network_header(head));

	/* The head's own run first, then every later run. */
	fp = FRAG_CB(head)->next_frag;
	rbn = rb_next(&head->rbnode);
	rb_erase(&head->rbnode, &q->rb_fragments);

	sum_truesize = head->truesize;
	while (rbn || fp) {
		/* fp points to the next buffer of the current run, rbn to the
		 * next run. */
		while (fp) {
			struct sk_buff *next_frag = FRAG_CB(fp)->next_frag;
			bool stolen;
			int delta;

			sum_truesize += fp->truesize;
			if (head->ip_summed != fp->ip_summed)
				head->ip_summed = CHECKSUM_NONE;
			else if (head->ip_summed == CHECKSUM_COMPLETE)
				head->csum = csum_add(head->csum, fp->csum);

			if (try_coalesce && skb_try_coalesce(head, fp, &stolen, &delta)) {
				kfree_skb_partial(fp, stolen);
			} else {
				fp->prev = nullptr;
				memset(&fp->rbnode, 0, sizeof(fp->rbnode));
				fp->sk = nullptr;

				head->data_len += fp->len;
				head->len += fp->len;
				head->truesize += fp->truesize;

				*nextp = fp;
				nextp = &fp->next;
			}
			fp = next_frag;
		}
		if (rbn) {
			struct rb_node *rbnext = rb_next(rbn);

			fp = rb_entry(rbn, struct sk_buff, rbnode);
			rb_erase(rbn, &q->rb_fragments);
			rbn = rbnext;
		}
	}
	sub_frag_mem_limit(q->fqdir, sum_truesize);

	*nextp = nullptr;
	skb_mark_not_on_list(head);
	head->prev = nullptr;
	head->tstamp = q->stamp;
	head->tstamp_type = q->tstamp_type;

	if (sk)
		refcount_add(sum_truesize - head_truesize, &sk->sk_wmem_alloc);
}

struct sk_buff *inet_frag_pull_head(struct inet_frag_queue *q)
{
	struct sk_buff *head, *skb;

	head = skb_rb_first(&q->rb_fragments);
	if (!head)
		return nullptr;
	skb = FRAG_CB(head)->next_frag;
	if (skb)
		rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
	else
		rb_erase(&head->rbnode, &q->rb_fragments);
	memset(&head->rbnode, 0, sizeof(head->rbnode));
	barrier();

	if (head == q->fragments_tail)
		q->fragments_tail = nullptr;

	sub_frag_mem_limit(q->fqdir, head->truesize);
	return head;
}

} // extern "C"
