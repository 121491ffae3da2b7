/* The "#!" line of a script, as the script loader reads it. */
#pragma once

/* The interpreter path and its optional argument, both inside the
 * buffer that was parsed (which gets NUL bytes written into it). */
struct script_line {
	char *name;
	char *arg; /* nullptr when the line has none */
};

extern "C" {
/* Parses the first BINPRM_BUF_SIZE bytes of a file: 0, or -ENOEXEC when
 * they start no usable "#!" line. */
int script_parse_line(char *buf, struct script_line *line);
}
