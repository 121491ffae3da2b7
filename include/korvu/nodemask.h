/* Sets of NUMA nodes and the system-wide node states.
 *
 * A node mask has one bit per possible node number (MAX_NUMNODES). The node
 * states say which nodes exist, are online, have memory or have processors;
 * the memory set-up fills them at boot and memory hot-plug changes them. */
#pragma once

#include <korvu/bitmap.h>
#include <korvu/find.h>
#include <korvu/kernel.h>
#include <korvu/numa.h>
#include <korvu/types.h>

typedef struct {
	DECLARE_BITMAP(bits, MAX_NUMNODES);
} nodemask_t;

enum node_states {
	N_POSSIBLE,		/* the node could become online some time */
	N_ONLINE,		/* the node is online */
	N_NORMAL_MEMORY,	/* the node has memory below the movable zone */
	N_HIGH_MEMORY = N_NORMAL_MEMORY, /* no high memory on 64-bit */
	N_MEMORY,		/* the node has memory of any kind */
	N_CPU,			/* the node has one or more processors */
	N_GENERIC_INITIATOR,	/* the node has one or more generic initiators */
	NR_NODE_STATES
};

extern "C" {
extern nodemask_t node_states[NR_NODE_STATES];
/* One more than the highest possible node number. */
extern unsigned int nr_node_ids;
/* Number of online nodes, kept with N_ONLINE. */
extern unsigned int nr_online_nodes;
}

#define nodes_addr(src) ((src).bits)

static inline void node_set(int node, nodemask_t &dst) { set_bit(node, dst.bits); }
static inline void node_clear(int node, nodemask_t &dst) { clear_bit(node, dst.bits); }
static inline bool node_isset(int node, const nodemask_t &src) { return test_bit(node, src.bits); }
static inline bool node_test_and_set(int node, nodemask_t &dst) { return test_and_set_bit(node, dst.bits); }
static inline void nodes_clear(nodemask_t &dst) { bitmap_zero(dst.bits, MAX_NUMNODES); }
static inline void nodes_setall(nodemask_t &dst) { bitmap_fill(dst.bits, MAX_NUMNODES); }
static inline bool nodes_empty(const nodemask_t &src) { return bitmap_empty(src.bits, MAX_NUMNODES); }
static inline unsigned int nodes_weight(const nodemask_t &src) { return bitmap_weight(src.bits, MAX_NUMNODES); }
static inline void nodes_or(nodemask_t &dst, const nodemask_t &a, const nodemask_t &b)
{
	bitmap_or(dst.bits, a.bits, b.bits, MAX_NUMNODES);
}
static inline void nodes_and(nodemask_t &dst, const nodemask_t &a, const nodemask_t &b)
{
	bitmap_and(dst.bits, a.bits, b.bits, MAX_NUMNODES);
}
/* The node that node stands for when old's nodes are renumbered to new's:
 * the k-th node of old is the (k mod weight of new)-th of new. */
static inline int node_remap(int node, const nodemask_t &old, const nodemask_t &new_nodes)
{
	return bitmap_bitremap(node, old.bits, new_nodes.bits, MAX_NUMNODES);
}
static inline bool nodes_intersects(const nodemask_t &a, const nodemask_t &b)
{
	return bitmap_intersects(a.bits, b.bits, MAX_NUMNODES);
}
/* Whether every node of a is in b. */
static inline bool nodes_subset(const nodemask_t &a, const nodemask_t &b)
{
	return bitmap_subset(a.bits, b.bits, MAX_NUMNODES);
}

static inline int first_node(const nodemask_t &src)
{
	return (int)min_t(unsigned long, MAX_NUMNODES, find_first_bit(src.bits, MAX_NUMNODES));
}

static inline int next_node(int n, const nodemask_t &src)
{
	return (int)min_t(unsigned long, MAX_NUMNODES, find_next_bit(src.bits, MAX_NUMNODES, n + 1));
}

static inline int last_node(const nodemask_t &src)
{
	unsigned long n = find_last_bit(src.bits, MAX_NUMNODES);

	return n >= MAX_NUMNODES ? MAX_NUMNODES : (int)n;
}

#define for_each_node_mask(node, mask) \
	for ((node) = first_node(mask); (node) < MAX_NUMNODES; (node) = next_node((node), (mask)))

static inline bool node_state(int node, enum node_states state)
{
	return node_isset(node, node_states[state]);
}

static inline void node_set_state(int node, enum node_states state)
{
	if (state == N_ONLINE && !node_isset(node, node_states[N_ONLINE]))
		nr_online_nodes++;
	node_set(node, node_states[state]);
}

static inline void node_clear_state(int node, enum node_states state)
{
	if (state == N_ONLINE && node_isset(node, node_states[N_ONLINE]))
		nr_online_nodes--;
	node_clear(node, node_states[state]);
}

static inline int num_node_state(enum node_states state) { return (int)nodes_weight(node_states[state]); }

#define for_each_node_state(node, state) for_each_node_mask((node), node_states[state])
#define first_online_node first_node(node_states[N_ONLINE])
#define first_memory_node first_node(node_states[N_MEMORY])
#define node_online(node) node_state((node), N_ONLINE)
#define node_possible(node) node_state((node), N_POSSIBLE)
#define node_set_online(node) node_set_state((node), N_ONLINE)
#define node_set_offline(node) node_clear_state((node), N_ONLINE)
#define for_each_node(node) for_each_node_state(node, N_POSSIBLE)
#define for_each_online_node(node) for_each_node_state(node, N_ONLINE)
#define num_online_nodes() num_node_state(N_ONLINE)
#define num_possible_nodes() num_node_state(N_POSSIBLE)

static inline bool node_valid(int nid) { return nid >= 0 && nid < MAX_NUMNODES; }
