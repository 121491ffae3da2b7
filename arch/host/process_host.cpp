// Host stand-ins for the process services that /proc's root and
// per-process code and the credential code use, whose owners (fork and
// program execution) exist only in the image: the host forks nothing,
// and an address space's dump setting is the low bits of its flags, as
// exec keeps it; host tests run on one thread, so no exchange loop.
#include <korvu/binfmts.h>
#include <korvu/compiler.h>
#include <korvu/mm_types.h>
#include <korvu/sched/task.h>

extern "C" {

int nr_processes(void) { return 0; }

int suid_dumpable;

int get_dumpable(struct mm_struct *mm) { return (int)(READ_ONCE(mm->flags) & MMF_DUMPABLE_MASK); }

void set_dumpable(struct mm_struct *mm, int value)
{
	if ((unsigned int)value <= SUID_DUMP_ROOT)
		WRITE_ONCE(mm->flags, (mm->flags & ~(unsigned long)MMF_DUMPABLE_MASK) | (unsigned long)value);
}

} // extern "C"
