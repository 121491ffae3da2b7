// Parsing MAC addresses.
#include <korvu/ctype.h>
#include <korvu/etherdevice.h>
#include <korvu/hex.h>
#include <korvu/string.h>

// Turns six colon-separated hex pairs into bytes, checking all the text first so that mac stays
// untouched on failure.
extern "C" bool mac_pton(const char *s, u8 *mac)
{
	const size_t maxlen = 3 * ETH_ALEN - 1;

	/* At least 17 characters; what follows is not examined. */
	if (strnlen(s, maxlen) < maxlen)
		return false;

	for (int i = 0; i < ETH_ALEN; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		// The last pair has no separator: its index, 17, lies beyond the measured characters.
		if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
			return false;
	}
	for (int i = 0; i < ETH_ALEN; i++)
		mac[i] = (u8)((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
	return true;
}
