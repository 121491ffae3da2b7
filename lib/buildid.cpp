/* Build-ID parsing. Every read goes through a reader that hands out
 * pointers valid until its next fetch: into memory, into a page-cache
 * folio it holds, or into its bounce buffer. Offsets and sizes from the
 * file are checked for overflow before they are used. */
#include <korvu/buildid.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/highmem.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/pagemap.h>
#include <korvu/string.h>
#include <uapi/korvu/elf.h>

/* Program headers examined at most. */
static constexpr unsigned int max_phdrs = 256;

// The fixed 12-byte note header plus the first 4 name bytes, so one fetch is enough to compare the
// name with "GNU" and its terminating zero.
struct elf_note_head {
	u32 n_namesz;
	u32 n_descsz;
	u32 n_type;
	char name[4];
};
static_assert(sizeof(struct elf_note_head) == 16);

static void freader_put_folio(struct freader *r)
{
	if (!r->folio)
		return;
	folio_put(r->folio);
	r->folio = nullptr;
	r->addr = nullptr;
}

/* The up-to-date folio holding file_off, from the page cache only. */
static int freader_get_folio(struct freader *r, loff_t file_off)
{
	// The reader holds at most one folio, so a pointer into the previous one is dead from here on,
	// even if the lookup below fails.
	freader_put_folio(r);
	struct folio *folio = __filemap_get_folio(r->file->f_mapping, (pgoff_t)(file_off >> PAGE_SHIFT), 0, 0);

	if (IS_ERR(folio))
		return -EFAULT;
	if (!folio_test_uptodate(folio)) {
		folio_put(folio);
		return -EFAULT;
	}
	r->folio = folio;
	r->folio_off = folio_pos(folio);
	r->addr = kmap_local_folio(folio, 0);
	return 0;
}

static bool in_folio(struct freader *r, loff_t off)
{
	return r->folio && off >= r->folio_off && off < r->folio_off + (loff_t)folio_size(r->folio);
}

static const void *freader_fetch_nofault(struct freader *r, loff_t file_off, size_t sz)
{
	if (!in_folio(r, file_off) && (r->err = freader_get_folio(r, file_off)))
		return nullptr;

	// Bytes left in this folio from file_off on. For a 4096-byte folio at 4096, an offset of 8188
	// leaves 4, so a 16-byte request takes 4 bytes here and 12 from the next folio.
	size_t here = (size_t)(r->folio_off + (loff_t)folio_size(r->folio) - file_off);
	const char *at = (const char *)r->addr + (file_off - r->folio_off);

	if (sz <= here)
		return at;
	/* Across a folio boundary: gather both parts in the bounce buffer. */
	memcpy(r->buf, at, here);
	// This releases the first folio, which is why its bytes had to be copied before.
	if ((r->err = freader_get_folio(r, file_off + (loff_t)here)))
		return nullptr;
	memcpy((char *)r->buf + here, r->addr, sz - here);
	return r->buf;
}

// Walks the notes from note_off and stops at the first usable GNU build ID. Returns 0 when one was
// copied, the reader's error when a fetch fails, and -EINVAL when the notes are malformed or hold
// none. build_id must have room for BUILD_ID_SIZE_MAX bytes and is written only on success.
static int parse_build_id(struct freader *r, unsigned char *build_id, u32 *size, u64 note_off, u64 note_size)
{
	u64 note_end = note_off + note_size;

	// Testing both operands as well catches a sum that wrapped to a small value.
	if (note_off > U32_MAX || note_size > U32_MAX || note_end > U32_MAX)
		return -EINVAL;
	while (note_end - note_off > sizeof(struct elf_note_head)) {
		const struct elf_note_head *nh =
			(const struct elf_note_head *)freader_fetch(r, (loff_t)note_off, sizeof(*nh));

		if (!nh)
			return r->err;
		// Copied out now, because fetching the descriptor may overwrite or release what nh points
		// to.
		u32 name_sz = nh->n_namesz, desc_sz = nh->n_descsz, type = nh->n_type;
		bool gnu = name_sz == 4 && !memcmp(nh->name, "GNU", 4);
		// Name and descriptor are each padded to 4 bytes: sizes 4 and 20 give 12 + 4 + 20 = 36.
		// Widening to 64 bits first keeps a size near U32_MAX from rounding up to 0.
		u64 next = note_off + 12 + ALIGN((u64)name_sz, 4) + ALIGN((u64)desc_sz, 4);

		// Keeps note_off at or below note_end, so the unsigned subtraction in the loop condition
		// can't wrap.
		if (next > U32_MAX || next > note_end)
			return -EINVAL;
		if (type == NT_GNU_BUILD_ID && gnu && desc_sz > 0 && desc_sz <= BUILD_ID_SIZE_MAX) {
			const void *desc = freader_fetch(r, (loff_t)(note_off + 12 + 4), desc_sz);

			if (!desc)
				return r->err;
			memcpy(build_id, desc, desc_sz);
			memset(build_id + desc_sz, 0, BUILD_ID_SIZE_MAX - desc_sz);
			if (size)
				*size = desc_sz;
			return 0;
		}
		note_off = next;
	}
	return -EINVAL;
}

/* The note segments among the first program headers, for the file's class. */
template <typename Ehdr, typename Phdr> static int parse_elf_phdrs(struct freader *r, unsigned char *build_id, u32 *size)
{
	const Ehdr *eh = (const Ehdr *)freader_fetch(r, 0, sizeof(Ehdr));

	if (!eh)
		return r->err;
	u64 phoff = eh->e_phoff;
	unsigned int phnum = eh->e_phnum;

	if (!phnum)
		return -EINVAL;
	phnum = min(phnum, max_phdrs);
	// If the end of the table doesn't wrap, no header offset computed in the loop does either.
	if (phoff + (u64)phnum * sizeof(Phdr) < phoff)
		return -EINVAL;
	for (unsigned int i = 0; i < phnum; i++) {
		const Phdr *ph = (const Phdr *)freader_fetch(r, (loff_t)(phoff + (u64)i * sizeof(Phdr)), sizeof(Phdr));

		if (!ph)
			return r->err;
		if (ph->p_type != PT_NOTE)
			continue;
		u64 off = ph->p_offset, filesz = ph->p_filesz;

		// A segment that fails, even on a read error, doesn't end the search; the next note
		// segment is tried.
		if (!parse_build_id(r, build_id, size, off, filesz))
			return 0;
	}
	return -EINVAL;
}

static int __build_id_parse(struct file *file, unsigned char *build_id, u32 *size, bool may_fault)
{
	char buf[64];
	struct freader r;
	int ret = -EINVAL;

	// The 64 bytes of buf just hold the largest fixed request, an Elf64_Ehdr.
	freader_init_from_file(&r, buf, sizeof(buf), file, may_fault);
	/* The identification bytes and the type. */
	const unsigned char *id = (const unsigned char *)freader_fetch(&r, 0, 18);

	if (!id) {
		ret = r.err;
	} else if (!memcmp(id, ELFMAG, SELFMAG)) {
		// The type sits at byte 16 in both classes, so it can be read, low byte first, before the
		// class is known.
		u16 type = (u16)(id[16] | id[17] << 8);

		if (type == ET_EXEC || type == ET_DYN) {
			if (id[EI_CLASS] == ELFCLASS64)
				ret = parse_elf_phdrs<Elf64_Ehdr, Elf64_Phdr>(&r, build_id, size);
			else if (id[EI_CLASS] == ELFCLASS32)
				ret = parse_elf_phdrs<Elf32_Ehdr, Elf32_Phdr>(&r, build_id, size);
		}
	}
	freader_cleanup(&r);
	return ret;
}

extern "C" {

void freader_init_from_file(struct freader *r, void *buf, u32 buf_sz, struct file *file, bool may_fault)
{
	memset(r, 0, sizeof(*r));
	r->buf = buf;
	r->buf_sz = buf_sz;
	r->file = file;
	r->may_fault = may_fault;
}

void freader_init_from_mem(struct freader *r, const char *data, u64 data_sz)
{
	memset(r, 0, sizeof(*r));
	r->data = data;
	r->data_sz = data_sz;
}

// Returns sz bytes at file_off, or null with the reason in r->err. A null buf marks a reader over
// memory.
const void *freader_fetch(struct freader *r, loff_t file_off, size_t sz)
{
	u64 end;

	if (!r->buf) {
		if (__builtin_add_overflow((u64)file_off, (u64)sz, &end)) {
			r->err = -EOVERFLOW;
			return nullptr;
		}
		if (end > r->data_sz) {
			r->err = -ERANGE;
			return nullptr;
		}
		return r->data + file_off;
	}
	// Checked even when a folio pointer could be returned directly, since a request crossing
	// folios needs the buffer.
	if (WARN_ON_ONCE(sz > r->buf_sz)) {
		r->err = -E2BIG;
		return nullptr;
	}
	if (file_off < 0 || __builtin_add_overflow((u64)file_off, (u64)sz, &end) || end > (u64)LLONG_MAX) {
		r->err = -EOVERFLOW;
		return nullptr;
	}
	if (!r->may_fault)
		return freader_fetch_nofault(r, file_off, sz);

	loff_t pos = file_off;
	ssize_t n = __kernel_read(r->file, r->buf, sz, &pos);

	// A short read, as at the end of the file, counts as failure and becomes -EIO.
	if (n != (ssize_t)sz) {
		r->err = n < 0 ? (int)n : -EIO;
		return nullptr;
	}
	return r->buf;
}

void freader_cleanup(struct freader *r)
{
	if (r->buf)
		freader_put_folio(r);
}

int build_id_parse(struct vm_area_struct *vma, unsigned char *build_id, u32 *size)
{
	if (!vma->vm_file)
		return -EINVAL;
	return __build_id_parse(vma->vm_file, build_id, size, true);
}

int build_id_parse_nofault(struct vm_area_struct *vma, unsigned char *build_id, u32 *size)
{
	if (!vma->vm_file)
		return -EINVAL;
	// With may_fault false, data not already up to date in the page cache gives an error instead
	// of being read in.
	return __build_id_parse(vma->vm_file, build_id, size, false);
}

int build_id_parse_file(struct file *file, unsigned char *build_id, u32 *size)
{
	return __build_id_parse(file, build_id, size, true);
}

/* A buffer of notes with no ELF header around them. */
int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size)
{
	struct freader r;

	// A reader over memory never takes a folio, so no cleanup call is needed.
	freader_init_from_mem(&r, (const char *)buf, buf_size);
	return parse_build_id(&r, build_id, nullptr, 0, buf_size);
}

} // extern "C"
