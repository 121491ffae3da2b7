// Executable memory for JIT-compiled BPF programs in host programs: a
// private mapping per image, placed within reach of the program's own
// code (calls into helpers take 32-bit displacements), written while
// read-write and made read-only and executable when finalized. The host
// processor runs the plain forms of indirect jumps and returns: no
// mitigation thunks, no per-CPU segment.
#include <string.h>
#include <sys/mman.h>

#include <korvu/bpf.h>
#include <korvu/bpf_jit.h>
#include <korvu/errno.h>
#include <korvu/slab.h>

#include "../x86/net/bpf_jit_internal.h"

namespace {

constexpr unsigned long host_page = 4096;

/* A hint near the code of this program, trying a few distances below
 * and above it until the kernel places the mapping within +-1 GiB. */
void *map_near_code(size_t len)
{
	unsigned long anchor = (unsigned long)&__bpf_call_base & ~((1UL << 21) - 1);

	for (long step = 1; step < 64; step++) {
		long delta = (step & 1 ? -1 : 1) * (step / 2 + 1) * (16L << 20);
		void *hint = (void *)(anchor + delta);
		void *p = mmap(hint, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		long dist;

		if (p == MAP_FAILED)
			continue;
		dist = (long)((unsigned long)p - anchor);
		if (dist > -(1L << 30) && dist < (1L << 30))
			return p;
		munmap(p, len);
	}
	return nullptr;
}

} // namespace

extern "C" {

struct bpf_binary_header *bpf_jit_binary_pack_alloc(unsigned int proglen, u8 **image_ptr, unsigned int alignment,
						    struct bpf_binary_header **rw_header, u8 **rw_image,
						    bpf_jit_fill_hole_t bpf_fill_ill_insns, bool was_classic)
{
	u32 size = (u32)((proglen + sizeof(struct bpf_binary_header) + host_page - 1) & ~(host_page - 1));
	struct bpf_binary_header *ro_header = (struct bpf_binary_header *)map_near_code(size);

	(void)alignment;
	(void)was_classic;
	if (!ro_header)
		return nullptr;
	*rw_header = (struct bpf_binary_header *)kvmalloc(size, GFP_KERNEL);
	if (!*rw_header) {
		munmap(ro_header, size);
		return nullptr;
	}
	bpf_fill_ill_insns(*rw_header, size);
	(*rw_header)->size = size;
	*image_ptr = ro_header->image;
	*rw_image = (*rw_header)->image;
	return ro_header;
}

int bpf_jit_binary_pack_finalize(struct bpf_binary_header *ro_header, struct bpf_binary_header *rw_header)
{
	u32 size = rw_header->size;

	memcpy(ro_header, rw_header, size);
	kvfree(rw_header);
	if (mprotect(ro_header, size, PROT_READ | PROT_EXEC)) {
		munmap(ro_header, size);
		return -12;
	}
	return 0;
}

void bpf_jit_binary_pack_free(struct bpf_binary_header *ro_header, struct bpf_binary_header *rw_header)
{
	munmap(ro_header, ro_header->size);
	kvfree(rw_header);
}

struct bpf_binary_header *bpf_jit_binary_pack_hdr(const struct bpf_prog *fp)
{
	return (struct bpf_binary_header *)((unsigned long)fp->bpf_func & ~(host_page - 1));
}

void *bpf_arch_text_copy(void *dst, void *src, size_t len)
{
	/* Only the size field of an image that never ran: still
	 * writable. */
	memcpy(dst, src, len);
	return dst;
}

/* The 5-byte patch of a site in an image: the host maps the page
 * writable around the store, where the kernel pokes through its text
 * patcher. Same answers as the kernel's form. */
int __bpf_arch_text_poke(void *ip, enum bpf_text_poke_type t, void *old_addr, void *new_addr)
{
	u8 old_insn[5], new_insn[5];
	void *addrs[2] = {old_addr, new_addr};
	u8 *insns[2] = {old_insn, new_insn};
	unsigned long page = (unsigned long)ip & ~(host_page - 1);
	size_t len = ((unsigned long)ip + 5 - page + host_page - 1) & ~(host_page - 1);

	for (int k = 0; k < 2; k++) {
		u8 *prog = insns[k];

		if (!addrs[k])
			emit_nops(&prog, 5);
		else if (t == BPF_MOD_CALL ? emit_call(&prog, addrs[k], ip) : emit_jump(&prog, addrs[k], ip))
			return -ERANGE;
	}
	if (memcmp(ip, old_insn, 5))
		return -EBUSY;
	if (!memcmp(ip, new_insn, 5))
		return 1;
	if (mprotect((void *)page, len, PROT_READ | PROT_WRITE | PROT_EXEC))
		return -ENOMEM;
	memcpy(ip, new_insn, 5);
	mprotect((void *)page, len, PROT_READ | PROT_EXEC);
	return 0;
}

void emit_indirect_jump(u8 **pprog, int reg, u8 *ip)
{
	u8 *prog = *pprog;

	(void)ip;
	if (reg >= 8)
		*prog++ = 0x41;
	*prog++ = 0xff;
	*prog++ = (u8)(0xe0 + (reg & 7));
	*prog++ = 0xcc;
	*pprog = prog;
}

void emit_return(u8 **pprog, u8 *ip)
{
	(void)ip;
	*(*pprog)++ = 0xc3;
	*(*pprog)++ = 0xcc;
}

void emit_call_depth_accounting(u8 **pprog, void *func, u8 *ip) {}

void emit_spectre_bhb_barrier(u8 **pprog, u8 *ip) {}

void emit_percpu_offset_add(u8 **pprog, int reg) {}

bool bpf_jit_supports_percpu_insn(void) { return false; }

} // extern "C"
