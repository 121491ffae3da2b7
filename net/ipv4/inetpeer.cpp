/* The peer store: one record per remote host and L3 domain, in a tree
 * ordered by a keyed hash of the address. Readers walk it under RCU and
 * check the sequence lock; writers insert under the lock and reclaim
 * idle records among those they passed, so no timer is needed. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/inetpeer.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/once.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/siphash.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace {

struct kmem_cache *peer_cachep;
siphash_key_t peer_hash_key;

constexpr int PEER_MAX_GC = 32;

void peer_hash_key_fill(void) { get_random_bytes(&peer_hash_key, sizeof(peer_hash_key)); }

u64 inetpeer_hash(const struct inetpeer_addr *a)
{
	DO_ONCE(peer_hash_key_fill);
	if (a->family == AF_INET)
		return siphash(&a->a4, sizeof(a->a4), &peer_hash_key);
	return siphash(a->key, sizeof(a->key), &peer_hash_key);
}

int inetpeer_addr_cmp(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
	int n = a->family == AF_INET ? 2 : 4;

	for (int i = 0; i < n; i++) {
		if (a->key[i] == b->key[i])
			continue;
		return a->key[i] < b->key[i] ? -1 : 1;
	}
	return 0;
}

int peer_cmp(u64 hash, const struct inetpeer_addr *daddr, const struct inet_peer *p)
{
	if (hash != p->hash)
		return hash < p->hash ? -1 : 1;
	if (daddr->family != p->daddr.family)
		return daddr->family < p->daddr.family ? -1 : 1;
	return inetpeer_addr_cmp(daddr, &p->daddr);
}

/* Walks to the key. With gc_stack every record passed is collected (the
 * locked pass); without, a concurrent writer ends the walk as a miss. */
struct inet_peer *lookup(u64 hash, const struct inetpeer_addr *daddr, struct inet_peer_base *base, unsigned int seq,
			 struct inet_peer *gc_stack[], unsigned int *gc_cnt, struct rb_node **parent_p,
			 struct rb_node ***pp_p)
{
	struct rb_node **pp = &base->rb_root.rb_node, *parent = nullptr, *next;

	while (true) {
		next = rcu_dereference_raw(*pp);
		if (!next)
			break;
		parent = next;
		struct inet_peer *p = rb_entry(parent, struct inet_peer, rb_node);
		int cmp = peer_cmp(hash, daddr, p);
		if (cmp == 0) {
			u32 now = (u32)jiffies;
			if (READ_ONCE(p->dtime) != now)
				WRITE_ONCE(p->dtime, now);
			return p;
		}
		if (gc_stack) {
			if (*gc_cnt < PEER_MAX_GC)
				gc_stack[(*gc_cnt)++] = p;
		} else if (unlikely(read_seqretry(&base->lock, seq))) {
			break;
		}
		pp = cmp < 0 ? &next->rb_left : &next->rb_right;
	}
	*parent_p = parent;
	*pp_p = pp;
	return nullptr;
}

void inetpeer_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(peer_cachep, container_of(head, struct inet_peer, rcu));
}

/* Idle time from which a passed record is reclaimed: none at all once the
 * store is at its threshold, the longest when it is nearly empty. */
void inet_peer_gc(struct inet_peer_base *base, struct inet_peer *gc_stack[], unsigned int gc_cnt)
{
	int peer_threshold = READ_ONCE(inet_peer_threshold);
	int peer_maxttl = READ_ONCE(inet_peer_maxttl);
	int peer_minttl = READ_ONCE(inet_peer_minttl);
	u32 ttl = 0;

	if (base->total < peer_threshold && peer_threshold > 0)
		ttl = peer_maxttl - (peer_maxttl - peer_minttl) / 250 * base->total / peer_threshold * 250;
	for (unsigned int i = 0; i < gc_cnt; i++) {
		struct inet_peer *p = gc_stack[i];
		u32 delta = (u32)jiffies - READ_ONCE(p->dtime);

		if (delta < ttl || !refcount_dec_if_one(&p->refcnt))
			gc_stack[i] = nullptr;
	}
	for (unsigned int i = 0; i < gc_cnt; i++) {
		struct inet_peer *p = gc_stack[i];

		if (p) {
			rb_erase(&p->rb_node, &base->rb_root);
			base->total--;
			call_rcu(&p->rcu, inetpeer_free_rcu);
		}
	}
}

} // namespace

extern "C" {

/* Store size from which records go regardless of age, and the idle
 * times that bound reclaim, in jiffies (/proc/sys/net/ipv4). */
int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * 250;
int inet_peer_maxttl = 10 * 60 * 250;

void inet_peer_base_init(struct inet_peer_base *bp)
{
	bp->rb_root = RB_ROOT;
	seqlock_init(&bp->lock);
	bp->total = 0;
}

void inet_initpeers(void)
{
	u64 nr_entries = (u64)totalram_pages() * 4096 / 19200;

	if (nr_entries < 4096)
		nr_entries = 4096;
	if (nr_entries > 65536 + 128)
		nr_entries = 65536 + 128;
	inet_peer_threshold = (int)nr_entries;
	peer_cachep = kmem_cache_create("inet_peer", sizeof(struct inet_peer), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					nullptr);
}

struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr)
{
	struct inet_peer *gc_stack[PEER_MAX_GC];
	struct rb_node **pp, *parent;
	unsigned int gc_cnt = 0, seq;
	struct inet_peer *p;
	u64 hash = inetpeer_hash(daddr);

	/* Lock-free first: most lookups find their record. */
	seq = read_seqbegin(&base->lock);
	p = lookup(hash, daddr, base, seq, nullptr, &gc_cnt, &parent, &pp);
	if (p)
		return p;

	write_seqlock_bh(&base->lock);
	gc_cnt = 0;
	p = lookup(hash, daddr, base, seq, gc_stack, &gc_cnt, &parent, &pp);
	if (!p) {
		p = static_cast<struct inet_peer *>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC));
		if (p) {
			unsigned long now = jiffies;

			memset(p, 0, sizeof(*p));
			p->daddr = *daddr;
			p->hash = hash;
			p->dtime = (u32)now;
			refcount_set(&p->refcnt, 1);
			atomic_set(&p->rid, 0);
			p->metrics[RTAX_LOCK - 1] = 0xFFFFFFFF;
			p->rate_tokens = 0;
			p->n_redirects = 0;
			/* So that the first token count starts at its cap. */
			p->rate_last = now - 60 * 250;
			rb_link_node(&p->rb_node, parent, pp);
			rb_insert_color(&p->rb_node, &base->rb_root);
			base->total++;
		}
	}
	if (gc_cnt)
		inet_peer_gc(base, gc_stack, gc_cnt);
	write_sequnlock_bh(&base->lock);
	return p;
}

void inet_putpeer(struct inet_peer *p)
{
	if (refcount_dec_and_test(&p->refcnt))
		call_rcu(&p->rcu, inetpeer_free_rcu);
}

/* A burst of six messages, then one per timeout jiffies. */
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout)
{
	unsigned long now, token;
	bool rc = false;

	if (!peer)
		return true;
	token = READ_ONCE(peer->rate_tokens);
	now = jiffies;
	token += now - READ_ONCE(peer->rate_last);
	WRITE_ONCE(peer->rate_last, now);
	if (token > 6UL * (unsigned long)timeout)
		token = 6UL * (unsigned long)timeout;
	if (token >= (unsigned long)timeout) {
		token -= timeout;
		rc = true;
	}
	WRITE_ONCE(peer->rate_tokens, (u32)token);
	return rc;
}

void inetpeer_invalidate_tree(struct inet_peer_base *base)
{
	struct rb_node *p = rb_first(&base->rb_root);

	while (p) {
		struct inet_peer *peer = rb_entry(p, struct inet_peer, rb_node);

		p = rb_next(p);
		rb_erase(&peer->rb_node, &base->rb_root);
		inet_putpeer(peer);
		cond_resched();
	}
	base->total = 0;
}

} // extern "C"
