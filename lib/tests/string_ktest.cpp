// The image's own C string routines (the host tests run the C library's
// under these names) and the formatter's pointer extensions as built for
// the image.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/scatterlist.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

KTEST(string, standard_routines)
{
	char buf[32];
	char words[] = "a,b;c";
	char *rest = words;

	// The difference is in the ninth byte, beyond a first eight-byte word, and the result must be
	// the byte difference, -2.
	KTEST_EXPECT(t, memcmp("abcdefgh1", "abcdefgh3", 9) == '1' - '3');
	KTEST_EXPECT(t, bcmp("xy", "xz", 2) == 'y' - 'z');
	KTEST_EXPECT(t, strlen("hello") == 5 && strnlen("hello", 3) == 3);
	KTEST_EXPECT(t, stpcpy(buf, "ab") == buf + 2);
	strncat(buf, "cdef", 2);
	KTEST_EXPECT(t, strcmp(buf, "abcd") == 0);
	// strcmp gives just the sign, not the difference of -2.
	KTEST_EXPECT(t, strcmp("a", "c") == -1);
	KTEST_EXPECT(t, *strchrnul("abc", 'z') == '\0');
	KTEST_EXPECT(t, strrchr("abca", 'a') != nullptr && strrchr("abca", 'a')[1] == '\0');
	KTEST_EXPECT(t, strstr("haystack", "st") != nullptr && strstr("hay", "x") == nullptr);
	KTEST_EXPECT(t, strspn("aab", "a") == 2 && strcspn("aab", "b") == 2);
	KTEST_EXPECT(t, strcmp(strsep(&rest, ",;"), "a") == 0);
	KTEST_EXPECT(t, strcmp(strsep(&rest, ",;"), "b") == 0);
	// strsep cuts words in place and moves rest along; after the last piece rest becomes NULL.
	KTEST_EXPECT(t, strcmp(strsep(&rest, ",;"), "c") == 0 && rest == nullptr);
	KTEST_EXPECT(t, sized_strscpy(buf, "0123456789abcdefXYZ", 17) == -E2BIG);
	KTEST_EXPECT(t, strcmp(buf, "0123456789abcdef") == 0);
	memset(buf, 'z', sizeof(buf));
	// strncpy fills up to its count with NULs and no further, so buf[4] keeps the fill byte.
	strncpy(buf, "ab", 4);
	KTEST_EXPECT(t, buf[2] == 0 && buf[3] == 0 && buf[4] == 'z');
}

KTEST(vsprintf, pointer_extensions_in_the_image)
{
	char buf[64];
	const unsigned char ip[4] = {10, 0, 2, 15};

	// The 2 is consumed by the star as the number of bytes to dump, giving 0a00.
	snprintf(buf, sizeof(buf), "%pI4 %pe %*phN", ip, ERR_PTR(-ENOMEM), 2, ip);
	KTEST_EXPECT(t, strcmp(buf, "10.0.2.15 -ENOMEM 0a00") == 0);
	snprintf(buf, sizeof(buf), "%p", (void *)0x1234);
	KTEST_EXPECT(t, strlen(buf) == 16);
}

KTEST(scatterlist, pool_pages_in_the_image)
{
	unsigned int nent = 0;
	// Three full pages and 10 bytes need a fourth page.
	struct scatterlist *sgl = sgl_alloc(3 * 4096 + 10, GFP_KERNEL, &nent);
	char in[32] = "scatter", out[32] = {};

	KTEST_EXPECT(t, sgl != nullptr && nent == 4);
	// A failed expectation does not end the test, so the NULL list must be caught here.
	if (!sgl)
		return;
	// Offset 4090 puts six bytes in the first page and two in the second, the last being the
	// terminator.
	KTEST_EXPECT(t, sg_pcopy_from_buffer(sgl, nent, in, 8, 4090) == 8);
	KTEST_EXPECT(t, sg_pcopy_to_buffer(sgl, nent, out, 8, 4090) == 8);
	KTEST_EXPECT(t, strcmp(out, "scatter") == 0);
	sgl_free(sgl);
}
