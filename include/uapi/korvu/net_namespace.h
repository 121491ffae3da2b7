/* Namespace-id messages (RTM_NEWNSID, RTM_DELNSID, RTM_GETNSID): a
 * struct rtgenmsg followed by these attributes. */
#pragma once

enum {
	NETNSA_NONE,
	NETNSA_NSID,         /* s32: the id, -1 when none is assigned */
	NETNSA_PID,          /* u32: the peer named by a process */
	NETNSA_FD,           /* u32: the peer named by a namespace file */
	NETNSA_TARGET_NSID,  /* s32: answer as seen from this namespace */
	NETNSA_CURRENT_NSID, /* s32: the peer's id in the asker's namespace */
	__NETNSA_MAX,
};
#define NETNSA_MAX (__NETNSA_MAX - 1)
