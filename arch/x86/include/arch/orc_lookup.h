/* The fast-lookup index of the unwind tables: for every 256-byte block of
 * kernel text, the first table entry that may cover it. */
#pragma once

#define LOOKUP_BLOCK_ORDER 8
#define LOOKUP_BLOCK_SIZE (1 << LOOKUP_BLOCK_ORDER)

/* Entries: one per block of [_stext, _etext), and one for _etext itself. */
#define LOOKUP_ENTRIES(text_size) (((text_size) + LOOKUP_BLOCK_SIZE - 1) / LOOKUP_BLOCK_SIZE + 1)
