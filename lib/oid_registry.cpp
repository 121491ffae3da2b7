// The object-identifier registry: DER contents of every known identifier
// in enumeration order, an offset index into them, and a search table
// sorted by a one-byte hash, then by length, then by the contents from
// the last byte back (identifiers of one family differ at their end).
#include <korvu/asn1.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/kernel.h>
#include <korvu/oid_registry.h>
#include <korvu/sprintf.h>

#include "oid_registry_data.h"

namespace {

unsigned int oid_hash(const unsigned char *p, size_t len)
{
	u32 h = (u32)len - 1;

	for (size_t i = 0; i < len; i++)
		h += 33u * p[i];
	h = (h >> 24) ^ (h >> 16) ^ (h >> 8) ^ h;
	return h & 0xff;
}

} // namespace

extern "C" {

enum OID look_up_OID(const void *data, size_t datasize)
{
	const unsigned char *octets = (const unsigned char *)data;
	unsigned int hash = oid_hash(octets, datasize);
	size_t i, j, k;

	i = 0;
	k = OID__NR;
	while (i < k) {
		j = (i + k) / 2;

		unsigned int xhash = oid_search_table[j].hash;
		enum OID oid = oid_search_table[j].oid;
		size_t len = (size_t)oid_index[oid + 1] - oid_index[oid];
		int cmp = 0;

		if (xhash != hash)
			cmp = hash < xhash ? -1 : 1;
		else if (len != datasize)
			cmp = datasize < len ? -1 : 1;
		else {
			const unsigned char *reg = oid_data + oid_index[oid];

			for (size_t n = datasize; n > 0 && !cmp; n--) {
				if (octets[n - 1] != reg[n - 1])
					cmp = octets[n - 1] < reg[n - 1] ? -1 : 1;
			}
			if (!cmp)
				return oid;
		}
		if (cmp < 0)
			k = j;
		else
			i = j + 1;
	}
	return OID__NR;
}
EXPORT_SYMBOL(look_up_OID);

int parse_OID(const void *data, size_t datasize, enum OID *oid)
{
	const unsigned char *v = (const unsigned char *)data;

	// A whole identifier: its tag, a short-form length and the contents.
	if (datasize < 1 + 1 + 1 || v[0] != ASN1_OID || v[1] != datasize - 2)
		return -EBADMSG;
	*oid = look_up_OID(v + 2, datasize - 2);
	return 0;
}
EXPORT_SYMBOL(parse_OID);

int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize)
{
	const unsigned char *v = (const unsigned char *)data, *end = v + datasize;
	unsigned long num;
	unsigned char n;
	size_t ret;
	int count;

	if (v >= end)
		goto bad;

	n = *v++;
	ret = count = snprintf(buffer, bufsize, "%u.%u", n / 40, n % 40);
	if (count >= (int)bufsize)
		return -ENOBUFS;
	buffer += count;
	bufsize -= count;

	while (v < end) {
		n = *v++;
		if (!(n & 0x80)) {
			num = n;
		} else {
			num = n & 0x7f;
			do {
				if (v >= end)
					goto bad;
				n = *v++;
				num <<= 7;
				num |= n & 0x7f;
			} while (n & 0x80);
		}
		ret += count = snprintf(buffer, bufsize, ".%lu", num);
		if (count >= (int)bufsize)
			return -ENOBUFS;
		buffer += count;
		bufsize -= count;
	}
	return (int)ret;

bad:
	snprintf(buffer, bufsize, "(bad)");
	return -EBADMSG;
}
EXPORT_SYMBOL(sprint_oid);

int sprint_OID(enum OID oid, char *buffer, size_t bufsize)
{
	size_t start = oid_index[oid], len = (size_t)oid_index[oid + 1] - start;

	return sprint_oid(oid_data + start, len, buffer, bufsize);
}
EXPORT_SYMBOL(sprint_OID);

} // extern "C"
