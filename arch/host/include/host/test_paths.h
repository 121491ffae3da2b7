/* Host tests: files the build names by their place relative to the test
 * program (korvu_test_path in cmake/korvu.cmake), found at run time from
 * where the program is, so that the compile line holds no absolute path. */
#pragma once

#include <climits>
#include <string>
#include <unistd.h>

/* `rel`, relative to the running program's directory. */
inline std::string beside_program(const char *rel)
{
	char exe[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	std::string dir = n > 0 ? std::string(exe, (size_t)n) : std::string("./");
	return dir.substr(0, dir.rfind('/') + 1) + rel;
}
