// Sysctl value handlers: the conversions between the text of a /proc/sys
// file and a kernel variable, with the number parser and printer they share,
// and the command-line names of sysctl settings.
//
// Handlers take a kernel buffer. On a read *lenp is the room on entry and
// the bytes produced on return; on a write the bytes given and the bytes
// consumed. *ppos is the file position, advanced by the handler.
//
// The base "kernel" and "vm" tables hold the entries whose owners exist;
// the others join them as their owners arrive.
#include <korvu/bitmap.h>
#include <korvu/cred.h>
#include <korvu/ctype.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/jump_label.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/pagemap.h>
#include <korvu/panic.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sys.h>
#include <korvu/uidgid.h>
#include <korvu/sysctl.h>
#include <korvu/vmstat.h>
#include <korvu/fs_super.h>

/* The most text a numeric write looks at in one call. */
static constexpr size_t max_numeric_write = PAGE_SIZE - 1;
/* Digits of the longest number, with its sign. */
static constexpr size_t TMPBUFLEN = 22;

extern "C" {

// Positions are part of the contract: proc_do_static_key takes the addresses of elements 0 and 1
// as its bounds 0 and 1, so a value may be added at the end but not inserted in front.
const int sysctl_vals[] = { 0, 1, 2, 3, 4, 100, 200, 1000, 3000, INT_MAX, 65535, -1 };
const unsigned long sysctl_long_vals[] = { 0, 1, LONG_MAX };

// The "kernel" table lets this be set from -1 to 1. It selects the treatment of a write at a
// non-zero position for the numeric handlers, and between appending and starting over for strings.
int sysctl_writes_strict = SYSCTL_WRITES_STRICT;
int fs_overflowuid = DEFAULT_FS_OVERFLOWUID;
int fs_overflowgid = DEFAULT_FS_OVERFLOWGID;
// A variable holding a constant, because a table entry needs an address to read from; its entry is
// mode 0444. The same goes for cap_last_cap.
int ngroups_max = NGROUPS_MAX;
int cap_last_cap = CAP_LAST_CAP;

/* The process that Ctrl-Alt-Del signals: init, from start-up on. */
struct pid *cad_pid;

} // extern "C"

/* Whitespace: the control characters 9 to 13, space and no-break space. */
static bool sysctl_space(char c)
{
	// Plain char may be signed, in which case byte 160 would arrive as -96 and miss the no-break
	// space test.
	unsigned char u = c;

	return (u >= 9 && u <= 13) || u == 32 || u == 160;
}

static void proc_skip_spaces(char **buf, size_t *size)
{
	// The count is tested before the byte is read, so an exhausted buffer is never dereferenced.
	while (*size && sysctl_space(**buf)) {
		(*size)--;
		(*buf)++;
	}
}

static void proc_skip_char(char **buf, size_t *size, const char v)
{
	while (*size && **buf == v) {
		(*size)--;
		(*buf)++;
	}
}

/* Whether a write at a non-zero position is to be ignored (strict mode);
 * the other modes warn or stay silent and write from the start. */
static bool proc_first_pos_non_zero_ignore(loff_t *ppos, const struct ctl_table *table)
{
	// One flag serves all tables and is never cleared, so after the first warning later writers
	// get none, whichever file they write.
	static bool warned;

	if (!*ppos)
		return false;
	switch (sysctl_writes_strict) {
	case SYSCTL_WRITES_STRICT:
		return true;
	case SYSCTL_WRITES_WARN:
		if (!warned) {
			warned = true;
			pr_warn("%s wrote to %s when file position was not 0!\n"
				"This will not be supported in the future. To silence this\n"
				"warning, set kernel.sysctl_writes_strict = -1\n",
				current->comm, table->procname);
		}
		return false;
	default:
		return false;
	}
}

/* Reads one number of at most TMPBUFLEN - 1 characters; tr gets the
 * character after it, which must be one of perm_tr. */
static int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
			 unsigned int perm_tr_len, char *tr)
{
	char tmp[TMPBUFLEN], *p = tmp;
	unsigned long long value;
	unsigned int base = 0, rv;
	// The copy is limited to what the caller still has and to the temporary, since the source
	// buffer need not end in a zero byte; the parser works on the terminated copy.
	ssize_t len = *size;

	if (len <= 0)
		return -EINVAL;
	if ((size_t)len > TMPBUFLEN - 1)
		len = TMPBUFLEN - 1;
	memcpy(tmp, *buf, len);
	tmp[len] = 0;

	*neg = false;
	// A lone "-" is not taken as a sign. It stays in place and fails the digit test that follows,
	// as do "+5" and "--5".
	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	}
	if (!isdigit(*p))
		return -EINVAL;

	// A base of 0 leaves the radix to be set from the prefix of the number, so the text need not
	// be decimal.
	p = (char *)_parse_integer_fixup_radix(p, &base);
	rv = _parse_integer(p, base, &value);
	// The result is a digit count with an overflow flag mixed in. No digits and a number too large
	// are both refused, and only after this test is it usable as a length.
	if (rv == 0 || (rv & KSTRTOX_OVERFLOW))
		return -EINVAL;
	p += rv;
	*val = value;

	// From here len is what the number took up, sign and prefix included, no longer what was
	// copied.
	len = p - tmp;
	/* A number that fills the buffer may go on beyond it. */
	if ((size_t)len == TMPBUFLEN - 1)
		return -EINVAL;
	// A trailer is demanded only if input remains: "12" at the very end is accepted, "12x" is
	// refused because x is not in int_trailers.
	if ((size_t)len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
		return -EINVAL;
	// Nothing is stored when the input ends with the number, so a caller that reads tr must set it
	// beforehand. The trailer itself is not consumed; *buf is left pointing at it. On any error,
	// *buf and *size are unchanged.
	if (tr && (size_t)len < *size)
		*tr = *p;
	*buf += len;
	*size -= len;
	return 0;
}

// Prints at the cursor and moves it on, shrinking the room by the same amount, so calls can simply
// follow one another.
static void proc_put_long(void **buf, size_t *size, unsigned long val, bool neg)
{
	// Twenty digits for the largest 64-bit value, a sign and the terminator make exactly 22.
	char tmp[TMPBUFLEN];
	size_t len;

	snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
	len = strlen(tmp);
	// Text that does not fit is cut without an error: 12345 with room for 3 comes out as "123",
	// and the room is then 0, which ends the printing loops of the vector engines.
	if (len > *size)
		len = *size;
	memcpy(*buf, tmp, len);
	*size -= len;
	*buf = (char *)*buf + len;
}

static void proc_put_char(void **buf, size_t *size, char c)
{
	if (*size) {
		// A void pointer cannot be stepped, so the caller's cursor is advanced through a char view
		// of it.
		char **buffer = (char **)buf;

		**buffer = c;
		(*size)--;
		(*buffer)++;
	}
}

/* The separators after an integer. */
static const char int_trailers[] = { ' ', '\t', '\n' };

/* --- The signed engine and its conversions --- */

/* Converts one element between text (magnitude and sign) and the stored
 * int; a write conversion returns -EINVAL for a value it refuses. */
typedef int (*int_conv)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

/* The sign and magnitude of a stored int, as the text shows them. */
static unsigned long int_magnitude(int val, bool *negp)
{
	*negp = val < 0;
	// Negating after the widening avoids signed overflow: INT_MIN gives 2147483648, which has no
	// positive int.
	return val < 0 ? -(unsigned long)val : (unsigned long)val;
}

// The default conversion, with no unit and no bounds beyond those of int. The minmax conversion
// builds on it.
static int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		if (*negp) {
			// The negative side reaches one further than the positive one, so that INT_MIN can be
			// written back as it was read.
			if (*lvalp > (unsigned long)INT_MAX + 1)
				return -EINVAL;
			// Written this way so that no step overflows an int. For 2147483648 it computes
			// -2147483647 - 1, which is INT_MIN; for "-0" the subtraction wraps, the cast yields
			// -1, and the result is 0.
			WRITE_ONCE(*valp, -(int)(*lvalp - 1) - 1);
		} else {
			if (*lvalp > (unsigned long)INT_MAX)
				return -EINVAL;
			WRITE_ONCE(*valp, (int)*lvalp);
		}
	} else {
		*lvalp = int_magnitude(READ_ONCE(*valp), negp);
	}
	return 0;
}

// A null pointer means no bound on that side. The same struct serves the millisecond conversion,
// where the bounds are in jiffies.
struct do_proc_dointvec_minmax_conv_param {
	const int *min;
	const int *max;
};

static int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	auto *param = (struct do_proc_dointvec_minmax_conv_param *)data;
	int tmp, ret;

	/* Checked in a temporary, so that a refused value stores nothing. */
	ret = do_proc_dointvec_conv(negp, lvalp, write ? &tmp : valp, write, nullptr);
	if (ret || !write)
		return ret;
	// Both bounds are inclusive. They are read through pointers at the time of the write, so a
	// bound that is itself a variable, such as pid_max_min, takes effect with its current value.
	if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
		return -EINVAL;
	WRITE_ONCE(*valp, tmp);
	return 0;
}

// Text in seconds, storage in jiffies. Reading divides and drops the remainder: with HZ at 250, a
// stored 499 shows as 1.
static int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		// Keeps the product below within an int for either sign; with HZ at 250 the largest
		// accepted number is 8589934. The 1 returned is turned into -EINVAL by the engine, like
		// any other non-zero result.
		if (*lvalp > (unsigned long)INT_MAX / HZ)
			return 1;
		if (*negp)
			WRITE_ONCE(*valp, -(int)(*lvalp * HZ));
		else
			WRITE_ONCE(*valp, (int)(*lvalp * HZ));
	} else {
		*lvalp = int_magnitude(READ_ONCE(*valp), negp) / HZ;
	}
	return 0;
}

static int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
						void *data)
{
	if (write) {
		// Overflow matters only where a user tick is worth more than one jiffy, as with USER_HZ
		// 100 and HZ 1000, where each tick becomes 10 jiffies.
		if (USER_HZ < HZ && *lvalp > (LONG_MAX / HZ) * USER_HZ)
			return 1;
		*valp = (int)clock_t_to_jiffies(*negp ? -*lvalp : *lvalp);
	} else {
		*lvalp = jiffies_to_clock_t(int_magnitude(*valp, negp));
	}
	return 0;
}

static int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		// A negative number wraps to a large unsigned one: -5 becomes 4294967291 and is caught by
		// the range test that follows.
		unsigned int ms = (unsigned int)(*negp ? -*lvalp : *lvalp);

		if (ms >= 1U << 31)
			return 1;
		WRITE_ONCE(*valp, (int)msecs_to_jiffies(ms));
	} else {
		*lvalp = jiffies_to_msecs(int_magnitude(READ_ONCE(*valp), negp));
	}
	return 0;
}

// Adds bounds to the millisecond conversion, again through a temporary so that a refused value
// leaves the variable alone.
static int do_proc_dointvec_ms_jiffies_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
						   void *data)
{
	auto *param = (struct do_proc_dointvec_minmax_conv_param *)data;
	int tmp, ret;

	ret = do_proc_dointvec_ms_jiffies_conv(negp, lvalp, write ? &tmp : valp, write, nullptr);
	if (ret || !write)
		return ret;
	// The comparison comes after the conversion, so min and max are in jiffies, not milliseconds:
	// with HZ at 250, a written 1000 is compared as 250.
	if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
		return -EINVAL;
	*valp = tmp;
	return 0;
}

// Walks a vector of ints, leaving units and limits to conv. The storage comes in tbl_data rather
// than from table->data, so that proc_do_cad_pid can pass a local variable with an entry that has
// no data.
static int __do_proc_dointvec(void *tbl_data, const struct ctl_table *table, int write, void *buffer,
			      size_t *lenp, loff_t *ppos, int_conv conv, void *data)
{
	int *i, vleft, first = 1, err = 0;
	size_t left;
	char *p;

	// A read returns everything in one go at position 0; any later position yields 0 bytes, which
	// a reader takes as end of file.
	if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	i = (int *)tbl_data;
	// The element count comes from maxlen, which is in bytes: a maxlen of 12 means three 4-byte
	// ints.
	vleft = table->maxlen / sizeof(*i);
	left = *lenp;
	if (!conv)
		conv = do_proc_dointvec_conv;

	if (write) {
		// The jump leaves *lenp as given and err at 0, so an ignored write looks fully consumed to
		// the writer.
		if (proc_first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > max_numeric_write)
			left = max_numeric_write;
		p = (char *)buffer;
	}

	// A break skips the loop's step expression, so first stays 1 until one element has been
	// completed. The code after the loop relies on that to tell a partial result from none.
	for (; left && vleft--; i++, first = 0) {
		unsigned long lval;
		bool neg;

		if (write) {
			proc_skip_spaces(&p, &left);
			if (!left)
				break;
			// Elements are stored as they are parsed. Writing "1 2 x" to three ints stores 1 and 2
			// and then returns -EINVAL; the third keeps its old value.
			err = proc_get_long(&p, &left, &lval, &neg, int_trailers, sizeof(int_trailers), nullptr);
			if (err)
				break;
			if (conv(&neg, &lval, i, 1, data)) {
				err = -EINVAL;
				break;
			}
		} else {
			if (conv(&neg, &lval, i, 0, data)) {
				err = -EINVAL;
				break;
			}
			// The separator goes before each element but the first, so the line never ends in a
			// tab.
			if (!first)
				proc_put_char(&buffer, &left, '\t');
			proc_put_long(&buffer, &left, lval, neg);
		}
	}

	if (!write && !first && left && !err)
		proc_put_char(&buffer, &left, '\n');
	// Trailing blanks count as consumed, so the newline of an echo causes no second write. Surplus
	// numbers do not: "1 2 3" written to two ints consumes 4 of the 5 bytes.
	if (write && !err && left)
		proc_skip_spaces(&p, &left);
	// Nothing was stored. A write of blanks alone ends here with err still 0 and must fail too,
	// hence the -EINVAL.
	if (write && first)
		return err ? : -EINVAL;
	*lenp -= left;
out:
	*ppos += *lenp;
	return err;
}

/* --- The unsigned engine --- */

typedef int (*uint_conv)(unsigned long *lvalp, unsigned int *valp, int write, void *data);

// Signs do not reach this conversion, as the engine refuses a negative number first; only the
// upper limit is left to check.
static int do_proc_douintvec_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
	if (write) {
		if (*lvalp > UINT_MAX)
			return -EINVAL;
		WRITE_ONCE(*valp, (unsigned int)*lvalp);
	} else {
		*lvalp = READ_ONCE(*valp);
	}
	return 0;
}

// The unsigned counterpart of the signed bounds; here too a null pointer leaves that side open.
struct do_proc_douintvec_minmax_conv_param {
	const unsigned int *min;
	const unsigned int *max;
};

static int do_proc_douintvec_minmax_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
	auto *param = (struct do_proc_douintvec_minmax_conv_param *)data;
	unsigned int tmp;
	int ret;

	ret = do_proc_douintvec_conv(lvalp, write ? &tmp : valp, write, nullptr);
	if (ret || !write)
		return ret;
	// The engine maps every failure of a conversion to -EINVAL, so the -ERANGE does not get as far
	// as the writer.
	if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
		return -ERANGE;
	WRITE_ONCE(*valp, tmp);
	return 0;
}

// Unlike the signed engine, this handles a single value, so a write either stores it or changes
// nothing.
static int __do_proc_douintvec(void *tbl_data, const struct ctl_table *table, int write, void *buffer,
			       size_t *lenp, loff_t *ppos, uint_conv conv, void *data)
{
	unsigned int *i = (unsigned int *)tbl_data;
	size_t left = *lenp;
	unsigned long lval;
	bool neg;
	char *p;

	if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	/* One value only: a vector would be ambiguous about partial writes. */
	if (table->maxlen / sizeof(*i) != 1) {
		*lenp = 0;
		return -EINVAL;
	}
	if (!conv)
		conv = do_proc_douintvec_conv;

	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table)) {
			*ppos += *lenp;
			return 0;
		}
		if (left > max_numeric_write)
			left = max_numeric_write;
		p = (char *)buffer;
		proc_skip_spaces(&p, &left);
		// A write of blanks alone is an error, not an empty success.
		if (!left)
			return -EINVAL;
		// The sign is refused whatever the number, so "-0" fails as well.
		if (proc_get_long(&p, &left, &lval, &neg, int_trailers, sizeof(int_trailers), nullptr) || neg)
			return -EINVAL;
		if (conv(&lval, i, 1, data))
			return -EINVAL;
		/* The whole write counts as consumed. */
		return 0;
	}

	if (conv(&lval, i, 0, data))
		return -EINVAL;
	proc_put_long(&buffer, &left, lval, false);
	if (left)
		proc_put_char(&buffer, &left, '\n');
	*lenp -= left;
	*ppos += *lenp;
	return 0;
}

/* --- The unsigned long engine --- */

static int __do_proc_doulongvec_minmax(void *data, const struct ctl_table *table, int write, void *buffer,
				       size_t *lenp, loff_t *ppos, unsigned long convmul, unsigned long convdiv)
{
	unsigned long *i, *min, *max;
	int vleft, first = 1, err = 0;
	size_t left;
	char *p;

	if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	i = (unsigned long *)data;
	// The bounds come straight from the table entry, not through a conversion parameter, and must
	// point to unsigned long. A null one is not checked.
	min = (unsigned long *)table->extra1;
	max = (unsigned long *)table->extra2;
	vleft = table->maxlen / sizeof(unsigned long);
	left = *lenp;

	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > max_numeric_write)
			left = max_numeric_write;
		p = (char *)buffer;
	}

	for (; left && vleft--; i++, first = 0) {
		unsigned long val;

		if (write) {
			bool neg;

			proc_skip_spaces(&p, &left);
			if (!left)
				break;
			err = proc_get_long(&p, &left, &val, &neg, int_trailers, sizeof(int_trailers), nullptr);
			// Every parse failure and any minus sign end as the same -EINVAL; elements stored
			// before it stay stored.
			if (err || neg) {
				err = -EINVAL;
				break;
			}
			// Converts from the unit of the text to that of the variable, rounding down. With
			// convmul 250 and convdiv 1000, a written 2000 ms is stored as 500 jiffies. The bounds
			// are checked after this, so they are in the stored unit.
			val = convmul * val / convdiv;
			if ((min && val < *min) || (max && val > *max)) {
				err = -EINVAL;
				break;
			}
			WRITE_ONCE(*i, val);
		} else {
			// The inverse of the write conversion: with the same factors, a stored 500 gives 1000
			// * 500 / 250, which is 2000 again.
			val = convdiv * READ_ONCE(*i) / convmul;
			if (!first)
				proc_put_char(&buffer, &left, '\t');
			proc_put_long(&buffer, &left, val, false);
		}
	}

	if (!write && !first && left && !err)
		proc_put_char(&buffer, &left, '\n');
	if (write && !err)
		proc_skip_spaces(&p, &left);
	if (write && first)
		return err ? : -EINVAL;
	*lenp -= left;
out:
	*ppos += *lenp;
	return err;
}

/* --- Strings --- */

static int _proc_do_string(char *data, int maxlen, int write, char *buffer, size_t *lenp, loff_t *ppos)
{
	size_t len;
	char c, *p;

	// The position is not tested here, because a string, unlike the numbers, may be read in
	// several pieces.
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
			/* Successive writes append; a write past the end of
			 * the string is ignored. */
			len = strlen(data);
			// Leaves the last byte for the terminator even if the present string fills the whole
			// array.
			if (len > (size_t)maxlen - 1)
				len = maxlen - 1;
			// Returns with *lenp untouched, so the ignored write is reported as accepted.
			if (*ppos > (loff_t)len)
				return 0;
			// The new text starts at the file position and the terminator follows it, so whatever
			// the old string held beyond that point is cut off.
			len = *ppos;
		} else {
			len = 0;
		}
		*ppos += *lenp;
		p = buffer;
		// Stops at the end of the input or one byte short of maxlen, whichever is first: with
		// maxlen 4, "hello" is stored as "hel". The position has already moved by the full length,
		// so the surplus is dropped silently.
		while ((size_t)(p - buffer) < *lenp && len < (size_t)maxlen - 1) {
			c = *(p++);
			if (c == 0 || c == '\n')
				break;
			data[len++] = c;
		}
		data[len] = 0;
	} else {
		len = strlen(data);
		if (len > (size_t)maxlen)
			len = maxlen;
		// Strictly greater, because the position equal to the length still owes the newline. With
		// "abc" and room for 3, the first read gives "abc", the second only the newline, and the
		// third, at position 4, ends the file.
		if (*ppos > (loff_t)len) {
			*lenp = 0;
			return 0;
		}
		data += *ppos;
		len -= *ppos;
		if (len > *lenp)
			len = *lenp;
		if (len)
			memcpy(buffer, data, len);
		if (len < *lenp) {
			buffer[len] = '\n';
			len++;
		}
		*lenp = len;
		*ppos += len;
	}
	return 0;
}

/* --- Bitmaps --- */

static const char bitmap_first_trailers[] = { '-', ',', '\n' };
// No '-' here, so that a range has just two ends: "1-2-3" is refused at the second dash.
static const char bitmap_second_trailers[] = { ',', '\n', 0 };

// Parses a list such as "1,3-5" into a scratch bitmap and merges it into the live one only after
// the whole text has been accepted, so a bad entry changes nothing.
static int bitmap_write(const struct ctl_table *table, char *p, size_t *lenp, loff_t *ppos)
{
	// For bitmap entries maxlen counts bits, not bytes, and data points to a pointer to the bitmap
	// rather than to the bitmap itself.
	unsigned long bitmap_len = table->maxlen;
	unsigned long *bitmap = *(unsigned long **)table->data;
	unsigned long *tmp_bitmap;
	size_t left = *lenp, skipped = 0;
	int err = 0;

	if (left > max_numeric_write) {
		skipped = left - max_numeric_write;
		left = max_numeric_write;
	}
	tmp_bitmap = bitmap_zalloc(bitmap_len, GFP_KERNEL);
	if (!tmp_bitmap)
		return -ENOMEM;

	proc_skip_char(&p, &left, '\n');
	while (!err && left) {
		unsigned long val_a, val_b;
		bool neg;
		size_t saved_left;
		char c = 0;

		/* A number that reaches the cut may go on in the next write:
		 * leave it to that write. */
		saved_left = left;
		err = proc_get_long(&p, &left, &val_a, &neg, bitmap_first_trailers, sizeof(bitmap_first_trailers), &c);
		// Only input longer than one pass can take this exit. Restoring left keeps the number out
		// of the consumed count, so the writer offers it again; p needs no restoring as it is not
		// used after the loop.
		if ((left <= 1) && skipped) {
			left = saved_left;
			break;
		}
		if (err)
			break;
		// Valid bits run from 0 to bitmap_len - 1. Checking before bitmap_set is what keeps that
		// call within the scratch bitmap.
		if (val_a >= bitmap_len || neg) {
			err = -EINVAL;
			break;
		}

		// A single number is treated as a range of one bit, so both forms share the code below.
		val_b = val_a;
		if (left) {
			p++;
			left--;
		}
		if (c == '-') {
			err = proc_get_long(&p, &left, &val_b, &neg, bitmap_second_trailers,
					    sizeof(bitmap_second_trailers), &c);
			if (!left && skipped) {
				left = saved_left;
				break;
			}
			if (err)
				break;
			// A reversed range such as "5-3" is refused; without the test the length computed
			// below would wrap.
			if (val_b >= bitmap_len || neg || val_a > val_b) {
				err = -EINVAL;
				break;
			}
			if (left) {
				p++;
				left--;
			}
		}
		// Both ends are included: "3-5" sets 5 - 3 + 1, that is three bits starting at 3.
		bitmap_set(tmp_bitmap, val_a, val_b - val_a + 1);
		proc_skip_char(&p, &left, '\n');
	}

	// A write at position 0 replaces the bitmap, while one further on adds to it. That lets a list
	// too long for one write be continued by the next without losing the bits already set.
	if (!err) {
		if (*ppos)
			bitmap_or(bitmap, bitmap, tmp_bitmap, bitmap_len);
		else
			bitmap_copy(bitmap, tmp_bitmap, bitmap_len);
		*lenp -= left;
		*ppos += *lenp;
	}
	bitmap_free(tmp_bitmap);
	return err;
}

// Prints each run of set bits as one item: bits 1, 3, 4 and 5 come out as "1,3-5". An empty bitmap
// gives just a newline.
static int bitmap_read(const struct ctl_table *table, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long bitmap_len = table->maxlen;
	unsigned long *bitmap = *(unsigned long **)table->data;
	unsigned long bit_a, bit_b = 0;
	size_t left = *lenp;
	bool first = true;

	for (;;) {
		bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
		if (bit_a >= bitmap_len)
			break;
		// The search returns bitmap_len when no zero bit follows, so a run reaching the end closes
		// at bitmap_len - 1.
		bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
		if (!first)
			proc_put_char(&buffer, &left, ',');
		proc_put_long(&buffer, &left, bit_a, false);
		if (bit_a != bit_b) {
			proc_put_char(&buffer, &left, '-');
			proc_put_long(&buffer, &left, bit_b, false);
		}
		first = false;
		// Moves from the last bit of the run to the zero bit after it, where the next search
		// starts; without the step the same run's last bit would be found again.
		bit_b++;
	}
	proc_put_char(&buffer, &left, '\n');
	*lenp -= left;
	*ppos += *lenp;
	return 0;
}

/* Older command-line names of sysctl settings. Start-up keeps them away
 * from the init program; the command-line settings apply them. */
static const struct sysctl_alias sysctl_aliases[] = {
	{"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
	{"hung_task_panic", "kernel.hung_task_panic"},
	{"numa_zonelist_order", "vm.numa_zonelist_order"},
	{"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};

extern "C" {

// Returns the setting's dotted name, or null if param is no alias. The match is exact, and the
// string belongs to the static table, so it is not to be freed.
const char *sysctl_find_alias(const char *param)
{
	for (const struct sysctl_alias &alias : sysctl_aliases)
		if (!strcmp(param, alias.kernel_param))
			return alias.sysctl_param;
	return nullptr;
}

bool sysctl_is_alias(const char *param) { return sysctl_find_alias(param) != nullptr; }

int proc_dostring(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Called for its one-time warning only, and the result is dropped on purpose: in strict mode
	// _proc_do_string uses the position to append instead of ignoring the write.
	if (write)
		proc_first_pos_non_zero_ignore(ppos, table);
	return _proc_do_string((char *)table->data, table->maxlen, write, (char *)buffer, lenp, ppos);
}

// Lets the int handler do the text work on a local int, through a copy of the table entry that
// points to it.
int proc_dobool(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table tmp;
	bool *data = (bool *)table->data;
	int res, val;

	if (table->maxlen != sizeof(bool))
		return -EINVAL;
	tmp = *table;
	tmp.maxlen = sizeof(val);
	tmp.data = &val;
	// Loaded for writes as well: an ignored write returns 0 without touching val, and the store
	// below then puts the old value back.
	val = READ_ONCE(*data);
	res = proc_dointvec(&tmp, write, buffer, lenp, ppos);
	if (res)
		return res;
	// Any non-zero number counts as true, so 5 is stored as true and reads back as 1.
	if (write)
		WRITE_ONCE(*data, val != 0);
	return 0;
}

int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// extra1 and extra2 must point to int. Either may be null, as for max_map_count, which has
	// only a lower bound. The struct can live on the stack because it is used only during the
	// call.
	struct do_proc_dointvec_minmax_conv_param param = {
		.min = (int *)table->extra1,
		.max = (int *)table->extra2,
	};

	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv,
				  &param);
}

// The file shows seconds while the variable holds jiffies, as for stat_interval.
int proc_dointvec_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv,
				  nullptr);
}

int proc_dointvec_userhz_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos,
				  do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv,
				  nullptr);
}

int proc_dointvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				    loff_t *ppos)
{
	// These bounds are compared with the converted value, so the table entry has to give them in
	// jiffies.
	struct do_proc_dointvec_minmax_conv_param param = {
		.min = (int *)table->extra1,
		.max = (int *)table->extra2,
	};

	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos,
				  do_proc_dointvec_ms_jiffies_minmax_conv, &param);
}

int proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return __do_proc_douintvec(table->data, table, write, buffer, lenp, ppos, do_proc_douintvec_conv, nullptr);
}

int proc_douintvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct do_proc_douintvec_minmax_conv_param param = {
		.min = (unsigned int *)table->extra1,
		.max = (unsigned int *)table->extra2,
	};

	return __do_proc_douintvec(table->data, table, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv,
				   &param);
}

// Goes through an unsigned int and a copied table entry, because the engine accepts only elements
// of that size. The bounds in extra1 and extra2 are therefore unsigned int too, not u8.
int proc_dou8vec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The limit when the entry has no extra2, so that the cast back to u8 loses nothing.
	static const unsigned int u8_max = 255;
	struct do_proc_douintvec_minmax_conv_param param = {
		.min = nullptr,
		.max = &u8_max,
	};
	u8 *data = (u8 *)table->data;
	unsigned int val;
	struct ctl_table tmp;
	int res;

	if (table->maxlen != sizeof(u8))
		return -EINVAL;
	if (table->extra1)
		param.min = (unsigned int *)table->extra1;
	// Replaces the default limit instead of adding to it, so an entry's own maximum has to be 255
	// or less.
	if (table->extra2)
		param.max = (unsigned int *)table->extra2;

	tmp = *table;
	tmp.maxlen = sizeof(val);
	tmp.data = &val;
	val = READ_ONCE(*data);
	res = __do_proc_douintvec(&val, &tmp, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv, &param);
	if (res)
		return res;
	if (write)
		WRITE_ONCE(*data, (u8)val);
	return 0;
}

int proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos)
{
	// Factors of 1 make both conversions of the engine leave the value as it is.
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1l, 1l);
}

int proc_doulongvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	// Multiplying by HZ and dividing by 1000 turns milliseconds into jiffies; the engine swaps the
	// two for reads.
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000l);
}

int proc_do_large_bitmap(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Two levels are checked: the entry's data and the bitmap pointer it refers to. A bitmap that
	// has not been allocated reads as empty and swallows writes.
	if (!table->maxlen || !*lenp || (*ppos && !write) || !table->data || !*(unsigned long **)table->data) {
		*lenp = 0;
		return 0;
	}
	if (write)
		return bitmap_write(table, (char *)buffer, lenp, ppos);
	return bitmap_read(table, buffer, lenp, ppos);
}

// Presents a static key as a 0 or 1 file, through a temporary entry whose bounds refuse any other
// number.
int proc_do_static_key(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Shared by all static key entries. It is held from reading the key's state to changing it, so
	// that two writers cannot interleave.
	static DEFINE_MUTEX(static_key_mutex);
	struct static_key *key = (struct static_key *)table->data;
	int val, ret;
	struct ctl_table tmp = {
		.data = &val,
		.maxlen = sizeof(val),
		.mode = table->mode,
		.extra1 = (void *)&sysctl_vals[0],
		.extra2 = (void *)&sysctl_vals[1],
	};

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	mutex_lock(&static_key_mutex);
	// The count may exceed 1, so it is reduced to 0 or 1 for the text. If the write is ignored,
	// val still holds this state and the key is set to what it already was.
	val = static_key_count(key) > 0;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		if (val)
			static_key_enable(key);
		else
			static_key_disable(key);
	}
	mutex_unlock(&static_key_mutex);
	return ret;
}

int proc_taint(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table t;
	// The local starts with the current flags, which is what a read prints; a write parses into
	// it, so the real flags change only through add_taint below.
	unsigned long tmptaint = get_taint();
	int err;

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	t = *table;
	t.data = &tmptaint;
	err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;

	if (write) {
		/* Bits can be added, never removed. */
		if (panic_on_taint_nousertaint && (tmptaint & panic_on_taint))
			return -EINVAL;
		// Only bits below TAINT_FLAGS_COUNT are looked at. Writing 0 succeeds without any effect,
		// and bits already set are just set again.
		for (int i = 0; i < TAINT_FLAGS_COUNT; i++)
			if ((1UL << i) & tmptaint)
				add_taint(i, LOCKDEP_STILL_OK);
	}
	return err;
}

// The text is a pid number, while cad_pid holds a counted reference, so the number is translated
// on the way in and out.
int proc_do_cad_pid(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct pid *new_pid;
	pid_t tmp;
	int r;

	// Gives the number as seen from the caller's pid namespace. It also serves an ignored write,
	// which leaves tmp alone and so looks up the same number.
	tmp = pid_vnr(cad_pid);
	r = __do_proc_dointvec(&tmp, table, write, buffer, lenp, ppos, nullptr, nullptr);
	if (r || !write)
		return r;

	// The lookup takes a reference, which passes to cad_pid in the exchange. A number without a
	// process leaves cad_pid as it was.
	new_pid = find_get_pid(tmp);
	if (!new_pid)
		return -ESRCH;
	// The exchange makes sure each old pointer is handed to exactly one writer, so its reference
	// is dropped once even when two writes race.
	put_pid(xchg(&cad_pid, new_pid));
	return 0;
}

/* The entries of the "kernel" directory. */
const struct ctl_table kern_table[] = {
	{.procname = "panic", .data = &panic_timeout, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "unprivileged_userns_clone", .data = &unprivileged_userns_clone, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "tainted", .maxlen = sizeof(long), .mode = 0644, .proc_handler = proc_taint},
	{.procname = "sysctl_writes_strict", .data = &sysctl_writes_strict, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_NEG_ONE, .extra2 = SYSCTL_ONE},
	{.procname = "print-fatal-signals", .data = &print_fatal_signals, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "cad_pid", .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_do_cad_pid},
	{.procname = "overflowuid", .data = &overflowuid, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_MAXOLDUID},
	{.procname = "overflowgid", .data = &overflowgid, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_MAXOLDUID},
	{.procname = "pid_max", .data = &pid_max, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &pid_max_min, .extra2 = &pid_max_max},
	{.procname = "panic_on_oops", .data = &panic_on_oops, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "panic_print", .data = &panic_print, .maxlen = sizeof(unsigned long), .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{.procname = "ngroups_max", .data = &ngroups_max, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
	{.procname = "cap_last_cap", .data = &cap_last_cap, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
	{.procname = "panic_on_warn", .data = &panic_on_warn, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
};
const size_t kern_table_size = ARRAY_SIZE(kern_table);

/* The entries of the "vm" directory. */
const struct ctl_table vm_table[] = {
	{.procname = "overcommit_memory", .data = &sysctl_overcommit_memory, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = overcommit_policy_handler, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
	{.procname = "overcommit_ratio", .data = &sysctl_overcommit_ratio, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = overcommit_ratio_handler},
	{.procname = "overcommit_kbytes", .data = &sysctl_overcommit_kbytes, .maxlen = sizeof(unsigned long),
	 .mode = 0644, .proc_handler = overcommit_kbytes_handler},
	{.procname = "max_map_count", .data = &sysctl_max_map_count, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
	{.procname = "page_lock_unfairness", .data = &sysctl_page_lock_unfairness, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
	{.procname = "legacy_va_layout", .data = &sysctl_legacy_va_layout, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
	{.procname = "stat_interval", .data = &sysctl_stat_interval, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "user_reserve_kbytes", .data = &sysctl_user_reserve_kbytes, .maxlen = sizeof(unsigned long),
	 .mode = 0644, .proc_handler = proc_doulongvec_minmax},
	{.procname = "admin_reserve_kbytes", .data = &sysctl_admin_reserve_kbytes, .maxlen = sizeof(unsigned long),
	 .mode = 0644, .proc_handler = proc_doulongvec_minmax},
	{.procname = "vfs_cache_pressure", .data = &sysctl_vfs_cache_pressure, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
	{.procname = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long), .mode = 0644,
	 .proc_handler = mmap_min_addr_handler},
};
const size_t vm_table_size = ARRAY_SIZE(vm_table);

// The directory names are relative to /proc/sys, so the entry "panic" becomes kernel/panic there,
// and kernel.panic in the dotted form the alias table uses.
void sysctl_init_bases(void)
{
	register_sysctl_init("kernel", kern_table);
	register_sysctl_init("vm", vm_table);
}

} // extern "C"
