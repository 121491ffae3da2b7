/* The device control group: which device nodes a task may create or open.
 * 0 to allow, a negative error to refuse. */
#pragma once

#include <korvu/types.h>

extern "C" {
int devcgroup_check_permission(short type, u32 major, u32 minor, short access);
}
