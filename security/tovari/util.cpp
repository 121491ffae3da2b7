// TOVARI's words and patterns: the word check, the wildcard matcher that
// works on escaped text directly, token and number parsing, operands that
// may name a group, and the mode a profile gives one request.
#include <korvu/bitops.h>
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/stringhash.h>
#include <korvu/time.h>

#include "tovari.h"

extern "C" {

// Indexed by the value tovari_get_mode() returns. That function masks its result with 3, so the
// four entries cover it.
const char *const tovari_mode[TOVARI_CONFIG_MAX_MODE] = {"disabled", "learning", "permissive", "enforcing"};

// The order is fixed by the index tables below: 0 to 22 are file operations, 23 to 37 network, 38
// is "env", and the three category names follow in the order of tovari_category_keywords.
const char *const tovari_mac_keywords[TOVARI_MAX_CONFIG] = {
	"execute", "open", "create", "unlink", "getattr", "mkdir", "rmdir", "mkfifo", "mksock", "truncate",
	"symlink", "mkblock", "mkchar", "link", "rename", "chmod", "chown", "chgrp", "ioctl", "chroot", "mount",
	"unmount", "pivot_root", "inet_stream_bind", "inet_stream_listen", "inet_stream_connect",
	"inet_dgram_bind", "inet_dgram_send", "inet_raw_bind", "inet_raw_send", "unix_stream_bind",
	"unix_stream_listen", "unix_stream_connect", "unix_dgram_bind", "unix_dgram_send", "unix_seqpacket_bind",
	"unix_seqpacket_listen", "unix_seqpacket_connect", "env", "file", "network", "misc",
};

const char *const tovari_category_keywords[TOVARI_MAX_MAC_CATEGORY_INDEX] = {"file", "network", "misc"};

const char *const tovari_path_keyword[TOVARI_MAX_PATH_OPERATION] = {
	"execute", "read", "write", "append", "unlink", "getattr", "rmdir", "truncate", "symlink", "chroot", "unmount",
};

// Gives the category of an operation, as an index into tovari_category_keywords. Entry 25,
// inet_stream_connect, holds 1, "network". A new operation needs an entry here at the same
// position as its keyword.
const u8 tovari_index2category[TOVARI_MAX_MAC_INDEX] = {
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // file
	1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,			      // network
	2,								      // misc
};

// Positions follow tovari_path_keyword and values are indexes into tovari_mac_keywords. "read",
// "write" and "append" share value 1, so one "open" setting governs them.
const u8 tovari_p2mac[TOVARI_MAX_PATH_OPERATION] = {0, 1, 1, 1, 3, 4, 6, 9, 10, 19, 21};
const u8 tovari_pp2mac[TOVARI_MAX_PATH2_OPERATION] = {13, 14, 22};
const u8 tovari_pn2mac[TOVARI_MAX_PATH_NUMBER_OPERATION] = {2, 5, 7, 8, 18, 15, 16, 17};
// These point at "mkblock" and "mkchar".
const u8 tovari_pnnn2mac[TOVARI_MAX_MKDEV_OPERATION] = {11, 12};

} // extern "C"

// Tests for three octal digits whose first is at most 3, so the value fits a byte: 377 is 255.
// Each && stops at the first mismatch, so a string that ends early is not read past its
// terminator.
static bool tovari_byte_range(const char *str)
{
	return *str >= '0' && *str++ <= '3' && *str >= '0' && *str++ <= '7' && *str >= '0' && *str <= '7';
}

static bool tovari_alphabet_char(const char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Expects digits already checked to be octal. '0', '4', '0' gives 0 + 32 + 0 = 32, a space.
static u8 tovari_make_byte(const u8 c1, const u8 c2, const u8 c3)
{
	return (u8)(((c1 - '0') << 6) + ((c2 - '0') << 3) + (c3 - '0'));
}

/* Whether str starts with a valid escape of one name character (a
 * doubled backslash or an octal escape of a non-printable byte); gives
 * its length, or 0. */
static int tovari_name_escape_len(const char *str)
{
	if (str[0] != '\\')
		return 1;
	if (str[1] == '\\')
		return 2;
	if (tovari_byte_range(str + 1))
		return 4;
	return 0;
}

extern "C" {

// Checks one word by its length, so it can lie inside a longer string. len is reduced in step with
// string, and an empty word is refused. Tokens, paths and domain names go through this check
// before they are stored or looked up by the parsers below.
bool tovari_correct_word2(const char *string, size_t len)
{
	enum { NONE, IN_REPETITION } state = NONE;
	unsigned int wildcards = 0;
	const char *const start = string;

	if (!len)
		return false;
	while (len--) {
		unsigned char c = (unsigned char)*string++;

		if (c != '\\') {
			// Spaces separate words, so a space, control byte or byte above 0x7e has to appear as
			// an octal escape.
			if (c < 0x21 || c > 0x7e)
				return false;
			// A repetition covers one path component at a time, so no slash may stand between \{
			// and \}.
			if (c == '/' && state == IN_REPETITION)
				return false;
			continue;
		}
		// A backslash at the very end has nothing to escape. The decrement also accounts for the
		// escaped character read next.
		if (!len--)
			return false;
		c = (unsigned char)*string++;
		if (c >= '0' && c <= '3') {
			if (len < 2)
				return false;
			const unsigned char d = (unsigned char)*string++;
			const unsigned char e = (unsigned char)*string++;
			len -= 2;
			if (d < '0' || d > '7' || e < '0' || e > '7')
				return false;
			const u8 v = tovari_make_byte(c, d, e);
			// A printable byte must be written as itself, which leaves one spelling per byte and
			// lets names be compared as text. \101 would be "A" and is refused, while \040 is
			// accepted.
			if (v > ' ' && v < 127)
				return false;
			continue;
		}
		switch (c) {
		case '\\':
		case '+':
		case '?':
		case 'x':
		case 'a':
		case '-':
			// These escapes stand for one character, or separate an exclusion, and do not count
			// towards the wildcard limit.
			continue;
		case '*':
		case '@':
		case '$':
		case 'X':
		case 'A':
			break;
		case '{':
			// string is already past the brace, so string[-3] is the character before the
			// backslash. It must be a slash inside this word, which makes the repetition a whole
			// component, as in /\{dir\}/.
			if (string - 3 < start || string[-3] != '/' || state == IN_REPETITION)
				return false;
			state = IN_REPETITION;
			break;
		case '}':
			// len is tested before *string is read, so the required slash is looked for only
			// within the word.
			if (state != IN_REPETITION || !len || *string != '/')
				return false;
			state = NONE;
			break;
		default:
			return false;
		}
		// Limits how much backtracking a pattern can cause, since the matcher recurses on its
		// variable-length wildcards. \{ and \} both count, so a repetition uses two of the 20.
		if (++wildcards > 20)
			return false;
	}
	// A \{ that was not closed leaves the state at IN_REPETITION and fails the word.
	return state == NONE;
}

bool tovari_correct_word(const char *string) { return tovari_correct_word2(string, strlen(string)); }

// A path needs a slash, and no dot may come before the first one: "/a.b" and "proc:/x" pass,
// "a.b/c" does not. memchr() is used because the word may be followed by more text.
bool tovari_correct_path2(const char *filename, size_t len)
{
	const char *slash = (const char *)memchr(filename, '/', len);
	const char *dot = (const char *)memchr(filename, '.', len);

	if (!slash)
		return false;
	if (dot && dot < slash)
		return false;
	return tovari_correct_word2(filename, len);
}

bool tovari_correct_path(const char *filename) { return tovari_correct_path2(filename, strlen(filename)); }

// Checks the first word only, up to a space or the end. It must be "<", at least one character and
// ">", hence the minimum length of 3, and the part between them must be a correct word.
bool tovari_domain_def(const unsigned char *buffer)
{
	const unsigned char *cp;
	size_t len;

	if (*buffer != '<')
		return false;
	cp = (const unsigned char *)strchr((const char *)buffer, ' ');
	len = cp ? (size_t)(cp - buffer) : strlen((const char *)buffer);
	if (len < 3 || buffer[len - 1] != '>')
		return false;
	return tovari_correct_word2((const char *)buffer + 1, len - 2);
}

bool tovari_correct_domain(const unsigned char *domainname)
{
	if (!domainname || !tovari_domain_def(domainname))
		return false;
	const char *word = strchr((const char *)domainname, ' ');
	if (!word)
		return true;
	word++;
	// Every further word must be a path. A doubled or trailing space yields an empty word, which
	// has no slash and therefore fails.
	for (;;) {
		const char *end = strchr(word, ' ');
		if (!end)
			return tovari_correct_path(word);
		if (!tovari_correct_path2(word, (size_t)(end - word)))
			return false;
		word = end + 1;
	}
}

// Derives the other fields from ptr->name, which must be set first. const_len is the length of the
// text before the first wildcard; doubled backslashes and octal escapes are literal and belong to
// it. "/tmp/\*" gives const_len 5 out of 7, so it is patterned.
void tovari_fill_path_info(struct tovari_path_info *ptr)
{
	const char *name = ptr->name;
	const size_t len = strlen(name);
	size_t const_len = 0;

	for (;;) {
		const char c = name[const_len];

		if (!c)
			break;
		if (c != '\\') {
			const_len++;
			continue;
		}
		if (name[const_len + 1] == '\\') {
			const_len += 2;
			continue;
		}
		if (tovari_byte_range(name + const_len + 1)) {
			const_len += 4;
			continue;
		}
		break;
	}
	ptr->const_len = (u16)const_len;
	ptr->is_dir = len && name[len - 1] == '/';
	ptr->is_patterned = const_len < len;
	// Hashes the escaped text in full, so equal names have equal hashes and a differing hash rules
	// out a match before strcmp().
	ptr->hash = full_name_hash(nullptr, name, (unsigned int)len);
}

} // extern "C"

static bool tovari_file_matches_pattern2(const char *filename, const char *filename_end, const char *pattern,
					 const char *pattern_end);

/* Tries the rest of the pattern at every name offset a \* or \@ may
 * cover, one whole name character at a time. */
static bool tovari_match_star(const char *filename, const char *filename_end, const char *pattern,
			      const char *pattern_end, bool stop_at_dot)
{
	for (;;) {
		// Tried before any character is consumed, so the wildcard can also cover nothing, and once
		// more when the name is used up.
		if (tovari_file_matches_pattern2(filename, filename_end, pattern, pattern_end))
			return true;
		if (filename >= filename_end)
			return false;
		if (stop_at_dot && *filename == '.')
			return false;
		// Steps over an escape as a unit. In "a\040b" the offsets tried are 0, 1, 5 and 6, so the
		// rest of the pattern cannot start in the middle of an escape.
		const int step = tovari_name_escape_len(filename);
		if (!step)
			return false;
		filename += step;
	}
}

// Matches one piece of pattern without \- against one name. Single-character elements advance both
// pointers in the loop; variable-length ones hand the remaining pattern to a recursive call and
// return its answer.
static bool tovari_file_matches_pattern2(const char *filename, const char *filename_end, const char *pattern,
					 const char *pattern_end)
{
	while (filename < filename_end && pattern < pattern_end) {
		if (*pattern != '\\') {
			if (*filename++ != *pattern++)
				return false;
			continue;
		}
		const char c = pattern[1];
		pattern += 2;
		switch (c) {
		case '?':
			if (*filename == '/')
				return false;
			if (*filename == '\\') {
				const int step = tovari_name_escape_len(filename);
				if (!step)
					return false;
				filename += step;
			} else {
				filename++;
			}
			continue;
		case '\\':
			// An escaped backslash in the pattern corresponds to a doubled one in the name,
			// because the name is in escaped form too.
			if (filename[0] != '\\' || filename + 1 >= filename_end || filename[1] != '\\')
				return false;
			filename += 2;
			continue;
		case '+':
			if (!isdigit((unsigned char)*filename))
				return false;
			filename++;
			continue;
		case 'x':
			if (!isxdigit((unsigned char)*filename))
				return false;
			filename++;
			continue;
		case 'a':
			if (!tovari_alphabet_char(*filename))
				return false;
			filename++;
			continue;
		case '0':
		case '1':
		case '2':
		case '3':
			// pattern has moved past the backslash and first digit, so pattern[0] and pattern[1]
			// are the second and third digits.
			if (filename[0] != '\\' || filename_end - filename < 4 || !tovari_byte_range(filename + 1) ||
			    filename[1] != c || filename[2] != pattern[0] || filename[3] != pattern[1])
				return false;
			filename += 4;
			pattern += 2;
			continue;
		case '*':
		case '@':
			return tovari_match_star(filename, filename_end, pattern, pattern_end, c == '@');
		case '$':
		case 'X':
		case 'A': {
			int j = 0;
			while (filename + j < filename_end) {
				const unsigned char d = (unsigned char)filename[j];
				if (c == '$' ? !isdigit(d) : c == 'X' ? !isxdigit(d) : !tovari_alphabet_char((char)d))
					break;
				j++;
			}
			// These wildcards need at least one character, so i starts at 1. With \$ against
			// "123", the rest of the pattern is tried after 1, 2 and 3 digits.
			for (int i = 1; i <= j; i++)
				if (tovari_file_matches_pattern2(filename + i, filename_end, pattern, pattern_end))
					return true;
			return false;
		}
		default:
			return false;
		}
	}
	// The name may end while \* or \@ is still left in the pattern. Both can match nothing, so
	// "ab\*" accepts "ab".
	while (pattern + 1 < pattern_end && *pattern == '\\' && (pattern[1] == '*' || pattern[1] == '@'))
		pattern += 2;
	return filename == filename_end && pattern == pattern_end;
}

// Handles exclusions: A\-B\-C matches a name that matches A and neither B nor C. "\*\-\*.txt"
// accepts "a.c" but refuses "a.txt".
extern "C" bool tovari_file_matches_pattern(const char *filename, const char *filename_end, const char *pattern,
					    const char *pattern_end)
{
	const char *piece = pattern;
	bool first = true;
	bool result = false;

	while (pattern < pattern_end - 1) {
		if (*pattern++ != '\\')
			continue;
		// The character after a backslash is consumed whatever it is, so a doubled backslash
		// followed by "-" is not taken for a separator.
		if (*pattern++ != '-')
			continue;
		// pattern is now just past \-, so the piece ends two characters back.
		const bool m = tovari_file_matches_pattern2(filename, filename_end, piece, pattern - 2);
		if (first)
			result = m;
		else if (m)
			return false;
		if (!result)
			return false;
		first = false;
		piece = pattern;
	}
	// The last piece has no separator behind it. It decides alone when there was no \-, and
	// otherwise acts as one more exclusion.
	const bool m = tovari_file_matches_pattern2(filename, filename_end, piece, pattern_end);
	return first ? m : (result && !m);
}

static const char *tovari_component_end(const char *s)
{
	const char *e = strchr(s, '/');
	return e ? e : s + strlen(s);
}

// Compares component by component, so wildcards do not cross a slash. Both strings may start in
// the middle of a component, because the caller has skipped the literal prefix.
static bool tovari_path_matches_pattern2(const char *f, const char *p)
{
	while (*f && *p) {
		const char *f_end = tovari_component_end(f);
		const char *p_end = tovari_component_end(p);

		if (p[0] == '\\' && p[1] == '{') {
			/* A repetition: "/", \{, one component, \}, "/". */
			if (p_end - p < 4 || p[-1] != '/' || *p_end != '/' || p_end[-2] != '\\' || p_end[-1] != '}')
				return false;
			const char *inner = p + 2;
			const char *inner_end = p_end - 2;
			// Takes one or more components, trying the rest of the pattern after each. For
			// \{b\*\}/c against b1/b2/c, b1 matches but "c" does not fit "b2/c"; b2 matches next,
			// then "c" fits.
			for (;;) {
				if (!tovari_file_matches_pattern(f, f_end, inner, inner_end))
					return false;
				// The repetition is followed by a slash in the pattern, so the name must have one
				// here as well.
				if (!*f_end)
					return false;
				f = f_end + 1;
				if (tovari_path_matches_pattern2(f, p_end + 1))
					return true;
				f_end = tovari_component_end(f);
			}
		}
		if (!tovari_file_matches_pattern(f, f_end, p, p_end))
			return false;
		// A trailing slash disappears in this step: "a/" and "a" both end at the terminator. The
		// is_dir comparison in tovari_path_matches_pattern() is what tells them apart.
		f = *f_end ? f_end + 1 : f_end;
		p = *p_end ? p_end + 1 : p_end;
	}
	// Needed when the literal prefix used up the whole name: "/tmp/a\*" against "/tmp/a" arrives
	// here with an empty name and \* left.
	while (p[0] == '\\' && (p[1] == '*' || p[1] == '@'))
		p += 2;
	return !*f && !*p;
}

extern "C" {

bool tovari_path_matches_pattern(const struct tovari_path_info *filename, const struct tovari_path_info *pattern)
{
	const char *f = filename->name;
	const char *p = pattern->name;
	const int len = pattern->const_len;

	if (!pattern->is_patterned)
		return filename->hash == pattern->hash && !strcmp(f, p);
	if (filename->is_dir != pattern->is_dir)
		return false;
	// Also guarantees that the name is at least len long, since a shorter one would differ at its
	// terminator. f + len is therefore valid.
	if (strncmp(f, p, len))
		return false;
	return tovari_path_matches_pattern2(f + len, p + len);
}

// Cuts the token out in place by overwriting the space. After the last token param->data rests on
// the terminator, so another call returns an empty string, not null.
char *tovari_read_token(struct tovari_acl_param *param)
{
	char *pos = param->data;
	char *del = strchr(pos, ' ');

	if (del)
		*del++ = '\0';
	else
		del = pos + strlen(pos);
	param->data = del;
	return pos;
}

// Moves *src past the prefix on a match and leaves it alone otherwise, so a caller can try several
// prefixes in turn.
bool tovari_str_starts(char **src, const char *find)
{
	const size_t len = strlen(find);
	char *tmp = *src;

	if (strncmp(tmp, find, len))
		return false;
	*src = tmp + len;
	return true;
}

// The keyword has to begin the string or follow a slash, as "write" does in "read/write".
bool tovari_permstr(const char *string, const char *keyword)
{
	const char *cp = strstr(string, keyword);

	if (cp)
		return cp == string || cp[-1] == '/';
	return false;
}

// Turns each run of spaces and non-printable bytes into one space and drops those at both ends,
// which suits tovari_read_token(), as that splits at single spaces. The write pointer does not
// overtake the read pointer, so the buffer can be rewritten in place.
void tovari_normalize_line(unsigned char *buffer)
{
	unsigned char *sp = buffer;
	unsigned char *dp = buffer;
	bool first = true;

	while (*sp && (*sp <= ' ' || *sp >= 127))
		sp++;
	while (*sp) {
		if (!first)
			*dp++ = ' ';
		first = false;
		while (*sp > ' ' && *sp < 127)
			*dp++ = *sp++;
		while (*sp && (*sp <= ' ' || *sp >= 127))
			sp++;
	}
	*dp = '\0';
}

// Returns the radix type so that tovari_print_ulong() can write the number back in the same
// notation. "0x1F" is hexadecimal 31, "017" is octal 15, and a lone "0" is decimal. *str moves
// past the digits on success and stays put on failure.
u8 tovari_parse_ulong(unsigned long *result, char **str)
{
	const char *cp = *str;
	char *ep;
	int base = 10;

	if (*cp == '0') {
		const char c = cp[1];
		if (c == 'x' || c == 'X') {
			base = 16;
			cp += 2;
		} else if (c >= '0' && c <= '7') {
			base = 8;
			cp++;
		}
	}
	/* A sign or space would be taken by the reader; a number starts
	 * with a digit of its radix. */
	if (base == 16 ? !isxdigit((unsigned char)*cp) : !(*cp >= '0' && *cp <= (base == 8 ? '7' : '9')))
		return TOVARI_VALUE_TYPE_INVALID;
	*result = simple_strtoul(cp, &ep, (unsigned int)base);
	if (cp == ep)
		return TOVARI_VALUE_TYPE_INVALID;
	*str = ep;
	switch (base) {
	case 16:
		return TOVARI_VALUE_TYPE_HEXADECIMAL;
	case 8:
		return TOVARI_VALUE_TYPE_OCTAL;
	default:
		return TOVARI_VALUE_TYPE_DECIMAL;
	}
}

void tovari_print_ulong(char *buffer, int buffer_len, unsigned long value, u8 type)
{
	if (type == TOVARI_VALUE_TYPE_DECIMAL)
		snprintf(buffer, (size_t)buffer_len, "%lu", value);
	else if (type == TOVARI_VALUE_TYPE_OCTAL)
		snprintf(buffer, (size_t)buffer_len, "0%lo", value);
	else if (type == TOVARI_VALUE_TYPE_HEXADECIMAL)
		snprintf(buffer, (size_t)buffer_len, "0x%lX", value);
	else
		snprintf(buffer, (size_t)buffer_len, "type(%u)", type);
}

// Accepts a group name after "@", a single value, or a range such as 10-20.
bool tovari_parse_number_union(struct tovari_acl_param *param, struct tovari_number_union *ptr)
{
	char *data;
	u8 type;
	unsigned long v;

	// Comparison looks at group first, so it must be null when plain values are stored.
	memset(ptr, 0, sizeof(*ptr));
	if (param->data[0] == '@') {
		param->data++;
		ptr->group = tovari_get_group(param, TOVARI_NUMBER_GROUP);
		return ptr->group != nullptr;
	}
	data = tovari_read_token(param);
	type = tovari_parse_ulong(&v, &data);
	if (!type)
		return false;
	ptr->values[0] = v;
	ptr->value_type[0] = type;
	if (!*data) {
		// A single value is kept as a range with equal ends, so comparison needs no special case.
		ptr->values[1] = v;
		ptr->value_type[1] = type;
		return true;
	}
	if (*data++ != '-')
		return false;
	type = tovari_parse_ulong(&v, &data);
	// Refuses text after the second number and a reversed range such as 20-10.
	if (!type || *data || ptr->values[0] > v)
		return false;
	ptr->values[1] = v;
	ptr->value_type[1] = type;
	return true;
}

// Does not clear *ptr, unlike tovari_parse_number_union(), so the caller has to pass a zeroed
// union. A leftover group would take precedence in tovari_compare_name_union().
bool tovari_parse_name_union(struct tovari_acl_param *param, struct tovari_name_union *ptr)
{
	char *filename;

	if (param->data[0] == '@') {
		param->data++;
		ptr->group = tovari_get_group(param, TOVARI_PATH_GROUP);
		return ptr->group != nullptr;
	}
	filename = tovari_read_token(param);
	if (!tovari_correct_word(filename))
		return false;
	ptr->filename = tovari_get_name(filename);
	return ptr->filename != nullptr;
}

bool tovari_compare_number_union(unsigned long value, const struct tovari_number_union *ptr)
{
	// Passes the value as both ends of a range. For plain values, both limits below are inclusive.
	if (ptr->group)
		return tovari_number_matches_group(value, value, ptr->group);
	return value >= ptr->values[0] && value <= ptr->values[1];
}

// On a plain match this returns the operand's own pattern, not the name that was tested; null
// means no match.
const struct tovari_path_info *tovari_compare_name_union(const struct tovari_path_info *name,
							  const struct tovari_name_union *ptr)
{
	if (ptr->group)
		return tovari_path_matches_group(name, ptr->group);
	if (tovari_path_matches_pattern(name, ptr->filename))
		return ptr->filename;
	return nullptr;
}

void tovari_put_number_union(struct tovari_number_union *ptr) { tovari_put_group(ptr->group); }

void tovari_put_name_union(struct tovari_name_union *ptr)
{
	tovari_put_group(ptr->group);
	tovari_put_name(ptr->filename);
}

// Separates a domain name from the text after it. The name ends before the first word that is not
// a path: "<a> /bin/sh read" yields "<a> /bin/sh" and leaves param->data at "read". The space
// between them is overwritten, and param->data advances even if the name is then refused.
const struct tovari_path_info *tovari_get_domainname(struct tovari_acl_param *param)
{
	char *start = param->data;
	char *pos = start;

	while (*pos) {
		if (*pos++ != ' ')
			continue;
		const char *end = strchr(pos, ' ');
		const size_t len = end ? (size_t)(end - pos) : strlen(pos);
		if (tovari_correct_path2(pos, len))
			continue;
		*(pos - 1) = '\0';
		break;
	}
	param->data = pos;
	if (tovari_correct_domain((const unsigned char *)start))
		return tovari_get_name(start);
	return nullptr;
}

// Walks an RCU list, so the caller must be in a read-side section or otherwise keep entries from
// being freed, also while it uses the result. Deleted domains are skipped.
struct tovari_domain_info *tovari_find_domain(const char *domainname)
{
	struct tovari_domain_info *domain;
	struct tovari_path_info name;

	name.name = domainname;
	tovari_fill_path_info(&name);
	list_for_each_entry_rcu(domain, &tovari_domain_list, list)
	{
		if (!domain->is_deleted && name.hash == domain->domainname->hash &&
		    !strcmp(domainname, domain->domainname->name))
			return domain;
	}
	return nullptr;
}

// Looks for a setting from specific to general: the operation, its category, then the profile
// default. Until the policy is loaded, every operation counts as disabled.
int tovari_get_mode(const struct tovari_policy_namespace *ns, u8 profile, u8 index)
{
	u8 config;
	const struct tovari_profile *p;

	if (!tovari_policy_loaded)
		return TOVARI_CONFIG_DISABLED;
	p = tovari_profile(ns, profile);
	config = p->config[index];
	// Category settings are stored after the per-operation ones in config[], in the same order as
	// the tail of tovari_mac_keywords.
	if (config == TOVARI_CONFIG_USE_DEFAULT)
		config = p->config[tovari_index2category[index] + (int)TOVARI_MAX_MAC_INDEX];
	if (config == TOVARI_CONFIG_USE_DEFAULT)
		config = p->default_config;
	// Keeps the two mode bits and drops any other flags stored in the same byte.
	return config & 3;
}

int tovari_init_request_info(struct tovari_request_info *r, struct tovari_domain_info *domain, u8 index)
{
	u8 profile;

	// Wipes the whole request, so callers must fill in their own fields after this call. A null
	// domain selects the one from tovari_domain().
	memset(r, 0, sizeof(*r));
	if (!domain)
		domain = tovari_domain();
	r->domain = domain;
	profile = domain->profile;
	r->profile = profile;
	r->type = index;
	r->mode = (u8)tovari_get_mode(domain->ns, profile, index);
	return r->mode;
}

// Tells whether learning mode may add another entry to the domain. The answer is false in any
// other mode.
bool tovari_domain_quota_is_ok(struct tovari_request_info *r)
{
	unsigned int count = 0;
	struct tovari_domain_info *domain = r->domain;
	struct tovari_acl_info *ptr;

	if (r->mode != TOVARI_CONFIG_LEARNING)
		return false;
	if (!domain)
		return true;
	// Once the limit has been hit, later calls stop here, without counting again or repeating the
	// warning.
	if (READ_ONCE(domain->flags[TOVARI_DIF_QUOTA_WARNED]))
		return false;
	list_for_each_entry_rcu(ptr, &domain->acl_info_list, list)
	{
		u16 perm;

		if (ptr->is_deleted)
			continue;
		// Entries are weighed by their permission bits, so a path entry with perm 0x6 counts as 2.
		// Manual task entries count as 0 and types not listed as 1.
		switch (ptr->type) {
		case TOVARI_TYPE_PATH_ACL:
			perm = container_of(ptr, struct tovari_path_acl, head)->perm;
			break;
		case TOVARI_TYPE_PATH2_ACL:
			perm = container_of(ptr, struct tovari_path2_acl, head)->perm;
			break;
		case TOVARI_TYPE_PATH_NUMBER_ACL:
			perm = container_of(ptr, struct tovari_path_number_acl, head)->perm;
			break;
		case TOVARI_TYPE_MKDEV_ACL:
			perm = container_of(ptr, struct tovari_mkdev_acl, head)->perm;
			break;
		case TOVARI_TYPE_MANUAL_TASK_ACL:
			perm = 0;
			break;
		default:
			perm = 1;
		}
		count += hweight16(perm);
	}
	// The limit itself is already too many: with a limit of 100, a count of 99 passes and 100 does
	// not.
	if (count < tovari_profile(domain->ns, domain->profile)->pref[TOVARI_PREF_MAX_LEARNING_ENTRY])
		return true;
	WRITE_ONCE(domain->flags[TOVARI_DIF_QUOTA_WARNED], true);
	tovari_write_log(r, "%s", "quota_exceeded\n");
	pr_warn("WARNING: Domain '%s' has too many ACLs to hold. Stopped learning mode.\n", domain->domainname->name);
	return false;
}

void tovari_convert_time(time64_t time64, struct tovari_time *stamp)
{
	struct tm tm;

	// Offset 0 keeps the result in UTC. The tm months start at 0 and its years at 1900, hence the
	// corrections below: month 0 of year 124 becomes 1 and 2024.
	time64_to_tm(time64, 0, &tm);
	stamp->sec = (u8)tm.tm_sec;
	stamp->min = (u8)tm.tm_min;
	stamp->hour = (u8)tm.tm_hour;
	stamp->day = (u8)tm.tm_mday;
	stamp->month = (u8)(tm.tm_mon + 1);
	stamp->year = (u16)(tm.tm_year + 1900);
}

// Produces the escaped form that the word check and matcher expect. The length is explicit, so a
// zero byte inside the input is encoded as \000. The caller owns the returned buffer; null means
// null input or a failed allocation.
char *tovari_encode2(const char *str, int str_len)
{
	int len = 0;
	const char *p = str;
	char *cp, *cp0;

	if (!p)
		return nullptr;
	// Sizes the output with the same three cases as the writing loop below. The two must stay in
	// step, or the buffer would be too small.
	for (int i = 0; i < str_len; i++) {
		const unsigned char c = (unsigned char)p[i];

		if (c == '\\')
			len += 2;
		else if (c > ' ' && c < 127)
			len++;
		else
			len += 4;
	}
	len++;
	/* Room for a "/" that path builders may append. */
	cp = (char *)kzalloc((size_t)len + 10, GFP_NOFS);
	if (!cp)
		return nullptr;
	// Keeps the start of the buffer while cp advances. The allocation is zeroed, so the string is
	// terminated without a final write.
	cp0 = cp;
	for (int i = 0; i < str_len; i++) {
		const unsigned char c = (unsigned char)p[i];

		// An octal escape takes the byte's top two bits, then three and three: 0x20 gives 0, 4, 0
		// and becomes \040.
		if (c == '\\') {
			*cp++ = '\\';
			*cp++ = '\\';
		} else if (c > ' ' && c < 127) {
			*cp++ = (char)c;
		} else {
			*cp++ = '\\';
			*cp++ = (char)((c >> 6) + '0');
			*cp++ = (char)(((c >> 3) & 7) + '0');
			*cp++ = (char)((c & 7) + '0');
		}
	}
	return cp0;
}

char *tovari_encode(const char *str) { return str ? tovari_encode2(str, (int)strlen(str)) : nullptr; }

} // extern "C"
