/* Union-find forests; the nodes are embedded by the user. */
#pragma once

struct uf_node {
	struct uf_node *parent; /* a root points to itself */
	unsigned int rank;
};

#define UF_INIT_NODE(node) { .parent = &(node), .rank = 0 }

static inline void uf_node_init(struct uf_node *node)
{
	node->parent = node;
	node->rank = 0;
}

extern "C" {
struct uf_node *uf_find(struct uf_node *node);
void uf_union(struct uf_node *node1, struct uf_node *node2);
}
