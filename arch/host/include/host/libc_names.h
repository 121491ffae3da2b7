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
