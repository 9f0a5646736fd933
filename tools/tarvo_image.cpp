// tarvo-image: builds a boot image around a kernel.
//
// The kernel is compressed into one XZ stream, followed by its unpacked
// size (unpacked_size_trailer), and linked with the image objects and the
// image's linker script by ld.lld. The result is checked (headers, file
// size, extension_table, position independence) before IMAGE and IMAGE.elf
// are written; on any failure neither is left behind, and an IMAGE or
// IMAGE.elf that was there before stays as it was.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
            o.kernel = a;
        } else {
            usage_error("more than one KERNEL given");
        }
    }
    if (o.output.empty())
        usage_error("no output given (-o IMAGE)");
    if (o.stream.empty() != !o.unpacked_size_given)
        usage_error("--stream and --unpacked-size go together");
    if (!o.stream.empty() && !o.kernel.empty())
        usage_error("--stream replaces KERNEL; give one of them");
    if (o.stream.empty() && o.kernel.empty())
        usage_error("no KERNEL given");
    return o;
}

// A private directory for the linker's inputs and output, removed with all
// that is in it on exit: a linker that is killed leaves its own temporary
// files there.
class scratch_directory {
public:
    scratch_directory()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo-image.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            fail("cannot make a scratch directory: " + std::string(std::strerror(errno)));
        path_ = buf.data();
    }
    ~scratch_directory() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
    {
        remove(path);
        return 0;
    }

    std::string path_;
};

// Writes bytes to a file that must not exist yet; false with errno set.
bool write_new_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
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
    if (e == 0)
        return true;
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
    const pid_t pid = fork();
    if (pid < 0)
        fail("cannot start the linker: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        // Whatever the linker leaves behind, its crash reports included,
        // lands in the scratch folder and goes with it; a crash is told by
        // its signal, so no symbolizer is started for it.
        if (dup2(messages[1], STDERR_FILENO) >= 0 && chdir(scratch.path().c_str()) == 0 &&
            setenv("TMPDIR", scratch.path().c_str(), 1) == 0 && setenv("LLVM_DISABLE_SYMBOLIZATION", "1", 1) == 0)
            execv(argv[0], argv.data());
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    close(messages[1]);
    const std::string said = read_all(messages[0]);
    close(messages[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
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
        if (stat(path.c_str(), &st) != 0)
            continue; // not there yet; a path that cannot be written fails at the write
        if (input_found && st.st_dev == in.st_dev && st.st_ino == in.st_ino)
            fail(path + ": is " + (o.stream.empty() ? "the kernel" : "the stream") + " file itself (" + input + ")");
        if (S_ISDIR(st.st_mode))
            fail(path + ": is a directory");
        if (!S_ISREG(st.st_mode))
            fail(path + ": is there and is not a regular file");
    }
}

// Writes both outputs in full under temporary names beside their places,
// then renames them into place: until both are complete, nothing that was
// there is touched. check_output_paths has ruled out what would make a
// rename fail; if the second one fails all the same, IMAGE is new and
// IMAGE.elf is not.
void publish(const std::string &image_path, const std::vector<uint8_t> &image, const std::vector<uint8_t> &elf)
{
    const std::string elf_path = image_path + ".elf";
    const std::string suffix = ".partial." + std::to_string(getpid());
    const std::string image_tmp = image_path + suffix;
    const std::string elf_tmp = elf_path + suffix;
    if (!write_new_file(image_tmp, image))
        fail("cannot write " + image_path + ": " + std::strerror(errno));
    if (!write_new_file(elf_tmp, elf)) {
        const int e = errno;
        unlink(image_tmp.c_str());
        fail("cannot write " + elf_path + ": " + std::strerror(e));
    }
    if (rename(image_tmp.c_str(), image_path.c_str()) != 0) {
        const int e = errno;
        unlink(image_tmp.c_str());
        unlink(elf_tmp.c_str());
        fail("cannot write " + image_path + ": " + std::strerror(e));
    }
    if (rename(elf_tmp.c_str(), elf_path.c_str()) != 0) {
        const int e = errno;
        unlink(elf_tmp.c_str());
        fail("cannot write " + elf_path + ": " + std::strerror(e) + " (" + image_path + " was written)");
    }
}

void report_findings(const std::vector<std::string> &findings, const char *what)
{
    if (findings.empty())
        return;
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
    try {
        check_output_paths(o);
        build_image(o);
    } catch (const failure &f) {
        std::fprintf(stderr, "tarvo-image: %s\n", f.message.c_str());
        return 1;
    }
    return 0;
}
