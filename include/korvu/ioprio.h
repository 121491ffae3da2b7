/* I/O priorities: a class in bits 13-15 and a level below. */
#pragma once

#include <korvu/types.h>

#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_PRIO_CLASS(ioprio) (((ioprio) >> IOPRIO_CLASS_SHIFT) & 0x7)
#define IOPRIO_PRIO_LEVEL(ioprio) ((ioprio) & 0x7)
#define IOPRIO_PRIO_DATA(ioprio) ((ioprio) & ((1 << IOPRIO_CLASS_SHIFT) - 1))
#define IOPRIO_NR_LEVELS 8

enum {
	IOPRIO_CLASS_NONE = 0,
	IOPRIO_CLASS_RT = 1,
	IOPRIO_CLASS_BE = 2,
	IOPRIO_CLASS_IDLE = 3,
};

extern "C" {
/* 0 when the priority is valid and the caller may use it; -EINVAL for a
 * bad class or level, -EPERM for the real-time class without the right. */
int ioprio_check_cap(int ioprio);
}
