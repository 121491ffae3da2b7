// The control and output files of a tracing instance, and the readers
// behind "trace", "trace_pipe" and "snapshot": records of all CPUs are
// merged by time stamp, formatted by the tracer or by the record kind's
// printer, and handed to the reader.
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/splice.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/trace_events.h>
#include <korvu/trace_clock.h>
#include <korvu/trace_output.h>
#include <korvu/tracefs.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/trace_mmap.h>

#include "trace_internal.h"

// Backs the files of a trace instance with open, read, write and release handlers, and creates
// those files in init_tracer_tracefs. An open generally takes a reference on the trace array that
// the matching release drops. The text readers share one path: trace_iterator_init sets up the
// cursor, __find_next_entry picks the oldest record among the selected CPUs, and print_trace_line
// turns it into text. Iterating readers leave the records in the buffer, while the pipe and raw
// readers consume them. trace_types_lock guards the current tracer and the reader counts, and the
// access locks keep consuming readers of one CPU apart.
unsigned long tracing_thresh;

// One lock serves the error logs of the different instances. A listing holds it from its start to
// its stop callback, so no entry is freed while it is being printed.
static DEFINE_MUTEX(tracing_err_log_lock);

extern "C" {

// Reads back what trace_create_cpu_file stored in i_cdev, the CPU plus one. The shift keeps CPU 0
// apart from a file without a CPU: 1 gives CPU 0, 4 gives CPU 3, and null means the file covers
// the whole instance.
int tracing_get_cpu(struct inode *inode)
{
	if (inode->i_cdev)
		return (int)(long)inode->i_cdev - 1;
	return RING_BUFFER_ALL_CPUS;
}

struct dentry *trace_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				 const struct file_operations *fops)
{
	struct dentry *ret = tracefs_create_file(name, mode, parent, data, fops);
	// The error pointer is turned into null, so callers test for null and not with IS_ERR. Those
	// that ignore the result go on without the file.
	if (IS_ERR(ret)) {
		pr_warn("Could not create tracefs '%s' entry\n", name);
		return nullptr;
	}
	return ret;
}

int tracing_open_generic(struct inode *inode, struct file *filp)
{
	int ret = tracing_check_open_get_tr(nullptr);
	if (ret)
		return ret;
	filp->private_data = inode->i_private;
	return 0;
}

// Pairs with tracing_release_generic_tr: a successful open leaves a reference on the trace array
// held until the release. If the check fails nothing is held, and no release follows a failed
// open.
int tracing_open_generic_tr(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = tracing_check_open_get_tr(tr);
	if (ret)
		return ret;
	filp->private_data = inode->i_private;
	return 0;
}

int tracing_release_generic_tr(struct inode *inode, struct file *file)
{
	trace_array_put((struct trace_array *)inode->i_private);
	return 0;
}

/* A one-record sequence file of the inode's trace array, holding a
 * reference on it. */
static int tracing_single_open_tr(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *))
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = tracing_check_open_get_tr(tr);
	if (ret)
		return ret;
	// single_open can fail after the reference was taken. It is given back here, because a failed
	// open gets no release call.
	ret = single_open(file, show, tr);
	if (ret)
		trace_array_put(tr);
	return ret;
}

int tracing_single_release_tr(struct inode *inode, struct file *file)
{
	trace_array_put((struct trace_array *)inode->i_private);
	return single_release(inode, file);
}

// A file opened for reading has a seq_file behind it and seeks through seq_lseek. A write-only
// open of trace, snapshot or error_log creates none, so a seek there just sets the position to 0,
// whatever offset was asked for.
loff_t tracing_lseek(struct file *file, loff_t offset, int whence)
{
	if (file->f_mode & FM_READ)
		return seq_lseek(file, offset, whence);
	file->f_pos = 0;
	return 0;
}

// Returns 1, not an error code, when the buffer cannot be allocated, so callers have to test for
// nonzero and not for a negative value. size counts the terminating NUL too.
int trace_parser_get_init(struct trace_parser *parser, int size)
{
	memset(parser, 0, sizeof(*parser));
	parser->buffer = (char *)kmalloc(size, GFP_KERNEL);
	if (!parser->buffer)
		return 1;
	parser->size = size;
	return 0;
}

void trace_parser_put(struct trace_parser *parser)
{
	kfree(parser->buffer);
	parser->buffer = nullptr;
}

// Takes one blank-delimited word per call and returns the bytes used, so a caller loops until its
// input is used up. For "ab cd" the first call stores "ab", eats the blank and returns 3. The
// second stores "cd", sets cont because no delimiter was seen, and returns 2, so that the next
// write can extend the word. The caller has to pass a cnt of at least 1, since one byte is fetched
// before cnt is looked at.
int trace_get_user(struct trace_parser *parser, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char ch;
	size_t read = 0;

	// Position 0 means a new series of writes, so what is left of an unfinished word is dropped.
	// At later positions cont carries the word over.
	if (!*ppos)
		trace_parser_clear(parser);
	if (copy_from_user(&ch, ubuf++, 1)) {
		parser->fail = true;
		return -EFAULT;
	}
	read++;
	cnt--;
	// With cont set the call goes on with a word, so a blank at the start is the end of that word
	// and must not be skipped as leading space.
	if (!parser->cont) {
		while (cnt && isspace(ch)) {
			if (copy_from_user(&ch, ubuf++, 1))
				return -EFAULT;
			read++;
			cnt--;
		}
		parser->idx = 0;
		if (isspace(ch) || !ch) {
			*ppos += read;
			return (int)read;
		}
	}
	while (cnt && !isspace(ch) && ch) {
		// One byte is kept back for the NUL: with size 8 a word holds 7 characters, and an eighth
		// sets fail and returns -EINVAL.
		if (parser->idx < parser->size - 1) {
			parser->buffer[parser->idx++] = ch;
		} else {
			parser->fail = true;
			return -EINVAL;
		}
		if (copy_from_user(&ch, ubuf++, 1))
			return -EFAULT;
		read++;
		cnt--;
	}
	if (isspace(ch) || !ch) {
		parser->buffer[parser->idx] = 0;
		parser->cont = false;
	} else if (parser->idx < parser->size - 1) {
		// The input ended inside a word. The loop stops once cnt is 0, with the last character
		// fetched but not yet stored, so it is stored here.
		parser->cont = true;
		parser->buffer[parser->idx++] = ch;
		parser->buffer[parser->idx] = 0;
	} else {
		parser->fail = true;
		return -EINVAL;
	}
	*ppos += read;
	return (int)read;
}

#define RUN_COMMAND_BUF 4096

// Cuts a write into lines and calls createfn on each, with the text from '#' on removed, so a
// comment line arrives as an empty string. The first error stops the run and is returned, and
// nothing done for earlier lines is undone here. On success the result is the number of bytes
// used; ppos is not moved.
ssize_t trace_parse_run_command(struct file *file, const char __user *buffer, size_t count, loff_t *ppos,
				int (*createfn)(const char *))
{
	char *kbuf, *buf, *tmp;
	size_t done = 0, size;
	int ret = 0;

	kbuf = (char *)kmalloc(RUN_COMMAND_BUF, GFP_KERNEL);
	if (!kbuf)
		return -ENOMEM;
	while (done < count) {
		size = count - done;
		// At most 4095 bytes are copied, which leaves room for the NUL that strchr and strlen
		// depend on.
		if (size >= RUN_COMMAND_BUF)
			size = RUN_COMMAND_BUF - 1;
		if (copy_from_user(kbuf, buffer + done, size)) {
			ret = -EFAULT;
			goto out;
		}
		kbuf[size] = '\0';
		buf = kbuf;
		do {
			tmp = strchr(buf, '\n');
			if (tmp) {
				*tmp = '\0';
				// The newline counts as used though it is overwritten: for "a\nb" size becomes 2,
				// so buf and done both move on to the b.
				size = (size_t)(tmp - buf) + 1;
			} else {
				size = strlen(buf);
				// done still stands at the start of this piece, so leaving the inner loop makes
				// the next copy begin exactly there, with the piece now at the front of kbuf.
				if (done + size < count) {
					/* A piece cut by the copy waits for the next one,
					 * unless it fills the whole copy. */
					if (buf != kbuf)
						break;
					pr_warn("Line length is too long: Should be less than %d\n", RUN_COMMAND_BUF - 2);
					ret = -EINVAL;
					goto out;
				}
			}
			done += size;
			tmp = strchr(buf, '#');
			if (tmp)
				*tmp = '\0';
			ret = createfn(buf);
			if (ret)
				goto out;
			buf += size;
		} while (done < count);
	}
	ret = (int)done;
out:
	kfree(kbuf);
	return ret;
}

} // extern "C"

/* Readers. */

static bool iter_cpu_selected(struct trace_iterator *iter, int cpu)
{
	return iter->cpu_file == RING_BUFFER_ALL_CPUS || iter->cpu_file == cpu;
}

extern "C" {

// Cleans nothing up on failure: the callers pass the half-built iterator to trace_iterator_fini.
// The memory has to come zeroed, because array_buffer is kept if the caller has set it and fini
// tests the pointers. With consume set no per-CPU iterators are made, and peek_next_entry then
// looks at the live buffer instead.
int trace_iterator_init(struct trace_iterator *iter, struct trace_array *tr, int cpu, bool consume)
{
	iter->tr = tr;
	iter->trace = tr->current_trace;
	if (!iter->array_buffer)
		iter->array_buffer = &tr->array_buffer;
	iter->cpu_file = cpu;
	mutex_init(&iter->mutex);
	trace_seq_init(&iter->seq);
	iter->temp_size = BUF_MAX_DATA_SIZE + 16;
	iter->temp = kmalloc(iter->temp_size, GFP_KERNEL);
	if (!iter->temp)
		return -ENOMEM;
	iter->iter_flags = trace_clock_in_ns(tr) ? TRACE_FILE_TIME_IN_NS : 0;
	iter->next_ts = 0;
	if (tr->trace_flags & TRACE_ITER_LATENCY_FMT)
		iter->iter_flags |= TRACE_FILE_LAT_FMT;
	if (ring_buffer_overruns(iter->array_buffer->buffer))
		iter->iter_flags |= TRACE_FILE_ANNOTATE;
	iter->idx = -1;
	if (consume)
		return 0;
	// The array is indexed by CPU number, so it needs nr_cpu_ids slots even when one CPU is
	// selected. Slots of unselected CPUs stay null, and the code that uses the array skips them.
	iter->buffer_iter = (struct ring_buffer_iter **)kcalloc(nr_cpu_ids, sizeof(*iter->buffer_iter), GFP_KERNEL);
	if (!iter->buffer_iter)
		return -ENOMEM;
	unsigned int c;
	for_each_cpu(c, tracing_buffer_mask) {
		if (!iter_cpu_selected(iter, c))
			continue;
		iter->buffer_iter[c] = ring_buffer_read_start(iter->array_buffer->buffer, c, GFP_KERNEL);
		if (!iter->buffer_iter[c])
			return -ENOMEM;
	}
	return 0;
}

// Also takes an iterator that trace_iterator_init left half-built. iter itself belongs to the
// caller: the trace file frees it along with the seq_file, the pipe with kvfree.
void trace_iterator_fini(struct trace_iterator *iter)
{
	if (iter->buffer_iter) {
		for (unsigned int c = 0; c < nr_cpu_ids; c++)
			if (iter->buffer_iter[c])
				ring_buffer_read_finish(iter->buffer_iter[c]);
		kfree(iter->buffer_iter);
		iter->buffer_iter = nullptr;
	}
	kfree(iter->temp);
	iter->temp = nullptr;
	kfree(iter->fmt);
	iter->fmt = nullptr;
	iter->fmt_size = 0;
}

// Rewinds the CPU's iterator and steps over records older than the buffer's time_start. The number
// stepped over goes to skipped_entries, which get_total_entries and trace_total_entries subtract.
// Without an iterator that count is just set to 0.
void tracing_iter_reset(struct trace_iterator *iter, int cpu)
{
	struct ring_buffer_iter *bi = iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;
	iter->array_buffer->data[cpu].skipped_entries = 0;
	if (!bi)
		return;
	ring_buffer_iter_reset(bi);
	unsigned long skipped = 0;
	u64 ts;
	while (ring_buffer_iter_peek(bi, &ts) && ts < iter->array_buffer->time_start) {
		skipped++;
		ring_buffer_iter_advance(bi);
	}
	iter->array_buffer->data[cpu].skipped_entries = skipped;
}

} // extern "C"

// Looks at the CPU's next record without moving past it. Null means that the CPU has no record or
// no iterator, and size is then left unset.
static struct trace_entry *peek_next_entry(struct trace_iterator *iter, int cpu, u64 *ts, unsigned long *lost,
					   int *size)
{
	struct ring_buffer_event *event;
	if (iter->buffer_iter) {
		struct ring_buffer_iter *bi = iter->buffer_iter[cpu];
		if (!bi)
			return nullptr;
		event = ring_buffer_iter_peek(bi, ts);
		// The iterator tells that records were dropped but not how many, so the largest value
		// stands for an unknown number. print_trace_line then prints LOST EVENTS without a count.
		if (lost)
			*lost = ring_buffer_iter_dropped(bi) ? (unsigned long)-1 : 0;
	} else {
		event = ring_buffer_peek(iter->array_buffer->buffer, cpu, ts, lost);
	}
	if (!event)
		return nullptr;
	*size = (int)ring_buffer_event_length(event);
	return (struct trace_entry *)ring_buffer_event_data(event);
}

// Merges the CPUs by peeking at each selected one and keeping the record with the smallest stamp.
// With stamps 50, 30 and 30 on CPUs 0, 1 and 2 it returns the record of CPU 1. Nothing is moved on
// here; the caller has to advance or consume to get further. ent_size is overwritten on the way,
// also by a mere look. If no record is found the CPU is given as -1 and the stamp as 0.
extern "C" struct trace_entry *__find_next_entry(struct trace_iterator *iter, int *ent_cpu, unsigned long *lost,
						u64 *ent_ts)
{
	struct trace_entry *next = nullptr;
	u64 next_ts = 0;
	int next_cpu = -1, next_size = 0;
	unsigned long next_lost = 0;
	unsigned int cpu;

	for_each_cpu(cpu, tracing_buffer_mask) {
		if (!iter_cpu_selected(iter, cpu))
			continue;
		u64 ts;
		unsigned long l = 0;
		int size;
		struct trace_entry *ent = peek_next_entry(iter, cpu, &ts, &l, &size);
		/* On equal stamps the lower CPU wins. */
		if (ent && (!next || ts < next_ts)) {
			next = ent;
			next_cpu = cpu;
			next_ts = ts;
			next_lost = l;
			next_size = size;
		}
	}
	iter->ent_size = next_size;
	if (ent_cpu)
		*ent_cpu = next_cpu;
	if (ent_ts)
		*ent_ts = next_ts;
	if (lost)
		*lost = next_lost;
	return next;
}

extern "C" {

// Makes the next record the current one, filling cpu, ts, lost_events and ent, and advances that
// CPU's iterator. A consuming reader has no iterator, so there the record stays in the buffer
// until trace_consume removes it. idx starts at -1, so the first record gets 0.
struct trace_entry *trace_find_next_entry_inc(struct trace_iterator *iter)
{
	struct trace_entry *ent = __find_next_entry(iter, &iter->cpu, &iter->lost_events, &iter->ts);
	int size = iter->ent_size;
	if (!ent) {
		iter->ent = nullptr;
		return nullptr;
	}
	/* A copy, so that the record stays while other CPUs are looked at. */
	if ((unsigned int)size > iter->temp_size)
		size = (int)iter->temp_size;
	memcpy(iter->temp, ent, size);
	iter->ent = (struct trace_entry *)iter->temp;
	iter->ent_size = size;
	iter->idx++;
	// ent pointed into the ring buffer up to here, so the advance has to come after the copy.
	if (iter->buffer_iter && iter->buffer_iter[iter->cpu])
		ring_buffer_iter_advance(iter->buffer_iter[iter->cpu]);
	return iter->ent;
}

/* A look at the record after the current one. The current record is
 * already a copy in temp, which the look does not touch; only its size
 * needs keeping. */
struct trace_entry *trace_find_next_entry(struct trace_iterator *iter, int *ent_cpu, u64 *ent_ts)
{
	int size = iter->ent_size;
	struct trace_entry *next = __find_next_entry(iter, ent_cpu, nullptr, ent_ts);
	iter->ent_size = size;
	return next;
}

// Removes the next record of iter->cpu, which is the one trace_find_next_entry_inc has just handed
// out. tracing_read_pipe holds the access lock across both calls, else another reader could take
// that record in between.
void trace_consume(struct trace_iterator *iter)
{
	ring_buffer_consume(iter->array_buffer->buffer, iter->cpu, &iter->ts, &iter->lost_events);
}

/* Records whose type no printer knows are shown by number; no trace
 * event here dereferences strings of its records. */
bool ignore_event(struct trace_iterator *iter)
{
	if (ftrace_find_event(iter->ent->type))
		return false;
	trace_seq_printf(&iter->seq, "EVENT ID %d NOT FOUND?\n", iter->ent->type);
	return true;
}

// Gives the offset of str within cmd: "bar" in "p:foo bar" gives 6. A result of 0 stands both for
// a match at the start and for no match.
unsigned int err_pos(char *cmd, const char *str)
{
	if (WARN_ON(!strlen(cmd)))
		return 0;
	char *found = strstr(cmd, str);
	return found ? (unsigned int)(found - cmd) : 0;
}

// An iterating reader is asked through its iterators, which reach their end while the buffer still
// holds the records. A consuming reader is asked through the buffer itself.
int trace_empty(struct trace_iterator *iter)
{
	unsigned int cpu;
	for_each_cpu(cpu, tracing_buffer_mask) {
		if (!iter_cpu_selected(iter, cpu))
			continue;
		if (iter->buffer_iter) {
			if (iter->buffer_iter[cpu] && !ring_buffer_iter_empty(iter->buffer_iter[cpu]))
				return 0;
		} else if (!ring_buffer_empty_cpu(iter->array_buffer->buffer, cpu)) {
			return 0;
		}
	}
	return 1;
}

// Appends one record's text to iter->seq, trying in turn the tracer's own print_line, the field by
// field form and the general formatter. A tracer returns TRACE_TYPE_UNHANDLED to pass the record
// on. TRACE_TYPE_PARTIAL_LINE tells the caller that the text did not fit.
enum print_line_t print_trace_line(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	// In the latency format the stamp of the following record has to be in place before a
	// print_line hook runs. If there is none, next_ts falls back to ts, so the difference between
	// the two is 0.
	if (iter->iter_flags & TRACE_FILE_LAT_FMT)
		iter->next_ts = trace_find_next_entry(iter, nullptr, &iter->next_ts) ? iter->next_ts : iter->ts;
	if (iter->lost_events) {
		if (iter->lost_events == (unsigned long)-1)
			trace_seq_printf(s, "CPU:%d [LOST EVENTS]\n", iter->cpu);
		else
			trace_seq_printf(s, "CPU:%d [LOST %lu EVENTS]\n", iter->cpu, iter->lost_events);
		if (trace_seq_has_overflowed(s))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	if (iter->trace && iter->trace->print_line) {
		enum print_line_t ret = iter->trace->print_line(iter);
		if (ret != TRACE_TYPE_UNHANDLED)
			return ret;
	}
	/* "fields": the record field by field, after the usual columns. */
	unsigned int flags = iter->tr->trace_flags;
	// Raw, hex and binary output take precedence over the field form, and a record of unknown type
	// falls through to print_trace_fmt_line.
	if ((flags & TRACE_ITER_FIELDS) && !(flags & (TRACE_ITER_RAW | TRACE_ITER_HEX | TRACE_ITER_BIN))) {
		struct trace_event *event = ftrace_find_event(iter->ent->type);
		if (event)
			return trace_print_context_columns(iter) ? print_event_fields(iter, event) : TRACE_TYPE_PARTIAL_LINE;
	}
	return print_trace_fmt_line(iter);
}

// entries counts what the buffer holds and total adds what was overwritten: 100 records held and
// 20 overrun on a CPU add 100 and 120. If 30 of the 100 were skipped for the start time, both grow
// by 70, since the overwritten ones are older still and lie before the start as well.
void get_total_entries(struct array_buffer *buf, unsigned long *total, unsigned long *entries)
{
	*total = *entries = 0;
	unsigned int cpu;
	for_each_cpu(cpu, tracing_buffer_mask) {
		unsigned long count = ring_buffer_entries_cpu(buf->buffer, cpu);
		unsigned long skipped = buf->data[cpu].skipped_entries;
		/* Records before the start time are neither shown nor written. */
		if (skipped) {
			count -= skipped;
			*total += count;
		} else {
			*total += count + ring_buffer_overrun_cpu(buf->buffer, cpu);
		}
		*entries += count;
	}
}

unsigned long trace_total_entries(struct trace_array *tr)
{
	unsigned long n = 0;
	unsigned int cpu;
	for_each_cpu(cpu, tracing_buffer_mask)
		n += ring_buffer_entries_cpu(tr->array_buffer.buffer, cpu) - tr->array_buffer.data[cpu].skipped_entries;
	return n;
}

void trace_default_header(struct seq_file *m)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;
	struct trace_array *tr = iter->tr;
	struct array_buffer *buf = iter->array_buffer;
	if (!(tr->trace_flags & TRACE_ITER_CONTEXT_INFO) || (tr->trace_flags & TRACE_ITER_VERBOSE))
		return;
	unsigned long entries, total;
	get_total_entries(buf, &total, &entries);
	print_event_info(buf, m, entries, total);
	print_func_help_header(m, tr->trace_flags);
}

} // extern "C"

/* "trace" and "snapshot": a sequence file whose position 0 is the header
 * and position k the k-th record. */

static void *s_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;
	(*pos)++;
	// At the end iter->ent is null and iter->pos keeps the last record's position, while *pos has
	// already moved on, as seq_file expects of a next callback.
	if (!trace_find_next_entry_inc(iter))
		return nullptr;
	iter->pos = *pos;
	return iter;
}

// A read that picks up where the last one stopped finds *pos equal to iter->pos and goes on with
// the record already in iter->ent. A smaller position rewinds the iterators and replays, a larger
// one steps forward. Going from 5 back to 3 resets to 0 and calls s_next three times.
static void *s_start(struct seq_file *m, loff_t *pos)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;
	if (*pos == iter->pos && (*pos == 0 || iter->ent))
		return iter;
	if (*pos == 0 || *pos < iter->pos) {
		unsigned int cpu;
		for_each_cpu(cpu, tracing_buffer_mask)
			if (iter_cpu_selected(iter, cpu))
				tracing_iter_reset(iter, cpu);
		iter->ent = nullptr;
		iter->idx = -1;
		iter->pos = 0;
		iter->leftover = 0;
		if (*pos == 0)
			return iter;
	}
	loff_t l = iter->pos;
	void *p = iter;
	while (p && l < *pos)
		p = s_next(m, p, &l);
	return p;
}

static void s_stop(struct seq_file *m, void *p) {}

/* Reader flags beside the shared ones: the "snapshot" file, and a
 * reader that stopped recording at open ("pause-on-trace"). */
#define TRACE_FILE_SNAPSHOT 8
// Has to stay clear of the shared TRACE_FILE_ flags, which live in the same word. tracing_release
// tests it, so that recording is restarted only by a reader that stopped it.
#define TRACE_FILE_PAUSED 16

// True means that the help text has taken the place of the header. That happens for the snapshot
// file while the spare buffer has no records for the selected CPUs. The commands differ because a
// per-CPU file can clear its part but neither allocate nor free.
static bool snapshot_empty_help(struct seq_file *m, struct trace_iterator *iter)
{
	if (!(iter->iter_flags & TRACE_FILE_SNAPSHOT) || !trace_empty(iter))
		return false;
	if (iter->tr->allocated_snapshot)
		seq_puts(m, "#\n# * Snapshot is allocated *\n#\n");
	else
		seq_puts(m, "#\n# * Snapshot is freed *\n#\n");
	seq_puts(m, "# Snapshot commands:\n");
	if (iter->cpu_file == RING_BUFFER_ALL_CPUS)
		seq_puts(m, "# echo 0 > snapshot : Clears and frees snapshot buffer\n"
			    "# echo 1 > snapshot : Allocates snapshot buffer, if not already allocated.\n"
			    "#                      Takes a snapshot of the main buffer.\n"
			    "# echo 2 > snapshot : Clears snapshot buffer (but does not allocate or free)\n"
			    "#                      (Doesn't have to be '2' works with any number that\n"
			    "#                       is not a '0' or '1')\n");
	else
		seq_puts(m, "# echo 0 > snapshot : Invalid for per_cpu snapshot file.\n"
			    "# echo 1 > snapshot : Not supported with this kernel.\n"
			    "#                     Must use main snapshot file to allocate.\n"
			    "# echo 2 > snapshot : Clears this cpu's snapshot buffer (but does not allocate)\n"
			    "#                      (Doesn't have to be '2' works with any number that\n"
			    "#                       is not a '0' or '1')\n");
	return true;
}


// A null iter->ent, as at position 0, selects the header; otherwise one record is shown. The text
// is built in iter->seq first, and a nonzero leftover means it did not fit the seq_file buffer and
// waits there to be offered again without formatting the record a second time.
static int s_show(struct seq_file *m, void *v)
{
	struct trace_iterator *iter = (struct trace_iterator *)v;
	if (!iter->ent) {
		if (snapshot_empty_help(m, iter))
			return 0;
		seq_printf(m, "# tracer: %s\n", iter->trace->name);
		seq_puts(m, "#\n");
		if (iter->trace->print_header)
			iter->trace->print_header(m);
		else
			trace_default_header(m);
		return 0;
	}
	if (iter->leftover) {
		/* The sequence file grew its buffer: show the same text again. */
		iter->leftover = trace_print_seq(m, &iter->seq);
		return 0;
	}
	enum print_line_t ret = print_trace_line(iter);
	if (ret == TRACE_TYPE_PARTIAL_LINE) {
		// full has to be cleared first, or the note would be refused as well. The part of the line
		// that did fit stays in front of it.
		iter->seq.full = 0;
		trace_seq_puts(&iter->seq, "[LINE TOO BIG]\n");
	}
	iter->leftover = trace_print_seq(m, &iter->seq);
	return 0;
}

static const struct seq_operations tracer_seq_ops = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

// Sets up an iterating reader on the live or the spare buffer. Reading the current tracer and
// raising trace_ref happen in one stretch under trace_types_lock. The caller has taken the
// reference on the trace array and drops it if this fails.
static int __tracing_open(struct inode *inode, struct file *file, bool snapshot)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	struct trace_iterator *iter =
		(struct trace_iterator *)__seq_open_private(file, &tracer_seq_ops, sizeof(struct trace_iterator));
	if (!iter)
		return -ENOMEM;
	mutex_lock(&trace_types_lock);
	/* A tracer that keeps its worst case there shows the spare buffer. */
	iter->array_buffer = snapshot || tr->current_trace->print_max ? &tr->max_buffer : &tr->array_buffer;
	int ret = trace_iterator_init(iter, tr, tracing_get_cpu(inode), false);
	if (!ret) {
		if (snapshot)
			iter->iter_flags |= TRACE_FILE_SNAPSHOT;
		if (iter->trace->open)
			iter->trace->open(iter);
		// Recording stays off for the life of this reader, and tracing_release starts it again on
		// seeing the flag. The snapshot file is left out of this.
		if (!snapshot && (tr->trace_flags & TRACE_ITER_PAUSE_ON_TRACE)) {
			tracing_stop_tr(tr);
			iter->iter_flags |= TRACE_FILE_PAUSED;
		}
		tr->trace_ref++;
	}
	mutex_unlock(&trace_types_lock);
	if (ret) {
		// The order matters: seq_release_private frees iter itself, so what hangs on it has to go
		// first.
		trace_iterator_fini(iter);
		seq_release_private(inode, file);
	}
	return ret;
}

// Serves both trace and snapshot. A write-only open made no iterator and raised no trace_ref, so
// just the array reference is dropped. Otherwise the tracer's close hook runs while iter is still
// intact, and the seq_file, which owns iter, goes last.
static int tracing_release(struct inode *inode, struct file *file)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	if (!(file->f_mode & FM_READ)) {
		trace_array_put(tr);
		return 0;
	}
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;
	mutex_lock(&trace_types_lock);
	if (iter->trace && iter->trace->close)
		iter->trace->close(iter);
	if (iter->iter_flags & TRACE_FILE_PAUSED)
		tracing_start_tr(tr);
	tr->trace_ref--;
	mutex_unlock(&trace_types_lock);
	trace_iterator_fini(iter);
	trace_array_put(tr);
	return seq_release_private(inode, file);
}

static void tracing_reset_cpu(struct array_buffer *buf, int cpu)
{
	if (cpu == RING_BUFFER_ALL_CPUS) {
		tracing_reset_online_cpus(buf);
		return;
	}
	ring_buffer_record_disable(buf->buffer);
	ring_buffer_reset_cpu(buf->buffer, cpu);
	ring_buffer_record_enable(buf->buffer);
}

// Truncation comes before the reader is set up, so an open for reading and writing with O_TRUNC
// starts on the emptied buffer. A write-only open makes no reader and its writes are dropped by
// the stub, so "echo > trace" clears through the open alone.
static int tracing_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = tracing_check_open_get_tr(tr);
	if (ret)
		return ret;
	/* Opening for write with truncation clears the buffer. */
	if ((file->f_mode & FM_WRITE) && (file->f_flags & O_TRUNC))
		tracing_reset_cpu(&tr->array_buffer, tracing_get_cpu(inode));
	if (file->f_mode & FM_READ) {
		ret = __tracing_open(inode, file, false);
		if (ret)
			trace_array_put(tr);
	}
	return ret;
}

// Claims the whole count as written, so that a shell redirect into the file neither fails nor
// retries. The effect of such files comes from opening or closing them.
static ssize_t tracing_write_stub(struct file *filp, const char __user *ubuf, size_t count, loff_t *ppos)
{
	return (ssize_t)count;
}

static const struct file_operations tracing_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = tracing_write_stub,
	.open = tracing_open,
	.release = tracing_release,
};

/* Readers of one CPU's buffer run beside those of other CPUs; a reader
 * of every CPU excludes them all, so text and raw readers of one CPU never
 * take events out from under each other in the middle of a read. */
static DECLARE_RWSEM(all_cpu_access_lock);
static struct mutex cpu_access_lock[NR_CPUS];

extern "C" void trace_access_lock_init(void)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		mutex_init(&cpu_access_lock[cpu]);
}

// A reader of one CPU shares the rwsem and then owns that CPU's mutex; a reader of the whole
// buffer takes the rwsem exclusively and needs no mutex. Readers of CPU 0 and CPU 1 thus run
// together, while two of CPU 0 take turns. trace_access_unlock has to get the same cpu value and
// releases in the opposite order.
static void trace_access_lock(int cpu)
{
	if (cpu == RING_BUFFER_ALL_CPUS) {
		down_write(&all_cpu_access_lock);
		return;
	}
	down_read(&all_cpu_access_lock);
	mutex_lock(&cpu_access_lock[cpu]);
}

static void trace_access_unlock(int cpu)
{
	if (cpu == RING_BUFFER_ALL_CPUS) {
		up_write(&all_cpu_access_lock);
		return;
	}
	mutex_unlock(&cpu_access_lock[cpu]);
	up_read(&all_cpu_access_lock);
}

/* "trace_pipe": consuming reads; one reader per CPU. */

static int tracing_open_pipe(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = tracing_check_open_get_tr(tr);
	if (ret)
		return ret;
	int cpu = tracing_get_cpu(inode);
	mutex_lock(&trace_types_lock);
	// The mask has a bit set for each CPU with a pipe reader. A reader of the whole buffer needs
	// the mask empty and then fills it; a per-CPU reader needs its own bit clear. With CPU 2 open,
	// CPU 3 can still be opened, but the top-level trace_pipe gives -EBUSY.
	if (cpu == RING_BUFFER_ALL_CPUS ? !cpumask_empty(tr->pipe_cpumask)
					: cpumask_test_cpu(cpu, tr->pipe_cpumask)) {
		ret = -EBUSY;
		goto fail_unlock;
	}
	{
		struct trace_iterator *iter = (struct trace_iterator *)kvzalloc(sizeof(*iter), GFP_KERNEL);
		if (!iter) {
			ret = -ENOMEM;
			goto fail_unlock;
		}
		ret = trace_iterator_init(iter, tr, cpu, true);
		if (ret) {
			trace_iterator_fini(iter);
			kvfree(iter);
			goto fail_unlock;
		}
		// The mask is claimed only after the last step that can fail, so the error paths need not
		// give it back.
		if (cpu == RING_BUFFER_ALL_CPUS)
			cpumask_setall(tr->pipe_cpumask);
		else
			cpumask_set_cpu(cpu, tr->pipe_cpumask);
		if (iter->trace->pipe_open)
			iter->trace->pipe_open(iter);
		// pos serves as a mark here: 0 until the first batch is read, then -1. tracing_wait_pipe
		// uses it to tell whether the reader has had anything yet.
		iter->pos = 0;
		filp->private_data = iter;
		nonseekable_open(inode, filp);
		tr->trace_ref++;
	}
	mutex_unlock(&trace_types_lock);
	return 0;
fail_unlock:
	mutex_unlock(&trace_types_lock);
	trace_array_put(tr);
	return ret;
}

// Gives back what tracing_open_pipe claimed, so cpu has to be the value used at the open.
// tracing_release_pipe calls it under trace_types_lock, which also covers the claim. A warning
// means that open and close did not match.
extern "C" void close_pipe_on_cpu(struct trace_array *tr, int cpu)
{
	if (cpu == RING_BUFFER_ALL_CPUS) {
		WARN_ON(!cpumask_full(tr->pipe_cpumask));
		cpumask_clear(tr->pipe_cpumask);
	} else {
		WARN_ON(!cpumask_test_cpu(cpu, tr->pipe_cpumask));
		cpumask_clear_cpu(cpu, tr->pipe_cpumask);
	}
}

static int tracing_release_pipe(struct inode *inode, struct file *file)
{
	struct trace_iterator *iter = (struct trace_iterator *)file->private_data;
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	mutex_lock(&trace_types_lock);
	tr->trace_ref--;
	if (iter->trace->pipe_close)
		iter->trace->pipe_close(iter);
	close_pipe_on_cpu(tr, iter->cpu_file);
	mutex_unlock(&trace_types_lock);
	trace_iterator_fini(iter);
	kvfree(iter);
	trace_array_put(tr);
	return 0;
}

/* Caller holds iter->mutex; returns 1 to go on, 0 at the end, or an
 * error. */
static int tracing_wait_pipe(struct file *filp)
{
	struct trace_iterator *iter = (struct trace_iterator *)filp->private_data;
	while (trace_empty(iter)) {
		if (filp->f_flags & O_NONBLOCK)
			return -EAGAIN;
		/* A reader that has read something ends when recording is off. */
		if (!tracer_tracing_is_on(iter->tr) && iter->pos)
			return 1;
		// The mutex is dropped for the sleep, so that others using the same open file are not held
		// up behind it. The buffer can change hands meanwhile, which is why trace_empty is asked
		// again afterwards. A nonzero result of the wait goes to the reader.
		mutex_unlock(&iter->mutex);
		int ret = ring_buffer_wait(iter->array_buffer->buffer, iter->cpu_file, 0, nullptr, nullptr);
		mutex_lock(&iter->mutex);
		if (ret)
			return ret;
	}
	return 1;
}

// Serves text left from the last read first; -EBUSY from trace_seq_to_user means there is none.
// Otherwise it waits for records, formats and consumes them until the request is filled, and
// copies the text out. What the user's buffer could not take stays in iter->seq for the next read,
// so the text of consumed records is not lost.
static ssize_t tracing_read_pipe(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_iterator *iter = (struct trace_iterator *)filp->private_data;
	ssize_t sret;

	mutex_lock(&iter->mutex);
	sret = trace_seq_to_user(&iter->seq, ubuf, (int)cnt);
	if (sret != -EBUSY)
		goto out;
	trace_seq_init(&iter->seq);
	// A tracer with a read hook can supply the data itself. A result of 0 means it supplied
	// nothing and the normal path goes on.
	if (iter->trace->read) {
		sret = iter->trace->read(iter, filp, ubuf, cnt, ppos);
		if (sret)
			goto out;
	}
waitagain:
	sret = tracing_wait_pipe(filp);
	if (sret <= 0)
		goto out;
	// The wait also ends with 1 on an empty buffer when recording is off and something was read
	// before. That is the end of file.
	if (trace_empty(iter)) {
		sret = 0;
		goto out;
	}
	if (cnt >= TRACE_SEQ_BUFFER_SIZE - 1)
		cnt = TRACE_SEQ_BUFFER_SIZE - 1;
	trace_seq_init(&iter->seq);
	iter->pos = -1;
	trace_access_lock(iter->cpu_file);
	while (trace_find_next_entry_inc(iter)) {
		int save_len = trace_seq_used(&iter->seq);
		enum print_line_t ret = print_trace_line(iter);
		if (ret == TRACE_TYPE_PARTIAL_LINE) {
			// A record too big even for an empty buffer would come up again on each read, so a
			// note takes its place and it is consumed.
			if (save_len == 0) {
				iter->seq.full = 0;
				trace_seq_puts(&iter->seq, "[LINE TOO BIG]\n");
				trace_consume(iter);
				break;
			}
			// Cuts off the half-written line and leaves the record unconsumed, so that a later
			// read prints it whole into an empty buffer.
			iter->seq.seq.len = save_len;
			iter->seq.full = 0;
			break;
		}
		if (ret != TRACE_TYPE_NO_CONSUME)
			trace_consume(iter);
		if ((size_t)trace_seq_used(&iter->seq) >= cnt)
			break;
	}
	trace_access_unlock(iter->cpu_file);
	sret = trace_seq_to_user(&iter->seq, ubuf, (int)cnt);
	if (iter->seq.readpos >= (size_t)trace_seq_used(&iter->seq))
		trace_seq_init(&iter->seq);
	// Records were consumed but gave no text. Waiting for more is needed because a return of 0
	// would look like the end of file.
	if (sret == -EBUSY)
		goto waitagain;
out:
	mutex_unlock(&iter->mutex);
	return sret;
}

static const struct file_operations tracing_pipe_fops = {
	.read = tracing_read_pipe,
	.open = tracing_open_pipe,
	.release = tracing_release_pipe,
};

/* Small files. */

static ssize_t read_text(char __user *ubuf, size_t cnt, loff_t *ppos, const char *fmt, ...) __printf(4, 5);
// Formats the whole text on each read and lets simple_read_from_buffer cut out the part at *ppos,
// so a read after the end gets 0 bytes. Text beyond 127 characters is cut; vscnprintf returns the
// length really stored, so r stays within buf.
static ssize_t read_text(char __user *ubuf, size_t cnt, loff_t *ppos, const char *fmt, ...)
{
	char buf[128];
	va_list ap;
	va_start(ap, fmt);
	int r = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, r);
}

/* A short text written to a control file, NUL-terminated; -EINVAL when
 * it does not fit. */
static int copy_user_text(char *buf, size_t size, const char __user *ubuf, size_t cnt)
{
	// A 64-byte buffer takes at most 63 bytes, since one has to remain for the NUL. The memset
	// supplies that NUL, as copy_from_user adds none.
	if (cnt >= size)
		return -EINVAL;
	memset(buf, 0, size);
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	return 0;
}

// Valid for files opened through tracing_open_generic_tr, which puts the trace array itself into
// private_data. The seq_file and option files keep something else there.
static struct trace_array *file_tr(struct file *filp) { return (struct trace_array *)filp->private_data; }

static ssize_t rb_simple_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return read_text(ubuf, cnt, ppos, "%d\n", tracer_tracing_is_on(file_tr(filp)) ? 1 : 0);
}

// Turns recording on or off, with a nonzero number counting as on. The tracer's start or stop hook
// runs only on a real change, so writing 1 twice starts it once. The buffer is switched before the
// hook is called.
static ssize_t rb_simple_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	if (tr->array_buffer.buffer) {
		mutex_lock(&trace_types_lock);
		if (!!val != !!tracer_tracing_is_on(tr)) {
			if (val) {
				tracer_tracing_on(tr);
				if (tr->current_trace->start)
					tr->current_trace->start(tr);
			} else {
				tracer_tracing_off(tr);
				if (tr->current_trace->stop)
					tr->current_trace->stop(tr);
			}
		}
		mutex_unlock(&trace_types_lock);
	}
	(*ppos)++;
	return (ssize_t)cnt;
}

static const struct file_operations rb_simple_fops = {
	.llseek = default_llseek,
	.read = rb_simple_read,
	.write = rb_simple_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

/* "buffer_size_kb": one file per instance and one per CPU. */
static ssize_t tracing_entries_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct inode *inode = file_inode(filp);
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int cpu = tracing_get_cpu(inode);
	char buf[64];
	int r;

	mutex_lock(&trace_types_lock);
	if (cpu == RING_BUFFER_ALL_CPUS) {
		// A size of 0 doubles as "no CPU seen yet". CPUs of different sizes give X, as one number
		// cannot describe them. entries is in bytes and shown in kilobytes: 1441792 prints as
		// 1408.
		unsigned long size = 0;
		bool same = true;
		unsigned int c;
		for_each_cpu(c, tracing_buffer_mask) {
			unsigned long e = tr->array_buffer.data[c].entries;
			if (size && size != e) {
				same = false;
				break;
			}
			size = e;
		}
		if (!same)
			r = scnprintf(buf, sizeof(buf), "X\n");
		else if (!tr->ring_buffer_expanded)
			r = scnprintf(buf, sizeof(buf), "%lu (expanded: %lu)\n", size >> 10, trace_buf_size >> 10);
		else
			r = scnprintf(buf, sizeof(buf), "%lu\n", size >> 10);
	} else {
		r = scnprintf(buf, sizeof(buf), "%lu\n", tr->array_buffer.data[cpu].entries >> 10);
	}
	mutex_unlock(&trace_types_lock);
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, r);
}

static ssize_t tracing_entries_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct inode *inode = file_inode(filp);
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	if (!val)
		return -EINVAL;
	// The written number is in kilobytes, so 1408 asks for 1441792 bytes. For a per-CPU file just
	// that CPU is resized.
	ret = tracing_resize_ring_buffer(tr, val << 10, tracing_get_cpu(inode));
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static const struct file_operations tracing_entries_fops = {
	.llseek = default_llseek,
	.read = tracing_entries_read,
	.write = tracing_entries_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

static ssize_t tracing_total_entries_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	unsigned long size = 0, expanded = 0;
	unsigned int cpu;
	mutex_lock(&trace_types_lock);
	for_each_cpu(cpu, tracing_buffer_mask) {
		size += tr->array_buffer.data[cpu].entries >> 10;
		expanded += trace_buf_size >> 10;
	}
	bool is_expanded = tr->ring_buffer_expanded;
	mutex_unlock(&trace_types_lock);
	if (is_expanded)
		return read_text(ubuf, cnt, ppos, "%lu\n", size);
	return read_text(ubuf, cnt, ppos, "%lu (expanded: %lu)\n", size, expanded);
}

static const struct file_operations tracing_total_entries_fops = {
	.llseek = default_llseek,
	.read = tracing_total_entries_read,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

// The work is done when the file is closed, not when it is written, so it also happens when the
// process holding the file exits. If the option asks for it, recording is stopped before the
// buffer is shrunk to size 0.
static int tracing_free_buffer_release(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	if (tr->trace_flags & TRACE_ITER_STOP_ON_FREE)
		tracer_tracing_off(tr);
	tracing_resize_ring_buffer(tr, 0, RING_BUFFER_ALL_CPUS);
	trace_array_put(tr);
	return 0;
}

static const struct file_operations tracing_free_buffer_fops = {
	.write = tracing_write_stub,
	.open = tracing_open_generic_tr,
	.release = tracing_free_buffer_release,
};

/* "trace_marker" and "trace_marker_raw". */
static ssize_t tracing_mark_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos)
{
	struct trace_array *tr = file_tr(filp);
	static const char faulted[] = "<faulted>";
	const int faulted_len = (int)sizeof(faulted) - 1;

	if (tracing_disabled || !(tr->trace_flags & TRACE_ITER_MARKERS) || (ssize_t)cnt < 0)
		return -EINVAL;
	if (cnt > TRACE_MARKER_MAX_SIZE)
		cnt = TRACE_MARKER_MAX_SIZE;
	// Room is kept for the text or the fault note, whichever is longer, plus 2 bytes for an added
	// newline and the NUL. A 3-byte write thus reserves 9 + 2 bytes behind the header, because
	// whether the copy faults is known only after the reservation.
	size_t size = sizeof(struct print_entry) + (cnt < (size_t)faulted_len ? faulted_len : cnt) + 2;
	struct trace_buffer *buffer = tr->array_buffer.buffer;
	unsigned int trace_ctx = tracing_gen_ctx();
	struct ring_buffer_event *event = trace_buffer_lock_reserve(buffer, TRACE_PRINT, size, trace_ctx);
	// A text too long for one record is cut to the largest that fits and tried once more. The
	// return value then tells the writer how much was taken.
	if (!event && size > BUF_MAX_DATA_SIZE) {
		cnt = BUF_MAX_DATA_SIZE - sizeof(struct print_entry) - 2;
		size = sizeof(struct print_entry) + cnt + 2;
		event = trace_buffer_lock_reserve(buffer, TRACE_PRINT, size, trace_ctx);
	}
	if (!event)
		return -EBADF;
	struct print_entry *entry = (struct print_entry *)ring_buffer_event_data(event);
	entry->ip = _THIS_IP_;
	ssize_t written = (ssize_t)cnt;
	// The copy runs between reserve and commit, where it must not sleep on a page fault; the
	// nofault variant fails instead. The record is then committed with the note in it, and the
	// writer gets -EFAULT.
	if (copy_from_user_nofault(entry->buf, ubuf, cnt)) {
		memcpy(entry->buf, faulted, faulted_len);
		cnt = faulted_len;
		written = -EFAULT;
	}
	// The stored text is made to end in a newline and a NUL: "hi" gets both, while text that
	// already ends in a newline gets just the NUL. cnt is tested for 0 first, so that the byte
	// before buf is not read.
	if (!cnt || entry->buf[cnt - 1] != '\n') {
		entry->buf[cnt] = '\n';
		entry->buf[cnt + 1] = '\0';
	} else {
		entry->buf[cnt] = '\0';
	}
	// Has to come before the commit, after which readers can take the record and writers can
	// overwrite it.
	ftrace_exports(event, TRACE_EXPORT_MARKER);
	trace_buffer_unlock_commit_nostack(buffer, event);
	return written;
}

static ssize_t tracing_mark_raw_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos)
{
	struct trace_array *tr = file_tr(filp);
	static const char faulted[] = "<faulted>";

	if (tracing_disabled || !(tr->trace_flags & TRACE_ITER_MARKERS) || cnt < sizeof(unsigned int))
		return -EINVAL;
	// The record has room for the id and the fault note even when the data is shorter: a 5-byte
	// write still reserves 4 + 10 bytes behind the header. Data too long for one record is refused
	// whole, where tracing_mark_write cuts the text.
	size_t size = sizeof(struct trace_entry) + cnt;
	if (size < sizeof(struct trace_entry) + sizeof(unsigned int) + sizeof(faulted))
		size = sizeof(struct trace_entry) + sizeof(unsigned int) + sizeof(faulted);
	if (size > BUF_MAX_DATA_SIZE)
		return -EINVAL;
	struct trace_buffer *buffer = tr->array_buffer.buffer;
	struct ring_buffer_event *event = trace_buffer_lock_reserve(buffer, TRACE_RAW_DATA, size, tracing_gen_ctx());
	if (!event)
		return -EBADF;
	struct raw_data_entry *entry = (struct raw_data_entry *)ring_buffer_event_data(event);
	ssize_t written = (ssize_t)cnt;
	// One copy fills the id and runs on into buf, so the user's data has to begin with the 4-byte
	// id. That is why shorter writes are refused above.
	if (copy_from_user_nofault(&entry->id, ubuf, cnt)) {
		entry->id = 0xFFFFFFFFu;
		memcpy(entry->buf, faulted, sizeof(faulted));
		written = -EFAULT;
	}
	trace_buffer_unlock_commit_nostack(buffer, event);
	return written;
}

static int tracing_mark_open(struct inode *inode, struct file *filp)
{
	stream_open(inode, filp);
	return tracing_open_generic_tr(inode, filp);
}

static const struct file_operations tracing_mark_fops = {
	.write = tracing_mark_write,
	.open = tracing_mark_open,
	.release = tracing_release_generic_tr,
};

static const struct file_operations tracing_mark_raw_fops = {
	.write = tracing_mark_raw_write,
	.open = tracing_mark_open,
	.release = tracing_release_generic_tr,
};

/* "current_tracer" and "available_tracers". */
static ssize_t tracing_set_trace_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	mutex_lock(&trace_types_lock);
	const char *name = tr->current_trace->name;
	mutex_unlock(&trace_types_lock);
	return read_text(ubuf, cnt, ppos, "%s\n", name);
}

static ssize_t tracing_set_trace_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[100];
	// A longer name is cut to 99 bytes and not refused, so the size check in copy_user_text cannot
	// trip here. strim then drops the newline that echo adds.
	if (cnt > sizeof(buf) - 1)
		cnt = sizeof(buf) - 1;
	int ret = copy_user_text(buf, sizeof(buf), ubuf, cnt);
	if (ret)
		return ret;
	ret = tracing_set_tracer(file_tr(filp), strim(buf));
	if (ret)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static const struct file_operations set_tracer_fops = {
	.llseek = default_llseek,
	.read = tracing_set_trace_read,
	.write = tracing_set_trace_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

static int show_traces_show(struct seq_file *m, void *v)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	mutex_lock(&trace_types_lock);
	bool first = true;
	for (struct tracer *t = trace_types; t; t = t->next) {
		if (!tracer_allowed(t, tr))
			continue;
		seq_printf(m, "%s%s", first ? "" : " ", t->name);
		first = false;
	}
	seq_putc(m, '\n');
	mutex_unlock(&trace_types_lock);
	return 0;
}

static int show_traces_open(struct inode *inode, struct file *file)
{
	return tracing_single_open_tr(inode, file, show_traces_show);
}

static const struct file_operations show_traces_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = show_traces_open,
	.release = tracing_single_release_tr,
};

/* "trace_options" and the "options" directory. */
static int tracing_trace_options_show(struct seq_file *m, void *v)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	mutex_lock(&trace_types_lock);
	// The index in trace_options is the bit number in trace_flags: entry 3 belongs to the mask 8.
	// A cleared flag is shown with "no" in front, and flags of the top level are left out for
	// other instances.
	for (int i = 0; trace_options[i]; i++) {
		if (tr != &global_trace && ((1U << i) & TOP_LEVEL_TRACE_FLAGS))
			continue;
		seq_printf(m, "%s%s\n", (tr->trace_flags & (1U << i)) ? "" : "no", trace_options[i]);
	}
	struct tracer_flags *tf = tr->current_trace->flags;
	if (tf && tf->opts)
		for (struct tracer_opt *o = tf->opts; o->name; o++)
			seq_printf(m, "%s%s\n", (tf->val & o->bit) ? "" : "no", o->name);
	mutex_unlock(&trace_types_lock);
	return 0;
}

static int tracing_trace_options_open(struct inode *inode, struct file *file)
{
	return tracing_single_open_tr(inode, file, tracing_trace_options_show);
}

static ssize_t tracing_trace_options_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	// The file is opened through single_open, so private_data is a seq_file and the trace array
	// sits one step further, in private_.
	struct seq_file *m = (struct seq_file *)filp->private_data;
	struct trace_array *tr = (struct trace_array *)m->private_;
	char buf[64];
	int ret = copy_user_text(buf, sizeof(buf), ubuf, cnt);
	if (ret)
		return ret;
	ret = trace_set_options(tr, buf);
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static const struct file_operations tracing_iter_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = tracing_trace_options_write,
	.open = tracing_trace_options_open,
	.release = tracing_single_release_tr,
};

/* A core option file's data is byte i of trace_flags_index, which holds
 * i: the bit, and the instance i bytes before it. */
static void get_tr_index(void *data, struct trace_array **ptr, unsigned int *pindex)
{
	*pindex = *(unsigned char *)data;
	*ptr = container_of((unsigned char *)data - *pindex, struct trace_array, trace_flags_index[0]);
}

static ssize_t trace_options_core_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr;
	unsigned int index;
	// For option 5 private_data points at trace_flags_index[5], which holds 5. Going back 5 bytes
	// gives the start of the array and container_of then the instance, so the one pointer carries
	// both.
	get_tr_index(filp->private_data, &tr, &index);
	return read_text(ubuf, cnt, ppos, "%s", (tr->trace_flags & (1U << index)) ? "1\n" : "0\n");
}

static ssize_t trace_options_core_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr;
	unsigned int index;
	get_tr_index(filp->private_data, &tr, &index);
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	if (val != 0 && val != 1)
		return -EINVAL;
	// event_mutex is the outer lock and trace_types_lock the inner one. Other code that needs both
	// has to keep this order, or the two can deadlock.
	mutex_lock(&event_mutex);
	mutex_lock(&trace_types_lock);
	ret = set_tracer_flag(tr, 1U << index, (int)val);
	mutex_unlock(&trace_types_lock);
	mutex_unlock(&event_mutex);
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static int tracing_open_options(struct inode *inode, struct file *filp)
{
	struct trace_array *tr;
	unsigned int index;
	get_tr_index(inode->i_private, &tr, &index);
	int ret = tracing_check_open_get_tr(tr);
	if (ret)
		return ret;
	filp->private_data = inode->i_private;
	return 0;
}

static int tracing_release_options(struct inode *inode, struct file *filp)
{
	struct trace_array *tr;
	unsigned int index;
	get_tr_index(inode->i_private, &tr, &index);
	trace_array_put(tr);
	return 0;
}

static const struct file_operations trace_options_core_fops = {
	.llseek = default_llseek,
	.read = trace_options_core_read,
	.write = trace_options_core_write,
	.open = tracing_open_options,
	.release = tracing_release_options,
};

// Asks the tracer first and changes the bit only if it agrees, so val does not claim an option the
// tracer refused. neg is inverted for the hook: neg 0 means set. trace_options_write calls this
// under trace_types_lock.
extern "C" int __set_tracer_option(struct trace_array *tr, struct tracer_flags *tracer_flags,
				   struct tracer_opt *opts, int neg)
{
	struct tracer *trace = tracer_flags->trace;
	int ret = trace->set_flag(tr, tracer_flags->val, opts->bit, !neg);
	if (ret)
		return ret;
	if (neg)
		tracer_flags->val &= ~opts->bit;
	else
		tracer_flags->val |= opts->bit;
	return 0;
}

static ssize_t trace_options_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_option_dentry *topt = (struct trace_option_dentry *)filp->private_data;
	return read_text(ubuf, cnt, ppos, "%s", (topt->flags->val & topt->opt->bit) ? "1\n" : "0\n");
}

static ssize_t trace_options_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_option_dentry *topt = (struct trace_option_dentry *)filp->private_data;
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	if (val != 0 && val != 1)
		return -EINVAL;
	if (!!(topt->flags->val & topt->opt->bit) != val) {
		mutex_lock(&trace_types_lock);
		ret = __set_tracer_option(topt->tr, topt->flags, topt->opt, !val);
		mutex_unlock(&trace_types_lock);
		if (ret)
			return ret;
	}
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static int tracing_open_options_topt(struct inode *inode, struct file *filp)
{
	struct trace_option_dentry *topt = (struct trace_option_dentry *)inode->i_private;
	int ret = tracing_check_open_get_tr(topt->tr);
	if (ret)
		return ret;
	filp->private_data = topt;
	return 0;
}

static int tracing_release_options_topt(struct inode *inode, struct file *filp)
{
	trace_array_put(((struct trace_option_dentry *)inode->i_private)->tr);
	return 0;
}

static const struct file_operations trace_options_fops = {
	.llseek = default_llseek,
	.read = trace_options_read,
	.write = trace_options_write,
	.open = tracing_open_options_topt,
	.release = tracing_release_options_topt,
};

// Creates the directory on first need and keeps it in tr->options, as the core flags and the
// tracers' own options both go there, in whichever order they come.
static struct dentry *trace_options_init_dentry(struct trace_array *tr)
{
	if (tr->options)
		return tr->options;
	struct dentry *d = tracefs_create_dir("options", tr->dir);
	if (IS_ERR(d)) {
		pr_warn("Could not create tracefs directory 'options'\n");
		return nullptr;
	}
	tr->options = d;
	return d;
}

// Makes one file per private option of a tracer. The files keep pointers into the topts array
// allocated here, so that array must not move or be freed while they exist. Just the outer
// tr->topts array is resized as tracers are added.
extern "C" void create_trace_option_files(struct trace_array *tr, struct tracer *tracer)
{
	if (!tracer->flags || !tracer->flags->opts || !tracer_allowed(tracer, tr))
		return;
	struct tracer_flags *flags = tracer->flags;
	// Two tracers sharing one flags object would ask for files of the same names, so the second is
	// turned away with a warning.
	for (int i = 0; i < tr->nr_topts; i++)
		if (WARN_ON_ONCE(tr->topts[i].tracer->flags == flags))
			return;
	int cnt = 0;
	while (flags->opts[cnt].name)
		cnt++;
	struct trace_option_dentry *topts =
		(struct trace_option_dentry *)kcalloc(cnt + 1, sizeof(*topts), GFP_KERNEL);
	if (!topts)
		return;
	// krealloc may move the outer array, which the files do not point into. If it fails the old
	// array stays valid and in place, so just the new inner one is freed.
	struct trace_options *tr_topts =
		(struct trace_options *)krealloc(tr->topts, sizeof(*tr->topts) * (tr->nr_topts + 1), GFP_KERNEL);
	if (!tr_topts) {
		kfree(topts);
		return;
	}
	tr->topts = tr_topts;
	tr->topts[tr->nr_topts].tracer = tracer;
	tr->topts[tr->nr_topts].topts = topts;
	// Counted before the files are made, so that destroy_trace_option_files frees topts even when
	// the directory cannot be created.
	tr->nr_topts++;
	struct dentry *t_options = trace_options_init_dentry(tr);
	if (!t_options)
		return;
	for (int i = 0; i < cnt; i++) {
		topts[i].opt = &flags->opts[i];
		topts[i].flags = flags;
		topts[i].tr = tr;
		topts[i].entry = trace_create_file(flags->opts[i].name, 0640, t_options, &topts[i], &trace_options_fops);
		if (!topts[i].entry)
			pr_err_once("ERROR: Failed to create trace option: %s", flags->opts[i].name);
	}
}

// The option files have to be out of use before this runs, since the records they point at are
// freed here.
extern "C" void destroy_trace_option_files(struct trace_array *tr)
{
	for (int i = 0; i < tr->nr_topts; i++)
		kfree(tr->topts[i].topts);
	kfree(tr->topts);
	tr->topts = nullptr;
	tr->nr_topts = 0;
}

static void create_trace_options_dir(struct trace_array *tr)
{
	struct dentry *t_options = trace_options_init_dentry(tr);
	if (!t_options)
		return;
	for (int i = 0; trace_options[i]; i++) {
		if (tr != &global_trace && ((1U << i) & TOP_LEVEL_TRACE_FLAGS))
			continue;
		trace_create_file(trace_options[i], 0640, t_options, &tr->trace_flags_index[i],
				  &trace_options_core_fops);
	}
}

/* "trace_clock": every clock on one line, the current one bracketed. */
static int tracing_clock_show(struct seq_file *m, void *v)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	for (int i = 0; i < TRACE_CLOCKS_NR; i++)
		seq_printf(m, "%s%s%s%s", i ? " " : "", i == tr->clock_id ? "[" : "", trace_clocks[i].name,
			   i == tr->clock_id ? "]" : "");
	seq_putc(m, '\n');
	return 0;
}

static int tracing_clock_open(struct inode *inode, struct file *file)
{
	return tracing_single_open_tr(inode, file, tracing_clock_show);
}

static ssize_t tracing_clock_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct seq_file *m = (struct seq_file *)filp->private_data;
	char buf[64];
	int ret = copy_user_text(buf, sizeof(buf), ubuf, cnt);
	if (ret)
		return ret;
	if (tracing_set_clock((struct trace_array *)m->private_, strim(buf)))
		return -EINVAL;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static const struct file_operations trace_clock_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = tracing_clock_write,
	.open = tracing_clock_open,
	.release = tracing_single_release_tr,
};

static ssize_t tracing_time_stamp_mode_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return read_text(ubuf, cnt, ppos, "[delta] absolute\n");
}

static const struct file_operations trace_time_stamp_mode_fops = {
	.llseek = default_llseek,
	.read = tracing_time_stamp_mode_read,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

/* "buffer_percent". */
static ssize_t buffer_percent_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return read_text(ubuf, cnt, ppos, "%d\n", file_tr(filp)->buffer_percent);
}

static ssize_t buffer_percent_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	// A percentage. The splice, poll and ioctl paths pass it to the ring buffer as the fill level
	// to wait for, so 50 lets a reader sleep until the buffer is half full.
	if (val > 100)
		return -EINVAL;
	file_tr(filp)->buffer_percent = (int)val;
	(*ppos)++;
	return (ssize_t)cnt;
}

static const struct file_operations buffer_percent_fops = {
	.llseek = default_llseek,
	.read = buffer_percent_read,
	.write = buffer_percent_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

/* "buffer_subbuf_size_kb": sub-buffers are one page here, so only sizes
 * that round to one page are accepted. */
static ssize_t buffer_subbuf_size_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return read_text(ubuf, cnt, ppos, "%zd\n", (ssize_t)(4096 >> 10));
}

static ssize_t buffer_subbuf_size_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	// Rounds the kilobytes up to pages and these to a power of two, whose exponent is order. 1 to
	// 4 give one page, m 0 and order 0; 8 gives two pages, m 1 and order 1; 12 gives three pages,
	// m 2 and order 2. m is tested because __builtin_clz(0) is undefined.
	unsigned long pages = (val * 1024 + 4095) / 4096;
	u32 m = (u32)(pages - 1);
	int order = m ? 32 - __builtin_clz(m) : 0;
	// Sizes beyond 128 pages are invalid, while those from 2 to 128 pages are merely unsupported:
	// 512 gives -EOPNOTSUPP and 513 gives -EINVAL.
	if (!val || order > 7)
		return -EINVAL;
	if (order != 0)
		return -EOPNOTSUPP;
	return (ssize_t)cnt;
}

static const struct file_operations buffer_subbuf_size_fops = {
	.llseek = default_llseek,
	.read = buffer_subbuf_size_read,
	.write = buffer_subbuf_size_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

/* "tracing_max_latency" and "tracing_thresh": nanoseconds, shown in
 * microseconds. */
static ssize_t tracing_nsecs_read(unsigned long *ptr, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	// The all-ones value is shown as -1 and not as a huge number of microseconds. Other values are
	// cut, not rounded: 1999 ns shows as 1.
	long v = *ptr == (unsigned long)-1 ? -1 : (long)(*ptr / 1000);
	return read_text(ubuf, cnt, ppos, "%ld\n", v);
}

// Takes microseconds and stores nanoseconds, so writing 25 stores 25000. If the text is not a
// number the old value stays.
static ssize_t tracing_nsecs_write(unsigned long *ptr, const char __user *ubuf, size_t cnt)
{
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	*ptr = val * 1000;
	return (ssize_t)cnt;
}

static ssize_t tracing_max_lat_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return tracing_nsecs_read(&file_tr(filp)->max_latency, ubuf, cnt, ppos);
}

static ssize_t tracing_max_lat_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return tracing_nsecs_write(&file_tr(filp)->max_latency, ubuf, cnt);
}

static const struct file_operations tracing_max_lat_fops = {
	.llseek = default_llseek,
	.read = tracing_max_lat_read,
	.write = tracing_max_lat_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

static ssize_t tracing_thresh_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return tracing_nsecs_read(&tracing_thresh, ubuf, cnt, ppos);
}

static ssize_t tracing_thresh_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	// The lock spans both the store and the tracer's update_thresh hook. If the hook fails its
	// error is returned, but the new threshold stays stored.
	mutex_lock(&trace_types_lock);
	ssize_t ret = tracing_nsecs_write(&tracing_thresh, ubuf, cnt);
	if (ret >= 0 && global_trace.current_trace->update_thresh) {
		int r = global_trace.current_trace->update_thresh(&global_trace);
		if (r < 0)
			ret = r;
	}
	mutex_unlock(&trace_types_lock);
	return ret;
}

static const struct file_operations tracing_thresh_fops = {
	.llseek = default_llseek,
	.read = tracing_thresh_read,
	.write = tracing_thresh_write,
	.open = tracing_open_generic,
};

/* "tracing_cpumask". */
static ssize_t tracing_cpumask_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[160];
	int len = scnprintf(buf, sizeof(buf), "%*pb\n", cpumask_pr_args(file_tr(filp)->tracing_cpumask));
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, len);
}

static const struct file_operations tracing_cpumask_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_cpumask_read,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

/* "snapshot". */
static int tracing_snapshot_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = tracing_check_open_get_tr(tr);
	if (ret)
		return ret;
	if (file->f_mode & FM_READ) {
		// A tracer with use_max_tr set needs the spare buffer for itself, so reading a snapshot is
		// refused while it is current. The reference goes back here, as no release follows a
		// failed open.
		if (tr->current_trace->use_max_tr) {
			trace_array_put(tr);
			return -EBUSY;
		}
		ret = __tracing_open(inode, file, true);
		if (ret)
			trace_array_put(tr);
	}
	return ret;
}

static ssize_t tracing_snapshot_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct inode *inode = file_inode(filp);
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int cpu = tracing_get_cpu(inode);
	unsigned long val;

	int ret = tracing_update_buffers(tr);
	if (ret < 0)
		return ret;
	ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	mutex_lock(&trace_types_lock);
	if (tr->current_trace->use_max_tr) {
		ret = -EBUSY;
		goto out;
	}
	// ret is 0 on entry, left by the successful parse, so a case that does not set it counts as
	// success. That includes a clear when no spare buffer is allocated.
	switch (val) {
	case 0:
		if (cpu != RING_BUFFER_ALL_CPUS) {
			ret = -EINVAL;
			break;
		}
		free_snapshot(tr);
		break;
	case 1:
		if (cpu != RING_BUFFER_ALL_CPUS) {
			ret = -EINVAL;
			break;
		}
		// A spare buffer that exists already is first brought to the size of the main one, with
		// the size of CPU 0 standing for the others.
		if (tr->allocated_snapshot)
			ring_buffer_resize(tr->max_buffer.buffer, tr->array_buffer.data[0].entries, RING_BUFFER_ALL_CPUS);
		// Arming can fail, and then no snapshot is taken. A successful arming is undone right
		// after the snapshot, so this write leaves nothing armed behind.
		ret = tracing_arm_snapshot_locked(tr);
		if (ret < 0)
			break;
		tracing_snapshot_instance(tr);
		tracing_disarm_snapshot(tr);
		break;
	default:
		if (tr->allocated_snapshot)
			tracing_reset_cpu(&tr->max_buffer, cpu);
		break;
	}
out:
	mutex_unlock(&trace_types_lock);
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static const struct file_operations snapshot_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = tracing_snapshot_write,
	.open = tracing_snapshot_open,
	.release = tracing_release,
};

/* "error_log". */
struct err_info {
	// A table of messages that belongs to the caller of tracing_log_err. Just the pointer is kept,
	// so the table has to outlive the entry.
	const char **errs;
	u8 type;
	u16 pos;
	u64 ts;
};

// One logged error. The entry owns cmd, a heap string, so whoever removes or reuses the entry has
// to free it.
struct tracing_log_err {
	struct list_head list;
	struct err_info info;
	char loc[128];
	char *cmd;
};

#define TRACING_LOG_ERRS_MAX 8

extern "C" {

// Keeps the last 8 errors of an instance. The text is allocated before an entry is made or
// recycled, so a failed allocation leaves the log as it was. From the ninth error on, the oldest
// entry is unlinked, its old text freed and the entry reused at the tail, while the count stays at
// 8. A null tr stands for the global instance.
void tracing_log_err(struct trace_array *tr, const char *loc, const char *cmd, const char **errs, u8 type, u16 pos)
{
	if (!tr)
		tr = &global_trace;
	// The text around cmd takes 13 characters, two newlines and the 11 of "  Command: ", and the
	// NUL one more, so 17 is enough.
	size_t len = strlen(cmd) + 17;
	mutex_lock(&tracing_err_log_lock);
	struct tracing_log_err *err;
	char *text = (char *)kmalloc(len, GFP_KERNEL);
	if (!text)
		goto out;
	if (tr->n_err_log_entries < TRACING_LOG_ERRS_MAX) {
		err = (struct tracing_log_err *)kzalloc(sizeof(*err), GFP_KERNEL);
		if (!err) {
			kfree(text);
			goto out;
		}
		tr->n_err_log_entries++;
	} else {
		err = list_first_entry(&tr->err_log, struct tracing_log_err, list);
		list_del(&err->list);
		kfree(err->cmd);
	}
	err->cmd = text;
	snprintf(err->loc, sizeof(err->loc), "%s: error: ", loc);
	snprintf(err->cmd, len, "\n  Command: %s\n", cmd);
	err->info.errs = errs;
	err->info.type = type;
	err->info.pos = pos;
	err->info.ts = local_clock();
	list_add_tail(&err->list, &tr->err_log);
out:
	mutex_unlock(&tracing_err_log_lock);
}

void clear_tracing_err_log(struct trace_array *tr)
{
	mutex_lock(&tracing_err_log_lock);
	struct tracing_log_err *err, *next;
	list_for_each_entry_safe(err, next, &tr->err_log, list) {
		list_del(&err->list);
		kfree(err->cmd);
		kfree(err);
	}
	tr->n_err_log_entries = 0;
	mutex_unlock(&tracing_err_log_lock);
}

int tracing_err_log_entries(struct trace_array *tr) { return (int)tr->n_err_log_entries; }

} // extern "C"

// Returns with the lock held even if there is no entry at *pos. seq_file calls stop in that case
// too, and stop releases the lock.
static void *tracing_err_log_seq_start(struct seq_file *m, loff_t *pos)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	mutex_lock(&tracing_err_log_lock);
	return seq_list_start(&tr->err_log, *pos);
}

static void *tracing_err_log_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	return seq_list_next(v, &tr->err_log, pos);
}

static void tracing_err_log_seq_stop(struct seq_file *m, void *v) { mutex_unlock(&tracing_err_log_lock); }

static int tracing_err_log_seq_show(struct seq_file *m, void *v)
{
	struct tracing_log_err *err = list_entry((struct list_head *)v, struct tracing_log_err, list);
	// Splits nanoseconds into seconds and microseconds: 12345678901 gives 12 and 345678.
	u64 sec = err->info.ts / 1000000000ULL;
	u32 usec = (u32)(err->info.ts % 1000000000ULL) / 1000;
	const char *msg = err->info.errs ? err->info.errs[err->info.type] : "";
	seq_printf(m, "[%5llu.%06u] %s%s", (unsigned long long)sec, usec, err->loc, msg);
	seq_printf(m, "%s", err->cmd);
	// Draws the caret under the command printed just above. 11 is the width of "  Command: ", and
	// padding the empty string to 11 + pos supplies the blanks: with pos 3 the caret lands in
	// column 15, under the fourth character.
	seq_printf(m, "%*s^\n", 11 + err->info.pos, "");
	return 0;
}

static const struct seq_operations tracing_err_log_seq_ops = {
	.start = tracing_err_log_seq_start,
	.stop = tracing_err_log_seq_stop,
	.next = tracing_err_log_seq_next,
	.show = tracing_err_log_seq_show,
};

static int tracing_err_log_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = tracing_check_open_get_tr(tr);
	if (ret)
		return ret;
	if ((file->f_mode & FM_WRITE) && (file->f_flags & O_TRUNC))
		clear_tracing_err_log(tr);
	// Just a reading open gets a seq_file, so tracing_err_log_release tests the same mode bit
	// before it calls seq_release.
	if (file->f_mode & FM_READ) {
		ret = seq_open(file, &tracing_err_log_seq_ops);
		if (!ret)
			((struct seq_file *)file->private_data)->private_ = tr;
		else
			trace_array_put(tr);
	}
	return ret;
}

static int tracing_err_log_release(struct inode *inode, struct file *file)
{
	trace_array_put((struct trace_array *)inode->i_private);
	if (file->f_mode & FM_READ)
		seq_release(inode, file);
	return 0;
}

static const struct file_operations tracing_err_log_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = tracing_write_stub,
	.open = tracing_err_log_open,
	.release = tracing_err_log_release,
};

/* "trace_pipe_raw" and "snapshot_raw": the CPU's buffer a whole
 * sub-buffer at a time, in the ring buffer's page format. Reads consume
 * what they hand out. */
struct ftrace_buffer_info {
	// Used for its settings, such as the CPU, the buffer and the wait state. trace_iterator_init
	// is not run on it, so it has no temp copy and no per-CPU iterators.
	struct trace_iterator iter;
	struct buffer_data_read_page *spare;
	unsigned int spare_cpu;
	unsigned int spare_size;
	unsigned int read; /* bytes of spare the reader has had */
};

static int tracing_buffers_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = tracing_check_open_get_tr(tr);
	if (ret)
		return ret;
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)kvzalloc(sizeof(*info), GFP_KERNEL);
	if (!info) {
		trace_array_put(tr);
		return -ENOMEM;
	}
	mutex_lock(&trace_types_lock);
	info->iter.tr = tr;
	info->iter.cpu_file = tracing_get_cpu(inode);
	info->iter.trace = tr->current_trace;
	info->iter.array_buffer = &tr->array_buffer;
	info->spare = nullptr;
	/* Nothing read yet: the first read takes a fresh page. */
	info->read = (unsigned int)-1;
	filp->private_data = info;
	tr->trace_ref++;
	mutex_unlock(&trace_types_lock);
	nonseekable_open(inode, filp);
	return 0;
}

static int tracing_buffers_release(struct inode *inode, struct file *filp);

// Opens as for the live buffer and then points the iterator at the spare one. If the tracer uses
// the spare buffer itself, the finished open is undone through the release function, which also
// lowers trace_ref and drops the array reference.
static int snapshot_raw_open(struct inode *inode, struct file *filp)
{
	int ret = tracing_buffers_open(inode, filp);
	if (ret)
		return ret;
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)filp->private_data;
	if (info->iter.trace->use_max_tr) {
		tracing_buffers_release(inode, filp);
		return -EBUSY;
	}
	info->iter.snapshot = true;
	info->iter.array_buffer = &info->iter.tr->max_buffer;
	return 0;
}

struct pipe_wait {
	struct trace_iterator *iter;
	long wait_index;
};

/* A blocked reader leaves when its file closes or it is sent back. */
static bool pipe_wait_over(void *data)
{
	struct pipe_wait *w = (struct pipe_wait *)data;
	return READ_ONCE(w->iter->closed) || w->wait_index != smp_load_acquire(&w->iter->wait_index);
}

/* Waits for data (or the fill level full, in percent) on the file's
 * CPU; 0 or the wait's error. */
static int wait_on_pipe(struct trace_iterator *iter, int full)
{
	// The index is sampled before the sleep. raw_wake_readers raises it, so a reader already
	// waiting sees a difference and leaves, while one that comes later samples the new value and
	// sleeps.
	struct pipe_wait w = {iter, smp_load_acquire(&iter->wait_index)};
	int ret = ring_buffer_wait(iter->array_buffer->buffer, iter->cpu_file, full, pipe_wait_over, &w);
	/* The snapshot may have been swapped in while this reader slept. */
	if (iter->snapshot)
		iter->array_buffer = &iter->tr->max_buffer;
	return ret;
}

// Hands out the spare page piece by piece and refills it once it is used up. info->read counts the
// bytes handed out; its all-ones start value lies beyond page_size and so forces a refill. With
// 4096-byte sub-buffers a reader asking for 1000 bytes at a time gets 1000 four times and then 96.
static ssize_t tracing_buffers_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)filp->private_data;
	struct trace_iterator *iter = &info->iter;
	if (!count)
		return 0;
	if (iter->snapshot && iter->tr->current_trace->use_max_tr)
		return -EBUSY;
	struct trace_buffer *buffer = iter->array_buffer->buffer;
	unsigned int page_size = (unsigned int)ring_buffer_subbuf_size_get(buffer);
	// A page allocated for another sub-buffer size no longer fits, so it is given back for the CPU
	// it was allocated for.
	if (info->spare && info->spare_size != page_size) {
		ring_buffer_free_read_page(buffer, (int)info->spare_cpu, info->spare);
		info->spare = nullptr;
	}
	if (!info->spare) {
		struct buffer_data_read_page *spare = ring_buffer_alloc_read_page(buffer, iter->cpu_file);
		if (IS_ERR(spare))
			return PTR_ERR(spare);
		if (!spare)
			return 0;
		info->spare = spare;
		info->spare_cpu = (unsigned int)iter->cpu_file;
		info->spare_size = page_size;
		info->read = (unsigned int)-1;
	}
	while (info->read >= page_size) {
		trace_access_lock(iter->cpu_file);
		int got = ring_buffer_read_page(buffer, info->spare, count, iter->cpu_file, 0);
		trace_access_unlock(iter->cpu_file);
		if (got >= 0) {
			info->read = 0;
			break;
		}
		// Waiting makes sense only for an empty buffer. If there is data that could not be
		// delivered, or the file is closing, the read ends with 0.
		if (!ring_buffer_empty_cpu(buffer, iter->cpu_file) || iter->closed)
			return 0;
		if (filp->f_flags & O_NONBLOCK)
			return -EAGAIN;
		int ret = wait_on_pipe(iter, 0);
		if (ret)
			return ret;
	}
	size_t size = min_t(size_t, page_size - info->read, count);
	const char *data = (const char *)ring_buffer_read_page_data(info->spare);
	size_t left = copy_to_user(ubuf, data + info->read, size);
	// A partly failed copy counts as a short read; -EFAULT comes back only if not a single byte
	// got through.
	if (left == size)
		return -EFAULT;
	size -= left;
	*ppos += (loff_t)size;
	info->read += (unsigned int)size;
	return (ssize_t)size;
}

/* A page handed to a pipe by splice goes back to its ring buffer when the
 * last pipe reference drops. It holds its trace array, so the instance
 * cannot be removed while pipes still hold its pages. */
struct buffer_ref {
	struct trace_buffer *buffer;
	struct buffer_data_read_page *page;
	struct trace_array *tr;
	int cpu;
	// One for the pipe buffer the page is placed in, and one more for each duplicate made through
	// buffer_pipe_buf_get.
	refcount_t refcount;
};

static void buffer_ref_release(struct buffer_ref *ref)
{
	if (!refcount_dec_and_test(&ref->refcount))
		return;
	// The page goes back before the array reference is dropped, since it belongs to a buffer of
	// that trace array.
	ring_buffer_free_read_page(ref->buffer, ref->cpu, ref->page);
	trace_array_put(ref->tr);
	kfree(ref);
}

static void buffer_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	buffer_ref_release((struct buffer_ref *)buf->private_);
	buf->private_ = 0;
}

static bool buffer_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct buffer_ref *ref = (struct buffer_ref *)buf->private_;
	if (refcount_read(&ref->refcount) > 0x3FFFFFFF)
		return false;
	refcount_inc(&ref->refcount);
	return true;
}

static const struct pipe_buf_operations buffer_pipe_buf_ops = {
	.confirm = nullptr,
	.release = buffer_pipe_buf_release,
	.try_steal = nullptr,
	.get = buffer_pipe_buf_get,
};

/* Pages splice_to_pipe could not place. */
static void buffer_spd_release(struct splice_pipe_desc *spd, unsigned int i)
{
	buffer_ref_release((struct buffer_ref *)spd->partial[i].private_);
	spd->partial[i].private_ = 0;
}

/* Fills up to one descriptor's worth of whole pages; the pages placed in
 * spd, the error that ended the batch in *err. */
static void buffers_splice_fill(struct trace_iterator *iter, struct splice_pipe_desc *spd, size_t *len,
				loff_t *ppos, unsigned int page_size, int *err)
{
	struct trace_buffer *buffer = iter->array_buffer->buffer;
	trace_access_lock(iter->cpu_file);
	// Stops at the descriptor's capacity, when len is used up or when the CPU has no more records.
	// len has to be a multiple of page_size, as the caller has made it, so that taking off a page
	// at a time ends exactly at 0.
	for (unsigned int i = 0; i < spd->nr_pages_max && *len && ring_buffer_entries_cpu(buffer, iter->cpu_file);
	     i++) {
		struct buffer_ref *ref = (struct buffer_ref *)kzalloc(sizeof(*ref), GFP_KERNEL);
		if (!ref) {
			*err = -ENOMEM;
			break;
		}
		if (trace_array_get(iter->tr) < 0) {
			kfree(ref);
			*err = -ENODEV;
			break;
		}
		refcount_set(&ref->refcount, 1);
		ref->buffer = buffer;
		ref->tr = iter->tr;
		ref->cpu = iter->cpu_file;
		ref->page = ring_buffer_alloc_read_page(buffer, ref->cpu);
		if (IS_ERR(ref->page)) {
			*err = (int)PTR_ERR(ref->page);
			trace_array_put(ref->tr);
			kfree(ref);
			break;
		}
		// The last argument asks for a full page. Not getting one is no error: what was taken for
		// this page is undone, the batch ends and *err stays as it was.
		if (ring_buffer_read_page(buffer, ref->page, page_size, ref->cpu, 1) < 0) {
			ring_buffer_free_read_page(buffer, ref->cpu, ref->page);
			trace_array_put(ref->tr);
			kfree(ref);
			break;
		}
		spd->pages[i] = virt_to_page(ring_buffer_read_page_data(ref->page));
		spd->partial[i].offset = 0;
		spd->partial[i].len = page_size;
		// From here on the descriptor carries the ref: splice_to_pipe passes it to the pipe or
		// hands it to buffer_spd_release.
		spd->partial[i].private_ = (unsigned long)ref;
		spd->nr_pages++;
		*ppos += page_size;
		*len -= page_size;
	}
	trace_access_unlock(iter->cpu_file);
}

// Moves whole sub-buffer pages into a pipe without copying their data to the user. If the first
// try finds nothing it sleeps once and tries again, and an empty second try returns 0. The
// position has to be a multiple of the page size, and a length is rounded down to one: with
// 4096-byte pages 10000 becomes 8192, while 1000 gives -EINVAL.
static ssize_t tracing_buffers_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe,
					   size_t len, unsigned int flags)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)file->private_data;
	struct trace_iterator *iter = &info->iter;
	struct partial_page partial_def[SPLICE_STACK_PAGES];
	struct page *pages_def[SPLICE_STACK_PAGES];
	struct splice_pipe_desc spd = {
		.pages = pages_def,
		.partial = partial_def,
		.nr_pages = 0,
		.nr_pages_max = SPLICE_STACK_PAGES,
		.ops = &buffer_pipe_buf_ops,
		.spd_release = buffer_spd_release,
	};
	if (iter->snapshot && iter->tr->current_trace->use_max_tr)
		return -EBUSY;
	unsigned int page_size = (unsigned int)ring_buffer_subbuf_size_get(iter->array_buffer->buffer);
	if (*ppos & (page_size - 1))
		return -EINVAL;
	if (len & (page_size - 1)) {
		if (len < page_size)
			return -EINVAL;
		len &= ~(size_t)(page_size - 1);
	}
	int ret = splice_grow_spd(pipe, &spd);
	if (ret)
		return ret;
	/* Only one descriptor's worth of pages at a time, as the stack arrays
	 * hold when the pipe is small. */
	spd.nr_pages_max = min_t(unsigned int, spd.nr_pages_max, SPLICE_STACK_PAGES);
	bool woken = false;
	for (;;) {
		int err = 0;
		buffers_splice_fill(iter, &spd, &len, ppos, page_size, &err);
		// Pages already placed win over an error that ended the batch, since they have been taken
		// out of the ring buffer and would be lost otherwise.
		if (spd.nr_pages) {
			ret = (int)splice_to_pipe(pipe, &spd);
			break;
		}
		if (err) {
			ret = err;
			break;
		}
		if (woken) {
			ret = 0;
			break;
		}
		if ((file->f_flags & O_NONBLOCK) || (flags & SPL_F_NONBLOCK)) {
			ret = -EAGAIN;
			break;
		}
		// For a snapshot the wait is for data of whatever amount, for the live buffer for the fill
		// level set in buffer_percent.
		ret = wait_on_pipe(iter, iter->snapshot ? 0 : iter->tr->buffer_percent);
		if (ret)
			break;
		/* Recording off: what is left is less than a page to wait for. */
		if (!tracer_tracing_is_on(iter->tr)) {
			ret = 0;
			break;
		}
		woken = true;
	}
	splice_shrink_spd(&spd);
	return ret;
}

static unsigned int tracing_buffers_poll(struct file *filp, struct poll_table_struct *poll_table)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)filp->private_data;
	struct trace_iterator *iter = &info->iter;
	// With this option poll reports the file as readable at once and leaves the waiting to the
	// read itself.
	if (iter->tr->trace_flags & TRACE_ITER_BLOCK)
		return POLLIN | POLLRDNORM;
	return ring_buffer_poll_wait(iter->array_buffer->buffer, iter->cpu_file, filp, poll_table,
				     iter->tr->buffer_percent);
}

/* Sends the blocked readers of the CPU's buffer back. */
static void raw_wake_readers(struct trace_iterator *iter)
{
	// The new index is stored before the wake-up, so that a woken reader finds pipe_wait_over
	// true. The release store pairs with the acquire loads there and in wait_on_pipe.
	smp_store_release(&iter->wait_index, iter->wait_index + 1);
	ring_buffer_wake_waiters(iter->array_buffer->buffer, iter->cpu_file);
}

static long tracing_buffers_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)filp->private_data;
	struct trace_iterator *iter = &info->iter;
	// For readers of a mapped buffer: waits for the fill level, unless the file is nonblocking,
	// and then asks the ring buffer for the next reader page. The other command is 0, which sends
	// blocked readers back; the rest give -ENOTTY.
	if (cmd == TRACE_MMAP_IOCTL_GET_READER) {
		if (!(filp->f_flags & O_NONBLOCK)) {
			int err = ring_buffer_wait(iter->array_buffer->buffer, iter->cpu_file, iter->tr->buffer_percent,
						   nullptr, nullptr);
			if (err)
				return err;
		}
		return ring_buffer_map_get_reader(iter->array_buffer->buffer, iter->cpu_file);
	}
	if (cmd)
		return -ENOTTY;
	mutex_lock(&trace_types_lock);
	raw_wake_readers(iter);
	mutex_unlock(&trace_types_lock);
	return 0;
}

/* User-space mappings of the CPU's buffer. While one exists no snapshot
 * can be armed, so the mapped pages are never swapped away. */
static void tracing_buffers_mmap_open(struct vm_area_struct *vma)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)vma->vm_file->private_data;
	struct trace_iterator *iter = &info->iter;
	ring_buffer_map_dup(iter->array_buffer->buffer, iter->cpu_file);
}

static void put_snapshot_map(struct trace_array *tr)
{
	spin_lock(&tr->snapshot_trigger_lock);
	if (!WARN_ON(!tr->mapped))
		tr->mapped--;
	spin_unlock(&tr->snapshot_trigger_lock);
}

static void tracing_buffers_mmap_close(struct vm_area_struct *vma)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)vma->vm_file->private_data;
	struct trace_iterator *iter = &info->iter;
	WARN_ON(ring_buffer_unmap(iter->array_buffer->buffer, iter->cpu_file));
	put_snapshot_map(iter->tr);
}

static int tracing_buffers_may_split(struct vm_area_struct *vma, unsigned long addr) { return -EINVAL; }

static const struct vm_operations_struct tracing_buffers_vmops = {
	.open = tracing_buffers_mmap_open,
	.close = tracing_buffers_mmap_close,
	.may_split = tracing_buffers_may_split,
};

static int tracing_buffers_mmap(struct file *filp, struct vm_area_struct *vma)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)filp->private_data;
	struct trace_iterator *iter = &info->iter;
	struct trace_array *tr = iter->tr;
	/* A boot-reserved range is not made of pages that can be mapped. */
	if (tr->flags & TRACE_ARRAY_FL_BOOT)
		return -ENODEV;
	// The test of tr->snapshot and the raise of mapped form one step under this lock, so a change
	// made under the same lock cannot slip in between.
	spin_lock(&tr->snapshot_trigger_lock);
	if (tr->snapshot || tr->mapped == UINT_MAX) {
		spin_unlock(&tr->snapshot_trigger_lock);
		return -EBUSY;
	}
	bool first = ++tr->mapped == 1;
	spin_unlock(&tr->snapshot_trigger_lock);
	/* A buffer swap already under way finishes before the mapping. */
	if (first)
		synchronize_rcu();
	int ret = ring_buffer_map(iter->array_buffer->buffer, iter->cpu_file, vma);
	// A failed mapping hands back the count raised above. vm_ops is set only after success, so the
	// close hook does not lower the count a second time.
	if (ret) {
		put_snapshot_map(tr);
		return ret;
	}
	vma->vm_ops = &tracing_buffers_vmops;
	return 0;
}

// Runs when a descriptor is closed, before the release, which cannot come while a reader still
// sleeps in the file. closed is set before the wake-up, so the woken readers see it and leave.
static int tracing_buffers_flush(struct file *filp, void *id)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)filp->private_data;
	WRITE_ONCE(info->iter.closed, true);
	raw_wake_readers(&info->iter);
	return 0;
}

static int tracing_buffers_release(struct inode *inode, struct file *filp)
{
	struct ftrace_buffer_info *info = (struct ftrace_buffer_info *)filp->private_data;
	struct trace_iterator *iter = &info->iter;
	struct trace_array *tr = iter->tr;
	mutex_lock(&trace_types_lock);
	tr->trace_ref--;
	// The spare has to go back before info is freed, since info holds both the page pointer and
	// the iterator that names the buffer.
	if (info->spare)
		ring_buffer_free_read_page(iter->array_buffer->buffer, (int)info->spare_cpu, info->spare);
	kvfree(info);
	mutex_unlock(&trace_types_lock);
	trace_array_put(tr);
	return 0;
}

static const struct file_operations tracing_buffers_fops = {
	.read = tracing_buffers_read,
	.poll = tracing_buffers_poll,
	.unlocked_ioctl = tracing_buffers_ioctl,
	.mmap = tracing_buffers_mmap,
	.open = tracing_buffers_open,
	.flush = tracing_buffers_flush,
	.release = tracing_buffers_release,
	.splice_read = tracing_buffers_splice_read,
};

static const struct file_operations snapshot_raw_fops = {
	.read = tracing_buffers_read,
	.open = snapshot_raw_open,
	.release = tracing_buffers_release,
	.splice_read = tracing_buffers_splice_read,
};

/* Per-CPU "stats". */
static ssize_t tracing_stats_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(filp);
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	struct trace_buffer *b = tr->array_buffer.buffer;
	int cpu = tracing_get_cpu(inode);
	char buf[512];
	u64 stamps[2] = {ring_buffer_oldest_event_ts(b, cpu), ring_buffer_time_stamp(b)};
	const char *names[2] = {"oldest event ts", "now ts"};
	int len = scnprintf(buf, sizeof(buf), "entries: %lu\noverrun: %lu\ncommit overrun: %lu\nbytes: %lu\n",
			    ring_buffer_entries_cpu(b, cpu), ring_buffer_overrun_cpu(b, cpu),
			    ring_buffer_commit_overrun_cpu(b, cpu), ring_buffer_bytes_cpu(b, cpu));
	for (int i = 0; i < 2; i++) {
		u64 t = stamps[i];
		if (trace_clock_in_ns(tr)) {
			// Rounds to the nearest microsecond and prints seconds with six decimals: 1234567890
			// becomes 1234568 and prints as 1.234568. Clocks that do not count nanoseconds are
			// shown as plain numbers.
			u64 usecs = (t + 500) / 1000;
			len += scnprintf(buf + len, sizeof(buf) - len, "%s: %5llu.%06lu\n", names[i],
					 (unsigned long long)(usecs / 1000000), (unsigned long)(usecs % 1000000));
		} else {
			len += scnprintf(buf + len, sizeof(buf) - len, "%s: %llu\n", names[i], (unsigned long long)t);
		}
	}
	len += scnprintf(buf + len, sizeof(buf) - len, "dropped events: %lu\nread events: %lu\n",
			 ring_buffer_dropped_events_cpu(b, cpu), ring_buffer_read_events_cpu(b, cpu));
	return simple_read_from_buffer(ubuf, count, ppos, buf, len);
}

static const struct file_operations tracing_stats_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_stats_read,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

/* "saved_cmdlines" and "saved_cmdlines_size" (top level only). */
static void saved_cmdlines_line(int pid, const char *comm, void *arg)
{
	seq_printf((struct seq_file *)arg, "%d %s\n", pid, comm);
}

static int saved_cmdlines_all_show(struct seq_file *m, void *v)
{
	trace_saved_cmdlines_walk(saved_cmdlines_line, m);
	return 0;
}

static int tracing_saved_cmdlines_open(struct inode *inode, struct file *filp)
{
	int ret = tracing_check_open_get_tr(nullptr);
	if (ret)
		return ret;
	// The whole list is printed by one show call. Starting with 64 KB makes it less likely that
	// the buffer has to grow and the walk be repeated.
	return single_open_size(filp, saved_cmdlines_all_show, nullptr, 16 * 4096);
}

static const struct file_operations tracing_saved_cmdlines_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tracing_saved_cmdlines_open,
	.release = single_release,
};

static ssize_t tracing_saved_cmdlines_size_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return read_text(ubuf, cnt, ppos, "%u\n", saved_cmdlines_num(savedcmd));
}

/* A new size drops every saved name: the table is made anew. */
static ssize_t tracing_saved_cmdlines_size_write(struct file *filp, const char __user *ubuf, size_t cnt,
						 loff_t *ppos)
{
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	if (!val || val > SAVED_CMDLINES_MAX)
		return -EINVAL;
	ret = trace_resize_saved_cmdlines((unsigned int)val);
	if (ret)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static const struct file_operations tracing_saved_cmdlines_size_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_saved_cmdlines_size_read,
	.write = tracing_saved_cmdlines_size_write,
	.open = tracing_open_generic,
};

/* "saved_tgids": the thread-group map by position, the pids that have
 * one recorded. The seq position is the pid. */
static void *saved_tgids_start(struct seq_file *m, loff_t *pos)
{
	// Pids without a recorded thread group are jumped over, so *pos moves to the pid found: asked
	// for 5 when 8 is the next recorded one, it becomes 8. The returned value is the pid plus one,
	// because pid 0 would look like null, which ends the listing. saved_tgids_show takes the one
	// off again.
	long pid = trace_saved_tgids_next((long)*pos);
	if (pid < 0)
		return nullptr;
	*pos = pid;
	return (void *)(pid + 1);
}

static void *saved_tgids_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return saved_tgids_start(m, pos);
}

static void saved_tgids_stop(struct seq_file *m, void *v) {}

static int saved_tgids_show(struct seq_file *m, void *v)
{
	int pid = (int)((long)v - 1);
	seq_printf(m, "%d %d\n", pid, trace_find_tgid(pid));
	return 0;
}

static const struct seq_operations tracing_saved_tgids_seq_ops = {
	.start = saved_tgids_start,
	.stop = saved_tgids_stop,
	.next = saved_tgids_next,
	.show = saved_tgids_show,
};

static int tracing_saved_tgids_open(struct inode *inode, struct file *filp)
{
	int ret = tracing_check_open_get_tr(nullptr);
	if (ret)
		return ret;
	return seq_open(filp, &tracing_saved_tgids_seq_ops);
}

static const struct file_operations tracing_saved_tgids_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tracing_saved_tgids_open,
	.release = seq_release,
};

/* "buffer_meta" of a CPU of an instance in a persistent range: the
 * layout record the next boot checks. */
static int tracing_buffer_meta_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = tracing_check_open_get_tr(tr);
	if (ret)
		return ret;
	ret = ring_buffer_meta_seq_init(filp, tr->array_buffer.buffer, tracing_get_cpu(inode));
	if (ret)
		trace_array_put(tr);
	return ret;
}

static int tracing_buffer_meta_release(struct inode *inode, struct file *file)
{
	trace_array_put((struct trace_array *)inode->i_private);
	return seq_release(inode, file);
}

static const struct file_operations tracing_buffer_meta_fops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = tracing_buffer_meta_open,
	.release = tracing_buffer_meta_release,
};

/* The files of one instance. */

static struct dentry *trace_create_cpu_file(const char *name, umode_t mode, struct dentry *parent, void *data,
					    long cpu, const struct file_operations *fops)
{
	struct dentry *ret = trace_create_file(name, mode, parent, data, fops);
	// The CPU travels in the borrowed i_cdev field as cpu plus one, for tracing_get_cpu to read.
	// i_private stays the trace array, so the generic open and release work for per-CPU files too.
	if (ret)
		d_inode(ret)->i_cdev = (struct cdev *)(cpu + 1);
	return ret;
}

// Makes per_cpu on the first call and reuses it for the other CPUs. If that fails percpu_dir goes
// back to null, so the call for the next CPU tries again.
static void tracing_init_tracefs_percpu(struct trace_array *tr, long cpu)
{
	if (!tr->percpu_dir) {
		tr->percpu_dir = tracefs_create_dir("per_cpu", tr->dir);
		if (IS_ERR(tr->percpu_dir)) {
			tr->percpu_dir = nullptr;
			pr_warn("Could not create tracefs directory 'per_cpu/%ld'\n", cpu);
			return;
		}
	}
	char name[32];
	snprintf(name, sizeof(name), "cpu%ld", cpu);
	struct dentry *d_cpu = tracefs_create_dir(name, tr->percpu_dir);
	if (IS_ERR(d_cpu)) {
		pr_warn("Could not create tracefs '%s' entry\n", name);
		return;
	}
	trace_create_cpu_file("trace_pipe", 0440, d_cpu, tr, cpu, &tracing_pipe_fops);
	trace_create_cpu_file("trace", 0640, d_cpu, tr, cpu, &tracing_fops);
	trace_create_cpu_file("trace_pipe_raw", 0440, d_cpu, tr, cpu, &tracing_buffers_fops);
	trace_create_cpu_file("stats", 0440, d_cpu, tr, cpu, &tracing_stats_fops);
	trace_create_cpu_file("buffer_size_kb", 0640, d_cpu, tr, cpu, &tracing_entries_fops);
	// An instance in a persistent range gets buffer_meta and no snapshot files.
	// init_tracer_tracefs leaves out the top snapshot file by the same test.
	if (tr->range_addr_start) {
		trace_create_cpu_file("buffer_meta", 0440, d_cpu, tr, cpu, &tracing_buffer_meta_fops);
	} else {
		trace_create_cpu_file("snapshot", 0640, d_cpu, tr, cpu, &snapshot_fops);
		trace_create_cpu_file("snapshot_raw", 0440, d_cpu, tr, cpu, &snapshot_raw_fops);
	}
}

// Fills the directory of an instance. The result of a creation is ignored, apart from the one kept
// in d_max_latency, so a file that fails does not stop the rest. The data pointer has to suit the
// open handler in the fops: tr for the handlers that take a reference on the instance, null for
// the saved name and thread-group files.
extern "C" void init_tracer_tracefs(struct trace_array *tr, struct dentry *d_tracer)
{
	trace_create_file("available_tracers", 0440, d_tracer, tr, &show_traces_fops);
	trace_create_file("current_tracer", 0640, d_tracer, tr, &set_tracer_fops);
	trace_create_file("tracing_cpumask", 0640, d_tracer, tr, &tracing_cpumask_fops);
	trace_create_file("trace_options", 0640, d_tracer, tr, &tracing_iter_fops);
	trace_create_file("trace", 0640, d_tracer, tr, &tracing_fops);
	trace_create_file("trace_pipe", 0440, d_tracer, tr, &tracing_pipe_fops);
	trace_create_file("buffer_size_kb", 0640, d_tracer, tr, &tracing_entries_fops);
	trace_create_file("buffer_total_size_kb", 0440, d_tracer, tr, &tracing_total_entries_fops);
	trace_create_file("free_buffer", 0200, d_tracer, tr, &tracing_free_buffer_fops);
	trace_create_file("trace_marker", 0220, d_tracer, tr, &tracing_mark_fops);
	trace_create_file("trace_marker_raw", 0220, d_tracer, tr, &tracing_mark_raw_fops);
	trace_create_file("trace_clock", 0640, d_tracer, tr, &trace_clock_fops);
	trace_create_file("tracing_on", 0640, d_tracer, tr, &rb_simple_fops);
	trace_create_file("timestamp_mode", 0440, d_tracer, tr, &trace_time_stamp_mode_fops);
	// The default is set before the file that changes it exists, so a value written from user
	// space is not overwritten here.
	tr->buffer_percent = 50;
	trace_create_file("buffer_percent", 0640, d_tracer, tr, &buffer_percent_fops);
	trace_create_file("buffer_subbuf_size_kb", 0640, d_tracer, tr, &buffer_subbuf_size_fops);
	create_trace_options_dir(tr);
	trace_create_maxlat_file(tr);
	tr->d_max_latency = trace_create_file("tracing_max_latency", 0640, d_tracer, tr, &tracing_max_lat_fops);
	ftrace_create_function_files(tr, d_tracer);
	if (!tr->range_addr_start)
		trace_create_file("snapshot", 0640, d_tracer, tr, &snapshot_fops);
	trace_create_file("error_log", 0640, d_tracer, tr, &tracing_err_log_fops);
	unsigned int cpu;
	for_each_cpu(cpu, tracing_buffer_mask)
		tracing_init_tracefs_percpu(tr, cpu);
	// These files show or set state that instances share, such as tracing_thresh and the saved
	// names, so they appear at the top level only.
	if (tr == &global_trace) {
		trace_create_file("tracing_thresh", 0640, d_tracer, tr, &tracing_thresh_fops);
		trace_create_file("saved_cmdlines", 0440, d_tracer, nullptr, &tracing_saved_cmdlines_fops);
		trace_create_file("saved_cmdlines_size", 0640, d_tracer, nullptr, &tracing_saved_cmdlines_size_fops);
		trace_create_file("saved_tgids", 0440, d_tracer, nullptr, &tracing_saved_tgids_fops);
	}
	ftrace_init_tracefs(tr, d_tracer);
}
