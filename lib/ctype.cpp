// The character-class table behind <korvu/ctype.h>: ASCII plus the
// ISO-8859-1 upper half.
#include <korvu/ctype.h>
#include <korvu/types.h>

namespace {

// Range tests in ascending order class each code from 0 to 255 at compile time; the results fill a
// private table, which macros copy into the exported C array, so lookups need no start-up code.
constexpr unsigned char classify(int c)
{
	if (c < 0x20)
		return (c >= 9 && c <= 13) ? (_C | _S) : _C;
	if (c == 0x20)
		return _S | _SP;
	if (c < 0x7f) {
		if (c >= '0' && c <= '9')
			return _D;
		if (c >= 'A' && c <= 'Z')
			return _U | (c <= 'F' ? _X : 0);
		if (c >= 'a' && c <= 'z')
			return _L | (c <= 'f' ? _X : 0);
		return _P;
	}
	if (c < 0xa0)
		return _C; /* DEL and the C1 controls */
	if (c == 0xa0)
		return _S | _SP;
	// 0xd7 and 0xf7, the multiplication and division signs, sit among the letters and must be
	// caught before the case split.
	if (c < 0xc0 || c == 0xd7 || c == 0xf7)
		return _P;
	// Sharp s, 0xdf, has no capital here, so lower case starts with it.
	if (c < 0xdf)
		return _U;
	return _L;
}

struct ctype_table {
	unsigned char v[256];
	constexpr ctype_table() : v()
	{
		for (int c = 0; c < 256; c++)
			v[c] = classify(c);
	}
};

constexpr ctype_table table;
static_assert(table.v['7'] == _D && table.v['e'] == (_L | _X) && table.v[' '] == (_S | _SP));
static_assert(table.v['\n'] == (_C | _S) && table.v[0xe9] == _L && table.v[0xc9] == _U);

} // namespace

// R64(192) ends in R(248), whose last element is v[255], giving exactly 256 entries.
extern "C" const unsigned char _ctype[256] = {
#define R(i) table.v[i], table.v[i + 1], table.v[i + 2], table.v[i + 3], \
	     table.v[i + 4], table.v[i + 5], table.v[i + 6], table.v[i + 7]
#define R64(i) R(i), R(i + 8), R(i + 16), R(i + 24), R(i + 32), R(i + 40), R(i + 48), R(i + 56)
	R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R
};
