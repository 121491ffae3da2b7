// The ELF core writer: the notes (each thread's status and register
// sets, the process's information, the signal, the auxiliary vector and
// the mapped files), one PT_NOTE and one PT_LOAD per memory area, and the
// areas' contents from the next page boundary on. One body serves 64-bit
// processes and, with 32-bit headers, words and records, 32-bit ones.
//
// Every other thread is stopped at the core-dump rendezvous and off its
// processor before this runs, so its registers are read without locks.
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <korvu/binfmts.h>
#include <korvu/compat.h>
#include <korvu/coredump.h>
#include <korvu/cred.h>
#include <korvu/elf.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/regset.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/cputime.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sys.h>
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/elfcore.h>

#include "binfmt_elf_internal.h"

static_assert(sizeof(struct elf_prstatus) == 336);
static_assert(offsetof(struct elf_prstatus, pr_reg) == 112);
static_assert(offsetof(struct elf_prstatus, pr_fpvalid) == 328);
static_assert(sizeof(struct elf_prpsinfo) == 136);
static_assert(sizeof(struct compat_elf_prstatus) == 144);
static_assert(offsetof(struct compat_elf_prstatus, pr_fpvalid) == 140);
static_assert(sizeof(struct compat_elf_prstatus_x32) == 296);
static_assert(offsetof(struct compat_elf_prstatus_x32, pr_fpvalid) == 288);
static_assert(sizeof(struct compat_elf_prpsinfo) == 124);

namespace {

/* The two classes of core file. */
struct core_abi64 {
	using Ehdr = Elf64_Ehdr;
	using Phdr = Elf64_Phdr;
	using Word = u64;
	using Psinfo = struct elf_prpsinfo;
	static constexpr u8 elf_class = ELFCLASS64;
	static u32 uid(u32 v) { return v; }
	static u32 gid(u32 v) { return v; }
	static void export_siginfo(u8 *to, const kernel_siginfo_t *from) { memcpy(to, from, sizeof(*from)); }
};

struct core_abi32 {
	using Ehdr = Elf32_Ehdr;
	using Phdr = Elf32_Phdr;
	using Word = u32;
	using Psinfo = struct compat_elf_prpsinfo;
	static constexpr u8 elf_class = ELFCLASS32;
	static u16 uid(u32 v) { return high2lowuid(v); }
	static u16 gid(u32 v) { return high2lowgid(v); }
	static void export_siginfo(u8 *to, const kernel_siginfo_t *from)
	{
		copy_siginfo_to_external32((struct compat_siginfo *)to, from);
	}
};

/* Where the status record's registers and floating-point flag sit, for
 * the layout chosen once per dump. */
struct status_layout {
	unsigned int size, reg_offset, reg_size, fpvalid_offset;
};

template <typename P> constexpr status_layout layout_of()
{
	return {sizeof(P), offsetof(P, pr_reg), sizeof(((P *)nullptr)->pr_reg), offsetof(P, pr_fpvalid)};
}

/* A 32-bit process dumped while its dumping thread runs 64-bit code
 * keeps 64-bit registers behind the 32-bit common part. */
status_layout status_layout_for(core_abi64 *) { return layout_of<struct elf_prstatus>(); }
status_layout status_layout_for(core_abi32 *)
{
	if (task_pt_regs(current)->cs == __USER_CS)
		return layout_of<struct compat_elf_prstatus_x32>();
	return layout_of<struct compat_elf_prstatus>();
}

} // namespace

/* The size of the exported signal record. */
#define CORE_SIGINFO_SIZE 128

struct memelfnote {
	const char *name;
	int type;
	unsigned int datasz;
	void *data;
};

/* The status record is kept as bytes: its layout is the dump's. */
struct elf_thread_core_info {
	struct elf_thread_core_info *next;
	struct task_struct *task;
	union {
		struct elf_prstatus prstatus;
		struct compat_elf_prstatus prstatus32;
		struct compat_elf_prstatus_x32 prstatus_x32;
		u8 status[sizeof(struct elf_prstatus)];
	};
	struct memelfnote notes[]; /* note 0: the status */
};

struct elf_note_info {
	struct elf_thread_core_info *thread;
	struct memelfnote psinfo, signote, auxv, files;
	u8 csigdata[CORE_SIGINFO_SIZE];
	size_t size;
	int thread_notes;
	status_layout status;
	/* The 32-bit words of the auxiliary vector. */
	u32 auxv32[ARRAY_SIZE(((struct mm_struct *)nullptr)->saved_auxv)];
};

extern "C" int notesize(struct memelfnote *en)
{
	int sz = 12; /* namesz, descsz, type */

	sz += (int)round_up(strlen(en->name) + 1, 4);
	sz += (int)round_up(en->datasz, 4U);
	return sz;
}

static int writenote(struct memelfnote *men, struct coredump_params *cprm)
{
	u32 hdr[3] = {(u32)strlen(men->name) + 1, men->datasz, (u32)men->type};

	return dump_emit(cprm, hdr, sizeof(hdr)) && dump_emit(cprm, men->name, (int)hdr[0]) && dump_align(cprm, 4) &&
	       dump_emit(cprm, men->data, (int)men->datasz) && dump_align(cprm, 4);
}

static void fill_note(struct memelfnote *note, const char *name, int type, unsigned int sz, void *data)
{
	note->name = name;
	note->type = type;
	note->datasz = sz;
	note->data = data;
}

template <typename T> static void ns_to_timeval(u64 ns, T *tv)
{
	tv->tv_sec = (decltype(tv->tv_sec))(ns / NSEC_PER_SEC);
	tv->tv_usec = (decltype(tv->tv_usec))((ns % NSEC_PER_SEC) / NSEC_PER_USEC);
}

/* The status fields but the registers. */
template <typename P> static void fill_prstatus(P *prstatus, struct task_struct *p, long signr)
{
	u64 utime, stime;

	prstatus->pr_info.si_signo = prstatus->pr_cursig = (int16_t)signr;
	prstatus->pr_sigpend = (decltype(prstatus->pr_sigpend))p->pending.signal.sig;
	prstatus->pr_sighold = (decltype(prstatus->pr_sighold))p->blocked.sig;
	rcu_read_lock();
	prstatus->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
	rcu_read_unlock();
	prstatus->pr_pid = task_pid_vnr(p);
	prstatus->pr_pgrp = task_pgrp_nr_ns(p, nullptr);
	prstatus->pr_sid = task_session_nr_ns(p, nullptr);
	/* The leader speaks for the whole process. */
	if (thread_group_leader(p))
		thread_group_cputime_adjusted(p, &utime, &stime);
	else
		task_cputime_adjusted(p, &utime, &stime);
	ns_to_timeval(utime, &prstatus->pr_utime);
	ns_to_timeval(stime, &prstatus->pr_stime);
	ns_to_timeval(p->signal->cutime, &prstatus->pr_cutime);
	ns_to_timeval(p->signal->cstime, &prstatus->pr_cstime);
}

template <typename Abi>
static int fill_psinfo(typename Abi::Psinfo *psinfo, struct task_struct *p, struct mm_struct *mm)
{
	const struct cred *cred;
	unsigned int i, len;
	unsigned long state;

	memset(psinfo, 0, sizeof(*psinfo));
	len = (unsigned int)(mm->arg_end - mm->arg_start);
	if (len >= ELF_PRARGSZ)
		len = ELF_PRARGSZ - 1;
	if (copy_from_user(&psinfo->pr_psargs, (const char __user *)mm->arg_start, len))
		return -EFAULT;
	for (i = 0; i < len; i++)
		if (psinfo->pr_psargs[i] == 0)
			psinfo->pr_psargs[i] = ' ';
	psinfo->pr_psargs[len] = 0;

	rcu_read_lock();
	psinfo->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
	rcu_read_unlock();
	psinfo->pr_pid = task_pid_vnr(p);
	psinfo->pr_pgrp = task_pgrp_nr_ns(p, nullptr);
	psinfo->pr_sid = task_session_nr_ns(p, nullptr);

	state = READ_ONCE(p->__state);
	i = state ? (unsigned int)__builtin_ctzl(state) + 1 : 0;
	psinfo->pr_state = (char)i;
	psinfo->pr_sname = (i > 5) ? '.' : "RSDTZW"[i];
	psinfo->pr_zomb = psinfo->pr_sname == 'Z';
	psinfo->pr_nice = (char)(p->static_prio - 120);
	psinfo->pr_flag = (decltype(psinfo->pr_flag))p->flags;
	rcu_read_lock();
	cred = __task_cred(p);
	psinfo->pr_uid = Abi::uid(from_kuid_munged(cred->user_ns, cred->uid));
	psinfo->pr_gid = Abi::gid(from_kgid_munged(cred->user_ns, cred->gid));
	rcu_read_unlock();
	__get_task_comm(psinfo->pr_fname, sizeof(psinfo->pr_fname), p);
	return 0;
}

/* The saved vector keeps whole words; a 32-bit core gets their low
 * halves. */
template <typename Abi> static void fill_auxv_note(struct elf_note_info *info, struct mm_struct *mm)
{
	unsigned long *auxv = mm->saved_auxv;
	unsigned int i = 0;

	do
		i += 2;
	while (auxv[i - 2] != AT_NULL && i < ARRAY_SIZE(mm->saved_auxv));
	if (sizeof(typename Abi::Word) == sizeof(unsigned long)) {
		fill_note(&info->auxv, "CORE", NT_AUXV, i * sizeof(unsigned long), auxv);
		return;
	}
	for (unsigned int j = 0; j < i; j++)
		info->auxv32[j] = (u32)auxv[j];
	fill_note(&info->auxv, "CORE", NT_AUXV, i * sizeof(u32), info->auxv32);
}

/* The mapped-files note: count, page size, (start, end, page offset) per
 * file-backed area, then the paths. */
template <typename Abi> static int fill_files_note(struct memelfnote *note, struct coredump_params *cprm)
{
	using Word = typename Abi::Word;
	unsigned int count = (unsigned int)cprm->vma_count, size, names_ofs, remaining, n;
	Word *data, *start_end_ofs;
	char *name_base, *name_curpos;

	if (count > UINT_MAX / 64)
		return -EINVAL;
	size = count * 64;
	names_ofs = (2 + 3 * count) * sizeof(data[0]);
alloc:
	if (size >= core_file_note_size_limit) {
		pr_warn_once("coredump Note size too large: %u (does kernel.core_file_note_size_limit sysctl need "
			     "adjustment?\n",
			     size);
		return -EINVAL;
	}
	size = (unsigned int)round_up(size, PAGE_SIZE);
	data = (Word *)kvzalloc(size, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	start_end_ofs = data + 2;
	name_base = name_curpos = ((char *)data) + names_ofs;
	remaining = size - names_ofs;
	count = 0;
	for (int i = 0; i < cprm->vma_count; i++) {
		struct core_vma_metadata *m = &cprm->vma_meta[i];
		const char *filename;

		if (!m->file)
			continue;
		filename = file_path(m->file, name_curpos, (int)remaining);
		if (IS_ERR(filename)) {
			if (PTR_ERR(filename) == -ENAMETOOLONG) {
				kvfree(data);
				size = size * 5 / 4;
				goto alloc;
			}
			continue;
		}
		/* The path was built at the end of the space given. */
		n = (unsigned int)((name_curpos + remaining) - filename);
		remaining -= n;
		memmove(name_curpos, filename, n);
		name_curpos += n;
		*start_end_ofs++ = (Word)m->start;
		*start_end_ofs++ = (Word)m->end;
		*start_end_ofs++ = (Word)m->pgoff;
		count++;
	}
	data[0] = count;
	data[1] = PAGE_SIZE;
	/* Fewer triples than areas: close the gap before the names. */
	n = (unsigned int)cprm->vma_count - count;
	if (n != 0) {
		unsigned int shift_bytes = n * 3 * sizeof(data[0]);

		memmove(name_base - shift_bytes, name_base, (size_t)(name_curpos - name_base));
		name_curpos -= shift_bytes;
	}
	size = (unsigned int)(name_curpos - (char *)data);
	fill_note(note, "CORE", NT_FILE, size, data);
	return 0;
}

/* The thread's status note and its further register-set notes. */
static int fill_thread_core_info(struct elf_thread_core_info *t, const struct user_regset_view *view, long signr,
				 struct elf_note_info *info)
{
	unsigned int note_iter = 1;
	const status_layout &sl = info->status;

	if (sl.size == sizeof(t->prstatus))
		fill_prstatus(&t->prstatus, t->task, signr);
	else if (sl.size == sizeof(t->prstatus32))
		fill_prstatus(&t->prstatus32, t->task, signr);
	else
		fill_prstatus(&t->prstatus_x32, t->task, signr);
	regset_get(t->task, &view->regsets[0], sl.reg_size, t->status + sl.reg_offset);
	fill_note(&t->notes[0], "CORE", NT_PRSTATUS, sl.size, t->status);
	info->size += (size_t)notesize(&t->notes[0]);

	for (unsigned int i = 1; i < view->n; ++i) {
		const struct user_regset *regset = &view->regsets[i];
		unsigned int note_type = regset->core_note_type;
		void *data;
		int ret;

		if (regset->writeback)
			regset->writeback(t->task, regset, 1);
		if (!note_type)
			continue;
		if (regset->active && regset->active(t->task, regset) <= 0)
			continue;
		ret = regset_get_alloc(t->task, regset, regset->n * regset->size, &data);
		if (ret < 0)
			continue;
		if (WARN_ON_ONCE(note_iter >= (unsigned int)info->thread_notes)) {
			kvfree(data);
			break;
		}
		if (note_type == NT_PRFPREG)
			*(s32 *)(t->status + sl.fpvalid_offset) = 1;
		fill_note(&t->notes[note_iter], note_type == NT_PRFPREG ? "CORE" : "KORVU", (int)note_type,
			  (unsigned int)ret, data);
		info->size += (size_t)notesize(&t->notes[note_iter]);
		note_iter++;
	}
	return 1;
}

template <typename Abi>
static int fill_note_info(typename Abi::Ehdr *elf, int phdrs, struct elf_note_info *info, struct coredump_params *cprm)
{
	struct task_struct *dump_task = current;
	const struct user_regset_view *view = task_user_regset_view(dump_task);
	struct elf_thread_core_info *t;
	typename Abi::Psinfo *psinfo;
	struct core_thread *ct;

	info->status = status_layout_for((Abi *)nullptr);
	psinfo = (typename Abi::Psinfo *)kmalloc(sizeof(*psinfo), GFP_KERNEL);
	if (!psinfo)
		return 0;
	fill_note(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);

	info->thread_notes = 0;
	for (unsigned int i = 0; i < view->n; ++i)
		if (view->regsets[i].core_note_type != 0)
			++info->thread_notes;
	if (WARN_ON_ONCE(info->thread_notes == 0) || WARN_ON_ONCE(view->regsets[0].core_note_type != NT_PRSTATUS))
		return 0;

	memset(elf, 0, sizeof(*elf));
	memcpy(elf->e_ident, ELFMAG, SELFMAG);
	elf->e_ident[EI_CLASS] = Abi::elf_class;
	elf->e_ident[EI_DATA] = ELFDATA2LSB;
	elf->e_ident[EI_VERSION] = EV_CURRENT;
	elf->e_type = ET_CORE;
	elf->e_machine = view->e_machine;
	elf->e_version = EV_CURRENT;
	elf->e_phoff = sizeof(*elf);
	elf->e_flags = view->e_flags;
	elf->e_ehsize = sizeof(*elf);
	elf->e_phentsize = sizeof(typename Abi::Phdr);
	elf->e_phnum = (u16)phdrs;

	/* The dumper first; the others follow it, newest arrival first. */
	for (ct = &dump_task->signal->core_state->dumper; ct; ct = ct->next) {
		t = (struct elf_thread_core_info *)kzalloc(
			sizeof(*t) + (size_t)info->thread_notes * sizeof(t->notes[0]), GFP_KERNEL);
		if (!t)
			return 0;
		t->task = ct->task;
		if (ct->task == dump_task || !info->thread) {
			t->next = info->thread;
			info->thread = t;
		} else {
			t->next = info->thread->next;
			info->thread->next = t;
		}
	}
	for (t = info->thread; t; t = t->next)
		if (!fill_thread_core_info(t, view, cprm->siginfo->si_signo, info))
			return 0;

	/* A fault reading the arguments leaves them empty; the note stays. */
	fill_psinfo<Abi>(psinfo, dump_task->group_leader, dump_task->mm);
	info->size += (size_t)notesize(&info->psinfo);

	memset(info->csigdata, 0, sizeof(info->csigdata));
	Abi::export_siginfo(info->csigdata, cprm->siginfo);
	fill_note(&info->signote, "CORE", NT_SIGINFO, sizeof(info->csigdata), info->csigdata);
	info->size += (size_t)notesize(&info->signote);

	fill_auxv_note<Abi>(info, current->mm);
	info->size += (size_t)notesize(&info->auxv);

	if (fill_files_note<Abi>(&info->files, cprm) == 0)
		info->size += (size_t)notesize(&info->files);
	return 1;
}

/* Status, the process-wide notes, the dumper's other sets, then the other
 * threads. */
static int write_note_info(struct elf_note_info *info, struct coredump_params *cprm)
{
	bool first = true;

	for (struct elf_thread_core_info *t = info->thread; t; t = t->next) {
		if (!writenote(&t->notes[0], cprm))
			return 0;
		if (first) {
			if (!writenote(&info->psinfo, cprm) || !writenote(&info->signote, cprm) ||
			    !writenote(&info->auxv, cprm))
				return 0;
			if (info->files.data && !writenote(&info->files, cprm))
				return 0;
		}
		for (int i = 1; i < info->thread_notes; ++i)
			if (t->notes[i].data && !writenote(&t->notes[i], cprm))
				return 0;
		first = false;
	}
	return 1;
}

static void free_note_info(struct elf_note_info *info)
{
	struct elf_thread_core_info *threads = info->thread;

	while (threads) {
		struct elf_thread_core_info *t = threads;

		threads = t->next;
		for (int i = 1; i < info->thread_notes; ++i)
			kvfree(t->notes[i].data);
		kfree(t);
	}
	kfree(info->psinfo.data);
	kvfree(info->files.data);
}

template <typename Abi> static int core_dump(struct coredump_params *cprm)
{
	using Phdr = typename Abi::Phdr;
	struct elf_note_info info = {};
	typename Abi::Ehdr elf;
	Phdr phdr4note = {};
	loff_t offset = 0, dataoff;
	int segs = cprm->vma_count + 1, has_dumped = 0;

	/* No extended numbering is written: a core of more areas than one
	 * header count can hold is left out. */
	if (segs >= 0xffff)
		return 0;
	if (!fill_note_info<Abi>(&elf, segs, &info, cprm))
		goto end_coredump;
	has_dumped = 1;

	offset += sizeof(elf);
	offset += (loff_t)segs * (loff_t)sizeof(Phdr);
	phdr4note.p_type = PT_NOTE;
	phdr4note.p_offset = (decltype(phdr4note.p_offset))offset;
	phdr4note.p_filesz = (decltype(phdr4note.p_filesz))info.size;
	phdr4note.p_align = 4;
	offset += (loff_t)info.size;
	dataoff = offset = (loff_t)round_up((unsigned long)offset, ELF_EXEC_PAGESIZE);

	if (!dump_emit(cprm, &elf, sizeof(elf)) || !dump_emit(cprm, &phdr4note, sizeof(phdr4note)))
		goto end_coredump;
	for (int i = 0; i < cprm->vma_count; i++) {
		struct core_vma_metadata *meta = &cprm->vma_meta[i];
		Phdr phdr = {};

		phdr.p_type = PT_LOAD;
		phdr.p_offset = (decltype(phdr.p_offset))offset;
		phdr.p_vaddr = (decltype(phdr.p_vaddr))meta->start;
		phdr.p_paddr = 0;
		phdr.p_filesz = (decltype(phdr.p_filesz))meta->dump_size;
		phdr.p_memsz = (decltype(phdr.p_memsz))(meta->end - meta->start);
		offset += (loff_t)phdr.p_filesz;
		phdr.p_flags = 0;
		if (meta->flags & VM_READ)
			phdr.p_flags |= PF_R;
		if (meta->flags & VM_WRITE)
			phdr.p_flags |= PF_W;
		if (meta->flags & VM_EXEC)
			phdr.p_flags |= PF_X;
		phdr.p_align = ELF_EXEC_PAGESIZE;
		if (!dump_emit(cprm, &phdr, sizeof(phdr)))
			goto end_coredump;
	}
	if (!write_note_info(&info, cprm))
		goto end_coredump;
	dump_skip_to(cprm, (unsigned long)dataoff);
	for (int i = 0; i < cprm->vma_count; i++) {
		struct core_vma_metadata *meta = &cprm->vma_meta[i];

		if (!dump_user_range(cprm, meta->start, meta->dump_size))
			goto end_coredump;
	}
end_coredump:
	free_note_info(&info);
	return has_dumped;
}

extern "C" int elf_core_dump(struct coredump_params *cprm) { return core_dump<core_abi64>(cprm); }
extern "C" int compat_elf_core_dump(struct coredump_params *cprm) { return core_dump<core_abi32>(cprm); }
