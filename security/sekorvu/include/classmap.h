/* The kernel's table of object classes with their permission names, and
 * the names of the initial SIDs, both numbered at build time: a class's
 * value is its position counted from 1, a permission's bit is 1 shifted by
 * its position in its class's list, a SID's number indexes the names. */
#pragma once

#include <korvu/types.h>

struct security_class_mapping {
	const char *name;
	const char *perms[sizeof(u32) * 8 + 1]; /* ends at the first absent name */
};

/* Classes 1 to 97; 0 is the null class. */
#define SECCLASS_NUM 97
/* Initial SIDs 1 to 27, with holes. */
#define SECINITSID_NUM 27
#define SECINITSID_KERNEL 1
#define SECINITSID_SECURITY 2
#define SECINITSID_UNLABELED 3
#define SECINITSID_INIT 7
#define SECINITSID_NETMSG 11
#define SECINITSID_DEVNULL 27

extern "C" {
extern const struct security_class_mapping secclass_map[];
extern const char *const initial_sid_to_string[SECINITSID_NUM + 1];
}
