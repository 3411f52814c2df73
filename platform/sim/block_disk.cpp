// SPDX-License-Identifier: GPL-2.0
/*
 * Block devices and disks: the table of device numbers, block majors, the
 * life of a disk (allocated, set up, added, deleted, its queue cleaned up,
 * released with its last reference), opens and puts with the disk's
 * open_mutex as 5.15 takes it, the operations tables, queue limits and the
 * accessors of kapi.h.
 */
#include "block_internal.h"

#include <cstdio>
#include <cstring>

namespace sim
{
namespace
{

// Exclusive upper bound for an explicit major: kapi_register_blkdev accepts 511 and refuses 512
// with -KAPI_EINVAL.
constexpr unsigned int BLKDEV_MAJOR_MAX = 512;
constexpr unsigned int DYNAMIC_MAJOR_TOP = 254;

// One registered block major. module_owned records whether a module instance was current at
// registration; block_module_gone reports and erases just those entries, so the simulator's own
// majors survive a module's exit.
struct Major {
	unsigned int major;
	std::string name;
	bool module_owned;
};

/*
 * lock guards devs, majors and disks, and the test controls kept on
 * devices. Disks of earlier generations stay allocated in `old` (their
 * memory may still be named by a stray pointer) but are dead.
 */
struct Registry {
	std::mutex lock;
	// Published devices by number, whole disks and partitions alike. The map owns nothing and
	// holds no disk reference; disk_kill must take a disk's entries out before the disk is freed.
	std::map<kapi_dev_t, block_device *> devs;
	std::vector<Major> majors;
	std::vector<gendisk *> disks;
	std::vector<gendisk *> old;
	// Raised by disk_reset and copied into each new disk, so disk_put can tell a disk of an
	// earlier generation from a current one.
	std::atomic<uint32_t> gen{1};
	// Disks made for modules and not yet released, in this generation; disks created with
	// module_disk false are left out of the leak count.
	std::atomic<long> module_disks{0};
};

Registry &reg()
{
	// Allocated once and not deleted, so the registry stays usable while static objects are being
	// destroyed at process exit.
	static Registry *r = new Registry;
	return *r;
}

/* The kernel's blk_set_default_limits. */
void default_limits(request_queue *q)
{
	q->limits[KAPI_QL_MAX_SEGMENT_SIZE] = 65536;
	q->limits[KAPI_QL_MAX_HW_SECTORS] = 255;
	q->limits[KAPI_QL_MAX_DEV_SECTORS] = 0;
	q->limits[KAPI_QL_MAX_SECTORS] = 255;
	q->limits[KAPI_QL_MAX_INTEGRITY_SEGMENTS] = 0;
	q->limits[KAPI_QL_MAX_SEGMENTS] = 128;
	q->limits[KAPI_QL_VIRT_BOUNDARY] = 0;
	q->limits[KAPI_QL_DMA_ALIGNMENT] = 511;
	q->limits[KAPI_QL_BOUNCE] = 0;
	q->limits[KAPI_QL_SEGMENT_BOUNDARY] = 0xffffffffUL;
}

void free_disk(gendisk *d)
{
	// Slots may be null. part0 is not among them and is freed separately below; each magic is
	// overwritten before its memory goes.
	for (block_device *b : d->parts)
		if (b) {
			b->magic = BLK_FREED_MAGIC;
			delete b;
		}
	d->part0->magic = BLK_FREED_MAGIC;
	delete d->part0;
	d->queue->magic = BLK_FREED_MAGIC;
	delete d->queue;
	if (d->sim)
		simdisk_free(d->sim);
	d->magic = BLK_FREED_MAGIC;
	delete d;
}

/* Under the disk's open_mutex. */
int open_whole(block_device *whole, unsigned int mode)
{
	gendisk *d = whole->bd_disk;
	// The table is loaded once, so the test and the call use the same one even if
	// kapi_disk_set_fops swaps it in between.
	const kapi_bdops *ops = d->fops.load();
	if (ops && sim_ops(ops)->open) {
		// The driver's open runs before any count rises, so its failure leaves nothing to undo
		// here.
		int ret = sim_ops(ops)->open(whole, mode);
		if (ret)
			return ret;
	}
	whole->bd_openers++;
	whole->openers_seen.fetch_add(1);
	return 0;
}

/* Under the disk's open_mutex. */
void put_whole(block_device *whole, unsigned int mode)
{
	gendisk *d = whole->bd_disk;
	// Release runs for each put that gets here, not just the last, matching one open call per
	// open_whole. openers_seen is not lowered with bd_openers.
	whole->bd_openers--;
	const kapi_bdops *ops = d->fops.load();
	if (ops && sim_ops(ops)->release)
		sim_ops(ops)->release(d, mode);
}

bool disk_ok(gendisk *d, const char *fn)
{
	if (d && d->magic == DISK_MAGIC)
		return true;
	violation(std::string("block: ") + fn + " of something that is not a live disk");
	return false;
}

} // namespace

// Hands the registry's lock to callers outside this namespace, for instance those of
// lookup_bdev_nolock.
std::mutex &block_lock()
{
	return reg().lock;
}

// The device is neither published nor counted as a reference on the disk. Once stored in the
// disk's part0 or parts, it belongs to the disk and is deleted by free_disk.
block_device *bdev_new(gendisk *d, unsigned int partno, kapi_sector_t start, long long bytes)
{
	auto *b = new block_device{};
	b->magic = BDEV_MAGIC;
	b->bd_partno = partno;
	b->bd_start_sect = start;
	b->bd_disk = d;
	b->i_size = bytes;
	kapi_mutex_init(&b->bd_fsfreeze_mutex, "&bdev->bd_fsfreeze_mutex");
	return b;
}

// The one initial reference is the caller's, to be dropped with disk_put. The disk starts with an
// empty part0 and cannot be looked up by number until disk_publish.
gendisk *disk_new(bool module_disk)
{
	Registry &r = reg();
	auto *d = new gendisk{};
	d->magic = DISK_MAGIC;
	d->gen = r.gen.load();
	d->module_disk = module_disk;
	d->refs = 1;
	kapi_mutex_init(&d->open_mutex, "&disk->open_mutex");
	auto *q = new request_queue{};
	q->magic = QUEUE_MAGIC;
	q->disk = d;
	q->physical_block_size = 512;
	default_limits(q);
	kapi_init_waitqueue_head(&q->drain_wq, "&q->mq_freeze_wq");
	d->queue = q;
	d->part0 = bdev_new(d, 0, 0, 0);
	{
		std::lock_guard<std::mutex> g(r.lock);
		r.disks.push_back(d);
	}
	if (module_disk)
		r.module_disks.fetch_add(1);
	return d;
}

void disk_get(gendisk *d)
{
	d->refs.fetch_add(1);
}

void disk_put(gendisk *d)
{
	if (d->refs.fetch_sub(1) != 1)
		return;
	Registry &r = reg();
	{
		// The generation is compared under the lock because disk_reset moves disks to `old` and
		// raises it under the same lock. Returning early also keeps a stale put from lowering
		// module_disks, which the reset has set to 0.
		std::lock_guard<std::mutex> g(r.lock);
		if (d->gen != r.gen.load())
			return; /* dropped by a reset; stays in `old` */
		std::erase(r.disks, d);
	}
	if (d->added.load() && !d->deleted.load())
		violation(std::string("block: disk ") + d->disk_name + " released while still added");
	// A module must have marked its queue dying before the last reference goes, since free_disk
	// deletes the queue together with the disk.
	if (d->module_disk) {
		if (!d->queue->dying.load())
			violation(std::string("block: disk ") + d->disk_name +
				  " released without blk_cleanup_queue of its queue");
		r.module_disks.fetch_sub(1);
	}
	free_disk(d);
}

int bdev_publish(block_device *b)
{
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	// A number already in use is refused and the earlier device keeps its entry.
	if (r.devs.count(b->bd_dev))
		return -KAPI_EBUSY;
	r.devs[b->bd_dev] = b;
	return 0;
}

int disk_publish(gendisk *d)
{
	// The device number comes from the major and first minor, so kapi_disk_setup has to come
	// first. `added` is set just on success; a disk refused with -KAPI_EBUSY can be put without
	// being deleted.
	d->part0->bd_dev = mkdev(d->major, d->first_minor);
	int ret = bdev_publish(d->part0);
	if (!ret)
		d->added = true;
	return ret;
}

void disk_kill(gendisk *d)
{
	// Lock order is open_mutex outside, registry lock inside. bdev_open drops the registry lock
	// before taking open_mutex, and must keep doing so to avoid a deadlock.
	kapi_mutex_lock(&d->open_mutex);
	{
		Registry &r = reg();
		std::lock_guard<std::mutex> g(r.lock);
		// Matching on the disk removes part0 and its partitions in one pass; erase returns the
		// next valid iterator.
		for (auto it = r.devs.begin(); it != r.devs.end();)
			if (it->second->bd_disk == d)
				it = r.devs.erase(it);
			else
				++it;
	}
	// Set under open_mutex for the sake of an opener that found the device before it left the map:
	// it either finishes its open first or sees the flag and fails with -SIM_ENXIO.
	d->deleted = true;
	kapi_mutex_unlock(&d->open_mutex);
	d->part0->i_size = 0;
	/* Entries in progress finish before the disk counts as gone. */
	request_queue *q = d->queue;
	// `deleted` must be set before this wait, because queue_exit wakes the waiter just when the
	// disk is deleted or the queue dying.
	wait_on(&q->drain_wq, [q] { return q->active.load() == 0; });
	// The count can be seen as 0 while the last queue_exit is still waking the wait queue under
	// exit_lock. Passing through the lock waits for it to finish, so the queue is not freed
	// beneath it.
	q->exit_lock.lock();
	q->exit_lock.unlock();
}

// True means the caller has entered and owes one queue_exit; on false the entry has been taken
// back already.
bool queue_enter(gendisk *d)
{
	request_queue *q = d->queue;
	// Counted before the flags are read. A drain sets its flag and then reads the count, so either
	// this entry sees the flag or the drain sees the entry; the reverse order could miss both.
	q->active.fetch_add(1);
	if (d->deleted.load() || q->dying.load()) {
		queue_exit(d);
		return false;
	}
	return true;
}

void queue_exit(gendisk *d)
{
	request_queue *q = d->queue;
	// The decrement and the wake-up form one critical section, which the drains in disk_kill and
	// kapi_blk_cleanup_queue wait out after seeing 0.
	q->exit_lock.lock();
	if (q->active.fetch_sub(1) == 1 && (d->deleted.load() || q->dying.load()))
		kapi_wake_up_all(&q->drain_wq);
	q->exit_lock.unlock();
}

// The caller holds block_lock(). The result carries no reference, so it may go stale once the lock
// is dropped unless disk_get was called first.
block_device *lookup_bdev_nolock(kapi_dev_t dev)
{
	Registry &r = reg();
	auto it = r.devs.find(dev);
	return it == r.devs.end() ? nullptr : it->second;
}

// Returns the device or an error pointer, not null. Success holds one disk reference, one module
// reference if the operations table has an owner, and one opener; bdev_close gives them back.
block_device *bdev_open(kapi_dev_t dev, unsigned int mode)
{
	Registry &r = reg();
	block_device *b;
	{
		std::lock_guard<std::mutex> g(r.lock);
		b = lookup_bdev_nolock(dev);
		if (!b)
			return static_cast<block_device *>(err_ptr(-SIM_ENXIO));
		// Taken before the registry lock is released, so the disk cannot be freed between the
		// lookup and the use of open_mutex.
		disk_get(b->bd_disk);
	}
	gendisk *d = b->bd_disk;
	const kapi_bdops *ops = d->fops.load();
	uint64_t owner = ops ? sim_ops(ops)->owner : 0;
	// The module is pinned before its open is called, so that it cannot be unloaded while the
	// device is open.
	if (owner && !module_try_get(owner)) {
		disk_put(d);
		return static_cast<block_device *>(err_ptr(-SIM_ENXIO));
	}
	int ret = 0;
	kapi_mutex_lock(&d->open_mutex);
	if (d->deleted.load()) {
		ret = -SIM_ENXIO;
	} else if (b->bd_partno == 0) {
		ret = open_whole(b, mode);
	} else {
		// The first opener of a partition also opens the whole disk once; later openers raise just
		// the partition's count. Two opens of one partition thus add 2 to it and 1 to part0.
		if (!b->bd_openers) {
			ret = open_whole(d->part0, mode);
			// A partition smaller than 512 bytes cannot be opened, and the open of the whole disk
			// made just above is undone.
			if (!ret && b->i_size.load() < 512) {
				put_whole(d->part0, mode);
				ret = -SIM_ENXIO;
			}
		}
		if (!ret) {
			b->bd_openers++;
			b->openers_seen.fetch_add(1);
		}
	}
	kapi_mutex_unlock(&d->open_mutex);
	if (ret) {
		if (owner)
			module_put_ref();
		disk_put(d);
		return static_cast<block_device *>(err_ptr(ret));
	}
	// Counted on the disk because the operations table may be replaced before the close, which
	// then could not learn from it whether a module reference was taken.
	if (owner)
		d->module_refs.fetch_add(1);
	return b;
}

void bdev_close(block_device *b, unsigned int mode)
{
	if (!b || b->magic != BDEV_MAGIC) {
		violation("block: blkdev_put of something that is not a block device");
		return;
	}
	gendisk *d = b->bd_disk;
	kapi_mutex_lock(&d->open_mutex);
	if (b->bd_openers <= 0) {
		kapi_mutex_unlock(&d->open_mutex);
		violation("block: blkdev_put of a device that is not open");
		return;
	}
	if (b->bd_partno == 0) {
		// The mirror of bdev_open: the last close of a partition also gives up its one open of the
		// whole disk.
		put_whole(b, mode);
	} else if (--b->bd_openers == 0) {
		put_whole(d->part0, mode);
	}
	kapi_mutex_unlock(&d->open_mutex);
	long refs = d->module_refs.load();
	// Takes one off without going below 0: from 2 to 1 gives a module reference back, while 0
	// means that no open took one and module_put_ref is skipped.
	while (refs > 0 && !d->module_refs.compare_exchange_weak(refs, refs - 1))
		;
	if (refs > 0)
		module_put_ref();
	// Last, as this may free the disk, and with it both the device and open_mutex.
	disk_put(d);
}

void disk_counts(MemStats &s)
{
	s.disks = reg().module_disks.load();
}

// Marks the current disks dead without freeing them, so that late puts and closes still find
// memory. simdisk_free is the exception, and the pointer is cleared after it.
void disk_reset()
{
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	for (gendisk *d : r.disks) {
		d->deleted = true;
		d->queue->dying = true;
		if (d->sim) {
			simdisk_free(d->sim);
			d->sim = nullptr;
		}
		r.old.push_back(d);
	}
	r.disks.clear();
	r.devs.clear();
	r.majors.clear();
	r.gen.fetch_add(1);
	r.module_disks = 0;
}

void block_counts(MemStats &s)
{
	bio_counts(s);
	disk_counts(s);
}

void block_module_gone(const std::string &name, bool failed_init)
{
	// Leftovers are gathered under the lock and reported after it is dropped. Majors are also
	// unregistered here, while disks are just named and stay in the registry.
	std::vector<std::string> left;
	Registry &r = reg();
	{
		std::lock_guard<std::mutex> g(r.lock);
		for (auto it = r.majors.begin(); it != r.majors.end();)
			if (it->module_owned) {
				left.push_back("block major " + std::to_string(it->major) + " (" + it->name +
					       ")");
				it = r.majors.erase(it);
			} else {
				++it;
			}
		for (gendisk *d : r.disks)
			if (d->module_disk && d->added.load() && !d->deleted.load())
				left.push_back(std::string("disk ") + d->disk_name);
	}
	for (const std::string &what : left)
		violation("module: " + std::string(failed_init ? "init of " : "exit of ") + name +
			  (failed_init ? " failed and left " : " left ") + what + " behind");
}

// The disk and bio resets each start a new generation, so objects of the old one that are put
// later do not disturb the new counts.
void block_reset()
{
	io_reset();
	disk_reset();
	bio_reset();
	kallsyms_reset();
}

/* ---- test controls ---- */

block_device *lookup_bdev(unsigned int dev)
{
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	return lookup_bdev_nolock(dev);
}

int bdev_open_count(block_device *bdev)
{
	gendisk *d = bdev->bd_disk;
	// bd_openers changes under open_mutex, so it is read there too; the caller must keep the disk
	// alive meanwhile.
	kapi_mutex_lock(&d->open_mutex);
	int n = bdev->bd_openers;
	kapi_mutex_unlock(&d->open_mutex);
	return n;
}

BdopsView bdops_view(const kapi_bdops *ops)
{
	const SimBdops *o = sim_ops(ops);
	auto a = [](auto fn) { return reinterpret_cast<unsigned long>(fn); };
	// Filled by position, so the order here has to follow the members of BdopsView.
	return {a(o->submit_bio),
		a(o->open),
		a(o->release),
		a(o->ioctl),
		a(o->compat_ioctl),
		a(o->check_events),
		a(o->unlock_native_capacity),
		a(o->getgeo),
		o->owner};
}

} // namespace sim

using namespace sim;

extern "C" {

/* ---- block devices ---- */

struct block_device *kapi_blkdev_get_by_dev(kapi_u32 dev, unsigned int mode, void *holder)
{
	might_sleep("blkdev_get_by_dev");
	return bdev_open(dev, mode);
}

void kapi_blkdev_put(struct block_device *bdev, unsigned int mode)
{
	might_sleep("blkdev_put");
	bdev_close(bdev, mode);
}

struct gendisk *kapi_bdev_disk(struct block_device *bdev)
{
	return bdev->bd_disk;
}

struct super_block *kapi_bdev_super(struct block_device *bdev)
{
	return bdev->bd_super.load();
}

kapi_sector_t kapi_bdev_start_sect(struct block_device *bdev)
{
	return bdev->bd_start_sect;
}

kapi_s64 kapi_bdev_size(struct block_device *bdev)
{
	return bdev->i_size.load();
}

kapi_u32 kapi_bdev_dev(struct block_device *bdev)
{
	return bdev->bd_dev;
}

void kapi_bdev_lock_fsfreeze(struct block_device *bdev)
{
	kapi_mutex_lock(&bdev->bd_fsfreeze_mutex);
}

void kapi_bdev_unlock_fsfreeze(struct block_device *bdev)
{
	kapi_mutex_unlock(&bdev->bd_fsfreeze_mutex);
}

/* ---- disks ---- */

int kapi_disk_major(struct gendisk *disk)
{
	return disk->major;
}

int kapi_disk_first_minor(struct gendisk *disk)
{
	return disk->first_minor;
}

int kapi_disk_minors(struct gendisk *disk)
{
	return disk->minors;
}

struct block_device *kapi_disk_part0(struct gendisk *disk)
{
	return disk->part0;
}

void *kapi_disk_private(struct gendisk *disk)
{
	return disk->private_data;
}

void kapi_disk_set_private(struct gendisk *disk, void *priv)
{
	disk->private_data = priv;
}

struct request_queue *kapi_disk_queue(struct gendisk *disk)
{
	return disk->queue;
}

const struct kapi_bdops *kapi_disk_fops(struct gendisk *disk)
{
	return disk->fops.load();
}

void kapi_disk_set_fops(struct gendisk *disk, const struct kapi_bdops *fops)
{
	/* The kernel's waits until no submitter still reads the old table. */
	might_sleep("disk_set_fops");
	disk->fops.store(fops);
}

/* ---- operations tables ---- */

void kapi_bdops_copy(struct kapi_bdops *dst, const struct kapi_bdops *src)
{
	// The owner is copied as well, so opening a disk through the copy still pins the module that
	// the source table belongs to.
	std::memcpy(dst, src, sizeof(SimBdops));
}

kapi_submit_bio_fn kapi_bdops_submit_bio(const struct kapi_bdops *ops)
{
	return sim_ops(ops)->submit_bio;
}

void kapi_bdops_set_submit_bio(struct kapi_bdops *ops, kapi_submit_bio_fn fn)
{
	// Replaces one entry in place; other entries and the owner stay, and each disk using this
	// table is affected.
	reinterpret_cast<SimBdops *>(ops)->submit_bio = fn;
}

void kapi_bdops_init(struct kapi_bdops *ops, const struct kapi_blockdev_ops *mine)
{
	// Value initialisation clears the entries that are not set below, such as getgeo and
	// compat_ioctl. An owner of 0, outside a module instance, makes bdev_open take no module
	// reference.
	auto *o = new (ops) SimBdops{};
	o->submit_bio = mine->submit_bio;
	o->open = mine->open;
	o->release = mine->release;
	o->ioctl = mine->ioctl;
	o->owner = module_instance();
}

/* ---- queues ---- */

unsigned int kapi_queue_physical_block_size(struct request_queue *q)
{
	return q->physical_block_size;
}

void kapi_blk_queue_limit(struct request_queue *q, enum kapi_queue_limit which, unsigned long value)
{
	// The cast turns a negative value into a large one, so a single comparison covers both ends.
	// An unknown limit is ignored here and reads as 0 in kapi_queue_get_limit.
	if ((unsigned int)which < sizeof(q->limits) / sizeof(q->limits[0]))
		q->limits[which] = value;
}

unsigned long kapi_queue_get_limit(struct request_queue *q, enum kapi_queue_limit which)
{
	return (unsigned int)which < sizeof(q->limits) / sizeof(q->limits[0]) ? q->limits[which] : 0;
}

void kapi_queue_set_queuedata(struct request_queue *q, void *data)
{
	q->queuedata = data;
}

/* ---- registration and removal ---- */

/* 0, or the major chosen for major 0 (254 down to 1, as the kernel). */
int kapi_register_blkdev(unsigned int major, const char *name, const char *site)
{
	might_sleep("register_blkdev");
	if (fault_hit(Fault::BlkdevRegister, site))
		return -KAPI_EBUSY;
	if (major >= BLKDEV_MAJOR_MAX)
		return -KAPI_EINVAL;
	Registry &r = reg();
	bool owned = module_instance() != 0;
	std::lock_guard<std::mutex> g(r.lock);
	auto taken = [&](unsigned int m) {
		for (const Major &x : r.majors)
			if (x.major == m)
				return true;
		return false;
	};
	// Remembered now because `major` is overwritten by the search, and the two cases return
	// different values.
	bool dynamic = major == 0;
	if (dynamic) {
		// Stops at the first free number from the top: with 254 taken and 253 free, major becomes
		// 253 and is returned. An explicit free major such as 300 returns 0.
		for (unsigned int m = DYNAMIC_MAJOR_TOP; m > 0 && !major; m--)
			if (!taken(m))
				major = m;
		if (!major)
			return -KAPI_EBUSY;
	} else if (taken(major)) {
		return -KAPI_EBUSY;
	}
	r.majors.push_back({major, name ? name : "", owned});
	return dynamic ? (int)major : 0;
}

/* Only a matching name unregisters, as in the kernel. */
void kapi_unregister_blkdev(unsigned int major, const char *name)
{
	might_sleep("unregister_blkdev");
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	// A null name counts as an empty one, as it does at registration, so such a pair still
	// matches.
	for (auto it = r.majors.begin(); it != r.majors.end(); ++it)
		if (it->major == major && it->name == (name ? name : "")) {
			r.majors.erase(it);
			return;
		}
	violation("block: unregister_blkdev of major " + std::to_string(major) + " (" + (name ? name : "") +
		  "), which is not registered under that name");
}

struct gendisk *kapi_blk_alloc_disk(int node, const char *site)
{
	might_sleep("blk_alloc_disk");
	if (fault_hit(Fault::DiskAlloc, site))
		return nullptr;
	// The caller gets the sole reference. Before the last put it has to clean up the queue, and
	// delete the disk if it was added, or disk_put reports it.
	return disk_new(true);
}

void kapi_disk_setup(struct gendisk *disk, int major, int first_minor, int minors, const char *name,
		     const struct kapi_bdops *fops, void *private_data)
{
	disk->major = major;
	disk->first_minor = first_minor;
	disk->minors = minors;
	std::snprintf(disk->disk_name, sizeof(disk->disk_name), "%s", name ? name : "");
	disk->fops.store(fops);
	disk->private_data = private_data;
}

void kapi_set_capacity(struct gendisk *disk, kapi_sector_t sectors)
{
	// The size is kept in bytes, hence the shift from sectors.
	disk->part0->i_size = (long long)(sectors << SECTOR_SHIFT);
}

int kapi_device_add_disk(struct gendisk *disk, const char *site)
{
	might_sleep("device_add_disk");
	if (fault_hit(Fault::DiskAdd, site))
		return -KAPI_ENOMEM;
	if (!disk_ok(disk, "device_add_disk"))
		return -KAPI_EINVAL;
	// `added` stays set after deletion, so a deleted disk cannot be added again either.
	if (disk->added.load()) {
		violation(std::string("block: device_add_disk of disk ") + disk->disk_name +
			  ", which was added already");
		return -KAPI_EINVAL;
	}
	if (disk->minors <= 0)
		return -KAPI_EINVAL;
	/* The kernel registers the disk's pending holders and scans its
	 * partitions under the new disk's open_mutex. */
	kapi_mutex_lock(&disk->open_mutex);
	kapi_mutex_unlock(&disk->open_mutex);
	return disk_publish(disk);
}

void kapi_del_gendisk(struct gendisk *disk)
{
	might_sleep("del_gendisk");
	if (!disk_ok(disk, "del_gendisk"))
		return;
	if (!disk->added.load() || disk->deleted.load()) {
		violation(std::string("block: del_gendisk of disk ") + disk->disk_name +
			  ", which is not added");
		return;
	}
	// Drops no reference: the caller still has to clean up the queue and put the disk.
	disk_kill(disk);
}

/* Nothing enters the queue any more; entries in progress finish first. */
void kapi_blk_cleanup_queue(struct request_queue *q)
{
	might_sleep("blk_cleanup_queue");
	if (!q || q->magic != QUEUE_MAGIC) {
		violation("block: blk_cleanup_queue of something that is not a live queue");
		return;
	}
	// Set before the wait, so that new entries are refused and the last queue_exit knows to wake
	// this task. The pass through exit_lock below serves the same end as in disk_kill.
	q->dying = true;
	wait_on(&q->drain_wq, [q] { return q->active.load() == 0; });
	q->exit_lock.lock();
	q->exit_lock.unlock();
}

void kapi_blk_cleanup_disk(struct gendisk *disk)
{
	// The queue goes first: disk_put expects it to be dying, and the put may free disk and queue
	// together.
	kapi_blk_cleanup_queue(disk->queue);
	kapi_put_disk(disk);
}

void kapi_put_disk(struct gendisk *disk)
{
	might_sleep("put_disk");
	if (!disk)
		return;
	if (!disk_ok(disk, "put_disk"))
		return;
	disk_put(disk);
}

} /* extern "C" */
