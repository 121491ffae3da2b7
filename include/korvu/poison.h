/* Values stored into dead links so that a stale use faults recognisably. */
#pragma once

#define POISON_POINTER_DELTA 0xdead000000000000UL
#define LIST_POISON1 ((struct list_head *)(0x100 + POISON_POINTER_DELTA))
#define LIST_POISON2 ((struct list_head *)(0x122 + POISON_POINTER_DELTA))

/* Freed boot-only memory: int3 wherever stale code would run. */
#define POISON_FREE_INITMEM 0xcc
