/* Protection and flag bits of the mapping system calls. */
#pragma once

/* Protection bits of the mapping calls (bit for bit the region bits). */
#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4
#define PROT_SEM 0x8
#define PROT_GROWSDOWN 0x01000000
#define PROT_GROWSUP 0x02000000
/* The same bits under the names the protection-change code uses. */
#define PROT_SEM_HINT PROT_SEM
#define PROT_GROW_DOWN PROT_GROWSDOWN
#define PROT_GROW_UP PROT_GROWSUP

/* Flags of the mapping calls. */
#define MAP_SHARED 0x01
#define MAP_PRIVATE 0x02
#define MAP_SHARED_VALIDATE 0x03
#define MAP_DROPPABLE 0x08
#define MAP_TYPE 0x0f
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20
#define MAP_32BIT 0x40
#define MAP_ABOVE4G 0x80
#define MAP_GROWSDOWN 0x0100
#define MAP_DENYWRITE 0x0800
#define MAP_EXECUTABLE 0x1000
#define MAP_LOCKED 0x2000
#define MAP_NORESERVE 0x4000
#define MAP_POPULATE 0x8000
#define MAP_NONBLOCK 0x10000
#define MAP_STACK 0x20000
#define MAP_HUGETLB 0x40000
#define MAP_SYNC 0x80000
#define MAP_FIXED_NOREPLACE 0x100000
#define MAP_UNINITIALIZED 0x4000000
#define MAP_HUGE_SHIFT 26
#define MAP_HUGE_MASK 0x3f
#define LEGACY_MAP_MASK 0x7c07f9f3UL

/* Flags of the re-mapping call: the kernel may pick a new address; move
 * to exactly the given one; move the pages but keep the old range mapped
 * and empty. */
#define REMAP_MAY_MOVE 0x1
#define REMAP_FIXED 0x2
#define REMAP_DONT_UNMAP 0x4

/* Locking: lock pages only as they are faulted in (mlock2); lock what is
 * mapped now, what will be mapped, and lock on fault (mlockall). */
#define MLOCK_WHEN_FAULTED 0x1
#define MCL_CURRENT 0x1
#define MCL_FUTURE 0x2
#define MCL_WHEN_FAULTED 0x4

/* msync: schedule write-back, drop other mappings' cached views, write
 * back and wait. */
#define MS_ASYNC 1
#define MS_INVALIDATE 2
#define MS_SYNC 4

/* Rights given to a protection key at allocation. */
#define PKEY_DENY_ACCESS 0x1
#define PKEY_DENY_WRITE 0x2
#define PKEY_ACCESS_MASK (PKEY_DENY_ACCESS | PKEY_DENY_WRITE)
