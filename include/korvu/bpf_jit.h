/* Executable memory for generated BPF code: page-granular images, and
 * 64-byte chunks of shared packs that are read-only and executable from
 * the start, written through the architecture's text copier. Every image
 * is charged against the JIT memory limit. */
#pragma once

#include <korvu/bpf.h>

/* A pack spans 2 MiB per possible memory node. */
#define BPF_PROG_PACK_SIZE ((size_t)(2UL << 20) * num_possible_nodes())
#define BPF_PROG_CHUNK_SHIFT 6
#define BPF_PROG_CHUNK_SIZE (1U << BPF_PROG_CHUNK_SHIFT)
#define BPF_PROG_CHUNK_MASK (~((unsigned long)BPF_PROG_CHUNK_SIZE - 1))
/* Images are at most 8-byte aligned. */
#define BPF_IMAGE_ALIGNMENT 8

extern "C" {
void *bpf_jit_alloc_exec(unsigned long size);
void bpf_jit_free_exec(void *addr);
struct bpf_binary_header *bpf_jit_binary_alloc(unsigned int proglen, u8 **image_ptr, unsigned int alignment,
					       bpf_jit_fill_hole_t bpf_fill_ill_insns);
void bpf_jit_binary_free(struct bpf_binary_header *hdr);
void *bpf_prog_pack_alloc(u32 size, bpf_jit_fill_hole_t bpf_fill_ill_insns, bool was_classic);
void bpf_prog_pack_free(void *ptr, u32 size);
struct bpf_binary_header *bpf_jit_binary_pack_alloc(unsigned int proglen, u8 **image_ptr, unsigned int alignment,
						    struct bpf_binary_header **rw_header, u8 **rw_image,
						    bpf_jit_fill_hole_t bpf_fill_ill_insns, bool was_classic);
int bpf_jit_binary_pack_finalize(struct bpf_binary_header *ro_header, struct bpf_binary_header *rw_header);
void bpf_jit_binary_pack_free(struct bpf_binary_header *ro_header, struct bpf_binary_header *rw_header);
struct bpf_binary_header *bpf_jit_binary_pack_hdr(const struct bpf_prog *fp);

/* The architecture's text writers: a copy into read-only executable
 * memory (dst, or an error pointer), and a fill with trapping bytes (0,
 * or 1 on failure). */
void *bpf_arch_text_copy(void *dst, void *src, size_t len);
int bpf_arch_text_invalidate(void *dst, size_t len);
}
