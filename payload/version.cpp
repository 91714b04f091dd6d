// The firmware version a package carries: the first line of its etc/version,
// read from the package itself with zlib and the tar header layout, so that
// the version is never written down a second time.
#include "payload/embedded.h"

#include <zlib.h>

#include <cstring>
#include <memory>

namespace payload {

namespace {

constexpr std::size_t kBlock = 512;

// Octal number of a tar header field (NUL- or blank-terminated).
std::size_t octal(const unsigned char* field, std::size_t length) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < length && field[i] >= '0' && field[i] <= '7'; ++i)
        value = value * 8 + (field[i] - '0');
    return value;
}

bool isVersionMember(const unsigned char* header) {
    char name[101] = {};
    std::memcpy(name, header, 100);
    const char typeflag = static_cast<char>(header[156]);
    if (typeflag != '0' && typeflag != '\0') return false;  // a regular file only
    return std::strcmp(name, "etc/version") == 0 || std::strcmp(name, "./etc/version") == 0;
}

// The gzip stream, inflated a little at a time.
class Inflater {
public:
    explicit Inflater(const EmbeddedItem& item) {
        stream_.next_in = const_cast<unsigned char*>(item.data);
        stream_.avail_in = item.size;
        ok_ = inflateInit2(&stream_, 15 + 16) == Z_OK;  // gzip wrapper
    }
    ~Inflater() {
        if (ok_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Fills out with exactly n bytes; false at the end of the stream or on an error.
    bool read(unsigned char* out, std::size_t n) {
        if (!ok_) return false;
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(n);
        while (stream_.avail_out > 0) {
            const int result = inflate(&stream_, Z_NO_FLUSH);
            if (result == Z_STREAM_END && stream_.avail_out > 0) return false;
            if (result != Z_OK && result != Z_STREAM_END) return false;
        }
        return true;
    }

private:
    z_stream stream_{};
    bool ok_ = false;
};

}  // namespace

std::string packageVersion(const EmbeddedItem& package) {
    Inflater in(package);
    unsigned char header[kBlock];
    while (in.read(header, kBlock)) {
        if (header[0] == 0) return "";  // the archive's end
        const std::size_t size = octal(header + 124, 12);
        const std::size_t blocks = (size + kBlock - 1) / kBlock;
        if (isVersionMember(header)) {
            std::string content(blocks * kBlock, '\0');
            if (!in.read(reinterpret_cast<unsigned char*>(content.data()), content.size()))
                return "";
            content.resize(size);
            return firstLine(content);
        }
        // Skip the member's data.
        unsigned char skip[kBlock];
        for (std::size_t i = 0; i < blocks; ++i)
            if (!in.read(skip, kBlock)) return "";
    }
    return "";
}

std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}

const std::string& firmwareVersion1() {
    static const std::string version = packageVersion(firmwarePackage1());
    return version;
}

const std::string& firmwareVersion2() {
    static const std::string version = packageVersion(firmwarePackage2());
    return version;
}

}  // namespace payload
