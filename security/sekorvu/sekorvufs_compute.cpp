// The policy file system's computation files: a program writes one
// request to an open "context", "access", "create", "relabel", "user" or
// "member" and reads the security server's answer back from the same open
// file; "validatetrans" answers through the write's result alone. Each
// asks its own permission of class security, so anyone may open them.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/gfp.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "include/avc.h"
#include "include/objsec.h"
#include "include/security.h"
#include "include/sekorvufs.h"

// Turns a textual policy query into security identifiers (SIDs), asks the security server, and
// writes the reply as text. A write is dispatched on the inode number, which must match one of the
// numbers below, and its data is copied into a kernel buffer. The chosen handler checks its
// permission before it parses anything, then overwrites that same buffer with the answer, so the
// request must be fully consumed first. A positive handler result is the answer's length and a
// negative one an error. Transition validation runs apart from this dispatch, with its own copy of
// the request and no answer text.
enum { SEL_CONTEXT = 5, SEL_ACCESS, SEL_CREATE, SEL_RELABEL, SEL_USER, SEL_MEMBER = 14 };

// The subject is the calling task's own SID and the target the fixed security SID, so the result
// depends on who writes, not on the contexts named in the request. Zero means granted.
static int security_has_perm(u32 perm)
{
	return avc_has_perm(current_sid(), SECINITSID_SECURITY, SECCLASS_SECURITY, perm, nullptr);
}

/* A zeroed buffer for one string field of a request of size bytes. */
static char *field_buffer(size_t size) { return static_cast<char *>(kzalloc(size + 1, GFP_KERNEL)); }

/* Puts sid's context text, with its NUL, in buf as the answer. */
static ssize_t answer_context(char *buf, u32 sid, const char *who, bool log)
{
	char *newcon = nullptr;
	u32 len;
	ssize_t length = security_sid_to_context(sid, &newcon, &len);
	if (length)
		return length;
	// The length is checked before the copy because buf is the transaction buffer. A context of
	// exactly the limit still fits; one byte more gives -ERANGE.
	if (len > SIMPLE_TRANSACTION_LIMIT) {
		if (log)
			pr_err("SEKorvu: %s:  context size (%u) exceeds payload max\n", who, len);
		length = -ERANGE;
	} else {
		memcpy(buf, newcon, len);
		length = len;
	}
	kfree(newcon);
	return length;
}

// The request is one bare context, so it is converted by length straight from buf, without field
// parsing. The answer is the context text regenerated from the SID.
static ssize_t sel_write_context(struct file *file, char *buf, size_t size)
{
	u32 sid = 0;
	ssize_t length = security_has_perm(SECURITY__CHECK_CONTEXT);
	if (length)
		return length;
	length = security_context_to_sid(buf, size, &sid, GFP_KERNEL);
	if (length)
		return length;
	return answer_context(buf, sid, "sel_write_context", true);
}

/* The source and target of a request of the form "S T class...": both
 * converted, the class in *tclass; n fields must be read. */
struct two_contexts {
	char *scon = nullptr;
	char *tcon = nullptr;
	~two_contexts()
	{
		kfree(scon);
		kfree(tcon);
	}
};

// The SIDs and class are usable only when this returns 0. The strings belong to the caller's
// two_contexts, whose destructor frees them on every return path, including a failed second
// allocation.
static ssize_t parse_s_t_class(char *buf, size_t size, struct two_contexts *c, u16 *tclass, u32 *ssid, u32 *tsid)
{
	c->scon = field_buffer(size);
	c->tcon = field_buffer(size);
	if (!c->scon || !c->tcon)
		return -ENOMEM;
	// The %s conversions carry no width. They fit because each buffer is as large as the whole
	// request plus a NUL, and no single field can be longer than that.
	if (sscanf(buf, "%s %s %hu", c->scon, c->tcon, tclass) != 3)
		return -EINVAL;
	ssize_t length = security_context_str_to_sid(c->scon, ssid, GFP_KERNEL);
	if (length)
		return length;
	return security_context_str_to_sid(c->tcon, tsid, GFP_KERNEL);
}

static ssize_t sel_write_access(struct file *file, char *buf, size_t size)
{
	struct two_contexts c;
	struct av_decision avd;
	u32 ssid, tsid;
	u16 tclass;
	ssize_t length = security_has_perm(SECURITY__COMPUTE_AV);
	if (length)
		return length;
	length = parse_s_t_class(buf, size, &c, &tclass, &ssid, &tsid);
	if (length)
		return length;
	security_compute_av_user(ssid, tsid, tclass, &avd);
	// The sequence number is printed in decimal and the other fields in hex, and the second field
	// is constant. The returned length leaves out the NUL, unlike the context answers, which count
	// it.
	return scnprintf(buf, SIMPLE_TRANSACTION_LIMIT, "%x %x %x %x %u %x", avd.allowed, 0xffffffff, avd.auditallow,
			 avd.auditdeny, avd.seqno, avd.flags);
}

static int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* Decodes an object name in place: "+" is a space, "%XX" the byte XX.
 * Decoding ends after the first NUL, written or decoded. */
static int decode_object_name(char *name)
{
	// The write pointer never passes the read pointer, since each step stores one byte after
	// reading one or three. That is what makes decoding in place possible.
	char *r = name, *w = name;
	for (;;) {
		char c = *r++;
		if (c == '+') {
			c = ' ';
		} else if (c == '%') {
			int hi = hex_value(r[0]);
			// The second digit is read only if the first is valid. In a name ending in "%", r[0]
			// is the NUL, so r[1], beyond the string, is not touched.
			int lo = hi < 0 ? -1 : hex_value(r[1]);
			if (lo < 0)
				return -EINVAL;
			// For "%2B", hi is 2 and lo is 11, giving 43, a literal "+". It is stored without
			// another pass, so it does not become a space.
			c = (char)(hi << 4 | lo);
			r += 2;
		}
		*w++ = c;
		if (c == '\0')
			return 0;
	}
}

static ssize_t sel_write_create(struct file *file, char *buf, size_t size)
{
	struct two_contexts c;
	char *namebuf = nullptr, *objname = nullptr;
	u32 ssid, tsid, newsid;
	u16 tclass;
	int nargs;
	ssize_t length = security_has_perm(SECURITY__COMPUTE_CREATE);
	if (length)
		return length;

	length = -ENOMEM;
	c.scon = field_buffer(size);
	c.tcon = field_buffer(size);
	namebuf = field_buffer(size);
	if (!c.scon || !c.tcon || !namebuf)
		goto out;
	length = -EINVAL;
	nargs = sscanf(buf, "%s %s %hu %s", c.scon, c.tcon, &tclass, namebuf);
	// The fourth field, the object name, is optional. With three fields objname stays null and the
	// transition is computed without a name.
	if (nargs < 3 || nargs > 4)
		goto out;
	if (nargs == 4) {
		// length still holds -EINVAL here, so a malformed escape fails with that code.
		if (decode_object_name(namebuf))
			goto out;
		objname = namebuf;
	}
	length = security_context_str_to_sid(c.scon, &ssid, GFP_KERNEL);
	if (length)
		goto out;
	length = security_context_str_to_sid(c.tcon, &tsid, GFP_KERNEL);
	if (length)
		goto out;
	length = security_transition_sid_user(ssid, tsid, tclass, objname, &newsid);
	if (length)
		goto out;
	length = answer_context(buf, newsid, "sel_write_create", true);
out:
	// Only namebuf needs freeing by hand; the destructor of c releases the two contexts.
	kfree(namebuf);
	return length;
}

/* "relabel" and "member": one computation over S, T and a class. */
static ssize_t write_s_t_compute(char *buf, size_t size, u32 perm, int (*compute)(u32, u32, u16, u32 *),
				 const char *who, bool log)
{
	struct two_contexts c;
	u32 ssid, tsid, newsid;
	u16 tclass;
	ssize_t length = security_has_perm(perm);
	if (length)
		return length;
	length = parse_s_t_class(buf, size, &c, &tclass, &ssid, &tsid);
	if (length)
		return length;
	// The permission and the compute function are passed as a pair, so a new caller must match
	// them.
	length = compute(ssid, tsid, tclass, &newsid);
	if (length)
		return length;
	return answer_context(buf, newsid, who, log);
}

static ssize_t sel_write_relabel(struct file *file, char *buf, size_t size)
{
	return write_s_t_compute(buf, size, SECURITY__COMPUTE_RELABEL, security_change_sid, "sel_write_relabel",
				 false);
}

static ssize_t sel_write_member(struct file *file, char *buf, size_t size)
{
	return write_s_t_compute(buf, size, SECURITY__COMPUTE_MEMBER, security_member_sid, "sel_write_member", true);
}

static ssize_t sel_write_user(struct file *file, char *buf, size_t size)
{
	char *con = nullptr, *user = nullptr, *newcon;
	u32 sid, *sids = nullptr, nsids = 0, len;
	ssize_t length = security_has_perm(SECURITY__COMPUTE_USER);
	if (length)
		return length;

	length = -ENOMEM;
	con = field_buffer(size);
	user = field_buffer(size);
	if (!con || !user)
		goto out;
	length = -EINVAL;
	if (sscanf(buf, "%s %s", con, user) != 2)
		goto out;
	length = security_context_str_to_sid(con, &sid, GFP_KERNEL);
	if (length)
		goto out;
	length = security_get_user_sids(sid, user, &sids, &nsids);
	if (length)
		goto out;

	// The answer is the count, a NUL, then each context with its own NUL. The +1 keeps the NUL
	// after the count: for two SIDs, "2" takes 2 bytes and the first context starts at buf + 2.
	// With no SIDs the answer is just "0" and its NUL.
	length = scnprintf(buf, SIMPLE_TRANSACTION_LIMIT, "%u", nsids) + 1;
	for (u32 i = 0; i < nsids; i++) {
		int rc = security_sid_to_context(sids[i], &newcon, &len);
		if (rc) {
			length = rc;
			goto out;
		}
		// A list that does not fit fails as a whole with -ERANGE rather than being cut short.
		// newcon is freed here because the cleanup at out does not cover it.
		if ((size_t)length + len >= SIMPLE_TRANSACTION_LIMIT) {
			kfree(newcon);
			length = -ERANGE;
			goto out;
		}
		memcpy(buf + length, newcon, len);
		length += len;
		kfree(newcon);
	}
// Reached on success too. The pointers start as null, so a jump from any earlier step frees only
// what was allocated.
out:
	kfree(sids);
	kfree(user);
	kfree(con);
	return length;
}

typedef ssize_t (*transaction_handler)(struct file *, char *, size_t);

static transaction_handler handler_of(unsigned long ino)
{
	switch (ino) {
	case SEL_CONTEXT:
		return sel_write_context;
	case SEL_ACCESS:
		return sel_write_access;
	case SEL_CREATE:
		return sel_write_create;
	case SEL_RELABEL:
		return sel_write_relabel;
	case SEL_USER:
		return sel_write_user;
	case SEL_MEMBER:
		return sel_write_member;
	default:
		return nullptr;
	}
}

extern "C" ssize_t sekorvu_transaction_write(struct file *file, const char __user *buf, size_t size, loff_t *pos)
{
	transaction_handler handler = handler_of(file_inode(file)->i_ino);
	if (!handler)
		return -EINVAL;
	char *data = simple_transaction_get(file, buf, size);
	if (IS_ERR(data))
		return PTR_ERR(data);
	ssize_t rv = handler(file, data, size);
	// The answer's length is recorded for the later read, while the writer is told its whole
	// request was consumed. A 60-byte request with a 35-byte answer records 35 and returns 60.
	// Errors pass through with nothing recorded.
	if (rv > 0) {
		simple_transaction_set(file, rv);
		rv = size;
	}
	return rv;
}

extern "C" ssize_t sekorvu_write_validatetrans(struct file *file, const char __user *buf, size_t count,
					       loff_t *ppos)
{
	char *oldcon = nullptr, *newcon = nullptr, *taskcon = nullptr, *req;
	u32 osid, nsid, tsid;
	u16 tclass;
	ssize_t rc = security_has_perm(SECURITY__VALIDATE_TRANS);
	if (rc)
		return rc;
	// The request must arrive in a single write at offset zero; it is not assembled from pieces.
	if (*ppos != 0)
		return -EINVAL;
	if (count >= PAGE_SIZE)
		return -ENOMEM;
	req = static_cast<char *>(memdup_user_nul(buf, count));
	// On failure req holds an error code rather than memory, so this returns directly instead of
	// going through the kfree at out.
	if (IS_ERR(req))
		return PTR_ERR(req);

	rc = -ENOMEM;
	oldcon = field_buffer(count);
	newcon = field_buffer(count);
	taskcon = field_buffer(count);
	if (!oldcon || !newcon || !taskcon)
		goto out;
	rc = -EINVAL;
	if (sscanf(req, "%s %s %hu %s", oldcon, newcon, &tclass, taskcon) != 4)
		goto out;
	rc = security_context_str_to_sid(oldcon, &osid, GFP_KERNEL);
	if (rc)
		goto out;
	rc = security_context_str_to_sid(newcon, &nsid, GFP_KERNEL);
	if (rc)
		goto out;
	rc = security_context_str_to_sid(taskcon, &tsid, GFP_KERNEL);
	if (rc)
		goto out;
	rc = security_validate_transition_user(osid, nsid, tsid, tclass);
	// A permitted transition returns the full byte count, as a normal write does; otherwise the
	// error code is the verdict.
	if (!rc)
		rc = count;
out:
	kfree(req);
	kfree(oldcon);
	kfree(newcon);
	kfree(taskcon);
	return rc;
}
