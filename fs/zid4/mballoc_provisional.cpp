/* Until zid4's online discard and trim: freed extents handed to the
 * discard list are released without issuing discards to the device. */
#include <korvu/slab.h>

#include "mballoc.h"

void zid4_discard_work(struct work_struct *work)
{
	struct zid4_sb_info *sbi = container_of(work, struct zid4_sb_info, s_discard_work);
	LIST_HEAD(freed);
	spin_lock(&sbi->s_md_lock);
	list_splice_init(&sbi->s_discard_list, &freed);
	spin_unlock(&sbi->s_md_lock);
	struct zid4_free_data *fd, *next;
	list_for_each_entry_safe(fd, next, &freed, efd_list) {
		list_del(&fd->efd_list);
		kmem_cache_free(zid4_free_data_cachep, fd);
	}
}
