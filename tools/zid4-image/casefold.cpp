// Case folding for the tool, with the file system's own Unicode tables;
// kept apart because the kernel headers it needs do not mix with the C
// library's.
#include "../../fs/unicode/utf8n.h"

extern "C" int zid4img_casefold(const char *name, unsigned long len, char *out, unsigned long outlen)
{
	static const struct unicode_map um = {
		UNICODE_AGE(12, 1, 0),
		{&utf8_data_table.utf8nfdidata[utf8_data_table.utf8nfdidata_size - 1],
		 &utf8_data_table.utf8nfdicfdata[utf8_data_table.utf8nfdicfdata_size - 1]},
		&utf8_data_table,
	};
	struct utf8cursor c;
	unsigned long n = 0;

	if (utf8ncursor(&c, &um, UTF8_NFDICF, name, len) < 0)
		return -1;
	for (;;) {
		int b = utf8byte(&c);

		if (b < 0 || n == outlen)
			return -1;
		if (!b)
			return (int)n;
		out[n++] = (char)b;
	}
}
