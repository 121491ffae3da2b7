/* Until buffer heads: no file system here keeps buffers on its mappings, so
 * an inode has none to sync or drop, and private data of a folio without a
 * release operation cannot be freed. */
#include <korvu/buffer_head.h>
#include <korvu/compiler.h>

extern "C" {

__weak int inode_has_buffers(struct inode *inode) { return 0; }

__weak int remove_inode_buffers(struct inode *inode) { return 1; }

__weak int sync_mapping_buffers(struct address_space *mapping) { return 0; }

} // extern "C"
