/* A kernel started by a crash: the dump header the crashed kernel left
 * and the access to its memory. */
#pragma once

#include <korvu/list.h>
#include <arch/pgtable_types.h>
#include <korvu/types.h>

struct iov_iter;
struct vm_area_struct;

/* No dump header (this kernel was not started by a crash), and one that
 * has been read already. */
#define ELFCORE_ADDR_MAX (~0ULL)
#define ELFCORE_ADDR_ERR (~0ULL - 1)

/* A platform's say on whether an old page frame may be read as RAM. */
struct vmcore_cb {
	bool (*pfn_is_ram)(struct vmcore_cb *cb, unsigned long pfn);
	struct list_head next;
};

extern "C" {
extern unsigned long long elfcorehdr_addr;
extern unsigned long long elfcorehdr_size;

ssize_t copy_oldmem_page(struct iov_iter *iter, unsigned long pfn, size_t csize, unsigned long offset);
ssize_t copy_oldmem_page_encrypted(struct iov_iter *iter, unsigned long pfn, size_t csize, unsigned long offset);
ssize_t __copy_oldmem_page(struct iov_iter *iter, unsigned long pfn, size_t csize, unsigned long offset,
			   bool encrypted);
ssize_t elfcorehdr_read(char *buf, size_t count, u64 *ppos);
ssize_t elfcorehdr_read_notes(char *buf, size_t count, u64 *ppos);
int elfcorehdr_alloc(unsigned long long *addr, unsigned long long *size);
void elfcorehdr_free(unsigned long long addr);
void free_elfcorebuf(void);

ssize_t read_from_oldmem(struct iov_iter *iter, size_t count, u64 *ppos, bool encrypted);
void register_vmcore_cb(struct vmcore_cb *cb);
void unregister_vmcore_cb(struct vmcore_cb *cb);
int remap_oldmem_pfn_range(struct vm_area_struct *vma, unsigned long from, unsigned long pfn, unsigned long size,
			   pgprot_t prot);
void vmcore_cleanup(void);
}

static inline bool is_kdump_kernel(void) { return elfcorehdr_addr != ELFCORE_ADDR_MAX; }
