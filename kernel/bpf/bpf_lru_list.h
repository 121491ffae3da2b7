/* An approximate least-recently-used list of preallocated nodes, for the
 * LRU hash maps: active, inactive and free lists with a reference bit
 * that lookups set, either one list for the whole map with a small cache
 * of free and handed-out nodes per processor (the common LRU), or one
 * independent list per processor. The owner embeds a bpf_lru_node in
 * each element and unlinks an element when asked, so that its node can
 * be reused. */
#pragma once

#include <korvu/list.h>
#include <korvu/percpu.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

enum bpf_lru_list_type {
	BPF_LRU_LIST_T_ACTIVE,
	BPF_LRU_LIST_T_INACTIVE,
	BPF_LRU_LIST_T_FREE,
	BPF_LRU_LOCAL_LIST_T_FREE,
	BPF_LRU_LOCAL_LIST_T_PENDING,
};

#define NR_BPF_LRU_LIST_T (BPF_LRU_LIST_T_FREE + 1)
#define NR_BPF_LRU_LIST_COUNT (BPF_LRU_LIST_T_INACTIVE + 1)
#define NR_BPF_LRU_LOCAL_LIST_T (BPF_LRU_LOCAL_LIST_T_PENDING - BPF_LRU_LOCAL_LIST_T_FREE + 1)

struct bpf_lru_node {
	struct list_head list;
	u16 cpu;
	u8 type;
	u8 ref;
};

struct bpf_lru_list {
	struct list_head lists[NR_BPF_LRU_LIST_T];
	unsigned int counts[NR_BPF_LRU_LIST_COUNT];
	/* Where the next inactive rotation starts. */
	struct list_head *next_inactive_rotation;
	raw_spinlock_t lock; /* the lists, counts and cursor */
} __aligned(64);

struct bpf_lru_locallist {
	struct list_head lists[NR_BPF_LRU_LOCAL_LIST_T];
	u16 next_steal;
	raw_spinlock_t lock; /* both lists */
};

struct bpf_common_lru {
	struct bpf_lru_list lru_list;
	struct bpf_lru_locallist __percpu *local_list;
};

/* Asks the owner to unlink the node's element from its table: true when
 * it did. Called with list locks held; may take the owner's own locks. */
typedef bool (*del_from_htab_func)(void *arg, struct bpf_lru_node *node);

struct bpf_lru {
	union {
		struct bpf_common_lru common_lru;
		struct bpf_lru_list __percpu *percpu_lru;
	};
	del_from_htab_func del_from_htab;
	void *del_arg;
	unsigned int hash_offset;
	unsigned int target_free;
	unsigned int nr_scans;
	bool percpu;
};

/* Marks a node used; written only when it changes. */
static inline void bpf_lru_node_set_ref(struct bpf_lru_node *node)
{
	if (!READ_ONCE(node->ref))
		WRITE_ONCE(node->ref, 1);
}

extern "C" {

int bpf_lru_init(struct bpf_lru *lru, bool percpu, u32 hash_offset, del_from_htab_func del_from_htab, void *delete_arg);
void bpf_lru_populate(struct bpf_lru *lru, void *buf, u32 node_offset, u32 elem_size, u32 nr_elems);
void bpf_lru_destroy(struct bpf_lru *lru);
/* A free node for an element of the given hash (stamped into it), or
 * NULL when none can be freed. */
struct bpf_lru_node *bpf_lru_pop_free(struct bpf_lru *lru, u32 hash);
/* Gives back the node of an element its owner unlinked. */
void bpf_lru_push_free(struct bpf_lru *lru, struct bpf_lru_node *node);

} // extern "C"
