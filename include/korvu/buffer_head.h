/* Buffer heads: the block-sized pieces of a folio that a file system
 * tracks itself, and the buffers an inode keeps on its mapping. */
#pragma once

#include <korvu/types.h>

struct address_space;
struct folio;
struct inode;

extern "C" {
int inode_has_buffers(struct inode *inode);
int remove_inode_buffers(struct inode *inode);
int sync_mapping_buffers(struct address_space *mapping);
bool try_to_free_buffers(struct folio *folio);
}
