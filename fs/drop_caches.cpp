// /proc/sys/vm/drop_caches: empties the clean page cache and the
// reclaimable object caches on request.
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>
#include <korvu/swap.h>
#include <korvu/sysctl.h>
#include <korvu/vmstat.h>


#include "drop_caches.h"

extern "C" {

int sysctl_drop_caches;

void drop_pagecache_sb(struct super_block *sb, void *unused)
{
	struct inode *inode, *toput_inode = nullptr;

	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		/* An inode being set up or torn down must not be pinned; an
		 * empty mapping has nothing to drop, unless the walk must yield
		 * and needs a pinned place to resume from. */
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
		    (mapping_empty(inode->i_mapping) && !need_resched())) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);

		invalidate_mapping_pages(inode->i_mapping, 0, -1);
		/* The previous inode goes only now: holding the current one
		 * keeps its place in the list while the lock is dropped. */
		iput(toput_inode);
		toput_inode = inode;

		cond_resched();
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	iput(toput_inode);
}

int drop_caches_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *length,
			       loff_t *ppos)
{
	/* Once a write with bit 2 was seen, later writes are silent. */
	static int stfu;
	int ret;

	ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (ret)
		return ret;
	if (write) {
		if (sysctl_drop_caches & 1) {
			lru_add_drain_all();
			iterate_supers(drop_pagecache_sb, nullptr);
			count_vm_event(DROP_PAGECACHE);
		}
		if (sysctl_drop_caches & 2) {
			drop_slab();
			count_vm_event(DROP_SLAB);
		}
		if (!stfu)
			pr_info("%s (%d): drop_caches: %d\n", current->comm, task_pid_nr(current), sysctl_drop_caches);
		stfu |= sysctl_drop_caches & 4;
	}
	return 0;
}

} // extern "C"

const struct ctl_table drop_caches_table[1] = {
	{
		.procname = "drop_caches",
		.data = &sysctl_drop_caches,
		.maxlen = sizeof(int),
		.mode = 0200,
		.proc_handler = drop_caches_sysctl_handler,
		.extra1 = SYSCTL_ONE,
		.extra2 = (void *)&sysctl_vals[4],
	},
};

static int __init init_vm_drop_caches_sysctls(void)
{
	register_sysctl_sz("vm", drop_caches_table, ARRAY_SIZE(drop_caches_table));
	return 0;
}
fs_initcall(init_vm_drop_caches_sysctls);
