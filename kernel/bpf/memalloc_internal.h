/* The per-processor caches of the BPF memory allocator, shared with its
 * in-kernel tests. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bpf_mem_alloc.h>
#include <korvu/irq_work.h>
#include <korvu/llist.h>
#include <korvu/rcupdate.h>

#define LLIST_NODE_SZ sizeof(struct llist_node)
/* Counts the header for plain objects, so their callers can ask for at most 4088 bytes. */
#define BPF_MEM_ALLOC_SIZE_MAX 4096

struct bpf_mem_cache {
	struct llist_head free_llist;
	long active;
	/* Frees that found active taken; free_cnt leaves them out until free_bulk passes them to tgt. */
	struct llist_head free_llist_extra;
	struct irq_work refill_work;
	struct obj_cgroup *objcg;
	int unit_size;
	int free_cnt;
	/* Objects of 512 bytes get 16, 48 and a batch of (48 - 16) / 4 * 3 = 24. */
	int low_watermark, high_watermark, batch;
	int percpu_size;
	bool draining;
	struct bpf_mem_cache *tgt;
	struct llist_head free_by_rcu;
	/* Set only when a node enters an empty free_by_rcu: later ones go in front, so it stays last
	   and __free_by_rcu can splice the batch without a walk. */
	struct llist_node *free_by_rcu_tail;
	struct llist_head waiting_for_gp;
	struct llist_node *waiting_for_gp_tail;
	struct rcu_head rcu;
	atomic_t call_rcu_in_progress;
	struct llist_head free_llist_extra_rcu;
	struct llist_head free_by_rcu_ttrace;
	struct llist_head waiting_for_gp_ttrace;
	struct rcu_head rcu_ttrace;
	atomic_t call_rcu_ttrace_in_progress;
};

#define NUM_CACHES 11

struct bpf_mem_caches {
	struct bpf_mem_cache cache[NUM_CACHES];
};
