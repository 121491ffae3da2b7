/* A pool of preallocated objects that any context takes and gives back
 * without blocking: one last-in-first-out list a possible processor, and
 * one more that only NMI context fills when every processor's list is
 * busy. Each object embeds a pcpu_freelist_node. */
#pragma once

#include <korvu/percpu.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

struct pcpu_freelist_node {
	struct pcpu_freelist_node *next;
};

struct pcpu_freelist_head {
	struct pcpu_freelist_node *first;
	raw_spinlock_t lock;
};

struct pcpu_freelist {
	struct pcpu_freelist_head __percpu *freelist;
	struct pcpu_freelist_head extralist;
};

extern "C" {

int pcpu_freelist_init(struct pcpu_freelist *s);
void pcpu_freelist_destroy(struct pcpu_freelist *s);
/* nr_elems objects of elem_size bytes from buf, whose first node is at
 * buf; spread over the possible processors before the pool is seen. */
void pcpu_freelist_populate(struct pcpu_freelist *s, void *buf, u32 elem_size, u32 nr_elems);
/* The __ forms for callers with interrupts already off. */
void __pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node);
void pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node);
struct pcpu_freelist_node *__pcpu_freelist_pop(struct pcpu_freelist *s);
struct pcpu_freelist_node *pcpu_freelist_pop(struct pcpu_freelist *s);

} // extern "C"
