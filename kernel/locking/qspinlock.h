/* The queued spin lock's waiter queue: what the slow path and its tests
 * share. */
#pragma once

#include <arch/spinlock_types.h>
#include <korvu/compiler.h>

#include "locking.h"

/* A waiter's node: the successor links itself into next; locked turns 1
 * when this waiter becomes the head of the queue. count is used in a
 * processor's first node only: the nodes in use on that processor. */
struct mcs_spinlock {
	struct mcs_spinlock *next;
	int locked;
	int count;
};

/* Room for the para-virtual variant's fields after the node. */
struct qnode {
	struct mcs_spinlock mcs;
	long reserved[2];
};

enum vcpu_state : u8 {
	vcpu_running = 0,
	vcpu_halted = 1, /* only for waiters behind the head */
	vcpu_hashed = 2, /* the queue head halted with its lock in the hash */
};

/* The para-virtual view of a queue node: the waiter's CPU, to be kicked,
 * and whether it runs. */
struct pv_node {
	struct mcs_spinlock mcs;
	int cpu;
	u8 state;
};
static_assert(sizeof(struct pv_node) <= sizeof(struct qnode));

/* One node per context that can nest on a processor: task, soft
 * interrupt, hard interrupt, NMI. */
#define MAX_NODES 4

/* Rounds the hand-over wait re-reads a word of exactly 0x100. */
#define _Q_PENDING_LOOPS 512

static __always_inline u32 encode_tail(int cpu, int idx)
{
	return ((u32)(cpu + 1) << _Q_TAIL_CPU_OFFSET) | ((u32)idx << _Q_TAIL_IDX_OFFSET);
}

static __always_inline int tail_cpu(u32 tail) { return (int)(tail >> _Q_TAIL_CPU_OFFSET) - 1; }
static __always_inline int tail_idx(u32 tail) { return (tail & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET; }

extern "C" {
/* The first of a processor's nodes. */
struct qnode *qnodes_of(int cpu);
}
