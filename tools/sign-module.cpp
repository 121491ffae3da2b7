// sign-module: appends a detached PKCS#7 signature to a module image.
//
//   sign-module MODULE SIGNATURE OUT
//
// OUT is MODULE, then SIGNATURE (the DER message, made over MODULE's
// bytes by openssl), then the 12-byte signature record and the marker
// the loader looks for at the end of the file. A module that already
// ends in the marker is refused: a second signature would sign the first.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

static const char marker[] = "~Module signature appended~\n";
static const size_t marker_len = sizeof(marker) - 1;

// Byte 2 names PKCS#7; the last four carry the message's length,
// big-endian; every other byte is zero.
static const size_t record_len = 12;
static const uint8_t id_pkcs7 = 2;

static bool read_file(const char *path, std::vector<uint8_t> *out)
{
	std::ifstream in(path, std::ios::binary);

	if (!in) {
		fprintf(stderr, "sign-module: cannot open %s\n", path);
		return false;
	}
	out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	return !in.bad();
}

int main(int argc, char **argv)
{
	std::vector<uint8_t> image, sig;

	if (argc != 4) {
		fprintf(stderr, "usage: sign-module MODULE SIGNATURE OUT\n");
		return 2;
	}
	if (!read_file(argv[1], &image) || !read_file(argv[2], &sig))
		return 1;
	if (image.size() >= marker_len && memcmp(image.data() + image.size() - marker_len, marker, marker_len) == 0) {
		fprintf(stderr, "sign-module: %s is signed already\n", argv[1]);
		return 1;
	}
	if (sig.empty() || sig.size() > UINT32_MAX) {
		fprintf(stderr, "sign-module: %s: no usable signature\n", argv[2]);
		return 1;
	}

	uint8_t record[record_len] = {};
	uint32_t n = (uint32_t)sig.size();
	record[2] = id_pkcs7;
	record[8] = (uint8_t)(n >> 24);
	record[9] = (uint8_t)(n >> 16);
	record[10] = (uint8_t)(n >> 8);
	record[11] = (uint8_t)n;

	// Written beside OUT and renamed, so a failed run leaves no half file.
	std::string tmp = std::string(argv[3]) + ".tmp";
	{
		std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
		out.write((const char *)image.data(), (std::streamsize)image.size());
		out.write((const char *)sig.data(), (std::streamsize)sig.size());
		out.write((const char *)record, sizeof(record));
		out.write(marker, (std::streamsize)marker_len);
		if (!out) {
			fprintf(stderr, "sign-module: cannot write %s\n", tmp.c_str());
			remove(tmp.c_str());
			return 1;
		}
	}
	if (rename(tmp.c_str(), argv[3]) != 0) {
		fprintf(stderr, "sign-module: cannot rename %s\n", tmp.c_str());
		remove(tmp.c_str());
		return 1;
	}
	return 0;
}
