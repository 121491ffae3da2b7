/* The vector matrix's records, for the matrix and its tests. */
#pragma once

#include <korvu/irq.h>
#include <korvu/percpu.h>

/* One CPU's vectors. */
struct cpumap {
	unsigned int available;		/* free for ordinary allocation */
	unsigned int allocated;		/* in use, ordinary and managed */
	unsigned int managed;		/* reserved for managed interrupts */
	unsigned int managed_allocated; /* reserved and in use */
	bool initialized;		/* available was computed once */
	bool online;
	unsigned long *managed_map;
	unsigned long alloc_map[];
};

/*
 * The matrix has no lock of its own: callers hold the vector lock with
 * interrupts off. Invariants: a vector in use on a CPU is set in its
 * alloc_map; a managed vector is in managed_map from reservation to
 * removal and in alloc_map too while allocated; system vectors are never
 * allocated; available counts ordinary capacity only.
 */
struct irq_matrix {
	unsigned int matrix_bits;
	unsigned int alloc_start;
	unsigned int alloc_end;
	unsigned int alloc_size;
	unsigned int global_available; /* sum of available over online CPUs */
	unsigned int global_reserved;
	unsigned int systembits_inalloc;
	unsigned int total_allocated;
	unsigned int online_maps;
	struct cpumap __percpu *maps;
	unsigned long *system_map;
	unsigned long scratch_map[]; /* followed by system_map's storage */
};
