// Reading and writing file data: the read and write calls, the
// kernel-internal entries, the area check every transfer runs first,
// seeking, and the checks a write makes before it moves data.
#include <korvu/fs.h>
#include <korvu/sched.h>

/* I/O priority classes. */
enum : u16 { IOPRIO_CLASS_RT = 1, IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_IDLE = 3, IOPRIO_CLASS_INVALID = 7 };
constexpr u16 IOPRIO_CLASS_SHIFT = 13;

extern "C" u16 get_current_ioprio(void)
{
	/* Tasks carry no I/O context of their own yet, so the priority always
	 * follows the scheduling class and nice level. */
	const struct task_struct *p = current;
	int level = (p->static_prio - MAX_RT_PRIO) / 5;
	u16 cls;

	switch (p->policy) {
	case SCHED_IDLE:
		cls = IOPRIO_CLASS_IDLE;
		break;
	case SCHED_FIFO:
	case SCHED_RR:
	case SCHED_DEADLINE:
		cls = IOPRIO_CLASS_RT;
		break;
	default:
		cls = IOPRIO_CLASS_BE;
		break;
	}
	if (level < 0 || level > 7)
		return (u16)(IOPRIO_CLASS_INVALID << IOPRIO_CLASS_SHIFT);
	return (u16)((cls << IOPRIO_CLASS_SHIFT) | level);
}
