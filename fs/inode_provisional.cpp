/* Stand-ins for the services the dentry and inode caches call before
 * their subsystems exist. Each is a weak definition that the real one
 * replaces when it is built:
 *
 * - Buffers: no inode has buffer heads yet.
 * - File locks and ACLs: no inode carries a lock context or a cached ACL
 *   yet.
 * - Security: no module keeps per-inode state; every hook succeeds.
 * - Special files: opening a block-device node or a FIFO fails with
 *   -ENXIO until the device and pipe code supply their operations.
 * - Start-up of the block-device cache: nothing to set up yet. */
#include <korvu/compiler.h>
#include <korvu/fs.h>

#include "dcache_internal.h"
#include "mount.h"
#include "inode_internal.h"

extern "C" {

extern __weak const struct file_operations def_blk_fops = {.open = no_open};

__weak int inode_has_buffers(struct inode *inode) { return 0; }
__weak int remove_inode_buffers(struct inode *inode) { return 1; }
__weak void locks_free_lock_context(struct inode *inode) {}
__weak void posix_acl_release(struct posix_acl *acl) {}
__weak bool current_is_kswapd(void) { return false; }
__weak int security_inode_alloc(struct inode *inode, gfp_t gfp) { return 0; }
__weak void security_inode_free(struct inode *inode) {}
__weak void security_d_instantiate(struct dentry *dentry, struct inode *inode) {}
__weak void bdev_cache_init(void) {}
}

