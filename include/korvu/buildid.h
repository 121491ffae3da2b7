/* Build IDs: the identifier the link step stores in a GNU note of type 3,
 * read from mapped files (faults allowed, or from the page cache only)
 * and from the image's own notes. */
#pragma once

#include <korvu/types.h>

#define BUILD_ID_SIZE_MAX 20
#define NT_GNU_BUILD_ID 3

struct file;
struct folio;
struct vm_area_struct;

/* Reads a file through a caller's bounce buffer, or memory directly. */
struct freader {
	void *buf; /* NULL: memory mode */
	u32 buf_sz;
	int err;
	union {
		struct {
			struct file *file;
			struct folio *folio; /* held between fetches */
			void *addr;
			loff_t folio_off;
			bool may_fault;
		};
		struct {
			const char *data;
			u64 data_sz;
		};
	};
};

extern "C" {
extern unsigned char vmkorvu_build_id[BUILD_ID_SIZE_MAX];

int build_id_parse(struct vm_area_struct *vma, unsigned char *build_id, u32 *size);
int build_id_parse_nofault(struct vm_area_struct *vma, unsigned char *build_id, u32 *size);
int build_id_parse_file(struct file *file, unsigned char *build_id, u32 *size);
int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size);
void init_vmkorvu_build_id(void);

void freader_init_from_file(struct freader *r, void *buf, u32 buf_sz, struct file *file, bool may_fault);
void freader_init_from_mem(struct freader *r, const char *data, u64 data_sz);
const void *freader_fetch(struct freader *r, loff_t file_off, size_t sz);
void freader_cleanup(struct freader *r);
}
