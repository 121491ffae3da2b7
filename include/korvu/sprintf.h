/* The printf engine. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/stdarg.h>
#include <korvu/types.h>

struct notifier_block;

/* A nested format for "%pV". */
struct va_format {
	const char *fmt;
	va_list *va;
};

extern "C" {
extern const char hex_asc[];
extern const char hex_asc_upper[];

__printf(2, 3) int sprintf(char *buf, const char *fmt, ...) noexcept __host_symbol(sprintf);
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args) noexcept __host_symbol(vsprintf);
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...) noexcept __host_symbol(snprintf);
__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) noexcept __host_symbol(vsnprintf);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

/* Two-stage formatting: record the arguments of fmt into an array of
 * 32-bit words (returns the words the whole record needs), render later
 * exactly as vsnprintf would have. */
__printf(3, 0) int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

/* Formatting into a new allocation of the exact size. */
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
__printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
__printf(2, 0) const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args);

/* Scanning; the number of conversions stored. */
__scanf(2, 3) int sscanf(const char *buf, const char *fmt, ...) noexcept __host_symbol(sscanf);
__scanf(2, 0) int vsscanf(const char *buf, const char *fmt, va_list args) noexcept __host_symbol(vsscanf);

/* Pointer hashing and the "%pK" policy. */
extern bool no_hash_pointers;
extern int kptr_restrict;
/* The hashed identifier of ptr, as "%p" prints it; -EBUSY while the key
 * is not filled. */
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out);
int fill_ptr_key(struct notifier_block *nb, unsigned long action, void *data);
int vsprintf_init_hashval(void);
}

#define hex_asc_lo(x) hex_asc[((x) & 0x0f)]
#define hex_asc_hi(x) hex_asc[((x) & 0xf0) >> 4]
#define hex_asc_upper_lo(x) hex_asc_upper[((x) & 0x0f)]
#define hex_asc_upper_hi(x) hex_asc_upper[((x) & 0xf0) >> 4]

static inline char *hex_byte_pack(char *buf, u8 byte)
{
	*buf++ = hex_asc_hi(byte);
	*buf++ = hex_asc_lo(byte);
	return buf;
}

static inline char *hex_byte_pack_upper(char *buf, u8 byte)
{
	*buf++ = hex_asc_upper_hi(byte);
	*buf++ = hex_asc_upper_lo(byte);
	return buf;
}
