/* Loading and starting another kernel: the image record, its page-entry
 * list and what the rest of the kernel asks. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/kexec_purgatory.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/types.h>

#include <uapi/korvu/elfcore.h>
#include <uapi/korvu/kexec.h>

struct page;
struct resource;
struct kimage;

/* One entry of the page list: a page-aligned physical address with one
 * kind bit. */
typedef unsigned long kimage_entry_t;

#define IND_DESTINATION_BIT 0
#define IND_INDIRECTION_BIT 1
#define IND_DONE_BIT 2
#define IND_SOURCE_BIT 3
#define IND_DESTINATION (1UL << IND_DESTINATION_BIT)
#define IND_INDIRECTION (1UL << IND_INDIRECTION_BIT)
#define IND_DONE (1UL << IND_DONE_BIT)
#define IND_SOURCE (1UL << IND_SOURCE_BIT)
#define IND_FLAGS (IND_DESTINATION | IND_INDIRECTION | IND_DONE | IND_SOURCE)

#define KEXEC_TYPE_DEFAULT 0
#define KEXEC_TYPE_CRASH 1

/* The flags the load call accepts. */
#define KEXEC_FLAGS (KEXEC_ON_CRASH | KEXEC_UPDATE_ELFCOREHDR | KEXEC_CRASH_HOTPLUG_SUPPORT)
#define KEXEC_ARCH KEXEC_ARCH_X86_64

/* Control pages: one page of relocation code, data and stack. */
#define KEXEC_CONTROL_PAGE_SIZE 4096
#define KEXEC_CONTROL_CODE_MAX_SIZE 2048

/* Top of the directly mapped physical space with 4- and 5-level paging. */
#define KEXEC_LIMIT_L4 (1UL << 46)
#define KEXEC_LIMIT_L5 (1UL << 52)

/* The page list's three addresses handed to the relocation code. */
#define PA_CONTROL_PAGE 0
#define PA_TABLE_PAGE 1
#define PA_SWAP_PAGE 2
#define PAGES_NR 3

struct kimage_arch {
	void *pgd;
	void *p4d;
	void *pud;
	void *pmd;
	void *pte;
};

struct purgatory_info {
	const Elf64_Ehdr *ehdr;	 /* the built-in object, never written */
	Elf64_Shdr *sechdrs;	 /* its section headers, relocated */
	void *purgatory_buf;	 /* its loaded bytes */
};

struct kexec_file_ops;

struct kimage {
	kimage_entry_t head;
	kimage_entry_t *entry;
	kimage_entry_t *last_entry;
	unsigned long start;
	struct page *control_code_page;
	struct page *swap_page;
	void *vmcoreinfo_data_copy;
	unsigned long nr_segments;
	struct kexec_segment segment[KEXEC_SEGMENT_MAX];
	struct list_head control_pages;
	struct list_head dest_pages;
	struct list_head unusable_pages;
	unsigned long control_page;
	unsigned int type : 1;
	unsigned int preserve_context : 1;
	unsigned int file_mode : 1;
	unsigned int hotplug_support : 1;
	struct kimage_arch arch;
	void *kernel_buf;
	unsigned long kernel_buf_len;
	void *initrd_buf;
	unsigned long initrd_buf_len;
	char *cmdline_buf;
	unsigned long cmdline_buf_len;
	const struct kexec_file_ops *fops;
	void *image_loader_data;
	struct purgatory_info purgatory_info;
	int hp_action;
	int elfcorehdr_index;
	bool elfcorehdr_updated;
	void *elf_headers;
	unsigned long elf_headers_sz;
	unsigned long elf_load_addr;
};

/* A request of the hole search. */
struct kexec_buf {
	struct kimage *image;
	void *buffer;
	unsigned long bufsz;
	unsigned long mem;
	unsigned long memsz;
	unsigned long buf_align;
	unsigned long buf_min;
	unsigned long buf_max;
	bool top_down;
};

/* An image-format loader of the file load. */
struct kexec_file_ops {
	int (*probe)(const char *kernel_buf, unsigned long kernel_size);
	void *(*load)(struct kimage *image, char *kernel_buf, unsigned long kernel_len, char *initrd,
		      unsigned long initrd_len, char *cmdline, unsigned long cmdline_len);
	int (*cleanup)(void *loader_data);
	int (*verify_sig)(const char *kernel_buf, unsigned long kernel_len);
};

#define KEXEC_FILE_FLAGS (KEXEC_FILE_UNLOAD | KEXEC_FILE_ON_CRASH | KEXEC_FILE_NO_INITRAMFS | KEXEC_FILE_DEBUG)

struct kexec_load_limit {
	struct mutex mutex;
	int limit;
};

extern "C" {
/* A reboot into a loaded kernel is under way. */
extern bool kexec_in_progress;
/* Starts the loaded kernel image in place of this one. */
int kernel_kexec(void);

/* Held (1) while an image is loaded, unloaded or started; taken only by
 * try, so that a crash never waits for it. */
extern atomic_t __kexec_lock;
/* The loaded kernel and the loaded crash kernel, or NULL. */
extern struct kimage *kexec_image;
extern struct kimage *kexec_crash_image;
extern int kexec_load_disabled;
extern struct kexec_load_limit load_limit_reboot;
extern struct kexec_load_limit load_limit_panic;

struct kimage *do_kimage_alloc_init(void);
int kimage_add_entry(struct kimage *image, kimage_entry_t entry);
void kimage_terminate(struct kimage *image);
struct page *kimage_alloc_pages(gfp_t gfp_mask, unsigned int order);
void kimage_free_pages(struct page *page);
void kimage_free_page_list(struct list_head *list);
int kimage_is_destination_range(struct kimage *image, unsigned long start, unsigned long end);
struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp_mask, unsigned long destination);
struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order);
int kimage_load_segment(struct kimage *image, struct kexec_segment *segment);
void kimage_free(struct kimage *image);
void *kimage_map_segment(struct kimage *image, unsigned long addr, unsigned long size);
void kimage_unmap_segment(void *buffer);
bool kexec_load_permitted(int image_type);
/* The start of a load or unload: __kexec_lock taken and, for a crash
 * image, its region writable again; the image pointer the load replaces,
 * or NULL when the lock is held. */
struct kimage **kexec_load_begin(bool crash);
/* The end: a published crash image's region read-only again, image (the
 * replaced one, or one that failed) freed, the lock released. */
void kexec_load_end(bool crash, struct kimage *image);
int sanity_check_segment_list(struct kimage *image);
int locate_mem_hole_callback(struct resource *res, void *arg);
int kimage_crash_copy_vmcoreinfo(struct kimage *image);
bool arch_crash_hotplug_support(struct kimage *image, unsigned long kexec_flags);
void kimage_file_post_load_cleanup(struct kimage *image);

/* The file load: buffers the kernel places itself, the loaders, and the
 * purgatory that checks the loaded segments before the new kernel runs. */
extern bool kexec_file_dbg_print;
#define kexec_dprintk(fmt, ...)                                                                          \
	do {                                                                                             \
		if (kexec_file_dbg_print)                                                                \
			pr_info(fmt, ##__VA_ARGS__);                                                     \
		else                                                                                     \
			pr_debug(fmt, ##__VA_ARGS__);                                                    \
	} while (0)
extern const struct kexec_file_ops *const kexec_file_loaders[];
extern const struct kexec_file_ops kexec_bzImage64_ops;
/* The purgatory, an x86-64 relocatable ELF object built into the image. */
extern const unsigned char kexec_purgatory[];
extern const size_t kexec_purgatory_size;
int kexec_add_buffer(struct kexec_buf *kbuf);
int kexec_locate_mem_hole(struct kexec_buf *kbuf);
int kexec_image_probe_default(struct kimage *image, void *buf, unsigned long buf_len);
int kexec_image_post_load_cleanup_default(struct kimage *image);
int kexec_kernel_verify_pe_sig(const char *kernel, unsigned long kernel_len);
int kexec_load_purgatory(struct kimage *image, struct kexec_buf *kbuf);
int kexec_purgatory_get_set_symbol(struct kimage *image, const char *name, void *buf, unsigned int size,
				   bool get_value);
void *kexec_purgatory_get_symbol_addr(struct kimage *image, const char *name);
int arch_kexec_apply_relocations_add(struct purgatory_info *pi, Elf64_Shdr *section, const Elf64_Shdr *relsec,
				     const Elf64_Shdr *symtab);
void arch_kimage_file_post_load_cleanup(struct kimage *image);
/* Stores the segments' ranges and their SHA-256 into the loaded purgatory. */
int kexec_calculate_store_digests(struct kimage *image);

/* The platform layer. */
int machine_kexec_prepare(struct kimage *image);
void machine_kexec_cleanup(struct kimage *image);
[[noreturn]] void machine_kexec(struct kimage *image);
int arch_kexec_post_alloc_pages(void *vaddr, unsigned int pages, gfp_t gfp);
void arch_kexec_pre_free_pages(void *vaddr, unsigned int pages);
void arch_kexec_protect_crashkres(void);
void arch_kexec_unprotect_crashkres(void);
void set_kexec_sig_enforced(void);
/* One zeroed control page of the image for the transition tables. */
void *alloc_pgt_page(void *image);
int mem_region_callback(struct resource *res, void *arg);
/* The top of the usable physical space for sources and destinations. */
unsigned long kexec_address_limit(void);
}

static inline bool kexec_trylock(void)
{
	int unlocked = 0;

	return atomic_try_cmpxchg_acquire(&__kexec_lock, &unlocked, 1);
}
static inline void kexec_unlock(void) { atomic_set_release(&__kexec_lock, 0); }
