/* selfattr {get ATTR | set ATTR TEXT}...: through the self-attribute
 * calls, prints the path-profile module's value of the calling task's
 * attribute (current, prev, exec; any other name asks for fscreate), or
 * sets one and prints "ok"; a failure prints the error's name. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uapi/korvu/hvk.h>

#define SYS_hvk_get_self_attr 459
#define SYS_hvk_set_self_attr 460

static unsigned attr_of(const char *name)
{
	if (strcmp(name, "current") == 0)
		return HVK_ATTR_CURRENT;
	if (strcmp(name, "prev") == 0)
		return HVK_ATTR_PREV;
	if (strcmp(name, "exec") == 0)
		return HVK_ATTR_EXEC;
	return HVK_ATTR_FSCREATE;
}

static int report(long rc)
{
	if (rc >= 0)
		return 0;
	printf("%s\n", errno == ENOENT ? "ENOENT" : errno == EOPNOTSUPP ? "EOPNOTSUPP" : strerror(errno));
	return 1;
}

static unsigned char buf[4096] __attribute__((aligned(8)));

static int do_get(const char *name)
{
	uint32_t size = sizeof(buf);
	if (report(syscall(SYS_hvk_get_self_attr, attr_of(name), buf, &size, 0)))
		return 1;
	for (unsigned char *p = buf; p < buf + size;) {
		struct hvk_ctx *c = (struct hvk_ctx *)p;
		if (c->id == HVK_ID_AVERMOR)
			printf("%.*s\n", (int)c->ctx_len, (const char *)c->ctx);
		if (!c->len)
			break;
		p += c->len;
	}
	return 0;
}

static int do_set(const char *name, const char *text)
{
	size_t vlen = strlen(text);
	struct hvk_ctx *c = (struct hvk_ctx *)buf;
	memset(buf, 0, sizeof(buf));
	c->id = HVK_ID_AVERMOR;
	c->ctx_len = vlen;
	c->len = (sizeof(*c) + vlen + 7) & ~7ull;
	memcpy(c->ctx, text, vlen);
	if (report(syscall(SYS_hvk_set_self_attr, attr_of(name), c, (uint32_t)c->len, 0)))
		return 1;
	printf("ok\n");
	return 0;
}

/* Runs the operations in order ("get ATTR" or "set ATTR TEXT"), stopping
 * at the first that fails. */
int main(int argc, char **argv)
{
	int i = 1;
	while (i < argc) {
		if (strcmp(argv[i], "get") == 0 && i + 1 < argc) {
			if (do_get(argv[i + 1]))
				return 1;
			i += 2;
		} else if (strcmp(argv[i], "set") == 0 && i + 2 < argc) {
			if (do_set(argv[i + 1], argv[i + 2]))
				return 1;
			i += 3;
		} else {
			fprintf(stderr, "usage: selfattr {get ATTR | set ATTR TEXT}...\n");
			return 2;
		}
	}
	return 0;
}
