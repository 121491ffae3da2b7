// "%pM", "%pm", "%pI" and "%pi": MAC addresses, IPv4 and IPv6 addresses and
// socket addresses in their usual text forms. Each text is built in a local
// buffer and printed with the conversion's width, precision and flags.
#include <korvu/ctype.h>
#include <korvu/kernel.h>
#include <korvu/socket.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <uapi/korvu/in6.h>

#include "vsprintf.h"

/* Decimal digits of a byte, least significant first. */
static int byte_digits(char *tmp, u8 v)
{
	int n = 0;

	// The test comes last so that 0 still yields one digit. 205 is stored as '5', '0', '2' and
	// returns 3, the most a byte can need.
	do {
		tmp[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	return n;
}

extern "C" {

// fmt[0] decides whether separators appear at all, and fmt[1] picks the separator or the byte
// order. Bytes 00 11 22 33 44 55 print as 00:11:22:33:44:55 for "M", 00-11-22-33-44-55 for "MF",
// 55:44:33:22:11:00 for "MR" and 001122334455 for "m".
char *mac_address_string(char *buf, char *end, u8 *addr, struct printf_spec spec, const char *fmt)
{
	char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
	char *p = mac_addr;
	char separator;
	bool reversed = false;

	// Has to come before the first read of addr. On failure buf is already the position to return.
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'F':
		separator = '-';
		break;
	case 'R':
		reversed = true;
		[[fallthrough]];
	default:
		separator = ':';
		break;
	}

	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (fmt[0] == 'M' && i != 5)
			*p++ = separator;
	}
	*p = '\0';

	return string_nocheck(buf, end, mac_addr, spec);
}

/* fmt is "I4" or "i4" and an optional byte-order letter: "h" and "l" print
 * the bytes last to first (host order), anything else in memory order. */
static char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	bool leading_zeros = fmt[0] == 'i';
	int index, step;

	switch (fmt[2]) {
	case 'h':
	case 'l':
		index = 3;
		step = -1;
		break;
	default:
		index = 0;
		step = 1;
		break;
	}
	for (int i = 0; i < 4; i++) {
		char temp[4];
		int digits = byte_digits(temp, addr[index]);

		if (leading_zeros) {
			// A one-digit byte passes both tests and gets two zeros, a two-digit byte gets one.
			if (digits < 3)
				*p++ = '0';
			if (digits < 2)
				*p++ = '0';
		}
		// byte_digits() stored the lowest digit first, so walking down the array puts the number
		// in reading order.
		while (digits--)
			*p++ = temp[digits];
		if (i < 3)
			*p++ = '.';
		index += step;
	}
	*p = '\0';
	return p;
}

// Writes all eight groups with their leading zeros: 39 characters with colons for 'I', 32 without
// for 'i'. Returns the position of the terminator so that a caller can append to the text.
static char *ip6_string(char *p, const char *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, *addr++);
		p = hex_byte_pack(p, *addr++);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

static bool ipv6_addr_v4mapped(const struct in6_addr *a)
{
	// The OR is zero only if the first two words are zero and the third equals 0x0000ffff in
	// network order, as in ::ffff:192.0.2.1.
	return (a->s6_addr32[0] | a->s6_addr32[1] | (a->s6_addr32[2] ^ htonl(0x0000ffff))) == 0;
}

static bool ipv6_addr_is_isatap(const struct in6_addr *a)
{
	// Setting the 0x02000000 bit before comparing makes its value irrelevant, so interface
	// identifiers starting 0000:5efe and 0200:5efe both match.
	return (a->s6_addr32[2] | htonl(0x02000000)) == htonl(0x02005EFE);
}

static char *ip6_compressed_string(char *p, const char *addr)
{
	int i, j, range;
	unsigned char zerolength[8];
	int longest = 1;
	int colonpos = -1;
	bool needcolon = false;
	bool use_ipv4;
	struct in6_addr in6;

	// The local copy is properly aligned for the 16-bit and 32-bit reads below, whatever the
	// alignment of addr.
	memcpy(&in6, addr, sizeof(struct in6_addr));

	/* IPv4-mapped and ISATAP addresses end in a dotted IPv4 address. */
	use_ipv4 = ipv6_addr_v4mapped(&in6) || ipv6_addr_is_isatap(&in6);
	// With a dotted tail the last two groups are left out, so a zero run cannot extend into the
	// IPv4 part.
	range = use_ipv4 ? 6 : 8;

	memset(zerolength, 0, sizeof(zerolength));
	// zerolength[i] becomes the length of the zero run that starts at group i. For
	// 2001:db8:0:0:1:0:0:1 the entries are 0 0 2 1 0 2 1 0, so group 2 is chosen and the text is
	// 2001:db8::1:0:0:1.
	for (i = 0; i < range; i++) {
		for (j = i; j < range; j++) {
			if (in6.s6_addr16[j] != 0)
				break;
			zerolength[i]++;
		}
	}
	/* The first longest run wins; a single zero group stays. */
	for (i = 0; i < range; i++) {
		if (zerolength[i] > longest) {
			longest = zerolength[i];
			colonpos = i;
		}
	}
	if (longest == 1)
		colonpos = -1;

	for (i = 0; i < range; i++) {
		u16 word;
		u8 hi, lo;

		if (i == colonpos) {
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			// Skips the rest of the run; the loop's own increment takes the last step. For the
			// all-zero address i goes from 0 to 7 and then 8, leaving just "::".
			i += longest - 1;
			continue;
		}
		if (needcolon) {
			*p++ = ':';
			needcolon = false;
		}
		/* Hex without leading zeros. */
		word = ntohs(in6.s6_addr16[i]);
		hi = word >> 8;
		lo = word & 0xff;
		if (hi) {
			// A high byte below 0x10 is written as one digit, but the low byte after it keeps
			// both: 0x0db8 gives "db8" and 0x0100 gives "100".
			if (hi > 0x0f)
				p = hex_byte_pack(p, hi);
			else
				*p++ = hex_asc_lo(hi);
			p = hex_byte_pack(p, lo);
		} else if (lo > 0x0f) {
			p = hex_byte_pack(p, lo);
		} else {
			*p++ = hex_asc_lo(lo);
		}
		// The colon is left pending, not written, so none trails after the last group.
		needcolon = true;
	}

	if (use_ipv4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, &in6.s6_addr[12], "I4");
	}
	*p = '\0';
	return p;
}

static char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];

	// 'c' counts only with the capital 'I'; "i6c" still prints 32 hex digits without colons.
	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(ip6_addr, (const char *)addr);
	else
		ip6_string(ip6_addr, (const char *)addr, fmt);

	return string_nocheck(buf, end, ip6_addr, spec);
}

static char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	char ip4_addr[sizeof("255.255.255.255")];

	ip4_string(ip4_addr, addr, fmt);
	return string_nocheck(buf, end, ip4_addr, spec);
}

static char *ip6_addr_string_sa(char *buf, char *end, const struct sockaddr_in6 *sa, struct printf_spec spec,
			 const char *fmt)
{
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
		      sizeof("/123456789") + sizeof("%1234567890") + 64];
	char *p = ip6_addr, *pend = ip6_addr + sizeof(ip6_addr);
	const u8 *addr = (const u8 *)&sa->sin6_addr;
	char fmt6[3] = {fmt[0], '6', 0};
	u8 off = 0;

	// Together with the pre-increment in the loop this skips fmt[0] and the 'S', so fmt[2] is the
	// first option read. Options may come in any order, unknown letters are ignored, and the first
	// non-letter ends the list.
	fmt++;
	while (isalpha(*++fmt)) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'f':
			have_f = true;
			break;
		case 's':
			have_s = true;
			break;
		case 'c':
			have_c = true;
			break;
		}
	}

	// Brackets keep the colons of the address apart from what follows, as in [2001:db8::1]:80. The
	// offset leaves the first slot free for the opening one.
	if (have_p || have_s || have_f) {
		*p = '[';
		off = 1;
	}

	if (fmt6[0] == 'I' && have_c)
		p = ip6_compressed_string(ip6_addr + off, (const char *)addr);
	else
		p = ip6_string(ip6_addr + off, (const char *)addr, fmt6);

	if (have_p || have_s || have_f)
		*p++ = ']';

	/* The numbers take the conversion's own flags and width. */
	spec.base = 10;
	if (have_p) {
		*p++ = ':';
		p = number(p, pend, ntohs(sa->sin6_port), spec);
	}
	if (have_f) {
		*p++ = '/';
		p = number(p, pend, ntohl(sa->sin6_flowinfo & IPV6_FLOWINFO_MASK), spec);
	}
	if (have_s) {
		*p++ = '%';
		p = number(p, pend, sa->sin6_scope_id, spec);
	}
	*p = '\0';

	return string_nocheck(buf, end, ip6_addr, spec);
}

static char *ip4_addr_string_sa(char *buf, char *end, const struct sockaddr_in *sa, struct printf_spec spec,
			 const char *fmt)
{
	bool have_p = false;
	char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345") + 64];
	char *p, *pend = ip4_addr + sizeof(ip4_addr);
	const u8 *addr = (const u8 *)&sa->sin_addr.s_addr;
	// Rebuilds the short format ip4_string() expects, with the byte-order letter at index 2. It
	// stays zero, meaning memory order, unless the options name one.
	char fmt4[3] = {fmt[0], '4', 0};

	fmt++;
	while (isalpha(*++fmt)) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			// The last byte-order letter wins. 'n' and 'b' select memory order because
			// ip4_string() treats only 'h' and 'l' specially.
			fmt4[2] = *fmt;
			break;
		}
	}

	p = ip4_string(ip4_addr, addr, fmt4);
	if (have_p) {
		spec.base = 10;
		*p++ = ':';
		p = number(p, pend, ntohs(sa->sin_port), spec);
	}
	*p = '\0';

	return string_nocheck(buf, end, ip4_addr, spec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, struct printf_spec spec, const char *fmt)
{
	// One check here covers the renderers below, which read through ptr without testing it again;
	// the 'S' case already does so to find the family.
	if (check_pointer(&buf, end, ptr, spec))
		return buf;

	switch (fmt[1]) {
	case '6':
		return ip6_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case '4':
		return ip4_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	// The family stored in the socket address, not the format, chooses between IPv4 and IPv6.
	// Another family prints "(einval)".
	case 'S': {
		const struct sockaddr *raw = (const struct sockaddr *)ptr;

		switch (raw->sa_family) {
		case AF_INET:
			return ip4_addr_string_sa(buf, end, (const struct sockaddr_in *)ptr, spec, fmt);
		case AF_INET6:
			return ip6_addr_string_sa(buf, end, (const struct sockaddr_in6 *)ptr, spec, fmt);
		default:
			return error_string(buf, end, "(einval)", spec);
		}
	}
	}

	// Reached only when the letter after 'I' or 'i' is not '6', '4' or 'S', since those cases all
	// return. The message repeats the case that was used.
	return error_string(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", spec);
}

} // extern "C"
