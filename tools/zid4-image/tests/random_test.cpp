// Random trees in random geometries: every image made checks clean and
// dumps exactly the manifest the tree itself gives.
#include <algorithm>

#include "test_util.h"

namespace random_test {

using namespace zid4test;

// Every random choice comes from one generator, so a seed fixes the whole tree and a failing seed
// can be replayed. The order of the draws is part of that: one extra below() call changes
// everything drawn after it. linkable holds plain pointers into the tree, so the tree has to
// outlive its use.
struct Gen {
	std::mt19937 rng;
	// Starts at 1 because a link_key of 0 means the node has no other name.
	uint64_t next_link = 1;
	// One count shared by the whole recursion. Duplicate names and skipped kinds use it up too, so
	// a tree may end with fewer entries.
	uint32_t budget = 1500; // entries per tree
	std::vector<SourceNode *> linkable;

	explicit Gen(uint32_t seed) : rng(seed) {}
	uint32_t below(uint32_t n) { return (uint32_t)(rng() % n); }

	std::string name()
	{
		static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
		// A quarter of the names get 1 to 200 characters, the rest 1 to 12.
		size_t len = 1 + below(below(4) == 0 ? 200 : 12);
		std::string s;
		for (size_t i = 0; i < len; i++)
			s += chars[below(sizeof(chars) - 1)];
		// "." and ".." are reserved directory entries, so they become ".x" and "..x".
		return s == "." || s == ".." ? s + "x" : s;
	}

	void fill_file(SourceNode *n)
	{
		// A third of the files stay below 200 bytes. Of the others a quarter range up to 299999
		// bytes and the rest stay below 9000.
		uint64_t size = below(3) == 0 ? below(200) : below(4) == 0 ? below(300000) : below(9000);
		n->size = size;
		n->data.assign(size, '\0');
		if (size > 8192 && below(2)) {
			// Data runs with holes between; the holes read as zeros.
			for (uint64_t at = 0; at < size;) {
				uint64_t len = std::min<uint64_t>(size - at, 512 + below(6000));
				for (uint64_t i = at; i < at + len; i++)
					n->data[i] = (char)rng();
				n->runs.push_back({at, len});
				// A gap is 4096 to 24095 bytes, so it spans at least one whole aligned block of 1
				// or 2 KiB. A gap that passes the end leaves a hole as the file's tail.
				at += len + 4096 + below(20000);
			}
			if (n->runs.empty())
				n->runs.push_back({size, 0});
		} else {
			for (auto &c : n->data)
				c = (char)(rng() % 7 + 'a');
		}
	}

	void fill_dir(SourceNode *dir, int depth)
	{
		uint32_t count = below(4) == 0 ? 100 + below(500) : below(12);
		for (uint32_t i = 0; i < count && budget; i++) {
			budget--;
			std::string nm = name();
			if (dir->find(nm))
				continue;
			// Of 20 values, 0 to 2 give a directory, up to 11 a file, 12 and 13 a symlink, 14 a
			// device, 15 a FIFO or socket, and the rest a hard link. At depth 4 the values 0 to 2
			// fall through to a file, which ends the recursion.
			uint32_t kind = below(20);
			std::unique_ptr<SourceNode> n;
			if (kind < 3 && depth < 4) {
				n = src_node(nm, S_DIR | (0700 | below(0100)));
				SourceNode *d = dir->add(std::move(n));
				fill_dir(d, depth + 1);
				continue;
			}
			if (kind < 12) {
				n = src_node(nm, S_REG | below(07777));
				fill_file(n.get());
				if (below(6) == 0)
					n->xattrs.push_back({ZID4_XATTR_INDEX_USER, name(), std::string(below(600), 'x')});
			} else if (kind < 14) {
				n = src_node(nm, S_LNK | 0777);
				n->target = std::string(1 + below(below(2) ? 50 : 900), 't');
			} else if (kind < 15) {
				n = src_node(nm, (below(2) ? S_CHR : S_BLK) | 0600);
				// Major and minor are drawn apart, each fitting 8 bits half of the time and
				// otherwise using up to 12 and 20 bits.
				n->rdev_major = below(2) ? below(256) : below(4096);
				n->rdev_minor = below(2) ? below(256) : below(1 << 20);
			} else if (kind < 16) {
				n = src_node(nm, (below(2) ? S_FIFO : S_SOCK) | 0644);
			} else if (!linkable.empty()) {
				// Another name for an earlier file.
				SourceNode *t = linkable[below((uint32_t)linkable.size())];
				if (!t->link_key)
					t->link_key = next_link++;
				// model() prints each name from its own node, so the new name must carry the same
				// metadata and content as the first.
				n = std::make_unique<SourceNode>(SourceNode{});
				n->name = nm;
				n->mode = t->mode;
				n->uid = t->uid;
				n->gid = t->gid;
				n->mtime = t->mtime;
				n->ctime = t->ctime;
				n->atime = t->atime;
				n->link_key = t->link_key;
				n->size = t->size;
				n->data = t->data;
				n->runs = t->runs;
				n->xattrs = t->xattrs;
			} else {
				continue;
			}
			// A hard link keeps the copied owner, since two names of one inode cannot differ.
			// Other nodes get 0 two times out of three.
			n->uid = n->link_key ? n->uid : below(3) ? 0 : below(100000);
			n->gid = n->link_key ? n->gid : below(3) ? 0 : below(100000);
			if (!n->link_key) {
				// The range runs from -100000000 to 1899999999, so some times fall before 1970.
				n->mtime = (int64_t)below(2000000000) - 100000000;
				n->ctime = 1500000000 + below(100000000);
			}
			SourceNode *added = dir->add(std::move(n));
			if ((added->mode & S_FMT) == S_REG && !added->link_key)
				linkable.push_back(added);
		}
	}
};

std::string sha(const std::string &s)
{
	Sha256 h;
	h.update(s.data(), s.size());
	return h.hex();
}

// The manifest the tree gives, in the dump's form without block counts.
void model(const SourceNode &n, const std::string &path, const std::map<uint64_t, uint32_t> &links, bool small_inodes,
	   std::vector<std::pair<std::string, std::string>> *out)
{
	// A 128-byte inode has no room for the extra time bits, so its seconds are held to the signed
	// 32-bit range.
	auto clamp = [&](int64_t t) { return small_inodes ? std::clamp<int64_t>(t, INT32_MIN, INT32_MAX) : t; };
	uint16_t type = n.mode & S_FMT;
	char head[64];
	const char *letter = type == S_REG ? "f" : type == S_DIR ? "d" : type == S_LNK ? "l" : type == S_CHR ? "c"
			   : type == S_BLK ? "b" : type == S_FIFO ? "p" : "s";
	snprintf(head, sizeof(head), "%s %04o %u %u ", letter, n.mode & 07777, n.uid, n.gid);
	std::string line = head;
	if (type == S_DIR) {
		line += "- - - ";
	} else {
		// at() throws for a key that was not counted, so count_links() must have run over the same
		// tree first.
		uint32_t nlink = n.link_key ? links.at(n.link_key) : 1;
		uint64_t size = type == S_LNK ? n.target.size() : n.size;
		line += std::to_string(nlink) + " " + std::to_string(size) + " - ";
	}
	line += std::to_string(clamp(n.mtime)) + " " + std::to_string(clamp(n.ctime)) + " ";
	if (type == S_REG)
		line += sha(n.data);
	else if (type == S_CHR || type == S_BLK)
		line += std::to_string(n.rdev_major) + "," + std::to_string(n.rdev_minor);
	else
		line += "-";
	line += " " + path;
	if (type == S_LNK)
		line += " -> " + n.target;
	out->push_back({path, line});
	for (const auto &c : n.children)
		model(*c, path + "/" + c->name, links, small_inodes, out);
}

void count_links(const SourceNode &n, std::map<uint64_t, uint32_t> *links)
{
	if (n.link_key)
		(*links)[n.link_key]++;
	for (const auto &c : n.children)
		count_links(*c, links);
}

TEST(RandomTrees, CheckCleanAndDumpAsTheTree)
{
	const std::vector<std::vector<std::string>> feature_choices = {
		{}, {"^64bit"}, {"meta_bg"}, {"^metadata_csum", "uninit_bg"}, {"^flex_bg"}, {"inline_data"},
		{"bigalloc"}, {"^extents", "^flex_bg", "^64bit"}, {"^dir_index"}, {"sparse_super2", "largedir"},
		{"^has_journal", "^resize_inode"}, {"casefold"},
	};
	// With 12 feature choices, 24 seeds use each one twice; seeds 6 and 18, for example, take
	// bigalloc.
	for (uint32_t seed = 1; seed <= 24; seed++) {
		SCOPED_TRACE(seed);
		Gen gen(seed);
		auto root = src_node("", S_DIR | 0755);
		gen.fill_dir(root.get(), 0);
		MakeOptions o = options_for(feature_sets()[0]);
		o.features = feature_choices[seed % feature_choices.size()];
		bool bigalloc = std::find(o.features.begin(), o.features.end(), "bigalloc") != o.features.end();
		o.block_size = bigalloc ? 4096 : 1024u << gen.below(3);
		o.inode_size = bigalloc || gen.below(3) ? 256 : 128;
		o.size = 48 << 20;
		// This is a quarter of the bits in one bitmap block, which gives several groups in a small
		// image: 48 MiB with 1 KiB blocks makes 24 groups of 2048 blocks.
		o.extended["blocks_per_group"] = std::to_string(o.block_size * 2);
		if (bigalloc) {
			o.extended.erase("blocks_per_group");
			o.extended["cluster_size"] = "16384";
		}
		o.source = root.get();
		std::unique_ptr<MemDevice> dev;
		try {
			dev = make_image(o);
		} catch (const Fatal &e) {
			ADD_FAILURE() << e.what();
			continue;
		}
		CheckResult r = check(*dev);
		EXPECT_TRUE(r.faults.empty()) << faults_text(r);
		std::map<uint64_t, uint32_t> links;
		count_links(*root, &links);
		std::vector<std::pair<std::string, std::string>> lines;
		model(*root, ".", links, o.inode_size == 128, &lines);
		// model() lists entries in the order they were added, so they are sorted by path before
		// the comparison.
		std::sort(lines.begin(), lines.end());
		std::string want;
		for (const auto &l : lines)
			want += l.second + "\n";
		EXPECT_EQ(dump_of(*dev), want);
	}
}

} // namespace random_test
