// Fuzzing the scanners and strict converters: sscanf with random formats
// over random input (every argument points to a buffer larger than any
// conversion can fill), the kstrto* family with its agreement with the
// lenient readers, the option parsers, and escape/unescape and Base64
// round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <korvu/base64.h>
#include <korvu/cmdline.h>
#include <korvu/kstrtox.h>
#include <korvu/sprintf.h>
#include <korvu/string_helpers.h>

namespace {

constexpr size_t ARG_SIZE = 64 << 10;
constexpr size_t kMaxInput = 4096;

void **args()
{
	static void **a = [] {
		void **p = (void **)calloc(16, sizeof(void *));
		for (int k = 0; k < 16; k++)
			p[k] = calloc(1, ARG_SIZE);
		return p;
	}();
	return a;
}

#define A16(a) a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len)
{
	// No C++ library strings here: they bring the C library's <stdio.h>,
	// whose sscanf clang will not let share a unit with the kernel's.
	static char fmt[65], in[kMaxInput + 1];
	static char esc[4 * kMaxInput + 1], enc[kMaxInput * 4 / 3 + 8];
	static u8 dec[kMaxInput + 8], any[kMaxInput * 3 / 4 + 1];

	if (len > kMaxInput)
		return 0;
	// "format \0 input"; without a NUL the whole thing is the input.
	const uint8_t *nul = (const uint8_t *)memchr(data, 0, len);
	size_t fmt_len = nul ? nul - data : 0;
	const uint8_t *text = nul ? nul + 1 : data;
	size_t text_len = nul ? data + len - nul - 1 : len;

	if (fmt_len > 64)
		fmt_len = 64;
	memcpy(fmt, data, fmt_len);
	fmt[fmt_len] = '\0';
	memcpy(in, text, text_len);
	in[text_len] = '\0';
	size_t in_len = strlen(in); // up to an inner NUL

	void **a = args();
	int n = sscanf(in, fmt, A16(a), A16(a), A16(a), A16(a));
	if (n < 0 || n > 64)
		abort();

	// The strict converters: accepted text parses the same leniently.
	for (unsigned int base : {0u, 8u, 10u, 16u}) {
		unsigned long long v;
		if (kstrtoull(in, base, &v) == 0) {
			const char *s = in + (in[0] == '+');
			if (simple_strtoull(s, nullptr, base) != v)
				abort();
		}
		long long sv;
		if (kstrtoll(in, base, &sv) == 0 && in[0] == '-' &&
		    (long long)(0ULL - simple_strtoull(in + 1, nullptr, base)) != sv)
			abort();
		int iv;
		(void)kstrtoint(in, base, &iv);
		u8 u8v;
		(void)kstrtou8(in, base, &u8v);
	}
	bool b;
	(void)kstrtobool(in, &b);

	char *end;
	(void)simple_strtoll(in, &end, 0);
	if (end < in || end > in + in_len)
		abort();
	(void)memparse(in, &end);
	if (end < in || end > in + in_len)
		abort();
	int ints[17] = {};
	(void)get_options(in, 17, ints);
	if (ints[0] < 0 || ints[0] > 16)
		abort();
	int count;
	(void)get_options(in, 0, &count);

	// Escaping then unescaping gives the bytes back (every byte is
	// escaped: a printable backslash kept as it is would not invert).
	for (unsigned int flags : {ESCAPE_OCTAL, ESCAPE_HEX, ESCAPE_ANY, ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_HEX}) {
		int need = string_escape_mem(in, in_len, nullptr, 0, flags, nullptr);
		if (need < 0 || (size_t)need >= sizeof(esc))
			abort();
		if (string_escape_mem(in, in_len, esc, need, flags, nullptr) != need)
			abort();
		esc[need] = '\0';
		int m = string_unescape(esc, esc, 0, UNESCAPE_ANY);
		if ((size_t)m != in_len || memcmp(esc, in, m) != 0)
			abort();
	}

	// Base64: encode then decode gives the bytes back; decoding any text
	// never writes more than 3/4 of its length.
	if (in_len < 1024) {
		int e = base64_encode((const u8 *)in, (int)in_len, enc);
		if (base64_decode(enc, e, dec) != (int)in_len || memcmp(dec, in, in_len) != 0)
			abort();
		int d = base64_decode(in, (int)in_len, any);
		if (d > (int)(in_len * 3 / 4 + 1))
			abort();
	}
	return 0;
}
