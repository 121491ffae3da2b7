/*
 * Reserved clusters of delayed allocation on file systems whose clusters
 * hold more than one block. A cluster reserved for its delayed blocks may
 * later hold allocated blocks too: its reservation was then consumed by
 * the allocation, and the cluster is remembered as pending so that
 * removing its remaining delayed blocks gives nothing back for it. The
 * counting below finds how many reservations a removal from the extent
 * status tree frees: whole delayed clusters in the range, less the edge
 * clusters still holding delayed blocks outside it, less pending ones.
 * Everything here runs under the inode's i_es_lock.
 */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/rbtree.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>

#include "zid4.h"

static struct kmem_cache *zid4_pending_cachep;

int zid4_init_pending(void)
{
	zid4_pending_cachep = kmem_cache_create("pending_reservation", sizeof(struct pending_reservation), 8,
						SLAB_RECLAIM_ACCOUNT, nullptr);
	return zid4_pending_cachep ? 0 : -ENOMEM;
}

void zid4_exit_pending(void)
{
	kmem_cache_destroy(zid4_pending_cachep);
	zid4_pending_cachep = nullptr;
}

void zid4_init_pending_tree(struct zid4_pending_tree *tree) { tree->root = RB_ROOT; }

static struct pending_reservation *pr_of(struct rb_node *node)
{
	return node ? rb_entry(node, struct pending_reservation, rb_node) : nullptr;
}

static struct extent_status *es_node(struct rb_node *node)
{
	return node ? rb_entry(node, struct extent_status, rb_node) : nullptr;
}

/* The record of lclu, else the nearest one the descent ended at. */
static struct pending_reservation *__pr_tree_search(struct rb_root *root, zid4_lblk_t lclu)
{
	struct rb_node *node = root->rb_node;
	struct pending_reservation *pr = nullptr;
	while (node) {
		pr = pr_of(node);
		if (lclu < pr->lclu)
			node = node->rb_left;
		else if (lclu > pr->lclu)
			node = node->rb_right;
		else
			return pr;
	}
	if (pr && lclu < pr->lclu)
		return pr;
	if (pr && lclu > pr->lclu)
		return pr_of(rb_next(&pr->rb_node));
	return nullptr;
}

static struct pending_reservation *__get_pending(struct inode *inode, zid4_lblk_t lclu)
{
	struct pending_reservation *pr = __pr_tree_search(&ZID4_I(inode)->i_pending_tree.root, lclu);
	return pr && pr->lclu == lclu ? pr : nullptr;
}

int __insert_pending(struct inode *inode, zid4_lblk_t lblk, struct pending_reservation **prealloc)
{
	struct zid4_pending_tree *tree = &ZID4_I(inode)->i_pending_tree;
	const zid4_lblk_t lclu = lblk >> ZID4_SB(inode->i_sb)->s_cluster_bits;
	struct rb_node **p = &tree->root.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct pending_reservation *pr = pr_of(parent);
		if (lclu < pr->lclu)
			p = &(*p)->rb_left;
		else if (lclu > pr->lclu)
			p = &(*p)->rb_right;
		else
			return 0; /* already pending: the spare stays the caller's */
	}
	struct pending_reservation *pr;
	if (prealloc && *prealloc) {
		pr = *prealloc;
		*prealloc = nullptr;
	} else {
		pr = (struct pending_reservation *)kmem_cache_alloc(zid4_pending_cachep, GFP_ATOMIC);
		if (!pr)
			return -ENOMEM;
	}
	pr->lclu = lclu;
	rb_link_node(&pr->rb_node, parent, p);
	rb_insert_color(&pr->rb_node, &tree->root);
	return 1;
}

void __remove_pending(struct inode *inode, zid4_lblk_t lblk)
{
	struct pending_reservation *pr = __get_pending(inode, lblk >> ZID4_SB(inode->i_sb)->s_cluster_bits);
	if (!pr)
		return;
	rb_erase(&pr->rb_node, &ZID4_I(inode)->i_pending_tree.root);
	kmem_cache_free(zid4_pending_cachep, pr);
}

void zid4_remove_pending(struct inode *inode, zid4_lblk_t lblk)
{
	Guard<rwlock_t, Write> g(&ZID4_I(inode)->i_es_lock);
	__remove_pending(inode, lblk);
}

bool zid4_is_pending(struct inode *inode, zid4_lblk_t lblk)
{
	Guard<rwlock_t, Read> g(&ZID4_I(inode)->i_es_lock);
	return __get_pending(inode, lblk >> ZID4_SB(inode->i_sb)->s_cluster_bits) != nullptr;
}

/* Whether a delayed record overlaps [lblk, end]; i_es_lock held. */
static bool delayed_in(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t end)
{
	struct extent_status *es = zid4_es_tree_search(&ZID4_I(inode)->i_es_tree.root, lblk);
	for (; es && es->es_lblk <= end; es = es_node(rb_next(&es->rb_node)))
		if (zid4_es_is_delayed(es))
			return true;
	return false;
}

int __revise_pending(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len, struct pending_reservation **prealloc)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	if (len == 0)
		return 0;
	const zid4_lblk_t mask = sbi->s_cluster_ratio - 1;
	const zid4_lblk_t end = lblk + len - 1;
	const zid4_lblk_t first = lblk & ~mask, last = end | mask;
	int ret = 0, added = 0;
	/* Only blocks outside the range decide: the new record itself may
	 * not have been cached. */
	if ((lblk >> sbi->s_cluster_bits) == (end >> sbi->s_cluster_bits)) {
		if (first != lblk && delayed_in(inode, first, lblk - 1)) {
			ret = __insert_pending(inode, first, prealloc);
		} else if (last != end && delayed_in(inode, end + 1, last)) {
			ret = __insert_pending(inode, last, prealloc);
		} else {
			__remove_pending(inode, last);
		}
		return ret;
	}
	if (first != lblk && delayed_in(inode, first, lblk - 1)) {
		ret = __insert_pending(inode, first, prealloc);
		if (ret < 0)
			return ret;
		added += ret;
	} else {
		__remove_pending(inode, first);
	}
	if (last != end && delayed_in(inode, end + 1, last)) {
		ret = __insert_pending(inode, last, prealloc);
		if (ret < 0)
			return ret;
		added += ret;
	} else {
		__remove_pending(inode, last);
	}
	return added;
}

void init_rsvd(struct inode *inode, zid4_lblk_t lblk, struct extent_status *es, struct rsvd_count *rc)
{
	rc->ndelayed = 0;
	if (ZID4_SB(inode->i_sb)->s_cluster_ratio <= 1)
		return;
	rc->first_do_lblk_found = false;
	rc->left_es = lblk > es->es_lblk ? es : es_node(rb_prev(&es->rb_node));
	rc->partial = false;
}

void count_rsvd(struct inode *inode, zid4_lblk_t lblk, long len, struct extent_status *es, struct rsvd_count *rc)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	if (!zid4_es_is_delayed(es))
		return;
	WARN_ON(len <= 0);
	if (sbi->s_cluster_ratio == 1) {
		rc->ndelayed += (int)len;
		return;
	}
	const zid4_lblk_t mask = sbi->s_cluster_ratio - 1;
	const unsigned int bits = sbi->s_cluster_bits;
	zid4_lblk_t i = max(lblk, es->es_lblk);
	const zid4_lblk_t end = min((zid4_lblk_t)(lblk + len - 1), zid4_es_end(es));
	if (!rc->first_do_lblk_found) {
		rc->first_do_lblk = i;
		rc->first_do_lblk_found = true;
	}
	rc->last_do_lblk = end;
	/* A run ended partway into a cluster the next run does not share. */
	if (rc->partial && rc->lclu != (i >> bits)) {
		rc->ndelayed++;
		rc->partial = false;
	}
	/* The rest of a cluster entered partway. */
	if ((i & mask) && end >= (i | mask)) {
		rc->ndelayed++;
		rc->partial = false;
		i = (i | mask) + 1;
	}
	/* Whole clusters. */
	if (i + mask <= end) {
		const zid4_lblk_t nclu = (end - i + 1) >> bits;
		rc->ndelayed += (int)nclu;
		i += nclu << bits;
	}
	if (!rc->partial && i <= end) {
		rc->partial = true;
		rc->lclu = i >> bits;
	}
}

unsigned int get_rsvd(struct inode *inode, zid4_lblk_t end, struct extent_status *right_es, struct rsvd_count *rc)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	if (sbi->s_cluster_ratio == 1)
		return (unsigned int)rc->ndelayed;
	if (rc->partial)
		rc->ndelayed++;
	if (rc->ndelayed == 0)
		return 0;
	const zid4_lblk_t mask = sbi->s_cluster_ratio - 1;
	const unsigned int bits = sbi->s_cluster_bits;
	zid4_lblk_t first_lclu = rc->first_do_lblk >> bits;
	zid4_lblk_t last_lclu = rc->last_do_lblk >> bits;
	bool left_delonly = false, right_delonly = false;

	/* Edge clusters keeping delayed blocks outside the range keep their
	 * reservation. */
	for (struct extent_status *es = rc->left_es; es && zid4_es_end(es) >= (rc->first_do_lblk & ~mask);
	     es = es_node(rb_prev(&es->rb_node))) {
		if (zid4_es_is_delayed(es)) {
			rc->ndelayed--;
			left_delonly = true;
			break;
		}
	}
	if (right_es && (!left_delonly || first_lclu != last_lclu)) {
		struct extent_status *es = end < zid4_es_end(right_es) ? right_es : es_node(rb_next(&right_es->rb_node));
		for (; es && es->es_lblk <= (rc->last_do_lblk | mask); es = es_node(rb_next(&es->rb_node))) {
			if (zid4_es_is_delayed(es)) {
				rc->ndelayed--;
				right_delonly = true;
				break;
			}
		}
	}
	/* Clusters whose reservation an allocation already consumed. */
	bool search = false;
	if (first_lclu == last_lclu) {
		search = !left_delonly && !right_delonly;
	} else {
		if (left_delonly)
			first_lclu++;
		if (right_delonly)
			last_lclu--;
		search = first_lclu <= last_lclu;
	}
	if (search) {
		struct rb_root *root = &ZID4_I(inode)->i_pending_tree.root;
		struct pending_reservation *pr = __pr_tree_search(root, first_lclu);
		while (pr && pr->lclu <= last_lclu) {
			rc->ndelayed--;
			struct pending_reservation *next = pr_of(rb_next(&pr->rb_node));
			rb_erase(&pr->rb_node, root);
			kmem_cache_free(zid4_pending_cachep, pr);
			pr = next;
		}
	}
	return (unsigned int)rc->ndelayed;
}

struct pending_reservation *zid4_alloc_pending_spare(void)
{
	return (struct pending_reservation *)kmem_cache_zalloc(zid4_pending_cachep, GFP_KERNEL | __GFP_NOFAIL);
}

void zid4_free_pending_spare(struct pending_reservation *pr)
{
	if (pr)
		kmem_cache_free(zid4_pending_cachep, pr);
}
