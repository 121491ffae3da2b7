// In-kernel tests of build-ID parsing from files on a fresh tmpfs: both
// classes and ID lengths, refused types, the program-header limit, reads
// from the page cache only (a missing first page, a note header across a
// page boundary), mappings with and without a file, and the image's own ID.
#include <korvu/buildid.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/ktest.h>
#include <korvu/mm_types.h>
#include <korvu/mount.h>
#include <korvu/path.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/elf.h>
#include <uapi/korvu/fcntl.h>

#include "../../fs/tests/ramfs_fixture.h"

namespace buildid_ktest {

/* An ELF file image assembled in memory. */
struct Image {
	unsigned char bytes[6 * 4096];
	size_t len;
};

/* A GNU build-ID note of n bytes (0xa0, 0xa1, ...) at off; its length. */
static size_t put_note(Image *im, size_t off, unsigned int n)
{
	u32 hdr[3] = {4, n, NT_GNU_BUILD_ID};

	memcpy(im->bytes + off, hdr, 12);
	memcpy(im->bytes + off + 12, "GNU", 4);
	for (unsigned int i = 0; i < n; i++)
		im->bytes[off + 16 + i] = (unsigned char)(0xa0 + i);
	return 16 + ((n + 3) & ~3u);
}

/* A 64-bit file of the given type with phnum program headers, the note
 * segment being the header at note_phdr, its note at note_off. */
static void make64(Image *im, u16 type, unsigned int phnum, unsigned int note_phdr, size_t note_off, unsigned int n)
{
	memset(im, 0, sizeof(*im));
	Elf64_Ehdr *eh = (Elf64_Ehdr *)im->bytes;

	memcpy(eh->e_ident, ELFMAG, SELFMAG);
	eh->e_ident[EI_CLASS] = ELFCLASS64;
	eh->e_type = type;
	eh->e_phoff = sizeof(Elf64_Ehdr);
	eh->e_phnum = (u16)phnum;
	eh->e_phentsize = sizeof(Elf64_Phdr);
	Elf64_Phdr *ph = (Elf64_Phdr *)(im->bytes + eh->e_phoff);

	for (unsigned int i = 0; i < phnum; i++)
		ph[i].p_type = 1; /* a load segment */
	ph[note_phdr].p_type = PT_NOTE;
	ph[note_phdr].p_offset = note_off;
	ph[note_phdr].p_filesz = put_note(im, note_off, n);
	im->len = sizeof(im->bytes);
}

static void make32(Image *im, unsigned int n)
{
	memset(im, 0, sizeof(*im));
	Elf32_Ehdr *eh = (Elf32_Ehdr *)im->bytes;

	memcpy(eh->e_ident, ELFMAG, SELFMAG);
	eh->e_ident[EI_CLASS] = ELFCLASS32;
	eh->e_type = ET_EXEC;
	eh->e_phoff = sizeof(Elf32_Ehdr);
	eh->e_phnum = 2;
	Elf32_Phdr *ph = (Elf32_Phdr *)(im->bytes + eh->e_phoff);

	ph[0].p_type = 1;
	ph[1].p_type = PT_NOTE;
	ph[1].p_offset = 512;
	ph[1].p_filesz = put_note(im, 512, n);
	im->len = 4096;
}

/* The image written to a tmpfs file; skip_first leaves its first page a
 * hole, never in the page cache. */
class File {
public:
	File(const Image *im, bool skip_first = false) : mnt_(fs_test_mount("tmpfs", nullptr))
	{
		if (IS_ERR(mnt_))
			return;
		struct dentry *d = ramfs_test_create(mnt_->mnt_root, "elf");

		if (IS_ERR(d))
			return;
		struct path p = {mnt_, d};

		file_ = dentry_open(&p, O_RDWR, current_cred());
		if (IS_ERR(file_)) {
			file_ = nullptr;
			return;
		}
		loff_t pos = skip_first ? 4096 : 0;
		size_t n = im->len - (size_t)pos;

		if (kernel_write(file_, im->bytes + pos, n, &pos) != (ssize_t)n) {
			__fput_sync(file_);
			file_ = nullptr;
		}
	}
	~File()
	{
		if (file_)
			__fput_sync(file_);
		if (!IS_ERR(mnt_))
			kern_unmount(mnt_);
	}
	struct file *file() const { return file_; }

private:
	struct vfsmount *mnt_;
	struct file *file_ = nullptr;
};

static bool id_is(const unsigned char *id, unsigned int n)
{
	for (unsigned int i = 0; i < BUILD_ID_SIZE_MAX; i++)
		if (id[i] != (i < n ? 0xa0 + i : 0))
			return false;
	return true;
}

KTEST(buildid, files_of_both_classes)
{
	static Image im;
	struct {
		const char *what;
		u16 type;
		unsigned int phnum, note_phdr, n;
		int ret;
	} cases[] = {
		{"shared object, 20 bytes", ET_DYN, 3, 2, 20, 0},
		{"executable, 16 bytes", ET_EXEC, 1, 0, 16, 0},
		{"relocatable object", 1, 3, 2, 20, -EINVAL},
		{"24-byte descriptor", ET_DYN, 3, 1, 24, -EINVAL},
		{"300 headers, the note in the first 256", ET_DYN, 300, 200, 20, 0},
		{"300 headers, the note past the first 256", ET_DYN, 300, 280, 20, -EINVAL},
	};
	for (auto &c : cases) {
		make64(&im, c.type, c.phnum, c.note_phdr, 20480 + 100, c.n);
		File f(&im);
		unsigned char id[BUILD_ID_SIZE_MAX];
		u32 size = 0;

		KTEST_ASSERT(t, f.file() != nullptr);
		int ret = build_id_parse_file(f.file(), id, &size);

		if (ret != c.ret || (!ret && (size != c.n || !id_is(id, c.n))))
			ktest_fail(t, __FILE__, __LINE__, c.what);
	}
	make32(&im, 8);
	File f(&im);
	unsigned char id[BUILD_ID_SIZE_MAX];
	u32 size = 0;

	KTEST_ASSERT(t, f.file() != nullptr);
	KTEST_EXPECT_EQ(t, build_id_parse_file(f.file(), id, &size), 0);
	KTEST_EXPECT_EQ(t, size, 8u);
	KTEST_EXPECT(t, id_is(id, 8));
}

KTEST(buildid, page_cache_only_reads)
{
	static Image im;
	unsigned char id[BUILD_ID_SIZE_MAX];
	u32 size = 0;
	struct vm_area_struct vma = {};

	/* The note's header straddles the first two pages. */
	make64(&im, ET_DYN, 2, 1, 4096 - 8, 20);
	{
		File f(&im);

		KTEST_ASSERT(t, f.file() != nullptr);
		vma.vm_file = f.file();
		KTEST_EXPECT_EQ(t, build_id_parse_nofault(&vma, id, &size), 0);
		KTEST_EXPECT_EQ(t, size, 20u);
		KTEST_EXPECT(t, id_is(id, 20));
		memset(id, 0, sizeof(id));
		KTEST_EXPECT_EQ(t, build_id_parse(&vma, id, &size), 0);
		KTEST_EXPECT(t, id_is(id, 20));
	}
	/* A first page that is a hole: not in the page cache at all; read
	 * with faults it is zeros, no ELF file. */
	make64(&im, ET_DYN, 2, 1, 8192, 20);
	{
		File f(&im, true);

		KTEST_ASSERT(t, f.file() != nullptr);
		vma.vm_file = f.file();
		KTEST_EXPECT_EQ(t, build_id_parse_nofault(&vma, id, &size), -EFAULT);
		KTEST_EXPECT_EQ(t, build_id_parse(&vma, id, &size), -EINVAL);
	}
	vma.vm_file = nullptr;
	KTEST_EXPECT_EQ(t, build_id_parse(&vma, id, &size), -EINVAL);
	KTEST_EXPECT_EQ(t, build_id_parse_nofault(&vma, id, &size), -EINVAL);
}

KTEST(buildid, the_image_knows_its_own)
{
	unsigned char zero[BUILD_ID_SIZE_MAX] = {};

	KTEST_EXPECT(t, memcmp(vmkorvu_build_id, zero, sizeof(zero)) != 0);
}

} // namespace buildid_ktest
