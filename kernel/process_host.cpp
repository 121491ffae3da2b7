// Host programs: what the signal code needs of task creation and the
// freezer, which exist only in the image.
//
// A host program runs as the one initial task: the task-list lock guards a
// list that never changes, and that task is never frozen. Each definition is
// weak, so that a host build of the real code is the one that counts.
#include <korvu/freezer.h>
#include <korvu/sched/task.h>

extern "C" {

__weak DEFINE_RWLOCK(tasklist_lock);
__weak bool freezer_active;
__weak bool freezing_slow_path(struct task_struct *p) { return false; }

} // extern "C"
