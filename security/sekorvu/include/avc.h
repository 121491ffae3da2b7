/* The access vector cache: every check of the module goes through it. */
#pragma once

#include <korvu/types.h>

#include "security.h"

struct common_audit_data;
struct audit_buffer;

/* Check flags. */
#define AVC_STRICT 1 /* deny even when permissive */
#define AVC_EXTENDED_PERMS 2 /* a permissive grant records the command too */

/* Events of the cache's callbacks. */
#define AVC_CALLBACK_GRANT 1
#define AVC_CALLBACK_RESET 8
#define AVC_CALLBACK_ADD_XPERMS 256

#define AVC_CACHE_SLOTS 512
#define AVC_DEF_CACHE_THRESHOLD 512

/* What one audit record is about; lives on the writer's stack. */
struct sekorvu_audit_data {
	u32 ssid;
	u32 tsid;
	u16 tclass;
	u32 requested;
	u32 audited;
	u32 denied;
	int result;
};

/* One CPU's counters. */
struct avc_cache_stats {
	unsigned int lookups;
	unsigned int misses;
	unsigned int allocations;
	unsigned int reclaims;
	unsigned int frees;
};

extern "C" {
void sekorvu_avc_init(void);
void avc_init(void);
int avc_add_callback(int (*callback)(u32 event), u32 events);
int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned int flags,
			 struct av_decision *avd);
int avc_has_perm(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *auditdata);
int avc_has_extended_perms(u32 ssid, u32 tsid, u16 tclass, u32 requested, u8 driver, u8 xperm,
			   struct common_audit_data *ad);
int avc_ss_reset(u32 seqno);
u32 avc_policy_seqno(void);
unsigned int avc_get_cache_threshold(void);
void avc_set_cache_threshold(unsigned int value);
int avc_get_hash_stats(char *page);
/* The counters summed over every CPU. */
void avc_sum_cache_stats(struct avc_cache_stats *sum);
/* One CPU's counters, read without synchronisation. */
const struct avc_cache_stats *avc_cpu_cache_stats(unsigned int cpu);
/* Nodes counted in the cache. */
int avc_active_nodes(void);

int slow_avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, u32 audited, u32 denied, int result,
		   struct common_audit_data *a);
void avc_audit_pre_callback(struct audit_buffer *ab, void *a);
void avc_audit_post_callback(struct audit_buffer *ab, void *a);
}

/* Which requested bits a check's record names, or 0 for none. */
static inline u32 avc_audit_required(u32 requested, const struct av_decision *avd, int result, u32 *deniedp)
{
	u32 denied = requested & ~avd->allowed;
	u32 audited;

	if (denied) {
		audited = denied & avd->auditdeny;
	} else if (result) {
		audited = denied = requested;
	} else {
		audited = requested & avd->auditallow;
	}
	*deniedp = denied;
	return audited;
}
