/* Until audit: there is no audit daemon to hand records to, so every
 * record goes to the kernel log as one "audit: type=N ..." line, which is
 * what the audit core does when nobody listens. No task has a login uid
 * or a session yet: both read as unset. Records longer than one buffer
 * are cut short. */
#include <korvu/audit.h>
#include <korvu/compiler.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/path.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>

struct audit_buffer {
	int type;
	size_t len;
	char text[1024];
};

extern "C" {

__weak int audit_enabled = 1;

__weak struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	struct audit_buffer *ab = static_cast<struct audit_buffer *>(kmalloc(sizeof(*ab), gfp_mask));

	if (!ab)
		return nullptr;
	ab->type = type;
	ab->len = 0;
	ab->text[0] = '\0';
	return ab;
}

__weak void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args)
{
	if (!ab)
		return;
	ab->len += vscnprintf(ab->text + ab->len, sizeof(ab->text) - ab->len, fmt, args);
}

__weak void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	audit_log_vformat(ab, fmt, args);
	va_end(args);
}

__weak void audit_log_end(struct audit_buffer *ab)
{
	if (!ab)
		return;
	pr_notice("audit: type=%d %s\n", ab->type, ab->text);
	kfree(ab);
}

__weak void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len)
{
	static const char digits[] = "0123456789ABCDEF";

	if (!ab)
		return;
	for (size_t i = 0; i < len && ab->len + 2 < sizeof(ab->text); i++) {
		ab->text[ab->len++] = digits[buf[i] >> 4];
		ab->text[ab->len++] = digits[buf[i] & 0xf];
	}
	ab->text[ab->len] = '\0';
}

/* Quoted when the string can be read back unambiguously, else in hex. */
__weak void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
	size_t len = strlen(string);

	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)string[i];
		if (c == '"' || c < 0x21 || c > 0x7e) {
			audit_log_n_hex(ab, reinterpret_cast<const unsigned char *>(string), len);
			return;
		}
	}
	audit_log_format(ab, "\"%s\"", string);
}

__weak void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path)
{
	char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_NOWAIT));

	audit_log_format(ab, "%s", prefix);
	if (!buf) {
		audit_log_format(ab, "\"<no_memory>\"");
		return;
	}
	char *p = d_path(path, buf, PATH_MAX);
	if (IS_ERR(p))
		audit_log_format(ab, "\"<too_long>\"");
	else
		audit_log_untrustedstring(ab, p);
	kfree(buf);
}

__weak kuid_t audit_get_loginuid(struct task_struct *tsk) { return INVALID_UID; }

__weak unsigned int audit_get_sessionid(struct task_struct *tsk) { return AUDIT_SID_UNSET; }

} // extern "C"
