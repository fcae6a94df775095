// The flash page kept in a file, so that a simulated converter keeps its
// parameters across runs.
//
// The file is the simulated chip's flash, not a log: every save replaces it
// whole. The new 256 bytes go to a temporary file in the same folder, are
// flushed to the disk and renamed over the old file, so that a process killed
// at any moment leaves either the old page or the new one, never a truncated
// or half-written file. The file is checked at attach time (a regular file,
// 256 bytes, writable, in a writable folder), so that a save does not fail
// later for a reason that could be seen before.
//
// A write can still fail later (a full disk, a quota). The operation then
// fails as on a chip whose flash did not take it: the driver call returns
// its error, a program leaves the page's words as they were (after a save's
// erase: erased), and the file keeps the page of the last write that
// reached it. The firmware does not look at the driver's results; it finds
// the bad page at its restart, sets its memory-fault bit and runs on the
// factory values, which is what the service tool and the client then see.
#include "hw/host/Korvel_host.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t PAGE_BYTES = PARAM_PAGE_WORDS * 4;

std::string g_path;
bool g_fail_writes = false;

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const unsigned char* bytes, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, bytes, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool write_file(const std::string& path, char* err, size_t err_len) {
    unsigned char bytes[PAGE_BYTES];
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        const uint32_t w = McuFlashMemory.page[i];
        for (int k = 0; k < 4; ++k) {
            bytes[4 * i + k] = static_cast<unsigned char>((w >> (8 * k)) & 0xFFu); // little-endian
        }
    }
    // The temporary name carries the process id, so that two simulators on
    // two files of one folder do not meet; a leftover of a killed process
    // with the same id is simply reused.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::snprintf(err, err_len, "cannot write %s: %s", tmp.c_str(), std::strerror(errno));
        return false;
    }
    // The new file keeps the old one's permissions.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) {
        ::fchmod(fd, old.st_mode & 07777);
    }
    const bool written = write_all(fd, bytes, sizeof bytes) && ::fsync(fd) == 0;
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
        std::snprintf(err, err_len, "cannot write %s: %s", path.c_str(),
                      std::strerror(written ? errno : write_errno));
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself is durable once the folder is.
    const int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool fail(char* err, size_t err_len, const char* path, const char* what) {
    std::snprintf(err, err_len, "flash file %s: %s", path, what);
    return false;
}

} // namespace

bool Host_FlashAttachFile(const char* path, char* err, size_t err_len) {
    if (path == nullptr || *path == '\0') {
        return fail(err, err_len, "''", "no file name");
    }
    const std::string folder = folder_of(path);
    struct stat st {};
    if (::stat(path, &st) != 0) {
        if (errno != ENOENT) {
            return fail(err, err_len, path, std::strerror(errno));
        }
        // A new page: erased, as a new chip.
        Mcu_FlashErase();
        if (!write_file(path, err, err_len)) {
            return false;
        }
        g_path = path;
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        return fail(err, err_len, path, "is a directory");
    }
    // A FIFO or a device would block the open or never hold a page; a
    // rename would also replace it by a plain file.
    if (!S_ISREG(st.st_mode)) {
        return fail(err, err_len, path, "is not a regular file");
    }
    if (static_cast<size_t>(st.st_size) != PAGE_BYTES) {
        char what[96];
        std::snprintf(what, sizeof what, "is %lld bytes, not a flash page of %zu bytes",
                      static_cast<long long>(st.st_size), PAGE_BYTES);
        return fail(err, err_len, path, what);
    }
    // Every save renames a new file over this one: the file must be
    // writable (a read-only page is a user's way to say "keep it") and so
    // must its folder.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path, W_OK) != 0) {
        return fail(err, err_len, path, "is not writable (every save rewrites it)");
    }
    if (::access(folder.c_str(), W_OK) != 0) {
        char what[512];
        std::snprintf(what, sizeof what,
                      "its folder %s is not writable (every save replaces the file)",
                      folder.c_str());
        return fail(err, err_len, path, what);
    }
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(err, err_len, path, std::strerror(errno));
    }
    unsigned char bytes[PAGE_BYTES + 1];
    size_t n = 0;
    for (;;) {
        const ssize_t r = ::read(fd, bytes + n, sizeof bytes - n);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        n += static_cast<size_t>(r);
    }
    ::close(fd);
    if (n != PAGE_BYTES) {
        return fail(err, err_len, path, "changed while it was read");
    }
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        uint32_t w = 0;
        for (int k = 0; k < 4; ++k) {
            w |= static_cast<uint32_t>(bytes[4 * i + k]) << (8 * k);
        }
        McuFlashMemory.page[i] = w;
    }
    // A link is followed once, so that saves replace the file it points to
    // and not the link.
    char real[PATH_MAX];
    g_path = ::realpath(path, real) != nullptr ? real : path;
    return true;
}

void Host_FlashDetachFile() {
    g_path.clear();
}

bool Host_FlashHasFile() {
    return !g_path.empty();
}

// ---- Power cut while programming (tests only) ------------------------------------------
// The page as it stood after the previous erase or program; a cut program
// puts back the words past the cut from it.
namespace {
uint32_t g_cut_before[PARAM_PAGE_WORDS];
uint32_t g_cut_programs = 0;
int32_t g_cut_words = -1;

void apply_program_cut() {
    if (g_cut_words >= 0 && McuFlashMemory.programs != g_cut_programs) {
        for (int i = g_cut_words; i < PARAM_PAGE_WORDS; ++i) {
            McuFlashMemory.page[i] = g_cut_before[i];
        }
        g_cut_words = -1;
    }
    g_cut_programs = McuFlashMemory.programs;
    std::memcpy(g_cut_before, McuFlashMemory.page, sizeof g_cut_before);
}
} // namespace

void Host_FlashCutNextProgram(int32_t words) {
    g_cut_words = words < 0 ? -1 : (words > PARAM_PAGE_WORDS ? PARAM_PAGE_WORDS : words);
    g_cut_programs = McuFlashMemory.programs;
    std::memcpy(g_cut_before, McuFlashMemory.page, sizeof g_cut_before);
}

void Host_FlashFailWrites(bool fail) {
    g_fail_writes = fail;
}

bool McuPlatform_FlashWritten() {
    apply_program_cut();
    if (g_path.empty()) {
        return !g_fail_writes;
    }
    char err[512];
    if (g_fail_writes) {
        std::snprintf(err, sizeof err, "cannot write %s: writes fail (test)", g_path.c_str());
    } else if (write_file(g_path, err, sizeof err)) {
        return true;
    }
    std::fprintf(stderr, "flash: %s; the page in it is the last one written\n", err);
    return false;
}
