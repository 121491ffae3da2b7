// The audit record every integrity decision writes: who acted, on which
// file, what was done and why, and whether it succeeded. Informational
// records are kept back unless "integrity_audit=" asks for them.
#include <korvu/audit.h>
#include <korvu/cred.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/sched.h>
#include <korvu/user_namespace.h>

#include "integrity.h"

extern "C" {

// Builds one audit record per call, piece by piece, between audit_log_start and audit_log_end. The
// flag set from the boot option is read on each call and decides whether an informational message
// is dropped.
int integrity_audit_info;

static int __init integrity_audit_setup(char *str)
{
	unsigned int audit;

	// Base 0 also accepts hexadecimal, and any nonzero number turns the flag on. Text that does
	// not parse leaves it unchanged.
	if (kstrtouint(str, 0, &audit) == 0)
		integrity_audit_info = audit ? 1 : 0;
	return 1;
}
__setup("integrity_audit=", integrity_audit_setup);

void integrity_audit_msg(int audit_msgno, struct inode *inode, const unsigned char *fname, const char *op,
			 const char *cause, int result, int info)
{
	integrity_audit_message(audit_msgno, inode, fname, op, cause, result, info, 0);
}

void integrity_audit_message(int audit_msgno, struct inode *inode, const unsigned char *fname, const char *op,
			     const char *cause, int result, int info, int errno_)
{
	char name[TASK_COMM_LEN];

	// Tested before a record is started, so a dropped message allocates nothing.
	if (!integrity_audit_info && info == 1)
		return;
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, audit_msgno);

	if (!ab)
		return;
	// Ids are given as the initial user namespace sees them, so records from different namespaces
	// can be compared.
	audit_log_format(ab, "pid=%d uid=%u auid=%u ses=%u", task_tgid_nr(current),
			 from_kuid(&init_user_ns, current_uid()), from_kuid(&init_user_ns, audit_get_loginuid(current)),
			 audit_get_sessionid(current));
	audit_log_format(ab, " op=%s cause=%s comm=", op, cause);
	// A task can choose its own name, so it is logged in escaped form and cannot imitate further
	// fields.
	audit_log_untrustedstring(ab, get_task_comm(name, current));
	if (fname) {
		audit_log_format(ab, " name=");
		audit_log_untrustedstring(ab, (const char *)fname);
	}
	if (inode) {
		audit_log_format(ab, " dev=");
		audit_log_untrustedstring(ab, inode->i_sb->s_id);
		audit_log_format(ab, " ino=%lu", inode->i_ino);
	}
	// The result is inverted: 0 is logged as res=1, and an error such as -22 as res=0.
	audit_log_format(ab, " res=%d errno=%d", !result, errno_);
	audit_log_end(ab);
}

} // extern "C"
