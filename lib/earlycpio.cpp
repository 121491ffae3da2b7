/* The early cpio search. A header is 110 ASCII bytes: a six-character
 * magic and thirteen eight-digit hexadecimal fields; the name follows,
 * then the data at the next 4-byte boundary, then the next header at the
 * next 4-byte boundary. Nothing is read outside the archive, and nothing
 * of a name past its declared size. */
#include <korvu/earlycpio.h>
#include <korvu/printk.h>
#include <korvu/string.h>

namespace {

enum cpio_fields {
	C_MAGIC,
	C_INO,
	C_MODE,
	C_UID,
	C_GID,
	C_NLINK,
	C_MTIME,
	C_FILESIZE,
	C_MAJ,
	C_MIN,
	C_RMAJ,
	C_RMIN,
	C_NAMESIZE,
	C_CHKSUM,
	C_NFIELDS
};

constexpr size_t cpio_header_size = 110;
constexpr unsigned int cpio_field_len[C_NFIELDS] = {6, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* Parses the header at p; false on a character that is not a digit. */
bool parse_header(const char *p, unsigned long ch[C_NFIELDS])
{
	for (int i = 0; i < C_NFIELDS; i++) {
		unsigned long v = 0;

		for (unsigned int j = 0; j < cpio_field_len[i]; j++) {
			int x = hex_value(*p++);

			if (x < 0)
				return false;
			v = (v << 4) | (unsigned long)x;
		}
		ch[i] = v;
	}
	return true;
}

uintptr_t align4(uintptr_t v)
{
	return (v + 3) & ~(uintptr_t)3;
}

} // namespace

extern "C" {

struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
	struct cpio_data cd = {nullptr, 0, ""};
	const char *p = (const char *)data;
	const char *const start = p;
	const uintptr_t end = (uintptr_t)p + len;
	const size_t mypathsize = strlen(path);
	unsigned long ch[C_NFIELDS];

	while (len > cpio_header_size) {
		if (!*p) {
			/* Padding between entries, a word at a time. */
			p += 4;
			len = len > 4 ? len - 4 : 0;
			continue;
		}
		if (!parse_header(p, ch))
			return cd;
		if (ch[C_MAGIC] != 0x070701 && ch[C_MAGIC] != 0x070702)
			return cd;

		const char *name = p + cpio_header_size;
		const uintptr_t dptr = align4((uintptr_t)name + ch[C_NAMESIZE]);
		const uintptr_t nptr = align4(dptr + ch[C_FILESIZE]);

		if (nptr > end || dptr < (uintptr_t)name || nptr < dptr)
			return cd;

		if ((ch[C_MODE] & 0xf000) == 0x8000 && ch[C_NAMESIZE] >= mypathsize &&
		    !memcmp(name, path, mypathsize)) {
			size_t rest = ch[C_NAMESIZE] - mypathsize;
			size_t n = 0;

			if (nextoff)
				*nextoff = (long)(nptr - (uintptr_t)start);
			if (rest >= MAX_CPIO_FILE_NAME)
				pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n", (int)ch[C_NAMESIZE], name,
					MAX_CPIO_FILE_NAME);
			/* Up to the name's NUL or its declared size, and 17 bytes at most. */
			while (n < rest && n < MAX_CPIO_FILE_NAME - 1 && name[mypathsize + n]) {
				cd.name[n] = name[mypathsize + n];
				n++;
			}
			cd.name[n] = '\0';
			cd.data = (void *)dptr;
			cd.size = ch[C_FILESIZE];
			return cd;
		}
		len -= nptr - (uintptr_t)p;
		p = (const char *)nptr;
	}
	return cd;
}

} // extern "C"
