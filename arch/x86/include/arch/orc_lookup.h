/* The fast-lookup index of the unwind tables: for every 256-byte block of
 * kernel text, the first table entry that may cover it. */
#pragma once

#define LOOKUP_BLOCK_ORDER 8
#define LOOKUP_BLOCK_SIZE (1 << LOOKUP_BLOCK_ORDER)

/* Entries: one per block of [_stext, _etext), and one for _etext itself. */
#define LOOKUP_ENTRIES(text_size) (((text_size) + LOOKUP_BLOCK_SIZE - 1) / LOOKUP_BLOCK_SIZE + 1)

#ifndef __ASSEMBLY__
struct orc_entry;
/* The image's unwind tables and their index, placed by the linker. */
extern "C" {
extern int __start_orc_unwind_ip[], __stop_orc_unwind_ip[];
extern struct orc_entry __start_orc_unwind[], __stop_orc_unwind[];
extern unsigned int orc_lookup[], orc_lookup_end[];
}
#endif
