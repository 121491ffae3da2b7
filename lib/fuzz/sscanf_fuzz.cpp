// Fuzzing the scanners and strict converters: sscanf with random formats
// over random input (every argument points to a buffer larger than any
// conversion can fill), the kstrto* family with its agreement with the
// lenient readers, the option parsers, and escape/unescape and Base64
// round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvu/base64.h>
#include <korvu/cmdline.h>
#include <korvu/kstrtox.h>
#include <korvu/sprintf.h>
#include <korvu/string_helpers.h>

namespace {

constexpr size_t ARG_SIZE = 64 << 10;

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
	if (len > 4096)
		return 0;
	// "format \0 input"; without a NUL the whole thing is the input.
	const uint8_t *nul = (const uint8_t *)memchr(data, 0, len);
	std::string fmt = nul ? std::string((const char *)data, nul - data) : std::string();
	std::string in = nul ? std::string((const char *)nul + 1, data + len - nul - 1)
			     : std::string((const char *)data, len);
	in = in.c_str(); // up to an inner NUL
	if (fmt.size() > 64)
		fmt.resize(64);

	void **a = args();
	int n = sscanf(in.c_str(), fmt.c_str(), A16(a), A16(a), A16(a), A16(a));
	if (n < 0 || n > 64)
		abort();

	// The strict converters: accepted text parses the same leniently.
	for (unsigned int base : {0u, 8u, 10u, 16u}) {
		unsigned long long v;
		if (kstrtoull(in.c_str(), base, &v) == 0) {
			const char *s = in.c_str() + (in[0] == '+');
			if (simple_strtoull(s, nullptr, base) != v)
				abort();
		}
		long long sv;
		if (kstrtoll(in.c_str(), base, &sv) == 0 && in[0] == '-' &&
		    (long long)(0ULL - simple_strtoull(in.c_str() + 1, nullptr, base)) != sv)
			abort();
		int iv;
		(void)kstrtoint(in.c_str(), base, &iv);
		u8 u8v;
		(void)kstrtou8(in.c_str(), base, &u8v);
	}
	bool b;
	(void)kstrtobool(in.c_str(), &b);

	char *end;
	(void)simple_strtoll(in.c_str(), &end, 0);
	if (end < in.c_str() || end > in.c_str() + in.size())
		abort();
	(void)memparse(in.c_str(), &end);
	if (end < in.c_str() || end > in.c_str() + in.size())
		abort();
	int ints[17] = {};
	(void)get_options(in.c_str(), 17, ints);
	if (ints[0] < 0 || ints[0] > 16)
		abort();
	int count;
	(void)get_options(in.c_str(), 0, &count);

	// Escaping then unescaping gives the bytes back (every byte is
	// escaped: a printable backslash kept as it is would not invert).
	for (unsigned int flags : {ESCAPE_OCTAL, ESCAPE_HEX, ESCAPE_ANY, ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_HEX}) {
		int need = string_escape_mem(in.data(), in.size(), nullptr, 0, flags, nullptr);
		std::vector<char> esc((size_t)need + 1);
		if (string_escape_mem(in.data(), in.size(), esc.data(), need, flags, nullptr) != need)
			abort();
		esc[need] = '\0';
		int m = string_unescape(esc.data(), esc.data(), 0, UNESCAPE_ANY);
		if ((size_t)m != in.size() || memcmp(esc.data(), in.data(), m) != 0)
			abort();
	}

	// Base64: encode then decode gives the bytes back; decoding any text
	// never writes more than 3/4 of its length.
	if (in.size() < 1024) {
		std::vector<char> enc(in.size() * 4 / 3 + 8);
		int e = base64_encode((const u8 *)in.data(), (int)in.size(), enc.data());
		std::vector<u8> dec(in.size() + 8);
		if (base64_decode(enc.data(), e, dec.data()) != (int)in.size() ||
		    memcmp(dec.data(), in.data(), in.size()) != 0)
			abort();
		std::vector<u8> any(in.size() * 3 / 4 + 1);
		int d = base64_decode(in.data(), (int)in.size(), any.data());
		if (d > (int)any.size())
			abort();
	}
	return 0;
}
