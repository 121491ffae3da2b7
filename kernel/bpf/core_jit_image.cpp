/* Executable memory for generated code. Page images are whole pages of
 * the BPF range; small images share packs, 2 MiB a memory node, handed
 * out in 64-byte chunks. A pack is filled with the caller's trapping
 * bytes and made read-only and executable when it is made, so code gets
 * in only through the text copier, and freed chunks are overwritten with
 * traps before they are reused. Every image starts at a random offset and
 * is charged against the JIT memory limit. */
#include <arch/nospec-branch.h>
#include <arch/set_memory.h>
#include <arch/text-patching.h>
#include <korvu/bitmap.h>
#include <korvu/bitops.h>
#include <korvu/bpf_jit.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/execmem.h>
#include <korvu/guard.h>
#include <korvu/jump_label.h>
#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/nodemask.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

// Serves two allocation paths that both charge the JIT limit first and undo the charge if a later
// step fails. The page path returns a still writable image that the caller fills directly. The
// pack path returns two views of one image, the executable one and a kvmalloc'd working copy at
// the same offset; the caller writes the copy, and finalize moves it into place and frees it.
// Packs live on pack_list, and pack_mutex guards the list, the chunk bitmaps and the predictor
// flush flags. A set bit is a chunk in use, and a pack whose last chunk is freed is released.
struct bpf_prog_pack {
	struct list_head list;
	void *ptr;
	bool arch_flush_needed;
	unsigned long bitmap[];
};

static DEFINE_MUTEX(pack_mutex);
static LIST_HEAD(pack_list);

// With one memory node this is 2 MiB / 64 = 32768 chunks, so a pack's bitmap takes 4 KiB.
static size_t pack_chunks(void) { return BPF_PROG_PACK_SIZE / BPF_PROG_CHUNK_SIZE; }

/* The area gets default permissions back, translations flushed, when it
 * is freed. */
static void bpf_reset_perms_on_free(void *addr)
{
	struct vm_struct *vm = find_vm_area(addr);

	if (vm)
		vm->flags |= VM_RESET_PERMS;
}

/* Fills the writable area and makes it read-only and executable. */
static int bpf_exec_area_seal(void *area, size_t size, bpf_jit_fill_hole_t fill)
{
	// The fill must come first, since the area can't be written directly once it is sealed. On an
	// error the area still belongs to the caller, who frees it.
	fill(area, (unsigned int)size);
	bpf_reset_perms_on_free(area);
	return set_memory_rox((unsigned long)area, (int)(size >> PAGE_SHIFT));
}

static void bpf_warn_alignment(unsigned int alignment)
{
	WARN_ON_ONCE(!is_power_of_2(alignment) || alignment > BPF_IMAGE_ALIGNMENT);
}

/* A random start below hole, rounded down to the alignment. */
static u32 bpf_image_start(u32 hole, unsigned int alignment)
{
	// The mask works only for a power of two: with alignment 4, a draw of 13 becomes 12. Rounding
	// down keeps the start below hole.
	return get_random_u32_below(hole) & ~(alignment - 1);
}

// Runs under pack_mutex, because it links the new pack into pack_list.
static struct bpf_prog_pack *alloc_new_pack(bpf_jit_fill_hole_t fill)
{
	struct bpf_prog_pack *pack;

	pack = (struct bpf_prog_pack *)kzalloc(sizeof(*pack) + BITS_TO_LONGS(pack_chunks()) * sizeof(unsigned long), GFP_KERNEL);
	if (!pack)
		return nullptr;
	pack->ptr = bpf_jit_alloc_exec(BPF_PROG_PACK_SIZE);
	if (!pack->ptr) {
		kfree(pack);
		return nullptr;
	}
	bitmap_zero(pack->bitmap, pack_chunks());
	pack->arch_flush_needed = static_branch_unlikely(&bpf_pred_flush_enabled);
	if (bpf_exec_area_seal(pack->ptr, BPF_PROG_PACK_SIZE, fill)) {
		bpf_jit_free_exec(pack->ptr);
		kfree(pack);
		return nullptr;
	}
	list_add_tail(&pack->list, &pack_list);
	return pack;
}

extern "C" {

void *bpf_jit_alloc_exec(unsigned long size) { return execmem_alloc(EXECMEM_BPF, size); }

void bpf_jit_free_exec(void *addr) { execmem_free(addr); }

void bpf_jit_fill_hole_with_zero(void *area, unsigned int size) { memset(area, 0, size); }

struct bpf_binary_header *bpf_jit_binary_alloc(unsigned int proglen, u8 **image_ptr, unsigned int alignment,
					       bpf_jit_fill_hole_t bpf_fill_ill_insns)
{
	struct bpf_binary_header *hdr;
	u32 size, hole;

	bpf_warn_alignment(alignment);
	// The 128 spare bytes guarantee a hole of at least that size, so the random start has room to
	// vary even when the code would nearly fill its last page.
	size = (u32)round_up(proglen + sizeof(*hdr) + 128, PAGE_SIZE);
	if (bpf_jit_charge_modmem(size))
		return nullptr;
	hdr = (struct bpf_binary_header *)bpf_jit_alloc_exec(size);
	if (!hdr) {
		bpf_jit_uncharge_modmem(size);
		return nullptr;
	}
	bpf_fill_ill_insns(hdr, size);
	// Stored after the fill, which would overwrite it; bpf_jit_binary_free relies on it to free
	// and uncharge the same amount.
	hdr->size = size;
	hole = min_t(u32, size - (proglen + sizeof(*hdr)), PAGE_SIZE - sizeof(*hdr));
	*image_ptr = &hdr->image[bpf_image_start(hole, alignment)];
	return hdr;
}

void bpf_jit_binary_free(struct bpf_binary_header *hdr)
{
	// Read before the free, as the header lies inside the area being released.
	u32 size = hdr->size;

	bpf_jit_free_exec(hdr);
	bpf_jit_uncharge_modmem(size);
}

void *bpf_prog_pack_alloc(u32 size, bpf_jit_fill_hole_t bpf_fill_ill_insns, bool was_classic)
{
	unsigned long nbits = DIV_ROUND_UP(size, BPF_PROG_CHUNK_SIZE), pos = 0, chunks = pack_chunks();
	struct bpf_prog_pack *pack, *found = nullptr, *fallback = nullptr;
	unsigned long fallback_pos = 0;
	bool flush = static_branch_unlikely(&bpf_pred_flush_enabled);
	void *ptr;

	Guard<struct mutex> g(&pack_mutex);
	// Requests larger than a pack get their own area and no bitmap entry; bpf_prog_pack_free
	// applies the same size test to tell them apart.
	if (size > BPF_PROG_PACK_SIZE) {
		if (flush && was_classic)
			pr_warn_once("BPF: Predictors not flushed for allocations greater than BPF_PROG_PACK_SIZE\n");
		size = (u32)round_up(size, PAGE_SIZE);
		ptr = bpf_jit_alloc_exec(size);
		if (ptr && bpf_exec_area_seal(ptr, size, bpf_fill_ill_insns)) {
			bpf_jit_free_exec(ptr);
			ptr = nullptr;
		}
		return ptr;
	}
	list_for_each_entry(pack, &pack_list, list) {
		// A result at or past chunks means no run of nbits free chunks exists in this pack.
		pos = bitmap_find_next_zero_area(pack->bitmap, chunks, 0, nbits, 0);
		if (pos >= chunks)
			continue;
		/* With the flush on, a pack whose flush state differs from
		 * what this caller needs is best; else one that matches. */
		if (!flush || pack->arch_flush_needed != was_classic) {
			found = pack;
			break;
		}
		// The first pack that merely fits is kept with its position, because pos is overwritten as
		// the search goes on.
		if (!fallback) {
			fallback = pack;
			fallback_pos = pos;
		}
	}
	if (!found && fallback) {
		found = fallback;
		pos = fallback_pos;
	}
	if (!found) {
		found = alloc_new_pack(bpf_fill_ill_insns);
		if (!found)
			return nullptr;
		pos = 0;
	}
	// Only a classic program landing in a pack marked for flushing pays for the flush. One flush
	// serves every pack, so all the marks are dropped together.
	if (flush && found->arch_flush_needed && was_classic) {
		bpf_arch_pred_flush();
		list_for_each_entry(pack, &pack_list, list)
			pack->arch_flush_needed = false;
	}
	bitmap_set(found->bitmap, (unsigned int)pos, (unsigned int)nbits);
	return (u8 *)found->ptr + (pos << BPF_PROG_CHUNK_SHIFT);
}

void bpf_prog_pack_free(void *ptr, u32 size)
{
	unsigned long nbits, pos;
	struct bpf_prog_pack *pack = nullptr, *p;

	Guard<struct mutex> g(&pack_mutex);
	if (size > BPF_PROG_PACK_SIZE) {
		bpf_jit_free_exec(ptr);
		return;
	}
	list_for_each_entry(p, &pack_list, list) {
		if (ptr >= p->ptr && ptr < (u8 *)p->ptr + BPF_PROG_PACK_SIZE) {
			pack = p;
			break;
		}
	}
	if (WARN_ONCE(!pack, "bpf_prog_pack bug\n"))
		return;
	// The size must be the one given at allocation: a larger one would release a neighbour's
	// chunks, a smaller one would leave some marked in use.
	nbits = DIV_ROUND_UP(size, BPF_PROG_CHUNK_SIZE);
	pos = ((unsigned long)ptr - (unsigned long)pack->ptr) >> BPF_PROG_CHUNK_SHIFT;
	// Traps go in before the bits are cleared, so no chunk is offered again with old code in it.
	WARN_ONCE(bpf_arch_text_invalidate(ptr, size), "bpf_prog_pack bug: missing bpf_arch_text_invalidate?\n");
	bitmap_clear(pack->bitmap, (unsigned int)pos, (unsigned int)nbits);
	if (static_branch_unlikely(&bpf_pred_flush_enabled))
		pack->arch_flush_needed = true;
	// Position 0 comes back for a run as long as the pack only when every bit is clear.
	if (bitmap_find_next_zero_area(pack->bitmap, pack_chunks(), 0, pack_chunks(), 0) == 0) {
		list_del(&pack->list);
		bpf_jit_free_exec(pack->ptr);
		kfree(pack);
	}
}

struct bpf_binary_header *bpf_jit_binary_pack_alloc(unsigned int proglen, u8 **image_ptr, unsigned int alignment,
						    struct bpf_binary_header **rw_header, u8 **rw_image,
						    bpf_jit_fill_hole_t bpf_fill_ill_insns, bool was_classic)
{
	struct bpf_binary_header *ro_header;
	u32 size, hole, start;

	bpf_warn_alignment(alignment);
	size = (u32)round_up(proglen + sizeof(*ro_header) + 16, BPF_PROG_CHUNK_SIZE);
	if (bpf_jit_charge_modmem(size))
		return nullptr;
	ro_header = (struct bpf_binary_header *)bpf_prog_pack_alloc(size, bpf_fill_ill_insns, was_classic);
	if (!ro_header) {
		bpf_jit_uncharge_modmem(size);
		return nullptr;
	}
	*rw_header = (struct bpf_binary_header *)kvmalloc(size, GFP_KERNEL);
	if (!*rw_header) {
		bpf_prog_pack_free(ro_header, size);
		bpf_jit_uncharge_modmem(size);
		return nullptr;
	}
	bpf_fill_ill_insns(*rw_header, size);
	(*rw_header)->size = size;
	// Capping the hole at one chunk less the header keeps the image start in the header's own
	// chunk, which bpf_jit_binary_pack_hdr depends on. For an 8-byte header and proglen 100, size
	// is 124 rounded up to 128 and hole is min(20, 56) = 20; a start of 12 ends the code at byte
	// 120.
	hole = min_t(u32, size - (proglen + sizeof(*ro_header)), BPF_PROG_CHUNK_SIZE - sizeof(*ro_header));
	start = bpf_image_start(hole, alignment);
	*image_ptr = &ro_header->image[start];
	*rw_image = &(*rw_header)->image[start];
	return ro_header;
}

// Copies the header along with the code, which puts the size into the executable header. The
// working copy is freed on success and failure alike, so the caller must not touch it afterwards.
int bpf_jit_binary_pack_finalize(struct bpf_binary_header *ro_header, struct bpf_binary_header *rw_header)
{
	u32 size = rw_header->size;
	void *ptr = bpf_arch_text_copy(ro_header, rw_header, size);

	kvfree(rw_header);
	if (IS_ERR(ptr)) {
		bpf_prog_pack_free(ro_header, size);
		return (int)PTR_ERR(ptr);
	}
	return 0;
}

void bpf_jit_binary_pack_free(struct bpf_binary_header *ro_header, struct bpf_binary_header *rw_header)
{
	// Taken from the executable header, so the text copier must have written that field before
	// this is called. It is read first because freeing the chunks overwrites the header with
	// traps.
	u32 size = ro_header->size;

	bpf_prog_pack_free(ro_header, size);
	kvfree(rw_header);
	bpf_jit_uncharge_modmem(size);
}

struct bpf_binary_header *bpf_jit_binary_pack_hdr(const struct bpf_prog *fp)
{
	// Clearing the low six bits gives the chunk start: an entry point at pack offset 0x1d4 leads
	// to a header at 0x1c0.
	return (struct bpf_binary_header *)((unsigned long)fp->bpf_func & BPF_PROG_CHUNK_MASK);
}

} // extern "C"
