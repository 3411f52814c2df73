// SPDX-License-Identifier: GPL-2.0
/*
 * The simulation's own disks: bio-based ones, whose table's submit_bio is
 * simdisk_submit_bio, and blk-mq ones, whose table has none, so that their
 * requests reach blk_mq_submit_bio. Both move data between the disk's
 * contents (memory, the written pages of a sparse disk, or a host file)
 * and the bio's pages, and complete the bio later on the interrupt thread,
 * never on the submitter's stack. Reads take the contents as they are when
 * the completion is delivered, so a write that overtakes a read in flight
 * shows in what the read returns.
 */
#include "block_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace sim
{
namespace
{

/* A sparse disk's unit of storage: only pages written hold memory. */
constexpr size_t STORE_PAGE = 4096;

/* A disk's contents: memory, a sparse map of written pages, or a host
 * file. lock guards mem, pages and the file position-free I/O. */
struct Store {
	// Not recursive: read, write and the sparse branch of zero take it themselves, so none of them
	// may be called with it held.
	std::mutex lock;
	std::vector<unsigned char> mem;
	bool sparse = false;
	std::unordered_map<unsigned long long, std::unique_ptr<unsigned char[]>> pages;
	// For a disk that is not sparse, a value of 0 or more selects the host file and -1 selects
	// mem.
	int fd = -1;
	// The capacity. read, write and zero do not check against it; their callers must do so first,
	// as disk_entry and the disk_store functions do.
	unsigned long long bytes = 0;

	// Runs when the last shared_ptr goes, so a completion still on its way keeps the file open
	// after its disk is freed.
	~Store()
	{
		if (fd >= 0)
			::close(fd);
	}
	/* fn(page number, offset in the page, offset in the I/O, length) for
	 * each page that [off, off + n) touches. */
	template <class Fn> static void by_page(unsigned long long off, size_t n, Fn fn)
	{
		// For offset 4000 and 5000 bytes, fn gets page 0 (96 bytes at 4000), page 1 (4096 bytes at
		// 0) and page 2 (808 bytes at 0), with done at 0, 96 and 4192.
		for (size_t done = 0; done < n;) {
			size_t in = (size_t)((off + done) % STORE_PAGE);
			size_t len = std::min(n - done, STORE_PAGE - in);
			fn((off + done) / STORE_PAGE, in, done, len);
			done += len;
		}
	}
	void read(unsigned long long off, void *dst, size_t n)
	{
		std::lock_guard<std::mutex> g(lock);
		auto *out = static_cast<unsigned char *>(dst);
		if (sparse) {
			by_page(off, n, [&](unsigned long long nr, size_t in, size_t done, size_t len) {
				auto it = pages.find(nr);
				// A page that was never written has no entry and reads as zeros.
				if (it != pages.end())
					std::memcpy(out + done, it->second.get() + in, len);
				else
					std::memset(out + done, 0, len);
			});
			return;
		}
		if (fd < 0) {
			std::memcpy(dst, mem.data() + off, n);
			return;
		}
		size_t done = 0;
		while (done < n) {
			ssize_t r =
				::pread(fd, static_cast<char *>(dst) + done, n - done, (off_t)(off + done));
			// At the end of the file or on an error the rest of the buffer is zeroed, so the
			// caller never sees stale bytes.
			if (r <= 0) {
				std::memset(static_cast<char *>(dst) + done, 0, n - done);
				return;
			}
			done += (size_t)r;
		}
	}
	void write(unsigned long long off, const void *src, size_t n)
	{
		std::lock_guard<std::mutex> g(lock);
		const auto *in_bytes = static_cast<const unsigned char *>(src);
		if (sparse) {
			by_page(off, n, [&](unsigned long long nr, size_t in, size_t done, size_t len) {
				// The lookup inserts an empty pointer on the first write to a page; the memory is
				// allocated just below, zeroed so that the bytes around a partial write read as
				// zeros.
				auto &pg = pages[nr];
				if (!pg)
					pg.reset(new unsigned char[STORE_PAGE]()); /* zero-filled */
				std::memcpy(pg.get() + in, in_bytes + done, len);
			});
			return;
		}
		if (fd < 0) {
			std::memcpy(mem.data() + off, src, n);
			return;
		}
		size_t done = 0;
		while (done < n) {
			ssize_t r = ::pwrite(fd, static_cast<const char *>(src) + done, n - done,
					     (off_t)(off + done));
			if (r <= 0)
				return;
			done += (size_t)r;
		}
	}
	void zero(unsigned long long off, size_t n)
	{
		// Takes the lock in this branch alone, since the other goes through write, which locks for
		// itself. Zeroing 6144 bytes from 0 drops page 0 and clears the first 2048 bytes of page
		// 1.
		if (sparse) {
			/* Pages zeroed whole hold nothing any more. */
			std::lock_guard<std::mutex> g(lock);
			by_page(off, n, [&](unsigned long long nr, size_t in, size_t, size_t len) {
				auto it = pages.find(nr);
				if (it != pages.end() && len == STORE_PAGE)
					pages.erase(it);
				else if (it != pages.end())
					std::memset(it->second.get() + in, 0, len);
			});
			return;
		}
		std::vector<unsigned char> z(n, 0);
		write(off, z.data(), n);
	}
};

// An armed failure for the sectors from first up to, but not including, first + count.
struct Fail {
	unsigned long long first, count;
	bool reads, writes;
};

/* A completion on its way: what the bio covered when it reached the disk. */
struct Pending {
	bio *b;
	kapi_blk_status_t status;
	bool read;
	bool mq;
	// A copy, so the read lands where the bio pointed on arrival, whatever happens to the bio's
	// own iterator later.
	kapi_bvec_iter iter;
	// Shared, so the contents outlive the SimDisk if it is freed first. Null for a bio that
	// disk_entry refused, which complete allows since it has a failed status.
	std::shared_ptr<Store> store;
};

/* Walks the bytes of iter in single-page pieces: fn(address, offset into
 * the I/O, length). */
template <class Fn> void for_each_piece(bio *b, kapi_bvec_iter it, Fn fn)
{
	// The iterator is passed by value, so the bio's own does not move. It may start inside a
	// vector. bi_sector is not advanced: callers add the offset given to fn to the starting byte.
	size_t done = 0;
	while (it.bi_size) {
		const kapi_bio_vec &bv = b->bi_io_vec[it.bi_idx];
		unsigned int off = bv.bv_offset + it.bi_bvec_done;
		unsigned int len = std::min(bv.bv_len - it.bi_bvec_done, it.bi_size);
		// A vector may cover several pages. With 4096-byte pages, one at offset 512 of 6144 bytes
		// gives 3584 bytes from the first page and 2560 from the second.
		struct page *pg = kapi_nth_page(bv.bv_page, off / KAPI_PAGE_SIZE);
		if (!pg)
			return;
		unsigned int in_page = off % KAPI_PAGE_SIZE;
		len = std::min(len, (unsigned int)(KAPI_PAGE_SIZE - in_page));
		fn(static_cast<unsigned char *>(kapi_page_address(pg)) + in_page, done, len);
		done += len;
		it.bi_size -= len;
		it.bi_bvec_done += len;
		if (it.bi_bvec_done == bv.bv_len) {
			it.bi_idx++;
			it.bi_bvec_done = 0;
		}
	}
}

// Runs in simulated interrupt context. The data must be in the pages before kapi_bio_endio, after
// which the bio may be gone.
void complete(const Pending &p)
{
	bio *b = p.b;
	if (p.read && !p.status) {
		unsigned long long base = p.iter.bi_sector << SECTOR_SHIFT;
		for_each_piece(b, p.iter, [&](unsigned char *mem, size_t at, unsigned int len) {
			p.store->read(base + at, mem, len);
		});
	}
	// Stored on failure only, so that a success does not wipe out an error already recorded in the
	// bio.
	if (p.status)
		b->bi_status.store(p.status);
	if (p.mq)
		bio_advance_all(b);
	kapi_bio_endio(b);
}

} // namespace

/* lock guards everything but store and mq, which are fixed. */
struct SimDisk {
	std::shared_ptr<Store> store;
	bool mq = false;
	std::mutex lock;
	// While set, finished requests queue in held, oldest first, instead of going to the interrupt
	// thread.
	bool hold = false;
	std::deque<Pending> held;
	std::vector<Fail> fails;
	std::vector<DiskIo> log;
	// Counts requests of both kinds of disk; the blk-mq entry returns it as the cookie.
	unsigned int tag = 0;
};

namespace
{

// A write changes the store here, at submission, while a read copies from it in complete. Holding
// completions therefore delays the news of a write, not its effect: a read held at the same time
// returns the new data.
kapi_blk_qc_t disk_entry(bio *b, bool via_mq)
{
	gendisk *d = b->bi_bdev->bd_disk;
	SimDisk *s = d->sim;
	const char *entry = via_mq ? "blk_mq_submit_bio" : "simdisk_submit_bio";
	if (!s || (via_mq && !s->mq)) {
		violation(std::string("block: ") + entry + " for a request of disk " + d->disk_name +
			  (s ? ", which is bio-based" : ", which is not a simulated disk"));
		// A refused bio is still completed, with an error, so that its submitter does not wait for
		// ever.
		Pending p{b, KAPI_BLK_STS_IOERR, false, false, b->bi_iter, nullptr};
		run_in_irq_async([p] { complete(p); });
		return KAPI_BLK_QC_T_NONE;
	}
	unsigned int op = b->bi_opf & REQ_OP_MASK;
	unsigned long long sector = b->bi_iter.bi_sector;
	unsigned int bytes = b->bi_iter.bi_size;
	unsigned long long nsect = bytes >> SECTOR_SHIFT;
	// Discards and write-zeroes count as writes, both for armed failures and for the store.
	bool writes = op == KAPI_REQ_OP_WRITE || op == KAPI_REQ_OP_DISCARD || op == KAPI_REQ_OP_WRITE_ZEROES;
	kapi_blk_status_t status = KAPI_BLK_STS_OK;
	// Must come before any access to the store, which does not check ranges itself.
	if ((sector << SECTOR_SHIFT) + bytes > s->store->bytes)
		status = KAPI_BLK_STS_IOERR;
	if (!writes && op != KAPI_REQ_OP_READ && op != KAPI_REQ_OP_FLUSH)
		status = KAPI_BLK_STS_IOERR;
	kapi_blk_qc_t cookie;
	{
		std::lock_guard<std::mutex> g(s->lock);
		// Two half-open ranges overlap when each starts before the other ends. A failure at sector
		// 8 for 8 sectors hits a 2-sector request at 15 but not one at 16. An empty request counts
		// as one sector, and a flush is exempt.
		for (const Fail &f : s->fails)
			if ((writes ? f.writes : f.reads) && op != KAPI_REQ_OP_FLUSH &&
			    sector < f.first + f.count && f.first < sector + std::max(nsect, 1ULL))
				status = KAPI_BLK_STS_IOERR;
		// Logged whatever the status, so failed requests appear too.
		s->log.push_back({op, sector, bytes, via_mq, cur()->pid});
		cookie = s->tag++;
	}
	// Done without s->lock, which is dropped here and taken again below; the store has its own
	// lock. A failed request leaves the contents unchanged.
	if (!status && op == KAPI_REQ_OP_WRITE) {
		unsigned long long base = sector << SECTOR_SHIFT;
		for_each_piece(b, b->bi_iter, [&](unsigned char *mem, size_t at, unsigned int len) {
			s->store->write(base + at, mem, len);
		});
	} else if (!status && writes) {
		s->store->zero(sector << SECTOR_SHIFT, bytes);
	}
	Pending p{b, status, op == KAPI_REQ_OP_READ, via_mq, b->bi_iter, s->store};
	{
		std::lock_guard<std::mutex> g(s->lock);
		// Tested under the same lock that hold_completions sets it with, so a request is either
		// queued before the flag clears or sent on its way.
		if (s->hold) {
			s->held.push_back(std::move(p));
			return via_mq ? cookie : KAPI_BLK_QC_T_NONE;
		}
	}
	// The bio may complete and be freed from here on, so the return value uses locals alone.
	run_in_irq_async([p = std::move(p)] { complete(p); });
	return via_mq ? cookie : KAPI_BLK_QC_T_NONE;
}

int simdisk_open(struct block_device *, unsigned int)
{
	return 0;
}

void simdisk_release(struct gendisk *, unsigned int) {}

int simdisk_ioctl(struct block_device *, unsigned int, unsigned int, unsigned long)
{
	return -25; /* -ENOTTY */
}

unsigned int simdisk_check_events(struct gendisk *, unsigned int)
{
	return 0;
}

int simdisk_getgeo(struct block_device *, void *)
{
	return 0;
}

/* The drivers' tables, shared by their disks as a driver's are. */
const kapi_bdops *driver_table(bool mq)
{
	// Table 0 is for bio-based disks and table 1 for blk-mq ones, which differ in the null
	// submit_bio. The static initialiser fills both once, even if several threads come first, by
	// building a SimBdops in each kapi_bdops storage. owner stays 0.
	static kapi_bdops tables[2];
	static bool once = [] {
		for (int i = 0; i < 2; i++) {
			auto *o = new (&tables[i]) SimBdops{};
			o->submit_bio = i ? nullptr : simdisk_submit_bio;
			o->open = simdisk_open;
			o->release = simdisk_release;
			o->ioctl = simdisk_ioctl;
			o->compat_ioctl = simdisk_ioctl;
			o->check_events = simdisk_check_events;
			o->getgeo = simdisk_getgeo;
		}
		return true;
	}();
	(void)once;
	return &tables[mq ? 1 : 0];
}

// Guards the test controls: reports a wrong disk and returns null, on which the callers do
// nothing. It reads d->magic, so d must be null or point to readable memory.
SimDisk *sim_of(gendisk *d, const char *fn)
{
	if (d && d->magic == DISK_MAGIC && d->sim)
		return d->sim;
	violation(std::string("block: ") + fn + " of something that is not a simulated disk");
	return nullptr;
}

} // namespace

// Bios still in held would be dropped without completing, which is why remove_disk releases them
// first.
void simdisk_free(SimDisk *s)
{
	delete s;
}

// The two functions have internal linkage, so their addresses have to be handed out from here.
void simdisk_symbols(void (*add)(const char *, unsigned long))
{
	add("simdisk_open", reinterpret_cast<unsigned long>(simdisk_open));
	add("simdisk_release", reinterpret_cast<unsigned long>(simdisk_release));
}

/* ---- test controls ---- */

gendisk *create_disk(const DiskSpec &disk_spec)
{
	// Built before the disk, so that a failure to open the file has no disk to undo; dropping the
	// store closes the descriptor.
	auto store = std::make_shared<Store>();
	store->bytes = disk_spec.sectors << SECTOR_SHIFT;
	if (disk_spec.sparse) {
		store->sparse = true;
	} else if (disk_spec.backing_file.empty()) {
		store->mem.assign(store->bytes, 0);
	} else {
		store->fd = ::open(disk_spec.backing_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
		struct stat st {
		};
		// A missing file is created and a shorter one extended to the disk's size; a longer one
		// keeps its length, with the excess out of the disk's reach.
		if (store->fd < 0 || ::fstat(store->fd, &st) ||
		    ((unsigned long long)st.st_size < store->bytes &&
		     ::ftruncate(store->fd, (off_t)store->bytes))) {
			violation("block: create_disk cannot use " + disk_spec.backing_file + ": " +
				  std::strerror(errno));
			return nullptr;
		}
	}
	gendisk *d = disk_new(false);
	d->major = (int)disk_spec.major;
	d->first_minor = (int)disk_spec.first_minor;
	d->minors = (int)disk_spec.minors;
	// Cuts a name longer than 31 characters.
	std::snprintf(d->disk_name, sizeof(d->disk_name), "%s", disk_spec.name.c_str());
	d->fops.store(driver_table(disk_spec.blk_mq));
	d->queue->physical_block_size = disk_spec.physical_block_size;
	auto *s = new SimDisk;
	s->store = std::move(store);
	s->mq = disk_spec.blk_mq;
	d->sim = s;
	d->part0->i_size = (long long)(disk_spec.sectors << SECTOR_SHIFT);
	// Comes last, since it makes the disk openable: the table, size and sim must be in place by
	// then. On failure disk_put drops the allocation's reference.
	if (disk_publish(d)) {
		violation("block: create_disk of " + disk_spec.name + ": device number taken");
		disk_put(d);
		return nullptr;
	}
	return d;
}

block_device *add_partition(gendisk *disk, unsigned int partno, unsigned long long start_sect,
			    unsigned long long sectors)
{
	if (!sim_of(disk, "add_partition"))
		return nullptr;
	// Number 0 is the whole disk, so with 16 minors the valid partitions are 1 to 15.
	if (partno == 0 || (int)partno >= disk->minors ||
	    start_sect + sectors > disk->sim->store->bytes >> 9) {
		violation("block: add_partition " + std::to_string(partno) + " does not fit disk " +
			  disk->disk_name);
		return nullptr;
	}
	block_device *b = bdev_new(disk, partno, start_sect, (long long)(sectors << SECTOR_SHIFT));
	// With a first minor of 16, partition 2 gets minor 18.
	b->bd_dev = mkdev((unsigned int)disk->major, (unsigned int)disk->first_minor + partno);
	if (disk->parts.size() <= partno)
		disk->parts.resize(partno + 1, nullptr);
	// The slot is tested first, so a duplicate is not published. Until both tests pass nothing
	// else points to b, and it can be deleted directly.
	if (disk->parts[partno] || bdev_publish(b)) {
		violation("block: add_partition " + std::to_string(partno) + " of " + disk->disk_name +
			  " exists");
		delete b;
		return nullptr;
	}
	disk->parts[partno] = b;
	return b;
}

void remove_disk(gendisk *disk)
{
	if (!sim_of(disk, "remove_disk"))
		return;
	// Held bios complete first, since their submitters may be waiting and nothing would release
	// them once the disk is gone. disk_kill then shuts out new requests before the reference is
	// dropped; a device still open keeps the disk allocated.
	release_completions(disk);
	disk_kill(disk);
	disk_put(disk);
}

// Goes straight to the store: no bio, no log entry, and armed failures do not apply.
void disk_store_write(gendisk *disk, unsigned long long offset, const void *buf, size_t len)
{
	if (SimDisk *s = sim_of(disk, "disk_store_write")) {
		if (offset + len <= s->store->bytes)
			s->store->write(offset, buf, len);
		else
			violation("block: disk_store_write beyond the end of " +
				  std::string(disk->disk_name));
	}
}

void disk_store_read(gendisk *disk, unsigned long long offset, void *buf, size_t len)
{
	if (SimDisk *s = sim_of(disk, "disk_store_read")) {
		if (offset + len <= s->store->bytes)
			s->store->read(offset, buf, len);
		else
			violation("block: disk_store_read beyond the end of " + std::string(disk->disk_name));
	}
}

std::vector<unsigned char> disk_store_bytes(gendisk *disk, unsigned long long offset, size_t len)
{
	// Starts as zeros and stays so if disk_store_read refuses the range.
	std::vector<unsigned char> v(len);
	disk_store_read(disk, offset, v.data(), len);
	return v;
}

void fail_disk_io(gendisk *disk, unsigned long long first_sector, unsigned long long sectors, bool reads,
		  bool writes)
{
	if (SimDisk *s = sim_of(disk, "fail_disk_io")) {
		std::lock_guard<std::mutex> g(s->lock);
		// Failures add up until cleared. They are matched when a request arrives, so one already
		// held keeps its status.
		s->fails.push_back({first_sector, sectors, reads, writes});
	}
}

void clear_disk_io_faults(gendisk *disk)
{
	if (SimDisk *s = sim_of(disk, "clear_disk_io_faults")) {
		std::lock_guard<std::mutex> g(s->lock);
		s->fails.clear();
	}
}

void hold_completions(gendisk *disk, bool hold)
{
	if (SimDisk *s = sim_of(disk, "hold_completions")) {
		{
			std::lock_guard<std::mutex> g(s->lock);
			// Cleared before the release below: in the other order, a request arriving after the
			// drain would queue and stay held. The lock is dropped first because
			// release_completion takes it.
			s->hold = hold;
		}
		if (!hold)
			release_completions(disk);
	}
}

size_t held_completions(gendisk *disk)
{
	SimDisk *s = sim_of(disk, "held_completions");
	if (!s)
		return 0;
	std::lock_guard<std::mutex> g(s->lock);
	return s->held.size();
}

// Delivers the oldest held completion; false when there is none.
bool release_completion(gendisk *disk)
{
	SimDisk *s = sim_of(disk, "release_completion");
	if (!s)
		return false;
	Pending p;
	{
		std::lock_guard<std::mutex> g(s->lock);
		if (s->held.empty())
			return false;
		p = std::move(s->held.front());
		s->held.pop_front();
	}
	// Outside the lock, since the bio's end function may submit to this disk again and disk_entry
	// takes it. The lambda refers to the local p, so run_in_irq has to finish before this returns.
	run_in_irq([&p] { complete(p); });
	return true;
}

size_t release_completions(gendisk *disk)
{
	size_t n = 0;
	// Also delivers, and counts, requests that are queued while the loop runs, such as those
	// submitted by a completion.
	while (release_completion(disk))
		n++;
	return n;
}

std::vector<DiskIo> disk_io_log(gendisk *disk)
{
	SimDisk *s = sim_of(disk, "disk_io_log");
	if (!s)
		return {};
	std::lock_guard<std::mutex> g(s->lock);
	// A copy taken under the lock, so later requests do not change what the caller holds.
	return s->log;
}

void clear_disk_io_log(gendisk *disk)
{
	if (SimDisk *s = sim_of(disk, "clear_disk_io_log")) {
		std::lock_guard<std::mutex> g(s->lock);
		s->log.clear();
	}
}

} // namespace sim

using namespace sim;

extern "C" {

/* The kernel's blk-mq entry: here the disk's own I/O. Its cookie is the
 * request's tag. */
kapi_blk_qc_t blk_mq_submit_bio(struct bio *bio)
{
	return disk_entry(bio, true);
}

kapi_blk_qc_t simdisk_submit_bio(struct bio *bio)
{
	return disk_entry(bio, false);
}

} /* extern "C" */
