// Writes the fuzzer's seed corpus: the fixture builder's pages for every
// layout, a DCX of them, and every file found in the directories given,
// each followed by a plan (the well-behaved host, and a few failing ones).
//   pcx_seeds OUTDIR [DIR...]
#include "session.h"
#include "pcxfixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

static int g_written;

static void write_seed(const fs::path &dir, const std::string &name, const fx::Bytes &image,
                       const session::HostPlan &plan)
{
    fx::Bytes b = image;
    std::vector<uint8_t> tail = session::plan_to_tail(plan);
    b.insert(b.end(), tail.begin(), tail.end());
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    g_written++;
}

// The well-behaved host, three that fail in different places and two at
// the far ends of what the host may pass.
static void write_variants(const fs::path &dir, const std::string &name, const fx::Bytes &image)
{
    session::HostPlan p;
    p.max_pages = 16;
    write_seed(dir, name, image, p);
    session::HostPlan q = p;
    q.base = 300, q.size_mode = 1, q.progress = 1, q.rows_per_call = 2, q.x_offset = 3;
    write_seed(dir, name + ".base", image, q);
    q = p;
    q.getc_limit = static_cast<long>(image.size() / 2);
    q.failing_seek = 4;
    write_seed(dir, name + ".short", image, q);
    q = p;
    q.alloc_fail_nth = 4;
    q.open_fails = true;
    write_seed(dir, name + ".nomem", image, q);
    // The far ends: a base beyond 4 KB, offsets near 2^31 and 2^32, buffers of megabytes.
    q = p;
    q.base = 9000, q.x_offset = 0x7FFFFFF0u, q.big_buffer = true, q.stride_mode = 3, q.stride_arg = 20;
    write_seed(dir, name + ".far", image, q);
    q.x_offset = 0xFFFFFFF8u, q.stride_mode = 2;
    write_seed(dir, name + ".wrap", image, q);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTDIR [DIR...]\n", argv[0]);
        return 2;
    }
    fs::path out = argv[1];
    fs::create_directories(out);

    const fx::Layout layouts[] = {fx::Layout::Bits1, fx::Layout::Bits2, fx::Layout::Bits4,
                                  fx::Layout::Bits8, fx::Layout::Planes3x1, fx::Layout::Planes4x1,
                                  fx::Layout::Planes3x8, fx::Layout::Planes4x8};
    std::vector<fx::Bytes> pages;
    for (fx::Layout l : layouts) {
        for (int w : {1, 13, 40}) {
            fx::Picture pic = fx::pattern(l, w, 5, static_cast<unsigned>(w));
            std::string base = std::string(fx::name(l)) + "_w" + std::to_string(w);
            fx::EncodeOptions opt;
            opt.with_trailer = l == fx::Layout::Bits8;
            fx::Bytes page = fx::encode(l, pic, opt).bytes();
            write_variants(out, base + ".pcx", page);
            if (w == 13)
                pages.push_back(page);
            opt.version = 3;
            opt.stored = true;
            write_seed(out, base + "_v3_stored.pcx", fx::encode(l, pic, opt).bytes(), session::HostPlan());
        }
    }
    write_variants(out, "layouts.dcx", fx::dcx(pages));

    for (int i = 2; i < argc; i++) {
        std::error_code ec;
        for (const auto &entry : fs::recursive_directory_iterator(argv[i], ec)) {
            if (!entry.is_regular_file())
                continue;
            std::string ext = entry.path().extension().string();
            for (char &c : ext)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (ext != ".pcx" && ext != ".dcx")
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            fx::Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            write_variants(out, entry.path().filename().string(), b);
        }
    }
    std::printf("pcx_seeds: %d seeds in %s\n", g_written, out.string().c_str());
    return 0;
}
