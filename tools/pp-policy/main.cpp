// pp-policy: compile a profile text into the policy stream the path-profile
// module loads through ".load" and ".replace".
//   pp-policy [compile] PROFILE.pp OUT  (the word "compile" as te-policy takes it)
#include <fstream>
#include <iostream>
#include <sstream>

#include "pp_policy.h"

int main(int argc, char **argv)
{
	if (argc == 4 && std::string(argv[1]) == "compile") {
		argv++;
		argc--;
	}
	if (argc != 3) {
		std::cerr << "usage: pp-policy [compile] PROFILE OUT\n";
		return 2;
	}
	std::ifstream in(argv[1], std::ios::binary);
	if (!in) {
		std::cerr << "pp-policy: cannot read " << argv[1] << "\n";
		return 1;
	}
	std::ostringstream text;
	text << in.rdbuf();
	pp::Policy policy;
	std::string err = pp::parse(text.str(), &policy);
	std::vector<uint8_t> stream;
	if (err.empty())
		err = pp::write_stream(policy, &stream);
	if (!err.empty()) {
		std::cerr << "pp-policy: " << argv[1] << ": " << err << "\n";
		return 1;
	}
	std::ofstream out(argv[2], std::ios::binary);
	out.write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
	if (!out) {
		std::cerr << "pp-policy: cannot write " << argv[2] << "\n";
		return 1;
	}
	return 0;
}
