// Credentials of the boot task: root with every capability.
#include <korvu/cred.h>

extern "C" {
struct cred init_cred = {
	.uid = {0},
	.gid = {0},
	.suid = {0},
	.sgid = {0},
	.euid = {0},
	.egid = {0},
	.cap_effective = {~0ULL >> (64 - 41)},
};
}
