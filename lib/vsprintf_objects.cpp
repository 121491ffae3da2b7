// Pointer renderers of kernel objects, flag words and times: "%pd", "%pD",
// "%pg", "%pG", "%p4cc", "%pt", "%pfw" and "%pV". Each checks its pointer
// first and prints through the conversion's spec unless it says otherwise.
#include <korvu/blkdev.h>
#include <korvu/ctype.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fwnode.h>
#include <korvu/kernel.h>
#include <korvu/mm_types.h>
#include <korvu/mmdebug.h>
#include <korvu/rcupdate.h>
#include <korvu/rtc.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/time.h>

#include "vsprintf.h"

// Turns kernel objects into text at the caller's write position and returns the position after
// that text. The writers shown here store only below end but still advance past it, so the result
// also counts characters that did not fit. The exported functions read their sub-letters from
// fmt[1] on and delegate: a file becomes its dentry, flag words go through a name table in
// format_flags, and both time inputs end up as one rtc_time in rtc_str. Parts that form a larger
// text use the fixed specs below, so that the caller's width does not pad every piece.
static const struct printf_spec default_str_spec = {
	.type = FORMAT_TYPE_NONE,
	.field_width = -1,
	.flags = 0,
	.base = 10,
	.precision = -1,
};

// Month, day, hour, minute and second: 7 becomes "07".
static const struct printf_spec default_dec02_spec = {
	.type = FORMAT_TYPE_NONE,
	.field_width = 2,
	.flags = FORMAT_FLAG_ZERO_FILL,
	.base = 10,
	.precision = -1,
};

// Years: 987 becomes "0987", and a raw tm_year of 124 becomes "0124".
static const struct printf_spec default_dec04_spec = {
	.type = FORMAT_TYPE_NONE,
	.field_width = 4,
	.flags = FORMAT_FLAG_ZERO_FILL,
	.base = 10,
	.precision = -1,
};

static inline char *put_char(char *buf, char *end, char c)
{
	// buf may already lie past end. The store is skipped then, but the advance is not, or the
	// reported length would come out short.
	if (buf < end)
		*buf = c;
	return buf + 1;
}

/* The fields of the page-flags word after the flag bits. */
struct page_flags_fields {
	// Size in bits; format_page_flags leaves out a row whose width is 0.
	int width;
	int shift;
	// Applied after the right shift, so it is aligned to bit 0: a 2-bit field has mask 3.
	int mask;
	const struct printf_spec *spec;
	const char *name;
};

// Rows print in this order. "section" and "kasantag" have width 0 here and so never appear.
static const struct page_flags_fields pff[] = {
	{0, 0, 0, &default_dec_spec, "section"},
	{NODES_WIDTH, NODES_PGSHIFT, (1 << NODES_WIDTH) - 1, &default_dec_spec, "node"},
	{ZONES_WIDTH, ZONES_PGSHIFT, (1 << ZONES_WIDTH) - 1, &default_dec_spec, "zone"},
	{LAST_CPUPID_WIDTH, LAST_CPUPID_PGSHIFT, (1 << LAST_CPUPID_WIDTH) - 1, &default_flag_spec, "lastcpupid"},
	{0, 0, 0, &default_flag_spec, "kasantag"},
};

/* The flag bits of a page-flags word are its low 24 bits. */
#define PAGEFLAGS_MASK ((1UL << 24) - 1)

static char *format_page_flags(char *buf, char *end, unsigned long flags)
{
	// Without this cut, format_flags would print the field bits above as a leftover number.
	unsigned long main_flags = flags & PAGEFLAGS_MASK;
	// True once something stands inside the parentheses, so that the next field needs a '|'.
	bool append = false;

	// The raw number shows the whole word, fields included; the parentheses then break it down.
	buf = number(buf, end, flags, default_flag_spec);
	buf = put_char(buf, end, '(');
	if (main_flags) {
		buf = format_flags(buf, end, main_flags, pageflag_names);
		append = true;
	}
	for (const auto &f : pff) {
		if (!f.width)
			continue;
		if (append)
			buf = put_char(buf, end, '|');
		buf = string(buf, end, f.name, default_str_spec);
		buf = put_char(buf, end, '=');
		buf = number(buf, end, (flags >> f.shift) & f.mask, *f.spec);
		append = true;
	}
	return put_char(buf, end, ')');
}

static char *date_str(char *buf, char *end, const struct rtc_time *tm, bool r)
{
	// tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-01, or as 0124-00 when
	// raw.
	int year = tm->tm_year + (r ? 0 : 1900);
	int mon = tm->tm_mon + (r ? 0 : 1);

	buf = number(buf, end, year, default_dec04_spec);
	buf = put_char(buf, end, '-');
	buf = number(buf, end, mon, default_dec02_spec);
	buf = put_char(buf, end, '-');
	return number(buf, end, tm->tm_mday, default_dec02_spec);
}

static char *time_str(char *buf, char *end, const struct rtc_time *tm, bool r)
{
	buf = number(buf, end, tm->tm_hour, default_dec02_spec);
	buf = put_char(buf, end, ':');
	buf = number(buf, end, tm->tm_min, default_dec02_spec);
	buf = put_char(buf, end, ':');
	return number(buf, end, tm->tm_sec, default_dec02_spec);
}

static char *rtc_str(char *buf, char *end, const struct rtc_time *tm, struct printf_spec spec, const char *fmt)
{
	bool have_t = true, have_d = true;
	bool raw = false, iso8601_separator = true;
	bool found = true;
	// Skips "t" and the "R" or "T" that time_and_date has already checked.
	int count = 2;

	if (check_pointer(&buf, end, tm, spec))
		return buf;

	// 'd' keeps the date only and 't' the time only; with neither, both are printed.
	switch (fmt[count]) {
	case 'd':
		have_t = false;
		count++;
		break;
	case 't':
		have_d = false;
		count++;
		break;
	}

	// Takes 'r' and 's' in either order and stops at the first other character. The terminating
	// NUL is such a character, so the scan cannot run past the format.
	do {
		switch (fmt[count++]) {
		case 'r':
			raw = true;
			break;
		case 's':
			iso8601_separator = false;
			break;
		default:
			found = false;
			break;
		}
	} while (found);

	if (have_d)
		buf = date_str(buf, end, tm, raw);
	if (have_d && have_t)
		buf = put_char(buf, end, iso8601_separator ? 'T' : ' ');
	if (have_t)
		buf = time_str(buf, end, tm, raw);
	return buf;
}

static char *time64_str(char *buf, char *end, const time64_t time, struct printf_spec spec, const char *fmt)
{
	struct rtc_time rtc_time;
	struct tm tm;

	// Offset 0 keeps the result in UTC.
	time64_to_tm(time, 0, &tm);

	rtc_time.tm_sec = tm.tm_sec;
	rtc_time.tm_min = tm.tm_min;
	rtc_time.tm_hour = tm.tm_hour;
	rtc_time.tm_mday = tm.tm_mday;
	rtc_time.tm_mon = tm.tm_mon;
	rtc_time.tm_year = (int)tm.tm_year;
	rtc_time.tm_wday = tm.tm_wday;
	rtc_time.tm_yday = tm.tm_yday;
	rtc_time.tm_isdst = 0;

	return rtc_str(buf, end, &rtc_time, spec, fmt);
}

static char *fwnode_full_name_string(struct fwnode_handle *fwnode, char *buf, char *end)
{
	/* From the root down to the node: each level's prefix and name. */
	for (int depth = (int)fwnode_count_parents(fwnode); depth >= 0; depth--) {
		// Depth 0 is the caller's own node, used without taking a reference; only the parents
		// fetched here are put again below.
		struct fwnode_handle *node = depth ? fwnode_get_nth_parent(fwnode, depth) : fwnode;

		buf = string(buf, end, fwnode_get_name_prefix(node), default_str_spec);
		buf = string(buf, end, fwnode_get_name(node), default_str_spec);
		if (depth)
			fwnode_handle_put(node);
	}
	return buf;
}

extern "C" {

char *dentry_name(char *buf, char *end, const struct dentry *d, struct printf_spec spec, const char *fmt)
{
	const char *array[4], *s;
	const struct dentry *p;
	int depth;
	int i, n;

	switch (fmt[1]) {
	case '2':
	case '3':
	case '4':
		depth = fmt[1] - '0';
		break;
	default:
		depth = 1;
	}

	/* Names are read without the rename lock: a concurrent rename may
	 * show the old or the new name, never a freed one. */
	rcu_read_lock();
	// Collects names from the leaf upwards, at most depth of them. Every dentry on the way is
	// checked, since each parent pointer was just read from memory.
	for (i = 0; i < depth; i++, d = p) {
		if (check_pointer(&buf, end, d, spec)) {
			rcu_read_unlock();
			return buf;
		}

		p = READ_ONCE(d->d_parent);
		array[i] = (const char *)READ_ONCE(d->d_name.name);
		// The root is its own parent. When it is the very first dentry, it keeps its own name.
		if (p == d) {
			/* The root adds an empty name, so the text starts
			 * with "/". */
			if (i)
				array[i] = "";
			i++;
			break;
		}
	}
	// Prints the collected names in reverse. For "%pd3", /a/b/c/d gives array {d, c, b} and the
	// text "b/c/d", while /b/c gives {c, b, ""} and "/b/c".
	s = array[--i];
	// A precision of -1 never equals n and so sets no limit; otherwise it counts the slashes too.
	for (n = 0; n != spec.precision; n++, buf++) {
		char c = *s++;

		if (!c) {
			if (!i)
				break;
			c = '/';
			s = array[--i];
		}
		if (buf < end)
			*buf = c;
	}
	rcu_read_unlock();
	return widen_string(buf, n, end, spec);
}

char *file_dentry_name(char *buf, char *end, const struct file *f, struct printf_spec spec, const char *fmt)
{
	if (check_pointer(&buf, end, f, spec))
		return buf;
	return dentry_name(buf, end, f->f_path.dentry, spec, fmt);
}

char *bdev_name(char *buf, char *end, struct block_device *bdev, struct printf_spec spec, const char *fmt)
{
	struct gendisk *hd;

	if (check_pointer(&buf, end, bdev, spec))
		return buf;

	hd = bdev->bd_disk;
	buf = string(buf, end, hd->disk_name, spec);
	if (bdev_is_partition(bdev)) {
		// The length is bounded by the field size, and the test for 0 keeps the index below from
		// becoming -1.
		size_t len = strnlen(hd->disk_name, DISK_NAME_LEN);

		/* "nvme0n1p2", but "sda2". */
		if (len && isdigit(hd->disk_name[len - 1]))
			buf = put_char(buf, end, 'p');
		buf = number(buf, end, bdev_partno(bdev), spec);
	}
	return buf;
}

// Each match removes its bits, so table order matters: a name for mask 3 must come before a name
// for mask 1, or bit 0 is gone before the wider mask is tried.
char *format_flags(char *buf, char *end, unsigned long flags, const struct trace_print_flags *names)
{
	for (; flags && names->name; names++) {
		unsigned long mask = names->mask;

		if ((flags & mask) != mask)
			continue;

		buf = string(buf, end, names->name, default_str_spec);
		flags &= ~mask;
		if (flags)
			buf = put_char(buf, end, '|');
	}

	// Bits without a name follow as one number; the '|' before them was written with the last
	// match.
	if (flags)
		buf = number(buf, end, flags, default_flag_spec);
	return buf;
}

char *flags_string(char *buf, char *end, void *flags_ptr, struct printf_spec spec, const char *fmt)
{
	unsigned long flags;
	const struct trace_print_flags *names;

	if (check_pointer(&buf, end, flags_ptr, spec))
		return buf;

	switch (fmt[1]) {
	case 'p':
		return format_page_flags(buf, end, *(unsigned long *)flags_ptr);
	case 'v':
		flags = *(unsigned long *)flags_ptr;
		names = vmaflag_names;
		break;
	case 'g':
		// The pointee is a gfp_t, so it is read at that size and widened afterwards.
		flags = (unsigned long)*(gfp_t *)flags_ptr;
		names = gfpflag_names;
		break;
	default:
		return error_string(buf, end, "(%pG?)", spec);
	}
	return format_flags(buf, end, flags, names);
}

char *fourcc_string(char *buf, char *end, const u32 *fourcc, struct printf_spec spec, const char *fmt)
{
	// Sized for the longest text: 31 characters and the NUL.
	char output[sizeof("0123 little-endian (0x01234567)")];
	char *p = output;
	u32 orig, val;

	if (fmt[1] != 'c' || fmt[2] != 'c')
		return error_string(buf, end, "(%p4?)", spec);
	if (check_pointer(&buf, end, fourcc, spec))
		return buf;

	// Copying bytes sets no alignment demand on the pointer.
	memcpy(&orig, fourcc, sizeof(orig));
	// Bit 31 marks big-endian and is no part of the fourth character: 0xb4325258 prints "XR24
	// big-endian (0xb4325258)".
	val = orig & ~(1U << 31);

	for (unsigned int i = 0; i < sizeof(u32); i++) {
		unsigned char c = (unsigned char)(val >> (i * 8));

		*p++ = isascii(c) && isprint(c) ? (char)c : '.';
	}
	*p++ = ' ';
	strcpy(p, orig & (1U << 31) ? "big-endian" : "little-endian");
	p += strlen(p);
	*p++ = ' ';
	*p++ = '(';
	// The limit keeps two bytes back for ')' and the NUL.
	p = special_hex_number(p, output + sizeof(output) - 2, orig, sizeof(u32));
	*p++ = ')';
	*p = '\0';

	return string(buf, end, output, spec);
}

char *time_and_date(char *buf, char *end, void *ptr, struct printf_spec spec, const char *fmt)
{
	if (fmt[1] != 'R' && fmt[1] != 'T')
		return error_string(buf, end, "(%pt?)", spec);
	/* Both forms read their argument. */
	if (check_pointer(&buf, end, ptr, spec))
		return buf;
	if (fmt[1] == 'R')
		return rtc_str(buf, end, (const struct rtc_time *)ptr, spec, fmt);
	return time64_str(buf, end, *(const time64_t *)ptr, spec, fmt);
}

char *fwnode_string(char *buf, char *end, struct fwnode_handle *fwnode, struct printf_spec spec,
		    const char *fmt)
{
	struct printf_spec str_spec = spec;
	char *buf_start = buf;

	// Parts are written unpadded; widen_string applies the width once, to the finished text.
	str_spec.field_width = -1;

	/* fmt is at the "f" of "%pfw". */
	if (fmt[1] != 'w')
		return error_string(buf, end, "(%pf?)", spec);
	if (check_pointer(&buf, end, fwnode, spec))
		return buf;

	switch (fmt[2]) {
	case 'P':
		buf = string(buf, end, fwnode_get_name(fwnode), str_spec);
		break;
	case 'f':
	default:
		buf = fwnode_full_name_string(fwnode, buf, end);
		break;
	}

	return widen_string(buf, (int)(buf - buf_start), end, spec);
}

char *va_format(char *buf, char *end, struct va_format *va_fmt, struct printf_spec spec)
{
	va_list va;

	if (check_pointer(&buf, end, va_fmt, spec))
		return buf;

	// vsnprintf consumes the list it is given. Working on a copy leaves the caller's list intact,
	// so the same va_format can be rendered again.
	va_copy(va, *va_fmt->va);
	// Past end the size must be 0, because a negative difference would turn into a huge size_t.
	// The return value is the full length even when the text was cut.
	buf += vsnprintf(buf, end > buf ? end - buf : 0, va_fmt->fmt, va);
	va_end(va);

	return buf;
}

} // extern "C"
