// The printf engine behind every piece of text the kernel produces, and
// the pointer extensions of "%p".
//
// Pure and reentrant: no allocation, no locks, no state but a few once-only
// warning flags and the pointer-hashing key. Every writer stores a
// character only while the position is below `end` but always advances
// the position, so the distance travelled is the length the complete
// result would have had.
#include <korvu/bitmap.h>
#include <korvu/bits.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/errname.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/kallsyms.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/notifier.h>
#include <korvu/preempt.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/siphash.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/string_helpers.h>
#include <korvu/uuid.h>

#include "vsprintf.h"

/* '0' is ' ' plus the zero-fill flag; 'x' is 'X' plus the lower-case flag. */
static_assert(' ' + FORMAT_FLAG_ZERO_FILL == '0' && ('X' | FORMAT_FLAG_LOWER_CASE) == 'x');

extern "C" {
const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";
}

/* Two decimal digits per entry, least significant first: entry 12 is "21". */
struct decpair_table {
	char v[100][2];
	constexpr decpair_table() : v()
	{
		for (int x = 0; x < 100; x++) {
			v[x][0] = (char)('0' + x % 10);
			v[x][1] = (char)('0' + x / 10);
		}
	}
};
static constexpr decpair_table decpair;

extern "C" {

/* Shared with the pointer renderers. */
const struct printf_spec default_dec_spec = {
	.type = FORMAT_TYPE_NONE,
	.field_width = -1,
	.flags = 0,
	.base = 10,
	.precision = -1,
};

const struct printf_spec default_flag_spec = {
	.type = FORMAT_TYPE_NONE,
	.field_width = -1,
	.flags = FORMAT_FLAG_ALT_FORM | FORMAT_FLAG_LOWER_CASE,
	.base = 16,
	.precision = -1,
};

static inline void put_pair(char *buf, unsigned int x)
{
	memcpy(buf, decpair.v[x], 2);
}

/* Digits of 0 < r < 10^8, least significant first, without leading zeros.
 * The divisions by 100 are reciprocal multiplications, exact in range. */
static char *put_dec_trunc8(char *buf, unsigned int r)
{
	unsigned int q;

	if (r < 100)
		goto out_r;
	q = (unsigned int)((r * (u64)0x28f5c29) >> 32); /* r / 100, r < 10^8 */
	put_pair(buf, r - 100 * q);
	buf += 2;
	if (q < 100)
		goto out_q;
	r = (unsigned int)((q * (u64)0x28f5c29) >> 32);
	put_pair(buf, q - 100 * r);
	buf += 2;
	if (r < 100)
		goto out_r;
	q = (r * 0x147b) >> 19; /* r / 100, r < 10^4 */
	put_pair(buf, r - 100 * q);
	buf += 2;
out_q:
	r = q;
out_r:
	put_pair(buf, r);
	buf += r < 10 ? 1 : 2;
	return buf;
}

/* Exactly eight digits of r < 10^8, least significant first. */
static char *put_dec_full8(char *buf, unsigned int r)
{
	unsigned int q;

	q = (unsigned int)((r * (u64)0x28f5c29) >> 32);
	put_pair(buf, r - 100 * q);
	r = (unsigned int)((q * (u64)0x28f5c29) >> 32);
	put_pair(buf + 2, q - 100 * r);
	q = (r * 0x147b) >> 19;
	put_pair(buf + 4, r - 100 * q);
	put_pair(buf + 6, q);
	return buf + 8;
}

static char *put_dec(char *buf, unsigned long long n)
{
	/* A constant divisor: the compiler multiplies by its reciprocal. */
	if (n >= 100 * 1000 * 1000) {
		buf = put_dec_full8(buf, (unsigned int)(n % 100000000));
		n /= 100000000;
	}
	if (n >= 100 * 1000 * 1000) {
		buf = put_dec_full8(buf, (unsigned int)(n % 100000000));
		n /= 100000000;
	}
	return put_dec_trunc8(buf, (unsigned int)n);
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[sizeof(num) * 3];
	int idx, len;

	if (num <= 9) {
		tmp[0] = (char)('0' + num);
		len = 1;
	} else {
		len = (int)(put_dec(tmp, num) - tmp);
	}

	if (size <= 0 || len > size || width > (unsigned int)size)
		return 0;

	if (width > (unsigned int)len) {
		width -= len;
		for (idx = 0; idx < (int)width; idx++)
			buf[idx] = ' ';
	} else {
		width = 0;
	}

	for (idx = 0; idx < len; ++idx)
		buf[idx + width] = tmp[len - idx - 1];

	return len + (int)width;
}

char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec)
{
	char tmp[3 * sizeof(num)];
	char sign;
	char locase;
	int need_pfx = ((spec.flags & FORMAT_FLAG_ALT_FORM) && spec.base != 10);
	int i;
	bool is_zero = num == 0LL;
	int field_width = spec.field_width;
	int precision = spec.precision;

	locase = (spec.flags & FORMAT_FLAG_LOWER_CASE);
	if (spec.flags & FORMAT_FLAG_LEFT_ALIGN)
		spec.flags &= ~FORMAT_FLAG_ZERO_FILL;
	sign = 0;
	if (spec.flags & FORMAT_FLAG_SIGNED) {
		if ((signed long long)num < 0) {
			sign = '-';
			num = 0 - num;
			field_width--;
		} else if (spec.flags & FORMAT_FLAG_PLUS_SIGN) {
			sign = '+';
			field_width--;
		} else if (spec.flags & FORMAT_FLAG_SPACE_SIGN) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	i = 0;
	if (num < spec.base) {
		tmp[i++] = hex_asc_upper[num] | locase;
	} else if (spec.base != 10) {
		int mask = spec.base - 1;
		int shift = spec.base == 16 ? 4 : 3;

		do {
			tmp[i++] = (hex_asc_upper[((unsigned char)num) & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = (int)(put_dec(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	field_width -= precision;

	if (!(spec.flags & (FORMAT_FLAG_ZERO_FILL | FORMAT_FLAG_LEFT_ALIGN))) {
		while (--field_width >= 0) {
			if (buf < end)
				*buf = ' ';
			++buf;
		}
	}
	if (sign) {
		if (buf < end)
			*buf = sign;
		++buf;
	}
	if (need_pfx) {
		if (spec.base == 16 || !is_zero) {
			if (buf < end)
				*buf = '0';
			++buf;
		}
		if (spec.base == 16) {
			if (buf < end)
				*buf = ('X' | locase);
			++buf;
		}
	}
	if (!(spec.flags & FORMAT_FLAG_LEFT_ALIGN)) {
		char c = ' ' + (spec.flags & FORMAT_FLAG_ZERO_FILL);

		while (--field_width >= 0) {
			if (buf < end)
				*buf = c;
			++buf;
		}
	}
	while (i <= --precision) {
		if (buf < end)
			*buf = '0';
		++buf;
	}
	while (--i >= 0) {
		if (buf < end)
			*buf = tmp[i];
		++buf;
	}
	while (--field_width >= 0) {
		if (buf < end)
			*buf = ' ';
		++buf;
	}

	return buf;
}

char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
	struct printf_spec spec;

	spec.type = FORMAT_TYPE_PTR;
	spec.field_width = 2 + 2 * size;
	spec.flags = FORMAT_FLAG_ALT_FORM | FORMAT_FLAG_LOWER_CASE | FORMAT_FLAG_ZERO_FILL;
	spec.base = 16;
	spec.precision = -1;

	return number(buf, end, num, spec);
}

/* Moves the len characters at buf right by spaces and fills the gap with
 * blanks, keeping only what still fits below end. */
static void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
	size_t size;

	if (buf >= end)
		return;
	size = end - buf;
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = (unsigned int)(size - spaces);
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

char *widen_string(char *buf, int n, char *end, struct printf_spec spec)
{
	unsigned int spaces;

	if (likely(n >= spec.field_width))
		return buf;
	spaces = spec.field_width - n;
	if (!(spec.flags & FORMAT_FLAG_LEFT_ALIGN)) {
		move_right(buf - n, end, n, spaces);
		return buf + spaces;
	}
	while (spaces--) {
		if (buf < end)
			*buf = ' ';
		++buf;
	}
	return buf;
}

char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec spec)
{
	int len = 0;
	int lim = spec.precision;

	while (lim--) {
		char c = *s++;

		if (!c)
			break;
		if (buf < end)
			*buf = c;
		++buf;
		++len;
	}
	return widen_string(buf, len, end, spec);
}

/* Error messages stand in for unusable pointers; without a precision they
 * are cut at 16 characters. */
char *error_string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	if (spec.precision == -1)
		spec.precision = 2 * sizeof(void *);
	return string_nocheck(buf, end, s, spec);
}

const char *check_pointer_msg(const void *ptr)
{
	if (!ptr)
		return "(null)";
	if ((unsigned long)ptr < 4096 || IS_ERR_VALUE(ptr))
		return "(efault)";
	return nullptr;
}

int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec spec)
{
	const char *err_msg = check_pointer_msg(ptr);

	if (err_msg) {
		buf[0] = error_string(buf[0], end, err_msg, spec);
		return -EFAULT;
	}
	return 0;
}

char *string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	if (check_pointer(&buf, end, s, spec))
		return buf;
	return string_nocheck(buf, end, s, spec);
}

/* A raw pointer: 16 zero-filled hex digits unless a width was given. */
char *pointer_string(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	spec.base = 16;
	spec.flags |= FORMAT_FLAG_LOWER_CASE;
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= FORMAT_FLAG_ZERO_FILL;
	}
	return number(buf, end, (unsigned long)ptr, spec);
}

/* ---- pointer hashing and restricted pointers ---- */

/* The key is filled once the random generator is seeded; until then every
 * hashed pointer prints as a placeholder. Readers take no lock: the key
 * bytes are stored before the flag. */
static siphash_key_t ptr_key;
static bool filled_random_ptr_key;
bool no_hash_pointers;
static int debug_boot_weak_hash;
int kptr_restrict;

int fill_ptr_key(struct notifier_block *nb, unsigned long action, void *data)
{
	get_random_bytes(&ptr_key, sizeof(ptr_key));
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(filled_random_ptr_key, true);
	return NOTIFY_DONE;
}

static struct notifier_block fill_ptr_key_nb = {
	.notifier_call = fill_ptr_key,
};

int vsprintf_init_hashval(void)
{
	execute_with_initialized_rng(&fill_ptr_key_nb);
	return 0;
}
subsys_initcall(vsprintf_init_hashval);

int ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
	if (!READ_ONCE(filled_random_ptr_key))
		return -EBUSY;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	*hashval_out = (u32)siphash_1u64((u64)(unsigned long)ptr, &ptr_key);
	return 0;
}

static int __init no_hash_pointers_enable(char *str)
{
	no_hash_pointers = true;

	pr_warn("**********************************************************\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** This system shows unhashed kernel memory addresses   **\n");
	pr_warn("** via the console, logs, and other interfaces. This    **\n");
	pr_warn("** might reduce the security of your system.            **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** If you see this message and you are not debugging    **\n");
	pr_warn("** the kernel, report this immediately to your system   **\n");
	pr_warn("** administrator!                                       **\n");
	pr_warn("**                                                      **\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**********************************************************\n");
	return 0;
}
early_param("no_hash_pointers", no_hash_pointers_enable);

static int __init debug_boot_weak_hash_enable(char *str)
{
	debug_boot_weak_hash = 1;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);

char *default_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	unsigned long hashval;

	if (unlikely(no_hash_pointers))
		return pointer_string(buf, end, ptr, spec);
	/* NULL and error values stay recognisable. */
	if (!ptr || IS_ERR_VALUE(ptr))
		return pointer_string(buf, end, ptr, spec);
	if (unlikely(debug_boot_weak_hash)) {
		hashval = (unsigned long)(((u64)(unsigned long)ptr * 0x61c8864680b583ebULL) >> 32);
		return pointer_string(buf, end, (const void *)hashval, spec);
	}
	if (ptr_to_hashval(ptr, &hashval)) {
		/* The placeholder is exactly 16 characters. */
		spec.field_width = 2 * sizeof(ptr);
		return error_string(buf, end, "(____ptrval____)", spec);
	}
	return pointer_string(buf, end, (const void *)hashval, spec);
}

char *restricted_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	switch (kptr_restrict) {
	case 0:
		return default_pointer(buf, end, ptr, spec);
	case 1: {
		const struct cred *cred;

		/* The capability test means nothing in interrupt context. */
		if (in_hardirq() || in_serving_softirq() || in_nmi()) {
			if (spec.field_width == -1)
				spec.field_width = 2 * sizeof(ptr);
			return error_string(buf, end, "pK-error", spec);
		}
		/* Only a reader that may read the kernel log and has not
		 * gained its privileges through a set-id program sees the
		 * real value. */
		cred = current_cred();
		if (!has_capability_noaudit(current, CAP_SYSLOG) || !uid_eq(cred->euid, cred->uid) ||
		    !gid_eq(cred->egid, cred->gid))
			ptr = nullptr;
		break;
	}
	default:
		ptr = nullptr;
		break;
	}
	return pointer_string(buf, end, ptr, spec);
}

/* ---- pointer extensions ---- */

static char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec spec, const char *fmt)
{
	unsigned long value = (unsigned long)ptr;
	char sym[KSYM_SYMBOL_LEN];

	if (fmt[0] == 'B' && fmt[1] == 'b')
		sprint_backtrace_build_id(sym, value);
	else if (fmt[0] == 'B')
		sprint_backtrace(sym, value);
	else if (fmt[0] == 'S' && (fmt[1] == 'b' || (fmt[1] == 'R' && fmt[2] == 'b')))
		sprint_symbol_build_id(sym, value);
	else if (fmt[0] == 'S')
		sprint_symbol(sym, value);
	else
		sprint_symbol_no_offset(sym, value);
	return string_nocheck(buf, end, sym, spec);
}

static const struct printf_spec io_spec = {
	.type = FORMAT_TYPE_NONE,
	.field_width = 6,
	.flags = FORMAT_FLAG_ALT_FORM | FORMAT_FLAG_LOWER_CASE | FORMAT_FLAG_ZERO_FILL,
	.base = 16,
	.precision = -1,
};

static const struct printf_spec mem_spec = {
	.type = FORMAT_TYPE_NONE,
	.field_width = 10,
	.flags = FORMAT_FLAG_ALT_FORM | FORMAT_FLAG_LOWER_CASE | FORMAT_FLAG_ZERO_FILL,
	.base = 16,
	.precision = -1,
};

static const struct printf_spec bus_spec = {
	.type = FORMAT_TYPE_NONE,
	.field_width = 2,
	.flags = FORMAT_FLAG_LOWER_CASE | FORMAT_FLAG_ZERO_FILL,
	.base = 16,
	.precision = -1,
};

/* The fixed words inside a resource text. */
static const struct printf_spec str_spec = {
	.type = FORMAT_TYPE_NONE,
	.field_width = -1,
	.flags = FORMAT_FLAG_LEFT_ALIGN,
	.base = 10,
	.precision = 10,
};

static char *resource_string(char *buf, char *end, struct resource *res, struct printf_spec spec,
			     const char *fmt)
{
	/* "[mem " start "-" end " 64bit pref window disabled]" or the raw
	 * form with " flags 0x" and the whole word. */
	char sym[4 + 2 * 18 + sizeof(" 64bit pref window disabled]") + sizeof(" flags 0x") + 16 + 8];
	char *p = sym, *pend = sym + sizeof(sym);
	bool decode = fmt[0] == 'R';
	const struct printf_spec *specp;

	if (check_pointer(&buf, end, res, spec))
		return buf;

	*p++ = '[';
	if (res->flags & IORES_F_IO) {
		p = string_nocheck(p, pend, "io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & IORES_F_MEM) {
		p = string_nocheck(p, pend, "mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & IORES_F_IRQ) {
		p = string_nocheck(p, pend, "irq ", str_spec);
		specp = &default_dec_spec;
	} else if (res->flags & IORES_F_DMA) {
		p = string_nocheck(p, pend, "dma ", str_spec);
		specp = &default_dec_spec;
	} else if (res->flags & IORES_F_BUS) {
		p = string_nocheck(p, pend, "bus ", str_spec);
		specp = &bus_spec;
	} else {
		p = string_nocheck(p, pend, "??? ", str_spec);
		specp = &mem_spec;
		decode = false;
	}
	if (decode && (res->flags & IORES_F_UNSET)) {
		p = string_nocheck(p, pend, "size ", str_spec);
		p = number(p, pend, res->end - res->start + 1, *specp);
	} else {
		p = number(p, pend, res->start, *specp);
		if (res->start != res->end) {
			*p++ = '-';
			p = number(p, pend, res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & IORES_F_MEM_64)
			p = string_nocheck(p, pend, " 64bit", str_spec);
		if (res->flags & IORES_F_PREFETCH)
			p = string_nocheck(p, pend, " pref", str_spec);
		if (res->flags & IORES_F_WINDOW)
			p = string_nocheck(p, pend, " window", str_spec);
		if (res->flags & IORES_F_DISABLED)
			p = string_nocheck(p, pend, " disabled", str_spec);
	} else {
		p = string_nocheck(p, pend, " flags ", str_spec);
		p = number(p, pend, res->flags, default_flag_spec);
	}
	*p++ = ']';
	*p = '\0';

	return string_nocheck(buf, end, sym, spec);
}

static char *hex_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	int i, len = 1; /* no width given: one byte */
	char separator;

	/* A zero count prints nothing at all, not even a pointer error. */
	if (spec.field_width == 0)
		return buf;
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}

	if (spec.field_width > 0)
		len = min_t(int, spec.field_width, 64);

	for (i = 0; i < len; ++i) {
		if (buf < end)
			*buf = hex_asc_hi(addr[i]);
		++buf;
		if (buf < end)
			*buf = hex_asc_lo(addr[i]);
		++buf;
		if (separator && i != len - 1) {
			if (buf < end)
				*buf = separator;
			++buf;
		}
	}
	return buf;
}

static char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, struct printf_spec spec,
			   const char *fmt)
{
	const int CHUNKSZ = 32;
	int nr_bits = max_t(int, spec.field_width, 0);
	int i, chunksz;
	bool first = true;

	if (!nr_bits)
		return buf;
	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	/* Hex groups of 32 bits, the most significant first; the top group
	 * holds what is left over and is only as wide as it needs. */
	spec.flags = FORMAT_FLAG_LOWER_CASE | FORMAT_FLAG_ZERO_FILL;
	spec.base = 16;
	spec.precision = -1;

	chunksz = nr_bits & (CHUNKSZ - 1);
	if (chunksz == 0)
		chunksz = CHUNKSZ;

	i = ALIGN(nr_bits, CHUNKSZ) - CHUNKSZ;
	for (; i >= 0; i -= CHUNKSZ) {
		u32 chunkmask = (u32)((1ULL << chunksz) - 1);
		int word = i / BITS_PER_LONG;
		int bit = i % BITS_PER_LONG;
		u32 val = (u32)(bitmap[word] >> bit) & chunkmask;

		if (!first) {
			if (buf < end)
				*buf = ',';
			buf++;
		}
		first = false;

		spec.field_width = DIV_ROUND_UP(chunksz, 4);
		buf = number(buf, end, val, spec);
		chunksz = CHUNKSZ;
	}
	return buf;
}

/* Runs of set bits as "first-last", single bits as "n", comma-separated. */
static char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap,
				struct printf_spec spec, const char *fmt)
{
	unsigned int nr_bits = max_t(int, spec.field_width, 0);
	unsigned int rbot, rtop;
	bool first = true;

	if (!nr_bits)
		return buf;
	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	for_each_set_bitrange(rbot, rtop, bitmap, nr_bits) {
		if (!first) {
			if (buf < end)
				*buf = ',';
			buf++;
		}
		first = false;

		buf = number(buf, end, rbot, default_dec_spec);
		if (rtop == rbot + 1)
			continue;
		if (buf < end)
			*buf = '-';
		buf++;
		buf = number(buf, end, rtop - 1, default_dec_spec);
	}
	return buf;
}

static char *escaped_string(char *buf, char *end, u8 *addr, struct printf_spec spec, const char *fmt)
{
	bool found = true;
	int count = 1;
	unsigned int flags = 0;
	int len;

	if (spec.field_width == 0)
		return buf;
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	do {
		switch (fmt[count++]) {
		case 'a':
			flags |= ESCAPE_ANY;
			break;
		case 'c':
			flags |= ESCAPE_SPECIAL;
			break;
		case 'h':
			flags |= ESCAPE_HEX;
			break;
		case 'n':
			flags |= ESCAPE_NULL;
			break;
		case 'o':
			flags |= ESCAPE_OCTAL;
			break;
		case 'p':
			flags |= ESCAPE_NP;
			break;
		case 's':
			flags |= ESCAPE_SPACE;
			break;
		default:
			found = false;
			break;
		}
	} while (found);

	if (!flags)
		flags = ESCAPE_ANY_NP;

	len = spec.field_width < 0 ? 1 : spec.field_width;

	/* The escaped text goes into whatever room is left; the position
	 * moves by its full length. */
	buf += string_escape_mem((const char *)addr, len, buf, buf < end ? end - buf : 0, flags, nullptr);
	return buf;
}

static char *uuid_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	char uuid[UUID_STRING_LEN + 1];
	char *p = uuid;
	const u8 *index = uuid_index;
	bool uc = false;

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (*(++fmt)) {
	case 'L':
		uc = true;
		[[fallthrough]];
	case 'l':
		index = guid_index;
		break;
	case 'B':
		uc = true;
		break;
	}

	for (int i = 0; i < 16; i++) {
		u8 byte = addr[index[i]];

		*p++ = uc ? hex_asc_upper[byte >> 4] : hex_asc[byte >> 4];
		*p++ = uc ? hex_asc_upper[byte & 0xf] : hex_asc[byte & 0xf];
		switch (i) {
		case 3:
		case 5:
		case 7:
		case 9:
			*p++ = '-';
			break;
		}
	}
	*p = 0;
	return string_nocheck(buf, end, uuid, spec);
}

static char *netdev_bits(char *buf, char *end, const void *addr, struct printf_spec spec, const char *fmt)
{
	if (check_pointer(&buf, end, addr, spec))
		return buf;
	if (fmt[1] == 'F')
		return special_hex_number(buf, end, *(const u64 *)addr, sizeof(u64));
	return error_string(buf, end, "(%pN?)", spec);
}

static char *address_val(char *buf, char *end, const void *addr, struct printf_spec spec, const char *fmt)
{
	if (check_pointer(&buf, end, addr, spec))
		return buf;
	/* "%pa", "%pad" and "%pap": phys_addr_t and dma_addr_t are both 64 bits. */
	return special_hex_number(buf, end, *(const u64 *)addr, sizeof(u64));
}

static char *err_ptr(char *buf, char *end, void *ptr, struct printf_spec spec)
{
	int err = (int)PTR_ERR(ptr);
	const char *sym = errname(err);

	if (sym)
		return string_nocheck(buf, end, sym, spec);

	/* Unnamed: the number in decimal with the conversion's flags. */
	spec.flags |= FORMAT_FLAG_SIGNED;
	spec.base = 10;
	return number(buf, end, (long long)err, spec);
}

/* Clock objects are not part of this system. */
static char *clock_name(char *buf, char *end, void *clk, struct printf_spec spec, const char *fmt)
{
	return error_string(buf, end, "(%pC?)", spec);
}

/* Nor are device-tree nodes. */
static char *device_node_string(char *buf, char *end, void *dn, struct printf_spec spec, const char *fmt)
{
	return error_string(buf, end, fmt[1] == 'F' ? "(%pOF?)" : "(%pO?)", spec);
}

static char *rust_fmt_argument(char *buf, char *end, void *ptr, struct printf_spec spec)
{
	WARN_ONCE(1, "Please remove %%pA from non-Rust code\n");
	return error_string(buf, end, "(%pA?)", spec);
}

/* Dispatches the %p extensions; fmt points just after the 'p'. The engine
 * then skips every letter and digit that follows. */
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, spec, fmt);
	case 'R':
	case 'r':
		return resource_string(buf, end, (struct resource *)ptr, spec, fmt);
	case 'h':
		return hex_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'b':
		if (fmt[1] == 'l')
			return bitmap_list_string(buf, end, (const unsigned long *)ptr, spec, fmt);
		return bitmap_string(buf, end, (const unsigned long *)ptr, spec, fmt);
	case 'M':
	case 'm':
		return mac_address_string(buf, end, (u8 *)ptr, spec, fmt);
	case 'I':
	case 'i':
		return ip_addr_string(buf, end, ptr, spec, fmt);
	case 'E':
		return escaped_string(buf, end, (u8 *)ptr, spec, fmt);
	case 'U':
		return uuid_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'V':
		return va_format(buf, end, (struct va_format *)ptr, spec);
	case 'K':
		return restricted_pointer(buf, end, ptr, spec);
	case 'N':
		return netdev_bits(buf, end, ptr, spec, fmt);
	case '4':
		return fourcc_string(buf, end, (const u32 *)ptr, spec, fmt);
	case 'a':
		return address_val(buf, end, ptr, spec, fmt);
	case 'd':
		return dentry_name(buf, end, (const struct dentry *)ptr, spec, fmt);
	case 't':
		return time_and_date(buf, end, ptr, spec, fmt);
	case 'C':
		return clock_name(buf, end, ptr, spec, fmt);
	case 'D':
		return file_dentry_name(buf, end, (const struct file *)ptr, spec, fmt);
	case 'g':
		return bdev_name(buf, end, (struct block_device *)ptr, spec, fmt);
	case 'G':
		return flags_string(buf, end, ptr, spec, fmt);
	case 'O':
		return device_node_string(buf, end, ptr, spec, fmt);
	case 'f':
		return fwnode_string(buf, end, (struct fwnode_handle *)ptr, spec, fmt);
	case 'A':
		return rust_fmt_argument(buf, end, ptr, spec);
	case 'x':
		return pointer_string(buf, end, ptr, spec);
	case 'e':
		/* A normal pointer is printed as plain %p would be. */
		if (!IS_ERR(ptr))
			return default_pointer(buf, end, ptr, spec);
		return err_ptr(buf, end, ptr, spec);
	case 'u':
	case 'k':
		/* Both read the string directly: it must be readable kernel
		 * memory either way. */
		if (fmt[1] == 's')
			return string(buf, end, (const char *)ptr, spec);
		return error_string(buf, end, "(einval)", spec);
	default:
		return default_pointer(buf, end, ptr, spec);
	}
}

/* No overflow check: the digits wrap (in unsigned arithmetic, so a long
 * run is never undefined) and the field keeps what fits. */
static int skip_atoi(const char **s)
{
	unsigned int i = 0;

	do {
		i = i * 10 + (unsigned int)(*((*s)++) - '0');
	} while (isdigit(**s));

	return (int)i;
}

/* Decodes one literal run or one conversion; returns the characters used. */
int format_decode(const char *fmt, struct printf_spec *spec)
{
	const char *start = fmt;
	char qualifier;

	/* The caller has stored a '*' width or precision; continue the
	 * conversion where it stopped. */
	if (spec->type == FORMAT_TYPE_WIDTH) {
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= FORMAT_FLAG_LEFT_ALIGN;
		}
		spec->type = FORMAT_TYPE_NONE;
		goto precision;
	}
	if (spec->type == FORMAT_TYPE_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	spec->type = FORMAT_TYPE_NONE;
	for (; *fmt; ++fmt) {
		if (*fmt == '%')
			break;
	}
	if (fmt != start || !*fmt)
		return (int)(fmt - start);

	spec->flags = 0;
	for (;;) {
		bool found = true;

		++fmt;
		switch (*fmt) {
		case '-':
			spec->flags |= FORMAT_FLAG_LEFT_ALIGN;
			break;
		case '+':
			spec->flags |= FORMAT_FLAG_PLUS_SIGN;
			break;
		case ' ':
			spec->flags |= FORMAT_FLAG_SPACE_SIGN;
			break;
		case '#':
			spec->flags |= FORMAT_FLAG_ALT_FORM;
			break;
		case '0':
			spec->flags |= FORMAT_FLAG_ZERO_FILL;
			break;
		default:
			found = false;
		}
		if (!found)
			break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->type = FORMAT_TYPE_WIDTH;
		return (int)(++fmt - start);
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = skip_atoi(&fmt);
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->type = FORMAT_TYPE_PRECISION;
			return (int)(++fmt - start);
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		if (unlikely(qualifier == *fmt)) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';
				++fmt;
			}
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->type = FORMAT_TYPE_CHAR;
		return (int)(++fmt - start);
	case 's':
		spec->type = FORMAT_TYPE_STR;
		return (int)(++fmt - start);
	case 'p':
		spec->type = FORMAT_TYPE_PTR;
		return (int)(++fmt - start);
	case '%':
		spec->type = FORMAT_TYPE_PERCENT_CHAR;
		return (int)(++fmt - start);
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= FORMAT_FLAG_LOWER_CASE;
		spec->base = 16;
		break;
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= FORMAT_FLAG_SIGNED;
		break;
	case 'u':
		break;
	default:
		/* %n and friends: nothing after this can be matched to its
		 * argument any more, so formatting stops here. */
		WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
		spec->type = FORMAT_TYPE_INVALID;
		return (int)(fmt - start);
	}

	if (qualifier == 'L')
		spec->type = FORMAT_TYPE_LONG_LONG;
	else if (qualifier == 'l')
		spec->type = FORMAT_TYPE_ULONG + (spec->flags & FORMAT_FLAG_SIGNED);
	else if (qualifier == 'z')
		spec->type = FORMAT_TYPE_SIZE_T;
	else if (qualifier == 't')
		spec->type = FORMAT_TYPE_PTRDIFF;
	else if (qualifier == 'H')
		spec->type = FORMAT_TYPE_UBYTE + (spec->flags & FORMAT_FLAG_SIGNED);
	else if (qualifier == 'h')
		spec->type = FORMAT_TYPE_USHORT + (spec->flags & FORMAT_FLAG_SIGNED);
	else
		spec->type = FORMAT_TYPE_UINT + (spec->flags & FORMAT_FLAG_SIGNED);

	return (int)(++fmt - start);
}

void set_field_width(struct printf_spec *spec, int width)
{
	spec->field_width = width;
	if (WARN_ONCE(spec->field_width != width, "field width %d too large", width))
		spec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

void set_precision(struct printf_spec *spec, int prec)
{
	spec->precision = prec;
	if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
		spec->precision = clamp(prec, 0, PRECISION_MAX);
}

/* ---- pieces shared by vsnprintf and bstr_printf ---- */

/* Sets up the output range. With size 0 buf may be NULL: positions still
 * advance, from a real base. A range that would wrap ends at the top of
 * the address space. */
static void output_begin(char **buf, size_t *size, char *nowhere, char **end)
{
	if (!*size)
		*buf = nowhere;
	if ((uintptr_t)*buf + *size < (uintptr_t)*buf)
		*size = (size_t)(UINTPTR_MAX - (uintptr_t)*buf);
	*end = *buf + *size;
}

/* Terminates the output (inside the buffer when it was cut) and returns
 * the would-be length. */
static int output_finish(char *buf, char *str, char *end, size_t size)
{
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return (int)(str - buf);
}

static char *emit_literal(char *str, char *end, const char *s, int n)
{
	if (str < end)
		memcpy(str, s, min_t(size_t, (size_t)n, (size_t)(end - str)));
	return str + n;
}

/* One character in its field: spaces before it, or after it when left
 * aligned. */
static char *emit_char(char *str, char *end, char c, struct printf_spec spec)
{
	if (!(spec.flags & FORMAT_FLAG_LEFT_ALIGN)) {
		while (--spec.field_width > 0) {
			if (str < end)
				*str = ' ';
			++str;
		}
	}
	if (str < end)
		*str = c;
	++str;
	while (--spec.field_width > 0) {
		if (str < end)
			*str = ' ';
		++str;
	}
	return str;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) noexcept
{
	unsigned long long num;
	char *str, *end;
	struct printf_spec spec = {};
	char nowhere;

	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;
	output_begin(&buf, &size, &nowhere, &end);
	str = buf;

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);

		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
			str = emit_literal(str, end, old_fmt, read);
			break;

		case FORMAT_TYPE_WIDTH:
			set_field_width(&spec, va_arg(args, int));
			break;

		case FORMAT_TYPE_PRECISION:
			set_precision(&spec, va_arg(args, int));
			break;

		case FORMAT_TYPE_CHAR:
			str = emit_char(str, end, (char)(unsigned char)va_arg(args, int), spec);
			break;

		case FORMAT_TYPE_STR:
			str = string(str, end, va_arg(args, char *), spec);
			break;

		case FORMAT_TYPE_PTR:
			str = pointer(fmt, str, end, va_arg(args, void *), spec);
			while (isalnum(*fmt))
				fmt++;
			break;

		case FORMAT_TYPE_PERCENT_CHAR:
			if (str < end)
				*str = '%';
			++str;
			break;

		case FORMAT_TYPE_INVALID:
			goto out;

		default:
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
				num = va_arg(args, long long);
				break;
			case FORMAT_TYPE_ULONG:
				num = va_arg(args, unsigned long);
				break;
			case FORMAT_TYPE_LONG:
				num = va_arg(args, long);
				break;
			case FORMAT_TYPE_SIZE_T:
				if (spec.flags & FORMAT_FLAG_SIGNED)
					num = va_arg(args, ssize_t);
				else
					num = va_arg(args, size_t);
				break;
			case FORMAT_TYPE_PTRDIFF:
				num = va_arg(args, ptrdiff_t);
				break;
			case FORMAT_TYPE_UBYTE:
				num = (unsigned char)va_arg(args, int);
				break;
			case FORMAT_TYPE_BYTE:
				num = (signed char)va_arg(args, int);
				break;
			case FORMAT_TYPE_USHORT:
				num = (unsigned short)va_arg(args, int);
				break;
			case FORMAT_TYPE_SHORT:
				num = (short)va_arg(args, int);
				break;
			case FORMAT_TYPE_INT:
				num = (int)va_arg(args, int);
				break;
			default:
				num = va_arg(args, unsigned int);
			}
			str = number(str, end, num, spec);
		}
	}

out:
	return output_finish(buf, str, end, size);
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i;

	if (unlikely(!size))
		return 0;
	i = vsnprintf(buf, size, fmt, args);
	if (likely((size_t)i < size))
		return i;
	return (int)(size - 1);
}

int snprintf(char *buf, size_t size, const char *fmt, ...) noexcept
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args) noexcept
{
	return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...) noexcept
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}


/* ---- two-stage printf: record the arguments now, format later ---- */

/*
 * The record holds one field per argument, in format order, each at the next
 * offset that is a multiple of its alignment: 1-byte chars and "hh"
 * integers, 2-byte "h" integers, 4-byte ints and '*' values, 8-byte values
 * as two 32-bit halves (low first, 4-aligned), strings inline with their
 * NUL, and the text of pointer extensions that read their object rendered
 * right away.
 */
static inline char *align_up(char *p, size_t a) { return (char *)ALIGN((unsigned long)p, a); }

/* Pointer extensions whose value is kept and resolved when rendering;
 * all others read their object and are rendered while recording. */
static bool pointer_kept_as_value(char c)
{
	switch (c) {
	case 'S':
	case 's':
	case 'x':
	case 'K':
	case 'e':
		return true;
	default:
		return !isalnum(c);
	}
}

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	struct printf_spec spec = {};
	/* Sizing with no array: positions still advance, from a real base. */
	static u32 nowhere;
	char *str, *end;

	if (!bin_buf) {
		bin_buf = &nowhere;
		size = 0;
	}
	str = (char *)bin_buf;
	end = (char *)(bin_buf + size);

	auto save = [&](const void *v, size_t len, size_t align) {
		str = align_up(str, align);
		if (str + len <= end)
			memcpy(str, v, len);
		str += len;
	};
	auto save_u64 = [&](u64 v) { save(&v, 8, 4); };
	auto save_u32 = [&](u32 v) { save(&v, 4, 4); };

	while (*fmt) {
		int read = format_decode(fmt, &spec);

		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
		case FORMAT_TYPE_PERCENT_CHAR:
			break;
		case FORMAT_TYPE_INVALID:
			goto out;

		case FORMAT_TYPE_WIDTH:
		case FORMAT_TYPE_PRECISION: {
			int width = va_arg(args, int);

			save_u32((u32)width);
			/* A pointer extension rendered now needs it. */
			if (*fmt == 'p')
				set_field_width(&spec, width);
			break;
		}

		case FORMAT_TYPE_CHAR: {
			char c = (char)va_arg(args, int);

			save(&c, 1, 1);
			break;
		}

		case FORMAT_TYPE_STR: {
			const char *save_str = va_arg(args, char *);
			const char *err_msg = check_pointer_msg(save_str);
			size_t len;

			/* Rendering must never touch the caller's pointer. */
			if (err_msg)
				save_str = err_msg;
			len = strlen(save_str) + 1;
			if (str + len <= end)
				memcpy(str, save_str, len);
			str += len;
			break;
		}

		case FORMAT_TYPE_PTR:
			if (pointer_kept_as_value(*fmt)) {
				save_u64((u64)(unsigned long)va_arg(args, void *));
			} else {
				str = pointer(fmt, str, end, va_arg(args, void *), spec);
				/* The NUL always counts, so that sizing on an empty
				 * array gives room for it; a text that did not fit
				 * is still terminated inside the array. */
				if (str < end)
					*str = '\0';
				else if (end > (char *)bin_buf)
					end[-1] = '\0';
				str++;
			}
			while (isalnum(*fmt))
				fmt++;
			break;

		default:
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
				save_u64((u64)va_arg(args, long long));
				break;
			case FORMAT_TYPE_ULONG:
			case FORMAT_TYPE_LONG:
				save_u64((u64)va_arg(args, unsigned long));
				break;
			case FORMAT_TYPE_SIZE_T:
				save_u64((u64)va_arg(args, size_t));
				break;
			case FORMAT_TYPE_PTRDIFF:
				save_u64((u64)va_arg(args, ptrdiff_t));
				break;
			case FORMAT_TYPE_UBYTE:
			case FORMAT_TYPE_BYTE: {
				u8 v = (u8)va_arg(args, int);

				save(&v, 1, 1);
				break;
			}
			case FORMAT_TYPE_USHORT:
			case FORMAT_TYPE_SHORT: {
				u16 v = (u16)va_arg(args, int);

				save(&v, 2, 2);
				break;
			}
			default:
				save_u32((u32)va_arg(args, int));
				break;
			}
		}
	}

out:
	return (int)((u32 *)align_up(str, sizeof(u32)) - bin_buf);
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	struct printf_spec spec = {};
	char *str, *end;
	const char *args = (const char *)bin_buf;
	char nowhere;

	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;
	output_begin(&buf, &size, &nowhere, &end);
	str = buf;

	auto get = [&](void *v, size_t len, size_t align) {
		args = (const char *)align_up((char *)args, align);
		memcpy(v, args, len);
		args += len;
	};
	auto get_u64 = [&]() {
		u64 v;
		get(&v, 8, 4);
		return v;
	};
	auto get_u32 = [&]() {
		u32 v;
		get(&v, 4, 4);
		return v;
	};
	auto get_u16 = [&]() {
		u16 v;
		get(&v, 2, 2);
		return v;
	};
	auto get_u8 = [&]() {
		u8 v;
		get(&v, 1, 1);
		return v;
	};

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);
		unsigned long long num;

		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
			str = emit_literal(str, end, old_fmt, read);
			break;

		case FORMAT_TYPE_WIDTH:
			set_field_width(&spec, (int)get_u32());
			break;

		case FORMAT_TYPE_PRECISION:
			set_precision(&spec, (int)get_u32());
			break;

		case FORMAT_TYPE_CHAR:
			str = emit_char(str, end, (char)get_u8(), spec);
			break;

		case FORMAT_TYPE_STR: {
			const char *str_arg = args;

			args += strlen(str_arg) + 1;
			str = string(str, end, str_arg, spec);
			break;
		}

		case FORMAT_TYPE_PTR:
			if (pointer_kept_as_value(*fmt)) {
				str = pointer(fmt, str, end, (void *)(unsigned long)get_u64(), spec);
			} else {
				/* Rendered while recording: copy what fits, count
				 * all of it, and always step past it so that the
				 * fields after it stay aligned. */
				size_t len = strlen(args);

				if (str < end)
					memcpy(str, args, min_t(size_t, len, (size_t)(end - str)));
				str += len;
				args += len + 1;
			}
			while (isalnum(*fmt))
				fmt++;
			break;

		case FORMAT_TYPE_PERCENT_CHAR:
			if (str < end)
				*str = '%';
			++str;
			break;

		case FORMAT_TYPE_INVALID:
			goto out;

		default:
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
			case FORMAT_TYPE_ULONG:
			case FORMAT_TYPE_LONG:
			case FORMAT_TYPE_SIZE_T:
			case FORMAT_TYPE_PTRDIFF:
				num = get_u64();
				if (spec.type == FORMAT_TYPE_SIZE_T && (spec.flags & FORMAT_FLAG_SIGNED))
					num = (long long)(ssize_t)num;
				break;
			case FORMAT_TYPE_UBYTE:
				num = get_u8();
				break;
			case FORMAT_TYPE_BYTE:
				num = (signed char)get_u8();
				break;
			case FORMAT_TYPE_USHORT:
				num = get_u16();
				break;
			case FORMAT_TYPE_SHORT:
				num = (short)get_u16();
				break;
			case FORMAT_TYPE_INT:
				num = (int)get_u32();
				break;
			default:
				num = get_u32();
				break;
			}
			str = number(str, end, num, spec);
		}
	}

out:
	return output_finish(buf, str, end, size);
}

} // extern "C"

