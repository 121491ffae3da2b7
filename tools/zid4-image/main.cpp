// zid4-image: makes zid4 images from directory trees, dumps their trees,
// copies files out of them, appends journal transactions to them and
// checks them.
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "dump.h"
#include "fill.h"
#include "gpt.h"
#include "journal.h"
#include "mkfs.h"

using namespace zid4img;

namespace {

// Runs one command of the tool: main picks it by the first argument, and its cmd_ function parses
// the words and options that follow, opens the devices, hands the work to the library and turns
// the outcome into an exit code. Commands other than make open the image through Target, so the
// rest of their code works on one Device whether that is the whole file or a partition of it.
// Failures thrown as Fatal are printed by main and give 1, while a malformed command line ends in
// usage, which exits with 2. The journal, check --replay and fill commands sync the device
// themselves once the work is done.
const char usage_text[] =
	"usage:\n"
	"  zid4-image make IMG SIZE [-b 1024|2048|4096|...] [-O feature,^feature,...] [-d DIR]\n"
	"             [-j JOURNAL_SIZE] [-I INODE_SIZE] [-U UUID] [-E option=value,...] [--gpt]\n"
	"  zid4-image dump IMG [PATH] [--no-blocks]   (the manifest; --help lists its columns)\n"
	"  zid4-image extract IMG PATH OUT   (the file PATH of the image to OUT on the host; - is standard output)\n"
	"  zid4-image journal IMG [--journal-dev JDEV] begin [--csum none|v1|v2|v3] [--64bit|--no-64bit]\n"
	"             [--async-commit]\n"
	"  zid4-image journal IMG [--journal-dev JDEV] write BLOCK FILE\n"
	"  zid4-image journal IMG [--journal-dev JDEV] revoke BLOCK\n"
	"  zid4-image journal IMG [--journal-dev JDEV] commit [--time SECONDS]\n"
	"  zid4-image journal IMG [--journal-dev JDEV] list\n"
	"  zid4-image check IMG [--replay] [--journal-dev JDEV] [--usrjquota NAME] [--grpjquota NAME] [-v]\n"
	"             (writes nothing, but --replay first replays the journal into IMG, as a mount would)\n"
	"  zid4-image fill IMG [BYTE]   (BYTE, 0xA5 by default, over every free block)\n"
	"  zid4-image --features   (the features -O can name, and which a plain make turns on)\n"
	"SIZE and JOURNAL_SIZE take K, M, G or T; a plain JOURNAL_SIZE is MiB.\n"
	"--gpt makes IMG a disk of SIZE with a GUID partition table and the file system in\n"
	"  partition 1 (from 1 MiB to the last whole MiB); every other command takes\n"
	"  --partition N to work on partition N of such a disk.\n"
	"-O journal_dev makes an external journal device; -E journal_device=JDEV uses one.\n"
	"-E options: lazy_itable_init=0|1 inode_ratio=BYTES reserved_gdt=N root_owner=UID:GID\n"
	"  hash=legacy|half_md4|tea unsigned_hash casefold_dirs=/a:/b journal_device=JDEV journal_devnum=N\n"
	"  cluster_size=BYTES flex_size=N blocks_per_group=N desc_size=N mmp_interval=SECONDS\n"
	"  orphan_file_blocks=N fc_blocks=N reserved_ratio=PERCENT errors=continue|remount-ro|panic\n"
	"  label=NAME time=SECONDS (the time the maker stamps its own records with)\n"
	"  encoding_flags=strict (with -O casefold: names in case-folded directories must be UTF-8)\n"
	"  usrjquota=NAME grpjquota=NAME (without -O quota: quota files of the root directory,\n"
	"  which check's --usrjquota and --grpjquota compare with the inodes)\n"
	"dump prints a line per entry, sorted by path:\n";

[[noreturn]] void usage()
{
	std::cerr << usage_text << manifest_legend;
	exit(2);
}

// A device that counts what is written through it, so that a check that
// may write can say whether it did.
struct WriteCount : Device {
	// Keeps a reference, so the wrapped device must outlive this one. In cmd_check the Target and
	// jfile are declared before their wrappers and are therefore destroyed after them.
	explicit WriteCount(Device &d) : dev(d) {}
	uint64_t size() const override { return dev.size(); }
	bool read(uint64_t off, void *buf, size_t len) override { return dev.read(off, buf, len); }
	// The counters go up before the wrapped device is asked and whatever it answers, so a total of
	// zero means that no write was even tried.
	bool write(uint64_t off, const void *buf, size_t len) override
	{
		writes++;
		bytes += len;
		return dev.write(off, buf, len);
	}
	void sync() override { dev.sync(); }
	Device &dev;
	uint64_t writes = 0, bytes = 0;
};

void print_features(std::ostream &out)
{
	out << "feature          make   -O accepts it\n";
	for (const FeatureInfo &f : feature_list()) {
		// std::left stays set on the stream, but setw holds for a single item, so each padded
		// column sets its own width.
		out << std::left << std::setw(17) << f.name << std::setw(7) << (f.by_default ? "on" : "off");
		// An alias is reported as one before its support is looked at: extent is shown as another
		// name of extents, because feature_list links it to the earlier entry with the same bit.
		if (!f.same_as.empty())
			out << "another name of " << f.same_as;
		else if (!f.supported)
			out << "no: the tool cannot make it";
		else
			out << "yes";
		out << "\n";
	}
	out << "(\"make\" is what a plain make gives: -O name turns a feature on, -O ^name off)\n";
}

// Splits argv into positional words and the options that `takes_value`
// says are followed by a value.
struct Args {
	std::vector<std::string> words;
	std::vector<std::pair<std::string, std::string>> opts;
	// Answers with the first match, so of an option given twice the earlier value counts here.
	// Options that add up, such as -O, are read by walking opts instead.
	std::string get(const std::string &name, const std::string &def = "") const
	{
		for (const auto &o : opts)
			if (o.first == name)
				return o.second;
		return def;
	}
	bool has(const std::string &name) const
	{
		for (const auto &o : opts)
			if (o.first == name)
				return true;
		return false;
	}
};

// Sorts the arguments from `first` on into words and options, which may be mixed; each list keeps
// the order of the command line. An option in with_value takes the next argument whatever it looks
// like, and a flag is stored with the value 1, so has() and get() work on both kinds.
Args parse_args(int argc, char **argv, int first, const std::vector<std::string> &with_value,
		const std::vector<std::string> &flags)
{
	Args a;
	for (int i = first; i < argc; i++) {
		std::string s = argv[i];
		// A lone dash has size 1 and counts as a word, which is how extract gets its - for
		// standard output.
		if (s.size() > 1 && s[0] == '-') {
			std::string name = s, value;
			size_t eq = s.find('=');
			// The = form is for long options: --partition=2 is stored as --partition with the
			// value 2. With -E label=x the = is in the next argument, so that one is taken whole
			// further down.
			if (s.compare(0, 2, "--") == 0 && eq != std::string::npos) {
				name = s.substr(0, eq);
				value = s.substr(eq + 1);
				a.opts.push_back({name, value});
				continue;
			}
			if (std::find(with_value.begin(), with_value.end(), name) != with_value.end()) {
				if (i + 1 >= argc)
					usage();
				a.opts.push_back({name, argv[++i]});
			} else if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
				a.opts.push_back({name, "1"});
			} else if (s == "-h" || s == "--help") {
				// After a command too (`dump --help`): the help names each
				// command's options and the manifest's columns.
				std::cout << usage_text << manifest_legend;
				exit(0);
			} else {
				std::cerr << "zid4-image: unknown option " << s << "\n";
				usage();
			}
		} else {
			a.words.push_back(s);
		}
	}
	return a;
}

// Base 0 makes strtoull read 0x10 as 16 and 010 as 8. errno has to be cleared first, since
// strtoull sets it on overflow but does not reset it on success. Characters left over at `end`
// refuse the whole string, as in 12x.
uint64_t parse_number(const std::string &s)
{
	char *end;
	errno = 0;
	unsigned long long v = strtoull(s.c_str(), &end, 0);
	if (s.empty() || *end || errno)
		throw Fatal("bad number: " + s);
	return v;
}

// The device a command works on: the image file, or with --partition N
// that partition of the disk the file holds.
class Target {
public:
	Target(const std::string &path, bool writable, const Args &a);
	// Gives the slice when the constructor made one, and the whole file otherwise. The reference
	// points into this object, so the Target must outlive what is built on it, such as an Image.
	Device &dev() { return part_ ? static_cast<Device &>(*part_) : file_; }
	void sync() { file_.sync(); }

private:
	// Declared before part_ because the slice is built on it: members are constructed in this
	// order and destroyed in reverse.
	FileDevice file_;
	std::unique_ptr<SliceDevice> part_;
};

Target::Target(const std::string &path, bool writable, const Args &a) : file_(path, writable)
{
	if (!a.has("--partition"))
		return;
	uint64_t n = parse_number(a.get("--partition"));
	GptPartition p;
	// A number too large for the cast is passed as 0 instead of being cut down; 0x100000001 would
	// otherwise turn into 1 and name another partition.
	std::string why = gpt_find(file_, n > 0xFFFFFFFFu ? 0 : (unsigned)n, &p);
	if (!why.empty())
		throw Fatal(path + ": " + why);
	part_ = std::make_unique<SliceDevice>(file_, p.offset(), p.length());
}

// Gathers the MakeOptions, tests the size before the file is created, and then makes the file
// system over the whole file or, with --gpt, inside the partition it has just written.
int cmd_make(int argc, char **argv)
{
	Args a = parse_args(argc, argv, 2, {"-b", "-O", "-d", "-j", "-I", "-U", "-E"}, {"--gpt"});
	if (a.words.size() != 2)
		usage();
	MakeOptions o;
	o.size = parse_size(a.words[1], 1);
	if (a.has("-b"))
		o.block_size = (uint32_t)parse_number(a.get("-b"));
	// -O and -E may be repeated, so they are read from opts in command-line order. The features
	// pile up in one list, where plan lets the later of two that concern the same bit win. Empty
	// pieces are dropped, so a,,b gives a and b.
	for (const auto &opt : a.opts) {
		if (opt.first == "-O") {
			size_t at = 0;
			while (at <= opt.second.size()) {
				size_t c = opt.second.find(',', at);
				std::string f = opt.second.substr(at, c == std::string::npos ? std::string::npos : c - at);
				if (!f.empty())
					o.features.push_back(f);
				if (c == std::string::npos)
					break;
				at = c + 1;
			}
		} else if (opt.first == "-E") {
			parse_extended(opt.second, &o.extended);
		}
	}
	o.source_dir = a.get("-d");
	if (a.has("-j"))
		o.journal_size = parse_size(a.get("-j"), 1ull << 20);
	if (a.has("-I"))
		o.inode_size = (uint32_t)parse_number(a.get("-I"));
	o.uuid = a.get("-U");
	if (o.size < 64 * 1024)
		throw Fatal("the image is too small");
	std::unique_ptr<FileDevice> dev(FileDevice::create(a.words[0], o.size));
	if (!a.has("--gpt")) {
		make_filesystem(*dev, o);
		return 0;
	}
	// The table's GUIDs follow from the file system's UUID when one is
	// given, so that -U makes the same disk twice.
	uint8_t seed[16];
	if (o.uuid.empty()) {
		std::random_device rd;
		for (auto &b : seed)
			b = (uint8_t)rd();
	} else if (!parse_uuid(o.uuid, seed)) {
		throw Fatal("bad uuid: " + o.uuid);
	}
	GptPartition p = gpt_write_single(*dev, seed);
	SliceDevice part(*dev, p.offset(), p.length());
	// Up to here o.size was the size of the disk. It must become the partition's length before
	// make_filesystem plans from it, or the file system would reach past its partition.
	o.size = p.length();
	make_filesystem(part, o);
	dev->sync();
	return 0;
}

int cmd_dump(int argc, char **argv)
{
	Args a = parse_args(argc, argv, 2, {"--partition"}, {"--no-blocks"});
	if (a.words.empty() || a.words.size() > 2)
		usage();
	Target t(a.words[0], false, a);
	Image img(t.dev());
	std::string why = img.open();
	if (!why.empty())
		throw Fatal(a.words[0] + ": " + why);
	// A reader at a terminal is told the columns; a pipe gets the
	// manifest alone, to compare it with another.
	if (isatty(STDOUT_FILENO)) {
		std::istringstream legend(manifest_legend);
		for (std::string line; std::getline(legend, line);)
			std::cout << "# " << line << "\n";
	}
	return dump_manifest(img, a.words.size() > 1 ? a.words[1] : "", !a.has("--no-blocks"), std::cout, std::cerr) ? 0 : 1;
}

// extract_file drives two callbacks: the first gets the mode and opens the output, the second
// writes the pieces. As the output is opened only from the first callback, a failure before that
// call leaves an existing OUT untouched.
int cmd_extract(int argc, char **argv)
{
	Args a = parse_args(argc, argv, 2, {"--partition"}, {});
	if (a.words.size() != 3)
		usage();
	Target t(a.words[0], false, a);
	Image img(t.dev());
	std::string why = img.open();
	if (!why.empty())
		throw Fatal(a.words[0] + ": " + why);
	const std::string &out_path = a.words[2];
	bool to_stdout = out_path == "-";
	std::ofstream file;
	// Starts as standard output and is switched to `file` by the opening callback; the writing
	// callback captures the pointer by reference and so sees the switch.
	std::ostream *out = &std::cout;
	uint16_t mode = 0;
	bool opened = false;
	why = extract_file(
		img, a.words[1],
		[&](uint16_t m) -> std::string {
			mode = m;
			if (to_stdout)
				return "";
			file.open(out_path, std::ios::binary | std::ios::trunc);
			if (!file)
				return out_path + ": cannot write";
			opened = true;
			out = &file;
			return "";
		},
		[&](const uint8_t *p, size_t n) { out->write(reinterpret_cast<const char *>(p), (std::streamsize)n); });
	// Stream errors stick, so one look after the flush covers the writes made through `out`. A
	// look before it would miss bytes still in the buffer.
	out->flush();
	if (why.empty() && !*out)
		why = out_path + ": the write failed";
	// `opened` keeps the clean-up away from standard output and from a file that could not be
	// opened. The mask passes permission bits alone, so a mode of 0104755 is set as 0755.
	if (opened) {
		file.close();
		if (why.empty() && chmod(out_path.c_str(), mode & 0777))
			why = out_path + ": cannot set the mode";
		// Half a file would pass for the whole one.
		if (!why.empty())
			unlink(out_path.c_str());
	}
	if (!why.empty())
		throw Fatal("extract: " + why);
	return 0;
}

// Carries out a single step on the log per run. Each run opens the journal afresh, so between
// begin and commit the state of an open transaction has to be in the log itself.
int cmd_journal(int argc, char **argv)
{
	Args a = parse_args(argc, argv, 2, {"--journal-dev", "--csum", "--time", "--partition"},
			    {"--64bit", "--no-64bit", "--async-commit"});
	if (a.words.size() < 2)
		usage();
	const std::string &op = a.words[1];
	bool writes = op != "list";
	Target t(a.words[0], writes, a);
	Device &dev = t.dev();
	std::unique_ptr<FileDevice> jdev;
	if (a.has("--journal-dev"))
		jdev = std::make_unique<FileDevice>(a.get("--journal-dev"), writes);
	Image img(dev);
	std::string why = img.open();
	if (!why.empty())
		throw Fatal(a.words[0] + ": " + why);
	Journal j;
	why = j.open(img, jdev.get());
	if (!why.empty())
		throw Fatal(a.words[0] + ": journal: " + why);
	if (op == "list") {
		if (a.words.size() != 2)
			usage();
		journal_list(j, std::cout);
		return 0;
	}
	if (op == "begin") {
		if (a.words.size() != 2)
			usage();
		BeginOptions o;
		o.csum = a.get("--csum");
		if (a.has("--64bit"))
			o.bit64 = 1;
		// With both flags given this one comes last and wins. With neither, bit64 keeps its -1.
		if (a.has("--no-64bit"))
			o.bit64 = 0;
		o.async_commit = a.has("--async-commit");
		why = journal_begin(j, o);
	} else if (op == "write") {
		if (a.words.size() != 4)
			usage();
		std::ifstream f(a.words[3], std::ios::binary);
		if (!f)
			throw Fatal(a.words[3] + ": cannot read");
		std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		why = journal_write(j, parse_number(a.words[2]), data);
	} else if (op == "revoke") {
		if (a.words.size() != 3)
			usage();
		why = journal_revoke(j, parse_number(a.words[2]));
	} else if (op == "commit") {
		if (a.words.size() != 2)
			usage();
		uint64_t sec = a.has("--time") ? parse_number(a.get("--time"))
					       : (uint64_t)std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
		why = journal_commit(j, sec, 0);
	} else {
		usage();
	}
	if (!why.empty())
		throw Fatal("journal " + op + ": " + why);
	// Reached only after a step that succeeded. An external journal lives in another file, which a
	// sync of the image would not flush.
	dev.sync();
	if (jdev)
		jdev->sync();
	return 0;
}

// Both devices are wrapped in WriteCount before check_image sees them, so the writes of a replay
// pass through the counters. Without --replay the files are opened read-only.
int cmd_check(int argc, char **argv)
{
	Args a = parse_args(argc, argv, 2, {"--journal-dev", "--usrjquota", "--grpjquota", "--partition"},
			    {"--replay", "-v"});
	if (a.words.size() != 1)
		usage();
	bool replay = a.has("--replay");
	Target t(a.words[0], replay, a);
	WriteCount dev(t.dev());
	std::unique_ptr<FileDevice> jfile;
	std::unique_ptr<WriteCount> jdev;
	if (a.has("--journal-dev")) {
		jfile = std::make_unique<FileDevice>(a.get("--journal-dev"), replay);
		jdev = std::make_unique<WriteCount>(*jfile);
	}
	CheckOptions o;
	o.replay = replay;
	o.journal_device = jdev.get();
	o.verbose = a.has("-v");
	o.quota_files[0] = a.get("--usrjquota");
	o.quota_files[1] = a.get("--grpjquota");
	CheckResult r = check_image(dev, o);
	if (replay) {
		dev.sync();
		if (jdev)
			jdev->sync();
		// An image the replay changed is no longer the one handed over.
		for (const WriteCount *w : {&dev, jdev.get()}) {
			// The second pointer is null when no --journal-dev was given.
			if (!w)
				continue;
			const std::string &name = w == &dev ? a.words[0] : a.get("--journal-dev");
			if (w->bytes)
				std::cerr << "zid4-image: check --replay wrote " << w->bytes << " bytes into " << name
					  << " (" << w->writes << " writes)\n";
			else
				std::cerr << "zid4-image: check --replay wrote nothing into " << name << "\n";
		}
	}
	// The opposite sense to cmd_dump: here true gives exit code 1.
	return print_check(r, std::cout, o.verbose) ? 1 : 0;
}

int cmd_fill(int argc, char **argv)
{
	Args a = parse_args(argc, argv, 2, {"--partition"}, {});
	if (a.words.empty() || a.words.size() > 2)
		usage();
	unsigned long byte = a.words.size() == 2 ? std::stoul(a.words[1], nullptr, 0) : 0xA5;
	if (byte > 0xFF)
		usage();
	Target t(a.words[0], true, a);
	Device &dev = t.dev();
	uint64_t filled = 0;
	std::string why = fill_free_blocks(dev, (uint8_t)byte, &filled);
	// Synced before the result is looked at, so blocks filled ahead of a failure are flushed too.
	dev.sync();
	if (!why.empty()) {
		std::cerr << "zid4-image: " << why << "\n";
		return 1;
	}
	std::cout << filled << " free blocks filled\n";
	return 0;
}

} // namespace

// An unknown command falls through the tests to the last line. usage leaves by exit and is marked
// noreturn, so no return has to follow it.
int main(int argc, char **argv)
{
	if (argc < 2)
		usage();
	std::string cmd = argv[1];
	try {
		if (cmd == "make")
			return cmd_make(argc, argv);
		if (cmd == "dump")
			return cmd_dump(argc, argv);
		if (cmd == "extract")
			return cmd_extract(argc, argv);
		if (cmd == "--features") {
			print_features(std::cout);
			return 0;
		}
		if (cmd == "journal")
			return cmd_journal(argc, argv);
		if (cmd == "check")
			return cmd_check(argc, argv);
		if (cmd == "fill")
			return cmd_fill(argc, argv);
		if (cmd == "-h" || cmd == "--help") {
			std::cout << usage_text << manifest_legend;
			return 0;
		}
	} catch (const Fatal &e) {
		std::cerr << "zid4-image: " << e.what() << "\n";
		return 1;
	}
	usage();
}
