/* The registry both label options keep of their domains of
 * interpretation: a list in registration order changed under its lock
 * and read under RCU, where a definition whose count reached 0 is
 * invisible. Doi is a record with doi, refcount and list members. */
#pragma once

#include <korvu/errno.h>
#include <korvu/rculist.h>
#include <korvu/refcount.h>
#include <korvu/spinlock.h>

/* Caller holds the list's lock or the RCU read side. */
template <typename Doi> static inline Doi *netlbl_doi_search(struct list_head *head, u32 doi)
{
	Doi *iter;

	list_for_each_entry_rcu(iter, head, list)
		if (iter->doi == doi && refcount_read(&iter->refcount))
			return iter;
	return nullptr;
}

/* Appends the definition, which gets the list's reference; -EEXIST
 * when an active one of that number is listed. */
template <typename Doi> static inline int netlbl_doi_append(struct list_head *head, spinlock_t *lock, Doi *doi_def)
{
	refcount_set(&doi_def->refcount, 1);
	spin_lock(lock);
	if (netlbl_doi_search<Doi>(head, doi_def->doi)) {
		spin_unlock(lock);
		return -EEXIST;
	}
	list_add_tail_rcu(&doi_def->list, head);
	spin_unlock(lock);
	return 0;
}

/* Unlinks the active definition of that number; the caller drops the
 * list's reference. */
template <typename Doi> static inline Doi *netlbl_doi_unlink(struct list_head *head, spinlock_t *lock, u32 doi)
{
	spin_lock(lock);
	Doi *doi_def = netlbl_doi_search<Doi>(head, doi);
	if (doi_def)
		list_del_rcu(&doi_def->list);
	spin_unlock(lock);
	return doi_def;
}

template <typename Doi> static inline Doi *netlbl_doi_getdef(struct list_head *head, u32 doi)
{
	rcu_read_lock();
	Doi *doi_def = netlbl_doi_search<Doi>(head, doi);
	if (doi_def && !refcount_inc_not_zero(&doi_def->refcount))
		doi_def = nullptr;
	rcu_read_unlock();
	return doi_def;
}

/* Calls back for each active definition past the first *skip_cnt; a
 * negative result stops the walk without counting that one. */
template <typename Doi>
static inline int netlbl_doi_walk(struct list_head *head, u32 *skip_cnt, int (*callback)(Doi *doi_def, void *arg),
				  void *cb_arg)
{
	int ret_val = -ENOENT;
	u32 doi_cnt = 0;
	Doi *iter_doi;

	rcu_read_lock();
	list_for_each_entry_rcu(iter_doi, head, list)
	{
		if (!refcount_read(&iter_doi->refcount))
			continue;
		if (doi_cnt++ < *skip_cnt)
			continue;
		ret_val = callback(iter_doi, cb_arg);
		if (ret_val < 0) {
			doi_cnt--;
			break;
		}
	}
	rcu_read_unlock();
	*skip_cnt = doi_cnt;
	return ret_val;
}
