/* What the journal's files share among themselves. */
#pragma once

#include <korvu/zov2.h>

struct seq_file;

#define ZOV2_MAX_SLABS 8
#define ZOV2_REVOKE_HASH_SIZE 256

extern struct kmem_cache *zov2_slab[ZOV2_MAX_SLABS];
extern struct proc_dir_entry *proc_zov2_stats;

/* /proc/fs/zov2/<device>/info. */
int zov2_seq_info_show(struct seq_file *m, void *v);

/* Starts "zov2/<device>" and waits until it runs; stops it again. */
int zov2_journal_start_thread(journal_t *journal);
void zov2_journal_stop_thread(journal_t *journal);

/* The handle, journal-head and transaction caches. */
int zov2_journal_init_handle_caches(void);
void zov2_journal_destroy_handle_caches(void);

/* The checkpoint lists under memory pressure. */
int zov2_journal_register_shrinker(journal_t *journal);
void __zov2_journal_clean_checkpoint_list(journal_t *journal);
unsigned long zov2_journal_shrink_checkpoint_list(journal_t *journal, unsigned long *nr_to_scan);

/* Takes a head off its transaction's lists and clears its owner;
 * j_list_lock held. */
void __zov2_journal_unfile_buffer(struct journal_head *jh);

/* Zeroes the fast-commit area's first block; the commit thread, after a
 * full commit that followed fast commits. */
void zov2_fc_wipe_head(journal_t *journal);
