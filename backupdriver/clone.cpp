// SPDX-License-Identifier: GPL-2.0
/* Snapshot devices: creation and removal, access control, and the register of open handles. */
#include "clone.h"
#include "cow_control.h"
#include "cow_virt.h"
#include "session.h"
#include "snv_log.h"

blkdev_replica *replicas[CLONE_SLOTS];
atomic_t clone_count;
rw_semaphore rw_mutex;
device_users *device_users_head;
atomic_t device_users_count;
spinlock_t device_users_lock;
block_device_operations clone_bd_op;

void clone_init(void)
{
	static const kapi_blockdev_ops ops = {
		.submit_bio = virt_request,
		.open = clone_open_blkdev,
		.release = clone_close_blkdev_void,
		.ioctl = clone_ioctl,
	};

	init_rwsem(&rw_mutex);
	spin_lock_init(&device_users_lock);
	kapi_bdops_init(&clone_bd_op, &ops);
	/* A load starts with no device and an empty register, whatever came before. */
	memset(replicas, 0, sizeof(replicas));
	atomic_set(&clone_count, 0);
	device_users_head = nullptr;
	atomic_set(&device_users_count, 0);
}

/*
 * Called with rw_mutex held for writing, once the last device is gone: the
 * register has nothing left to explain. An agent's handle may outlive its
 * device (removal does not wait for agents), and its close finds no record
 * to count down: its entry is dropped here.
 */
static void drop_device_users(void)
{
	device_users *list, *next;
	unsigned long flags;

	lockdep_assert_held_write(&rw_mutex);
	spin_lock_irqsave(&device_users_lock, flags);
	list = device_users_head;
	device_users_head = nullptr;
	atomic_set(&device_users_count, 0);
	spin_unlock_irqrestore(&device_users_lock, flags);
	for (; list; list = next) {
		next = list->next;
		kfree(list);
	}
}

/*
 * Called with rw_mutex held for writing: the record goes into the table
 * whole, with its disk set up but not yet announced (clone_announce).
 */
int clone_setup(u32 dev, cow_session *cs, int *clone_id)
{
	blkdev_replica *rec;
	struct gendisk *disk;
	char name[32];
	int id;

	lockdep_assert_held_write(&rw_mutex);
	for (id = 1; id < CLONE_SLOTS && replicas[id]; id++)
		;
	if (id == CLONE_SLOTS) {
		snv_err("max %d writers supported\n", CLONE_SLOTS);
		return -EBUSY;
	}

	rec = (blkdev_replica *)kzalloc(sizeof(*rec), GFP_KERNEL);
	if (!rec)
		return -ENOMEM;

	disk = blk_alloc_disk(NUMA_NO_NODE);
	if (!disk) {
		snv_err("%s: failed to alloc_disk\n", "clone_setup");
		kfree(rec);
		return -ENOMEM;
	}

	snprintf(name, sizeof(name), "%s%d", "snv", id);
	kapi_disk_setup(disk, CLONE_MAJOR, id, 1, name, &clone_bd_op, rec);
	kapi_set_capacity(disk, (sector_t)(kapi_bdev_size(cs->bdev) >> SECTOR_SHIFT));
	rec->disk = disk;
	rec->bdev = cs->bdev;

	/* One 4096-byte segment per request at most. */
	struct request_queue *q = kapi_disk_queue(disk);
	kapi_blk_queue_limit(q, KAPI_QL_MAX_SEGMENT_SIZE, 4096);
	kapi_blk_queue_limit(q, KAPI_QL_MAX_HW_SECTORS, 8);
	kapi_blk_queue_limit(q, KAPI_QL_MAX_DEV_SECTORS, 8);
	kapi_blk_queue_limit(q, KAPI_QL_MAX_SECTORS, 8);
	kapi_blk_queue_limit(q, KAPI_QL_MAX_INTEGRITY_SEGMENTS, 0);
	kapi_blk_queue_limit(q, KAPI_QL_MAX_SEGMENTS, 1);
	kapi_blk_queue_limit(q, KAPI_QL_VIRT_BOUNDARY, 4095);
	kapi_blk_queue_limit(q, KAPI_QL_DMA_ALIGNMENT, 4095);
	kapi_blk_queue_limit(q, KAPI_QL_BOUNCE, 0);
	kapi_blk_queue_limit(q, KAPI_QL_SEGMENT_BOUNDARY, 4095);
	kapi_queue_set_queuedata(q, rec);

	rec->owner = kapi_task_pid(get_current());
	rec->cs = cs;
	rec->dev = dev;
	rec->nr_sects = (sector_t)(kapi_bdev_size(cs->bdev) >> SECTOR_SHIFT);
	mutex_init(&rec->open_mutex);
	atomic_set(&rec->users, 0);
	atomic_set(&rec->users_cdp, 0);
	atomic_set(&rec->sd, 0);
	atomic_set(&rec->spam_lock, 0);
	atomic_inc(&clone_count);
	replicas[id] = rec;
	*clone_id = id;
	return 0;
}

/*
 * Announcing the disk takes its own open mutex, under which every open of
 * it takes rw_mutex (clone_open_blkdev): so it runs with no lock of ours
 * held, and an open arriving meanwhile finds the record already in the
 * table. A failed announcement takes the record out as removal does.
 * Creation and removal are serialised by workLock, so the slot is ours.
 */
static int clone_announce(int id)
{
	blkdev_replica *rec = replicas[id];
	int ret = kapi_device_add_disk(rec->disk, "clone_setup");

	if (!ret)
		return 0;
	mutex_lock(&rec->open_mutex);
	rec->removing = 1;
	mutex_unlock(&rec->open_mutex);
	down_write(&rw_mutex);
	replicas[id] = nullptr;
	if (atomic_dec_return(&clone_count) == 0)
		kapi_unregister_blkdev(CLONE_MAJOR, "clone");
	up_write(&rw_mutex);
	kapi_blk_cleanup_disk(rec->disk);
	kfree(rec);
	return ret;
}

int blkdev_clone(u32 dev, cow_session *cs)
{
	int clone_id = 0, ret;

	down_write(&rw_mutex);
	if (atomic_read(&clone_count) == 0) {
		memset(replicas, 0, sizeof(replicas));
		if (kapi_register_blkdev(CLONE_MAJOR, "clone", __func__) < 0) {
			snv_err("could not register clone device driver.\n");
			up_write(&rw_mutex);
			return -1;
		}
	}
	ret = clone_setup(dev, cs, &clone_id);
	if (ret && atomic_read(&clone_count) == 0)
		kapi_unregister_blkdev(CLONE_MAJOR, "clone");
	up_write(&rw_mutex);
	if (!ret)
		ret = clone_announce(clone_id);
	if (ret) {
		snv_err("could not create new replica for device (%d,%d).\n", MAJOR(dev), MINOR(dev));
		return ret;
	}
	return clone_id;
}

/*
 * Deleting the disk takes the disk's own open mutex, which every open holds
 * while it calls clone_open_blkdev: so removal first marks the record under
 * open_mutex (opens then refuse) and deletes the disk with neither our
 * open_mutex nor rw_mutex held. Removals are serialised by workLock.
 */
static void remove_disk(blkdev_replica *rec)
{
	mutex_lock(&rec->open_mutex);
	rec->removing = 1;
	mutex_unlock(&rec->open_mutex);
	if (!rec->disk)
		return;
	kapi_del_gendisk(rec->disk);
	kapi_disk_set_private(rec->disk, nullptr);
	kapi_blk_cleanup_queue(kapi_disk_queue(rec->disk));
	kapi_put_disk(rec->disk);
	rec->disk = nullptr;
}

int blkdev_shutdown(int clone_id)
{
	blkdev_replica *rec = get_blkdev_replica(clone_id);
	int sd, users_now, cdp_now;

	if (!rec)
		return 0;
	mutex_lock(&rec->open_mutex);
	sd = atomic_inc_return(&rec->sd);
	users_now = atomic_read(&rec->users);
	cdp_now = atomic_read(&rec->users_cdp);
	/* Handles held by change-tracking agents alone do not keep the device. */
	if (users_now > 0) {
		snv_info("Shutdown request %d on snv%d with %d users and %d cdp users.\n", sd, clone_id,
			 users_now, cdp_now);
		mutex_unlock(&rec->open_mutex);
		kprint_device_users(rec->dev);
		return -EBUSY;
	}
	/* No open counts itself from here on: the test and the removal are one step. */
	rec->removing = 1;
	mutex_unlock(&rec->open_mutex);
	remove_disk(rec);
	return 0;
}

int blkdev_unclone(int clone_id)
{
	blkdev_replica *rec;

	down_write(&rw_mutex);
	rec = get_blkdev_replica(clone_id);
	if (!rec) {
		snv_err("[%d] not found in replicas\n", clone_id);
		up_write(&rw_mutex);
		return 0;
	}
	replicas[clone_id] = nullptr;
	bool last = atomic_dec_return(&clone_count) == 0;
	up_write(&rw_mutex);

	/* An open still holding the record ends before the disk is deleted. */
	remove_disk(rec);
	kfree(rec);
	/* Creation and dropping are both serialised by workLock, so no device
	 * can have come meanwhile; the test under rw_mutex costs nothing. */
	if (last) {
		down_write(&rw_mutex);
		if (atomic_read(&clone_count) == 0) {
			drop_device_users();
			kapi_unregister_blkdev(CLONE_MAJOR, "clone");
		}
		up_write(&rw_mutex);
	}
	return 0;
}

blkdev_replica *get_blkdev_replica(int clone_id)
{
	if (clone_id < 0 || clone_id >= CLONE_SLOTS)
		return nullptr;
	return replicas[clone_id];
}

int next_replica(void)
{
	for (int id = 1; id < CLONE_SLOTS; id++)
		if (!replicas[id])
			return id;
	return CLONE_SLOTS;
}

/*
 * The task opening a snapshot device for the module itself, or null; set and
 * read under rw_mutex. Only a stop or unload does it, under workLock, so
 * there is one at a time.
 */
static struct task_struct *own_opener;

/*
 * Opens a snapshot device for the module's own use (the write-back before a
 * removal), from whichever process stops the session: the access rule is
 * for the users' opens. Linux calls the disk's open entry from
 * blkdev_get_by_dev in the calling task (block/bdev.c, blkdev_get_whole), so
 * marking the task lets exactly this open pass. Close with blkdev_put.
 */
struct block_device *clone_get_own(u32 dev, unsigned int mode)
{
	struct block_device *bdev;

	down_write(&rw_mutex);
	own_opener = get_current();
	up_write(&rw_mutex);
	bdev = blkdev_get_by_dev(dev, mode, nullptr);
	down_write(&rw_mutex);
	own_opener = nullptr;
	up_write(&rw_mutex);
	return bdev;
}

/* The owner and its descendants; parents may exit meanwhile, hence RCU. */
static bool opened_by_owner(pid_t owner)
{
	bool found = false;

	rcu_read_lock();
	for (struct task_struct *t = get_current(); t; t = kapi_task_parent(t)) {
		if (kapi_task_pid(t) == owner) {
			found = true;
			break;
		}
		if (kapi_task_pid(t) == 0)
			break;
	}
	rcu_read_unlock();
	return found;
}

int clone_open_blkdev(struct block_device *blkdev, unsigned int fmt)
{
	u32 dev = kapi_bdev_dev(blkdev);
	blkdev_replica *rec = nullptr;
	struct task_struct *me = get_current();
	bool own;
	int ret;

	down_read(&rw_mutex);
	if (dev && MAJOR(dev) == CLONE_MAJOR && MINOR(dev) != 0 && MINOR(dev) < CLONE_SLOTS)
		rec = replicas[MINOR(dev)];
	own = own_opener == me;
	up_read(&rw_mutex);
	if (!rec) {
		snv_info("Open without clone!\n");
		return -ENODEV;
	}
	if (rec->disk != kapi_bdev_disk(blkdev)) {
		snv_info("Open where disk do not match!\n");
		return -ERESTARTSYS;
	}
	if (kapi_disk_private(kapi_bdev_disk(blkdev)) != rec) {
		snv_err("Open where clone does not match!\n");
		return -1;
	}

	if (own || opened_by_owner(rec->owner)) {
		ret = mutex_lock_interruptible(&rec->open_mutex);
		if (ret)
			return ret;
		if (rec->removing) {
			mutex_unlock(&rec->open_mutex);
			return -ENODEV;
		}
		inc_device_users(rec->dev);
		atomic_inc(is_cdp_process() ? &rec->users_cdp : &rec->users);
		mutex_unlock(&rec->open_mutex);
		return 0;
	}

	/* A multipath daemon probes devices over and over: log one refusal in 51. */
	if (strncmp(kapi_task_comm(me), "multipathd", 10) == 0) {
		if (atomic_read(&rec->spam_lock) % 51 == 0) {
			snv_info("denying open on pid: %d, comm: %s\n", kapi_task_pid(me),
				 kapi_task_comm(me));
			atomic_set(&rec->spam_lock, 0);
		}
		atomic_inc(&rec->spam_lock);
		return -EACCES;
	}
	snv_info("denying open on pid: %d, comm: %s\n", kapi_task_pid(me), kapi_task_comm(me));
	return -EACCES;
}

void clone_close_blkdev_void(struct gendisk *disk, unsigned int fmnt)
{
	blkdev_replica *rec;

	if (!disk) {
		snv_err("close without disk!\n");
		return;
	}
	/* A handle that outlived its device may close after the id was given to
	 * a new device: that device's counts are not its own. */
	rec = get_blkdev_replica(kapi_disk_first_minor(disk));
	if (!rec || (rec->disk && rec->disk != disk)) {
		snv_err("Close without clone!\n");
		return;
	}
	/* The counter the open raised, which the closing task's name need not
	 * show: a handle can be closed by another task than opened it. */
	int cdp = dec_device_users(rec->dev);
	if (cdp < 0) {
		cdp = is_cdp_process();
		if (atomic_read(cdp ? &rec->users_cdp : &rec->users) == 0)
			cdp = !cdp;
	}
	atomic_dec(cdp ? &rec->users_cdp : &rec->users);
}

int clone_ioctl(struct block_device *blkdev, unsigned int fmt, unsigned int cmd, unsigned long arg)
{
	return 0;
}

static bool is_cdp_name(const char *comm)
{
	return strncmp(comm, "cdp", 3) == 0;
}

/* An entry counts the handles one task opened as one kind of user (its
 * name at the open tells which), so that closes can undo the same kind. */
void inc_device_users(u32 dev)
{
	struct task_struct *me = get_current();
	bool cdp = is_cdp_process();
	device_users *du, *cur;
	unsigned long flags;

	du = (device_users *)kzalloc(sizeof(*du), GFP_KERNEL);
	if (!du) {
		snv_err("Could not create device_user for user: %d,%d,%s\n", MINOR(dev), kapi_task_pid(me),
			kapi_task_comm(me));
		return;
	}
	atomic_inc(&device_users_count);

	spin_lock_irqsave(&device_users_lock, flags);
	for (cur = device_users_head; cur; cur = cur->next) {
		if (cur->dev == dev && cur->pid == kapi_task_pid(me) && is_cdp_name(cur->comm) == cdp) {
			cur->count++;
			spin_unlock_irqrestore(&device_users_lock, flags);
			kfree(du);
			return;
		}
	}
	du->dev = dev;
	du->pid = kapi_task_pid(me);
	memcpy(du->comm, kapi_task_comm(me), strnlen(kapi_task_comm(me), TASK_COMM_LEN));
	du->count = 1;
	du->next = device_users_head;
	device_users_head = du;
	spin_unlock_irqrestore(&device_users_lock, flags);
}

/*
 * Takes one handle of dev off the register: the closing task's own of the
 * kind its name gives, else its own of the other kind, else, for a handle
 * opened by another task, the newest of the name's kind, else any. Answers
 * whether the handle was counted as an agent's (1) or not (0), or -1 when
 * the register holds no handle of dev.
 */
int dec_device_users(u32 dev)
{
	pid_t pid = kapi_task_pid(get_current());
	bool cdp = is_cdp_process();
	device_users *cur, **link, **best = nullptr;
	int best_rank = 4, kind = -1;
	unsigned long flags;

	spin_lock_irqsave(&device_users_lock, flags);
	for (link = &device_users_head; (cur = *link); link = &cur->next) {
		if (cur->dev != dev)
			continue;
		int rank = (cur->pid == pid ? 0 : 2) + (is_cdp_name(cur->comm) == cdp ? 0 : 1);
		if (rank < best_rank) {
			best_rank = rank;
			best = link;
		}
	}
	device_users *gone = nullptr;
	if (best) {
		cur = *best;
		kind = is_cdp_name(cur->comm);
		atomic_dec(&device_users_count);
		if (--cur->count == 0) {
			*best = cur->next;
			gone = cur;
		}
	}
	spin_unlock_irqrestore(&device_users_lock, flags);
	kfree(gone);
	return kind;
}

/* Prints the whole register, oldest entry first. */
void kprint_device_users(u32 dev)
{
	int room = atomic_read(&device_users_count);
	device_users *copy, *cur;
	unsigned long flags;
	int n = 0;

	if (room <= 0)
		return;
	copy = (device_users *)kmalloc(room * sizeof(*copy), GFP_KERNEL);
	if (!copy) {
		snv_err("Could not allocate buffer to print device users!\n");
		return;
	}
	spin_lock_irqsave(&device_users_lock, flags);
	for (cur = device_users_head; cur && n < room; cur = cur->next)
		copy[n++] = *cur;
	spin_unlock_irqrestore(&device_users_lock, flags);

	while (n-- > 0)
		snv_info("DEVICE USER: %d,%d,%s : %llu\n", MINOR(copy[n].dev), copy[n].pid, copy[n].comm,
			 (unsigned long long)copy[n].count);
	kfree(copy);
}
