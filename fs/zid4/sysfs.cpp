/*
 * A mounted zid4 in sysfs and proc: /sys/fs/zid4/<device>, a kobject the
 * per-mount record embeds, and /proc/fs/zid4/<device> with its files.
 *
 * The record outlives its kobject: unmount drops the last reference and
 * waits for s_kobj_unregister before freeing, so a reader that still holds
 * an attribute open keeps the record alive. s_error_notify_mutex keeps
 * adding and deleting the kobject apart from error notifications.
 */
#include <korvu/completion.h>
#include <korvu/kobject.h>
#include <korvu/mutex.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>

#include "zid4.h"

void zid4_sb_release(struct kobject *kobj)
{
	struct zid4_sb_info *sbi = container_of(kobj, struct zid4_sb_info, s_kobj);
	complete(&sbi->s_kobj_unregister);
}

int zid4_register_sysfs(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	init_completion(&sbi->s_kobj_unregister);
	int err;
	{
		Guard<struct mutex> g(&sbi->s_error_notify_mutex);
		err = kobject_init_and_add(&sbi->s_kobj, &zid4_sb_ktype, zid4_root, "%s", sb->s_id);
	}
	if (err) {
		kobject_put(&sbi->s_kobj);
		wait_for_completion(&sbi->s_kobj_unregister);
		return err;
	}
	if (zid4_proc_root)
		sbi->s_proc = proc_mkdir(sb->s_id, zid4_proc_root);
	if (sbi->s_proc) {
		proc_create_single_data("options", 0444, sbi->s_proc, zid4_seq_options_show, sb);
		proc_create_single_data("es_shrinker_info", 0444, sbi->s_proc, zid4_seq_es_shrinker_info_show, sbi);
		proc_create_single_data("fc_info", 0444, sbi->s_proc, zid4_fc_info_show, sb);
		/* Until zid4's allocator statistics: its files (mb_groups,
		 * mb_stats and mb_structs_summary) have nothing to show. */
	}
	return 0;
}

void zid4_unregister_sysfs(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (sbi->s_proc)
		remove_proc_subtree(sb->s_id, zid4_proc_root);
	sbi->s_proc = nullptr;
	Guard<struct mutex> g(&sbi->s_error_notify_mutex);
	kobject_del(&sbi->s_kobj);
}

void zid4_unregister_li_request(struct super_block *sb)
{
	Guard<struct mutex> g(&zid4_li_mtx);
	if (!zid4_li_info)
		return;
	Guard<struct mutex> l(&zid4_li_info->li_list_mtx);
	struct zid4_li_request *elr = ZID4_SB(sb)->s_li_request;
	if (elr) {
		list_del(&elr->lr_request);
		ZID4_SB(elr->lr_super)->s_li_request = nullptr;
		kfree(elr);
	}
}
