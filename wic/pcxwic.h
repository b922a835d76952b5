// pcxwic.dll: a WIC decoder that is a host of pcxread.dll. What its parts
// share: the class and format identifiers, the module's object count, the
// reader's entries, the stream source behind the reader's IOPROCS, the one
// error mapping and the one pixel-format mapping.
#pragma once

#include <windows.h>
#include <wincodec.h>

#include <atomic>

#include "guid_text.h"
#include "pcxplugin.h"
#include "registry_table.h"

namespace pcxwic {

// The class and format identifiers, from the registry table's texts.
// The decoder's class.
inline constexpr CLSID kClsidDecoder = guid_of(PCXWIC_CLSID_DECODER);
// The PCX/DCX container format.
inline constexpr GUID kContainerPcx = guid_of(PCXWIC_CONTAINER);
// The vendor.
inline constexpr GUID kVendor = guid_of(PCXWIC_VENDOR);
// The shell's property handler for .pcx and .dcx.
inline constexpr CLSID kClsidPropertyStore = guid_of(PCXWIC_CLSID_PROPERTY_STORE);

// This module, set at process attach.
extern HMODULE g_module;

// Live COM objects and server locks, for DllCanUnloadNow.
extern std::atomic<long> g_objects;
extern std::atomic<long> g_locks;

// One COM object alive for the life of this member.
struct ObjectCount {
    ObjectCount() { g_objects.fetch_add(1); }
    ~ObjectCount() { g_objects.fetch_sub(1); }
    ObjectCount(const ObjectCount &) = delete;
    ObjectCount &operator=(const ObjectCount &) = delete;
};

// pcxread.dll beside this module, every entry taken by ordinal as a host
// takes them. One per process (shared_reader), loaded by the first object
// that needs it and kept while any object of this module lives.
class Reader {
public:
    const PCXENTRIES *operator->() const { return &e_; }

    // The code (PCX_ERROR_LIST) of the reader's last failure on this
    // thread, 0 when none.
    int last_error_code() const;
    // The HRESULT of the reader's last failure on this thread; the stream's
    // own failure, when the source saw one, comes first.
    HRESULT last_failure(HRESULT stream_hr) const;

private:
    friend HRESULT shared_reader(const Reader *&reader);
    friend bool unload_if_unused();
    HRESULT load();
    void unload();

    // No owner: unload() alone frees it, never a destructor (reader.cpp).
    HMODULE module_ = nullptr;
    PCXENTRIES e_{};
};

// The process's reader, loaded if it is not: S_OK, or the load failure as
// an HRESULT. The caller must count as a live object (ObjectCount) before
// it asks, so that DllCanUnloadNow keeps the reader while it is used.
HRESULT shared_reader(const Reader *&reader);
// DllCanUnloadNow: true, with the reader freed, when no object or server
// lock is left.
bool unload_if_unused();

// A reader error code (PCX_ERROR_LIST) as an HRESULT: the one mapping.
HRESULT hresult_of(int error_code);

// The caller's IStream as the reader's host file: the host's handle is the
// source's own address (DWORD_PTR holds it in both builds); reads are
// served from a buffer, so the reader's byte-at-a-time getc costs no
// IStream call. Sources of one decoder share its stream under its lock.
// A view is a page header followed by the stream from a later position: a
// reader image opened on it starts decoding at that position's line.
class Source {
public:
    Source(IStream *stream, SRWLOCK *stream_lock, LONG size);
    // `span`: the bytes the view is expected to take, when known, so that
    // its first read takes no more than that (at least 4 KiB, at most 64 KiB).
    Source(IStream *stream, SRWLOCK *stream_lock, LONG size, const BYTE (&header)[128], LONG data_at, LONG span);
    ~Source();
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    // False when the buffer could not be had.
    bool ok() const { return buf_ != nullptr; }
    DWORD_PTR handle() const { return reinterpret_cast<DWORD_PTR>(this); }
    static const IOPROCS *procs();
    // The first failure the stream reported, or S_OK.
    HRESULT stream_error() const { return stream_hr_; }
    // The stream position of the next byte the reader takes.
    LONG stream_pos() const { return pos() - prefix_len_ + data_at_; }
    LONG size() const { return size_; }
    // Bytes of the stream itself at `at`, apart from the reader's position;
    // false unless all came.
    bool read_stream(LONG at, void *dst, ULONG cb);

    LONG getc_slow();
    LONG read(void *dst, DWORD cb);
    LONG seek(LONG offset, LONG origin);

    const BYTE *cur_ = nullptr;
    const BYTE *end_ = nullptr;

private:
    void make_buffer(LONG span);
    bool refill();
    LONG pos() const { return buf_pos_ + static_cast<LONG>(cur_ - buf_); }

    IStream *stream_;  // borrowed: the caller's for one call, or a decoder's that its frames keep alive
    SRWLOCK *lock_;
    LONG size_;  // as the reader sees it: the view's prefix and what follows
    BYTE *buf_ = nullptr;
    DWORD buf_bytes_ = 0;
    LONG buf_pos_ = 0;  // position of buf_[0] as the reader sees it
    BYTE prefix_[128] = {};
    LONG prefix_len_ = 0;  // 128 for a view
    LONG data_at_ = 0;     // the stream position behind the prefix
    HRESULT stream_hr_ = S_OK;
};

// Reads until `cb` bytes came or the stream has no more; the stream's
// failure, or S_OK with the count in `got`.
HRESULT read_fully(IStream *stream, void *dst, ULONG cb, ULONG &got);

// Measures the stream (its size, at most 0x7FFFFFFF) and checks its first
// bytes as the reader identifies them; the position is put back to 0.
HRESULT probe_stream(IStream *stream, const Reader &reader, LONG &size);

// The WIC pixel format of a page, from the bit count of the DIB header the
// reader hands over: the one place the mapping lives (the formats' GUIDs
// are the registered ones, registry_table.h).
struct PixelLayout {
    GUID format;
    UINT bits;
    UINT colours;  // palette entries, 0 for 24-bit pages
};
bool layout_of_dib(WORD bit_count, PixelLayout &out);

// The decoder's class object.
HRESULT create_class_factory(REFIID riid, void **ppv);
// The property handler's class object.
HRESULT create_property_store_factory(REFIID riid, void **ppv);

}  // namespace pcxwic
