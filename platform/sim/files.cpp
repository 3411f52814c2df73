// SPDX-License-Identifier: GPL-2.0
/*
 * Host-file-backed regular files: installing them in a descriptor table,
 * fget and fput, the operation tables and the test controls. The data path
 * is in files_io.cpp.
 */
#include "files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace sim
{
namespace
{

/*
 * Every record made since the last reset, and the open files that are
 * host files. lock guards both; never taken inside a record's lock.
 */
struct Registry {
	std::mutex lock;
	std::vector<std::unique_ptr<HostFile>> records;
	std::map<const file *, HostFile *> open;
};

void unlink_temporaries();

Registry &reg()
{
	// Built on first use and never deleted, so the exit handler and a late op_release still find
	// it. The handler is registered together with it, so a program that installs no file has
	// nothing to run at exit.
	static Registry *r = [] {
		std::atexit(unlink_temporaries);
		return new Registry;
	}();
	return *r;
}

/* Temporary files still registered when the test program ends (no reset
 * after its last test) go with it, rather than pile up in the directory. */
void unlink_temporaries()
{
	Registry &r = reg();
	// At exit another thread may still hold the lock. Giving up leaves the temporaries behind,
	// while waiting could hang the exit.
	if (!r.lock.try_lock())
		return;
	for (auto &h : r.records)
		if (h->temporary)
			::unlink(h->path.c_str());
	r.lock.unlock();
}

HostFile *lookup(file *f)
{
	// The pointer is used after the lock is dropped. That works because `records` owns the
	// HostFile and op_release erases only the `open` entry: a record lives until files_reset.
	Registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	auto it = r.open.find(f);
	return it == r.open.end() ? nullptr : it->second;
}

HostFile *checked(file *f, const char *op)
{
	HostFile *h = lookup(f);
	if (!h)
		violation(std::string("file: ") + op + " of a file that is no host file");
	return h;
}

kapi_ssize_t op_read(file *f, char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	HostFile *h = checked(f, "read");
	return h ? host_file_read(h, FileOp::Read, ubuf, len, pos) : -EBADF;
}

kapi_ssize_t op_write(file *f, const char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	HostFile *h = checked(f, "write");
	return h ? host_file_write(h, FileOp::Write, ubuf, len, pos) : -EBADF;
}

/* The last reference is gone: close the host descriptor, keep the record. */
int op_release(struct inode *, file *f)
{
	// The record is taken out of `open` under the registry lock and closed under its own lock, one
	// after the other, so the two locks never nest.
	Registry &r = reg();
	HostFile *h;
	{
		std::lock_guard<std::mutex> g(r.lock);
		auto it = r.open.find(f);
		if (it == r.open.end())
			return 0;
		h = it->second;
		r.open.erase(it);
	}
	// A transfer holds this lock from start to end, so the descriptor is not closed in the middle
	// of one. A transfer that gets the lock later sees host_fd -1 and answers -EBADF.
	std::lock_guard<std::mutex> g(h->lock);
	if (h->host_fd >= 0)
		::close(h->host_fd);
	h->host_fd = -1;
	h->f = nullptr;
	return 0;
}

/* The operations tables, by whether read and write are present. */
kapi_chrdev_ops make_table(bool read, bool write)
{
	kapi_chrdev_ops o{};
	o.release = op_release;
	o.read = read ? op_read : nullptr;
	o.write = write ? op_write : nullptr;
	return o;
}
// Indexed [read][write], with false as 0 and true as 1: a file that has read but no write uses
// tables[1][0].
const kapi_chrdev_ops tables[2][2] = {{make_table(false, false), make_table(false, true)},
				      {make_table(true, false), make_table(true, true)}};

/* Under p->files_lock. */
int install_locked(Process *p, file *f)
{
	// Takes the lowest free descriptor, as open does: slots {a, null, b} give 1, and three slots
	// in use give 3 by growing the table.
	size_t fd = 0;
	while (fd < p->fds.size() && p->fds[fd])
		fd++;
	if (fd == p->fds.size())
		p->fds.push_back(f);
	else
		p->fds[fd] = f;
	return (int)fd;
}

/* The open's access mode, as the read and write system calls check it. */
bool readable(file *f)
{
	// The access mode is the low two bits of the flags. Only write-only refuses a read and only
	// read-only refuses a write, so a read-write open passes both checks.
	return (f->f_flags & 3) != SIM_O_WRONLY;
}

bool writable(file *f)
{
	return (f->f_flags & 3) != SIM_O_RDONLY;
}

/* The system calls' cut: INT_MAX rounded down to a page. */
kapi_size_t rw_count(kapi_size_t len)
{
	// A longer request is shortened, not refused: a len of 0x80000000 moves at most 0x7ffff000
	// bytes, so the caller has to cope with a short count.
	constexpr kapi_size_t MAX_RW_COUNT = 0x7ffff000;
	return len > MAX_RW_COUNT ? MAX_RW_COUNT : len;
}

bool valid_file(file *f, const char *op)
{
	if (f && f->magic == FILE_MAGIC)
		return true;
	violation(std::string("file: ") + op + " of " + (f ? "something that is not an open file" : "NULL"));
	return false;
}

} // namespace

HostFile *host_file_of(file *f)
{
	return lookup(f);
}

/* ---- test controls ---- */

int install_file(Process *p, const std::string &path, const FileOps &ops, const FileFaults &faults,
		 int oflags)
{
	if (!p)
		return -EBADF;
	auto h = std::make_unique<HostFile>();
	int fd;
	if (path.empty()) {
		// An empty TMPDIR counts as unset. mkstemp then replaces the X's inside tmpl, so the path
		// is copied only after the call.
		const char *dir = std::getenv("TMPDIR");
		std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/snvsim-file-XXXXXX";
		fd = ::mkstemp(tmpl.data());
		h->path = tmpl;
		h->temporary = true;
	} else {
		// Opened for reading and writing whatever oflags says: the simulated access mode is kept
		// in f_flags and enforced by readable() and writable(), not by the host.
		fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
		h->path = path;
	}
	if (fd < 0)
		return -errno;
	h->host_fd = fd;
	h->ops = ops;
	h->faults = faults;

	file *f = new file;
	f->magic = FILE_MAGIC;
	// The table covers only read, write and release. The iter operations and fallocate are looked
	// up in the record's ops instead.
	f->cdev_ops = &tables[ops.read][ops.write];
	f->f_inode = &h->ino;
	f->f_flags = (unsigned int)oflags;
	h->f = f;
	// Taken before the move below empties h. The record itself stays at the same address.
	HostFile *raw = h.get();
	{
		// Registered before it gets a descriptor, so a thread that finds the file through the
		// table also finds its record.
		Registry &r = reg();
		std::lock_guard<std::mutex> g(r.lock);
		r.records.push_back(std::move(h));
		r.open[f] = raw;
	}
	std::lock_guard<std::mutex> g(p->files_lock);
	return install_locked(p, f);
}

HostFile *host_file(Process *p, int fd)
{
	file *f = nullptr;
	{
		std::lock_guard<std::mutex> g(p->files_lock);
		if (fd >= 0 && (size_t)fd < p->fds.size())
			f = p->fds[fd];
	}
	return f ? lookup(f) : nullptr;
}

std::string host_path(HostFile *h)
{
	return h->path;
}

bool file_is_open(HostFile *h)
{
	std::lock_guard<std::mutex> g(h->lock);
	return h->f != nullptr;
}

long file_refs(HostFile *h)
{
	std::lock_guard<std::mutex> g(h->lock);
	// op_release clears f under the same lock, so f cannot become null between the test and the
	// load. A released file counts 0 references.
	return h->f ? h->f->count.load() : 0;
}

FileCounts file_counts(HostFile *h)
{
	std::lock_guard<std::mutex> g(h->lock);
	return h->counts;
}

void clear_file_counts(HostFile *h)
{
	std::lock_guard<std::mutex> g(h->lock);
	h->counts = {};
}

FileFaults file_faults(HostFile *h)
{
	std::lock_guard<std::mutex> g(h->lock);
	return h->faults;
}

void set_file_faults(HostFile *h, const FileFaults &faults)
{
	std::lock_guard<std::mutex> g(h->lock);
	h->faults = faults;
	// The enospc_after budget starts anew with each set of faults. With 10000 bytes already
	// written, a limit of 4096 still allows 4096 more; without this line the remainder would be
	// -5904 and the next write would fail at once.
	h->written_since_faults = 0;
}

/* Open files of the old processes were dropped by tasks_reset; a file still
 * referenced from before is no longer found, and its release does nothing. */
void files_reset()
{
	// The records are swapped out under the lock, then closed and unlinked without it. They are
	// destroyed on return, so a HostFile pointer obtained earlier must not be used after a reset.
	Registry &r = reg();
	std::vector<std::unique_ptr<HostFile>> old;
	{
		std::lock_guard<std::mutex> g(r.lock);
		old.swap(r.records);
		r.open.clear();
	}
	for (auto &h : old) {
		// Files already released have host_fd -1, so no descriptor is closed twice.
		if (h->host_fd >= 0)
			::close(h->host_fd);
		if (h->temporary)
			::unlink(h->path.c_str());
	}
}

} // namespace sim

using namespace sim;

extern "C" {

struct file *kapi_fget(unsigned int fd)
{
	might_sleep("fget");
	// Comes before the range check, so a call with a bad descriptor is a hit of the fault point
	// too.
	if (fault_hit(Fault::Fget, "fget"))
		return nullptr;
	// The cast below would turn such a value negative: 4294967295 would become -1.
	if (fd > INT_MAX)
		return nullptr;
	return fget_current((int)fd);
}

void kapi_fput(struct file *file)
{
	might_sleep("fput");
	if (valid_file(file, "fput"))
		file_put(file);
}

// Answered from the operations table, so a character device's own read counts. The iter and
// fallocate queries go by the record and answer 0 for such a device.
int kapi_file_has_read(struct file *file)
{
	return valid_file(file, "has_read") && file->cdev_ops && file->cdev_ops->read;
}

int kapi_file_has_write(struct file *file)
{
	return valid_file(file, "has_write") && file->cdev_ops && file->cdev_ops->write;
}

int kapi_file_has_read_iter(struct file *file)
{
	if (!valid_file(file, "has_read_iter"))
		return 0;
	HostFile *h = lookup(file);
	return h && h->ops.read_iter;
}

int kapi_file_has_write_iter(struct file *file)
{
	if (!valid_file(file, "has_write_iter"))
		return 0;
	HostFile *h = lookup(file);
	return h && h->ops.write_iter;
}

int kapi_file_has_fallocate(struct file *file)
{
	if (!valid_file(file, "has_fallocate"))
		return 0;
	HostFile *h = lookup(file);
	// NotSupported and Fails count as having the operation: the call is then allowed and returns
	// its error without a violation.
	return h && h->ops.fallocate != Fallocate::None;
}

/* The read and write entries call the file's table, as the kernel's
 * f_op->read does: a character device's own operations run too. */
kapi_ssize_t kapi_file_read(struct file *file, char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	might_sleep("f_op->read");
	if (!valid_file(file, "read"))
		return -KAPI_EINVAL;
	// A wrong access mode is an ordinary error, but calling an operation the file lacks is a
	// violation: the caller should ask kapi_file_has_read first.
	if (!readable(file))
		return -EBADF;
	if (!file->cdev_ops || !file->cdev_ops->read) {
		violation("file: read of a file without a read operation");
		return -KAPI_EINVAL;
	}
	return file->cdev_ops->read(file, ubuf, rw_count(len), pos);
}

kapi_ssize_t kapi_file_write(struct file *file, const char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	might_sleep("f_op->write");
	if (!valid_file(file, "write"))
		return -KAPI_EINVAL;
	if (!writable(file))
		return -EBADF;
	if (!file->cdev_ops || !file->cdev_ops->write) {
		violation("file: write of a file without a write operation");
		return -KAPI_EINVAL;
	}
	return file->cdev_ops->write(file, ubuf, rw_count(len), pos);
}

kapi_ssize_t kapi_file_read_iter_sync(struct file *file, char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	might_sleep("f_op->read_iter");
	if (!valid_file(file, "read_iter"))
		return -KAPI_EINVAL;
	if (!readable(file))
		return -EBADF;
	HostFile *h = lookup(file);
	if (!h || !h->ops.read_iter) {
		violation("file: read_iter of a file without a read_iter operation");
		return -KAPI_EINVAL;
	}
	/* The kiocb's position; *pos follows it only on progress. */
	kapi_loff_t ki_pos = *pos;
	// ReadIter makes the call count apart from plain read, though both share one data path.
	kapi_ssize_t ret = host_file_read(h, FileOp::ReadIter, ubuf, rw_count(len), &ki_pos);
	if (ret > 0)
		*pos = ki_pos;
	return ret;
}

kapi_ssize_t kapi_file_write_iter_sync(struct file *file, const char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	might_sleep("f_op->write_iter");
	if (!valid_file(file, "write_iter"))
		return -KAPI_EINVAL;
	if (!writable(file))
		return -EBADF;
	HostFile *h = lookup(file);
	if (!h || !h->ops.write_iter) {
		violation("file: write_iter of a file without a write_iter operation");
		return -KAPI_EINVAL;
	}
	kapi_loff_t ki_pos = *pos;
	kapi_ssize_t ret = host_file_write(h, FileOp::WriteIter, ubuf, rw_count(len), &ki_pos);
	if (ret > 0)
		*pos = ki_pos;
	return ret;
}

long kapi_file_fallocate(struct file *file, int mode, kapi_loff_t offset, kapi_loff_t len)
{
	might_sleep("f_op->fallocate");
	if (!valid_file(file, "fallocate"))
		return -KAPI_EINVAL;
	if (!writable(file))
		return -EBADF;
	HostFile *h = lookup(file);
	if (!h || h->ops.fallocate == Fallocate::None) {
		violation("file: fallocate of a file without a fallocate operation");
		return -KAPI_EOPNOTSUPP;
	}
	// len is passed uncut: it describes a range of the file, not bytes to move through a buffer.
	return host_file_fallocate(h, mode, offset, len);
}

/* Host files are regular files opened without direct I/O: only the iter
 * operation decides, as on the real kernel. */
kapi_ssize_t kapi_file_read_pages(struct file *file, const struct kapi_bio_vec *vec, unsigned int nr,
				  kapi_size_t len, kapi_loff_t *pos)
{
	might_sleep("f_op->read_iter");
	if (!valid_file(file, "read_pages"))
		return -KAPI_EINVAL;
	if (!readable(file))
		return -EBADF;
	HostFile *h = lookup(file);
	// No violation here, unlike in kapi_file_read_iter_sync: the caller may simply try and fall
	// back on -KAPI_EOPNOTSUPP.
	if (!h || !h->ops.read_iter)
		return -KAPI_EOPNOTSUPP;
	kapi_loff_t ki_pos = *pos;
	kapi_ssize_t ret = host_file_read_pages(h, vec, nr, rw_count(len), &ki_pos);
	if (ret > 0)
		*pos = ki_pos;
	return ret;
}

kapi_ssize_t kapi_file_write_pages(struct file *file, const struct kapi_bio_vec *vec, unsigned int nr,
				   kapi_size_t len, kapi_loff_t *pos)
{
	might_sleep("f_op->write_iter");
	if (!valid_file(file, "write_pages"))
		return -KAPI_EINVAL;
	if (!writable(file))
		return -EBADF;
	HostFile *h = lookup(file);
	if (!h || !h->ops.write_iter)
		return -KAPI_EOPNOTSUPP;
	kapi_loff_t ki_pos = *pos;
	// The data comes from kernel pages, so neither the user range check nor the process's mappings
	// are involved.
	kapi_ssize_t ret = host_file_write_pages(h, vec, nr, rw_count(len), &ki_pos);
	if (ret > 0)
		*pos = ki_pos;
	return ret;
}

int kapi_file_aio_start(struct kapi_file_aio *aio, struct file *file, int write,
			const struct kapi_bio_vec *vec, unsigned int nr, kapi_size_t len, kapi_loff_t pos)
{
	might_sleep(write ? "f_op->write_iter" : "f_op->read_iter");
	if (!valid_file(file, "aio_start"))
		return -KAPI_EINVAL;
	if (!(write ? writable(file) : readable(file)))
		return -EBADF;
	HostFile *h = lookup(file);
	if (!h || !h->ops.direct || !(write ? h->ops.write_iter : h->ops.read_iter))
		return -KAPI_EOPNOTSUPP;
	// ORing the position, the length and each segment's offset and length lets one mask test them
	// all, as a low bit set in one of them survives. With a block of 512, for instance, a
	// bv_offset of 256 leaves bit 8 set and the transfer is refused.
	unsigned long bits = (unsigned long)pos | len;
	for (unsigned int i = 0; i < nr; i++)
		bits |= vec[i].bv_offset | vec[i].bv_len;
	if (bits & (SIM_FILE_BLOCK - 1))
		return -KAPI_EOPNOTSUPP;
	// 0 means only that the transfer is queued; its byte count or error goes to the done callback.
	// The vec array is copied, but the pages it names must stay until then.
	return aio_queue(aio, h, write, vec, nr, rw_count(len), pos);
}

} /* extern "C" */
