/*
 * Moves snapshot data into images in three ways: a whole device, a copied base image with the
 * changed ranges laid over it, or the changed ranges written straight into an existing image. Each
 * copier opens the snapshot through Os and then moves data through one reused buffer, while
 * helpers print the message at the point of failure and the copier passes on an exit code. The
 * incremental copiers check the range list and the image size before they write anything.
 * Statistics are filled in only on success, which for an image file means after its flush and
 * close.
 */
#include "copy.h"

#include "exit_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace snvtools
{

namespace
{

constexpr std::size_t CHUNK = 1 << 20;

std::string errtext(int e)
{
	// Either sign works, since Os calls return -errno while errno itself is positive: -5 and 5
	// give the same text.
	return std::strerror(e < 0 ? -e : e);
}

/* Redrawn at most every 1% on a terminal; silent elsewhere. */
class Progress
{
      public:
	Progress(Os &os, unsigned long long total)
	    : os_(os), total_(total), tty_(os.err_is_tty()), start_(os.now())
	{
	}

	void update(unsigned long long done)
	{
		// The zero check also keeps the percentage below from dividing by zero.
		if (!tty_ || total_ == 0)
			return;
		int pct = (int)(done * 100 / total_);
		if (pct == last_)
			return;
		last_ = pct;
		// The bar has 40 places: at 50% the precision passed to the format prints 20 marks and the
		// field width pads the other 20 with blanks.
		int bar = pct * 40 / 100;
		double secs = os_.now() - start_;
		double rate = secs > 0 ? (double)done / secs / (1 << 20) : 0;
		char line[128];
		std::snprintf(line, sizeof(line), "\r[%-40.*s] %3d%% %8.1f MiB/s", bar,
			      "########################################", pct, rate);
		*os_.err << line << std::flush;
	}

	void finish()
	{
		// last_ stays -1 until a bar is drawn, so a copy that showed nothing prints no stray
		// newline.
		if (tty_ && last_ >= 0)
			*os_.err << "\n";
	}

      private:
	Os &os_;
	unsigned long long total_;
	bool tty_;
	double start_;
	int last_ = -1;
};

// Owns the snapshot handle: the destructor closes it on every return path of a copier, and -1
// means nothing was opened.
struct Snap {
	explicit Snap(Os &o) : os(o) {}
	Os &os;
	int handle = -1;
	long long size = 0;
	~Snap()
	{
		if (handle >= 0)
			os.blk_close(handle);
	}
};

// Fills in handle and size, or prints a message and returns the exit code. After a sizing failure
// the handle is still open and is left to the destructor of Snap.
int open_snap(Snap &s, const std::string &snapdev)
{
	s.handle = s.os.blk_open(snapdev);
	if (s.handle < 0) {
		*s.os.err << "snvctl: cannot open " << snapdev << ": " << errtext(s.handle) << "\n";
		return EXIT_NO_DEVICE;
	}
	s.size = s.os.blk_size(s.handle);
	if (s.size < 0) {
		*s.os.err << "snvctl: cannot size " << snapdev << ": " << errtext((int)s.size) << "\n";
		return EXIT_IO;
	}
	return EXIT_OK;
}

/* Reads exactly len bytes at offset; false (with a message) otherwise. */
bool read_exact(Snap &s, const std::string &snapdev, unsigned long long offset, void *buf, std::size_t len)
{
	long r = s.os.blk_pread(s.handle, offset, buf, len);
	if (r == (long)len)
		return true;
	if (r < 0)
		*s.os.err << "snvctl: read of " << snapdev << " at byte " << offset
			  << " failed: " << errtext((int)r) << "\n";
	else
		*s.os.err << "snvctl: short read of " << snapdev << " at byte " << offset << "\n";
	return false;
}

// Loops because pwrite may take fewer bytes than asked: if 4096 of 10000 are written, the next
// pass sends the remaining 5904 from 4096 further on.
bool write_exact(Os &os, int fd, const std::string &path, unsigned long long offset, const void *buf,
		 std::size_t len)
{
	const char *p = static_cast<const char *>(buf);
	while (len > 0) {
		ssize_t w = pwrite(fd, p, len, (off_t)offset);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			*os.err << "snvctl: write of " << path << " failed: " << std::strerror(errno) << "\n";
			return false;
		}
		p += w;
		offset += (unsigned long long)w;
		len -= (std::size_t)w;
	}
	return true;
}

/* A fresh image starts as one hole of its size: blocks the snapshot reads
 * as zeros stay holes, so an image takes the space of the data alone. */
constexpr std::size_t HOLE_BLOCK = 4096;

// Writes only the stretches between zero blocks, so the target range must still be a hole: skipped
// zeros would leave older data in place. run marks where unwritten data begins. With three blocks
// of data, zeros, data, the zero block at 4096 triggers the write of bytes 0 to 4096 and moves run
// to 8192; the last block is written after the loop.
bool write_sparse(Os &os, int fd, const std::string &path, unsigned long long offset,
		  const unsigned char *buf, std::size_t len)
{
	static const unsigned char zeros[HOLE_BLOCK] = {};
	std::size_t run = 0, at = 0;
	while (at < len) {
		// The last block may be shorter than 4096 when len is no multiple of it.
		std::size_t n = std::min(HOLE_BLOCK, len - at);
		if (std::memcmp(buf + at, zeros, n) == 0) {
			if (at > run && !write_exact(os, fd, path, offset + run, buf + run, at - run))
				return false;
			run = at + n;
		}
		at += n;
	}
	// When the buffer ends in zeros, run has caught up with at and nothing is left to write.
	return at == run || write_exact(os, fd, path, offset + run, buf + run, at - run);
}

/* Standard output: written in order, zeros included, as a pipe takes it. */
bool write_stream(Os &os, const void *buf, std::size_t len)
{
	long w = os.write_out(buf, len);
	if (w == (long)len)
		return true;
	*os.err << "snvctl: write to standard output failed: " << errtext((int)w) << "\n";
	return false;
}

// Closes fd whether or not the flush worked, so the caller must not close it again. A close error
// is reported only if no flush error was.
bool finish_image(Os &os, int fd, const std::string &path)
{
	bool ok = fsync(fd) == 0;
	if (!ok)
		*os.err << "snvctl: cannot flush " << path << ": " << std::strerror(errno) << "\n";
	if (close(fd) != 0 && ok) {
		*os.err << "snvctl: cannot close " << path << ": " << std::strerror(errno) << "\n";
		ok = false;
	}
	return ok;
}

/* A failed copy leaves no image behind that could pass for a good one. */
int drop_image(int fd, const std::string &path)
{
	if (fd >= 0)
		close(fd);
	unlink(path.c_str());
	return EXIT_IO;
}

// Setting the full length at once makes skipped zero blocks at the end count towards the file
// size. Returns the descriptor, or -1 with the message already printed.
int create_image(Os &os, const std::string &path, long long size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		*os.err << "snvctl: cannot create " << path << ": " << std::strerror(errno) << "\n";
		return -1;
	}
	if (ftruncate(fd, size) != 0) {
		*os.err << "snvctl: cannot size " << path << ": " << std::strerror(errno) << "\n";
		close(fd);
		return -1;
	}
	return fd;
}

} // namespace

int copy_full(Os &os, const std::string &snapdev, const std::string &image, CopyStats &stats)
{
	Snap s(os);
	if (int rc = open_snap(s, snapdev))
		return rc;
	bool to_stdout = image == "-";
	int fd = to_stdout ? -1 : create_image(os, image, s.size);
	if (!to_stdout && fd < 0)
		return EXIT_IO;
	std::vector<unsigned char> buf(CHUNK);
	double start = os.now();
	Progress progress(os, (unsigned long long)s.size);
	unsigned long long done = 0, total = (unsigned long long)s.size;
	while (done < total) {
		std::size_t len = (std::size_t)std::min<unsigned long long>(CHUNK, total - done);
		bool ok = read_exact(s, snapdev, done, buf.data(), len) &&
			  (to_stdout ? write_stream(os, buf.data(), len)
				     : write_sparse(os, fd, image, done, buf.data(), len));
		if (!ok) {
			progress.finish();
			// Bytes already sent to standard output can't be taken back, so only an image file is
			// removed.
			return to_stdout ? EXIT_IO : drop_image(fd, image);
		}
		done += len;
		progress.update(done);
	}
	progress.finish();
	// Passes -1 because finish_image has already closed the descriptor.
	if (!to_stdout && !finish_image(os, fd, image))
		return drop_image(-1, image);
	stats.bytes = done;
	stats.seconds = os.now() - start;
	return EXIT_OK;
}

namespace
{

/* Whether the list may be applied to an image of size `image_size` made
 * from this snapshot's device; a message otherwise. */
int check_ranges(Os &os, const Snap &s, const std::string &snapdev, const std::string &image,
		 long long image_size, const RangeList &ranges)
{
	if (image_size != s.size) {
		*os.err << "snvctl: " << image << " holds " << image_size << " bytes but " << snapdev
			<< " has " << s.size << ": not an image of this device\n";
		return EXIT_UNSAFE;
	}
	// Ranges are in units of 512 bytes: start 8 with count 8 ends at byte 8192, which still fits a
	// device of exactly 8192 bytes.
	for (const Range &r : ranges.ranges)
		if ((r.start + r.count) * 512 > (unsigned long long)s.size) {
			*os.err << "snvctl: range " << r.start << "+" << r.count << " lies beyond the end of "
				<< snapdev << "\n";
			return EXIT_UNSAFE;
		}
	return EXIT_OK;
}

int refuse_untracked(Os &os, const RangeList &ranges)
{
	if (ranges.tracking)
		return EXIT_OK;
	*os.err << "snvctl: the range list says writes were missed (tracking 0): an incremental would be "
		   "wrong; take a full backup\n";
	return EXIT_UNSAFE;
}

/* The changed ranges from the snapshot onto the image open as fd; zeros
 * are written, since the image may hold data there. */
bool apply_ranges(Os &os, Snap &s, const std::string &snapdev, int fd, const std::string &image,
		  const RangeList &ranges, std::vector<unsigned char> &buf, unsigned long long &copied)
{
	// Progress is measured against the changed bytes, not the device size. An empty list gives 0,
	// draws no bar and succeeds.
	unsigned long long changed = 0;
	for (const Range &r : ranges.ranges)
		changed += r.count * 512;
	Progress progress(os, changed);
	for (const Range &r : ranges.ranges) {
		unsigned long long off = r.start * 512, end = (r.start + r.count) * 512;
		while (off < end) {
			std::size_t len = (std::size_t)std::min<unsigned long long>(CHUNK, end - off);
			if (!read_exact(s, snapdev, off, buf.data(), len) ||
			    !write_exact(os, fd, image, off, buf.data(), len)) {
				progress.finish();
				return false;
			}
			off += len;
			copied += len;
			progress.update(copied);
		}
	}
	progress.finish();
	return true;
}

} // namespace

int copy_incremental(Os &os, const std::string &snapdev, const std::string &base, const RangeList &ranges,
		     const std::string &out_image, CopyStats &stats)
{
	if (int rc = refuse_untracked(os, ranges))
		return rc;
	Snap s(os);
	if (int rc = open_snap(s, snapdev))
		return rc;
	int in = open(base.c_str(), O_RDONLY | O_CLOEXEC);
	if (in < 0) {
		*os.err << "snvctl: cannot open " << base << ": " << std::strerror(errno) << "\n";
		return EXIT_IO;
	}
	struct stat st {
	};
	fstat(in, &st);
	// Checked before the output is created, so a refusal doesn't truncate an existing file at that
	// path.
	if (int rc = check_ranges(os, s, snapdev, base, st.st_size, ranges)) {
		close(in);
		return rc;
	}
	int fd = create_image(os, out_image, s.size);
	if (fd < 0) {
		close(in);
		return EXIT_IO;
	}
	std::vector<unsigned char> buf(CHUNK);
	double start = os.now();
	unsigned long long total = (unsigned long long)s.size;
	/* The base first, then the changed ranges over it. */
	for (unsigned long long done = 0; done < total;) {
		std::size_t len = (std::size_t)std::min<unsigned long long>(CHUNK, total - done);
		ssize_t r = pread(in, buf.data(), len, (off_t)done);
		// A short read is a failure too, since the base was just found to be as long as the
		// device.
		if (r != (ssize_t)len) {
			*os.err << "snvctl: read of " << base << " failed\n";
			close(in);
			return drop_image(fd, out_image);
		}
		// Skipping zeros is right here because the output is fresh; the ranges applied later must
		// write theirs, as base data may lie beneath.
		if (!write_sparse(os, fd, out_image, done, buf.data(), len)) {
			close(in);
			return drop_image(fd, out_image);
		}
		done += len;
	}
	close(in);
	unsigned long long copied = 0;
	if (!apply_ranges(os, s, snapdev, fd, out_image, ranges, buf, copied))
		return drop_image(fd, out_image);
	if (!finish_image(os, fd, out_image))
		return drop_image(-1, out_image);
	// Counts what was read from the snapshot; the bytes copied from the base are left out.
	stats.bytes = copied;
	stats.seconds = os.now() - start;
	return EXIT_OK;
}

int copy_in_place(Os &os, const std::string &snapdev, const std::string &image, const RangeList &ranges,
		  CopyStats &stats)
{
	if (int rc = refuse_untracked(os, ranges))
		return rc;
	Snap s(os);
	if (int rc = open_snap(s, snapdev))
		return rc;
	// Opened without O_TRUNC or O_CREAT: everything outside the ranges must survive, and a missing
	// image is an error.
	int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0) {
		*os.err << "snvctl: cannot open " << image << ": " << std::strerror(errno) << "\n";
		return EXIT_IO;
	}
	struct stat st {
	};
	fstat(fd, &st);
	if (int rc = check_ranges(os, s, snapdev, image, st.st_size, ranges)) {
		close(fd);
		return rc;
	}
	std::vector<unsigned char> buf(CHUNK);
	double start = os.now();
	unsigned long long copied = 0;
	/* Nothing was written before here; from here on the image is neither
	 * the old one nor the new one until every range is in. */
	bool ok = apply_ranges(os, s, snapdev, fd, image, ranges, buf, copied);
	// Closed here only when applying failed; otherwise finish_image closes it. Unlike the other
	// copiers, this one never deletes the image on failure, so the same ranges can be written over
	// it again.
	if (!ok)
		close(fd);
	if (!ok || !finish_image(os, fd, image)) {
		*os.err << "snvctl: " << image << " is partly updated: run the same command again while "
			<< snapdev << " is up, or take a full backup\n";
		return EXIT_IO;
	}
	stats.bytes = copied;
	stats.seconds = os.now() - start;
	return EXIT_OK;
}

} // namespace snvtools
