/* Stand-ins for services kernfs calls that do not exist yet.
 *
 * Provisional: there are no security modules that label kernfs nodes, no
 * file-change watchers and no poll tables. The security hook framework,
 * the file-notification framework and the poll and select calls replace
 * these definitions. */
#include <korvu/compiler.h>

#include "kernfs-internal.h"

/* No module labels nodes: every node may be created. */
__weak int security_kernfs_init_security(struct kernfs_node *kn_dir, struct kernfs_node *kn)
{
	return 0;
}

/* Nobody can watch files yet, so there is nobody to tell. */
__weak int fsnotify(u32 mask, const void *data, int data_type, struct inode *dir, const char *name,
		    struct inode *inode, u32 cookie)
{
	return 0;
}

/* No caller can pass a poll table yet, so there is no waiter to queue. */
__weak void poll_wait(struct file *filp, wait_queue_head_t *wait_address, struct poll_table_struct *p)
{
}
