/* What the iomap page-cache paths share among themselves. */
#pragma once

#include <korvu/fs.h>
#include <korvu/iomap.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>

/* The per-block record of a folio, if it has one. */
static inline struct iomap_folio_state *iomap_folio_state_of(struct folio *folio)
{
	return folio_test_private(folio) ? static_cast<struct iomap_folio_state *>(folio_get_private(folio))
					 : nullptr;
}

static inline unsigned i_blocks_per_folio(const struct inode *inode, const struct folio *folio)
{
	return (unsigned)(folio_size(folio) >> inode->i_blkbits);
}
