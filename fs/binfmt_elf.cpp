// The ELF loader: runs 64-bit x86 executables and position-independent
// programs, static or with a program interpreter, and the same for 32-bit
// i386 programs when 32-bit emulation is on. One body serves both
// classes; an ABI record (elf64_abi, elf32_abi) gives what differs: the
// header types, the user size and bases, the personality, the vDSO, the
// start of the thread and the width of the words on the new stack.
//
// Everything up to begin_new_exec only reads the file, so a refusal
// leaves the caller's image intact and -ENOEXEC lets the next format try.
// After it the loader maps the segments into the fresh address space,
// places the break and builds the initial stack: argc, the argument and
// environment pointers, and the auxiliary vector whose copy is kept in
// mm->saved_auxv.
#include <korvu/binfmts.h>
#include <korvu/cred.h>
#include <korvu/elf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>
#include <arch/entry.h>
#include <arch/processor.h>
#include <arch/sigframe.h>
#include <arch/vdso.h>
#include <arch/ptrace.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/personality.h>

#include "binfmt_elf_internal.h"
#include "exec_internal.h"

static constexpr unsigned long ELF_PAGEOFFSET(unsigned long v) { return v & (ELF_MIN_ALIGN - 1); }
static constexpr unsigned long ELF_PAGESTART(unsigned long v) { return v & ~(ELF_MIN_ALIGN - 1); }
static constexpr unsigned long ELF_PAGEALIGN(unsigned long v) { return (v + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1); }

static_assert(sizeof(elfhdr) == 64);
static_assert(sizeof(elf_phdr) == 56);
static_assert(sizeof(Elf32_Ehdr) == 52);
static_assert(sizeof(Elf32_Phdr) == 32);

static int compat_load_elf_binary(struct korvu_binprm *bprm);

static struct korvu_binfmt elf_format = {
	.lh = LIST_HEAD_INIT(elf_format.lh),
	.module = THIS_MODULE,
	.load_binary = load_elf_binary,
	.load_shlib = load_elf_library,
	.core_dump = elf_core_dump,
	.min_coredump = ELF_EXEC_PAGESIZE,
};

/* 32-bit programs: the same loader and core writer with 32-bit headers
 * and records. */
static struct korvu_binfmt compat_elf_format = {
	.lh = LIST_HEAD_INIT(compat_elf_format.lh),
	.module = THIS_MODULE,
	.load_binary = compat_load_elf_binary,
	.core_dump = compat_elf_core_dump,
	.min_coredump = ELF_EXEC_PAGESIZE,
};

namespace {

struct elf64_abi {
	using Ehdr = Elf64_Ehdr;
	using Phdr = Elf64_Phdr;
	/* argc, the string pointers and the auxiliary vector on the stack. */
	using word = u64;
	static constexpr char platform[] = ELF_PLATFORM;
	static korvu_binfmt *format() { return &elf_format; }
	static bool machine(unsigned int m) { return m == EM_X86_64; }
	static bool enabled() { return true; }
	static unsigned long user_size() { return ELF_USER_SIZE; }
	static unsigned long et_dyn_base() { return ELF_ET_DYN_BASE; }
	static void set_personality() { set_personality_64bit(); }
	static int additional_pages(struct korvu_binprm *bprm, int uses_interp)
	{
		return arch_setup_additional_pages(bprm, uses_interp);
	}
	static void sysinfo(struct elf_auxv_values *) {}
	static void start(struct pt_regs *regs, unsigned long ip, unsigned long sp) { start_thread(regs, ip, sp); }
};

struct elf32_abi {
	using Ehdr = Elf32_Ehdr;
	using Phdr = Elf32_Phdr;
	using word = u32;
	static constexpr char platform[] = "i686";
	static korvu_binfmt *format() { return &compat_elf_format; }
	static bool machine(unsigned int m) { return m == EM_386 || m == EM_486; }
	static bool enabled()
	{
		if (ia32_enabled())
			return true;
		pr_notice_once("32-bit emulation disabled. You can reenable with ia32_emulation=on\n");
		return false;
	}
	/* The personality is set by then: it may ask for the 3-GiB limit. */
	static unsigned long user_size() { return task_size_32bit(); }
	/* A third of the space, then 16 MiB more, so that a program with an
	 * interpreter lies well above where the layout starts its maps. */
	static unsigned long et_dyn_base() { return ELF_PAGEALIGN(user_size() / 3) + 0x1000000UL; }
	static void set_personality() { set_personality_ia32(false); }
	static int additional_pages(struct korvu_binprm *bprm, int uses_interp)
	{
		return compat_arch_setup_additional_pages(bprm, uses_interp);
	}
	/* The vDSO's system-call entry point, when the vDSO is mapped. */
	static void sysinfo(struct elf_auxv_values *v)
	{
		if (!v->have_vdso)
			return;
		v->have_sysinfo = true;
		v->sysinfo = v->vdso_base + (unsigned long)vdso_image_32.sym___kernel_vsyscall;
	}
	static void start(struct pt_regs *regs, unsigned long ip, unsigned long sp)
	{
		compat_start_thread(regs, (u32)ip, (u32)sp, false);
	}
};

} // namespace

/* Results of vm_mmap at or above the user size are errors (or nonsense). */
template <class E> static bool BAD_ADDR(unsigned long x) { return x >= E::user_size(); }


/* Reads exactly len bytes at pos: 0, the read's error, or -EIO when the
 * file is shorter. */
static int elf_read(struct file *file, void *buf, size_t len, loff_t pos)
{
	ssize_t rv = kernel_read(file, buf, len, &pos);

	if (unlikely(rv != (ssize_t)len))
		return rv < 0 ? (int)rv : -EIO;
	return 0;
}

static bool elf_file_mappable(const struct file *file)
{
	return file->f_op && file->f_op->mmap;
}

template <class Ehdr, class Phdr> static Phdr *load_elf_phdrs(const Ehdr *elf_ex, struct file *elf_file)
{
	unsigned long size = elf_phdr_table_size(elf_ex);
	Phdr *elf_phdata;

	if (!size)
		return nullptr;
	elf_phdata = (Phdr *)kmalloc(size, GFP_KERNEL);
	if (!elf_phdata)
		return nullptr;
	if (elf_read(elf_file, elf_phdata, size, (loff_t)elf_ex->e_phoff) < 0) {
		kfree(elf_phdata);
		return nullptr;
	}
	return elf_phdata;
}

template <class E>
static unsigned long elf_map(struct file *filep, unsigned long addr, const typename E::Phdr *eppnt, int prot,
			     int type, unsigned long total_size)
{
	unsigned long map_addr;
	unsigned long size = eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr);
	unsigned long off = eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr);

	addr = ELF_PAGESTART(addr);
	size = ELF_PAGEALIGN(size);
	if (!size)
		return addr;

	// With a total size the whole image is reserved at once, so that the
	// later segments find their place free; only this segment's part
	// stays mapped.
	if (total_size) {
		total_size = ELF_PAGEALIGN(total_size);
		map_addr = vm_mmap(filep, addr, total_size, (unsigned long)prot, (unsigned long)type, off);
		if (!BAD_ADDR<E>(map_addr) && total_size > size)
			vm_munmap(map_addr + size, total_size - size);
	} else {
		map_addr = vm_mmap(filep, addr, size, (unsigned long)prot, (unsigned long)type, off);
	}
	if ((type & MAP_FIXED_NOREPLACE) && PTR_ERR((void *)map_addr) == -EEXIST)
		pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n",
			task_pid_nr(current), current->comm, (void *)addr);
	return map_addr;
}

/* Zeroes the rest of the page from address on; nonzero on a fault. */
static int padzero(unsigned long address)
{
	unsigned long nbyte = ELF_PAGEOFFSET(address);

	if (nbyte) {
		nbyte = ELF_MIN_ALIGN - nbyte;
		if (clear_user((void __user *)address, nbyte))
			return -EFAULT;
	}
	return 0;
}

template <class E>
static unsigned long elf_load(struct file *filep, unsigned long addr, const typename E::Phdr *eppnt, int prot,
			      int type, unsigned long total_size)
{
	unsigned long zero_start = 0, zero_end = 0, map_addr;

	if (eppnt->p_filesz) {
		map_addr = elf_map<E>(filep, addr, eppnt, prot, type, total_size);
		if (BAD_ADDR<E>(map_addr))
			return map_addr;
		if (eppnt->p_memsz > eppnt->p_filesz) {
			zero_start = map_addr + ELF_PAGEOFFSET(eppnt->p_vaddr) + eppnt->p_filesz;
			zero_end = map_addr + ELF_PAGEOFFSET(eppnt->p_vaddr) + eppnt->p_memsz;
			// A read-only segment's tail may not be writable; only a
			// writable one must be zeroed.
			if (padzero(zero_start) && (prot & PROT_WRITE))
				return (unsigned long)-EFAULT;
		}
	} else {
		map_addr = zero_start = ELF_PAGESTART(addr);
		zero_end = zero_start + ELF_PAGEOFFSET(eppnt->p_vaddr) + eppnt->p_memsz;
	}
	if (eppnt->p_memsz > eppnt->p_filesz) {
		int error;

		zero_start = ELF_PAGEALIGN(zero_start);
		zero_end = ELF_PAGEALIGN(zero_end);
		if (zero_end > zero_start) {
			error = vm_brk_flags(zero_start, zero_end - zero_start, (prot & PROT_EXEC) ? VM_EXEC : 0);
			if (error)
				map_addr = (unsigned long)error;
		}
	}
	return map_addr;
}

static int make_prot(u32 p_flags)
{
	int prot = 0;

	if (p_flags & PF_R)
		prot |= PROT_READ;
	if (p_flags & PF_W)
		prot |= PROT_WRITE;
	if (p_flags & PF_X)
		prot |= PROT_EXEC;
	return prot;
}

/* Maps the program interpreter; its load address, or an error value. */
template <class E>
static unsigned long load_elf_interp(const typename E::Ehdr *interp_elf_ex, struct file *interpreter,
				     unsigned long no_base, const typename E::Phdr *interp_elf_phdata)
{
	const typename E::Phdr *eppnt;
	unsigned long load_addr = 0;
	bool load_addr_set = false;
	unsigned long error = ~0UL;
	unsigned long total_size;
	int i;

	if (interp_elf_ex->e_type != ET_EXEC && interp_elf_ex->e_type != ET_DYN)
		return (unsigned long)-EINVAL;
	if (!E::machine(interp_elf_ex->e_machine) || !elf_file_mappable(interpreter))
		return (unsigned long)-EINVAL;
	total_size = elf_total_mapping_size(interp_elf_phdata, interp_elf_ex->e_phnum);
	if (!total_size)
		return (unsigned long)-EINVAL;

	eppnt = interp_elf_phdata;
	for (i = 0; i < interp_elf_ex->e_phnum; i++, eppnt++) {
		int elf_type = MAP_PRIVATE, elf_prot;
		unsigned long vaddr = 0, map_addr;

		if (eppnt->p_type != PT_LOAD)
			continue;
		elf_prot = make_prot(eppnt->p_flags);
		vaddr = eppnt->p_vaddr;
		if (interp_elf_ex->e_type == ET_EXEC || load_addr_set)
			elf_type |= MAP_FIXED;
		else if (no_base && interp_elf_ex->e_type == ET_DYN)
			load_addr = -vaddr;

		map_addr = elf_load<E>(interpreter, load_addr + vaddr, eppnt, elf_prot, elf_type, total_size);
		total_size = 0;
		error = map_addr;
		if (BAD_ADDR<E>(map_addr))
			return error;

		if (!load_addr_set && interp_elf_ex->e_type == ET_DYN) {
			load_addr = map_addr - ELF_PAGESTART(vaddr);
			load_addr_set = true;
		}
		if (elf_check_segment(eppnt, E::user_size()) || BAD_ADDR<E>(load_addr + eppnt->p_vaddr) ||
		    E::user_size() - eppnt->p_memsz < load_addr + eppnt->p_vaddr)
			return (unsigned long)-ENOMEM;
	}
	return load_addr;
}

/* Writes a NULL-terminated array of pointers to the count strings that
 * lie one after the other from *p, leaving *p past the last. */
template <class word> static int put_string_pointers(word __user **sp, unsigned long *p, int count)
{
	while (count-- > 0) {
		long len;

		if (put_user((word)*p, (*sp)++))
			return -EFAULT;
		len = strnlen_user((const char __user *)*p, MAX_ARG_STRLEN);
		if (!len || len > MAX_ARG_STRLEN)
			return -EINVAL;
		*p += (unsigned long)len;
	}
	return put_user((word)0, (*sp)++) ? -EFAULT : 0;
}

/* Writes the platform string, the random bytes, argc, the argument and
 * environment pointers and the auxiliary vector below bprm->p, and leaves
 * bprm->p at argc. */
template <class E>
static int create_elf_tables(struct korvu_binprm *bprm, const typename E::Ehdr *exec, unsigned long interp_load_addr,
			     unsigned long e_entry, unsigned long phdr_addr)
{
	using word = typename E::word;
	struct mm_struct *mm = current->mm;
	unsigned long p = bprm->p;
	int argc = bprm->argc, envc = bprm->envc;
	word __user *sp;
	word stack_auxv[AT_VECTOR_SIZE];
	unsigned long u_platform, u_rand_bytes;
	unsigned char k_rand_bytes[16];
	struct elf_auxv_values v = {};
	const struct cred *cred = current_cred();
	struct vm_area_struct *vma;
	int ei_index, items, retval;

	p = arch_align_stack(p);

	const char *k_platform = E::platform;
	u_platform = p - sizeof(E::platform);
	if (copy_to_user((void __user *)u_platform, k_platform, sizeof(E::platform)))
		return -EFAULT;
	p = u_platform;

	get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
	u_rand_bytes = p - sizeof(k_rand_bytes);
	if (copy_to_user((void __user *)u_rand_bytes, k_rand_bytes, sizeof(k_rand_bytes)))
		return -EFAULT;
	p = u_rand_bytes;

	v.have_vdso = current->mm->context.vdso != nullptr;
	v.vdso_base = (unsigned long)current->mm->context.vdso;
	E::sysinfo(&v);
	v.minsigstksz = get_sigframe_size();
	v.phent = sizeof(typename E::Phdr);
	v.hwcap = boot_cpu_data.x86_capability[0];
	v.hwcap2 = elf_hwcap2;
	v.phdr_addr = phdr_addr;
	v.phnum = exec->e_phnum;
	v.interp_load_addr = interp_load_addr;
	v.flags = (bprm->interp_flags & BINPRM_FLAGS_PRESERVE_ARGV0) ? AT_FLAGS_PRESERVE_ARGV0 : 0;
	v.entry = e_entry;
	v.uid = from_kuid_munged(cred->user_ns, cred->uid);
	v.euid = from_kuid_munged(cred->user_ns, cred->euid);
	v.gid = from_kgid_munged(cred->user_ns, cred->gid);
	v.egid = from_kgid_munged(cred->user_ns, cred->egid);
	v.secure = bprm->secureexec;
	v.random = u_rand_bytes;
	v.execfn = bprm->exec;
	v.platform = u_platform;
	v.have_execfd = bprm->have_execfd;
	v.execfd = (unsigned long)bprm->execfd;
	/* The saved copy keeps full words whatever the class; the stack gets
	 * words of the program's width. */
	ei_index = elf_fill_auxv(mm->saved_auxv, &v);
	for (int i = 0; i < ei_index; i++)
		stack_auxv[i] = (word)mm->saved_auxv[i];

	sp = (word __user *)(p - (unsigned long)ei_index * sizeof(word));
	items = (argc + 1) + (envc + 1) + 1;
	bprm->p = ((unsigned long)sp - (unsigned long)items * sizeof(word)) & ~15UL;
	sp = (word __user *)bprm->p;

	// The pointer arrays may reach below the pages the strings filled.
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	vma = find_extend_vma_locked(mm, bprm->p);
	mmap_write_unlock(mm);
	if (!vma)
		return -EFAULT;

	if (put_user((word)argc, sp++))
		return -EFAULT;
	mm->arg_end = mm->arg_start;
	retval = put_string_pointers(&sp, &mm->arg_end, argc);
	if (retval)
		return retval;
	mm->env_end = mm->env_start = mm->arg_end;
	retval = put_string_pointers(&sp, &mm->env_end, envc);
	if (retval)
		return retval;

	if (copy_to_user(sp, stack_auxv, (unsigned long)ei_index * sizeof(word)))
		return -EFAULT;
	return 0;
}

/* Clears the general-purpose registers a new image starts with; the
 * accumulator carries the call's result. */
static void elf_clear_regs(struct pt_regs *regs)
{
	unsigned long ax = regs->ax;

	memset(regs, 0, offsetof(struct pt_regs, orig_ax));
	regs->ax = ax;
}

template <class E> static int load_elf_image(struct korvu_binprm *bprm)
{
	using elfhdr = typename E::Ehdr;
	using elf_phdr = typename E::Phdr;
	struct file *interpreter = nullptr;
	unsigned long load_bias = 0, phdr_addr = 0;
	int first_pt_load = 1;
	unsigned long error;
	elf_phdr *elf_ppnt, *elf_phdata, *interp_elf_phdata = nullptr;
	unsigned long elf_brk;
	bool brk_moved = false, has_interp;
	int retval, i;
	unsigned long elf_entry, e_entry;
	unsigned long interp_load_addr = 0;
	unsigned long start_code, end_code, start_data, end_data;
	int executable_stack = EXSTACK_DEFAULT;
	const elfhdr *elf_ex = (const elfhdr *)bprm->buf;
	elfhdr *interp_elf_ex = nullptr;
	struct mm_struct *mm;
	struct pt_regs *regs;
	int snapshot_randomize_va_space;

	retval = elf_check_header(elf_ex);
	if (retval)
		goto out;
	retval = -ENOEXEC;
	if (!E::enabled() || !elf_file_mappable(bprm->file))
		goto out;
	elf_phdata = load_elf_phdrs<elfhdr, elf_phdr>(elf_ex, bprm->file);
	if (!elf_phdata)
		goto out;

	elf_ppnt = elf_phdata;
	for (i = 0; i < elf_ex->e_phnum; i++, elf_ppnt++) {
		char *elf_interpreter;

		if (elf_ppnt->p_type != PT_INTERP)
			continue;
		retval = -ENOEXEC;
		if (elf_ppnt->p_filesz > ELF_MAX_INTERP || elf_ppnt->p_filesz < ELF_MIN_INTERP)
			goto out_free_ph;
		retval = -ENOMEM;
		elf_interpreter = (char *)kmalloc(elf_ppnt->p_filesz, GFP_KERNEL);
		if (!elf_interpreter)
			goto out_free_ph;
		retval = elf_read(bprm->file, elf_interpreter, elf_ppnt->p_filesz, (loff_t)elf_ppnt->p_offset);
		if (retval < 0) {
			kfree(elf_interpreter);
			goto out_free_ph;
		}
		retval = -ENOEXEC;
		if (elf_interpreter[elf_ppnt->p_filesz - 1] != '\0') {
			kfree(elf_interpreter);
			goto out_free_ph;
		}
		interpreter = open_exec(elf_interpreter);
		kfree(elf_interpreter);
		retval = (int)PTR_ERR(interpreter);
		if (IS_ERR(interpreter)) {
			interpreter = nullptr;
			goto out_free_ph;
		}
		would_dump(bprm, interpreter);

		interp_elf_ex = (elfhdr *)kmalloc(sizeof(*interp_elf_ex), GFP_KERNEL);
		if (!interp_elf_ex) {
			retval = -ENOMEM;
			goto out_free_file;
		}
		retval = elf_read(interpreter, interp_elf_ex, sizeof(*interp_elf_ex), 0);
		if (retval < 0)
			goto out_free_dentry;
		break;
	}

	elf_ppnt = elf_phdata;
	for (i = 0; i < elf_ex->e_phnum; i++, elf_ppnt++) {
		if (elf_ppnt->p_type == PT_GNU_STACK)
			executable_stack = (elf_ppnt->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
	}

	if (interpreter) {
		retval = -ELIBBAD;
		if (memcmp(interp_elf_ex->e_ident, ELFMAG, SELFMAG) != 0 || elf_check_header(interp_elf_ex))
			goto out_free_dentry;
		interp_elf_phdata = load_elf_phdrs<elfhdr, elf_phdr>(interp_elf_ex, interpreter);
		if (!interp_elf_phdata)
			goto out_free_dentry;
	}

	retval = begin_new_exec(bprm);
	if (retval)
		goto out_free_dentry;

	E::set_personality();
	/* Old 32-bit programs without a stack header expect every readable
	 * page to be executable. */
	if (test_thread_flag(TF_ADDR32) && executable_stack == EXSTACK_DEFAULT)
		current->personality |= READ_IMPLIES_EXEC;
	snapshot_randomize_va_space = READ_ONCE(randomize_va_space);
	if (!(current->personality & ADDR_NO_RANDOMIZE) && snapshot_randomize_va_space)
		current->flags |= PF_RANDOMIZE;

	setup_new_exec(bprm);

	retval = setup_arg_pages(bprm, randomize_stack_top(E::user_size()), executable_stack);
	if (retval < 0)
		goto out_free_dentry;

	elf_brk = 0;
	start_code = ~0UL;
	end_code = 0;
	start_data = 0;
	end_data = 0;

	for (i = 0, elf_ppnt = elf_phdata; i < elf_ex->e_phnum; i++, elf_ppnt++) {
		int elf_prot, elf_flags;
		unsigned long k, vaddr, total_size = 0, alignment;

		if (elf_ppnt->p_type != PT_LOAD)
			continue;
		elf_prot = make_prot(elf_ppnt->p_flags);
		elf_flags = MAP_PRIVATE;
		vaddr = elf_ppnt->p_vaddr;

		if (!first_pt_load) {
			elf_flags |= MAP_FIXED;
		} else if (elf_ex->e_type == ET_EXEC) {
			elf_flags |= MAP_FIXED_NOREPLACE;
		} else if (elf_ex->e_type == ET_DYN) {
			total_size = elf_total_mapping_size(elf_phdata, elf_ex->e_phnum);
			if (!total_size) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
			alignment = elf_maximum_alignment(elf_phdata, elf_ex->e_phnum);
			if (interpreter) {
				// A program with an interpreter goes well above
				// where mmap starts, so its break has room.
				load_bias = E::et_dyn_base();
				if (current->flags & PF_RANDOMIZE)
					load_bias += arch_mmap_rnd();
				if (alignment)
					load_bias &= ~(alignment - 1);
				elf_flags |= MAP_FIXED_NOREPLACE;
			} else if (alignment > ELF_MIN_ALIGN) {
				// Without one the layout picks the place; a large
				// alignment needs a free range found first.
				load_bias = elf_load<E>(bprm->file, 0, elf_ppnt, elf_prot, elf_flags, total_size);
				if (BAD_ADDR<E>(load_bias)) {
					retval = IS_ERR((void *)load_bias) ? (int)PTR_ERR((void *)load_bias) : -EINVAL;
					goto out_free_dentry;
				}
				vm_munmap(load_bias, total_size);
				load_bias &= ~(alignment - 1);
				elf_flags |= MAP_FIXED_NOREPLACE;
			} else {
				load_bias = 0;
			}
			load_bias = ELF_PAGESTART(load_bias - vaddr);
		}

		error = elf_load<E>(bprm->file, load_bias + vaddr, elf_ppnt, elf_prot, elf_flags, total_size);
		if (BAD_ADDR<E>(error)) {
			retval = IS_ERR((void *)error) ? (int)PTR_ERR((void *)error) : -EINVAL;
			goto out_free_dentry;
		}

		if (first_pt_load) {
			first_pt_load = 0;
			if (elf_ex->e_type == ET_DYN)
				load_bias += error - ELF_PAGESTART(load_bias + vaddr);
		}

		if (elf_ppnt->p_offset <= elf_ex->e_phoff && elf_ex->e_phoff < elf_ppnt->p_offset + elf_ppnt->p_filesz)
			phdr_addr = elf_ex->e_phoff - elf_ppnt->p_offset + elf_ppnt->p_vaddr;

		k = elf_ppnt->p_vaddr;
		if ((elf_ppnt->p_flags & PF_X) && k < start_code)
			start_code = k;
		if (start_data < k)
			start_data = k;

		if (elf_check_segment(elf_ppnt, E::user_size())) {
			retval = -EINVAL;
			goto out_free_dentry;
		}

		k = elf_ppnt->p_vaddr + elf_ppnt->p_filesz;
		if ((elf_ppnt->p_flags & PF_X) && end_code < k)
			end_code = k;
		if (end_data < k)
			end_data = k;
		k = elf_ppnt->p_vaddr + elf_ppnt->p_memsz;
		if (k > elf_brk)
			elf_brk = k;
	}

	e_entry = elf_ex->e_entry + load_bias;
	phdr_addr += load_bias;
	elf_brk += load_bias;
	start_code += load_bias;
	end_code += load_bias;
	start_data += load_bias;
	end_data += load_bias;

	has_interp = interpreter != nullptr;
	if (interpreter) {
		elf_entry = load_elf_interp<E>(interp_elf_ex, interpreter, load_bias, interp_elf_phdata);
		if (!IS_ERR((void *)elf_entry)) {
			interp_load_addr = elf_entry;
			elf_entry += interp_elf_ex->e_entry;
		}
		if (BAD_ADDR<E>(elf_entry)) {
			retval = IS_ERR((void *)elf_entry) ? (int)PTR_ERR((void *)elf_entry) : -EINVAL;
			goto out_free_dentry;
		}
		do_close_execat(interpreter);
		interpreter = nullptr;
		kfree(interp_elf_ex);
		interp_elf_ex = nullptr;
		kfree(interp_elf_phdata);
		interp_elf_phdata = nullptr;
	} else {
		elf_entry = e_entry;
		if (BAD_ADDR<E>(elf_entry)) {
			retval = -EINVAL;
			goto out_free_dentry;
		}
	}

	kfree(elf_phdata);
	elf_phdata = nullptr;

	set_binfmt(E::format());
	retval = E::additional_pages(bprm, has_interp);
	if (retval < 0)
		goto out;

	retval = create_elf_tables<E>(bprm, elf_ex, interp_load_addr, e_entry, phdr_addr);
	if (retval < 0)
		goto out;

	mm = current->mm;
	mm->end_code = end_code;
	mm->start_code = start_code;
	mm->start_data = start_data;
	mm->end_data = end_data;
	mm->start_stack = bprm->p;

	if (elf_ex->e_type == ET_DYN && !has_interp) {
		// A static position-independent program: its break goes where
		// a program with an interpreter would have been loaded.
		mm->brk = mm->start_brk = ELF_PAGEALIGN(E::et_dyn_base());
		brk_moved = true;
	} else {
		mm->brk = mm->start_brk = ELF_PAGEALIGN(elf_brk);
	}
	if ((current->flags & PF_RANDOMIZE) && snapshot_randomize_va_space > 1) {
		if (!brk_moved)
			mm->brk = mm->start_brk = mm->brk + PAGE_SIZE;
		mm->brk = mm->start_brk = arch_randomize_brk(mm);
	}

	if (current->personality & MMAP_PAGE_ZERO) {
		// Some old programs read address 0; give them a page there.
		error = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
		(void)error;
	}

	regs = task_pt_regs(current);
	elf_clear_regs(regs);
	current->thread.fsindex = current->thread.gsindex = 0;
	current->thread.fsbase = current->thread.gsbase = 0;
	current->thread.es = current->thread.ds = 0;
	finalize_exec(bprm);
	E::start(regs, elf_entry, bprm->p);
	retval = 0;
out:
	return retval;

out_free_dentry:
	kfree(interp_elf_ex);
	kfree(interp_elf_phdata);
out_free_file:
	if (interpreter)
		do_close_execat(interpreter);
out_free_ph:
	kfree(elf_phdata);
	goto out;
}

extern "C" int load_elf_binary(struct korvu_binprm *bprm) { return load_elf_image<elf64_abi>(bprm); }

static int compat_load_elf_binary(struct korvu_binprm *bprm) { return load_elf_image<elf32_abi>(bprm); }

extern "C" int load_elf_library(struct file *file)
{
	elf_phdr *elf_phdata, *eppnt;
	elfhdr elf_ex;
	unsigned long error;
	int retval = -ENOEXEC, j;

	if (elf_read(file, &elf_ex, sizeof(elf_ex), 0) < 0)
		return -ENOEXEC;
	if (elf_check_header(&elf_ex) || elf_ex.e_type != ET_EXEC || elf_ex.e_phnum > 2 || !elf_file_mappable(file))
		return -ENOEXEC;

	j = (int)sizeof(elf_phdr) * elf_ex.e_phnum;
	elf_phdata = (elf_phdr *)kmalloc((size_t)j ? (size_t)j : 1, GFP_KERNEL);
	if (!elf_phdata)
		return -ENOMEM;
	eppnt = elf_phdata;
	if (elf_read(file, eppnt, (size_t)j, (loff_t)elf_ex.e_phoff) < 0)
		goto out_free;

	// A library is one loadable segment at its own address.
	for (j = 0, eppnt = elf_phdata; j < elf_ex.e_phnum; j++, eppnt++)
		if (eppnt->p_type == PT_LOAD)
			break;
	if (j == elf_ex.e_phnum)
		goto out_free;
	for (int k = j + 1; k < elf_ex.e_phnum; k++)
		if (elf_phdata[k].p_type == PT_LOAD)
			goto out_free;

	error = elf_load<elf64_abi>(file, ELF_PAGESTART(eppnt->p_vaddr), eppnt, PROT_READ | PROT_WRITE | PROT_EXEC,
			 MAP_PRIVATE | MAP_FIXED_NOREPLACE, 0);
	if (error != ELF_PAGESTART(eppnt->p_vaddr)) {
		retval = IS_ERR((void *)error) ? (int)PTR_ERR((void *)error) : -EINVAL;
		goto out_free;
	}
	retval = 0;
out_free:
	kfree(elf_phdata);
	return retval;
}

extern "C" int init_elf_binfmt(void)
{
	register_binfmt(&elf_format);
	return 0;
}

/* After the 64-bit format, so that it is tried second. */
extern "C" int init_compat_elf_binfmt(void)
{
	register_binfmt(&compat_elf_format);
	return 0;
}

extern "C" void exit_compat_elf_binfmt(void) { unregister_binfmt(&compat_elf_format); }
