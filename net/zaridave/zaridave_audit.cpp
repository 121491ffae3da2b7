// Labelled networking's audit identity: every configuration change names
// its requester, and each record of one starts with that identity.
#include <korvu/audit.h>
#include <korvu/export.h>
#include <korvu/gfp_types.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/user_namespace.h>
#include <korvu/zaridave.h>

atomic_t zaridave_mgmt_protocount = ATOMIC_INIT(0);

extern "C" void netlbl_netlink_auditinfo(struct netlbl_audit *audit_info)
{
	security_current_getsecid_subj(&audit_info->secid);
	audit_info->loginuid = audit_get_loginuid(current);
	audit_info->sessionid = audit_get_sessionid(current);
}

extern "C" struct audit_buffer *netlbl_audit_start_common(int type, struct netlbl_audit *audit_info)
{
	if (!audit_enabled)
		return nullptr;
	/* Callers may hold spinlocks. */
	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC, type);
	if (!ab)
		return nullptr;
	audit_log_format(ab, "zaridave: auid=%u ses=%u", from_kuid(&init_user_ns, audit_info->loginuid),
			 audit_info->sessionid);

	char *ctx;
	u32 len;
	if (audit_info->secid && security_secid_to_secctx(audit_info->secid, &ctx, &len) == 0) {
		audit_log_format(ab, " subj=%.*s", (int)len, ctx);
		security_release_secctx(ctx, len);
	}
	return ab;
}
EXPORT_SYMBOL(netlbl_audit_start_common);

extern "C" struct audit_buffer *netlbl_audit_start(int type, struct netlbl_audit *audit_info)
{
	return netlbl_audit_start_common(type, audit_info);
}
EXPORT_SYMBOL(netlbl_audit_start);
