/* NUMA set-up at start-up: the nodes of memory, of each processor, and
 * the generic initiators. */
#pragma once

extern "C" {
void initmem_init(void);
void init_cpu_to_node(void);
void init_gi_nodes(void);
}
