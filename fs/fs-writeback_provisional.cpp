/* Until group write-back contexts: no group has a context of its
 * own (wb_get_create) and no inode is switched to one, so an unmount has
 * no switch to wait for. */
#include <korvu/compiler.h>
#include <korvu/fs_super.h>

extern "C" {

__weak void cgroup_writeback_umount(struct super_block *sb) {}

} // extern "C"
