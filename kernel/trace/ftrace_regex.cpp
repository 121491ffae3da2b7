/* The pattern language of the function filter files: a glob over function
 * names, optionally negated with a leading '!', optionally restricted to
 * a module, or a line number of the listing; and the split of a
 * 'pattern:command:parameter' token. Nothing here knows the records: the
 * engine applies these to each call site's symbol. */
#include <korvu/ctype.h>
#include <korvu/ftrace.h>
#include <korvu/glob.h>
#include <korvu/string.h>

extern "C" {

/* Parses buff (len bytes, NUL-terminated) in place. *search points at the
 * text to compare; a trailing '*' of a prefix or infix pattern is cut off,
 * a leading one skipped. Glob patterns keep their whole text. */
enum regex_type filter_parse_regex(char *buff, int len, char **search, int *neg)
{
	enum regex_type type = MATCH_FULL;

	*neg = 0;
	if (len > 0 && buff[0] == '!') {
		*neg = 1;
		buff++;
		len--;
	}
	*search = buff;
	if (len > 0 && isdigit((unsigned char)buff[0]))
		return MATCH_INDEX;

	for (int i = 0; i < len; i++) {
		if (buff[i] == '*') {
			if (i == 0) {
				*search = buff + 1;
				type = MATCH_END_ONLY;
			} else if (i == len - 1) {
				type = type == MATCH_END_ONLY ? MATCH_MIDDLE_ONLY : MATCH_FRONT_ONLY;
				buff[i] = 0;
				break;
			} else {
				type = MATCH_GLOB;
				break;
			}
		} else if (buff[i] == '[' || buff[i] == '?' || buff[i] == '\\') {
			type = MATCH_GLOB;
			break;
		}
	}
	if (type == MATCH_GLOB)
		*search = buff;
	return type;
}

int ftrace_match(const char *str, struct ftrace_glob *g)
{
	size_t slen;

	switch (g->type) {
	case MATCH_FULL:
		return strcmp(str, g->search) == 0;
	case MATCH_FRONT_ONLY:
		return strncmp(str, g->search, g->len) == 0;
	case MATCH_MIDDLE_ONLY:
		return strstr(str, g->search) != nullptr;
	case MATCH_END_ONLY:
		slen = strlen(str);
		return slen >= g->len && memcmp(str + slen - g->len, g->search, g->len) == 0;
	case MATCH_GLOB:
		return glob_match(g->search, str);
	default:
		return 0;
	}
}

int ftrace_match_name(const char *name, const char *modname, struct ftrace_glob *func_g,
		      struct ftrace_glob *mod_g, int exclude_mod)
{
	if (!mod_g)
		return ftrace_match(name, func_g);

	bool candidate;
	if (!mod_g->len) {
		/* An empty module pattern: any module, or with '!' the kernel. */
		candidate = exclude_mod ? modname == nullptr : modname != nullptr;
	} else {
		bool in_mod = modname && ftrace_match(modname, mod_g);

		candidate = exclude_mod ? !in_mod : in_mod;
	}
	if (!candidate)
		return 0;
	return !func_g->len || ftrace_match(name, func_g);
}

void ftrace_split_regex(char *token, struct ftrace_regex_parts *parts)
{
	char *c = strchr(token, ':');

	parts->func = token;
	parts->command = nullptr;
	parts->param = nullptr;
	if (!c)
		return;
	*c++ = 0;
	parts->command = c;
	c = strchr(c, ':');
	if (c) {
		*c++ = 0;
		parts->param = c;
	}
}

} // extern "C"
