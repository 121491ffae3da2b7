// The ELF core writer of 64-bit processes: the notes (each thread's
// status and register sets, the process's information, the signal, the
// auxiliary vector and the mapped files), one PT_NOTE and one PT_LOAD per
// memory area, and the areas' contents from the next page boundary on.
//
// Every other thread is stopped at the core-dump rendezvous and off its
// processor before this runs, so its registers are read without locks.
#include <arch/processor.h>
#include <korvu/binfmts.h>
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
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/elfcore.h>

#include "binfmt_elf_internal.h"

static_assert(sizeof(struct elf_prstatus) == 336);
static_assert(offsetof(struct elf_prstatus, pr_reg) == 112);
static_assert(offsetof(struct elf_prstatus, pr_fpvalid) == 328);
static_assert(sizeof(struct elf_prpsinfo) == 136);

/* The size of the exported signal record. */
#define CORE_SIGINFO_SIZE 128

struct memelfnote {
	const char *name;
	int type;
	unsigned int datasz;
	void *data;
};

struct elf_thread_core_info {
	struct elf_thread_core_info *next;
	struct task_struct *task;
	struct elf_prstatus prstatus;
	struct memelfnote notes[]; /* note 0: the status */
};

struct elf_note_info {
	struct elf_thread_core_info *thread;
	struct memelfnote psinfo, signote, auxv, files;
	u8 csigdata[CORE_SIGINFO_SIZE];
	size_t size;
	int thread_notes;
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

static void ns_to_timeval(u64 ns, struct elf_timeval64 *tv)
{
	tv->tv_sec = (int64_t)(ns / NSEC_PER_SEC);
	tv->tv_usec = (int64_t)((ns % NSEC_PER_SEC) / NSEC_PER_USEC);
}

/* The status fields but the registers. */
static void fill_prstatus(struct elf_prstatus *prstatus, struct task_struct *p, long signr)
{
	u64 utime, stime;

	prstatus->pr_info.si_signo = prstatus->pr_cursig = (int16_t)signr;
	prstatus->pr_sigpend = p->pending.signal.sig;
	prstatus->pr_sighold = p->blocked.sig;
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

static int fill_psinfo(struct elf_prpsinfo *psinfo, struct task_struct *p, struct mm_struct *mm)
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
	psinfo->pr_flag = p->flags;
	rcu_read_lock();
	cred = __task_cred(p);
	psinfo->pr_uid = from_kuid_munged(cred->user_ns, cred->uid);
	psinfo->pr_gid = from_kgid_munged(cred->user_ns, cred->gid);
	rcu_read_unlock();
	__get_task_comm(psinfo->pr_fname, sizeof(psinfo->pr_fname), p);
	return 0;
}

static void fill_auxv_note(struct memelfnote *note, struct mm_struct *mm)
{
	unsigned long *auxv = mm->saved_auxv;
	unsigned int i = 0;

	do
		i += 2;
	while (auxv[i - 2] != AT_NULL && i < ARRAY_SIZE(mm->saved_auxv));
	fill_note(note, "CORE", NT_AUXV, i * sizeof(unsigned long), auxv);
}

/* The mapped-files note: count, page size, (start, end, page offset) per
 * file-backed area, then the paths. */
static int fill_files_note(struct memelfnote *note, struct coredump_params *cprm)
{
	unsigned int count = (unsigned int)cprm->vma_count, size, names_ofs, remaining, n;
	unsigned long *data, *start_end_ofs;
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
	data = (unsigned long *)kvzalloc(size, GFP_KERNEL);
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
		*start_end_ofs++ = m->start;
		*start_end_ofs++ = m->end;
		*start_end_ofs++ = m->pgoff;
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

	fill_prstatus(&t->prstatus, t->task, signr);
	regset_get(t->task, &view->regsets[0], sizeof(t->prstatus.pr_reg), &t->prstatus.pr_reg);
	fill_note(&t->notes[0], "CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus);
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
			t->prstatus.pr_fpvalid = 1;
		fill_note(&t->notes[note_iter], note_type == NT_PRFPREG ? "CORE" : "KORVU", (int)note_type,
			  (unsigned int)ret, data);
		info->size += (size_t)notesize(&t->notes[note_iter]);
		note_iter++;
	}
	return 1;
}

static int fill_note_info(elfhdr *elf, int phdrs, struct elf_note_info *info, struct coredump_params *cprm)
{
	struct task_struct *dump_task = current;
	const struct user_regset_view *view = task_user_regset_view(dump_task);
	struct elf_thread_core_info *t;
	struct elf_prpsinfo *psinfo;
	struct core_thread *ct;

	psinfo = (struct elf_prpsinfo *)kmalloc(sizeof(*psinfo), GFP_KERNEL);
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
	elf->e_ident[EI_CLASS] = ELFCLASS64;
	elf->e_ident[EI_DATA] = ELFDATA2LSB;
	elf->e_ident[EI_VERSION] = EV_CURRENT;
	elf->e_type = ET_CORE;
	elf->e_machine = view->e_machine;
	elf->e_version = EV_CURRENT;
	elf->e_phoff = sizeof(elfhdr);
	elf->e_flags = view->e_flags;
	elf->e_ehsize = sizeof(elfhdr);
	elf->e_phentsize = sizeof(elf_phdr);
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
	fill_psinfo(psinfo, dump_task->group_leader, dump_task->mm);
	info->size += (size_t)notesize(&info->psinfo);

	memset(info->csigdata, 0, sizeof(info->csigdata));
	memcpy(info->csigdata, cprm->siginfo, sizeof(kernel_siginfo_t));
	fill_note(&info->signote, "CORE", NT_SIGINFO, sizeof(info->csigdata), info->csigdata);
	info->size += (size_t)notesize(&info->signote);

	fill_auxv_note(&info->auxv, current->mm);
	info->size += (size_t)notesize(&info->auxv);

	if (fill_files_note(&info->files, cprm) == 0)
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

extern "C" int elf_core_dump(struct coredump_params *cprm)
{
	struct elf_note_info info = {};
	elfhdr elf;
	elf_phdr phdr4note = {};
	loff_t offset = 0, dataoff;
	int segs = cprm->vma_count + 1, has_dumped = 0;

	/* No extended numbering is written: a core of more areas than one
	 * header count can hold is left out. */
	if (segs >= 0xffff)
		return 0;
	if (!fill_note_info(&elf, segs, &info, cprm))
		goto end_coredump;
	has_dumped = 1;

	offset += sizeof(elf);
	offset += (loff_t)segs * (loff_t)sizeof(elf_phdr);
	phdr4note.p_type = PT_NOTE;
	phdr4note.p_offset = (u64)offset;
	phdr4note.p_filesz = info.size;
	phdr4note.p_align = 4;
	offset += (loff_t)info.size;
	dataoff = offset = (loff_t)round_up((unsigned long)offset, ELF_EXEC_PAGESIZE);

	if (!dump_emit(cprm, &elf, sizeof(elf)) || !dump_emit(cprm, &phdr4note, sizeof(phdr4note)))
		goto end_coredump;
	for (int i = 0; i < cprm->vma_count; i++) {
		struct core_vma_metadata *meta = &cprm->vma_meta[i];
		elf_phdr phdr = {};

		phdr.p_type = PT_LOAD;
		phdr.p_offset = (u64)offset;
		phdr.p_vaddr = meta->start;
		phdr.p_paddr = 0;
		phdr.p_filesz = meta->dump_size;
		phdr.p_memsz = meta->end - meta->start;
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
