// Debug messages switched at run time: the per-module tables of call sites,
// the query language that selects and changes them, the control file, the
// "dyndbg" parameters, class maps and the printing of an enabled message.
#define pr_fmt(fmt) "dyndbg: " fmt

#include <korvu/bug.h>
#include <korvu/ctype.h>
#include <korvu/debugfs.h>
#include <korvu/dev_printk.h>
#include <korvu/device.h>
#include <korvu/dynamic_debug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/mutex.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/parser.h>
#include <korvu/pid.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/string_helpers.h>

#include <stdarg.h>


// One table describes the call sites of one module or built-in unit. It borrows the site array,
// the class maps and the name from their owner, so it must be removed before that owner's memory
// goes. A table on ddebug_tables has at least one site, since ddebug_add_module makes none for an
// empty set; the iterator relies on this.
struct ddebug_table {
	struct list_head link;
	// Class maps whose mod_name equals this table's, linked through the maps' own link field, so
	// one map can sit on only one table's list.
	struct list_head maps;
	const char *mod_name;
	unsigned int num_ddebugs;
	struct _ddebug *ddebugs;
};

// What a query selects. A null string or a zero line number sets no limit, so a zeroed record is
// the right start for parsing. The strings point into the caller's query buffer or at the caller's
// module name, and hold only as long as those do.
struct ddebug_query {
	const char *filename;
	const char *module;
	const char *function;
	const char *format;
	const char *class_string;
	unsigned int first_lineno, last_lineno;
};

// A flag change in a form that covers all three operators: the new flags are (old & mask) | flags.
// See ddebug_parse_flags for how '+', '-' and '=' map onto it.
struct flag_settings {
	unsigned int flags;
	unsigned int mask;
};

// The control file's read position. A null table marks the end; idx counts down within the table.
// It is only meaningful while ddebug_lock is held, as a table can be freed once the lock is
// dropped.
struct ddebug_iter {
	struct ddebug_table *table;
	int idx;
};

static LIST_HEAD(ddebug_tables);
// Guards the list of tables and the flags that ddebug_change rewrites. Readers of the control file
// hold it from start to stop, so a module cannot take its table away in the middle of a listing.
static DEFINE_MUTEX(ddebug_lock);
static int verbose;
static int ddebug_init_success;

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "dynamic_debug."
module_param(verbose, int, 0644);

// Logs only at or above the given verbosity. Since the test is inside the macro, the arguments are
// not evaluated when the message is off, so they must not carry side effects the caller needs.
#define vnpr_info(lvl, fmt, ...)                        \
	do {                                            \
		if (verbose >= (lvl))                   \
			pr_info(fmt, ##__VA_ARGS__);    \
	} while (0)
#define vpr_info(fmt, ...) vnpr_info(1, fmt, ##__VA_ARGS__)
#define v2pr_info(fmt, ...) vnpr_info(2, fmt, ##__VA_ARGS__)
#define v3pr_info(fmt, ...) vnpr_info(3, fmt, ##__VA_ARGS__)
#define v4pr_info(fmt, ...) vnpr_info(4, fmt, ##__VA_ARGS__)

// Four keyword and value pairs plus the closing flags word.
#define MAXWORDS 9
#define USER_BUF_PAGE 4096
#define PREFIX_SIZE 128
#define FLAG_BUF_SIZE 8 /* the seven letters and a NUL */

/* The flag letters, in the order they are shown. */
static const struct {
	unsigned int flag;
	char opt_char;
} opt_array[] = {
	{ _DPRINTK_FLAGS_PRINT, 'p' },
	{ _DPRINTK_FLAGS_INCL_MODNAME, 'm' },
	{ _DPRINTK_FLAGS_INCL_FUNCNAME, 'f' },
	{ _DPRINTK_FLAGS_INCL_SOURCENAME, 's' },
	{ _DPRINTK_FLAGS_INCL_LINENO, 'l' },
	{ _DPRINTK_FLAGS_INCL_TID, 't' },
	{ _DPRINTK_FLAGS_NONE, '_' },
};

// Writes the letters of the set flags into buf, which must hold FLAG_BUF_SIZE bytes, and returns
// buf so that the call can stand directly in a printk argument list. With no letter to show the
// result is "_".
static char *ddebug_describe_flags(unsigned int flags, char *buf)
{
	char *p = buf;

	for (const auto &o : opt_array)
		if (flags & o.flag)
			*p++ = o.opt_char;
	if (p == buf)
		*p++ = '_';
	*p = '\0';
	return buf;
}

static const char *trim_prefix(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

/* The format's length without its trailing newlines, for logging. */
static int format_len(const char *fmt)
{
	int n = (int)strlen(fmt);
	while (n && fmt[n - 1] == '\n')
		n--;
	return n;
}

static void vpr_info_dq(const struct ddebug_query *q, const char *msg)
{
	if (verbose < 3)
		return;
	const char *fmt = q->format ? q->format : "";
	pr_info("%s: func=\"%s\" file=\"%s\" module=\"%s\" format=\"%.*s\" lineno=%u-%u class=%s\n", msg,
		q->function ? q->function : "", q->filename ? q->filename : "", q->module ? q->module : "",
		format_len(fmt), fmt, q->first_lineno, q->last_lineno, q->class_string);
}

// Looks the class name up in the maps attached to one table. The id is the name's index plus the
// map's base: the third name of a map with base 10 gives 2 + 10 = 12, the number the call sites
// carry in class_id. Without a match the id becomes -ENOENT and the result is null.
static const struct ddebug_class_map *ddebug_find_valid_class(const struct ddebug_table *dt,
							      const char *class_string, int *class_id)
{
	const struct ddebug_class_map *map;

	list_for_each_entry(map, &dt->maps, link) {
		int idx = match_string(map->class_names, map->length, class_string);
		if (idx >= 0) {
			*class_id = idx + map->base;
			return map;
		}
	}
	*class_id = -ENOENT;
	return nullptr;
}

// Tests one call site against all limits of the query except the module, which ddebug_change has
// already checked for the whole table.
static bool ddebug_site_matches(const struct _ddebug *dp, const struct ddebug_query *q, int class_id)
{
	// This holds for queries without a class too: they arrive with the default class id, so "+p"
	// alone leaves sites that belong to a class untouched. Such sites change only when their class
	// is named.
	if (dp->class_id != (unsigned int)class_id)
		return false;
	// The pattern may fit either the full recorded path or just the part after the last slash, so
	// both "lib/foo.c" and "foo.c" select a site recorded as lib/foo.c.
	if (q->filename && !match_wildcard(q->filename, dp->filename) &&
	    !match_wildcard(q->filename, trim_prefix(dp->filename)))
		return false;
	if (q->function && !match_wildcard(q->function, dp->function))
		return false;
	if (q->format) {
		// A leading '^' ties the text to the start of the format; otherwise it may occur anywhere
		// in it. Unlike the names above, the format is compared literally, without wildcards.
		if (*q->format == '^') {
			if (strncmp(dp->format, q->format + 1, strlen(q->format + 1)))
				return false;
		} else if (!strstr(dp->format, q->format)) {
			return false;
		}
	}
	if (q->first_lineno && dp->lineno < q->first_lineno)
		return false;
	if (q->last_lineno && dp->lineno > q->last_lineno)
		return false;
	return true;
}

/* Applies a parsed query to every matching call site; the match count. */
static int ddebug_change(const struct ddebug_query *query, const struct flag_settings *modifiers)
{
	struct ddebug_table *dt;
	unsigned int nfound = 0;
	char oldbuf[FLAG_BUF_SIZE], newbuf[FLAG_BUF_SIZE];

	mutex_lock(&ddebug_lock);
	list_for_each_entry(dt, &ddebug_tables, link) {
		if (query->module && !match_wildcard(query->module, dt->mod_name))
			continue;
		// Class ids only have meaning within a table, so the name is resolved anew for each one. A
		// module that does not know the class is passed over whole.
		int class_id = _DPRINTK_CLASS_DFLT;
		if (query->class_string && !ddebug_find_valid_class(dt, query->class_string, &class_id))
			continue;
		for (unsigned int i = 0; i < dt->num_ddebugs; i++) {
			struct _ddebug *dp = &dt->ddebugs[i];
			if (!ddebug_site_matches(dp, query, class_id))
				continue;
			nfound++;
			// For a site with flags p and m: "+t" gives pmt, "-p" gives m, and "=f" gives f alone.
			unsigned int newflags = (dp->flags & modifiers->mask) | modifiers->flags;
			if (newflags == dp->flags)
				continue;
			// The static branch has to follow the print flag, and is switched only when that flag
			// flips. Changing just the prefix letters, say "+m" on a site already printing, leaves
			// the branch alone.
			if ((newflags ^ dp->flags) & _DPRINTK_FLAGS_PRINT) {
				if (newflags & _DPRINTK_FLAGS_PRINT)
					static_branch_enable(&dp->key.dd_key_false);
				else
					static_branch_disable(&dp->key.dd_key_false);
			}
			// Logged before the flags are stored, because the old value is read from the site
			// itself. The two descriptions stand in one argument list and so need separate
			// buffers.
			v4pr_info("changed %s:%d [%s]%s %s => %s\n", dp->filename, dp->lineno,
				  dt->mod_name, dp->function, ddebug_describe_flags(dp->flags, oldbuf),
				  ddebug_describe_flags(newflags, newbuf));
			dp->flags = newflags;
		}
	}
	mutex_unlock(&ddebug_lock);

	if (!nfound && verbose)
		pr_info("no matches for query\n");
	vpr_info_dq(query, nfound ? "applied" : "no-match");
	return (int)nfound;
}

/* Cuts buf into words in place; the word count or -EINVAL. */
static int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
	int nwords = 0;

	while (*buf) {
		char *end;

		buf = skip_spaces(buf);
		if (!*buf)
			break;
		// A comment is only recognised where a word would begin; a '#' inside a word or inside
		// quotes is part of the text.
		if (*buf == '#')
			break; /* the rest is a comment */
		if (*buf == '"' || *buf == '\'') {
			// The quotes themselves are dropped: format "a b" +p yields the three words format, a
			// b and +p. A quoted word ends at the next quote of the same kind, so the other kind
			// can appear inside it.
			int quote = *buf++;
			end = strchr(buf, quote);
			if (!end) {
				pr_err("unclosed quote: %s\n", buf);
				return -EINVAL;
			}
		} else {
			for (end = buf; *end && !isspace(*end); end++)
				;
		}
		// Checked before the store below, so the array is never written past maxwords entries.
		if (nwords == maxwords) {
			pr_err("too many words, legal max <=%d\n", maxwords);
			return -EINVAL;
		}
		// The separator or closing quote becomes the word's terminator. At the end of the string
		// there is nothing to overwrite, and end stays on the NUL so that the outer loop stops.
		if (*end)
			*end++ = '\0';
		words[nwords++] = buf;
		buf = end;
	}

	if (verbose >= 3) {
		pr_info("split into words:");
		for (int i = 0; i < nwords; i++)
			pr_cont(" \"%s\"", words[i]);
		pr_cont("\n");
	}
	return nwords;
}

// An empty string counts as 0, meaning no limit, which is how the open ends of a range such as
// "10-" or "-20" come out.
static int parse_lineno(const char *str, unsigned int *val)
{
	if (!*str) {
		*val = 0;
		return 0;
	}
	if (kstrtouint(str, 10, val) < 0) {
		pr_err("bad line-number: %s\n", str);
		return -EINVAL;
	}
	return 0;
}

static int parse_linerange(struct ddebug_query *query, char *first)
{
	char *last = strchr(first, '-');

	// Either limit being set already means an earlier "line" word or a "file name:lines" value has
	// been parsed; a second range is refused rather than merged.
	if (query->first_lineno || query->last_lineno) {
		pr_err("match-spec: line used 2x\n");
		return -EINVAL;
	}
	if (last)
		*last++ = '\0';
	if (parse_lineno(first, &query->first_lineno) < 0)
		return -EINVAL;
	if (last) {
		if (parse_lineno(last, &query->last_lineno) < 0)
			return -EINVAL;
		// A last line of 0 is an open end and so is not compared with the first; "20-10" is
		// refused.
		if (query->last_lineno && query->last_lineno < query->first_lineno) {
			pr_err("last-line:%d < 1st-line:%d\n", query->last_lineno, query->first_lineno);
			return -EINVAL;
		}
	} else {
		query->last_lineno = query->first_lineno;
	}
	v3pr_info("parsed line %d-%d\n", query->first_lineno, query->last_lineno);
	return 0;
}

// Stores a value only into a selector that is still null. Giving the same keyword twice is an
// error, as is "func" together with a function named after a file's colon.
static int check_set(const char **dest, char *str, const char *name)
{
	if (*dest) {
		pr_err("match-spec:%s val:%s overridden by %s\n", name, *dest, str);
		return -EINVAL;
	}
	*dest = str;
	return 0;
}

// Fills a zeroed query from keyword and value pairs, in any order. Values are kept as pointers
// into the words, not copied, so the buffer must outlive the query.
static int ddebug_parse_query(char *words[], int nwords, struct ddebug_query *query, const char *modname)
{
	if (nwords % 2) {
		pr_err("expecting pairs of match-spec <value>\n");
		return -EINVAL;
	}
	for (int i = 0; i < nwords; i += 2) {
		char *keyword = words[i], *arg = words[i + 1];
		int rc;

		if (!strcmp(keyword, "func")) {
			rc = check_set(&query->function, arg, "func");
		} else if (!strcmp(keyword, "file")) {
			rc = check_set(&query->filename, arg, "file");
			// A file value may carry a second selector after a colon: "foo.c:bar*" adds a
			// function, "foo.c:10-20" a line range. Cutting at the colon also shortens
			// query->filename, which points at the same text.
			char *rest = rc ? nullptr : strchr(arg, ':');
			if (rest) {
				*rest++ = '\0';
				if (isalpha(*rest) || *rest == '*' || *rest == '?')
					rc = check_set(&query->function, rest, "func");
				else
					rc = parse_linerange(query, rest);
			}
		} else if (!strcmp(keyword, "module")) {
			rc = check_set(&query->module, arg, "module");
		} else if (!strcmp(keyword, "format")) {
			// Unescaped in place, so a format can hold characters that the query syntax would
			// otherwise take: \040 for a space, or \073 for a semicolon, at which
			// ddebug_exec_queries would split.
			string_unescape(arg, arg, 0, UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_SPECIAL);
			rc = check_set(&query->format, arg, "format");
		} else if (!strcmp(keyword, "line")) {
			rc = parse_linerange(query, arg);
		} else if (!strcmp(keyword, "class")) {
			rc = check_set(&query->class_string, arg, "class");
		} else {
			pr_err("unknown keyword \"%s\"\n", keyword);
			return -EINVAL;
		}
		if (rc)
			return rc;
	}
	// The caller's module is only a default; a "module" word in the query itself takes precedence.
	if (!query->module && modname)
		query->module = modname;
	vpr_info_dq(query, "parsed");
	return 0;
}

// Turns a word such as "+pmf" into a mask and flags for ddebug_change. The word is one operator
// followed by flag letters.
static int ddebug_parse_flags(const char *str, struct flag_settings *modifiers)
{
	const char op = *str++;

	// This has to come before the loop: for an empty quoted word op is the terminator and str
	// already points past it.
	if (op != '+' && op != '-' && op != '=') {
		pr_err("bad flag-op %c, at start of %s\n", op, str - 1);
		return -EINVAL;
	}
	v3pr_info("op='%c'\n", op);

	modifiers->flags = 0;
	for (; *str; str++) {
		unsigned int i;
		for (i = 0; i < ARRAY_SIZE(opt_array); i++) {
			if (*str == opt_array[i].opt_char) {
				modifiers->flags |= opt_array[i].flag;
				break;
			}
		}
		if (i == ARRAY_SIZE(opt_array)) {
			pr_err("unknown flag '%c'\n", *str);
			return -EINVAL;
		}
	}
	v3pr_info("flags=0x%x\n", modifiers->flags);

	// '=' keeps nothing of the old flags, '+' keeps all and adds the given ones, and '-' keeps all
	// but the given ones and adds none. For "-p" the mask is therefore everything except p, and
	// flags is 0.
	switch (op) {
	case '=':
		modifiers->mask = 0;
		break;
	case '+':
		modifiers->mask = ~0U;
		break;
	case '-':
		modifiers->mask = ~modifiers->flags;
		modifiers->flags = 0;
		break;
	}
	v3pr_info("*flagsp=0x%x *maskp=0x%x\n", modifiers->flags, modifiers->mask);
	return 0;
}

// Runs a single query: tokenize, parse flags, parse selection, apply. Nothing is changed unless
// all the parsing succeeds. The string is cut up in place, so callers pass a writable buffer. The
// result is the number of matching sites, including those whose flags already had the wanted
// value, or -EINVAL.
extern "C" int ddebug_exec_query(char *query_string, const char *modname)
{
	struct flag_settings modifiers = {};
	struct ddebug_query query = {};
	char *words[MAXWORDS];

	int nwords = ddebug_tokenize(query_string, words, MAXWORDS);
	if (nwords <= 0) {
		pr_err("tokenize failed\n");
		return -EINVAL;
	}
	/* The last word is the flags change, the others the selection. */
	if (ddebug_parse_flags(words[nwords - 1], &modifiers)) {
		pr_err("flags parse failed\n");
		return -EINVAL;
	}
	if (ddebug_parse_query(words, nwords - 1, &query, modname)) {
		pr_err("query parse failed\n");
		return -EINVAL;
	}
	return ddebug_change(&query, &modifiers);
}

// Runs queries separated by semicolons or newlines, skipping blank ones and comments. A failing
// query does not stop the later ones, and the changes of the successful ones stay; the result is
// then the last error. Without errors it is the sum of the matches.
extern "C" int ddebug_exec_queries(char *query, const char *modname)
{
	int i = 0, exitcode = 0, errs = 0, nfound = 0;

	while (query) {
		char *split = strpbrk(query, ";\n");
		if (split)
			*split++ = '\0';
		query = skip_spaces(query);
		if (*query && *query != '#') {
			vpr_info("query %d: \"%s\" mod:%s\n", i, query, modname ? modname : "*");
			int rc = ddebug_exec_query(query, modname);
			if (rc < 0) {
				errs++;
				exitcode = rc;
			} else {
				nfound += rc;
			}
			i++;
		}
		query = split;
	}
	if (i)
		v2pr_info("processed %d queries, with %d matches, %d errs\n", i, nfound, errs);
	return exitcode ? exitcode : nfound;
}

/* Class maps and the parameters that switch them. */

#define CLASSMAP_BITMASK(width) ((1UL << ((width) % 64)) - 1)

static const char *dcp_name(const struct kernel_param *kp)
{
	return kp->name;
}

// Turns a change of a class bitmap into one query for each differing bit, over all modules. From
// 0x1 to 0x5 only bit 2 differs, so a single "class NAME +flags" query runs for the third name.
// The caller stores the new bits itself afterwards.
extern "C" int ddebug_apply_class_bitmap(const struct ddebug_class_param *dcp, unsigned long new_bits,
					 unsigned long old_bits)
{
	const struct ddebug_class_map *map = dcp->map;
	char query[PREFIX_SIZE];
	int matches = 0;

	v2pr_info("apply: 0x%lx to: 0x%lx\n", new_bits, old_bits);
	for (int bi = 0; bi < map->length; bi++) {
		unsigned long bit = 1UL << bi;
		if ((new_bits & bit) == (old_bits & bit))
			continue;
		snprintf(query, sizeof(query), "class %s %c%s", map->class_names[bi], (new_bits & bit) ? '+' : '-',
			 dcp->flags);
		int ct = ddebug_exec_queries(query, nullptr);
		matches += ct;
		v2pr_info("bit_%d: %d matches on class: %s -> 0x%lx\n", bi, ct, map->class_names[bi], new_bits);
	}
	return matches;
}

// Gives both kinds of parameter the same bitmap form. Disjoint maps store the bits directly; level
// maps store a number whose lower levels are all on, so level 3 reads as 0x7.
static unsigned long dcp_current_bits(const struct ddebug_class_param *dcp)
{
	switch (dcp->map->map_type) {
	case DD_CLASS_TYPE_DISJOINT_BITS:
	case DD_CLASS_TYPE_DISJOINT_NAMES:
		return *dcp->bits;
	default:
		return CLASSMAP_BITMASK(*dcp->lvl);
	}
}

// Handles a comma-separated list of class names, each with an optional '+' or '-'. Names are
// applied one by one; an unknown one is logged and skipped, and the call still returns 0.
static int param_set_dyndbg_classnames(const char *instr, const struct kernel_param *kp)
{
	const struct ddebug_class_param *dcp = (const struct ddebug_class_param *)kp->arg;
	const struct ddebug_class_map *map = dcp->map;
	int totct = 0;

	char *in_str = kstrdup(instr, GFP_KERNEL);
	if (!in_str)
		return -ENOMEM;
	// The text ends at its first newline, so that a line written to the parameter file does not
	// leave a newline on the last name, which would then match no class.
	strreplace(in_str, '\n', '\0');
	unsigned long curr_bits = dcp_current_bits(dcp);
	vpr_info("\"%s\" > %s:0x%lx\n", in_str, dcp_name(kp), curr_bits);

	for (char *cl_str = in_str, *next; cl_str; cl_str = next) {
		next = strchr(cl_str, ',');
		if (next)
			*next++ = '\0';
		bool wanted = true;
		if (*cl_str == '-') {
			wanted = false;
			cl_str++;
		} else if (*cl_str == '+') {
			cl_str++;
		}
		int cls_id = match_string(map->class_names, map->length, cl_str);
		if (cls_id < 0) {
			pr_err("%s unknown to %s\n", cl_str, dcp_name(kp));
			continue;
		}
		if (map->map_type == DD_CLASS_TYPE_DISJOINT_NAMES) {
			if (!!(curr_bits & (1UL << cls_id)) == wanted) {
				v3pr_info("no change on %s\n", cl_str);
				continue;
			}
			// The wanted state is known to differ here, so flipping the bit sets or clears it as
			// asked. The stored bits are updated only after the apply step, which needs the old
			// ones to find the change.
			curr_bits ^= 1UL << cls_id;
			totct += ddebug_apply_class_bitmap(dcp, curr_bits, *dcp->bits);
			*dcp->bits = curr_bits;
			v2pr_info("%s: changed bit %d:%s\n", dcp_name(kp), cls_id, cl_str);
		} else {
			// Levels count from 1 while names count from 0. Turning on the name at index 2 selects
			// level 3, bits 0x7; turning it off selects level 2, bits 0x3, so the levels below
			// remain on.
			unsigned int lvl = wanted ? cls_id + 1 : cls_id;
			unsigned long old_bits = CLASSMAP_BITMASK(*dcp->lvl);
			curr_bits = CLASSMAP_BITMASK(lvl);
			totct += ddebug_apply_class_bitmap(dcp, curr_bits, old_bits);
			*dcp->lvl = lvl;
			v2pr_info("%s: changed bit-%d: \"%s\" %lx->%lx\n", dcp_name(kp), cls_id, cl_str, old_bits,
				  curr_bits);
		}
	}
	kfree(in_str);
	vpr_info("total matches: %d\n", totct);
	return 0;
}

// Parameter setter for class maps. Maps set by name go to the function above; the numeric ones are
// read here, with base 0, so that 0x and leading-zero octal forms work too.
extern "C" int param_set_dyndbg_classes(const char *instr, const struct kernel_param *kp)
{
	const struct ddebug_class_param *dcp = (const struct ddebug_class_param *)kp->arg;
	const struct ddebug_class_map *map = dcp->map;
	unsigned long long inrep;
	int totct = 0;

	switch (map->map_type) {
	case DD_CLASS_TYPE_DISJOINT_NAMES:
	case DD_CLASS_TYPE_LEVEL_NAMES:
		return param_set_dyndbg_classnames(instr, kp);
	case DD_CLASS_TYPE_DISJOINT_BITS:
	case DD_CLASS_TYPE_LEVEL_NUM:
		break;
	default:
		pr_err("%s: bad map type: %d\n", dcp_name(kp), map->map_type);
		return -EINVAL;
	}

	if (kstrtoull(*instr == '+' ? instr + 1 : instr, 0, &inrep)) {
		pr_err("expecting numeric input: %s > %s\n", instr, dcp_name(kp));
		return -EINVAL;
	}
	if (map->map_type == DD_CLASS_TYPE_DISJOINT_BITS) {
		unsigned long bits = (unsigned long)inrep;
		// Bits beyond the map's names are dropped with a warning instead of failing the write:
		// with four classes, 0x1f becomes 0xf.
		if (bits & ~CLASSMAP_BITMASK(map->length)) {
			pr_warn("%s: input: 0x%lx exceeds mask: 0x%lx, masking\n", dcp_name(kp), bits,
				CLASSMAP_BITMASK(map->length));
			bits &= CLASSMAP_BITMASK(map->length);
		}
		v2pr_info("bits:%lx > %s\n", bits, dcp_name(kp));
		totct += ddebug_apply_class_bitmap(dcp, bits, *dcp->bits);
		*dcp->bits = bits;
	} else {
		// A level above the number of classes is lowered to it: with four classes, 9 becomes 4 and
		// switches on bits 0xf.
		if (inrep > (unsigned long long)map->length) {
			pr_warn("%s: level:%ld exceeds max:%d, clamping\n", dcp_name(kp), (long)inrep, map->length);
			inrep = map->length;
		}
		unsigned long old_bits = CLASSMAP_BITMASK(*dcp->lvl);
		unsigned long new_bits = CLASSMAP_BITMASK(inrep);
		v2pr_info("lvl:%ld bits:0x%lx > %s\n", (long)inrep, new_bits, dcp_name(kp));
		totct += ddebug_apply_class_bitmap(dcp, new_bits, old_bits);
		*dcp->lvl = (unsigned int)inrep;
	}
	vpr_info("%s: total matches: %d\n", dcp_name(kp), totct);
	return 0;
}

extern "C" int param_get_dyndbg_classes(char *buffer, const struct kernel_param *kp)
{
	const struct ddebug_class_param *dcp = (const struct ddebug_class_param *)kp->arg;

	switch (dcp->map->map_type) {
	case DD_CLASS_TYPE_DISJOINT_BITS:
	case DD_CLASS_TYPE_DISJOINT_NAMES:
		return scnprintf(buffer, PAGE_SIZE, "0x%lx\n", *dcp->bits);
	case DD_CLASS_TYPE_LEVEL_NAMES:
	case DD_CLASS_TYPE_LEVEL_NUM:
		return scnprintf(buffer, PAGE_SIZE, "%d\n", *dcp->lvl);
	default:
		return -1;
	}
}

const struct kernel_param_ops param_ops_dyndbg_classes = {
	.flags = 0,
	.set = param_set_dyndbg_classes,
	.get = param_get_dyndbg_classes,
	.free = nullptr,
};

/* Printing an enabled message. */

static int prefix_room(int pos)
{
	return pos < PREFIX_SIZE ? PREFIX_SIZE - pos : 0;
}

// Builds the prefix in buf, which must hold PREFIX_SIZE bytes. pos counts the full length the
// parts would need, even beyond the buffer, so a long name truncates the prefix without a write
// past its end.
extern "C" char *__dynamic_emit_prefix(const struct _ddebug *desc, char *buf)
{
	int pos = 0;

	/* Each part goes into the room left: snprintf with no room only counts. */
#define emit(...) (pos += snprintf(buf + (pos < PREFIX_SIZE ? pos : PREFIX_SIZE - 1), prefix_room(pos), __VA_ARGS__))
	buf[0] = '\0';
	if (desc->flags & _DPRINTK_FLAGS_INCL_TID) {
		if (in_interrupt())
			emit("<intr> ");
		else
			emit("[%d] ", task_pid_vnr(current));
	}
	// The thread part brings its own trailing space. Remembering where it ends lets the final
	// space be added only when a name or line part follows: m and f give "foo:bar: ", while t
	// alone gives just "[42] ".
	const int pos_after_tid = pos;
	if (desc->flags & _DPRINTK_FLAGS_INCL_MODNAME)
		emit("%s:", desc->modname);
	if (desc->flags & _DPRINTK_FLAGS_INCL_FUNCNAME)
		emit("%s:", desc->function);
	if (desc->flags & _DPRINTK_FLAGS_INCL_SOURCENAME)
		emit("%s:", desc->filename);
	if (desc->flags & _DPRINTK_FLAGS_INCL_LINENO)
		emit("%d:", desc->lineno);
	if (pos - pos_after_tid)
		emit(" ");
#undef emit
	if (pos >= PREFIX_SIZE)
		buf[PREFIX_SIZE - 1] = '\0';
	return buf;
}

// Callers must use the returned pointer and not buf: with no prefix flag set the buffer is left
// unwritten and a constant empty string is returned.
static const char *dynamic_emit_prefix(const struct _ddebug *desc, char *buf)
{
	if (unlikely(desc->flags & _DPRINTK_FLAGS_INCL_ANY))
		return __dynamic_emit_prefix(desc, buf);
	return "";
}

// Prints the message without looking at the print flag itself; only the prefix flags are
// consulted. The caller's format and arguments are nested through %pV, so prefix and text go out
// in one printk call.
extern "C" void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;
	char buf[PREFIX_SIZE];

	BUG_ON(!descriptor);
	BUG_ON(!fmt);
	va_start(args, fmt);
	vaf.fmt = fmt;
	// Only a pointer to the argument list is kept, so va_end must wait until the printk has
	// expanded it.
	vaf.va = &args;
	printk(KERN_DEBUG "%s%pV", dynamic_emit_prefix(descriptor, buf), &vaf);
	va_end(args);
}

/* A device's debug message: the prefix, then the driver and device names. */
extern "C" void __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;
	char buf[PREFIX_SIZE];

	BUG_ON(!descriptor);
	BUG_ON(!fmt);
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (!dev)
		printk(KERN_DEBUG "(NULL device *): %pV", &vaf);
	else
		dev_printk_emit(LOGLEVEL_DEBUG, dev, "%s%s %s: %pV", dynamic_emit_prefix(descriptor, buf),
				dev_driver_string(dev), dev_name(dev), &vaf);
	va_end(args);
}

/* A network device's: printed for its parent device when it has one,
 * else under its interface name without the prefix. */
extern "C" void __dynamic_netdev_dbg(struct _ddebug *descriptor, const struct net_device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;
	char buf[PREFIX_SIZE];

	BUG_ON(!descriptor);
	BUG_ON(!fmt);
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (dev && dev->dev.parent)
		dev_printk_emit(LOGLEVEL_DEBUG, dev->dev.parent, "%s%s %s %s%s: %pV",
				dynamic_emit_prefix(descriptor, buf), dev_driver_string(dev->dev.parent),
				dev_name(dev->dev.parent), netdev_name(dev), netdev_reg_state(dev), &vaf);
	else if (dev)
		printk(KERN_DEBUG "%s%s: %pV", netdev_name(dev), netdev_reg_state(dev), &vaf);
	else
		printk(KERN_DEBUG "(NULL net_device): %pV", &vaf);
	va_end(args);
}

/* The control file. */

static struct _ddebug *ddebug_iter_first(struct ddebug_iter *iter)
{
	if (list_empty(&ddebug_tables)) {
		iter->table = nullptr;
		return nullptr;
	}
	iter->table = list_first_entry(&ddebug_tables, struct ddebug_table, link);
	iter->idx = (int)iter->table->num_ddebugs;
	return &iter->table->ddebugs[--iter->idx];
}

/* A table's call sites are listed from its last to its first. */
static struct _ddebug *ddebug_iter_next(struct ddebug_iter *iter)
{
	if (!iter->table)
		return nullptr;
	if (--iter->idx < 0) {
		if (list_is_last(&iter->table->link, &ddebug_tables)) {
			iter->table = nullptr;
			return nullptr;
		}
		iter->table = list_next_entry(iter->table, link);
		iter->idx = (int)iter->table->num_ddebugs - 1;
	}
	return &iter->table->ddebugs[iter->idx];
}

// Position 0 is the header line and position n the n-th call site. A read may resume after the
// lock was dropped and tables came or went, so the iterator is rebuilt by walking from the
// beginning each time: position 2 takes the first site and one step.
static void *ddebug_proc_start(struct seq_file *m, loff_t *pos)
{
	struct ddebug_iter *iter = (struct ddebug_iter *)m->private_;

	// Taken on every path, even when there is nothing to list, because seq_file calls the stop
	// handler after each start and that one unlocks.
	mutex_lock(&ddebug_lock);
	if (!*pos)
		return SEQ_START_TOKEN;
	struct _ddebug *dp = ddebug_iter_first(iter);
	for (loff_t n = *pos; dp && --n > 0;)
		dp = ddebug_iter_next(iter);
	return dp;
}

static void *ddebug_proc_next(struct seq_file *m, void *p, loff_t *pos)
{
	struct ddebug_iter *iter = (struct ddebug_iter *)m->private_;

	++*pos;
	return p == SEQ_START_TOKEN ? ddebug_iter_first(iter) : ddebug_iter_next(iter);
}

// The reverse of ddebug_find_valid_class: a map with base 10 and 5 names covers ids 10 to 14, and
// id 12 gives its third name. Null when no attached map covers the id.
static const char *ddebug_class_name(const struct ddebug_table *dt, unsigned int class_id)
{
	const struct ddebug_class_map *map;

	list_for_each_entry(map, &dt->maps, link)
		if (class_id >= (unsigned int)map->base && class_id < (unsigned int)(map->base + map->length))
			return map->class_names[class_id - map->base];
	return nullptr;
}

static int ddebug_proc_show(struct seq_file *m, void *p)
{
	struct ddebug_iter *iter = (struct ddebug_iter *)m->private_;
	struct _ddebug *dp = (struct _ddebug *)p;
	char flagsbuf[FLAG_BUF_SIZE];

	if (p == SEQ_START_TOKEN) {
		seq_puts(m, "# filename:lineno [module]function flags format\n");
		return 0;
	}
	// The module name comes from the iterator's table and not from the site, so the iterator must
	// stand on the table that p belongs to; start and next keep the two in step.
	seq_printf(m, "%s:%u [%s]%s =%s \"", dp->filename, dp->lineno, iter->table->mod_name,
		   dp->function, ddebug_describe_flags(dp->flags, flagsbuf));
	// Tabs and line breaks in the format are escaped so that each call site stays on one line of
	// the listing.
	seq_escape_mem(m, dp->format, strlen(dp->format), ESCAPE_SPACE, "\t\r\n");
	seq_puts(m, "\"");
	if (dp->class_id != _DPRINTK_CLASS_DFLT) {
		const char *name = ddebug_class_name(iter->table, dp->class_id);
		if (name)
			seq_printf(m, " class:%s", name);
		else
			seq_printf(m, " class unknown, _id:%d", dp->class_id);
	}
	seq_puts(m, "\n");
	return 0;
}

static void ddebug_proc_stop(struct seq_file *m, void *p)
{
	mutex_unlock(&ddebug_lock);
}

static const struct seq_operations ddebug_proc_seqops = {
	.start = ddebug_proc_start,
	.stop = ddebug_proc_stop,
	.next = ddebug_proc_next,
	.show = ddebug_proc_show,
};

static int ddebug_proc_open(struct inode *inode, struct file *file)
{
	// Each open gets an iterator of its own as the sequence's private data, so concurrent readers
	// do not disturb each other. The release handler must be seq_release_private, which frees it.
	return seq_open_private(file, &ddebug_proc_seqops, sizeof(struct ddebug_iter));
}

// Each write is parsed on its own, so a query cannot be continued in the next one. An error is
// returned if some query failed, although others in the same write may have taken effect.
static ssize_t ddebug_proc_write(struct file *file, const char __user *ubuf, size_t len, loff_t *offp)
{
	if (len == 0)
		return 0;
	if (len > USER_BUF_PAGE - 1) {
		pr_warn("expected <%d bytes into control\n", USER_BUF_PAGE);
		return -E2BIG;
	}
	// The parser needs a terminated string that it may cut up, hence a private copy; the limit
	// above keeps its size within a page, terminator included.
	char *tmpbuf = (char *)memdup_user_nul(ubuf, len);
	if (IS_ERR(tmpbuf))
		return PTR_ERR(tmpbuf);
	v2pr_info("read %zu bytes from userspace\n", len);
	int ret = ddebug_exec_queries(tmpbuf, nullptr);
	kfree(tmpbuf);
	if (ret < 0)
		return ret;
	*offp += len;
	return (ssize_t)len;
}

static const struct file_operations ddebug_proc_fops = {
	.owner = THIS_MODULE,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ddebug_proc_write,
	.open = ddebug_proc_open,
	.release = seq_release_private,
};

// The same control file under procfs, with the same handlers as the debugfs one.
static const struct proc_ops proc_fops = {
	.proc_open = ddebug_proc_open,
	.proc_read = seq_read,
	.proc_write = ddebug_proc_write,
	.proc_lseek = seq_lseek,
	.proc_release = seq_release_private,
};

/* Tables: one per module, and one per built-in unit of the image. */

static void ddebug_attach_module_classes(struct ddebug_table *dt, struct ddebug_class_map *classes,
					 unsigned int num_classes)
{
	int ct = 0;

	for (unsigned int i = 0; i < num_classes; i++) {
		struct ddebug_class_map *cm = &classes[i];
		// The maps may be the whole image's array, offered again for each built-in unit, so those
		// of other modules are filtered out by name.
		if (strcmp(cm->mod_name, dt->mod_name))
			continue;
		v2pr_info("class[%d]: module:%s base:%d len:%d ty:%d\n", i, cm->mod_name, cm->base, cm->length,
			  cm->map_type);
		for (int j = 0; j < cm->length; j++)
			v3pr_info(" %d: %d %s\n", j + cm->base, j, cm->class_names[j]);
		list_add(&cm->link, &dt->maps);
		ct++;
	}
	if (ct)
		vpr_info("module:%s attached %d classes\n", dt->mod_name, ct);
}

// Registers a set of call sites under a module name. A set without sites gets no table and still
// counts as success. The table takes over neither the sites nor the name.
extern "C" int ddebug_add_module(struct _ddebug_info *di, const char *modname)
{
	v3pr_info("add-module: %s.%d sites\n", modname, di->num_descs);
	if (!di->num_descs) {
		v3pr_info(" skip %s\n", modname);
		return 0;
	}
	struct ddebug_table *dt = (struct ddebug_table *)kzalloc(sizeof(*dt), GFP_KERNEL);
	if (!dt) {
		pr_err("error adding module: %s\n", modname);
		return -ENOMEM;
	}
	/* The name is the module's or the call sites' own, never a copy: a
	 * going module's table is found by this pointer. */
	dt->mod_name = modname;
	dt->ddebugs = di->descs;
	dt->num_ddebugs = di->num_descs;
	INIT_LIST_HEAD(&dt->link);
	INIT_LIST_HEAD(&dt->maps);
	// The class maps are attached before the table goes on the list. Until then no other thread
	// can see it, which is why this needs no lock.
	if (di->classes && di->num_classes)
		ddebug_attach_module_classes(dt, di->classes, di->num_classes);

	mutex_lock(&ddebug_lock);
	list_add_tail(&dt->link, &ddebug_tables);
	mutex_unlock(&ddebug_lock);

	vpr_info("%3u debug prints in module %s\n", di->num_descs, modname);
	return 0;
}

// Unlinks and frees the table record alone; sites and class maps belong to the module or the
// image. The caller holds ddebug_lock.
static void ddebug_table_free(struct ddebug_table *dt)
{
	list_del_init(&dt->link);
	kfree(dt);
}

static int ddebug_remove_module(const char *mod_name)
{
	struct ddebug_table *dt, *nextdt;
	int ret = -ENOENT;

	mutex_lock(&ddebug_lock);
	list_for_each_entry_safe(dt, nextdt, &ddebug_tables, link) {
		// Compares pointers, not text: the caller must pass the very pointer given to
		// ddebug_add_module. A module that had no call sites has no table and ends in -ENOENT.
		if (dt->mod_name == mod_name) {
			ddebug_table_free(dt);
			ret = 0;
			break;
		}
	}
	mutex_unlock(&ddebug_lock);
	if (!ret)
		v2pr_info("removed module \"%s\"\n", mod_name);
	return ret;
}

static void ddebug_remove_all_tables(void)
{
	mutex_lock(&ddebug_lock);
	while (!list_empty(&ddebug_tables))
		ddebug_table_free(list_first_entry(&ddebug_tables, struct ddebug_table, link));
	mutex_unlock(&ddebug_lock);
}

/* Parameters: 'dyndbg' for all modules or the one named, 'MODULE.dyndbg'. */

static int ddebug_dyndbg_param_cb(char *param, char *val, const char *modname, int on_err)
{
	char *sep = strchr(param, '.');
	// A writable array and not a literal, because the query parser cuts its input up in place. It
	// serves a parameter given without a value: all default-class sites in scope are switched on.
	char all[] = "+p";

	if (sep) {
		*sep = '\0';
		if (strcmp(sep + 1, "dyndbg")) {
			*sep = '.';
			return on_err;
		}
		// The module name is the front of param, terminated by the overwritten dot. The dot may
		// therefore be put back only after the queries have run, and is put back because the
		// string is the caller's.
		modname = param;
	} else if (strcmp(param, "dyndbg")) {
		return on_err;
	}
	ddebug_exec_queries(val ? val : all, modname);
	if (sep)
		*sep = '.';
	return 0;
}

extern "C" int ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *unused, void *arg)
{
	vpr_info("%s=\"%s\"\n", param, val);
	// This callback sees every option of the command line, so foreign ones return 0 and pass
	// quietly.
	return ddebug_dyndbg_param_cb(param, val, nullptr, 0);
}

extern "C" int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module)
{
	vpr_info("module: %s %s=\"%s\"\n", module, param, val);
	// Here -ENOENT tells the caller that the parameter was not a dyndbg one.
	return ddebug_dyndbg_param_cb(param, val, module, -ENOENT);
}

extern "C" int ddebug_module_notify(struct notifier_block *self, unsigned long val, void *data)
{
	struct module *mod = (struct module *)data;

	switch (val) {
	case MODULE_STATE_COMING:
		dynamic_pr_debug("module %s brings %u call sites\n", mod->name, mod->dyndbg_info.num_descs);
		// A failed table allocation only warns. The notifier reports success either way, so the
		// module still loads, without switchable messages.
		if (ddebug_add_module(&mod->dyndbg_info, mod->name))
			WARN(1, "Failed to allocate memory: dyndbg may not work properly.\n");
		break;
	case MODULE_STATE_GOING:
		ddebug_remove_module(mod->name);
		break;
	}
	return notifier_from_errno(0);
}

static struct notifier_block ddebug_module_nb = {
	.notifier_call = ddebug_module_notify,
	.next = nullptr,
	.priority = 0,
};

/* The option is taken by the table walk below: only keep it from init. */
static int __init dyndbg_setup(char *str)
{
	return 1;
}
__setup("dyndbg=", dyndbg_setup);

// Builds the tables of the built-in call sites from the linker section, then applies the dyndbg
// options of the command line. The order matters: a query only reaches tables that are already
// listed.
extern "C" int __init dynamic_debug_init(void)
{
	struct _ddebug *start = __start___dyndbg, *stop = __stop___dyndbg;
	struct _ddebug_info di = {
		.descs = nullptr,
		.classes = __start___dyndbg_classes,
		.num_descs = 0,
		.num_classes = (unsigned int)(__stop___dyndbg_classes - __start___dyndbg_classes),
	};
	int ret = register_module_notifier(&ddebug_module_nb);

	if (ret) {
		pr_warn("Failed to register dynamic debug module notifier\n");
		return ret;
	}
	if (start == stop) {
		pr_warn("_ddebug table is empty in a CONFIG_DYNAMIC_DEBUG build\n");
		return 1;
	}

	int modct = 0;
	for (struct _ddebug *run = start; run < stop; modct++) {
		struct _ddebug *end = run + 1;
		// Sites of one unit must lie next to each other in the section, as a table covers one
		// contiguous run. Names a, a, b give a table of two sites and one of a single site.
		while (end < stop && !strcmp(end->modname, run->modname))
			end++;
		di.descs = run;
		di.num_descs = (unsigned int)(end - run);
		if (ddebug_add_module(&di, run->modname)) {
			// Either all built-in units are listed or none. ddebug_init_success stays 0 on this
			// path, so no control file is created later.
			ddebug_remove_all_tables();
			return 0;
		}
		run = end;
	}
	ddebug_init_success = 1;

	const int entries = (int)(stop - start);
	vpr_info("%d prdebugs in %d modules, %d KiB in ddebug tables, %d kiB in __dyndbg section\n", entries,
		 modct, (int)(modct * sizeof(struct ddebug_table) / 1024), (int)(entries * sizeof(struct _ddebug) / 1024));
	if (di.num_classes)
		v2pr_info("  %d builtin ddebug class-maps\n", di.num_classes);

	// Parsed from a copy, since parse_args writes into its string and the saved command line must
	// stay intact.
	char *cmdline = kstrdup(saved_command_line, GFP_KERNEL);
	if (cmdline) {
		parse_args("dyndbg params", cmdline, nullptr, 0, 0, 0, nullptr, ddebug_dyndbg_boot_param_cb);
		kfree(cmdline);
	}
	return 0;
}
early_initcall(dynamic_debug_init);

// Runs at a later initcall level than dynamic_debug_init, whose success flag it depends on. The
// two control files are independent: if the debugfs directory cannot be made, the procfs one is
// still tried.
extern "C" int __init dynamic_debug_init_control(void)
{
	if (!ddebug_init_success)
		return -ENODEV;
	struct dentry *debugfs_dir = debugfs_create_dir("dynamic_debug", nullptr);
	if (!IS_ERR_OR_NULL(debugfs_dir))
		debugfs_create_file("control", 0644, debugfs_dir, nullptr, &ddebug_proc_fops);
	struct proc_dir_entry *procfs_dir = proc_mkdir("dynamic_debug", nullptr);
	if (procfs_dir)
		proc_create("control", 0644, procfs_dir, &proc_fops);
	return 0;
}
fs_initcall(dynamic_debug_init_control);
