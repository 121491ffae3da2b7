/* The function filter files of the tracing file system: set_ftrace_filter
 * and set_ftrace_notrace edit one ops' filter and notrace sets;
 * available_filter_functions and enabled_functions list the call sites.
 *
 * A writer edits a private copy of the set (one token at a time, through
 * the trace parser); nothing is visible to tracing until the close
 * installs the copy. Readers list under ftrace_lock. */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/ftrace.h>
#include <korvu/ftrace_graph.h>
#include <korvu/kallsyms.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <uapi/korvu/fcntl.h>

extern "C" {

// Size handed to trace_parser_get_init for each opened filter file, so it bounds the length of one
// pattern or command that writes can build up.
#define FTRACE_BUFF_MAX 670

// State of one open file, shared by listing and writing. The plain listings get it zeroed from
// __seq_open_private and fill in just flags and ops, so the listing code must cope with a null
// hash, live, tr and mod_list. The filter files allocate it in ftrace_regex_open and take it apart
// in ftrace_regex_release.
struct ftrace_iterator {
	loff_t pos;
	/* The listing's cursor: the section, then the next record, cached
	 * module command or probed function to look at. */
	int section;
	struct ftrace_page *pg;
	int idx;
	// The next cached module command to show. It equals mod_list, the list's head, once the list
	// is used up; both stay null in files that have no such list.
	struct list_head *mod_pos;
	struct list_head *mod_list;
	struct list_head *probe_pos;
	// Next bucket of the current probe's filter_hash to open. next_probe_entry sets it back to 0
	// when it moves to another probe.
	unsigned long pidx;
	// The entry to return next, not the one returned last.
	struct hlist_node *probe_entry;
	// Owner of the entry returned last. t_show reads its probe_ops and data, so it must not move
	// on before that entry is shown.
	struct ftrace_func_probe *probe;
	struct trace_parser parser;
	// For a writer, its private set, freed at release. For a reader, a borrowed pointer that
	// t_start refreshes and release leaves alone.
	struct ftrace_hash *hash;
	/* For a reader that does not write: the live set, read again under
	 * ftrace_lock each time a listing starts (a writer may replace it). */
	struct ftrace_hash **live;
	struct ftrace_ops *ops;
	struct trace_array *tr;
	// Holds both what the file is, set at open and kept, and what the current item is (PRINTALL,
	// MOD, PROBE), rewritten by each t_advance.
	unsigned long flags;
	bool parser_ok;
	/* For the graph-filter files: the global set the file edits. */
	struct ftrace_hash **graph_slot;
};


// In listing order. t_rewind enters at either RECORDS or ALL_LINE: the summary line stands in for
// the records, and both lead on to MODS.
enum { SECTION_RECORDS, SECTION_ALL_LINE, SECTION_MODS, SECTION_PROBES, SECTION_END };

/* The function-graph tracer's sets: functions whose calls it records
 * (empty: all), and functions it leaves out with everything they call.
 * Replaced under graph_lock, read under RCU. */
struct ftrace_hash *ftrace_graph_hash = &empty_hash;
struct ftrace_hash *ftrace_graph_notrace_hash = &empty_hash;
// Held while a graph set is copied at open and while it is swapped at release, so a set cannot be
// replaced and freed halfway through a copy. ftrace_lock nests inside it.
static DEFINE_MUTEX(graph_lock);

/* Serialises token parsing of every filter file. */
static DEFINE_MUTEX(parser_lock);

// Each flag that is set adds a condition, and a record must meet them all. With none of them set,
// as for available_filter_functions, every record passes.
static bool rec_listed(struct ftrace_iterator *iter, struct dyn_ftrace *rec)
{
	if ((iter->flags & (FTRACE_ITER_FILTER | FTRACE_ITER_NOTRACE)) && !ftrace_lookup_ip(iter->hash, rec->ip))
		return false;
	if ((iter->flags & FTRACE_ITER_ENABLED) && !(rec->flags & FTRACE_FL_ENABLED))
		return false;
	if ((iter->flags & FTRACE_ITER_TOUCHED) && !(rec->flags & FTRACE_FL_TOUCHED))
		return false;
	return true;
}

// Puts the cursor before the first item. An empty filter or notrace set has no records to show, so
// the walk then starts at the summary line. iter->hash must be current by now, which is why
// t_start loads it first. The probe fields are cleared because an earlier listing may have stopped
// in the middle of a chain.
static void t_rewind(struct ftrace_iterator *iter)
{
	iter->section = SECTION_RECORDS;
	if ((iter->flags & (FTRACE_ITER_FILTER | FTRACE_ITER_NOTRACE)) && ftrace_hash_empty(iter->hash))
		iter->section = SECTION_ALL_LINE;
	iter->pg = ftrace_pages_start;
	iter->idx = 0;
	iter->mod_pos = iter->mod_list ? iter->mod_list->next : nullptr;
	iter->probe_pos = nullptr;
	iter->probe = nullptr;
	iter->probe_entry = nullptr;
	iter->pidx = 0;
}

/* The probed function after the cursor, moving over the instance's
 * probes and their sets' chains. */
static struct hlist_node *next_probe_entry(struct ftrace_iterator *iter)
{
	// Three nested walks (probes, buckets, chain) flattened into one loop that can resume from the
	// iterator. A set with size_bits 2 has 4 buckets, so pidx runs from 0 to 3, and at 4 the walk
	// goes on to the next probe.
	struct list_head *head = &iter->tr->func_probes;

	for (;;) {
		if (iter->probe_entry) {
			struct hlist_node *n = iter->probe_entry;

			// The successor is stored before returning, so the next call resumes in the same chain
			// and opens another bucket when the chain runs out.
			iter->probe_entry = n->next;
			return n;
		}
		if (iter->probe) {
			struct ftrace_hash *hash = iter->probe->ops.func_hash->filter_hash;

			if (!ftrace_hash_empty(hash) && iter->pidx < (1UL << hash->size_bits)) {
				// An empty bucket leaves probe_entry null, and the next turn of the loop tries the
				// bucket after it.
				iter->probe_entry = hash->buckets[iter->pidx++].first;
				continue;
			}
		}
		// A null probe_pos means the walk has not started, so it takes the first probe. An empty
		// list yields the head itself, which ends the walk at once.
		iter->probe_pos = iter->probe_pos ? iter->probe_pos->next : head->next;
		if (iter->probe_pos == head)
			return nullptr;
		iter->probe = list_entry(iter->probe_pos, struct ftrace_func_probe, list);
		iter->pidx = 0;
	}
}

/* The next item of the listing: a record, the "all functions" line, a
 * cached module command, then a probed function. The section says which. */
static void *t_advance_section(struct ftrace_iterator *iter)
{
	// A section either returns an item or moves the section forward and calls again. It never goes
	// back, so the recursion is at most two calls deep, from RECORDS through MODS to PROBES.
	switch (iter->section) {
	case SECTION_RECORDS:
		for (; iter->pg; iter->pg = iter->pg->next, iter->idx = 0) {
			while (iter->idx < iter->pg->index) {
				// The index moves past the record before the test, so the call after a return
				// starts at the following record.
				struct dyn_ftrace *rec = &iter->pg->records[iter->idx++];

				if (rec_listed(iter, rec))
					return rec;
			}
		}
		iter->section = SECTION_MODS;
		return t_advance_section(iter);
	case SECTION_ALL_LINE:
		iter->section = SECTION_MODS;
		iter->flags |= FTRACE_ITER_PRINTALL;
		// The iterator itself serves as a non-null marker. t_show must test PRINTALL before it
		// takes the pointer for a record.
		return iter;
	case SECTION_MODS:
		if (iter->mod_pos && iter->mod_pos != iter->mod_list) {
			struct list_head *cur = iter->mod_pos;

			iter->mod_pos = cur->next;
			iter->flags |= FTRACE_ITER_MOD;
			return list_entry(cur, struct ftrace_mod_load, list);
		}
		iter->section = SECTION_PROBES;
		return t_advance_section(iter);
	case SECTION_PROBES:
		// Of the opens here, ftrace_filter_open alone sets this flag, so the notrace and graph
		// listings end without probes.
		if ((iter->flags & FTRACE_ITER_DO_PROBES) && iter->tr) {
			struct hlist_node *n = next_probe_entry(iter);

			if (n) {
				iter->flags |= FTRACE_ITER_PROBE;
				return hlist_entry(n, struct ftrace_func_entry, hlist);
			}
		}
		iter->section = SECTION_END;
		return nullptr;
	default:
		return nullptr;
	}
}

/* The flags say what the returned item is, for t_show. */
static void *t_advance(struct ftrace_iterator *iter)
{
	// Without this, a module command that follows the summary line would still carry PRINTALL, and
	// t_show would print the summary again.
	iter->flags &= ~(FTRACE_ITER_PRINTALL | FTRACE_ITER_MOD | FTRACE_ITER_PROBE);
	return t_advance_section(iter);
}

// Takes ftrace_lock and keeps it until t_stop, even when it returns null, because seq_file calls
// stop after every start. The position is a mere item count, so each start walks from the
// beginning: *pos 2 makes three t_advance calls and returns the third item. A position past the
// end gives null.
static void *t_start(struct seq_file *m, loff_t *pos)
{
	struct ftrace_iterator *iter = (struct ftrace_iterator *)m->private_;
	void *v = nullptr;

	mutex_lock(&ftrace_lock);
	if (ftrace_disabled)
		return nullptr;
	// The pointer is read under ftrace_lock, the lock under which release swaps a graph set, so
	// that set stays valid until t_stop. A null set is listed as an empty one.
	if (iter->live)
		iter->hash = *iter->live ? *iter->live : &empty_hash;
	t_rewind(iter);
	for (loff_t n = 0; n <= *pos; n++) {
		v = t_advance(iter);
		if (!v)
			break;
	}
	return v;
}

// Steps on without rewinding. That works because t_start left the cursor just after the item at
// *pos and ftrace_lock has been held since.
static void *t_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct ftrace_iterator *iter = (struct ftrace_iterator *)m->private_;

	(*pos)++;
	return t_advance(iter);
}

static void t_stop(struct seq_file *m, void *v)
{
	mutex_unlock(&ftrace_lock);
}

static void print_rec(struct seq_file *m, unsigned long ip)
{
	char str[KSYM_SYMBOL_LEN];
	const char *modname = nullptr;
	unsigned long size, offset;

	// An address more than 4 bytes past the start of the symbol found is not taken for that
	// function's entry: offset 4 still prints the name, offset 5 prints the marker.
	if (!kallsyms_lookup(ip, &size, &offset, &modname, str) || offset > 4) {
		seq_printf(m, "%s_%ld", "__ftrace_invalid_address__", (long)offset);
	} else {
		seq_puts(m, str);
		if (modname)
			seq_printf(m, " [%s]", modname);
	}
}

// The flags set by t_advance decide what v points to. The three special kinds must be tested
// first, because the cast to rec holds for records alone.
static int t_show(struct seq_file *m, void *v)
{
	struct ftrace_iterator *iter = (struct ftrace_iterator *)m->private_;
	struct dyn_ftrace *rec = (struct dyn_ftrace *)v;

	if (iter->flags & FTRACE_ITER_PRINTALL) {
		seq_puts(m, (iter->flags & FTRACE_ITER_NOTRACE) ? "#### no functions disabled ####\n"
							       : "#### all functions enabled ####\n");
		return 0;
	}
	if (iter->flags & FTRACE_ITER_MOD) {
		struct ftrace_mod_load *ml = (struct ftrace_mod_load *)v;

		seq_printf(m, "%s:mod:%s\n", ml->func && ml->func[0] ? ml->func : "*", ml->module);
		return 0;
	}
	if (iter->flags & FTRACE_ITER_PROBE) {
		struct ftrace_func_entry *entry = (struct ftrace_func_entry *)v;
		struct ftrace_probe_ops *probe_ops = iter->probe->probe_ops;

		// A probe type with its own print method, such as traceon's, can show its remaining count;
		// the fallback prints just the function and the probe's callback.
		if (probe_ops->print)
			return probe_ops->print(m, entry->ip, probe_ops, iter->probe->data);
		seq_printf(m, "%ps:%ps\n", (void *)entry->ip, (void *)probe_ops->func);
		return 0;
	}
	if (iter->flags & FTRACE_ITER_ADDRS)
		seq_printf(m, "%lx ", rec->ip);
	print_rec(m, rec->ip);
	if (iter->flags & (FTRACE_ITER_ENABLED | FTRACE_ITER_TOUCHED)) {
		// The columns keep their width: an absent flag prints as many blanks as its letter would
		// take, so lines with different flags still align.
		seq_printf(m, " (%ld)%s%s%s%s%s", (long)ftrace_rec_count(rec), (rec->flags & FTRACE_FL_REGS) ? " R" : "  ",
			   (rec->flags & FTRACE_FL_IPMODIFY) ? " I" : "  ", (rec->flags & FTRACE_FL_DIRECT) ? " D" : "  ",
			   (rec->flags & FTRACE_FL_CALL_OPS) ? " O" : "  ",
			   (rec->flags & FTRACE_FL_MODIFIED) ? " M " : "   ");
		if (rec->flags & FTRACE_FL_TRAMP_EN) {
			bool shown = false;

			// The record tells that a trampoline is in use but not whose, so the ops list is
			// searched for entries that have one and whose sets accept this address. Several may
			// match, and each is printed.
			for (struct ftrace_ops *op = ftrace_ops_list; op && op != &ftrace_list_end; op = op->next) {
				if (!op->trampoline || !hash_contains_ip(rec->ip, op->func_hash))
					continue;
				void *func = arch_ftrace_trampoline_func(op, rec);

				seq_printf(m, "\ttramp: %pS (%pS)", (void *)op->trampoline, (void *)op->func);
				if (func)
					seq_printf(m, " ->%pS", func);
				shown = true;
			}
			if (!shown)
				seq_puts(m, "\ttramp: ERROR!");
		} else {
			seq_printf(m, " ->%pS", arch_ftrace_trampoline_func(nullptr, rec));
		}
		if (rec->flags & FTRACE_FL_DIRECT)
			seq_printf(m, "\n\tdirect-->%pS", (void *)ftrace_find_rec_direct(rec->ip));
	}
	seq_puts(m, "\n");
	return 0;
}

static const struct seq_operations show_ftrace_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

// Common open of the read-only listings, which differ in flags alone: rec_listed selects by them
// and t_show adds addresses or counts. The iterator owns no parser or set here, so
// seq_release_private is enough to free it.
static int ftrace_listing_open(struct file *file, unsigned long flags)
{
	struct ftrace_iterator *iter;

	if (unlikely(ftrace_disabled))
		return -ENODEV;
	iter = (struct ftrace_iterator *)__seq_open_private(file, &show_ftrace_seq_ops, sizeof(*iter));
	if (!iter)
		return -ENOMEM;
	iter->flags = flags;
	iter->ops = &global_ops;
	return 0;
}

// The lockdown check comes first, so a refused open allocates nothing.
static int ftrace_avail_open(struct inode *inode, struct file *file)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);

	return ret ? ret : ftrace_listing_open(file, 0);
}

static int ftrace_avail_addrs_open(struct inode *inode, struct file *file)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);

	return ret ? ret : ftrace_listing_open(file, FTRACE_ITER_ADDRS);
}

static int ftrace_touched_open(struct inode *inode, struct file *file)
{
	return ftrace_listing_open(file, FTRACE_ITER_TOUCHED);
}

static int ftrace_enabled_open(struct inode *inode, struct file *file)
{
	return ftrace_listing_open(file, FTRACE_ITER_ENABLED);
}

static const struct file_operations ftrace_avail_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_avail_open,
	.release = seq_release_private,
};

static const struct file_operations ftrace_enabled_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_enabled_open,
	.release = seq_release_private,
};

static const struct file_operations ftrace_avail_addrs_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_avail_addrs_open,
	.release = seq_release_private,
};

static const struct file_operations ftrace_touched_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_touched_open,
	.release = seq_release_private,
};

/* --- set_ftrace_filter, set_ftrace_notrace --- */

extern "C" int ftrace_regex_open(struct ftrace_ops *ops, unsigned long flag, struct inode *inode, struct file *file)
{
	// A writer gets a private copy in iter->hash, a pure reader gets the address of the live set,
	// and an open for both lists its own copy as it is being edited.
	struct trace_array *tr = (struct trace_array *)ops->private_data;
	struct ftrace_iterator *iter;
	struct ftrace_hash **slot;
	struct mutex *lock;
	int ret;

	// Must run before func_hash and its regex_lock are used below.
	ftrace_ops_init(ops);
	if (unlikely(ftrace_disabled))
		return -ENODEV;
	// Graph sets belong to no instance, so no reference is taken and iter->tr stays null. The
	// listing and the release test for that.
	if (flag & FTRACE_ITER_GRAPH)
		tr = nullptr;
	if (tr && tracing_check_open_get_tr(tr))
		return -ENODEV;
	iter = (struct ftrace_iterator *)kzalloc(sizeof(*iter), GFP_KERNEL);
	if (!iter)
		goto out_nomem;
	if (trace_parser_get_init(&iter->parser, FTRACE_BUFF_MAX))
		goto out_nomem;
	iter->ops = ops;
	iter->flags = flag;
	iter->tr = tr;

	// slot and lock go together: graph sets use graph_lock, an ops' own sets its regex_lock.
	// Release takes the same lock to install, so the pairing must stay the same in both places.
	if (flag & FTRACE_ITER_GRAPH) {
		lock = &graph_lock;
		slot = (flag & FTRACE_ITER_NOTRACE) ? &ftrace_graph_notrace_hash : &ftrace_graph_hash;
		iter->graph_slot = slot;
	} else {
		lock = &ops->func_hash->regex_lock;
		slot = (flag & FTRACE_ITER_NOTRACE) ? &ops->func_hash->notrace_hash : &ops->func_hash->filter_hash;
		if (tr)
			iter->mod_list = (flag & FTRACE_ITER_NOTRACE) ? &tr->mod_notrace : &tr->mod_trace;
	}
	mutex_lock(lock);
	// Truncating drops the cached module commands at open, while the set itself changes at close.
	// ftrace_lock keeps a listing from walking the list as it is freed.
	if ((file->f_mode & FM_WRITE) && (file->f_flags & O_TRUNC) && iter->mod_list) {
		struct ftrace_mod_load *ml, *n;

		mutex_lock(&ftrace_lock);
		list_for_each_entry_safe(ml, n, iter->mod_list, list) {
			list_del(&ml->list);
			kfree(ml->func);
			kfree(ml->module);
			kfree(ml);
		}
		mutex_unlock(&ftrace_lock);
	}
	if (file->f_mode & FM_WRITE) {
		// With O_TRUNC the copy starts empty; without it, as when a shell appends, it starts from
		// the current set and new patterns add to it. The lock keeps *slot from being replaced
		// during the copy.
		iter->hash = (file->f_flags & O_TRUNC) ? alloc_ftrace_hash(FTRACE_HASH_DEFAULT_BITS)
						       : alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, *slot);
		if (!iter->hash) {
			mutex_unlock(lock);
			trace_parser_put(&iter->parser);
			goto out_nomem;
		}
	} else {
		iter->live = slot;
		iter->hash = &empty_hash;
	}
	ret = 0;
	if (file->f_mode & FM_READ) {
		ret = seq_open(file, &show_ftrace_seq_ops);
		if (!ret) {
			((struct seq_file *)file->private_data)->private_ = iter;
		} else {
			// A pure reader's hash is the shared empty_hash, so only a writer has one to free.
			if (file->f_mode & FM_WRITE)
				free_ftrace_hash(iter->hash);
			trace_parser_put(&iter->parser);
		}
	} else {
		file->private_data = iter;
	}
	mutex_unlock(lock);
	if (ret) {
		kfree(iter);
		if (tr)
			trace_array_put(tr);
	}
	return ret;

out_nomem:
	// kfree accepts null, which the path from a failed iterator allocation relies on.
	kfree(iter);
	if (tr)
		trace_array_put(tr);
	return -ENOMEM;
}

static int ftrace_filter_open(struct inode *inode, struct file *file)
{
	return ftrace_regex_open((struct ftrace_ops *)inode->i_private, FTRACE_ITER_FILTER | FTRACE_ITER_DO_PROBES,
				 inode, file);
}

static int ftrace_notrace_open(struct inode *inode, struct file *file)
{
	return ftrace_regex_open((struct ftrace_ops *)inode->i_private, FTRACE_ITER_NOTRACE, inode, file);
}

// global_ops merely fills the ops argument here. With FTRACE_ITER_GRAPH set, the set to edit comes
// from graph_slot and the sets of global_ops are left alone.
static int ftrace_graph_open(struct inode *inode, struct file *file)
{
	return ftrace_regex_open(&global_ops, FTRACE_ITER_FILTER | FTRACE_ITER_GRAPH, inode, file);
}

static int ftrace_graph_notrace_open(struct inode *inode, struct file *file)
{
	return ftrace_regex_open(&global_ops, FTRACE_ITER_NOTRACE | FTRACE_ITER_GRAPH, inode, file);
}

// Mirrors ftrace_regex_open: an open that can read has a seq_file in private_data with the
// iterator behind it, a write-only open has the iterator itself.
static struct ftrace_iterator *file_iter(struct file *file)
{
	if (file->f_mode & FM_READ)
		return (struct ftrace_iterator *)((struct seq_file *)file->private_data)->private_;
	return (struct ftrace_iterator *)file->private_data;
}

/* One complete token: a pattern, or 'pattern:command[:parameter]' for a
 * registered command. */
static int ftrace_process_regex(struct ftrace_iterator *iter, char *buff, int len)
{
	struct ftrace_regex_parts parts;
	int ret;

	ftrace_split_regex(buff, &parts);
	if (iter->flags & FTRACE_ITER_GRAPH) {
		char *search;
		int neg;

		/* Plain patterns only; a line number names nothing here. */
		if (parts.command)
			return -EINVAL;
		if (filter_parse_regex(parts.func, (int)strlen(parts.func), &search, &neg) == MATCH_INDEX)
			return -EINVAL;
		ret = match_records(iter->hash, parts.func, (int)strlen(parts.func), nullptr);
		return ret > 0 ? 0 : (ret < 0 ? ret : -EINVAL);
	}
	if (!parts.command) {
		ret = match_records(iter->hash, parts.func, (int)strlen(parts.func), nullptr);
		// Turns a match count into an error code: 0 matches becomes -EINVAL, so a mistyped name
		// fails the write; 12 matches becomes 0; a negative error passes through.
		if (!ret)
			return -EINVAL;
		return ret < 0 ? ret : 0;
	}
	// The last argument is 1 from a filter file and 0 from a notrace file, and the probe commands
	// refuse 0. A handler such as traceon's registers its probe during this write, not at the
	// close.
	return ftrace_run_command(iter->tr, iter->hash, &parts, !(iter->flags & FTRACE_ITER_NOTRACE));
}

// Applies a token once it is complete. One cut off at the end of a write stays in the parser, so
// "sched_" followed by "switch " makes a single pattern. The return value is the number of bytes
// consumed, which can be less than cnt; the caller then writes the rest.
static ssize_t ftrace_regex_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct ftrace_iterator *iter = file_iter(file);
	ssize_t read, ret = 0;

	if (!cnt)
		return 0;
	if (unlikely(ftrace_disabled))
		return -ENODEV;
	mutex_lock(&parser_lock);
	read = trace_get_user(&iter->parser, ubuf, cnt, ppos);
	if (read >= 0 && trace_parser_loaded(&iter->parser) && !trace_parser_cont(&iter->parser)) {
		iter->parser.buffer[iter->parser.idx] = 0;
		ret = ftrace_process_regex(iter, iter->parser.buffer, (int)iter->parser.idx);
		// Cleared before the error check, so a rejected token is neither joined to the next write
		// nor applied again at close.
		trace_parser_clear(&iter->parser);
		if (ret < 0)
			goto out;
	}
	ret = read;
out:
	mutex_unlock(&parser_lock);
	return ret;
}

ssize_t ftrace_filter_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return ftrace_regex_write(file, ubuf, cnt, ppos);
}

ssize_t ftrace_notrace_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return ftrace_regex_write(file, ubuf, cnt, ppos);
}

// The order is fixed: fetch the iterator while the seq_file still exists, finish the last token,
// install the set, then drop the reference and free. Installing earlier would lose the last
// pattern.
extern "C" int ftrace_regex_release(struct inode *inode, struct file *file)
{
	struct ftrace_iterator *iter = file_iter(file);
	struct ftrace_ops *ops = iter->ops;

	if (file->f_mode & FM_READ)
		seq_release(inode, file);
	mutex_lock(&parser_lock);
	// A final token with no separator after it, as from echo -n, is still waiting in the parser
	// and is applied now.
	if (trace_parser_loaded(&iter->parser)) {
		iter->parser.buffer[iter->parser.idx] = 0;
		ftrace_process_regex(iter, iter->parser.buffer, (int)iter->parser.idx);
	}
	trace_parser_put(&iter->parser);
	mutex_unlock(&parser_lock);

	if ((file->f_mode & FM_WRITE) && iter->graph_slot) {
		// The set to publish is separate from iter->hash, which is freed either way. On null the
		// old set stays in force.
		struct ftrace_hash *moved = __ftrace_hash_move(iter->hash), *old;

		free_ftrace_hash(iter->hash);
		iter->hash = nullptr;
		if (moved) {
			/* Listings read the set under ftrace_lock. */
			mutex_lock(&graph_lock);
			mutex_lock(&ftrace_lock);
			old = *iter->graph_slot;
			rcu_assign_pointer(*iter->graph_slot, moved);
			mutex_unlock(&ftrace_lock);
			mutex_unlock(&graph_lock);
			// empty_hash is static and shared, so it is not freed and needs no wait.
			if (old != &empty_hash) {
				/* Callbacks read the set with preemption off. */
				synchronize_rcu();
				free_ftrace_hash(old);
			}
		}
	} else if (file->f_mode & FM_WRITE) {
		// The whole copy replaces the set, so of two writers on the same file the last to close
		// wins.
		mutex_lock(&ops->func_hash->regex_lock);
		/* A filter made only of cached module commands traces nothing
		 * until the module comes, not everything. */
		if ((iter->flags & FTRACE_ITER_FILTER) && iter->tr) {
			mutex_lock(&ftrace_lock);
			if (!list_empty(&iter->tr->mod_trace))
				iter->hash->flags |= FTRACE_HASH_FL_MOD;
			else
				iter->hash->flags &= ~FTRACE_HASH_FL_MOD;
			mutex_unlock(&ftrace_lock);
		}
		ftrace_install_hash(ops, !(iter->flags & FTRACE_ITER_NOTRACE), iter->hash);
		mutex_unlock(&ops->func_hash->regex_lock);
		free_ftrace_hash(iter->hash);
	}
	if (iter->tr)
		trace_array_put(iter->tr);
	kfree(iter);
	return 0;
}

// tracing_lseek instead of seq_lseek, because a write-only open keeps the bare iterator in
// private_data and seq_lseek would take it for a seq_file.
static const struct file_operations ftrace_filter_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = ftrace_filter_write,
	.open = ftrace_filter_open,
	.release = ftrace_regex_release,
};

static const struct file_operations ftrace_notrace_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = ftrace_notrace_write,
	.open = ftrace_notrace_open,
	.release = ftrace_regex_release,
};

/* The graph-filter files share the filter files' parser and installation
 * (the iterator knows which set it edits). */
ssize_t ftrace_graph_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return ftrace_regex_write(file, ubuf, cnt, ppos);
}

int ftrace_graph_release(struct inode *inode, struct file *file)
{
	return ftrace_regex_release(inode, file);
}

static const struct file_operations ftrace_graph_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = ftrace_graph_write,
	.open = ftrace_graph_open,
	.release = ftrace_graph_release,
};

static const struct file_operations ftrace_graph_notrace_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = ftrace_graph_write,
	.open = ftrace_graph_notrace_open,
	.release = ftrace_graph_release,
};

// ops becomes the files' i_private, from which the open methods fetch it, so it must outlive the
// files.
void ftrace_create_filter_files(struct ftrace_ops *ops, struct dentry *parent)
{
	trace_create_file("set_ftrace_filter", 0640, parent, ops, &ftrace_filter_fops);
	trace_create_file("set_ftrace_notrace", 0640, parent, ops, &ftrace_notrace_fops);
}

// The listings and graph files are created with null data because their open methods do not look
// at i_private.
void ftrace_init_tracefs_toplevel(struct trace_array *tr, struct dentry *d_tracer)
{
	if (WARN_ON(!(tr->flags & TRACE_ARRAY_FL_GLOBAL)))
		return;
	trace_create_file("available_filter_functions", 0440, d_tracer, nullptr, &ftrace_avail_fops);
	trace_create_file("available_filter_functions_addrs", 0440, d_tracer, nullptr, &ftrace_avail_addrs_fops);
	trace_create_file("enabled_functions", 0440, d_tracer, nullptr, &ftrace_enabled_fops);
	trace_create_file("touched_functions", 0440, d_tracer, nullptr, &ftrace_touched_fops);
	ftrace_create_filter_files(&global_ops, d_tracer);
	trace_create_file("set_graph_function", 0640, d_tracer, nullptr, &ftrace_graph_fops);
	trace_create_file("set_graph_notrace", 0640, d_tracer, nullptr, &ftrace_graph_notrace_fops);
	init_graph_tracefs(d_tracer);
}

} // extern "C"
