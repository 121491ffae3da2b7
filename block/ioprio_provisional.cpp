/* Until the I/O priority calls: only the validation of a priority value
 * exists, for the per-request priorities of the request paths; no task
 * has an I/O context to keep one in. */
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/ioprio.h>

extern "C" int ioprio_check_cap(int ioprio)
{
	int level = IOPRIO_PRIO_DATA(ioprio);

	switch (IOPRIO_PRIO_CLASS(ioprio)) {
	case IOPRIO_CLASS_RT:
		if (!capable(CAP_SYS_NICE) && !capable(CAP_SYS_ADMIN))
			return -EPERM;
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		if (level >= IOPRIO_NR_LEVELS)
			return -EINVAL;
		break;
	case IOPRIO_CLASS_IDLE:
		break;
	case IOPRIO_CLASS_NONE:
		if (level)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}
