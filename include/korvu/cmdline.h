/* Parsing the text forms of boot options. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/types.h>

extern "C" {
/* Isolates the next param[=value] word of args in place; returns where
 * the following word starts. */
char *next_arg(char *args, char **param, char **val);
/* One integer: 0 none, 1 it ends the list, 2 a "," followed (skipped),
 * 3 a "-" follows (a range). */
int get_option(char **str, int *pint);
/* A list of integers and ranges into ints[1..nints-1], the count in
 * ints[0]; with nints 0 only counts. */
char *get_options(const char *str, int nints, int *ints);
/* A number with an optional K, M, G, T, P or E suffix. */
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
}
