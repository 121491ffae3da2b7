// Ending the current task after an oops.
//
// Provisional: tasks do not exist yet, so the context that oopsed is always
// the boot processor's idle task, which cannot be killed.
#include <korvu/panic.h>

extern "C" {

void make_task_dead(int signr)
{
	panic("Attempted to kill the idle task!");
}

} // extern "C"
