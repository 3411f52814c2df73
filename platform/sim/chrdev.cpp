// SPDX-License-Identifier: GPL-2.0
/*
 * Character devices, open files, the descriptor-table system calls and the
 * module frame (insmod, rmmod and the module's reference count).
 */
#include "sim_internal.h"
#include "sim_vfs.h"

#include <cerrno>

namespace sim
{
namespace
{

// Runs open, ioctl, read, write, dup and close on simulated character devices, and loads and
// unloads the single module that may own them. Registration adds a range of minors to the
// registry; sys_open finds it, builds a file around its callbacks and stores that in the process's
// descriptor table, where later calls look it up and hold a reference while a callback runs. Files
// on module devices also count in refs, which keeps rmmod out. Callbacks, init and exit run
// without the registry lock, since they may call functions that take it.
constexpr unsigned int CHRDEV_MAJOR_MAX = 512;
constexpr unsigned int MINORMASK = (1U << 20) - 1;
constexpr unsigned int MINORBITS = 20;

struct Region {
	unsigned int major;
	unsigned int baseminor;
	unsigned int count;
	std::string name;
	// Kept as a pointer and handed on to each opened file, so the table must outlive both the
	// region and those files.
	const kapi_chrdev_ops *ops;
	bool module_owned;
};

// Runs None, Coming, Live, Going and back to None; a failed init goes from Coming straight to
// None. Opens are already accepted in Coming, so a device works as soon as init has registered it.
enum class ModState { None, Coming, Live, Going };

/*
 * The registry and the module. lock guards every field. refs counts the
 * open files of the module's devices; a file takes its reference under
 * lock, so rmmod sees either the file or a refused open.
 */
struct Registry {
	std::mutex lock;
	std::vector<Region> regions;
	// One inode per device number, made at the first open and shared by later ones. Files hold its
	// bare address, so entries stay until chrdev_reset.
	std::map<kapi_dev_t, std::unique_ptr<inode>> inodes;
	ModState state = ModState::None;
	std::string name;
	void (*exit)(void) = nullptr;
	long refs = 0;
	/* Which load this is (0 when none), for tables the module owns. */
	uint64_t instance = 0;
	// Not cleared by chrdev_reset, so an instance number from an earlier load cannot match a later
	// one.
	uint64_t loads = 0;
};

Registry &reg()
{
	static Registry *r = new Registry;
	return *r;
}

kapi_dev_t mkdev(unsigned int major, unsigned int minor)
{
	// The minor must fit in 20 bits or it would run into the major. Major 254 with minor 3 gives
	// 254 * 1048576 + 3 = 266338307.
	return (major << MINORBITS) | minor;
}

/* Under lock. */
bool major_free_locked(Registry &r, unsigned int major)
{
	for (const Region &x : r.regions)
		if (x.major == major)
			return false;
	return true;
}

void module_put()
{
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	r.refs--;
}

Process *current_process()
{
	return cur()->proc;
}

/* The kernel's check on the way back to user space. */
void syscall_exit()
{
	check_task_clean(cur(), "a system call", true);
}

} // namespace

void file_get(file *f)
{
	f->count.fetch_add(1);
}

void file_put(file *f)
{
	// fetch_sub returns the count before the drop, so 1 means this was the last reference.
	if (f->count.fetch_sub(1) != 1)
		return;
	if (f->cdev_ops && f->cdev_ops->release)
		f->cdev_ops->release(f->f_inode, f);
	// Only after release has returned: that callback is module code, and rmmod could run exit
	// beside it if the reference went first.
	if (f->module_ref)
		module_put();
	f->magic = 0;
	delete f;
}

void file_drop_for_reset(file *f)
{
	// Calls no release and gives back no module reference; chrdev_reset sets refs to zero on its
	// own.
	if (f->count.fetch_sub(1) == 1) {
		f->magic = 0;
		delete f;
	}
}

file *fget_current(int fd)
{
	Process *p = current_process();
	if (!p || fd < 0)
		return nullptr;
	std::lock_guard<std::mutex> g(p->files_lock);
	if ((size_t)fd >= p->fds.size() || !p->fds[fd])
		return nullptr;
	file *f = p->fds[fd];
	// Taken under files_lock, so a close in another thread cannot free the file between the lookup
	// and this line. The caller owes a file_put.
	file_get(f);
	return f;
}

void chrdev_reset()
{
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	r.regions.clear();
	r.inodes.clear();
	r.state = ModState::None;
	r.name.clear();
	r.exit = nullptr;
	r.refs = 0;
	r.instance = 0;
}

/* ---- system calls ---- */

int sys_open(unsigned int major, unsigned int minor, int oflags)
{
	Process *p = current_process();
	if (!p)
		return -EBADF;
	Registry &r = reg();
	const kapi_chrdev_ops *ops = nullptr;
	bool module_ref = false;
	inode *ino;
	{
		std::lock_guard<std::mutex> g(r.lock);
		// The difference is compared with count so that no sum can overflow, and the test before
		// it stops the difference from wrapping. With baseminor 4 and count 2, minor 5 gives 1 and
		// matches, while minor 6 gives 2 and does not.
		for (const Region &x : r.regions)
			if (x.major == major && minor >= x.baseminor && minor - x.baseminor < x.count) {
				ops = x.ops;
				module_ref = x.module_owned;
			}
		if (!ops)
			return -ENXIO;
		if (module_ref) {
			if (r.state == ModState::Going || r.state == ModState::None)
				return -ENXIO;
			// Taken under the same lock as the state test, so rmmod cannot start between the two,
			// and before the open callback enters module code.
			r.refs++;
		}
		auto &slot = r.inodes[mkdev(major, minor)];
		if (!slot) {
			slot = std::make_unique<inode>();
			slot->i_rdev = mkdev(major, minor);
		}
		ino = slot.get();
	}
	file *f = new file;
	f->magic = FILE_MAGIC;
	f->cdev_ops = ops;
	f->f_inode = ino;
	f->f_flags = (unsigned int)oflags;
	f->module_ref = module_ref;
	if (ops->open) {
		int ret = ops->open(ino, f);
		syscall_exit();
		// A refused open gets no release callback. Only the module reference and the file are
		// undone.
		if (ret) {
			if (module_ref)
				module_put();
			delete f;
			return ret;
		}
	}
	// The file enters the table only now, so no other thread can use it before open has succeeded.
	// It gets the lowest free number: a gap at 1 is filled before the table grows.
	std::lock_guard<std::mutex> g(p->files_lock);
	size_t fd = 0;
	while (fd < p->fds.size() && p->fds[fd])
		fd++;
	if (fd == p->fds.size())
		p->fds.push_back(f);
	else
		p->fds[fd] = f;
	return (int)fd;
}

long sys_ioctl(int fd, unsigned int cmd, unsigned long arg)
{
	file *f = fget_current(fd);
	if (!f)
		return -EBADF;
	long ret = -ENOTTY;
	if (f->cdev_ops && f->cdev_ops->unlocked_ioctl)
		ret = f->cdev_ops->unlocked_ioctl(f, cmd, arg);
	// If another thread closed the descriptor during the handler, this is the last reference and
	// release runs here, before the exit check.
	file_put(f);
	syscall_exit();
	return ret;
}

namespace
{

long rw_common(int fd, unsigned long buf, size_t len, bool write)
{
	file *f = fget_current(fd);
	if (!f)
		return -EBADF;
	long ret;
	int acc = (int)(f->f_flags & 3);
	if (write ? acc == SIM_O_RDONLY : acc == SIM_O_WRONLY) {
		ret = -EBADF;
	} else if (write ? !(f->cdev_ops && f->cdev_ops->write) : !(f->cdev_ops && f->cdev_ops->read)) {
		ret = -EINVAL;
	} else if (buf + len < buf || buf + len > 0x7ffffffff000UL) {
		// The sum is tested for wrapping first, then against the limit. A buffer at 0x7fffffffe000
		// passes with length 0x1000, which ends exactly at the limit, and fails with 0x1001.
		ret = -EFAULT;
	} else {
		// The callback moves a copy, which is stored back only on success, so a failed call leaves
		// the file position alone.
		kapi_loff_t pos = f->f_pos.load();
		if (write)
			ret = f->cdev_ops->write(f, reinterpret_cast<const char *>(buf), len, &pos);
		else
			ret = f->cdev_ops->read(f, reinterpret_cast<char *>(buf), len, &pos);
		if (ret >= 0)
			f->f_pos.store(pos);
	}
	file_put(f);
	syscall_exit();
	return ret;
}

} // namespace

long sys_read(int fd, unsigned long buf, size_t len)
{
	return rw_common(fd, buf, len, false);
}

long sys_write(int fd, unsigned long buf, size_t len)
{
	return rw_common(fd, buf, len, true);
}

int sys_dup(int fd)
{
	Process *p = current_process();
	file *f = fget_current(fd);
	if (!f)
		return -EBADF;
	// The reference from fget_current is not dropped, as it now belongs to the new slot. Both
	// descriptors share one file, and with it the position and the flags.
	std::lock_guard<std::mutex> g(p->files_lock);
	size_t nfd = 0;
	while (nfd < p->fds.size() && p->fds[nfd])
		nfd++;
	if (nfd == p->fds.size())
		p->fds.push_back(f);
	else
		p->fds[nfd] = f;
	return (int)nfd;
}

int sys_close(int fd)
{
	Process *p = current_process();
	if (!p || fd < 0)
		return -EBADF;
	file *f;
	{
		std::lock_guard<std::mutex> g(p->files_lock);
		if ((size_t)fd >= p->fds.size() || !p->fds[fd])
			return -EBADF;
		f = p->fds[fd];
		// Cleared under the lock, so of two racing closes one gets the file and the other -EBADF.
		// The reference is dropped outside the lock because release may run.
		p->fds[fd] = nullptr;
	}
	file_put(f);
	syscall_exit();
	return 0;
}

/* ---- the module ---- */

int insmod(int (*init)(void), void (*exit)(void), std::string name)
{
	Registry &r = reg();
	{
		std::lock_guard<std::mutex> g(r.lock);
		if (r.state != ModState::None)
			return -EEXIST;
		// Set before init runs, so that regions registered by init are marked as the module's and
		// module_try_get accepts the new instance.
		r.state = ModState::Coming;
		r.instance = ++r.loads;
		r.name = name;
		r.exit = exit;
		r.refs = 0;
	}
	int ret = init ? init() : 0;
	std::vector<std::string> left;
	{
		std::lock_guard<std::mutex> g(r.lock);
		if (ret >= 0) {
			r.state = ModState::Live;
		} else {
			// Removes what a failed init left registered, so no later open can reach its
			// callbacks. The names are gathered here and reported once the lock is free.
			for (auto it = r.regions.begin(); it != r.regions.end();)
				if (it->module_owned) {
					left.push_back(it->name + " (major " + std::to_string(it->major) +
						       ")");
					it = r.regions.erase(it);
				} else {
					++it;
				}
			r.state = ModState::None;
			r.instance = 0;
		}
	}
	if (ret < 0)
		block_module_gone(name, true);
	if (ret > 0)
		kapi_printk("\001"
			    "4do_init_module: '%s'->init suspiciously returned %d, it should follow 0/-E "
			    "convention\n",
			    name.c_str(), ret);
	for (const std::string &d : left)
		violation("module: init of " + name + " failed and left character device " + d +
			  " registered");
	return ret;
}

int rmmod()
{
	Registry &r = reg();
	void (*exit)(void);
	std::string name;
	{
		std::lock_guard<std::mutex> g(r.lock);
		if (r.state == ModState::None)
			return -ENOENT;
		// A module without an exit function cannot be unloaded, nor can one that is still in init
		// or already in exit.
		if (r.state != ModState::Live || !r.exit || r.refs > 0)
			return -EBUSY;
		// From here sys_open and module_try_get refuse, so refs stays at zero while exit runs.
		r.state = ModState::Going;
		exit = r.exit;
		name = r.name;
	}
	exit();
	std::vector<std::string> left;
	{
		std::lock_guard<std::mutex> g(r.lock);
		for (auto it = r.regions.begin(); it != r.regions.end();)
			if (it->module_owned) {
				left.push_back(it->name + " (major " + std::to_string(it->major) + ")");
				it = r.regions.erase(it);
			} else {
				++it;
			}
		r.state = ModState::None;
		r.exit = nullptr;
		r.instance = 0;
	}
	for (const std::string &d : left)
		violation("module: exit of " + name + " left character device " + d + " registered");
	block_module_gone(name, false);
	return 0;
}

uint64_t module_instance()
{
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	return r.instance;
}

bool module_try_get(uint64_t instance)
{
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	// Zero is tested by itself because r.instance is also 0 when nothing is loaded. A holder from
	// load 1 is refused once load 2 is in. Each success must be paired with module_put_ref.
	if (!instance || instance != r.instance || r.state == ModState::Going)
		return false;
	r.refs++;
	return true;
}

void module_put_ref()
{
	module_put();
}

bool module_loaded()
{
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	// A module still in init counts as loaded, one in exit does not.
	return r.state == ModState::Live || r.state == ModState::Coming;
}

int module_refcount()
{
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	return (int)r.refs;
}

} // namespace sim

using namespace sim;

extern "C" {

int kapi_register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
			 const struct kapi_chrdev_ops *ops, const char *site)
{
	might_sleep("register_chrdev");
	if (fault_hit(Fault::ChrdevRegister, site))
		return -KAPI_EBUSY;
	// The range must end within the 20 bits of minors: baseminor 1048575 leaves room for a count
	// of 1 only.
	if (major >= CHRDEV_MAJOR_MAX || count == 0 || count > MINORMASK + 1 - baseminor || !ops)
		return -KAPI_EINVAL;
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	bool dynamic = major == 0;
	if (dynamic) {
		/* The kernel's dynamic range: 254 down to 234, then 511 down to 384. */
		for (unsigned int m = 254; m >= 234 && !major; m--)
			if (major_free_locked(r, m))
				major = m;
		for (unsigned int m = 511; m >= 384 && !major; m--)
			if (major_free_locked(r, m))
				major = m;
		if (!major)
			return -KAPI_EBUSY;
	} else {
		// Two ranges clash when each starts before the other ends. Minors 0 to 3 and a new range
		// from 4 can share a major, while one from 3 is refused.
		for (const Region &x : r.regions)
			if (x.major == major && baseminor < x.baseminor + x.count &&
			    x.baseminor < baseminor + count)
				return -KAPI_EBUSY;
	}
	// Going counts too, so a device registered during exit is still found and removed by rmmod.
	bool owned = r.state == ModState::Coming || r.state == ModState::Live || r.state == ModState::Going;
	r.regions.push_back({major, baseminor, count, name ? name : "", ops, owned});
	// A caller that passed major 0 learns the chosen major from the result; for a fixed major
	// success is 0.
	return dynamic ? (int)major : 0;
}

void kapi_unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
	might_sleep("unregister_chrdev");
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	// Major, first minor and count must all match; the name is not compared, and without a match
	// nothing happens. Files already open keep their callbacks.
	for (auto it = r.regions.begin(); it != r.regions.end(); ++it)
		if (it->major == major && it->baseminor == baseminor && it->count == count) {
			r.regions.erase(it);
			return;
		}
}

} /* extern "C" */
