/*
 * Checks that gzip_blocks produces one standard gzip member, however the input is split into
 * blocks and however many workers there are. compress wraps the stream in the fixed header and the
 * trailer, feeds the blocks through add and drains them with take. inflate_member then decodes the
 * result with zlib and requires it to fill the file exactly. The test also runs gzip -t on every
 * file it builds.
 */
#include "tools/format/gzip_blocks.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

// The whole file made of `blocks`, as shape_output writes it.
std::string compress(const std::vector<std::string>& blocks, unsigned workers)
{
    gzip_blocks gz(workers);
    std::string file(reinterpret_cast<const char*>(gzip_blocks::header), sizeof gzip_blocks::header);
    for (size_t i = 0; i < blocks.size(); ++i) {
        gz.add(std::vector<char>(blocks[i].begin(), blocks[i].end()), i + 1 == blocks.size());
        // Up to three pieces stay pending between blocks, so take runs while later blocks are
        // still being added. After the last block the queue drains to zero, so every piece comes
        // before the trailer.
        while (gz.pending() > (i + 1 == blocks.size() ? 0u : 3u)) {
            std::vector<unsigned char> piece;
            EXPECT_EQ(gz.take(piece), 0);
            file.append(piece.begin(), piece.end());
        }
    }
    unsigned char trailer[8];
    gz.trailer(trailer);
    file.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
    return file;
}

// Inflates one gzip member that must fill `file` exactly.
std::string inflate_member(const std::string& file)
{
    z_stream z{};
    // 16 + MAX_WBITS makes zlib expect a gzip wrapper, so it checks the header and the trailer's
    // CRC and length as well.
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    std::string out;
    std::vector<unsigned char> buf(1 << 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
    z.avail_in = static_cast<uInt>(file.size());
    int rc = Z_OK;
    // Each pass inflates into the 64 KiB buffer and keeps what was produced. The loop ends at
    // Z_STREAM_END, or at the first error, which the check below reports.
    while (rc == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf.begin(), buf.begin() + static_cast<long>(buf.size() - z.avail_out));
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    // Any input left over would be bytes after the member.
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the member";
    inflateEnd(&z);
    return out;
}

TEST(GzipBlocks, OneStandardMemberWhateverTheBlocksAndWorkers)
{
    std::mt19937 rng(34);
    auto text = [&](size_t length) {
        std::string s;
        for (size_t i = 0; i < length; ++i) {
            // About one character in five is a random byte and the rest come from "ab|\n", which
            // mixes compressible and incompressible data.
            s += rng() % 5 == 0 ? static_cast<char>(rng()) : "ab|\n"[rng() % 4];
        }
        return s;
    };
    std::vector<std::vector<std::string>> cases = {
        {""},                                  // nothing written at all
        {"x"},
        {"", "", ""},                          // empty blocks between others
        {text(1000), "", text(70000)},
        {text(1 << 20), text(1 << 20), text(12345)},
    };
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) {
        many.push_back(text(rng() % 50000));
    }
    cases.push_back(many);
    temp_dir dir;
    for (const auto& blocks : cases) {
        std::string whole;
        for (const std::string& b : blocks) {
            whole += b;
        }
        for (unsigned workers : {0u, 1u, 4u}) {
            std::string file = compress(blocks, workers);
            EXPECT_TRUE(inflate_member(file) == whole) << blocks.size() << " blocks, " << workers << " workers";
            write_file(dir.file("out.gz"), file);
            process_result res = run_process({"/bin/gzip", "-t", dir.file("out.gz")});
            EXPECT_EQ(res.status, 0) << res.err;
        }
    }
}

}  // namespace
