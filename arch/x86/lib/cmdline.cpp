// Searching the boot command line for a word or a name=value option, before
// the kernel's parameter parsing exists. A search never reads more than the
// command-line buffer's 2048 bytes, with or without a terminating NUL.
#include <arch/bootparam.h>
#include <arch/cmdline.h>

/* Any byte at or below the space character separates words. */
static inline bool myisspace(unsigned char c) { return c <= ' '; }

extern "C" {

/* The position (from 1) of the first whole word equal to option, 0 when
 * none, -1 without a command line. */
int cmdline_find_option_bool(const char *cmdline, const char *option)
{
	const char *opptr = nullptr;
	int pos = 0, wstart = 0;
	char c;
	enum { st_wordstart, st_wordcmp, st_wordskip } state = st_wordstart;

	if (!cmdline)
		return -1;

	while (pos < COMMAND_LINE_SIZE) {
		c = *(const char *)cmdline++;
		pos++;

		switch (state) {
		case st_wordstart:
			if (!c)
				return 0;
			if (myisspace(c))
				break;
			state = st_wordcmp;
			opptr = option;
			wstart = pos;
			[[fallthrough]];
		case st_wordcmp:
			if (!*opptr) {
				/* The whole option matched: a whole word too? */
				if (!c || myisspace(c))
					return wstart;
				state = st_wordskip;
			} else if (!c) {
				return 0;
			} else if (c == *opptr++) {
				break;
			} else {
				state = st_wordskip;
			}
			[[fallthrough]];
		case st_wordskip:
			if (!c)
				return 0;
			if (myisspace(c))
				state = st_wordstart;
			break;
		}
	}
	return 0;
}

/*
 * Copies the value of the last "option=value" word into buffer (at most
 * bufsize - 1 bytes and a NUL) and returns its full length; -1 when there is
 * no such word or no command line.
 */
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize)
{
	const char *opptr = nullptr;
	char *bufptr = buffer;
	int pos = 0, len = -1;
	char c;
	enum { st_wordstart, st_wordcmp, st_wordskip, st_bufcpy } state = st_wordstart;

	if (!cmdline)
		return -1;

	while (pos++ < COMMAND_LINE_SIZE) {
		c = *(const char *)cmdline++;
		if (!c)
			break;

		switch (state) {
		case st_wordstart:
			if (myisspace(c))
				break;
			state = st_wordcmp;
			opptr = option;
			[[fallthrough]];
		case st_wordcmp:
			if (c == '=' && !*opptr) {
				/* A new value replaces an earlier one. */
				len = 0;
				bufptr = buffer;
				state = st_bufcpy;
				break;
			} else if (c == *opptr++) {
				break;
			}
			state = st_wordskip;
			[[fallthrough]];
		case st_wordskip:
			if (myisspace(c))
				state = st_wordstart;
			break;
		case st_bufcpy:
			if (myisspace(c)) {
				state = st_wordstart;
			} else {
				if (++len < bufsize)
					*bufptr++ = c;
			}
			break;
		}
	}
	if (bufsize > 0)
		*bufptr = '\0';
	return len;
}

} // extern "C"
