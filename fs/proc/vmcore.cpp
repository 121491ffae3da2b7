// /proc/vmcore: in a kernel started by a crash, the memory of the kernel
// that crashed as one ELF core file. The crashed kernel's loader left a
// dump header in memory this kernel does not use ("elfcorehdr="); it is
// read once at start-up, its notes are merged into one segment, and reads
// copy old memory page by page.
#include <korvu/cc_platform.h>
#include <korvu/crash_dump.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/proc_fs.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/srcu.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>

#include <uapi/korvu/elf.h>

namespace {

/* An ELF note's header. */
struct note_header {
	u32 n_namesz;
	u32 n_descsz;
	u32 n_type;
};

struct vmcore {
	struct list_head list;
	unsigned long long paddr;
	unsigned long long size;
	loff_t offset;
};

LIST_HEAD(vmcore_list);
char *elfcorebuf;
size_t elfcorebuf_sz, elfcorebuf_sz_orig;
char *elfnotes_buf;
size_t elfnotes_sz;
u64 vmcore_size;
struct proc_dir_entry *proc_vmcore;

LIST_HEAD(vmcore_cb_list);
DEFINE_SPINLOCK(vmcore_cb_lock);
DEFINE_STATIC_SRCU(vmcore_cb_srcu);
bool vmcore_opened;

/* Whether every registered callback lets the frame be read as RAM. */
bool pfn_is_ram(unsigned long pfn)
{
	struct vmcore_cb *cb;

	list_for_each_entry_rcu(cb, &vmcore_cb_list, next) {
		if (cb->pfn_is_ram && !cb->pfn_is_ram(cb, pfn))
			return false;
	}
	return true;
}

size_t note_size(const note_header *n) { return sizeof(*n) + ALIGN((u64)n->n_namesz, 4) + ALIGN((u64)n->n_descsz, 4); }

/* The real size of a note segment: the notes up to an empty one, none
 * passing p_memsz. */
u64 note_segment_size(const char *notes, u64 memsz)
{
	u64 real = 0;

	while (real + sizeof(note_header) <= memsz) {
		const auto *n = (const note_header *)(notes + real);
		u64 sz;

		if (!n->n_namesz)
			break;
		sz = note_size(n);
		if (real + sz > memsz) {
			pr_warn("Warning: Exceeded p_memsz, dropping PT_NOTE entry n_namesz=0x%x, n_descsz=0x%x\n",
				n->n_namesz, n->n_descsz);
			break;
		}
		real += sz;
	}
	return real;
}

int merge_note_headers_elf64(void)
{
	auto *ehdr = (Elf64_Ehdr *)elfcorebuf;
	auto *phdr = (Elf64_Phdr *)(elfcorebuf + sizeof(Elf64_Ehdr));
	u64 total = 0, off = 0;
	int nr = 0, i;

	for (i = 0; i < ehdr->e_phnum && phdr[i].p_type == PT_NOTE; i++) {
		u64 offset = phdr[i].p_offset;
		char *notes = (char *)kmalloc(phdr[i].p_memsz, GFP_KERNEL);
		ssize_t rc;

		if (!notes)
			return -ENOMEM;
		rc = elfcorehdr_read_notes(notes, phdr[i].p_memsz, &offset);
		if (rc < 0) {
			kfree(notes);
			return (int)rc;
		}
		phdr[i].p_memsz = note_segment_size(notes, phdr[i].p_memsz);
		kfree(notes);
		if (!phdr[i].p_memsz)
			pr_warn("Warning: Zero PT_NOTE entries found\n");
		total += phdr[i].p_memsz;
		nr++;
	}
	elfnotes_sz = ALIGN(total, PAGE_SIZE);
	elfnotes_buf = (char *)vmalloc_user(elfnotes_sz);
	if (!elfnotes_buf)
		return -ENOMEM;
	for (i = 0; i < nr; i++) {
		u64 offset = phdr[i].p_offset;
		ssize_t rc = elfcorehdr_read_notes(elfnotes_buf + off, phdr[i].p_memsz, &offset);

		if (rc < 0)
			return (int)rc;
		off += phdr[i].p_memsz;
	}

	Elf64_Phdr merged = {};

	merged.p_type = PT_NOTE;
	merged.p_offset = ALIGN(sizeof(Elf64_Ehdr) + (ehdr->e_phnum - nr + 1) * sizeof(Elf64_Phdr), PAGE_SIZE);
	merged.p_filesz = merged.p_memsz = total;
	merged.p_align = 4;
	if (nr) {
		size_t gone = (nr - 1) * sizeof(Elf64_Phdr);

		phdr[0] = merged;
		memmove(&phdr[1], &phdr[nr], (ehdr->e_phnum - nr) * sizeof(Elf64_Phdr));
		memset(elfcorebuf + elfcorebuf_sz - gone, 0, gone);
		elfcorebuf_sz -= gone;
		ehdr->e_phnum = ehdr->e_phnum - nr + 1;
	}
	elfcorebuf_sz = ALIGN(elfcorebuf_sz, PAGE_SIZE);
	return 0;
}

int process_ptload_program_headers_elf64(void)
{
	auto *ehdr = (Elf64_Ehdr *)elfcorebuf;
	auto *phdr = (Elf64_Phdr *)(elfcorebuf + sizeof(Elf64_Ehdr));
	loff_t vmcore_off = elfcorebuf_sz + elfnotes_sz;

	for (int i = 0; i < ehdr->e_phnum; i++) {
		u64 start, end;
		struct vmcore *m;

		if (phdr[i].p_type != PT_LOAD)
			continue;
		start = ALIGN_DOWN(phdr[i].p_offset, PAGE_SIZE);
		end = ALIGN(phdr[i].p_offset + phdr[i].p_memsz, PAGE_SIZE);
		m = (struct vmcore *)kzalloc(sizeof(*m), GFP_KERNEL);
		if (!m)
			return -ENOMEM;
		m->paddr = start;
		m->size = end - start;
		list_add_tail(&m->list, &vmcore_list);
		phdr[i].p_offset = vmcore_off + (phdr[i].p_offset - start);
		vmcore_off += m->size;
	}
	return 0;
}

void set_vmcore_list_offsets(void)
{
	loff_t off = elfcorebuf_sz + elfnotes_sz;
	struct vmcore *m;

	list_for_each_entry(m, &vmcore_list, list) {
		m->offset = off;
		off += m->size;
	}
	vmcore_size = off;
}

bool elf64_header_sane(const Elf64_Ehdr *ehdr)
{
	return ehdr->e_ident[EI_VERSION] == EV_CURRENT && ehdr->e_type == ET_CORE && ehdr->e_machine == EM_X86_64 &&
	       ehdr->e_version == EV_CURRENT && ehdr->e_ehsize == sizeof(Elf64_Ehdr) &&
	       ehdr->e_phentsize == sizeof(Elf64_Phdr) && ehdr->e_phnum;
}

int parse_crash_elf64_headers(void)
{
	Elf64_Ehdr ehdr;
	u64 addr = elfcorehdr_addr;
	ssize_t rc;

	rc = elfcorehdr_read((char *)&ehdr, sizeof(ehdr), &addr);
	if (rc < 0)
		return (int)rc;
	if (!elf64_header_sane(&ehdr)) {
		pr_warn("Warning: Core image elf header is not sane\n");
		return -EINVAL;
	}
	elfcorebuf_sz_orig = sizeof(Elf64_Ehdr) + ehdr.e_phnum * sizeof(Elf64_Phdr);
	elfcorebuf_sz = elfcorebuf_sz_orig;
	elfcorebuf = (char *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, get_order(elfcorebuf_sz_orig));
	if (!elfcorebuf)
		return -ENOMEM;
	addr = elfcorehdr_addr;
	rc = elfcorehdr_read(elfcorebuf, elfcorebuf_sz_orig, &addr);
	if (rc < 0)
		goto fail;
	rc = merge_note_headers_elf64();
	if (rc)
		goto fail;
	rc = process_ptload_program_headers_elf64();
	if (rc)
		goto fail;
	set_vmcore_list_offsets();
	return 0;
fail:
	free_elfcorebuf();
	return (int)rc;
}

int parse_crash_elf_headers(void)
{
	unsigned char e_ident[EI_NIDENT];
	u64 addr = elfcorehdr_addr;
	ssize_t rc = elfcorehdr_read((char *)e_ident, EI_NIDENT, &addr);

	if (rc < 0)
		return (int)rc;
	if (memcmp(e_ident, ELFMAG, SELFMAG)) {
		pr_warn("Warning: Core image elf header not found\n");
		return -EINVAL;
	}
	/* Only the 64-bit form is made for this machine's dumps. */
	if (e_ident[EI_CLASS] != ELFCLASS64) {
		pr_warn("Warning: Core image elf header is not sane\n");
		return -EINVAL;
	}
	return parse_crash_elf64_headers();
}

int open_vmcore(struct inode *inode, struct file *file)
{
	spin_lock(&vmcore_cb_lock);
	vmcore_opened = true;
	spin_unlock(&vmcore_cb_lock);
	return 0;
}

/* Copies from a kernel buffer to the iterator: -EFAULT when short. */
int copy_part(struct iov_iter *iter, const char *src, size_t len)
{
	return copy_to_iter(src, len, iter) == len ? 0 : -EFAULT;
}

ssize_t read_vmcore(struct kiocb *iocb, struct iov_iter *iter)
{
	loff_t *fpos = &iocb->ki_pos;
	size_t buflen = iov_iter_count(iter), acc = 0;
	struct vmcore *m;

	if (!buflen || *fpos >= (loff_t)vmcore_size)
		return 0;
	if (buflen > vmcore_size - *fpos)
		iov_iter_truncate(iter, vmcore_size - *fpos);
	buflen = iov_iter_count(iter);

	if (*fpos < (loff_t)elfcorebuf_sz) {
		size_t tsz = min(elfcorebuf_sz - (size_t)*fpos, buflen);

		if (copy_part(iter, elfcorebuf + *fpos, tsz))
			return -EFAULT;
		buflen -= tsz;
		*fpos += tsz;
		acc += tsz;
		if (!buflen)
			return acc;
	}
	if (*fpos < (loff_t)(elfcorebuf_sz + elfnotes_sz)) {
		size_t tsz = min(elfcorebuf_sz + elfnotes_sz - (size_t)*fpos, buflen);

		if (copy_part(iter, elfnotes_buf + *fpos - elfcorebuf_sz, tsz))
			return -EFAULT;
		buflen -= tsz;
		*fpos += tsz;
		acc += tsz;
		if (!buflen)
			return acc;
		cond_resched();
	}
	list_for_each_entry(m, &vmcore_list, list) {
		if (*fpos < m->offset + (loff_t)m->size) {
			size_t tsz = min((size_t)(m->offset + m->size - *fpos), buflen);
			u64 start = m->paddr + *fpos - m->offset;
			ssize_t rc = read_from_oldmem(iter, tsz, &start, cc_platform_has(CC_ATTR_MEM_ENCRYPT));

			if (rc < 0)
				return rc;
			buflen -= tsz;
			*fpos += tsz;
			acc += tsz;
			if (!buflen)
				return acc;
		}
		cond_resched();
	}
	return acc;
}

const struct proc_ops vmcore_proc_ops = {
	.proc_open = open_vmcore,
	.proc_read_iter = read_vmcore,
	.proc_lseek = default_llseek,
};

} // namespace

extern "C" {

unsigned long long elfcorehdr_addr = ELFCORE_ADDR_MAX;
unsigned long long elfcorehdr_size;

static int __init setup_elfcorehdr(char *arg)
{
	char *end;

	if (!arg)
		return -EINVAL;
	elfcorehdr_addr = memparse(arg, &end);
	if (*end == '@') {
		elfcorehdr_size = elfcorehdr_addr;
		elfcorehdr_addr = memparse(end + 1, &end);
	}
	return end > arg ? 0 : -EINVAL;
}
early_param("elfcorehdr", setup_elfcorehdr);

void register_vmcore_cb(struct vmcore_cb *cb)
{
	INIT_LIST_HEAD(&cb->next);
	spin_lock(&vmcore_cb_lock);
	list_add_tail_rcu(&cb->next, &vmcore_cb_list);
	/* A callback registered after the dump was opened may already have
	 * been missed by a reader. */
	if (vmcore_opened)
		pr_warn_once("Unexpected vmcore callback registration\n");
	spin_unlock(&vmcore_cb_lock);
}

void unregister_vmcore_cb(struct vmcore_cb *cb)
{
	spin_lock(&vmcore_cb_lock);
	list_del_rcu(&cb->next);
	/* The dump may now show pages as RAM that were zeros before. */
	if (vmcore_opened)
		pr_warn_once("Unexpected vmcore callback unregistration\n");
	spin_unlock(&vmcore_cb_lock);
	synchronize_srcu(&vmcore_cb_srcu);
}

ssize_t read_from_oldmem(struct iov_iter *iter, size_t count, u64 *ppos, bool encrypted)
{
	unsigned long pfn = (unsigned long)(*ppos / PAGE_SIZE), offset = (unsigned long)(*ppos % PAGE_SIZE);
	ssize_t read = 0;
	int idx;

	if (!count)
		return 0;
	idx = srcu_read_lock(&vmcore_cb_srcu);
	while (count) {
		size_t nr_bytes = min(count, (size_t)(PAGE_SIZE - offset));
		ssize_t tmp;

		if (!pfn_is_ram(pfn))
			tmp = iov_iter_zero(nr_bytes, iter);
		else if (encrypted)
			tmp = copy_oldmem_page_encrypted(iter, pfn, nr_bytes, offset);
		else
			tmp = copy_oldmem_page(iter, pfn, nr_bytes, offset);
		if (tmp < (ssize_t)nr_bytes) {
			srcu_read_unlock(&vmcore_cb_srcu, idx);
			return -EFAULT;
		}
		*ppos += nr_bytes;
		count -= nr_bytes;
		read += nr_bytes;
		++pfn;
		offset = 0;
	}
	srcu_read_unlock(&vmcore_cb_srcu, idx);
	return read;
}

void free_elfcorebuf(void)
{
	if (elfcorebuf)
		free_pages((unsigned long)elfcorebuf, get_order(elfcorebuf_sz_orig));
	elfcorebuf = nullptr;
	vfree(elfnotes_buf);
	elfnotes_buf = nullptr;
}

static int __init vmcore_init(void)
{
	int rc = elfcorehdr_alloc(&elfcorehdr_addr, &elfcorehdr_size);

	if (rc)
		return rc;
	if (!is_kdump_kernel())
		return 0;
	rc = parse_crash_elf_headers();
	elfcorehdr_free(elfcorehdr_addr);
	if (rc) {
		pr_warn("Kdump: vmcore not initialized\n");
		return rc;
	}
	elfcorehdr_addr = ELFCORE_ADDR_ERR;
	proc_vmcore = proc_create("vmcore", 0400, nullptr, &vmcore_proc_ops);
	if (proc_vmcore)
		proc_set_size(proc_vmcore, vmcore_size);
	return 0;
}
fs_initcall(vmcore_init);

void vmcore_cleanup(void)
{
	if (proc_vmcore) {
		proc_remove(proc_vmcore);
		proc_vmcore = nullptr;
	}
	while (!list_empty(&vmcore_list)) {
		struct vmcore *m = list_first_entry(&vmcore_list, struct vmcore, list);

		list_del(&m->list);
		kfree(m);
	}
	free_elfcorebuf();
}

} // extern "C"
