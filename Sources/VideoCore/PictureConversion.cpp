/*
 * Converts BGRA pictures to 4:2:0 YCbCr in integer arithmetic, with a luma value for each pixel
 * and one Cb and Cr for each 2 × 2 block. convertInto picks the layout from the target, and both
 * layouts share convert(), differing only in the chroma pointers and the step between samples. Odd
 * sizes are completed by repeating the last column or row, so chroma planes need (width + 1) / 2
 * samples and (height + 1) / 2 rows.
 */
#include "VideoCore/PictureConversion.hpp"

namespace zd::video {

namespace {

// Fixed point over 256 (luma) and over 1024 for the sums of four pixels (chroma).
constexpr int yr = 47, yg = 157, yb = 16;
constexpr int ur = -26, ug = -86, ub = 112;  // each row sums to 0: grey has no colour
constexpr int vr = 112, vg = -102, vb = -10;

#if defined(__x86_64__) && defined(__GNUC__)
// Compiles each marked function for three instruction sets and picks one by the processor at run
// time; being integer code, they give the same bytes.
#define ZD_CONVERSION_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define ZD_CONVERSION_CLONES
#endif

ZD_CONVERSION_CLONES
void lumaRow(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, int width) {
    for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = in + 4 * x;
        // 128 rounds to nearest and 16 << 8 adds an offset of 16. The weights sum to 220, so black
        // gives 16 and white (56100 + 128 + 4096) >> 8 = 235, and the cast cannot overflow.
        out[x] = static_cast<std::uint8_t>((yr * p[2] + yg * p[1] + yb * p[0] + 128 + (16 << 8)) >> 8);
    }
}

// Cb and Cr of `pairs` 2 × 2 blocks of two rows, written `step` bytes apart.
ZD_CONVERSION_CLONES
void chromaRow(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, std::uint8_t* __restrict cb,
               std::uint8_t* __restrict cr, int pairs, int step) {
    for (int x = 0; x < pairs; ++x) {
        const std::uint8_t* p = top + 8 * x;
        const std::uint8_t* q = bottom + 8 * x;
        const int b = p[0] + p[4] + q[0] + q[4], g = p[1] + p[5] + q[1] + q[5], r = p[2] + p[6] + q[2] + q[6];
        // The sums hold four pixels, hence a shift by 10 where luma has 8. Grey gives 128, pure
        // blue (112 × 1020 + 512 + 131072) >> 10 = 240 and yellow 16, so the value stays positive
        // and fits a byte.
        cb[x * step] = static_cast<std::uint8_t>((ur * r + ug * g + ub * b + 512 + (128 << 10)) >> 10);
        cr[x * step] = static_cast<std::uint8_t>((vr * r + vg * g + vb * b + 512 + (128 << 10)) >> 10);
    }
}

// The block of an odd width's last column: its one pixel counted twice in each row.
void chromaLast(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* cb, std::uint8_t* cr) {
    const int b = 2 * (top[0] + bottom[0]), g = 2 * (top[1] + bottom[1]), r = 2 * (top[2] + bottom[2]);
    *cb = static_cast<std::uint8_t>((ur * r + ug * g + ub * b + 512 + (128 << 10)) >> 10);
    *cr = static_cast<std::uint8_t>((vr * r + vg * g + vb * b + 512 + (128 << 10)) >> 10);
}

// Two rows at a time, while they are in the cache: their luma, then their chroma.
void convert(const PackedImage& picture, std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* cb,
             std::size_t cbStride, std::uint8_t* cr, std::size_t crStride, int step) {
    const int w = picture.width, h = picture.height;
    const auto row = [&](int y) { return picture.pixels + static_cast<std::size_t>(y) * picture.bytesPerRow; };
    for (int y = 0; y < h; y += 2) {
        const std::uint8_t* top = row(y);
        const std::uint8_t* bottom = row(y + 1 < h ? y + 1 : y);
        lumaRow(top, luma + static_cast<std::size_t>(y) * lumaStride, w);
        if (y + 1 < h) lumaRow(bottom, luma + static_cast<std::size_t>(y + 1) * lumaStride, w);
        std::uint8_t* cbRow = cb + static_cast<std::size_t>(y / 2) * cbStride;
        std::uint8_t* crRow = cr + static_cast<std::size_t>(y / 2) * crStride;
        chromaRow(top, bottom, cbRow, crRow, w / 2, step);
        // For a width of 5, two pairs cover columns 0 to 3 and this writes sample 2 from column 4.
        if (w % 2) chromaLast(top + 4 * (w - 1), bottom + 4 * (w - 1), cbRow + (w / 2) * step, crRow + (w / 2) * step);
    }
}

}  // namespace

void convertToI420(const PackedImage& picture, std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* cb,
                   std::size_t cbStride, std::uint8_t* cr, std::size_t crStride) {
    convert(picture, luma, lumaStride, cb, cbStride, cr, crStride, 1);
}

void convertToNV12(const PackedImage& picture, std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                   std::size_t chromaStride) {
    // Cr starts one byte after Cb and both step by 2, so pair x lands in bytes 2x and 2x + 1.
    convert(picture, luma, lumaStride, chroma, chromaStride, chroma + 1, chromaStride, 2);
}

bool convertInto(const PackedImage& picture, VideoPicture& target) {
    // Nothing is scaled here: a picture of another size is refused before the target is written.
    if (!picture.pixels || picture.width != target.width() || picture.height != target.height()) return false;
    if (target.layout() == VideoPicture::Layout::i420)
        convertToI420(picture, target.plane(0), target.stride(0), target.plane(1), target.stride(1), target.plane(2),
                      target.stride(2));
    else
        convertToNV12(picture, target.plane(0), target.stride(0), target.plane(1), target.stride(1));
    return true;
}

}  // namespace zd::video
