/* Labelled networking's shared pieces: who asks for a configuration
 * change, the start of the audit record naming them, and the count of
 * labelling objects that tells the security modules whether labelling has
 * anything to do. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct audit_buffer;

/* The requester of a configuration change. In-kernel callers fill in
 * their own. */
struct netlbl_audit {
	u32 secid; /* subject secid, 0 when unknown */
	kuid_t loginuid;
	unsigned int sessionid;
};

extern "C" {
/* CIPSO and CALIPSO DOIs and static labels configured; 0 after start-up.
 * Changed atomically and read without a lock. */
extern atomic_t zaridave_mgmt_protocount;

/* The current task as a requester. */
void netlbl_netlink_auditinfo(struct netlbl_audit *audit_info);
/* A record of the given type, begun with the requester's identity, or
 * NULL (auditing off, or no buffer). The caller adds its fields and ends
 * it; a NULL buffer only means nothing is recorded. Never sleeps. */
struct audit_buffer *netlbl_audit_start_common(int type, struct netlbl_audit *audit_info);
struct audit_buffer *netlbl_audit_start(int type, struct netlbl_audit *audit_info);
}
