// Host stand-ins for the process services that /proc's root and
// per-process code read, whose owners (fork and program execution) exist
// only in the image: the host forks nothing, and an address space's dump
// setting is the low bits of its flags, as exec keeps it.
#include <korvu/binfmts.h>
#include <korvu/compiler.h>
#include <korvu/mm_types.h>
#include <korvu/sched/task.h>

extern "C" {

int nr_processes(void) { return 0; }

int get_dumpable(struct mm_struct *mm) { return (int)(READ_ONCE(mm->flags) & MMF_DUMPABLE_MASK); }

} // extern "C"
