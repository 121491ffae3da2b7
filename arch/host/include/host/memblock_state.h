/* Host programs: the boot allocator's whole state, set aside while a test
 * boots other memory and put back afterwards (arch/host/mm_host.cpp). */
#pragma once

#include <korvu/memblock.h>

struct memblock_state {
	struct memblock mb;
	struct memblock_region memory[INIT_MEMBLOCK_REGIONS];
	struct memblock_region reserved[INIT_MEMBLOCK_RESERVED_REGIONS];
	struct memblock_type *memory_list;
	int can_resize, memory_in_slab, reserved_in_slab;
};
void memblock_save_state(struct memblock_state *st);
void memblock_restore_state(const struct memblock_state *st);
