// TOVARI's audit log and supervisor: each checked request the profile
// says to log becomes one text record in memory for the audit file's
// reader; a refused request is then learned, let through or refused by
// the mode, and in enforcing mode may be put to a program watching the
// query file.
#include <korvu/binfmts.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/jiffies.h>
#include <korvu/kdev_t.h>
#include <korvu/kernel.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <korvu/wait.h>
#include <uapi/korvu/poll.h>

#include "tovari.h"

// Turns checked requests into text, which goes to an in-memory log and, for some refusals, into a
// learned rule or a question to a watching program. Refusals and grants alike pass through
// tovari_supervisor, which logs first and then lets the mode decide; tovari_init_log makes the
// text for both uses. Log records wait on a list until a read takes the oldest one. A question
// lives on the stack of the task that asks, so it must leave the list before that task returns,
// and its fields may be read by others only under the query list lock. Log and questions are
// charged to separate memory counters.
struct tovari_log {
	struct list_head list;
	char *log;
	int size;
};

/* The log: records oldest first; the list, the count and the audit
 * memory counter change only under tovari_log_lock. */
static LIST_HEAD(tovari_log);
static DEFINE_SPINLOCK(tovari_log_lock);
// Polling and tovari_get_audit read this without the lock, so to them it is a momentary value.
static unsigned int tovari_log_count;
static DECLARE_WAIT_QUEUE_HEAD(tovari_log_wait);

/* The word of a file type, as conditions name it. */
static const char *tovari_filetype(const umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
	// A mode without type bits is reported as a regular file.
	case 0:
		return tovari_condition_keyword[TOVARI_COND_TYPE_IS_FILE];
	case S_IFDIR:
		return tovari_condition_keyword[TOVARI_COND_TYPE_IS_DIRECTORY];
	case S_IFLNK:
		return tovari_condition_keyword[TOVARI_COND_TYPE_IS_SYMLINK];
	case S_IFIFO:
		return tovari_condition_keyword[TOVARI_COND_TYPE_IS_FIFO];
	case S_IFSOCK:
		return tovari_condition_keyword[TOVARI_COND_TYPE_IS_SOCKET];
	case S_IFBLK:
		return tovari_condition_keyword[TOVARI_COND_TYPE_IS_BLOCK_DEV];
	case S_IFCHR:
		return tovari_condition_keyword[TOVARI_COND_TYPE_IS_CHAR_DEV];
	}
	return "unknown";
}

/* The new program's arguments and environment as words, each string in
 * double quotes; a vector that does not fit ends in "... ". */
static char *tovari_print_bprm(struct korvu_binprm *bprm, struct tovari_page_dump *dump)
{
	static const int buffer_len = 4096 * 2;
	char *buffer = (char *)kzalloc((size_t)buffer_len, GFP_NOFS);
	char *cp;
	char *last_start;
	// The strings lie one after another from bprm->p upwards, arguments first and then
	// environment, each ended by a NUL.
	unsigned long pos = bprm->p;
	unsigned int offset = (unsigned int)(pos % PAGE_SIZE);
	int argv_count = bprm->argc;
	int envp_count = bprm->envc;
	bool truncated = false;

	if (!buffer)
		return nullptr;
	cp = buffer + snprintf(buffer, (size_t)buffer_len - 1, "argv[]={ ");
	// Without arguments the loop never sees the end of argv, so the switch to envp is written
	// here.
	if (!argv_count)
		cp += snprintf(cp, 12, "} envp[]={ ");
	// Start of the word being written. When cp stands here an opening quote is due, and a
	// truncated vector is cut back to this point.
	last_start = cp;
	while (argv_count || envp_count) {
		if (!tovari_dump_page(bprm, pos, dump)) {
			kfree(buffer);
			return nullptr;
		}
		// Moves to the next page boundary. With 4096-byte pages and an offset of 3840, the first
		// step is 256 bytes and the later ones are whole pages.
		pos += PAGE_SIZE - offset;
		while (offset < PAGE_SIZE) {
			const unsigned char c = (unsigned char)dump->data[offset++];

			if (cp == last_start)
				*cp++ = '"';
			// The last 32 bytes are held back for an encoded byte, the closing quote, the "... "
			// mark, the envp heading and the final brace.
			if (cp >= buffer + buffer_len - 32) {
				/* Out of room: the rest of this vector is dropped. */
				truncated = true;
			} else if (!c) {
				*cp++ = '"';
				*cp++ = ' ';
				last_start = cp;
			} else {
				int len = 0;

				tovari_encode_byte(cp, &len, 4, c);
				cp += len;
			}
			// Only a NUL ends a string. It is counted even when the text was dropped, so that the
			// change from argv to envp still happens at the right string.
			if (c)
				continue;
			if (argv_count) {
				if (--argv_count)
					continue;
				if (truncated) {
					// Goes back over the unfinished word, so that no half-quoted string is left in
					// the text.
					cp = last_start;
					cp += snprintf(cp, 5, "... ");
				}
				cp += snprintf(cp, 12, "} envp[]={ ");
				last_start = cp;
				// The environment gets its own truncation state, whatever happened to the
				// arguments.
				truncated = false;
			} else if (envp_count) {
				if (--envp_count)
					continue;
				if (truncated) {
					cp = last_start;
					cp += snprintf(cp, 5, "... ");
				}
			}
			if (!argv_count && !envp_count)
				break;
		}
		// Only the first page starts in the middle.
		offset = 0;
	}
	*cp++ = '}';
	*cp = '\0';
	return buffer;
}

// Builds the first part of a record: time, profile, mode, ids and, for requests on an object, the
// attributes of its paths. snprintf returns the length it wanted, so pos can run past the buffer;
// that is why each append checks pos first. A header that doesn't fit is given up as a whole and
// null returned. The caller frees the result.
static char *tovari_print_header(struct tovari_request_info *r)
{
	struct tovari_time stamp;
	const struct cred *cred = current_cred();
	const pid_t gpid = current->pid;
	pid_t ppid;
	const int size = 4096;
	char *buffer = (char *)kmalloc((size_t)size, GFP_NOFS);
	int pos;

	if (!buffer)
		return nullptr;
	tovari_convert_time(ktime_get_real_seconds(), &stamp);
	rcu_read_lock();
	// The parent can change or exit at any time, so its pointer is followed only inside the RCU
	// read section.
	ppid = task_tgid_vnr(rcu_dereference(current->real_parent));
	rcu_read_unlock();
	pos = snprintf(buffer, (size_t)size,
		       "#%04u/%02u/%02u %02u:%02u:%02u# profile=%u mode=%s granted=%s (global-pid=%u) task={ pid=%u "
		       "ppid=%u uid=%u gid=%u euid=%u egid=%u suid=%u sgid=%u fsuid=%u fsgid=%u }",
		       stamp.year, stamp.month, stamp.day, stamp.hour, stamp.min, stamp.sec, r->profile,
		       tovari_mode[r->mode], r->granted ? "yes" : "no", gpid, task_tgid_vnr(current), ppid,
		       from_kuid(&init_user_ns, cred->uid), from_kgid(&init_user_ns, cred->gid),
		       from_kuid(&init_user_ns, cred->euid), from_kgid(&init_user_ns, cred->egid),
		       from_kuid(&init_user_ns, cred->suid), from_kgid(&init_user_ns, cred->sgid),
		       from_kuid(&init_user_ns, cred->fsuid), from_kgid(&init_user_ns, cred->fsgid));
	if (r->obj && pos < size - 1) {
		struct tovari_obj_info *obj = r->obj;

		// Attributes are fetched once per request; the flag spares a second fetch when a log
		// record and a question are both made.
		if (!obj->validate_done) {
			tovari_get_attributes(obj);
			obj->validate_done = true;
		}
		for (unsigned int i = 0; i < TOVARI_MAX_PATH_STAT && pos < size - 1; i++) {
			const struct tovari_mini_stat *stat = &obj->stat[i];
			// Entries before TOVARI_PATH2 belong to the first path and its parent, the rest to the
			// second.
			const unsigned int number = i < TOVARI_PATH2 ? 1 : 2;

			if (!obj->stat_valid[i])
				continue;
			// Parents get a short form without device numbers or type.
			if (i == TOVARI_PATH1_PARENT || i == TOVARI_PATH2_PARENT) {
				pos += snprintf(buffer + pos, (size_t)(size - pos),
						" path%u.parent={ uid=%u gid=%u ino=%lu perm=0%o }", number,
						from_kuid(&init_user_ns, stat->uid), from_kgid(&init_user_ns, stat->gid),
						(unsigned long)stat->ino, stat->mode & 07777);
				continue;
			}
			pos += snprintf(buffer + pos, (size_t)(size - pos),
					" path%u={ uid=%u gid=%u ino=%lu major=%u minor=%u perm=0%o type=%s", number,
					from_kuid(&init_user_ns, stat->uid), from_kgid(&init_user_ns, stat->gid),
					(unsigned long)stat->ino, MAJOR(stat->dev), MINOR(stat->dev), stat->mode & 07777,
					tovari_filetype(stat->mode));
			if ((S_ISCHR(stat->mode) || S_ISBLK(stat->mode)) && pos < size - 1)
				pos += snprintf(buffer + pos, (size_t)(size - pos), " dev_major=%u dev_minor=%u",
						MAJOR(stat->rdev), MINOR(stat->rdev));
			if (pos < size - 1)
				pos += snprintf(buffer + pos, (size_t)(size - pos), " }");
		}
	}
	if (pos >= size - 1) {
		kfree(buffer);
		return nullptr;
	}
	return buffer;
}

/* Whether the request is to be logged by its profile. */
static bool tovari_get_audit(const struct tovari_request_info *r)
{
	// Settles the cheap refusals first: without a loaded policy, or with the log at the profile's
	// maximum, nothing is logged, whatever a rule's condition asks for.
	const u8 index = r->type;
	const struct tovari_profile *p;
	u8 config;

	if (!tovari_policy_loaded)
		return false;
	p = tovari_profile(r->domain->ns, r->profile);
	if (tovari_log_count >= p->pref[TOVARI_PREF_MAX_AUDIT_LOG])
		return false;
	/* A granting entry's condition may say itself whether to log. */
	if (r->granted && r->matched_acl && r->matched_acl->cond &&
	    r->matched_acl->cond->grant_log != TOVARI_GRANTLOG_AUTO)
		return r->matched_acl->cond->grant_log == TOVARI_GRANTLOG_YES;
	config = p->config[index];
	// The setting is looked up from narrow to wide: the operation itself, its category, then the
	// profile's default. Categories are stored behind the operations in the same array, so
	// category 1 is at TOVARI_MAX_MAC_INDEX + 1.
	if (config == TOVARI_CONFIG_USE_DEFAULT)
		config = p->config[tovari_index2category[index] + (int)TOVARI_MAX_MAC_INDEX];
	if (config == TOVARI_CONFIG_USE_DEFAULT)
		config = p->default_config;
	if (r->granted)
		return config & TOVARI_CONFIG_WANT_GRANT_LOG;
	return config & TOVARI_CONFIG_WANT_REJECT_LOG;
}

extern "C" {

// Makes three parts: the header with any exec or symlink details, a line with the domain name, and
// the request formatted from fmt. tovari_add_entry finds its way by the two newlines, so the
// layout must stay. On entry len covers the formatted request and its NUL. Returns null on any
// failure; otherwise the caller frees the text.
char *tovari_init_log(struct tovari_request_info *r, int len, const char *fmt, va_list args)
{
	char *buf = nullptr;
	char *header;
	char *realpath = nullptr;
	char *bprm_info = nullptr;
	const char *symlink = nullptr;
	const char *domainname = r->domain->domainname->name;
	int pos;

	header = tovari_print_header(r);
	if (!header)
		return nullptr;
	len += (int)strlen(domainname) + (int)strlen(header) + 10;
	if (r->ee && r->ee->bprm) {
		struct file *file = r->ee->bprm->file;

		realpath = tovari_realpath_from_path(&file->f_path);
		bprm_info = tovari_print_bprm(r->ee->bprm, &r->ee->dump);
		// A record of a program start without its path or arguments is not made; buf is still null
		// here.
		if (!realpath || !bprm_info)
			goto out;
		// The 80 covers the fixed words and the two printed counts.
		len += (int)strlen(realpath) + 80 + (int)strlen(bprm_info);
	} else if (r->obj && r->obj->symlink_target) {
		symlink = r->obj->symlink_target->name;
		// The 18 is the length of the words around the target: space, symlink.target, equals sign
		// and two quotes.
		len += 18 + (int)strlen(symlink);
	}
	// Asks for the whole block the allocator would hand out anyway, which leaves slack for the
	// text.
	len = (int)kmalloc_size_roundup((size_t)len);
	buf = (char *)kzalloc((size_t)len, GFP_NOFS);
	if (!buf)
		goto out;
	// Keeps the last byte out of reach, so it stays zero from the allocation.
	len--;
	pos = snprintf(buf, (size_t)len, "%s", header);
	if (realpath && pos < len) {
		struct korvu_binprm *bprm = r->ee->bprm;

		pos += snprintf(buf + pos, (size_t)(len - pos), " exec={ realpath=\"%s\" argc=%d envc=%d %s }", realpath,
				bprm->argc, bprm->envc, bprm_info);
	} else if (symlink && pos < len) {
		pos += snprintf(buf + pos, (size_t)(len - pos), " symlink.target=\"%s\"", symlink);
	}
	if (pos < len)
		pos += snprintf(buf + pos, (size_t)(len - pos), "\n%s\n", domainname);
	if (pos < len)
		vsnprintf(buf + pos, (size_t)(len - pos), fmt, args);
out:
	kfree(realpath);
	kfree(bprm_info);
	kfree(header);
	return buf;
}

// Uses up args, so a caller that needs them again must restart them. All allocation is done before
// the spin lock is taken, and the record is freed after it is released if the quota has no room.
void tovari_write_log2(struct tovari_request_info *r, int len, const char *fmt, va_list args)
{
	char *buf;
	struct tovari_log *entry;
	bool quota_exceeded = false;

	if (!tovari_get_audit(r))
		return;
	buf = tovari_init_log(r, len, fmt, args);
	if (!buf)
		return;
	entry = (struct tovari_log *)kzalloc(sizeof(*entry), GFP_NOFS);
	if (!entry) {
		kfree(buf);
		return;
	}
	entry->log = buf;
	len = (int)kmalloc_size_roundup(strlen(buf) + 1);
	// Kept in the record, so that the reader later subtracts exactly what was added.
	entry->size = len + (int)kmalloc_size_roundup(sizeof(*entry));
	spin_lock(&tovari_log_lock);
	// A quota of 0 means no limit. Otherwise reaching the quota already counts as too much: 3900
	// bytes used plus a record of 196 is refused at 4096.
	if (tovari_memory_quota[TOVARI_MEMORY_AUDIT] &&
	    tovari_memory_used[TOVARI_MEMORY_AUDIT] + (unsigned int)entry->size >=
		    tovari_memory_quota[TOVARI_MEMORY_AUDIT]) {
		quota_exceeded = true;
	} else {
		tovari_memory_used[TOVARI_MEMORY_AUDIT] += (unsigned int)entry->size;
		list_add_tail(&entry->list, &tovari_log);
		tovari_log_count++;
	}
	spin_unlock(&tovari_log_lock);
	if (quota_exceeded) {
		kfree(buf);
		kfree(entry);
		return;
	}
	wake_up(&tovari_log_wait);
}

// Formats twice: once into nothing to learn the length, then for real. The first pass uses up the
// argument list, so it is started again.
void tovari_write_log(struct tovari_request_info *r, const char *fmt, ...)
{
	va_list args;
	int len;

	va_start(args, fmt);
	len = vsnprintf(nullptr, 0, fmt, args) + 1;
	va_end(args);
	va_start(args, fmt);
	tovari_write_log2(r, len, fmt, args);
	va_end(args);
}

void tovari_read_log(struct tovari_io_buffer *head)
{
	struct tovari_log *ptr = nullptr;

	// Text from an earlier call is still waiting to be written out; its buffer must not be freed
	// yet.
	if (head->r.w_pos)
		return;
	kfree(head->read_buf);
	head->read_buf = nullptr;
	spin_lock(&tovari_log_lock);
	if (!list_empty(&tovari_log)) {
		ptr = list_entry(tovari_log.next, struct tovari_log, list);
		list_del(&ptr->list);
		tovari_log_count--;
		tovari_memory_used[TOVARI_MEMORY_AUDIT] -= (unsigned int)ptr->size;
	}
	spin_unlock(&tovari_log_lock);
	if (ptr) {
		// The text now belongs to head and is freed by a later call; only the record around it
		// goes here.
		head->read_buf = ptr->log;
		head->r.w[head->r.w_pos++] = head->read_buf;
		kfree(ptr);
	}
}

__poll_t tovari_poll_log(struct file *file, struct poll_table_struct *wait)
{
	if (READ_ONCE(tovari_log_count))
		return POLLIN | POLLRDNORM;
	// Registers first and then looks again, so a record added between the first look and the
	// registration is not missed.
	poll_wait(file, &tovari_log_wait, wait);
	if (READ_ONCE(tovari_log_count))
		return POLLIN | POLLRDNORM;
	return 0;
}

} // extern "C"

/* Pending questions to the query file's reader. */
struct tovari_query {
	struct list_head list;
	struct tovari_domain_info *domain;
	char *query;
	size_t query_len;
	// Printed with the question; an answer names it to find its entry.
	unsigned int serial;
	// Rounds waited since the last write to the query file; at 10 the asking task gives up.
	u8 timer;
	// 0 while unanswered, 1 to allow, 3 to have the request checked again; other values refuse.
	u8 answer;
	u8 retry;
};

/* The list, each question's answer and timer, and the query memory
 * counter change only under tovari_query_list_lock. */
static LIST_HEAD(tovari_query_list);
static DEFINE_SPINLOCK(tovari_query_list_lock);
static DECLARE_WAIT_QUEUE_HEAD(tovari_query_wait);
static DECLARE_WAIT_QUEUE_HEAD(tovari_answer_wait);
static unsigned int tovari_serial;

// Ends the string at the first byte that is a space or lower and returns the remaining length with
// its NUL: "/bin/sh argc=1" becomes "/bin/sh" and gives 8.
extern "C" int tovari_truncate(char *str)
{
	char *start = str;

	while (*(unsigned char *)str > (unsigned char)' ')
		str++;
	*str = '\0';
	return (int)strlen(start) + 1;
}

/* Adds the request line of a log text to the domain's own list. */
static void tovari_add_entry(struct tovari_domain_info *domain, char *header)
{
	char *buffer;
	// The first newline ends the header and the second the domain name; what follows is the
	// request line. The text is cut up in place, so it can't be used for anything else afterwards.
	char *cp = strchr(header, '\n');
	char *arg = nullptr;
	char *exe = nullptr;
	char *target = nullptr;
	int len;
	int arg_len = 0;
	int exe_len = 0;
	int symlink_len = 0;

	if (!cp)
		return;
	cp = strchr(cp + 1, '\n');
	if (!cp)
		return;
	*cp++ = '\0';
	len = (int)strlen(cp) + 1;
	/* A learned file rule is pinned to the program and first argument
	 * (or link target) the header names. */
	if (*cp == 'f') {
		// All three searches come before any cut, because tovari_truncate puts a NUL into the
		// header and would hide what lies behind it.
		arg = strstr(header, " argv[]={ ");
		exe = strstr(header, " exec={ ");
		target = strstr(header, " symlink.target=");

		/* Without arguments the dump holds no quoted first word. */
		if (arg && arg[10] == '"') {
			// Skips the 10 characters of the heading and lands on the opening quote. The 14 added
			// below is the length of " exec.argv[0]=".
			arg += 10;
			arg_len = tovari_truncate(arg) + 14;
		} else {
			arg = nullptr;
		}
		if (exe) {
			// Skips " exec={ " and leaves the realpath word. The 6 is the length of " exec.", so
			// realpath="/bin/sh" with 18 characters counts 18 + 1 + 6 = 25.
			exe += 8;
			exe_len = tovari_truncate(exe) + 6;
		}
		if (target) {
			// Starts behind the leading space, where the cut would otherwise fall at once. The
			// space stays in target as the separator, and the added 1 counts it.
			symlink_len = tovari_truncate(target + 1) + 1;
		}
		len += arg_len + exe_len + symlink_len;
	}
	buffer = (char *)kmalloc((size_t)len, GFP_NOFS | __GFP_ZERO);
	if (!buffer)
		return;
	snprintf(buffer, (size_t)len - 1, "%s", cp);
	if (exe_len)
		tovari_addprintf(buffer, len, " exec.%s", exe);
	if (arg_len)
		tovari_addprintf(buffer, len, " exec.argv[0]=%s", arg);
	if (symlink_len)
		tovari_addprintf(buffer, len, "%s", target);
	tovari_normalize_line((unsigned char *)buffer);
	// Zero means the rule was taken into the domain's list, and only then does it count as a
	// policy update.
	if (!tovari_write_domain2(domain->ns, &domain->acl_info_list, buffer, false))
		tovari_update_stat(TOVARI_STAT_POLICY_UPDATES);
	kfree(buffer);
}

extern "C" {

// Makes waiting tasks check their condition again at once, such as whether anyone still watches
// the query file.
void tovari_wake_answer_waiters(void) { wake_up_all(&tovari_answer_wait); }

// Returns 0 to let the request through, -EPERM to refuse it, and 1 to have the caller check it
// again, with r->retry raised. May sleep for ten seconds or longer while a question is open, so it
// must not be called where sleeping is forbidden.
int tovari_supervisor(struct tovari_request_info *r, const char *fmt, ...)
{
	va_list args;
	int error;
	int len;
	struct tovari_query entry = {};
	bool quota_exceeded = false;

	va_start(args, fmt);
	len = vsnprintf(nullptr, 0, fmt, args) + 1;
	va_end(args);
	va_start(args, fmt);
	tovari_write_log2(r, len, fmt, args);
	va_end(args);
	if (r->granted)
		return 0;
	if (r->mode)
		tovari_update_stat(r->mode);
	switch (r->mode) {
	case TOVARI_CONFIG_ENFORCING:
		error = -EPERM;
		// With nobody watching the query file, the refusal stands at once.
		if (atomic_read(&tovari_query_observers))
			break;
		return error;
	case TOVARI_CONFIG_LEARNING:
		error = 0;
		// A domain at its quota learns nothing more, but the request still passes through the
		// default case.
		if (tovari_domain_quota_is_ok(r))
			break;
		[[fallthrough]];
	default:
		return 0;
	}
	va_start(args, fmt);
	entry.query = tovari_init_log(r, len, fmt, args);
	va_end(args);
	// Without the text, enforcing mode refuses and learning mode lets the request through
	// unlearned.
	if (!entry.query)
		return error;
	if (r->mode == TOVARI_CONFIG_LEARNING) {
		tovari_add_entry(r->domain, entry.query);
		kfree(entry.query);
		return 0;
	}
	entry.query_len = strlen(entry.query) + 1;
	len = (int)kmalloc_size_roundup(entry.query_len);
	entry.domain = r->domain;
	spin_lock(&tovari_query_list_lock);
	if (tovari_memory_quota[TOVARI_MEMORY_QUERY] &&
	    tovari_memory_used[TOVARI_MEMORY_QUERY] + (unsigned int)len >= tovari_memory_quota[TOVARI_MEMORY_QUERY]) {
		quota_exceeded = true;
	} else {
		entry.serial = tovari_serial++;
		entry.retry = r->retry;
		tovari_memory_used[TOVARI_MEMORY_QUERY] += (unsigned int)len;
		// The entry is a local variable: from here on each path must unlink it before returning.
		list_add_tail(&entry.list, &tovari_query_list);
	}
	spin_unlock(&tovari_query_list_lock);
	if (quota_exceeded)
		goto out;
	// Each round waits up to one second. A write to the query file sets the timer back to 0, so a
	// reader that keeps writing holds the question open; otherwise it ends after ten rounds. A
	// signal also ends the wait.
	while (entry.timer < 10) {
		wake_up_all(&tovari_query_wait);
		if (wait_event_interruptible_timeout(tovari_answer_wait,
						     READ_ONCE(entry.answer) || !atomic_read(&tovari_query_observers),
						     HZ))
			break;
		entry.timer++;
	}
	spin_lock(&tovari_query_list_lock);
	// An answer may already have unlinked the entry with list_del_init, which leaves it pointing
	// at itself; list_empty recognises that.
	if (!list_empty(&entry.list) && entry.list.next)
		list_del_init(&entry.list);
	tovari_memory_used[TOVARI_MEMORY_QUERY] -= (unsigned int)len;
	spin_unlock(&tovari_query_list_lock);
	// A wait that ended by timeout, signal or the last watcher leaving has answer 0 and is refused
	// by default.
	switch (entry.answer) {
	case 3:
		r->retry++;
		error = 1;
		break;
	case 1:
		error = 0;
		break;
	default:
		error = -EPERM;
	}
out:
	kfree(entry.query);
	return error;
}

// Works in two passes, because the buffer can't be allocated under the spin lock: the first finds
// the length of the question at query_index, the second copies it. Each successful call moves the
// index on by one.
void tovari_read_query(struct tovari_io_buffer *head)
{
	struct list_head *tmp;
	unsigned int pos = 0;
	size_t len = 0;
	char *buf;

	if (head->r.w_pos)
		return;
	kfree(head->read_buf);
	head->read_buf = nullptr;
	spin_lock(&tovari_query_list_lock);
	list_for_each(tmp, &tovari_query_list)
	{
		struct tovari_query *ptr = list_entry(tmp, struct tovari_query, list);

		if (pos++ != head->r.query_index)
			continue;
		len = ptr->query_len;
		break;
	}
	spin_unlock(&tovari_query_list_lock);
	if (!len) {
		// Past the last question: the next read starts again from the first.
		head->r.query_index = 0;
		return;
	}
	buf = (char *)kzalloc(len + 32, GFP_NOFS);
	if (!buf)
		return;
	pos = 0;
	spin_lock(&tovari_query_list_lock);
	list_for_each(tmp, &tovari_query_list)
	{
		struct tovari_query *ptr = list_entry(tmp, struct tovari_query, list);

		if (pos++ != head->r.query_index)
			continue;
		// The list may have changed while the lock was free. If another question of a different
		// length now has this place, nothing is copied; the empty buffer is freed below and the
		// index stays.
		if (len == ptr->query_len)
			snprintf(buf, len + 31, "Q%u-%hu\n%s", ptr->serial, (unsigned short)ptr->retry, ptr->query);
		break;
	}
	spin_unlock(&tovari_query_list_lock);
	if (buf[0]) {
		head->read_buf = buf;
		head->r.w[head->r.w_pos++] = buf;
		head->r.query_index++;
	} else {
		kfree(buf);
	}
}

int tovari_write_answer(struct tovari_io_buffer *head)
{
	char *data = head->write_buf;
	struct list_head *tmp;
	unsigned int serial;
	unsigned int answer;

	spin_lock(&tovari_query_list_lock);
	list_for_each(tmp, &tovari_query_list)
	{
		// Done before the text is parsed, so any write, even a malformed one, shows that the
		// reader is alive and extends every open question.
		list_entry(tmp, struct tovari_query, list)->timer = 0;
	}
	spin_unlock(&tovari_query_list_lock);
	// "A5=1" allows the question with serial 5.
	if (sscanf(data, "A%u=%u", &serial, &answer) != 2)
		return -EINVAL;
	spin_lock(&tovari_query_list_lock);
	list_for_each(tmp, &tovari_query_list)
	{
		struct tovari_query *ptr = list_entry(tmp, struct tovari_query, list);

		if (ptr->serial != serial)
			continue;
		ptr->answer = (u8)answer;
		// An answered question leaves the list at once and is no longer shown to readers; answer 0
		// leaves it open.
		if (ptr->answer)
			list_del_init(&ptr->list);
		break;
	}
	spin_unlock(&tovari_query_list_lock);
	// An unknown serial, such as that of a question that has timed out, is not an error.
	return 0;
}

__poll_t tovari_poll_query(struct file *file, struct poll_table_struct *wait)
{
	if (!list_empty(&tovari_query_list))
		return POLLIN | POLLRDNORM;
	// Same order as for the log: register, then look again, so a question added in between is
	// noticed.
	poll_wait(file, &tovari_query_wait, wait);
	if (!list_empty(&tovari_query_list))
		return POLLIN | POLLRDNORM;
	return 0;
}

} // extern "C"
