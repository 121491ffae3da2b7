// TOVARI's control-file engine: one buffer per open file, a read side
// that streams queued output into user buffers of any size, a write side
// that cuts input into lines, the directives several files share, the
// manager check, and the small files (managers, statistics, process
// status, version).
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stdarg.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/poll.h>

#include "tovari.h"

// Opening picks a set of handlers by file type, drops those the open mode rules out and hangs the
// buffer on file->private_data. A read flushes leftover strings first, then lets the handler queue
// more, with cursors in head->r marking where to resume. A write gathers bytes until a newline,
// handles reset and select itself, checks the manager and passes the rest through
// tovari_parse_policy to the handler. Both directions hold io_sem and the policy read lock,
// because select lines written to a file also alter what it prints next.
static atomic_t tovari_stat_updated[TOVARI_MAX_POLICY_STAT];
static time64_t tovari_stat_modified[TOVARI_MAX_POLICY_STAT];

extern "C" {

// Number of open query files, whatever their mode. Open raises it and close lowers it; the drop to
// zero wakes those waiting for an answer.
atomic_t tovari_query_observers;

void tovari_update_stat(const u8 index)
{
	atomic_inc(&tovari_stat_updated[index]);
	tovari_stat_modified[index] = ktime_get_real_seconds();
}

// Sends queued strings in order and returns true only once the queue is empty, which is the
// handlers' cue that they may queue more. A full or faulting user buffer gives false and leaves
// the rest for a later read.
bool tovari_flush(struct tovari_io_buffer *head)
{
	while (head->r.w_pos) {
		const char *w = head->r.w[0];
		size_t len = strlen(w);

		if (len) {
			if (len > head->read_user_buf_avail)
				len = head->read_user_buf_avail;
			if (!len)
				return false;
			if (copy_to_user(head->read_user_buf, w, len))
				return false;
			head->read_user_buf_avail -= len;
			head->read_user_buf += len;
			w += len;
		}
		// Saves the resume point. With "abcdef" queued and 4 bytes of room, "abcd" goes out, w[0]
		// then points at "ef", and the next read continues there.
		head->r.w[0] = w;
		if (*w)
			return false;
		/* The audit log and the query file end each record with NUL. */
		if (head->poll) {
			// If there is no room for the NUL, w[0] already points at an empty string, so the next
			// call skips the text and retries just the terminator.
			if (!head->read_user_buf_avail || copy_to_user(head->read_user_buf, "", 1))
				return false;
			head->read_user_buf_avail--;
			head->read_user_buf++;
		}
		// Drops the finished string and shifts the others down; len is reused here as an index.
		head->r.w_pos--;
		for (len = 0; len < head->r.w_pos; len++)
			head->r.w[len] = head->r.w[len + 1];
	}
	// Queued strings may point into read_buf, so its space is reclaimed only when none is pending.
	head->r.avail = 0;
	return true;
}

// Queues the pointer, not a copy, then tries to send it at once. The string must stay unchanged
// until flushed, which may be in a later read, so text built on the stack goes through
// tovari_io_printf instead.
void tovari_set_string(struct tovari_io_buffer *head, const char *string)
{
	if (head->r.w_pos < ARRAY_SIZE(head->r.w)) {
		head->r.w[head->r.w_pos++] = string;
		tovari_flush(head);
	} else {
		WARN_ON(1);
	}
}

// Formats into the unused part of read_buf and queues the result. Successive calls stack up behind
// each other: "2.6.0" takes 6 bytes with its NUL, so the next text would start at offset 6 unless
// a flush had emptied the queue.
void tovari_io_printf(struct tovari_io_buffer *head, const char *fmt, ...)
{
	va_list args;
	size_t len;
	size_t pos = head->r.avail;
	size_t size = head->readbuf_size - pos;

	if (size <= 0 || pos >= head->readbuf_size)
		return;
	va_start(args, fmt);
	len = (size_t)vsnprintf(head->read_buf + pos, size, fmt, args) + 1;
	va_end(args);
	// vsnprintf returns the length the full text would need, so truncated output is detected here
	// and dropped whole. Text that would exactly fill the buffer is refused too.
	if (pos + len >= head->readbuf_size) {
		WARN_ON(1);
		return;
	}
	head->r.avail += len;
	tovari_set_string(head, head->read_buf + pos);
}

// Appends to a string already in buffer, where len is the size of the whole buffer. The buffer
// must hold a terminated string beforehand, since strlen finds the place to append.
void tovari_addprintf(char *buffer, int len, const char *fmt, ...)
{
	va_list args;
	const int pos = (int)strlen(buffer);

	va_start(args, fmt);
	vsnprintf(buffer + pos, (size_t)(len - pos - 1), fmt, args);
	va_end(args);
}

void tovari_set_space(struct tovari_io_buffer *head) { tovari_set_string(head, " "); }

// Ends a line and tells the caller whether everything queued so far has reached the user buffer.
bool tovari_set_lf(struct tovari_io_buffer *head)
{
	tovari_set_string(head, "\n");
	return !head->r.w_pos;
}

void tovari_set_slash(struct tovari_io_buffer *head) { tovari_set_string(head, "/"); }

void tovari_print_namespace(struct tovari_io_buffer *head)
{
	if (!tovari_namespace_enabled || !head->r.ns)
		return;
	tovari_set_string(head, container_of(head->r.ns, struct tovari_policy_namespace, namespace_list)->name);
	tovari_set_space(head);
}

void tovari_print_name_union(struct tovari_io_buffer *head, const struct tovari_name_union *ptr)
{
	if (ptr->group) {
		tovari_set_string(head, "@");
		tovari_set_string(head, ptr->group->group_name->name);
	} else {
		tovari_set_string(head, ptr->filename->name);
	}
}

// Prints a group as "@name", otherwise one value or a range: 10 and 10 of the same type give "10",
// while 10 and 20 give "10-20". Equal values of different types are still printed as a pair, so
// the notation is kept.
void tovari_print_number_union(struct tovari_io_buffer *head, const struct tovari_number_union *ptr)
{
	if (ptr->group) {
		tovari_set_string(head, "@");
		tovari_set_string(head, ptr->group->group_name->name);
		return;
	}
	char buffer[128];
	char *p = buffer;
	for (int i = 0; i < 2; i++) {
		if (i == 1) {
			if (ptr->values[0] == ptr->values[1] && ptr->value_type[0] == ptr->value_type[1])
				break;
			*p++ = '-';
		}
		const u8 type = ptr->value_type[i] == TOVARI_VALUE_TYPE_INVALID ? (u8)TOVARI_VALUE_TYPE_DECIMAL
										     : ptr->value_type[i];
		tovari_print_ulong(p, (int)(buffer + sizeof(buffer) - p), ptr->values[i], type);
		p += strlen(p);
	}
	// buffer is on the stack, so it is copied into read_buf rather than queued by pointer.
	tovari_io_printf(head, "%s", buffer);
}

} // extern "C"

/* Managers. */

static bool tovari_same_manager(const struct tovari_acl_head *a, const struct tovari_acl_head *b)
{
	// Compares name pointers, not text, so two entries match only when they share one name record.
	return container_of(a, struct tovari_manager, head)->manager ==
	       container_of(b, struct tovari_manager, head)->manager;
}

static int tovari_write_manager(struct tovari_io_buffer *head)
{
	char *data = head->write_buf;
	struct tovari_manager e = {};
	struct tovari_acl_param param = {
		.data = data,
		.list = &tovari_kernel_namespace.policy_list[TOVARI_ID_MANAGER],
		.ns = &tovari_kernel_namespace,
		.is_delete = head->w.is_delete,
	};
	// The result if no name record can be obtained: a delete reports that nothing matched, an add
	// reports lack of memory.
	int error = param.is_delete ? -ENOENT : -ENOMEM;

	// A switch rather than a list entry: the plain line turns it on and the same line after
	// "delete " turns it off.
	if (!strcmp(data, "manage_by_non_root")) {
		tovari_manage_by_non_root = !head->w.is_delete;
		return 0;
	}
	if (!tovari_correct_domain((const unsigned char *)data) && !tovari_correct_word(data))
		return -EINVAL;
	e.manager = tovari_get_name(data);
	if (e.manager) {
		error = tovari_update_policy(&e.head, sizeof(e), &param, tovari_same_manager);
		// Drops the reference taken for the lookup, whether or not the update succeeded.
		tovari_put_name(e.manager);
	}
	return error;
}

static void tovari_read_manager(struct tovari_io_buffer *head)
{
	struct list_head *list = &tovari_kernel_namespace.policy_list[TOVARI_ID_MANAGER];

	if (head->r.eof)
		return;
	// A null cursor means a fresh listing. Otherwise the walk resumes at the entry where the
	// previous read stopped.
	if (!head->r.acl)
		head->r.acl = list->next;
	for (; head->r.acl != list; head->r.acl = READ_ONCE(head->r.acl->next)) {
		struct tovari_manager *ptr = list_entry(head->r.acl, struct tovari_manager, head.list);

		if (ptr->head.is_deleted)
			continue;
		// Flushing comes before queueing, so when output is stuck the cursor still points at an
		// entry not yet printed, and none is skipped or repeated.
		if (!tovari_flush(head))
			return;
		tovari_set_string(head, ptr->manager->name);
		tovari_set_lf(head);
	}
	head->r.eof = true;
}

// Last pid that was logged as refused, so a process retrying in a row does not fill the log.
static pid_t tovari_last_refused_pid;

// Decides whether the current process may change policy. Before policy is loaded the answer is
// yes; afterwards the uid and euid must both be 0 unless manage_by_non_root is set, and the domain
// name or the executable path must be listed as a manager.
static bool tovari_manager(void)
{
	struct tovari_manager *ptr;
	const struct tovari_path_info *domainname;
	char *exe;
	bool found = false;

	if (!tovari_policy_loaded)
		return true;
	if (!tovari_manage_by_non_root && (__kuid_val(current_uid()) || __kuid_val(current_euid())))
		return false;
	domainname = tovari_domain()->domainname;
	exe = tovari_get_exe();
	if (!exe)
		return false;
	list_for_each_entry_rcu(ptr, &tovari_kernel_namespace.policy_list[TOVARI_ID_MANAGER], head.list)
	{
		if (ptr->head.is_deleted)
			continue;
		// The hash comparison spares most string comparisons for the domain name; exe carries no
		// hash and is compared directly.
		if ((ptr->manager->hash == domainname->hash && !strcmp(ptr->manager->name, domainname->name)) ||
		    !strcmp(ptr->manager->name, exe)) {
			found = true;
			break;
		}
	}
	if (!found) {
		const pid_t pid = current->pid;

		if (tovari_last_refused_pid != pid) {
			pr_warn("%s ( %s ) is not permitted to update policies.\n", domainname->name, exe);
			tovari_last_refused_pid = pid;
		}
	}
	kfree(exe);
	return found;
}

/* Statistics. */

static int tovari_write_stat(struct tovari_io_buffer *head)
{
	char *data = head->write_buf;
	static const char *const headers[TOVARI_MAX_MEMORY_STAT] = {"policy:", "audit log:", "query message:"};

	// Lines with any other beginning are ignored and still report success.
	if (!tovari_str_starts(&data, "Memory used by "))
		return 0;
	for (int i = 0; i < TOVARI_MAX_MEMORY_STAT; i++)
		if (tovari_str_starts(&data, headers[i])) {
			tovari_memory_quota[i] = (unsigned int)simple_strtoul(data, nullptr, 10);
			break;
		}
	return 0;
}

// Queues the whole report in one call without checking for a flush in between, so read_buf, 1024
// bytes for this file, and the string queue must have room for all of it.
static void tovari_read_stat(struct tovari_io_buffer *head)
{
	static const char *const policy_headers[TOVARI_MAX_POLICY_STAT] = {
		"update:", "violation in learning mode:", "violation in permissive mode:",
		"violation in enforcing mode:"};
	static const char *const memory_headers[TOVARI_MAX_MEMORY_STAT] = {"policy:", "audit log:",
									    "query message:"};
	unsigned int total = 0;

	if (head->r.eof)
		return;
	for (int i = 0; i < TOVARI_MAX_POLICY_STAT; i++) {
		tovari_io_printf(head, "Policy %-30s %10u", policy_headers[i],
				 (unsigned int)atomic_read(&tovari_stat_updated[i]));
		// Zero means the event has not happened yet, so no date is shown.
		if (tovari_stat_modified[i]) {
			struct tovari_time stamp;

			tovari_convert_time(tovari_stat_modified[i], &stamp);
			tovari_io_printf(head, " (Last: %04u/%02u/%02u %02u:%02u:%02u)", stamp.year, stamp.month,
					 stamp.day, stamp.hour, stamp.min, stamp.sec);
		}
		tovari_set_lf(head);
	}
	for (int i = 0; i < TOVARI_MAX_MEMORY_STAT; i++) {
		const unsigned int used = tovari_memory_used[i];

		// The same local value feeds the total and the printed line, so the two agree.
		total += used;
		// The label takes 15 + 22 + 1 = 38 columns, as does 7 + 30 + 1 in the policy lines above,
		// so the figures line up.
		tovari_io_printf(head, "Memory used by %-22s %10u", memory_headers[i], used);
		if (tovari_memory_quota[i])
			tovari_io_printf(head, " (Quota: %10u)", tovari_memory_quota[i]);
		tovari_set_lf(head);
	}
	tovari_io_printf(head, "Total memory used:                    %10u\n", total);
	head->r.eof = true;
}

/* Process status. */

static int tovari_write_pid(struct tovari_io_buffer *head)
{
	// Only rearms the reader. The written line stays in write_buf, and tovari_read_pid parses it
	// on the next read.
	head->r.eof = false;
	return 0;
}

static void tovari_read_pid(struct tovari_io_buffer *head)
{
	char *buf = head->write_buf;
	bool global_pid = false;
	unsigned int pid;
	struct task_struct *p;
	struct tovari_domain_info *domain = nullptr;

	// Without write access there is no write_buf and so no pid to look up; the file then reads as
	// empty.
	if (!head->write_buf) {
		head->r.eof = true;
		return;
	}
	if (head->r.w_pos || head->r.eof)
		return;
	// Set before parsing, so a bad or unknown pid gives an empty read and a good one is answered
	// once per write.
	head->r.eof = true;
	if (tovari_str_starts(&buf, "global-pid "))
		global_pid = true;
	if (kstrtouint(buf, 10, &pid))
		return;
	rcu_read_lock();
	// A "global-pid " number is looked up in the initial pid namespace, a plain one in the
	// caller's own.
	p = global_pid ? find_task_by_pid_ns((pid_t)pid, &init_pid_ns) : find_task_by_vpid((pid_t)pid);
	if (p && p->security)
		domain = tovari_task(p)->domain_info;
	rcu_read_unlock();
	if (!domain)
		return;
	tovari_io_printf(head, "%u %u ", pid, domain->profile);
	tovari_set_string(head, domain->domainname->name);
}

static void tovari_read_version(struct tovari_io_buffer *head)
{
	if (head->r.eof)
		return;
	tovari_io_printf(head, "2.6.0");
	head->r.eof = true;
}

/* The "select" directive of the domain policy file. */
static bool tovari_select_domain(struct tovari_io_buffer *head, const char *data)
{
	unsigned int pid;
	struct tovari_domain_info *domain = nullptr;
	bool global_pid = false;

	if (strncmp(data, "select ", 7))
		return false;
	data += 7;
	// The comma expression sets global_pid only after the "pid=" form has failed to match, so
	// "pid=5" leaves it false.
	if (sscanf(data, "pid=%u", &pid) == 1 || (global_pid = true, sscanf(data, "global-pid=%u", &pid) == 1)) {
		struct task_struct *p;

		rcu_read_lock();
		p = global_pid ? find_task_by_pid_ns((pid_t)pid, &init_pid_ns) : find_task_by_vpid((pid_t)pid);
		if (p && p->security)
			domain = tovari_task(p)->domain_info;
		rcu_read_unlock();
	} else if (!strncmp(data, "domain=", 7)) {
		if (tovari_domain_def((const unsigned char *)data + 7))
			domain = tovari_find_domain(data + 7);
	} else {
		return false;
	}
	// A failed lookup stores null, so a previous selection does not linger.
	head->w.domain = domain;
	if (!head->read_buf)
		return true;
	// Discards pending output and the old cursor, so the next read starts with the selected
	// domain. Without a domain, only the header line below is printed.
	memset(&head->r, 0, sizeof(head->r));
	head->r.print_this_domain_only = true;
	if (domain)
		head->r.domain = &domain->list;
	else
		head->r.eof = true;
	// data points into write_buf, which the next line overwrites, so the text is copied into
	// read_buf.
	tovari_io_printf(head, "# select %s\n", data);
	if (domain && domain->is_deleted)
		tovari_set_string(head, "# This is a deleted domain.\n");
	return true;
}

// Strips the prefixes in place, because handlers read the line from write_buf. "delete <ns> foo"
// sets is_delete, then picks namespace "<ns>" and leaves "foo". The + 1 in the moves carries the
// NUL along.
static int tovari_parse_policy(struct tovari_io_buffer *head, char *line)
{
	head->w.is_delete = !strncmp(line, "delete ", 7);
	if (head->w.is_delete)
		memmove(line, line + 7, strlen(line + 7) + 1);
	if (head->type == TOVARI_EXCEPTIONPOLICY || head->type == TOVARI_PROFILE) {
		if (*line == '<') {
			char *cp = strchr(line, ' ');

			if (cp) {
				*cp++ = '\0';
				head->w.ns = tovari_assign_namespace(line);
				memmove(line, cp, strlen(cp) + 1);
			} else {
				// A bare namespace with no directive after it is refused with -ENOENT below.
				head->w.ns = nullptr;
			}
		} else {
			head->w.ns = &tovari_kernel_namespace;
		}
		if (!head->w.ns)
			return -ENOENT;
	}
	return head->write(head);
}

extern "C" {

// Sets up the per-file state. Handlers are chosen by type first and then cleared according to the
// open mode, so a null read or write later means the operation is not allowed.
int tovari_open_control(const u8 type, struct file *file)
{
	struct tovari_io_buffer *head = (struct tovari_io_buffer *)kzalloc(sizeof(*head), GFP_NOFS);

	if (!head)
		return -ENOMEM;
	mutex_init(&head->io_sem);
	head->type = (enum tovari_securityfs_interface_index)type;
	switch (type) {
	case TOVARI_DOMAINPOLICY:
		head->write = tovari_write_domain;
		head->read = tovari_read_domain;
		break;
	case TOVARI_EXCEPTIONPOLICY:
		head->write = tovari_write_exception;
		head->read = tovari_read_exception;
		break;
	case TOVARI_AUDIT:
		head->poll = tovari_poll_log;
		head->read = tovari_read_log;
		break;
	case TOVARI_PROCESS_STATUS:
		head->write = tovari_write_pid;
		head->read = tovari_read_pid;
		break;
	case TOVARI_VERSION:
		head->read = tovari_read_version;
		head->readbuf_size = 128;
		break;
	case TOVARI_STAT:
		head->write = tovari_write_stat;
		head->read = tovari_read_stat;
		head->readbuf_size = 1024;
		break;
	case TOVARI_PROFILE:
		head->write = tovari_write_profile;
		head->read = tovari_read_profile;
		break;
	case TOVARI_QUERY:
		head->poll = tovari_poll_query;
		head->write = tovari_write_answer;
		head->read = tovari_read_query;
		break;
	case TOVARI_MANAGER:
		head->write = tovari_write_manager;
		head->read = tovari_read_manager;
		break;
	}
	if (!(file->f_mode & FM_READ)) {
		head->read = nullptr;
		// Files with a poll handler get no read_buf, so their readers must queue strings held
		// elsewhere.
		head->poll = nullptr;
	} else if (!head->poll) {
		if (!head->readbuf_size)
			head->readbuf_size = 8192;
		head->read_buf = (char *)kzalloc(head->readbuf_size, GFP_NOFS);
		if (!head->read_buf) {
			kfree(head);
			return -ENOMEM;
		}
	}
	if (!(file->f_mode & FM_WRITE)) {
		head->write = nullptr;
	} else if (head->write) {
		head->writebuf_size = 8192;
		head->write_buf = (char *)kzalloc(head->writebuf_size, GFP_NOFS);
		if (!head->write_buf) {
			kfree(head->read_buf);
			kfree(head);
			return -ENOMEM;
		}
	}
	// Comes after the last failure exit, so a failed open does not leave the count raised.
	if (type == TOVARI_QUERY)
		atomic_inc(&tovari_query_observers);
	file->private_data = head;
	tovari_notify_gc(head, true);
	return 0;
}

/* Moves the namespace cursor of the two per-namespace files; gives
 * whether another namespace remains after a finished one. */
static bool tovari_set_namespace_cursor(struct tovari_io_buffer *head)
{
	struct list_head *ns;

	if (head->type != TOVARI_EXCEPTIONPOLICY && head->type != TOVARI_PROFILE)
		return true;
	ns = head->r.ns;
	// Moves on at the first read or after a finished namespace that has a successor. Clearing
	// head->r also resets eof for the new namespace; the queue is empty by then because the caller
	// flushed first.
	if (!ns || (head->r.eof && ns->next != &tovari_namespace_list)) {
		memset(&head->r, 0, sizeof(head->r));
		head->r.ns = ns ? ns->next : tovari_namespace_list.next;
	}
	return true;
}

static bool tovari_has_more_namespace(struct tovari_io_buffer *head)
{
	return (head->type == TOVARI_EXCEPTIONPOLICY || head->type == TOVARI_PROFILE) && head->r.eof &&
	       head->r.ns->next != &tovari_namespace_list;
}

ssize_t tovari_read_control(struct tovari_io_buffer *head, char __user *buffer, const int buffer_len)
{
	int len;
	int idx;

	if (!head->read)
		return -EINVAL;
	if (mutex_lock_interruptible(&head->io_sem))
		return -EINTR;
	head->read_user_buf = buffer;
	head->read_user_buf_avail = (size_t)buffer_len;
	idx = tovari_read_lock();
	// Leftovers from the previous read go first; if they do not all fit, the handler is not
	// called. The loop goes on past the first pass only for per-namespace files, so small
	// namespaces can share one read.
	if (tovari_flush(head))
		do {
			tovari_set_namespace_cursor(head);
			head->read(head);
		} while (tovari_flush(head) && tovari_has_more_namespace(head));
	tovari_read_unlock(idx);
	// Bytes actually copied; zero tells the reader that nothing is left.
	len = buffer_len - (int)head->read_user_buf_avail;
	mutex_unlock(&head->io_sem);
	return len;
}

ssize_t tovari_write_control(struct tovari_io_buffer *head, const char __user *buffer, const int buffer_len)
{
	int error = buffer_len;
	size_t avail_len = (size_t)buffer_len;
	char *cp0;
	int idx;

	if (!head->write)
		return -EINVAL;
	if (mutex_lock_interruptible(&head->io_sem))
		return -EINTR;
	cp0 = head->write_buf;
	// Directives such as select may queue output during a write. With no room recorded,
	// tovari_flush leaves it queued instead of copying to a user buffer from an earlier read.
	head->read_user_buf_avail = 0;
	idx = tovari_read_lock();
	while (avail_len > 0) {
		char c;

		// Checked before each byte is stored. An 8192-byte buffer doubles to 16384 once 8191 bytes
		// of one line are held; cp0 must follow the new buffer.
		if (head->w.avail >= head->writebuf_size - 1) {
			const size_t len = head->writebuf_size * 2;
			char *cp = (char *)kzalloc(len, GFP_NOFS | __GFP_NOWARN);

			if (!cp) {
				error = -ENOMEM;
				break;
			}
			memmove(cp, cp0, head->w.avail);
			kfree(cp0);
			head->write_buf = cp;
			cp0 = cp;
			head->writebuf_size = len;
		}
		if (copy_from_user(&c, buffer, 1)) {
			error = -EFAULT;
			break;
		}
		buffer++;
		avail_len--;
		cp0[head->w.avail++] = c;
		// An unfinished line stays in write_buf, with w.avail counting its bytes, and the next
		// write continues it.
		if (c != '\n')
			continue;
		cp0[head->w.avail - 1] = '\0';
		head->w.avail = 0;
		tovari_normalize_line((unsigned char *)cp0);
		if (!strcmp(cp0, "reset")) {
			head->w.ns = &tovari_kernel_namespace;
			head->w.domain = nullptr;
			memset(&head->r, 0, sizeof(head->r));
			continue;
		}
		switch (head->type) {
		case TOVARI_DOMAINPOLICY:
			// Selecting a domain changes only this open file's state, so it is handled ahead of
			// the manager check.
			if (tovari_select_domain(head, cp0))
				continue;
			[[fallthrough]];
		case TOVARI_EXCEPTIONPOLICY:
			if (!strcmp(cp0, "select transition_only")) {
				head->r.print_transition_related_only = true;
				continue;
			}
			[[fallthrough]];
		default:
			if (head->type != TOVARI_PROCESS_STATUS && !tovari_manager()) {
				error = -EPERM;
				goto out;
			}
		}
		// Only -EPERM ends the write. Other errors drop that line and go on to the next, and the
		// call still returns buffer_len. Lines applied before a stop stay applied.
		switch (tovari_parse_policy(head, cp0)) {
		case -EPERM:
			error = -EPERM;
			goto out;
		case 0:
			switch (head->type) {
			case TOVARI_DOMAINPOLICY:
			case TOVARI_EXCEPTIONPOLICY:
			case TOVARI_STAT:
			case TOVARI_PROFILE:
			case TOVARI_MANAGER:
				tovari_update_stat(TOVARI_STAT_POLICY_UPDATES);
				break;
			default:
				break;
			}
			break;
		}
	}
out:
	tovari_read_unlock(idx);
	mutex_unlock(&head->io_sem);
	return error;
}

__poll_t tovari_poll_control(struct file *file, struct poll_table_struct *wait)
{
	struct tovari_io_buffer *head = (struct tovari_io_buffer *)file->private_data;

	// Files without a poll handler report themselves ready for both reading and writing at once.
	if (head->poll)
		return head->poll(file, wait) | POLLOUT | POLLWRNORM;
	return POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
}

/* Buffers are freed at close: nothing in this build collects policy
 * records, so no collector can be looking at one. */
void tovari_close_control(struct tovari_io_buffer *head)
{
	// The last query file to close wakes the waiters, since no one remains to answer them.
	if (head->type == TOVARI_QUERY && atomic_dec_and_test(&tovari_query_observers))
		tovari_wake_answer_waiters();
	tovari_notify_gc(head, false);
}

} // extern "C"
