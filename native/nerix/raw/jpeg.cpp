// JPEG of the 8-bit image (libjpeg), with the ICC profile in APP2 markers; quality 92.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "formats.h"

namespace nerix::raw {
namespace {

// Encodes a BGRA image in memory as an RGB JPEG at quality 92 with libjpeg, adding the ICC profile
// when one is given. A libjpeg error calls jpegExit, which formats the message into the JpegError
// and longjmps back to the setjmp in encodeJpeg; there the compressor and memory buffer are freed
// and false is returned with the message. Rows are converted one at a time into a single reused
// RGB buffer.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};
// Replaces libjpeg's error_exit; the cast holds because mgr is JpegError's first member.
void jpegExit(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    longjmp(e->jump, 1);
}

}  // namespace

bool encodeJpeg(const uint8_t* bgra, int W, int H, size_t stride, const std::string& icc, std::string& out,
                std::string& why) {
    jpeg_compress_struct cinfo;
    JpegError err;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::vector<JSAMPLE> row(size_t(W) * 3);
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegExit;
    err.message[0] = 0;
    if (setjmp(err.jump)) {
        why = err.message;
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(W);
    cinfo.image_height = JDIMENSION(H);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // The profile has to be written after jpeg_start_compress and before the first scanline.
    if (!icc.empty())
        jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(icc.data()), unsigned(icc.size()));
    while (cinfo.next_scanline < cinfo.image_height) {
        const uint8_t* in = bgra + size_t(cinfo.next_scanline) * stride;
        for (int x = 0; x < W; ++x) {
            // Bytes 2, 1 and 0 of each 4-byte pixel become R, G and B; byte 3 is dropped.
            row[size_t(x) * 3] = in[size_t(x) * 4 + 2];
            row[size_t(x) * 3 + 1] = in[size_t(x) * 4 + 1];
            row[size_t(x) * 3 + 2] = in[size_t(x) * 4];
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // libjpeg allocated and grew this buffer with malloc, so it is released with free.
    out.assign(reinterpret_cast<char*>(buffer), size);
    std::free(buffer);
    return true;
}

}  // namespace nerix::raw
