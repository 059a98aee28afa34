/*
 * Encodes mono float samples as a WAV file and reads such a file back. Writing builds the whole
 * file in memory and hands it to an atomic writer together with a temporary path, so the target
 * name is never written piecemeal. Reading opens the file, confirms it is a regular one, walks its
 * chunks to find the sample rate and the place of the samples, then loads them in one go. Header
 * fields are put together byte by byte, so the layout does not depend on the host's byte order.
 * The public functions put the clip's path in front of the cause of a failure.
 */
#include "runtime/narration/sentence_wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "base/files.h"
#include "runtime/narration/detail/wav.h"

namespace narration {
namespace {

constexpr std::uint16_t format_ieee_float = 3;
constexpr std::uint16_t format_extensible = 0xFFFE;
constexpr std::uint32_t format_chunk_bytes = 40;
constexpr std::uint16_t extension_bytes = 22;
constexpr std::uint32_t front_left = 1;
// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT as it is stored.
constexpr std::array<unsigned char, 16> ieee_float_subformat{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of 0x80 or
// more shifted by 24 would land in the sign bit.
std::uint32_t get_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Closes the descriptor on every path out of the reader.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    // A failed open leaves -1 here, which must not be passed to close.
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Copying is ruled out because two owners would close the same descriptor number twice, and by
    // then it might belong to another file.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::string errno_text(int err) { return std::generic_category().message(err); }

// Reads exactly `size` bytes at `offset`; an error text otherwise.
std::optional<std::string> read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    // pread may deliver fewer bytes than asked, so the loop goes on from what has arrived. It
    // takes an explicit offset and leaves the file position alone, which lets locate_samples jump
    // about freely.
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_text(errno);
        // Zero bytes means end of file. Without this exit, a file that shrank after its size was
        // taken would keep the loop turning for ever.
        if (n == 0) return "the file ends early";
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// The size is in bytes, not samples. Offset and size stay 0 while only the format chunk has been
// seen.
struct DataChunk {
    std::uint32_t sample_rate = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

// Why the file is not a clip this cache can play, or where its samples are.
base::Result<DataChunk> locate_samples(int fd, std::uint64_t file_size) {
    unsigned char riff[12];
    // read_at returns a text on failure, so a true result here means the header could not be read.
    if (file_size < sizeof riff || read_at(fd, riff, sizeof riff, 0) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return base::fail("the file is not a RIFF WAVE file");

    std::optional<DataChunk> format;
    std::uint64_t offset = sizeof riff;
    // Runs while a whole 8-byte chunk header still fits. Offsets are 64-bit, so adding a 32-bit
    // chunk size read from the file cannot wrap round and send the walk backwards.
    while (offset + 8 <= file_size) {
        unsigned char head[8];
        if (auto error = read_at(fd, head, sizeof head, offset)) return base::fail(*error);
        const std::uint32_t size = get_u32(head + 4);
        const std::uint64_t body = offset + 8;
        if (std::memcmp(head, "fmt ", 4) == 0) {
            // The fields checked below reach up to byte 15, the end of the bit depth, so 16 bytes
            // are the least that will do.
            if (size < 16) return base::fail("the format chunk is too short");
            std::array<unsigned char, format_chunk_bytes> fmt{};
            // A plain 16-byte chunk is read whole and the rest of the array stays zero; of a chunk
            // longer than 40 bytes only the first 40 are read, and the step at the loop's end
            // skips the remainder.
            const std::size_t wanted = std::min<std::size_t>(size, fmt.size());
            if (auto error = read_at(fd, fmt.data(), wanted, body)) return base::fail(*error);
            const std::uint16_t tag = get_u16(&fmt[0]);
            // The sub-format fills bytes 24 to 39, so it is compared only when all 40 bytes were
            // read.
            const bool extensible_float = tag == format_extensible && wanted == format_chunk_bytes &&
                                          std::memcmp(&fmt[24], ieee_float_subformat.data(), 16) == 0;
            if (tag != format_ieee_float && !extensible_float) return base::fail("the samples are not float samples");
            if (get_u16(&fmt[2]) != 1) return base::fail("the clip is not mono");
            if (get_u16(&fmt[14]) != 32) return base::fail("the samples are not 32-bit");
            const std::uint32_t rate = get_u32(&fmt[4]);
            if (rate == 0) return base::fail("the sample rate is 0");
            format = DataChunk{rate, 0, 0};
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!format) return base::fail("the data chunk comes before the format chunk");
            if (size % 4 != 0) return base::fail("the data is not a whole number of samples");
            // Subtracting cannot underflow, since the loop condition has already put body at or
            // before the end of the file. This check also bounds the memory read_wav_f32 allocates
            // for the samples.
            if (size > file_size - body) return base::fail("the data runs past the end of the file");
            format->offset = body;
            format->size = size;
            return *format;
        }
        // A chunk of odd size is followed by one padding byte that its size does not count: a
        // chunk at 12 with size 5 has its body at 20 and the next chunk at 26. In a file made here
        // the format chunk at 12 has size 40, so the data chunk starts at 60 and the samples at
        // 68.
        offset = body + size + (size & 1);
    }
    return base::fail("the file has no data chunk");
}

}  // namespace

namespace detail {

// The caller must have checked the length, as write_wav_f32_with does, because the sizes are
// narrowed to 32 bits here. Two samples give a data size of 8, a RIFF size of 68 and a file of 76
// bytes.
std::string encode_wav_f32(std::uint32_t sample_rate, std::span<const float> samples) {
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 4);
    std::string out;
    out.reserve(WAV_HEADER_BYTES + data_size);
    out += "RIFF";
    put_u32(out, static_cast<std::uint32_t>(WAV_HEADER_BYTES - 8) + data_size);
    out += "WAVE";
    out += "fmt ";
    put_u32(out, format_chunk_bytes);
    put_u16(out, format_extensible);
    put_u16(out, 1);
    put_u32(out, sample_rate);
    // Bytes per second, then bytes per frame: one channel of 4-byte samples, so a rate of 24000
    // gives 96000 and 4.
    put_u32(out, sample_rate * 4);
    put_u16(out, 4);
    put_u16(out, 32);
    // The 16 basic bytes, this 2-byte length and the 22 bytes it announces make up the 40 of the
    // format chunk.
    put_u16(out, extension_bytes);
    put_u16(out, 32);
    put_u32(out, front_left);
    out.append(reinterpret_cast<const char*>(ieee_float_subformat.data()), ieee_float_subformat.size());
    out += "data";
    put_u32(out, data_size);
    for (float sample : samples) put_u32(out, std::bit_cast<std::uint32_t>(sample));
    return out;
}

// The writer is a parameter, so the length check and the cleanup after a failure work the same
// with whichever writer is passed in.
base::Result<void> write_wav_f32_with(const std::filesystem::path& path, std::uint32_t sample_rate,
                                      std::span<const float> samples, const AtomicFileWriter& writer) {
    const std::string context = "creating audio cache " + path.string();
    // The RIFF size field must hold 60 plus the data size.
    constexpr std::size_t max_samples = (std::numeric_limits<std::uint32_t>::max() - (WAV_HEADER_BYTES - 8)) / 4;
    if (samples.size() > max_samples) return base::fail(context, base::Error("the clip is too long for a WAV file"));

    const std::filesystem::path temporary = base::atomic_temporary_path(path);
    auto written = writer(temporary, encode_wav_f32(sample_rate, samples), path);
    if (!written) {
        // The removal's own error is dropped so that the caller sees why the write failed; the
        // temporary file may not even exist.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return base::fail(context, written.error());
    }
    return base::ok();
}

}  // namespace detail

base::Result<void> write_wav_f32(const std::filesystem::path& path, std::uint32_t sample_rate,
                                 std::span<const float> samples) {
    return detail::write_wav_f32_with(path, sample_rate, samples, base::write_file_atomically);
}

base::Result<WavClip> read_wav_f32(const std::filesystem::path& path) {
    const std::string context = "opening audio cache " + path.string();
    // Non-blocking, so a FIFO under a clip's name is refused instead of waited on.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return base::fail(context, base::Error(errno_text(errno)));
    struct stat info {};
    // Asks the open descriptor rather than the path, so the type and size belong to the very file
    // that is read, even if a new clip is renamed over the name meanwhile.
    if (::fstat(fd.get(), &info) != 0) return base::fail(context, base::Error(errno_text(errno)));
    if (!S_ISREG(info.st_mode)) return base::fail(context, base::Error("not a regular file"));

    auto located = locate_samples(fd.get(), static_cast<std::uint64_t>(info.st_size));
    if (!located) return base::fail(context, located.error());

    WavClip clip;
    clip.sample_rate = located->sample_rate;
    // A data chunk of size 0 is accepted and gives an empty clip; read_at then returns at once.
    clip.samples.resize(located->size / 4);
    if (auto error = read_at(fd.get(), clip.samples.data(), located->size, located->offset))
        return base::fail(context, base::Error(*error));
    if constexpr (std::endian::native == std::endian::big) {
        for (float& sample : clip.samples) sample = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(sample)));
    }
    return clip;
}

}  // namespace narration
