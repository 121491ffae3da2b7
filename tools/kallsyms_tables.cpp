// Building the compressed symbol table from the linked image.
//
// Names are compressed by repeatedly giving the most frequent pair of
// adjacent tokens one of the byte values no name uses, as long as that
// saves space. The result depends only on the set of names, not on the
// addresses, so a second link with the real table keeps every size the
// first link gave.
#include "kallsyms_tables.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <cxxabi.h>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <numeric>
#include <tuple>

namespace korvu_tools {

// Selects symbols from a linked image, packs them into lookup tables and prints those as assembly.
// select_symbols() shortens C++ names and gives each symbol a type letter and a rank;
// build_tables() sorts by address and rank, has TokenCompressor encode the names, and adds the
// indexes into the encoded data; tables_asm() and empty_tables_asm() share one writer, so both
// outputs define the same labels. expand_name() reverses the name encoding and must change
// together with it. Position in the sorted list is the symbol index that ties the tables together.
static void replace_all(std::string *s, const std::string &from, const std::string &to)
{
	for (size_t pos = 0; (pos = s->find(from, pos)) != std::string::npos; pos += to.size())
		s->replace(pos, from.size(), to);
}

// Reduces a mangled name to its qualified name: "_ZN2ns1fEi.cold" becomes "ns::f.cold". Whenever
// the result would be unclear the name comes back unchanged. Overloads that differ only in
// parameters end up with equal names.
std::string simplify_symbol_name(const std::string &name)
{
	if (name.compare(0, 2, "_Z") != 0)
		return name;
	/* Special names (guard variables, virtual tables, thunks) would
	 * reduce to the name of what they serve. */
	if (name.compare(0, 3, "_ZT") == 0 || name.compare(0, 3, "_ZG") == 0)
		return name;

	/* The compiler's clone suffixes (".constprop.0", ".cold") follow the
	 * mangled name, which never holds a dot. */
	size_t dot = name.find('.');
	std::string mangled = name.substr(0, dot);
	std::string suffix = dot == std::string::npos ? "" : name.substr(dot);

	int status = 0;
	char *d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
	if (status != 0 || !d)
		return name;
	std::string s(d);
	// __cxa_demangle() allocates its result with malloc, so it is copied and then released with
	// free().
	free(d);

	// Operator names can themselves contain parentheses, angle brackets or spaces, which the scans
	// below would misread.
	if (s.find("operator") != std::string::npos)
		return name;
	// This must come before the cut at the first parenthesis: "(anonymous namespace)::f(int)"
	// would otherwise be cut to nothing.
	replace_all(&s, "(anonymous namespace)", "{anon}");

	/* Cut the parameter list: the first parenthesis outside template
	 * arguments. */
	int angle = 0;
	// For "int ns::get<(E)1>(char)" the parenthesis inside the angle brackets is passed over, and
	// the cut leaves "int ns::get<(E)1>".
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '<')
			angle++;
		else if (s[i] == '>')
			angle--;
		else if (s[i] == '(' && angle == 0) {
			s.resize(i);
			break;
		}
	}
	/* Drop a return type: what comes before the last space outside
	 * template arguments. */
	angle = 0;
	// Works only after the parameter list is gone: in "A::f(int) const" the last space would
	// otherwise leave just "const". The example above becomes "ns::get<(E)1>".
	size_t last_space = std::string::npos;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '<')
			angle++;
		else if (s[i] == '>')
			angle--;
		else if (s[i] == ' ' && angle == 0)
			last_space = i;
	}
	if (last_space != std::string::npos)
		s = s.substr(last_space + 1);

	// A space can remain inside template arguments, as in "f<int, 2>"; such a symbol keeps its
	// mangled name.
	if (s.empty() || s.find_first_of(" \t") != std::string::npos)
		return name;
	return s + suffix;
}

// Gives a letter in the style of nm, lower case for local symbols and upper case for global ones.
// Apart from SHN_ABS, the section index must be valid, which select_symbols() checks beforehand.
static char type_letter(const ElfFile &elf, const ElfSymbol &sym)
{
	char c;

	if (sym.shndx == SHN_ABS) {
		c = 'a';
	} else {
		const ElfSection &sec = elf.sections()[sym.shndx];

		if (sec.flags & SHF_EXECINSTR)
			c = 't';
		else if (!(sec.flags & SHF_WRITE))
			c = 'r';
		else if (sec.type == SHT_NOBITS)
			c = 'b';
		else
			c = 'd';
	}
	// Weak symbols get their own letters, whatever section they lie in.
	if (sym.bind == STB_WEAK)
		return sym.type == STT_OBJECT ? 'V' : 'W';
	if (sym.bind == STB_GLOBAL)
		c = (char)(c - 'a' + 'A');
	return c;
}

bool select_symbols(const ElfFile &elf, std::vector<KernelSymbol> *out, uint64_t *relative_base,
		    std::string *err)
{
	uint64_t stext, end;

	if (!elf.symbol_value("_stext", &stext) || !elf.symbol_value("_end", &end)) {
		*err = "the image defines no _stext or no _end";
		return false;
	}
	*relative_base = stext;
	out->clear();
	for (const ElfSymbol &sym : elf.symbols()) {
		if (sym.name.empty() || sym.type == STT_SECTION || sym.type == STT_FILE)
			continue;
		// Reserved section indices other than SHN_ABS name no entry of the section list, so
		// type_letter() could not look them up.
		if (sym.shndx == SHN_UNDEF || (sym.shndx >= elf.sections().size() && sym.shndx != SHN_ABS))
			continue;
		// Both bounds are inclusive, so _stext and _end themselves are kept.
		if (sym.value < stext || sym.value > end)
			continue;

		KernelSymbol k;
		k.name = simplify_symbol_name(sym.name);
		if (k.name.size() > KSYM_NAME_MAX)
			k.name.resize(KSYM_NAME_MAX);
		k.addr = sym.value;
		k.type = type_letter(elf, sym);
		// Orders symbols that share an address, lowest first. The weights 4, 2 and 1 make being a
		// function count more than being non-local, and that more than having no leading
		// underscore: a global function "foo" gets 0, a local object "_x" gets 7. The shortened
		// name is tested, so mangling does not count as an underscore.
		k.rank = (sym.type == STT_FUNC ? 0 : 4) + (sym.bind == STB_LOCAL ? 2 : 0) + (k.name[0] == '_' ? 1 : 0);
		out->push_back(std::move(k));
	}
	return true;
}

namespace {

/* Greedy pair compression over the texts (type letter and name). */
struct TokenCompressor {
	// The full text of each byte value. A merged token stores its whole expansion, so decoding
	// takes one lookup per byte and no recursion.
	std::array<std::string, 256> tokens;
	// One encoded sequence per input text, in the same order; build_tables() relies on this to
	// match them with symbols.
	std::vector<std::vector<uint8_t>> seqs;

	void run(const std::vector<std::string> &texts)
	{
		std::array<bool, 256> used{};

		for (const std::string &t : texts) {
			std::vector<uint8_t> seq(t.begin(), t.end());
			for (uint8_t b : seq)
				used[b] = true;
			seqs.push_back(std::move(seq));
		}
		std::deque<unsigned> free_ids;
		// Bytes that occur in the texts stand for themselves and the rest become free for merged
		// tokens. Value 0 is never handed out.
		for (unsigned i = 0; i < 256; i++) {
			if (used[i])
				tokens[i] = std::string(1, (char)i);
			else if (i != 0)
				free_ids.push_back(i);
		}

		std::vector<uint32_t> counts(65536);
		while (!free_ids.empty()) {
			// Each merge changes the neighbouring pairs, so the counts are rebuilt from scratch in
			// every round.
			std::fill(counts.begin(), counts.end(), 0);
			for (const auto &seq : seqs)
				for (size_t j = 1; j < seq.size(); j++)
					counts[seq[j - 1] << 8 | seq[j]]++;

			unsigned best = 0;
			// The strict comparison makes the lowest pair win a tie. The choice is therefore the
			// same on every run, which the textual comparison of kallsyms --check needs.
			for (unsigned p = 1; p < counts.size(); p++)
				if (counts[p] > counts[best])
					best = p;
			// For two single-character tokens the cost is 1 + 1 + 1 = 3, so the pair must occur at
			// least 4 times to be merged. The test also ends the loop when no pairs are left and
			// the best count is 0.
			unsigned a = best >> 8, b = best & 0xff;
			/* Each use saves a byte; the token costs its text and
			 * terminator. */
			if (counts[best] <= tokens[a].size() + tokens[b].size() + 1)
				break;

			unsigned id = free_ids.front();
			free_ids.pop_front();
			tokens[id] = tokens[a] + tokens[b];
			for (auto &seq : seqs) {
				// Rewrites the sequence in place; w never gets ahead of r. Matches are taken from
				// the left without overlap, so a b a b becomes two uses of id.
				size_t w = 0;
				for (size_t r = 0; r < seq.size(); r++) {
					if (r + 1 < seq.size() && seq[r] == a && seq[r + 1] == b) {
						seq[w++] = (uint8_t)id;
						r++;
					} else {
						seq[w++] = seq[r];
					}
				}
				seq.resize(w);
			}
		}
	}
};

} // namespace

bool build_tables(std::vector<KernelSymbol> syms, uint64_t relative_base, KallsymsTables *out,
		  std::string *err)
{
	// Rank and name settle the order at equal addresses, so the result does not depend on the
	// order of the ELF symbol table.
	std::stable_sort(syms.begin(), syms.end(), [](const KernelSymbol &x, const KernelSymbol &y) {
		return std::tie(x.addr, x.rank, x.name) < std::tie(y.addr, y.rank, y.name);
	});
	if (syms.size() >= (1u << 24)) {
		*err = "too many symbols for 3-byte name indices";
		return false;
	}

	KallsymsTables t;
	t.num_syms = (uint32_t)syms.size();
	t.relative_base = relative_base;

	std::vector<std::string> texts;
	for (const KernelSymbol &s : syms) {
		if (s.addr < relative_base || s.addr - relative_base >= 0x7fffffffULL) {
			*err = "symbol " + s.name + " lies outside the 2 GiB above the relative base";
			return false;
		}
		if (s.name.empty() || s.name.size() > KSYM_NAME_MAX) {
			*err = "symbol name of bad length: " + s.name;
			return false;
		}
		// Stored as -(distance) - 1, so each offset is negative: the base itself gives -1 and base
		// + 0x10 gives -17. The address is base - 1 - offset. The range check above keeps the
		// value within 32 bits.
		t.offsets.push_back((int32_t)(-(int64_t)(s.addr - relative_base) - 1));
		texts.push_back(std::string(1, s.type) + s.name);
	}

	TokenCompressor tc;
	tc.run(texts);

	for (uint32_t i = 0; i < t.num_syms; i++) {
		const auto &seq = tc.seqs[i];
		size_t len = seq.size();

		// Entries vary in length, so every 256th symbol gets a marker with its byte position in
		// names, and a reader walks at most 255 entries from there.
		if (i % 256 == 0)
			t.markers.push_back((uint32_t)t.names.size());
		if (len < 0x80) {
			t.names.push_back((uint8_t)len);
		} else {
			// Longer entries put the low seven bits first, with the top bit as a flag, and the
			// rest in a second byte: 300 becomes 0xac 0x02. The length counts tokens, not
			// characters.
			t.names.push_back((uint8_t)(0x80 | (len & 0x7f)));
			t.names.push_back((uint8_t)(len >> 7));
		}
		t.names.insert(t.names.end(), seq.begin(), seq.end());
	}

	// All 256 values get an index, so a byte can be used as a subscript directly. An unused value
	// has an empty text and costs just its terminator.
	for (const std::string &tok : tc.tokens) {
		t.token_index.push_back((uint16_t)t.token_table.size());
		t.token_table.insert(t.token_table.end(), tok.begin(), tok.end());
		t.token_table.push_back(0);
	}
	// The indexes were narrowed to 16 bits in the loop; a total within this limit proves that none
	// of them was cut.
	if (t.token_table.size() > 0xffff) {
		*err = "token table too large";
		return false;
	}

	std::vector<uint32_t> order(t.num_syms);
	std::iota(order.begin(), order.end(), 0);
	// Sorts symbol indices by name without the type letter, for searching by name. The stable sort
	// keeps equal names in address order.
	std::stable_sort(order.begin(), order.end(),
			 [&](uint32_t x, uint32_t y) { return syms[x].name < syms[y].name; });
	for (uint32_t idx : order) {
		// Three bytes per index, highest first: 0x012345 is stored as 01 23 45.
		t.seqs_of_names.push_back((uint8_t)(idx >> 16));
		t.seqs_of_names.push_back((uint8_t)(idx >> 8));
		t.seqs_of_names.push_back((uint8_t)idx);
	}

	*out = std::move(t);
	return true;
}

// Returns the type letter followed by the name. The index must be below num_syms, since the walk
// has no other bound.
std::string expand_name(const KallsymsTables &t, uint32_t index)
{
	size_t off = t.markers[index / 256];

	// Starts at the nearest marker and skips whole entries. For index 300 it begins at marker 1,
	// which is symbol 256, and passes 44 entries.
	for (uint32_t i = index & ~255u; ; i++) {
		size_t len = t.names[off];
		size_t hdr = 1;

		if (len & 0x80) {
			len = (len & 0x7f) | ((size_t)t.names[off + 1] << 7);
			hdr = 2;
		}
		if (i == index) {
			std::string s;
			// Token texts are NUL-terminated, so each one is appended as a C string.
			for (size_t k = 0; k < len; k++)
				s += (const char *)&t.token_table[t.token_index[t.names[off + hdr + k]]];
			return s;
		}
		off += hdr + len;
	}
}

namespace {

struct AsmWriter {
	std::string out;

	void label(const char *name, const char *align)
	{
		out += "\t";
		out += align;
		out += "\n\t.globl ";
		out += name;
		out += "\n\t.type ";
		out += name;
		out += ", @object\n";
		out += name;
		out += ":\n";
	}

	template <typename T> void values(const char *directive, const std::vector<T> &v)
	{
		// Sixteen values go on a line, each line with its own directive. An empty vector writes
		// nothing, and its label then has size 0.
		for (size_t i = 0; i < v.size(); i++) {
			if (i % 16 == 0) {
				out += i ? "\n\t" : "\t";
				out += directive;
				out += " ";
			} else {
				out += ",";
			}
			out += std::to_string((long long)v[i]);
		}
		if (!v.empty())
			out += "\n";
	}

	void size(const char *name) { out += "\t.size " + std::string(name) + ", . - " + name + "\n"; }
};

std::string write_asm(const KallsymsTables &t, const std::string &base_symbol)
{
	AsmWriter w;

	w.out = "/* Generated from the linked image by the kallsyms tool. */\n"
		"\t.section .rodata, \"a\"\n";
	w.label("kallsyms_relative_base", ".balign 8");
	// The base is written as a symbol for the linker to resolve, not as the number in
	// t.relative_base. base_symbol must therefore name the address from which the offsets were
	// computed.
	w.out += "\t.quad " + base_symbol + "\n";
	w.size("kallsyms_relative_base");
	w.label("kallsyms_num_syms", ".balign 4");
	w.out += "\t.long " + std::to_string(t.num_syms) + "\n";
	w.size("kallsyms_num_syms");
	w.label("kallsyms_offsets", ".balign 4");
	w.values(".long", t.offsets);
	w.size("kallsyms_offsets");
	w.label("kallsyms_markers", ".balign 4");
	w.values(".long", t.markers);
	w.size("kallsyms_markers");
	w.label("kallsyms_token_index", ".balign 2");
	w.values(".short", t.token_index);
	w.size("kallsyms_token_index");
	w.label("kallsyms_names", ".balign 1");
	w.values(".byte", t.names);
	w.size("kallsyms_names");
	w.label("kallsyms_token_table", ".balign 1");
	w.values(".byte", t.token_table);
	w.size("kallsyms_token_table");
	w.label("kallsyms_seqs_of_names", ".balign 1");
	w.values(".byte", t.seqs_of_names);
	w.size("kallsyms_seqs_of_names");
	return w.out;
}

} // namespace

std::string tables_asm(const KallsymsTables &t, const std::string &base_symbol) { return write_asm(t, base_symbol); }

// Every label is still defined, with no data under the array labels, so code that refers to the
// tables can be linked before they exist.
std::string empty_tables_asm(const std::string &base_symbol) { return write_asm(KallsymsTables{}, base_symbol); }

} // namespace korvu_tools
