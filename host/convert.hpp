// What the two flows of convert share: one picture per page (convert.cpp)
// and one document of every page (document.cpp).
#pragma once

#include "cli.hpp"
#include "image.hpp"
#include "jobs.hpp"
#include "progress.hpp"

#include <functional>
#include <string>
#include <vector>

// Rows decoded at a time.
constexpr DWORD kBandRows = 64;

// The chosen pages of an open file.
struct Chosen {
    DWORD first = 0, last = 0;
    bool several = false;     // the file has more than one page
    std::uint64_t pixels = 0; // of the chosen pages
};

// Every chosen page's size is checked, and their sum, before anything is
// written; warnings go to msg, each page's DIB to dibs when given.
Result<Chosen> check_chosen_pages(Image &im, const Options &o, const std::string &name, Messages &msg,
                                  std::vector<Dib> *dibs);

// A band of decoded rows: n slots of stride bytes, bottom-up, the last slot
// row first (from the top).
using BandSink = std::function<Status(const BYTE *slots, DWORD n, DWORD stride, LONG first)>;

// Page n (its DIB dib) decoded from its first row in bands of kBandRows,
// each given to put as it comes; the plug-in's failure or put's.
Status decode_page(Image &im, DWORD n, const Dib &dib, Progress &progress, const BandSink &put);

// The name of a format in messages ("PNG", "TIFF").
const char *format_name(Format f);

// convert with -o a document (TIFF, PDF): every page of every file into it.
int run_document(const Plugin &pl, const Options &o);
