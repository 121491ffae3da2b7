// Shell-style pattern matching without recursion: only the position after
// the most recent "*" is remembered, with the string position it was tried
// at; a mismatch retries from there one character later.
#include <korvu/glob.h>

/* str_end is NULL for a NUL-terminated string; otherwise the string ends
 * there, reading as NUL. */
static bool glob_match_to(const char *pat, const char *str, const char *str_end)
{
	const char *back_pat = nullptr, *back_str = nullptr;

	for (;;) {
		unsigned char c = (str_end && str >= str_end) ? 0 : (unsigned char)*str;
		unsigned char d = (unsigned char)*pat++;

		str++;
		switch (d) {
		case '?': /* anything but the end */
			if (c == '\0')
				return false;
			break;
		case '*':
			if (*pat == '\0')
				return true;
			back_pat = pat;
			back_str = --str; /* a zero-length match first */
			break;
		case '[': {
			bool match = false, inverted = (*pat == '!');
			const char *cls = pat + inverted;
			unsigned char a = (unsigned char)*cls++;

			/* Spans are a single character or a range a-b; the
			 * first may be "]"; an unclosed class is literal. */
			do {
				unsigned char b = a;

				if (a == '\0')
					goto literal;
				if (cls[0] == '-' && cls[1] != ']') {
					b = (unsigned char)cls[1];
					if (b == '\0')
						goto literal;
					cls += 2;
				}
				match |= (a <= c && c <= b);
			} while ((a = (unsigned char)*cls++) != ']');

			if (match == inverted || c == '\0')
				goto backtrack;
			pat = cls;
			break;
		}
		case '\\':
			d = (unsigned char)*pat++;
			[[fallthrough]];
		default:
literal:
			if (c == d) {
				if (d == '\0')
					return true;
				break;
			}
backtrack:
			if (c == '\0' || !back_pat)
				return false;
			pat = back_pat;
			str = ++back_str;
			break;
		}
	}
}

extern "C" {

bool glob_match(const char *pat, const char *str) { return glob_match_to(pat, str, nullptr); }

bool glob_match_len(const char *pat, const char *str, size_t len) { return glob_match_to(pat, str, str + len); }

} // extern "C"
