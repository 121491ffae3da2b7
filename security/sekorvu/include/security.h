/* Records the type-enforcement module's security server shares with the
 * rest of the module. */
#pragma once

#include <korvu/barrier.h>
#include <korvu/gfp_types.h>
#include <korvu/mutex.h>
#include <korvu/types.h>

/* One access decision, in kernel permission bits of one class. */
struct av_decision {
	u32 allowed;
	u32 auditallow;
	u32 auditdeny;
	u32 seqno;
#define AVD_FLAGS_PERMISSIVE 0x0001
	u32 flags;
};

/* 256 bits: ioctl drivers (the high byte of a command) or the functions of
 * one driver (the low byte). */
struct extended_perms_data {
	u32 p[8];
};

static inline void security_xperm_set(u32 *perms, u8 bit)
{
	perms[bit >> 5] |= 1U << (bit & 0x1f);
}

static inline bool security_xperm_test(const u32 *perms, u8 bit)
{
	return perms[bit >> 5] & (1U << (bit & 0x1f));
}

/* The drivers any extended-permission rule of a decision names. */
struct extended_perms {
	u16 len; /* 1 when any rule matched */
	struct extended_perms_data drivers;
};

/* One driver's functions, in sets the caller provides. */
struct extended_perms_decision {
#define XPERMS_ALLOWED 1
#define XPERMS_AUDITALLOW 2
#define XPERMS_DONTAUDIT 4
	u8 used;
	u8 driver;
	struct extended_perms_data *allowed;
	struct extended_perms_data *auditallow;
	struct extended_perms_data *dontaudit;
};

/* The null SID: no label. */
#define SECSID_NULL 0

/* Policy capabilities by number, as a policy's capability bitmap holds them. */
enum {
	POLICYDB_CAP_NETPEER,
	POLICYDB_CAP_OPENPERM,
	POLICYDB_CAP_EXTSOCKCLASS,
	POLICYDB_CAP_ALWAYSNETWORK,
	POLICYDB_CAP_CGROUPSECLABEL,
	POLICYDB_CAP_NNP_NOSUID_TRANSITION,
	POLICYDB_CAP_GENFS_SECLABEL_SYMLINKS,
	POLICYDB_CAP_IOCTL_SKIP_CLOEXEC,
	POLICYDB_CAP_USERSPACE_INITIAL_CONTEXT,
	__POLICYDB_CAP_MAX
};
#define POLICYDB_CAP_MAX (__POLICYDB_CAP_MAX - 1)

struct sekorvu_policy;
struct page;
struct qstr;
struct audit_krule;
struct netlbl_hvk_secattr;

/* The module's one global state. */
struct sekorvu_state {
	bool enforcing; /* single untorn accesses */
	bool initialized; /* set once, with release order, at the first commit */
	bool policycap[__POLICYDB_CAP_MAX];
	struct page *status_page;
	struct mutex status_lock;
	struct sekorvu_policy *policy; /* published and read under RCU */
	/* Held by the policy's writers around a load with its commit or
	 * cancel, a boolean commit and a read of the policy image. */
	struct mutex policy_mutex;
};

/* The two phases of a load meet through this. */
struct sekorvu_policy_convert_data;
struct sekorvu_load_state {
	struct sekorvu_policy *policy;
	struct sekorvu_policy_convert_data *convert_data;
};

extern "C" {
extern struct sekorvu_state sekorvu_state;
extern const char *const sekorvu_policycap_names[__POLICYDB_CAP_MAX];

int security_load_policy(void *data, size_t len, struct sekorvu_load_state *load_state);
void sekorvu_policy_commit(struct sekorvu_load_state *load_state);
void sekorvu_policy_cancel(struct sekorvu_load_state *load_state);
int security_set_bools(u32 len, const int *values);
int security_get_bools(struct sekorvu_policy *policy, u32 *len, char ***names, int **values);
int security_get_bool_value(u32 index);
int security_read_policy(void **data, size_t *len);
int security_read_state_kernel(void **data, size_t *len);
int security_policycap_supported(unsigned int req_cap);
int security_mls_enabled(void);

int security_get_classes(struct sekorvu_policy *policy, char ***classes, u32 *nclasses);
int security_get_permissions(struct sekorvu_policy *policy, const char *tclass, char ***perms, u32 *nperms);
int security_get_reject_unknown(void);
int security_get_allow_unknown(void);
int security_sidtab_hash_stats(char *page);

void security_compute_av(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd, struct extended_perms *xperms);
void security_compute_av_user(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd);
void security_compute_xperms_decision(u32 ssid, u32 tsid, u16 tclass, u8 driver,
				      struct extended_perms_decision *xpermd);
int security_validate_transition(u32 oldsid, u32 newsid, u32 tasksid, u16 tclass);
int security_validate_transition_user(u32 oldsid, u32 newsid, u32 tasksid, u16 tclass);
int security_bounded_transition(u32 oldsid, u32 newsid);

int security_transition_sid(u32 ssid, u32 tsid, u16 tclass, const struct qstr *qstr, u32 *out_sid);
int security_transition_sid_user(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid);
int security_member_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid);
int security_change_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid);
int security_sid_mls_copy(u32 sid, u32 mls_sid, u32 *new_sid);

int security_port_sid(u8 protocol, u16 port, u32 *out_sid);
int security_ib_pkey_sid(u64 subnet_prefix, u16 pkey_num, u32 *out_sid);
int security_ib_endport_sid(const char *dev_name, u8 port_num, u32 *out_sid);
int security_netif_sid(const char *name, u32 *if_sid);
int security_node_sid(u16 domain, const void *addrp, u32 addrlen, u32 *out_sid);
int security_genfs_sid(const char *fstype, const char *path, u16 sclass, u32 *sid);
int sekorvu_policy_genfs_sid(struct sekorvu_policy *policy, const char *fstype, const char *path, u16 sclass,
			     u32 *sid);
int security_get_user_sids(u32 fromsid, const char *username, u32 **sids, u32 *nel);

int sekorvu_audit_rule_init(u32 field, u32 op, char *rulestr, void **vrule, gfp_t gfp);
void sekorvu_audit_rule_free(void *vrule);
int sekorvu_audit_rule_known(struct audit_krule *rule);
int sekorvu_audit_rule_match(u32 sid, u32 field, u32 op, void *vrule);
int security_net_peersid_resolve(u32 nlbl_sid, u32 nlbl_type, u32 xfrm_sid, u32 *peer_sid);
int aurule_init(void);
int security_netlbl_secattr_to_sid(struct netlbl_hvk_secattr *secattr, u32 *sid);
int security_netlbl_sid_to_secattr(u32 sid, struct netlbl_hvk_secattr *secattr);

int security_sid_to_context(u32 sid, char **scontext, u32 *scontext_len);
int security_sid_to_context_force(u32 sid, char **scontext, u32 *scontext_len);
int security_sid_to_context_inval(u32 sid, char **scontext, u32 *scontext_len);
int security_context_to_sid(const char *scontext, u32 scontext_len, u32 *out_sid, gfp_t gfp);
int security_context_str_to_sid(const char *scontext, u32 *out_sid, gfp_t gfp);
int security_context_to_sid_default(const char *scontext, u32 scontext_len, u32 *out_sid, u32 def_sid,
				    gfp_t gfp);
int security_context_to_sid_force(const char *scontext, u32 scontext_len, u32 *sid);
}

static inline bool sekorvu_initialized(void)
{
	/* Pairs with the release at the first commit: a reader seeing it set
	 * sees the published policy. */
	return smp_load_acquire(&sekorvu_state.initialized);
}
