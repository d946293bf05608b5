#include "tools/files.h"

#include <cstdio>
#include <memory>

namespace unitsim {

namespace {

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

pc::Result<std::vector<std::uint8_t>> read_whole_file(const std::string &path)
{
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return pc::system_failure("cannot open " + path);
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[4096];
    std::size_t count = 0;
    while ((count = std::fread(block, 1, sizeof block, file.get())) > 0)
        bytes.insert(bytes.end(), block, block + count);
    if (std::ferror(file.get()))
        return pc::system_failure("cannot read " + path);
    return bytes;
}

pc::Result<bool> write_whole_file(const std::string &path, std::span<const std::uint8_t> bytes)
{
    std::FILE *raw = std::fopen(path.c_str(), "wb");
    if (raw == nullptr)
        return pc::system_failure("cannot create " + path);
    FileHandle file(raw);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), raw) == bytes.size();
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed)
        return pc::system_failure("cannot write " + path);
    return true;
}

}  // namespace unitsim
