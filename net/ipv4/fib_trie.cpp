/* Routing tables as level-compressed tries keyed by the destination in
 * host order.
 *
 * A leaf holds one key and the aliases of every prefix length starting
 * there, sorted so that the first match is the best; a tnode indexes
 * `bits` key bits from bit `pos` up and skips the bits above that all its
 * keys share. `slen` of a node is the longest suffix (32 - prefix length)
 * below it, which lets a lookup skip subtrees that hold no shorter prefix
 * when it backtracks.
 *
 * Writers hold rtnl_mutex and never change a published node's shape: a
 * resize builds new nodes and swaps one child pointer, and the old nodes
 * are freed after a grace period. Lookups run under RCU alone. */
#include <korvu/errno.h>
#include <korvu/fib_notifier.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/netlink.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/route.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/socket.h>

#include "fib_internal.h"
#include "fib_trie_internal.h"

/* The most structural steps one resize takes. */
#define MAX_WORK 10
#define KEY_MAX 0xFFFFFFFFU

// Percentages of the child slots in use. should_halve() compares them with the plain fill,
// should_inflate() with the fill the node would have after doubling. The root node gets lower
// limits, so it grows sooner and shrinks later than the nodes below it.
static const int halve_threshold = 25;
static const int inflate_threshold = 50;
static const int halve_threshold_root = 15;
static const int inflate_threshold_root = 30;

// tnode_free() blocks for a grace period once this many bytes of replaced nodes are queued, which
// bounds the memory a burst of resizes can hold back.
unsigned int sysctl_fib_sync_mem = 512 * 1024;
/* Bytes of replaced nodes queued for freeing since the last wait. */
static size_t tnode_free_size;

static struct kmem_cache *fn_alias_kmem;
static struct kmem_cache *trie_leaf_kmem;


static inline struct key_vector *node_parent(struct key_vector *n) { return tn_info(n)->parent; }
// Used for nodes that readers may already reach, so the store is ordered after the new parent's
// contents. A null n is accepted because collapse() may have no child left to hand over.
static inline void node_set_parent(struct key_vector *n, struct key_vector *tp)
{
	if (n)
		rcu_assign_pointer(tn_info(n)->parent, tp);
}
// A plain store, only for a node that no reader can reach yet; the later store that links the node
// in publishes it together with its parent.
#define NODE_INIT_PARENT(n, p) (tn_info(n)->parent = (p))

static inline struct key_vector *get_child(struct key_vector *tn, unsigned long i) { return tn->tnode[i]; }

static void alias_free_mem_rcu_cb(struct rcu_head *head)
{
	struct fib_alias *fa = container_of(head, struct fib_alias, rcu);

	kmem_cache_free(fn_alias_kmem, fa);
}

void alias_free_mem_rcu(struct fib_alias *fa) { call_rcu(&fa->rcu, alias_free_mem_rcu_cb); }

// Leaves come from the slab cache and have 0 bits; a tnode has at least one, since tnode_new()
// refuses 0. kvfree() copes with both ways tnode_alloc() gets its memory.
static void __node_free_rcu(struct rcu_head *head)
{
	struct tnode *n = container_of(head, struct tnode, rcu);

	if (!n->tn_bits)
		kmem_cache_free(trie_leaf_kmem, n);
	else
		kvfree(n);
}

static void node_free(struct key_vector *n) { call_rcu(&tn_info(n)->rcu, __node_free_rcu); }

// Callers rely on the zeroed memory: the child slots start out empty and rcu.next starts null, so
// inflate() and halve() can pass a fresh tnode to tnode_free() without calling tnode_free_init()
// on it first.
static struct tnode *tnode_alloc(int bits)
{
	size_t size;

	/* Keeps the size computation from overflowing. */
	if (bits > 60)
		return nullptr;
	size = TNODE_SIZE(1UL << bits);
	if (size <= PAGE_SIZE)
		return (struct tnode *)kzalloc(size, GFP_KERNEL);
	return (struct tnode *)vzalloc(size);
}

// A tnode of 32 bits has 2^32 slots, one more than the counter can hold. When the count wraps to
// 0, the carry is kept in full_children, and empty_child_dec() takes it back before it borrows.
static inline void empty_child_inc(struct key_vector *n)
{
	tn_info(n)->empty_children++;
	if (!tn_info(n)->empty_children)
		tn_info(n)->full_children++;
}

static inline void empty_child_dec(struct key_vector *n)
{
	if (!tn_info(n)->empty_children)
		tn_info(n)->full_children--;
	tn_info(n)->empty_children--;
}

// Links fa into the leaf at once, with plain list operations, as nobody can see the leaf yet. If
// the insertion fails later, only the leaf is freed here and the caller still owns fa.
static struct key_vector *leaf_new(t_key key, struct fib_alias *fa)
{
	auto *kv = (struct tnode *)kmem_cache_alloc(trie_leaf_kmem, GFP_KERNEL);
	struct key_vector *l;

	if (!kv)
		return nullptr;
	memset(kv, 0, LEAF_SIZE);
	l = kv->kv;
	l->key = key;
	l->pos = 0;
	l->bits = 0;
	l->slen = fa->fa_slen;
	INIT_HLIST_HEAD(&l->leaf);
	hlist_add_head(&fa->fa_list, &l->leaf);
	return l;
}

static struct key_vector *tnode_new(t_key key, int pos, int bits)
{
	unsigned int shift = pos + bits;
	struct key_vector *tn;
	struct tnode *tnode;

	// The indexed bits must fit in the key: pos 31 with 1 bit is the highest position allowed.
	BUG_ON(!bits || shift > KEYLENGTH);
	tnode = tnode_alloc(bits);
	if (!tnode)
		return nullptr;
	// 1U << 32 is not a valid shift, so the 2^32 empty slots are written as the carry that
	// empty_child_inc() would have produced: empty_children 0, full_children 1.
	if (bits == KEYLENGTH)
		tnode->full_children = 1;
	else
		tnode->empty_children = 1U << bits;
	tn = tnode->kv;
	// The node keeps only the bits above those it indexes. With key 0x0A000100, pos 8 and bits 1,
	// shift is 9 and the key becomes 0x0A000000. A shift of 32 leaves no bits and would be
	// undefined, hence the 0.
	tn->key = (shift < KEYLENGTH) ? (key >> shift) << shift : 0;
	tn->pos = pos;
	tn->bits = bits;
	// The shortest value a tnode may have, meaning that nothing below reaches past its own
	// position; put_child() raises it as children arrive.
	tn->slen = pos;
	return tn;
}

/* A child that is a tnode skipping no bits below n. */
static inline bool tnode_full(struct key_vector *tn, struct key_vector *n)
{
	// With tn at pos 8, a child with pos 5 and bits 3 is full, since 5 + 3 = 8; with pos 4 and
	// bits 3 it skips bit 7 and is not.
	return n && ((n->pos + n->bits) == tn->pos) && IS_TNODE(n);
}

// Stores a child and keeps the parent's bookkeeping in step: the empty and full counts that steer
// resize(), and slen. It does not set the child's parent pointer; the callers do that.
static void put_child(struct key_vector *tn, unsigned long i, struct key_vector *n)
{
	struct key_vector *chi = get_child(tn, i);
	bool isfull, wasfull;

	BUG_ON(i >= child_length(tn));
	if (!n && chi)
		empty_child_inc(tn);
	if (n && !chi)
		empty_child_dec(tn);

	// A swap between a full and a non-full child changes full_children even though the number of
	// empty slots stays the same.
	wasfull = tnode_full(tn, chi);
	isfull = tnode_full(tn, n);
	if (wasfull && !isfull)
		tn_info(tn)->full_children--;
	else if (!wasfull && isfull)
		tn_info(tn)->full_children++;

	// slen only grows here. Removing a child leaves it too long at worst, which costs lookups some
	// time but hides no route; update_suffix() shortens it.
	if (n && tn->slen < n->slen)
		tn->slen = n->slen;
	rcu_assign_pointer(tn->tnode[i], n);
}

// Runs after the new node has been linked in. Until a child is updated, a reader that climbs from
// it passes through the old node, which still stands because tnode_free() comes afterwards.
static void update_children(struct key_vector *tn)
{
	for (unsigned long i = child_length(tn); i;) {
		struct key_vector *inode = get_child(tn, --i);

		if (!inode)
			continue;
		/* A new tnode of this resize gets its own children updated;
		 * any other child just points at tn. */
		if (node_parent(inode) == tn)
			update_children(inode);
		else
			node_set_parent(inode, tn);
	}
}

// The trie's root has a single slot and no child counts to maintain, so it bypasses put_child().
static inline void put_child_root(struct key_vector *tp, t_key key, struct key_vector *n)
{
	if (IS_TRIE(tp))
		rcu_assign_pointer(tp->tnode[0], n);
	else
		put_child(tp, get_index(key, tp), n);
}

// The rcu head of a node doubles as a list link until the node is handed to call_rcu(). Starting
// the list again here also discards links left by an earlier resize that failed.
static inline void tnode_free_init(struct key_vector *tn) { tn_info(tn)->rcu.next = nullptr; }

static inline void tnode_free_append(struct key_vector *tn, struct key_vector *n)
{
	tn_info(n)->rcu.next = tn_info(tn)->rcu.next;
	tn_info(tn)->rcu.next = &tn_info(n)->rcu;
}

// Frees tn and the nodes chained to it by tnode_free_append(). The next link must be read before
// node_free(), because call_rcu() takes over the same rcu head.
static void tnode_free(struct key_vector *tn)
{
	struct rcu_head *head = &tn_info(tn)->rcu;

	while (head) {
		head = head->next;
		tnode_free_size += TNODE_SIZE(1UL << tn->bits);
		node_free(tn);
		if (head)
			tn = container_of(head, struct tnode, rcu)->kv;
	}
	if (tnode_free_size >= READ_ONCE(sysctl_fib_sync_mem)) {
		tnode_free_size = 0;
		synchronize_net();
	}
}

static struct key_vector *resize(struct trie *t, struct key_vector *tn);

// Swaps a finished tnode in for oldtnode. The order matters: link the new node, redirect the
// children's parent pointers, and only then free the old nodes, so that readers going down or up
// find a usable path at each moment. Returns the parent, as resize() does.
static struct key_vector *replace(struct trie *t, struct key_vector *oldtnode, struct key_vector *tn)
{
	struct key_vector *tp = node_parent(oldtnode);

	NODE_INIT_PARENT(tn, tp);
	put_child_root(tp, tn->key, tn);
	update_children(tn);
	tnode_free(oldtnode);

	// Children that are full now may be due for a resize of their own. resize() may replace inode
	// but returns its parent, so tn still names the same node for the next round.
	for (unsigned long i = child_length(tn); i;) {
		struct key_vector *inode = get_child(tn, --i);

		if (tnode_full(tn, inode))
			tn = resize(t, inode);
	}
	return tp;
}

// Doubles the slots of oldtnode by indexing one more bit below it. The new nodes are built
// completely aside and replace() publishes them; on failure they are freed, the old trie stands
// untouched and null is returned. The caller makes sure pos is above 0.
static struct key_vector *inflate(struct trie *t, struct key_vector *oldtnode)
{
	struct key_vector *tn;
	unsigned long i;
	t_key m;

	tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
	if (!tn)
		return nullptr;
	tnode_free_init(oldtnode);

	// m is the key bit that tn indexes in addition to oldtnode. Old slot i becomes slots 2i, where
	// the bit is 0, and 2i + 1, where it is 1.
	for (i = child_length(oldtnode), m = 1U << tn->pos; i;) {
		struct key_vector *inode = get_child(oldtnode, --i);
		struct key_vector *node0, *node1;
		unsigned long j, k;

		if (!inode)
			continue;
		// A leaf, or a tnode that skips bits, has one fixed value for the new bit, so it moves as
		// a whole into the slot its key selects.
		if (!tnode_full(oldtnode, inode)) {
			put_child(tn, get_index(inode->key, tn), inode);
			continue;
		}
		// A full child spends its top bit on the new index and dissolves, so it joins the list
		// that replace() frees along with oldtnode.
		tnode_free_append(oldtnode, inode);

		// With a single bit, nothing is left to index: its two children move straight up into tn.
		if (inode->bits == 1) {
			put_child(tn, 2 * i + 1, get_child(inode, 1));
			put_child(tn, 2 * i, get_child(inode, 0));
			continue;
		}

		// A larger full child is split by its top bit into two tnodes with one bit less. Both keep
		// its pos, and node1 carries the bit m in its key.
		node1 = tnode_new(inode->key | m, inode->pos, inode->bits - 1);
		if (!node1)
			goto nomem;
		node0 = tnode_new(inode->key, inode->pos, inode->bits - 1);
		// Chained to tn so that nomem frees it, even when node0 is the allocation that failed.
		tnode_free_append(tn, node1);
		if (!node0)
			goto nomem;
		tnode_free_append(tn, node0);

		// node1 takes the upper half of inode and node0 the lower. For 3 bits, k starts at 8 and j
		// at 4: child 7 goes to node1 slot 3 and child 3 to node0 slot 3, then 6 and 2 to slot 2.
		// At least two bits means j starts even, so two copies a round never overrun.
		for (k = child_length(inode), j = k / 2; j;) {
			put_child(node1, --j, get_child(inode, --k));
			put_child(node0, j, get_child(inode, j));
			put_child(node1, --j, get_child(inode, --k));
			put_child(node0, j, get_child(inode, j));
		}
		/* New nodes: replace() then points their children at them. */
		NODE_INIT_PARENT(node1, tn);
		NODE_INIT_PARENT(node0, tn);
		put_child(tn, 2 * i + 1, node1);
		put_child(tn, 2 * i, node0);
	}
	return replace(t, oldtnode, tn);

nomem:
	tnode_free(tn);
	return nullptr;
}

// Drops the lowest indexed bit of oldtnode and so joins its slots in pairs. As in inflate(), the
// published trie is unchanged until replace(), and null means it still stands as it was.
static struct key_vector *halve(struct trie *t, struct key_vector *oldtnode)
{
	struct key_vector *tn;

	tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
	if (!tn)
		return nullptr;
	tnode_free_init(oldtnode);

	for (unsigned long i = child_length(oldtnode); i;) {
		struct key_vector *node1 = get_child(oldtnode, --i);
		struct key_vector *node0 = get_child(oldtnode, --i);
		struct key_vector *inode;

		// With at most one child in the pair there is nothing to tell apart, so the survivor, or
		// null, goes directly into the joined slot. Old slots 6 and 7 become slot 3.
		if (!node1 || !node0) {
			put_child(tn, i / 2, node1 ? node1 : node0);
			continue;
		}
		// Two children still differ in the dropped bit, so a 1-bit tnode at the old position takes
		// over that decision.
		inode = tnode_new(node0->key, oldtnode->pos, 1);
		if (!inode) {
			tnode_free(tn);
			return nullptr;
		}
		tnode_free_append(tn, inode);
		put_child(inode, 1, node1);
		put_child(inode, 0, node0);
		NODE_INIT_PARENT(inode, tn);
		put_child(tn, i / 2, inode);
	}
	return replace(t, oldtnode, tn);
}

// Puts the last remaining child, or null if there is none, in the place of oldtnode. Nothing is
// allocated, so this cannot fail.
static struct key_vector *collapse(struct trie *t, struct key_vector *oldtnode)
{
	struct key_vector *n = nullptr, *tp;

	for (unsigned long i = child_length(oldtnode); !n && i;)
		n = get_child(oldtnode, --i);
	tp = node_parent(oldtnode);
	put_child_root(tp, oldtnode->key, n);
	node_set_parent(n, tp);
	node_free(oldtnode);
	return tp;
}

// Recomputes slen from the children and returns it. The old slen serves as an upper bound, so this
// can shorten it but not discover a longer suffix; growth is left to put_child() and
// node_push_suffix().
static unsigned char update_suffix(struct key_vector *tn)
{
	unsigned char slen = tn->pos;
	unsigned long stride, i;
	unsigned char slen_max;

	// Only child 0 can hold a suffix of pos + bits or longer, and it is looked at first. For the
	// others pos + bits - 1 is the most possible, so reaching that value ends the search.
	slen_max = min_t(unsigned char, tn->pos + tn->bits - 1, tn->slen);
	/* Only every other child can hold a longer suffix than the node's
	 * position; once one does, only children aligned to its stride can
	 * hold a longer one still. */
	for (i = 0, stride = 0x2UL; i < child_length(tn); i += stride) {
		struct key_vector *n = get_child(tn, i);

		if (!n || n->slen <= slen)
			continue;
		// With pos 8 and a child whose slen is 10, the stride goes from 2 to 8: a suffix longer
		// than 10 needs key bits 8 to 10 clear, so only slots 0, 8, 16 and so on remain. i is
		// rounded down to match, and the loop then adds the stride.
		stride <<= (n->slen - slen);
		slen = n->slen;
		i &= ~(stride - 1);
		if (slen >= slen_max)
			break;
	}
	tn->slen = slen;
	return slen;
}

// After doubling, a full child would fill two slots and another child one, so used is the number
// of slots filled out of twice as many. Thus 50 * used against the threshold compares the new fill
// with the percentage. With 8 slots, 5 children of which 3 are full count as 8 and just reach 50%;
// under the trie root a count of 5 is enough.
static inline bool should_inflate(struct key_vector *tp, struct key_vector *tn)
{
	unsigned long used = child_length(tn);
	unsigned long threshold = used;

	threshold *= IS_TRIE(tp) ? inflate_threshold_root : inflate_threshold;
	used -= tn_info(tn)->empty_children;
	used += tn_info(tn)->full_children;
	// A node at pos 0 has no lower bit left to index. This test also rejects a 32-bit node, whose
	// counts carry the special encoding.
	return (used > 1) && tn->pos && ((50 * used) >= threshold);
}

// With 16 slots below another tnode the threshold is 400, so 2 or 3 children cause halving and 4
// do not. Under the trie root it is 240, and only 2 children do. Fewer than 2 is the business of
// should_collapse().
static inline bool should_halve(struct key_vector *tp, struct key_vector *tn)
{
	unsigned long used = child_length(tn);
	unsigned long threshold = used;

	threshold *= IS_TRIE(tp) ? halve_threshold_root : halve_threshold;
	used -= tn_info(tn)->empty_children;
	return (used > 1) && (tn->bits > 1) && ((100 * used) < threshold);
}

static inline bool should_collapse(struct key_vector *tn)
{
	unsigned long used = child_length(tn);

	used -= tn_info(tn)->empty_children;
	/* For 32 bits a carried full count means every slot is empty. */
	if (tn->bits == KEYLENGTH && tn_info(tn)->full_children)
		used -= KEY_MAX;
	// An empty 32-bit node gives 2^32 - 0 - KEY_MAX = 1 and is collapsed like other nodes with no
	// children.
	return used < 2;
}

// Brings one tnode into shape by inflating, halving or collapsing it, and returns its parent, from
// which the caller goes on upwards. tn may have been freed on return and must not be used again. A
// failed allocation only leaves the trie less well balanced.
static struct key_vector *resize(struct trie *t, struct key_vector *tn)
{
	struct key_vector *tp = node_parent(tn);
	// Taken before the first step, since the replacement of tn sits in the same slot of the same
	// parent and is fetched through this index.
	unsigned long cindex = get_index(tn->key, tp);
	int max_work = MAX_WORK;

	while (should_inflate(tp, tn) && max_work) {
		tp = inflate(t, tn);
		if (!tp) {
			this_cpu_inc(t->stats->resize_node_skipped);
			break;
		}
		max_work--;
		tn = get_child(tp, cindex);
	}
	/* The parent again, in case inflating failed. */
	tp = node_parent(tn);
	// A node inflated in this call is neither halved nor collapsed in the same call.
	if (max_work != MAX_WORK)
		return tp;

	while (should_halve(tp, tn) && max_work) {
		tp = halve(t, tn);
		if (!tp) {
			this_cpu_inc(t->stats->resize_node_skipped);
			break;
		}
		max_work--;
		tn = get_child(tp, cindex);
	}
	if (should_collapse(tn))
		return collapse(t, tn);
	return node_parent(tn);
}

// Shortens slen upwards after a suffix has gone. The climb ends at a node whose slen does not
// change, because another child still holds the same length, or which is already at its minimum.
// The trie root has slen equal to pos and so always stops it.
static void node_pull_suffix(struct key_vector *tn, unsigned char slen)
{
	unsigned char node_slen = tn->slen;

	while (node_slen > tn->pos && node_slen > slen) {
		slen = update_suffix(tn);
		if (node_slen == slen)
			break;
		tn = node_parent(tn);
		node_slen = tn->slen;
	}
}

// Called before a longer suffix becomes visible, or at least before the writer goes on, so that
// lookups learn to backtrack into these nodes. The root's slen of 32 ends the climb.
static void node_push_suffix(struct key_vector *tn, unsigned char slen)
{
	while (tn->slen < slen) {
		tn->slen = slen;
		tn = node_parent(tn);
	}
}

/* The leaf of key, or none; *tp is the last tnode passed. */
static struct key_vector *fib_find_node(struct trie *t, struct key_vector **tp, u32 key)
{
	struct key_vector *pn, *n = t->kv;
	unsigned long index = 0;

	// A leaf has 0 bits, so it passes the range test below only with index 0, which means an exact
	// match of the key. *tp is set on a miss too, and tells fib_insert_node() where the key
	// belongs.
	do {
		pn = n;
		n = get_child_rcu(n, index);
		if (!n)
			break;
		index = get_cindex(key, n);
		/* Bits above the node's indexed bits differ from the key:
		 * the key is not below it. */
		if (index >= (1UL << n->bits)) {
			n = nullptr;
			break;
		}
	} while (IS_TNODE(n));
	*tp = pn;
	return n;
}

// Relies on the order of the list: fa_slen ascending, then tb_id descending, dscp descending and
// priority ascending. Without find_first it returns the alias a new one would go in front of,
// which need not have the same dscp or priority; callers have to compare. With find_first it
// ignores both and returns the first alias of the prefix in the table.
struct fib_alias *fib_find_alias(struct hlist_head *fah, u8 slen, dscp_t dscp, u32 prio, u32 tb_id, bool find_first)
{
	struct fib_alias *fa;

	if (!fah)
		return nullptr;
	hlist_for_each_entry(fa, fah, fa_list) {
		if (fa->fa_slen < slen)
			continue;
		if (fa->fa_slen != slen)
			break;
		if (fa->tb_id > tb_id)
			continue;
		if (fa->tb_id != tb_id)
			break;
		if (find_first)
			return fa;
		if (fa->fa_dscp > dscp)
			continue;
		if (fa->fa_info->fib_priority >= prio || fa->fa_dscp < dscp)
			return fa;
	}
	return nullptr;
}

// A change low in the trie can make an ancestor due for a resize, so each tnode up to the trie
// root is checked.
static void trie_rebalance(struct trie *t, struct key_vector *tn)
{
	while (!IS_TRIE(tn))
		tn = resize(t, tn);
}

// Adds a leaf for a key that has none. tp must be the node fib_find_node() reported for this key.
// On -ENOMEM nothing has been published and new_fa remains the caller's.
static int fib_insert_node(struct trie *t, struct key_vector *tp, struct fib_alias *new_fa, t_key key)
{
	struct key_vector *n, *l;

	l = leaf_new(key, new_fa);
	if (!l)
		return -ENOMEM;

	/* A node in the key's slot that does not cover the key gets a
	 * 1-bit parent at the highest bit where the two differ. */
	n = get_child(tp, get_index(key, tp));
	if (n) {
		// The keys are sure to differ, as __fls() requires, because an equal key would have been
		// found. For 0x0A000000 and 0x0A000100 the highest differing bit is 8, so the new node has
		// pos 8 and 1 bit; the old node goes to slot 1 and the new leaf to slot 0.
		struct key_vector *tn = tnode_new(key, __fls(key ^ n->key), 1);

		if (!tn) {
			node_free(l);
			return -ENOMEM;
		}
		NODE_INIT_PARENT(tn, tp);
		// n is hung under tn before tn replaces it in tp, so readers find n throughout.
		put_child(tn, get_index(key, tn) ^ 1, n);
		put_child_root(tp, key, tn);
		node_set_parent(n, tn);
		tp = tn;
	}

	// The ancestors must advertise the new suffix length before the leaf is linked, or a
	// backtracking lookup could skip the subtree that holds it.
	node_push_suffix(tp, new_fa->fa_slen);
	NODE_INIT_PARENT(l, tp);
	put_child_root(tp, key, l);
	trie_rebalance(t, tp);
	return 0;
}

static int fib_insert_alias(struct trie *t, struct key_vector *tp, struct key_vector *l, struct fib_alias *new_fa,
			    struct fib_alias *fa, t_key key)
{
	if (!l)
		return fib_insert_node(t, tp, new_fa, key);

	// fa is the alias to go in front of. Without one, the place is the last position that keeps
	// suffixes ascending and table ids descending, behind aliases that are equal in both.
	if (fa) {
		hlist_add_before_rcu(&new_fa->fa_list, &fa->fa_list);
	} else {
		struct fib_alias *last;

		hlist_for_each_entry(last, &l->leaf, fa_list) {
			if (new_fa->fa_slen < last->fa_slen)
				break;
			if (new_fa->fa_slen == last->fa_slen && new_fa->tb_id > last->tb_id)
				break;
			fa = last;
		}
		if (fa)
			hlist_add_behind_rcu(&new_fa->fa_list, &fa->fa_list);
		else
			hlist_add_head_rcu(&new_fa->fa_list, &l->leaf);
	}

	if (l->slen < new_fa->fa_slen) {
		l->slen = new_fa->fa_slen;
		node_push_suffix(tp, new_fa->fa_slen);
	}
	return 0;
}

static bool fib_valid_key_len(u32 key, u8 plen, struct netlink_ext_ack *extack)
{
	if (plen > KEYLENGTH) {
		NL_SET_ERR_MSG(extack, "Invalid prefix length");
		return false;
	}
	// Bits past the prefix length must be zero: 0x0A000100 with length 16 leaves 0x01000000 after
	// the shift and is refused. Length 32 is left out because shifting by the full width is
	// undefined.
	if (plen < KEYLENGTH && (key << plen)) {
		NL_SET_ERR_MSG(extack, "Invalid prefix for given prefix length");
		return false;
	}
	return true;
}

// Unlinks old, and frees the leaf if that was its last alias. old itself stays with the caller,
// which must wait for a grace period before freeing it.
static void fib_remove_alias(struct trie *t, struct key_vector *tp, struct key_vector *l, struct fib_alias *old)
{
	// Fetched before the deletion, which destroys pprev. fa is the alias before old; if old came
	// first, pprev lies in the list head and fa is no real alias. It is then not used, since
	// either the leaf is empty or *pprev is set.
	struct hlist_node **pprev = old->fa_list.pprev;
	struct fib_alias *fa = hlist_entry(pprev, struct fib_alias, fa_list.next);

	hlist_del_rcu(&old->fa_list);

	if (hlist_empty(&l->leaf)) {
		if (tp->slen == l->slen)
			node_pull_suffix(tp, tp->pos);
		put_child_root(tp, l->key, nullptr);
		node_free(l);
		trie_rebalance(t, tp);
		return;
	}
	/* Only the last alias of a leaf holds its longest suffix. */
	if (*pprev)
		return;
	l->slen = fa->fa_slen;
	node_pull_suffix(tp, fa->fa_slen);
}

static int call_fib_entry_notifiers(struct net *net, enum fib_event_type event_type, u32 dst, int dst_len,
				    struct fib_alias *fa, struct netlink_ext_ack *extack)
{
	struct fib_entry_notifier_info info = {};

	info.info.extack = extack;
	info.dst = dst;
	info.dst_len = dst_len;
	info.fi = fa->fa_info;
	info.dscp = fa->fa_dscp;
	info.type = fa->fa_type;
	info.tb_id = fa->tb_id;
	return call_fib4_notifiers(net, event_type, &info.info);
}

extern "C" {

// Must run while the alias is still linked, because both its rank and its successor are read from
// the list. If another alias of the same prefix and table follows, listeners are told of a
// replacement by it instead of a deletion.
void fib_notify_alias_delete(struct net *net, u32 key, struct hlist_head *fah, struct fib_alias *fa_to_delete,
			     struct netlink_ext_ack *extack)
{
	struct fib_alias *fa_next;
	int dst_len;

	/* Listeners see only the first alias of a prefix and table. */
	if (fib_find_alias(fah, fa_to_delete->fa_slen, 0, 0, fa_to_delete->tb_id, true) != fa_to_delete)
		return;
	fa_next = hlist_entry_safe(fa_to_delete->fa_list.next, struct fib_alias, fa_list);
	dst_len = KEYLENGTH - fa_to_delete->fa_slen;
	if (fa_next && fa_next->fa_slen == fa_to_delete->fa_slen && fa_next->tb_id == fa_to_delete->tb_id)
		call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, key, dst_len, fa_next, extack);
	else
		call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, key, dst_len, fa_to_delete, extack);
}

} // extern "C"

extern "C" {

// Adds, replaces or appends a route as the netlink flags ask. The reference to fi from
// fib_create_info() passes to the new alias on success; the failure paths after it drop it at out.
int fib_table_insert(struct net *net, struct fib_table *tb, struct fib_config *cfg, struct netlink_ext_ack *extack)
{
	auto *t = (struct trie *)tb->tb_data;
	struct fib_alias *fa, *new_fa;
	struct key_vector *l, *tp;
	u16 nlflags = NLM_F_EXCL;
	struct fib_info *fi;
	u8 plen = cfg->fc_dst_len;
	u8 slen = KEYLENGTH - plen;
	dscp_t dscp;
	u32 key;
	int err;

	key = ntohl(cfg->fc_dst);
	if (!fib_valid_key_len(key, plen, extack))
		return -EINVAL;

	fi = fib_create_info(cfg, extack);
	if (IS_ERR(fi))
		return PTR_ERR(fi);

	dscp = cfg->fc_dscp;
	l = fib_find_node(t, &tp, key);
	fa = l ? fib_find_alias(&l->leaf, slen, dscp, fi->fib_priority, tb->tb_id, false) : nullptr;

	/* An alias with the same key exists: exclusive refuses, replace
	 * swaps it, append puts the new one last of the group. */
	if (fa && fa->fa_dscp == dscp && fa->fa_info->fib_priority == fi->fib_priority) {
		struct fib_alias *fa_first, *fa_match;

		err = -EEXIST;
		if (cfg->fc_nlflags & NLM_F_EXCL)
			goto out;
		nlflags &= ~NLM_F_EXCL;

		fa_match = nullptr;
		fa_first = fa;
		// Looks through the group of equal prefix, table, dscp and priority for the very same
		// route. If none is found, fa ends up just past the group, or null at the end of the list,
		// which is where an append goes.
		for (; fa; fa = hlist_entry_safe(fa->fa_list.next, struct fib_alias, fa_list)) {
			if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_dscp != dscp)
				break;
			if (fa->fa_info->fib_priority != fi->fib_priority)
				break;
			if (fa->fa_type == cfg->fc_type && fa->fa_info == fi) {
				fa_match = fa;
				break;
			}
		}

		if (cfg->fc_nlflags & NLM_F_REPLACE) {
			struct fib_info *fi_drop;
			u8 state;

			nlflags |= NLM_F_REPLACE;
			fa = fa_first;
			// Replacing the first alias by itself succeeds without a change. If the same route
			// stands further back in the group, err is still -EEXIST.
			if (fa_match) {
				if (fa == fa_match)
					err = 0;
				goto out;
			}
			err = -ENOBUFS;
			new_fa = (struct fib_alias *)kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL);
			if (!new_fa)
				goto out;

			fi_drop = fa->fa_info;
			new_fa->fa_dscp = fa->fa_dscp;
			new_fa->fa_info = fi;
			new_fa->fa_type = cfg->fc_type;
			state = fa->fa_state;
			new_fa->fa_state = state & ~FA_S_ACCESSED;
			new_fa->fa_slen = fa->fa_slen;
			new_fa->tb_id = tb->tb_id;
			new_fa->fa_default = -1;

			// Linked in before the old alias is taken out, so that a concurrent lookup never finds
			// the prefix missing; for a moment it may see both.
			hlist_add_before_rcu(&new_fa->fa_list, &fa->fa_list);
			hlist_del_rcu(&fa->fa_list);

			// Listeners hear of a change only if the new alias is the first of its prefix and
			// table. One of them may refuse, and then the old alias goes back to its place.
			if (fib_find_alias(&l->leaf, fa->fa_slen, 0, 0, tb->tb_id, true) == new_fa) {
				err = call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack);
				if (err) {
					hlist_add_before_rcu(&fa->fa_list, &new_fa->fa_list);
					hlist_del_rcu(&new_fa->fa_list);
					alias_free_mem_rcu(new_fa);
					goto out;
				}
			}
			rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, tb->tb_id, &cfg->fc_nlinfo, nlflags);
			alias_free_mem_rcu(fa);
			fib_release_info(fi_drop);
			// Cached routes need to be invalidated only if a lookup has used the old alias.
			if (state & FA_S_ACCESSED)
				rt_genid_bump_ipv4(cfg->fc_nlinfo.nl_net);
			return 0;
		}
		if (fa_match)
			goto out;
		// Without append the new alias goes in front of the group and so takes precedence over its
		// equals.
		if (cfg->fc_nlflags & NLM_F_APPEND)
			nlflags |= NLM_F_APPEND;
		else
			fa = fa_first;
	}
	err = -ENOENT;
	if (!(cfg->fc_nlflags & NLM_F_CREATE))
		goto out;

	nlflags |= NLM_F_CREATE;
	err = -ENOBUFS;
	new_fa = (struct fib_alias *)kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL);
	if (!new_fa)
		goto out;
	new_fa->fa_info = fi;
	new_fa->fa_dscp = dscp;
	new_fa->fa_type = cfg->fc_type;
	new_fa->fa_state = 0;
	new_fa->fa_slen = slen;
	new_fa->tb_id = tb->tb_id;
	new_fa->fa_default = -1;

	err = fib_insert_alias(t, tp, l, new_fa, fa, key);
	if (err) {
		// Freed without a grace period, as a failed insertion never made it visible.
		kmem_cache_free(fn_alias_kmem, new_fa);
		goto out;
	}
	// The insertion created the leaf and may have resized the nodes above it, so both l and tp are
	// looked up again; fib_remove_alias() below needs them to be current.
	if (!l)
		l = fib_find_node(t, &tp, key);
	if (fib_find_alias(&l->leaf, new_fa->fa_slen, 0, 0, tb->tb_id, true) == new_fa) {
		err = call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack);
		if (err) {
			fib_remove_alias(t, tp, l, new_fa);
			alias_free_mem_rcu(new_fa);
			goto out;
		}
	}
	if (!plen)
		tb->tb_num_default++;
	rt_genid_bump_ipv4(cfg->fc_nlinfo.nl_net);
	rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, new_fa->tb_id, &cfg->fc_nlinfo, nlflags);
	return 0;

out:
	fib_release_info(fi);
	return err;
}

} // extern "C"

// Compares only from the lowest set bit of the prefix upwards, since the zeros below it may lie
// outside a shorter prefix. For 0x0A000000 the mask is 0xFE000000, so a key of 0x0B000000 does not
// count as a mismatch. This is only a filter for nodes: the exact test against fa_slen comes at
// the leaf. A prefix of 0 fits each key.
static inline t_key prefix_mismatch(t_key key, struct key_vector *n)
{
	t_key prefix = n->key;

	return (key ^ prefix) & (prefix | (0U - prefix));
}

bool fib_ignore_linkdown(const struct net_device *dev)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);

	return in_dev && IN_DEV_ORCONF(in_dev, IGNORE_ROUTES_WITH_LINKDOWN);
}

// Tells whether a lookup may use this nexthop. A link that is down rules it out only where the
// device is set to ignore such routes and the caller has not asked to disregard link state. An
// output interface of 0 in the flow accepts each device.
bool fib_lookup_good_nhc(const struct fib_nh_common *nhc, int fib_flags, const struct flowi4 *flp)
{
	if (nhc->nhc_flags & RTNH_F_DEAD)
		return false;
	if ((nhc->nhc_flags & RTNH_F_LINKDOWN) && fib_ignore_linkdown(nhc->nhc_dev) &&
	    !(fib_flags & FIB_LOOKUP_IGNORE_LINKSTATE))
		return false;
	if (flp->flowi4_oif && flp->flowi4_oif != nhc->nhc_oif)
		return false;
	return true;
}

extern "C" {

// Finds the longest matching prefix. It first goes straight down by the key; if that ends without
// a usable route, it clears index bits from the lowest up and tries the shorter prefixes those
// slots may hold. -EAGAIN means no match in this table; another negative value is the result of
// the route itself. It runs under RCU.
int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags)
{
	auto *t = (struct trie *)tb->tb_data;
	const t_key key = ntohl(flp->daddr);
	struct key_vector *n, *pn;
	struct key_vector __rcu **cptr;
	struct fib_alias *fa;
	unsigned long index;
	t_key cindex;

	pn = t->kv;
	cindex = 0;

	n = get_child_rcu(pn, cindex);
	if (!n)
		return -EAGAIN;

	this_cpu_inc(t->stats->gets);

	/* Down to a leaf, or to a node the key does not fit. */
	for (;;) {
		index = get_cindex(key, n);
		if (index >= (1UL << n->bits))
			break;
		if (IS_LEAF(n))
			goto found;
		/* A node that holds a shorter prefix below it is where
		 * backtracking resumes. */
		if (n->slen > n->pos) {
			pn = n;
			cindex = index;
		}
		n = get_child_rcu(n, index);
		if (!n)
			goto backtrace;
	}

	/* Prefix matching, then backtracking. */
	for (;;) {
		cptr = n->tnode;

		/* Nothing below n is shorter than n's own prefix, or the key
		 * leaves n's prefix: try the next shorter one. */
		if (prefix_mismatch(key, n) || n->slen == n->pos)
			goto backtrace;
		if (IS_LEAF(n))
			goto found;

		/* Keep the bits of n: follow child 0. */
		while ((n = rcu_dereference(*cptr)) == nullptr) {
backtrace:
			if (!n)
				this_cpu_inc(t->stats->null_node_hit);
			// Slot 0 has no shorter neighbour in this node, so climb. The index in the parent is
			// recovered from the node's own key, as no path is recorded on the way down.
			while (!cindex) {
				t_key pkey = pn->key;

				if (IS_TRIE(pn))
					return -EAGAIN;
				this_cpu_inc(t->stats->backtrack);
				pn = node_parent_rcu(pn);
				cindex = get_index(pkey, pn);
			}
			/* Clear the lowest set bit: the next shorter prefix. */
			cindex &= cindex - 1;
			// With cindex 6 (binary 110) the slots tried are 4 and then 0, after which the search
			// moves to the parent.
			cptr = &pn->tnode[cindex];
		}
	}

found:
	index = key ^ n->key;
	hlist_for_each_entry_rcu(fa, &n->leaf, fa_list) {
		struct fib_info *fi = fa->fa_info;
		struct fib_nh_common *nhc;
		int nhsel, err;

		// The bits in which the key and the leaf differ must all lie in the suffix: with fa_slen
		// 8, index has to be below 256. Where long has 32 bits, a suffix of 32 cannot be shifted
		// by and matches each key, so the test is skipped.
		if ((BITS_PER_LONG > KEYLENGTH) || (fa->fa_slen < KEYLENGTH)) {
			if (index >= (1UL << fa->fa_slen))
				continue;
		}
		// An alias with dscp 0 takes every flow. Because dscp is sorted downwards, the more
		// specific aliases of a prefix are tried before it.
		if (fa->fa_dscp && fa->fa_dscp != inet_dsfield_to_dscp(flp->flowi4_tos & 0x1C))
			continue;
		if (READ_ONCE(fi->fib_dead))
			continue;
		if (fa->fa_info->fib_scope < flp->flowi4_scope)
			continue;
		fib_alias_accessed(fa);
		err = fib_props[fa->fa_type].error;
		// An error type ends the whole lookup, so it also hides shorter prefixes that would match.
		if (unlikely(err < 0)) {
			this_cpu_inc(t->stats->semantic_match_passed);
			return err;
		}
		if (fi->fib_flags & RTNH_F_DEAD)
			continue;

		if (unlikely(fi->nh)) {
			if (nexthop_is_blackhole(fi->nh)) {
				this_cpu_inc(t->stats->semantic_match_passed);
				return -EINVAL;
			}
			nhc = nexthop_get_nhc_lookup(fi->nh, fib_flags, flp, &nhsel);
			if (nhc)
				goto set_result;
			// When the nexthop object offers nothing usable, the remaining aliases of this leaf
			// are passed over and the search backtracks; a route with its own nexthops continues
			// with the next alias.
			goto miss;
		}

		for (nhsel = 0; nhsel < fi->fib_nhs; nhsel++) {
			nhc = fib_info_nhc(fi, nhsel);
			if (!fib_lookup_good_nhc(nhc, fib_flags, flp))
				continue;
			goto set_result;
		}
		continue;

set_result:
		// Without FIB_LOOKUP_NOREF the caller receives a reference to the record and has to drop
		// it.
		if (!(fib_flags & FIB_LOOKUP_NOREF))
			refcount_inc(&fi->fib_clntref);
		res->prefix = htonl(n->key);
		res->prefixlen = KEYLENGTH - fa->fa_slen;
		res->nh_sel = nhsel;
		res->nhc = nhc;
		res->type = fa->fa_type;
		res->scope = fi->fib_scope;
		res->dscp = fa->fa_dscp;
		res->fi = fi;
		res->table = tb;
		res->fa_head = &n->leaf;
		this_cpu_inc(t->stats->semantic_match_passed);
		return 0;
	}
miss:
	this_cpu_inc(t->stats->semantic_match_miss);
	goto backtrace;
}

int fib_table_delete(struct net *net, struct fib_table *tb, struct fib_config *cfg, struct netlink_ext_ack *extack)
{
	auto *t = (struct trie *)tb->tb_data;
	struct fib_alias *fa, *fa_to_delete;
	struct key_vector *l, *tp;
	u8 plen = cfg->fc_dst_len;
	u8 slen = KEYLENGTH - plen;
	dscp_t dscp;
	u32 key;

	key = ntohl(cfg->fc_dst);
	if (!fib_valid_key_len(key, plen, extack))
		return -EINVAL;

	l = fib_find_node(t, &tp, key);
	if (!l)
		return -ESRCH;
	dscp = cfg->fc_dscp;
	// Priority 0 makes this stop at the first alias of the dscp whatever its priority. It may also
	// return one with a lower dscp, which the loop below rejects.
	fa = fib_find_alias(&l->leaf, slen, dscp, 0, tb->tb_id, false);
	if (!fa)
		return -ESRCH;

	fa_to_delete = nullptr;
	for (; fa; fa = hlist_entry_safe(fa->fa_list.next, struct fib_alias, fa_list)) {
		struct fib_info *fi = fa->fa_info;

		if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_dscp != dscp)
			break;
		// A type, preferred source or protocol of 0 and a scope of RT_SCOPE_NOWHERE act as
		// wildcards; the first alias that fits the rest is deleted.
		if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
		    (cfg->fc_scope == RT_SCOPE_NOWHERE || fa->fa_info->fib_scope == cfg->fc_scope) &&
		    (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
		    (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) &&
		    fib_nh_match(net, cfg, fi, extack) == 0 && fib_metrics_match(cfg, fi)) {
			fa_to_delete = fa;
			break;
		}
	}
	if (!fa_to_delete)
		return -ESRCH;

	fib_notify_alias_delete(net, key, &l->leaf, fa_to_delete, extack);
	rtmsg_fib(RTM_DELROUTE, htonl(key), fa_to_delete, plen, tb->tb_id, &cfg->fc_nlinfo, 0);

	if (!plen)
		tb->tb_num_default--;
	fib_remove_alias(t, tp, l, fa_to_delete);
	if (fa_to_delete->fa_state & FA_S_ACCESSED)
		rt_genid_bump_ipv4(cfg->fc_nlinfo.nl_net);
	fib_release_info(fa_to_delete->fa_info);
	alias_free_mem_rcu(fa_to_delete);
	return 0;
}

} // extern "C"

extern "C" {

/* The first leaf with a key of at least key below *tn; *tn becomes its
 * parent. None at the end of the trie. */
struct key_vector *leaf_walk_rcu(struct key_vector **tn, t_key key)
{
	struct key_vector *pn, *n = *tn;
	unsigned long cindex;

	/* Descend towards key. */
	do {
		pn = n;
		// If key is not above the node's own key, the whole node lies at or after it, and the walk
		// starts with slot 0.
		cindex = (key > pn->key) ? get_index(key, pn) : 0;
		// key lies beyond what pn covers, which happens when a walk resumes at the parent of the
		// previous leaf. The second loop then climbs.
		if (cindex >> pn->bits)
			break;
		n = get_child_rcu(pn, cindex++);
		if (!n)
			break;
		if (IS_LEAF(n) && n->key >= key)
			goto found;
	} while (IS_TNODE(n));

	/* Then forward through the following slots. */
	while (!IS_TRIE(pn)) {
		// This node is used up: go on with the slot after it in the parent. Reaching the trie root
		// ends the walk.
		if (cindex >= (1UL << pn->bits)) {
			t_key pkey = pn->key;

			pn = node_parent_rcu(pn);
			cindex = get_index(pkey, pn) + 1;
			continue;
		}
		n = get_child_rcu(pn, cindex++);
		if (!n)
			continue;
		if (IS_LEAF(n))
			goto found;
		pn = n;
		cindex = 0;
	}
	*tn = pn;
	return nullptr;

found:
	*tn = pn;
	return n;
}

} // extern "C"

/* Walks every leaf from the highest key down, unlinking and freeing the
 * aliases drop() picks (after a grace period) and tidying each tnode on the way back up. Returns the aliases dropped. */
template <typename Drop>
static int trie_walk_drop(struct trie *t, Drop drop)
{
	struct key_vector *pn = t->kv;
	unsigned long cindex = 1;
	struct hlist_node *tmp;
	struct fib_alias *fa;
	int found = 0;

	for (;;) {
		unsigned char slen = 0;
		struct key_vector *n;

		// The root's only slot is visited by starting cindex at 1. A node is resized only after
		// its last slot has been handled, so its shape holds still while its children are walked;
		// resize() returns the parent, where the walk carries on below the finished slot.
		if (!(cindex--)) {
			t_key pkey = pn->key;

			if (IS_TRIE(pn))
				break;
			if (pn->slen > pn->pos)
				update_suffix(pn);
			pn = resize(t, pn);
			cindex = get_index(pkey, pn);
			continue;
		}
		n = get_child(pn, cindex);
		if (!n)
			continue;
		if (IS_TNODE(n)) {
			pn = n;
			cindex = 1UL << n->bits;
			continue;
		}
		hlist_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
			if (!drop(fa, n)) {
				// Suffixes ascend along the list, so the last alias kept gives the leaf its new
				// slen.
				slen = fa->fa_slen;
				continue;
			}
			hlist_del_rcu(&fa->fa_list);
			alias_free_mem_rcu(fa);
			found++;
		}
		n->slen = slen;
		if (hlist_empty(&n->leaf)) {
			put_child_root(pn, n->key, nullptr);
			node_free(n);
		}
	}
	return found;
}

extern "C" {

int fib_table_flush(struct net *net, struct fib_table *tb, bool flush_all)
{
	auto *t = (struct trie *)tb->tb_data;

	// Drops the routes of this table whose record is marked dead and, with flush_all, those of an
	// error type as well. A trie can be shared, so aliases of another table are kept.
	return trie_walk_drop(t, [&](struct fib_alias *fa, struct key_vector *n) {
		struct fib_info *fi = fa->fa_info;

		if (!fi || tb->tb_id != fa->tb_id ||
		    (!(fi->fib_flags & RTNH_F_DEAD) && !(flush_all && fib_props[fa->fa_type].error)))
			return false;
		if (fi->pfsrc_removed)
			rtmsg_fib(RTM_DELROUTE, htonl(n->key), fa, KEYLENGTH - fa->fa_slen, tb->tb_id, nullptr, 0);
		fib_notify_alias_delete(net, n->key, &n->leaf, fa, nullptr);
		fib_release_info(fa->fa_info);
		return true;
	});
}

void fib_table_flush_external(struct fib_table *tb)
{
	auto *t = (struct trie *)tb->tb_data;

	// Removes the aliases of the other table from a trie that two tables shared. Their fa_info is
	// not released, since the copies fib_trie_unmerge() made refer to the same records without
	// taking a reference.
	trie_walk_drop(t, [&](struct fib_alias *fa, struct key_vector *) {
		return tb->tb_id != fa->tb_id;
	});
}

} // extern "C"

/* Writes the routes of one leaf, from where an earlier call stopped. */
static int fn_trie_dump_leaf(struct key_vector *l, struct fib_table *tb, struct sk_buff *skb,
			     struct netlink_callback *cb, struct fib_dump_filter *filter)
{
	unsigned int flags = NLM_F_MULTI;
	__be32 xkey = htonl(l->key);
	int i, s_i, i_fa, s_fa, err;
	struct fib_alias *fa;

	if (filter->filter_set || !filter->dump_exceptions || !filter->dump_routes)
		flags |= NLM_F_DUMP_FILTERED;

	// args[4] is the number of aliases already finished in this leaf, and args[5] how far the dump
	// got within the next one. A nonzero value means its route message has gone out and only
	// exceptions are left.
	s_i = (int)cb->args[4];
	s_fa = (int)cb->args[5];
	i = 0;
	i_fa = 0;
	hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
		struct fib_info *fi = fa->fa_info;

		if (i < s_i)
			goto next;
		i_fa = 0;
		if (tb->tb_id != fa->tb_id)
			goto next;
		if (filter->filter_set) {
			if (filter->rt_type && fa->fa_type != filter->rt_type)
				goto next;
			if (filter->protocol && fi->fib_protocol != filter->protocol)
				goto next;
			if (filter->dev && !fib_info_nh_uses_dev(fi, filter->dev))
				goto next;
		}
		if (filter->dump_routes) {
			if (!s_fa) {
				struct fib_rt_info fri;

				fri.fi = fi;
				fri.tb_id = tb->tb_id;
				fri.dst = xkey;
				fri.dst_len = KEYLENGTH - fa->fa_slen;
				fri.dscp = fa->fa_dscp;
				fri.type = fa->fa_type;
				fri.offload = READ_ONCE(fa->offload);
				fri.trap = READ_ONCE(fa->trap);
				fri.offload_failed = READ_ONCE(fa->offload_failed);
				fri.unused = 0;
				err = fib_dump_info(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE,
						    &fri, flags);
				if (err < 0)
					goto stop;
			}
			i_fa++;
		}
		if (filter->dump_exceptions) {
			err = fib_dump_info_fnhe(skb, cb, tb->tb_id, fi, &i_fa, s_fa, flags);
			if (err < 0)
				goto stop;
		}
		/* Only the alias the last dump stopped in resumes part-way. */
		s_fa = 0;
next:
		i++;
	}
	cb->args[4] = i;
	return (int)skb->len;

stop:
	cb->args[4] = i;
	cb->args[5] = i_fa;
	return err;
}

extern "C" {

int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb,
		   struct fib_dump_filter *filter)
{
	auto *t = (struct trie *)tb->tb_data;
	struct key_vector *l, *tp = t->kv;
	int count = (int)cb->args[2];
	t_key key = (t_key)cb->args[3];

	/* The walk wrapped past the last key in an earlier call. */
	if (count && !key)
		return (int)skb->len;

	// Progress is stored in args[2], the leaves written, and args[3], the next key, so a dump that
	// runs out of room repeats the leaf it stopped in.
	while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
		int err = fn_trie_dump_leaf(l, tb, skb, cb, filter);

		if (err < 0) {
			cb->args[3] = key;
			cb->args[2] = count;
			return err;
		}
		++count;
		key = l->key + 1;
		// Clears args[4] and the later ones, so that the next leaf starts from its first alias.
		memset(&cb->args[4], 0, sizeof(cb->args) - 4 * sizeof(cb->args[0]));
		// After key 0xFFFFFFFF the sum wraps to 0 and the walk would begin anew. The stored key of
		// 0 with a nonzero count tells the next call that the dump is complete.
		if (key < l->key)
			break;
	}
	cb->args[3] = key;
	cb->args[2] = count;
	return (int)skb->len;
}

} // extern "C"

static void __trie_free_rcu(struct rcu_head *head)
{
	struct fib_table *tb = container_of(head, struct fib_table, rcu);
	auto *t = (struct trie *)tb->tb_data;

	// A table that borrows another's trie must leave the counters to the owner.
	if (tb->tb_data == tb->__data)
		free_percpu(t->stats);
	kfree(tb);
}

extern "C" {

void fib_free_table(struct fib_table *tb) { call_rcu(&tb->rcu, __trie_free_rcu); }

// Creates a table. With alias given, it uses the trie embedded in that table and allocates none,
// so alias has to outlive it.
struct fib_table *fib_trie_table(u32 id, struct fib_table *alias)
{
	struct fib_table *tb;
	size_t sz = sizeof(*tb);
	struct trie *t;

	if (!alias)
		sz += sizeof(struct trie);
	tb = (struct fib_table *)kzalloc(sz, GFP_KERNEL);
	if (!tb)
		return nullptr;
	tb->tb_id = id;
	tb->tb_num_default = 0;
	tb->tb_data = alias ? alias->__data : tb->__data;
	if (alias)
		return tb;

	t = (struct trie *)tb->tb_data;
	// Position 32 marks the trie root, and slen 32 ends the climbs of node_push_suffix() and
	// node_pull_suffix() there.
	t->kv[0].pos = KEYLENGTH;
	t->kv[0].slen = KEYLENGTH;
	t->stats = (struct trie_use_stats __percpu *)__alloc_percpu_gfp(sizeof(struct trie_use_stats),
									  alignof(struct trie_use_stats), GFP_KERNEL);
	if (!t->stats) {
		kfree(tb);
		return nullptr;
	}
	return tb;
}

// Gives the local table a trie of its own by copying its aliases out of the shared one, which is
// left unchanged. A table that already owns its trie is returned as it is; null means out of
// memory, with the partial copy freed.
struct fib_table *fib_trie_unmerge(struct fib_table *oldtb)
{
	auto *ot = (struct trie *)oldtb->tb_data;
	struct key_vector *l, *tp = ot->kv;
	struct fib_table *local_tb;
	struct fib_alias *fa;
	struct trie *lt;
	t_key key = 0;

	if (oldtb->tb_data == oldtb->__data)
		return oldtb;

	local_tb = fib_trie_table(RT_TABLE_LOCAL, nullptr);
	if (!local_tb)
		return nullptr;
	lt = (struct trie *)local_tb->tb_data;

	while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
		struct key_vector *local_l = nullptr, *local_tp;

		hlist_for_each_entry(fa, &l->leaf, fa_list) {
			struct fib_alias *new_fa;

			if (local_tb->tb_id != fa->tb_id)
				continue;
			new_fa = (struct fib_alias *)kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL);
			if (!new_fa)
				goto out;
			memcpy(new_fa, fa, sizeof(*fa));
			// The first alias copied finds no leaf and creates it; the second looks it up. From
			// then on local_l and local_tp stay valid, because adding to an existing leaf resizes
			// nothing.
			if (!local_l)
				local_l = fib_find_node(lt, &local_tp, l->key);
			if (fib_insert_alias(lt, local_tp, local_l, new_fa, nullptr, l->key)) {
				kmem_cache_free(fn_alias_kmem, new_fa);
				goto out;
			}
		}
		key = l->key + 1;
		if (key < l->key)
			break;
	}
	return local_tb;
out:
	fib_trie_free(local_tb);
	return nullptr;
}

void fib_trie_init(void)
{
	// SLAB_PANIC makes a failure here fatal, so the caches are used without a check.
	fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(struct fib_alias), 0, SLAB_PANIC | SLAB_ACCOUNT,
					  nullptr);
	trie_leaf_kmem = kmem_cache_create("ip_fib_trie", LEAF_SIZE, 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

} // extern "C"

/* Frees a table that never held a live route, aliases and all, at once
 * after a grace period. */
void fib_trie_free(struct fib_table *tb)
{
	auto *t = (struct trie *)tb->tb_data;

	trie_walk_drop(t, [](struct fib_alias *, struct key_vector *) { return true; });
	fib_free_table(tb);
}

void fib_trie_stats_sum(struct fib_table *tb, struct trie_use_stats *sum)
{
	auto *t = (struct trie *)tb->tb_data;
	unsigned int cpu;

	memset(sum, 0, sizeof(*sum));
	// Goes over possible rather than online CPUs, so the counts of a CPU that went offline are
	// kept. The counters are read while others may be adding, so the sums are a snapshot.
	for_each_possible_cpu(cpu) {
		const struct trie_use_stats *pcpu = per_cpu_ptr(t->stats, cpu);

		sum->gets += pcpu->gets;
		sum->backtrack += pcpu->backtrack;
		sum->semantic_match_passed += pcpu->semantic_match_passed;
		sum->semantic_match_miss += pcpu->semantic_match_miss;
		sum->null_node_hit += pcpu->null_node_hit;
		sum->resize_node_skipped += pcpu->resize_node_skipped;
	}
}

struct key_vector *fib_trie_root(struct fib_table *tb)
{
	auto *t = (struct trie *)tb->tb_data;

	return t->kv;
}

/* Replays one table's reported routes to one listener. */
static int fib_table_notify(struct fib_table *tb, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	auto *t = (struct trie *)tb->tb_data;
	struct key_vector *l, *tp = t->kv;
	t_key key = 0;

	while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
		struct fib_alias *fa;
		int last_slen = -1;

		hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
			struct fib_info *fi = fa->fa_info;
			struct fib_entry_notifier_info info = {};
			int err;

			// Only the first alias of each prefix length is reported, in line with
			// fib_notify_alias_delete(). last_slen is set after the reference is taken, so when a
			// record is on its way out the next alias of that prefix is reported in its place.
			if (!fi || fa->tb_id != tb->tb_id || fa->fa_slen == last_slen)
				continue;
			/* A record on its way out is not handed to anybody. */
			if (!refcount_inc_not_zero(&fi->fib_clntref))
				continue;
			last_slen = fa->fa_slen;
			info.info.extack = extack;
			info.dst = l->key;
			info.dst_len = KEYLENGTH - fa->fa_slen;
			info.fi = fi;
			info.dscp = fa->fa_dscp;
			info.type = fa->fa_type;
			info.tb_id = fa->tb_id;
			err = call_fib4_notifier(nb, FIB_EVENT_ENTRY_REPLACE, &info.info);
			fib_info_put(fi);
			if (err)
				return err;
		}
		key = l->key + 1;
		if (key < l->key)
			break;
	}
	return 0;
}

extern "C" {

int fib_notify(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[h];
		struct fib_table *tb;

		hlist_for_each_entry_rcu(tb, head, tb_hlist) {
			int err = fib_table_notify(tb, nb, extack);

			if (err)
				return err;
		}
	}
	return 0;
}

} // extern "C"

extern "C" {

/* A driver's report of a route's hardware state: stored in the alias
 * that matches it exactly, and announced as the namespace's setting
 * asks. Any context holding no FIB lock: RCU only, single-byte stores,
 * atomic allocation. */
void fib_alias_hw_flags_set(struct net *net, const struct fib_rt_info *fri)
{
	struct fib_alias *fa, *match = nullptr;
	struct sk_buff *skb;
	u8 notify;
	int err;

	rcu_read_lock();
	struct fib_table *tb = fib_get_table(net, fri->tb_id);
	if (!tb)
		goto out;
	{
		auto *t = (struct trie *)tb->tb_data;
		struct key_vector *tp;
		struct key_vector *l = fib_find_node(t, &tp, be32_to_cpu(fri->dst));
		if (!l)
			goto out;
		u8 slen = (u8)(KEYLENGTH - fri->dst_len);
		hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
			if (fa->fa_slen == slen && fa->tb_id == fri->tb_id && fa->fa_dscp == fri->dscp &&
			    fa->fa_info == fri->fi && fa->fa_type == fri->type) {
				match = fa;
				break;
			}
		}
	}
	if (!match)
		goto out;
	// Nothing changed, so neither a store nor a message is needed.
	if (READ_ONCE(match->offload) == fri->offload && READ_ONCE(match->trap) == fri->trap &&
	    READ_ONCE(match->offload_failed) == fri->offload_failed)
		goto out;
	WRITE_ONCE(match->offload, fri->offload);
	WRITE_ONCE(match->trap, fri->trap);
	notify = READ_ONCE(net->ipv4.sysctl_fib_notify_on_flag_change);
	// With the setting at 2 a message is sent only when offload_failed changes; offload and trap
	// have already been stored by then. With 0 the flags are stored silently.
	if (notify == 2 && READ_ONCE(match->offload_failed) == fri->offload_failed)
		goto out;
	WRITE_ONCE(match->offload_failed, fri->offload_failed);
	if (!notify || !net->rtnl)
		goto out;
	skb = nlmsg_new(fib_nlmsg_size(fri->fi), GFP_ATOMIC);
	if (!skb) {
		err = -ENOBUFS;
		goto errout;
	}
	err = fib_dump_info(skb, 0, 0, RTM_NEWROUTE, fri, 0);
	if (err < 0) {
		/* The size estimate was wrong. */
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV4_ROUTE, nullptr, GFP_ATOMIC);
	goto out;
errout:
	// Listeners cannot be given the message, so the error is set on their sockets to tell them
	// that they missed one.
	rtnl_set_sk_err(net, RTNLGRP_IPV4_ROUTE, err);
out:
	rcu_read_unlock();
}

void fib_info_notify_update(struct net *net, struct nl_info *info)
{
	// The mutex keeps writers out, which is why the lists are walked here without the RCU
	// variants.
	ASSERT_RTNL();
	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[h];
		struct fib_table *tb;

		hlist_for_each_entry(tb, head, tb_hlist) {
			auto *t = (struct trie *)tb->tb_data;
			struct key_vector *l, *tp = t->kv;
			t_key key = 0;

			/* Routes whose shared nexthop changed are announced
			 * again, as replacements. */
			while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
				struct fib_alias *fa;

				hlist_for_each_entry(fa, &l->leaf, fa_list) {
					if (fa->tb_id != tb->tb_id || !fa->fa_info->nh_updated)
						continue;
					rtmsg_fib(RTM_NEWROUTE, htonl(l->key), fa, KEYLENGTH - fa->fa_slen, fa->tb_id, info,
						  NLM_F_REPLACE);
				}
				key = l->key + 1;
				if (key < l->key)
					break;
			}
		}
	}
}

} // extern "C"
