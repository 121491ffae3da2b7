/* Inside the printf engine: the decoded conversion and the writers shared
 * by the engine, the pointer renderers and the two-stage formatter. Every
 * writer stores a character only while the position is below end but
 * always advances it. */
#pragma once

#include <korvu/stdarg.h>
#include <korvu/types.h>

/* Forward declarations are enough because the prototypes below take these structs only by pointer. */
struct block_device;
struct dentry;
struct file;
struct fwnode_handle;
struct trace_print_flags;
struct va_format;

/* Order matters here: each unsigned type in the asserted pairs stands directly before its signed
   twin, so adding the signed flag steps from one to the other. ULONG is 9, and 9 + 1 gives LONG,
   10. */
enum format_type {
	FORMAT_TYPE_NONE, /* a run of literal text */
	FORMAT_TYPE_WIDTH,
	FORMAT_TYPE_PRECISION,
	FORMAT_TYPE_CHAR,
	FORMAT_TYPE_STR,
	FORMAT_TYPE_PTR,
	FORMAT_TYPE_PERCENT_CHAR,
	FORMAT_TYPE_INVALID,
	FORMAT_TYPE_LONG_LONG,
	FORMAT_TYPE_ULONG,
	FORMAT_TYPE_LONG,
	FORMAT_TYPE_UBYTE,
	FORMAT_TYPE_BYTE,
	FORMAT_TYPE_USHORT,
	FORMAT_TYPE_SHORT,
	FORMAT_TYPE_UINT,
	FORMAT_TYPE_INT,
	FORMAT_TYPE_SIZE_T,
	FORMAT_TYPE_PTRDIFF
};
/* Pins the numbering from 0 to 18, so that inserting or removing an entry stops the build until
   the users of these values have been checked. */
static_assert(FORMAT_TYPE_PTRDIFF == 18);

/* Separate bits that can be combined. Together they make 127, which fits the 8-bit flags field.
   SIGNED has to stay 1 for the type arithmetic checked below. */
enum {
	FORMAT_FLAG_SIGNED = 1,
	FORMAT_FLAG_LEFT_ALIGN = 2,
	FORMAT_FLAG_PLUS_SIGN = 4,
	FORMAT_FLAG_SPACE_SIGN = 8,
	FORMAT_FLAG_ZERO_FILL = 16,
	FORMAT_FLAG_LOWER_CASE = 32,
	FORMAT_FLAG_ALT_FORM = 64,
};
/* An unsigned type plus the signed flag is its signed twin. */
static_assert((int)FORMAT_TYPE_ULONG + (int)FORMAT_FLAG_SIGNED == (int)FORMAT_TYPE_LONG);
static_assert((int)FORMAT_TYPE_UBYTE + (int)FORMAT_FLAG_SIGNED == (int)FORMAT_TYPE_BYTE);
static_assert((int)FORMAT_TYPE_USHORT + (int)FORMAT_FLAG_SIGNED == (int)FORMAT_TYPE_SHORT);
static_assert((int)FORMAT_TYPE_UINT + (int)FORMAT_FLAG_SIGNED == (int)FORMAT_TYPE_INT);

/* Passed by value to the writers, so a callee may change its copy, such as the base, without
   affecting the caller. The bit widths add up to 64, which gives the 8 bytes asserted below. */
struct printf_spec {
	unsigned int type : 8;
	signed int field_width : 24;
	unsigned int flags : 8;
	unsigned int base : 8;
	signed int precision : 16;
} __packed;
static_assert(sizeof(struct printf_spec) == 8);

/* Largest value of the signed 24-bit field_width, 8388607. A larger int does not fit the field. */
#define FIELD_WIDTH_MAX ((1 << 23) - 1)
/* Largest value of the signed 16-bit precision, 32767. */
#define PRECISION_MAX ((1 << 15) - 1)

extern "C" {
extern const struct printf_spec default_dec_spec;
extern const struct printf_spec default_flag_spec;
extern const u8 uuid_index[16];
extern const u8 guid_index[16];

int format_decode(const char *fmt, struct printf_spec *spec);
void set_field_width(struct printf_spec *spec, int width);
void set_precision(struct printf_spec *spec, int prec);

/* A writer returns the position after its text, and that becomes buf for the next call. As the
   position also moves past end, ten characters written into a four-byte buffer still return buf +
   10. */
char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec);
char *special_hex_number(char *buf, char *end, unsigned long long num, int size);
char *string(char *buf, char *end, const char *s, struct printf_spec spec);
char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec spec);
char *error_string(char *buf, char *end, const char *s, struct printf_spec spec);
char *widen_string(char *buf, int n, char *end, struct printf_spec spec);
const char *check_pointer_msg(const void *ptr);
/* Takes the address of buf so that it can move the caller's position. On a nonzero result the
   address renderers return buf at once and leave ptr unread. */
int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec spec);
char *pointer_string(char *buf, char *end, const void *ptr, struct printf_spec spec);
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec);
char *default_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec);
char *restricted_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec);

/* Network addresses. */
char *mac_address_string(char *buf, char *end, u8 *addr, struct printf_spec spec, const char *fmt);
/* Here fmt points at the letter after "%p", so fmt[0] is 'I' or 'i' and fmt[1] selects the kind of
   address. */
char *ip_addr_string(char *buf, char *end, const void *ptr, struct printf_spec spec, const char *fmt);

/* Kernel objects, flag words and times. */
char *dentry_name(char *buf, char *end, const struct dentry *d, struct printf_spec spec, const char *fmt);
char *file_dentry_name(char *buf, char *end, const struct file *f, struct printf_spec spec,
		       const char *fmt);
char *bdev_name(char *buf, char *end, struct block_device *bdev, struct printf_spec spec, const char *fmt);
char *flags_string(char *buf, char *end, void *flags_ptr, struct printf_spec spec, const char *fmt);
/* Has no spec parameter, so a width or precision cannot reach it. */
char *format_flags(char *buf, char *end, unsigned long flags, const struct trace_print_flags *names);
char *fourcc_string(char *buf, char *end, const u32 *fourcc, struct printf_spec spec, const char *fmt);
char *time_and_date(char *buf, char *end, void *ptr, struct printf_spec spec, const char *fmt);
char *fwnode_string(char *buf, char *end, struct fwnode_handle *fwnode, struct printf_spec spec,
		    const char *fmt);
char *va_format(char *buf, char *end, struct va_format *va_fmt, struct printf_spec spec);
}
