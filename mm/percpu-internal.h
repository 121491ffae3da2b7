/* The per-CPU allocator's own records, shared by its chunk logic and the
 * code that backs chunks with memory. */
#pragma once

#include <arch/page_types.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>

/* One metadata block describes one page of a unit. */
#define PCPU_BITMAP_BLOCK_SIZE PAGE_SIZE
#define PCPU_BITMAP_BLOCK_BITS ((int)(PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT))

/* Chunks in slots below this are demoted to slot 0 when they do not fit. */
#define PCPU_SLOT_FAIL_THRESHOLD 3

/* The stock of populated empty pages kept for allocations that may not
 * sleep. */
#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4

/* Hints of one block, or of a whole chunk; all counts in granules. */
struct pcpu_block_md {
	int scan_hint;	       /* a second-best free run before the contig hint */
	int scan_hint_start;
	int contig_hint;       /* the largest known free run */
	int contig_hint_start;
	int left_free;	       /* free run at the first bit */
	int right_free;	       /* free run ending at the last bit */
	int first_free;	       /* where searches start */
	int nr_bits;
};

struct obj_cgroup;

struct pcpuobj_ext {
	struct obj_cgroup *cgroup;
};

struct pcpu_chunk {
	struct list_head list; /* in a slot list */
	int free_bytes;
	struct pcpu_block_md chunk_md;
	unsigned long *bound_map; /* allocation starts, and the end of each */
	void *base_addr;
	unsigned long *alloc_map; /* granules in use */
	struct pcpu_block_md *md_blocks;
	void *data;	/* the virtual areas behind a chunk made at run time */
	bool immutable; /* never depopulated */
	bool isolated;	/* withdrawn from allocation */
	int start_offset;
	int end_offset;
	struct pcpuobj_ext *obj_exts;
	int nr_pages;
	int nr_populated;
	int nr_empty_pop_pages;
	unsigned long populated[]; /* pages backed in every unit */
};

extern "C" {
extern spinlock_t pcpu_lock;
extern struct mutex pcpu_alloc_mutex;

extern struct list_head *pcpu_chunk_lists;
extern int pcpu_nr_slots, pcpu_free_slot, pcpu_sidelined_slot, pcpu_to_depopulate_slot;
extern int pcpu_unit_pages, pcpu_unit_size, pcpu_nr_units, pcpu_atom_size;
extern size_t pcpu_chunk_struct_size;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern const int *pcpu_unit_map;
extern unsigned int pcpu_low_unit_cpu, pcpu_high_unit_cpu;
extern struct pcpu_chunk *pcpu_first_chunk, *pcpu_reserved_chunk;
extern int pcpu_nr_empty_pop_pages;
extern unsigned long pcpu_nr_populated;
extern bool pcpu_atomic_alloc_failed, pcpu_async_enabled;

/* Chunk bookkeeping (all under pcpu_lock). */
int pcpu_chunk_map_bits(struct pcpu_chunk *chunk);
int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only);
int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, size_t align, int start);
int pcpu_free_area(struct pcpu_chunk *chunk, int off);
void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot);
void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end);
void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end);
void pcpu_init_md_blocks(struct pcpu_chunk *chunk);
int pcpu_chunk_slot(const struct pcpu_chunk *chunk);

/* The address in the first unit's terms of a per-CPU pointer, and the
 * chunk that address lies in, or none. */
void *__pcpu_ptr_to_addr(void __percpu *ptr);
struct pcpu_chunk *pcpu_chunk_addr_search(void *addr);

/* Memory-group charges of areas asked for with __GFP_ACCOUNT. */
size_t pcpu_obj_full_size(size_t size);
bool pcpu_memcg_pre_alloc_hook(size_t size, gfp_t gfp, struct obj_cgroup **objcgp);
void pcpu_memcg_post_alloc_hook(struct obj_cgroup *objcg, struct pcpu_chunk *chunk, int off, size_t size);
void pcpu_memcg_free_hook(struct obj_cgroup *objcg, size_t size);

/* Chunk records made at run time, and their release. */
struct pcpu_chunk *pcpu_alloc_chunk(gfp_t gfp);
void pcpu_free_chunk(struct pcpu_chunk *chunk);
void *pcpu_mem_zalloc(size_t size, gfp_t gfp);
void pcpu_mem_free(void *ptr);

/* The memory behind chunks: mapped virtual areas in the kernel, host
 * memory in host tests. */
struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp);
void pcpu_destroy_chunk(struct pcpu_chunk *chunk);
int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp);
void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end);
void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end);
/* The run-time chunk that holds addr (a processor's copy), or NULL. */
struct pcpu_chunk *pcpu_mapped_chunk(void *addr);

/* Boot memory for the first chunk and its records. */
void *pcpu_boot_alloc(size_t size, size_t align);
void pcpu_boot_free(void *ptr, size_t size);
void *pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);
void pcpu_fc_free(void *ptr, size_t size);
/* The static per-CPU section every unit starts with, and its load image. */
char *pcpu_static_start(void);
size_t pcpu_static_size(void);
const void *pcpu_static_image(void);
/* Bytes of the vmalloc area, which the embedded layout must fit. */
unsigned long pcpu_vmalloc_size(void);

void pcpu_balance_workfn(struct work_struct *work);
}

static inline void *pcpu_chunk_addr(struct pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
	return (char *)chunk->base_addr + pcpu_unit_offsets[cpu] + ((unsigned long)page_idx << PAGE_SHIFT);
}

static inline int pcpu_chunk_nr_blocks(const struct pcpu_chunk *chunk)
{
	return chunk->nr_pages * PAGE_SIZE / PCPU_BITMAP_BLOCK_SIZE;
}

