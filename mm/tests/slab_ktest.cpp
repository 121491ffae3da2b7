// The image's object allocator: sizes, alignment, reuse and zeroing.
#include <korvu/ktest.h>
#include <korvu/slab.h>
#include <korvu/string.h>

KTEST(slab, kmalloc_sizes_and_reuse)
{
	static const size_t sizes[] = {1, 8, 16, 17, 100, 4096, 5000, 1 << 20};

	for (size_t size : sizes) {
		auto *p = (unsigned char *)kmalloc(size, GFP_KERNEL);

		KTEST_EXPECT(t, p != nullptr);
		if (!p)
			continue;
		KTEST_EXPECT(t, ((unsigned long)p & 7) == 0);
		KTEST_EXPECT(t, ksize(p) >= size);
		memset(p, 0xab, size);
		kfree(p);
		// The freed object comes back for the same size.
		KTEST_EXPECT(t, kmalloc(size, GFP_KERNEL) == p);
		kfree(p);
	}
	KTEST_EXPECT(t, kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
	KTEST_EXPECT(t, kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL) == nullptr);
	kfree(nullptr);
	kfree(ZERO_SIZE_PTR);
}

KTEST(slab, zeroing_and_caches)
{
	auto *p = (unsigned char *)kmalloc(64, GFP_KERNEL);
	memset(p, 0xff, 64);
	kfree(p);
	auto *z = (unsigned char *)kzalloc(64, GFP_KERNEL);
	bool zero = true;
	for (int i = 0; i < 64; i++)
		zero &= z[i] == 0;
	KTEST_EXPECT(t, zero);
	kfree(z);

	struct kmem_cache *c = kmem_cache_create("ktest_cache", 40, 64, 0, nullptr);
	KTEST_EXPECT(t, c != nullptr);
	void *a = kmem_cache_alloc(c, GFP_KERNEL);
	void *b = kmem_cache_alloc(c, GFP_KERNEL);
	KTEST_EXPECT(t, a && b && a != b);
	KTEST_EXPECT(t, ((unsigned long)a & 63) == 0 && ((unsigned long)b & 63) == 0);
	kmem_cache_free(c, a);
	kmem_cache_free(c, b);
	kmem_cache_destroy(c);
}
