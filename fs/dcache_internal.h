/* Shared between the dentry-cache files; nothing outside fs/ uses it. */
#pragma once

#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/list_bl.h>
#include <korvu/list_lru.h>
#include <korvu/rcupdate.h>
#include <korvu/seqlock.h>
#include <korvu/blkdev.h>

/* A name too long for d_iname. count is the number of dentries whose
 * d_name points here; the head becomes the RCU callback when freeing. */
struct external_name {
	union {
		atomic_t count;
		struct rcu_head head;
	} u;
	unsigned char name[];
};
static_assert(offsetof(struct external_name, name) == 16);

/* The LRU helpers expect exactly these list bits. */
#define D_FLAG_VERIFY(dentry, x) WARN_ON_ONCE(((dentry)->d_flags & (D_LRU_LIST | D_SHRINK_LIST)) != (x))

extern struct kmem_cache *dentry_cache;

struct hlist_bl_head *d_hash(unsigned int hash);
void dentry_count_negative(long delta);
bool dname_external(const struct dentry *dentry);
struct external_name *dentry_external_name(const struct dentry *dentry);
void __d_clear_type_and_inode(struct dentry *dentry);
void d_shrink_add(struct dentry *dentry, struct list_head *list);
void d_in_lookup_init(void);
void free_external_name(struct external_name *name);
long get_nr_dentry(void);
long get_nr_dentry_unused(void);
long get_nr_dentry_negative(void);
const struct dentry_stat_t *dentry_state_snapshot(void);

extern "C" {
bool lock_for_kill(struct dentry *dentry);
struct dentry *__dentry_kill(struct dentry *dentry);
void to_shrink_list(struct dentry *dentry, struct list_head *list);
void dentry_free(struct dentry *dentry);
enum lru_status dentry_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
				   void *arg);
enum lru_status dentry_lru_isolate_shrink(struct list_head *item, struct list_lru_one *lru,
					  spinlock_t *lru_lock, void *arg);
}

/* Start-up of neighbours that may not be built yet. */
extern "C" {
void chrdev_init(void);
}

/* Sequence-lock forms the walks need: a first lockless pass, and a retry
 * holding the lock (seq odd) so that it cannot fail again. */
static inline void read_seqbegin_or_lock(seqlock_t *lock, unsigned int *seq)
{
	if (!(*seq & 1))
		*seq = read_seqbegin(lock);
	else
		spin_lock(&lock->lock);
}

static inline bool need_seqretry(seqlock_t *lock, unsigned int seq) { return !(seq & 1) && read_seqretry(lock, seq); }

static inline void done_seqretry(seqlock_t *lock, unsigned int seq)
{
	if (seq & 1)
		spin_unlock(&lock->lock);
}

/* Makes every older sample of s fail its check, with no write section. */
static inline void write_seqcount_invalidate(seqcount_t *s)
{
	smp_wmb();
	WRITE_ONCE(s->sequence, s->sequence + 2);
}

static inline void raw_write_seqcount_begin(seqcount_t *s) { write_seqcount_begin(s); }
static inline void raw_write_seqcount_end(seqcount_t *s) { write_seqcount_end(s); }

/* Bit-locked hash lists walked under RCU. */
static inline void hlist_bl_add_head_rcu(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
	struct hlist_bl_node *first = hlist_bl_first(h);

	n->next = first;
	if (first)
		first->pprev = &n->next;
	n->pprev = &h->first;
	/* Publishes n with its lock bit kept set: the caller holds the lock. */
	__atomic_store_n(&h->first, (struct hlist_bl_node *)((unsigned long)n | LIST_BL_LOCKMASK), __ATOMIC_RELEASE);
}

static inline struct hlist_bl_node *hlist_bl_first_rcu(struct hlist_bl_head *h)
{
	return (struct hlist_bl_node *)((unsigned long)__atomic_load_n(&h->first, __ATOMIC_ACQUIRE) &
					~LIST_BL_LOCKMASK);
}

#define hlist_bl_for_each_entry_rcu(tpos, pos, head, member)                               \
	for (pos = hlist_bl_first_rcu(head);                                              \
	     pos && ({                                                                     \
		     tpos = hlist_bl_entry(pos, __typeof__(*tpos), member);                  \
		     1;                                                                    \
	     });                                                                           \
	     pos = __atomic_load_n(&(pos)->next, __ATOMIC_ACQUIRE))
