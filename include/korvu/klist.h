/* Lists with reference-counted nodes, walkable without holding their lock
 * while nodes come and go.
 *
 * The list holds one reference on each node from the time it is added and
 * an iterator one on the node it stands on. Deleting a node marks it dead
 * and drops the list's reference; the node stays linked (skipped by every
 * other walker) until its last reference goes, so an iterator standing on
 * it can still move on. Adds and puts take the lock without touching the
 * interrupt state: klists are for task context. */
#pragma once

#include <korvu/kref.h>
#include <korvu/list.h>
#include <korvu/spinlock.h>

struct klist_node;

struct klist {
	spinlock_t k_lock; /* the links and the dead marks */
	struct list_head k_list;
	void (*get)(struct klist_node *);
	void (*put)(struct klist_node *);
} __aligned(sizeof(void *));

struct klist_node {
	/* The owning klist with bit 0 as the dead mark; NULL when on no list. */
	void *n_klist;
	struct list_head n_node;
	struct kref n_ref;
};

struct klist_iter {
	struct klist *i_klist;
	struct klist_node *i_cur;
};

#define KLIST_INIT(_name, _get, _put)                                       \
	{                                                                   \
		.k_lock = __SPIN_LOCK_UNLOCKED(_name.k_lock),               \
		.k_list = LIST_HEAD_INIT(_name.k_list), .get = _get, .put = _put \
	}
#define DEFINE_KLIST(_name, _get, _put) struct klist _name = KLIST_INIT(_name, _get, _put)

extern "C" {
void klist_init(struct klist *k, void (*get)(struct klist_node *),
		void (*put)(struct klist_node *));
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
void klist_del(struct klist_node *n);
/* Like klist_del, but returns only once the node has left the list. */
void klist_remove(struct klist_node *n);
bool klist_node_attached(struct klist_node *n);

void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
void klist_iter_exit(struct klist_iter *i);
struct klist_node *klist_prev(struct klist_iter *i);
struct klist_node *klist_next(struct klist_iter *i);
}
