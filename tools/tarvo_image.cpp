// tarvo-image: builds a boot image around a kernel.
//
// The kernel is compressed into one XZ stream, followed by its unpacked
// size (unpacked_size_trailer), and linked with the image objects and the
// image's linker script by ld.lld. The result is checked (headers, file
// size, extension_table, position independence) before IMAGE and IMAGE.elf
// are written; on a failure, or SIGINT, SIGTERM or SIGHUP, neither is left
// behind, and an IMAGE or IMAGE.elf that was there before stays as it was,
// but for a rename of IMAGE.elf that fails after IMAGE's (see publish).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tools/elf_file.h"
#include "tools/image_check.h"
#include "tools/kernel_payload.h"
#include "tools/tarvo_image_config.h"

namespace {

using tarvo::elf_file;

// Under UEFI the kernel and its zero-initialised data share the 32 MiB
// reservation with the 0x5000 bytes below the run address.
constexpr uint64_t uefi_kernel_room = 0x2000000 - 0x5000;
// What is kept of the linker's messages.
constexpr size_t linker_message_limit = 64 * 1024;

const char usage[] =
    "usage: tarvo-image KERNEL -o IMAGE [--bss-size N]\n"
    "\n"
    "Builds a self-decompressing boot image for 32-bit ARM around KERNEL, a raw\n"
    "binary or an ELF file (then its loadable bytes and the size of its\n"
    "zero-initialised data come from its segments). KERNEL is compressed as one\n"
    "XZ stream (check CRC32, ARM branch filter, LZMA2 preset 9). Writes IMAGE and,\n"
    "beside it, IMAGE.elf with the image's symbols.\n"
    "\n"
    "  -o IMAGE          the image to write\n"
    "  --bss-size N      size of the kernel's zero-initialised data, recorded in\n"
    "                    the image's extension table (default: from an ELF KERNEL,\n"
    "                    else 0)\n"
    "  -h, --help        this text\n"
    "\n"
    "N is decimal, or hexadecimal after 0x: 010 is ten, 0x10 sixteen.\n"
    "\n"
    "For tests:\n"
    "  --semihosting-console   the boot core's messages go out through ARM\n"
    "                          semihosting instead of nowhere\n"
    "  --stream FILE --unpacked-size N\n"
    "                          place FILE as the payload stream as it is (no\n"
    "                          compression, no KERNEL) with N as the unpacked size\n";

// The two given flags tell an explicit 0 from an absent option: --bss-size 0 overrides the size
// found in an ELF kernel, while leaving it out does not.
struct options {
    std::string kernel;
    std::string output;
    std::string stream;
    bool bss_size_given = false;
    uint32_t bss_size = 0;
    bool unpacked_size_given = false;
    uint32_t unpacked_size = 0;
    bool semihosting_console = false;
};

// What fail() throws: main reports it once the scratch directory has been
// unwound, so that a failed run leaves none of the linker's files behind.
struct failure {
    std::string message;
};

[[noreturn]] void fail(const std::string &message) { throw failure{message}; }

// Exits at once with status 2, whereas build failures end with 1. std::exit does not unwind local
// objects, so this must not be called while a scratch_directory exists; use fail there.
[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "tarvo-image: %s (see --help)\n", message.c_str());
    std::exit(2);
}

// The value of one digit in base 10 or 16; -1 for anything else.
int digit_value(char c, unsigned base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decimal, or hexadecimal after 0x. Not strtoul's base 0: a leading zero
// would make octal of what reads as decimal.
uint32_t parse_number(const char *text, const char *option)
{
    const std::string t = text;
    const bool hexadecimal = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    const unsigned base = hexadecimal ? 16 : 10;
    uint64_t v = 0;
    bool ok = !t.empty();
    for (size_t i = hexadecimal ? 2 : 0; ok && i < t.size(); ++i) {
        const int digit = digit_value(t[i], base);
        v = v * base + uint64_t(digit);
        ok = digit >= 0 && v <= 0xFFFFFFFFull;
    }
    if (!ok)
        usage_error(std::string(option) + " takes a decimal or 0x-hexadecimal number from 0 to 0xFFFFFFFF, not \"" +
                    text + "\"");
    return uint32_t(v);
}

options parse_options(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference and advances it, so the loop continues after the value and does
        // not take it for an argument of its own.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (a == "-o") {
            o.output = value();
        } else if (a == "--bss-size") {
            o.bss_size = parse_number(value(), "--bss-size");
            o.bss_size_given = true;
        } else if (a == "--semihosting-console") {
            o.semihosting_console = true;
        } else if (a == "--stream") {
            o.stream = value();
        } else if (a == "--unpacked-size") {
            o.unpacked_size = parse_number(value(), "--unpacked-size");
            o.unpacked_size_given = true;
        } else if (a.size() > 1 && a[0] == '-') {
            usage_error("unknown option " + a);
        } else if (o.kernel.empty()) {
            // A lone - also arrives here, as the option test wants more than one character; it is
            // then an ordinary file name.
            o.kernel = a;
        } else {
            usage_error("more than one KERNEL given");
        }
    }
    if (o.output.empty())
        usage_error("no output given (-o IMAGE)");
    // True when exactly one of the two was given. With --stream alone, the left side is false and
    // the right side true, so they differ and the run stops.
    if (o.stream.empty() != !o.unpacked_size_given)
        usage_error("--stream and --unpacked-size go together");
    if (!o.stream.empty() && !o.kernel.empty())
        usage_error("--stream replaces KERNEL; give one of them");
    if (o.stream.empty() && o.kernel.empty())
        usage_error("no KERNEL given");
    return o;
}

// What SIGINT, SIGTERM or SIGHUP has to undo before the run ends by it:
// the linker while it runs, the scratch directory while it is there, the
// temporaries of the final write while they exist. Changed only while
// those signals are held (signals_held), so that the handler finds each
// one before a step or after it, never half-way.
struct interrupt_cleanup {
    volatile sig_atomic_t linker = 0; // not reaped yet, so its pid is no other process's
    volatile sig_atomic_t scratch_fd = -1;
    const char *volatile scratch = nullptr;
    const char *volatile partial[2] = {nullptr, nullptr};
};

interrupt_cleanup cleanup;

const sigset_t &ending_signals()
{
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&s, signal);
        return s;
    }();
    return set;
}

// SIGINT, SIGTERM and SIGHUP wait while it lives.
class signals_held {
public:
    signals_held() { sigprocmask(SIG_BLOCK, &ending_signals(), &before_); }
    ~signals_held() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;
    const sigset_t &before() const { return before_; }

private:
    sigset_t before_;
};

// Removes all that is in the directory open as fd, directories included.
// Safe in a signal handler: system calls only and a buffer on the stack,
// which is why it reads the entries itself instead of through opendir or
// nftw, which allocate. A removal may hide entries from the read that is
// going on, so it reads again from the start until a pass removes nothing.
void empty_directory(int fd, int depth = 16)
{
    alignas(8) char entries[4096];
    for (bool removed = true; removed;) {
        removed = false;
        if (lseek(fd, 0, SEEK_SET) != 0)
            return;
        long n;
        while ((n = syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
            for (long at = 0; at < n;) {
                const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
                at += entry->d_reclen;
                const char *name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                if (unlinkat(fd, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (errno != EISDIR || depth == 0)
                    continue;
                const int inner = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner >= 0) {
                    empty_directory(inner, depth - 1);
                    close(inner);
                }
                removed |= unlinkat(fd, name, AT_REMOVEDIR) == 0;
            }
        }
    }
}

// Kills and reaps the linker, removes the scratch directory and the final
// write's temporaries, and ends the run by the same signal, with its
// default action, so that the exit status tells it. IMAGE and IMAGE.elf
// are as they were: both renames happen with the signals held.
extern "C" void end_by_signal(int signal)
{
    const pid_t linker = cleanup.linker;
    if (linker > 0) {
        kill(linker, SIGKILL);
        while (waitpid(linker, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (cleanup.scratch_fd >= 0) {
        empty_directory(cleanup.scratch_fd);
        rmdir(cleanup.scratch);
    }
    for (const char *path : cleanup.partial)
        if (path != nullptr)
            unlink(path);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal);
}

// A signal that was ignored when the run started (nohup, a background
// job) stays ignored.
void handle_ending_signals()
{
    struct sigaction action {};
    action.sa_handler = end_by_signal;
    action.sa_mask = ending_signals();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}

// A private directory for the linker's inputs and output, removed with all
// that is in it on exit, or by end_by_signal: a linker that is killed
// leaves its own temporary files there.
class scratch_directory {
public:
    scratch_directory()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo-image.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        signals_held held;
        if (mkdtemp(buf.data()) == nullptr)
            fail("cannot make a scratch directory: " + std::string(std::strerror(errno)));
        path_ = buf.data();
        fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            const int e = errno;
            rmdir(path_.c_str());
            fail("cannot open the scratch directory " + path_ + ": " + std::strerror(e));
        }
        cleanup.scratch = path_.c_str();
        cleanup.scratch_fd = fd_;
    }
    ~scratch_directory()
    {
        signals_held held;
        empty_directory(fd_);
        close(fd_);
        rmdir(path_.c_str());
        cleanup.scratch_fd = -1;
        cleanup.scratch = nullptr;
    }
    scratch_directory(const scratch_directory &) = delete;
    scratch_directory &operator=(const scratch_directory &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Writes all of bytes to fd and closes it; false with errno set.
bool write_and_close(int fd, const std::vector<uint8_t> &bytes)
{
    int e = 0;
    for (size_t done = 0; done < bytes.size() && e == 0;) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n >= 0)
            done += size_t(n);
        else if (errno != EINTR)
            e = errno;
    }
    if (close(fd) != 0 && e == 0)
        e = errno;
    errno = e;
    return e == 0;
}

// Writes bytes to a file that must not exist yet; false with errno set.
bool write_new_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (write_and_close(fd, bytes))
        return true;
    const int e = errno;
    unlink(path.c_str());
    errno = e;
    return false;
}

// The line of the linker's messages that says what failed: its first
// "error:" line (a crash report and warnings may come before it), else its
// first line.
std::string first_error_line(const std::string &messages)
{
    std::string first;
    size_t start = 0;
    while (start < messages.size()) {
        size_t end = messages.find('\n', start);
        if (end == std::string::npos)
            end = messages.size();
        const std::string line = messages.substr(start, end - start);
        if (line.find(": error: ") != std::string::npos)
            return line;
        if (first.empty())
            first = line;
        start = end + 1;
    }
    return first;
}

// Everything the child writes to the pipe until it closes its end.
std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        if (text.size() < linker_message_limit)
            text.append(buf, size_t(n));
    }
}

// Runs ld.lld in the scratch directory, so the payload's input name (and
// with it the linked ELF) does not depend on where the scratch lies.
void link_image(scratch_directory &scratch, const std::string &elf_name, uint32_t kernel_bss_size,
                bool semihosting_console)
{
    std::vector<std::string> args = {
        TARVO_LD_LLD, "-T", TARVO_IMAGE_LINKER_SCRIPT, "--gc-sections", "--emit-relocs", "-static",
        "--no-undefined", "--build-id=none", "-z", "norelro",
        // The UEFI entry is named only by the PE/COFF header: keep it live.
        "--undefined=uefi_image_entry",
        "--defsym=kernel_bss_size=" + std::to_string(kernel_bss_size), "-o", elf_name};
    for (const char *object : tarvo_image_objects)
        args.push_back(object);
    args.push_back(semihosting_console ? TARVO_CONSOLE_SEMIHOSTING : TARVO_CONSOLE_SILENT);
    args.insert(args.end(), {"--format=binary", "payload.bin", "--format=elf"});

    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The linker's messages come through a pipe, so that a failure is told
    // in one line of tarvo-image's own.
    int messages[2];
    if (pipe2(messages, O_CLOEXEC) != 0)
        fail("cannot start the linker: " + std::string(std::strerror(errno)));
    pid_t pid;
    {
        // From the fork on, end_by_signal knows the linker.
        signals_held held;
        pid = fork();
        if (pid < 0)
            fail("cannot start the linker: " + std::string(std::strerror(errno)));
        if (pid == 0) {
            // Whatever the linker leaves behind, its crash reports included,
            // lands in the scratch folder and goes with it; a crash is told by
            // its signal, so no symbolizer is started for it. The signals
            // that end tarvo-image do to the linker what they would by default.
            if (dup2(messages[1], STDERR_FILENO) >= 0 && chdir(scratch.path().c_str()) == 0 &&
                setenv("TMPDIR", scratch.path().c_str(), 1) == 0 &&
                setenv("LLVM_DISABLE_SYMBOLIZATION", "1", 1) == 0) {
                for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
                    struct sigaction action {};
                    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == end_by_signal) {
                        action.sa_handler = SIG_DFL;
                        sigaction(signal, &action, nullptr);
                    }
                }
                sigprocmask(SIG_SETMASK, &held.before(), nullptr);
                execv(argv[0], argv.data());
            }
            std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
            _exit(127);
        }
        cleanup.linker = pid;
    }
    close(messages[1]);
    const std::string said = read_all(messages[0]);
    close(messages[0]);
    // Waited for first and reaped after, with the signals held, so that
    // end_by_signal never kills a pid that may have been given anew.
    siginfo_t ended {};
    while (waitid(P_PID, id_t(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    {
        signals_held held;
        cleanup.linker = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFSIGNALED(status))
        fail("linking the image failed: " + std::string(TARVO_LD_LLD) + " was killed by signal " +
             std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string line = first_error_line(said);
        fail("linking the image failed: " +
             (line.empty() ? std::string(TARVO_LD_LLD) + " exited with status " + std::to_string(WEXITSTATUS(status))
                           : line));
    }
    // Warnings of a link that worked are passed on as they are.
    std::fputs(said.c_str(), stderr);
}

// Refuses, before anything is read or written, an output that the final
// rename would not put in place, or that would replace the input.
void check_output_paths(const options &o)
{
    const std::string &input = o.stream.empty() ? o.kernel : o.stream;
    struct stat in {};
    const bool input_found = stat(input.c_str(), &in) == 0;
    for (const std::string &path : {o.output, o.output + ".elf"}) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue; // not there yet; a path that cannot be written fails at the write
            // A name too long, say: the final rename would fail after the first.
            fail(path + ": " + std::strerror(errno));
        }
        if (input_found && st.st_dev == in.st_dev && st.st_ino == in.st_ino)
            fail(path + ": is " + (o.stream.empty() ? "the kernel" : "the stream") + " file itself (" + input + ")");
        if (S_ISDIR(st.st_mode))
            fail(path + ": is a directory");
        if (!S_ISREG(st.st_mode))
            fail(path + ": is there and is not a regular file");
    }
}

// A file of the final write, made under a temporary name beside its place
// and renamed there once it is complete; removed if it is not. The name is
// a dot and random letters and digits, exclusively created, no longer than
// the name of IMAGE.elf (and at most 8 bytes): where IMAGE.elf can be
// made, so can it.
class partial_file {
public:
    // slot: its entry in cleanup.partial.
    partial_file(const std::string &place, size_t longest_name, int slot) : slot_(slot)
    {
        static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        static std::mt19937_64 pick{std::random_device{}()};
        const std::string dir = place.substr(0, place.rfind('/') + 1);
        const size_t random_length = std::min<size_t>(longest_name, 8) - 1;
        int e = EEXIST;
        for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
            std::string name = dir + ".";
            for (size_t i = 0; i < random_length; ++i)
                name += letters[pick() % (sizeof letters - 1)];
            signals_held held;
            fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                path_ = name;
                cleanup.partial[slot_] = path_.c_str();
                return;
            }
            e = errno;
        }
        fail("cannot write " + place + ": " + std::strerror(e));
    }
    ~partial_file()
    {
        if (fd_ >= 0)
            close(fd_);
        if (path_.empty())
            return;
        signals_held held;
        unlink(path_.c_str());
        cleanup.partial[slot_] = nullptr;
    }
    partial_file(const partial_file &) = delete;
    partial_file &operator=(const partial_file &) = delete;

    // False with errno set.
    bool write(const std::vector<uint8_t> &bytes)
    {
        const int fd = fd_;
        fd_ = -1;
        return write_and_close(fd, bytes);
    }

    // False with errno set; the file stays under its temporary name then.
    bool rename_to(const std::string &place)
    {
        signals_held held;
        if (rename(path_.c_str(), place.c_str()) != 0)
            return false;
        cleanup.partial[slot_] = nullptr;
        path_.clear();
        return true;
    }

private:
    int slot_;
    int fd_ = -1;
    std::string path_;
};

// Writes both outputs in full under temporary names beside their places,
// then renames them into place: until both are complete, nothing that was
// there is touched, and a signal waits until both renames are done.
// check_output_paths has ruled out what would make a rename fail; if the
// second one fails all the same, IMAGE is new and IMAGE.elf is as it was.
void publish(const std::string &image_path, const std::vector<uint8_t> &image, const std::vector<uint8_t> &elf)
{
    const std::string elf_path = image_path + ".elf";
    const size_t elf_name_length = elf_path.size() - (elf_path.rfind('/') + 1);
    partial_file image_tmp(image_path, elf_name_length, 0);
    partial_file elf_tmp(elf_path, elf_name_length, 1);
    if (!image_tmp.write(image))
        fail("cannot write " + image_path + ": " + std::strerror(errno));
    if (!elf_tmp.write(elf))
        fail("cannot write " + elf_path + ": " + std::strerror(errno));
    signals_held held;
    if (!image_tmp.rename_to(image_path))
        fail("cannot write " + image_path + ": " + std::strerror(errno));
    if (!elf_tmp.rename_to(elf_path))
        fail("cannot write " + elf_path + ": " + std::strerror(errno) + " (" + image_path + " was written)");
}

void report_findings(const std::vector<std::string> &findings, const char *what)
{
    if (findings.empty())
        return;
    // All findings are printed before the throw, because the failure itself carries only the name
    // of the check.
    for (const std::string &f : findings)
        std::fprintf(stderr, "tarvo-image: %s: %s\n", what, f.c_str());
    fail(std::string(what) + " failed");
}

void build_image(const options &o)
{
    std::string error;

    std::vector<uint8_t> stream;
    uint32_t unpacked_size = 0;
    uint32_t bss_size = o.bss_size;
    if (!o.stream.empty()) {
        auto bytes = tarvo::read_file(o.stream, error, uefi_kernel_room);
        if (!bytes)
            fail(error);
        stream = std::move(*bytes);
        unpacked_size = o.unpacked_size;
    } else {
        auto kernel = tarvo::read_kernel(o.kernel, uefi_kernel_room, error);
        if (!kernel)
            fail(error);
        if (!o.bss_size_given)
            bss_size = kernel->zero_initialised_size;
        const uint64_t room = uint64_t(kernel->bytes.size()) + bss_size;
        if (room > uefi_kernel_room)
            fail(o.kernel + ": the kernel with its zero-initialised data needs " + std::to_string(room) +
                 " bytes, more than the " + std::to_string(uefi_kernel_room) + " that the image can give it");
        auto compressed = tarvo::compress_payload(kernel->bytes, error);
        if (!compressed)
            fail(error);
        stream = std::move(*compressed);
        unpacked_size = uint32_t(kernel->bytes.size());
    }
    // The payload file: the stream, then unpacked_size_trailer.
    for (int shift = 0; shift < 32; shift += 8)
        stream.push_back(uint8_t(unpacked_size >> shift));

    scratch_directory scratch;
    if (!write_new_file(scratch.file("payload.bin"), stream))
        fail("cannot write the payload to " + scratch.path() + ": " + std::strerror(errno));
    const std::string elf_path = scratch.file("image.elf");
    link_image(scratch, "image.elf", bss_size, o.semihosting_console);

    auto elf_bytes = tarvo::read_file(elf_path, error);
    if (!elf_bytes)
        fail(error);
    const std::vector<uint8_t> elf_copy = *elf_bytes;
    auto elf = elf_file::parse(std::move(*elf_bytes), error);
    if (!elf)
        fail("the linked image: " + error);
    const std::vector<uint8_t> image = tarvo::raw_image_from_elf(*elf, error);
    if (image.empty())
        fail(error);

    report_findings(tarvo::check_position_independence(*elf), "build check");
    report_findings(tarvo::check_layout(image, *elf, unpacked_size, bss_size), "layout check");

    publish(o.output, image, elf_copy);

    const uint32_t code = elf->symbol_value("code_end").value_or(0) - elf->symbol_value("code_start").value_or(0);
    const uint32_t rodata = elf->symbol_value("rodata_end").value_or(0) - elf->symbol_value("rodata_start").value_or(0);
    std::printf("tarvo-image: %s: %zu bytes; code %u bytes, read-only data %u bytes, together %u\n",
                o.output.c_str(), image.size(), code, rodata, code + rodata);
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parse_options(argc, argv);
    handle_ending_signals();
    try {
        check_output_paths(o);
        build_image(o);
    } catch (const failure &f) {
        std::fprintf(stderr, "tarvo-image: %s\n", f.message.c_str());
        return 1;
    }
    return 0;
}
