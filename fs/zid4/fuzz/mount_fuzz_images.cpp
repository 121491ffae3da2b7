// Small images for the mount fuzzer: a tree of files (holes and runs),
// a directory big enough for a hashed index, short and long symlinks, a
// hard link and special files, at 1 KiB and 4 KiB blocks, with and
// without checksums, and one whose journal holds a committed transaction.
#include <memory>
#include <string>

#include "journal.h"
#include "mkfs.h"
#include "mount_fuzz.h"
#include "reader.h"

using namespace zid4img;

namespace {

std::unique_ptr<SourceNode> entry(const std::string &name, uint16_t mode, const std::string &data = "")
{
	auto n = std::make_unique<SourceNode>();
	n->name = name;
	n->mode = mode;
	n->data = data;
	n->size = data.size();
	n->mtime = n->ctime = n->atime = 1700000000;
	return n;
}

std::unique_ptr<SourceNode> tree()
{
	auto root = entry("", S_DIR | 0755);
	root->add(entry("small", S_REG | 0644, "hello"));
	root->add(entry("medium", S_REG | 0644, std::string(3000, 'm')));
	SourceNode *frag = root->add(entry("frag", S_REG | 0644, std::string(40 * 1024, 'f')));
	for (int i = 0; i < 20; i++)
		frag->runs.push_back({(uint64_t)i * 2048, 1024});
	SourceNode *dir = root->add(entry("dir", S_DIR | 0755));
	for (int i = 0; i < 150; i++)
		dir->add(entry("name_" + std::to_string(i) + "_padding_padding", S_REG | 0600));
	dir->add(entry("long", S_LNK | 0777))->target = std::string(80, 'l');
	root->add(entry("short", S_LNK | 0777))->target = "small";
	root->add(entry("fifo", S_FIFO | 0644));
	SourceNode *dev = root->add(entry("null", S_CHR | 0644));
	dev->rdev_major = 1;
	dev->rdev_minor = 3;
	root->add(entry("hard1", S_REG | 0644, "linked"))->link_key = 7;
	dir->add(entry("hard2", S_REG | 0644, "linked"))->link_key = 7;
	return root;
}

} // namespace

std::vector<Zid4FuzzBase> zid4_fuzz_bases()
{
	static auto src = tree();
	struct Recipe {
		uint64_t size;
		uint32_t bs;
		std::vector<std::string> features;
		bool transaction;
	} recipes[] = {
		{2 << 20, 1024, {"^has_journal"}, false},
		{2 << 20, 1024, {"^has_journal", "^metadata_csum", "uninit_bg", "^64bit"}, false},
		{8 << 20, 4096, {"^has_journal", "bigalloc", "meta_bg"}, false},
		{3 << 20, 1024, {}, true},
	};
	std::vector<Zid4FuzzBase> bases;
	for (const auto &r : recipes) {
		MakeOptions o;
		o.size = r.size;
		o.block_size = r.bs;
		o.features = r.features;
		o.uuid = "6a2b1c9d-0e3f-4a5b-8c7d-1e2f3a4b5c6d";
		o.extended["time"] = "1700000000";
		o.extended["blocks_per_group"] = r.bs == 1024 ? "1024" : "8192";
		o.source = src.get();
		MemDevice dev(r.size);
		make_filesystem(dev, o);
		if (r.transaction) {
			Image img(dev);
			img.open();
			Journal j;
			j.open(img, nullptr);
			BeginOptions b;
			b.csum = "v3";
			journal_begin(j, b);
			journal_write(j, 600, std::vector<uint8_t>(r.bs, 0x5A));
			journal_commit(j, 1700000100, 0);
		}
		bases.push_back({dev.data, r.bs});
	}
	return bases;
}
