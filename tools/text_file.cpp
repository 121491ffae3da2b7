/*
 * Opens the file truncated and in binary mode, so newlines stay as given; one stream check covers
 * a failed open too.
 */
#include "text_file.h"

#include <cstdio>
#include <fstream>

namespace korvu_tools {

bool write_text_file(const std::string &path, const std::string &text, const char *tool)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);

	out << text;
	if (!out) {
		fprintf(stderr, "%s: cannot write %s\n", tool, path.c_str());
		return false;
	}
	return true;
}

} // namespace korvu_tools
