/* The label cache CIPSO and CALIPSO share: received options mapped to the
 * label a security module prepared for them, in 128 buckets of at most a
 * tunable number of entries. A hit counts activity and moves an entry
 * past its predecessor once it leads by more than 10; a full bucket loses
 * its last entry. Bucket locks are taken with bottom halves disabled and
 * every allocation is non-sleeping, as packets are labelled here. */
#pragma once

#include <korvu/errno.h>
#include <korvu/jhash.h>
#include <korvu/list.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>

#define NETLBL_CACHE_BUCKETBITS 7
#define NETLBL_CACHE_BUCKETS (1 << NETLBL_CACHE_BUCKETBITS)
#define NETLBL_CACHE_REORDERLIMIT 10

template <typename Entry> static inline void netlbl_cache_entry_free(Entry *entry)
{
	if (entry->hvk_data && refcount_dec_and_test(&entry->hvk_data->refcount))
		netlbl_secattr_cache_free(entry->hvk_data);
	kfree(entry->key);
	kfree(entry);
}

template <typename Bkt> static inline int netlbl_cache_table_init(Bkt **table)
{
	if (*table)
		return 0;
	Bkt *t = (Bkt *)kcalloc(NETLBL_CACHE_BUCKETS, sizeof(Bkt), GFP_KERNEL);
	if (!t)
		return -ENOMEM;
	for (int i = 0; i < NETLBL_CACHE_BUCKETS; i++) {
		spin_lock_init(&t[i].lock);
		t[i].size = 0;
		INIT_LIST_HEAD(&t[i].list);
	}
	*table = t;
	return 0;
}

template <typename Bkt, typename Entry> static inline void netlbl_cache_table_invalidate(Bkt *table)
{
	if (!table)
		return;
	for (int i = 0; i < NETLBL_CACHE_BUCKETS; i++) {
		Entry *entry, *tmp;

		spin_lock_bh(&table[i].lock);
		list_for_each_entry_safe(entry, tmp, &table[i].list, list) {
			list_del(&entry->list);
			netlbl_cache_entry_free(entry);
		}
		table[i].size = 0;
		spin_unlock_bh(&table[i].lock);
	}
}

/* Looks a key up; on a hit the label takes a reference to the prepared
 * data and the protocol's type. -ENOENT otherwise. */
template <typename Bkt, typename Entry>
static inline int netlbl_cache_table_check(Bkt *table, bool enabled, const unsigned char *key, u32 key_len,
					   struct netlbl_hvk_secattr *secattr, u32 type)
{
	if (!enabled || !table)
		return -ENOENT;
	const u32 hash = jhash(key, key_len, 0);
	Bkt *bkt = &table[hash & (NETLBL_CACHE_BUCKETS - 1)];
	Entry *entry, *prev_entry = nullptr;

	spin_lock_bh(&bkt->lock);
	list_for_each_entry(entry, &bkt->list, list) {
		if (entry->hash == hash && entry->key_len == key_len && !memcmp(entry->key, key, key_len)) {
			entry->activity += 1;
			refcount_inc(&entry->hvk_data->refcount);
			secattr->cache = entry->hvk_data;
			secattr->flags |= NLBL_SECATTR_F_CACHE;
			secattr->type = type;
			if (prev_entry) {
				if (prev_entry->activity > 0)
					prev_entry->activity -= 1;
				if (entry->activity > prev_entry->activity &&
				    entry->activity - prev_entry->activity > NETLBL_CACHE_REORDERLIMIT) {
					list_del(&entry->list);
					list_add_tail(&entry->list, &prev_entry->list);
				}
			}
			spin_unlock_bh(&bkt->lock);
			return 0;
		}
		prev_entry = entry;
	}
	spin_unlock_bh(&bkt->lock);
	return -ENOENT;
}

/* Adds a key with the label's prepared data at the head of its bucket. */
template <typename Bkt, typename Entry>
static inline int netlbl_cache_table_add(Bkt *table, bool enabled, int bucketsize, const unsigned char *key,
					 u32 key_len, const struct netlbl_hvk_secattr *secattr)
{
	if (!enabled || bucketsize <= 0 || !table)
		return 0;
	Entry *entry = (Entry *)kzalloc(sizeof(Entry), GFP_ATOMIC);
	if (!entry)
		return -ENOMEM;
	entry->key = (unsigned char *)kmemdup(key, key_len, GFP_ATOMIC);
	if (!entry->key) {
		kfree(entry);
		return -ENOMEM;
	}
	entry->key_len = key_len;
	entry->hash = jhash(key, key_len, 0);
	refcount_inc(&secattr->cache->refcount);
	entry->hvk_data = secattr->cache;

	Entry *old_entry = nullptr;
	Bkt *bkt = &table[entry->hash & (NETLBL_CACHE_BUCKETS - 1)];
	spin_lock_bh(&bkt->lock);
	if (bkt->size < (u32)bucketsize) {
		list_add(&entry->list, &bkt->list);
		bkt->size += 1;
	} else {
		old_entry = list_entry(bkt->list.prev, Entry, list);
		list_del(&old_entry->list);
		list_add(&entry->list, &bkt->list);
	}
	spin_unlock_bh(&bkt->lock);
	if (old_entry)
		netlbl_cache_entry_free(old_entry);
	return 0;
}
