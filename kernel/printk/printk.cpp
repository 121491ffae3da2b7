// Message storage and console output.
//
// Records are kept in a fixed, append-only store and printed synchronously on
// every enabled console at the moment they are logged; a console registered
// with CON_PRINTBUFFER first gets every record stored before it arrived, so
// the boot log is complete from the first message. Only one processor runs
// and interrupts stay off while this is the store, so no lock is needed yet.
#define pr_fmt(fmt) "printk: " fmt

#include <korvu/console.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

extern "C" {
int console_printk[4] = {
	CONSOLE_LOGLEVEL_DEFAULT,
	MESSAGE_LOGLEVEL_DEFAULT,
	1, /* minimum console log level */
	CONSOLE_LOGLEVEL_DEFAULT,
};

struct hlist_head console_list = HLIST_HEAD_INIT;
struct console *early_console;
bool ignore_loglevel;
bool keep_bootcon;
}

namespace {

constexpr size_t LOG_LINE_MAX = 1024 - 32;
constexpr size_t LOG_STORE_SIZE = 1 << 17;

enum record_flags : u8 {
	LOG_NEWLINE = 1, /* the text ended with a newline */
	LOG_CONT = 2,	 /* a continuation of the previous record */
};

struct record_header {
	u16 text_len;
	u8 level;
	u8 flags;
};

/* Records follow each other: a header, then text_len bytes of text. */
alignas(record_header) char log_store[LOG_STORE_SIZE];
size_t log_used;
size_t last_record = SIZE_MAX; /* offset of the newest record */
u64 dropped_records;

/* True while the last text written to the consoles has no newline yet. */
bool console_line_open;

bool suppress_message(int level) { return level >= console_loglevel && !ignore_loglevel; }

void console_emit(struct console *con, const char *text, size_t len)
{
	if (len)
		con->write(con, text, (unsigned int)len);
}

/* Writes one record's text, closing an unterminated earlier line first
 * unless this text continues it. */
void print_to_consoles(const char *text, size_t len, int level, u8 flags)
{
	struct console *con;
	bool close_line = console_line_open && !(flags & LOG_CONT);

	if (suppress_message(level))
		return;
	hlist_for_each_entry(con, &console_list, node) {
		if (!(con->flags & CON_ENABLED) || (con->flags & CON_BRL))
			continue;
		if (close_line)
			console_emit(con, "\n", 1);
		console_emit(con, text, len);
		if (flags & LOG_NEWLINE)
			console_emit(con, "\n", 1);
	}
	console_line_open = !(flags & LOG_NEWLINE);
}

/* Records start at multiples of the header's alignment. */
size_t record_size(const record_header *hdr)
{
	return (sizeof(*hdr) + hdr->text_len + alignof(record_header) - 1) & ~(alignof(record_header) - 1);
}

void store_record(const char *text, size_t len, int level, u8 flags)
{
	if ((flags & LOG_CONT) && last_record != SIZE_MAX) {
		auto *hdr = (record_header *)&log_store[last_record];
		size_t text_end = last_record + sizeof(*hdr) + hdr->text_len;

		if (!(hdr->flags & LOG_NEWLINE) && text_end + len <= LOG_STORE_SIZE &&
		    hdr->text_len + len <= LOG_LINE_MAX) {
			memcpy(&log_store[text_end], text, len);
			hdr->text_len = (u16)(hdr->text_len + len);
			hdr->flags |= flags & LOG_NEWLINE;
			log_used = last_record + record_size(hdr);
			return;
		}
	}

	record_header hdr = {(u16)len, (u8)level, flags};
	if (log_used + record_size(&hdr) > LOG_STORE_SIZE) {
		dropped_records++;
		return;
	}
	memcpy(&log_store[log_used], &hdr, sizeof(hdr));
	memcpy(&log_store[log_used + sizeof(hdr)], text, len);
	last_record = log_used;
	log_used += record_size(&hdr);
}

/* Gives a newly registered console everything logged before it came. */
void replay_log(struct console *con)
{
	bool line_open = false;

	for (size_t off = 0; off < log_used;) {
		auto *hdr = (const record_header *)&log_store[off];
		const char *text = &log_store[off + sizeof(*hdr)];

		off += record_size(hdr);
		if (suppress_message(hdr->level))
			continue;
		if (line_open)
			console_emit(con, "\n", 1);
		console_emit(con, text, hdr->text_len);
		if (hdr->flags & LOG_NEWLINE)
			console_emit(con, "\n", 1);
		line_open = !(hdr->flags & LOG_NEWLINE);
	}
	if (line_open)
		console_emit(con, "\n", 1);
}

bool console_is_registered(const struct console *con)
{
	const struct console *c;

	hlist_for_each_entry(c, &console_list, node) {
		if (c == con)
			return true;
	}
	return false;
}

bool have_real_console()
{
	struct console *c;

	hlist_for_each_entry(c, &console_list, node) {
		if (!(c->flags & CON_BOOT))
			return true;
	}
	return false;
}

} // namespace

extern "C" int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info,
			    const char *fmt, va_list args)
{
	char buf[LOG_LINE_MAX];
	const char *text = buf;
	size_t len;
	u8 flags = 0;

	/* With nothing to defer to yet, deferred messages print at once. */
	if (level == LOGLEVEL_SCHED)
		level = LOGLEVEL_DEFAULT;

	len = vscnprintf(buf, sizeof(buf), fmt, args);

	while (text[0] == KERN_SOH_ASCII && text[1]) {
		char c = text[1];

		if (c >= '0' && c <= '7') {
			if (level == LOGLEVEL_DEFAULT)
				level = c - '0';
		} else if (c == 'c') {
			flags |= LOG_CONT;
		}
		text += 2;
		len -= 2;
	}
	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;
	if (len && text[len - 1] == '\n') {
		len--;
		flags |= LOG_NEWLINE;
	}

	store_record(text, len, level, flags);
	print_to_consoles(text, len, level, flags);
	return (int)len;
}

extern "C" void register_console(struct console *newcon)
{
	bool is_boot = newcon->flags & CON_BOOT;

	if (console_is_registered(newcon)) {
		WARN(1, "console '%s%d' already registered\n", newcon->name, newcon->index);
		return;
	}
	if (is_boot && have_real_console()) {
		pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
		return;
	}

	/* Without console= selections the first console, or the first one
	 * after boot consoles, is enabled by default. */
	struct console *head = hlist_empty(&console_list)
				       ? nullptr
				       : hlist_entry(console_list.first, struct console, node);
	if (!head || !head->device || (head->flags & CON_BOOT)) {
		if (newcon->index < 0)
			newcon->index = 0;
		if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
			newcon->flags |= CON_ENABLED;
			if (newcon->device)
				newcon->flags |= CON_CONSDEV;
		}
	}
	if (!(newcon->flags & CON_ENABLED))
		return;

	if ((newcon->flags & CON_CONSDEV) || hlist_empty(&console_list)) {
		hlist_add_head(&newcon->node, &console_list);
	} else {
		struct hlist_node *last = console_list.first;

		while (last->next)
			last = last->next;
		hlist_add_behind(&newcon->node, last);
	}

	if (newcon->flags & CON_PRINTBUFFER)
		replay_log(newcon);

	pr_info("%s%sconsole [%s%d] enabled\n", "legacy ", is_boot ? "boot" : "", newcon->name,
		newcon->index);

	/* A real console replaces the boot consoles unless they are kept. */
	if (!is_boot && !keep_bootcon) {
		struct console *con;
		struct hlist_node *tmp;

		hlist_for_each_entry_safe(con, tmp, &console_list, node) {
			if (con->flags & CON_BOOT)
				unregister_console(con);
		}
	}
}

extern "C" int unregister_console(struct console *console)
{
	if (!console_is_registered(console))
		return -ENODEV;
	pr_info("%s%sconsole [%s%d] disabled\n", "legacy ", (console->flags & CON_BOOT) ? "boot" : "",
		console->name, console->index);
	hlist_del_init(&console->node);
	console->flags &= ~CON_ENABLED;
	if (console == early_console)
		early_console = nullptr;
	return 0;
}

extern "C" void early_printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	int n;

	if (!early_console)
		return;

	va_start(ap, fmt);
	n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);

	early_console->write(early_console, buf, n);
}
