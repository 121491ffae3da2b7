// The module's access records: the verdict and permission names before the
// framework's subject and object fields, the contexts and class after them.
#include <korvu/audit.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/hvk_audit.h>
#include <korvu/slab.h>

#include "include/avc.h"
#include "include/classmap.h"

extern "C" {

// Builds one access record in three stages. slow_avc_audit packs the decision into a structure on
// its own stack, hangs it on the audit data and hands both callbacks to common_hvk_audit; each
// callback reads the decision back through that pointer. Both index secclass_map by class minus
// one, so they rely on the range check slow_avc_audit makes first.
void avc_audit_pre_callback(struct audit_buffer *ab, void *a)
{
	struct common_audit_data *ad = static_cast<struct common_audit_data *>(a);
	const struct sekorvu_audit_data *sad = ad->sekorvu_audit_data;
	u32 av = sad->audited;

	audit_log_format(ab, "avc:  %s ", sad->denied ? "denied" : "granted");
	if (!av) {
		audit_log_format(ab, " null");
		return;
	}
	const char *const *perms = secclass_map[sad->tclass - 1].perms;
	audit_log_format(ab, " {");
	for (int i = 0; i < 32 && perms[i]; i++) {
		u32 perm = 1U << i;
		if (av & perm) {
			audit_log_format(ab, " %s", perms[i]);
			av &= ~perm;
		}
	}
	// Bits the class has no name for are still set here and go out in hex: with two names and av
	// 0x5, the first name is printed and 0x4 is left.
	if (av)
		audit_log_format(ab, " 0x%x", av);
	audit_log_format(ab, " } for ");
}

void avc_audit_post_callback(struct audit_buffer *ab, void *a)
{
	struct common_audit_data *ad = static_cast<struct common_audit_data *>(a);
	const struct sekorvu_audit_data *sad = ad->sekorvu_audit_data;
	char *scontext = nullptr, *tcontext = nullptr;
	u32 scontext_len, tcontext_len;

	if (security_sid_to_context(sad->ssid, &scontext, &scontext_len))
		audit_log_format(ab, " ssid=%d", sad->ssid);
	else
		audit_log_format(ab, " scontext=%s", scontext);
	if (security_sid_to_context(sad->tsid, &tcontext, &tcontext_len))
		audit_log_format(ab, " tsid=%d", sad->tsid);
	else
		audit_log_format(ab, " tcontext=%s", tcontext);
	audit_log_format(ab, " tclass=%s", secclass_map[sad->tclass - 1].name);
	// Only a denial carries this field. Denied bits with a zero result mean the access went ahead
	// anyway, which prints permissive=1.
	if (sad->denied)
		audit_log_format(ab, " permissive=%u", sad->result ? 0 : 1);
	kfree(tcontext);
	kfree(scontext);

	/* Contexts the loaded policy calls invalid also go out as stored. */
	if (!security_sid_to_context_inval(sad->ssid, &scontext, &scontext_len) && scontext) {
		audit_log_format(ab, " srawcon=");
		audit_log_untrustedstring(ab, scontext);
		kfree(scontext);
	}
	if (!security_sid_to_context_inval(sad->tsid, &tcontext, &tcontext_len) && tcontext) {
		audit_log_format(ab, " trawcon=");
		audit_log_untrustedstring(ab, tcontext);
		kfree(tcontext);
	}
}

int slow_avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, u32 audited, u32 denied, int result,
		   struct common_audit_data *a)
{
	struct common_audit_data stack_data;
	struct sekorvu_audit_data sad;

	if (WARN_ON(!tclass || tclass > SECCLASS_NUM))
		return -EINVAL;
	if (!a) {
		a = &stack_data;
		a->type = HVK_AUDIT_DATA_NONE;
	}
	sad.tclass = tclass;
	sad.requested = requested;
	sad.ssid = ssid;
	sad.tsid = tsid;
	sad.audited = audited;
	sad.denied = denied;
	sad.result = result;
	// sad lives on this stack, so the pointer put into the caller's structure is valid only until
	// this function returns.
	a->sekorvu_audit_data = &sad;
	common_hvk_audit(a, avc_audit_pre_callback, avc_audit_post_callback);
	return 0;
}

} // extern "C"
