// The decoder's frames (frame.cpp).
#pragma once

#include "pcxwic.h"

namespace pcxwic {

// Frame `index` of a decoder, which it keeps alive: it reads the decoder's
// stream under the decoder's lock. The page's failure, or S_OK.
HRESULT open_frame(IUnknown *decoder, const Reader &reader, IStream *stream, SRWLOCK *stream_lock, LONG size,
                   UINT index, IWICBitmapFrameDecode **frame);

// Frees the band kept for the next frame (when no frame is left).
void free_spare_band();

}  // namespace pcxwic
