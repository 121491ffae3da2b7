/* Loads a module from a file with finit_module: finit FILE FLAGS [ARGS];
 * with "init" for FLAGS, from the file's bytes with init_module. Exits 0
 * on success, else prints the error and exits 1. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	int fd;

	if (argc < 3) {
		fprintf(stderr, "usage: finit FILE FLAGS [ARGS]\n");
		return 2;
	}
	fd = open(argv[1], O_RDONLY);
	if (fd < 0) {
		perror(argv[1]);
		return 1;
	}
	if (!strcmp(argv[2], "init")) {
		off_t size = lseek(fd, 0, SEEK_END);
		char *image = size > 0 ? malloc(size) : NULL;

		if (!image || pread(fd, image, size, 0) != size) {
			printf("finit: %s: cannot read\n", argv[1]);
			return 1;
		}
		if (syscall(SYS_init_module, image, (unsigned long)size, argc > 3 ? argv[3] : "") != 0) {
			printf("finit: %s: %s\n", argv[1], strerror(errno));
			return 1;
		}
		free(image);
		return 0;
	}
	if (syscall(SYS_finit_module, fd, argc > 3 ? argv[3] : "", atoi(argv[2])) != 0) {
		printf("finit: %s: %s\n", argv[1], strerror(errno));
		return 1;
	}
	return 0;
}
