/* Until memory cgroups: no inode is written back on behalf of a group,
 * so an unmount has no group write-back to wait for. */
#include <korvu/compiler.h>
#include <korvu/fs_super.h>

extern "C" {

__weak void cgroup_writeback_umount(struct super_block *sb) {}

} // extern "C"
