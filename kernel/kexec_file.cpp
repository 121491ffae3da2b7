// The file load call: the kernel reads a new kernel and its initial RAM
// disk from files, an image-format loader places their buffers in
// physical memory, and the built-in purgatory, relocated to its own place
// among them, checks a SHA-256 digest of every other segment before it
// enters the new kernel.
//
// Everything here runs in the calling task under __kexec_lock (taken by
// try); kexec_file_dbg_print means something only while it is held.
#include <crypto/sha2.h>
#include <korvu/crash_core.h>
#include <korvu/crash_reserve.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ima.h>
#include <korvu/ioport.h>
#include <korvu/kernel.h>
#include <korvu/kernel_read_file.h>
#include <korvu/kexec.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <korvu/verification.h>
#include <korvu/verify_pefile.h>
#include <korvu/vmalloc.h>

#include <uapi/korvu/module_elf.h>

#undef pr_fmt
#define pr_fmt(fmt) "kexec_file: " fmt

extern "C" {

bool kexec_file_dbg_print;

} // extern "C"

/* Set once, for good: an image must carry a valid signature. */
static bool sig_enforce;

/* The largest kernel or initial RAM disk file read. */
static constexpr size_t KEXEC_FILE_SIZE_MAX = 1UL << 32;

namespace {

const Elf64_Shdr *purgatory_sections(const struct purgatory_info *pi)
{
	return (const Elf64_Shdr *)((const char *)pi->ehdr + pi->ehdr->e_shoff);
}

/* The first global symbol called name in the object's symbol tables. */
const Elf64_Sym *purgatory_find_symbol(const struct purgatory_info *pi, const char *name)
{
	const Elf64_Ehdr *ehdr = pi->ehdr;
	const Elf64_Shdr *sechdrs;

	if (!ehdr)
		return nullptr;
	sechdrs = purgatory_sections(pi);
	for (unsigned int i = 0; i < ehdr->e_shnum; i++) {
		const Elf64_Sym *syms;
		const char *strtab;

		if (sechdrs[i].sh_type != SHT_SYMTAB || sechdrs[i].sh_link >= ehdr->e_shnum)
			continue;
		strtab = (const char *)ehdr + sechdrs[sechdrs[i].sh_link].sh_offset;
		syms = (const Elf64_Sym *)((const char *)ehdr + sechdrs[i].sh_offset);
		for (unsigned long k = 0; k < sechdrs[i].sh_size / sizeof(Elf64_Sym); k++) {
			if (ELF64_ST_BIND(syms[k].st_info) != STB_GLOBAL || strcmp(strtab + syms[k].st_name, name))
				continue;
			if (syms[k].st_shndx == SHN_UNDEF || syms[k].st_shndx >= ehdr->e_shnum) {
				pr_debug("Symbol: %s has bad section index %d.\n", name, syms[k].st_shndx);
				return nullptr;
			}
			return &syms[k];
		}
	}
	return nullptr;
}

/* Sizes the purgatory's allocated sections: the ones with contents one
 * after another, then the zero-initialised ones in a block after them. */
void purgatory_size(const struct purgatory_info *pi, struct kexec_buf *kbuf)
{
	const Elf64_Shdr *sechdrs = purgatory_sections(pi);
	unsigned long bss_align = 1, bss_sz = 0;

	kbuf->buf_align = 1;
	kbuf->bufsz = 0;
	for (unsigned int i = 0; i < pi->ehdr->e_shnum; i++) {
		unsigned long align = max(sechdrs[i].sh_addralign, 1UL);

		if (!(sechdrs[i].sh_flags & SHF_ALLOC))
			continue;
		if (sechdrs[i].sh_type != SHT_NOBITS) {
			kbuf->buf_align = max(kbuf->buf_align, align);
			kbuf->bufsz = ALIGN(kbuf->bufsz, align) + sechdrs[i].sh_size;
		} else {
			bss_align = max(bss_align, align);
			bss_sz = ALIGN(bss_sz, align) + sechdrs[i].sh_size;
		}
	}
	kbuf->bufsz = ALIGN(kbuf->bufsz, bss_align);
	kbuf->memsz = kbuf->bufsz + bss_sz;
	kbuf->buf_align = max(kbuf->buf_align, bss_align);
}

/* Lays the sections out at kbuf->mem, copies their bytes and moves the
 * entry point with the section that holds it. */
void purgatory_setup_sechdrs(struct purgatory_info *pi, struct kexec_buf *kbuf)
{
	const Elf64_Sym *start_sym = purgatory_find_symbol(pi, "purgatory_start");
	unsigned long entry = pi->ehdr->e_entry, bss_addr = kbuf->mem + kbuf->bufsz, offset = 0;
	Elf64_Shdr *sechdrs = pi->sechdrs;
	struct kimage *image = kbuf->image;

	for (unsigned int i = 0; i < pi->ehdr->e_shnum; i++) {
		unsigned long align = max(sechdrs[i].sh_addralign, 1UL);

		if (!(sechdrs[i].sh_flags & SHF_ALLOC))
			continue;
		if (sechdrs[i].sh_type == SHT_NOBITS) {
			bss_addr = ALIGN(bss_addr, align);
			sechdrs[i].sh_addr = bss_addr;
			bss_addr += sechdrs[i].sh_size;
			continue;
		}
		offset = ALIGN(offset, align);
		if (sechdrs[i].sh_flags & SHF_EXECINSTR) {
			if (start_sym && start_sym->st_shndx == i && start_sym->st_value < sechdrs[i].sh_size)
				image->start = kbuf->mem + offset + start_sym->st_value;
			else if (entry >= sechdrs[i].sh_addr && entry < sechdrs[i].sh_addr + sechdrs[i].sh_size &&
				 image->start == entry)
				image->start = image->start - sechdrs[i].sh_addr + kbuf->mem + offset;
		}
		memcpy((char *)pi->purgatory_buf + offset, (const char *)pi->ehdr + sechdrs[i].sh_offset,
		       sechdrs[i].sh_size);
		sechdrs[i].sh_addr = kbuf->mem + offset;
		sechdrs[i].sh_offset = offset;
		offset += sechdrs[i].sh_size;
	}
}

int purgatory_apply_relocations(struct purgatory_info *pi)
{
	const Elf64_Shdr *sechdrs = purgatory_sections(pi);
	unsigned int shnum = pi->ehdr->e_shnum;

	for (unsigned int i = 0; i < shnum; i++) {
		const Elf64_Shdr *relsec = &sechdrs[i];
		int ret;

		if (relsec->sh_type != SHT_RELA && relsec->sh_type != SHT_REL)
			continue;
		if (relsec->sh_info >= shnum || relsec->sh_link >= shnum)
			return -ENOEXEC;
		/* Relocations of sections that are not loaded, and symbol
		 * tables without a string table, need no work. */
		if (!(pi->sechdrs[relsec->sh_info].sh_flags & SHF_ALLOC))
			continue;
		if (sechdrs[relsec->sh_link].sh_link >= shnum)
			continue;
		if (relsec->sh_type == SHT_REL) {
			pr_err("REL relocation unsupported.\n");
			return -ENOEXEC;
		}
		ret = arch_kexec_apply_relocations_add(pi, &pi->sechdrs[relsec->sh_info], relsec,
						       &sechdrs[relsec->sh_link]);
		if (ret)
			return ret;
	}
	return 0;
}

/* The purgatory's bytes for a symbol: the loaded copy of its section. */
void *purgatory_symbol_bytes(struct purgatory_info *pi, const Elf64_Sym *sym)
{
	return (char *)pi->purgatory_buf + pi->sechdrs[sym->st_shndx].sh_offset + sym->st_value;
}

/* The record and its file buffers, before any segment is staged. */
int kimage_file_prepare_segments(struct kimage *image, int kernel_fd, int initrd_fd, const char __user *cmdline_ptr,
				 unsigned long cmdline_len, unsigned long flags)
{
	void *ldata;
	ssize_t ret;

	ret = kernel_read_file_from_fd(kernel_fd, 0, &image->kernel_buf, KEXEC_FILE_SIZE_MAX, nullptr,
				       READING_KEXEC_IMAGE);
	if (ret < 0)
		return (int)ret;
	image->kernel_buf_len = (unsigned long)ret;
	ret = kexec_image_probe_default(image, image->kernel_buf, image->kernel_buf_len);
	if (ret)
		return (int)ret;

	if (!image->fops->verify_sig) {
		kexec_dprintk("kernel loader does not support signature verification.\n");
		ret = -EKEYREJECTED;
	} else {
		ret = image->fops->verify_sig((const char *)image->kernel_buf, image->kernel_buf_len);
	}
	if (ret) {
		if (sig_enforce) {
			pr_notice("Enforced kernel signature verification failed (%ld).\n", (long)ret);
			return (int)ret;
		}
		if (security_locked_down(LOCKDOWN_KEXEC))
			return -EPERM;
		kexec_dprintk("kernel signature verification failed (%ld).\n", (long)ret);
	}

	if (!(flags & KEXEC_FILE_NO_INITRAMFS)) {
		ret = kernel_read_file_from_fd(initrd_fd, 0, &image->initrd_buf, KEXEC_FILE_SIZE_MAX, nullptr,
					       READING_KEXEC_INITRAMFS);
		if (ret < 0)
			return (int)ret;
		image->initrd_buf_len = (unsigned long)ret;
	}

	if (cmdline_len) {
		image->cmdline_buf = (char *)memdup_user(cmdline_ptr, cmdline_len);
		if (IS_ERR(image->cmdline_buf)) {
			ret = PTR_ERR(image->cmdline_buf);
			image->cmdline_buf = nullptr;
			return (int)ret;
		}
		image->cmdline_buf_len = cmdline_len;
		if (image->cmdline_buf[cmdline_len - 1] != '\0')
			return -EINVAL;
		ima_kexec_cmdline(kernel_fd, image->cmdline_buf, (int)image->cmdline_buf_len - 1);
	}

	ldata = image->fops->load(image, (char *)image->kernel_buf, image->kernel_buf_len, (char *)image->initrd_buf,
				  image->initrd_buf_len, image->cmdline_buf, image->cmdline_buf_len);
	if (IS_ERR(ldata))
		return (int)PTR_ERR(ldata);
	image->image_loader_data = ldata;
	return 0;
}

int kimage_file_alloc_init(struct kimage **rimage, int kernel_fd, int initrd_fd, const char __user *cmdline_ptr,
			   unsigned long cmdline_len, unsigned long flags)
{
	bool kexec_on_panic = flags & KEXEC_FILE_ON_CRASH;
	struct kimage *image;
	int ret;

	image = do_kimage_alloc_init();
	if (!image)
		return -ENOMEM;
	kexec_file_dbg_print = !!(flags & KEXEC_FILE_DEBUG);
	image->file_mode = 1;
	if (kexec_on_panic) {
		image->control_page = crashk_res.start;
		image->type = KEXEC_TYPE_CRASH;
	}

	ret = kimage_file_prepare_segments(image, kernel_fd, initrd_fd, cmdline_ptr, cmdline_len, flags);
	if (ret)
		goto out_free_post_load_bufs;
	ret = sanity_check_segment_list(image);
	if (ret)
		goto out_free_post_load_bufs;

	ret = -ENOMEM;
	image->control_code_page = kimage_alloc_control_pages(image, 0);
	if (!image->control_code_page) {
		pr_err("Could not allocate control_code_buffer\n");
		goto out_free_post_load_bufs;
	}
	if (!kexec_on_panic) {
		image->swap_page = kimage_alloc_control_pages(image, 0);
		if (!image->swap_page) {
			pr_err("Could not allocate swap buffer\n");
			goto out_free_control_pages;
		}
	}
	*rimage = image;
	return 0;

out_free_control_pages:
	kimage_free_page_list(&image->control_pages);
out_free_post_load_bufs:
	kimage_file_post_load_cleanup(image);
	kfree(image);
	return ret;
}

} // namespace

extern "C" {

/*
 * The digest the purgatory checks: every segment but the crash headers
 * (rewritten in place on hot-plug) and the purgatory's own, each as its
 * buffer followed by zeroes up to its memory size. The SHA-256 library
 * serves, the same one the purgatory runs: it needs no allocation and no
 * registered algorithm.
 */
int kexec_calculate_store_digests(struct kimage *image)
{
	struct kexec_sha_region regions[KEXEC_SHA_REGIONS] = {};
	struct sha256_state state;
	u8 digest[SHA256_DIGEST_SIZE];
	size_t nr = 0;

	memset(&state, 0, sizeof(state));
	sha256_init(&state);
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		struct kexec_segment *seg = &image->segment[i];

		if (seg->buffer == image->purgatory_info.purgatory_buf || (long)i == image->elfcorehdr_index)
			continue;
		sha256_update(&state, (const u8 *)seg->buffer, (unsigned int)seg->bufsz);
		for (unsigned long left = seg->memsz - seg->bufsz; left; left -= min(left, PAGE_SIZE))
			sha256_update(&state, (const u8 *)empty_zero_page, (unsigned int)min(left, PAGE_SIZE));
		regions[nr].start = seg->mem;
		regions[nr].len = seg->memsz;
		nr++;
	}
	sha256_final(&state, digest);
	if (kexec_purgatory_get_set_symbol(image, "purgatory_sha_regions", regions, sizeof(regions), false) ||
	    kexec_purgatory_get_set_symbol(image, "purgatory_sha256_digest", digest, sizeof(digest), false))
		return -EINVAL;
	return 0;
}

void set_kexec_sig_enforced(void) { sig_enforce = true; }

int kexec_image_probe_default(struct kimage *image, void *buf, unsigned long buf_len)
{
	int ret = -ENOEXEC;

	for (const struct kexec_file_ops *const *fops = kexec_file_loaders; *fops && (*fops)->probe; fops++) {
		ret = (*fops)->probe((const char *)buf, buf_len);
		if (!ret) {
			image->fops = *fops;
			return 0;
		}
	}
	return ret;
}

int kexec_image_post_load_cleanup_default(struct kimage *image)
{
	if (!image->fops || !image->fops->cleanup)
		return 0;
	return image->fops->cleanup(image->image_loader_data);
}

int kexec_kernel_verify_pe_sig(const char *kernel, unsigned long kernel_len)
{
	int ret = verify_pefile_signature(kernel, (unsigned int)kernel_len, VERIFY_USE_SECONDARY_KEYRING,
					  VERIFYING_KEXEC_PE_SIGNATURE);

	if (ret == -ENOKEY)
		ret = verify_pefile_signature(kernel, (unsigned int)kernel_len, VERIFY_USE_PLATFORM_KEYRING,
					      VERIFYING_KEXEC_PE_SIGNATURE);
	return ret;
}

void kimage_file_post_load_cleanup(struct kimage *image)
{
	struct purgatory_info *pi = &image->purgatory_info;

	vfree(image->kernel_buf);
	image->kernel_buf = nullptr;
	vfree(image->initrd_buf);
	image->initrd_buf = nullptr;
	kfree(image->cmdline_buf);
	image->cmdline_buf = nullptr;
	kvfree(pi->purgatory_buf);
	pi->purgatory_buf = nullptr;
	kvfree(pi->sechdrs);
	pi->sechdrs = nullptr;
	arch_kimage_file_post_load_cleanup(image);
	/* The loader's data goes after the loader has seen it. */
	kfree(image->image_loader_data);
	image->image_loader_data = nullptr;
	kexec_file_dbg_print = false;
}

int kexec_locate_mem_hole(struct kexec_buf *kbuf)
{
	int ret;

	if (kbuf->mem != 0)
		return 0;
	if (kbuf->image->type == KEXEC_TYPE_CRASH)
		ret = walk_iomem_res_desc(crashk_res.desc, IORES_F_SYSTEM_RAM | IORES_F_BUSY, crashk_res.start,
					  crashk_res.end, kbuf, locate_mem_hole_callback);
	else if (kbuf->top_down)
		ret = walk_system_ram_res_rev(0, ULONG_MAX, kbuf, locate_mem_hole_callback);
	else
		ret = walk_system_ram_res(0, ULONG_MAX, kbuf, locate_mem_hole_callback);
	return ret == 1 ? 0 : -EADDRNOTAVAIL;
}

int kexec_add_buffer(struct kexec_buf *kbuf)
{
	struct kimage *image = kbuf->image;
	struct kexec_segment *seg;
	int ret;

	if (!image->file_mode)
		return -EINVAL;
	if (image->nr_segments >= KEXEC_SEGMENT_MAX)
		return -EINVAL;
	/* Control pages are chosen around the segments: all of them must be
	 * known by then. */
	if (!list_empty(&image->control_pages)) {
		WARN_ON(1);
		return -EINVAL;
	}
	kbuf->memsz = ALIGN(kbuf->memsz, PAGE_SIZE);
	kbuf->buf_align = max(kbuf->buf_align, PAGE_SIZE);
	ret = kexec_locate_mem_hole(kbuf);
	if (ret)
		return ret;
	seg = &image->segment[image->nr_segments];
	seg->buffer = kbuf->buffer;
	seg->bufsz = kbuf->bufsz;
	seg->mem = kbuf->mem;
	seg->memsz = kbuf->memsz;
	image->nr_segments++;
	return 0;
}

int kexec_load_purgatory(struct kimage *image, struct kexec_buf *kbuf)
{
	struct purgatory_info *pi = &image->purgatory_info;
	int ret;

	if (!kexec_purgatory_size)
		return -EINVAL;
	pi->ehdr = (const Elf64_Ehdr *)kexec_purgatory;
	purgatory_size(pi, kbuf);
	kbuf->image = image;
	kbuf->buffer = kvzalloc(kbuf->bufsz, GFP_KERNEL);
	if (!kbuf->buffer)
		return -ENOMEM;
	pi->purgatory_buf = kbuf->buffer;
	ret = kexec_add_buffer(kbuf);
	if (ret)
		goto out_free_kbuf;

	pi->sechdrs = (Elf64_Shdr *)kvzalloc(sizeof(Elf64_Shdr) * pi->ehdr->e_shnum, GFP_KERNEL);
	if (!pi->sechdrs) {
		ret = -ENOMEM;
		goto out_free_kbuf;
	}
	memcpy(pi->sechdrs, purgatory_sections(pi), sizeof(Elf64_Shdr) * pi->ehdr->e_shnum);
	image->start = pi->ehdr->e_entry;
	purgatory_setup_sechdrs(pi, kbuf);

	ret = purgatory_apply_relocations(pi);
	if (ret)
		goto out;
	return 0;
out:
	kvfree(pi->sechdrs);
	pi->sechdrs = nullptr;
out_free_kbuf:
	kvfree(pi->purgatory_buf);
	pi->purgatory_buf = nullptr;
	return ret;
}

void *kexec_purgatory_get_symbol_addr(struct kimage *image, const char *name)
{
	struct purgatory_info *pi = &image->purgatory_info;
	const Elf64_Sym *sym = purgatory_find_symbol(pi, name);

	if (!sym || !pi->sechdrs)
		return ERR_PTR(-EINVAL);
	return (void *)(pi->sechdrs[sym->st_shndx].sh_addr + sym->st_value);
}

int kexec_purgatory_get_set_symbol(struct kimage *image, const char *name, void *buf, unsigned int size,
				   bool get_value)
{
	struct purgatory_info *pi = &image->purgatory_info;
	const Elf64_Sym *sym = purgatory_find_symbol(pi, name);

	if (!sym || !pi->sechdrs)
		return -EINVAL;
	if (sym->st_size != size) {
		pr_err("symbol %s size mismatch: expected %lu actual %u\n", name, (unsigned long)sym->st_size, size);
		return -EINVAL;
	}
	if (pi->sechdrs[sym->st_shndx].sh_type == SHT_NOBITS) {
		pr_err("symbol %s is in a bss section. Cannot %s\n", name, get_value ? "get" : "set");
		return -EINVAL;
	}
	if (get_value)
		memcpy(buf, purgatory_symbol_bytes(pi, sym), size);
	else
		memcpy(purgatory_symbol_bytes(pi, sym), buf, size);
	return 0;
}

} // extern "C"

SYSCALL_DEFINE5(kexec_file_load, int, kernel_fd, int, initrd_fd, unsigned long, cmdline_len, const char __user *,
		cmdline_ptr, unsigned long, flags)
{
	int image_type = (flags & KEXEC_FILE_ON_CRASH) ? KEXEC_TYPE_CRASH : KEXEC_TYPE_DEFAULT;
	struct kimage **dest_image, *image = nullptr;
	int ret;

	if (!kexec_load_permitted(image_type))
		return -EPERM;
	if (flags != (flags & KEXEC_FILE_FLAGS))
		return -EINVAL;
	dest_image = kexec_load_begin(image_type == KEXEC_TYPE_CRASH);
	if (!dest_image)
		return -EBUSY;
	if (flags & KEXEC_FILE_UNLOAD) {
		image = xchg(dest_image, nullptr);
		ret = 0;
		goto out;
	}
	/* The new crash image is written over the old one's memory. */
	if (image_type == KEXEC_TYPE_CRASH)
		kimage_free(xchg(&kexec_crash_image, nullptr));

	ret = kimage_file_alloc_init(&image, kernel_fd, initrd_fd, cmdline_ptr, cmdline_len, flags);
	if (ret)
		goto out;
	if (image_type == KEXEC_TYPE_CRASH)
		image->hotplug_support = 1;
	ret = machine_kexec_prepare(image);
	if (ret)
		goto out;
	ret = kimage_crash_copy_vmcoreinfo(image);
	if (ret)
		goto out;
	ret = kexec_calculate_store_digests(image);
	if (ret)
		goto out;
	kexec_dprintk("nr_segments = %lu\n", image->nr_segments);
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		struct kexec_segment *ksegment = &image->segment[i];

		kexec_dprintk("segment[%lu]: buf=0x%p bufsz=0x%lx mem=0x%lx memsz=0x%lx\n", i, ksegment->buffer,
			      ksegment->bufsz, ksegment->mem, ksegment->memsz);
		ret = kimage_load_segment(image, ksegment);
		if (ret)
			goto out;
	}
	kimage_terminate(image);
	kexec_dprintk("kexec_file_load: type:%u, start:0x%lx head:0x%lx flags:0x%lx\n", image->type, image->start,
		      image->head, flags);
	kimage_file_post_load_cleanup(image);
	/* Published: the old image is the one to free. */
	image = xchg(dest_image, image);
out:
	kexec_load_end(image_type == KEXEC_TYPE_CRASH, image);
	return ret;
}
