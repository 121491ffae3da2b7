// Host tests over images that zid4-image makes: running the tool, reading
// and writing image files, and the memory disks of memdisk.h.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <host/test_paths.h>

#include "case_isolation.h"
#include "memdisk.h"

namespace image_fixture {

inline const std::string tool = beside_program(ZID4_IMAGE_BIN);

inline std::vector<u8> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary | std::ios::ate);
	std::vector<u8> data((size_t)f.tellg());
	f.seekg(0);
	f.read((char *)data.data(), (std::streamsize)data.size());
	return data;
}

inline void write_file(const std::string &path, const std::vector<u8> &data)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write((const char *)data.data(), data.size());
}

// Runs the tool; its output, and a failure if it exits otherwise than
// `want_status`.
inline std::string run_tool(const std::string &args, int want_status = 0)
{
	std::string cmd = tool + " " + args + " 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	int status = pclose(p);
	EXPECT_EQ(WEXITSTATUS(status), want_status) << cmd << "\n" << out;
	return out;
}

} // namespace image_fixture
