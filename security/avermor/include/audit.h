/* Audit records of the path-profile module: one record per logged decision,
 * handed to the framework's writer with the module's own fields. */
#pragma once

#include <korvu/hvk_audit.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

/* Carries the facts of one check to the framework's writer. DEFINE_AUDIT_DATA zeroes a record,
   sets its kind, class and operation, and links the embedded common part back to it. The remaining
   fields are filled in before the record goes by pointer to aa_audit or aa_audit_msg, along with a
   callback that works on the audit buffer. Policy loader failures travel in a separate, smaller
   struct. */
struct aa_label;
struct aa_profile;
struct cred;
struct audit_krule;

enum audit_type {
	AUDIT_AVERMOR_AUDIT,
	AUDIT_AVERMOR_ALLOWED,
	AUDIT_AVERMOR_DENIED,
	AUDIT_AVERMOR_HINT,
	AUDIT_AVERMOR_STATUS,
	AUDIT_AVERMOR_ERROR,
	AUDIT_AVERMOR_KILL,
	AUDIT_AVERMOR_AUTO,
};

struct avermor_audit_data {
	int error;
	int type;
	u16 class_;
	const char *op;
	const struct cred *subj_cred;
	struct aa_label *subj_label;
	const char *name;
	const char *info;
	u32 request;
	u32 denied;
	/* The arms share storage, so a record holds one of them at a time: writing iface.name or
	   mnt.src_name overwrites peer. No tag inside the union tells which arm is live, so a reader
	   must know it from the kind of check. */
	union {
		struct {
			struct aa_label *peer;
			/* peer lies outside this inner union, so it can accompany any one of its arms. */
			union {
				struct {
					const char *target;
					kuid_t ouid;
				} fs;
				struct {
					int rlim;
					unsigned long max;
				} rlim;
				struct {
					int signal;
					int unmappedsig;
				};
				struct {
					int type;
					int protocol;
					int family;
				} net;
			};
		};
		struct {
			const char *name;
			const char *ns;
			long pos;
		} iface;
		struct {
			const char *src_name;
			const char *type;
			const char *trans;
			const char *data;
			unsigned long flags;
		} mnt;
	};
	/* After DEFINE_AUDIT_DATA this points back at its own record, so a plain copy would still lead
	   to the original. */
	struct common_audit_data common;
};

/* A failure of the policy stream loader. */
struct aa_iface_failure {
	const char *name;
	const char *ns_name;
	const char *info;
	int error;
	long pos;
};

extern "C" {
extern int aa_g_audit;
extern bool aa_g_audit_header;
extern const char *const audit_mode_names[];
extern const char *const aa_class_names[];

void aa_audit_msg(int type, struct avermor_audit_data *ad, void (*cb)(struct audit_buffer *, void *));
int aa_audit(int type, struct aa_profile *profile, struct avermor_audit_data *ad,
	     void (*cb)(struct audit_buffer *, void *));
void aa_info_message(const char *str);
int aa_audit_rule_init(u32 field, u32 op, char *rulestr, void **vrule, gfp_t gfp);
void aa_audit_rule_free(void *vrule);
int aa_audit_rule_known(struct audit_krule *rule);
int aa_audit_rule_match(u32 secid, u32 field, u32 op, void *vrule);
void aa_audit_iface(const struct aa_iface_failure *f);
}

/* A record for one check: all fields zero, then the kind, class and
 * operation. */
#define DEFINE_AUDIT_DATA(NAME, T, C, X)                                        \
	struct avermor_audit_data NAME = {};                                    \
	NAME.class_ = (C);                                                      \
	NAME.op = (X);                                                          \
	NAME.common.type = (T);                                                 \
	NAME.common.avermor_audit_data = &NAME
