/* Host builds: the kernel's library defines functions whose names the C
 * library also uses. The host test programs link both, so the kernel's
 * versions are renamed here; the C library headers are included first so
 * their declarations keep the original names. */
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef __cplusplus
/* The C++ library refers to these names too (std::vsnprintf in <string>). */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#endif

#define vsnprintf korvu_vsnprintf
#define snprintf korvu_snprintf
#define vsprintf korvu_vsprintf
#define sprintf korvu_sprintf
#define vsscanf korvu_vsscanf
#define sscanf korvu_sscanf

/* String routines whose kernel results differ from the C library's
 * (comparisons answer -1/0/1, case folding covers Latin-1), and names the
 * C library may also define. */
#define strcmp korvu_strcmp
#define strncmp korvu_strncmp
#define strcasecmp korvu_strcasecmp
#define strncasecmp korvu_strncasecmp
#define strlcat korvu_strlcat
#define strlcpy korvu_strlcpy
#ifdef __cplusplus
extern "C" {
#endif
int korvu_strcmp(const char *cs, const char *ct);
int korvu_strncmp(const char *cs, const char *ct, size_t count);
int korvu_strcasecmp(const char *s1, const char *s2);
int korvu_strncasecmp(const char *s1, const char *s2, size_t len);
#ifdef __cplusplus
}
#endif

#include <strings.h>
#define ffs korvu_ffs
#define bsearch korvu_bsearch

#include <ctype.h>
#ifdef __cplusplus
#include <cctype>
#endif
#define isalnum korvu_isalnum
#define isalpha korvu_isalpha
#define iscntrl korvu_iscntrl
#define isgraph korvu_isgraph
#define islower korvu_islower
#define isprint korvu_isprint
#define ispunct korvu_ispunct
#define isspace korvu_isspace
#define isupper korvu_isupper
#define isxdigit korvu_isxdigit
#define isdigit korvu_isdigit
#define isascii korvu_isascii
#define toascii korvu_toascii
#define tolower korvu_tolower
#define toupper korvu_toupper

/* Types the C library defines differently. */
#include <sys/types.h>
#define loff_t korvu_loff_t
#include <time.h>
#define tm korvu_tm
#define clock korvu_clock
