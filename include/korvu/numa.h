/* NUMA node numbers. */
#pragma once

#define NODES_SHIFT 10
#define MAX_NUMNODES (1 << NODES_SHIFT)
#define NUMA_NO_NODE (-1)

/* Distances between nodes: to itself, and to any other node by default. */
#define LOCAL_DISTANCE 10
#define REMOTE_DISTANCE 20
