// te-policy: compile a text policy into the binary image the kernel loads
// (checked by reading it back with the kernel's own loader), or dump an
// image as text.
//   te-policy compile POLICY.te OUT      te-policy dump IMAGE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "../../security/sekorvu/ss/avtab.h"
#include "../../security/sekorvu/ss/ebitmap.h"
#include "../../security/sekorvu/ss/hashtab.h"
#include "../../security/sekorvu/ss/policydb.h"
#include "te_policy.h"

namespace {

bool read_file(const char *path, std::string *out)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	std::ostringstream s;
	s << in.rdbuf();
	*out = s.str();
	return true;
}

/* The kernel's loader over an image; its messages go to standard error. */
int load(std::string &bytes, struct policydb *db)
{
	struct policy_file fp = {bytes.data(), bytes.size()};
	return policydb_read(db, &fp);
}

int usage()
{
	std::cerr << "usage: te-policy compile POLICY OUT | te-policy dump IMAGE\n";
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		return usage();
	const std::string cmd = argv[1];
	std::string input;
	if (!read_file(argv[2], &input)) {
		std::cerr << "te-policy: cannot read " << argv[2] << "\n";
		return 1;
	}
	ebitmap_cache_init();
	hashtab_cache_init();
	avtab_cache_init();

	struct policydb db = {};
	if (cmd == "compile" && argc == 4) {
		te::Policy p;
		std::string error;
		if (!te::compile(input, &p, &error)) {
			std::cerr << argv[2] << ": " << error << "\n";
			return 1;
		}
		te::Image img = te::write(p);
		std::string bytes(img.bytes.data().begin(), img.bytes.data().end());
		std::string copy = bytes;
		if (int rc = load(copy, &db)) {
			std::cerr << argv[2] << ": the kernel refuses the policy (" << rc << ")\n";
			return 1;
		}
		policydb_destroy(&db);
		std::ofstream out(argv[3], std::ios::binary);
		out.write(bytes.data(), (std::streamsize)bytes.size());
		if (!out.flush()) {
			std::cerr << "te-policy: cannot write " << argv[3] << "\n";
			return 1;
		}
		return 0;
	}
	if (cmd == "dump" && argc == 3) {
		if (int rc = load(input, &db)) {
			std::cerr << argv[2] << ": not a policy the kernel reads (" << rc << ")\n";
			return 1;
		}
		std::cout << te::dump(&db);
		policydb_destroy(&db);
		return std::cout.flush() ? 0 : 1;
	}
	return usage();
}
