// TOVARI's audit log and supervisor: each checked request the profile
// says to log becomes one text record in memory for the audit file's
// reader; a refused request is then learned, let through or refused by
// the mode, and in enforcing mode may be put to a program watching the
// query file.
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/jiffies.h>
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

struct tovari_log {
	struct list_head list;
	char *log;
	int size;
};

/* The log: records oldest first; the list, the count and the audit
 * memory counter change only under tovari_log_lock. */
static LIST_HEAD(tovari_log);
static DEFINE_SPINLOCK(tovari_log_lock);
static unsigned int tovari_log_count;
static DECLARE_WAIT_QUEUE_HEAD(tovari_log_wait);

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
	if (r->obj && r->obj->symlink_target && pos < size - 1)
		pos += snprintf(buffer + pos, (size_t)(size - pos), " symlink.target=\"%s\"",
				r->obj->symlink_target->name);
	if (pos >= size - 1) {
		kfree(buffer);
		return nullptr;
	}
	return buffer;
}

/* Whether the request is to be logged by its profile. */
static bool tovari_get_audit(const struct tovari_request_info *r)
{
	const u8 index = r->type;
	const struct tovari_profile *p;
	u8 config;

	if (!tovari_policy_loaded)
		return false;
	p = tovari_profile(r->domain->ns, r->profile);
	if (tovari_log_count >= p->pref[TOVARI_PREF_MAX_AUDIT_LOG])
		return false;
	config = p->config[index];
	if (config == TOVARI_CONFIG_USE_DEFAULT)
		config = p->config[tovari_index2category[index] + (int)TOVARI_MAX_MAC_INDEX];
	if (config == TOVARI_CONFIG_USE_DEFAULT)
		config = p->default_config;
	if (r->granted)
		return config & TOVARI_CONFIG_WANT_GRANT_LOG;
	return config & TOVARI_CONFIG_WANT_REJECT_LOG;
}

extern "C" {

char *tovari_init_log(struct tovari_request_info *r, int len, const char *fmt, va_list args)
{
	char *buf = nullptr;
	char *header;
	const char *domainname = r->domain->domainname->name;
	int pos;

	header = tovari_print_header(r);
	if (!header)
		return nullptr;
	len += (int)strlen(domainname) + (int)strlen(header) + 10;
	len = (int)kmalloc_size_roundup((size_t)len);
	buf = (char *)kzalloc((size_t)len, GFP_NOFS);
	if (!buf)
		goto out;
	len--;
	pos = snprintf(buf, (size_t)len, "%s", header);
	if (pos < len)
		pos += snprintf(buf + pos, (size_t)(len - pos), "\n%s\n", domainname);
	if (pos < len)
		vsnprintf(buf + pos, (size_t)(len - pos), fmt, args);
out:
	kfree(header);
	return buf;
}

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
	entry->size = len + (int)kmalloc_size_roundup(sizeof(*entry));
	spin_lock(&tovari_log_lock);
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
		head->read_buf = ptr->log;
		head->r.w[head->r.w_pos++] = head->read_buf;
		kfree(ptr);
	}
}

__poll_t tovari_poll_log(struct file *file, struct poll_table_struct *wait)
{
	if (READ_ONCE(tovari_log_count))
		return POLLIN | POLLRDNORM;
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
	unsigned int serial;
	u8 timer;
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
	char *cp = strchr(header, '\n');
	int len;

	if (!cp)
		return;
	cp = strchr(cp + 1, '\n');
	if (!cp)
		return;
	*cp++ = '\0';
	len = (int)strlen(cp) + 1;
	/* The request line alone is learned: the exec and link-target
	 * conditions it could carry are not taken by this build's rules. */
	buffer = (char *)kmalloc((size_t)len, GFP_NOFS | __GFP_ZERO);
	if (!buffer)
		return;
	snprintf(buffer, (size_t)len - 1, "%s", cp);
	tovari_normalize_line((unsigned char *)buffer);
	if (!tovari_write_domain2(domain->ns, &domain->acl_info_list, buffer, false))
		tovari_update_stat(TOVARI_STAT_POLICY_UPDATES);
	kfree(buffer);
}

extern "C" {

void tovari_wake_answer_waiters(void) { wake_up_all(&tovari_answer_wait); }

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
		if (atomic_read(&tovari_query_observers))
			break;
		return error;
	case TOVARI_CONFIG_LEARNING:
		error = 0;
		if (tovari_domain_quota_is_ok(r))
			break;
		[[fallthrough]];
	default:
		return 0;
	}
	va_start(args, fmt);
	entry.query = tovari_init_log(r, len, fmt, args);
	va_end(args);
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
		list_add_tail(&entry.list, &tovari_query_list);
	}
	spin_unlock(&tovari_query_list_lock);
	if (quota_exceeded)
		goto out;
	while (entry.timer < 10) {
		wake_up_all(&tovari_query_wait);
		if (wait_event_interruptible_timeout(tovari_answer_wait,
						     READ_ONCE(entry.answer) || !atomic_read(&tovari_query_observers),
						     HZ))
			break;
		entry.timer++;
	}
	spin_lock(&tovari_query_list_lock);
	if (!list_empty(&entry.list) && entry.list.next)
		list_del_init(&entry.list);
	tovari_memory_used[TOVARI_MEMORY_QUERY] -= (unsigned int)len;
	spin_unlock(&tovari_query_list_lock);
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
		list_entry(tmp, struct tovari_query, list)->timer = 0;
	}
	spin_unlock(&tovari_query_list_lock);
	if (sscanf(data, "A%u=%u", &serial, &answer) != 2)
		return -EINVAL;
	spin_lock(&tovari_query_list_lock);
	list_for_each(tmp, &tovari_query_list)
	{
		struct tovari_query *ptr = list_entry(tmp, struct tovari_query, list);

		if (ptr->serial != serial)
			continue;
		ptr->answer = (u8)answer;
		if (ptr->answer)
			list_del_init(&ptr->list);
		break;
	}
	spin_unlock(&tovari_query_list_lock);
	return 0;
}

__poll_t tovari_poll_query(struct file *file, struct poll_table_struct *wait)
{
	if (!list_empty(&tovari_query_list))
		return POLLIN | POLLRDNORM;
	poll_wait(file, &tovari_query_wait, wait);
	if (!list_empty(&tovari_query_list))
		return POLLIN | POLLRDNORM;
	return 0;
}

} // extern "C"
