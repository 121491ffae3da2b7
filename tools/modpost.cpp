// The last step of building a module: the source of its record and of
// the data the loader checks, from the module's linked object.
//
//   modpost symvers IMAGE OUT
//       lists the image's exports with their CRCs ("CRC NAME" a line)
//   modpost module --name NAME --symvers FILE [--symvers FILE...]
//           [--intree] [--bad-crc SYMBOL] [--allow-undefined] OBJECT OUT.cpp
//       writes the module record (".gnu.linkonce.this_module"), the CRC
//       each undefined symbol was built against ("__versions") and the
//       "name", "vermagic", "depends" and "intree" information; every
//       undefined symbol must be exported by the image or by a module
//       whose symvers is given, else the build fails naming it. A
//       module's own symvers (its exports) is written beside OUT as
//       OUT's stem + ".symvers". --bad-crc builds the module against a
//       version of SYMBOL the image does not have, --allow-undefined
//       leaves unknown symbols in (both for tests of the loader's checks).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf_file.h"

using namespace korvu_tools;

namespace {

struct Export {
	uint32_t crc;
	std::string owner; /* "vmkorvu" or a module's name */
};

int usage()
{
	std::cerr << "usage: modpost symvers IMAGE OUT | modpost module --name NAME --symvers FILE... OBJECT OUT\n";
	return 2;
}

/* The exports of a linked image or a module object: every local symbol
 * "__kcrctab_NAME" holds NAME's CRC. */
bool read_exports(const ElfFile &elf, std::map<std::string, uint32_t> *out)
{
	for (const ElfSymbol &sym : elf.symbols()) {
		std::string name = sym.name;

		/* The compiler gives the file-local variable a local name. */
		if (name.rfind("_ZL", 0) == 0) {
			size_t i = 3;
			while (i < name.size() && isdigit((unsigned char)name[i]))
				i++;
			name = name.substr(i);
		}
		if (name.rfind("__kcrctab_", 0) != 0)
			continue;
		if (sym.shndx == 0 || sym.shndx >= elf.sections().size())
			continue;
		const ElfSection &sec = elf.sections()[sym.shndx];
		std::vector<uint8_t> data = elf.contents(sec);
		/* An image symbol holds an address, an object's an offset. */
		uint64_t off = sym.value - (sec.addr ? sec.addr : 0);
		if (off + 4 > data.size())
			return false;
		uint32_t crc;
		memcpy(&crc, &data[off], 4);
		(*out)[name.substr(strlen("__kcrctab_"))] = crc;
	}
	return true;
}

bool write_symvers(const std::map<std::string, uint32_t> &exports, const std::string &owner, const std::string &path)
{
	std::ofstream o(path);

	for (const auto &[name, crc] : exports) {
		char line[32];
		snprintf(line, sizeof(line), "0x%08x", crc);
		o << line << " " << name << " " << owner << "\n";
	}
	return bool(o);
}

bool read_symvers(const std::string &path, std::map<std::string, Export> *out)
{
	std::ifstream in(path);
	std::string crc, name, owner;

	if (!in)
		return false;
	while (in >> crc >> name >> owner)
		(*out)[name] = Export{(uint32_t)std::stoul(crc, nullptr, 16), owner};
	return true;
}

std::string c_string(const std::string &s)
{
	std::string r = "\"";
	for (char c : s) {
		if (c == '"' || c == '\\')
			r += '\\';
		r += c;
	}
	return r + "\"";
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	std::string mode = argv[1];

	if (mode == "symvers") {
		if (argc != 4)
			return usage();
		ElfFile image;
		std::map<std::string, uint32_t> exports;
		if (!image.load(argv[2]) || !read_exports(image, &exports)) {
			std::cerr << "modpost: " << argv[2] << ": " << image.error() << "\n";
			return 1;
		}
		return write_symvers(exports, "vmkorvu", argv[3]) ? 0 : 1;
	}
	if (mode != "module")
		return usage();

	std::string name, bad_crc;
	std::vector<std::string> symvers, pos;
	bool intree = false, allow_undefined = false;
	for (int i = 2; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--name" && i + 1 < argc)
			name = argv[++i];
		else if (a == "--symvers" && i + 1 < argc)
			symvers.push_back(argv[++i]);
		else if (a == "--bad-crc" && i + 1 < argc)
			bad_crc = argv[++i];
		else if (a == "--intree")
			intree = true;
		else if (a == "--allow-undefined")
			allow_undefined = true;
		else
			pos.push_back(a);
	}
	if (name.empty() || pos.size() != 2 || name.size() >= 56)
		return usage();

	std::map<std::string, Export> known;
	for (const std::string &f : symvers)
		if (!read_symvers(f, &known)) {
			std::cerr << "modpost: cannot read " << f << "\n";
			return 1;
		}

	ElfFile obj;
	if (!obj.load(pos[0])) {
		std::cerr << "modpost: " << pos[0] << ": " << obj.error() << "\n";
		return 1;
	}
	std::map<std::string, uint32_t> own;
	if (!read_exports(obj, &own)) {
		std::cerr << "modpost: " << pos[0] << ": bad CRC table\n";
		return 1;
	}

	/* The symbols the record's own section defines come from here. */
	static const std::set<std::string> provided = {"__this_module", "init_module", "cleanup_module"};
	std::set<std::string> undefined, depends;
	for (const ElfSymbol &sym : obj.symbols()) {
		if (sym.shndx != 0 || sym.name.empty() || sym.bind == 0)
			continue;
		if (provided.count(sym.name) || own.count(sym.name))
			continue;
		undefined.insert(sym.name);
	}
	bool has_init = false, has_exit = false;
	for (const ElfSymbol &sym : obj.symbols()) {
		if (sym.shndx != 0 && sym.name == "init_module")
			has_init = true;
		if (sym.shndx != 0 && sym.name == "cleanup_module")
			has_exit = true;
	}

	std::ostringstream v;
	int missing = 0;
	undefined.insert("module_layout");
	for (const std::string &u : undefined) {
		auto it = known.find(u);
		if (it == known.end()) {
			/* Weak references may stay unresolved. */
			bool weak = false;
			for (const ElfSymbol &sym : obj.symbols())
				if (sym.name == u && sym.bind == 2)
					weak = true;
			if (!weak) {
				std::cerr << "modpost: " << name << ": undefined symbol " << u << "\n";
				missing++;
			}
			continue;
		}
		uint32_t crc = it->second.crc;
		if (u == bad_crc)
			crc ^= 0x5a5a5a5a;
		if (it->second.owner != "vmkorvu")
			depends.insert(it->second.owner);
		char line[160];
		snprintf(line, sizeof(line), "\t{0x%08xULL, %s},\n", crc, c_string(u).c_str());
		v << line;
	}
	if (missing && !allow_undefined)
		return 1;

	std::string dep;
	for (const std::string &d : depends)
		dep += (dep.empty() ? "" : ",") + d;

	std::ofstream o(pos[1]);
	o << "// Generated by modpost for " << name << ": do not edit.\n"
	  << "#include <korvu/module.h>\n#include <generated/compile.h>\n\n";
	if (has_init)
		o << "extern \"C\" int init_module(void);\n";
	if (has_exit)
		o << "extern \"C\" void cleanup_module(void);\n";
	o << "extern \"C\" {\n"
	  << "struct module __this_module __attribute__((__section__(\".gnu.linkonce.this_module\"))) = {\n"
	  << "\t.state = MODULE_STATE_UNFORMED,\n\t.list = {},\n\t.name = " << c_string(name) << ",\n";
	if (has_init)
		o << "\t.init = init_module,\n";
	if (has_exit)
		o << "\t.exit = cleanup_module,\n";
	o << "};\n}\n\n"
	  << "static const struct modversion_info ____versions[] __attribute__((__used__, __section__(\"__versions\"))) = {\n"
	  << v.str() << "};\n\n";
	auto info = [&](const std::string &kv) {
		static int n;
		o << "static const char __modinfo_gen" << n++
		  << "[] __attribute__((__used__, __section__(\".modinfo\"), __aligned__(1))) = " << c_string(kv) << ";\n";
	};
	info("name=" + name);
	o << "static const char __modinfo_vermagic[] __attribute__((__used__, __section__(\".modinfo\"), __aligned__(1))) = "
	     "\"vermagic=\" UTS_RELEASE \" SMP preempt mod_unload modversions \";\n";
	info("depends=" + dep);
	if (intree)
		info("intree=Y");
	/* Modules are built as the image is, retpolines or not. */
	info("retpoline=Y");

	std::string stem = pos[1];
	size_t dot = stem.rfind(".mod.cpp");
	if (dot != std::string::npos)
		stem = stem.substr(0, dot);
	return o && write_symvers(own, name, stem + ".symvers") ? 0 : 1;
}
