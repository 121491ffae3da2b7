/* Emptying the caches on request. */
#pragma once

#include <korvu/types.h>
#include <korvu/swap.h>

struct ctl_table;
struct super_block;

extern "C" {
/* The last value written to /proc/sys/vm/drop_caches. */
extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *length,
			       loff_t *ppos);
/* Drops the clean, unused page cache of sb's inodes. */
void drop_pagecache_sb(struct super_block *sb, void *unused);
}

/* The "vm" entry: integers 1 to 4, write-only for its owner. */
extern const struct ctl_table drop_caches_table[1];
