// Capability checks against a task's effective set.
//
// Provisional: there are no user namespaces or security modules yet, so a
// capability is present exactly when its bit is in the effective set.
#include <korvu/capability.h>
#include <korvu/sched.h>

extern "C" {

bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return (t->cred->cap_effective.val >> cap) & 1;
}

bool capable(int cap) { return has_capability_noaudit(current, cap); }

} // extern "C"
