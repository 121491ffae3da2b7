/* The trie's records, shared by the trie and its walks and tests. */
#pragma once

#include <korvu/ip_fib.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>

typedef unsigned int t_key;

struct key_vector {
	t_key key;
	unsigned char pos;
	unsigned char bits;
	unsigned char slen;
	union {
		/* A tnode's 2^bits children. */
		struct key_vector __rcu *tnode[0];
		/* A leaf's aliases. */
		struct hlist_head leaf;
	};
};

struct tnode {
	/* While waiting to be freed, next chains nodes freed together. */
	struct rcu_head rcu;
	t_key empty_children;
	t_key full_children;
	struct key_vector __rcu *parent;
	struct key_vector kv[1];
#define tn_bits kv[0].bits
};

#define KEYLENGTH 32

static inline struct tnode *tn_info(struct key_vector *kv) { return container_of(kv, struct tnode, kv[0]); }
static inline struct key_vector *node_parent_rcu(struct key_vector *n) { return READ_ONCE(tn_info(n)->parent); }
static inline struct key_vector *get_child_rcu(struct key_vector *tn, unsigned long i)
{
	return rcu_dereference(tn->tnode[i]);
}

static inline unsigned long child_length(const struct key_vector *tn) { return (1UL << tn->bits) & ~1UL; }
/* Shifts in 64 bits: a shift by 32 yields 0. */
static inline unsigned long get_cindex(t_key key, const struct key_vector *kv)
{
	return (unsigned long)(key ^ kv->key) >> kv->pos;
}
static inline unsigned long get_index(t_key key, const struct key_vector *kv) { return get_cindex(key, kv); }

/* Bytes of a node with n child slots; a leaf has one. */
#define TNODE_SIZE(n) (offsetof(struct tnode, kv) + offsetof(struct key_vector, tnode) + (n) * sizeof(void *))
#define LEAF_SIZE TNODE_SIZE(1)

#define IS_TRIE(n) ((n)->pos >= KEYLENGTH)
#define IS_TNODE(n) ((n)->bits)
#define IS_LEAF(n) (!(n)->bits)

struct trie_use_stats {
	unsigned int gets;
	unsigned int backtrack;
	unsigned int semantic_match_passed;
	unsigned int semantic_match_miss;
	unsigned int null_node_hit;
	unsigned int resize_node_skipped;
};

struct trie {
	struct key_vector kv[1];
	struct trie_use_stats __percpu *stats;
};

extern unsigned int sysctl_fib_sync_mem;

struct fib_alias *fib_find_alias(struct hlist_head *fah, u8 slen, dscp_t dscp, u32 prio, u32 tb_id, bool find_first);
extern "C" {
struct key_vector *leaf_walk_rcu(struct key_vector **tn, t_key key);
}
void fib_trie_free(struct fib_table *tb);
void fib_trie_stats_sum(struct fib_table *tb, struct trie_use_stats *sum);
struct key_vector *fib_trie_root(struct fib_table *tb);
