// SPDX-License-Identifier: GPL-2.0
/*
 * I/O that tests make as the current task: byte ranges cut into bios of the
 * segments a test asks for, submitted from top level like a file system's
 * or a program's direct I/O, and waited for with a completion. Also the
 * block-device files of processes (open, pread, pwrite, close).
 */
#include "block_internal.h"

#include <cerrno>
#include <cstring>

namespace sim
{
namespace
{

// One segment of the I/O, with its own page allocation of 2^order pages. It can span pages, since
// off + len may exceed a page. free_segs gives the pages back.
struct Seg {
	struct page *page;
	unsigned int order;
	size_t at; /* offset in the caller's buffer */
	unsigned int off, len;
};

// Kernel-style error pointers: the top 4095 addresses stand for negated error numbers, so -19 cast
// to a pointer is an error and null is not.
bool is_err(const void *p)
{
	return reinterpret_cast<unsigned long>(p) >= (unsigned long)-4095;
}

// Smallest order whose 2^order pages hold the bytes. With 4096-byte pages, 4608 bytes need 2
// pages, order 1; 3 pages round up to order 2.
unsigned int order_for(unsigned int bytes)
{
	unsigned int pages = (bytes + KAPI_PAGE_SIZE - 1) / KAPI_PAGE_SIZE;
	unsigned int order = 0;
	while ((1u << order) < pages)
		order++;
	return order;
}

struct Handle {
	block_device *bdev;
	// Kept from the open: file_rw checks access against it, and blk_close hands the same mode to
	// bdev_close.
	unsigned int mode;
};

/* lock guards handles. */
struct Handles {
	std::mutex lock;
	std::map<int, Handle> open;
	// Counts up and is not reset by io_reset, so a closed handle's number does not come to mean
	// another device.
	int next = 1;
};

Handles &handles()
{
	static Handles *h = new Handles;
	return *h;
}

// Copies the entry out, so that the caller does its I/O without holding the lock.
bool handle_of(int h, Handle &out)
{
	Handles &hs = handles();
	std::lock_guard<std::mutex> g(hs.lock);
	auto it = hs.open.find(h);
	if (it == hs.open.end())
		return false;
	out = it->second;
	return true;
}

} // namespace

/* One test I/O: its bios complete into `pending`; the last one completes
 * `done`. status keeps the first failure. */
struct BlockIo {
	kapi_completion done;
	std::atomic<int> pending{0};
	std::atomic<int> status{0};
	std::vector<Seg> segs;
	bool write = false;
	bool fs_write = false;
	// The caller's buffer. A write is copied out of it in build; a read fills it in blk_wait, so
	// it must stay valid until then.
	void *buf = nullptr;
	block_device *bdev = nullptr;
	// Set when blk_start gave up before submitting; no bio will then complete `done`.
	int error = 0;
};

namespace
{

void io_end(struct bio *b)
{
	auto *io = static_cast<BlockIo *>(b->bi_private);
	int st = b->bi_status.load();
	int none = 0;
	if (st)
		io->status.compare_exchange_strong(none, st);
	// The status is recorded and the bio dropped before pending goes down: after the last
	// decrement completes `done`, blk_wait may delete io.
	kapi_bio_put(b);
	if (io->pending.fetch_sub(1) == 1)
		kapi_complete(&io->done);
}

/* Cuts the I/O into bios; empty when the bios would not be whole sectors. */
std::vector<bio *> build(BlockIo *io, unsigned long long offset, size_t len, const IoOpts &o)
{
	// Works in two passes: first pages for each segment (filled now for a write), then bios over
	// them. With a segment of 3072, 8192 bytes become 3072, 3072 and 2048.
	std::vector<bio *> bios;
	unsigned int segment = o.segment ? o.segment : KAPI_PAGE_SIZE;
	for (size_t at = 0; at < len; at += segment) {
		unsigned int n = (unsigned int)std::min<size_t>(segment, len - at);
		unsigned int order = order_for(o.page_offset % KAPI_PAGE_SIZE + n);
		struct page *pg = alloc_sim_pages(order);
		Seg s{pg, order, at, (unsigned int)(o.page_offset % KAPI_PAGE_SIZE), n};
		if (io->write)
			std::memcpy(static_cast<char *>(kapi_page_address(pg)) + s.off,
				    static_cast<const char *>(io->buf) + at, n);
		io->segs.push_back(s);
	}
	size_t i = 0;
	unsigned long long pos = offset;
	while (i < io->segs.size()) {
		size_t left = io->segs.size() - i;
		bio *b = bio_alloc_quiet((unsigned short)std::min<size_t>(left, BIO_MAX_VECS), fs_pool());
		b->bi_bdev = io->bdev;
		b->bi_opf = io->write ? KAPI_REQ_OP_WRITE : KAPI_REQ_OP_READ;
		b->bi_iter.bi_sector = pos >> SECTOR_SHIFT;
		b->bi_end_io = io_end;
		b->bi_private = io;
		while (i < io->segs.size()) {
			const Seg &s = io->segs[i];
			// A bio takes its first segment whatever bio_bytes says, so a segment larger than the
			// limit gets a bio of its own. A bio_bytes of 0 sets no limit.
			if (b->bi_vcnt && o.bio_bytes && b->bi_iter.bi_size + s.len > o.bio_bytes)
				break;
			if (!kapi_bio_add_page(b, s.page, s.len, s.off))
				break;
			i++;
		}
		pos += b->bi_iter.bi_size;
		bios.push_back(b);
		// Segments need not be whole sectors, but each bio must be. Segments of 1000 bytes pass if
		// one bio gathers 4096 bytes, and fail if bio_bytes is 1024, as the first bio ends at
		// 1000. Nothing has been submitted yet, so the bios are simply dropped; the pages stay in
		// segs for blk_wait to free.
		if (b->bi_iter.bi_size % 512) {
			for (bio *x : bios)
				kapi_bio_put(x);
			return {};
		}
	}
	return bios;
}

void free_segs(BlockIo *io)
{
	for (const Seg &s : io->segs)
		kapi_free_pages(s.page, s.order);
	io->segs.clear();
}

} // namespace

// Returns a BlockIo even on failure, with the reason in its error field. The caller must pass it
// to blk_wait exactly once, which frees it.
BlockIo *blk_start(block_device *bdev, bool write, unsigned long long offset, void *buf, size_t len,
		   const IoOpts &o)
{
	auto *io = new BlockIo;
	kapi_init_completion(&io->done);
	io->write = write;
	io->buf = buf;
	io->bdev = bdev;
	if (cur()->bio_list) {
		violation("block: test I/O started inside the submission loop");
		io->error = -KAPI_EINVAL;
		return io;
	}
	if (!bdev || bdev->magic != BDEV_MAGIC || offset % 512 || len % 512 || !len) {
		io->error = -KAPI_EINVAL;
		return io;
	}
	if (write && o.through_fs) {
		// Waits while the file system is frozen; false means none is mounted. The write stays
		// counted until blk_wait, so a task that freezes the device between blk_start and blk_wait
		// would wait for itself.
		if (!sb_start_write(bdev)) {
			io->error = -KAPI_ENODEV;
			return io;
		}
		io->fs_write = true;
	}
	std::vector<bio *> bios = build(io, offset, len, o);
	if (bios.empty()) {
		io->error = -KAPI_EINVAL;
		return io;
	}
	// The full count is set before the first submission, since an early bio may complete while
	// later ones are still being submitted and would otherwise finish the I/O.
	io->pending = (int)bios.size();
	for (bio *b : bios)
		kapi_submit_bio_noacct(b);
	return io;
}

// Does not block or free anything; blk_wait is still needed after it returns true.
bool blk_done(BlockIo *io)
{
	return io->error || io->pending.load() == 0;
}

// Returns 0, a negative error from blk_start, or the positive block status of a failed bio. After
// a failed read the caller's buffer is left untouched.
int blk_wait(BlockIo *io)
{
	int ret = io->error;
	if (!ret && !io->segs.empty()) {
		kapi_wait_for_completion(&io->done);
		ret = io->status.load();
		if (!io->write && !ret)
			for (const Seg &s : io->segs)
				std::memcpy(static_cast<char *>(io->buf) + s.at,
					    static_cast<char *>(kapi_page_address(s.page)) + s.off, s.len);
	}
	// Tests fs_write and not the error, because build can fail after sb_start_write has already
	// counted the write.
	if (io->fs_write)
		sb_end_write(io->bdev);
	free_segs(io);
	delete io;
	return ret;
}

int blk_read(block_device *bdev, unsigned long long offset, void *buf, size_t len, const IoOpts &o)
{
	return blk_wait(blk_start(bdev, false, offset, buf, len, o));
}

// The const_cast holds because an I/O with write set only reads from buf.
int blk_write(block_device *bdev, unsigned long long offset, const void *buf, size_t len, const IoOpts &o)
{
	return blk_wait(blk_start(bdev, true, offset, const_cast<void *>(buf), len, o));
}

// Returns a handle from 1 up, or the negative error that bdev_open put in its pointer.
int blk_open(unsigned int dev, unsigned int mode)
{
	might_sleep("blkdev_open");
	block_device *b = bdev_open(dev, mode);
	if (is_err(b))
		return (int)reinterpret_cast<long>(b);
	Handles &hs = handles();
	std::lock_guard<std::mutex> g(hs.lock);
	int h = hs.next++;
	hs.open[h] = {b, mode};
	return h;
}

int blk_close(int handle)
{
	might_sleep("blkdev_close");
	Handle h;
	{
		Handles &hs = handles();
		std::lock_guard<std::mutex> g(hs.lock);
		auto it = hs.open.find(handle);
		if (it == hs.open.end())
			return -EBADF;
		h = it->second;
		// Erased under the lock before the device is closed, so of two closes of one handle just
		// one reaches bdev_close, which runs outside the lock.
		hs.open.erase(it);
	}
	bdev_close(h.bdev, h.mode);
	return 0;
}

namespace
{

long file_rw(int handle, unsigned long long offset, void *buf, size_t len, const IoOpts &o, bool write)
{
	Handle h;
	if (!handle_of(handle, h))
		return -EBADF;
	if (!(h.mode & (write ? 2u : KAPI_FMODE_READ)))
		return -EBADF;
	if (offset % 512 || len % 512)
		return -KAPI_EINVAL;
	unsigned long long size = (unsigned long long)h.bdev->i_size.load();
	// Reads and writes at or past the end both transfer nothing and return 0.
	if (offset >= size || !len)
		return 0;
	// Clips at the end of the device: with a size of 8192, 4096 bytes at offset 7168 become 1024,
	// and that count is returned.
	len = (size_t)std::min<unsigned long long>(len, size - offset);
	IoOpts raw = o;
	// I/O through a handle goes to the raw device, so its writes are not held back by a freeze.
	raw.through_fs = false;
	int st = blk_wait(blk_start(h.bdev, write, offset, buf, len, raw));
	return st ? -KAPI_EIO : (long)len;
}

} // namespace

long blk_pread(int handle, unsigned long long offset, void *buf, size_t len, const IoOpts &o)
{
	return file_rw(handle, offset, buf, len, o, false);
}

long blk_pwrite(int handle, unsigned long long offset, const void *buf, size_t len, const IoOpts &o)
{
	return file_rw(handle, offset, const_cast<void *>(buf), len, o, true);
}

// Forgets the handles without calling bdev_close for them.
void io_reset()
{
	Handles &hs = handles();
	std::lock_guard<std::mutex> g(hs.lock);
	hs.open.clear();
}

} // namespace sim
