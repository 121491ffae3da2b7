/* Page sizes and the fixed layout of the kernel's virtual address space. */
#pragma once

#include <korvu/const.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (_AC(1, UL) << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)
#define PMD_SHIFT 21
#define PMD_SIZE (_AC(1, UL) << PMD_SHIFT)
#define PMD_MASK (~(PMD_SIZE - 1))
#define PUD_SHIFT 30
#define PUD_SIZE (_AC(1, UL) << PUD_SHIFT)
#define PTRS_PER_PTE 512
#define PTRS_PER_PMD 512
#define PTRS_PER_PUD 512
#define PTRS_PER_PGD 512

#define THREAD_SIZE (4 * PAGE_SIZE)

/* The image is linked at this base; _text sits 16 MiB above it. */
#define __START_KERNEL_map 0xffffffff80000000
#define __PHYSICAL_START 0x1000000
#define __START_KERNEL (__START_KERNEL_map + __PHYSICAL_START)
#define KERNEL_IMAGE_SIZE (512 * 1024 * 1024)

#define MAX_PHYSMEM_BITS_L4 46
#define MAX_PHYSMEM_BITS_L5 52

#define PGDIR_SHIFT_L4 39
#define PGDIR_SHIFT_L5 48
#define P4D_SHIFT 39
#define __PAGE_OFFSET_BASE_L4 0xffff888000000000
#define __PAGE_OFFSET_BASE_L5 0xff11000000000000
#define __VMALLOC_BASE_L4 0xffffc90000000000
#define __VMALLOC_BASE_L5 0xffa0000000000000
#define __VMEMMAP_BASE_L4 0xffffea0000000000
#define __VMEMMAP_BASE_L5 0xffd4000000000000

/* Number of page-table pages the early page-fault handler may use. */
#define EARLY_DYNAMIC_PAGE_TABLES 64

/*
 * The highest user address plus one page: the last user page is never
 * mapped, so that an access starting below this limit and running past it
 * faults. With 5-level paging the user half is 2^56 bytes.
 */
#define TASK_SIZE_MAX_L4 ((_AC(1, UL) << 47) - PAGE_SIZE)
#define TASK_SIZE_MAX_L5 ((_AC(1, UL) << 56) - PAGE_SIZE)
#define USER_PTR_MAX_DEFAULT TASK_SIZE_MAX_L4
