/* Task credentials.
 *
 * Provisional: only the identities and the effective capability set exist,
 * enough for the checks the library layer makes; the full record (user
 * namespace, keyrings, security label) comes with processes. */
#pragma once

#include <korvu/types.h>

typedef struct {
	unsigned int val;
} kuid_t;

typedef struct {
	unsigned int val;
} kgid_t;

typedef struct {
	u64 val;
} kernel_cap_t;

struct cred {
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kernel_cap_t cap_effective;
};

static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }

extern "C" {
extern struct cred init_cred;
}

#define current_cred() (current->cred)
