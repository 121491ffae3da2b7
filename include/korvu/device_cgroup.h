/* The device control group: which device nodes a task may create or open.
 * 0 to allow, a negative error to refuse. */
#pragma once

#include <korvu/types.h>

#define DEVCG_DEV_BLOCK 1
#define DEVCG_DEV_CHAR 2
#define DEVCG_ACC_MKNOD 1
#define DEVCG_ACC_READ 2
#define DEVCG_ACC_WRITE 4

extern "C" {
int devcgroup_check_permission(short type, u32 major, u32 minor, short access);
}
